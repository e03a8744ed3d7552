// Black-box tests: the built KorvaneDriveHost with a temporary XDG environment and a broker
// stand-in in this process.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using nlohmann::json;

// Gives each test its own scratch folder, broker and account, so no registration or connection
// file carries over from one test to the next. Tests run the tools as child processes and then
// inspect what they left behind, through platform() or the file system.
class host_Cli : public ::testing::Test {
 protected:
  host_Cli() : environment_(testing::isolatedEnvironment(scratch_.path())) {}

  testing::ProcessResult host(const std::vector<std::string>& operands, const std::string& input = "") {
    return runProgram(KORVANE_DRIVE_HOST, operands, input);
  }
  testing::ProcessResult domainsTool(const std::vector<std::string>& operands) {
    return runProgram(KORVANE_DOMAINS_TOOL, operands, "");
  }
  // Puts the program path in front as entry 0, so operands[0] reaches the tool as arguments[1],
  // the command word.
  testing::ProcessResult runProgram(const char* program, const std::vector<std::string>& operands, const std::string& input) {
    std::vector<std::string> arguments{program};
    arguments.reserve(1 + operands.size());
    for (const auto& operand : operands) arguments.push_back(operand);
    return testing::runProcess(arguments, {environment_, input, true});
  }
  // The platform the tool works on, seen from this process.
  LinuxPlatform platform() const {
    // Uses the same state and data folders that the child processes get through environment_,
    // which is why their registrations are visible here.
    return LinuxPlatform(LinuxPlatformPaths{environment_.at("XDG_STATE_HOME"), environment_.at("XDG_DATA_HOME")});
  }
  std::filesystem::path connectionFile() const {
    return scratch_.path() / "data/korvane/group-containers" / std::string(DriveConnection::group) / (key() + ".json");
  }
  std::string root() const { return (scratch_.path() / "data/korvane/CloudStorage" / key()).string(); }
  std::string key() const { return account_.key(); }
  // A failing ASSERT_EQ leaves only this helper; the calling test carries on.
  void configure() {
    auto run = host({"configure", "-"}, account_.connectionJSON(broker_.port()));
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // Returns 0 for a registered domain that was never signalled and -1 when the domain is not
  // registered at all, so a test can tell the two apart.
  std::int64_t workingSetSignals() {
    auto domains = platform().registeredDomains();
    EXPECT_TRUE(domains.has_value());
    for (const auto& d : *domains) {
      if (d.domain.identifier == key()) {
        auto it = d.signals.find(kWorkingSetContainerItemIdentifier.value);
        return it == d.signals.end() ? 0 : it->second;
      }
    }
    return -1;
  }

  // Must stay ahead of environment_: members are initialised in declaration order, and the
  // constructor builds environment_ from this folder's path.
  testing::ScratchFolder scratch_;
  std::map<std::string, std::string> environment_;
  // The tool finds it through the port written into the connection record.
  testing::BrokerStandIn broker_;
  testing::TestAccount account_;
};

TEST_F(host_Cli, ConfigureEndToEnd) {
  // Origin, tenant and user id must be the ones key() is derived from, or configure refuses the
  // record. The odd spacing, the extra member and the final line feed are there for the byte
  // comparison below.
  const std::string input = "{ \"version\": 1, \"accountKey\": \"" + key() + "\", \"tenant\": \"acme\", \"userId\": 7,\n"
                            "  \"origin\": \"https://drive.example\", \"port\": " + std::to_string(broker_.port()) +
                            ", \"token\": \"" + account_.token + "\", \"extra\": [1, 2] }\n";
  auto run = host({"configure", "-"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Compared as text, which also checks that the output is compact and has no line feed. json
  // keeps its members sorted by name, so accountKey comes before root.
  EXPECT_EQ(run.out, json({{"accountKey", key()}, {"root", root()}}).dump());

  // The record is stored byte for byte as received, not encoded again from the decoded fields.
  EXPECT_EQ(readWholeFile(connectionFile()).value(), input);
  struct stat info {};
  ASSERT_EQ(::stat(connectionFile().c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so none of them may be
  // set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto listed = domainsTool({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto domains = json::parse(listed.out);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0]["identifier"], key());
  EXPECT_EQ(domains[0]["displayName"], "KORVANE – acme – Benutzer 7 – drive.example [" + key().substr(0, 12) + "]");
  EXPECT_EQ(domains[0]["rootFolder"], root());
  EXPECT_TRUE(std::filesystem::is_directory(root()));
  // The one signal is sent by dispatch after the intake has registered the domain.
  EXPECT_EQ(workingSetSignals(), 1);
}

// Both runs may list the domains before either has added one. The run whose registration then
// fails with Cocoa 516 lists again, finds the domain and succeeds, so both must print the same
// result.
TEST_F(host_Cli, TwoConfiguresAtOnceRegisterTheDomainOnce) {
  const std::string input = account_.connectionJSON(broker_.port());
  // launch::async forces a thread for each run; under the default policy the calls could be
  // deferred to get() and run one after the other.
  auto first = std::async(std::launch::async, [&] { return host({"configure", "-"}, input); });
  auto second = std::async(std::launch::async, [&] { return host({"configure", "-"}, input); });
  for (auto* run : {&first, &second}) {
    auto result = run->get();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, json({{"accountKey", key()}, {"root", root()}}).dump());
  }
  auto domains = platform().domains();
  ASSERT_TRUE(domains.has_value());
  EXPECT_EQ(domains->size(), 1u);
}

TEST_F(host_Cli, RefusalsWriteTheErrorLine) {
  testing::TestAccount lan = account_;
  lan.origin = "http://192.168.0.9";
  struct Case {
    const char* name;
    std::vector<std::string> operands;
    std::string input;
    std::string wantErr;
  };
  // With the program path counted, the first two cases have one and two arguments, below the three
  // required. The 20000 spaces exceed the intake limit of 16384, so they fail on size before any
  // decoding. Sixty-four times "e" has the form of a key, so there the missing file is reported
  // and not a malformed key.
  const Case cases[] = {
      {"no arguments", {}, "", testing::errorLine("NSCocoaErrorDomain", 260)},
      {"only a word", {"status"}, "", testing::errorLine("NSCocoaErrorDomain", 260)},
      {"configure without hyphen", {"configure", key()}, "", testing::errorLine("NSCocoaErrorDomain", 257)},
      {"configure, LAN origin", {"configure", "-"}, lan.connectionJSON(broker_.port()),
       testing::errorLine("NSCocoaErrorDomain", 257)},
      {"configure, too large", {"configure", "-"}, std::string(20000, ' '), testing::errorLine("NSCocoaErrorDomain", 263)},
      {"configure, not JSON", {"configure", "-"}, "hello", testing::errorLine("NSCocoaErrorDomain", 4864)},
      {"malformed key", {"status", "XYZ"}, "", testing::errorLine("NSFileProviderErrorDomain", -1000)},
      {"unknown account", {"status", std::string(64, 'e')}, "", testing::errorLine("NSCocoaErrorDomain", 260)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = host(c.operands, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.wantErr);
  }
  // configureIntake writes the file only after its checks, so a refused run leaves none for this
  // account.
  EXPECT_FALSE(std::filesystem::exists(connectionFile()));
}

TEST_F(host_Cli, ConnectionFileWithoutDomainHasNoManager) {
  std::filesystem::create_directories(connectionFile().parent_path());
  // Written directly, without configure, so the record loads but no domain is registered and
  // managerFor has no manager to return.
  ASSERT_TRUE(writeFileAtomically(connectionFile(), account_.connectionJSON(broker_.port())).has_value());
  auto run = host({"signal", key()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Spelled out in full, so the prefix and the final line feed are checked without the errorLine
  // helper.
  EXPECT_EQ(run.err, "KORVANE-Dateianbieter konnte die Aktion nicht abschließen: NSFileProviderErrorDomain / -1005\n");
}

TEST_F(host_Cli, StatusFollowsTheDomainState) {
  configure();
  auto saved = host({"status", key()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // Comparing parsed values ignores member order. The parentheses around json{...} are needed
  // because braces do not shield commas from the macro.
  EXPECT_EQ(json::parse(saved.out),
            (json{{"accountKey", key()}, {"enabled", true}, {"pending", 0}, {"state", "saved"}, {"catalogConfirmed", true}}));
  // The count spans both runs so far, configure and status, so an added request in either one
  // changes it.
  EXPECT_EQ(broker_.requests("/catalog-status"), 2);

  broker_.answer("/catalog-status", {200, R"({"confirmed":false,"scanning":true,"retryAfter":3})"});
  auto scanning = host({"status", key()});
  // An unconfirmed catalog is enough for the state "pending", even with no pending items and the
  // domain enabled.
  EXPECT_EQ(json::parse(scanning.out),
            (json{{"accountKey", key()}, {"enabled", true}, {"pending", 0}, {"state", "pending"}, {"catalogConfirmed", false}}));

  ASSERT_EQ(domainsTool({"disable", key()}).status, 0);
  auto disabled = host({"status", key()});
  EXPECT_EQ(json::parse(disabled.out),
            (json{{"accountKey", key()}, {"enabled", false}, {"pending", 1}, {"state", "pending"}, {"catalogConfirmed", false}}));
  // The key is already registered, so nothing is added and the domain stays disabled.
  // configureDomainState then supplies the whole answer, which has no root, and the run ends
  // without a signal.
  auto reconfigured = host({"configure", "-"}, account_.connectionJSON(broker_.port()));
  EXPECT_EQ(json::parse(reconfigured.out), (json{{"accountKey", key()}, {"enabled", false}, {"pending", 1}, {"state", "pending"}}));
}

TEST_F(host_Cli, SignalWithAndWithoutItem) {
  configure();
  auto plain = host({"signal", key()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, json({{"accountKey", key()}, {"root", root()}}).dump());
  // The item's file is never created, yet its location is expected. The word after it must have no
  // effect.
  auto item = host({"signal", key(), "Q3 Bericht.docx", "ignored"});
  ASSERT_EQ(item.status, 0) << item.err;
  EXPECT_EQ(item.out, json({{"accountKey", key()}, {"root", root() + "/Q3 Bericht.docx"}}).dump());
  // configure signalled once, each signal run once more.
  EXPECT_EQ(workingSetSignals(), 3);
  // An item operand that would leave the domain has no location.
  auto escape = host({"signal", key(), "../../secret"});
  // dispatch signals before it looks up the location, so even this failing run sends a signal; the
  // count is therefore checked before it.
  EXPECT_EQ(escape.status, 1);
  EXPECT_EQ(escape.err, testing::errorLine("NSFileProviderErrorDomain", -1005));
}

TEST_F(host_Cli, ResumeHideAndShow) {
  configure();
  auto resumed = host({"resume", key()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, json({{"accountKey", key()}, {"resumed", true}}).dump());
  auto hidden = host({"hide", key()});
  EXPECT_EQ(hidden.out, json({{"accountKey", key()}, {"hidden", true}}).dump());
  // Read from this process, so the flag must have outlived the tool's run and not just appeared in
  // its output.
  EXPECT_TRUE(platform().domains()->front().hidden);
  auto shown = host({"show", key()});
  EXPECT_EQ(shown.out, json({{"accountKey", key()}, {"hidden", false}}).dump());
  EXPECT_FALSE(platform().domains()->front().hidden);
}

TEST_F(host_Cli, RemoveTestAccount) {
  // Replaced before configure() because key(), root(), connectionFile() and the record are all
  // taken from account_. The http origin passes because its host is loopback.
  account_ = testing::TestAccount{"http://127.0.0.1", "drive-test", 2147480000};
  configure();
  auto removed = host({"remove-test", key()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, R"({"removed":true})");
  EXPECT_TRUE(platform().domains()->empty());
  EXPECT_FALSE(std::filesystem::exists(root()));
  // Removal takes away the domain and its root folder but leaves the connection record in place.
  EXPECT_TRUE(std::filesystem::exists(connectionFile()));
}

}  // namespace
}  // namespace korvane
