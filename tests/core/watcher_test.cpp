#include "indexing/watcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

#include "db/files.h"
#include "db/search.h"
#include "doc_fixtures.h"
#include "test_support.h"
#include "fake_file_watcher.h"
#include "support_env.h"
#include "util/unicode_text.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A real folder, a real database and an indexer whose queue the tests read
// (no indexer thread: what the watcher queued stays visible).
class WatcherTest : public testing_support::IndexerVaultTest {
 protected:
  void TearDown() override { stop_vault_watcher(*indexer_); }

  std::shared_ptr<VaultWatcher> start(const fs::path& folder) {
    auto w = spawn_vault_watcher(folder, indexer_);
    // Let the thread put its watches in place before the test changes files.
    std::this_thread::sleep_for(150ms);
    return w;
  }

  // How many times each path stands in the queue.
  std::map<fs::path, int> queued() {
    std::map<fs::path, int> out;
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    for (auto& q : indexer_->queue->paths) out[q.path]++;
    return out;
  }

  static std::set<fs::path> keys(const std::map<fs::path, int>& m) {
    std::set<fs::path> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
  }

  // Exact counts when the changes were made quickly; on a loaded machine a
  // pause longer than the quiet time may split one file's changes in two.
  static void expect_queued(const std::map<fs::path, int>& got, const std::map<fs::path, int>& want, bool quick) {
    if (quick) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(keys(got), keys(want));
    }
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return done();
  }

  void index_now(const fs::path& path) {
    auto s = index_file(*indexer_, path);
    ASSERT_TRUE(s) << s.error();
  }

  bool has_row(const fs::path& path) {
    auto r = get_file_by_path(*db_, path.string());
    return r && *r;
  }

};

// Every distinct file of a burst is queued once it is quiet, by the timer,
// with no later event needed.
TEST_F(WatcherTest, BurstQueuesEveryFileOnceWithoutAFurtherEvent) {
  start(vault_);
  std::map<fs::path, int> expected;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    fs::path p = vault_ / ("note-" + std::to_string(i) + ".md");
    write_file(p, "first");
    write_file(p, "second write of the same file");
    expected[p] = 1;
  }
  bool quick = std::chrono::steady_clock::now() - begin < 400ms;
  ASSERT_TRUE(eventually([&] { return queued().size() == expected.size(); })) << queued().size();
  std::this_thread::sleep_for(800ms);  // nothing more arrives later
  if (quick) {
    EXPECT_EQ(queued(), expected);  // each file once, its two writes merged
  } else {
    EXPECT_EQ(queued().size(), expected.size());  // a loaded machine may split a file's writes
  }
}

TEST_F(WatcherTest, QuietTimeIsPerFile) {
  start(vault_);
  auto begin = std::chrono::steady_clock::now();
  write_file(vault_ / "a.txt", "a");
  std::this_thread::sleep_for(100ms);
  write_file(vault_ / "b.txt", "b");
  auto early = queued();
  // Within the quiet time nothing is queued yet.
  if (std::chrono::steady_clock::now() - begin < 400ms) {
    EXPECT_TRUE(early.empty());
  }
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  EXPECT_EQ(queued(), (std::map<fs::path, int>{{vault_ / "a.txt", 1}, {vault_ / "b.txt", 1}}));
}

