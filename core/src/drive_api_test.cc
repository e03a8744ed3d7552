#include "korvane/drive_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvane/hash.h"
#include "test_broker.h"

namespace korvane {
namespace {

using testing::kAccountKey;
using testing::kToken;
using ::testing::IsEmpty;

// What the broker saw of the last request.
struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
  std::string body;
};

// A broker that sends the first part of a body and then stalls until the test ends.
class StallingBody {
 public:
  void install(httplib::Server& server, const std::string& path) {
    server.Get(path, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          1 << 30, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              std::string chunk(64 * 1024, 'x');
              sink.write(chunk.data(), chunk.size());
              return true;
            }
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; });
            return false;
          });
    });
  }
  void waitUntilStalled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
};

class DriveAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", downloads_.path().c_str(), 1);
    broker_.writeConnection(platform_);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Installs a handler for every method on `path` that records the request and answers with
  // `status` and `body`.
  void answer(const std::string& path, int status, std::string body = "{}") {
    auto handler = [this, status, body](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_ = Seen{request.method, request.path, {request.params.begin(), request.params.end()}, request.headers,
                   request.body};
      response.status = status;
      response.set_content(body, "application/json");
    };
    broker_.server().Get(path, handler).Put(path, handler).Post(path, handler).Delete(path, handler);
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  bool downloadsFolderEmpty() const { return std::filesystem::is_empty(downloads_.path()); }

  testing::TempFolder root_;
  testing::TempFolder downloads_;
  MemoryPlatform platform_{root_.path()};
  // Declared before the broker, so that it outlives the server threads that may still be
  // leaving its content provider when a test ends.
  StallingBody stalling_;
  testing::TestBroker broker_;
  DriveAPI api_{std::string(kAccountKey), platform_};
  std::mutex mutex_;
  Seen seen_;
};

constexpr std::string_view kRecordJSON =
    R"({"id":"f1","parent":"root","name":"a.txt","kind":"file","size":3,"revision":"r1",)"
    R"("metadataRevision":"m1","writable":true,"deletable":true,"movable":true})";

TEST_F(DriveAPITest, RequestCarriesBearerTokenAndNothingElseOfOurOwn) {
  answer("/health", 200, R"({"confirmed":true})");
  auto health = api_.json<DriveHealth>("/health");
  ASSERT_TRUE(health.has_value()) << health.error().describe();
  EXPECT_TRUE(health->confirmed);

  const Seen request = seen();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/health");
  EXPECT_THAT(request.params, IsEmpty());
  EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer " + std::string(kToken));
  EXPECT_EQ(request.headers.count("Content-Type"), 0u);
  EXPECT_EQ(request.headers.count("Accept"), 0u);
  EXPECT_EQ(request.headers.count("User-Agent"), 0u);
  EXPECT_EQ(request.headers.count("Cookie"), 0u);
}

TEST_F(DriveAPITest, BodyIsSentAsOctetStreamEvenWhenEmpty) {
  answer("/create", 200, "{}");
  for (std::string_view body : {std::string_view(""), std::string_view("hello\0world", 11)}) {
    SCOPED_TRACE(body.size());
    ASSERT_TRUE(api_.call("/create", {{"parent", "root"}}, "PUT", body).has_value());
    const Seen request = seen();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, body);
    ASSERT_EQ(request.headers.count("Content-Type"), 1u);
    EXPECT_EQ(request.headers.find("Content-Type")->second, "application/octet-stream");
  }
}

TEST_F(DriveAPITest, DeleteWithoutBodySendsNoContentType) {
  answer("/item", 204, "");
  auto result = api_.call("/item", {{"id", "f1"}, {"base", "r1"}}, "DELETE");
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(*result, "");
  const Seen request = seen();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.headers.count("Content-Type"), 0u);
  EXPECT_EQ(request.params.find("base")->second, "r1");
}

