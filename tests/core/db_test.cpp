#include "db/db.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "test_support.h"

namespace morvex {
namespace {

using testing_support::query;
using testing_support::TempDir;


TEST(OpenDb, CreatesFoldersFileAndSchemaAndReopensUnchanged) {
  TempDir tmp;
  auto path = tmp / "a/b/c/vault.db";
  {
    auto db = open_db(path);
    ASSERT_TRUE(db) << db.error();
    auto names = query(**db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'chunks_fts_%'");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"files", "chunks", "chunks_fts", "idx_chunks_file", "idx_files_status", "settings"}));
    ASSERT_TRUE(set_setting(**db, "vault_root", "/v"));
  }
  auto again = open_db(path);
  ASSERT_TRUE(again) << again.error();
  auto value = get_setting(**again, "vault_root");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value_or("?"), "/v");
}

// The schema by what it does: the column defaults fill a row that names
// only the required columns, and a chunk id is never handed out twice,
// even after the newest chunks were deleted.
TEST(OpenDb, SchemaDefaultsAndChunkIdsThatAreNeverReused) {
  TempDir tmp;
  auto db = open_db(tmp / "schema.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(query(**db, "INSERT INTO files(id, path, name, updated_at) VALUES('f', '/v/f', 'f', 7);"
                        "SELECT mime, size_bytes, status, error_message, chunk_count FROM files"),
            std::vector<std::string>{"NULL|0|pending|NULL|0"});
  EXPECT_EQ(query(**db, "INSERT INTO files(id, name, updated_at) VALUES('g', 'g', 7)").front().substr(0, 6), "ERROR:");
  EXPECT_EQ(query(**db, "INSERT INTO files(id, path, name) VALUES('g', '/v/g', 'g')").front().substr(0, 6), "ERROR:");
  EXPECT_EQ(query(**db, "INSERT INTO files(id, path, name, updated_at) VALUES('h', '/v/f', 'h', 7)").front(),
            "ERROR: UNIQUE constraint failed: files.path");

