// The run as a whole: argument checks, common preparation, dispatch, outputs and the watchdog.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/host/drive_host.h"
#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/host_testing/hooked_platform.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using Call = MemoryPlatform::Call;
using nlohmann::json;

class host_Run : public ::testing::Test {
 protected:
  host_Run() : platform_(scratch_.path()) {
    testing::storeConnection(platform_, account_, broker_.port());
    platform_.putDomain({key(), "Domain"});
  }
  std::string key() const { return account_.key(); }
  std::string root() const { return platform_.domainRoot(key()).string(); }

  // Successful output is exactly one compact object without a line feed, and nothing on stderr.
  static json successOf(const testing::HostRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // With exceptions switched off, a syntax error gives a discarded value, which is_object() then
    // reports together with the raw output.
    auto object = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(object.is_object()) << run.out;
    // nlohmann::json keeps object keys sorted, so comparing with the dump pins the alphabetical
    // key order as well as the missing white space.
    EXPECT_EQ(object.dump(), run.out) << "not compact";
    return object;
  }

  // scratch_ has to come before platform_, which takes its path while being constructed; members
  // are built in this order and destroyed in reverse.
  testing::ScratchFolder scratch_;
  MemoryPlatform platform_;
  testing::BrokerStandIn broker_;
  testing::TestAccount account_;
};

TEST_F(host_Run, FewerThanThreeArgumentsFailWith260) {
  // The program name counts as an argument, so no operand makes one argument and a lone command
  // word makes two.
  for (const auto& operands : std::vector<std::vector<std::string>>{{}, {"status"}, {"configure"}}) {
    SCOPED_TRACE(operands.empty() ? "(none)" : operands[0]);
    auto run = testing::runHost(platform_, operands);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 260));
  }
  EXPECT_EQ(platform_.callCount(Call::kDomains), 0);
}

