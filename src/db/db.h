// The vault database handle: one SQLite connection behind one mutex,
// shared by reference count, with the schema applied at open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/os_error.h"
#include "util/result.h"

struct sqlite3;

namespace morvex {

struct VectorCache;

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr const char* kClosedDbText = "the database is closed";

// How a process uses a database file.
enum class DbAccess {
  // The desktop: reads and writes, and brings the file to the current
  // layout (write-ahead log, the files' vector kind column).
  kReadWrite,
  // The MCP server: reads only. An existing file is used as it is and
  // nothing is written to it; a file or folder this process cannot write
  // is read all the same. A missing file is created with the schema.
  kReadOnly,
};

// The desktop's write-ahead log is cut back to this size once a
// checkpoint has copied it into the database; without a limit it stays at
// its largest (16 MB and more) for good.
inline constexpr int64_t kWalSizeLimitBytes = 4 << 20;

class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `op` on the connection while holding the mutex. If the handle is
  // poisoned, fails at once; if `op` throws, the handle is poisoned and the
  // exception's text becomes the error.
  template <typename T, typename F>
  Result<T> with_connection(F&& op);

  const std::filesystem::path& path() const { return path_; }

  // False for a database from before files.vector_kind existed, opened by
  // a process that writes nothing: every file's kind is then unknown, and
  // queries read NULL in the column's place.
  bool has_vector_kind_column() const { return has_vector_kind_column_; }

  // The semantic search's copy of the stored vectors. Only touch it inside
  // with_connection: the handle's mutex guards it.
  VectorCache& vector_cache() { return *vector_cache_; }

 private:
  friend Result<std::shared_ptr<Db>> open_db(const std::filesystem::path&, DbAccess);
  friend void close_all_databases();
  Db(sqlite3* conn, std::filesystem::path path, bool has_vector_kind_column);

  std::mutex mutex_;             // guards conn_, poisoned_ and vector_cache_
  sqlite3* conn_ = nullptr;      // null once close_all_databases ran
  bool poisoned_ = false;
  std::filesystem::path path_;
  bool has_vector_kind_column_ = true;
  std::unique_ptr<VectorCache> vector_cache_;
};

using DbPtr = std::shared_ptr<Db>;

// A second, read-only connection to conn's file, for reading beside it
// (none where conn reads without the file's locks: immutable, or with the
// log's index in its own memory, where a second reader would not see
// what conn sees).
std::optional<sqlite3*> open_reader_beside(sqlite3* conn);

// Opens (creating when missing) the database file and applies the schema.
// With kReadOnly, an existing file is only read (see DbAccess).
Result<DbPtr> open_db(const std::filesystem::path& path, DbAccess access = DbAccess::kReadWrite);

// Copies the write-ahead log of every handle still open into its database
// and closes the connections, so that no log outlives the process. Later
// operations on those handles fail. For the end of the desktop process,
// whose worker threads are never joined.
void close_all_databases();

// Databases written by earlier versions can hold chunks the full-text
// index never saw (a store that failed before its rebuild). Deleting such
// a row from FTS5 corrupts the index, so the process that writes the
// database brings it in step once, after opening it. Failures are passed
// over: the index then stays as it was.
void repair_full_text_index(Db& db);

// Whether the files table has the vector_kind column, for code that holds
// the connection only (Db::has_vector_kind_column tells the same, as
// found at open).
Result<bool> files_have_vector_kind_column(sqlite3* conn);


Result<std::optional<std::string>> get_setting(Db& db, std::string_view key);
Status set_setting(Db& db, std::string_view key, std::string_view value);

// set_setting for a value that must not outlive its replacement (a
// session's tokens): the old bytes are overwritten in the page, and the
// log that still holds earlier copies of the page is copied back and cut
// to nothing. Fails when the log could not be emptied (another connection
// kept reading) even though the value was written.
Status set_setting_scrubbed(Db& db, std::string_view key, std::string_view value);

// ---- implementation of the template -------------------------------------

template <typename T, typename F>
Result<T> Db::with_connection(F&& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return make_error(kPoisonedLockText);
  if (conn_ == nullptr) return make_error(kClosedDbText);
  try {
    return op(conn_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return make_error(e.what());
  } catch (...) {
    poisoned_ = true;
    return make_error(kPoisonedLockText);
  }
}

}  // namespace morvex
