// The fixture of the extension's tests: an in-memory platform with the account's domain, a broker
// stand-in with the account's connection file pointing at it, the extension for the domain, and a
// temporary folder of the test's own as TMPDIR, so that leftover files of an operation show.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_broker.h"
#include "korvane/connection.h"
#include "korvane/file_io.h"
#include "korvane/hash.h"
#include "korvane/memory_platform.h"
#include "korvane/provider/drive_provider_extension.h"
#include "korvane/provider/tasks.h"
#include "korvane/records.h"

namespace korvane::provider::testing {

inline constexpr std::string_view kAccountKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr auto kWaitLimit = std::chrono::seconds(30);

inline nlohmann::json recordJSON(const DriveRecord& r) {
  nlohmann::json j = {{"id", r.id},          {"parent", r.parent},
                      {"name", r.name},      {"kind", r.kind},
                      {"size", r.size},      {"revision", r.revision},
                      {"metadataRevision", r.metadataRevision},
                      {"writable", r.writable}, {"deletable", r.deletable},
                      {"movable", r.movable}};
  if (r.sha256) j["sha256"] = *r.sha256;
  return j;
}

inline DriveRecord fileRecord(std::string id, std::string_view content, std::string revision = "r1") {
  DriveRecord r;
  r.id = std::move(id);
  r.parent = "root";
  r.name = r.id + ".txt";
  r.kind = "file";
  r.size = static_cast<std::int64_t>(content.size());
  r.revision = std::move(revision);
  r.metadataRevision = "m1";
  r.sha256 = driveHash(content);
  r.writable = r.deletable = r.movable = true;
  return r;
}

inline BrokerReply json(const nlohmann::json& value, int status = 200) { return BrokerReply{status, value.dump()}; }
inline BrokerReply status(int code) { return BrokerReply{code, "{}"}; }

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

// Waits until `condition` holds, for state that has no notification of its own (a progress
// object's counts); false after the wait limit.
template <class Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records the calls of a completion handler. The handler shares the record, so it stays valid
// when the test ends before the operation does.
template <class... Args>
class Recorder {
 public:
  using Call = std::tuple<std::decay_t<Args>...>;

  std::function<void(Args...)> handler() const {
    return [state = state_](Args... args) {
      std::lock_guard lock(state->mutex);
      state->calls.emplace_back(std::move(args)...);
      state->changed.notify_all();
    };
  }
  // The first call; fails the test and returns nullopt when none arrives in time.
  std::optional<Call> wait() const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kWaitLimit, [&] { return !state_->calls.empty(); })) {
      ADD_FAILURE() << "completion handler not called";
      return std::nullopt;
    }
    return state_->calls.front();
  }
  std::size_t calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An enumeration observer that records everything it is told.
class RecordingEnumerationObserver final : public EnumerationObserver {
 public:
  explicit RecordingEnumerationObserver(std::optional<std::int64_t> suggested = std::nullopt)
      : suggested_(suggested) {}

  void didEnumerateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mutex_);
    batches.push_back(std::move(items));
  }
  void finishEnumeratingUpToPage(std::optional<Page> page) override {
    std::lock_guard lock(mutex_);
    next = std::move(page);
    ++finishes;
    changed_.notify_all();
  }
  void finishEnumeratingWithError(Error e) override {
    std::lock_guard lock(mutex_);
    error = std::move(e);
    ++finishes;
    changed_.notify_all();
  }
  std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }

  // Waits for a finish call; false after the wait limit.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return finishes > 0; });
  }

  // Read after wait() returned true and the enumeration's task has ended.
  std::vector<std::vector<ItemPtr>> batches;
  std::optional<Page> next;
  std::optional<Error> error;
  int finishes = 0;

 private:
  std::optional<std::int64_t> suggested_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class RecordingChangeObserver final : public ChangeObserver {
 public:
  explicit RecordingChangeObserver(std::optional<std::int64_t> suggested = std::nullopt) : suggested_(suggested) {}

  void didUpdateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mutex_);
    events.push_back("update");
    updated.push_back(std::move(items));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mutex_);
    events.push_back("delete");
    deleted.push_back(std::move(identifiers));
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor a, bool more) override {
    std::lock_guard lock(mutex_);
    events.push_back("finish");
    anchor = std::move(a);
    moreComing = more;
    ++finishes;
    changed_.notify_all();
  }
  void finishEnumeratingWithError(Error e) override {
    std::lock_guard lock(mutex_);
    events.push_back("error");
    error = std::move(e);
    ++finishes;
    changed_.notify_all();
  }
  std::optional<std::int64_t> suggestedBatchSize() const override { return suggested_; }

  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return finishes > 0; });
  }

  std::vector<std::string> events;
  std::vector<std::vector<ItemPtr>> updated;
  std::vector<std::vector<ItemIdentifier>> deleted;
  std::optional<SyncAnchor> anchor;
  bool moreComing = false;
  std::optional<Error> error;
  int finishes = 0;

 private:
  std::optional<std::int64_t> suggested_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A template or changed item as the platform hands it in.
