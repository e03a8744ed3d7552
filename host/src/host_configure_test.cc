// configure: intake checks, the stored file, registration and the domain-state check.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/host_testing/hooked_platform.h"
#include "korvane/memory_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using Call = MemoryPlatform::Call;
using nlohmann::json;

// Each test gets a fresh folder, platform and broker, so call counts and stored files start from
// nothing. Tests feed a connection record to configure and then inspect the exit status, both
// output texts and the traces left in platform_.
class host_Configure : public ::testing::Test {
 protected:
  host_Configure() : platform_(scratch_.path()) {}

  // The stored file is named after the account key and lies directly in the group container. The
  // container result is dereferenced unchecked, so this may only be called while the container is
  // available.
  std::filesystem::path storedFile(const testing::TestAccount& account) const {
    return *platform_.containerForGroup(DriveConnection::group) / (account.key() + ".json");
  }
  // Builds the report expected on standard output once the domain is active. The comparison is
  // made on parsed JSON, so member order doesn't matter.
  json locationOf(const testing::TestAccount& account) const {
    return {{"accountKey", account.key()}, {"root", platform_.domainRoot(account.key()).string()}};
  }
  // Runs the command with the operand "-" and hands input over as standard input. Without a
  // platform argument the fixture's own is used; RegistrationRace passes a hooked one instead.
  testing::HostRun configure(const std::string& input, Platform* platform = nullptr) {
    return testing::runHost(platform ? *platform : platform_, {"configure", "-"}, input);
  }
  // Looks at the whole container rather than one file name, so a leftover temporary file or a file
  // under a wrong key would also be noticed. Like storedFile, it needs an available container.
  bool nothingStored() const {
    auto container = platform_.containerForGroup(DriveConnection::group);
    return std::filesystem::is_empty(*container);
  }

  // Must stay declared before platform_: members are initialized in declaration order, and
  // platform_ is built from this folder's path.
  testing::ScratchFolder scratch_;
  MemoryPlatform platform_;
  testing::BrokerStandIn broker_;
};

TEST_F(host_Configure, StoresTheInputUnchangedRegistersAndReportsTheLocation) {
  testing::TestAccount account;
  // Whitespace, member order and an extra member all stay as they came.
  const std::string input = "{\n  \"token\": \"" + account.token + "\", \"version\": 1,\n  \"accountKey\": \"" +
                            account.key() + "\", \"tenant\": \"acme\", \"userId\": 7,\n  \"origin\": \"" +
                            account.origin + "\", \"port\": " + std::to_string(broker_.port()) +
                            ", \"comment\": \"kept\"\n}\n";
  // An older file with wider permissions is replaced.
  ASSERT_TRUE(writeFileAtomically(storedFile(account), "old", 0644).has_value());

  // The only account in play is the one in this input, so the later checks can expect exactly one
  // domain and one signal.
  auto run = configure(input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out), locationOf(account));
  // The report has to be a single line without even a trailing newline. Parsing alone would not
  // show this, because JSON ignores such whitespace.
  EXPECT_EQ(run.out.find('\n'), std::string::npos);
  // A byte comparison: parsing the record and writing it out again would lose the line breaks, the
  // member order or the extra "comment" member.
  EXPECT_EQ(readWholeFile(storedFile(account)).value(), input);
  struct stat info {};
  ASSERT_EQ(::stat(storedFile(account).c_str(), &info), 0);
  // The mask 07777 drops the file type bits and keeps the permission and special bits. The file
  // began as 0644, so 0600 proves that the old mode was not carried over.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto domains = platform_.domains();
  ASSERT_TRUE(domains.has_value());
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ(domains->front().identifier, account.key());
  EXPECT_EQ(domains->front().displayName, "KORVANE – acme – Benutzer 7 – drive.example [" + account.key().substr(0, 12) + "]");
  // Comparing the whole vector demands exactly one signal, for the working set and no other
  // container.
  EXPECT_EQ(platform_.signalledContainers(account.key()), std::vector{kWorkingSetContainerItemIdentifier});
}