TEST_F(WatcherTest, DeletedFilesAndFoldersLoseTheirRows) {
  write_file(vault_ / "gone.txt", "ephemeral albatross notes");
  write_file(vault_ / "keep.txt", "durable notes");
  write_file(vault_ / "old-project/a.txt", "project file one");
  write_file(vault_ / "old-project/deep/b.txt", "project file two");
  for (auto p : {"gone.txt", "keep.txt", "old-project/a.txt", "old-project/deep/b.txt"}) index_now(vault_ / p);
  TempDir outside;
  start(vault_);

  fs::remove(vault_ / "gone.txt");
  fs::rename(vault_ / "old-project", outside / "old-project");  // moved out of the vault
  ASSERT_TRUE(eventually([&] {
    return !has_row(vault_ / "gone.txt") && !has_row(vault_ / "old-project/a.txt") &&
           !has_row(vault_ / "old-project/deep/b.txt");
  }));
  EXPECT_TRUE(has_row(vault_ / "keep.txt"));
  auto hits = keyword_search(*db_, "albatross", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(fs::exists(outside / "old-project/deep/b.txt"));  // the disk is left alone
  EXPECT_TRUE(queued().empty());
}

// Editors save by writing a temporary file and renaming it over the
// original, or by renaming the original to a backup first: both are a
// change of the file, never a deletion.
TEST_F(WatcherTest, EditorSavesByRenameAreChanges) {
  write_file(vault_ / "draft.md", "version one");
  write_file(vault_ / "plan.md", "version one");
  index_now(vault_ / "draft.md");
  index_now(vault_ / "plan.md");
  auto draft_id = (*get_file_by_path(*db_, (vault_ / "draft.md").string()))->id;
  start(vault_);

  auto begin = std::chrono::steady_clock::now();
  write_file(vault_ / ".draft.md.swp", "version two");
  fs::rename(vault_ / ".draft.md.swp", vault_ / "draft.md");
  fs::rename(vault_ / "plan.md", vault_ / "plan.md~");
  write_file(vault_ / "plan.md", "version two");
  fs::remove(vault_ / "plan.md~");
  bool quick = std::chrono::steady_clock::now() - begin < 400ms;

  ASSERT_TRUE(eventually([&] { return queued().size() >= 2; }));
  std::this_thread::sleep_for(700ms);
  expect_queued(queued(), {{vault_ / "draft.md", 1}, {vault_ / "plan.md", 1}}, quick);
  auto draft = get_file_by_path(*db_, (vault_ / "draft.md").string());
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->id, draft_id);
  EXPECT_TRUE(has_row(vault_ / "plan.md"));
}

TEST_F(WatcherTest, NewSubfoldersAndRenamedFilesAreQueued) {
  write_file(vault_ / "before.txt", "b");
  start(vault_);
  auto begin = std::chrono::steady_clock::now();
  fs::create_directories(vault_ / "empty-folder");
  write_file(vault_ / "new/deeper/inside.txt", "inside");
  fs::rename(vault_ / "before.txt", vault_ / "after.txt");
  bool quick = std::chrono::steady_clock::now() - begin < 400ms;
  ASSERT_TRUE(eventually([&] { return queued().size() >= 2; }));
  std::this_thread::sleep_for(700ms);
  expect_queued(queued(), {{vault_ / "new/deeper/inside.txt", 1}, {vault_ / "after.txt", 1}}, quick);
  write_file(vault_ / "empty-folder/later.txt", "later");
  ASSERT_TRUE(eventually([&] { return queued().count(vault_ / "empty-folder/later.txt") == 1; }));
}

