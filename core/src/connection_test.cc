/*
 * Tests how a drive connection's settings are loaded from a JSON file named after the account key,
 * and which error comes back when they are not. Each test gets a temporary folder and a platform
 * built on it, stores settings there and checks what a load returns. Later tests change files that
 * were loaded before, or replace one while several threads load, and compare the answers with the
 * file's contents. They first wait until the files' times lie in the past, since only then may a
 * load be answered from memory. The last test covers the atomic file writer by itself.
 */
#include "korvane/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "korvane/file_io.h"
#include "korvane/memory_platform.h"
#include "test_broker.h"

namespace korvane {
namespace {

using testing::kAccountKey;
using testing::kToken;

// A complete set of settings that loads as it stands. Tests take a fresh copy and change just the
// members they are about, so that a refusal has one known cause.
nlohmann::json validSettings() {
  return {{"version", 1},      {"accountKey", kAccountKey}, {"tenant", "acme"}, {"userId", 7},
          {"origin", "https://x"}, {"port", 8080},           {"token", kToken}};
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The container is dereferenced without a test, so this may be called only while the platform
  // has one. The test that withdraws the container does so after its last store.
  std::filesystem::path fileFor(std::string_view key) {
    return *platform_.containerForGroup(DriveConnection::group) / (std::string(key) + ".json");
  }
  // A failed assertion leaves only this function: the test is marked as failed, but the caller
  // runs on.
  void store(std::string_view key, const std::string& bytes) { ASSERT_TRUE(writeFileAtomically(fileFor(key), bytes)); }

  // Loads the account's settings. Should the load wait on a FIFO, a writer opens and closes it
  // after 10 s so that the test ends (and fails) instead of hanging; `released` says so.
  Result<DriveConnection> loadReleasingAFifo(bool& released) {
    // Guards `done` alone. `released` needs no lock, because the caller reads it only after the
    // watchdog has been joined.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // The predicate is tested before sleeping too, so a load that ends before the watchdog gets
      // here is not missed. The result is false only when ten seconds pass with `done` still
      // unset.
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
      released = true;
      // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
      // the watchdog cannot hang itself. When a reader is waiting in its open, this open lets it
      // go on, and the close gives it the end of the file.
      const int fd = ::open(fileFor(kAccountKey).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    auto connection = DriveConnection::load(platform_, kAccountKey);
    {
      // Set under the mutex: otherwise the change could fall between the watchdog's test of the
      // predicate and its sleep, and the notification would be lost.
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_one();
    // The thread refers to locals of this function and to `released`, so it has to end before they
    // go out of scope.
    watchdog.join();
    return connection;
  }

  // Declared before platform_, whose initialiser takes its path. Members are destroyed in reverse
  // order, so the folder outlives the platform.
  testing::TempFolder root_;
  MemoryPlatform platform_{root_.path()};
};

TEST_F(ConnectionTest, LoadsValidSettingsIgnoringUnknownMembers) {
  auto settings = validSettings();
  // Becomes a JSON array, so the unknown member is not just a plain value that is easy to skip.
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
  // Gathers the fields into one value, so that a single comparison covers all seven and a
  // difference in any of them fails the test.
  auto fields = [](const DriveConnection& c) {
    return std::tuple(c.version, c.accountKey, c.tenant, c.userId, c.origin, c.port, c.token);
  };
  // dump() without an indent writes no spaces, which the search texts of the replacements below
  // depend on.
  const std::string plain = validSettings().dump();
  const auto expected = DriveConnection::decode(plain);
  ASSERT_TRUE(expected.has_value()) << expected.error().describe();
  // Replaces the first occurrence only, and `from` must occur: otherwise find gives npos and
  // replace throws. For "{" the first match is the opening brace, so the new member comes before
  // the existing ones: {"port":1, then the rest with "port":8080, where the later 8080 has to win.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = plain;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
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
  // Overwrites one member of otherwise valid settings, so that this member alone decides whether a
  // case loads.
  const auto set = [](std::string key, nlohmann::json value) {
    auto settings = validSettings();
    settings[key] = std::move(value);
    return settings;
  };
  // The cases share this key and therefore one file, which each of them overwrites. A load that
  // returned the settings of the case before would be noticed here as well.
  const std::string key(kAccountKey);
  // The port is tried on both sides of its range: 1 and 65535 load, 0 and 65536 do not. Of the two
  // bad tokens, one has 64 characters and fails for its upper-case letter, the other has 63 and
  // fails for its length. An origin that is no URL and a negative user load, as their content is
  // not checked.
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
      EXPECT_TRUE(connection.has_value()) << connection.error().describe();
    } else {
      // Asserted rather than expected, because the next line reads the error, which exists only
      // when the load failed.
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error(), Error::fileProvider(fp::kNotAuthenticated));
    }
  }
}

TEST_F(ConnectionTest, MalformedKeyFailsBeforeTheFileIsRead) {
  // One character too few, one too many, an upper-case digit, a letter just past f, nothing at
  // all, and a line break at the end.
  const std::string keys[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "B",
                              std::string(63, 'a') + "g", "", std::string(62, 'a') + "\n"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto settings = validSettings();
    // The file names the same malformed key, so a mismatch between the file and the key asked for
    // cannot be the reason for the refusal.
    settings["accountKey"] = key;
    store(key.empty() ? "empty" : key, settings.dump());  // a file of that name exists
    auto connection = DriveConnection::load(platform_, key);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), Error::fileProvider(fp::kNotAuthenticated));
  }
}

