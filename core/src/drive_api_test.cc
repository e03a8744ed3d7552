/*
 * Runs a DriveAPI client over HTTP against an in-process httplib broker and checks both ends: the
 * request as it arrived, and the value or error the caller gets back. A test installs a handler on
 * the broker, makes the call and then compares. Handlers run on server threads, so what they
 * record is shared with the test thread under a mutex. Where timing matters, helper classes hold a
 * transfer open at a known point: the test waits for that point, cancels or alters something, then
 * releases the server. Percent-encoding and receipts are checked directly, without a request.
 */
#include "korvane/drive_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

#include "korvane/file_io.h"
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
  // A multimap, so a parameter sent twice would show up as a count of two instead of being merged.
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
  std::string body;
};

// A broker that sends the first part of a body and then stalls until the test ends.
class StallingBody {
 public:
  // `length`: the length the answer announces (a call refuses more than 16 MiB at once).
  void install(httplib::Server& server, const std::string& path, std::size_t length = 1 << 30) {
    // The provider is called again after it returns true. The first call, at offset 0, sends 64
    // KiB; the second finds a larger offset and blocks, so the client has an answer under way
    // whose announced length is never reached.
    server.Get(path, [this, length](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          length, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              std::string chunk(64 * 1024, 'x');
              sink.write(chunk.data(), chunk.size());
              return true;
            }
            std::unique_lock lock(mutex_);
            // Set in the second call, after the first chunk was written, so a woken test knows
            // that the body has begun.
            started_ = true;
            changed_.notify_all();
            // The limit of ten seconds lets the server thread leave even if a failing test returns
            // before finish().
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; });
            // Returning false makes httplib give up the response, since the announced length can
            // no longer be met.
            return false;
          });
    });
  }
  void waitUntilStalled() {
    std::unique_lock lock(mutex_);
    // The predicate covers a stall that began before this call; without it that notification would
    // be lost and the wait would not end.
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

// Each test gets fresh folders, a broker and a client whose connection settings are written to the
// platform in SetUp(). Members are built in the order of declaration and destroyed in reverse, so
// the platform exists before the client that refers to it.
class DriveAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary files are directed to a folder of this test's own, so that downloadsFolderEmpty()
    // can tell whether a download left something behind.
    setenv("TMPDIR", downloads_.path().c_str(), 1);
    broker_.writeConnection(platform_);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Installs a handler for every method on `path` that records the request and answers with
  // `status` and `body`.
  void answer(const std::string& path, int status, std::string body = "{}") {
    // Status and body are captured by value because the handler runs long after answer() has
    // returned.
    auto handler = [this, status, body](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // Each request replaces the record of the one before, so a test must look at seen() before
      // it sends the next request to a path installed here.
      seen_ = Seen{request.method, request.path, {request.params.begin(), request.params.end()}, request.headers,
                   request.body};
      response.status = status;
      response.set_content(body, "application/json");
    };
    // httplib uses the first handler that matches, so a second answer() for the same path would
    // not replace the first.
    broker_.server().Get(path, handler).Put(path, handler).Post(path, handler).Delete(path, handler);
  }

  Seen seen() {
    // The copy is made under the lock, so the caller can examine it while server threads go on.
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
  // Guards seen_, which server threads write and the test thread reads.
  std::mutex mutex_;
  Seen seen_;
};

// A complete record that item() accepts, for tests that need a successful parse or must show that
// one did not happen.
constexpr std::string_view kRecordJSON =
    R"({"id":"f1","parent":"root","name":"a.txt","kind":"file","size":3,"revision":"r1",)"
    R"("metadataRevision":"m1","writable":true,"deletable":true,"movable":true})";

// The counts a transfer reported: more than one (it moves in chunks), rising, ending at `size`.
void expectRisingCountsUpTo(const std::vector<std::int64_t>& counts, std::int64_t size) {
  // An assertion, because front() and back() below need a count to read. It leaves this helper
  // only; the calling test goes on.
  ASSERT_GE(counts.size(), 2u) << "no count between nothing and all";
  EXPECT_GT(counts.front(), 0);
  // Looks for a neighbouring pair whose left count is greater than or equal to the right one, so a
  // repeated count fails as well: 10, 20, 20 is rejected, 10, 20, 30 passes.
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end(), std::greater_equal<>()), counts.end())
      << "counts do not rise";
  EXPECT_EQ(counts.back(), size);
}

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
  // A GET without a body has no content to describe. The headers checked below are ones that HTTP
  // clients commonly add by themselves, so their absence has to be tested.
  EXPECT_EQ(request.headers.count("Content-Type"), 0u);
  EXPECT_EQ(request.headers.count("Accept"), 0u);
  EXPECT_EQ(request.headers.count("User-Agent"), 0u);
  EXPECT_EQ(request.headers.count("Cookie"), 0u);
}

