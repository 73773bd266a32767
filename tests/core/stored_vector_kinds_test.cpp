// Vaults whose vector kinds were never recorded (the original schema,
// earlier builds, the legacy database): their kinds are found from the
// vectors themselves, searched with a query of the same kind, and only the
// fallback's files are embedded again, once the model works.
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/embedding_model.h"
#include "db/files.h"
#include "indexing/embedding.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"
#include "test_support.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvOverride;
using testing_support::TempDir;


// The schema as the original design states it: no kind column.
// Vectors unlike the hash fallback's, as a model gives.
std::vector<float> model_like(const std::string& text) {
  std::vector<float> v = hash_embedding(text);
  std::reverse(v.begin(), v.end());
  return v;
}

enum class Vectors { kHash, kModel };

struct SeedFile {
  std::string id;
  fs::path path;
  std::vector<std::string> chunks;
  Vectors vectors;
};

// Writes a database as earlier builds left it: the original schema, rows
// "indexed" after the files' last change, no kind recorded anywhere.
void seed_database(const fs::path& db_path, const std::vector<SeedFile>& files) {
  fs::create_directories(db_path.parent_path());
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, testing_support::original_schema().c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  // A second on: the rows were written after the files' last change, which
  // the start-up walk judges to the second.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() + 1;
  for (const SeedFile& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f.path, ec);
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(conn,
                       "INSERT INTO files(id, path, name, mime, size_bytes, status, chunk_count, updated_at) "
                       "VALUES(?1, ?2, ?3, 'text/markdown', ?4, 'indexed', ?5, ?6)",
                       -1, &row, nullptr);
    sqlite3_bind_text(row, 1, f.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(row, 2, f.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(row, 3, f.path.filename().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(row, 4, ec ? 0 : static_cast<int64_t>(size));
    sqlite3_bind_int64(row, 5, static_cast<int64_t>(f.chunks.size()));
    sqlite3_bind_int64(row, 6, now);
    ASSERT_EQ(sqlite3_step(row), SQLITE_DONE) << sqlite3_errmsg(conn);
    sqlite3_finalize(row);
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      const std::string& text = f.chunks[i];
      const std::string blob =
          embedding_blob(f.vectors == Vectors::kHash ? hash_embedding(text) : model_like(text));
      sqlite3_stmt* chunk = nullptr;
      sqlite3_prepare_v2(conn,
                         "INSERT INTO chunks(file_id, chunk_index, content, token_count, heading_path, embedding) "
                         "VALUES(?1, ?2, ?3, ?4, NULL, ?5)",
                         -1, &chunk, nullptr);
      sqlite3_bind_text(chunk, 1, f.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(chunk, 2, static_cast<int64_t>(i));
      sqlite3_bind_text(chunk, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(chunk, 4, static_cast<int64_t>(text.size() / 4));
      sqlite3_bind_blob(chunk, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(chunk), SQLITE_DONE) << sqlite3_errmsg(conn);
      sqlite3_finalize(chunk);
    }
  }
  ASSERT_EQ(sqlite3_exec(conn, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
}

const std::vector<std::string> kLighthouse = {
    "The lighthouse keeper logged every passing ship in a green ledger.",
    "Storms in November kept the supply boat away for three weeks.",
    "The lamp was fuelled with paraffin until the station was electrified.",
};
const std::vector<std::string> kOrchard = {
    "Apple trees in the orchard are pruned in late winter.",
    "Pears ripen off the tree and are picked while still firm.",
    "Cider presses run through October in the old barn.",
};

// Writes a vault file whose change lies well before its row was written.
void write_old_file(const fs::path& path, const std::string& text) {
  testing_support::write_file(path, text);
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(path.c_str(), old);
}

// ---- the MCP server over such a database ---------------------------------

// The result of the tools/call with id 2 in the server's output.
nlohmann::json search_result(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply.value("id", 0) == 2) return reply["result"];
  }
  return nullptr;
}

struct McpCase {
  const char* name;
  std::vector<Vectors> files;  // lighthouse, then orchard
  const char* found;           // the chunk text expected first, or none: an error
};

void PrintTo(const McpCase& c, std::ostream* os) { *os << c.name; }

class McpStoredKinds : public ::testing::TestWithParam<McpCase> {};

TEST_P(McpStoredKinds, SearchFindsWhatItCanAndSaysWhatItCannot) {
  const McpCase& c = GetParam();
  TempDir home, scratch, empty_cache;
  const fs::path vault = home / "vault";
  fs::create_directories(vault);
  std::vector<SeedFile> files;
  const std::vector<std::string>* texts[] = {&kLighthouse, &kOrchard};
  const char* names[] = {"lighthouse.md", "orchard.md"};
  for (size_t i = 0; i < c.files.size(); ++i) {
    write_old_file(vault / names[i], "notes");
    files.push_back({"file-" + std::to_string(i), vault / names[i], *texts[i], c.files[i]});
  }
  seed_database(home / ".morvex/meta.db", files);

  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n" +
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "search_vault"}, {"arguments", {{"query", kLighthouse[1]}}}}}}
          .dump() +
      "\n";
  // No model: an empty cache folder, and a hub that refuses at once.
  const std::string out = testing_support::run_mcp(scratch.path(),
                                                    {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                                     std::string(kModelCacheEnv) + "=" + empty_cache.path().string(),
                                                     std::string(kModelHubEnv) + "=http://127.0.0.1:9"},
                                                    input, scratch.path())
                              .out;
  const nlohmann::json result = search_result(out);
  ASSERT_TRUE(result.is_object()) << out;
  const std::string text = result["content"][0]["text"].get<std::string>();
  if (c.found) {
    ASSERT_FALSE(result.value("isError", false)) << text;
    const auto hits = nlohmann::json::parse(text);
    ASSERT_TRUE(hits.is_array() && !hits.empty()) << text;
    EXPECT_EQ(hits[0]["content"], c.found);
    EXPECT_NEAR(hits[0]["score"].get<double>(), 1.0, 1e-5);
  } else {
    EXPECT_TRUE(result.value("isError", false)) << text;
    EXPECT_NE(text.find("semantic search needs the embedding model, which could not be loaded"), std::string::npos)
        << text;
    EXPECT_NE(text.find("127.0.0.1:9"), std::string::npos) << "the reason: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , McpStoredKinds,
    ::testing::Values(McpCase{"HashVectors", {Vectors::kHash}, kLighthouse[1].c_str()},
                      McpCase{"ModelVectors", {Vectors::kModel}, nullptr},
                      // The fallback's file can be searched; the model's cannot.
                      McpCase{"BothKinds", {Vectors::kHash, Vectors::kModel}, kLighthouse[1].c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// A database in the original schema, opened as the MCP process opens it
// (read-only, adding nothing): rows read with no kind, and the kinds are
// found in memory for the search.
TEST(StoredKindsWithoutTheColumn, RowsReadAndSearchesFindByTheVectorsKind) {
  TempDir dir;
  testing_support::write_file(dir / "a.md", "notes");
  testing_support::write_file(dir / "b.md", "notes");
  seed_database(dir / "v.db", {{"light", dir / "a.md", kLighthouse, Vectors::kHash},
                               {"orchard", dir / "b.md", kOrchard, Vectors::kModel}});
  auto db = open_db(dir / "v.db", DbAccess::kReadOnly);
  ASSERT_TRUE(db) << db.error();
  ASSERT_FALSE((*db)->has_vector_kind_column());
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return make_error("no model here"); }, std::chrono::hours(1));
  ::testing::internal::CaptureStderr();

  auto rows = list_file_rows(**db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) EXPECT_FALSE(r.vector_kind) << r.id;
  auto hits = semantic_search(**db, kLighthouse[0], 2);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().content, kLighthouse[0]);
  for (const auto& hit : *hits) EXPECT_EQ(hit.file_id, "light") << "model vectors against a hash query";

  ::testing::internal::GetCapturedStderr();
  testing_support::use_hash_embedder();
}

