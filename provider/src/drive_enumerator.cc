#include "korvane/provider/drive_enumerator.h"

#include <utility>
#include <vector>

#include "korvane/provider/tasks.h"
#include "korvane/provider_item.h"
#include "korvane/records.h"
#include "page_tokens.h"

namespace korvane::provider {

namespace {

// Reads `path` and decodes the answer as R; read and decoding errors pass unchanged.
template <class R>
Result<R> readRecord(const DriveEnumerator::Read& read, std::string_view path, const Query& query,
                     std::stop_token stop) {
  auto body = read(path, query, std::move(stop));
  if (!body) return fail(std::move(body.error()));
  return decode<R>(*body);
}

// A page's items are made in one allocation that every item handed out shares, instead of one
// each: the page's memory goes when the last of its items does.
std::vector<ItemPtr> itemsOf(std::vector<DriveRecord> records) {
  auto page = std::make_shared<std::vector<DriveProviderItem>>();
  page->reserve(records.size());
  for (auto& record : records) page->emplace_back(std::move(record));
  std::vector<ItemPtr> items;
  items.reserve(page->size());
  for (const auto& item : *page) items.emplace_back(page, &item);
  return items;
}

bool exceeds(std::size_t count, std::int64_t limit) { return count > static_cast<std::size_t>(limit); }

// One page of a folder listing; a token of the next offset, or nullopt after the last page.
void listFolder(const DriveEnumerator::Read& read, const std::string& container, EnumerationObserver& observer,
                std::int64_t offset, std::int64_t limit, std::stop_token stop) {
  auto page = readRecord<DrivePage>(read, "/list",
                                    Query{{"container", container},
                                          {"offset", std::to_string(offset)},
                                          {"limit", std::to_string(limit)}},
                                    std::move(stop));
  if (!page) return observer.finishEnumeratingWithError(std::move(page.error()));
  if (exceeds(page->items.size(), limit)) {
    return observer.finishEnumeratingWithError(Error::fileProvider(fp::kCannotSynchronize));
  }
  std::optional<Page> next;
  if (page->nextOffset) next = std::to_string(*page->nextOffset);
  observer.didEnumerateItems(itemsOf(std::move(page->items)));
  observer.finishEnumeratingUpToPage(std::move(next));
}

// One page of the working set, read from the change feed with every item included; the broker's
// anchor is the token of the next page.
void listWorkingSet(const DriveEnumerator::Read& read, EnumerationObserver& observer, const Page& token,
                    std::int64_t offset, std::int64_t limit, std::stop_token stop) {
  const std::string text = textOrEmpty(token);
  const std::string anchor = text.starts_with(kBrokerAnchorPrefix) ? text : std::string();
  // Numeric tokens come only from folder listings; this one is not ours.
  if (offset != 0) return observer.finishEnumeratingWithError(Error::fileProvider(fp::kPageExpired));
  auto changes = readRecord<DriveChanges>(read, "/changes",
                                          Query{{"container", std::string(kWorkingSetContainer)},
                                                {"anchor", anchor},
                                                {"includeAll", "1"},
                                                {"limit", std::to_string(limit)}},
                                          std::move(stop));
  if (!changes) return observer.finishEnumeratingWithError(std::move(changes.error()));
  if (exceeds(changes->updated.size(), limit)) {
    return observer.finishEnumeratingWithError(Error::fileProvider(fp::kCannotSynchronize));
  }
  std::optional<Page> next;
  if (changes->moreComing.value_or(false)) next = changes->anchor;
  observer.didEnumerateItems(itemsOf(std::move(changes->updated)));
  observer.finishEnumeratingUpToPage(std::move(next));
}

}  // namespace

DriveEnumerator::DriveEnumerator(DriveAPI api, std::string container)
    : DriveEnumerator(std::move(container), [api = std::move(api)](std::string_view path, const Query& query,
                                                                   std::stop_token stop) {
        return api.call(path, query, "GET", std::nullopt, std::move(stop));
      }) {}

DriveEnumerator::DriveEnumerator(std::string container, Read read)
    : container_(std::move(container)), read_(std::move(read)) {}

void DriveEnumerator::startEnumeration(std::function<void(std::stop_token)> body) {
  std::stop_source task = startTask(std::move(body));
  std::lock_guard lock(task_mutex_);
  task_ = std::move(task);  // the task replaced here keeps running
}

void DriveEnumerator::invalidate() {
  std::lock_guard lock(task_mutex_);
  if (task_) task_->request_stop();
}

// Tasks capture copies of the container and the reader, never `this`: the platform may drop the
// enumerator while they run.
void DriveEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) {
  startEnumeration([container = container_, read = read_, observer = std::move(observer),
                    page = std::move(page)](std::stop_token stop) {
    const std::int64_t limit = clampPageSize(observer->suggestedPageSize());
    const std::int64_t offset = pageOffset(page);
    if (container != kWorkingSetContainer) {
      listFolder(read, container, *observer, offset, limit, std::move(stop));
    } else {
      listWorkingSet(read, *observer, page, offset, limit, std::move(stop));
    }
  });
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) {
  startEnumeration([container = container_, read = read_, observer = std::move(observer),
                    anchor = std::move(anchor)](std::stop_token stop) {
    const std::int64_t limit = clampPageSize(observer->suggestedBatchSize());
    auto changes = readRecord<DriveChanges>(
        read, "/changes",
        Query{{"container", container}, {"anchor", textOrEmpty(anchor)}, {"limit", std::to_string(limit)}},
        std::move(stop));
    if (!changes) return observer->finishEnumeratingWithError(std::move(changes.error()));
    if (exceeds(changes->updated.size() + changes->deleted.size(), limit)) {
      return observer->finishEnumeratingWithError(Error::fileProvider(fp::kCannotSynchronize));
    }
    std::vector<ItemIdentifier> deleted;
    deleted.reserve(changes->deleted.size());
    for (const auto& id : changes->deleted) deleted.push_back(providerID(id));
    observer->didUpdateItems(itemsOf(std::move(changes->updated)));
    observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(changes->anchor),
                                                     changes->moreComing.value_or(false));
  });
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
  // Not kept in the task slot: invalidate() does not reach it.
  startTask([read = read_, completion = std::move(completion)](std::stop_token stop) {
    auto anchor = readRecord<DriveAnchor>(read, "/anchor", Query{}, std::move(stop));
    if (!anchor) return completion(std::nullopt);
    completion(std::move(anchor->anchor));
  });
}

}  // namespace korvane::provider
