#include "db/vector_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <limits>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/files.h"
#include "db/search.h"
#include "db/sql.h"
#include "indexing/semantic_store.h"
#include "test_support.h"

namespace morvex {
namespace {

std::string bytes_of(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Drops the file's pages from the page cache (where the file system can).
void drop_file_pages(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One database of rows chosen to catch the scan's faults: random vectors,
// one vector repeated across the whole range (ties that straddle thread
// boundaries), a zero vector, a NaN and a blob of the wrong length.
class VectorScanTest : public testing_support::VaultDbTest {
 protected:
  static constexpr size_t kRows = 2 * kMinRowsPerScanThread + 3 * kVectorLanes + 7;

  void SetUp() override {
    VaultDbTest::SetUp();
    add_file_named("f", "f.txt", {});
    std::mt19937 rng(11);
    std::normal_distribution<float> dist;
    repeated_.resize(kEmbeddingDim);
    for (auto& x : repeated_) x = dist(rng);
    ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
      sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn, "INSERT INTO chunks(file_id, chunk_index, content, embedding) VALUES('f',?1,'x',?2)",
                         -1, &stmt, nullptr);
      for (size_t i = 0; i < kRows; ++i) {
        std::vector<float> v(kEmbeddingDim);
        for (auto& x : v) x = dist(rng) * (i % 5 == 0 ? 1e-3f : 1.0f);
        if (i % 331 == 7) v = repeated_;
        if (i == 40) std::fill(v.begin(), v.end(), 0.0f);
        if (i == 41) v[3] = std::numeric_limits<float>::quiet_NaN();
        std::string blob = bytes_of(v);
        if (i == 42) blob.resize(100);
        blobs_.push_back(blob);
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(i));
        sqlite3_bind_blob(stmt, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) return make_error(sqlite3_errmsg(conn));
      }
      sqlite3_finalize(stmt);
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
      return load_vector_cache(conn, full_, kEmbeddingDim);
    }));
    ASSERT_EQ(full_.chunk_ids.size(), kRows);
  }

  // The cache of the first `rows` rows only.
  VectorCache first_rows(size_t rows) const {
    VectorCache c = full_;
    c.chunk_ids.resize(rows);
    c.norms.resize(rows);
    c.blocks.resize((rows + kVectorLanes - 1) / kVectorLanes * kVectorLanes * c.dim);
    return c;
  }

  std::vector<float> repeated_;
  std::vector<std::string> blobs_;
  VectorCache full_;
};

TEST_F(VectorScanTest, AnyThreadCountGivesTheSingleThreadResultBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  std::vector<float> random_query(kEmbeddingDim);
  for (auto& x : random_query) x = dist(rng);
  const size_t sizes[] = {1,
                          kVectorLanes - 1,
                          kVectorLanes,
                          kVectorLanes + 1,
                          3 * kVectorLanes + 5,
                          2 * kMinRowsPerScanThread - 1,
                          2 * kMinRowsPerScanThread,
                          2 * kMinRowsPerScanThread + 1,
                          kRows};
  struct KernelReset {
    ~KernelReset() { use_portable_vector_kernel_for_testing(false); }
  } reset;
  for (bool portable : {false, true})
  for (size_t rows : sizes) {
    use_portable_vector_kernel_for_testing(portable);
    const VectorCache cache = first_rows(rows);
    for (const auto* q : {&random_query, &repeated_}) {
      for (size_t limit : {size_t{0}, size_t{1}, size_t{10}, rows, rows + 5}) {
        const auto one = rank_vector_cache(cache, *q, limit, 1);
        ASSERT_EQ(one.size(), std::min(limit, rows));
        // The single thread against the scalar formula and a full sort.
        for (size_t i = 0; i < one.size(); ++i) {
          const float expected = cosine_score(*q, blobs_[one[i].row]);
          ASSERT_TRUE(same_bits(one[i].score, expected)) << rows << " row " << one[i].row << " portable " << portable;
          if (i == 0) continue;
          const auto& prev = one[i - 1];
          const bool ordered = std::isnan(one[i].score) ||
                               (!std::isnan(prev.score) && (prev.score > one[i].score ||
                                                            (prev.score == one[i].score && prev.row < one[i].row)));
          ASSERT_TRUE(ordered) << rows << " at " << i;
        }
        for (unsigned threads : {2u, 3u, 7u, 8u, 64u}) {
          const auto many = rank_vector_cache(cache, *q, limit, threads);
          ASSERT_EQ(many.size(), one.size()) << rows << " threads " << threads;
          for (size_t i = 0; i < one.size(); ++i) {
            ASSERT_EQ(many[i].row, one[i].row) << rows << " threads " << threads << " at " << i;
            ASSERT_TRUE(same_bits(many[i].score, one[i].score)) << rows << " threads " << threads;
          }
        }
      }
    }
  }
}