TEST_F(ConnectionTest, FileAndDecoderErrorsPassUnchanged) {
  // The order of the four loads matters: this one needs a folder in which nothing has been stored
  // yet, and the last one withdraws the container that store() needs.
  auto missing = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile));

  auto settings = validSettings();
  // An absent member and a member of the wrong type give different codes: value not found here,
  // read corrupt for the string below.
  settings.erase("token");
  store(kAccountKey, settings.dump());
  auto no_token = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(no_token.error().is(kCocoaErrorDomain, cocoa::kCoderValueNotFound));

  settings = validSettings();
  // The text "8080" is not converted to a number, although its digits would give a valid port.
  settings["port"] = "8080";
  store(kAccountKey, settings.dump());
  auto string_port = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(string_port.has_value());
  EXPECT_TRUE(string_port.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt));

  // The file still holds the string port. That the error is now "not authenticated" and no longer
  // "read corrupt" shows that the container is looked up before the file is read.
  platform_.setContainerAvailable(false);
  EXPECT_EQ(DriveConnection::load(platform_, kAccountKey).error(), Error::fileProvider(fp::kNotAuthenticated));
}

TEST_F(ConnectionTest, OnlyASmallRegularFileReachedWithoutASymbolicLinkIsRead) {
  const auto file = fileFor(kAccountKey);
  const std::string valid = validSettings().dump();
  // JSON allows spaces after the value, so the padded text stays valid and only its size can get
  // it refused. `size` must not be less than the length of `valid`, or the unsigned difference
  // would wrap round to a huge count.
  const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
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
         // The target holds settings that would load under their own name, which leaves the link
         // itself as the only reason to refuse.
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
    // Clears what the case before left under this name, be it a file, a link, a FIFO or a
    // directory, and does nothing when there is none. A link is removed itself, not its target.
    std::filesystem::remove_all(file);
    c.prepare();
    bool released = false;
    // All cases go through the watchdog for simplicity; the FIFO is the one whose open for reading
    // can wait for a writer.
    auto connection = loadReleasingAFifo(released);
    EXPECT_FALSE(released) << "the load waited for a writer";
    // Three ways, because a result holds either a value or an error: error() may be read only once
    // has_value() is known to be false.
    if (!c.error) {
      EXPECT_TRUE(connection.has_value()) << connection.error().describe();
    } else if (connection.has_value()) {
      ADD_FAILURE() << "loaded";
    } else {
      EXPECT_EQ(connection.error(), *c.error) << connection.error().describe();
    }
  }
}

TEST_F(ConnectionTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  store(kAccountKey, validSettings().dump());
  // Root may open a file whatever its permission bits say, so the EACCES expected below can come
  // only from a check of the owner.
  ASSERT_EQ(::chown(fileFor(kAccountKey).c_str(), 65534, 65534), 0);
  auto connection = DriveConnection::load(platform_, kAccountKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), errorFromErrno(EACCES, FileOperation::kRead));
}

// The settings of `key` as reading the file directly gives them, without DriveConnection::load.
Result<DriveConnection> readDirectly(const std::filesystem::path& file, std::string_view key) {
  // An error of the reading step is passed on as it is, so that check() below can compare it with
  // the one load gives.
  auto bytes = readOwnRegularFile(file, DriveConnection::kMaximumFileSize);
  if (!bytes) return fail(std::move(bytes.error()));
  return DriveConnection::fromFile(*bytes, key);
}

