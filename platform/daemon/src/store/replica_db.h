// ReplicaDb: the replica's SQLite connection (WAL) -- its pragmas and schema, its transactions,
// the statement cache, the thread that copies the log into the database file, the log's sync, and
// the disk room the log keeps for small commits on a full disk.
//
// One lock, mutex(), covers the connection and every statement on it; the tables' functions
// (store/*_table.h) require it, and the replica takes it once per operation.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "korvane/error.h"
#include "sqlite_statements.h"
#include "thread_safety.h"

namespace korvane::daemon::store {

// SQL: whether `column` names a boot other than this one (see Replica::open's bootId): bytes
// recorded then and never made durable. False while this boot is unknown.
std::string ofAnotherBoot(const char* column);

class ReplicaDb {
 public:
  // Opens (or makes) the database at `file` and brings its schema to the newest step; then, under
  // the lock, `settle` tidies what the tables keep at each start. What the database holds when it
  // returns is durable. A full disk is met by giving up the reserve file kept beside it.
  static Result<std::unique_ptr<ReplicaDb>> open(const std::filesystem::path& file,
                                                 const std::function<Status(ReplicaDb&)>& settle);
  ~ReplicaDb();
  ReplicaDb(const ReplicaDb&) = delete;
  ReplicaDb& operator=(const ReplicaDb&) = delete;

  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  StatementCache& statements() const REQUIRES(mutex_) { return *statements_; }
  Status execute(const char* sql) REQUIRES(mutex_);
  // The row id of the last row inserted on the connection.
  std::int64_t lastInsertId() const REQUIRES(mutex_);
  // Why the last statement failed, as an error.
  Error lastError(int code) const REQUIRES(mutex_);

  // Made on the stack of a function that holds the lock, and gone before it lets go; rolled back
  // unless committed.
  class Transaction {
   public:
    explicit Transaction(ReplicaDb& db) REQUIRES(db.mutex());
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Status began() const { return began_; }
    Status commit();

   private:
    ReplicaDb& db_;
    Status began_;
    bool committed_ = false;
  };

  // See Replica::roomToGrow and Replica::diskFull.
  bool roomToGrow(bool resuming) const;
  bool diskFull() const;
  // Whether a commit was made since the last sync.
  bool syncNeeded() const EXCLUDES(sync_mutex_);
  // Commits so far.
  std::uint64_t commitCount() const { return commits_.load(); }
  // Returns once every commit made before the call is on stable storage.
  Status sync() EXCLUDES(sync_mutex_);

 private:
  explicit ReplicaDb(sqlite3* db);
  static Result<std::unique_ptr<ReplicaDb>> openOnce(const std::filesystem::path& file,
                                                     const std::function<Status(ReplicaDb&)>& settle);
  // The log's file, its page size and its reserve, and the sync of the log and of the folder.
  Status holdLog(const std::filesystem::path& file) REQUIRES(mutex_);

  // The write-ahead log is copied into the database file (a checkpoint, with a sync of each) by a
  // thread of its own once commits pause, not by whichever request's commit crossed SQLite's
  // limit. Only a log grown far beyond that, in a burst with no pause, is copied by the commit.
  static int walCommitted(void* self, sqlite3* db, const char* name, int pages);
  void checkpoint(const char* why) REQUIRES(mutex_);
  void checkpointWhenQuiet(std::stop_token stop) EXCLUDES(mutex_, checkpoint_mutex_);

  mutable Mutex mutex_;
  sqlite3* db_;
  int checkpointFailure_ GUARDED_BY(mutex_) = SQLITE_OK;  // the last checkpoint's, while they fail alike
  std::unique_ptr<StatementCache> statements_;  // of db_

  Mutex checkpoint_mutex_;
  CondVar checkpoint_due_;
  bool checkpoint_wanted_ GUARDED_BY(checkpoint_mutex_) = false;
  std::chrono::steady_clock::time_point last_commit_ GUARDED_BY(checkpoint_mutex_);
  // Commits so far (counted by walCommitted), and how many of them a sync covered.
  std::atomic<std::uint64_t> commits_{0};
  mutable Mutex sync_mutex_;
  std::uint64_t synced_ GUARDED_BY(sync_mutex_) = 0;
  int wal_ = -1;  // the write-ahead log, to sync it
  // Frames in the log after the last commit (SQLite writes it from the start after a checkpoint).
  std::atomic<int> walFrames_{0};
  std::int64_t pageSize_ = 4096;
  std::filesystem::path folder_;  // where the replica lives, for its disk's free space

  std::jthread checkpointer_;  // last: stops first
};

}  // namespace korvane::daemon::store