// Each refusal must come before anything is written or registered, and it always carries the same
// code whichever field is at fault.
TEST_F(host_Configure, RefusesImplausibleAccountsWith257AndStoresNothing) {
  struct Case {
    const char* name;
    testing::TestAccount account;
    bool breakKey = false;
  };
  // Starts from a default account and lets the caller alter it, so a refusal can be traced to the
  // one field that was changed.
  auto with = [](auto change) {
    testing::TestAccount account;
    change(account);
    return account;
  };
  // Plain http is refused for a LAN address as well as for a public host; the accepted cases
  // elsewhere show it passing for localhost and 127.0.0.1. "HTTPS" in capitals is refused too, so
  // the scheme is compared as written.
  const Case cases[] = {
      {"http on a LAN address", with([](auto& a) { a.origin = "http://192.168.1.20"; })},
      {"http on a public host", with([](auto& a) { a.origin = "http://drive.example"; })},
      {"scheme in capitals", with([](auto& a) { a.origin = "HTTPS://drive.example"; })},
      {"other scheme, other host", with([](auto& a) { a.origin = "ftp://drive.example"; })},
      {"not a URL", with([](auto& a) { a.origin = "drive example"; })},
      {"empty origin", with([](auto& a) { a.origin = ""; })},
      {"user 0", with([](auto& a) { a.userId = 0; })},
      {"negative user", with([](auto& a) { a.userId = -3; })},
      {"capital in tenant", with([](auto& a) { a.tenant = "Acme"; })},
      {"leading hyphen", with([](auto& a) { a.tenant = "-acme"; })},
      {"underscore", with([](auto& a) { a.tenant = "ac_me"; })},
      {"dot", with([](auto& a) { a.tenant = "ac.me"; })},
      {"empty tenant", with([](auto& a) { a.tenant = ""; })},
      {"key off by one character", testing::TestAccount{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.account.connectionJSON(broker_.port());
    if (c.breakKey) {
      const auto at = input.find(c.account.key());
      // Changes the sixth character of the key within the record. Choosing between '0' and '1'
      // guarantees a different character while the key keeps its length, so only the match with
      // the account can fail.
      input[at + 5] = input[at + 5] == '0' ? '1' : '0';
    }
    auto run = configure(input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 257));
    EXPECT_TRUE(nothingStored());
  }
  // The platform is shared by all cases, so this single count covers every run of the loop.
  EXPECT_EQ(platform_.callCount(Call::kAddDomain), 0);
}

TEST_F(host_Configure, AcceptsPlausibleOriginsAndTenants) {
  auto with = [](auto change) {
    testing::TestAccount account;
    change(account);
    return account;
  };
  const testing::TestAccount cases[] = {
      with([](auto& a) { a.origin = "https://10.0.0.7:8443/base"; }),
      with([](auto& a) { a.origin = "http://localhost"; }),
      with([](auto& a) { a.origin = "http://localhost:3000"; }),
      with([](auto& a) { a.origin = "http://127.0.0.1"; }),
      with([](auto& a) { a.origin = "ftp://127.0.0.1"; }),
      with([](auto& a) { a.tenant = "a"; }),
      with([](auto& a) { a.tenant = "9-lives-"; }),
  };
  for (const auto& account : cases) {
    SCOPED_TRACE(account.origin + " " + account.tenant);
    auto run = configure(account.connectionJSON(broker_.port()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), locationOf(account));
  }
}

// Calls runDriveHost directly instead of the configure helper, because the test must own the input
// pipe to see afterwards what was left in it.
TEST_F(host_Configure, OperandOtherThanHyphenIsRefusedWithoutReadingInput) {
  const std::string input = testing::TestAccount().connectionJSON(broker_.port());
  // The list includes an empty operand and a real account key, so neither an absent value nor a
  // plausible one is taken for "-".
  for (const std::string& operand : std::vector<std::string>{"x", "--", "", testing::TestAccount().key()}) {
    SCOPED_TRACE(operand);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The whole record is written before the host runs. It is far smaller than a Linux pipe's
    // usual capacity, so the write doesn't block although nobody is reading yet. The write end is
    // then closed so that a read would meet end of input instead of hanging.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    // In-memory files let the test measure the output afterwards by seeking to the end.
    int out = ::memfd_create("out", MFD_CLOEXEC);
    int err = ::memfd_create("err", MFD_CLOEXEC);
    const std::vector<std::string> arguments{"KorvaneDriveHost", "configure", operand};
    const int status = runDriveHost(arguments, platform_, {in[0], out, err}, testing::TestHostOptions().options);
    EXPECT_EQ(status, 1);
    // Every input byte is still there to be read.
    std::string left(input.size() + 1, '\0');
    // The buffer is one byte longer than the input, so the returned count would show both a
    // consumed byte and an extra one.
    EXPECT_EQ(::read(in[0], left.data(), left.size()), static_cast<ssize_t>(input.size()));
    EXPECT_EQ(::lseek(out, 0, SEEK_END), 0);
    // Only the length of the error text is compared here, not its wording.
    EXPECT_EQ(static_cast<std::size_t>(::lseek(err, 0, SEEK_END)), testing::errorLine("NSCocoaErrorDomain", 257).size());
    for (int fd : {in[0], out, err}) ::close(fd);
  }
}

TEST_F(host_Configure, InputSizeLimit) {
  testing::TestAccount account;
  const std::string record = account.connectionJSON(broker_.port());
  // Padded with spaces inside the object to exactly 16384 bytes: accepted.
  std::string exact = record.substr(0, record.size() - 1) + std::string(16384 - record.size(), ' ') + "}";
  // Dropping the closing brace, adding 16384 minus the record's size in spaces and putting the
  // brace back gives the limit exactly. A record of 300 bytes would yield 299 + 16084 + 1 = 16384.
  ASSERT_EQ(exact.size(), 16384u);
  auto accepted = configure(exact);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(readWholeFile(storedFile(account)).value(), exact);

  // One byte more fails before any decoding, even when it is not JSON at all.
  for (const std::string& tooLarge : {exact + " ", std::string(16385, 'x'), std::string(100000, 'x')}) {
    // The first oversized input is still valid JSON, since a trailing space is allowed, so its
    // size alone can cause the refusal. The runs of 'x' would give a decoding error if they were
    // decoded, but 263 wins.
    auto refused = configure(tooLarge);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, testing::errorLine("NSCocoaErrorDomain", 263));
  }
}