TEST_F(host_Run, EveryCommandWordReachesItsHandler) {
  struct Case {
    std::vector<std::string> operands;
    json want;
    int wantSignals;  // working-set signals made by the run
  };
  const std::string k = key();
  // As the item operand, "root" means the domain's own folder, the same as leaving it out;
  // operands after the item change nothing.
  const std::vector<Case> cases = {
      {{"signal", k}, {{"accountKey", k}, {"root", root()}}, 1},
      {{"signal", k, "doc-1"}, {{"accountKey", k}, {"root", root() + "/doc-1"}}, 1},
      {{"signal", k, "root"}, {{"accountKey", k}, {"root", root()}}, 1},
      {{"signal", k, "doc-1", "ignored", "also ignored"}, {{"accountKey", k}, {"root", root() + "/doc-1"}}, 1},
      // Any other word, in any other case, gets the location report only.
      {{"Status", k}, {{"accountKey", k}, {"root", root()}}, 0},
      {{"open", k, "doc-2"}, {{"accountKey", k}, {"root", root() + "/doc-2"}}, 0},
      {{"resume", k}, {{"accountKey", k}, {"resumed", true}}, 1},
      {{"reconnect", k}, {{"accountKey", k}, {"resumed", true}}, 1},
      {{"hide", k}, {{"accountKey", k}, {"hidden", true}}, 0},
      {{"show", k}, {{"accountKey", k}, {"hidden", false}}, 0},
      {{"hide-disconnected", k}, {{"accountKey", k}, {"hiddenDisconnected", 0}}, 0},
      {{"status", k},
       {{"accountKey", k}, {"enabled", true}, {"pending", 0}, {"state", "saved"}, {"catalogConfirmed", true}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operands[0] + (c.operands.size() > 2 ? " " + c.operands[2] : ""));
    // Signals pile up on the platform shared by all cases, so only the growth belongs to this run:
    // after the four signal cases, resume must add one to the four already made.
    const auto before = platform_.signalledContainers(k).size();
    auto run = testing::runHost(platform_, c.operands);
    EXPECT_EQ(successOf(run), c.want);
    const auto signals = platform_.signalledContainers(k);
    EXPECT_EQ(signals.size() - before, static_cast<std::size_t>(c.wantSignals));
    for (auto i = before; i < signals.size(); ++i) EXPECT_EQ(signals[i], kWorkingSetContainerItemIdentifier);
  }
}

TEST_F(host_Run, RejectedAccountFailsBeforeAnyFileProviderCall) {
  struct Case {
    std::string account;
    std::string wantLine;
  };
  std::string upper = key();
  // One upper-case letter is enough to make the key malformed; the second case drops a character,
  // leaving 63 instead of 64.
  upper[0] = 'A';
  const Case cases[] = {
      {upper, testing::errorLine("NSFileProviderErrorDomain", -1000)},
      {key().substr(1), testing::errorLine("NSFileProviderErrorDomain", -1000)},
      // A well-formed key without a connection file: the file-reading error.
      {std::string(64, 'b'), testing::errorLine("NSCocoaErrorDomain", 260)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto run = testing::runHost(platform_, {"signal", c.account});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.wantLine);
  }
  // The counters cover all three runs, so one check after the loop is enough for each kind of
  // call.
  EXPECT_EQ(platform_.callCount(Call::kManagerForDomain), 0);
  EXPECT_EQ(platform_.callCount(Call::kDomains), 0);
  EXPECT_EQ(platform_.callCount(Call::kSignalEnumerator), 0);
}

TEST_F(host_Run, MissingManagerFailsWith1005) {
  // Only the domain goes; the connection file stays, so the account is still accepted and the run
  // fails later, for want of a manager.
  ASSERT_TRUE(platform_.removeDomain({key(), ""}, DomainRemovalMode::kRemoveAll).has_value());
  auto run = testing::runHost(platform_, {"signal", key()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The whole line is spelled out here, so a change of wording fails this test even if errorLine
  // changes along with the host.
  EXPECT_EQ(run.err, "KORVANE-Dateianbieter konnte die Aktion nicht abschließen: NSFileProviderErrorDomain / -1005\n");
}

TEST_F(host_Run, LocationReportFailures) {
  testing::HookedPlatform hooked(platform_);
  hooked.hooks.userVisibleURL = [](const ItemIdentifier&) -> Result<std::optional<std::filesystem::path>> {
    return std::nullopt;
  };
  auto none = testing::runHost(hooked, {"where", key()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, testing::errorLine("NSFileProviderErrorDomain", -1005));

  platform_.failNext(Call::kUserVisibleURL, Error::cocoa(cocoa::kFileReadNoPermission));
  auto failed = testing::runHost(platform_, {"signal", key()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, testing::errorLine("NSCocoaErrorDomain", 257));

  platform_.failNext(Call::kSignalEnumerator, Error::fileProvider(fp::kProviderNotFound));
  auto unsignalled = testing::runHost(platform_, {"signal", key()});
  EXPECT_EQ(unsignalled.err, testing::errorLine("NSFileProviderErrorDomain", -2001));
  // The one counted call is the second run's. The hook answered the first run without reaching
  // platform_, and the third ended at the failed signal, which shows that signalling comes before
  // the location lookup.
  EXPECT_EQ(platform_.callCount(Call::kUserVisibleURL), 1);
}

TEST_F(host_Run, OutputThatCannotBeSerialisedIsAnError) {
  testing::HookedPlatform hooked(platform_);
  hooked.hooks.userVisibleURL = [](const ItemIdentifier&) -> Result<std::optional<std::filesystem::path>> {
    // The byte 0xFF cannot occur in UTF-8, so the run gets as far as serialising its answer and
    // fails there, before anything is written.
    return std::optional<std::filesystem::path>("/not/utf8/\xff");
  };
  auto run = testing::runHost(hooked, {"signal", key()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 4866));
}

// Watchdog runs: the time is shortened; the exit hook records the status instead of ending the
// process, and the run must then write nothing.
struct WatchdogRecorder {
  // A promise takes one value, so a second call of the hook on the same recorder would throw.
  std::promise<int> fired;
  HostOptions options() {
    testing::TestHostOptions test;
    test.options.watchdogTimeout = std::chrono::milliseconds(50);
    // The hook keeps a pointer to the recorder, which must therefore outlive the run that uses
    // these options.
    test.options.exitProcess = [this](int status) { fired.set_value(status); };
    return test.options;
  }
};

TEST_F(host_Run, WatchdogEndsARunBlockedInAPlatformCall) {
  WatchdogRecorder recorder;
  auto fired = recorder.fired.get_future();
  // The hold has to be in place before the run starts, or the listing could finish before the
  // watchdog fires.
  platform_.hold(Call::kDomains);
  const auto options = recorder.options();
  auto run = std::async(std::launch::async, [&] { return testing::runHost(platform_, {"status", key()}, "", options); });
  EXPECT_EQ(fired.get(), 124);
  // The recording hook lets the process live on, so the held call must be released or run.get()
  // would wait forever. Releasing it only after the hook has fired proves that the watchdog came
  // first.
  platform_.release(Call::kDomains);
  auto result = run.get();
  EXPECT_EQ(result.status, 124);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(host_Run, WatchdogEndsARunBlockedReadingStandardInput) {
  int pipeFds[2];
  // The write end stays open and unused, so the host's read sees neither data nor end of file and
  // blocks.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int out[2];
  int err[2];
  // Non-blocking pipes let the final reads return at once when nothing was written.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  WatchdogRecorder recorder;
  auto fired = recorder.fired.get_future();
  const auto options = recorder.options();
  const std::vector<std::string> arguments{"KorvaneDriveHost", "configure", "-"};
  auto run = std::async(std::launch::async, [&] {
    return runDriveHost(arguments, platform_, HostStreams{pipeFds[0], out[1], err[1]}, options);
  });
  EXPECT_EQ(fired.get(), 124);
  // The real tool has ended by now; here the read is released so the run can return.
  ::close(pipeFds[1]);
  EXPECT_EQ(run.get(), 124);
  char byte;
  // An empty pipe gives -1 only while its write end is open; with out[1] or err[1] closed the read
  // would return 0. Both are therefore closed after these checks.
  EXPECT_EQ(::read(out[0], &byte, 1), -1);
  EXPECT_EQ(::read(err[0], &byte, 1), -1);
  for (int fd : {pipeFds[0], out[0], out[1], err[0], err[1]}) ::close(fd);
}

TEST_F(host_Run, FinishedRunLeavesNoWatchdogBehind) {
  int exits = 0;
  testing::TestHostOptions test;
  // An hour is far longer than the test, so the run can return promptly only by cancelling the
  // watchdog, not by waiting for it to expire.
  test.options.watchdogTimeout = std::chrono::hours(1);
  test.options.exitProcess = [&exits](int) { ++exits; };
  auto run = testing::runHost(platform_, {"signal", key()}, "", test.options);
  EXPECT_EQ(run.status, 0);
  // runDriveHost has cancelled and joined the watchdog: nothing can call the hook any more.
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace korvane
