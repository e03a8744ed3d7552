// The extension object: the operation wrapper, item lookup, deletion and handing out enumerators.
#include <pthread.h>

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "korvane/provider/drive_enumerator.h"
#include "korvane/provider/drive_provider_extension.h"
#include "korvane/provider/operation.h"
#include "korvane/provider_item.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::Recorder;

// Runs the extension against a scripted broker and checks both what goes out over the wire and
// what comes back through completion handlers. A typical test registers a reply for a method and
// path, starts an operation, waits on a Recorder for the handler's arguments and then reads the
// requests the broker noted. The handler is called before the progress is marked, so tests that
// expect a completed unit call waitForTasks() first. To catch an operation in flight, hold() keeps
// the answer back until release() or a cancellation. The wrapper runOperation() is also driven
// directly, with small bodies in place of broker traffic.
class provider_extension : public testing::ProviderTest {};

TEST_F(provider_extension, LookupReturnsProgressAtOnceAndCompletesItAfterTheHandler) {
  const DriveRecord record = testing::fileRecord("doc-1", "hello");
  broker_.on("GET", "/item", [&](const BrokerRequest&) { return testing::json(testing::recordJSON(record)); });
  // With the answer held back the lookup cannot finish, so the zero units expected below do not
  // depend on thread timing.
  broker_.hold("/item");

  // Starts at -1, so a handler that never stored anything cannot pass for one that saw 0 completed
  // units.
  auto progressSeen = std::make_shared<std::atomic<std::int64_t>>(-1);
  // The handler needs the progress object that is returned by the very call it is passed to, so it
  // captures a slot that is filled afterwards. The held broker keeps the handler from reading the
  // slot while it is still empty.
  auto progressSlot = std::make_shared<std::shared_ptr<Progress>>();
  Recorder<ItemPtr, std::optional<Error>> done;
  auto handler = done.handler();
  auto progress = extension_.itemForIdentifier(ItemIdentifier{"doc-1"}, [=](ItemPtr item, std::optional<Error> error) {
    progressSeen->store((*progressSlot)->completedUnitCount());
    handler(std::move(item), std::move(error));
  });
  *progressSlot = progress;
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);

  ASSERT_TRUE(broker_.waitForRequests("/item", 1));
  broker_.release("/item");
  auto call = done.wait();
  ASSERT_TRUE(call);
  // The recorder has its call as soon as the handler runs, which is before the unit is marked. The
  // task must have ended before 1 can be expected.
  waitForTasks();
  EXPECT_EQ(progressSeen->load(), 0) << "the progress is marked only after the completion handler";
  EXPECT_EQ(progress->completedUnitCount(), 1);
  EXPECT_EQ(done.calls(), 1u);

  auto& [item, error] = *call;
  EXPECT_FALSE(error);
  ASSERT_TRUE(item);
  EXPECT_EQ(dynamic_cast<const DriveProviderItem&>(*item).record(), record);
  const auto requests = broker_.requests("/item");
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole map also rules out additional query parameters.
  EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"id", "doc-1"}}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(testing::kToken));
}

TEST_F(provider_extension, LookupSendsTheBrokerIdsOfContainers) {
  broker_.on("GET", "/item", [](const BrokerRequest& request) {
    DriveRecord record = testing::fileRecord(request.query.at("id"), "");
    return testing::json(testing::recordJSON(record));
  });
  // The three container constants turn into the broker's own words, other identifiers pass
  // unchanged. "Root" with a capital stays as it is, and the last identifier contains a space, a
  // slash, a non-ASCII letter and query separators, which must not split the query string.
  const std::vector<std::pair<ItemIdentifier, std::string>> cases = {
      {kRootContainerItemIdentifier, "root"},
      {kTrashContainerItemIdentifier, "trash"},
      {kWorkingSetContainerItemIdentifier, "workingSet"},
      {ItemIdentifier{"Root"}, "Root"},
      {ItemIdentifier{"a b/ä?&="}, "a b/ä?&="},
  };
  for (const auto& [identifier, id] : cases) {
    SCOPED_TRACE(identifier.value);
    Recorder<ItemPtr, std::optional<Error>> done;
    extension_.itemForIdentifier(identifier, done.handler());
    auto call = done.wait();
    ASSERT_TRUE(call);
    EXPECT_FALSE(std::get<1>(*call));
    // Requests pile up over the cases, so the last one belongs to this iteration.
    EXPECT_EQ(broker_.requests("/item").back().query.at("id"), id);
  }
}

