/*
 * Thin wrappers over the SQLite C API that return Status and Result instead of codes. Statement
 * owns one prepared statement, remembers the first binding failure and reports it at step. Its
 * column readers demand the exact storage type. Transaction rolls back and ReadTransaction commits
 * when left open at destruction.
 */
#include "db/sql.h"

namespace morvex::sql {

std::string error_text(sqlite3* conn) {
  // A null connection, or a null message from SQLite, is reported as out of memory.
  const char* msg = conn ? sqlite3_errmsg(conn) : nullptr;
  return msg ? msg : "out of memory";
}

Status exec(sqlite3* conn, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string text = err ? err : error_text(conn);
  // sqlite3_free accepts a null pointer, so this is fine when there was no message.
  sqlite3_free(err);
  return make_error(std::move(text));
}

Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves the pointer null on failure; finalizing null does nothing.
    sqlite3_finalize(stmt);
    return make_error(error_text(conn));
  }
  return Statement(conn, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), bind_rc_(other.bind_rc_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before step.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failing bind is kept, so a chain of binds needs no checks between them; step
  // reports that failure.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  int rc = sqlite3_bind_null(stmt_, index);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // A failed bind stops the statement before it runs at all.
  if (bind_rc_ != SQLITE_OK) return make_error(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(error_text(conn_));
}

// Steps to completion and discards any rows, for statements run only for their effect.
Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
  }
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

Error Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return make_error(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
                    " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

Result<std::string> Statement::text(int col) const {
  // Strict: an integer or NULL column is an error naming the type and column, not a converted
  // value. Empty text may come back as a null pointer, which gives "".
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return column_type_error(col);
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  // NULL gives nothing; any other type than text is still an error.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(col);
  if (!value) return std::move(value).take_error();
  return std::optional<std::string>(std::move(*value));
}

Result<std::vector<std::string>> Statement::first_column_texts() {
  std::vector<std::string> out;
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) return out;
    auto value = text(0);
    if (!value) return std::move(value).take_error();
    out.push_back(std::move(*value));
  }
}

Result<int64_t> Statement::integer(int col) const {
  // Strict like text(): a real or text column is an error, not a conversion.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return column_type_error(col);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

// The view points into SQLite's memory and is valid only until the statement is stepped, reset or
// finalized. A NULL column or zero bytes give an empty view.
std::string_view Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<Transaction> Transaction::begin_immediate(sqlite3* conn) {
  // IMMEDIATE takes the write lock at BEGIN, so a conflict shows up here rather than at the first
  // write.
  auto st = exec(conn, "BEGIN IMMEDIATE");
  if (!st) return std::move(st).take_error();
  return Transaction(conn);
}

Transaction::~Transaction() {
  // If SQLite already ended the transaction (autocommit is back on), nothing is rolled back.
  if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  auto st = exec(conn_, "COMMIT");
  // A failed COMMIT keeps conn_ set, so the destructor rolls back whatever is still open.
  if (st) conn_ = nullptr;  // a failed COMMIT is rolled back by the destructor
  return st;
}

Result<ReadTransaction> ReadTransaction::begin(sqlite3* conn) {
  auto st = exec(conn, "BEGIN");
  if (!st) return std::move(st).take_error();
  return ReadTransaction(conn);
}

ReadTransaction::~ReadTransaction() {
  // A read transaction changes nothing, so ending it with COMMIT only releases the snapshot.
  if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace morvex::sql
