// Content download: both lookups, the checks, the hand-over into the domain's temporary directory,
// and that no file of a failed or cancelled download remains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "korvane/file_io.h"
#include "korvane/provider_item.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::Recorder;

using FetchRecorder = Recorder<std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>>;

// Drives fetchContents() through its whole course: a first record lookup, the checks on kind, size
// and requested version, the download, a second lookup to detect changes, and the move into the
// domain's temporary directory. serveRecords() and serveContent() script the broker, fetch() runs
// one download to its end, and expectFailure() checks that nothing was delivered and no file is
// left. The tests disturb one stage at a time and use request counts to show how far the operation
// got. Cancellation tests fix the moment with a stalled body, a held lookup or a platform that
// cancels from inside a call.
class provider_fetch_contents : public testing::ProviderTest {
 protected:
  // Serves `first` for the first lookup and `second` for every later one.
  void serveRecords(const DriveRecord& first, const DriveRecord& second) {
    // The counter is shared between copies of the handler and atomic because requests may be
    // answered on different threads. A new call of serveRecords() brings a new counter, so the
    // next lookup gets `first` again.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    broker_.on("GET", "/item", [=](const BrokerRequest&) {
      return testing::json(testing::recordJSON(lookups->fetch_add(1) == 0 ? first : second));
    });
  }
  // The content stays the same whatever the status, which lets a test vary the status alone.
  void serveContent(std::string content, int status = 200) {
    broker_.on("GET", "/content", [content = std::move(content), status](const BrokerRequest&) {
      return BrokerReply{status, content, "application/octet-stream"};
    });
  }
  // Waits for the handler and then for the task, so a second handler call would be counted. If no
  // call arrives in time, a made-up error is returned, which lets the caller's checks fail without
  // touching an empty optional.
  FetchRecorder::Call fetch(const ItemIdentifier& identifier, std::optional<ItemVersion> version = std::nullopt) {
    FetchRecorder done;
    extension_.fetchContents(identifier, std::move(version), done.handler());
    auto call = done.wait();
    waitForTasks();
    EXPECT_EQ(done.calls(), 1u);
    if (!call) return {std::nullopt, nullptr, Error::cocoa(0)};
    return *call;
  }
  // A failed download hands over neither file nor item. Some callers come here directly from
  // done.wait(), without waiting for the task, so the files must already be gone when the handler
  // is called.
  void expectFailure(const FetchRecorder::Call& call, const Error& expected) {
    const auto& [file, item, error] = call;
    EXPECT_FALSE(file);
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), expected.domain());
    EXPECT_EQ(error->code(), expected.code());
    EXPECT_TRUE(leftoverFiles().empty()) << "files of the failed download remain";
  }
};

TEST_F(provider_fetch_contents, HandsOverAFileNamedByUUIDInTheDomainsTemporaryDirectory) {
  const std::string content = "The quick brown fox\n" + std::string(300'000, 'x');
  DriveRecord record = testing::fileRecord("doc-1", content);
  DriveRecord second = record;
  // The new name also shows which record is delivered: the item must equal the one from the second
  // lookup.
  second.name = "renamed meanwhile.txt";  // only revision, hash and size must stay
  serveRecords(record, second);
  serveContent(content);

  auto [file, item, error] = fetch(ItemIdentifier{"doc-1"});
  ASSERT_FALSE(error) << error->describe();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), domainTemporaryDirectory());
  // MatchesRegex compares the complete name, so the file carries no extension and nothing of the
  // item's own name or id.
  EXPECT_THAT(file->filename().string(),
              ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
  EXPECT_EQ(readWholeFile(*file).value_or(""), content);
  ASSERT_TRUE(item);
  EXPECT_EQ(dynamic_cast<const DriveProviderItem&>(*item).record(), second);
  EXPECT_EQ(leftoverFiles(), std::vector<std::filesystem::path>{*file}) << "only the handed-over file remains";

  const auto requests = broker_.requests();
  // The order matters: the second lookup has to follow the download, or a change made during the
  // transfer would go unnoticed.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/item");
  EXPECT_EQ(requests[1].path, "/content");
  EXPECT_EQ(requests[1].query, (std::map<std::string, std::string>{{"id", "doc-1"}}));
  EXPECT_EQ(requests[2].path, "/item");
}

