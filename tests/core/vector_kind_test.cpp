// Which kind of vector a file's chunks hold (the model's or the hash
// fallback's): recorded per file, never compared across kinds, and the
// fallback files are embedded again once the model works.
#include <sqlite3.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/files.h"
#include "db/search.h"
#include "db/vector_cache.h"
#include "indexing/embedding.h"
#include "indexing/indexer.h"
#include "indexing/semantic_store.h"
#include "indexing/sentence_embedder.h"
#include "test_support.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::query;
using testing_support::TempDir;
using testing_support::write_file;

// A stand-in model whose vectors differ from the hash fallback's.
std::vector<float> model_vector(const std::string& text) {
  std::vector<float> v = hash_embedding(text);
  std::reverse(v.begin(), v.end());
  return v;
}

// The stored vector is the model's, normalised once more: equal within
// rounding.
bool near(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > 1e-6f) return false;
  return true;
}

class ReversedHashModel : public SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(model_vector(t));
    return out;
  }
};

void model_works() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return std::unique_ptr<SentenceEmbedder>(new ReversedHashModel); });
}

void model_fails() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return make_error("the hub did not answer"); },
      std::chrono::hours(1));
}

class VectorKindTest : public testing_support::IndexerVaultTest {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();  // the fallback's one log line
    IndexerVaultTest::SetUp();
  }
  void TearDown() override {
    stop_indexer_thread(*indexer_);
    ::testing::internal::GetCapturedStderr();
    testing_support::use_hash_embedder();
  }

  // Older than any row written from now on.
  static void age(const fs::path& path) {
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes(path.c_str(), old);
  }

  std::string kind_of(const fs::path& path) {
    auto rows = query(*db_, "SELECT coalesce(vector_kind, 'NULL') FROM files WHERE path = '" + path.string() + "'");
    return rows.size() == 1 ? rows[0] : "no row";
  }

  // The stored vector of the file's first chunk.
  std::vector<float> first_vector(const fs::path& path) {
    auto row = get_file_by_path(*db_, path.string());
    if (!row || !*row) return {};
    auto hit = db_->with_connection<std::string>([&](sqlite3* conn) -> Result<std::string> {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn, "SELECT embedding FROM chunks WHERE file_id = ?1 ORDER BY chunk_index LIMIT 1", -1,
                         &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, (*row)->id.c_str(), -1, SQLITE_TRANSIENT);
      std::string blob;
      if (sqlite3_step(stmt) == SQLITE_ROW)
        blob.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      sqlite3_finalize(stmt);
      return blob;
    });
    std::vector<float> v(hit->size() / 4);
    std::memcpy(v.data(), hit->data(), hit->size());
    return v;
  }

  void run_until_idle(uint64_t done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto s = get_indexer_status(*indexer_);
      if (s.idle && s.indexed_count + s.error_count >= done) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "indexer did not finish";
      std::this_thread::sleep_for(20ms);
    }
  }

};

