#include "indexing/indexer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/files.h"
#include "db/search.h"
#include "doc_fixtures.h"
#include "test_support.h"
#include "indexing/extract_worker.h"
#include "indexing/file_read.h"
#include "indexing/watcher.h"
#include "../support/scoped.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::docx_body;
using testing::make_docx;
using testing::make_pdf;
using testing::TempDir;
using testing::write_file;

// A fresh database in its own folder, an indexer on it, and helpers to
// run the real indexer thread until a number of files are done.
class IndexerTest : public testing_support::IndexerVaultTest {
 protected:
  void TearDown() override { stop_indexer_thread(*indexer_); }

  // Waits until `done` more files were counted than when it was called.
  void run_until(uint64_t done, std::chrono::seconds limit = 60s) {
    if (!started_) {
      spawn_indexer_thread(indexer_);
      started_ = true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto s = get_indexer_status(*indexer_);
      if (s.idle && s.indexed_count + s.error_count >= done) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "indexer did not finish";
      std::this_thread::sleep_for(20ms);
    }
  }

  FileRecord row(const fs::path& path) {
    auto r = get_file_by_path(*db_, path.string());
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && *r) << "no row for " << path;
    return r && *r ? **r : FileRecord{};
  }

  bool has_row(const fs::path& path) {
    auto r = get_file_by_path(*db_, path.string());
    return r && *r;
  }

  size_t keyword_hits(const std::string& query) {
    auto hits = keyword_search(*db_, query, 50);
    EXPECT_TRUE(hits) << hits.error();
    return hits ? hits->size() : 0;
  }

  // Makes the file look older than any index write.
  static void age(const fs::path& path) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimes(path.c_str(), times);
  }

  bool started_ = false;
};

TEST_F(IndexerTest, FreshStatusAndItsJson) {
  auto s = get_indexer_status(*indexer_);
  EXPECT_EQ(indexer_status_json(s).dump(),
            R"({"idle":true,"queue_depth":0,"active_file":null,"indexed_count":0,"error_count":0})");
  enqueue_path(*indexer_, vault_ / "a.txt");
  enqueue_path(*indexer_, vault_ / "a.txt");
  s = get_indexer_status(*indexer_);
  EXPECT_FALSE(s.idle);
  EXPECT_EQ(s.queue_depth, 2u);
}

TEST_F(IndexerTest, EveryKindOfFileEndsIndexedOrWithItsMessage) {
  write_file(vault_ / "notes.md", "# Garden plans\n\nPlant tomatoes and basil along the south fence.\n");
  write_file(vault_ / "report.pdf", make_pdf({{"Quarterly revenue grew strongly"}, {"Appendix of figures"}}));
  write_file(vault_ / "memo.docx",
             make_docx(docx_body("<w:p><w:r><w:t>Budget meeting moved to Thursday</w:t></w:r></w:p>")));
  write_file(vault_ / "photo_of-lighthouse.png", std::string(300, '\x89'));
  write_file(vault_ / "blank.txt", " \n\n \t ");
  write_file(vault_ / "tool.bin", "\x7f\x45\x4c\x46\xff\xfe");
  walk_dir(*indexer_, vault_);
  run_until(6);

  auto s = get_indexer_status(*indexer_);
  EXPECT_EQ(s.indexed_count, 4u);
  EXPECT_EQ(s.error_count, 2u);

  auto md = row(vault_ / "notes.md");
  EXPECT_EQ(md.status, "indexed");
  EXPECT_EQ(md.name, "notes.md");
  EXPECT_EQ(md.mime, "text/markdown");
  EXPECT_EQ(md.chunk_count, 1);
  EXPECT_EQ(md.size_bytes, static_cast<int64_t>(fs::file_size(vault_ / "notes.md")));
  EXPECT_EQ(md.id.size(), 36u);
  EXPECT_EQ(md.id[14], '4');  // random (version 4) UUID

  EXPECT_EQ(row(vault_ / "report.pdf").status, "indexed");
  EXPECT_EQ(row(vault_ / "memo.docx").status, "indexed");
  EXPECT_EQ(row(vault_ / "photo_of-lighthouse.png").mime, "image/png");

  auto blank = row(vault_ / "blank.txt");
  EXPECT_EQ(blank.status, "error");
  EXPECT_EQ(blank.error_message, "No indexable text");
  auto bin = row(vault_ / "tool.bin");
  EXPECT_EQ(bin.status, "error");
  EXPECT_EQ(bin.error_message, "Unsupported file type: bin");
  EXPECT_EQ(bin.chunk_count, 0);

  EXPECT_EQ(keyword_hits("tomatoes"), 1u);
  EXPECT_EQ(keyword_hits("revenue"), 1u);
  EXPECT_EQ(keyword_hits("Thursday"), 1u);
  EXPECT_EQ(keyword_hits("lighthouse"), 1u);
}

