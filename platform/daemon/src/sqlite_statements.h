// The replica's prepared SQLite statements: the cache that owns them and the handle that borrows one.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane/error.h"
#include "thread_safety.h"

namespace korvane::daemon {

// SQLite's failure `code` (with the database's message, when there is a database) as an error.
Error sqliteError(sqlite3* db, int code);

// Prepared statements kept for reuse, by their text: preparing one (parsing and planning it) costs
// more than running most of the replica's statements, and a listing runs several per item. One in
// use is taken out of the cache, so a nested use of the same text prepares its own.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }

  // A statement ready to be bound, or null when the text does not prepare.
  sqlite3_stmt* take(const char* sql) EXCLUDES(mutex_);
  // Back into the cache, reset (a statement left stepping would hold its read transaction open).
  void give(sqlite3_stmt* statement) EXCLUDES(mutex_);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  static constexpr std::size_t kIdlePerText = 4;  // more than the deepest nesting of one text

  sqlite3* const db_;
  Mutex mutex_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_ GUARDED_BY(mutex_);
};

// A prepared statement from the cache, given back with the object. Bound texts are copied
// (SQLITE_TRANSIENT).
class Statement {
 public:
  Statement(StatementCache& cache, const char* sql) : cache_(cache), stmt_(cache.take(sql)) {
    if (stmt_ == nullptr) unprepared_ = sql;  // the caller's text may be a temporary
  }
  ~Statement() { cache_.give(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& bind(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_blob(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  // NULL for an absent value.
  template <typename T>
  Statement& bindOptional(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is an error.
  int step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  Status run();
  // Steps a read: true with a row, false at the end, or the failure, logged once with the
  // statement's text.
  Result<bool> fetch();
  // The same where a failed read is taken for the end: logged, so that it is never silently taken
  // for an absent row.
  bool next() {
    const auto row = fetch();
    return row && *row;
  }
  // The one integer a count(*) or sum() answers.
  Result<std::int64_t> single();
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }

 private:
  StatementCache& cache_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string unprepared_;  // the text of one that did not prepare, for the message of its failure
};

}  // namespace korvane::daemon