TEST_F(DriveAPITest, BodyIsSentAsOctetStreamEvenWhenEmpty) {
  answer("/create", 200, "{}");
  // An empty body is still a body and must be announced as one, unlike a call that passes none.
  // The second view states its length of 11 because a plain literal would end at the zero byte,
  // after 5 characters.
  for (std::string_view body : {std::string_view(""), std::string_view("hello\0world", 11)}) {
    SCOPED_TRACE(body.size());
    ASSERT_TRUE(api_.call("/create", {{"parent", "root"}}, "PUT", body).has_value());
    const Seen request = seen();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, body);
    // Must hold before the next line dereferences the result of find().
    ASSERT_EQ(request.headers.count("Content-Type"), 1u);
    EXPECT_EQ(request.headers.find("Content-Type")->second, "application/octet-stream");
  }
}

TEST_F(DriveAPITest, DeleteWithoutBodySendsNoContentType) {
  answer("/item", 204, "");
  // No body argument is given, which differs from passing an empty one: here no Content-Type may
  // appear.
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
  // Each name holds something a query string would misread if sent raw: a plus sign decodes to a
  // space, an ampersand or equals sign splits the pair, and a number sign starts a fragment. The
  // others cover multi-byte text, a slash, a tab and the empty value.
  const std::vector<std::string> names = {"a+b.txt", "Zwei Wörter & mehr=gleich.txt", "100% ~sure?#frag",
                                          "漢字/ü\tx", ""};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(api_.call("/create", {{"name", name}, {"folder", "0"}}, "PUT", "").has_value());
    const Seen request = seen();
    // Also requires that an empty value is still sent as a parameter and not dropped.
    ASSERT_EQ(request.params.count("name"), 1u);
    EXPECT_EQ(request.params.find("name")->second, name);
    EXPECT_EQ(request.params.find("folder")->second, "0");
  }
}

TEST(PercentEncode, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  // A space becomes %20 and not a plus sign, and the percent sign itself is encoded as %25, so
  // decoding gives back the same text.
  EXPECT_EQ(percentEncode("a+b c&d=e/f?g#h%"), "a%2Bb%20c%26d%3De%2Ff%3Fg%23h%25");
  // Encoding works on bytes, not characters: this letter is two bytes in UTF-8, C3 and BC, and so
  // yields two escapes with upper-case digits.
  EXPECT_EQ(percentEncode("ü"), "%C3%BC");
}

TEST_F(DriveAPITest, StatusesMapToErrors) {
  struct Case {
    int status;
    std::string_view domain;
    std::int64_t code;
  };
  // Most of these statuses map to the file provider domain; 403 is the exception and becomes a
  // Cocoa write permission error. This is why the domain is part of each case.
  const Case cases[] = {
      {401, kFileProviderErrorDomain, fp::kNotAuthenticated}, {403, kCocoaErrorDomain, cocoa::kFileWriteNoPermission},
      {404, kFileProviderErrorDomain, fp::kNoSuchItem},       {409, kFileProviderErrorDomain, fp::kCannotSynchronize},
      {410, kFileProviderErrorDomain, fp::kSyncAnchorExpired}, {500, kFileProviderErrorDomain, fp::kServerUnreachable},
  };
  // The handler is installed once and reads this variable by reference. It is set before each
  // call, and the call returns only when the answer is in, so the handler sees the status of the
  // current case.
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
  // Atomic because the handler increments it on a server thread.
  std::atomic<int> followed{0};
  broker_.server().Get("/item", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere", 302);
  });
  broker_.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
    ++followed;
    // The target would answer with a valid record, so a client that followed the redirect would
    // succeed and fail the assertion below.
    response.set_content(std::string(kRecordJSON), "application/json");
  });
  auto result = api_.item(ItemIdentifier{"f1"});
  ASSERT_FALSE(result.has_value());
  // An unfollowed redirect counts as a server that could not be used, the same error as for status
  // 500.
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kServerUnreachable));
  EXPECT_EQ(followed.load(), 0);
}

