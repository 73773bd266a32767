// File dialogs answered by the test: each call takes the next scripted
// answer (nothing scripted: the user cancels) and records its title.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace morvex::testing {

class ScriptedDialogs : public FileDialogs {
 public:
  void answer_folder(std::optional<DialogItem> item) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(item));
  }
  void answer_files(std::optional<std::vector<DialogItem>> items) {
    std::lock_guard lock(mutex_);
    files_.push_back(FilesAnswer{items.has_value(), items.value_or(std::vector<DialogItem>{})});
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

  std::optional<DialogItem> pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(title);
    if (folders_.empty()) return std::nullopt;
    auto next = std::move(folders_.front());
    folders_.pop_front();
    return next;
  }

  std::optional<std::vector<DialogItem>> pick_files(const std::string& title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(title);
    if (files_.empty()) return std::nullopt;
    FilesAnswer next = std::move(files_.front());
    files_.pop_front();
    if (!next.chosen) return std::nullopt;
    return std::optional<std::vector<DialogItem>>(std::move(next.items));
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::deque<std::optional<DialogItem>> folders_;
  struct FilesAnswer {
    bool chosen = false;  // false: the user cancels
    std::vector<DialogItem> items;
  };
  std::deque<FilesAnswer> files_;
  std::vector<std::string> titles_;
};

}  // namespace morvex::testing
