// DriveEnumerator: lists one container page by page, answers its changes since a sync anchor, and
// the account's current anchor. The broker does the paging; the enumerator only turns page tokens
// and anchors into query values and the broker's answers back into tokens, and refuses answers
// larger than what it asked for.
//
// Page tokens are UTF-8 text: the next offset in decimal for a folder listing, the broker's anchor
// (which begins with "sc2:") for the working set. Any other token starts from the beginning. Sync
// anchors are the broker's anchor texts, unchanged.
//
// Thread-safe: the platform may call every method from any thread at any time. Each enumeration
// runs as a task of its own and calls its observer from that task.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvane/drive_api.h"
#include "korvane/platform.h"

namespace korvane::provider {

// Page and batch sizes asked for, whatever the observer suggests.
inline constexpr std::int64_t kDefaultPageSize = 100;
inline constexpr std::int64_t kMinimumPageSize = 1;
inline constexpr std::int64_t kMaximumPageSize = 100;

inline constexpr std::string_view kWorkingSetContainer = "workingSet";
inline constexpr std::string_view kBrokerAnchorPrefix = "sc2:";

class DriveEnumerator final : public Enumerator {
 public:
  // Yields the body of the broker's answer to GET `path` with `query`, or fails; a stop requested
  // on the token ends a request in flight with the user-cancelled error.
  using Read = std::function<Result<std::string>(std::string_view path, const Query& query, std::stop_token stop)>;

  // Reads through the broker client (`call` with GET and no body).
  DriveEnumerator(DriveAPI api, std::string container);
  // Reads through any source of broker answers.
  DriveEnumerator(std::string container, Read read);

  // The broker id of the enumerated container.
  const std::string& container() const { return container_; }

  // Cancels the enumeration started last, if any; earlier ones and anchor requests run on.
  void invalidate() override;
  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override;
  void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override;
  // Delivers the broker's current anchor, or nullopt on any failure (the error is not reported).
  void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override;

 private:
  // Starts `body` as a task and makes it the one invalidate() cancels.
  void startEnumeration(std::function<void(std::stop_token)> body);

  const std::string container_;
  const Read read_;
  std::mutex task_mutex_;
  std::optional<std::stop_source> task_;  // guarded by task_mutex_
};

}  // namespace korvane::provider
