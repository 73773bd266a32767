// Recursive file-system change notification for one folder tree. The
// consumer pulls items with a time limit; another thread may interrupt a
// waiting pull to end the consumer's loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace morvex {

enum class FileChangeKind { kCreated, kModified, kRemoved, kRenamed, kOther };

struct FileWatchItem {
  enum class Type {
    kEvent,     // `kind` and `paths` are set
    kError,     // `error` is set; watching goes on
    kRescan,    // changes were lost: the consumer should rescan the tree
    kTimeout,   // nothing arrived within the time limit
    kInterrupted,
  };
  Type type = Type::kTimeout;
  FileChangeKind kind = FileChangeKind::kOther;
  std::vector<std::filesystem::path> paths;  // absolute
  std::string error;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // Watches the folder and every subfolder, present and future. A folder
  // that appears later (created or moved in) is watched and then reported
  // file by file, since files can land in it before its watch exists. So
  // is a folder that permissions kept from being read, once a change of
  // its permissions lets it be read.
  virtual Status watch_recursive(const std::filesystem::path& folder) = 0;

  // Waits up to `timeout` for the next item.
  virtual FileWatchItem next(std::chrono::milliseconds timeout) = 0;

  // Makes the current or next call of next() return kInterrupted; safe from
  // any thread.
  virtual void interrupt() = 0;
};

Result<std::unique_ptr<FileWatcher>> create_file_watcher();

}  // namespace morvex