TEST_F(provider_fetch_contents, DeliversWithoutHashAndForTheRequestedVersion) {
  DriveRecord record = testing::fileRecord("doc-2", "abc", "rev-9");
  // Without a hash in the record the received content is checked by its size alone. Both lookups
  // serve the same record, so the absent hash agrees between them.
  record.sha256.reset();
  serveRecords(record, record);
  serveContent("abc");
  // Only the content part of the requested version is compared with the record's revision; the
  // metadata part may be anything.
  auto [file, item, error] = fetch(ItemIdentifier{"doc-2"}, ItemVersion{"rev-9", "whatever"});
  ASSERT_FALSE(error) << error->describe();
  ASSERT_TRUE(file);
  EXPECT_EQ(readWholeFile(*file).value_or(""), "abc");
  // A file handed over belongs to the receiver. It is removed here so that the final check sees
  // nothing but what the provider left behind.
  std::filesystem::remove(*file);

  DriveRecord empty = testing::fileRecord("empty", "");
  serveRecords(empty, empty);
  serveContent("");
  auto [emptyFile, emptyItem, emptyError] = fetch(ItemIdentifier{"empty"});
  ASSERT_FALSE(emptyError) << emptyError->describe();
  // The fallback of -1 keeps a missing file from passing for an empty one.
  EXPECT_EQ(fileSize(*emptyFile).value_or(-1), 0);
  std::filesystem::remove(*emptyFile);
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(provider_fetch_contents, RefusedRecordsAndVersionsEndBeforeTheDownload) {
  const DriveRecord good = testing::fileRecord("doc", "abc", "rev-1");
  auto kind = [&](std::string k) {
    DriveRecord r = good;
    r.kind = std::move(k);
    return r;
  };
  DriveRecord negative = good;
  negative.size = -1;
  struct Case {
    const char* name;
    DriveRecord record;
    std::optional<ItemVersion> version;
  };
  // "File" is refused because the kind is compared with its case. The last version is built with
  // an explicit length, so it holds 6 bytes including the terminator. A comparison that stopped at
  // the zero byte would take it for "rev-1".
  const std::vector<Case> cases = {
      {"folder", kind("folder"), std::nullopt},
      {"kind in other case", kind("File"), std::nullopt},
      {"unknown kind", kind("link"), std::nullopt},
      {"negative size", negative, std::nullopt},
      {"other version", good, ItemVersion{"rev-0", "m1"}},
      {"version with terminator", good, ItemVersion{std::string("rev-1\0", 6), "m1"}},
  };
  serveContent("abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveRecords(c.record, c.record);
    expectFailure(fetch(ItemIdentifier{"doc"}, c.version), Error::fileProvider(fp::kCannotSynchronize));
  }
  // Counted over all the cases together: not one of them got as far as asking for content.
  EXPECT_EQ(broker_.count("/content"), 0);
}

TEST_F(provider_fetch_contents, MismatchesAfterTheDownloadRemoveTheFile) {
  const std::string content = "0123456789";
  const DriveRecord good = testing::fileRecord("doc", content);
  auto with = [&](auto change) {
    DriveRecord r = good;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    DriveRecord first;
    DriveRecord second;
    std::string body;
  };
  // The record describes 10 bytes. Bodies of 9 and 11 fail on size, while "9876543210" also has 10
  // and is caught by its hash. The upper-case row has the right content, so the hash is compared
  // as lower-case text. The remaining rows alter the second record: a hash that disappears or
  // appears counts as a change, just like a different revision or a size of 11.
  const std::vector<Case> cases = {
      {"one byte short", good, good, content.substr(1)},
      {"one byte long", good, good, content + "!"},
      {"other content, same size", good, good, "9876543210"},
      {"upper-case hash", with([](DriveRecord& r) {
         std::transform(r.sha256->begin(), r.sha256->end(), r.sha256->begin(), ::toupper);
       }),
       good, content},
      {"revision changed", good, with([](DriveRecord& r) { r.revision = "r2"; }), content},
      {"hash gone", good, with([](DriveRecord& r) { r.sha256.reset(); }), content},
      {"hash appeared", with([](DriveRecord& r) { r.sha256.reset(); }), good, content},
      {"size changed", good, with([](DriveRecord& r) { r.size += 1; }), content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The broker counts over the whole test, so the number before the fetch is kept. One more
    // afterwards shows that the failure came after the download and that the download was not
    // repeated.
    const int downloads = broker_.count("/content");
    serveRecords(c.first, c.second);
    serveContent(c.body);
    expectFailure(fetch(ItemIdentifier{"doc"}), Error::fileProvider(fp::kCannotSynchronize));
    EXPECT_EQ(broker_.count("/content"), downloads + 1);
  }
}

TEST_F(provider_fetch_contents, BrokerAndPlatformFailuresArePassedOn) {
  const std::string content = "abc";
  const DriveRecord record = testing::fileRecord("doc", content);

  serveContent(content);
  broker_.on("GET", "/item", [](const BrokerRequest&) { return testing::status(404); });
  expectFailure(fetch(ItemIdentifier{"doc"}), Error::fileProvider(fp::kNoSuchItem));

  // The first lookup succeeds and the second is refused, so the error arrives when a complete
  // download already lies on disk and has to be removed.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  broker_.on("GET", "/item", [=](const BrokerRequest&) {
    return lookups->fetch_add(1) == 0 ? testing::json(testing::recordJSON(record)) : testing::status(401);
  });
  expectFailure(fetch(ItemIdentifier{"doc"}), Error::fileProvider(fp::kNotAuthenticated));

  serveRecords(record, record);
  // A 2xx status is not enough: 206 and 204 are refused as unsynchronised, although they report no
  // error by themselves.
  for (const auto& [status, expected] : std::vector<std::pair<int, Error>>{
           {404, Error::fileProvider(fp::kNoSuchItem)},
           {206, Error::fileProvider(fp::kCannotSynchronize)},
           {204, Error::fileProvider(fp::kCannotSynchronize)},
           {500, Error::fileProvider(fp::kServerUnreachable)}}) {
    SCOPED_TRACE(status);
    serveContent(content, status);
    expectFailure(fetch(ItemIdentifier{"doc"}), expected);
  }

  serveContent(content);
  // The platform's own error is replaced here: a failure to get the domain's manager is reported
  // as an unreachable server. A failure to get the temporary directory, staged next, is passed on
  // as it is.
  platform_.failNext(MemoryPlatform::Call::kManagerForDomain, Error::cocoa(4));
  expectFailure(fetch(ItemIdentifier{"doc"}), Error::fileProvider(fp::kServerUnreachable));

  platform_.failNext(MemoryPlatform::Call::kTemporaryDirectory, Error::cocoa(cocoa::kFileWriteNoPermission));
  expectFailure(fetch(ItemIdentifier{"doc"}), Error::cocoa(cocoa::kFileWriteNoPermission));
}

