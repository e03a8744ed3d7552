// What stays on this device, through a real mount: pins, freeing space, and each item's state as
// the extended attributes programs read and write.
#include <sys/xattr.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "control.h"
#include "daemon_test_support.h"
#include "bus_test_support.h"
#include "korvane/testing/process.h"

// The HTTP library (the in-process broker and the proxy) is a shared library built without
// ThreadSanitizer; its own unguarded statics look like races. Only calls made by that library
// itself are ignored.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::readFile;

class daemon_keeping : public testing::DriveFixture {
 protected:
  // The attribute's value, or the errno of getxattr(2).
  static std::expected<std::string, int> attribute(const std::filesystem::path& path, const char* name) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0) return std::unexpected(errno);
    return std::string(value, static_cast<std::size_t>(size));
  }

  static std::string state(const std::filesystem::path& path) {
    return attribute(path, "user.korvane.state").value_or("(none)");
  }

  static std::vector<std::string> names(const std::filesystem::path& path) {
    char list[4096];
    const ssize_t size = ::listxattr(path.c_str(), list, sizeof list);
    std::vector<std::string> out;
    for (ssize_t at = 0; at < size;) {
      out.emplace_back(list + at);
      at += static_cast<ssize_t>(out.back().size()) + 1;
    }
    return out;
  }

  static int pin(const std::filesystem::path& path, const char* value) {
    return ::setxattr(path.c_str(), "user.korvane.pinned", value, std::strlen(value), 0) == 0 ? 0 : errno;
  }

  // korvane-domains with the daemon's environment.
  korvane::testing::ProcessResult domainsTool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), KORVANE_DOMAINS_BINARY);
    korvane::testing::ProcessOptions options;
    options.environment = environment_;
    return korvane::testing::runProcess(arguments, options);
  }

  std::int64_t cachedBytes() const {
    auto status = control().domainStatus(accountKey_);
    return status ? status->cachedBytes : -1;
  }
};

