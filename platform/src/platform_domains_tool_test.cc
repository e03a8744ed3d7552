// Black-box tests of korvane-domains: the built program with a temporary XDG environment.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "control.h"
#include "fake_control_handler.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

// Each test gets its own scratch folder, and the tool and the in-process platform take their paths
// from the same environment map. So a domain the test registers through platform() is seen by the
// tool that run() starts, and the tool's changes can be read back the same way.
class platform_DomainsTool : public ::testing::Test {
 protected:
  platform_DomainsTool() : environment_(testing::isolatedEnvironment(scratch_.path())) {}

  // Puts the tool's path in front of the operands, so an empty list starts the tool with no
  // arguments. The environment is taken at the time of the call, so a change to environment_
  // affects later runs.
  testing::ProcessResult run(const std::vector<std::string>& operands) {
    std::vector<std::string> arguments{KORVANE_DOMAINS_TOOL};
    arguments.reserve(1 + operands.size());
    for (const auto& operand : operands) arguments.push_back(operand);
    return testing::runProcess(arguments, {environment_, "", true});
  }

  // The platform as the tool sees it, in this process.
  LinuxPlatform platform() const {
    // Builds a new platform on each call, so a test can look at the stored state after the tool
    // changed it without relying on an instance made earlier.
    return LinuxPlatform(LinuxPlatformPaths{environment_.at("XDG_STATE_HOME"), environment_.at("XDG_DATA_HOME")});
  }

  // Serves `daemon` at the socket the tool looks for.
  std::unique_ptr<control::ControlServer> serve(control::FakeHandler& daemon) {
    // Unlike platform(), this needs the runtime folder too, as the socket path is derived from
    // these paths. The caller owns the returned server and must keep it for as long as the tool is
    // to find a daemon, and `daemon` must outlive it.
    LinuxPlatformPaths paths{environment_.at("XDG_STATE_HOME"), environment_.at("XDG_DATA_HOME"),
                             environment_.at("XDG_RUNTIME_DIR")};
    auto server = control::ControlServer::start(control::socketPath(paths), daemon);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has a
    // result. The streamed error() is evaluated only when the check fails, which is when an error
    // exists.
    EXPECT_TRUE(server.has_value()) << server.error().describe();
    return server ? std::move(*server) : nullptr;
  }

  // Must stay declared before environment_: members are initialised in declaration order, and the
  // constructor builds the environment from this folder's path.
  testing::ScratchFolder scratch_;
  std::map<std::string, std::string> environment_;
};

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