TEST_F(DriveAPITest, EmptySuccessIsEmptyBytesButNotARecord) {
  answer("/item", 204, "");
  // call() returns the raw bytes, for which empty is a valid result. item() has to parse a record
  // from the same answer and therefore reports corrupt data.
  auto bytes = api_.call("/item", {{"id", "x"}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "");
  auto record = api_.item(ItemIdentifier{"x"});
  ASSERT_FALSE(record.has_value());
  EXPECT_TRUE(record.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt));
}

TEST_F(DriveAPITest, ItemAsksForTheBrokerId) {
  answer("/item", 200, std::string(kRecordJSON));
  // The three container constants are translated to the names the broker uses. The last case shows
  // that an ordinary identifier passes through with its case kept, even when it resembles one of
  // those names.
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
  // Port 0 cannot be connected to, so these settings are rejected as such: the error is the one
  // for missing authentication, not the one for an unreachable server.
  broker_.writeConnection(platform_, 0);
  auto result = api_.call("/health");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kNotAuthenticated));
  // The error alone would not prove that no request went out, so the broker's own count is checked
  // too.
  EXPECT_EQ(requests.load(), 0);

  // The settings are read afresh: a corrected file takes effect at the next request.
  broker_.writeConnection(platform_);
  EXPECT_TRUE(api_.call("/health").has_value());
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(DriveAPITest, RefusedConnectionIsServerUnreachableOverURLCannotConnect) {
  // The settings are well formed here but nothing listens on the port, so the failure comes from
  // connecting and not from reading the settings.
  broker_.writeConnection(platform_, testing::unusedPort());
  auto result = api_.call("/health");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, fp::kServerUnreachable));
  // Checked before the next line follows the pointer. The outer error is the general one, and the
  // underlying error keeps the precise cause.
  ASSERT_NE(result.error().underlying(), nullptr);
  EXPECT_TRUE(result.error().underlying()->is(kURLErrorDomain, url::kCannotConnectToHost));
}

TEST_F(DriveAPITest, DownloadStreamsBodyIntoPrivateFileWithItsHash) {
  // The 17 extra bytes make the length uneven, so that a last, partly filled chunk has to be
  // handled as well.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two chunk size, so
  // chunks lost, repeated or swapped would change the content and its hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  broker_.server().Get("/content", [&](const httplib::Request& request, httplib::Response& response) {
    // The space and the plus sign in the identifier show that download() encodes its parameter
    // like the other calls do.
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
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A successful download hands the file over to the caller, who has to remove it.
  std::filesystem::remove(download->file);
}

TEST_F(DriveAPITest, DownloadRefusesEveryStatusButTwoHundredAndLeavesNoFile) {
  struct Case {
    int status;
    std::int64_t code;
  };
  // 206 and 204 are successes in HTTP, but neither delivers the whole content, so both are errors
  // here. Their code differs from that of a redirect or a server failure.
  const Case cases[] = {{206, fp::kCannotSynchronize}, {204, fp::kCannotSynchronize}, {404, fp::kNoSuchItem},
                        {302, fp::kServerUnreachable}, {503, fp::kServerUnreachable}};
  int current = 0;
  broker_.server().Get("/content", [&](const httplib::Request&, httplib::Response& response) {
    response.status = current;
    // A 204 answer must not carry a body. The other cases send one, so that there is something a
    // careless client could have written to disk.
    if (current != 204) response.set_content("partial body", "application/octet-stream");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    current = c.status;
    auto result = api_.download("f1");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(kFileProviderErrorDomain, c.code)) << result.error().describe();
    // Checked in every round, so a leftover file is reported under the status that caused it.
    EXPECT_TRUE(downloadsFolderEmpty());
  }
}