TEST_F(VectorScanTest, RepeatedVectorTiesComeInDatabaseOrderAcrossThreads) {
  const auto hits = rank_vector_cache(full_, repeated_, 30, 8);
  std::vector<size_t> expected;
  for (size_t i = 0; i < kRows && expected.size() < 30; ++i)
    if (i % 331 == 7) expected.push_back(i);
  std::vector<size_t> got;
  for (const auto& h : hits) got.push_back(h.row);
  ASSERT_GE(expected.size(), 25u);
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST(VectorScanThreads, SmallCachesStayOnOneThread) {
  EXPECT_EQ(vector_scan_threads(0), 1u);
  EXPECT_EQ(vector_scan_threads(2 * kMinRowsPerScanThread - 1), 1u);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(vector_scan_threads(2 * kMinRowsPerScanThread), std::min(2u, cores));
  EXPECT_EQ(vector_scan_threads(1000 * kMinRowsPerScanThread), cores);
}

// Workers started for a job take part in that very job: the first search of
// a process must not scan on one thread while the new workers wait for the
// next. Every part waits until all parts run at once, so the job finishes
// only if each part has a thread of its own; more parts than the pool had
// workers before make it start new ones.
TEST(ScanWorkers, NewWorkersTakePartInTheJobTheyWereStartedFor) {
  const size_t parts = std::max(1u, std::thread::hardware_concurrency()) + 8;
  std::mutex mutex;
  std::condition_variable all_in;
  size_t running = 0;
  bool gave_up = false;
  size_t at_once = 0;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(run_on_scan_workers(parts, [&](size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    if (++running == parts) all_in.notify_all();
    if (!gave_up && !all_in.wait_for(lock, std::chrono::seconds(30), [&] { return running == parts; })) {
      gave_up = true;
      at_once = running;
    }
  }));
  EXPECT_FALSE(gave_up) << "only " << at_once << " of " << parts << " parts ran at once";
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), static_cast<std::ptrdiff_t>(parts));
}

// Loads on the scan's workers against the single-thread load, on a table
// whose rows run through files of two kinds and a chunk without a file
// row, with vectors of the wrong length and chunks without one.
class VectorLoadTest : public testing_support::VaultDbTest {
 protected:
  void SetUp() override {
    VaultDbTest::SetUp();
    for (const char* id : {"a", "b"}) add_file_named(id, std::string(id) + ".md", {});
    ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
      return sql::exec(conn, "UPDATE files SET vector_kind = CASE id WHEN 'a' THEN 'hash' ELSE 'model' END");
    }));
  }
  void TearDown() override { set_vector_load_parts_for_testing(std::nullopt); }

  // Adds rows until the table holds `rows` chunks; remembers which a load
  // of each kind must give.
  void grow_to(size_t rows) {
    auto grown = db_->with_connection<void>([&](sqlite3* conn) -> Status {
      // Lets in a chunk without its file, as a database written without
      // the key checks may hold.
      sqlite3_exec(conn, "PRAGMA foreign_keys=OFF; BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn, "INSERT INTO chunks(file_id, chunk_index, content, embedding) VALUES(?1,0,'x',?2)",
                         -1, &stmt, nullptr);
      std::normal_distribution<float> dist;
      for (; inserted_ < rows; ++inserted_) {
        const size_t i = inserted_;
        // Runs of 1 to 70 rows per file.
        if (i >= run_end_) {
          file_ = (file_ + 1 + rng_() % 2) % 3;
          run_end_ = i + 1 + rng_() % 70;
        }
        const char* file = file_ == 0 ? "a" : file_ == 1 ? "b" : "no-such-file";
        std::vector<float> v(kEmbeddingDim);
        for (auto& x : v) x = dist(rng_);
        std::string blob = bytes_of(v);
        if (i % 37 == 5) blob.resize(100);
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, file, -1, SQLITE_STATIC);
        if (i % 53 == 9)
          sqlite3_bind_null(stmt, 2);
        else
          sqlite3_bind_blob(stmt, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) return make_error(sqlite3_errmsg(conn));
        const int64_t id = sqlite3_last_insert_rowid(conn);
        if (i % 53 == 9 || file_ == 2) continue;
        expected_any_.push_back(id);
        if (file_ == 0) expected_hash_.push_back(id);
      }
      sqlite3_finalize(stmt);
      return sql::exec(conn, "COMMIT; PRAGMA foreign_keys=ON");
    });
    ASSERT_TRUE(grown) << grown.error();
  }

  VectorCache load(std::optional<unsigned> parts, const std::optional<std::string>& kind) {
    set_vector_load_parts_for_testing(parts);
    VectorCache cache;
    auto st = db_->with_connection<void>(
        [&](sqlite3* conn) -> Status { return load_vector_cache(conn, cache, kEmbeddingDim, kind); });
    EXPECT_TRUE(st) << st.error();
    return cache;
  }

  static void expect_same(const VectorCache& got, const VectorCache& want, const std::string& what) {
    EXPECT_EQ(got.chunk_ids, want.chunk_ids) << what;
    ASSERT_EQ(got.norms.size(), want.norms.size()) << what;
    EXPECT_EQ(std::memcmp(got.norms.data(), want.norms.data(), want.norms.size() * sizeof(float)), 0) << what;
    ASSERT_EQ(got.blocks.size(), want.blocks.size()) << what;
    EXPECT_EQ(std::memcmp(got.blocks.data(), want.blocks.data(), want.blocks.size() * sizeof(float)), 0) << what;
  }

  std::mt19937 rng_{17};
  size_t inserted_ = 0, run_end_ = 0, file_ = 0;
  std::vector<int64_t> expected_any_, expected_hash_;
};

