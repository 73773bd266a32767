#include "platform/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/os_error.h"

namespace morvex {
namespace {

Error errno_error() { return make_error(os_error_text(errno)); }

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = errno_error();
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    // A file that may be incomplete must not pass for a written one.
    Error error = errno_error();
    ::unlink(path.c_str());
    return error;
  }
  return {};
}

}  // namespace morvex