TEST_F(DriveAPITest, DownloadCountsTheBytesOfATwoHundredAnswerAsTheyArrive) {
  const std::string content(3 * 1024 * 1024 + 17, 'd');
  int status = 200;
  broker_.server().Get("/content", [&](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(content, "application/octet-stream");
  });
  std::vector<std::int64_t> counts;
  // The empty braces pass a stop token without a source, so this transfer cannot be cancelled.
  auto download = api_.download("f1", {}, [&](std::int64_t received) { counts.push_back(received); });
  ASSERT_TRUE(download.has_value()) << download.error().describe();
  expectRisingCountsUpTo(counts, static_cast<std::int64_t>(content.size()));
  // The last count reported and the size in the result must agree, as a progress display would
  // otherwise stop short of the end or run past it.
  EXPECT_EQ(download->size, counts.back());
  std::filesystem::remove(download->file);

  // The body of an answer that is refused is no content: nothing of it is counted.
  for (int refused : {404, 206, 503}) {
    SCOPED_TRACE(refused);
    status = refused;
    // Removes the counts of the successful download, which would otherwise make the check for
    // emptiness fail.
    counts.clear();
    ASSERT_FALSE(api_.download("f1", {}, [&](std::int64_t received) { counts.push_back(received); }).has_value());
    EXPECT_THAT(counts, IsEmpty());
    EXPECT_TRUE(downloadsFolderEmpty());
  }
}