TEST_F(daemon_keeping, EachItemTellsItsStateAndOnlyTheDrivesOwnAttributesAreThere) {
  startDaemon();
  const auto a = root() / "a.txt";
  ASSERT_TRUE(std::filesystem::exists(a));
  EXPECT_EQ(state(a), "cloud");
  EXPECT_EQ(state(root() / "docs"), "cloud") << "a folder never listed";
  ASSERT_EQ(readFile(a), "alpha\n");
  EXPECT_EQ(state(a), "local");
  EXPECT_EQ(state(root()), "local");
  EXPECT_EQ(names(a), (std::vector<std::string>{"user.korvane.state", "user.korvane.pinned"}));
  EXPECT_EQ(attribute(a, "user.korvane.pinned"), "0");

  // Asking for the size first, as getfattr does.
  EXPECT_EQ(::getxattr(a.c_str(), "user.korvane.state", nullptr, 0), 5);
  char small[2];
  EXPECT_EQ(::getxattr(a.c_str(), "user.korvane.state", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);

  // What the drive does not keep: no such attribute, and none can be set.
  for (const char* name : {"user.korvane.error", "user.comment", "security.capability", "trusted.x"}) {
    EXPECT_EQ(attribute(a, name), std::unexpected(ENODATA)) << name;
  }
  for (const char* name : {"user.comment", "user.korvane.state"}) {
    EXPECT_EQ(::setxattr(a.c_str(), name, "x", 1, 0), -1) << name;
    EXPECT_EQ(errno, ENOTSUP) << name;
  }
  EXPECT_EQ(pin(a, "maybe"), EINVAL);

  // Changed here and not sent yet: the file and every folder above it say so.
  proxy_->holdWrites(true);
  {
    std::ofstream(root() / "docs" / "sub" / "c.txt", std::ios::trunc) << "changed";
  }
  EXPECT_TRUE(eventually([&] { return state(root() / "docs" / "sub" / "c.txt") == "sending"; }));
  EXPECT_EQ(state(root() / "docs"), "pending");
  EXPECT_EQ(state(root()), "pending");
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(state(root() / "docs" / "sub" / "c.txt"), "local");
  EXPECT_EQ(state(root() / "docs"), "local");
}

TEST_F(daemon_keeping, APinnedFolderIsKeptWholeReadsWithoutTheBrokerAndTakesInWhatArrivesLater) {
  startDaemon({"--poll", "1"});
  const auto docs = root() / "docs";
  ASSERT_TRUE(std::filesystem::exists(docs));
  ASSERT_EQ(pin(docs, "1"), 0);
  EXPECT_EQ(attribute(docs / "sub" / "c.txt", "user.korvane.pinned"), "1") << "pinned with its folder";
  // Everything below it comes down without anyone opening it, sub-folders too.
  const std::int64_t seeded = static_cast<std::int64_t>(readFile(seedFolder_ / "docs" / "b.bin")->size()) + 5;
  ASSERT_TRUE(eventually([&] { return cachedBytes() >= seeded; })) << daemon_->errors();
  EXPECT_TRUE(eventually([&] { return state(docs / "b.bin") == "pinned" && state(docs / "sub" / "c.txt") == "pinned"; }));
  EXPECT_EQ(state(docs), "pinned");

  // A new file in the pinned folder is fetched as well once the change feed brings it.
  ASSERT_TRUE(broker_->create(idOf("root", "docs"), "later.txt", false, "arrived later"));
  ASSERT_TRUE(eventually([&] { return state(docs / "later.txt") == "pinned"; })) << daemon_->errors();

  // With the broker out of reach, everything pinned reads.
  proxy_->stop();
  EXPECT_EQ(readFile(docs / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  EXPECT_EQ(readFile(docs / "sub" / "c.txt"), "gamma");
  EXPECT_EQ(readFile(docs / "later.txt"), "arrived later");
  EXPECT_EQ(readFile(docs / "empty.txt"), "");
  proxy_->restart();

  // Unpinned, the files stay until space is needed, and say so.
  ASSERT_EQ(pin(docs, "0"), 0);
  EXPECT_EQ(state(docs / "b.bin"), "local");
  EXPECT_EQ(attribute(docs / "b.bin", "user.korvane.pinned"), "0");
}

TEST_F(daemon_keeping, PinsSurviveARestartAndTheCacheLimitNeverEvictsThem) {
  startDaemon({"--cache-limit", "1"});
  const auto b = root() / "docs" / "b.bin";
  ASSERT_TRUE(std::filesystem::exists(b));
  ASSERT_EQ(pin(b, "1"), 0);
  ASSERT_TRUE(eventually([&] { return state(b) == "pinned" && cachedBytes() > 0; })) << daemon_->errors();
  // Reading another file makes the cache go over its limit: the pinned one stays.
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(eventually([&] { return state(root() / "a.txt") == "cloud"; })) << "the unpinned file is evicted";
  EXPECT_EQ(state(b), "pinned");

  daemon_->kill(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  startDaemon({"--cache-limit", "1"});
  EXPECT_EQ(attribute(b, "user.korvane.pinned"), "1");
  EXPECT_EQ(state(b), "pinned");
  // The daemon mounts a domain before it answers for it on the control channel.
  ASSERT_TRUE(eventually([&] { return control().domainStatus(accountKey_).has_value(); }));
  auto status = control().domainStatus(accountKey_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pinned, std::vector<std::string>{"docs/b.bin"});
  EXPECT_GT(status->pinnedBytes, status->cacheLimit) << "the status tells that pins exceed the limit";
}

TEST_F(daemon_keeping, FreeDropsWhatIsSavedKeepsWhatIsNotAndTheNextOpenFetchesAgain) {
  startDaemon();
  const auto docs = root() / "docs";
  ASSERT_TRUE(std::filesystem::exists(docs));
  ASSERT_EQ(pin(docs, "1"), 0);
  ASSERT_TRUE(eventually([&] { return state(docs / "b.bin") == "pinned" && state(docs / "sub" / "c.txt") == "pinned"; }))
      << daemon_->errors();
  const auto pinnedBytes = static_cast<std::int64_t>(readFile(seedFolder_ / "docs" / "b.bin")->size());
  ASSERT_TRUE(eventually([&] { return cachedBytes() > pinnedBytes; }));
  // One file has bytes that are not on the broker yet.
  proxy_->holdWrites(true);
  { std::ofstream(docs / "sub" / "c.txt", std::ios::trunc) << "not sent yet"; }
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1; }));
  const std::int64_t before = cachedBytes();

  auto freed = domainsTool({"free", docs.string()});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_NE(freed.out.find((docs / "sub" / "c.txt").string()), std::string::npos) << freed.out;
  EXPECT_EQ(freed.out.find("b.bin"), std::string::npos) << freed.out;
  EXPECT_LT(cachedBytes(), before);
  EXPECT_EQ(state(docs / "b.bin"), "cloud");
  EXPECT_EQ(attribute(docs, "user.korvane.pinned"), "0") << "freed is unpinned";
  EXPECT_NE(state(docs / "sub" / "c.txt"), "cloud");
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(readFile(docs / "sub" / "c.txt"), "not sent yet");

  // Still listed, and fetched again when opened.
  const int fetches = proxy_->count("/content");
  EXPECT_EQ(readFile(docs / "b.bin"), readFile(seedFolder_ / "docs" / "b.bin"));
  EXPECT_GT(proxy_->count("/content"), fetches);

  // A path outside every domain is refused, and nothing is sent.
  auto outside = domainsTool({"free", scratch_.path().string()});
  EXPECT_EQ(outside.status, 1);
}

// A large download, paced by the broker, shows its progress moving in the status for scripts.
TEST_F(daemon_keeping, ALargeDownloadShowsItsProgressMovingInTheStatus) {
  std::string big(24 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761U) >> 24);
  const auto made = broker_->create("root", "large.bin", false, big);
  ASSERT_TRUE(made);
  broker::Faults faults;
  faults.content_bytes_per_second = 8 << 20;
  broker_->set_faults(faults);
  // The proxy would hand the paced body on whole: the daemon talks to the broker itself here.
  auto container = platform_->containerForGroup(DriveConnection::group);
  ASSERT_TRUE(container);
  const auto record = *container / (accountKey_ + ".json");
  auto json = nlohmann::json::parse(*readFile(record));
  json["port"] = broker_->port();
  std::ofstream(record, std::ios::trunc) << json.dump();
  startDaemon();
  ASSERT_TRUE(std::filesystem::exists(root() / "large.bin"));
  std::thread reader([&] { EXPECT_EQ(readFile(root() / "large.bin")->size(), big.size()); });
  std::set<std::int64_t> seen;
  bool moving = false;
  ASSERT_TRUE(eventually([&] {
    auto shown = domainsTool({"status", accountKey_, "--json"});
    if (shown.status != 0) return false;
    const auto status = nlohmann::json::parse(shown.out, nullptr, false);
    if (status.is_discarded()) return false;
    for (const auto& transfer : status["domains"][0]["transfers"]) {
      if (transfer["path"] != "large.bin" || transfer["total"] != std::int64_t(big.size())) continue;
      const auto done = transfer["done"].get<std::int64_t>();
      if (done > 0 && done < std::int64_t(big.size())) seen.insert(done);
    }
    moving = seen.size() >= 2;
    return moving;
  })) << "progress seen: " << seen.size();
  reader.join();
  EXPECT_TRUE(moving);
}

