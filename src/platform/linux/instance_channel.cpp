#include "platform/linux/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morvex {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;

bool private_dir_of_ours(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

int connect_to(const std::filesystem::path& socket) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> instance_socket_path(const std::string& name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::filesystem::path dir(runtime);
    if (private_dir_of_ours(dir)) return dir / (name + ".sock");
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  // Someone else's folder of that name, or one others can enter, is not used.
  if (!private_dir_of_ours(dir)) return make_error(dir.string() + " is not a private folder");
  return dir / (name + ".sock");
}

bool send_to_running_instance(const std::filesystem::path& socket,
                              const std::vector<std::string>& urls) {
  int fd = connect_to(socket);
  if (fd < 0) return false;
  bool ok = peer_is_us(fd);
  if (ok) {
    std::string message;
    for (const auto& url : urls) {
      if (url.find('\n') != std::string::npos) continue;
      message += url;
      message += '\n';
    }
    message += '\n';  // end of message
    ok = write_all(fd, message);
    if (ok) {
      // Wait for the listener to take the message before going away.
      char ack;
      pollfd p{fd, POLLIN, 0};
      ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &ack, 1, 0) == 1;
    }
  }
  ::close(fd);
  return ok;
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(
    const std::filesystem::path& socket, Handler handler) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return make_error("socket path too long: " + socket.string());
  // A socket file nobody answers on is left over from an ended process.
  int probe = connect_to(socket);
  if (probe >= 0) {
    ::close(probe);
    return make_error("another instance listens on " + socket.string());
  }
  ::unlink(socket.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("socket: ") + std::strerror(errno));
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (rc != 0 || ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return make_error("cannot listen on " + socket.string() + ": " + error);
  }
  return std::unique_ptr<InstanceListener>(new InstanceListener(fd, socket, std::move(handler)));
}

InstanceListener::InstanceListener(int fd, std::filesystem::path path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

InstanceListener::~InstanceListener() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void InstanceListener::run() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready <= 0 || stopping_) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!peer_is_us(client)) {
      ::close(client);
      continue;
    }
    std::string data;
    bool complete = false;
    char buf[4096];
    while (data.size() < kMaxMessage) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) != 1) break;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.ends_with("\n\n") || data == "\n") {
        complete = true;
        break;
      }
    }
    if (complete) {
      std::vector<std::string> urls;
      size_t start = 0;
      for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start) urls.push_back(data.substr(start, nl - start));
      }
      handler_(std::move(urls));
      // The sender leaves once the message is taken.
      ::send(client, "k", 1, MSG_NOSIGNAL);
    }
    ::close(client);
  }
}

}  // namespace morvex
