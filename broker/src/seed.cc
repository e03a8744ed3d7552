// Importing a local folder tree into a store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "store.h"

namespace korvane::broker {
namespace {

// Items per transaction; each batch flushes its content files once, not file by file.
constexpr int kBatch = 500;

// Status 400 puts the fault on the folder being imported; failures of the store's own files or
// catalog answer 500.
Failure unreadable(const std::filesystem::path& path, const std::string& why) {
  return Failure{400, "cannot read " + path.string() + ": " + why};
}

// Holds the flag up for its own lifetime, so every early return lowers it again.
struct ScanningFlag {
  explicit ScanningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~ScanningFlag() { flag_ = false; }
  std::atomic<bool>& flag_;
};

}  // namespace

// Imports in batches, each its own transaction. A failure rolls back only the open one: batches
// already committed stay, and a second run passes over their files and goes on into their folders.
std::expected<void, Failure> Store::seed(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(Failure{400, "seed folder " + folder.string() + " is not a folder"});
  }
  if (::access(folder.c_str(), R_OK | X_OK) != 0) {
    return std::unexpected(unreadable(folder, std::strerror(errno)));
  }
  // Declared before the lock, so the flag is up while waiting for the mutex and goes down only
  // after the mutex is released.
  ScanningFlag scanning(scanning_);
  std::lock_guard lock(mutex_);
  db_.exec("BEGIN IMMEDIATE");
  int batch = 0;
  if (auto ok = seed_folder_locked(folder, "root", batch); !ok) {
    db_.clear_error();
    db_.exec("ROLLBACK");
    db_.clear_error();
    return ok;
  }
  // Content must be on disk before the commit; otherwise a crash could leave catalog rows whose
  // files are missing.
  if (auto synced = files_.sync_all(); !synced) {
    db_.exec("ROLLBACK");
    db_.clear_error();
    return std::unexpected(Failure{500, synced.error()});
  }
  trim_log_locked(head_locked().head);
  return commit_locked();
}

// REQUIRES: mutex_ is held and a transaction is open. On success one is open again, though not
// always the same one, and the caller commits it. `batch` is shared by all levels of the
// recursion.
std::expected<void, Failure> Store::seed_folder_locked(const std::filesystem::path& folder,
                                                       const std::string& parent, int& batch) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // The listing is read to its end first, so no directory handle stays open during the recursion,
  // and sorting makes the import order independent of the file system.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return std::unexpected(unreadable(folder, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!valid_name(name)) continue;  // not representable as an item name
    const auto type = entry.symlink_status(ec).type();
    if (ec) return std::unexpected(unreadable(entry.path(), ec.message()));
    // Links and special files are not followed: the import copies only what lies in the tree.
    if (type != std::filesystem::file_type::directory &&
        type != std::filesystem::file_type::regular) {
      continue;
    }
    // The statement must be finished before a batch commits, so it lives only in here.
    const auto present = [&]() -> std::optional<std::pair<std::string, std::string>> {
      auto existing = db_.prepare("SELECT id, kind FROM items WHERE parent = ?1 AND name = ?2");
      existing.bind(1, parent).bind(2, name);
      if (!existing.step()) return std::nullopt;
      return std::pair(existing.text(0), existing.text(1));
    }();

    if (type == std::filesystem::file_type::directory) {
      std::string id;
      if (present) {
        // The name belongs to a file in the store, so the folder is left out with everything below
        // it.
        if (present->second != "folder") continue;
        id = present->first;
      } else {
        auto created = insert_item_locked(parent, name, true, nullptr);
        if (!created) return std::unexpected(created.error());
        id = created->id;
        ++batch;
      }
      if (auto ok = seed_folder_locked(entry.path(), id, batch); !ok) return ok;
    } else {
      if (present) continue;
      // O_NOFOLLOW covers an entry replaced by a link since its type was read: the open fails
      // instead of following it.
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return std::unexpected(unreadable(entry.path(), std::strerror(errno)));
      auto upload = files_.begin_upload();
      if (!upload) {
        ::close(fd);
        return std::unexpected(Failure{500, upload.error()});
      }
      std::vector<char> buffer(1 << 20);
      bool ok = true;
      int read_errno = 0;
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Kept at once, as the close below may change errno.
        if (n < 0) read_errno = errno;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        if (!upload->write(buffer.data(), static_cast<std::size_t>(n))) {
          read_errno = EIO;
          ok = false;
          break;
        }
      }
      ::close(fd);
      if (!ok) return std::unexpected(unreadable(entry.path(), std::strerror(read_errno)));
      // The false here and in publish goes with the batching: sync_all does the flush before the
      // commit.
      if (auto finished = upload->finish(false); !finished) {
        return std::unexpected(Failure{500, finished.error()});
      }
      if (auto published = files_.publish(*upload, false); !published) {
        return std::unexpected(Failure{500, published.error()});
      }
      // The bytes for this hash have just been stored anew, so an earlier damage mark no longer
      // holds.
      damaged_content_.erase(upload->sha256());
      auto created = insert_item_locked(parent, name, false, &*upload);
      if (!created) return std::unexpected(created.error());
      ++batch;
    }
    // With 499 items counted, the next new file or folder makes 500 and commits, even deep inside
    // the tree. Its parent folders were inserted earlier, so they are in the same batch or one
    // already committed.
    if (batch >= kBatch) {
      if (auto synced = files_.sync_all(); !synced) return std::unexpected(Failure{500, synced.error()});
      trim_log_locked(head_locked().head);
      if (auto committed = commit_locked(); !committed) return committed;
      db_.exec("BEGIN IMMEDIATE");
      batch = 0;
    }
  }
  // Picks up a catalog error that the statements above did not return themselves, such as one from
  // the name lookup.
  if (db_.error()) return std::unexpected(Failure{500, "catalog error: " + *db_.error()});
  return {};
}

}  // namespace korvane::broker