TEST_F(VectorLoadTest, WorkersLoadTheSameBitsAsOneThread) {
  const size_t batch = 8 * kVectorLanes;
  const size_t sizes[] = {0,
                          1,
                          kVectorLanes - 1,
                          kVectorLanes + 1,
                          batch - 1,
                          batch,
                          batch + 1,
                          3 * batch + kVectorLanes,
                          kMinRowsPerScanThread - 1,
                          kMinRowsPerScanThread,
                          kMinRowsPerScanThread + 1,
                          3 * kMinRowsPerScanThread + 45};
  for (size_t rows : sizes) {
    grow_to(rows);
    for (const auto& kind : {std::optional<std::string>(), std::optional<std::string>("hash")}) {
      const std::string what = std::to_string(rows) + " rows, kind " + kind.value_or("any");
      const VectorCache one = load(0u, kind);
      EXPECT_EQ(one.chunk_ids, kind ? expected_hash_ : expected_any_) << what;
      ASSERT_EQ(one.blocks.size(), (one.chunk_ids.size() + kVectorLanes - 1) / kVectorLanes * kVectorLanes * kEmbeddingDim);
      // The lanes past the last row are zero.
      for (size_t i = 0; i < kEmbeddingDim && one.chunk_ids.size() % kVectorLanes != 0; ++i)
        for (size_t j = one.chunk_ids.size() % kVectorLanes; j < kVectorLanes; ++j)
          ASSERT_EQ(one.blocks[one.blocks.size() - kVectorLanes * kEmbeddingDim + i * kVectorLanes + j], 0.0f) << what;
      for (auto parts : {std::optional<unsigned>(), std::optional<unsigned>(1u), std::optional<unsigned>(2u),
                         std::optional<unsigned>(8u)})
        expect_same(load(parts, kind), one, what + ", parts " + (parts ? std::to_string(*parts) : "by size"));
    }
  }
}

// Loads whose rows are stepped on readers beside the handle, ranges of ids
// each, hold the rows of a one-thread load with the same bits, in the same
// order and ranked alike; only a range ending inside a block leaves the
// rest of that block to deleted rows. From a cold page cache too, where
// the ranges wait for the read-ahead.
TEST_F(VectorLoadTest, ReadersBesideTheHandleLoadItsRowsBitForBit) {
  const size_t batch = 8 * kVectorLanes;
  size_t most_dead = 0;
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  std::vector<float> query(kEmbeddingDim);
  for (auto& x : query) x = dist(rng);
  for (size_t rows : {size_t{3}, batch + 1, kMinRowsPerScanThread + 1, 3 * kMinRowsPerScanThread + 45}) {
    grow_to(rows);
    for (const auto& kind : {std::optional<std::string>(), std::optional<std::string>("hash")}) {
      const VectorCache one = load(0u, kind);
      for (size_t wanted : {1u, 2u, 3u}) {
        for (bool cold : {false, true}) {
          const std::string what = std::to_string(rows) + " rows, kind " + kind.value_or("any") + ", readers " +
                                   std::to_string(wanted) + (cold ? ", cold" : "");
          set_vector_load_parts_for_testing(3u);
          VectorCache got;
          size_t used = 0;
          auto st = db_->with_connection<void>([&](sqlite3* conn) -> Status {
            auto before = read_data_version(conn);
            if (!before) return std::move(before).take_error();
            SnapshotReaders readers;
            readers.open(conn, *before, wanted);
            auto tx = sql::ReadTransaction::begin(conn);
            if (!tx) return std::move(tx).take_error();
            auto now = read_data_version(conn);
            if (!now) return std::move(now).take_error();
            readers.confirm(*now);
            used = readers.conns().size();
            if (cold) drop_file_pages(sqlite3_db_filename(conn, "main"));
            return load_vector_cache(conn, got, kEmbeddingDim, kind, nullptr, &readers);
          });
          ASSERT_TRUE(st) << st.error() << " " << what;
          ASSERT_EQ(used, wanted) << what;

          size_t live = 0, dead = 0;
          for (size_t r = 0; r < got.chunk_ids.size(); ++r) {
            if (got.norms[r] < 0.0f) {
              ++dead;
              continue;
            }
            ASSERT_LT(live, one.chunk_ids.size()) << what;
            ASSERT_EQ(got.chunk_ids[r], one.chunk_ids[live]) << what;
            ASSERT_EQ(std::memcmp(&got.norms[r], &one.norms[live], sizeof(float)), 0) << what << ", row " << r;
            const float* g = got.blocks.data() + r / kVectorLanes * kEmbeddingDim * kVectorLanes + r % kVectorLanes;
            const float* w =
                one.blocks.data() + live / kVectorLanes * kEmbeddingDim * kVectorLanes + live % kVectorLanes;
            for (size_t i = 0; i < kEmbeddingDim; ++i)
              ASSERT_EQ(std::memcmp(g + i * kVectorLanes, w + i * kVectorLanes, sizeof(float)), 0)
                  << what << ", row " << r;
            ++live;
          }
          EXPECT_EQ(live, one.chunk_ids.size()) << what;
          EXPECT_EQ(got.dead_rows, dead) << what;
          EXPECT_LE(dead, ((wanted + 1) * kLoadRangesPerConnection - 1) * (kVectorLanes - 1)) << what;
          EXPECT_TRUE(std::is_sorted(got.chunk_ids.begin(), got.chunk_ids.end())) << what;
          ASSERT_EQ(got.blocks.size(),
                    (got.chunk_ids.size() + kVectorLanes - 1) / kVectorLanes * kVectorLanes * kEmbeddingDim);
          most_dead = std::max(most_dead, dead);

          const auto want_ranked = rank_vector_cache(one, query, 20, 1);
          for (unsigned threads : {1u, 4u}) {
            const auto ranked = rank_vector_cache(got, query, 20, threads);
            ASSERT_EQ(ranked.size(), want_ranked.size()) << what;
            for (size_t k = 0; k < ranked.size(); ++k) {
              EXPECT_EQ(got.chunk_ids[ranked[k].row], one.chunk_ids[want_ranked[k].row]) << what;
              EXPECT_EQ(std::memcmp(&ranked[k].score, &want_ranked[k].score, sizeof(float)), 0) << what;
            }
          }
        }
      }
    }
  }
  // The ranges did end inside blocks: the case the deleted rows are for.
  EXPECT_GT(most_dead, 0u);
}