TEST_F(DriveAPITest, CancelledDownloadEndsPromptlyAsUserCancelledAndLeavesNoFile) {
  StallingBody& stalling = stalling_;
  stalling.install(broker_.server(), "/content");
  std::stop_source stop;
  // Optional, because the value does not exist until the other thread assigns it. It may be read
  // once that thread has been joined.
  std::optional<Result<DriveDownload>> result;
  std::thread downloader([&] { result = api_.download("big", stop.get_token()); });
  // Stopping before this point could cancel the call before it had received anything, which is a
  // different case.
  stalling.waitUntilStalled();
  const auto requested = std::chrono::steady_clock::now();
  stop.request_stop();
  downloader.join();
  const auto took = std::chrono::steady_clock::now() - requested;
  // Comes after the join on purpose: the broker is still stalled while the download ends, so its
  // end can only be due to the stop request.
  stalling.finish();

  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Error::userCancelled());
  EXPECT_TRUE(downloadsFolderEmpty());
  // Generous bound for loaded CI machines; the wake-up itself is immediate.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(DriveAPITest, CancelledCallIsUserCancelled) {
  StallingBody& stalling = stalling_;
  // One MiB is below the limit for answers held in memory. With the default length the call would
  // be refused for its size before it could be cancelled.
  stalling.install(broker_.server(), "/list", 1 << 20);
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
  // The token is already stopped when the call begins, so the call must check it even though the
  // broker would answer with success at once.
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
  // Just the last byte of the body differs from the expected case.
  EXPECT_NE(api_.receipt("create:root:a.txt:false", "abd"), expected);
  // Same operation and body under another account key, so a receipt from one account does not
  // match in another.
  const DriveAPI other(std::string(64, 'a'), platform_);
  EXPECT_NE(other.receipt("create:root:a.txt:false", "abc"), expected);
  // A known vector: empty domain, operation and body.
  const DriveAPI empty("", platform_);
  EXPECT_EQ(empty.receipt("", ""),
            driveHash("\n\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// A file whose current bytes a body announces, as a caller would prepare an upload.
class AnnouncedFile {
 public:
  AnnouncedFile(const std::filesystem::path& path, std::string bytes) : path_(path), bytes_(std::move(bytes)) {
    EXPECT_TRUE(writeFileAtomically(path_, bytes_).has_value());
    // Opened after the write, so the descriptor refers to the finished file.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    struct stat status {};
    EXPECT_EQ(::fstat(fd_, &status), 0);
    // Size, hash and modification time are fixed at this moment. A later change to the file does
    // not update them, and the upload test for changing files relies on that disagreement.
    body_ = DriveFileBody{fd_, static_cast<std::int64_t>(bytes_.size()), driveHash(bytes_), status.st_mtim};
  }
  // The descriptor inside body() is this one, so the object must live until the upload that uses
  // the body has returned.
  ~AnnouncedFile() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  AnnouncedFile(const AnnouncedFile&) = delete;
  AnnouncedFile& operator=(const AnnouncedFile&) = delete;

  const DriveFileBody& body() const { return body_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  std::string bytes_;
  int fd_ = -1;
  DriveFileBody body_;
};

// A broker that reads an uploaded body as it streams in, stops after the first `pause_after` bytes
// until the test lets it go on, and tells whether the body arrived whole.
class PausingReceiver {
 public:
  void install(httplib::Server& server, const std::string& path, std::size_t pause_after) {
    server.Put(path, [this, pause_after](const httplib::Request&, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
      std::size_t received = 0;
      Sha256 sha;
      // The reader passes each piece to this function as it comes in and returns false if the body
      // ends early. Count and hash stay local until the end, so they need no lock here.
      const bool whole = reader([&](const char* data, std::size_t size) {
        received += size;
        sha.update(data, size);
        if (received >= pause_after) {
          std::unique_lock lock(mutex_);
          // Stops once per request: paused_ stays set, so later pieces pass straight through.
          // While the handler waits, it reads nothing more and the sender has to stop as soon as
          // the buffers between them are full.
          if (!paused_) {
            paused_ = true;
            changed_.notify_all();
            // The limit keeps a test that failed before resume() from holding the server thread
            // forever.
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return resumed_; });
          }
        }
        return true;
      });
      // The totals are published together with ended_ under one lock, so waitUntilEnded() does not
      // see a mixture of old and new values.
      std::lock_guard lock(mutex_);
      received_ = received;
      whole_ = whole;
      hash_ = sha.hexDigest();
      ended_ = true;
      changed_.notify_all();
      response.status = whole ? 200 : 400;
      response.set_content("{}", "application/json");
    });
  }
  // For the next request.
  void reset() {
    std::lock_guard lock(mutex_);
    // Must run between requests, when no handler is active. If paused_ stayed true the next upload
    // would not stop, and an old ended_ would hand out results too early.
    paused_ = resumed_ = ended_ = whole_ = false;
    received_ = 0;
    hash_.clear();
  }
  void waitUntilPaused() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return paused_; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }
  // What arrived: byte count, whether the body was whole, and its hash.
  std::tuple<std::size_t, bool, std::string> waitUntilEnded() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
    return {received_, whole_, hash_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool resumed_ = false;
  bool ended_ = false;
  std::size_t received_ = 0;
  bool whole_ = false;
  std::string hash_;
};

TEST_F(DriveAPITest, RequestsInARowShareNothingButTheSessionSettings) {
  answer("/create", 200, "{}");
  answer("/item", 204, "");
  answer("/health", 200, R"({"confirmed":true})");
  // Made directly in the root folder and kept open for the whole test, because the upload reads
  // through its descriptor.
  const AnnouncedFile file(root_.path() / "upload", "abc");
  // The same thread, so the same idle handles serve one request after the other.
  ASSERT_TRUE(api_.call("/create", {{"a", "1"}}, "PUT", "in memory").has_value());
  EXPECT_EQ(seen().body, "in memory");
  ASSERT_TRUE(api_.upload("/create", {{"b", "2"}}, "PUT", file.body()).has_value());
  EXPECT_EQ(seen().body, "abc");
  EXPECT_EQ(seen().headers.find("Content-Type")->second, "application/octet-stream");
  ASSERT_TRUE(api_.call("/item", {{"id", "f1"}}, "DELETE").has_value());
  EXPECT_EQ(seen().method, "DELETE");
  EXPECT_EQ(seen().headers.count("Content-Type"), 0u);
  ASSERT_TRUE(api_.json<DriveHealth>("/health").has_value());
  const Seen last = seen();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");
  EXPECT_EQ(last.headers.count("Content-Type"), 0u);
  // A length header here would mean that the GET had inherited the body settings of an earlier
  // upload.
  EXPECT_EQ(last.headers.count("Content-Length"), 0u);
  EXPECT_THAT(last.params, IsEmpty());
}

TEST_F(DriveAPITest, UploadCountsTheBytesSentChunkByChunk) {
  answer("/save", 200, "{}");
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 19);
  const AnnouncedFile file(root_.path() / "content", bytes);
  std::vector<std::int64_t> counts;
  auto result = api_.upload("/save", {{"id", "f1"}}, "PUT", file.body(), {},
                            [&](std::int64_t sent) { counts.push_back(sent); });
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  // The counts alone could be right while the bytes are wrong, so the content is compared as well.
  EXPECT_EQ(seen().body, bytes);
  expectRisingCountsUpTo(counts, file.body().size);
}