TEST_F(DriveAPITest, QueryValuesTravelPercentEncodedAndComeBackUnchanged) {
  answer("/create", 200, "{}");
  const std::vector<std::string> names = {"a+b.txt", "Zwei Wörter & mehr=gleich.txt", "100% ~sure?#frag",
                                          "漢字/ü\tx", ""};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(api_.call("/create", {{"name", name}, {"folder", "0"}}, "PUT", "").has_value());
    const Seen request = seen();
    ASSERT_EQ(request.params.count("name"), 1u);
    EXPECT_EQ(request.params.find("name")->second, name);
    EXPECT_EQ(request.params.find("folder")->second, "0");
  }
}

TEST(PercentEncode, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("a+b c&d=e/f?g#h%"), "a%2Bb%20c%26d%3De%2Ff%3Fg%23h%25");
  EXPECT_EQ(percentEncode("ü"), "%C3%BC");
}

TEST_F(DriveAPITest, StatusesMapToErrors) {
  struct Case {
    int status;
    std::string_view domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {401, kFileProviderErrorDomain, fp::kNotAuthenticated}, {403, kCocoaErrorDomain, cocoa::kFileWriteNoPermission},
      {404, kFileProviderErrorDomain, fp::kNoSuchItem},       {409, kFileProviderErrorDomain, fp::kCannotSynchronize},
      {410, kFileProviderErrorDomain, fp::kSyncAnchorExpired}, {500, kFileProviderErrorDomain, fp::kServerUnreachable},
  };
  int current = 0;
  broker_.server().Get("/item", [&](const httplib::Request&, httplib::Response& response) {
    response.status = current;
    response.set_content("{}", "application/json");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    current = c.status;
    auto result = api_.item(ItemIdentifier{"x"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(c.domain, c.code)) << result.error().describe();
  }
}

TEST_F(DriveAPITest, RedirectIsNeverFollowed) {
  std::atomic<int> followed{0};
  broker_.server().Get("/item", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere", 302);
  });
  broker_.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
    ++followed;
    response.set_content(std::string(kRecordJSON), "application/json");
  });
  auto result = api_.item(ItemIdentifier{"f1"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kServerUnreachable));
  EXPECT_EQ(followed.load(), 0);
}

TEST_F(DriveAPITest, EmptySuccessIsEmptyBytesButNotARecord) {
  answer("/item", 204, "");
  auto bytes = api_.call("/item", {{"id", "x"}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "");
  auto record = api_.item(ItemIdentifier{"x"});
  ASSERT_FALSE(record.has_value());
  EXPECT_TRUE(record.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt));
}

TEST_F(DriveAPITest, ItemAsksForTheBrokerId) {
  answer("/item", 200, std::string(kRecordJSON));
  const std::pair<ItemIdentifier, std::string> cases[] = {
      {kRootContainerItemIdentifier, "root"},
      {kTrashContainerItemIdentifier, "trash"},
      {kWorkingSetContainerItemIdentifier, "workingSet"},
      {ItemIdentifier{"Root"}, "Root"},
  };
  for (const auto& [identifier, id] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(api_.item(identifier).has_value());
    EXPECT_EQ(seen().params.find("id")->second, id);
  }
}

TEST_F(DriveAPITest, InvalidSettingsFailBeforeAnythingIsSent) {
  std::atomic<int> requests{0};
  broker_.server().Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content(R"({"confirmed":true})", "application/json");
  });
  broker_.writeConnection(platform_, 0);
  auto result = api_.call("/health");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kNotAuthenticated));
  EXPECT_EQ(requests.load(), 0);

  // The settings are read afresh: a corrected file takes effect at the next request.
  broker_.writeConnection(platform_);
  EXPECT_TRUE(api_.call("/health").has_value());
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(DriveAPITest, RefusedConnectionIsServerUnreachableOverURLCannotConnect) {
  broker_.writeConnection(platform_, testing::unusedPort());
  auto result = api_.call("/health");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kServerUnreachable));
  ASSERT_NE(result.error().underlying(), nullptr);
  EXPECT_TRUE(result.error().underlying()->is(kURLErrorDomain, url::kCannotConnectToHost));
}

