// Helpers shared by the core tests: temporary folders, environment
// overrides, a deterministic embedder, raw SQL and a vault database fixture.
#pragma once

#include "../support/scoped.h"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/db.h"
#include "db/files.h"
#include "indexing/semantic_store.h"
#include "indexing/embedding.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"

namespace morvex::testing_support {

// The hash vectors, served as if they came from the model: tests of the
// db layer stay deterministic and never load the real model.
class HashEmbedder : public SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  }
};

inline void use_hash_embedder() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return std::unique_ptr<SentenceEmbedder>(new HashEmbedder); });
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The schema as the earliest builds wrote it, no column added since: what
// stored databases hold.
inline std::string original_schema() {
  return read_file(std::filesystem::path(MORVEX_SOURCE_DIR) / "tests/fixtures/schema/vault_db.sql");
}

struct McpRun {
  std::string out;
  std::string err;
};

// Runs `morvex-desktop --mcp` in `cwd` with `env`, feeding `input`.
inline McpRun run_mcp(const std::filesystem::path& cwd, const std::vector<std::string>& env, const std::string& input,
               const std::filesystem::path& scratch, const std::filesystem::path& executable = MORVEX_EXECUTABLE) {
  const auto in_path = scratch / "stdin", out_path = scratch / "stdout", err_path = scratch / "stderr";
  std::ofstream(in_path) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {executable.c_str(), "--mcp", nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  return {read_file(out_path), read_file(err_path)};
}

// Runs SQL on the handle's connection and gives each row's columns joined
// by "|" (NULL as "NULL"); a failure gives one row "ERROR: <message>".
inline std::vector<std::string> query(Db& db, const std::string& sql) {
  auto rows = db.with_connection<std::vector<std::string>>([&](sqlite3* conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    char* err = nullptr;
    int rc = sqlite3_exec(
        conn, sql.c_str(),
        [](void* p, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(p)->push_back(row);
          return 0;
        },
        &out, &err);
    if (rc != SQLITE_OK) {
      std::string text = err ? err : "error";
      sqlite3_free(err);
      return make_error(text);
    }
    return out;
  });
  if (!rows) return {"ERROR: " + rows.error()};
  return *rows;
}

// Stores a file's row and its chunks through the real row operations.
inline void add_file_named(Db& db, const std::string& id, const std::string& name,
                           const std::vector<std::string>& texts) {
  FileRecord r;
  r.id = id;
  r.path = "/v/" + id;
  r.name = name;
  r.status = "processing";
  r.updated_at = 5;
  ASSERT_TRUE(upsert_file(db, r));
  ASSERT_TRUE(embed_and_store_chunks(db, id, texts, {}));
}

// A fresh vault database with the hash embedder.
class VaultDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_hash_embedder();
    auto opened = open_db(tmp_ / "v.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  void add_file_named(const std::string& id, const std::string& name, const std::vector<std::string>& texts) {
    testing_support::add_file_named(*db_, id, name, texts);
  }
  TempDir tmp_;
  DbPtr db_;
};

// A vault folder and a fresh database in a folder of their own, with an
// indexer on that database; each fixture stops what it started.
class IndexerVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(dir_ / "data/morvex.db");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    indexer_ = new_indexer(db_);
    vault_ = dir_ / "vault";
    std::filesystem::create_directories(vault_);
  }

  TempDir dir_;
  std::filesystem::path vault_;
  DbPtr db_;
  IndexerPtr indexer_;
};

}  // namespace morvex::testing_support