TEST_F(IndexerTest, SamePathTwiceKeepsOneRowAndReplacesChunks) {
  write_file(vault_ / "a.txt", "first version about pelicans");
  enqueue_path(*indexer_, vault_ / "a.txt");
  run_until(1);
  auto first = row(vault_ / "a.txt");
  write_file(vault_ / "a.txt", "second version about flamingos");
  enqueue_path(*indexer_, vault_ / "a.txt");
  run_until(2);
  auto second = row(vault_ / "a.txt");
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(get_indexer_status(*indexer_).indexed_count, 2u);
  EXPECT_EQ(keyword_hits("pelicans"), 0u);
  EXPECT_EQ(keyword_hits("flamingos"), 1u);
}

TEST_F(IndexerTest, VanishedFileGetsNoRowAndFailedReindexKeepsOldChunks) {
  // A file gone before its turn: OS message, no row.
  enqueue_path(*indexer_, vault_ / "vanished.txt");
  run_until(1);
  EXPECT_FALSE(has_row(vault_ / "vanished.txt"));
  EXPECT_EQ(get_indexer_status(*indexer_).error_count, 1u);

  // An indexed file that later fails keeps its old chunks searchable.
  write_file(vault_ / "later.txt", "orchids need indirect light");
  enqueue_path(*indexer_, vault_ / "later.txt");
  run_until(2);
  write_file(vault_ / "later.txt", "\xff\xfe broken now");
  enqueue_path(*indexer_, vault_ / "later.txt");
  run_until(3);
  auto later = row(vault_ / "later.txt");
  EXPECT_EQ(later.status, "error");
  EXPECT_EQ(later.error_message, "stream did not contain valid UTF-8");
  EXPECT_EQ(later.chunk_count, 0);
  EXPECT_EQ(keyword_hits("orchids"), 1u);

  // Its row stays when the file disappears and the path fails again.
  fs::remove(vault_ / "later.txt");
  enqueue_path(*indexer_, vault_ / "later.txt");
  run_until(4);
  EXPECT_EQ(row(vault_ / "later.txt").error_message, "stream did not contain valid UTF-8");
}

TEST_F(IndexerTest, ReindexById) {
  auto missing = reindex_file_by_id(*indexer_, "no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found");

  write_file(vault_ / "r.txt", "reindex me");
  enqueue_path(*indexer_, vault_ / "r.txt");
  run_until(1);
  auto r = row(vault_ / "r.txt");
  ASSERT_TRUE(reindex_file_by_id(*indexer_, r.id));
  run_until(2);
  EXPECT_EQ(get_indexer_status(*indexer_).indexed_count, 2u);

  // A row whose file is gone is queued, then fails at the metadata step.
  fs::remove(vault_ / "r.txt");
  ASSERT_TRUE(reindex_file_by_id(*indexer_, r.id));
  run_until(3);
  EXPECT_EQ(get_indexer_status(*indexer_).error_count, 1u);
}

