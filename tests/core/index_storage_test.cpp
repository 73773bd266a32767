// How the indexer meets its database: a write refused by another process,
// and the lookups behind a deleted path.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db/files.h"
#include "indexing/embedding.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"
#include "test_support.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::query;
using testing_support::TempDir;
using testing_support::write_file;

class IndexStorageTest : public testing_support::IndexerVaultTest {
 protected:
  void SetUp() override {
    testing_support::use_hash_embedder();
    IndexerVaultTest::SetUp();
  }
  void TearDown() override {
    stop_vault_watcher(*indexer_);
    stop_indexer_thread(*indexer_);
  }

  std::optional<FileRecord> row(const fs::path& path) {
    auto r = get_file_by_path(*db_, path.string());
    return r ? *r : std::nullopt;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

};

// Another process holds the database past the busy time-out: the file's
// row ends as an error with the database's own text (never "processing"),
// and the file is indexed once the database is free again.
TEST_F(IndexStorageTest, ARefusedWriteEndsAsAnErrorRowAndIsTriedAgain) {
  write_file(vault_ / "note.md", "# Note\n\nsome text to index\n");
  {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    indexer_->queue->storage_retry_delay = 3s;
  }
  // Holds the write lock for 7 s: the indexer's write gives up after the
  // 5 s busy time-out, and the error row goes in once the lock is gone.
  const std::string command = "python3 -c \"import sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], "
                              "isolation_level=None); c.execute('BEGIN EXCLUSIVE'); print('locked', flush=True); "
                              "time.sleep(7); c.execute('COMMIT')\" '" +
                              (dir_ / "data/morvex.db").string() + "'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  ASSERT_EQ(std::string(line), "locked\n");

  spawn_indexer_thread(indexer_);
  enqueue_path(*indexer_, vault_ / "note.md");
  bool error_row = eventually(
      [&] {
        auto r = row(vault_ / "note.md");
        return r && r->status == "error";
      },
      30s);
  ::pclose(holder);
  ASSERT_TRUE(error_row) << "no error row after the refused write";
  auto failed = row(vault_ / "note.md");
  EXPECT_EQ(failed->error_message, std::optional<std::string>("database is locked"));

  EXPECT_TRUE(eventually(
      [&] {
        auto r = row(vault_ / "note.md");
        return r && r->status == "indexed";
      },
      60s))
      << "the file was not tried again";
  auto final_row = row(vault_ / "note.md");
  EXPECT_EQ(final_row->chunk_count, 1) << final_row->status << " " << final_row->error_message.value_or("-") << " " << final_row->updated_at;
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM chunks"), std::vector<std::string>{"1"});
}

// Sends this process's standard error to a file that can be read while
// the test goes on.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)), saved_(::dup(2)) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return testing_support::read_file(file_); }

 private:
  fs::path file_;
  int saved_;
};

// Another process holds the database while rows are to be removed: a file
// deleted while the watcher runs, and one deleted while the app was closed
// (the clean-up after the start-up walk). Both removals are refused, and
// both rows go once the database is free again.
TEST_F(IndexStorageTest, RefusedRemovalsAreTriedAgain) {
  for (auto name : {"deleted-while-running.md", "deleted-while-closed.md", "kept.md"}) {
    write_file(vault_ / name, std::string("# Note\n\ntext of ") + name + "\n");
    ASSERT_TRUE(index_file(*indexer_, vault_ / name).ok());
  }
  fs::remove(vault_ / "deleted-while-closed.md");
  {
    std::lock_guard<std::mutex> lock(indexer_->queue->mutex);
    indexer_->queue->storage_retry_delay = 1s;
  }
  // Holds the write lock until the release file appears.
  const fs::path release = dir_ / "release";
  const std::string command =
      "python3 -c \"import os,sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], isolation_level=None); "
      "c.execute('BEGIN EXCLUSIVE'); print('locked', flush=True); "
      "[time.sleep(0.05) for _ in range(4000) if not os.path.exists(sys.argv[2])]; c.execute('COMMIT')\" '" +
      (dir_ / "data/morvex.db").string() + "' '" + release.string() + "'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  ASSERT_EQ(std::string(line), "locked\n");

  const std::string vault_refused = "[indexer] " + vault_.string() + ": database is locked\n";
  const std::string watcher_refused = "[watcher] database is locked\n";
  bool refused = false;
  {
    StderrToFile err(dir_ / "stderr.txt");
    spawn_indexer_thread(indexer_);
    walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
    spawn_vault_watcher(vault_, indexer_);
    std::this_thread::sleep_for(200ms);  // its watches in place
    fs::remove(vault_ / "deleted-while-running.md");
    refused = eventually(
        [&] {
          std::string text = err.text();
          return text.find(vault_refused) != std::string::npos && text.find(watcher_refused) != std::string::npos;
        },
        60s);
    write_file(release, "");
    ::pclose(holder);
    if (!refused) ADD_FAILURE() << err.text();
  }
  ASSERT_TRUE(refused) << "the removals were not refused";

  EXPECT_TRUE(eventually(
      [&] { return !row(vault_ / "deleted-while-running.md") && !row(vault_ / "deleted-while-closed.md"); }, 60s))
      << "running: " << row(vault_ / "deleted-while-running.md").has_value()
      << ", closed: " << row(vault_ / "deleted-while-closed.md").has_value();
  EXPECT_TRUE(row(vault_ / "kept.md"));
}