// The ranking a load makes while it fills the blocks is the scan's of the
// loaded cache, bit for bit: on one thread, on the workers (whose last
// blocks are scored after them), on readers (whose ranges leave deleted
// rows inside blocks), for any limit; a query of zeros is left to the scan.
TEST_F(VectorLoadTest, TheLoadsOwnRankingIsTheScans) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist;
  std::vector<float> query(kEmbeddingDim);
  for (auto& x : query) x = dist(rng);
  for (size_t rows : {size_t{40}, 8 * kVectorLanes + 3, 3 * kMinRowsPerScanThread + 45}) {
    grow_to(rows);
    for (const auto& kind : {std::optional<std::string>(), std::optional<std::string>("hash")}) {
      for (size_t readers_wanted : {0u, 2u}) {
        for (auto parts : {0u, 1u, 3u}) {
          if (readers_wanted > 0 && parts == 0) continue;
          for (size_t limit : {size_t{1}, size_t{10}, rows + 5}) {
            const std::string what = std::to_string(rows) + " rows, kind " + kind.value_or("any") + ", readers " +
                                     std::to_string(readers_wanted) + ", parts " + std::to_string(parts) +
                                     ", limit " + std::to_string(limit);
            set_vector_load_parts_for_testing(parts);
            VectorCache got;
            LoadScoring scoring{&query, limit, std::nullopt};
            auto st = db_->with_connection<void>([&](sqlite3* conn) -> Status {
              auto before = read_data_version(conn);
              if (!before) return std::move(before).take_error();
              SnapshotReaders readers;
              if (readers_wanted > 0) readers.open(conn, *before, readers_wanted);
              auto tx = sql::ReadTransaction::begin(conn);
              if (!tx) return std::move(tx).take_error();
              auto now = read_data_version(conn);
              if (!now) return std::move(now).take_error();
              readers.confirm(*now);
              if (readers.conns().size() != readers_wanted) return make_error("readers not kept");
              return load_vector_cache(conn, got, kEmbeddingDim, kind, nullptr, &readers, &scoring);
            });
            ASSERT_TRUE(st) << st.error() << " " << what;
            ASSERT_TRUE(scoring.ranked.has_value()) << what;
            const auto want = rank_vector_cache(got, query, limit, 4);
            ASSERT_EQ(scoring.ranked->size(), want.size()) << what;
            for (size_t k = 0; k < want.size(); ++k) {
              EXPECT_EQ((*scoring.ranked)[k].row, want[k].row) << what << ", rank " << k;
              EXPECT_EQ(std::memcmp(&(*scoring.ranked)[k].score, &want[k].score, sizeof(float)), 0)
                  << what << ", rank " << k;
            }
          }
        }
      }
    }
  }
  set_vector_load_parts_for_testing(3u);
  const std::vector<float> zeros(kEmbeddingDim, 0.0f);
  VectorCache got;
  LoadScoring scoring{&zeros, 5, std::nullopt};
  ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
    return load_vector_cache(conn, got, kEmbeddingDim, std::nullopt, nullptr, nullptr, &scoring);
  }));
  EXPECT_FALSE(scoring.ranked.has_value());
}

