// A thin RAII layer over SQLite. Values are always bound as parameters.
//
// Errors are sticky: a failing call records the first error message in its Database, later calls
// keep working as far as SQLite lets them, and the caller checks Database::error() once at the end
// of a unit of work (a transaction is then rolled back). This keeps multi-statement code readable
// without an error check after every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::broker {

class Statement;

class Database {
 public:
  static std::expected<Database, std::string> open(const std::filesystem::path& file);
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT).
  void exec(const char* sql);
  Statement prepare(const char* sql);

  const std::optional<std::string>& error() const { return error_; }
  void clear_error() { error_.reset(); }
  void fail(std::string message);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  friend class Statement;
  sqlite3* db_ = nullptr;
  std::optional<std::string> error_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // True while a row is available; false at the end or on error.
  bool step();
  // Runs a statement that returns no rows.
  void run() { while (step()) {} }

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  Statement(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  friend class Database;
  Database* db_;
  sqlite3_stmt* stmt_;
  bool done_ = false;
};

}  // namespace korvane::broker
