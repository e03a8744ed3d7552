// The notifier against a private dbus-daemon and a stand-in notification service on it.
#include "notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.h"
#include "korvane/testing/process.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::bus::kDbusDaemon;
constexpr auto kPatience = 10s;

// Polls `condition` until it holds or `kPatience` has passed; returns whether it held.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sets an environment variable (or unsets it, for nullopt) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using testing::bus::NotificationService;
using testing::bus::PrivateBus;
using testing::bus::Received;

class CapturedStderr {
 public:
  CapturedStderr() : path_(folder_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  korvane::testing::ScratchFolder folder_;
  std::filesystem::path path_;
  int saved_ = -1;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// `prefix` and `n`, built by appending: GCC 12 warns falsely (-Wrestrict) on "f" + std::to_string(n).
std::string numbered(std::string prefix, std::size_t n) {
  prefix.append(std::to_string(n));
  return prefix;
}

class notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << kDbusDaemon << " is missing (Debian package dbus-daemon)";
    bus_.emplace();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not print its address";
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }

  std::unique_ptr<NotificationService> startService(std::vector<std::string> capabilities = {"body"}) {
    auto service = std::make_unique<NotificationService>(bus_->address(), std::move(capabilities));
    EXPECT_TRUE(service->ready());
    return service;
  }

  std::optional<PrivateBus> bus_;
  std::optional<ScopedEnv> address_;
};

TEST_F(notifier, EachEventIsOneNotificationInGerman) {
  auto service = startService();
  auto desktop = Notifier::connect();
  ASSERT_TRUE(desktop->hasBus());

  struct Case {
    std::function<void()> event;
    std::string summary;
    std::string body;
  };
  const std::vector<Case> cases = {
      {[&] { desktop->conflictCopyMade("Arbeit", "Bericht.docx", "Bericht (Konflikt 2026-12-16 14.03).docx"); },
       "Konflikt in „Arbeit“",
       "„Bericht.docx“ wurde auch anderswo geändert. Ihre Fassung liegt daneben als „Bericht (Konflikt 2026-12-16 "
       "14.03).docx“."},
      {[&] { desktop->errorEntered("Arbeit", "Bitte melden Sie sich erneut an."); }, "„Arbeit“ pausiert",
       "Bitte melden Sie sich erneut an."},
      {[&] { desktop->errorLeft("Arbeit"); }, "„Arbeit“ synchronisiert wieder",
       "Änderungen werden wieder abgeglichen."},
      {[&] { desktop->diskFull("Arbeit", "Änderungen warten."); }, "„Arbeit“: kein Platz mehr", "Änderungen warten."},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].summary);
    cases[k].event();
    ASSERT_TRUE(service->waitForCount(k + 1));
    const Received got = service->received().at(k);
    EXPECT_EQ(got.summary, cases[k].summary);
    EXPECT_EQ(got.body, cases[k].body);
    EXPECT_EQ(got.appName, "Korvane Drive");
    EXPECT_EQ(got.icon, "");
    EXPECT_TRUE(got.actions.empty());
    EXPECT_EQ(got.urgency, 1);
    EXPECT_EQ(got.expireTimeout, -1);
  }
  const auto all = service->received();
  EXPECT_EQ(all.size(), cases.size());
  EXPECT_EQ(all[0].replacesId, 0u);
  EXPECT_EQ(all[1].replacesId, 0u);
  // "Synchronisiert wieder" takes the place of the domain's "pausiert".
  EXPECT_EQ(all[2].replacesId, all[1].id);

  // And only once: a later error of the domain is a notification of its own again.
  desktop->errorEntered("Arbeit", "Der Dienst ist nicht erreichbar.");
  ASSERT_TRUE(service->waitForCount(cases.size() + 1));
  EXPECT_EQ(service->received().back().replacesId, 0u);
}

// Names are outside input: bad UTF-8 cannot go on the bus, and markup characters must stay text
// when the service reads bodies as markup (the summary is plain text either way).
TEST_F(notifier, NamesBecomeValidTextAndMarkupIsEscapedOnlyForAServiceThatReadsIt) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"body", "body-markup"},
       "„a&amp;b&lt;c&gt;\xEF\xBF\xBD.txt“ wurde auch anderswo geändert. Ihre Fassung liegt daneben als "
       "„k\xEF\xBF\xBD\xEF\xBF\xBD.txt“."},
      {{"body"},
       "„a&b<c>\xEF\xBF\xBD.txt“ wurde auch anderswo geändert. Ihre Fassung liegt daneben als "
       "„k\xEF\xBF\xBD\xEF\xBF\xBD.txt“."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.size());
    auto service = startService(c.capabilities);
    auto desktop = Notifier::connect();
    // "\xFF" is no UTF-8 at all, "\xC0\xAE" an overlong '.'.
    desktop->conflictCopyMade("R&D <\xFF>", "a&b<c>\xFF.txt", "k\xC0\xAE.txt");
    ASSERT_TRUE(service->waitForCount(1));
    const Received got = service->received().at(0);
    EXPECT_EQ(got.summary, "Konflikt in „R&D <\xEF\xBF\xBD>“");
    EXPECT_EQ(got.body, c.body);
  }
  // A NUL inside a name, which a bus string cannot hold.
  auto service = startService();
  auto desktop = Notifier::connect();
  desktop->errorEntered(std::string_view("A\0B", 3), "x");
  ASSERT_TRUE(service->waitForCount(1));
  EXPECT_EQ(service->received().at(0).summary, "„A\xEF\xBF\xBD" "B“ pausiert");
}

