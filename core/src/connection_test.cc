/*
 * Tests the loading of connection settings from real files in a temporary folder, and the atomic
 * writer that puts them there. The fixture sets up a MemoryPlatform on that folder; a test stores
 * bytes under an account's file name, calls DriveConnection::load and compares the settings or the
 * exact error. Cases of bad values change one member of validSettings, so that a refusal points to
 * that member. Loads that could wait on a FIFO run beside a watchdog thread.
 */
#include "korvane/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "korvane/file_io.h"
#include "korvane/memory_platform.h"
#include "test_broker.h"

namespace korvane {
namespace {

using testing::kAccountKey;
using testing::kToken;

nlohmann::json validSettings() {
  return {{"version", 1},      {"accountKey", kAccountKey}, {"tenant", "acme"}, {"userId", 7},
          {"origin", "https://x"}, {"port", 8080},           {"token", kToken}};
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Builds the path just as DriveConnection::load does, so that the stored file is the one it
  // opens. The container must be available, since the optional is dereferenced unchecked.
  std::filesystem::path fileFor(std::string_view key) {
    return *platform_.containerForGroup(DriveConnection::group) / (std::string(key) + ".json");
  }
  // ASSERT_TRUE returns from this helper only: after a failed write the test is marked as failed
  // but goes on.
  void store(std::string_view key, const std::string& bytes) { ASSERT_TRUE(writeFileAtomically(fileFor(key), bytes)); }

  // Loads the account's settings. Should the load wait on a FIFO, a writer opens and closes it
  // after 10 s so that the test ends (and fails) instead of hanging; `released` says so.
  Result<DriveConnection> loadReleasingAFifo(bool& released) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // The predicate also covers a load that ends before this thread starts to wait: `done` is
      // then already true and no time passes.
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
      released = true;
      // O_NONBLOCK keeps the watchdog itself from blocking: if nobody has the FIFO open for
      // reading, the open fails at once and the join below can still return.
      const int fd = ::open(fileFor(kAccountKey).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    auto connection = DriveConnection::load(platform_, kAccountKey);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_one();
    // The join must come before the return: the thread refers to locals of this function, and its
    // write to `released` is certain to be seen by the caller only after it has ended.
    watchdog.join();
    return connection;
  }

  // Must stay above platform_: members are initialised in order of declaration, and MemoryPlatform
  // needs a root that already exists.
  testing::TempFolder root_;
  MemoryPlatform platform_{root_.path()};
};

TEST_F(ConnectionTest, LoadsValidSettingsIgnoringUnknownMembers) {
  auto settings = validSettings();
  settings["extra"] = {1, 2, 3};
  store(kAccountKey, settings.dump());
  auto connection = DriveConnection::load(platform_, kAccountKey);
  ASSERT_TRUE(connection.has_value()) << connection.error().describe();
  EXPECT_EQ(connection->port, 8080);
  EXPECT_EQ(connection->token, kToken);
  EXPECT_EQ(connection->tenant, "acme");
  EXPECT_EQ(connection->userId, 7);
}

// Plain files take a quicker reader than the rest; both must read the same settings.
TEST(DriveConnectionDecode, EveryFormOfTheSameSettingsReadsAlike) {
  auto fields = [](const DriveConnection& c) {
    return std::tuple(c.version, c.accountKey, c.tenant, c.userId, c.origin, c.port, c.token);
  };
  const std::string plain = validSettings().dump();
  const auto expected = DriveConnection::decode(plain);
  ASSERT_TRUE(expected.has_value()) << expected.error().describe();
  // Replaces the first match only; for "{" that is the opening brace, so the new member lands at
  // the front of the object. `from` must occur in the text, or replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = plain;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In the last form port is 1 at the front and 8080 further on, and 8080 is what has to be read.
  for (const std::string& text : {
           validSettings().dump(2),                                             // spaces and line breaks
           replaced(R"("origin":"https://x")", R"("origin":"https:\/\/x")"),  // an escape
           replaced(R"("port":8080)", R"("port":8080.0)"),                      // an integral fraction
           replaced("{", R"({"extra":[1,{"a":null}],)"),                        // an unknown member
           replaced("{", R"({"port":1,)"),                                      // a repeated one: the last counts
       }) {
    const auto decoded = DriveConnection::decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().describe();
    EXPECT_EQ(fields(*decoded), fields(*expected)) << text;
  }
}

TEST_F(ConnectionTest, RejectsInvalidSettingsAsNotAuthenticated) {
  struct Case {
    std::string name;
    std::string key;
    nlohmann::json value;
    bool accepted;
  };
  const auto set = [](std::string key, nlohmann::json value) {
    auto settings = validSettings();
    settings[key] = std::move(value);
    return settings;
  };
  const std::string key(kAccountKey);
  // Each value here has the right JSON type, so decoding succeeds and the checks in fromFile
  // decide. The pairs 0 and 1, 65535 and 65536 pin both ends of the port range.
  const Case cases[] = {
      {"port 65535", key, set("port", 65535), true},
      {"port 1", key, set("port", 1), true},
      {"port 0", key, set("port", 0), false},
      {"port 65536", key, set("port", 65536), false},
      {"negative port", key, set("port", -80), false},
      {"version 2", key, set("version", 2), false},
      {"other account key", key, set("accountKey", std::string(64, 'a')), false},
      {"upper-case token", key, set("token", std::string(63, 'a') + "A"), false},
      {"short token", key, set("token", std::string(63, 'a')), false},
      {"any tenant, user and origin", key, set("origin", "not a url"), true},
      {"negative user", key, set("userId", -3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.key, c.value.dump());
    auto connection = DriveConnection::load(platform_, c.key);
    if (c.accepted) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // connection that loaded.
      EXPECT_TRUE(connection.has_value()) << connection.error().describe();
    } else {
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error(), Error::fileProvider(fp::kNotAuthenticated));
    }
  }
}

TEST_F(ConnectionTest, MalformedKeyFailsBeforeTheFileIsRead) {
  const std::string keys[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "B",
                              std::string(63, 'a') + "g", "", std::string(62, 'a') + "\n"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto settings = validSettings();
    // The settings carry the malformed key itself, so the comparison of account keys in fromFile
    // would not refuse them; the check of the key's form has to. For the empty key, a load without
    // that check would look for ".json" and report a missing file instead.
    settings["accountKey"] = key;
    store(key.empty() ? "empty" : key, settings.dump());  // a file of that name exists
    auto connection = DriveConnection::load(platform_, key);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), Error::fileProvider(fp::kNotAuthenticated));
  }
}

