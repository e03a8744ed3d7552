// hide, show, hide-disconnected and remove-test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/host_testing/hooked_platform.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"
#include "visibility.h"

namespace korvane {
namespace {

using Call = MemoryPlatform::Call;
using nlohmann::json;

// The account's own domain is registered as "Own" and its connection points at broker_. Runs go
// through the hookable platform_, and the checks read the outcome from memory_ behind it.
class host_Visibility : public ::testing::Test {
 protected:
  host_Visibility() : memory_(scratch_.path()), platform_(memory_) {
    testing::storeConnection(memory_, account_, broker_.port());
    memory_.putDomain({key(), "Own"});
  }
  std::string key() const { return account_.key(); }
  // Looks the domain up in memory_, past any hook set on platform_; an empty result means that it
  // is not registered.
  std::optional<Domain> listed(const std::string& identifier) {
    // The list is copied out first because the Result is a temporary, and looping over its
    // contents directly could leave the loop with a dangling reference.
    const auto domains = memory_.domains().value();
    for (const auto& d : domains) {
      if (d.identifier == identifier) return d;
    }
    return std::nullopt;
  }

  testing::ScratchFolder scratch_;
  MemoryPlatform memory_;
  testing::HookedPlatform platform_;
  testing::BrokerStandIn broker_;
  testing::TestAccount account_;
};

TEST_F(host_Visibility, HideAndShowReRegisterTheListedDomain) {
  struct Step {
    const char* word;
    bool wantHidden;
  };
  // Hiding twice registers twice; showing a visible domain prints false.
  const Step steps[] = {{"hide", true}, {"hide", true}, {"show", false}, {"show", false}};
  int adds = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word);
    auto run = testing::runHost(platform_, {step.word, key()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), (json{{"accountKey", key()}, {"hidden", step.wantHidden}}));
    EXPECT_EQ(listed(key())->hidden, step.wantHidden);
    // The expected number grows by one per step, so a hide or show that changes nothing must still
    // register the domain exactly once.
    EXPECT_EQ(memory_.callCount(Call::kAddDomain), ++adds);
  }
  // The listed object is the one changed: its name stays the listed one.
  EXPECT_EQ(listed(key())->displayName, "Own");
}

TEST_F(host_Visibility, HideFailures) {
  platform_.domainsHook = []() -> Result<std::vector<Domain>> { return std::vector<Domain>{}; };
  // The domain still exists in memory_, so the error comes from its absence in the listing: hide
  // and show work on the listed entry.
  auto notListed = testing::runHost(platform_, {"show", key()});
  EXPECT_EQ(notListed.err, testing::errorLine("NSFileProviderErrorDomain", -1005));
  platform_.domainsHook = nullptr;
  memory_.failNext(Call::kAddDomain, Error::cocoa(cocoa::kFileWriteNoPermission));
  auto refused = testing::runHost(platform_, {"hide", key()});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, testing::errorLine("NSCocoaErrorDomain", 513));
}

// A sibling domain of the same user, set up as each case needs.
struct Sibling {
  std::string name;
  testing::TestAccount account;
  enum class Broker { kRefusing, kAlive, kServerError, kNotAuthenticated } broker = Broker::kRefusing;
  int pending = 0;
  bool hidden = false;
  bool storeFile = true;
  // When false, the connection file is stored under a key that its identity does not hash to.
  bool keyMatchesIdentity = true;
  bool hasManager = true;
  bool wantHidden = false;
  bool wantProbed = false;
};