TEST_F(provider_extension, LookupFailuresReachTheHandlerAsTranslated) {
  struct Case {
    const char* name;
    BrokerReply reply;
    Error expected;
  };
  // Of the statuses, 403 alone becomes a Cocoa error. The two 200 replies fail while being
  // decoded: "[]" is valid JSON of the wrong shape and counts as corrupt, while an object with
  // nothing but an id counts as a missing value.
  const std::vector<Case> cases = {
      {"unknown item", testing::status(404), Error::fileProvider(fp::kNoSuchItem)},
      {"refused token", testing::status(401), Error::fileProvider(fp::kNotAuthenticated)},
      {"broker failure", testing::status(500), Error::fileProvider(fp::kServerUnreachable)},
      {"forbidden", testing::status(403), Error::cocoa(cocoa::kFileWriteNoPermission)},
      {"not a record", BrokerReply{200, "[]"}, Error::cocoa(cocoa::kCoderReadCorrupt)},
      {"missing member", BrokerReply{200, R"({"id":"x"})"}, Error::cocoa(cocoa::kCoderValueNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same method and path again replaces the previous reply. The reference to c
    // stays valid because the table outlives the loop.
    broker_.on("GET", "/item", [&](const BrokerRequest&) { return c.reply; });
    Recorder<ItemPtr, std::optional<Error>> done;
    auto progress = extension_.itemForIdentifier(ItemIdentifier{"x"}, done.handler());
    auto call = done.wait();
    ASSERT_TRUE(call);
    EXPECT_FALSE(std::get<0>(*call));
    ASSERT_TRUE(std::get<1>(*call));
    EXPECT_EQ(std::get<1>(*call)->domain(), c.expected.domain());
    EXPECT_EQ(std::get<1>(*call)->code(), c.expected.code());
    waitForTasks();
    // A failed lookup completes its unit just like a successful one, so a failure is told by the
    // error and not by the progress.
    EXPECT_EQ(progress->completedUnitCount(), 1);
  }
}

TEST_F(provider_extension, LookupWithoutBrokerFailsAsUnreachable) {
  // With the broker stopped there is no HTTP status to translate. The failure comes from the
  // connection itself, and that URL error is kept as the underlying one.
  broker_.stop();
  Recorder<ItemPtr, std::optional<Error>> done;
  extension_.itemForIdentifier(ItemIdentifier{"x"}, done.handler());
  auto call = done.wait();
  ASSERT_TRUE(call);
  ASSERT_TRUE(std::get<1>(*call));
  EXPECT_TRUE(std::get<1>(*call)->is(kFileProviderErrorDomain, fp::kServerUnreachable));
  ASSERT_TRUE(std::get<1>(*call)->underlying());
  EXPECT_EQ(std::get<1>(*call)->underlying()->domain(), kURLErrorDomain);
}

TEST_F(provider_extension, CancellingALookupInFlightEndsItWithUserCancelled) {
  broker_.on("GET", "/item", [](const BrokerRequest&) { return testing::json(testing::recordJSON(testing::fileRecord("x", ""))); });
  broker_.hold("/item");
  Recorder<ItemPtr, std::optional<Error>> done;
  auto progress = extension_.itemForIdentifier(ItemIdentifier{"x"}, done.handler());
  ASSERT_TRUE(broker_.waitForRequests("/item", 1));
  // The held answer is not released in this test, so the cancellation is what ends the lookup.
  progress->cancel();
  auto call = done.wait();
  ASSERT_TRUE(call);
  EXPECT_FALSE(std::get<0>(*call));
  ASSERT_TRUE(std::get<1>(*call));
  EXPECT_EQ(*std::get<1>(*call), Error::userCancelled());
  waitForTasks();
  // Read after the tasks have ended, so a second call of the handler would have been counted.
  EXPECT_EQ(done.calls(), 1u);
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(provider_extension, CancellingAfterCompletionChangesNothing) {
  broker_.on("GET", "/item", [](const BrokerRequest&) { return testing::json(testing::recordJSON(testing::fileRecord("x", ""))); });
  Recorder<ItemPtr, std::optional<Error>> done;
  auto progress = extension_.itemForIdentifier(ItemIdentifier{"x"}, done.handler());
  ASSERT_TRUE(done.wait());
  waitForTasks();
  progress->cancel();
  EXPECT_EQ(done.calls(), 1u);
  // Waiting again yields the call already recorded: the late cancellation has not turned the
  // success into an error.
  EXPECT_FALSE(std::get<1>(*done.wait()));
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(provider_extension, InvalidateAndDroppingTheObjectLeaveOperationsRunning) {
  broker_.on("GET", "/item", [](const BrokerRequest& r) {
    return testing::json(testing::recordJSON(testing::fileRecord(r.query.at("id"), "")));
  });
  broker_.hold("/item");
  Recorder<ItemPtr, std::optional<Error>> first, second;
  extension_.itemForIdentifier(ItemIdentifier{"same"}, first.handler());
  {
    // This object is destroyed while its lookup is held at the broker, so the operation may not
    // reach back into the extension that started it. The domain and the platform belong to the
    // fixture and live on.
    auto other = std::make_unique<DriveProviderExtension>(domain_, platform_);
    other->itemForIdentifier(ItemIdentifier{"same"}, second.handler());
    other->invalidate();
  }  // the second object is gone while its lookup is in flight
  extension_.invalidate();
  // Two requests for one identifier also show that lookups of the same item are not merged.
  ASSERT_TRUE(broker_.waitForRequests("/item", 2)) << "both lookups reach the broker";
  broker_.release("/item");
  for (auto* done : {&first, &second}) {
    auto call = done->wait();
    ASSERT_TRUE(call);
    EXPECT_FALSE(std::get<1>(*call));
    ASSERT_TRUE(std::get<0>(*call));
    EXPECT_EQ(std::get<0>(*call)->itemIdentifier(), ItemIdentifier{"same"});
  }
}

TEST_F(provider_extension, OperationWrapperMarksProgressOnceTheBodyReturns) {
  // The wrapper on its own, with a body that waits for its stop token.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool sawStop = false;
  // The body uses the test's locals by reference, so the test may not return before waitForTasks()
  // has seen it end.
  auto progress = runOperation([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    // The standard wait that takes a stop token exists on condition_variable_any, not on
    // condition_variable. The predicate is constantly false, so nothing but a stop request ends
    // the wait, and the mutex is free meanwhile.
    std::condition_variable_any wake;
    wake.wait(lock, stop, [] { return false; });
    sawStop = stop.stop_requested();
  });
  {
    // Without this wait the cancellation could come before the body has started.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(progress->completedUnitCount(), 0);
  progress->cancel();
  waitForTasks();
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(provider_extension, OperationWrapperKeepsBytesCountedByTheBodyOutOfTheUnits) {
  // A body that counts part of its bytes, then waits for its stop token: it ends short of them.
  std::mutex mutex;
  std::condition_variable changed;
  bool counted = false;
  // The wrapper also takes a body that receives its own progress object. The 3 of 10 bytes counted
  // here must leave the units at 0 of 1.
  auto progress = runOperation([&](std::stop_token stop, Progress& own) {
    own.setTransferTotalBytes(10);
    own.setTransferredBytes(3);
    std::unique_lock lock(mutex);
    counted = true;
    changed.notify_all();
    std::condition_variable_any wake;
    wake.wait(lock, stop, [] { return false; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return counted; });
  }
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(progress->transferTotalBytes(), 10);
  EXPECT_EQ(progress->transferredBytes(), 3);
  progress->cancel();
  waitForTasks();
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 1);
  EXPECT_EQ(progress->transferredBytes(), 3) << "the bytes moved stay what they were";
}

// While it lives, no new thread can start in this process: the default stack is far too large.
class ThreadsCannotStart {
 public:
  // Saves the process-wide default attributes and replaces them with a stack size of 2^46 bytes,
  // which is 64 TiB. Threads created without attributes of their own then fail to start, and
  // std::thread reports that as std::system_error.
  ThreadsCannotStart() {
    ::pthread_getattr_default_np(&previous_);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    ::pthread_setattr_default_np(&huge);
    ::pthread_attr_destroy(&huge);
  }
  // Restores the saved defaults before freeing them; otherwise later tests in this process could
  // not start threads either.
  ~ThreadsCannotStart() {
    ::pthread_setattr_default_np(&previous_);
    ::pthread_attr_destroy(&previous_);
  }
  // A copy would restore and destroy the same saved attributes a second time.
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  pthread_attr_t previous_;
};

// Without a fixture: no broker whose threads could be starting meanwhile.
TEST(provider_extension_wrapper, WorkRunsExactlyOnceWhenNoThreadCanStart) {
  int bodies = 0;
  std::shared_ptr<Progress> progress;
  auto observer = std::make_shared<testing::RecordingEnumerationObserver>();
  // Answers from memory with an empty listing, so the enumeration can finish without a broker.
  DriveEnumerator enumerator("folder", [](std::string_view, const Query&, std::stop_token) -> Result<std::string> {
    return std::string(R"({"items":[]})");
  });
  {
    ThreadsCannotStart noThreads;
    // Proves that the fault is in place. If the system did grant such a stack, the thread would
    // start and be joined, and the test would stop here.
    ASSERT_THROW(std::thread([] {}).join(), std::system_error) << "the fault cannot be staged here";
    progress = runOperation([&](std::stop_token) { ++bodies; });
    enumerator.enumerateItems(observer, "");
  }
  waitForTasks();
  // Exactly 1 rules out both mistakes: work dropped when the start fails, and work run once more
  // as a fallback.
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(progress->completedUnitCount(), 1);
  EXPECT_EQ(observer->finishes, 1);
  EXPECT_FALSE(observer->error);
}

TEST_F(provider_extension, DeletionSendsIdAndBaseRevision) {
  // The body is not JSON, so the deletion has to succeed on the status alone.
  broker_.on("DELETE", "/item", [](const BrokerRequest&) { return BrokerReply{200, "anything at all", "text/plain"}; });
  struct Case {
    ItemIdentifier identifier;
    std::string contentVersion;
    std::string id;
    std::string base;
  };
  // The base is the content version as text. The bytes ff fe are not valid UTF-8 and go out as an
  // empty base, just like a version that is empty. The metadata version "meta" is not sent.
  const std::vector<Case> cases = {
      {ItemIdentifier{"doc-7"}, "rev-42", "doc-7", "rev-42"},
      {ItemIdentifier{"doc-8"}, std::string("\xff\xfe", 2), "doc-8", ""},
      {ItemIdentifier{"doc-9"}, "", "doc-9", ""},
      {kTrashContainerItemIdentifier, "r", "trash", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Recorder<std::optional<Error>> done;
    extension_.deleteItem(c.identifier, ItemVersion{c.contentVersion, "meta"}, done.handler());
    auto call = done.wait();
    ASSERT_TRUE(call);
    EXPECT_FALSE(std::get<0>(*call));
    const auto request = broker_.requests("/item").back();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"id", c.id}, {"base", c.base}}));
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.hasHeader("Content-Type"));
  }
}

TEST_F(provider_extension, DeletionFailuresAreTranslated) {
  const std::vector<std::pair<int, Error>> cases = {
      {404, Error::fileProvider(fp::kNoSuchItem)},
      {409, Error::fileProvider(fp::kCannotSynchronize)},
      {412, Error::fileProvider(fp::kCannotSynchronize)},
      {403, Error::cocoa(cocoa::kFileWriteNoPermission)},
      {401, Error::fileProvider(fp::kNotAuthenticated)},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    // The init-capture copies the code, so the handler kept by the broker does not refer to a
    // variable of this iteration.
    broker_.on("DELETE", "/item", [code = code](const BrokerRequest&) { return testing::status(code); });
    Recorder<std::optional<Error>> done;
    extension_.deleteItem(ItemIdentifier{"x"}, ItemVersion{"r", "m"}, done.handler());
    auto call = done.wait();
    ASSERT_TRUE(call);
    ASSERT_TRUE(std::get<0>(*call));
    EXPECT_EQ(*std::get<0>(*call), expected);
  }
}

TEST_F(provider_extension, EnumeratorsAreHandedOutWithoutAskingTheBroker) {
  // No reply is registered in this test, so nothing can be learned about an identifier here:
  // "folder-1" and "a-file" both get an enumerator, and the container is just the translated
  // identifier.
  const std::vector<std::pair<ItemIdentifier, std::string>> cases = {
      {kRootContainerItemIdentifier, "root"},
      {kTrashContainerItemIdentifier, "trash"},
      {kWorkingSetContainerItemIdentifier, "workingSet"},
      {ItemIdentifier{"folder-1"}, "folder-1"},
      {ItemIdentifier{"a-file"}, "a-file"},
  };
  for (const auto& [identifier, container] : cases) {
    auto enumerator = extension_.enumeratorForContainer(identifier);
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(dynamic_cast<DriveEnumerator&>(**enumerator).container(), container);
  }
  EXPECT_EQ(broker_.count(""), 0);
}

}  // namespace
}  // namespace korvane::provider