class PlainItem final : public Item {
 public:
  PlainItem(ItemIdentifier id, ItemIdentifier parent, std::string name, std::optional<std::string> type = std::nullopt,
            std::optional<std::string> contentSha256 = std::nullopt)
      : id_(std::move(id)),
        parent_(std::move(parent)),
        name_(std::move(name)),
        type_(std::move(type)),
        sha256_(std::move(contentSha256)) {}
  ItemIdentifier itemIdentifier() const override { return id_; }
  ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  std::optional<std::string> contentType() const override { return type_; }
  std::optional<std::string> contentSha256() const override { return sha256_; }

 private:
  ItemIdentifier id_, parent_;
  std::string name_;
  std::optional<std::string> type_;
  std::optional<std::string> sha256_;
};

// Per-test folders: created below the system's temporary folder before TMPDIR points into them.
class TestFolders {
 public:
  TestFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-provider-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(root_ / "platform");
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~TestFolders() {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_tmpdir_;
};

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : platform_(folders_.root() / "platform"), extension_(domain_, platform_) {
    platform_.putDomain(domain_);
    writeConnection(broker_.port());
  }
  ~ProviderTest() override {
    // Nothing of an operation may outlive the platform, the broker or the folders.
    broker_.releaseStalledBodies();
    for (const char* path : {"/item", "/content", "/list", "/changes", "/anchor", "/create", "/save", "/move"}) {
      broker_.release(path);
    }
    waitForTasks();
    broker_.stop();
  }

  void writeConnection(std::int64_t port) {
    const nlohmann::json connection = {{"version", 1},       {"accountKey", kAccountKey},
                                       {"tenant", "acme"},  {"userId", 7},
                                       {"origin", "https://drive.example"},
                                       {"port", port},      {"token", kToken}};
    auto container = platform_.containerForGroup(DriveConnection::group);
    ASSERT_TRUE(container);
    ASSERT_TRUE(writeFileAtomically(*container / (std::string(kAccountKey) + ".json"), connection.dump()));
  }

  // Serves `record` for GET /item and `content` for GET /content.
  void serveFile(const DriveRecord& record, std::string content) {
    broker_.on("GET", "/item", [record](const BrokerRequest&) { return json(recordJSON(record)); });
    broker_.on("GET", "/content", [content = std::move(content)](const BrokerRequest&) {
      return BrokerReply{200, content, "application/octet-stream"};
    });
  }

  std::filesystem::path domainTemporaryDirectory() const {
    return platform_.temporaryDirectory(domain_.identifier);
  }
  // Every file an operation left in TMPDIR (where downloads are written) or the domain's
  // temporary directory (where they are handed over), waiting for running tasks first.
  std::vector<std::filesystem::path> leftoverFiles() const {
    waitForTasks();
    auto files = filesIn(folders_.tmp());
    for (auto& file : filesIn(domainTemporaryDirectory())) files.push_back(file);
    return files;
  }

  TestFolders folders_;
  MemoryPlatform platform_;
  Domain domain_{std::string(kAccountKey), "Korvane", false, true, false};
  FakeBroker broker_;
  DriveProviderExtension extension_;
};

}  // namespace korvane::provider::testing