// Each sibling misses at most one condition for being hidden, except where a live broker is added
// to make an unwanted probe visible. Only the first and the tenth meet them all: same user,
// matching connection file, not yet hidden, a manager, nothing pending and a refused connection.
TEST_F(host_Visibility, HideDisconnectedHidesOnlyStaleSiblingsWhoseBrokerIsGone) {
  auto sameUser = [&](const std::string& host) {
    testing::TestAccount a = account_;
    // A new origin gives the sibling a key of its own, while tenant and user stay those of the
    // account under test.
    a.origin = "https://" + host;
    return a;
  };
  std::vector<Sibling> siblings(10);
  siblings[0] = {.name = "qualifies", .account = sameUser("a.example"), .wantHidden = true, .wantProbed = true};
  // The connection is refused here as well, so the two pending items alone keep this domain
  // visible.
  siblings[1] = {.name = "pending items", .account = sameUser("b.example"), .pending = 2, .wantProbed = true};
  siblings[2] = {.name = "broker alive", .account = sameUser("c.example"), .broker = Sibling::Broker::kAlive, .wantProbed = true};
  siblings[3] = {.name = "broker error status", .account = sameUser("d.example"),
                 .broker = Sibling::Broker::kServerError, .wantProbed = true};
  siblings[4] = {.name = "login refused", .account = sameUser("e.example"),
                 .broker = Sibling::Broker::kNotAuthenticated, .wantProbed = true};
  // The sibling should be passed over before any probe. A live broker makes that checkable,
  // because a probe would be counted as a request.
  siblings[5] = {.name = "other user", .account = sameUser("f.example"), .broker = Sibling::Broker::kAlive};
  siblings[5].account.userId = 8;
  siblings[6] = {.name = "no connection file", .account = sameUser("g.example"), .storeFile = false};
  siblings[7] = {.name = "key not derived", .account = sameUser("h.example"), .broker = Sibling::Broker::kAlive,
                 .keyMatchesIdentity = false};
  // It stays hidden but must not add to the reported number, which counts the domains hidden by
  // this run.
  siblings[8] = {.name = "already hidden", .account = sameUser("i.example"), .broker = Sibling::Broker::kAlive,
                 .hidden = true, .wantHidden = true};
  siblings[9] = {.name = "second qualifying", .account = sameUser("j.example"), .wantHidden = true, .wantProbed = true};
  Sibling noManager{.name = "no manager", .account = sameUser("k.example"), .broker = Sibling::Broker::kAlive,
                    .hasManager = false};
  siblings.push_back(noManager);

  testing::RefusingPort refusing;
  std::vector<std::unique_ptr<testing::BrokerStandIn>> brokers;
  std::set<std::string> withoutManager;
  for (auto& s : siblings) {
    auto& broker = brokers.emplace_back(std::make_unique<testing::BrokerStandIn>());
    if (s.broker == Sibling::Broker::kServerError) broker->answer("/item", {500, "{}"});
    if (s.broker == Sibling::Broker::kNotAuthenticated) broker->answer("/item", {401, "{}"});
    const int port = s.broker == Sibling::Broker::kRefusing ? refusing.port() : broker->port();
    std::string identifier = s.account.key();
    if (!s.keyMatchesIdentity) {
      // A file under another key that claims that key, for an identity that does not hash to it.
      identifier = std::string(64, 'c');
      std::string record = s.account.connectionJSON(port);
      // File name and recorded key now both consist of 64 times "c". They agree with each other,
      // so only the comparison with the key derived from the identity can fail.
      record.replace(record.find(s.account.key()), 64, identifier);
      auto container = memory_.containerForGroup(DriveConnection::group);
      ASSERT_TRUE(writeFileAtomically(*container / (identifier + ".json"), record).has_value());
    } else if (s.storeFile) {
      testing::storeConnection(memory_, s.account, port);
    }
    Domain domain{identifier, s.name};
    domain.hidden = s.hidden;
    memory_.putDomain(domain);
    // Only the number of items matters, so all share one identifier; a pending value of 0 gives a
    // single empty page.
    memory_.setPendingPages(identifier, {std::vector<ItemIdentifier>(static_cast<std::size_t>(s.pending), {"x"})});
    if (!s.hasManager) withoutManager.insert(identifier);
    // This has to be the last step of the round: key() and the stored connection depend on the
    // real origin, which is lost from here on.
    s.account.origin = identifier;  // remember the identifier for the checks below
  }
  struct ManagerlessPlatform final : ForwardingPlatform {
    // Forwards everything except the manager lookup, so a domain can be listed and still have no
    // manager. It keeps a reference to the set, which must outlive it.
    ManagerlessPlatform(Platform& target, const std::set<std::string>& without)
        : ForwardingPlatform(target), without_(without) {}
    std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override {
      return without_.contains(domain.identifier) ? nullptr : target_.managerForDomain(domain);
    }
    const std::set<std::string>& without_;
  } platform(memory_, withoutManager);

  auto run = testing::runHost(platform, {"hide-disconnected", key()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The two are a.example and j.example; i.example was hidden before the run and is not counted.
  EXPECT_EQ(json::parse(run.out), (json{{"accountKey", key()}, {"hiddenDisconnected", 2}}));
  EXPECT_FALSE(listed(key())->hidden);
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    SCOPED_TRACE(siblings[i].name);
    const std::string& identifier = siblings[i].account.origin;
    EXPECT_EQ(listed(identifier)->hidden, siblings[i].wantHidden);
    if (siblings[i].broker != Sibling::Broker::kRefusing) {
      EXPECT_EQ(brokers[i]->requests("/item"), siblings[i].wantProbed ? 1 : 0);
    }
  }
  EXPECT_EQ(broker_.requests("/item"), 0);  // the own domain is never probed
}

TEST_F(host_Visibility, HideDisconnectedWithOnlyTheOwnDomainAsksNoBroker) {
  auto run = testing::runHost(platform_, {"hide-disconnected", key()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out), (json{{"accountKey", key()}, {"hiddenDisconnected", 0}}));
  EXPECT_EQ(broker_.requests("/item"), 0);
}

// All three siblings would qualify, so only the error from the second registration can stop the
// run.
TEST_F(host_Visibility, FailedReRegistrationEndsTheLoop) {
  testing::RefusingPort refusing;
  std::vector<std::string> identifiers;
  // The checks below rely on the siblings being visited in the order in which they are registered
  // here.
  for (const char* host : {"a.example", "b.example", "c.example"}) {
    testing::TestAccount sibling = account_;
    sibling.origin = std::string("https://") + host;
    testing::storeConnection(memory_, sibling, refusing.port());
    memory_.putDomain({sibling.key(), host});
    identifiers.push_back(sibling.key());
  }
  int adds = 0;
  platform_.addDomainHook = [&](const Domain& domain) -> Status {
    // The second registration is refused before it reaches memory_, so that sibling keeps its
    // visible state.
    if (++adds == 2) return fail(Error::cocoa(cocoa::kFileWriteNoPermission));
    return memory_.addDomain(domain);
  };
  auto run = testing::runHost(platform_, {"hide-disconnected", key()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 513));
  // What was done before the error is kept: the first sibling stays hidden although the run as a
  // whole fails.
  EXPECT_TRUE(listed(identifiers[0])->hidden);
  EXPECT_FALSE(listed(identifiers[1])->hidden);
  EXPECT_FALSE(listed(identifiers[2])->hidden);
  // Own domain's manager, then the first two siblings': the third was never looked at.
  EXPECT_EQ(memory_.callCount(Call::kManagerForDomain), 3);
}

// The outer error must be file provider -1004 and the error directly inside it the URL error for a
// host that cannot be connected to. A timeout or a lost connection does not prove that the broker
// is gone.
TEST(host_RefusedConnection, OnlyAnUnacceptedConnectionQualifies) {
  struct Case {
    const char* name;
    Error error;
    bool want;
  };
  // The row with a Cocoa error inside carries the number -1004 too, so comparing codes without
  // their domains would wrongly accept it.
  const Case cases[] = {
      {"refused", Error::wrapping(kFileProviderErrorDomain, -1004, Error(kURLErrorDomain, url::kCannotConnectToHost)), true},
      {"timed out", Error::wrapping(kFileProviderErrorDomain, -1004, Error(kURLErrorDomain, url::kTimedOut)), false},
      {"connection lost", Error::wrapping(kFileProviderErrorDomain, -1004, Error(kURLErrorDomain, url::kNetworkConnectionLost)), false},
      {"HTTP status", Error::fileProvider(fp::kServerUnreachable), false},
      {"not authenticated", Error::fileProvider(fp::kNotAuthenticated), false},
      {"underlying of another domain", Error::wrapping(kFileProviderErrorDomain, -1004, Error(kCocoaErrorDomain, -1004)), false},
      {"raw URL error", Error(kURLErrorDomain, url::kCannotConnectToHost), false},
      {"wrapped in another code", Error::wrapping(kFileProviderErrorDomain, -1000, Error(kURLErrorDomain, url::kCannotConnectToHost)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRefusedConnection(c.error), c.want);
  }
}

TEST_F(host_Visibility, RemoveTestOnlyForTestAccounts) {
  struct Case {
    std::string origin;
    std::string tenant;
    std::int64_t userId;
    bool removed;
  };
  // The first row sits exactly on the lowest accepted user id and the third is one below it.
  // 9000000000 does not fit into 32 bits, so the id must be kept and compared as a 64-bit number.
  // Origin and tenant must match exactly: a trailing slash, a port, https or one more letter is
  // enough for a refusal.
  const Case cases[] = {
      {"http://127.0.0.1", "drive-test", 2147480000, true},
      {"http://127.0.0.1", "drive-test", 9000000000, true},
      {"http://127.0.0.1", "drive-test", 2147479999, false},
      {"http://127.0.0.1/", "drive-test", 2147480000, false},
      {"http://127.0.0.1:8080", "drive-test", 2147480000, false},
      {"http://localhost", "drive-test", 2147480000, false},
      {"http://127.0.0.1", "drive-tests", 2147480000, false},
      {"https://127.0.0.1", "drive-test", 2147480000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.tenant + " " + std::to_string(c.userId));
    testing::TestAccount test{c.origin, c.tenant, c.userId};
    // Every account gets a stored connection and a registered domain, so a refusal can come only
    // from the test-account rule.
    testing::storeConnection(memory_, test, broker_.port());
    memory_.putDomain({test.key(), "Test"});
    auto run = testing::runHost(platform_, {"remove-test", test.key()});
    if (c.removed) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, R"({"removed":true})");
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(listed(test.key()).has_value());
      // The connection file stays.
      EXPECT_TRUE(DriveConnection::load(memory_, test.key()).has_value());
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 513));
      // A refusal must come before the removal, so the domain is still registered.
      EXPECT_TRUE(listed(test.key()).has_value());
    }
  }
}

TEST_F(host_Visibility, RemovalErrorIsReported) {
  testing::TestAccount test{"http://127.0.0.1", "drive-test", 2147480000};
  testing::storeConnection(memory_, test, broker_.port());
  memory_.putDomain({test.key(), "Test"});
  // The account passes the test-account rule with the lowest accepted id, so the run reaches the
  // removal and must pass on its error unchanged.
  memory_.failNext(Call::kRemoveDomain, Error::fileProvider(fp::kProviderNotFound));
  auto run = testing::runHost(platform_, {"remove-test", test.key()});
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -2001));
  EXPECT_TRUE(listed(test.key()).has_value());
}

}  // namespace
}  // namespace korvane