// Texts for keys of equal length have the same size when the port has as many digits and the token
// as many characters: 8080 and 8081 do. The rewrites in place rely on this.
std::string settingsText(std::string_view key, std::int64_t port, std::string_view token) {
  auto settings = validSettings();
  settings["accountKey"] = key;
  settings["port"] = port;
  settings["token"] = token;
  return settings.dump();
}

// An account key of its own for each file of a test: `index` in the last four digits.
std::string keyNumber(int index) {
  // Room for four digits and the terminating null. Index 10 gives "000a", which with the 60
  // letters c makes a well-formed key of 64 digits. Indexes up to 65535 give distinct keys; a
  // larger one would be cut to its first four digits and could repeat another key.
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04x", index);
  return std::string(60, 'c') + digits;
}

// The seconds are widened before the multiplication, so that the product is computed in 64 bits
// whatever the width of time_t.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Waits until the modification and change times of `files` lie more than two seconds in the past,
// so that their stamps count as settled and the loads that follow may be answered from memory.
void waitUntilSettled(const std::vector<std::filesystem::path>& files) {
  // Stays 0 when none of the files exists; the target then lies two seconds after the epoch and
  // the function returns at once.
  std::int64_t latest = 0;
  for (const auto& file : files) {
    struct stat info {};
    // lstat, since a symbolic link put in a file's place has times of its own, and those are the
    // fresh ones. A removed file has no times to wait for and is skipped.
    if (::lstat(file.c_str(), &info) != 0) continue;
    // Both times count, as either can be the later one: a rewrite in place puts the modification
    // time back while the change time moves on.
    latest = std::max({latest, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
  }
  // Two seconds and a margin of 100 ms: a latest stamp of 10.5 s gives a target of 12.6 s. The
  // loop below sleeps again if the system clock has not reached the target on waking.
  const auto target = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(latest) +
                                                                     std::chrono::milliseconds(2100)));
  while (std::chrono::system_clock::now() < target) std::this_thread::sleep_until(target);
}