// The readers' snapshots must be the handle's: a search whose readers
// began before another process's commit, and the handle's transaction
// after it, must not mix the two. The writer keeps the vault at 1,000
// vectors: each commit moves the oldest file's chunks to a new file (its
// rows leave the first range of ids and come back in the last).
TEST(VectorLoadReaders, ACommitBetweenTheSnapshotsLeavesNoMixedCache) {
  testing_support::TempDir tmp;
  const auto path = tmp.path() / "v.db";
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error();
  constexpr int kFiles = 20, kPerFile = 50;
  ASSERT_TRUE((*db)->with_connection<void>([&](sqlite3* conn) -> Status {
    return sql::exec(conn,
                     "BEGIN;"
                     "WITH RECURSIVE f(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM f WHERE n < 19) "
                     "INSERT INTO files(id, path, name, chunk_count, updated_at) "
                     "SELECT 'f' || n, '/f' || n, 'f' || n || '.md', 50, 0 FROM f;"
                     "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < 999) "
                     "INSERT INTO chunks(file_id, chunk_index, content, embedding) "
                     "SELECT 'f' || (n / 50), n % 50, 'text', zeroblob(1536) FROM c;"
                     "COMMIT");
  }));
  const auto script_path = tmp.path() / "writer.sql";
  {
    std::ofstream script(script_path);
    script << ".timeout 20000\n";
    for (int i = 0; i < 4000; ++i)
      script << "BEGIN IMMEDIATE;"
                "DELETE FROM files WHERE id = (SELECT file_id FROM chunks ORDER BY id LIMIT 1);"
                "DELETE FROM chunks WHERE file_id NOT IN (SELECT id FROM files);"
                "INSERT INTO files(id, path, name, chunk_count, updated_at) VALUES('w"
             << i << "', '/w" << i << "', 'w" << i
             << ".md', 50, 0);"
                "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < 49) "
                "INSERT INTO chunks(file_id, chunk_index, content, embedding) SELECT 'w"
             << i << "', n, 'text', zeroblob(1536) FROM c;COMMIT;\n";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string exe = "sqlite3", file = path.string();
  char* argv[] = {exe.data(), file.data(), nullptr};
  pid_t writer = -1;
  const int spawned = posix_spawnp(&writer, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Whatever the outcome: the writer stopped, the hooks taken back.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  };
  bool reaped = false;
  AtEnd stop_writer{[&] {
    if (reaped) return;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
  }};

  // Waits, between the snapshots, for the writer's next commit.
  sqlite3* watch = nullptr;
  AtEnd close_watch{[&] { sqlite3_close(watch); }};
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &watch, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto data_version = [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(watch, "PRAGMA data_version", -1, &st, nullptr);
    const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  };
  int waited_out = 0;
  set_between_snapshots_hook_for_testing([&] {
    const int64_t before = data_version();
    for (int i = 0; i < 20000 && data_version() == before; ++i) {
      if (waitpid(writer, nullptr, WNOHANG) == writer) {
        reaped = true;
        ++waited_out;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  AtEnd take_back{[] {
    set_between_snapshots_hook_for_testing(nullptr);
    set_vector_load_parts_for_testing(std::nullopt);
  }};
  set_vector_load_parts_for_testing(3u);
  for (int round = 0; round < 8; ++round) {
    auto hits = semantic_search_vector(**db, std::vector<float>(kEmbeddingDim, 1.0f), 5, std::nullopt, nullptr);
    ASSERT_TRUE(hits) << hits.error() << ", round " << round;
    ASSERT_TRUE((*db)->with_connection<void>([&](sqlite3*) -> Status {
      const VectorCache& cache = (*db)->vector_cache();
      EXPECT_EQ(cache.chunk_ids.size() - cache.dead_rows, size_t{kFiles * kPerFile}) << "round " << round;
      return {};
    }));
  }
  EXPECT_EQ(waited_out, 0) << "the writer ended before every search had seen a commit between the snapshots";
}

// The files' own chunk counts size the arrays: counts that are too low,
// too high, or absent (a database that never kept them) change nothing
// but the room, and a count far above the rows is held to the largest id.
TEST_F(VectorLoadTest, FilesChunkCountsSizeTheArraysWithoutChangingTheLoad) {
  grow_to(3 * kMinRowsPerScanThread + 45);
  const VectorCache one = load(0u, std::nullopt);
  struct Case {
    const char* what;
    const char* counts;
  } cases[] = {
      {"no counts", "UPDATE files SET chunk_count = 0"},
      {"one row each", "UPDATE files SET chunk_count = 1"},
      {"exact", "UPDATE files SET chunk_count = (SELECT count(*) FROM chunks c WHERE c.file_id = files.id)"},
      {"far too many", "UPDATE files SET chunk_count = 100000000"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status { return sql::exec(conn, c.counts); }));
    for (auto parts : {std::optional<unsigned>(), std::optional<unsigned>(2u)}) {
      const VectorCache got = load(parts, std::nullopt);
      expect_same(got, one, c.what);
      EXPECT_LT(got.chunk_ids.capacity(), 2 * inserted_ + 1024) << c.what;
    }
  }
}

// With the scan's workers held by another thread, the load neither waits
// for them nor comes out different.
TEST_F(VectorLoadTest, LoadsWhileTheWorkersAreHeldElsewhere) {
  grow_to(2 * kMinRowsPerScanThread + 5);
  const VectorCache one = load(0u, std::nullopt);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, release = false;
  std::thread holder([&] {
    run_on_scan_workers(1, [&](size_t) {
      std::unique_lock<std::mutex> lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
  }
  auto loaded = std::async(std::launch::async, [&] { return load(8u, std::nullopt); });
  const bool finished = loaded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  ASSERT_TRUE(finished) << "the load waited for the held workers";
  expect_same(loaded.get(), one, "workers held");
}

// The memory map a load reads through is gone soon after it, though not
// necessarily by the time the load returns.
TEST_F(VectorLoadTest, TheDatabaseFileIsUnmappedAfterTheLoad) {
  grow_to(kMinRowsPerScanThread + 1);
  const std::string path = (tmp_ / "v.db").string();
  auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.size() > path.size() && line.compare(line.size() - path.size() - 1, std::string::npos, " " + path) == 0)
        return true;
    return false;
  };
  for (unsigned parts : {0u, 2u}) {
    EXPECT_EQ(load(parts, std::nullopt).chunk_ids.size(), expected_any_.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mapped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(mapped()) << "parts " << parts;
  }
}

// A server that reloads after each of the desktop's commits reuses its
// arrays instead of allocating slightly larger ones every time, grows them
// by a fair step when they are full, and gives room back when the vault
// shrinks; the rows are those of a fresh load all along.
TEST_F(VectorLoadTest, ReloadsReuseTheArraysRoom) {
  VectorCache cache;
  auto reload = [&](const std::string& what) {
    set_vector_load_parts_for_testing(std::nullopt);
    auto st = db_->with_connection<void>(
        [&](sqlite3* conn) -> Status { return load_vector_cache(conn, cache, kEmbeddingDim); });
    ASSERT_TRUE(st) << st.error();
    expect_same(cache, load(0u, std::nullopt), what);
  };
  grow_to(2 * kMinRowsPerScanThread);
  reload("first load");
  size_t moves = 0;
  for (int commit = 0; commit < 40; ++commit) {
    const auto* ids = cache.chunk_ids.data();
    const auto* norms = cache.norms.data();
    const auto* blocks = cache.blocks.data();
    const size_t room = cache.chunk_ids.capacity();
    grow_to(inserted_ + 61);  // one more small file
    reload("after commit " + std::to_string(commit));
    if (cache.chunk_ids.data() == ids && cache.norms.data() == norms && cache.blocks.data() == blocks) continue;
    ++moves;
    EXPECT_GE(cache.chunk_ids.capacity(), room + room / 4) << "commit " << commit;
  }
  // 2,440 rows added to 9,216 rows of room (8,192 and the load's spare
  // 1,024): two steps of a quarter each, not one move per commit.
  EXPECT_LE(moves, 2u);

  ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
    return sql::exec(conn, "DELETE FROM chunks WHERE id > 100");
  }));
  expected_any_.erase(std::remove_if(expected_any_.begin(), expected_any_.end(), [](int64_t id) { return id > 100; }),
                      expected_any_.end());
  reload("after most rows went");
  EXPECT_EQ(cache.chunk_ids, expected_any_);
  EXPECT_LT(cache.chunk_ids.capacity(), 2048u);
}

// A step that fails half-way through the rows fails the load, on every path.
TEST_F(VectorLoadTest, AFailedStepMidLoadIsReported) {
  grow_to(3 * kMinRowsPerScanThread);
  static std::atomic<int> calls, fail_at;
  auto progress = [](void*) -> int { return ++calls >= fail_at.load() ? 1 : 0; };
  for (unsigned parts : {0u, 1u, 4u}) {
    set_vector_load_parts_for_testing(parts);
    VectorCache cache;
    calls = 0;
    fail_at = std::numeric_limits<int>::max();
    auto whole = db_->with_connection<void>([&](sqlite3* conn) -> Status {
      sqlite3_progress_handler(conn, 100, progress, nullptr);
      auto st = load_vector_cache(conn, cache, kEmbeddingDim);
      sqlite3_progress_handler(conn, 0, nullptr, nullptr);
      return st;
    });
    ASSERT_TRUE(whole) << whole.error();
    const size_t all_rows = cache.chunk_ids.size();
    ASSERT_GT(calls.load(), 100);
    fail_at = calls.load() / 2;
    calls = 0;
    auto half = db_->with_connection<void>([&](sqlite3* conn) -> Status {
      sqlite3_progress_handler(conn, 100, progress, nullptr);
      auto st = load_vector_cache(conn, cache, kEmbeddingDim);
      sqlite3_progress_handler(conn, 0, nullptr, nullptr);
      return st;
    });
    EXPECT_FALSE(half) << "parts " << parts;
    EXPECT_GT(cache.chunk_ids.size(), 0u) << "parts " << parts;
    EXPECT_LT(cache.chunk_ids.size(), all_rows) << "parts " << parts;
  }
}

// A cache built through patches alone, with rows that stress the codes'
// bounds: a cluster of near-copies of one vector (scores closer together
// than the codes can tell apart), exact copies (ties), copies scaled far up
// and down, magnitudes out of the codes' range, zero, NaN, infinity and a
// blob of the wrong length among random rows.
class VectorCodesTest : public ::testing::Test {
 protected:
  static constexpr size_t kRows = 3 * kMinRowsPerScanThread + 2 * kVectorLanes + 5;

  void SetUp() override {
    std::mt19937 rng(17);
    std::normal_distribution<float> dist;
    center_.resize(kEmbeddingDim);
    for (auto& x : center_) x = dist(rng);
    for (size_t i = 0; i < kRows; ++i) blobs_.push_back(bytes_of(row_vector(i, rng)));
    blobs_[50].resize(100);
    cache_ = cache_of(blobs_, 0);
  }

  std::vector<float> row_vector(size_t i, std::mt19937& rng) {
    std::normal_distribution<float> dist;
    std::vector<float> v(kEmbeddingDim);
    for (auto& x : v) x = dist(rng);
    if (i % 97 == 3) {  // near-copies of the center
      for (size_t k = 0; k < v.size(); ++k) v[k] = center_[k] + v[k] * 1e-3f;
    }
    if (i % 1009 == 11) v = center_;
    if (i == 20) for (auto& x : v) x *= 1e12f;
    if (i == 21) for (auto& x : v) x *= 1e-12f;
    if (i == 22) for (size_t k = 0; k < v.size(); ++k) v[k] = center_[k] * 1e-20f;
    if (i == 23) for (size_t k = 0; k < v.size(); ++k) v[k] = center_[k] * 1e18f;
    if (i == 30) std::fill(v.begin(), v.end(), 0.0f);
    if (i == 31) v[5] = std::numeric_limits<float>::quiet_NaN();
    if (i == 32) v[6] = std::numeric_limits<float>::infinity();
    return v;
  }

  static VectorCache cache_of(const std::vector<std::string>& blobs, int64_t first_id) {
    VectorCache c;
    c.dim = kEmbeddingDim;
    c.loaded = true;
    VectorCacheEdit edit;
    for (size_t i = 0; i < blobs.size(); ++i) edit.added.emplace_back(first_id + static_cast<int64_t>(i), blobs[i]);
    patch_vector_cache(c, edit);
    return c;
  }

  static VectorCache without_codes(const VectorCache& cache) {
    VectorCache plain = cache;
    plain.codes.clear();
    return plain;
  }

  // The scan with codes against the scan without, bit for bit.
  static void expect_same_ranking(const VectorCache& coded, const VectorCache& plain, const std::vector<float>& q,
                                  size_t limit, unsigned threads, const std::string& what) {
    const auto want = rank_vector_cache(plain, q, limit, threads);
    const auto got = rank_vector_cache(coded, q, limit, threads);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].row, want[i].row) << what << " at " << i;
      ASSERT_TRUE(same_bits(got[i].score, want[i].score)) << what << " at " << i;
    }
  }

  std::vector<float> scaled(const std::vector<float>& v, float by) const {
    std::vector<float> out = v;
    for (auto& x : out) x *= by;
    return out;
  }

  std::vector<float> center_;
  std::vector<std::string> blobs_;
  VectorCache cache_;
};