// The desktop hears of a conflict copy once, and of the domain pausing and going on again.
TEST_F(daemon_keeping, AConflictAndAnErrorStateAreToldToTheDesktopOnceEach) {
  if (::access(testing::bus::kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is missing (Debian package dbus-daemon)";
  testing::bus::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::bus::NotificationService desktop(bus.address(), {"body"});
  ASSERT_TRUE(desktop.ready());
  environment_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  startDaemon({"--poll", "1"});
  const std::string cId = idOf(idOf(idOf("root", "docs"), "sub"), "c.txt");
  const auto c = root() / "docs" / "sub" / "c.txt";
  ASSERT_EQ(readFile(c), "gamma");
  ASSERT_TRUE(broker_->save(cId, "remote edit"));
  { std::ofstream(c, std::ios::trunc) << "local edit"; }
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  ASSERT_TRUE(testing::bus::untilTrue([&] { return !desktop.received().empty(); }));
  auto shown = desktop.received();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].summary.find("Konflikt"), std::string::npos) << shown[0].summary;
  EXPECT_NE(shown[0].body.find("c.txt"), std::string::npos) << shown[0].body;

  // The broker out of reach: the domain pauses; back, it goes on.
  proxy_->stop();
  { std::ofstream(root() / "offline.txt") << "written offline"; }
  ASSERT_TRUE(testing::bus::untilTrue([&] { return desktop.received().size() >= 2; })) << daemon_->errors();
  proxy_->restart();
  ASSERT_TRUE(testing::bus::untilTrue([&] { return desktop.received().size() >= 3; })) << daemon_->errors();
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  shown = desktop.received();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[1].summary.find("pausiert"), std::string::npos) << shown[1].summary;
  EXPECT_NE(shown[2].summary.find("wieder"), std::string::npos) << shown[2].summary;
}

}  // namespace
}  // namespace korvane::daemon