TEST_F(host_Configure, UndecodableInputFailsWithTheDecodersError) {
  struct Case {
    const char* name;
    std::string input;
    std::int64_t want;
  };
  // The values "k", "t" and "o" would not pass the plausibility checks either, yet the decoder's
  // error is expected and not 257. Decoding therefore comes first. An absent member and a member
  // of the wrong type have different codes.
  const Case cases[] = {
      {"empty", "", cocoa::kCoderReadCorrupt},
      {"not JSON", "port=1", cocoa::kCoderReadCorrupt},
      {"missing token", R"({"version":1,"accountKey":"k","tenant":"t","userId":1,"origin":"o","port":1})",
       cocoa::kCoderValueNotFound},
      {"port as text", R"({"version":1,"accountKey":"k","tenant":"t","userId":1,"origin":"o","port":"1","token":"x"})",
       cocoa::kCoderReadCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = configure(c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", c.want));
  }
  EXPECT_TRUE(nothingStored());
}

// nothingStored can't be used here because there is no container to look into; the absence of a
// registration attempt is checked instead.
TEST_F(host_Configure, NoContainerIsRefusedWith257) {
  platform_.setContainerAvailable(false);
  auto run = configure(testing::TestAccount().connectionJSON(broker_.port()));
  EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 257));
  EXPECT_EQ(platform_.callCount(Call::kAddDomain), 0);
}