// Only the current vault folder feeds the queue: choosing another folder
// ends the former folder's watcher, and so does switching the database.
TEST_F(WatcherTest, FormerVaultFoldersStopFeedingTheQueue) {
  fs::path a = dir_ / "vault-a", b = dir_ / "vault-b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto wa = start(a);
  auto wb = start(b);
  EXPECT_TRUE(wa->wait_finished(5000ms));
  EXPECT_FALSE(wb->finished());
  write_file(a / "stale.txt", "from the old folder");
  write_file(b / "current.txt", "from the new folder");
  ASSERT_TRUE(eventually([&] { return queued().count(b / "current.txt") == 1; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(queued().count(a / "stale.txt"), 0u);

  auto other = open_db(dir_ / "other/morvex.db");
  ASSERT_TRUE(other);
  switch_database(*indexer_, *other);
  EXPECT_TRUE(wb->wait_finished(5000ms));
  write_file(b / "after-switch.txt", "must not reach the other user's queue");
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(queued().empty());
}

TEST_F(WatcherTest, StopHandleEndsTheWatcher) {
  auto w = start(vault_);
  w->stop();
  EXPECT_TRUE(w->wait_finished(5000ms));
  write_file(vault_ / "ignored.txt", "x");
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(queued().empty());
}

// Lost events (a queue overflow) are answered by a rescan: changed and new
// files are queued, unchanged ones are left alone, and the rows of files
// that went away meanwhile are removed.
TEST_F(WatcherTest, OverflowRescansTheVault) {
  write_file(vault_ / "unchanged.txt", "steady text");
  write_file(vault_ / "removed.txt", "text of a file deleted while events were lost");
  for (auto name : {"unchanged.txt", "removed.txt"}) {
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes((vault_ / name).c_str(), old);
    index_now(vault_ / name);
  }
  fs::remove(vault_ / "removed.txt");
  write_file(vault_ / "added.txt", "new while events were lost");

  auto feed = std::make_shared<testing::FakeFileWatcherFeed>();
  auto w = spawn_vault_watcher(vault_, indexer_, [feed]() -> Result<std::unique_ptr<FileWatcher>> {
    return std::unique_ptr<FileWatcher>(std::make_unique<testing::FakeFileWatcher>(feed));
  });
  FileWatchItem overflow;
  overflow.type = FileWatchItem::Type::kRescan;
  feed->push(overflow);
  ASSERT_TRUE(eventually([&] { return queued().size() == 3; }));
  std::vector<QueuedPath> items;
  {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    items.assign(indexer_->queue->paths.begin(), indexer_->queue->paths.end());
  }
  for (auto& item : items) EXPECT_EQ(item.mode, IndexMode::kSkipUnchanged) << item.path;
  // The removal of gone rows goes first, then the files.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].prune);
  EXPECT_EQ(items[0].path, vault_);
  EXPECT_EQ(queued(), (std::map<fs::path, int>{{vault_, 1}, {vault_ / "unchanged.txt", 1}, {vault_ / "added.txt", 1}}));
  // The unchanged file is then skipped by the indexer, the new one indexed.
  auto before = get_file_by_path(*db_, (vault_ / "unchanged.txt").string());
  spawn_indexer_thread(indexer_);
  ASSERT_TRUE(eventually([&] { return get_indexer_status(*indexer_).indexed_count == 2; }));
  stop_indexer_thread(*indexer_);
  auto after = get_file_by_path(*db_, (vault_ / "unchanged.txt").string());
  EXPECT_EQ((*after)->updated_at, (*before)->updated_at);
  EXPECT_TRUE(has_row(vault_ / "added.txt"));
  EXPECT_FALSE(has_row(vault_ / "removed.txt"));
}

// The real inotify watcher, held back until the test opens the gate, so
// that the kernel's event queue can be made to overflow.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;  // the watcher thread asked for its first item
  bool open = false;
  bool interrupted = false;
};

class GatedWatcher final : public FileWatcher {
 public:
  GatedWatcher(std::unique_ptr<FileWatcher> real, std::shared_ptr<Gate> gate)
      : real_(std::move(real)), gate_(std::move(gate)) {}
  Status watch_recursive(const fs::path& folder) override { return real_->watch_recursive(folder); }
  FileWatchItem next(std::chrono::milliseconds timeout) override {
    {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      gate_->entered = true;
      gate_->cv.notify_all();
      if (!gate_->cv.wait_for(lock, timeout, [&] { return gate_->open || gate_->interrupted; }))
        return FileWatchItem{};
      if (!gate_->open) {
        gate_->interrupted = false;
        FileWatchItem item;
        item.type = FileWatchItem::Type::kInterrupted;
        return item;
      }
    }
    return real_->next(timeout);
  }
  void interrupt() override {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->interrupted = true;
      gate_->cv.notify_all();
    }
    real_->interrupt();
  }

 private:
  std::unique_ptr<FileWatcher> real_;
  std::shared_ptr<Gate> gate_;
};

class OverflowTest : public WatcherTest {
 protected:
  // Starts a watcher on the real inotify watcher that reads nothing until
  // open_gate(), and waits until its watches are in place.
  void start_gated() {
    gate_ = std::make_shared<Gate>();
    auto gate = gate_;
    spawn_vault_watcher(vault_, indexer_, [gate]() -> Result<std::unique_ptr<FileWatcher>> {
      auto real = create_file_watcher();
      if (!real) return std::move(real).take_error();
      return std::unique_ptr<FileWatcher>(std::make_unique<GatedWatcher>(std::move(real).value(), gate));
    });
    std::unique_lock<std::mutex> lock(gate_->mutex);
    ASSERT_TRUE(gate_->cv.wait_for(lock, 10s, [&] { return gate_->entered; }));
  }

  void open_gate() {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

  // More events than the kernel queues: two files written in turn, so
  // that no two events in a row are alike (the kernel merges those).
  void flood() {
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    fs::path a = vault_ / "noise-a.log", b = vault_ / "noise-b.log";
    for (long i = 0; i < limit / 2 + 64; ++i) {
      for (const fs::path& p : {a, b}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
      }
    }
  }

  bool rescanned() {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    for (auto& q : indexer_->queue->paths)
      if (q.prune && q.path == vault_) return true;
    return false;
  }

  std::shared_ptr<Gate> gate_;
};

// Folders made while events were lost get their watches with the rescan:
// files written in them afterwards are queued.
TEST_F(OverflowTest, FoldersMadeWhileEventsWereLostAreWatched) {
  start_gated();
  flood();
  fs::create_directories(vault_ / "late/deeper");
  open_gate();
  ASSERT_TRUE(eventually([&] { return rescanned(); }, 20s)) << "no overflow was seen";
  write_file(vault_ / "late/deeper/new.md", "written after the overflow");
  write_file(vault_ / "late/top.md", "also after the overflow");
  EXPECT_TRUE(eventually([&] {
    auto q = queued();
    return q.count(vault_ / "late/deeper/new.md") && q.count(vault_ / "late/top.md");
  }));
}

// A name that is not UTF-8 is stored as lossy text: neither the rescan
// after an overflow nor the removal of a deleted twin with the same lossy
// text may remove the row of a file that is still there.
TEST_F(OverflowTest, NamesThatAreNotUtf8KeepTheirRows) {
  const fs::path kept = vault_ / "caf\xff.md", twin = vault_ / "twin\xff.md", gone = vault_ / "twin\xfe.md";
  write_file(kept, "a note whose name is not UTF-8");
  write_file(twin, "another such note");
  index_now(kept);
  index_now(twin);
  auto id_of = [&](const fs::path& p) -> std::string {
    auto r = get_file_by_path(*db_, utf8_lossy(p.native()));
    return r && *r ? (*r)->id : std::string();
  };
  const std::string kept_id = id_of(kept), twin_id = id_of(twin);
  ASSERT_FALSE(kept_id.empty());
  ASSERT_FALSE(twin_id.empty());

  start_gated();
  flood();
  open_gate();
  ASSERT_TRUE(eventually([&] { return rescanned(); }, 20s)) << "no overflow was seen";
  // The twin comes and goes; the marker is queued only after the twin's
  // removal was handled (removals go first, and the marker falls due later).
  write_file(gone, "short-lived");
  fs::remove(gone);
  std::this_thread::sleep_for(50ms);
  write_file(vault_ / "marker.md", "marker");
  ASSERT_TRUE(eventually([&] { return queued().count(vault_ / "marker.md") > 0; }));
  EXPECT_EQ(id_of(twin), twin_id);

  // The rescan's removal of gone rows, then the queued files.
  spawn_indexer_thread(indexer_);
  EXPECT_TRUE(eventually([&] { return get_indexer_status(*indexer_).idle && has_row(vault_ / "marker.md"); }, 60s));
  stop_indexer_thread(*indexer_);
  EXPECT_EQ(id_of(kept), kept_id);
  EXPECT_EQ(id_of(twin), twin_id);
}

// Each change reaches the queue once. Files moved in give one event each,
// so even a slow machine cannot split them; the marker moved in last falls
// due after all of them.
TEST_F(WatcherTest, EachFileMovedInIsQueuedExactlyOnce) {
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::map<fs::path, int> expected;
  for (int i = 0; i < 30; ++i) {
    std::string name = "moved-" + std::to_string(i) + ".md";
    write_file(outside / name, "moved in");
    expected[vault_ / name] = 1;
  }
  write_file(outside / "zz-marker.md", "last");
  expected[vault_ / "zz-marker.md"] = 1;
  start(vault_);
  for (int i = 0; i < 30; ++i) {
    std::string name = "moved-" + std::to_string(i) + ".md";
    fs::rename(outside / name, vault_ / name);
  }
  fs::rename(outside / "zz-marker.md", vault_ / "zz-marker.md");
  ASSERT_TRUE(eventually([&] { return queued().count(vault_ / "zz-marker.md") > 0; }));
  std::this_thread::sleep_for(kWatchLongestDelay + 500ms);
  EXPECT_EQ(queued(), expected);
}

// A file that changes more often than the quiet time (a log) is still
// indexed while it keeps changing, less and less often (its longest delay
// doubles each time), and its final content is indexed once it stops.
TEST_F(WatcherTest, AFileThatKeepsChangingIsIndexedLessAndLessOften) {
  spawn_indexer_thread(indexer_);
  start(vault_);
  const fs::path log = vault_ / "app.log";
  auto begin = std::chrono::steady_clock::now();
  bool indexed_while_changing = false;
  int line = 0;
  while (std::chrono::steady_clock::now() - begin < 7 * kWatchLongestDelay) {
    std::ofstream(log, std::ios::app) << "entry number " << ++line << "\n";
    std::this_thread::sleep_for(200ms);
    if (has_row(log)) indexed_while_changing = true;
  }
  std::ofstream(log, std::ios::app) << "closingentry\n";
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(indexed_while_changing);
  EXPECT_TRUE(eventually(
      [&] {
        auto hits = keyword_search(*db_, "closingentry", 5);
        return hits && !hits->empty();
      },
      20s))
      << "the final content was not indexed";
  stop_indexer_thread(*indexer_);
  // Queued at 1, 3, 7, ... times the first delay while it changed, then
  // once more for its final content, and once for a pause of the writer
  // on a loaded machine (a fixed delay would give 8 passes).
  const double spans = std::chrono::duration<double>(elapsed) / kWatchLongestDelay;
  const auto most = static_cast<uint64_t>(std::floor(std::log2(spans + 1))) + 2;
  EXPECT_LE(get_indexer_status(*indexer_).indexed_count, most);
}

// A vault that holds the application's own data folder (the home folder
// chosen as vault) must not queue the databases the indexer writes.
TEST_F(WatcherTest, OwnDatabasesInsideTheVaultAreNotQueued) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", vault_.c_str(), 1);
  start(vault_);
  write_file(vault_ / ".morvex/users/u1/morvex.db", "database pages");
  write_file(vault_ / ".morvex-notes.txt", "a user's file next to it");
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  std::this_thread::sleep_for(700ms);
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(queued(), (std::map<fs::path, int>{{vault_ / ".morvex-notes.txt", 1}}));
}

TEST_F(WatcherTest, SetUpFailuresAreLoggedAndEndTheThread) {
  ::testing::internal::CaptureStderr();
  auto missing = spawn_vault_watcher(vault_ / "no-such-folder", indexer_);
  EXPECT_TRUE(missing->wait_finished(5000ms));
  auto failing = spawn_vault_watcher(vault_, indexer_, [] {
    return Result<std::unique_ptr<FileWatcher>>(make_error("Too many open files (os error 24)"));
  });
  EXPECT_TRUE(failing->wait_finished(5000ms));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[watcher] watch failed: No such file or directory (os error 2): " +
                     (vault_ / "no-such-folder").string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[watcher] failed: Too many open files (os error 24)\n"), std::string::npos) << err;
}

// Folders that permissions keep from being read, at the start or when they
// appear, are watched once a change of permissions lets them be read: the
// files in them are queued, and so are later changes. Runs in a child
// process whose user permissions stop (as the superuser, with the
// capabilities that pass them dropped).
TEST(WatcherPermissionsTest, UnreadableFoldersAreWatchedOnceReadable) {
  std::vector<std::string> wrapper;
  if (::geteuid() == 0)
    wrapper = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search"};
  int status = test::run_child_test("WatcherTest.DISABLED_UnreadableFoldersChild", {}, wrapper);
  if (status == 77) GTEST_SKIP() << "permissions do not stop this user here";
  EXPECT_EQ(status, 0);
}

TEST_F(WatcherTest, DISABLED_UnreadableFoldersChild) {
  const fs::path probe = dir_ / "probe";
  ASSERT_EQ(::mkdir(probe.c_str(), 0), 0);
  if (DIR* d = ::opendir(probe.c_str())) {
    ::closedir(d);
    std::exit(77);
  }

  struct Case {
    const char* folder;
    mode_t mode;       // its mode while it cannot be read
    bool appears;      // made while watched, else there from the start
  };
  const std::vector<Case> cases = {
      {"locked", 0, false},
      {"listed-only", S_IRUSR | S_IRGRP | S_IROTH, false},  // no search permission
      {"made-locked", 0, true},
  };
  // Whatever happens, the folders can be removed afterwards.
  struct Unlock {
    const fs::path& vault;
    const std::vector<Case>& cases;
    ~Unlock() {
      for (const Case& c : cases) ::chmod((vault / c.folder).c_str(), 0755);
    }
  } unlock{vault_, cases};

  for (const Case& c : cases) {
    if (c.appears) continue;
    write_file(vault_ / c.folder / "old.md", "old text");
    write_file(vault_ / c.folder / "sub/deep.md", "deep text");
    ASSERT_EQ(::chmod((vault_ / c.folder).c_str(), c.mode), 0);
  }
  start(vault_);
  for (const Case& c : cases) {
    if (c.appears) {
      ASSERT_EQ(::mkdir((vault_ / c.folder).c_str(), c.mode), 0);
    }
  }
  // Let the watcher meet the new folder while it is still unreadable.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(queued().empty());

  for (const Case& c : cases) ASSERT_EQ(::chmod((vault_ / c.folder).c_str(), 0755), 0);
  std::set<fs::path> expected;
  for (const Case& c : cases) {
    const fs::path folder = vault_ / c.folder;
    if (c.appears) {
      write_file(folder / "old.md", "old text");
      write_file(folder / "sub/deep.md", "deep text");
    }
    std::ofstream(folder / "old.md", std::ios::app) << " edited";
    write_file(folder / "new.md", "new text");
    for (auto name : {"old.md", "new.md", "sub/deep.md"}) expected.insert(folder / name);
  }
  auto all_queued = [&](const std::set<fs::path>& paths) {
    auto q = queued();
    return std::all_of(paths.begin(), paths.end(), [&](const fs::path& p) { return q.count(p) > 0; });
  };
  EXPECT_TRUE(eventually([&] { return all_queued(expected); }))
      << ::testing::PrintToString(keys(queued()));

  // Their subfolders are watched from now on.
  std::set<fs::path> later;
  for (const Case& c : cases) {
    write_file(vault_ / c.folder / "sub/later.md", "later text");
    later.insert(vault_ / c.folder / "sub/later.md");
  }
  EXPECT_TRUE(eventually([&] { return all_queued(later); })) << ::testing::PrintToString(keys(queued()));
}

}  // namespace
}  // namespace morvex
