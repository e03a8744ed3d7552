/*
 * Counts pending items page by page until a page brings some or none is left, so a count above
 * zero may leave out later pages. pendingDriveItems starts the walk and blocks on a future; the
 * observer requests each further page itself and delivers the outcome through a shared promise.
 */
#include "korvane/host/pending_items.h"

#include <future>

namespace korvane {

PendingDriveObserver::PendingDriveObserver(std::shared_ptr<Enumerator> enumerator, Completion completion)
    : enumerator_(std::move(enumerator)), completion_(std::move(completion)) {}

void PendingDriveObserver::didEnumerateItems(std::vector<ItemPtr> items) {
  count_.fetch_add(static_cast<std::int64_t>(items.size()));
}

void PendingDriveObserver::finishEnumeratingUpToPage(std::optional<Page> nextPage) {
  const std::int64_t counted = count_.load();
  // Pages of 0, 3 and 4 items give 3: the empty page leads on to the next, and the last is not
  // requested.
  if (counted > 0 || !nextPage) return complete(counted);
  enumerator_->enumerateItems(shared_from_this(), std::move(*nextPage));
}

void PendingDriveObserver::finishEnumeratingWithError(Error error) { complete(fail(std::move(error))); }

void PendingDriveObserver::complete(Result<std::int64_t> result) {
  // Lets only the first outcome through; setting the promise twice would throw.
  if (completed_.exchange(true)) return;
  auto completion = std::move(completion_);
  completion(std::move(result));
}

Result<std::int64_t> pendingDriveItems(DomainManager& manager) {
  auto enumerator = manager.enumeratorForPendingItems();
  if (!enumerator) return fail(Error::fileProvider(fp::kNoSuchItem));
  auto promise = std::make_shared<std::promise<Result<std::int64_t>>>();
  auto future = promise->get_future();
  auto observer = std::make_shared<PendingDriveObserver>(
      enumerator, [promise](Result<std::int64_t> result) { promise->set_value(std::move(result)); });
  enumerator->enumerateItems(observer, kInitialPageSortedByName);
  auto result = future.get();
  observer.reset();
  enumerator->invalidate();
  return result;
}

}  // namespace korvane