// The token is not part of the intake checks, so the run gets past storing and registering and
// fails only when the connection is loaded. Neither step is rolled back: the file and the domain
// both remain.
TEST_F(host_Configure, ValidIdentityWithABadTokenIsStoredAndRegisteredThenFailsToLoad) {
  testing::TestAccount account;
  account.token = std::string(64, 'G');
  auto run = configure(account.connectionJSON(broker_.port()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, testing::errorLine("NSFileProviderErrorDomain", -1000));
  EXPECT_TRUE(std::filesystem::exists(storedFile(account)));
  EXPECT_EQ(platform_.domains()->size(), 1u);
}

// Plays a second process that registers the same domain between this run's listing and its add.
// Error 516 then counts as success only if a second listing shows the domain.
TEST_F(host_Configure, RegistrationRace) {
  testing::TestAccount account;
  const std::string input = account.connectionJSON(broker_.port());
  const Error exists = Error::cocoa(cocoa::kFileWriteFileExists);
  struct Case {
    const char* name;
    bool otherProcessRegisters;
    std::optional<Error> secondListingFails;
    std::string wantErr;
  };
  const Case cases[] = {
      {"lost the race: success", true, std::nullopt, ""},
      {"516 but not listed", false, std::nullopt, testing::errorLine("NSCocoaErrorDomain", 516)},
      {"516, listing fails", true, Error::cocoa(cocoa::kFileReadUnknown), testing::errorLine("NSCocoaErrorDomain", 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and platform for each case keep the first listing empty and let the call counts
    // be compared as absolute numbers.
    testing::ScratchFolder folder;
    MemoryPlatform memory(folder.path());
    testing::HookedPlatform platform(memory);
    // The hook replaces the add and always answers 516. It sets up the other process's domain and
    // the listing failure only at this moment, after the first listing, so both take effect on the
    // second one.
    platform.addDomainHook = [&](const Domain& domain) -> Status {
      if (c.otherProcessRegisters) memory.putDomain(domain);
      if (c.secondListingFails) memory.failNext(Call::kDomains, *c.secondListingFails);
      return fail(exists);
    };
    auto run = configure(input, &platform);
    EXPECT_EQ(run.err, c.wantErr);
    EXPECT_EQ(run.status, c.wantErr.empty() ? 0 : 1);
    // A successful run lists before the add, after the 516 and once more to find its own domain,
    // which makes 3. A failed run ends after the second listing.
    EXPECT_EQ(memory.callCount(Call::kDomains), c.wantErr.empty() ? 3 : 2);  // + the own-domain lookup
  }
}

TEST_F(host_Configure, OtherRegistrationErrorsAreFinal) {
  platform_.failNext(Call::kAddDomain, Error::cocoa(cocoa::kFileWriteNoPermission));
  auto run = configure(testing::TestAccount().connectionJSON(broker_.port()));
  EXPECT_EQ(run.err, testing::errorLine("NSCocoaErrorDomain", 513));
  // A single listing shows that code 513 does not lead to the second look that 516 gets.
  EXPECT_EQ(platform_.callCount(Call::kDomains), 1);
}

TEST_F(host_Configure, RepeatedConfigureDoesNotRegisterAgain) {
  testing::TestAccount account;
  ASSERT_EQ(configure(account.connectionJSON(broker_.port())).status, 0);
  auto again = configure(account.connectionJSON(broker_.port()));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out), locationOf(account));
  // The count spans both runs: the first adds the domain, the second finds it listed and still
  // reports the location.
  EXPECT_EQ(platform_.callCount(Call::kAddDomain), 1);
}

TEST_F(host_Configure, InactiveListedDomainGetsThePendingObject) {
  testing::TestAccount account;
  // Covers a domain switched off by the user and one that is enabled but disconnected. Either flag
  // alone makes it inactive, and the report says "enabled": false in both cases.
  for (const auto& [enabled, disconnected] : {std::pair{false, false}, std::pair{true, true}}) {
    Domain domain{account.key(), "Name"};
    domain.userEnabled = enabled;
    domain.disconnected = disconnected;
    platform_.putDomain(domain);
    auto run = configure(account.connectionJSON(broker_.port()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out),
              (json{{"accountKey", account.key()}, {"enabled", false}, {"pending", 1}, {"state", "pending"}}));
  }
  // An inactive domain is a successful outcome with status 0, but its working set must not be
  // signalled.
  EXPECT_TRUE(platform_.signalledContainers(account.key()).empty());
  EXPECT_EQ(platform_.callCount(Call::kAddDomain), 0);
}

}  // namespace
}  // namespace korvane