// Writes `bytes` over the start of the file without truncating it or making a new file, then sets
// its modification time back to what it was: only the change time tells the new bytes from the old.
void rewriteInPlaceKeepingTheTime(const std::filesystem::path& file, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Without O_TRUNC the file keeps its length, so `bytes` has to be as long as the old contents: a
  // shorter text would leave the old tail behind it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // The first entry is the access time, left alone by UTIME_OMIT, the second the modification
  // time. The call itself moves the change time to now, and no argument of it can set that one
  // back.
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Compares through references, so no string is copied.
bool sameSettings(const DriveConnection& a, const DriveConnection& b) {
  return std::tie(a.version, a.accountKey, a.tenant, a.userId, a.origin, a.port, a.token) ==
         std::tie(b.version, b.accountKey, b.tenant, b.userId, b.origin, b.port, b.token);
}

// Each change is made to a file whose settings were loaded (and kept) before, in two rounds: one
// loads right after the change, the other once the changed file has settled, when only its stamp
// can tell it from the settings kept. Every load must answer as reading the file would.
TEST_F(ConnectionTest, EveryChangeOfALoadedFileIsSeenAtTheNextLoad) {
  // Sixty-four lower-case hexadecimal digits, the form a token must have to load.
  constexpr std::string_view kOtherToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // Root reads a file whatever its mode and is needed to give one away, so both an expected error
  // and the choice of cases depend on this.
  const bool root = ::geteuid() == 0;
  // One change and what a load must give after it. With an error set, check() does not compare
  // port and token.
  struct Case {
    std::string name;
    // Gets the key as well, because new settings must name the account of the file they go into.
    // It returns nothing, which the fatal assertions in the lambdas require.
    std::function<void(const std::filesystem::path& file, const std::string& key)> change;
    std::int64_t port = 8080;                 // when it loads
    std::string_view token = testing::kToken;  // when it loads
    std::optional<Error> error;                // nullopt: loads
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"port rewritten in place, same size and modification time",
       [](const auto& file, const auto& key) { rewriteInPlaceKeepingTheTime(file, settingsText(key, 8081, testing::kToken)); },
       8081, testing::kToken, std::nullopt},
      {"token rewritten in place, same size and modification time",
       [&](const auto& file, const auto& key) { rewriteInPlaceKeepingTheTime(file, settingsText(key, 8080, kOtherToken)); },
       8080, kOtherToken, std::nullopt},
      {"replaced by a rename over it",
       [](const auto& file, const auto& key) {
         // The new text is as long as the old one, since 9090 also has four digits: the size
         // cannot give the replacement away.
         ASSERT_TRUE(writeFileAtomically(file, settingsText(key, 9090, testing::kToken)));
       },
       9090, testing::kToken, std::nullopt},
      {"replaced by invalid settings",
       [](const auto& file, const auto& key) {
         // Port 0 is well-formed JSON but out of range. The load has to report that and not fall
         // back on the valid settings it kept.
         ASSERT_TRUE(writeFileAtomically(file, settingsText(key, 0, testing::kToken)));
       },
       0, {}, Error::fileProvider(fp::kNotAuthenticated)},
      {"grown past the size limit",
       [](const auto& file, const auto&) {
         // As many spaces as the limit allows, added to a text that is not empty, always exceed
         // it, and the JSON stays valid. The temporary stream is flushed and closed at the end of
         // this statement.
         std::ofstream(file, std::ios::app) << std::string(DriveConnection::kMaximumFileSize, ' ');
       },
       0, {}, Error::cocoa(kCocoaFileReadTooLarge)},
      {"removed", [](const auto& file, const auto&) { std::filesystem::remove(file); }, 0, {},
       errorFromErrno(ENOENT, FileOperation::kRead)},
      {"a symbolic link to the same settings in its place",
       [](const auto& file, const auto& key) {
         // The key is part of the name, so that the two subjects of this case do not share a
         // target.
         const auto target = file.parent_path() / ("elsewhere-" + key);
         ASSERT_TRUE(writeFileAtomically(target, settingsText(key, 8080, testing::kToken)));
         // The old file goes first, because a link cannot be created under a name that is taken.
         // The same holds for the FIFO and the directory below.
         std::filesystem::remove(file);
         std::filesystem::create_symlink(target, file);
       },
       0, {}, errorFromErrno(ELOOP, FileOperation::kRead)},
      {"a FIFO in its place",
       [](const auto& file, const auto&) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       0, {}, errorFromErrno(EINVAL, FileOperation::kRead)},
      {"a directory in its place",
       [](const auto& file, const auto&) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       0, {}, errorFromErrno(EISDIR, FileOperation::kRead)},
      {"made unreadable for its owner (root reads it all the same)",
       [](const auto& file, const auto&) { ASSERT_EQ(::chmod(file.c_str(), 0200), 0); },
       8080, testing::kToken, root ? std::nullopt : std::optional(errorFromErrno(EACCES, FileOperation::kRead))},
      {"given to another user",
       [](const auto& file, const auto&) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, 0, {},
       errorFromErrno(EACCES, FileOperation::kRead), true},
  };
  // One case in one round, with a key and a file of its own, so that no change or load of one
  // subject affects another.
  struct Subject {
    // Points into `cases`, which is constant and lives as long as the subjects.
    const Case* test;
    std::string key;
    std::filesystem::path file;
    bool afterSettling;
  };
  std::vector<Subject> subjects;
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;  // a file cannot be given away without root
    for (bool afterSettling : {false, true}) {
      // The number of subjects so far serves as the index: the first key ends in 0000, the second
      // in 0001.
      const std::string key = keyNumber(static_cast<int>(subjects.size()));
      subjects.push_back({&c, key, fileFor(key), afterSettling});
      // All files start with the same port and token, so any other value loaded later stems from
      // the change.
      store(key, settingsText(key, 8080, testing::kToken));
    }
  }
  auto files = [&] {
    std::vector<std::filesystem::path> all;
    for (const auto& s : subjects) all.push_back(s.file);
    return all;
  };
  // A fatal assertion leaves only this lambda, so the subjects after a failed one are still
  // checked.
  auto check = [&](const Subject& s, const char* when) {
    SCOPED_TRACE(s.test->name + (s.afterSettling ? ", once settled, " : ", at once, ") + when);
    const auto loaded = DriveConnection::load(platform_, s.key);
    const auto read = readDirectly(s.file, s.key);
    if (s.test->error) {
      // The message is evaluated only when the assertion fails, that is, when there is a port to
      // print.
      ASSERT_FALSE(loaded.has_value()) << "loaded port " << loaded->port;
      EXPECT_EQ(loaded.error(), *s.test->error) << loaded.error().describe();
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(loaded.error(), read.error());
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
      EXPECT_EQ(loaded->port, s.test->port);
      EXPECT_EQ(loaded->token, s.test->token);
      ASSERT_TRUE(read.has_value()) << read.error().describe();
      EXPECT_TRUE(sameSettings(*loaded, *read));
    }
  };

  // The files settle before their first load, so that its settings may be kept. Otherwise the
  // changes would not meet a kept copy that could be out of date.
  waitUntilSettled(files());
  for (const auto& s : subjects) {
    auto loaded = DriveConnection::load(platform_, s.key);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
    ASSERT_EQ(loaded->port, 8080);
    ASSERT_EQ(loaded->token, testing::kToken);
  }
  // All files are changed in one pass, so that a single wait afterwards serves every subject.
  for (const auto& s : subjects) {
    SCOPED_TRACE(s.test->name);
    s.test->change(s.file, s.key);
  }
  for (const auto& s : subjects) {
    // The other subjects are left alone here: a load now could refresh what was kept for them, and
    // their first load after settling would prove nothing.
    if (!s.afterSettling) check(s, "first load");
  }
  waitUntilSettled(files());
  for (const auto& s : subjects) {
    // Twice: the second may be answered from what the first kept.
    if (s.afterSettling) check(s, "first load");
    // For the subjects already loaded right after the change, this is the second load, and it
    // comes after their files have settled.
    check(s, "next load");
  }
}