// Damaged documents of every kind cost their own file an error and never
// stop the indexer: the file queued after them is indexed.
TEST_F(IndexerTest, DamagedDocumentsNeverStopTheIndexer) {
  std::string good_pdf = make_pdf({{"A healthy document about lighthouses"}});
  std::string good_docx = make_docx(docx_body("<w:t>healthy word file</w:t>"));
  write_file(vault_ / "truncated.pdf", good_pdf.substr(0, good_pdf.size() / 2));
  write_file(vault_ / "garbage.pdf", std::string(2048, '\x01'));
  write_file(vault_ / "locked.pdf", make_pdf({{"hidden"}}, true));
  write_file(vault_ / "broken.docx", good_docx.substr(0, good_docx.size() - 30));
  write_file(vault_ / "latin1.docx", make_docx(docx_body("<w:t>na\xEFve</w:t>")));
  ASSERT_EQ(::mkfifo((vault_ / "stuck.pdf").c_str(), 0600), 0);
  write_file(vault_ / "fine.pdf", good_pdf);
  set_extract_time_limit(2000ms);
  for (const char* name :
       {"truncated.pdf", "garbage.pdf", "locked.pdf", "broken.docx", "latin1.docx", "stuck.pdf", "fine.pdf"})
    enqueue_path(*indexer_, vault_ / name);
  run_until(7);
  set_extract_time_limit(120000ms);

  auto s = get_indexer_status(*indexer_);
  EXPECT_EQ(s.error_count, 6u);
  EXPECT_EQ(s.indexed_count, 1u);
  for (const char* name : {"truncated.pdf", "garbage.pdf", "locked.pdf", "broken.docx", "latin1.docx", "stuck.pdf"}) {
    auto r = row(vault_ / name);
    EXPECT_EQ(r.status, "error") << name;
    EXPECT_TRUE(r.error_message && !r.error_message->empty()) << name;
  }
  EXPECT_EQ(row(vault_ / "fine.pdf").status, "indexed");
  EXPECT_EQ(keyword_hits("lighthouses"), 1u);
}

TEST_F(IndexerTest, WalkIsDepthFirstFollowsLinksAndEnds) {
  write_file(vault_ / "b/inner.txt", "i");
  write_file(vault_ / "a.txt", "a");
  write_file(dir_ / "elsewhere/linked.txt", "l");
  fs::create_directory_symlink(dir_ / "elsewhere", vault_ / "link-out");
  fs::create_directory_symlink(vault_, vault_ / "b/loop-up");  // a cycle
  fs::create_symlink(vault_ / "a.txt", vault_ / "alias.txt");
  fs::create_symlink(vault_ / "missing", vault_ / "dangling.txt");
  ::mkfifo((vault_ / "pipe").c_str(), 0600);
  walk_dir(*indexer_, vault_);
  walk_dir(*indexer_, vault_ / "does-not-exist");

  std::vector<std::string> queued;
  {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    // First the removal of gone rows under the walked folder (none for the
    // missing one), then the files.
    ASSERT_FALSE(indexer_->queue->paths.empty());
    EXPECT_TRUE(indexer_->queue->paths.front().prune);
    EXPECT_EQ(indexer_->queue->paths.front().path, vault_);
    for (auto& q : indexer_->queue->paths)
      if (!q.prune) queued.push_back(q.path.lexically_relative(vault_).string());
    EXPECT_EQ(indexer_->queue->paths.size(), 5u);
  }
  // Depth first, in the order the file system lists the folder.
  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(vault_)) {
    std::string name = entry.path().filename().string();
    if (name == "a.txt" || name == "alias.txt") expected.push_back(name);
    if (name == "b") expected.push_back("b/inner.txt");
    if (name == "link-out") expected.push_back("link-out/linked.txt");
  }
  EXPECT_EQ(queued, expected);
  EXPECT_EQ(queued.size(), 4u);
}

