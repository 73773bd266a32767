#include "db/db.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <vector>
#include <cstdint>
#include <optional>
#include <utility>
#include <cstring>
#include <string_view>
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
  (void)sql::exec(conn, ("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimitBytes)).c_str());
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

Result<bool> files_have_column(sqlite3* conn, const char* name) {
  auto info = sql::Statement::prepare(conn, "SELECT 1 FROM pragma_table_info('files') WHERE name = ?1");
  if (!info) return std::move(info).take_error();
  info->bind(1, std::string(name));
  return info->step();
}

// Columns added since the first layout are added to older databases in
// place, so they still open; rows written before read NULL ("not known").
Status add_files_column(sqlite3* conn, const char* name, const char* type) {
  auto has = files_have_column(conn, name);
  if (!has) return std::move(has).take_error();
  if (*has) return {};
  const std::string alter = std::string("ALTER TABLE files ADD COLUMN ") + name + " " + type;
  auto added = sql::exec(conn, alter.c_str());
  if (added) return {};
  // Another process may have added it meanwhile.
  has = files_have_column(conn, name);
  if (has && *has) return {};
  return added;
}

// vector_kind: which kind of vector a file's chunks hold ('model' or
// 'hash').
// change_time_ns: the file's inode change time (nanoseconds) when it was
// last read for the index: a rewrite that keeps the size and puts an older
// modification time back (cp -p, rsync -a, tar x) still moves it.
Status add_later_columns(sqlite3* conn) {
  if (auto st = add_files_column(conn, "vector_kind", "TEXT"); !st) return st;
  return add_files_column(conn, "change_time_ns", "INTEGER");
}

}  // namespace

Result<bool> files_have_vector_kind_column(sqlite3* conn) { return files_have_column(conn, "vector_kind"); }

void repair_full_text_index(Db& db) {
  (void)db.with_connection<void>([](sqlite3* conn) -> Status {
    auto counts = fts_row_counts(conn);
    if (counts && counts->first != counts->second)
      return sql::exec(conn, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
    return {};
  });
}

Db::Db(sqlite3* conn, std::filesystem::path path, bool has_vector_kind_column)
    : conn_(conn),
      path_(std::move(path)),
      has_vector_kind_column_(has_vector_kind_column),
      vector_cache_(std::make_unique<VectorCache>()) {}

Db::~Db() { sqlite3_close_v2(conn_); }

namespace {

// Every handle open_db made, for close_all_databases. Never freed: handles
// may outlive the statics at the process's end.
struct OpenHandles {
  std::mutex mutex;
  std::vector<std::weak_ptr<Db>> handles;  // guarded by mutex
  bool all_closed = false;                 // guarded by mutex
};
OpenHandles& open_handles() {
  static auto* handles = new OpenHandles;
  return *handles;
}

// The caller holds the handle's mutex, or is its only holder.
void close_connection_for_good(sqlite3*& conn) {
  if (conn == nullptr) return;
  // Another process reading the file keeps the log alive past our close;
  // emptied, it holds nothing. Read-only connections have no log to copy.
  if (!sqlite3_db_readonly(conn, "main"))
    (void)sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(conn);
  conn = nullptr;
}

// Once every database is closed, a late open (a thread still starting up)
// gets a closed handle too: it must leave no log behind either.
Status remember_handle(const DbPtr& db, sqlite3*& conn) {
  OpenHandles& open = open_handles();
  std::lock_guard lock(open.mutex);
  if (open.all_closed) {
    close_connection_for_good(conn);
    return make_error(kClosedDbText);
  }
  std::erase_if(open.handles, [](const std::weak_ptr<Db>& h) { return h.expired(); });
  open.handles.push_back(db);
  return {};
}

// The connection with the settings every open shares. On failure the
// connection is closed and the text says why.
Result<sqlite3*> connect(const std::string& name, int flags, const std::filesystem::path& path) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &conn, flags, nullptr);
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
  return conn;
}

// A file name as an SQLite URI, so that query parameters can follow it.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

// The header's read and write versions are 2 for a database in WAL mode.
bool is_wal_database(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  return header[18] == 2 && header[19] == 2;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Reading the schema is the first access to the file: it fails when the
// file is no database or its log cannot be opened.
Status read_schema(sqlite3* conn) { return sql::exec(conn, "SELECT count(*) FROM sqlite_master"); }

constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// An existing file, read without writing anything to it. A file or folder
// this process cannot write is fine as long as SQLite can open the log's
// index (-shm) beside a WAL database, or create it. Where it can do
// neither (a read-only folder without the index), the file is read on its
// own: as immutable when the log holds nothing, else with the log's index
// kept in this process's memory (exclusive mode, which needs no locks with
// the "unix-none" file system layer). Both read the file without the
// locks that would show another process's later writes; in a folder
// nobody with our rights can write, that is the price of reading at all.
Result<sqlite3*> open_existing_read_only(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  auto conn = connect(uri + "?mode=ro", kReadOnlyFlags, path);
  if (!conn) return conn;
  Status read = read_schema(*conn);
  if (read) return conn;
  sqlite3_close_v2(*conn);

  const auto log = with_suffix(path, "-wal");
  if (!is_wal_database(path) || file_exists(with_suffix(path, "-shm"))) return std::move(read).take_error();
  std::error_code ec;
  const auto log_size = std::filesystem::file_size(log, ec);
  const bool log_empty = ec || log_size <= 32;  // a log header alone holds no page
  conn = connect(uri + (log_empty ? "?mode=ro&immutable=1" : "?mode=ro&vfs=unix-none"), kReadOnlyFlags, path);
  if (!conn) return conn;
  Status fallback = log_empty ? Status{} : sql::exec(*conn, "PRAGMA locking_mode=EXCLUSIVE");
  if (fallback) fallback = read_schema(*conn);
  if (fallback) return conn;
  sqlite3_close_v2(*conn);
  return std::move(read).take_error();
}

// An empty file is a database nobody has written yet (a creation that
// failed is rolled back to zero bytes): a reader gives it its schema.
bool holds_a_database(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::optional<sqlite3*> open_reader_beside(sqlite3* conn) {
  const char* name = sqlite3_db_filename(conn, "main");
  if (!name || !*name || sqlite3_uri_boolean(name, "immutable", 0)) return std::nullopt;
  char* vfs = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_VFSNAME, &vfs) != SQLITE_OK || !vfs) return std::nullopt;
  const bool plain_vfs = std::string_view(vfs) == "unix";
  sqlite3_free(vfs);
  if (!plain_vfs) return std::nullopt;
  auto st = sql::Statement::prepare(conn, "PRAGMA main.locking_mode");
  if (!st) return std::nullopt;
  auto row = st->step();
  auto mode = row && *row ? st->text(0) : Result<std::string>(std::string());
  if (!mode || *mode != "normal") return std::nullopt;
  auto reader = connect(file_uri(name) + "?mode=ro", kReadOnlyFlags, name);
  if (!reader) return std::nullopt;
  return *reader;
}

Result<DbPtr> open_db(const std::filesystem::path& path, DbAccess access) {
  if (access == DbAccess::kReadOnly && holds_a_database(path)) {
    auto conn = open_existing_read_only(path);
    if (!conn) return std::move(conn).take_error();
    auto has_kind = files_have_vector_kind_column(*conn);
    DbPtr db(new Db(*conn, path, has_kind && *has_kind));
    if (auto kept = remember_handle(db, db->conn_); !kept) return std::move(kept).take_error();
    return db;
  }

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec));
  }

  auto conn = connect(path.string(), kOpenFlags, path);
  if (!conn) return std::move(conn).take_error();
  // A reader creating a missing file gives it the schema and nothing else:
  // the desktop brings it to its own layout when it opens it.
  const bool writer = access == DbAccess::kReadWrite;
  if (writer) use_write_ahead_log(*conn);
  auto schema = sql::exec(*conn, kSchema);
  if (schema && writer) schema = add_later_columns(*conn);
  if (!schema) {
    sqlite3_close_v2(*conn);
    return std::move(schema).take_error();
  }
  if (writer) tune_full_text_merges(*conn);
  auto has_kind = files_have_vector_kind_column(*conn);
  DbPtr db(new Db(*conn, path, has_kind && *has_kind));
  if (auto kept = remember_handle(db, db->conn_); !kept) return std::move(kept).take_error();
  return db;
}