TEST_F(notifier, RateLimitSendsAtMostTheLimitPerWindowAndOneSummaryWhenThereIsRoom) {
  struct Case {
    std::size_t limit;
    std::chrono::milliseconds window;
    std::vector<std::string> domains;  // one conflict event in each, in this order
    std::string summary;
    std::string body;
    // What an event in "Z" after the summary becomes: itself while the window has room, else
    // counted for the next summary, a window later (the summary took a place in the window).
    std::string after;
  };
  const std::vector<Case> cases = {
      {3, 1500ms, {"A", "B", "A", "B", "A", "A", "B"}, "4 weitere Ereignisse",
       "Nicht einzeln gemeldet, um nicht zu stören. Betrifft „A“ und „B“.", "„Z“ synchronisiert wieder"},
      {1, 500ms, {"A", "A"}, "1 weiteres Ereignis", "Nicht einzeln gemeldet, um nicht zu stören. Betrifft „A“.",
       "1 weiteres Ereignis"},
      {1, 500ms, {"A", "E", "D", "C", "B", "F"}, "5 weitere Ereignisse",
       "Nicht einzeln gemeldet, um nicht zu stören. Betrifft „B“, „C“, „D“ und weitere.", "1 weiteres Ereignis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    auto service = startService();
    auto desktop = Notifier::connect("Korvane Drive", c.limit, c.window);
    const auto start = Clock::now();
    for (std::size_t k = 0; k < c.domains.size(); ++k) {
      desktop->conflictCopyMade(c.domains[k], numbered("f", k), numbered("g", k));
    }
    // The first `limit` events at once and in order, then the summary once the window has room.
    ASSERT_TRUE(service->waitForCount(c.limit + 1));
    auto got = service->received();
    for (std::size_t k = 0; k < c.limit; ++k) {
      EXPECT_EQ(got[k].summary, "Konflikt in „" + c.domains[k] + "“");
      EXPECT_NE(got[k].body.find("„" + numbered("f", k) + "“"), std::string::npos) << got[k].body;
    }
    EXPECT_EQ(got[c.limit].summary, c.summary);
    EXPECT_EQ(got[c.limit].body, c.body);
    EXPECT_GE(got[c.limit].at - start, c.window);

    // One event more, and nothing came in between.
    desktop->errorLeft("Z");
    ASSERT_TRUE(service->waitForCount(c.limit + 2));
    got = service->received();
    EXPECT_EQ(got.size(), c.limit + 2);
    EXPECT_EQ(got.back().summary, c.after);
    if (c.after != "„Z“ synchronisiert wieder") {
      EXPECT_EQ(got.back().body, "Nicht einzeln gemeldet, um nicht zu stören. Betrifft „Z“.");
      EXPECT_GE(got.back().at - start, 2 * c.window);
    }
  }
}

TEST_F(notifier, CallersOnSeveralThreadsEachGetTheirNotification) {
  auto service = startService();
  auto desktop = Notifier::connect("Korvane Drive", 1000);
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 25;
  {
    std::vector<std::jthread> callers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (std::size_t k = 0; k < kEach; ++k) {
          const std::string name = numbered(numbered("", t) + "-", k);
          desktop->conflictCopyMade(numbered("D", t), name, name + " (Konflikt)");
        }
      });
    }
  }
  ASSERT_TRUE(service->waitForCount(kThreads * kEach));
  const auto got = service->received();
  EXPECT_EQ(got.size(), kThreads * kEach);
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < kEach; ++k) {
      const std::string needle = "„" + numbered(numbered("", t) + "-", k) + "“ wurde";
      EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const Received& r) { return r.body.starts_with(needle); }),
                1)
          << needle;
    }
  }
}

// A bus without a notification service: the calls fail on the bus and nothing else; the failure
// is logged once, and the notifier shows what comes once a service is there.
TEST_F(notifier, ABusWithoutANotificationServiceFailsNothing) {
  CapturedStderr captured;
  auto desktop = Notifier::connect();
  ASSERT_TRUE(desktop->hasBus());
  const auto start = Clock::now();
  desktop->conflictCopyMade("A", "a", "b");
  desktop->errorEntered("A", "x");
  desktop->errorLeft("A");
  EXPECT_LT(Clock::now() - start, 200ms);
  ASSERT_TRUE(eventually([&] { return captured.text().find("cannot show a desktop notification") != std::string::npos; }))
      << captured.text();

  auto service = startService();
  desktop->errorEntered("B", "Bitte melden Sie sich erneut an.");
  ASSERT_TRUE(service->waitForCount(1));
  EXPECT_EQ(service->received().back().summary, "„B“ pausiert");
  EXPECT_EQ(countOf(captured.text(), "korvane-fileproviderd:"), 1u) << captured.text();
}

// No session bus at all: the notifier sends nothing, and neither the calls nor its end wait.
TEST(notifier_without_bus, SendsNothingAndReturnsAtOnce) {
  korvane::testing::ScratchFolder emptyRuntime;
  struct Case {
    const char* what;
    std::optional<std::string> address;
    std::optional<std::string> runtimeDir;
  };
  const std::vector<Case> cases = {
      {"address of no socket", "unix:path=" + (emptyRuntime.path() / "none").string(), std::nullopt},
      {"no address, no bus in XDG_RUNTIME_DIR", std::nullopt, emptyRuntime.path().string()},
      {"no address, no XDG_RUNTIME_DIR", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    const auto start = Clock::now();
    {
      auto desktop = Notifier::connect();
      EXPECT_FALSE(desktop->hasBus());
      for (int k = 0; k < 20; ++k) {
        desktop->conflictCopyMade("A", "a", "b");
        desktop->errorEntered("A", "x");
        desktop->errorLeft("A");
      }
    }
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

}  // namespace
}  // namespace korvane::daemon
