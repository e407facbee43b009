#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/result.hpp"

// A thin RAII layer over the SQLite C library: one connection, prepared statements with numbered
// binds, and typed column reads by index or by name. Errors are SQLite's own message texts.
namespace bm::storage::sqlite {

class Statement;

class Connection {
 public:
  // Opens path with the given sqlite3_open_v2 flags.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of statements without parameters; rows they yield are discarded.
  Status execute_batch(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  Status set_busy_timeout(int ms);
  Status set_extended_result_codes(bool on);

  sqlite3* handle() const { return db_; }
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The storage class of a column value.
enum class ValueType { Null, Integer, Real, Text, Blob };
const char* value_type_name(ValueType t);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Numbered binds, 1-based as in "?1".
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const std::optional<std::string>& value);
  Status bind(int index, const std::optional<std::int64_t>& value);
  Status bind_null(int index);

  // Advances to the next row: true with a row, false when done.
  Result<bool> step();
  // Runs a statement that yields no rows to its end.
  Status execute();

  // Column reads of the current row; a value of the wrong kind fails with
  // "Invalid column type {} at index: {}, name: {}".
  int column_count() const;
  Result<int> column_index(std::string_view name) const;
  ValueType column_type(int index) const;
  Result<std::int64_t> get_i64(int index) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int index) const;
  Result<double> get_f64(int index) const;  // an integer value is taken as a double
  Result<std::string> get_text(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;

  Result<std::int64_t> get_i64(std::string_view name) const;
  Result<std::optional<std::int64_t>> get_opt_i64(std::string_view name) const;
  Result<double> get_f64(std::string_view name) const;
  Result<std::string> get_text(std::string_view name) const;
  Result<std::optional<std::string>> get_opt_text(std::string_view name) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc) const;
  Error type_error(int index) const;
  Status check_index(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace bm::storage::sqlite
