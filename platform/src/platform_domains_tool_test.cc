// Black-box tests of korvane-domains: the built program with a temporary XDG environment.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control.h"
#include "fake_control_handler.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

class platform_DomainsTool : public ::testing::Test {
 protected:
  platform_DomainsTool() : environment_(testing::isolatedEnvironment(scratch_.path())) {}

  testing::ProcessResult run(const std::vector<std::string>& operands) {
    std::vector<std::string> arguments{KORVANE_DOMAINS_TOOL};
    arguments.reserve(1 + operands.size());
    for (const auto& operand : operands) arguments.push_back(operand);
    return testing::runProcess(arguments, {environment_, "", true});
  }

  // The platform as the tool sees it, in this process.
  LinuxPlatform platform() const {
    return LinuxPlatform(LinuxPlatformPaths{environment_.at("XDG_STATE_HOME"), environment_.at("XDG_DATA_HOME")});
  }

  testing::ScratchFolder scratch_;
  std::map<std::string, std::string> environment_;
};

TEST_F(platform_DomainsTool, HelpDescribesEveryCommand) {
  auto result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* word : {"Usage: korvane-domains", "list", "enable", "disable", "connect", "disconnect", "mounted",
                           "errorState", "replicaItems", "cachedBytes"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(result.err, "");
}

TEST_F(platform_DomainsTool, ListsDomainsWithTheirStateAndRootFolder) {
  auto empty = run({"list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());

  auto registry = platform();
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
  EXPECT_EQ(json[0]["rootFolder"], (scratch_.path() / "data/korvane/CloudStorage/alpha").string());
  // No daemon runs.
  EXPECT_EQ(json[0]["mounted"], false);
  EXPECT_EQ(json[0]["errorState"], nullptr);
  EXPECT_EQ(json[0]["replicaItems"], nullptr);
  EXPECT_EQ(json[0]["cachedBytes"], nullptr);
}

TEST_F(platform_DomainsTool, ListsWhatTheRunningDaemonKnows) {
  auto registry = platform();
  ASSERT_TRUE(registry.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(registry.addDomain({"beta", "Beta"}).has_value());
  ASSERT_TRUE(registry.reportError("alpha", fp::kServerUnreachable).has_value());
  control::FakeHandler daemon;
  daemon.status_ = control::DomainStatus{true, false, fp::kServerUnreachable, 12, 3456, 0, 0, 0, {}, {}, {}, {}};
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
  const Step steps[] = {{"disable", false, false}, {"disconnect", false, true}, {"enable", true, true}, {"connect", true, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    auto result = run({step.command, "alpha"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto domains = platform().domains();
    ASSERT_TRUE(domains.has_value());
    EXPECT_EQ(domains->front().userEnabled, step.userEnabled);
    EXPECT_EQ(domains->front().disconnected, step.disconnected);
  }
}

TEST_F(platform_DomainsTool, RefusesUnknownDomainsAndBadUsage) {
  auto unknown = run({"disable", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nobody"), std::string::npos);

  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"frobnicate"}, {"enable"}, {"list", "extra"}, {"enable", "a", "b"}}) {
    auto result = run(arguments);
    EXPECT_EQ(result.status, 2) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