TEST_F(IndexerTest, StartupWalkSkipsUnchangedFiles) {
  for (const char* name : {"same.txt", "touched.txt", "grown.txt", "failed.bin"}) {
    write_file(vault_ / name, std::string("content of ") + name);
    age(vault_ / name);
  }
  write_file(vault_ / "failed.bin", "\xff");
  age(vault_ / "failed.bin");
  // A refused file is judged by its status-change time too, which aging
  // cannot move back: let it fall into an earlier second than the row.
  std::this_thread::sleep_for(1100ms);
  walk_dir(*indexer_, vault_);
  run_until(4);
  auto before = row(vault_ / "same.txt");

  // Rows written by the first pass must be older than the changes below.
  std::this_thread::sleep_for(1100ms);
  write_file(vault_ / "touched.txt", "content of touched.txt");  // same size, new time
  write_file(vault_ / "grown.txt", "content of grown.txt, and more");
  age(vault_ / "grown.txt");  // a size change alone is enough
  write_file(vault_ / "new.txt", "a file added while the program was off");

  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until(4 + 5);
  auto s = get_indexer_status(*indexer_);
  EXPECT_EQ(s.indexed_count, 3u + 5u);  // the unchanged .bin is not read again
  EXPECT_EQ(row(vault_ / "failed.bin").status, "error");
  auto after = row(vault_ / "same.txt");
  EXPECT_EQ(after.updated_at, before.updated_at);  // left as it was
  EXPECT_EQ(after.status, "indexed");
  EXPECT_GT(row(vault_ / "touched.txt").updated_at, before.updated_at);
  EXPECT_GT(row(vault_ / "grown.txt").updated_at, before.updated_at);
  EXPECT_EQ(row(vault_ / "new.txt").status, "indexed");

  // An explicit queueing indexes an unchanged file anew.
  enqueue_path(*indexer_, vault_ / "same.txt");
  run_until(10);
  EXPECT_GT(row(vault_ / "same.txt").updated_at, before.updated_at);
}

TEST_F(IndexerTest, SwitchDatabaseEmptiesTheQueueAndResetsCounts) {
  write_file(vault_ / "one.txt", "one");
  enqueue_path(*indexer_, vault_ / "one.txt");
  run_until(1);
  stop_indexer_thread(*indexer_);
  started_ = false;
  for (int i = 0; i < 5; ++i) enqueue_path(*indexer_, vault_ / "one.txt");

  auto other = open_db(dir_ / "other/morvex.db");
  ASSERT_TRUE(other);
  switch_database(*indexer_, *other);
  auto s = get_indexer_status(*indexer_);
  EXPECT_EQ(indexer_status_json(s).dump(),
            R"({"idle":true,"queue_depth":0,"active_file":null,"indexed_count":0,"error_count":0})");
  EXPECT_EQ(indexer_->current_db(), *other);

  enqueue_path(*indexer_, vault_ / "one.txt");
  run_until(1);
  auto in_other = get_file_by_path(**other, (vault_ / "one.txt").string());
  ASSERT_TRUE(in_other && *in_other);
}

// Files deleted while the program was closed lose their rows at the next
// walk (a whole folder included); a vault folder that is missing (an
// unmounted drive) keeps its rows.
TEST_F(IndexerTest, WalksRemoveRowsOfGoneFiles) {
  write_file(vault_ / "kept.txt", "kept text");
  write_file(vault_ / "gone.txt", "gone text");
  write_file(vault_ / "sub/inner.txt", "inner text");
  walk_dir(*indexer_, vault_);
  run_until(3);
  fs::remove(vault_ / "gone.txt");
  fs::remove_all(vault_ / "sub");
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until(4);
  EXPECT_TRUE(has_row(vault_ / "kept.txt"));
  EXPECT_FALSE(has_row(vault_ / "gone.txt"));
  EXPECT_FALSE(has_row(vault_ / "sub/inner.txt"));
  EXPECT_EQ(keyword_hits("inner"), 0u);

  fs::rename(vault_, dir_ / "unmounted");
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until(4);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(has_row(vault_ / "kept.txt"));
}