TEST_F(DriveAPITest, UploadOfAFileThatChangesWhileItIsSentNeverArrivesWhole) {
  constexpr std::size_t kSize = 32u << 20;  // far more than the socket buffers hold
  PausingReceiver receiver;
  // The receiver pauses after 1 MiB of 32, so most of the file is still unsent when the test
  // changes it.
  receiver.install(broker_.server(), "/save", 1u << 20);
  struct Case {
    const char* name;
    std::function<void(int fd, const timespec& modified)> change;
  };
  // A fixed time that differs from that of a file written during the test.
  const timespec later{1'700'000'000, 0};
  const std::vector<Case> cases = {
      {"unchanged", [](int, const timespec&) {}},
      {"last byte, time kept",
       [](int fd, const timespec& modified) {
         // The content uses the letters a to w, so an exclamation mark is always a real change.
         // Size stays the same.
         ASSERT_EQ(::pwrite(fd, "!", 1, kSize - 1), 1);
         // Restoring the announced time leaves the hash as the one thing that can reveal the
         // change.
         const timespec times[2] = {modified, modified};
         ASSERT_EQ(::futimens(fd, times), 0);
       }},
      {"grown", [](int fd, const timespec&) { ASSERT_EQ(::pwrite(fd, "more", 4, kSize), 4); }},
      {"shrunk", [](int fd, const timespec&) { ASSERT_EQ(::ftruncate(fd, kSize / 2), 0); }},
      {"touched only",
       [&later](int fd, const timespec&) {
         // The bytes stay as announced, yet a different modification time is enough to abandon the
         // upload.
         const timespec times[2] = {later, later};
         ASSERT_EQ(::futimens(fd, times), 0);
       }},
  };
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PausingReceiver& broker = receiver;
    broker.reset();
    // Writes the file anew in every round, so the change made in one case does not reach the next.
    const AnnouncedFile file(root_.path() / "content", bytes);
    std::optional<Result<std::string>> result;
    std::int64_t counted = 0;  // written by the sender only, read after it has been joined
    std::thread sender([&] {
      result = api_.upload("/save", {{"id", "f1"}}, "PUT", file.body(), {},
                           [&](std::int64_t sent) { counted = sent; });
    });
    broker.waitUntilPaused();
    {
      // A second descriptor on the same file, because the announced one is open for reading only.
      const int fd = ::open(file.path().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      c.change(fd, file.body().modified);
      ::close(fd);
    }
    broker.resume();
    sender.join();
    // The sender may give up before the broker has noticed, so the broker's totals are read after
    // its handler has ended.
    const auto [received, whole, hash] = broker.waitUntilEnded();
    if (std::string_view(c.name) == "unchanged") {
      ASSERT_TRUE(result->has_value()) << result->error().describe();
      EXPECT_TRUE(whole);
      EXPECT_EQ(hash, file.body().sha256);
      EXPECT_EQ(counted, static_cast<std::int64_t>(kSize));
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_TRUE(result->error().is(kCocoaErrorDomain, cocoa::kFileReadUnknown)) << result->error().describe();
      EXPECT_FALSE(whole);
      // This holds even when just the last byte was changed, so the sender must keep back some of
      // the body until it has checked the file. Otherwise the broker would have had a complete
      // body to store.
      EXPECT_LT(received, kSize);
      EXPECT_LT(counted, static_cast<std::int64_t>(kSize)) << "an abandoned body was counted as sent";
    }
  }
}

TEST_F(DriveAPITest, UploadOfAnUnreadableFileFailsWithTheFileError) {
  answer("/save", 200, "{}");
  const AnnouncedFile file(root_.path() / "content", "abc");
  // A copy of a valid body in which just the descriptor is replaced, so the failure comes from
  // reading and not from the announced values.
  DriveFileBody closed = file.body();
  closed.fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // reading a folder: EISDIR
  ASSERT_GE(closed.fd, 0);
  auto result = api_.upload("/save", {}, "PUT", closed);
  ::close(closed.fd);
  ASSERT_FALSE(result.has_value());
  // The caller gets the local read error and not a network error, although the failure happens
  // during a request.
  EXPECT_EQ(result.error(), errorFromErrno(EISDIR, FileOperation::kRead));
}

// Serves a body of `size` bytes in 1 MiB pieces, with or without announcing its length, counting
// what it managed to send; `size` 0 sends until the client goes away (or 256 MiB, so that a client
// that reads on still ends).
class LongAnswer {
 public:
  void install(httplib::Server& server, const std::string& path, std::size_t size, bool announced) {
    server.Get(path, [this, size, announced](const httplib::Request&, httplib::Response& response) {
      const std::size_t total = size == 0 ? (256u << 20) : size;
      auto provide = [this, total, announced](std::size_t, httplib::DataSink& sink) {
        const std::string piece(1u << 20, ' ');
        std::size_t sent = 0;
        while (sent < total) {
          // The last piece may be shorter: 16 MiB plus one byte is sent as 16 full pieces and one
          // of a single byte.
          const std::size_t n = std::min(piece.size(), total - sent);
          // A failed write means the client has closed the connection. The bytes of that piece are
          // not counted.
          if (!sink.write(piece.data(), n)) break;
          sent += n;
          std::lock_guard lock(mutex_);
          sent_ = sent;
        }
        if (sent == total && !announced) sink.done();  // a body of announced length just ends
        return sent == total;
      };
      // httplib calls this when it is done with the provider, after success and after failure
      // alike, so waitUntilEnded() also returns when the client broke off.
      auto finished = [this](bool) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      };
      if (announced) {
        response.set_content_provider(
            total, "application/json", [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The first call sends the whole body in its loop. A call at a later offset must not
              // run it again, because provide() ignores the offset and would start from the
              // beginning.
              return offset == 0 ? provide(offset, sink) : false;
            },
            finished);
      } else {
        response.set_chunked_content_provider("application/json", provide, finished);
      }
    });
  }
  // Bytes the server handed to the connection before its provider ended.
  std::size_t waitUntilEnded() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sent_ = 0;
  bool ended_ = false;
};

