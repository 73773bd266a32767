// Holds work back until a one-time step of the start has finished: the
// account restore, which may wait on the credential store for as long as the
// user takes to unlock it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace morvex {

class StartGate {
 public:
  // Runs `then` at once when the gate is open; otherwise keeps it, in call
  // order, for open().
  void when_open(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        waiting_.push_back(std::move(then));
        return;
      }
    }
    then();
  }

  // Runs the kept work on the calling thread; later work runs at once.
  void open() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          open_ = true;
          return;
        }
        batch.swap(waiting_);
      }
      for (auto& work : batch) work();
    }
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;  // guards open_ and waiting_
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace morvex