// A vault at or above the home folder holds the application's own data
// folder (databases, model): the walk leaves it out.
TEST_F(IndexerTest, WalkLeavesOutTheDataFolder) {
  testing_support::EnvOverride home("HOME", vault_.string());
  write_file(vault_ / ".morvex/meta.db", "database pages");
  write_file(vault_ / ".morvex/model.onnx", "weights");
  write_file(vault_ / "notes/today.md", "a note");
  walk_dir(*indexer_, vault_);
  std::set<fs::path> files;
  {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    for (auto& q : indexer_->queue->paths)
      if (!q.prune) files.insert(q.path);
  }
  EXPECT_EQ(files, (std::set<fs::path>{vault_ / "notes/today.md"}));
}

// A walk that is running while the database is switched (sign-out or
// another user) must not leave a path of the old vault in the queue. The
// race is narrow, so it is run many times.
TEST_F(IndexerTest, WalkDuringASwitchLeavesNoOldPathQueued) {
  for (int i = 0; i < 3000; ++i) write_file(vault_ / ("f" + std::to_string(i) + ".txt"), "x");
  auto other = open_db(dir_ / "other/morvex.db");
  ASSERT_TRUE(other);
  int leaked = 0;
  for (int round = 0; round < 40; ++round) {
    std::thread walker([&] { walk_dir(*indexer_, vault_); });
    while (get_indexer_status(*indexer_).queue_depth < static_cast<uint64_t>(50 + 25 * round % 2000))
      std::this_thread::yield();
    switch_database(*indexer_, round % 2 ? *other : db_);
    walker.join();
    leaked += static_cast<int>(get_indexer_status(*indexer_).queue_depth);
    switch_database(*indexer_, db_);
  }
  EXPECT_EQ(leaked, 0);
}


using testing_support::query;

