// A scripted stand-in for the platform file watcher, for the cases the
// kernel cannot be made to produce on demand (a lost-events overflow).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/file_watcher.h"

namespace morvex::testing {

class FakeFileWatcherFeed {
 public:
  void push(FileWatchItem item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  FileWatchItem next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || interrupted_; })) return FileWatchItem{};
    if (interrupted_) {
      interrupted_ = false;
      FileWatchItem item;
      item.type = FileWatchItem::Type::kInterrupted;
      return item;
    }
    FileWatchItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<FileWatchItem> items_;
  bool interrupted_ = false;
};

class FakeFileWatcher final : public FileWatcher {
 public:
  explicit FakeFileWatcher(std::shared_ptr<FakeFileWatcherFeed> feed) : feed_(std::move(feed)) {}
  Status watch_recursive(const std::filesystem::path&) override { return {}; }
  FileWatchItem next(std::chrono::milliseconds timeout) override { return feed_->next(timeout); }
  void interrupt() override { feed_->interrupt(); }

 private:
  std::shared_ptr<FakeFileWatcherFeed> feed_;
};

}  // namespace morvex::testing
