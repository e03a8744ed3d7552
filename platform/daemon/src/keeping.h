// Keeping: what stays on this device -- pins (a pinned folder is kept whole: every file below it,
// also files that arrive later, is downloaded in the background and never evicted), freeing the
// downloaded content of saved closed files, and each item's state as the extended attributes
// user.korvane.state, user.korvane.pinned and user.korvane.error show it.
//
// Background downloads run a few at a time, only while no download a user waits for is under
// way, and not while the domain is in its error state or disconnected.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "activity.h"
#include "change_sync.h"
#include "content_cache.h"
#include "control.h"
#include "error_state.h"
#include "read_side.h"
#include "replica.h"
#include "thread_safety.h"
#include "working_copies.h"

namespace korvane::daemon {

inline constexpr std::string_view kStateAttribute = "user.korvane.state";
inline constexpr std::string_view kPinnedAttribute = "user.korvane.pinned";
inline constexpr std::string_view kErrorAttribute = "user.korvane.error";
// A folder's: "1" while it is marked to keep everything below it on this device only. Set through
// LocalChanges::markLocalOnly: "1" marks (refused with EEXIST while the broker has something of
// it), "remove-from-cloud" marks and deletes that on the broker, "0" or a removal takes the mark.
inline constexpr std::string_view kLocalOnlyAttribute = "user.korvane.local-only";
inline constexpr std::string_view kRemoveFromCloud = "remove-from-cloud";

class Keeping {
 public:
  static constexpr int kBackgroundDownloads = 4;  // at once: no more than the sender's workers

  // The cache is reached through the working copies, which drop its files under their lock.
  Keeping(Replica& replica, const ContentCache& /*cache*/, WorkingCopies& copies, ReadSide& reads,
          DomainErrorState& errors, DomainActivity& activity, ChangeSync& sync, bool disconnected)
      : replica_(replica),
        copies_(copies),
        reads_(reads),
        errors_(errors),
        activity_(activity),
        sync_(sync),
        disconnected_(disconnected) {}
  ~Keeping() { stop(); }
  Keeping(const Keeping&) = delete;
  Keeping& operator=(const Keeping&) = delete;

  void start();
  // Stops the background downloads (idempotent); what is half fetched is fetched again later.
  void stop();
  // Something may need fetching: a pin, a change from the broker, the end of an error state.
  void kick() EXCLUDES(mutex_);

  // Pins, unpins or frees the items at `paths` (relative to the domain's root); the paths skipped
  // (free: bytes not yet sent, or open). ENOENT for a path the domain does not have.
  Result<std::vector<std::string>> keep(control::KeepAction action, const std::vector<std::string>& paths);

  // One of: cloud, local, pinned, downloading, sending, pending, conflict, error, local-only.
  std::expected<std::string, int> state(std::uint64_t inode) const;
  std::expected<std::string, int> attribute(std::uint64_t inode, const std::string& name) const;
  std::expected<std::vector<std::string>, int> attributeNames(std::uint64_t inode) const;
  // Only user.korvane.pinned can be set ("1" pins, "0" unpins) or removed (unpins).
  int setAttribute(std::uint64_t inode, const std::string& name, const std::optional<std::string>& value);

  // Pinned paths, relative to the domain's root.
  std::vector<std::string> pinnedPaths() const;

 private:
  std::expected<std::uint64_t, int> resolve(const std::string& path);
  // 0 when the replica has the item; ENOENT when it has not, EIO when that cannot be read.
  int itemErrno(std::uint64_t inode) const;
  // Drops the downloaded content of the saved, closed files at and below `inode`; the paths of
  // those that keep it.
  std::vector<std::string> free(std::uint64_t inode);
  void run(std::stop_token stop);
  // Waits for the listing of `folder`; false when it failed.
  bool listed(std::uint64_t folder);
  // Files below pins not on this device, and pinned folders not listed yet.
  void wanted(std::vector<std::uint64_t>& files, std::vector<std::uint64_t>& folders) const;

  Replica& replica_;
  WorkingCopies& copies_;
  ReadSide& reads_;
  DomainErrorState& errors_;
  DomainActivity& activity_;
  ChangeSync& sync_;
  const bool disconnected_;

  Mutex mutex_;
  CondVar wake_;
  bool kicked_ GUARDED_BY(mutex_) = false;
  std::jthread thread_;
};

}  // namespace korvane::daemon
