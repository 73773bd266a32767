#include "indexing/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <thread>
#include <vector>

#include "db/data_dir.h"
#include "util/diagnostics.h"

namespace morvex {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void VaultWatcher::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  if (file_watcher_) file_watcher_->interrupt();
}

bool VaultWatcher::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

bool VaultWatcher::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool VaultWatcher::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}

namespace {

// Removes the rows of the paths among `due` that are gone, then queues the
// files. Called with the watcher's mutex held and not stopped.
void flush(Indexer& indexer, const std::vector<fs::path>& due) {
  std::vector<fs::path> files;
  std::vector<fs::path> gone;
  for (const fs::path& path : due) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Folders are reported file by file by the file watcher.
      if (S_ISREG(st.st_mode)) files.push_back(path);
      continue;
    }
    gone.push_back(path);
  }
  if (!gone.empty()) {
    if (auto s = forget_vanished_paths_or_retry(indexer, gone); !s) log_line("[watcher] ", s.error());
  }
  for (const fs::path& path : files) enqueue_path(indexer, path);
}

}  // namespace

void watch_vault(std::shared_ptr<VaultWatcher> watcher, IndexerPtr indexer, FileWatcherFactory factory) {
  watcher->run(*indexer, factory);
  std::lock_guard<std::mutex> lock(watcher->mutex_);
  watcher->file_watcher_ = nullptr;
  watcher->finished_ = true;
  watcher->finished_cv_.notify_all();
}

void VaultWatcher::run(Indexer& indexer_ref, const FileWatcherFactory& factory) {
  Indexer* indexer = &indexer_ref;
  VaultWatcher* watcher = this;
  auto created = factory();
  if (!created) {
    log_line("[watcher] ", "failed: " + created.error());
    return;
  }
  std::unique_ptr<FileWatcher> fw = std::move(created).value();
  {
    std::lock_guard<std::mutex> lock(watcher->mutex_);
    if (watcher->stopped_) return;
    watcher->file_watcher_ = fw.get();
  }
  auto detach = [&] {
    std::lock_guard<std::mutex> lock(watcher->mutex_);
    watcher->file_watcher_ = nullptr;
  };
  if (auto s = fw->watch_recursive(watcher->folder()); !s) {
    log_line("[watcher] ", "watch failed: " + s.error());
    detach();
    return;
  }

  // The application's own databases may sit inside the vault (a vault at
  // the home folder): indexing them writes them, which would queue them
  // again, endlessly.
  std::error_code ec;
  const std::string own_data = fs::absolute(data_dir(), ec).lexically_normal().native();
  auto is_own_data = [&](const fs::path& p) {
    const std::string& s = p.native();
    return !own_data.empty() && s.size() > own_data.size() && s.compare(0, own_data.size(), own_data) == 0 &&
           s[own_data.size()] == '/';
  };

  // Each distinct changed path, ordered by when it falls due.
  struct Pending {
    Clock::time_point first_change;
    std::multimap<Clock::time_point, fs::path>::iterator slot;
    std::chrono::milliseconds longest;
  };
  std::multimap<Clock::time_point, fs::path> schedule;
  std::unordered_map<std::string, Pending> pending;
  // Paths queued before they were quiet: their grown longest delay, and
  // when they were queued.
  struct Busy {
    std::chrono::milliseconds longest;
    Clock::time_point queued;
  };
  std::unordered_map<std::string, Busy> busy;
  auto longest_delay = [&](const std::string& key, Clock::time_point now) {
    auto found = busy.find(key);
    if (found == busy.end()) return kWatchLongestDelay;
    if (now - found->second.queued > found->second.longest) {
      busy.erase(found);  // it rested: a new series of changes
      return kWatchLongestDelay;
    }
    return found->second.longest;
  };
  bool rescan = false;
  for (;;) {
    auto timeout = std::chrono::milliseconds(60 * 60 * 1000);
    if (rescan) {
      timeout = std::chrono::milliseconds(0);
    } else if (!schedule.empty()) {
      auto wait = schedule.begin()->first - Clock::now();
      timeout = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
    FileWatchItem item = fw->next(timeout);
    if (item.type == FileWatchItem::Type::kEvent) {
      auto now = Clock::now();
      for (auto& p : item.paths) {
        if (is_own_data(p)) continue;
        auto [found, fresh] = pending.try_emplace(p.native(), Pending{now, {}, {}});
        if (fresh) found->second.longest = longest_delay(p.native(), now);
        if (!fresh) schedule.erase(found->second.slot);
        auto due = std::min(now + kWatchQuietTime, found->second.first_change + found->second.longest);
        found->second.slot = schedule.emplace(due, p);
      }
    } else if (item.type == FileWatchItem::Type::kRescan) {
      rescan = true;
    }
    // kError items are dropped; kInterrupted and kTimeout fall through.

    auto now = Clock::now();
    std::vector<fs::path> due;
    while (!schedule.empty() && schedule.begin()->first <= now) {
      auto queued = pending.find(schedule.begin()->second.native());
      if (queued != pending.end()) {
        const Pending& p = queued->second;
        if (schedule.begin()->first >= p.first_change + p.longest) {
          // Still changing when its time was up: wait longer next time.
          busy[queued->first] = Busy{std::min(p.longest * 2, kWatchLongestDelayCap), now};
        } else if (auto b = busy.find(queued->first); b != busy.end()) {
          b->second.queued = now;
        }
        pending.erase(queued);
      }
      due.push_back(std::move(schedule.begin()->second));
      schedule.erase(schedule.begin());
    }
    std::erase_if(busy, [&](const auto& b) { return now - b.second.queued > b.second.longest; });

    std::lock_guard<std::mutex> lock(watcher->mutex_);
    if (watcher->stopped_) {
      watcher->file_watcher_ = nullptr;
      return;
    }
    if (!due.empty()) flush(*indexer, due);
    if (rescan) {
      // Changes were lost: catch up with what is on disk now (the walk
      // also queues the removal of rows whose files are gone).
      rescan = false;
      walk_dir(*indexer, watcher->folder(), IndexMode::kSkipUnchanged);
    }
  }
}

std::shared_ptr<VaultWatcher> spawn_vault_watcher(const fs::path& folder, IndexerPtr indexer,
                                                  FileWatcherFactory factory) {
  auto watcher = std::make_shared<VaultWatcher>(folder);
  std::shared_ptr<VaultWatcher> previous;
  {
    std::lock_guard<std::mutex> lock(indexer->watcher_mutex);
    previous = std::exchange(indexer->watcher, watcher);
  }
  if (previous) previous->stop();
  std::thread(watch_vault, watcher, std::move(indexer), std::move(factory)).detach();
  return watcher;
}

void stop_vault_watcher(Indexer& indexer) {
  std::shared_ptr<VaultWatcher> current;
  {
    std::lock_guard<std::mutex> lock(indexer.watcher_mutex);
    current = std::move(indexer.watcher);
    indexer.watcher.reset();
  }
  if (current) current->stop();
}

}  // namespace morvex
