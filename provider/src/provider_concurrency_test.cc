// Many operations and enumerations at once, from several threads, some cancelled while they run:
// every completion and observer is called exactly once and no file of an operation is left over.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <thread>

#include "korvane/provider/drive_enumerator.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::PlainItem;
using testing::Recorder;

class provider_concurrency : public testing::ProviderTest {};

// A cancelled operation may report either of two errors, so both are accepted.
bool isCancellation(const Error& error) { return error == Error::userCancelled() || error.isTaskCancellation(); }

// Four threads run six rounds each, and a round starts four operations and three enumerator calls
// without waiting for any of them. Outcomes are gathered in recorders and observers and judged
// only after everything has ended.
TEST_F(provider_concurrency, ManyOperationsAtOnceEachEndExactlyOnce) {
  const std::string content(64 * 1024, 'k');
  const DriveRecord record = testing::fileRecord("doc", content);
  serveFile(record, content);
  broker_.on("GET", "/list", [](const BrokerRequest&) {
    return testing::json({{"items", {testing::recordJSON(testing::fileRecord("a", ""))}}, {"nextOffset", 1}});
  });
  broker_.on("GET", "/changes", [](const BrokerRequest&) {
    return testing::json({{"anchor", "sc2:2"}, {"updated", nlohmann::json::array()}, {"deleted", {"x"}}});
  });
  broker_.on("GET", "/anchor", [](const BrokerRequest&) { return testing::json({{"anchor", "sc2:2"}}); });
  broker_.on("PUT", "/create", [record](const BrokerRequest&) {
    return testing::json({{"confirmed", true}, {"item", testing::recordJSON(record)}});
  });
  broker_.on("DELETE", "/item", [](const BrokerRequest&) { return BrokerReply{200, ""}; });
  const auto contentFile = folders_.root() / "upload";
  ASSERT_TRUE(writeFileAtomically(contentFile, "upload"));

  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  using Lookup = Recorder<ItemPtr, std::optional<Error>>;
  using Fetch = Recorder<std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>>;
  using Write = Recorder<ItemPtr, ItemFields, bool, std::optional<Error>>;
  using Delete = Recorder<std::optional<Error>>;
  using Anchor = Recorder<std::optional<SyncAnchor>>;
  // Guards the vectors below while the threads append to them. The checks at the end read them
  // without it, because the threads have been joined by then.
  std::mutex mutex;
  std::vector<Lookup> lookups;
  std::vector<Fetch> fetches;
  std::vector<Write> writes;
  std::vector<Delete> deletions;
  std::vector<Anchor> anchors;
  std::vector<std::shared_ptr<testing::RecordingEnumerationObserver>> pages;
  std::vector<std::shared_ptr<testing::RecordingChangeObserver>> batches;
  std::vector<std::shared_ptr<Progress>> progresses;

  // One enumerator serves all four threads, so their enumerations compete for the one task that
  // invalidate() reaches.
  auto enumerator = *extension_.enumeratorForContainer(kRootContainerItemIdentifier);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The handlers may be called after the recorders were copied into the shared vectors, so
        // the checks rely on a copy seeing what the original's handler records.
        Lookup lookup;
        Fetch fetch;
        Write write;
        Delete deletion;
        Anchor anchor;
        auto page = std::make_shared<testing::RecordingEnumerationObserver>();
        auto batch = std::make_shared<testing::RecordingChangeObserver>();
        std::vector<std::shared_ptr<Progress>> started = {
            extension_.itemForIdentifier(ItemIdentifier{"doc"}, lookup.handler()),
            extension_.fetchContents(ItemIdentifier{"doc"}, std::nullopt, fetch.handler()),
            extension_.createItem(std::make_shared<PlainItem>(ItemIdentifier{"n"}, kRootContainerItemIdentifier,
                                                              std::string("n").append(std::to_string(t))),
                                  field::kContents, contentFile, write.handler()),
            extension_.deleteItem(ItemIdentifier{"doc"}, ItemVersion{"r1", "m1"}, deletion.handler()),
        };
        enumerator->enumerateItems(page, "");
        enumerator->enumerateChanges(batch, "sc2:1");
        enumerator->currentSyncAnchor(anchor.handler());
        // Cancels two of the six rounds in each thread: thread 0 in rounds 0 and 3, thread 1 in
        // rounds 2 and 5. The enumeration that invalidate() hits may belong to another thread, so
        // pages and batches are checked for a single finish and not for their outcome.
        if ((round + t) % 3 == 0) {
          enumerator->invalidate();
          for (auto& progress : started) progress->cancel();
        }
        std::lock_guard lock(mutex);
        lookups.push_back(lookup);
        fetches.push_back(fetch);
        writes.push_back(write);
        deletions.push_back(deletion);
        anchors.push_back(anchor);
        pages.push_back(page);
        batches.push_back(batch);
        for (auto& progress : started) progresses.push_back(progress);
      }
    });
  }
  // Destroying a jthread joins it. This has to come before waitForTasks(), since a running thread
  // could still start new tasks.
  threads.clear();
  waitForTasks();

  constexpr std::size_t kEach = kThreads * kRounds;
  ASSERT_EQ(lookups.size(), kEach);
  for (const auto& r : lookups) EXPECT_EQ(r.calls(), 1u);
  for (const auto& r : writes) EXPECT_EQ(r.calls(), 1u);
  for (const auto& r : deletions) EXPECT_EQ(r.calls(), 1u);
  for (const auto& r : anchors) EXPECT_EQ(r.calls(), 1u);
  // Downloads and uploads count bytes; every operation ends complete whatever its total.
  for (const auto& p : progresses) {
    EXPECT_TRUE(p->isFinished());
    EXPECT_EQ(p->completedUnitCount(), p->totalUnitCount());
  }
  for (const auto& o : pages) EXPECT_EQ(o->finishes, 1);
  for (const auto& o : batches) EXPECT_EQ(o->finishes, 1);

  std::size_t delivered = 0;
  for (const auto& r : fetches) {
    ASSERT_EQ(r.calls(), 1u);
    const auto call = r.wait();
    ASSERT_TRUE(call);
    const auto& [file, item, error] = *call;
    // Cancellation is the one error a fetch may end with. A cancel that arrives too late leaves a
    // normal delivery, so the number delivered varies from run to run.
    if (error) {
      EXPECT_TRUE(isCancellation(*error)) << error->describe();
      continue;
    }
    ++delivered;
    ASSERT_TRUE(file);
    EXPECT_EQ(fileSize(*file).value_or(-1), static_cast<std::int64_t>(content.size()));
  }
  // At most 8 of the 24 fetches are cancelled, which leaves at least 16 to deliver; the bound of
  // 12 is looser than that.
  EXPECT_GE(delivered, kEach / 2);
  // Equality checks both directions: an extra file would mean a cancelled fetch left one behind, a
  // missing one that two deliveries shared a path or that a delivered file was removed.
  EXPECT_EQ(leftoverFiles().size(), delivered) << "only handed-over files remain";
}

}  // namespace
}  // namespace korvane::provider