  auto add_chunk = [&](int index) {
    return query(**db, "INSERT INTO chunks(file_id, chunk_index, content) VALUES('f', " + std::to_string(index) +
                           ", 'c'); SELECT last_insert_rowid()");
  };
  EXPECT_EQ(add_chunk(0), std::vector<std::string>{"1"});
  EXPECT_EQ(add_chunk(1), std::vector<std::string>{"2"});
  EXPECT_EQ(query(**db, "SELECT token_count, heading_path, embedding FROM chunks WHERE id = 1"),
            std::vector<std::string>{"NULL|NULL|NULL"});
  query(**db, "DELETE FROM chunks WHERE id = 2");
  EXPECT_EQ(add_chunk(1), std::vector<std::string>{"3"});
  query(**db, "DELETE FROM chunks");
  EXPECT_EQ(add_chunk(0), std::vector<std::string>{"4"});
  // The chunks go with their file.
  query(**db, "DELETE FROM files WHERE id = 'f'");
  EXPECT_EQ(query(**db, "SELECT count(*) FROM chunks"), std::vector<std::string>{"0"});
}

TEST(Settings, AbsentEmptyAndOverwritten) {
  TempDir tmp;
  auto db = open_db(tmp / "s.db");
  ASSERT_TRUE(db);
  auto absent = get_setting(**db, "device_id");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(set_setting(**db, "active_user_id", ""));
  auto empty = get_setting(**db, "active_user_id");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(set_setting(**db, "k", "one"));
  ASSERT_TRUE(set_setting(**db, "k", "two"));
  EXPECT_EQ(query(**db, "SELECT value FROM settings WHERE key = 'k'"), std::vector<std::string>{"two"});
}

TEST(OpenDb, ForeignKeysAreEnforcedOnEveryConnection) {
  TempDir tmp;
  auto path = tmp / "fk.db";
  for (int i = 0; i < 2; ++i) {  // a fresh file and a reopened one
    auto db = open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(query(**db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(query(**db, "INSERT INTO chunks(file_id, chunk_index, content) VALUES('nope', 0, 'x')"),
              std::vector<std::string>{"ERROR: FOREIGN KEY constraint failed"});
  }
  auto db = open_db(path);
  ASSERT_TRUE(db);
  query(**db, "INSERT INTO files(id, path, name, updated_at) VALUES('f', '/f', 'f', 1)");
  query(**db, "INSERT INTO chunks(file_id, chunk_index, content) VALUES('f', 0, 'x')");
  query(**db, "DELETE FROM files WHERE id = 'f'");
  EXPECT_EQ(query(**db, "SELECT count(*) FROM chunks"), std::vector<std::string>{"0"});
}

TEST(OpenDb, FileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  TempDir tmp;
  auto path = tmp / "junk.db";
  std::string junk(4096, 'x');
  testing_support::write_file(path, junk);
  auto db = open_db(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "file is not a database");
  EXPECT_EQ(testing_support::read_file(path), junk);
}

TEST(OpenDb, ParentThatCannotBeCreatedGivesTheOsErrorAndNoFile) {
  TempDir tmp;
  testing_support::write_file(tmp / "plain", "file, not a folder");
  auto db = open_db(tmp / "plain/sub/x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "plain/sub"));
}

TEST(OpenDb, PathThatCannotBeOpenedNamesThePath) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "folder.db");
  auto db = open_db(tmp / "folder.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file: " + (tmp / "folder.db").string());
}

TEST(Db, FaultInsideAnOperationPoisonsTheHandle) {
  TempDir tmp;
  auto db = open_db(tmp / "p.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(set_setting(**db, "k", "v"));
  auto failed = (*db)->with_connection<int>([](sqlite3*) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
  auto after = get_setting(**db, "k");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kPoisonedLockText);
  // Another handle on the same file is unaffected.
  auto other = open_db(tmp / "p.db");
  ASSERT_TRUE(other);
  EXPECT_EQ(get_setting(**other, "k")->value_or(""), "v");
}

TEST(Db, WriteFailsAsLockedAfterFiveSecondsOfAnotherWriter) {
  TempDir tmp;
  auto db = open_db(tmp / "l.db");
  auto holder = open_db(tmp / "l.db");
  ASSERT_TRUE(db && holder);
  ASSERT_TRUE(set_setting(**db, "k", "before"));
  ASSERT_EQ(query(**holder, "BEGIN EXCLUSIVE"), std::vector<std::string>{});
  auto start = std::chrono::steady_clock::now();
  auto st = set_setting(**db, "k", "after");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  query(**holder, "ROLLBACK");
  EXPECT_EQ(get_setting(**db, "k")->value_or(""), "before");
}

TEST(OpenDb, DatabaseOfAnEarlierBuildOpensInWriteAheadMode) {
  TempDir tmp;
  const auto path = tmp / "old.db";
  {
    // As earlier builds left it: the default rollback journal, no pragma.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    const char* old = R"sql(
      CREATE TABLE files (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, mime TEXT,
        size_bytes INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', error_message TEXT,
        chunk_count INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);
      CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT,
        file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE, chunk_index INTEGER NOT NULL,
        content TEXT NOT NULL, token_count INTEGER, heading_path TEXT, embedding BLOB);
      CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', content_rowid='id', tokenize='porter');
      CREATE INDEX idx_chunks_file ON chunks(file_id);
      CREATE INDEX idx_files_status ON files(status);
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO files(id, path, name, status, chunk_count, updated_at) VALUES('f', '/v/a.md', 'a.md', 'indexed', 1, 7);
      INSERT INTO chunks(file_id, chunk_index, content) VALUES('f', 0, 'old words');
      INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');
      INSERT INTO settings VALUES('vault_root', '/v');
    )sql";
    ASSERT_EQ(sqlite3_exec(conn, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  }
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(query(**db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query(**db, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
  EXPECT_EQ(query(**db, "PRAGMA wal_autocheckpoint"), std::vector<std::string>{"4000"});
  EXPECT_EQ(query(**db, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'"), std::vector<std::string>{"16"});
  EXPECT_EQ(get_setting(**db, "vault_root")->value_or(""), "/v");
  EXPECT_EQ(query(**db, "SELECT c.content FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid "
                        "WHERE chunks_fts MATCH 'word'"),
            std::vector<std::string>{"old words"});
  ASSERT_TRUE(set_setting(**db, "vault_root", "/w"));

  // A second connection (another process's, as the MCP server opens it)
  // reads the committed change.
  auto other = open_db(path);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(get_setting(**other, "vault_root")->value_or(""), "/w");
}

// The log reaches its size between checkpoints; once one has copied it
// into the database, the next write cuts it back to the limit instead of
// keeping it at its largest for good.
TEST(OpenDb, WriteAheadLogIsCutBackAfterACheckpoint) {
  TempDir tmp;
  const auto path = tmp / "big.db";
  const auto log = tmp / "big.db-wal";
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error();
  const std::string megabyte(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(set_setting(**db, "k" + std::to_string(i), megabyte));
  ASSERT_GT(std::filesystem::file_size(log), static_cast<uintmax_t>(2 * kWalSizeLimitBytes));

  EXPECT_EQ(query(**db, "PRAGMA wal_checkpoint(PASSIVE)").at(0).substr(0, 2), "0|");
  ASSERT_TRUE(set_setting(**db, "after", "small"));
  EXPECT_LE(std::filesystem::file_size(log), static_cast<uintmax_t>(kWalSizeLimitBytes));
}

// The desktop's end: every handle still held (by threads that are never
// joined) is checkpointed and closed, so no log is left behind; the
// holders' later calls fail instead of touching a closed connection.
TEST(OpenDb, ClosingAllDatabasesLeavesNoLogBehind) {
  TempDir tmp;
  auto first = open_db(tmp / "one.db");
  auto second = open_db(tmp / "two.db");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(set_setting(**first, "k", "v"));
  ASSERT_TRUE(set_setting(**second, "k", "v"));
  ASSERT_GT(std::filesystem::file_size(tmp / "one.db-wal"), 0u);

  close_all_databases();
  for (const char* name : {"one.db-wal", "two.db-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(tmp / name, ec);
    EXPECT_TRUE(ec || size == 0) << name << " keeps " << size << " bytes";
  }
  EXPECT_EQ(set_setting(**first, "k", "w").error(), kClosedDbText);
  // A thread still starting up opens too late: it gets no connection, so
  // it leaves no log either.
  auto late = open_db(tmp / "three.db");
  EXPECT_EQ(late ? std::string("opened") : late.error(), kClosedDbText);
  EXPECT_FALSE(std::filesystem::exists(tmp / "three.db-wal"));

  // What was written is in the database file itself.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2((tmp / "one.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT value FROM settings WHERE key = 'k'", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "v");
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}

}  // namespace
}  // namespace morvex