// While a file is extracted and embedded, the list shows it as
// "processing"; its earlier chunks stay searchable until the outcome.
TEST_F(IndexStorageTest, AFileBeingIndexedShowsAsProcessing) {
  write_file(vault_ / "note.md", "# Note\n\nfirst text\n");
  ASSERT_TRUE(index_file(*indexer_, vault_ / "note.md").ok());
  write_file(vault_ / "note.md", "# Note\n\nsecond text\n");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  set_sentence_embedder_factory_for_testing([&]() -> Result<std::unique_ptr<SentenceEmbedder>> {
    entered = true;
    released.wait();
    return std::unique_ptr<SentenceEmbedder>(new testing_support::HashEmbedder);
  });
  std::thread indexing([&] { EXPECT_TRUE(index_file(*indexer_, vault_ / "note.md").ok()); });
  bool embedding = eventually([&] { return entered.load(); }, 30s);
  auto during = row(vault_ / "note.md");
  auto old_chunks = query(*db_, "SELECT content FROM chunks");
  release.set_value();
  indexing.join();
  ASSERT_TRUE(embedding);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, "processing");
  EXPECT_EQ(during->chunk_count, 0);
  ASSERT_EQ(old_chunks.size(), 1u);
  EXPECT_NE(old_chunks[0].find("first text"), std::string::npos);

  auto after = row(vault_ / "note.md");
  EXPECT_EQ(after->status, "indexed");
  EXPECT_EQ(after->chunk_count, 1);
}

// Deleting a path that never had a row (an editor's temporary file) costs
// a few index lookups, not a pass over every row of the table. Counted in
// SQLite's virtual machine steps, which do not depend on the machine.
TEST_F(IndexStorageTest, DeletedPathWithoutARowIsLookedUpThroughTheIndex) {
  const std::string kept = (vault_ / "kept").string();
  ASSERT_EQ(query(*db_,
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
                  "INSERT INTO files(id, path, name, status, updated_at) "
                  "SELECT 'id' || i, '" + kept + "/f' || i || '.md', 'f.md', 'indexed', 5 FROM n"),
            std::vector<std::string>{});
  write_file(vault_ / "gone-folder-sibling.md", "x");
  static uint64_t steps = 0;
  auto install = db_->with_connection<void>([](sqlite3* conn) -> Status {
    sqlite3_progress_handler(conn, 1, [](void*) { return ++steps, 0; }, nullptr);
    return {};
  });
  ASSERT_TRUE(install);
  auto forgotten = forget_vanished_paths(*indexer_, {vault_ / ".goutputstream-3F7K2Z", vault_ / "kept-notes.tmp"});
  (void)db_->with_connection<void>([](sqlite3* conn) -> Status {
    sqlite3_progress_handler(conn, 0, nullptr, nullptr);
    return {};
  });
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_LT(steps, 2000u) << "the whole files table was read";
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM files"), std::vector<std::string>{"5000"});

  // A folder that is gone still takes its rows with it, and only its own.
  fs::create_directories(vault_ / "kept");
  auto removed = forget_vanished_paths(*indexer_, {vault_ / "kept"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM files"), std::vector<std::string>{"5000"});
  fs::remove(vault_ / "kept");
  removed = forget_vanished_paths(*indexer_, {vault_ / "kept"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM files"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace morvex
