/*
 * Checks three pieces of control flow using callbacks alone, without a platform: registering a
 * domain unless it is already listed, repeating an operation while the provider is not found, and
 * running the resume steps in order. The callbacks replay prepared answers and count or record
 * their calls. The tests can therefore check not only the result but also how often and in which
 * order each callback ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/host/registration.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;

const Error kProviderNotFound = Error::fileProvider(fp::kProviderNotFound);
const Error kFileExists = Error::cocoa(cocoa::kFileWriteFileExists);

// The domain is listed first and added only if absent. Code 516 from the add leads to one more
// listing, whose answer decides.
TEST(host_EnsureRegistration, AddsOnlyWhenNotListedAndToleratesALostRace) {
  using Listing = Result<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<Listing> listings;  // answers of successive registeredAccounts calls
    Status add;
    int wantListings;
    int wantAdds;
    // No value means success is expected.
    std::optional<Error> want;
  };
  const Listing without = std::vector<std::string>{"other"};
  const Listing with = std::vector<std::string>{"other", "key"};
  const Listing listingFails = fail(Error::cocoa(cocoa::kFileReadUnknown));
  // When the second listing fails, its own error is returned in place of 516. Code 516 under a
  // different error domain is final at once, so domain and code must both match.
  const Case cases[] = {
      {"already listed", {with}, {}, 1, 0, std::nullopt},
      {"added", {without}, {}, 1, 1, std::nullopt},
      {"listing fails", {listingFails}, {}, 1, 0, Error::cocoa(cocoa::kFileReadUnknown)},
      {"other add error is final", {without}, fail(Error::cocoa(cocoa::kFileWriteNoPermission)), 1, 1,
       Error::cocoa(cocoa::kFileWriteNoPermission)},
      {"516, then listed", {without, with}, fail(kFileExists), 2, 1, std::nullopt},
      {"516, still not listed", {without, without}, fail(kFileExists), 2, 1, kFileExists},
      {"516, second listing fails", {without, listingFails}, fail(kFileExists), 2, 1,
       Error::cocoa(cocoa::kFileReadUnknown)},
      {"516 of another domain is final", {without}, fail(Error(kFileProviderErrorDomain, 516)), 1, 1,
       Error(kFileProviderErrorDomain, 516)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int listings = 0;
    int adds = 0;
    // Each listing takes the next prepared answer. The checked access with at() throws if more
    // listings are requested than the case provides, so an extra call can't pass unnoticed.
    auto result = ensureDriveDomainRegistration(
        "key", [&] { return c.listings.at(static_cast<std::size_t>(listings++)); },
        [&] {
          ++adds;
          return c.add;
        });
    EXPECT_EQ(listings, c.wantListings);
    EXPECT_EQ(adds, c.wantAdds);
    // Stops the test on a mismatch, so error() below is read only from a result that holds one.
    ASSERT_EQ(result.has_value(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(result.error(), *c.want);
    }
  }
}

// An operation that keeps failing is called once per attempt with a wait between calls, so the
// waits are one fewer than the calls: 12 calls, 11 waits. After the last failure there is no
// further wait.
TEST(host_PerformRegistered, RetriesOnlyProviderNotFoundUpToTheAttempts) {
  struct Case {
    const char* name;
    std::int64_t attempts;
    int failures;  // leading -2001 failures before success (-1: fails forever)
    Error failure;
    int wantCalls;
    int wantWaits;
    bool wantSuccess;
  };
  // Zero and negative attempts still make one call. Code -2001 in the Cocoa domain is not
  // repeated, because the error domain counts as well as the code.
  const Case cases[] = {
      {"defaults, always -2001", kDefaultRegisteredAttempts, -1, kProviderNotFound, 12, 11, false},
      {"two failures then success", 12, 2, kProviderNotFound, 3, 2, true},
      {"one attempt", 1, -1, kProviderNotFound, 1, 0, false},
      {"zero attempts", 0, -1, kProviderNotFound, 1, 0, false},
      {"negative attempts", -5, -1, kProviderNotFound, 1, 0, false},
      {"two attempts", 2, -1, kProviderNotFound, 2, 1, false},
      {"other File Provider code", 12, -1, Error::fileProvider(fp::kNoSuchItem), 1, 0, false},
      {"-2001 of another domain", 12, -1, Error::cocoa(fp::kProviderNotFound), 1, 0, false},
      {"success at once", 12, 0, kProviderNotFound, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    int waits = 0;
    auto result = performRegisteredDriveOperation(
        [&]() -> Status {
          ++calls;
          // With failures set to 2, calls 1 and 2 fail and call 3 succeeds, after 2 waits. A
          // negative value fails on every call.
          if (c.failures < 0 || calls <= c.failures) return fail(c.failure);
          return {};
        },
        c.attempts,
        [&]() -> Status {
          ++waits;
          return {};
        });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(waits, c.wantWaits);
    EXPECT_EQ(result.has_value(), c.wantSuccess);
    if (!result) {
      EXPECT_EQ(result.error(), c.failure);
    }
  }
}

// If the wait itself fails, for instance by cancellation, the operation is not tried again, and
// the wait's error replaces the earlier -2001.
TEST(host_PerformRegistered, FailingWaitEndsWithItsOwnError) {
  int calls = 0;
  auto result = performRegisteredDriveOperation(
      [&]() -> Status {
        ++calls;
        return fail(kProviderNotFound);
      },
      12, [] { return Status(fail(Error::userCancelled())); });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::userCancelled());
}

TEST(host_ResumeConnection, RunsTheStepsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    bool synchronizationErrors;
    std::string failingStep;
    std::vector<std::string> wantSteps;
  };
  // The flag adds the step for -2005 between the resolution of -1004 and the signal; the other
  // steps are the same for both commands. The signal comes last and is left out when an earlier
  // step fails.
  const Case cases[] = {
      {"reconnect", false, "", {"authenticate", "resolve -1000", "resolve -1004", "signal"}},
      {"resume", true, "", {"authenticate", "resolve -1000", "resolve -1004", "resolve -2005", "signal"}},
      {"authentication fails", true, "authenticate", {"authenticate"}},
      {"second resolve fails", true, "resolve -1004", {"authenticate", "resolve -1000", "resolve -1004"}},
      {"signal fails", false, "signal", {"authenticate", "resolve -1000", "resolve -1004", "signal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    const Error failure = Error::fileProvider(fp::kNoSuchItem);
    auto step = [&](std::string name) -> Status {
      // Recorded before the failure is returned, so the failing step is the last entry expected in
      // wantSteps.
      steps.push_back(name);
      if (name == c.failingStep) return fail(failure);
      return {};
    };
    auto result = resumeDriveConnection(
        c.synchronizationErrors, [&] { return step("authenticate"); },
        [&](std::int64_t code) { return step(std::string("resolve ").append(std::to_string(code))); }, [&] { return step("signal"); });
    EXPECT_EQ(steps, c.wantSteps);
    EXPECT_EQ(result.has_value(), c.failingStep.empty());
  }
}

}  // namespace
}  // namespace korvane
