#include "db/db.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "db/sql.h"
#include "db/vector_cache.h"

namespace morvex {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  mime TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  content TEXT NOT NULL,
  token_count INTEGER,
  heading_path TEXT,
  embedding BLOB
);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  content,
  content='chunks',
  content_rowid='id',
  tokenize='porter'
);
CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);
CREATE INDEX IF NOT EXISTS idx_files_status ON files(status);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// SQLite's variable-length integer, as FTS5 stores its row total.
uint64_t read_varint(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n && i < 9; ++i) {
    if (i == 8) return (v << 8) | p[i];
    v = (v << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) break;
  }
  return v;
}

// Counts the chunk rows and the rows the full-text index holds, in one
// snapshot; nothing when either cannot be read.
std::optional<std::pair<int64_t, int64_t>> fts_row_counts(sqlite3* conn) {
  auto tx = sql::ReadTransaction::begin(conn);
  if (!tx) return std::nullopt;
  auto chunks = sql::Statement::prepare(conn, "SELECT count(*) FROM chunks");
  if (!chunks) return std::nullopt;
  auto row = chunks->step();
  if (!row || !*row) return std::nullopt;
  auto chunk_count = chunks->integer(0);
  if (!chunk_count) return std::nullopt;
  auto totals = sql::Statement::prepare(conn, "SELECT block FROM chunks_fts_data WHERE id = 1");
  if (!totals) return std::nullopt;
  row = totals->step();
  if (!row) return std::nullopt;
  int64_t indexed = 0;
  if (*row) {
    std::string_view block = totals->blob(0);
    indexed = static_cast<int64_t>(
        read_varint(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size())));
  }
  return std::make_pair(*chunk_count, indexed);
}

constexpr int kFullTextAutomerge = 16;

// The index can always be rebuilt from the vault, so a commit need not
// wait for the disk: in WAL mode synchronous=NORMAL syncs at checkpoints
// only, and readers (the MCP process) go on while the desktop writes. The
// mode is kept in the file; where it cannot be switched (another process
// holds the file in the old mode), the connection keeps the safe defaults.
// Checkpoints come every 4,000 pages (16 MB of log) instead of 1,000: in a
// large vault the pages a file's store touches are spread over the file,
// and checkpointing four times as often made a file's store cost grow
// with the vault.
constexpr int kCheckpointPages = 4000;

void use_write_ahead_log(sqlite3* conn) {
  auto mode = sql::Statement::prepare(conn, "PRAGMA journal_mode=WAL");
  if (!mode) return;
  auto row = mode->step();
  if (!row || !*row) return;
  auto name = mode->text(0);
  if (!name || *name != "wal") return;
  (void)sql::exec(conn, "PRAGMA synchronous=NORMAL");
  (void)sql::exec(conn, ("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages)).c_str());
}

// FTS5 merges its index segments once `automerge` of them pile up at one
// level; at the default of 4 every entry is rewritten more often as the
// vault grows, and a file's store cost grew with the vault. At 16 it stays
// near flat, and a keyword search reads a few more segments. Written only
// when not yet set, so an opener that finds it set writes nothing.
void tune_full_text_merges(sqlite3* conn) {
  auto current = sql::Statement::prepare(conn, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'");
  if (!current) return;
  auto row = current->step();
  if (row && *row) {
    auto value = current->integer(0);
    if (value && *value == kFullTextAutomerge) return;
  }
  sqlite3_reset(current->handle());
  (void)sql::exec(conn, ("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', " +
                         std::to_string(kFullTextAutomerge) + ")")
                            .c_str());
}

Result<bool> files_has_vector_kind(sqlite3* conn) {
  auto info = sql::Statement::prepare(conn, "SELECT 1 FROM pragma_table_info('files') WHERE name = 'vector_kind'");
  if (!info) return std::move(info).take_error();
  return info->step();
}

// Which kind of vector a file's chunks hold ('model' or 'hash'; NULL when
// not known, as for rows written before the column existed). Added to
// older databases in place, so they still open.
Status add_vector_kind_column(sqlite3* conn) {
  auto has = files_has_vector_kind(conn);
  if (!has) return std::move(has).take_error();
  if (*has) return {};
  auto added = sql::exec(conn, "ALTER TABLE files ADD COLUMN vector_kind TEXT");
  if (added) return {};
  // Another process may have added it meanwhile.
  has = files_has_vector_kind(conn);
  if (has && *has) return {};
  return added;
}

Result<bool> files_has_change_time(sqlite3* conn) {
  auto info = sql::Statement::prepare(conn, "SELECT 1 FROM pragma_table_info('files') WHERE name = 'change_time_ns'");
  if (!info) return std::move(info).take_error();
  return info->step();
}

// The file's inode change time (nanoseconds) when it was last read for the
// index: a rewrite that keeps the size and puts an older modification time
// back (cp -p, rsync -a, tar x) still moves it. NULL when not known, as for
// rows written before the column existed. Added to older databases in
// place, so they still open.
Status add_change_time_column(sqlite3* conn) {
  auto has = files_has_change_time(conn);
  if (!has) return std::move(has).take_error();
  if (*has) return {};
  auto added = sql::exec(conn, "ALTER TABLE files ADD COLUMN change_time_ns INTEGER");
  if (added) return {};
  // Another process may have added it meanwhile.
  has = files_has_change_time(conn);
  if (has && *has) return {};
  return added;
}

}  // namespace

void repair_full_text_index(Db& db) {
  (void)db.with_connection<void>([](sqlite3* conn) -> Status {
    auto counts = fts_row_counts(conn);
    if (counts && counts->first != counts->second)
      return sql::exec(conn, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
    return {};
  });
}

Db::Db(sqlite3* conn, std::filesystem::path path)
    : conn_(conn), path_(std::move(path)), vector_cache_(std::make_unique<VectorCache>()) {}

Db::~Db() { sqlite3_close_v2(conn_); }

Result<DbPtr> open_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec));
  }

  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sql::error_text(conn);
    if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + path.string();
    sqlite3_close_v2(conn);
    return make_error(std::move(text));
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);
  // The schema's ON DELETE CASCADE relies on enforcement, which Debian's
  // build leaves off by default.
  int fk_on = 0;
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on);
  if (fk_on != 1) {
    sqlite3_close_v2(conn);
    return make_error("foreign key enforcement is not available");
  }

  use_write_ahead_log(conn);
  auto schema = sql::exec(conn, kSchema);
  if (schema) schema = add_vector_kind_column(conn);
  if (schema) schema = add_change_time_column(conn);
  if (!schema) {
    sqlite3_close_v2(conn);
    return std::move(schema).take_error();
  }
  tune_full_text_merges(conn);
  return DbPtr(new Db(conn, path));
}

Result<std::optional<std::string>> get_setting(Db& db, std::string_view key) {
  return db.with_connection<std::optional<std::string>>(
      [&](sqlite3* conn) -> Result<std::optional<std::string>> {
        auto stmt = sql::Statement::prepare(conn, "SELECT value FROM settings WHERE key = ?1");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (!*row) return std::optional<std::string>();
        auto value = stmt->text(0);
        if (!value) return std::move(value).take_error();
        return std::optional<std::string>(std::move(*value));
      });
}

Status set_setting(Db& db, std::string_view key, std::string_view value) {
  // A setting never changes the search's candidates: the cache stays.
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit*) -> Status {
      auto stmt = sql::Statement::prepare(
          conn,
          "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
          "value=excluded.value");
      if (!stmt) return std::move(stmt).take_error();
      return stmt->bind(1, key).bind(2, value).run();
    });
  });
}

}  // namespace morvex
