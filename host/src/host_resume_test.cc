// resume and reconnect: health check, error resolution with retries, signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using Call = MemoryPlatform::Call;
using nlohmann::json;

// Reduces errors to their codes for short comparisons. On the way it checks that each one belongs
// to the File Provider domain and carries no extra user info, which the codes alone would hide.
std::vector<std::int64_t> codes(const std::vector<Error>& errors) {
  std::vector<std::int64_t> out;
  for (const auto& e : errors) {
    EXPECT_EQ(e.domain(), kFileProviderErrorDomain);
    EXPECT_TRUE(e.userInfo().empty());
    out.push_back(e.code());
  }
  return out;
}

class host_Resume : public ::testing::Test {
 protected:
  // The body uses broker_ and account_ although they are declared after platform_; that works
  // because all members exist before the body runs. Every test thus starts with a stored
  // connection and a listed domain.
  host_Resume() : platform_(scratch_.path()) {
    testing::storeConnection(platform_, account_, broker_.port());
    platform_.putDomain({key(), "Domain"});
  }
  std::string key() const { return account_.key(); }

  // Declared first because platform_ takes its path during initialization.
  testing::ScratchFolder scratch_;
  MemoryPlatform platform_;
  testing::BrokerStandIn broker_;
  testing::TestAccount account_;
};

TEST_F(host_Resume, ResolvesTheConditionsInOrderThenSignals) {
  struct Case {
    const char* word;
    std::vector<std::int64_t> wantResolved;
  };
  const Case cases[] = {
      {"reconnect", {fp::kNotAuthenticated, fp::kServerUnreachable}},
      {"resume", {fp::kNotAuthenticated, fp::kServerUnreachable, fp::kCannotSynchronize}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each command gets its own platform, so the resolved errors and signals of the first run
    // don't mix with those of the second.
    testing::ScratchFolder folder;
    MemoryPlatform platform(folder.path());
    testing::storeConnection(platform, account_, broker_.port());
    platform.putDomain({key(), "Domain"});
    auto run = testing::runHost(platform, {c.word, key()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Only these two keys: no location report follows.
    EXPECT_EQ(run.out, json({{"accountKey", key()}, {"resumed", true}}).dump());
    // The order matters as well as the set: "resume" adds kCannotSynchronize at the end, while
    // "reconnect" leaves it out.
    EXPECT_EQ(codes(platform.resolvedErrors(key())), c.wantResolved);
    EXPECT_EQ(platform.signalledContainers(key()), std::vector{kWorkingSetContainerItemIdentifier});
    EXPECT_EQ(broker_.lastAuthorization(), "Bearer " + account_.token);
  }
  // The broker is shared by both runs, so 2 means one health request for each command.
  EXPECT_EQ(broker_.requests("/health"), 2);
}

TEST_F(host_Resume, BrokerThatDoesNotConfirmStopsEverything) {
  // Plain pointers and numbers only: GCC 12 reports the strings of an aggregate case table as
  // "maybe uninitialized" (a false positive).
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* wantDomain;
    std::int64_t wantCode;
  };
  // A 401 and a health record that says false both end as -1000, while a 500 counts as the server
  // being unreachable, -1004. A "confirmed" of the wrong type is a decoding error from the Cocoa
  // domain.
  const Case cases[] = {
      {"confirmed false", 200, R"({"confirmed":false})", "NSFileProviderErrorDomain", -1000},
      {"401", 401, "{}", "NSFileProviderErrorDomain", -1000},
      {"500", 500, "{}", "NSFileProviderErrorDomain", -1004},
      {"not a health record", 200, R"({"confirmed":"yes"})", "NSCocoaErrorDomain", 4864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prepared answer serves one request, so each case sets its own just before the run.
    broker_.answerOnce("/health", {c.status, c.body});
    auto run = testing::runHost(platform_, {"resume", key()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, testing::errorLine(c.wantDomain, c.wantCode));
  }
  // Checked after the loop, so it holds for all four failures: without a confirmed health check no
  // error is resolved and no container signalled.
  EXPECT_EQ(platform_.callCount(Call::kSignalErrorResolved), 0);
  EXPECT_TRUE(platform_.signalledContainers(key()).empty());
}

TEST_F(host_Resume, BrokerNotListeningFailsWithServerUnreachable) {
  testing::RefusingPort refusing;
  // Stores the same account again with a port that refuses connections, so this run does not reach
  // broker_.
  testing::storeConnection(platform_, account_, refusing.port());
  auto run = testing::runHost(platform_, {"reconnect", key()});
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -1004));
  EXPECT_EQ(platform_.callCount(Call::kSignalErrorResolved), 0);
}

TEST_F(host_Resume, ProviderNotFoundIsRetriedWithWaits) {
  // Calls 1 and 2 fail, call 3 resolves kNotAuthenticated and call 4 resolves kServerUnreachable.
  // That makes 4 calls and 2 waits, and the list of resolved errors holds only the two successes.
  platform_.failNext(Call::kSignalErrorResolved, Error::fileProvider(fp::kProviderNotFound), 2);
  testing::TestHostOptions options;
  auto run = testing::runHost(platform_, {"reconnect", key()}, "", options.options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(*options.waits, 2);
  EXPECT_EQ(platform_.callCount(Call::kSignalErrorResolved), 4);
  EXPECT_EQ(codes(platform_.resolvedErrors(key())), (std::vector<std::int64_t>{fp::kNotAuthenticated, fp::kServerUnreachable}));
}

TEST_F(host_Resume, ProviderNeverFoundFailsAfterTwelveCalls) {
  // Every resolution now fails with -2001. The first condition uses up its 12 attempts with 11
  // waits between them, and the run ends there: the later conditions are not tried and nothing is
  // signalled.
  platform_.setExtensionReachable(false);
  testing::TestHostOptions options;
  auto run = testing::runHost(platform_, {"resume", key()}, "", options.options);
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -2001));
  EXPECT_EQ(platform_.callCount(Call::kSignalErrorResolved), 12);
  EXPECT_EQ(*options.waits, 11);
  EXPECT_TRUE(platform_.signalledContainers(key()).empty());
}

TEST_F(host_Resume, OtherResolutionErrorsAreNotRetried) {
  // The first resolution succeeds, the second fails with -1005.
  platform_.failNext(Call::kSignalErrorResolved, Error::fileProvider(fp::kNoSuchItem));
  testing::TestHostOptions options;
  auto run = testing::runHost(platform_, {"resume", key()}, "", options.options);
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -1005));
  // The failure meets the first resolution call and ends the run at once. A count of 1 with 0
  // waits shows that neither a retry nor the next condition followed.
  EXPECT_EQ(platform_.callCount(Call::kSignalErrorResolved), 1);
  EXPECT_EQ(*options.waits, 0);
  EXPECT_TRUE(platform_.signalledContainers(key()).empty());
}

TEST_F(host_Resume, SignalFailureFailsTheRun) {
  platform_.failNext(Call::kSignalEnumerator, Error::fileProvider(fp::kNoSuchItem));
  auto run = testing::runHost(platform_, {"reconnect", key()});
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -1005));
  // Both resolutions came before the failing signal and stay recorded; the failure does not undo
  // them.
  EXPECT_EQ(platform_.resolvedErrors(key()).size(), 2u);
}

}  // namespace
}  // namespace korvane