TEST_F(DriveAPITest, DownloadStreamsBodyIntoPrivateFileWithItsHash) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  broker_.server().Get("/content", [&](const httplib::Request& request, httplib::Response& response) {
    EXPECT_EQ(request.get_param_value("id"), "a b+c");
    response.set_content(content, "application/octet-stream");
  });
  auto download = api_.download("a b+c");
  ASSERT_TRUE(download.has_value()) << download.error().describe();
  EXPECT_EQ(download->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(download->sha256, driveHash(content));
  EXPECT_EQ(readWholeFile(download->file).value(), content);
  struct stat info {};
  ASSERT_EQ(::stat(download->file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::filesystem::remove(download->file);
}

TEST_F(DriveAPITest, DownloadRefusesEveryStatusButTwoHundredAndLeavesNoFile) {
  struct Case {
    int status;
    std::int64_t code;
  };
  const Case cases[] = {{206, fp::kCannotSynchronize}, {204, fp::kCannotSynchronize}, {404, fp::kNoSuchItem},
                        {302, fp::kServerUnreachable}, {503, fp::kServerUnreachable}};
  int current = 0;
  broker_.server().Get("/content", [&](const httplib::Request&, httplib::Response& response) {
    response.status = current;
    if (current != 204) response.set_content("partial body", "application/octet-stream");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    current = c.status;
    auto result = api_.download("f1");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, c.code)) << result.error().describe();
    EXPECT_TRUE(downloadsFolderEmpty());
  }
}

TEST_F(DriveAPITest, CancelledDownloadEndsPromptlyAsUserCancelledAndLeavesNoFile) {
  StallingBody& stalling = stalling_;
  stalling.install(broker_.server(), "/content");
  std::stop_source stop;
  std::optional<Result<DriveDownload>> result;
  std::thread downloader([&] { result = api_.download("big", stop.get_token()); });
  stalling.waitUntilStalled();
  const auto requested = std::chrono::steady_clock::now();
  stop.request_stop();
  downloader.join();
  const auto took = std::chrono::steady_clock::now() - requested;
  stalling.finish();

  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Error::userCancelled());
  EXPECT_TRUE(downloadsFolderEmpty());
  // Generous bound for loaded CI machines; the wake-up itself is immediate.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(DriveAPITest, CancelledCallIsUserCancelled) {
  StallingBody& stalling = stalling_;
  stalling.install(broker_.server(), "/list");
  std::stop_source stop;
  std::optional<Result<std::string>> result;
  std::thread caller([&] { result = api_.call("/list", {}, "GET", std::nullopt, stop.get_token()); });
  stalling.waitUntilStalled();
  stop.request_stop();
  caller.join();
  stalling.finish();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Error::userCancelled());

  // Cancelled before it starts: the same error, whatever the broker would answer.
  answer("/health", 200, R"({"confirmed":true})");
  std::stop_source already;
  already.request_stop();
  auto early = api_.call("/health", {}, "GET", std::nullopt, already.get_token());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), Error::userCancelled());
}

TEST_F(DriveAPITest, ReceiptDependsOnAccountOperationAndEveryByteOfContent) {
  // domain "\n" operation "\n" sha256(body), hashed again.
  const std::string expected = driveHash(std::string(kAccountKey) + "\ncreate:root:a.txt:false\n" + driveHash("abc"));
  EXPECT_EQ(api_.receipt("create:root:a.txt:false", "abc"), expected);
  EXPECT_EQ(api_.receipt("create:root:a.txt:false", "abc"), api_.receipt("create:root:a.txt:false", "abc"));
  EXPECT_NE(api_.receipt("create:root:a.txt:false", "abd"), expected);
  const DriveAPI other(std::string(64, 'a'), platform_);
  EXPECT_NE(other.receipt("create:root:a.txt:false", "abc"), expected);
  // A known vector: empty domain, operation and body.
  const DriveAPI empty("", platform_);
  EXPECT_EQ(empty.receipt("", ""),
            driveHash("\n\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace
}  // namespace korvane
