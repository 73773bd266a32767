// Hand-over between a second start and the running process through a unix
// socket that only the same user can reach: the fallback when there is no
// session bus. A message is a list of URLs; an empty list asks the running
// process to show itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace morvex {

// $XDG_RUNTIME_DIR/<name>.sock when that folder is ours and private, else a
// private folder of ours under /tmp. Fails when no private folder can be had.
Result<std::filesystem::path> instance_socket_path(const std::string& name);

// Sends `urls` to the process listening on `socket`. False when nobody
// listens there or the listener is another user.
bool send_to_running_instance(const std::filesystem::path& socket,
                              const std::vector<std::string>& urls);

class InstanceListener {
 public:
  using Handler = std::function<void(std::vector<std::string> urls)>;

  // Binds `socket` (owner-only) and calls `handler` on its own thread for
  // each message from a process of the same user.
  static Result<std::unique_ptr<InstanceListener>> start(const std::filesystem::path& socket,
                                                         Handler handler);
  ~InstanceListener();

 private:
  InstanceListener(int fd, std::filesystem::path path, Handler handler);
  void run();

  int fd_;
  std::filesystem::path path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace morvex
