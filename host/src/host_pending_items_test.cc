/*
 * Checks that pendingDriveItems walks the pending items page by page, stops after the first page
 * that has any, and returns that page's count. It must also invalidate the enumerator once,
 * whether the walk succeeds or fails. One group of tests runs against MemoryPlatform with prepared
 * pages. The other uses a hand-written enumerator that can split a page into several batches and
 * fail on a chosen page.
 */
#include <gtest/gtest.h>

#include "korvane/host/pending_items.h"
#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

// Numbers the identifiers from 0 behind the prefix, so items(2, "x") gives x0 and x1. A count of 0
// gives an empty page.
std::vector<ItemIdentifier> items(int count, const std::string& prefix) {
  std::vector<ItemIdentifier> out;
  for (int i = 0; i < count; ++i) out.push_back({prefix + std::to_string(i)});
  return out;
}

class host_PendingItems : public ::testing::Test {
 protected:
  // The domain is put in place first because the tests set its pages and ask for its manager under
  // the same identifier "d".
  host_PendingItems() : platform_(scratch_.path()) { platform_.putDomain({"d", "D"}); }
  std::shared_ptr<DomainManager> manager() { return platform_.managerForDomain({"d", "D"}); }

  testing::ScratchFolder scratch_;
  MemoryPlatform platform_;
};

TEST_F(host_PendingItems, CountsUpToTheFirstPageWithItems) {
  struct Case {
    const char* name;
    std::vector<int> pageSizes;
    std::int64_t want;
    int wantPagesRead;
  };
  // With pages of 0, 3 and 5 items the first is skipped, the second gives 3, and the third is
  // never read. So the result is not a total: 100 means the first filled page held 100. Even
  // without pages one enumeration call is made.
  const Case cases[] = {
      {"no pages", {}, 0, 1},
      {"one empty page", {0}, 0, 1},
      {"empty, then 3, then more", {0, 3, 5}, 3, 2},
      {"100 first", {100, 7}, 100, 1},
      {"two empty pages, then 1", {0, 0, 1}, 1, 3},
      {"all empty", {0, 0, 0}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ItemIdentifier>> pages;
    for (std::size_t i = 0; i < c.pageSizes.size(); ++i) pages.push_back(items(c.pageSizes[i], std::string("p").append(std::to_string(i))));
    platform_.setPendingPages("d", pages);
    // The platform outlives each case and its counters keep growing, so the checks below use
    // differences.
    const int before = platform_.callCount(MemoryPlatform::Call::kPendingEnumeration);
    const int invalidatedBefore = platform_.invalidatedPendingEnumerators("d");
    auto count = pendingDriveItems(*manager());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, c.want);
    EXPECT_EQ(platform_.callCount(MemoryPlatform::Call::kPendingEnumeration) - before, c.wantPagesRead);
    EXPECT_EQ(platform_.invalidatedPendingEnumerators("d") - invalidatedBefore, 1);
  }
}

TEST_F(host_PendingItems, PlatformErrorIsReturnedAndTheEnumeratorStillInvalidated) {
  // The first page is empty and the failure strikes the first enumeration call. The error must
  // come back instead of a count of 0.
  platform_.setPendingPages("d", {{}, items(2, "x")});
  const Error failure = Error::fileProvider(fp::kServerUnreachable);
  platform_.failNext(MemoryPlatform::Call::kPendingEnumeration, failure);
  auto count = pendingDriveItems(*manager());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), failure);
  EXPECT_EQ(platform_.invalidatedPendingEnumerators("d"), 1);
}

// Delivers each page in several didEnumerateItems calls, and can fail on a chosen page.
class ChunkedEnumerator final : public Enumerator {
 public:
  // A failingPage of -1 never matches a page index, so the enumerator then doesn't fail.
  ChunkedEnumerator(std::vector<std::vector<int>> pages, int failingPage)
      : pages_(std::move(pages)), failing_page_(failingPage) {}
  void invalidate() override { ++invalidated; }
  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    // Page tokens are the page index written in decimal, apart from the initial token, which
    // stands for index 0. This must match the token handed out at the end of the method.
    const int index = page == kInitialPageSortedByName ? 0 : std::stoi(page);
    ++pagesRead;
    if (index == failing_page_) return observer->finishEnumeratingWithError(Error::fileProvider(fp::kNoSuchItem));
    for (int chunk : pages_[static_cast<std::size_t>(index)]) {
      // The entries are default-constructed and carry no item, so only the size of a batch is of
      // use to the observer.
      std::vector<ItemPtr> batch(static_cast<std::size_t>(chunk));
      observer->didEnumerateItems(std::move(batch));
    }
    // The last page passes no next token, which ends the walk. For three pages, index 1 hands out
    // "2" and index 2 hands out nothing.
    const bool more = static_cast<std::size_t>(index) + 1 < pages_.size();
    observer->finishEnumeratingUpToPage(more ? std::optional<Page>(std::to_string(index + 1)) : std::nullopt);
  }
  int invalidated = 0;
  int pagesRead = 0;

 private:
  std::vector<std::vector<int>> pages_;
  int failing_page_;
};

class ChunkedManager final : public DomainManager {
 public:
  explicit ChunkedManager(std::shared_ptr<ChunkedEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}
  Status signalEnumerator(const ItemIdentifier&) override { return {}; }
  Status signalErrorResolved(const Error&) override { return {}; }
  Status waitForStabilization() override { return {}; }
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier&) override { return std::nullopt; }
  // Hands out the same enumerator on every call. The test holds it too and reads its counters
  // after the count is done.
  std::shared_ptr<Enumerator> enumeratorForPendingItems() override { return enumerator_; }
  Result<std::filesystem::path> temporaryDirectory() override { return std::filesystem::path("/tmp"); }

 private:
  std::shared_ptr<ChunkedEnumerator> enumerator_;
};

TEST(host_PendingItemsChunked, SeveralBatchesOfOnePageAddUp) {
  // Page 0 brings two empty batches, page 1 brings 2 + 0 + 3 = 5, and page 2 is never requested.
  // Stopping at the first filled batch would give 2.
  auto enumerator = std::make_shared<ChunkedEnumerator>(std::vector<std::vector<int>>{{0, 0}, {2, 0, 3}, {4}}, -1);
  ChunkedManager manager(enumerator);
  auto count = pendingDriveItems(manager);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 5);
  EXPECT_EQ(enumerator->pagesRead, 2);
  EXPECT_EQ(enumerator->invalidated, 1);
}

TEST(host_PendingItemsChunked, ErrorOnALaterPageIsReturned) {
  // Page 0 is empty, so the walk goes on to page 1, which fails. The 3 items of page 2 must not be
  // reached.
  auto enumerator = std::make_shared<ChunkedEnumerator>(std::vector<std::vector<int>>{{0}, {0}, {3}}, 1);
  ChunkedManager manager(enumerator);
  auto count = pendingDriveItems(manager);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  EXPECT_EQ(enumerator->invalidated, 1);
}

}  // namespace
}  // namespace korvane