// A pipe in a file's place, with the real watcher and the real thread. A
// thread held in open() by a pipe (the fault these tests catch) is let go
// at the end, by opening the pipes for writing until it has stopped.
class IndexerPipeTest : public IndexerTest {
 protected:
  void TearDown() override {
    stop_vault_watcher(*indexer_);
    std::atomic<bool> stopped{false};
    std::thread releaser([&] {
      while (!stopped) {
        for (const fs::path& p : pipes_) {
          int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0) ::close(writer);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    IndexerTest::TearDown();
    stopped = true;
    releaser.join();
  }

  void make_pipe(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pipes_.push_back(path);
  }

  void start_thread() {
    spawn_indexer_thread(indexer_);
    started_ = true;
  }

  bool queued(const fs::path& path) {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    for (auto& q : indexer_->queue->paths)
      if (q.path == path) return true;
    return false;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::optional<std::string> status_of(const fs::path& path) {
    auto r = get_file_by_path(*db_, path.string());
    if (!r || !*r) return std::nullopt;
    return (*r)->status;
  }

  std::vector<std::string> processing_rows() { return query(*db_, "SELECT path FROM files WHERE status = 'processing'"); }

  // Nothing queued and no file in hand.
  bool idle() { return get_indexer_status(*indexer_).idle; }

  std::vector<fs::path> pipes_;
};

// The watcher queues target.txt, which is then replaced by a pipe of the
// same name before the indexer reaches it: the pipe gets an error row, and
// a file written after it is indexed.
TEST_F(IndexerPipeTest, APipeInAQueuedFilesPlaceGetsAnErrorRowAndTheLoopGoesOn) {
  spawn_vault_watcher(vault_, indexer_);
  std::this_thread::sleep_for(150ms);  // the watches are in place
  const fs::path target = vault_ / "target.txt";
  write_file(target, "the words of the target file");
  ASSERT_TRUE(eventually([&] { return queued(target); })) << "the watcher did not queue the file";
  make_pipe(target);
  const fs::path later = vault_ / "later.txt";
  write_file(later, "written after the pipe took the target's place");
  ASSERT_TRUE(eventually([&] { return queued(later); }));

  start_thread();
  EXPECT_TRUE(eventually([&] { return status_of(later) == "indexed"; })) << "the indexer stopped at the pipe";
  EXPECT_TRUE(eventually([&] { return status_of(target) == "error"; }));
  EXPECT_EQ(row(target).error_message, kNotRegularFileText);
  // The watcher may queue a file again for a later event of its writing.
  EXPECT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(processing_rows(), std::vector<std::string>{});
}

// The re-index command on a row whose file is now a pipe.
TEST_F(IndexerPipeTest, ReindexOfAPathThatIsNowAPipeGetsAnErrorRow) {
  const fs::path file = vault_ / "notes.txt";
  write_file(file, "heron sightings by the river");
  enqueue_path(*indexer_, file);
  run_until(1);
  make_pipe(file);
  ASSERT_TRUE(reindex_file_by_id(*indexer_, row(file).id));
  const fs::path later = vault_ / "later.txt";
  write_file(later, "queued after the re-index");
  enqueue_path(*indexer_, later);

  EXPECT_TRUE(eventually([&] { return status_of(later) == "indexed"; })) << "the indexer stopped at the pipe";
  auto r = row(file);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error_message, kNotRegularFileText);
  EXPECT_EQ(keyword_hits("heron"), 1u);  // earlier chunks stay, as for any failure
  EXPECT_EQ(processing_rows(), std::vector<std::string>{});
}

// Rows as a run ended in the middle of a file leaves them ("processing"):
// at the next start each ends indexed or with its error, the pipe's too,
// which the start-up walk does not queue.
TEST_F(IndexerPipeTest, RowsLeftProcessingAreSettledAtTheNextStart) {
  const fs::path pipe = vault_ / "target.txt";
  const fs::path file = vault_ / "half-done.md";
  const fs::path gone = dir_ / "elsewhere" / "gone.txt";
  make_pipe(pipe);
  write_file(file, "cormorants dry their wings");
  int n = 0;
  for (const fs::path& p : {pipe, file, gone}) {
    FileRecord r;
    r.id = "left-" + std::to_string(n++);
    r.path = p.string();
    r.name = p.filename().string();
    r.status = "processing";
    r.updated_at = 5;
    ASSERT_TRUE(upsert_file(*db_, r));
  }

  start_thread();
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  // The walk may queue the readable file again, so it can pass through
  // "processing" once more after the rows are settled: wait for the queue.
  EXPECT_TRUE(eventually([&] { return idle() && processing_rows().empty() && row(file).status == "indexed"; }))
      << "rows were left processing";
  EXPECT_EQ(row(pipe).status, "error");
  EXPECT_EQ(row(pipe).error_message, kNotRegularFileText);
  EXPECT_EQ(row(file).status, "indexed");
  EXPECT_EQ(keyword_hits("cormorants"), 1u);
  EXPECT_EQ(row(gone).status, "error");
  EXPECT_EQ(row(gone).error_message, "No such file or directory (os error 2)");
}

// Sets a file's modification time `seconds` back from now; its inode
// change time becomes now, as with cp -p, rsync -a or tar x.
void set_mtime_back(const fs::path& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites made while the program was closed that keep the size and put an
// older modification time back are indexed at the next start; a file left
// alone is not read again.
TEST_F(IndexerTest, SameSizeRewritesWithAnOlderTimeAreIndexedAtTheNextStart) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    bool moved_into_place;  // an older copy renamed over the file, else rewritten in place
  } cases[] = {
      {"copied.txt", "alpha report on pelicans", "bravo report on flamingo", false},
      {"moved.txt", "gamma notes on ospreys!!", "delta notes on puffins!!", true},
  };
  for (const Case& c : cases) write_file(vault_ / c.name, c.before);
  write_file(vault_ / "kept.txt", "kept words stay as they are");
  set_mtime_back(vault_ / "kept.txt", 7200);
  walk_dir(*indexer_, vault_);
  run_until(3);
  const int64_t kept_written = row(vault_ / "kept.txt").updated_at;

  // The program closes; the files change; it starts again on the same file.
  stop_indexer_thread(*indexer_);
  indexer_.reset();
  db_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::string(c.before).size(), std::string(c.after).size());
    if (c.moved_into_place) {
      write_file(dir_ / c.name, c.after);
      set_mtime_back(dir_ / c.name, 3600);
      fs::rename(dir_ / c.name, vault_ / c.name);
    } else {
      write_file(vault_ / c.name, c.after);
      set_mtime_back(vault_ / c.name, 3600);
    }
  }
  auto reopened = open_db(dir_ / "data/morvex.db");
  ASSERT_TRUE(reopened) << reopened.error();
  db_ = *reopened;
  indexer_ = new_indexer(db_);
  started_ = false;
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until(3);  // a file left alone counts too

