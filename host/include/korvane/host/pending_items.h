// How much of a domain is still waiting to be synchronised: the pending set read page by page until
// the first page that reports any item.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "korvane/platform.h"

namespace korvane {

// Counts the items of a pending-set enumeration. After each page it either completes with the
// count (something was counted, or there is no next page) or asks the enumerator for the next
// page. The completion runs exactly once, with the count or with the platform's error.
// The platform delivers the callbacks of one enumeration one after another.
class PendingDriveObserver final : public EnumerationObserver,
                                   public std::enable_shared_from_this<PendingDriveObserver> {
 public:
  using Completion = std::function<void(Result<std::int64_t>)>;

  PendingDriveObserver(std::shared_ptr<Enumerator> enumerator, Completion completion);

  void didEnumerateItems(std::vector<ItemPtr> items) override;
  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override;
  void finishEnumeratingWithError(Error error) override;

  std::int64_t count() const { return count_.load(); }

 private:
  void complete(Result<std::int64_t> result);

  const std::shared_ptr<Enumerator> enumerator_;
  Completion completion_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<bool> completed_{false};
};

// 0 exactly when the pending set is empty; otherwise the number of items reported up to and
// including the first page that had any. The enumerator is invalidated on every path. Blocks.
Result<std::int64_t> pendingDriveItems(DomainManager& manager);

}  // namespace korvane