// A database written before kinds were recorded opens, gains the column,
// and its files count as of no known kind.
TEST_F(VectorKindTest, OlderDatabaseGainsTheColumn) {
  const fs::path old_path = dir_ / "old.db";
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(old_path.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "CREATE TABLE files (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                         "mime TEXT, size_bytes INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', "
                         "error_message TEXT, chunk_count INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);"
                         "INSERT INTO files(id, path, name, status, chunk_count, updated_at) "
                         "VALUES('f1', '/v/a.md', 'a.md', 'indexed', 1, 5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);

  auto db = open_db(old_path);
  ASSERT_TRUE(db) << db.error();
  auto kind = file_vector_kind(**db, "f1");
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_FALSE(kind->has_value());
  EXPECT_EQ(paths_not_of_vector_kind(**db, "model").value(), std::vector<std::string>{"/v/a.md"});
  // Opening it again finds the column in place.
  EXPECT_TRUE(open_db(old_path));
}

// A query is scored only against the chunks of its own kind: with the
// model, each kind is scored against a query of that kind; without it,
// only the fallback's vectors can be searched.
TEST_F(VectorKindTest, QueriesAreScoredOnlyAgainstVectorsOfTheirKind) {
  auto store = [&](const std::string& id, bool works) {
    works ? model_works() : model_fails();
    testing_support::add_file_named(*db_, id, id, {"shared words about gardens"});
  };
  store("by-model", true);
  store("by-hash", false);
  EXPECT_EQ(file_vector_kind(*db_, "by-model").value(), std::optional<std::string>("model"));
  EXPECT_EQ(file_vector_kind(*db_, "by-hash").value(), std::optional<std::string>("hash"));

  model_works();
  auto with_model = semantic_search(*db_, "shared words about gardens", 10);
  ASSERT_TRUE(with_model) << with_model.error();
  ASSERT_EQ(with_model->size(), 2u);
  // A query of the other kind would score far below 1.
  std::set<std::string> found;
  for (const auto& hit : *with_model) {
    found.insert(hit.file_id);
    EXPECT_NEAR(hit.score, 1.0f, 1e-5f) << hit.file_id;
  }
  EXPECT_EQ(found, (std::set<std::string>{"by-model", "by-hash"}));
  // The fallback's vectors are read for that search alone: the kept copy
  // stays the model's, and the next search reads nothing more into it.
  const uint64_t loads = db_->with_connection<uint64_t>([&](sqlite3*) -> Result<uint64_t> {
    return db_->vector_cache().loads;
  }).value();
  ASSERT_TRUE(semantic_search(*db_, "shared words about gardens", 10));
  EXPECT_EQ(db_->with_connection<uint64_t>([&](sqlite3*) -> Result<uint64_t> { return db_->vector_cache().loads; })
                .value(),
            loads);

  model_fails();
  auto with_hash = semantic_search(*db_, "shared words about gardens", 10);
  ASSERT_TRUE(with_hash) << with_hash.error();
  ASSERT_EQ(with_hash->size(), 1u);
  EXPECT_EQ(with_hash->front().file_id, "by-hash");

  // Stores into a search cache that is already loaded keep to its kind.
  store("more-by-hash", false);
  store("more-by-model", true);
  model_fails();
  auto later = semantic_search(*db_, "shared words about gardens", 10);
  ASSERT_TRUE(later) << later.error();
  std::set<std::string> ids;
  for (const auto& hit : *later) ids.insert(hit.file_id);
  EXPECT_EQ(ids, (std::set<std::string>{"by-hash", "more-by-hash"}));
}

// The start-up walk skips unchanged files, but not the ones that hold
// fallback vectors once the model works; files with model vectors stay.
TEST_F(VectorKindTest, WalkReembedsFallbackFilesOnceTheModelWorks) {
  write_file(vault_ / "early.md", "written while the model was missing");
  age(vault_ / "early.md");
  model_fails();
  spawn_indexer_thread(indexer_);
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until_idle(1);
  EXPECT_EQ(kind_of(vault_ / "early.md"), "hash");
  EXPECT_EQ(first_vector(vault_ / "early.md"), hash_embedding("written while the model was missing"));

  // Still without the model, the next walk leaves the file alone.
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until_idle(2);
  EXPECT_EQ(kind_of(vault_ / "early.md"), "hash");

  model_works();
  // The search's cache of model vectors is loaded before the file's
  // vectors are done again, and must then hold them.
  ASSERT_TRUE(semantic_search(*db_, "model", 5));
  write_file(vault_ / "later.md", "written once the model works");
  age(vault_ / "later.md");
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until_idle(4);
  EXPECT_EQ(kind_of(vault_ / "early.md"), "model");
  EXPECT_TRUE(near(first_vector(vault_ / "early.md"), model_vector("written while the model was missing")));
  auto hits = semantic_search(*db_, "written while the model was missing", 1);
  ASSERT_TRUE(hits && hits->size() == 1);
  EXPECT_EQ(hits->front().content, "written while the model was missing");
  auto words = keyword_search(*db_, "missing", 5);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->size(), 1u);
  auto later = get_file_by_path(*db_, (vault_ / "later.md").string()).value().value();

  std::this_thread::sleep_for(1100ms);  // a new indexing would write a later time
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until_idle(6);
  EXPECT_EQ(get_file_by_path(*db_, (vault_ / "later.md").string()).value()->updated_at, later.updated_at);
}

// In a running process, the model's first load queues the fallback files
// at once, without waiting for the next start.
TEST_F(VectorKindTest, FirstModelLoadReembedsFallbackFiles) {
  write_file(vault_ / "a.md", "first note indexed without the model");
  fs::create_directories(vault_ / "sub");
  write_file(vault_ / "sub/b.md", "second note indexed without the model");
  model_fails();
  spawn_indexer_thread(indexer_);
  walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  run_until_idle(2);
  ASSERT_EQ(kind_of(vault_ / "a.md"), "hash");
  ASSERT_EQ(kind_of(vault_ / "sub/b.md"), "hash");

  model_works();
  // An embedding is what loads the model here.
  (void)embed_text("note");
  run_until_idle(4);
  EXPECT_EQ(kind_of(vault_ / "a.md"), "model");
  EXPECT_EQ(kind_of(vault_ / "sub/b.md"), "model");
  EXPECT_TRUE(near(first_vector(vault_ / "sub/b.md"), model_vector("second note indexed without the model")));
  auto hits = semantic_search(*db_, "second note indexed without the model", 1);
  ASSERT_TRUE(hits && hits->size() == 1);
  EXPECT_EQ(hits->front().content, "second note indexed without the model");
}

}  // namespace
}  // namespace morvex