TEST_F(VectorCodesTest, CodedScanGivesTheFullScansResultBitForBit) {
  update_vector_codes(cache_);
  ASSERT_EQ(cache_.codes.rows, kRows);
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<float> random_query(kEmbeddingDim), near_center = center_, one_hot(kEmbeddingDim, 0.0f),
      flat(kEmbeddingDim, 0.25f);
  for (auto& x : random_query) x = dist(rng);
  for (auto& x : near_center) x += dist(rng) * 1e-3f;
  one_hot[7] = 3.0f;
  std::vector<float> with_nan = random_query;
  with_nan[0] = std::numeric_limits<float>::quiet_NaN();
  const std::pair<const char*, std::vector<float>> queries[] = {
      {"random", random_query},         {"center", center_},      {"near the center", near_center},
      {"center, large", scaled(center_, 1e10f)}, {"center, small", scaled(center_, 1e-12f)},
      {"one-hot", one_hot},             {"flat", flat},           {"with NaN", with_nan},
      {"out of range", scaled(center_, 1e30f)},
  };
  const VectorCache plain = without_codes(cache_);
  for (const auto& [name, q] : queries)
    for (size_t limit : {size_t{1}, size_t{5}, size_t{30}, size_t{200}, kRows / 16 + 1})
      for (unsigned threads : {1u, 3u, 8u})
        expect_same_ranking(cache_, plain, q, limit, threads,
                            std::string(name) + " limit " + std::to_string(limit) + " threads " +
                                std::to_string(threads));

  // The codes did the work: a random query scores few rows exactly.
  ScanStats stats;
  (void)rank_vector_cache(cache_, random_query, 5, 8, &stats);
  EXPECT_GT(stats.exact_rows, 0u);
  EXPECT_LT(stats.exact_rows, kRows / 100);

  // The portable kernels code every row alike and rank alike.
  struct KernelReset {
    ~KernelReset() { use_portable_vector_kernel_for_testing(false); }
  } reset;
  use_portable_vector_kernel_for_testing(true);
  VectorCache portable = without_codes(cache_);
  update_vector_codes(portable);
  ASSERT_EQ(portable.codes.rows, kRows);
  EXPECT_TRUE(std::equal(portable.codes.codes.begin(), portable.codes.codes.end(), cache_.codes.codes.begin()));
  EXPECT_EQ(0, std::memcmp(portable.codes.weight.data(), cache_.codes.weight.data(), kRows * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(portable.codes.slack.data(), cache_.codes.slack.data(), kRows * sizeof(float)));
  for (const auto& [name, q] : queries)
    expect_same_ranking(portable, plain, q, 5, 8, std::string(name) + ", portable kernels");
}

// Where each row's rounding error lies along the query, the codes' error is
// as large as its bound: every row is a multiple of its own scale except at
// one index, the query looks only at that index, and the scales differ, so
// rounding reorders rows whose scores are close. Bounds any tighter than
// the true ones lose rows of the top here.
TEST_F(VectorCodesTest, BoundsHoldWhereRoundingErrorsLieAlongTheQuery) {
  constexpr size_t kAt = 7;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> scale_of(0.9f, 1.1f), fraction(0.3f, 0.7f);
  std::uniform_int_distribution<int> whole(-60, 60), high(80, 126);
  std::vector<std::string> rows;
  for (size_t r = 0; r < kRows; ++r) {
    const float s = scale_of(rng);
    std::vector<float> v(kEmbeddingDim);
    for (auto& x : v) x = s * static_cast<float>(whole(rng));
    v[0] = s * 127.0f;
    v[kAt] = s * (static_cast<float>(high(rng)) + fraction(rng));
    rows.push_back(bytes_of(v));
  }
  VectorCache cache = cache_of(rows, 0);
  update_vector_codes(cache);
  VectorCache plain = without_codes(cache);
  std::vector<float> along(kEmbeddingDim, 0.0f);
  along[kAt] = 1.0f;
  for (size_t limit : {size_t{1}, size_t{5}, size_t{40}})
    expect_same_ranking(cache, plain, along, limit, 4, "along the rows' rounding, limit " + std::to_string(limit));

  // The same the other way round: the query rounds at one index, and the
  // rows, coded exactly and of about the same length, reach far along it
  // or not at all.
  std::uniform_int_distribution<int> small(-5, 5), along_query(-126, 126), low(0, 3);
  rows.clear();
  for (size_t r = 0; r < kRows; ++r) {
    std::vector<float> v(kEmbeddingDim);
    for (auto& x : v) x = static_cast<float>(small(rng));
    const int along = along_query(rng);
    v[2] = 127.0f;
    v[1] = std::round(std::sqrt(126.0f * 126.0f - static_cast<float>(along * along)));
    v[kAt] = static_cast<float>(along);
    rows.push_back(bytes_of(v));
  }
  cache = cache_of(rows, 0);
  update_vector_codes(cache);
  plain = without_codes(cache);
  for (int round = 0; round < 8; ++round) {
    const float t = scale_of(rng);
    std::vector<float> q(kEmbeddingDim);
    for (auto& x : q) x = t * static_cast<float>(whole(rng));
    q[0] = t * 127.0f;
    q[kAt] = t * (static_cast<float>(low(rng)) + fraction(rng));
    for (size_t limit : {size_t{1}, size_t{5}, size_t{40}})
      expect_same_ranking(cache, plain, q, limit, 4, "along the query's rounding, limit " + std::to_string(limit));
  }
}

TEST_F(VectorCodesTest, PatchedCacheIsCodedAnewAndStillRanksAsTheFullScan) {
  update_vector_codes(cache_);
  std::mt19937 rng(8);
  // The best rows for the center go; new copies of it and new rows come.
  VectorCacheEdit edit;
  for (size_t i = 11; i < kRows; i += 1009) edit.removed.push_back(static_cast<int64_t>(i));
  for (size_t i = 0; i < 3 * kVectorLanes + 1; ++i)
    edit.added.emplace_back(static_cast<int64_t>(kRows + i), bytes_of(i % 9 == 0 ? center_ : row_vector(i, rng)));
  patch_vector_cache(cache_, edit);
  ASSERT_LT(cache_.codes.rows, cache_.chunk_ids.size());
  const VectorCache plain = without_codes(cache_);
  for (size_t limit : {size_t{1}, size_t{12}}) {
    expect_same_ranking(cache_, plain, center_, limit, 8, "appended rows not coded yet");
    update_vector_codes(cache_);
    ASSERT_EQ(cache_.codes.rows, cache_.chunk_ids.size());
    expect_same_ranking(cache_, plain, center_, limit, 8, "appended rows coded");
    for (const auto& hit : rank_vector_cache(cache_, center_, limit, 8))
      EXPECT_NE(cache_.chunk_ids[hit.row] % 1009, 11) << "a deleted row is found";
  }

  // Most rows deleted: the cache compacts, the codes go, and come back whole.
  VectorCacheEdit most;
  for (size_t i = 0; i < kRows; i += 3) most.removed.push_back(static_cast<int64_t>(i));
  for (size_t i = 1; i < kRows; i += 3) most.removed.push_back(static_cast<int64_t>(i));
  patch_vector_cache(cache_, most);
  ASSERT_EQ(cache_.dead_rows, 0u);
  EXPECT_EQ(cache_.codes.rows, 0u);
  update_vector_codes(cache_);
  const VectorCache compacted = without_codes(cache_);
  expect_same_ranking(cache_, compacted, center_, 20, 8, "after compaction");
  std::vector<float> random_query(kEmbeddingDim);
  std::normal_distribution<float> dist;
  for (auto& x : random_query) x = dist(rng);
  expect_same_ranking(cache_, compacted, random_query, 20, 8, "after compaction, random query");
}

// This process's own writes patch the cache; the patched cache answers
// exactly as a fresh load of the database does.
class CachePatchTest : public testing_support::VaultDbTest {
 protected:
  uint64_t loads() {
    return *db_->with_connection<uint64_t>([&](sqlite3*) -> Result<uint64_t> { return db_->vector_cache().loads; });
  }
  std::vector<std::string> answers(Db& db) {
    auto hits = semantic_search_vector(db, hash_embedding("river stone garden"), 1000);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (!hits) return out;
    for (const auto& h : *hits) {
      uint32_t bits;
      std::memcpy(&bits, &h.score, 4);
      out.push_back(h.file_id + "/" + std::to_string(h.chunk_index) + "/" + h.content + "/" + std::to_string(bits));
    }
    return out;
  }
  void expect_fresh_answers(const std::string& step) {
    auto fresh = open_db(tmp_ / "v.db");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(answers(*db_), answers(**fresh)) << step;
  }
  static std::vector<std::string> texts(const std::string& seed, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(seed + " river " + std::to_string(i * 7 % 5) + " stone " + seed);
    return out;
  }
};

TEST_F(CachePatchTest, StoreReplaceAndDeletePatchTheCacheAsAFreshLoadWouldRead) {
  for (const char* id : {"a", "b", "c", "d"}) add_file_named(id, std::string(id) + ".md", texts(id, 40));
  ASSERT_FALSE(answers(*db_).empty());
  ASSERT_EQ(loads(), 1u);

  FileRecord e;
  e.id = "e";
  e.path = "/v/e";
  e.name = "e.md";
  e.updated_at = 9;
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"store a new file", [&] { add_file_named("n", "n.md", texts("garden", 30)); }},
      {"replace a file's chunks", [&] { ASSERT_TRUE(embed_and_store_chunks(*db_, "b", texts("stone", 50), {})); }},
      {"replace with none", [&] { ASSERT_TRUE(replace_chunks(*db_, "c", {})); }},
      {"delete a file", [&] { ASSERT_TRUE(delete_file_rows(*db_, "a")); }},
      {"store a file in one transaction", [&] { ASSERT_TRUE(store_file(*db_, e, embed_chunks(texts("e", 20), {}))); }},
      {"mark an error", [&] { ASSERT_TRUE(mark_file_error(*db_, "d", "gone")); }},
      {"write a setting", [&] { ASSERT_TRUE(set_setting(*db_, "vault_root", "/v")); }},
      // Most rows gone: the cache compacts itself.
      {"delete most rows", [&] {
         ASSERT_TRUE(delete_file_rows(*db_, "b"));
         ASSERT_TRUE(delete_file_rows(*db_, "d"));
       }},
      {"store after compaction", [&] { add_file_named("m", "m.md", texts("river", 33)); }},
  };
  for (const auto& step : steps) {
    step.run();
    expect_fresh_answers(step.name);
    EXPECT_EQ(loads(), 1u) << step.name;
  }

  // Another connection's write: the next search reloads.
  auto other = open_db(tmp_ / "v.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(delete_file_rows(**other, "n"));
  expect_fresh_answers("another connection's delete");
  EXPECT_EQ(loads(), 2u);
}

}  // namespace
}  // namespace morvex