// Threads load three accounts' settings at once, two files unchanged and one replaced again and
// again by two alternating versions: every answer is a whole version of the right account's file,
// and the last version written is the one loaded after the writer stops.
TEST_F(ConnectionTest, ConcurrentLoadsGiveWholeSettingsOfTheRightFile) {
  constexpr std::string_view kOtherToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string keys[] = {keyNumber(1), keyNumber(2), keyNumber(3)};
  // Port and token change together: account 2 is 1020 with kToken or 1021 with kOtherToken. A
  // mixture of the two versions therefore shows as a port with the wrong token.
  auto version = [&](int account, bool other) {
    return settingsText(keys[account], 1000 + 10 * account + (other ? 1 : 0), other ? kOtherToken : testing::kToken);
  };
  for (int account = 0; account < 3; ++account) store(keys[account], version(account, false));
  waitUntilSettled({fileFor(keys[0]), fileFor(keys[1]), fileFor(keys[2])});

  std::atomic<bool> stop{false};
  // Counted in the threads and checked once after they end, rather than reported for each of the
  // 24,000 loads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop changes it while the thread is already running.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Neighbouring threads start with different accounts and go round all three: thread 0
        // loads 0, 1, 2, thread 1 loads 1, 2, 0.
        const int account = (t + i) % 3;
        auto loaded = DriveConnection::load(platform_, keys[account]);
        const std::int64_t first = 1000 + 10 * account;
        // The unchanged accounts have one right answer, account 2 has two. Port 1021 with kToken
        // counts as wrong, and so does a failed load.
        const bool whole = loaded.has_value() && loaded->accountKey == keys[account] &&
                           ((loaded->port == first && loaded->token == testing::kToken) ||
                            (account == 2 && loaded->port == first + 1 && loaded->token == kOtherToken));
        if (!whole) wrong.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!writeFileAtomically(fileFor(keys[2]), version(2, i % 2 == 1))) wrong.fetch_add(1);
    }
    // Written once more after the loop, so that the final version is known however many rounds the
    // loop made: port 1000 + 20 + 1 = 1021.
    if (!writeFileAtomically(fileFor(keys[2]), version(2, true))) wrong.fetch_add(1);
  });
  // The readers are joined before the writer is told to stop, so the file keeps being replaced for
  // as long as any of them loads.
  for (auto& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  auto last = DriveConnection::load(platform_, keys[2]);
  ASSERT_TRUE(last.has_value()) << last.error().describe();
  EXPECT_EQ(last->port, 1021);
  EXPECT_EQ(last->token, kOtherToken);
}

TEST(WriteFileAtomically, FileIsPrivateFromTheStartAndReplacedWhole) {
  testing::TempFolder folder;
  const auto path = folder.path() / "settings.json";
  // The first file gets wider permissions on purpose: the second write must end with owner-only
  // access and not take over the mode of the file it replaces.
  ASSERT_TRUE(writeFileAtomically(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomically(path, "new content"));
  // The mask keeps the nine read, write and execute bits, so that others and the group are shown
  // to have none.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(readWholeFile(path).value(), "new content");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  // The parent folder does not exist. Writing reports this with a different code from the one a
  // load gives for a missing file.
  auto failed = writeFileAtomically(folder.path() / "missing" / "x.json", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kCocoaErrorDomain, cocoa::kFileNoSuchFile));
}

}  // namespace
}  // namespace korvane