// ---- the desktop's indexer over such a database --------------------------

// Model-like vectors, counting the texts it embeds.
class CountingModel : public SentenceEmbedder {
 public:
  explicit CountingModel(std::atomic<int>& count) : count_(count) {}
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      ++count_;
      out.push_back(model_like(t));
    }
    return out;
  }

 private:
  std::atomic<int>& count_;
};

class StoredKindsIndexer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    vault_ = dir_ / "vault";
    fs::create_directories(vault_);
    write_old_file(vault_ / "lighthouse.md", "lighthouse notes");
    write_old_file(vault_ / "orchard.md", "orchard notes");
  }
  void TearDown() override {
    if (indexer_) stop_indexer_thread(*indexer_);
    ::testing::internal::GetCapturedStderr();
    testing_support::use_hash_embedder();
  }

  void start() {
    auto db = open_db(db_path_);
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    indexer_ = new_indexer(db_);
    spawn_indexer_thread(indexer_);
    walk_dir(*indexer_, vault_, IndexMode::kSkipUnchanged);
  }

  std::string kind_of(const std::string& id) {
    auto rows = testing_support::query(*db_, "SELECT coalesce(vector_kind, 'NULL') FROM files WHERE id = '" + id + "'");
    return rows.size() == 1 ? rows[0] : "no row";
  }
  // The file's chunk ids and vectors, in chunk order.
  std::vector<std::string> chunks_of(const std::string& id) {
    return testing_support::query(
        *db_, "SELECT id || ':' || hex(embedding) FROM chunks WHERE file_id = '" + id + "' ORDER BY chunk_index");
  }
  // The vectors as seeded, or (`embedded`) as embed_text gives them.
  static std::vector<std::string> blobs(const std::vector<std::string>& texts, Vectors vectors,
                                        bool embedded = false) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
      auto v = vectors == Vectors::kHash ? hash_embedding(t) : model_like(t);
      if (embedded) normalize_embedding(v);
      out.push_back(embedding_blob(v));
    }
    return out;
  }
  std::vector<std::string> stored_blobs(const std::string& id) {
    auto rows = db_->with_connection<std::vector<std::string>>([&](sqlite3* conn) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn, "SELECT embedding FROM chunks WHERE file_id = ?1 ORDER BY chunk_index", -1, &stmt,
                         nullptr);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      sqlite3_finalize(stmt);
      return out;
    });
    return rows ? *rows : std::vector<std::string>{};
  }

  bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool idle_after(uint64_t files) {
    return eventually([&] {
      auto s = get_indexer_status(*indexer_);
      return s.idle && s.indexed_count + s.error_count >= files;
    });
  }

  TempDir dir_;
  fs::path vault_;
  fs::path db_path_ = dir_ / "data/morvex.db";
  DbPtr db_;
  IndexerPtr indexer_;
};