  for (const char* gone : {"pelicans", "ospreys"}) EXPECT_EQ(keyword_hits(gone), 0u) << gone;
  for (const char* now : {"flamingo", "puffins"}) EXPECT_EQ(keyword_hits(now), 1u) << now;
  EXPECT_EQ(row(vault_ / "kept.txt").updated_at, kept_written);
}

// A database in the original schema (no change-time column) still opens. Its
// rows know no change time: a file whose inode is untouched since its row
// was written is left alone and its change time recorded, while one
// rewritten later with an older modification time is indexed anew.
TEST_F(IndexerTest, DatabaseOfAnEarlierBuildOpensAndItsRowsAreJudgedByTheChangeTime) {
  const fs::path kept = vault_ / "kept.txt";
  const fs::path rewritten = vault_ / "rewritten.txt";
  write_file(kept, "text on disk, same size!");
  set_mtime_back(kept, 7200);
  write_file(rewritten, "egrets wade in the shallows");
  set_mtime_back(rewritten, 3600);
  struct stat kept_st {};
  ASSERT_EQ(::stat(kept.c_str(), &kept_st), 0);
  const int64_t now = static_cast<int64_t>(::time(nullptr));

  const fs::path old_path = dir_ / "old/morvex.db";
  fs::create_directories(old_path.parent_path());
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &conn), SQLITE_OK);
    const std::string schema = testing_support::original_schema();
    // The kept row was written a second after its file's last change; the
    // other long before its file was rewritten.
    const std::string rows =
        "INSERT INTO files VALUES('kept', '" + kept.string() + "', 'kept.txt', 'text/plain', 24, 'indexed', NULL, 1, " +
        std::to_string(kept_st.st_ctim.tv_sec + 1) + ");"
        "INSERT INTO files VALUES('old', '" + rewritten.string() + "', 'rewritten.txt', 'text/plain', 27, 'indexed', "
        "NULL, 1, " + std::to_string(now - 600) + ");"
        "INSERT INTO chunks(file_id, chunk_index, content) VALUES('kept', 0, 'words of the earlier build');"
        "INSERT INTO chunks(file_id, chunk_index, content) VALUES('old', 0, 'herons before the rewrite');"
        "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');";
    ASSERT_EQ(sqlite3_exec(conn, (schema + rows).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  }
  ASSERT_EQ(fs::file_size(kept), 24u);
  ASSERT_EQ(fs::file_size(rewritten), 27u);

  auto old = open_db(old_path);
  ASSERT_TRUE(old) << old.error();
  switch_database(*indexer_, *old);
  db_ = *old;
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until(2);  // a file left alone counts too

  EXPECT_EQ(keyword_hits("earlier"), 1u);  // not read again
  EXPECT_EQ(row(kept).updated_at, kept_st.st_ctim.tv_sec + 1);
  EXPECT_EQ(query(*db_, "SELECT change_time_ns FROM files WHERE id = 'kept'"),
            std::vector<std::string>{std::to_string(static_cast<int64_t>(kept_st.st_ctim.tv_sec) * 1000000000 +
                                                    kept_st.st_ctim.tv_nsec)});
  EXPECT_EQ(keyword_hits("herons"), 0u);
  EXPECT_EQ(keyword_hits("egrets"), 1u);
}

}  // namespace
}  // namespace morvex