TEST_F(platform_DomainsTool, HelpDescribesEveryCommand) {
  auto result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* word : {"Usage: korvane-domains", "list", "enable", "disable", "connect", "disconnect", "mounted",
                           "errorState", "replicaItems", "cachedBytes", "status", "--watch", "--json", "pin <path>",
                           "unpin <path>", "free <path>", "keep-local", "--remove-from-cloud", "--undo"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
  // Requested help goes to standard output with status 0, while the usage text after a bad call
  // goes to standard error with status 2.
  EXPECT_EQ(result.err, "");
}

TEST_F(platform_DomainsTool, ListsDomainsWithTheirStateAndRootFolder) {
  // With nothing registered, the output is still valid JSON: an empty array and status 0.
  auto empty = run({"list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());

  auto registry = platform();
  // The third value is the hidden flag checked below. The dash in the name is not ASCII, so the
  // name must also come through the JSON unchanged.
  ASSERT_TRUE(registry.addDomain({"alpha", "KORVANE – acme", true}).has_value());
  auto listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto json = nlohmann::json::parse(listed.out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["identifier"], "alpha");
  EXPECT_EQ(json[0]["displayName"], "KORVANE – acme");
  EXPECT_EQ(json[0]["hidden"], true);
  EXPECT_EQ(json[0]["userEnabled"], true);
  EXPECT_EQ(json[0]["disconnected"], false);
  // The folder is named after the identifier, not the display name.
  EXPECT_EQ(json[0]["rootFolder"], (scratch_.path() / "data/korvane/CloudStorage/alpha").string());
  // No daemon runs.
  EXPECT_EQ(json[0]["mounted"], false);
  // Null, not 0, stands for what is not known, so a reader can tell it from a real count of zero.
  EXPECT_EQ(json[0]["errorState"], nullptr);
  EXPECT_EQ(json[0]["replicaItems"], nullptr);
  EXPECT_EQ(json[0]["cachedBytes"], nullptr);
}

TEST_F(platform_DomainsTool, ListsWhatTheRunningDaemonKnows) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(registry.addDomain({"beta", "Beta"}).has_value());
  // The error is recorded in the registry for alpha alone, while the fake's status below carries
  // the same code for both domains. Beta's null errorState further down thus shows that list takes
  // this field from the registry and not from the daemon.
  ASSERT_TRUE(registry.reportError("alpha", fp::kServerUnreachable).has_value());
  control::FakeHandler daemon;
  daemon.status_ = control::DomainStatus{true, false, fp::kServerUnreachable, 12, 3456, 0, 0, 0, {}, {}, {}, {}, 0};
  LinuxPlatformPaths paths{environment_.at("XDG_STATE_HOME"), environment_.at("XDG_DATA_HOME"),
                           environment_.at("XDG_RUNTIME_DIR")};
  auto server = control::ControlServer::start(control::socketPath(paths), daemon);
  ASSERT_TRUE(server.has_value()) << server.error().describe();

  auto listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto json = nlohmann::json::parse(listed.out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["mounted"], true);
  EXPECT_EQ(json[0]["errorState"], fp::kServerUnreachable);
  EXPECT_EQ(json[0]["replicaItems"], 12);
  EXPECT_EQ(json[0]["cachedBytes"], 3456);
  EXPECT_EQ(json[1]["errorState"], nullptr);
  EXPECT_EQ(json[1]["mounted"], true);

  // A domain the daemon does not serve is not mounted and has no counts. (The fake is changed
  // while no server thread can read it.)
  server->reset();
  // From here on the fake answers a status request with this error. The tool still lists the
  // domain and exits with 0, showing it as not mounted.
  daemon.failure_ = Error::fileProvider(fp::kNoSuchItem);
  server = control::ControlServer::start(control::socketPath(paths), daemon);
  ASSERT_TRUE(server.has_value()) << server.error().describe();
  auto unserved = run({"list"});
  ASSERT_EQ(unserved.status, 0) << unserved.err;
  json = nlohmann::json::parse(unserved.out);
  EXPECT_EQ(json[1]["mounted"], false);
  EXPECT_EQ(json[1]["replicaItems"], nullptr);
  EXPECT_EQ(json[1]["cachedBytes"], nullptr);
  EXPECT_EQ(json[1]["identifier"], "beta");
  // Two runs with two domains each, one request per domain. The log belongs to the fake, so it
  // survives the change of server, and failed requests are counted too.
  EXPECT_EQ(daemon.calls().size(), 4u);
}

TEST_F(platform_DomainsTool, SwitchesUserEnabledAndDisconnected) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  struct Step {
    const char* command;
    bool userEnabled;
    bool disconnected;
  };
  // The steps build on each other, and each changes one flag and must leave the other alone. After
  // "disconnect" the state is (false, true), and "enable" turns it into (true, true), so enabling
  // does not reconnect.
  const Step steps[] = {{"disable", false, false}, {"disconnect", false, true}, {"enable", true, true}, {"connect", true, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    auto result = run({step.command, "alpha"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Reads through a new platform, so the result is what the tool stored and not what `registry`
    // may hold from before the run.
    auto domains = platform().domains();
    ASSERT_TRUE(domains.has_value());
    EXPECT_EQ(domains->front().userEnabled, step.userEnabled);
    EXPECT_EQ(domains->front().disconnected, step.disconnected);
  }
}

TEST_F(platform_DomainsTool, KeepSendsEachDomainItsPathsRelativeToItsRoot) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(registry.addDomain({"beta", "Beta"}).has_value());
  const auto alpha = registry.domainRoot("alpha");
  const auto beta = registry.domainRoot("beta");
  // Relative to the working folder (which the tool inherits), through "..".
  const auto relative = (alpha / "Berichte" / "Q1.txt").lexically_relative(std::filesystem::current_path());
  // In order these become "a/c" ("." and ".." resolved), "docs" (trailing slash dropped),
  // "Berichte/Q1.txt", and "" for the root itself. Beta's path stands between alpha's, so the tool
  // has to group the paths by domain.
  const std::vector<std::string> paths = {(alpha / "a" / "." / "b" / ".." / "c").string(), (beta / "docs/").string(),
                                          relative.string(), alpha.string() + "/"};
  struct Case {
    const char* command;
    std::vector<std::string> skipped;
    const char* said;
  };
  // Only "free" gets skipped paths back here. The fake returns the same list for both domains, and
  // the empty string stands for the domain's root.
  const Case cases[] = {{"pin", {}, ""}, {"unpin", {}, ""}, {"free", {"Berichte/offen.txt", ""}, "kept (not yet sent or open): "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new fake for each case starts with an empty call log. It is declared before the server, so
    // the server is destroyed first and does not outlive its handler.
    control::FakeHandler daemon;
    daemon.skipped_ = c.skipped;
    auto server = serve(daemon);
    std::vector<std::string> arguments{c.command};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    auto result = run(arguments);
    // Paths the daemon kept are not a failure: the status is 0, standard error stays empty, and
    // they are named on standard output.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string action = c.command;
    // One request per domain carries all its paths, in the order in which they were given. The
    // whole log is compared, so an extra request would fail the test as well.
    EXPECT_EQ(daemon.calls(), (std::vector<std::string>{"keep alpha " + action + R"( ["a/c","Berichte/Q1.txt",""])",
                                                        "keep beta " + action + R"( ["docs"])"}));
    std::string expected;
    for (const auto& root : {alpha, beta}) {
      // The empty path needs its own case because `root / ""` would append a trailing slash. For
      // "free" this makes four lines, two for each domain.
      for (const auto& path : c.skipped) expected += c.said + (path.empty() ? root : root / path).string() + "\n";
    }
    EXPECT_EQ(result.out, expected);
  }
}

TEST_F(platform_DomainsTool, KeepRefusesPathsOutsideEveryDomainAndReportsTheDaemonsErrors) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  const auto alpha = registry.domainRoot("alpha");
  control::FakeHandler daemon;
  auto server = serve(daemon);
  // The first path begins with the same characters as alpha's root but lies in the sibling folder
  // "alphabet", so comparing strings by prefix would wrongly accept it. The second leaves the root
  // through "..", to a domain not registered here. The last is the folder that holds the root.
  for (const auto& outside : {alpha.string() + "bet/x", (alpha / ".." / "beta").string(), std::string("/etc"),
                              alpha.parent_path().string()}) {
    SCOPED_TRACE(outside);
    // A valid path comes first, and yet the daemon's log is still empty after the loop. One path
    // outside refuses the whole command before anything is sent.
    auto result = run({"pin", (alpha / "fine").string(), outside});
    EXPECT_EQ(result.status, 1);
    // The message names the normalised path, so "alpha/../beta" is reported as the sibling folder
    // "beta".
    EXPECT_NE(result.err.find(std::filesystem::path(outside).lexically_normal().string()), std::string::npos)
        << result.err;
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
  }
  EXPECT_TRUE(daemon.calls().empty());
  // No path at all is a usage error with status 2, while a refused path gives 1.
  EXPECT_EQ(run({"free"}).status, 2);

  // The server goes first, so that none of its threads reads the fake while it is changed.
  server.reset();
  daemon.failures_.emplace("keep", Error(kPOSIXErrorDomain, ENOENT));
  server = serve(daemon);
  auto failed = run({"free", (alpha / "gone").string()});
  EXPECT_EQ(failed.status, 1);
  // The tool must print the same text as an equal error built here, so domain and code have to
  // survive the way over the socket.
  EXPECT_NE(failed.err.find(Error(kPOSIXErrorDomain, ENOENT).describe()), std::string::npos) << failed.err;
  // Just this one call: the refused commands above and the one without a path sent nothing.
  EXPECT_EQ(daemon.calls(), std::vector<std::string>{R"(keep alpha free ["gone"])"});
}

// keep-local sets the folder's attribute, which only a drive's mount answers for: elsewhere it
// would be an ordinary attribute of the local disk, so nothing is set there.
TEST_F(platform_DomainsTool, KeepLocalTakesFoldersInADomainOnly) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  const auto outside = scratch_.path() / "plain";
  std::filesystem::create_directories(outside);
  auto result = run({"keep-local", outside.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("not in the root folder of a registered domain"), std::string::npos) << result.err;
  char value[8];
  // A missing attribute makes getxattr return -1, which shows that the refused command set nothing
  // on the folder. The buffer's content is not looked at.
  EXPECT_EQ(::getxattr(outside.c_str(), "user.korvane.local-only", value, sizeof value), -1);
  EXPECT_EQ(run({"keep-local"}).status, 2);
  // The two options exclude each other. The same folder gave status 1 above, so the 2 shows that
  // options are checked before the folder is.
  EXPECT_EQ(run({"keep-local", "--undo", "--remove-from-cloud", outside.string()}).status, 2);
}

TEST_F(platform_DomainsTool, WithoutADaemonStatusAndKeepSaySoInOneLine) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  // A path inside a registered domain, so that "pin" and "free" get past the check of their paths
  // and fail only for want of a daemon.
  const auto inside = (registry.domainRoot("alpha") / "a").string();
  // Even with --json nothing goes to standard output, and --watch gives up instead of waiting for
  // a daemon. Unlike these, list works without one and exits with 0.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"status", "--watch", "--frames", "2"}, {"pin", inside}, {"free", inside}}) {
    SCOPED_TRACE(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
    auto result = run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-domains: the file provider daemon is not running\n");
    EXPECT_EQ(result.out, "");
  }
}

// Adds two registered domains and a running server that gives the same status for both, so a test
// can start with run(). Tests that change the fake reset server_ first and serve again afterwards.
class platform_DomainsToolStatus : public platform_DomainsTool {
 protected:
  void SetUp() override {
    // Set before the tool is started, as it prints event times in local time and the expected
    // texts are in UTC.
    environment_["TZ"] = "UTC";
    auto registry = platform();
    ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
    ASSERT_TRUE(registry.addDomain({"beta", "Beta"}).has_value());
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // 2027-01-02 09:59:00 and 10:00:00 UTC.
    const std::int64_t conflictNs = std::int64_t{1'798'883'940} * 1'000'000'000;
    // Chosen so that every part of the view has something to show: 3 MiB pinned against a limit of
    // 2 MiB exceeds it, and 1 of 4 MiB makes 25%. The transfer starts one second before the real
    // time because the tool measures the rate with its own clock, while the events have fixed
    // times to compare.
    daemon_.status_ = control::DomainStatus{true, false, std::nullopt, 9, 3 << 20, 2, 2 << 20, 3 << 20, {"docs"},
                                            {control::Transfer{"docs/a.pdf", false, 1 << 20, 4 << 20, now - 1'000'000'000}},
                                            {control::Event{conflictNs, "Konflikt: a (Kopie).pdf"}},
                                            {control::Event{conflictNs + 60'000'000'000, "Senden fehlgeschlagen"}},
                                            0};
    server_ = serve(daemon_);
  }

  // Declared before server_, so that the server is destroyed first and its handler is still there
  // until then.
  control::FakeHandler daemon_;
  std::unique_ptr<control::ControlServer> server_;
};

TEST_F(platform_DomainsToolStatus, TextShowsStateLimitPinsTransfersConflictsAndErrors) {
  auto result = run({"status"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The transfer line is cut off after the total, since the rate and the time left depend on when
  // the tool runs.
  for (const char* line : {"Alpha (alpha): pending: 2 changes not yet sent\n", "Beta (beta): pending",
                           "  kept on this device: 3.0 MiB of 2.0 MiB\n", "  pinned files exceed the cache limit",
                           "    docs\n", "    ↓ docs/a.pdf  [#####---------------] 25%  1.0 MiB of 4.0 MiB  ",
                           "    2027-01-02 09:59:00  Konflikt: a (Kopie).pdf\n",
                           "    2027-01-02 10:00:00  Senden fehlgeschlagen\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
  // Checked before the next run, which adds to the same log.
  EXPECT_EQ(daemon_.calls(), (std::vector<std::string>{"domainStatus alpha", "domainStatus beta"}));

  auto named = run({"status", "beta"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out.find("Alpha"), std::string::npos);
  // rfind with position 0 finds only a match at the very start, so this tests for a prefix.
  EXPECT_EQ(named.out.rfind("Beta (beta): pending", 0), 0u) << named.out;
  auto unknown = run({"status", "gamma"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("gamma"), std::string::npos);
  // Status 2 for wrong use: two output modes at once, zero frames, more than one domain, and an
  // unknown option. A well-formed but unknown name gives 1, as above.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"status", "--watch", "--json"}, {"status", "--frames", "0"}, {"status", "a", "b"}, {"status", "--fast"}}) {
    EXPECT_EQ(run(arguments).status, 2) << arguments.back();
  }

  server_.reset();
  daemon_.failure_ = Error::fileProvider(fp::kNoSuchItem);
  server_ = serve(daemon_);
  auto unserved = run({"status"});
  ASSERT_EQ(unserved.status, 0) << unserved.err;
  EXPECT_EQ(unserved.out, "Alpha (alpha): not served\nBeta (beta): not served\n");
}

TEST_F(platform_DomainsToolStatus, JsonHasEveryDomainWithItsNumbers) {
  auto result = run({"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  ASSERT_EQ(json.at("domains").size(), 2u);
  const auto& alpha = json["domains"][0];
  EXPECT_EQ(alpha["identifier"], "alpha");
  EXPECT_EQ(alpha["displayName"], "Alpha");
  EXPECT_EQ(alpha["state"], "pending");
  EXPECT_EQ(alpha["pending"], 2);
  EXPECT_EQ(alpha["cachedBytes"], 3 << 20);
  EXPECT_EQ(alpha["cacheLimit"], 2 << 20);
  EXPECT_EQ(alpha["pinnedBytes"], 3 << 20);
  EXPECT_EQ(alpha["pinned"], nlohmann::json::array({"docs"}));
  ASSERT_EQ(alpha["transfers"].size(), 1u);
  EXPECT_EQ(alpha["transfers"][0]["path"], "docs/a.pdf");
  EXPECT_EQ(alpha["transfers"][0]["upload"], false);
  EXPECT_EQ(alpha["transfers"][0]["total"], 4 << 20);
  // The value depends on the time of the run, so only its type is checked. An integer also rules
  // out null, which would mean that no rate is known.
  EXPECT_TRUE(alpha["transfers"][0]["bytesPerSecond"].is_number_integer());
  EXPECT_EQ(alpha["conflicts"][0]["text"], "Konflikt: a (Kopie).pdf");
  EXPECT_EQ(alpha["errors"][0]["text"], "Senden fehlgeschlagen");
}

TEST_F(platform_DomainsToolStatus, WatchWithoutATerminalPrintsPlainFramesOneAfterAnother) {
  auto result = run({"status", "--watch", "--frames", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The escape character would begin a terminal control sequence, which has no place in output
  // that goes to a pipe or file.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  const auto gap = result.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << result.out;
  // The first newline at the gap ends the first frame and the second is the empty line between
  // frames. So the first part keeps its newline, and the second starts two characters on.
  const auto first = result.out.substr(0, gap + 1);
  const auto second = result.out.substr(gap + 2);
  EXPECT_EQ(first.rfind("Alpha (alpha): pending", 0), 0u) << first;
  EXPECT_EQ(second.rfind("Alpha (alpha): pending", 0), 0u) << second;
  // Only the number of lines is compared, because rate and time left may change from one frame to
  // the next.
  EXPECT_EQ(lineCount(first), lineCount(second));
  EXPECT_EQ(second.find("\n\n"), std::string::npos);
  // Two frames with two domains each: the status is asked for again for every frame.
  EXPECT_EQ(daemon_.calls().size(), 4u);
}

TEST_F(platform_DomainsTool, RefusesUnknownDomainsAndBadUsage) {
  auto unknown = run({"disable", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nobody"), std::string::npos);

  // No command, an unknown one, a missing name, and one operand too many for each of two commands.
  // All print the usage to standard error with status 2, unlike the unknown domain above.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"frobnicate"}, {"enable"}, {"list", "extra"}, {"enable", "a", "b"}}) {
    auto result = run(arguments);
    EXPECT_EQ(result.status, 2) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
