// The vault database handle: one SQLite connection behind one mutex,
// shared by reference count, with the schema applied at open.
#pragma once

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

  // The semantic search's copy of the stored vectors. Only touch it inside
  // with_connection: the handle's mutex guards it.
  VectorCache& vector_cache() { return *vector_cache_; }

 private:
  friend Result<std::shared_ptr<Db>> open_db(const std::filesystem::path&);
  Db(sqlite3* conn, std::filesystem::path path);

  std::mutex mutex_;             // guards conn_, poisoned_ and vector_cache_
  sqlite3* conn_ = nullptr;
  bool poisoned_ = false;
  std::filesystem::path path_;
  std::unique_ptr<VectorCache> vector_cache_;
};

using DbPtr = std::shared_ptr<Db>;

// Opens (creating when missing) the database file and applies the schema.
// Writes nothing to an existing database beyond that.
Result<DbPtr> open_db(const std::filesystem::path& path);

// Databases written by earlier versions can hold chunks the full-text
// index never saw (a store that failed before its rebuild). Deleting such
// a row from FTS5 corrupts the index, so the process that writes the
// database brings it in step once, after opening it. Failures are passed
// over: the index then stays as it was.
void repair_full_text_index(Db& db);


Result<std::optional<std::string>> get_setting(Db& db, std::string_view key);
Status set_setting(Db& db, std::string_view key, std::string_view value);

// ---- implementation of the template -------------------------------------

template <typename T, typename F>
Result<T> Db::with_connection(F&& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return make_error(kPoisonedLockText);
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
