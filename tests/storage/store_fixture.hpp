/*
 * Helpers shared by the storage tests. RawDb opens its own read-write connection to the database
 * file a Storage keeps in a data directory, so tests can plant and inspect rows behind the store's
 * back. open_store opens a Storage and, when that fails, records a test failure and returns null.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

namespace bm::storage::testing {

// A second, raw connection to a store's database file, to inspect and plant rows.
class RawDb {
 public:
  // If the open fails, the constructor records a nonfatal failure and leaves conn_ empty. On
  // success it sets a 5000 ms busy timeout, so queries wait for the store's locks instead of
  // failing at once; the result of that call is ignored.
  explicit RawDb(const std::filesystem::path& data_dir) {
    auto c = sqlite::Connection::open((data_dir / kDatabaseFile).string(), SQLITE_OPEN_READWRITE);
    if (!c.ok()) {
      ADD_FAILURE() << c.error();
      return;
    }
    conn_ = std::make_unique<sqlite::Connection>(std::move(*c));
    (void)conn_->set_busy_timeout(5000);
  }

  // ASSERT_TRUE in a void function returns only from exec. The calling test carries on with the
  // failure recorded.
  void exec(const std::string& sql) {
    auto s = conn_->execute_batch(sql.c_str());
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error();
  }

  // The first column of the first row as text ("NULL" for a null value).
  std::string scalar(const std::string& sql) {
    // Errors come back as strings starting with "error: ", so a comparison against an expected
    // value fails with the reason in its message.
    auto st = conn_->prepare(sql);
    if (!st.ok()) {
      return "error: " + st.error();
    }
    auto row = st->step();
    if (!row.ok()) {
      return "error: " + row.error();
    }
    if (!*row) {
      return "no row";
    }
    // NULL is checked first because sqlite3_column_text returns a null pointer for it. Integers
    // come back as decimal text, which is why counts compare against strings such as "0".
    if (st->column_type(0) == sqlite::ValueType::Null) {
      return "NULL";
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt(*st), 0));
    return text != nullptr ? text : "";
  }

  // Every row of the query, columns joined by "|", rows by "\n".
  std::string dump(const std::string& sql) {
    auto st = conn_->prepare(sql);
    if (!st.ok()) {
      return "error: " + st.error();
    }
    std::string out;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) {
        return "error: " + row.error();
      }
      if (!*row) {
        return out;
      }
      for (int i = 0; i < st->column_count(); ++i) {
        // Unlike scalar, this relies only on the null pointer from sqlite3_column_text to print
        // NULL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt(*st), i));
        out += (i > 0 ? "|" : "");
        out += text != nullptr ? text : "NULL";
      }
      out += "\n";
    }
  }

 private:
  static sqlite3_stmt* stmt(sqlite::Statement& st) { return st.handle(); }

  std::unique_ptr<sqlite::Connection> conn_;
};

// Returns null after recording the error, so a fixture's ASSERT_TRUE(store_) can stop the test.
inline std::shared_ptr<Storage> open_store(const std::filesystem::path& dir) {
  auto s = Storage::open(dir);
  if (!s.ok()) {
    ADD_FAILURE() << "open failed: " << s.error();
    return nullptr;
  }
  return *s;
}

}  // namespace bm::storage::testing
