// A prepared SQLite statement in use by one operation: binding its
// placeholders, stepping it and reading its columns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace de::central {

// Resets the statement and clears its bindings when the operation that used
// it ends, on every path, so the next user starts from a clean statement.
struct statement {
  sqlite3_stmt* st;
  explicit statement(sqlite3_stmt* s) : st(s) {}
  ~statement() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  statement& text(int i, std::string_view v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  statement& integer(int i, int64_t v) {
    sqlite3_bind_int64(st, i, v);
    return *this;
  }
  statement& real(int i, double v) {
    sqlite3_bind_double(st, i, v);
    return *this;
  }
  int step() { return sqlite3_step(st); }

  std::string str(int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string();
  }
  double real(int i) { return sqlite3_column_double(st, i); }
  int64_t whole(int i) { return sqlite3_column_int64(st, i); }
  bool null(int i) { return sqlite3_column_type(st, i) == SQLITE_NULL; }
};

}  // namespace de::central
