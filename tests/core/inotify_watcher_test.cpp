#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "doc_fixtures.h"
#include "platform/file_watcher.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

std::unique_ptr<FileWatcher> watch(const fs::path& dir) {
  auto w = create_file_watcher();
  EXPECT_TRUE(w) << w.error();
  auto s = (*w)->watch_recursive(dir);
  EXPECT_TRUE(s) << s.error();
  return std::move(w).value();
}

// Every path reported until `want` are all seen or `limit` passes.
std::set<fs::path> collect(FileWatcher& w, const std::set<fs::path>& want,
                           std::chrono::milliseconds limit = 5000ms) {
  std::set<fs::path> seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto item = w.next(100ms);
    if (item.type == FileWatchItem::Type::kEvent)
      for (auto& p : item.paths) seen.insert(p);
    bool all = true;
    for (auto& p : want) all = all && seen.count(p);
    if (all && !want.empty()) break;
  }
  return seen;
}

TEST(InotifyWatcher, ReportsFilesInNewAndMovedInFolders) {
  TempDir vault, outside;
  auto w = watch(vault.path());
  // Files written right after the folder appears, before its watch can
  // exist, are still reported (the new folder is scanned).
  write_file(vault / "a/b/c/deep.txt", "x");
  write_file(outside / "bundle/one.md", "1");
  write_file(outside / "bundle/inner/two.md", "2");
  fs::rename(outside / "bundle", vault / "bundle");
  auto seen = collect(*w, {vault / "a/b/c/deep.txt", vault / "bundle/one.md", vault / "bundle/inner/two.md"});
  EXPECT_TRUE(seen.count(vault / "a/b/c/deep.txt"));
  EXPECT_TRUE(seen.count(vault / "bundle/one.md"));
  EXPECT_TRUE(seen.count(vault / "bundle/inner/two.md"));
  // And the moved-in folder is watched from now on.
  write_file(vault / "bundle/inner/three.md", "3");
  EXPECT_TRUE(collect(*w, {vault / "bundle/inner/three.md"}).count(vault / "bundle/inner/three.md"));
}

TEST(InotifyWatcher, FolderMovedOutIsDropped) {
  TempDir vault, outside;
  write_file(vault / "proj/sub/a.txt", "a");
  auto w = watch(vault.path());
  fs::rename(vault / "proj", outside / "proj");
  auto moved = collect(*w, {vault / "proj"});
  EXPECT_TRUE(moved.count(vault / "proj"));
  write_file(outside / "proj/sub/late.txt", "late");
  auto after = collect(*w, {}, 700ms);
  for (auto& p : after) EXPECT_EQ(p.native().find("late.txt"), std::string::npos) << p;
}

TEST(InotifyWatcher, RenamedFolderReportsItsFilesUnderTheNewName) {
  TempDir vault;
  write_file(vault / "old/x.txt", "x");
  auto w = watch(vault.path());
  fs::rename(vault / "old", vault / "new");
  auto seen = collect(*w, {vault / "old", vault / "new/x.txt"});
  EXPECT_TRUE(seen.count(vault / "old"));
  EXPECT_TRUE(seen.count(vault / "new/x.txt"));
  write_file(vault / "new/y.txt", "y");
  EXPECT_TRUE(collect(*w, {vault / "new/y.txt"}).count(vault / "new/y.txt"));
}

TEST(InotifyWatcher, LinkCycleIsWatchedOnce) {
  TempDir vault;
  fs::create_directories(vault / "loop");
  fs::create_directory_symlink(vault.path(), vault / "loop/up");
  auto w = watch(vault.path());  // must end
  write_file(vault / "loop/f.txt", "f");
  EXPECT_TRUE(collect(*w, {vault / "loop/f.txt"}).count(vault / "loop/f.txt"));
}

TEST(InotifyWatcher, InterruptAndFailures) {
  TempDir vault;
  auto w = watch(vault.path());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    w->interrupt();
  });
  auto item = w->next(10000ms);
  t.join();
  EXPECT_EQ(item.type, FileWatchItem::Type::kInterrupted);
  EXPECT_EQ(w->next(50ms).type, FileWatchItem::Type::kTimeout);

  auto other = create_file_watcher();
  ASSERT_TRUE(other);
  auto s = (*other)->watch_recursive(vault / "missing");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory (os error 2): " + (vault / "missing").string());
}

}  // namespace
}  // namespace morvex
