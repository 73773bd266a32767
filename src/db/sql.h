// Thin statement wrapper over the SQLite C API for the db layer: prepare,
// bind positional parameters, step, read typed columns. Every failure is a
// message text; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "util/result.h"

namespace morvex::sql {

// The connection's current error message, as SQLite words it.
std::string error_text(sqlite3* conn);

// Runs one or more statements without parameters or rows.
Status exec(sqlite3* conn, const char* sql);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind_optional(int index, const std::optional<std::string>& text);
  Statement& bind_blob(int index, std::string_view bytes);

  // True when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();

  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  // Steps to completion, gathering the first column of every row as text.
  Result<std::vector<std::string>> first_column_texts();
  Result<int64_t> integer(int col) const;
  // Raw bytes of a blob column, valid until the next step; empty for NULL.
  std::string_view blob(int col) const;
  bool is_null(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Error column_type_error(int col) const;

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = SQLITE_OK;  // first failed bind, reported by step()
};

// Holds a write transaction open; rolls it back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(sqlite3* conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(sqlite3* conn) : conn_(conn) {}
  sqlite3* conn_;
};

// A deferred (read) transaction, so several statements see one snapshot.
class ReadTransaction {
 public:
  static Result<ReadTransaction> begin(sqlite3* conn);
  ReadTransaction(ReadTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(sqlite3* conn) : conn_(conn) {}
  sqlite3* conn_;
};

}  // namespace morvex::sql