// The kinds are found and recorded; the model's vectors are never embedded
// again; the fallback's are, only once the model works.
TEST_F(StoredKindsIndexer, RecordsTheKindsFoundAndReembedsOnlyFallbackFiles) {
  for (bool model_works : {false, true}) {
    SCOPED_TRACE(model_works ? "with the model" : "without the model");
    if (indexer_) stop_indexer_thread(*indexer_);
    indexer_.reset();
    db_.reset();
    fs::remove_all(db_path_.parent_path());
    seed_database(db_path_, {{"light", vault_ / "lighthouse.md", kLighthouse, Vectors::kHash},
                             {"orchard", vault_ / "orchard.md", kOrchard, Vectors::kModel}});
    std::atomic<int> embedded{0};
    if (model_works)
      set_sentence_embedder_factory_for_testing([&]() -> Result<std::unique_ptr<SentenceEmbedder>> {
        return std::unique_ptr<SentenceEmbedder>(new CountingModel(embedded));
      });
    else
      set_sentence_embedder_factory_for_testing(
          []() -> Result<std::unique_ptr<SentenceEmbedder>> { return make_error("the hub did not answer"); },
          std::chrono::hours(1));

    start();
    if (model_works) {
      ASSERT_TRUE(eventually([&] { return kind_of("light") == "model"; })) << kind_of("light");
    }
    ASSERT_TRUE(idle_after(2));
    EXPECT_EQ(kind_of("orchard"), "model");
    EXPECT_EQ(stored_blobs("orchard"), blobs(kOrchard, Vectors::kModel)) << "the model's vectors stay";
    if (model_works) {
      EXPECT_EQ(stored_blobs("light"), blobs(kLighthouse, Vectors::kModel, true));
      EXPECT_EQ(embedded.load(), static_cast<int>(kLighthouse.size())) << "only the fallback's chunks embedded";
    } else {
      EXPECT_EQ(kind_of("light"), "hash");
      EXPECT_EQ(stored_blobs("light"), blobs(kLighthouse, Vectors::kHash));
    }
    // The kind recorded and the vectors of its own query searched.
    auto hits = semantic_search(*db_, kLighthouse[2], 1);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().content, kLighthouse[2]);
  }
}

