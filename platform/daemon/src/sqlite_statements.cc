/*
 * Turns SQLite failures into the daemon's errors and lends out prepared statements for reuse. A
 * Statement takes its sqlite3_stmt from the cache when built and gives it back when destroyed; in
 * between, the caller binds, steps and reads columns. The cache's lock covers the idle lists, not
 * the preparing or running of a statement.
 */
#include "sqlite_statements.h"

#include <cerrno>
#include <utility>

#include "korvane/try.h"
#include "log.h"

namespace korvane::daemon {

// The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR.
// Call this before using the connection again, since the message and errno are those of its latest
// failure.
Error sqliteError(sqlite3* db, int code) {
  // A full disk is what a local file system reports as ENOSPC, not an unknown write error.
  if ((code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC)) {
    return errorFromErrno(ENOSPC, FileOperation::kWrite);
  }
  UserInfo info;
  info.emplace(std::string(kDebugDescriptionKey), std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
  return Error(kCocoaErrorDomain, cocoa::kFileWriteUnknown, std::move(info));
}

// Finalizes idle statements only, so each Statement must be gone before its cache is.
StatementCache::~StatementCache() {
  for (auto& [sql, statements] : idle_) {
    for (sqlite3_stmt* each : statements) sqlite3_finalize(each);
  }
}

sqlite3_stmt* StatementCache::take(const char* sql) {
  {
    MutexLock lock(mutex_);
    if (auto it = idle_.find(std::string_view(sql)); it != idle_.end() && !it->second.empty()) {
      sqlite3_stmt* statement = it->second.back();
      it->second.pop_back();
      return statement;
    }
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

void StatementCache::give(sqlite3_stmt* statement) {
  if (statement == nullptr) return;
  sqlite3_reset(statement);
  // A reset keeps the bound values; without this the next borrower would inherit them.
  sqlite3_clear_bindings(statement);
  const std::string_view text = sqlite3_sql(statement);
  MutexLock lock(mutex_);
  auto it = idle_.find(text);
  if (it == idle_.end()) it = idle_.emplace(std::string(text), std::vector<sqlite3_stmt*>{}).first;
  if (it->second.size() < kIdlePerText) {
    it->second.push_back(statement);
  } else {
    sqlite3_finalize(statement);
  }
}

Result<bool> Statement::fetch() {
  const int rc = step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = sqliteError(cache_.db(), rc);
  log::error("replica: a read failed (%s): %s", error.describe().c_str(),
             stmt_ != nullptr ? sqlite3_sql(stmt_) : unprepared_.c_str());
  return fail(std::move(error));
}

Result<std::int64_t> Statement::single() {
  KORVANE_ASSIGN_OR_RETURN(const bool row, fetch());
  // A sum() over no rows answers NULL, which integer() reads as 0.
  return row ? integer(0) : 0;
}

Status Statement::run() {
  const int rc = step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteError(cache_.db(), rc));
  return {};
}

}  // namespace korvane::daemon