TEST_F(ConnectionTest, FileAndDecoderErrorsPassUnchanged) {
  // Nothing has been stored yet in this test's own folder, so the read itself fails.
  auto missing = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile));

  auto settings = validSettings();
  settings.erase("token");
  store(kAccountKey, settings.dump());
  auto no_token = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(no_token.error().is(kCocoaErrorDomain, cocoa::kCoderValueNotFound));

  settings = validSettings();
  // The text would convert to a valid port, but a string must be refused with the decoder's error
  // and not converted.
  settings["port"] = "8080";
  store(kAccountKey, settings.dump());
  auto string_port = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(string_port.has_value());
  EXPECT_TRUE(string_port.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt));

  // The file with the string port is still there; the container lookup comes first, so its error
  // replaces the decoder's.
  platform_.setContainerAvailable(false);
  EXPECT_EQ(DriveConnection::load(platform_, kAccountKey).error(), Error::fileProvider(fp::kNotAuthenticated));
}

TEST_F(ConnectionTest, OnlyASmallRegularFileReachedWithoutASymbolicLinkIsRead) {
  const auto file = fileFor(kAccountKey);
  const std::string valid = validSettings().dump();
  // Spaces after the closing brace keep the JSON valid, so the first two cases differ only in
  // size. `size` must be at least valid.size(), or the unsigned subtraction wraps around.
  const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  // The cases share one path, so each is prepared by a function that runs only after the previous
  // case's file has been removed.
  const struct {
    std::string name;
    std::function<void()> prepare;
    std::optional<Error> error;  // nullopt: loads
  } cases[] = {
      {"exactly the size limit", [&] { store(kAccountKey, padded(DriveConnection::kMaximumFileSize)); }, std::nullopt},
      {"one byte more", [&] { store(kAccountKey, padded(DriveConnection::kMaximumFileSize + 1)); },
       Error::cocoa(kCocoaFileReadTooLarge)},
      {"symbolic link to valid settings",
       [&] {
         // The target holds valid settings, so a load that followed the link would succeed and
         // fail this case.
         ASSERT_TRUE(writeFileAtomically(root_.path() / "elsewhere.json", valid));
         std::filesystem::create_symlink(root_.path() / "elsewhere.json", file);
       },
       errorFromErrno(ELOOP, FileOperation::kRead)},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, errorFromErrno(EINVAL, FileOperation::kRead)},
      {"directory", [&] { std::filesystem::create_directory(file); }, errorFromErrno(EISDIR, FileOperation::kRead)},
      {"symbolic link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       errorFromErrno(ELOOP, FileOperation::kRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, which matters for /dev/zero, and accepts a path
    // that does not exist, as on the first pass.
    std::filesystem::remove_all(file);
    c.prepare();
    bool released = false;
    auto connection = loadReleasingAFifo(released);
    EXPECT_FALSE(released) << "the load waited for a writer";
    if (!c.error) {
      EXPECT_TRUE(connection.has_value()) << connection.error().describe();
    } else if (connection.has_value()) {
      // Reports without leaving the loop, so the remaining cases still run; error() must not be
      // read when there is a value.
      ADD_FAILURE() << "loaded";
    } else {
      EXPECT_EQ(connection.error(), *c.error) << connection.error().describe();
    }
  }
}

TEST_F(ConnectionTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  store(kAccountKey, validSettings().dump());
  // Root can normally read the file whoever owns it, so the expected EACCES has to come from the
  // ownership check and not from the system's permission check.
  ASSERT_EQ(::chown(fileFor(kAccountKey).c_str(), 65534, 65534), 0);
  auto connection = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), errorFromErrno(EACCES, FileOperation::kRead));
}

TEST(WriteFileAtomically, FileIsPrivateFromTheStartAndReplacedWhole) {
  testing::TempFolder folder;
  const auto path = folder.path() / "settings.json";
  // Starts with the wider mode 0644: the 0600 expected below shows that the second write put a new
  // file in place and did not keep the old one's mode.
  ASSERT_TRUE(writeFileAtomically(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomically(path, "new content"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(readWholeFile(path).value(), "new content");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  // The temporary file belongs in the target's folder, which does not exist here. Writing reports
  // this as kFileNoSuchFile, whereas a read of a missing file gives kFileReadNoSuchFile.
  auto failed = writeFileAtomically(folder.path() / "missing" / "x.json", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kCocoaErrorDomain, cocoa::kFileNoSuchFile));
}

}  // namespace
}  // namespace korvane