// A model whose files appear in the cache folder later, as another
// process's download would leave them, is found without anything asking
// for an embedding, and the fallback's files are embedded again.
TEST_F(StoredKindsIndexer, AModelPutIntoTheCacheLaterIsPickedUpByItself) {
  const fs::path model_dir = embedding_test::provisioned_model_dir();
  ASSERT_TRUE(fs::exists(model_dir / "model.onnx")) << "the set-up provisions the model in " << model_dir;
  TempDir cache;
  EnvOverride cache_env(kModelCacheEnv, cache.path().string());
  EnvOverride hub_env(kModelHubEnv, "http://127.0.0.1:9");
  // The real model's creation, retried after a short first gap.
  set_sentence_embedder_factory_for_testing(nullptr, 100ms);
  write_old_file(vault_ / "orchard.md", "orchard notes");
  fs::remove(vault_ / "lighthouse.md");
  auto db = open_db(db_path_);
  ASSERT_TRUE(db) << db.error();
  db_ = *db;
  indexer_ = new_indexer(db_);
  spawn_indexer_thread(indexer_);
  enqueue_path(*indexer_, vault_ / "orchard.md");
  ASSERT_TRUE(idle_after(1));
  ASSERT_EQ(get_file_by_path(*db_, (vault_ / "orchard.md").string()).value()->status, "indexed");
  auto id = get_file_by_path(*db_, (vault_ / "orchard.md").string()).value()->id;
  ASSERT_EQ(kind_of(id), "hash");

  // The failed attempt may have made the model's folder already.
  fs::create_directories(cache.path() / model_dir.filename());
  for (const auto& entry : fs::directory_iterator(model_dir)) {
    std::error_code ec;
    fs::create_symlink(entry.path(), cache.path() / model_dir.filename() / entry.path().filename(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(eventually([&] { return kind_of(id) == "model"; })) << kind_of(id);
  // The model's vector of the stored text.
  auto texts = testing_support::query(*db_, "SELECT content FROM chunks WHERE file_id = '" + id + "'");
  auto stored = stored_blobs(id);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(texts.size(), 1u);
  const auto want = embed_text_with_kind(texts[0]);
  ASSERT_EQ(want.kind, EmbeddingKind::kModel);
  ASSERT_EQ(stored[0].size(), want.values.size() * 4);
  for (size_t i = 0; i < want.values.size(); ++i) {
    float got;
    std::memcpy(&got, stored[0].data() + 4 * i, 4);
    ASSERT_NEAR(got, want.values[i], 1e-5) << i;
  }
}

}  // namespace
}  // namespace morvex