TEST_F(provider_fetch_contents, ProgressCountsTheBytesReceivedOfTheItemsSizeApartFromItsUnit) {
  std::string content(4 << 20, '\0');
  // The pattern repeats after 17 bytes, which does not divide the block sizes usual for transfers.
  // The second MiB starts with 'q', since 1048576 % 17 is 16, so swapped or repeated blocks change
  // the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 17);
  const auto size = static_cast<std::int64_t>(content.size());
  constexpr std::int64_t kFirstPart = 1 << 20;
  const DriveRecord record = testing::fileRecord("big", content);
  serveRecords(record, record);
  // The last member is the number of bytes after which the broker stalls: 1048576 of 4194304.
  broker_.on("GET", "/content", [content](const BrokerRequest&) {
    return BrokerReply{200, content, "application/octet-stream", kFirstPart};
  });
  FetchRecorder done;
  auto progress = extension_.fetchContents(ItemIdentifier{"big"}, std::nullopt, done.handler());
  // The broker has sent the first part and waits: the count stands there.
  ASSERT_TRUE(testing::eventually([&] { return progress->transferredBytes() == kFirstPart; }))
      << "received " << progress->transferredBytes();
  // The total is known while the body is still arriving, since it comes from the record's size.
  EXPECT_EQ(progress->transferTotalBytes(), size);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(done.calls(), 0u);

  // Until this call the transfer cannot advance, which is what makes the exact counts above
  // dependable.
  broker_.releaseStalledBodies();
  auto call = done.wait();
  ASSERT_TRUE(call);
  waitForTasks();
  const auto& [file, item, error] = *call;
  ASSERT_FALSE(error) << error->describe();
  EXPECT_EQ(readWholeFile(*file).value_or(""), content);
  EXPECT_EQ(progress->transferTotalBytes(), size);
  EXPECT_EQ(progress->transferredBytes(), size);
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(provider_fetch_contents, CancellingADownloadInFlightLeavesNoFile) {
  const std::string content(4 << 20, 'c');
  const DriveRecord record = testing::fileRecord("big", content);
  serveRecords(record, record);
  broker_.on("GET", "/content", [content](const BrokerRequest&) {
    // The body stalls after 1 of its 4 MiB and is not released here, so the cancellation meets an
    // unfinished transfer.
    return BrokerReply{200, content, "application/octet-stream", 1 << 20};
  });
  FetchRecorder done;
  auto progress = extension_.fetchContents(ItemIdentifier{"big"}, std::nullopt, done.handler());
  ASSERT_TRUE(broker_.waitForRequests("/content", 1));
  progress->cancel();
  auto call = done.wait();
  ASSERT_TRUE(call);
  expectFailure(*call, Error::userCancelled());
  // One lookup means that the cancelled download did not go on to the second one.
  EXPECT_EQ(broker_.count("/item"), 1);
}

TEST_F(provider_fetch_contents, CancellingDuringTheSecondLookupRemovesTheDownload) {
  const DriveRecord record = testing::fileRecord("doc", "abc");
  serveRecords(record, record);
  serveContent("abc");
  // The hold starts with the second lookup; the first one passes, so the operation gets through
  // its download and then stands still.
  broker_.hold("/item", 2);
  FetchRecorder done;
  auto progress = extension_.fetchContents(ItemIdentifier{"doc"}, std::nullopt, done.handler());
  ASSERT_TRUE(broker_.waitForRequests("/item", 2));
  EXPECT_EQ(testing::filesIn(folders_.tmp()).size(), 1u) << "the download is waiting for the check";
  progress->cancel();
  auto call = done.wait();
  ASSERT_TRUE(call);
  expectFailure(*call, Error::userCancelled());
}

// A platform on which the operation is cancelled while it asks for the domain's manager, that is
// after the last broker request and before the hand-over.
class CancellingPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  // Runs as part of the operation. The pointer is copied under the lock and cancelled after the
  // lock is released. The call is still forwarded, so the operation receives a proper manager and
  // has to notice the cancellation by itself.
  std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override {
    std::shared_ptr<Progress> progress;
    {
      std::lock_guard lock(mutex_);
      progress = progress_;
    }
    // Empty until cancelOnManagerLookup() has been called; up to then this platform merely
    // forwards.
    if (progress) progress->cancel();
    return ForwardingPlatform::managerForDomain(domain);
  }
  void cancelOnManagerLookup(std::shared_ptr<Progress> progress) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Progress> progress_;
};

TEST_F(provider_fetch_contents, CancellationNoticedAfterTheMoveRemovesTheHandedOverFile) {
  const DriveRecord record = testing::fileRecord("doc", "abc");
  serveRecords(record, record);
  serveContent("abc");
  CancellingPlatform platform(platform_);
  DriveProviderExtension extension(domain_, platform);
  broker_.hold("/item");  // until the progress object is known to the platform
  FetchRecorder done;
  auto progress = extension.fetchContents(ItemIdentifier{"doc"}, std::nullopt, done.handler());
  platform.cancelOnManagerLookup(progress);
  broker_.release("/item");
  auto call = done.wait();
  ASSERT_TRUE(call);
  // This is taskCancelled and not the userCancelled of an interrupted request: no request is open
  // at this point, so the operation finds the cancellation through a check of its own.
  expectFailure(*call, Error::taskCancelled());
  // The wrapper forwards to the fixture's platform, so the calls are counted there.
  EXPECT_EQ(platform_.callCount(MemoryPlatform::Call::kTemporaryDirectory), 1) << "the file had been moved";
}

}  // namespace
}  // namespace korvane::provider
