// Linux file watching on raw inotify: one watch per directory, kept in step
// with directories that are created, moved in, moved out or deleted, or
// made readable.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <set>
#include <unordered_map>

#include "platform/file_watcher.h"
#include "util/os_error.h"

namespace morvex {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool is_under(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd) : ifd_(inotify_fd), wake_fd_(wake_fd) {}
  ~InotifyWatcher() override {
    ::close(ifd_);
    ::close(wake_fd_);
  }

  Status watch_recursive(const fs::path& folder) override {
    int wd = ::inotify_add_watch(ifd_, folder.c_str(), kMask);
    if (wd < 0) return make_error(os_error_text(errno) + ": " + folder.string());
    roots_.insert(folder.native());
    wd_paths_[wd] = folder;
    std::set<int> visited{wd};
    scan(folder, false, visited);
    return {};
  }

  FileWatchItem next(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!ready_.empty()) {
        FileWatchItem item = std::move(ready_.front());
        ready_.pop_front();
        return item;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ifd_, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Never spin on a broken descriptor.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FileWatchItem item;
        item.type = FileWatchItem::Type::kError;
        item.error = os_error_text(errno);
        return item;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        FileWatchItem item;
        item.type = FileWatchItem::Type::kInterrupted;
        return item;
      }
      if (fds[1].revents & POLLIN) {
        read_events();
        continue;
      }
      if (r == 0) return FileWatchItem{};
    }
  }

  void interrupt() override {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  void push_event(FileChangeKind kind, fs::path path) {
    FileWatchItem item;
    item.type = FileWatchItem::Type::kEvent;
    item.kind = kind;
    item.paths.push_back(std::move(path));
    ready_.push_back(std::move(item));
  }

  void push_error(std::string text) {
    FileWatchItem item;
    item.type = FileWatchItem::Type::kError;
    item.error = std::move(text);
    ready_.push_back(std::move(item));
  }

  // Watches every directory below `dir` (links followed, each directory
  // once: `visited` holds the watch descriptors seen in this scan); with
  // `report_files`, reports each file found as created. A directory that
  // cannot be watched or read for want of permission is remembered, to be
  // scanned when its permissions change.
  void scan(const fs::path& dir, bool report_files, std::set<int>& visited) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == EACCES) unreadable_.insert(dir.native());
      return;
    }
    std::vector<fs::path> subdirs;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      fs::path child = dir / e->d_name;
      struct stat st {};
      if (::stat(child.c_str(), &st) != 0) {
        // Listed but not searchable (read without execute permission).
        if (errno == EACCES) unreadable_.insert(dir.native());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(std::move(child));
      } else if (S_ISREG(st.st_mode) && report_files) {
        push_event(FileChangeKind::kCreated, std::move(child));
      }
    }
    ::closedir(d);
    for (auto& sub : subdirs) {
      int wd = ::inotify_add_watch(ifd_, sub.c_str(), kMask);
      if (wd < 0) {
        if (errno == EACCES) unreadable_.insert(sub.native());
        else if (errno != ENOENT && errno != ENOTDIR) push_error(os_error_text(errno) + ": " + sub.string());
        continue;
      }
      // The same directory reached again (a link back up the tree): the
      // kernel hands out the same descriptor; don't descend twice.
      if (!visited.insert(wd).second) continue;
      wd_paths_.emplace(wd, sub);
      scan(sub, report_files, visited);
    }
  }

  // A remembered directory whose permissions changed: once it can be read,
  // watches it and everything below and reports its files, which may have
  // changed meanwhile. Still unreadable, it stays remembered.
  void retry_unreadable(const fs::path& dir) {
    if (!unreadable_.erase(dir.native())) return;
    int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (errno == EACCES) unreadable_.insert(dir.native());
      return;
    }
    wd_paths_[wd] = dir;
    std::set<int> visited{wd};
    scan(dir, true, visited);
  }

  void forget_unreadable(const std::string& dir) {
    for (auto it = unreadable_.begin(); it != unreadable_.end();) {
      if (*it == dir || is_under(*it, dir)) it = unreadable_.erase(it);
      else ++it;
    }
  }

  // Forgets watches of folders that are gone and watches every folder that
  // has none.
  void rewatch_all() {
    for (auto it = wd_paths_.begin(); it != wd_paths_.end();) {
      struct stat st {};
      if (::stat(it->second.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::inotify_rm_watch(ifd_, it->first);
        it = wd_paths_.erase(it);
      } else {
        ++it;
      }
    }
    std::set<int> visited;
    // The scan finds again those still unreadable.
    unreadable_.clear();
    for (const std::string& root : roots_) {
      int wd = ::inotify_add_watch(ifd_, root.c_str(), kMask);
      if (wd < 0) continue;
      wd_paths_[wd] = root;
      visited.insert(wd);
      scan(root, false, visited);
    }
  }

  void drop_tree(const std::string& dir) {
    forget_unreadable(dir);
    for (auto it = wd_paths_.begin(); it != wd_paths_.end();) {
      const std::string& p = it->second.native();
      if ((p == dir || is_under(p, dir)) && !roots_.count(p)) {
        ::inotify_rm_watch(ifd_, it->first);
        it = wd_paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void read_events() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(ifd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Folders created while events were lost have no watch yet: add them
      // before the consumer rescans, so later changes in them are seen.
      rewatch_all();
      FileWatchItem item;
      item.type = FileWatchItem::Type::kRescan;
      ready_.push_back(std::move(item));
      return;
    }
    auto it = wd_paths_.find(ev.wd);
    if (it == wd_paths_.end()) return;
    if (ev.mask & IN_IGNORED) {
      wd_paths_.erase(it);
      return;
    }
    fs::path dir = it->second;
    if (ev.len == 0) {
      // The watched directory itself moved away or vanished.
      if (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
        if (!roots_.count(dir.native())) drop_tree(dir.native());
      } else if (ev.mask & IN_ATTRIB) {
        // Watched but not searchable until now (read without execute).
        retry_unreadable(dir);
      }
      return;
    }
    fs::path path = dir / ev.name;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        int wd = ::inotify_add_watch(ifd_, path.c_str(), kMask);
        if (wd >= 0) {
          wd_paths_[wd] = path;
          std::set<int> visited{wd};
          scan(path, true, visited);
        } else if (errno == EACCES) {
          unreadable_.insert(path.native());
        } else if (errno != ENOENT && errno != ENOTDIR) {
          push_error(os_error_text(errno) + ": " + path.string());
        }
        push_event(FileChangeKind::kCreated, path);
      } else if (ev.mask & IN_ATTRIB) {
        retry_unreadable(path);
      } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
        drop_tree(path.native());
        push_event(ev.mask & IN_DELETE ? FileChangeKind::kRemoved : FileChangeKind::kRenamed, path);
      }
      return;
    }
    FileChangeKind kind = FileChangeKind::kOther;
    if (ev.mask & IN_CREATE) kind = FileChangeKind::kCreated;
    else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kind = FileChangeKind::kModified;
    else if (ev.mask & IN_DELETE) kind = FileChangeKind::kRemoved;
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) kind = FileChangeKind::kRenamed;
    push_event(kind, std::move(path));
  }

  int ifd_;
  int wake_fd_;
  std::set<std::string> roots_;
  std::unordered_map<int, fs::path> wd_paths_;
  // Directories that permissions kept this watcher from watching or
  // reading in full.
  std::set<std::string> unreadable_;
  std::deque<FileWatchItem> ready_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher() {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return make_error(os_error_text(errno));
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int err = errno;
    ::close(ifd);
    return make_error(os_error_text(err));
  }
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(ifd, efd));
}

}  // namespace morvex