void close_all_databases() {
  std::vector<std::weak_ptr<Db>> handles;
  {
    OpenHandles& open = open_handles();
    std::lock_guard lock(open.mutex);
    open.all_closed = true;
    handles = std::move(open.handles);
  }
  for (const auto& handle : handles) {
    DbPtr db = handle.lock();
    if (!db) continue;
    std::lock_guard lock(db->mutex_);
    close_connection_for_good(db->conn_);
  }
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

namespace {

Status upsert_setting(Db& db, sqlite3* conn, std::string_view key, std::string_view value) {
  // A setting never changes the search's candidates: the cache stays.
  return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit*) -> Status {
    auto stmt = sql::Statement::prepare(
        conn,
        "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value");
    if (!stmt) return std::move(stmt).take_error();
    return stmt->bind(1, key).bind(2, value).run();
  });
}

}  // namespace

Status set_setting(Db& db, std::string_view key, std::string_view value) {
  return db.with_connection<void>([&](sqlite3* conn) -> Status { return upsert_setting(db, conn, key, value); });
}

Status set_setting_scrubbed(Db& db, std::string_view key, std::string_view value) {
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    // Zeroes the space the old row leaves in its page, whatever the
    // library's default.
    bool was_on = true;
    if (auto now = sql::Statement::prepare(conn, "PRAGMA secure_delete"); now) {
      auto row = now->step();
      auto value_now = row && *row ? now->integer(0) : Result<int64_t>(1);
      was_on = value_now && *value_now != 0;
    }
    if (auto on = sql::exec(conn, "PRAGMA secure_delete=ON"); !on) return on;
    Status written = upsert_setting(db, conn, key, value);
    if (!was_on) (void)sql::exec(conn, "PRAGMA secure_delete=OFF");
    if (!written) return written;
    // The log still holds the page as it was, and the database file too
    // until the page is copied back: copy it, then cut the log to nothing.
    int rc = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return make_error(sql::error_text(conn));
    return {};
  });
}

}  // namespace morvex
