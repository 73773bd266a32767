#include "indexing/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace morvex {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  // Opening a device can have effects of its own: what is not a regular
  // file now is not opened at all.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(before.st_mode)) return make_error(kNotRegularFileText);
  // Non-blocking, for a pipe put in its place since: its open would wait
  // for a writer. No controlling terminal from a terminal device either.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  OpenedFile opened{FileDescriptor(fd), {}};
  if (::fstat(fd, &opened.st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(opened.st.st_mode)) return make_error(kNotRegularFileText);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return make_error(os_error_text(errno));
  return opened;
}

std::string too_large_text(uint64_t limit) {
  return "File is too large to index (over " + std::to_string(limit >> 20) + " MB)";
}

Result<std::string> read_whole_file(int fd, uint64_t limit) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error(kNotRegularFileText);
  if (st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return make_error(too_large_text(limit));
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    // A file that grows while it is read is cut off at the same limit.
    if (data.size() > limit) return make_error(too_large_text(limit));
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  return read_whole_file(file->fd.get(), limit);
}

}  // namespace morvex
