/*
 * Wraps the SQLite C interface in move-only owners. A Connection closes its handle, and a
 * Statement finalises its handle and keeps the connection's handle only to read error messages.
 * Failures come back as Result or Status with SQLite's own message text. The usual order is
 * prepare, bind with 1-based indexes, then step or execute, then read columns with 0-based
 * indexes. Typed getters check the index and the stored type, and convert only Integer to double.
 * The by-name getters first resolve the name, ignoring case.
 */
#include "storage/sqlite.hpp"

#include <strings.h>

#include <utility>

namespace bm::storage::sqlite {

namespace {

// Without a connection handle only the code's generic text is available. With one, the
// connection's last message is used.
Error db_error(sqlite3* db, int rc) {
  if (db == nullptr) {
    return make_error(sqlite3_errstr(rc));
  }
  return make_error(sqlite3_errmsg(db));
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // On failure open_v2 may still hand back a handle that carries the message. It is read before
  // the handle is closed, and closing a null handle does nothing.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db_error(db, rc);
    sqlite3_close(db);
    return e;
  }
  return Connection(db);
}

// The moved-from connection keeps a null handle, which its destructor closes as a no-op.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held now is closed before the other's is taken, so it is not leaked.
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // Every statement is finalised by its own destructor first, so a plain close succeeds.
  sqlite3_close(db_);
}

std::string Connection::error_message() const {
  return sqlite3_errmsg(db_);
}

// sqlite3_exec runs every statement in sql in turn and stops at the first error. Its message is
// allocated by SQLite, so it is copied and then released with sqlite3_free. Without a message, the
// code's text is used.
Status Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return make_error(std::move(text));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means sql need not end in a null byte. The tail is not asked for, so only
  // the first statement is prepared.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return db_error(db_, rc);
  }
  // Empty or comment-only SQL prepares with SQLITE_OK but no statement. This is turned into an
  // error so Statement never holds null from here.
  if (stmt == nullptr) {
    return make_error("not an SQL statement");
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// A value of zero or less removes the busy handler, so a locked database fails at once with
// SQLITE_BUSY.
Status Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) {
    return db_error(db_, rc);
  }
  return {};
}

Status Connection::set_extended_result_codes(bool on) {
  int rc = sqlite3_extended_result_codes(db_, on ? 1 : 0);
  if (rc != SQLITE_OK) {
    return db_error(db_, rc);
  }
  return {};
}

// Values outside the enum fall through the switch to "Null".
const char* value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "Null";
    case ValueType::Integer:
      return "Integer";
    case ValueType::Real:
      return "Real";
    case ValueType::Text:
      return "Text";
    case ValueType::Blob:
      return "Blob";
  }
  return "Null";
}

// The statement owns stmt_ but only borrows db_, which must outlive it.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// Bind errors take their message from the connection, not from the returned code alone.
Status Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    return db_error(db_, rc);
  }
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so the view need not outlive the call.
Status Statement::bind(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// An empty optional binds SQL NULL.
Status Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) {
    return bind_null(index);
  }
  return bind(index, std::string_view(*value));
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) {
    return bind_null(index);
  }
  return bind(index, *value);
}

Status Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// Gives true for a row and false when the statement is done. Any other code is an error,
// SQLITE_BUSY included.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return db_error(db_, rc);
}

// Steps until done and drops every row, returning the first error met.
Status Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row.ok()) {
      return make_error(row.error());
    }
    if (!*row) {
      return {};
    }
  }
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// The length test is needed because strncasecmp compares only name.size() characters, so "id"
// would otherwise match "idx". With duplicate names, the first column wins.
Result<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col != nullptr && name.size() == std::char_traits<char>::length(col) &&
        strncasecmp(col, name.data(), name.size()) == 0) {
      return i;
    }
  }
  return make_error("Invalid column name: " + std::string(name));
}

// This is the type of the value in the current row, so it is read after step has returned true.
ValueType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Real;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

// Column indexes run from 0 to column_count() - 1, unlike bind's 1-based ones.
Status Statement::check_index(int index) const {
  if (index < 0 || index >= column_count()) {
    return make_error("Invalid column index: " + std::to_string(index));
  }
  return {};
}

Error Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return make_error(std::string("Invalid column type ") + value_type_name(column_type(index)) +
                    " at index: " + std::to_string(index) +
                    ", name: " + (name != nullptr ? name : ""));
}

// The check is strict: a Real or Text value is refused, even one holding a whole number.
Result<std::int64_t> Statement::get_i64(int index) const {
  if (auto s = check_index(index); !s.ok()) {
    return make_error(s.error());
  }
  if (column_type(index) != ValueType::Integer) {
    return type_error(index);
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int index) const {
  if (auto s = check_index(index); !s.ok()) {
    return make_error(s.error());
  }
  // NULL gives an empty optional. Other non-integer types still fail through get_i64.
  if (column_type(index) == ValueType::Null) {
    return std::optional<std::int64_t>();
  }
  auto v = get_i64(index);
  if (!v.ok()) {
    return make_error(v.error());
  }
  return std::optional<std::int64_t>(*v);
}

Result<double> Statement::get_f64(int index) const {
  if (auto s = check_index(index); !s.ok()) {
    return make_error(s.error());
  }
  // Integers widen to double. Text, Blob and Null are type errors.
  switch (column_type(index)) {
    case ValueType::Real:
      return sqlite3_column_double(stmt_, index);
    case ValueType::Integer:
      return static_cast<double>(sqlite3_column_int64(stmt_, index));
    default:
      return type_error(index);
  }
}

Result<std::string> Statement::get_text(int index) const {
  if (auto s = check_index(index); !s.ok()) {
    return make_error(s.error());
  }
  if (column_type(index) != ValueType::Text) {
    return type_error(index);
  }
  // The text pointer is valid only until the next step, so it is copied at once. The byte count is
  // taken after the text, so it describes the text just read.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::get_opt_text(int index) const {
  if (auto s = check_index(index); !s.ok()) {
    return make_error(s.error());
  }
  if (column_type(index) == ValueType::Null) {
    return std::optional<std::string>();
  }
  auto v = get_text(index);
  if (!v.ok()) {
    return make_error(v.error());
  }
  return std::optional<std::string>(std::move(*v));
}

namespace {

// Resolves name to its index and passes the index to read. An unknown name fails with "Invalid
// column name" before read is called.
template <class T, class F>
Result<T> by_name(const Statement& st, std::string_view name, F read) {
  auto index = st.column_index(name);
  if (!index.ok()) {
    return make_error(index.error());
  }
  return read(*index);
}

}  // namespace

// The lambda calls the index overload, so reading by name keeps the same type rules.
Result<std::int64_t> Statement::get_i64(std::string_view name) const {
  return by_name<std::int64_t>(*this, name, [this](int i) { return get_i64(i); });
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(std::string_view name) const {
  return by_name<std::optional<std::int64_t>>(*this, name,
                                              [this](int i) { return get_opt_i64(i); });
}

Result<double> Statement::get_f64(std::string_view name) const {
  return by_name<double>(*this, name, [this](int i) { return get_f64(i); });
}

Result<std::string> Statement::get_text(std::string_view name) const {
  return by_name<std::string>(*this, name, [this](int i) { return get_text(i); });
}

Result<std::optional<std::string>> Statement::get_opt_text(std::string_view name) const {
  return by_name<std::optional<std::string>>(*this, name,
                                             [this](int i) { return get_opt_text(i); });
}

}  // namespace bm::storage::sqlite
