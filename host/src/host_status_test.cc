// status: the paths through the first and the second pass.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/host_testing/hooked_platform.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using Call = MemoryPlatform::Call;
using nlohmann::json;

// Body of a complete catalogue answer in which only confirmed varies. The other fields are needed
// too: the Failures test sends confirmed alone and gets the decoding error 4865.
std::string catalog(bool confirmed) {
  return std::string(R"({"confirmed":)") + (confirmed ? "true" : "false") + R"(,"scanning":false,"retryAfter":5})";
}

// Puts all items on a single page. A count of 0 gives one empty page, not an empty list of pages.
std::vector<std::vector<ItemIdentifier>> pendingPages(int count) {
  std::vector<ItemIdentifier> items;
  for (int i = 0; i < count; ++i) items.push_back({std::string("item").append(std::to_string(i))});
  return {items};
}

// memory_ holds the state and counts the calls; platform_ wraps it, so a test can replace single
// calls by hooks. Runs go through platform_, while set-up and call counts use memory_ directly.
class host_Status : public ::testing::Test {
 protected:
  host_Status() : memory_(scratch_.path()), platform_(memory_) {
    testing::storeConnection(memory_, account_, broker_.port());
    memory_.putDomain({key(), "Domain"});
  }
  std::string key() const { return account_.key(); }
  json object(bool enabled, std::int64_t pending, const char* state, bool confirmed) const {
    return {{"accountKey", key()}, {"enabled", enabled}, {"pending", pending}, {"state", state}, {"catalogConfirmed", confirmed}};
  }

  // Each of the first three members builds on the one before it, so their order must stay.
  testing::ScratchFolder scratch_;
  MemoryPlatform memory_;
  testing::HookedPlatform platform_;
  testing::BrokerStandIn broker_;
  testing::TestAccount account_;
};

TEST_F(host_Status, ReportsBothPasses) {
  struct Case {
    const char* name;
    int firstPending;
    bool firstConfirmed;
    int secondPending;
    bool secondConfirmed;
    json want;
    int wantStabilisations;
  };
  // The second pass runs only if the first found nothing pending and a confirmed catalogue. It can
  // change the state but not the reported numbers: with 2 items pending after the wait, the answer
  // still says pending 0 and catalogConfirmed true, yet its state is "pending".
  const Case cases[] = {
      {"settled", 0, true, 0, true, object(true, 0, "saved", true), 1},
      {"3 pending, confirmed: no wait", 3, true, 0, true, object(true, 3, "pending", true), 0},
      {"0 pending, unconfirmed: no wait", 0, false, 0, true, object(true, 0, "pending", false), 0},
      {"2 pending after the wait", 0, true, 2, true, object(true, 0, "pending", true), 1},
      {"unconfirmed after the wait", 0, true, 0, false, object(true, 0, "pending", true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.setPendingPages(key(), pendingPages(c.firstPending));
    broker_.answerOnce("/catalog-status", {200, catalog(c.firstConfirmed)});
    // Queued for every case, although two of them stop after the first pass; the leftover is
    // dropped at the end of the round so that it cannot answer the next case's first request.
    broker_.answerOnce("/catalog-status", {200, catalog(c.secondConfirmed)});
    int stabilisations = 0;
    platform_.hooks.waitForStabilization = [&]() -> Status {
      ++stabilisations;
      // Changing the pending set inside the wait keeps the first pass on the old pages and gives
      // the second pass the new ones.
      memory_.setPendingPages(key(), pendingPages(c.secondPending));
      return {};
    };
    const int requestsBefore = broker_.requests("/catalog-status");
    auto run = testing::runHost(platform_, {"status", key()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), c.want);
    EXPECT_EQ(stabilisations, c.wantStabilisations);
    // One request belongs to the first pass and one more to each wait, so a settled first pass
    // makes two.
    EXPECT_EQ(broker_.requests("/catalog-status") - requestsBefore, 1 + c.wantStabilisations);
    broker_.dropQueuedAnswers("/catalog-status");
  }
}

TEST_F(host_Status, InactiveDomainAsksNeitherBrokerNorPendingSet) {
  // Either condition alone makes the domain inactive: switched off by the user, or enabled but
  // disconnected.
  for (const auto& [enabled, disconnected] : {std::pair{false, false}, std::pair{true, true}}) {
    Domain domain{key(), "Domain"};
    domain.userEnabled = enabled;
    domain.disconnected = disconnected;
    memory_.putDomain(domain);
    auto run = testing::runHost(platform_, {"status", key()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The 1 is not a count, since the pending set is not enumerated at all here; an inactive
    // domain simply reports one pending item.
    EXPECT_EQ(json::parse(run.out), object(false, 1, "pending", false));
  }
  EXPECT_EQ(broker_.requests("/catalog-status"), 0);
  EXPECT_EQ(memory_.callCount(Call::kPendingEnumeration), 0);
}

TEST_F(host_Status, Failures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantErr;
  };
  const Case cases[] = {
      {"own domain not listed",
       [&] {
         platform_.domainsHook = []() -> Result<std::vector<Domain>> { return std::vector<Domain>{{"other", "O"}}; };
       },
       testing::errorLine("NSFileProviderErrorDomain", -1005)},
      {"listing fails", [&] { memory_.failNext(Call::kDomains, Error::cocoa(cocoa::kFileReadUnknown)); },
       testing::errorLine("NSCocoaErrorDomain", 256)},
      {"pending count fails", [&] { memory_.failNext(Call::kPendingEnumeration, Error::fileProvider(fp::kServerUnreachable)); },
       testing::errorLine("NSFileProviderErrorDomain", -1004)},
      {"broker error status", [&] { broker_.answerOnce("/catalog-status", {503, "{}"}); },
       testing::errorLine("NSFileProviderErrorDomain", -1004)},
      {"broker answer undecodable", [&] { broker_.answerOnce("/catalog-status", {200, R"({"confirmed":true})"}); },
       testing::errorLine("NSCocoaErrorDomain", 4865)},
      {"stabilisation fails",
       [&] { platform_.hooks.waitForStabilization = [] { return Status(fail(Error::userCancelled())); }; },
       testing::errorLine("NSCocoaErrorDomain", 3072)},
      {"second catalogue request fails",
       [&] {
         // The confirmed first answer is needed to get past the wait to the second request. Its
         // 401 gives -1000, whereas the 503 above gives -1004.
         broker_.answerOnce("/catalog-status", {200, catalog(true)});
         broker_.answerOnce("/catalog-status", {401, "{}"});
       },
       testing::errorLine("NSFileProviderErrorDomain", -1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto run = testing::runHost(platform_, {"status", key()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.wantErr);
    // Hooks and queued answers outlast a run, so they are cleared before the next case arranges
    // its own failure.
    platform_.hooks = {};
    platform_.domainsHook = nullptr;
    broker_.dropQueuedAnswers("/catalog-status");
  }
}

}  // namespace
}  // namespace korvane
