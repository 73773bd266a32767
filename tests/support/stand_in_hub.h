// A loopback stand-in for the model hub: serves given bodies by path and
// can answer 404, cut a body off half-way, or never answer at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvex::embedding_test {

class StandInHub {
 public:
  enum class Behaviour { serve, not_found, cut_halfway, hang };

  StandInHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("stand-in hub: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StandInHub() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
  }

  StandInHub(const StandInHub&) = delete;
  StandInHub& operator=(const StandInHub&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, Behaviour behaviour, std::shared_ptr<const std::string> body = nullptr) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{behaviour, std::move(body)};
  }

  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Route {
    Behaviour behaviour = Behaviour::not_found;
    std::shared_ptr<const std::string> body;
  };

  void accept_loop() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { handle(fd); });
    }
  }

  // Waits until the socket is readable or the hub stops; false on stop.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void handle(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    std::string path = first_space == std::string::npos || second_space == std::string::npos
                           ? ""
                           : request.substr(first_space + 1, second_space - first_space - 1);
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++counts_[path];
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    switch (route.behaviour) {
      case Behaviour::serve:
        reply(fd, "200 OK", *route.body, route.body->size());
        break;
      case Behaviour::cut_halfway:
        reply(fd, "200 OK", route.body->substr(0, route.body->size() / 2), route.body->size());
        break;
      case Behaviour::not_found:
        reply(fd, "404 Not Found", "Entry not found", 15);
        break;
      case Behaviour::hang:
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
    ::close(fd);
  }

  // Sends the head announcing `length` bytes, then `body` (which may be
  // shorter: the connection then closes early).
  static void reply(int fd, const std::string& status, const std::string& body, size_t length) {
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    send_all(fd, body.data(), body.size());
  }

  static bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
};

}  // namespace morvex::embedding_test
