// The vault watcher: one thread per watched vault folder that turns file
// changes into index-queue entries (and vanished files into removed rows).
// The indexer keeps one current watcher: starting another, or switching
// the database, ends the previous one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "indexing/indexer.h"
#include "platform/file_watcher.h"

namespace morvex {

// A changed path is handled once it has seen no further change this long,
// or at the latest this long after its first change (a file that keeps
// changing, such as a log, is still queued). While a file keeps changing,
// each time it is queued before it was quiet its longest delay doubles, up
// to kWatchLongestDelayCap; it starts again from kWatchLongestDelay once
// the file rested that long.
inline constexpr std::chrono::milliseconds kWatchQuietTime{500};
inline constexpr std::chrono::milliseconds kWatchLongestDelay{2000};
inline constexpr std::chrono::milliseconds kWatchLongestDelayCap{60000};

class VaultWatcher {
 public:
  explicit VaultWatcher(std::filesystem::path folder) : folder_(std::move(folder)) {}
  VaultWatcher(const VaultWatcher&) = delete;
  VaultWatcher& operator=(const VaultWatcher&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Ends the watcher. Once it returns, the watcher queues no path and
  // removes no row any more (a removal the database refused earlier is
  // still tried again by the indexer thread, until the database is
  // switched). Must not be called with the queue's or a Db's mutex held.
  void stop();
  bool stopped();
  // True once the thread has ended (stopped, or its set-up failed).
  bool finished();
  // Waits up to `limit` for the thread to end; gives finished().
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  friend void watch_vault(std::shared_ptr<VaultWatcher>, IndexerPtr,
                          std::function<Result<std::unique_ptr<FileWatcher>>()>);
  void run(Indexer& indexer, const std::function<Result<std::unique_ptr<FileWatcher>>()>& factory);

  const std::filesystem::path folder_;
  std::mutex mutex_;  // guards stopped_ and file_watcher_; held for a whole flush
  bool stopped_ = false;
  bool finished_ = false;
  std::condition_variable finished_cv_;
  FileWatcher* file_watcher_ = nullptr;  // owned by the watcher thread
};

using FileWatcherFactory = std::function<Result<std::unique_ptr<FileWatcher>>()>;

// Starts the watcher thread and makes it the indexer's current watcher,
// ending the one before. Returns at once; the handle can end it.
std::shared_ptr<VaultWatcher> spawn_vault_watcher(const std::filesystem::path& folder, IndexerPtr indexer,
                                                  FileWatcherFactory factory = create_file_watcher);

// Ends the indexer's current watcher, if any (sign-out, another user).
void stop_vault_watcher(Indexer& indexer);

// The watcher thread's body.
void watch_vault(std::shared_ptr<VaultWatcher> watcher, IndexerPtr indexer, FileWatcherFactory factory);

}  // namespace morvex
