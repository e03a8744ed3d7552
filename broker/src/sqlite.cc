/*
 * Opens a SQLite connection, compiles statements against it and reads rows back, with ownership
 * moving along with the objects. Each Statement keeps a pointer to the Database that prepared it
 * and reports failures there through fail(), which keeps only the first message. The Database must
 * therefore stay in place and outlive its statements.
 */
#include "sqlite.h"

#include <utility>

namespace korvane::broker {

std::expected<Database, std::string> Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message lives in that handle, so
    // it is copied before the close.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), error_(std::move(other.error_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

Database::~Database() { sqlite3_close(db_); }

void Database::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    fail(message != nullptr ? message : "sqlite error");
  }
  sqlite3_free(message);
}

Statement Database::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // On failure stmt stays null, which turns the Statement inert: binds are skipped and step()
  // returns false.
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db_));
  }
  return Statement(*this, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  if (stmt_ != nullptr &&
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK) {
    db_->fail(sqlite3_errmsg(db_->db_));
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_->fail(sqlite3_errmsg(db_->db_));
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_ != nullptr && sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    db_->fail(sqlite3_errmsg(db_->db_));
  }
  return *this;
}

bool Statement::step() {
  // Stepping a finished statement again would restart it, so done_ keeps a run() insert from
  // executing twice.
  if (stmt_ == nullptr || done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) db_->fail(sqlite3_errmsg(db_->db_));
  return false;
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  // The size is asked for after the text call, since that call may convert the value and change
  // its length.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace korvane::broker