TEST_F(DriveAPITest, AnswersAreReadUpToSixteenMebibytesAndNoFurther) {
  constexpr auto kCap = static_cast<std::size_t>(kMaximumAnswerSize);
  // Ties the sizes in this test to the real limit, so a change of the constant is noticed here
  // first.
  ASSERT_EQ(kCap, 16u << 20);
  struct Case {
    const char* name;
    std::size_t size;
    bool announced;
    bool accepted;
  };
  // Each size is tried with and without an announced length. With a length the client can refuse
  // from the header; without one it has to count what arrives.
  const Case cases[] = {
      {"at the cap, announced", kCap, true, true},
      {"one byte more, announced", kCap + 1, true, false},
      {"at the cap, chunked", kCap, false, true},
      {"one byte more, chunked", kCap + 1, false, false},
  };
  std::list<LongAnswer> answers;  // stable addresses for the handlers
  int route = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own path, since a second handler on the same path would not be reached.
    const std::string path = "/long" + std::to_string(route++);
    answers.emplace_back().install(broker_.server(), path, c.size, c.announced);
    auto result = api_.call(path);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      EXPECT_EQ(result->size(), c.size);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt)) << result.error().describe();
      // json() passes the same error on.
      EXPECT_TRUE(api_.json<DriveRecord>(path).error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt));
    }
  }

  // An endless answer without a length: refused, and the transfer ends soon after the cap.
  LongAnswer& endless = answers.emplace_back();
  endless.install(broker_.server(), "/endless", 0, false);
  auto result = api_.call("/endless");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kCocoaErrorDomain, cocoa::kCoderReadCorrupt)) << result.error().describe();
  // What the server sent beyond the cap is at most what the socket buffers held.
  EXPECT_LT(endless.waitUntilEnded(), kCap + (32u << 20));
}

}  // namespace
}  // namespace korvane
