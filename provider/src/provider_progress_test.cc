// The progress object of every entry point: one unit, none completed when the
// entry point returns, the one completed only after the completion handler has
// run, on every outcome. Bytes moved are counted apart from the units.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "korvane/file_io.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::PlainItem;

// How a run is made to end: kFailure comes from the broker's answers, set up in serve, while
// kCancelled uses the same good answers as kSuccess and differs only in the cancel() call made
// while the first request is held.
enum class Outcome { kSuccess, kFailure, kCancelled };

const char *nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return "success";
    case Outcome::kFailure:
      return "failure";
    case Outcome::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new outcome lacks a case.
  return "?";
}

// What one completion handler saw: whether it was called with an error, and the
// progress object's completed units at that moment.
class Completion {
 public:
  void record(bool failed, std::int64_t completedUnits) {
    std::lock_guard lock(mutex_);
    // A count rather than a flag, so that a second call of the handler shows up; such a call also
    // overwrites the two values below.
    ++calls_;
    failed_ = failed;
    unitsSeen_ = completedUnits;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a record() that came first is not missed.
    // Returns false if no call came within the limit. Since calls_ never goes back to 0, each run
    // needs its own Completion.
    return changed_.wait_for(lock, testing::kWaitLimit, [&] { return calls_ > 0; });
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::int64_t unitsSeen() const {
    std::lock_guard lock(mutex_);
    return unitsSeen_;
  }

 private:
  // Mutable because the const getters lock it too: the handler may record on a task thread while
  // the test thread reads.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool failed_ = false;
  // -1 means no handler has reported, which keeps that case apart from a handler that saw 0
  // completed units.
  std::int64_t unitsSeen_ = -1;
};

class provider_progress : public testing::ProviderTest {
 protected:
  // Used to install the failures and to hold and release requests, so a broker path left out here
  // would be neither failed nor held.
  static constexpr const char *kPaths[] = {"/item", "/content", "/create", "/save", "/move"};

  static nlohmann::json acknowledgement(const DriveRecord &record) {
    return {{"confirmed", true}, {"item", testing::recordJSON(record)}};
  }

  // The broker answers everything as it should, or everything with 500.
  void serve(Outcome outcome, const std::string &content) {
    // Installs 500 for all 20 pairs of five paths and four methods, then returns before the good
    // answers below could replace them.
    if (outcome == Outcome::kFailure) {
      for (const char *path : kPaths) {
        for (const char *method : {"GET", "PUT", "POST", "DELETE"}) {
          broker_.on(method, path, [](const BrokerRequest &) { return testing::status(500); });
        }
      }
      return;
    }
    const DriveRecord record = testing::fileRecord("doc", content);
    serveFile(record, content);
    broker_.on("DELETE", "/item", [](const BrokerRequest &) { return BrokerReply{200, ""}; });
    broker_.on("PUT", "/create", [](const BrokerRequest &request) {
      DriveRecord created = testing::fileRecord("new", request.body);
      created.name = request.query.at("name");
      if (request.query.at("folder") == "1") created.kind = "folder";
      return testing::json(acknowledgement(created));
    });
    // The record is captured by value because the handler answers requests after serve has
    // returned and its local is gone.
    broker_.on("PUT", "/save", [record](const BrokerRequest &request) {
      DriveRecord saved = testing::fileRecord(record.id, request.body, "r2");
      saved.name = record.name;
      return testing::json(acknowledgement(saved));
    });
    broker_.on("POST", "/move", [record](const BrokerRequest &) {
      DriveRecord moved = record;
      moved.name = "moved.txt";
      // Only the metadata revision moves on, from the "m1" of the test's base version, since a
      // rename leaves the content as it was.
      moved.metadataRevision = "m2";
      return testing::json(acknowledgement(moved));
    });
  }

  std::filesystem::path contentFile(const std::string &bytes) {
    auto path = folders_.root() / "content";
    // Each call overwrites the same file, which works because the runs go one after another.
    // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(writeFileAtomically(path, bytes));
    return path;
  }
};

// Runs eight entry points with three outcomes each, 24 runs in all, against one broker whose
// request counts carry over from run to run.
TEST_F(provider_progress, EveryEntryPointHasOneUnitCompletedOnlyAfterItsHandler) {
  using Report = std::function<void(bool failed)>;
  struct EntryPoint {
    std::string name;
    // Its size is the byte count expected on success, so for uploads it must equal the text that
    // the start function passes to contentFile.
    std::string content;    // of the file on the broker, or of the file handed in
    const char *firstPath;  // the broker path of the operation's first request
    bool transfers;         // whether it moves the content's bytes
    // Starts the operation and reduces its particular completion handler to one flag, whether an
    // error came, so that one loop can check them all.
    std::function<std::shared_ptr<Progress>(Report)> start;
  };
  const ItemVersion base{"r1", "m1"};
  auto fetch = [this](Report report) {
    return extension_.fetchContents(ItemIdentifier{"doc"}, std::nullopt,
                                    [report](std::optional<std::filesystem::path>, ItemPtr,
                                             std::optional<Error> error) { report(error.has_value()); });
  };
  const std::vector<EntryPoint> entryPoints = {
      {"lookup", "hello", "/item", false,
       [this](Report report) {
         return extension_.itemForIdentifier(
             ItemIdentifier{"doc"}, [report](ItemPtr, std::optional<Error> error) { report(error.has_value()); });
       }},
      {"fetch", std::string(814, 'f'), "/item", true, fetch},
      {"fetch of an empty file", "", "/item", true, fetch},
      {"create of a file", "13 bytes here", "/create", true,
       [this](Report report) {
         auto file = contentFile("13 bytes here");
         return extension_.createItem(
             std::make_shared<PlainItem>(ItemIdentifier{"x"}, kRootContainerItemIdentifier, "new.txt"),
             field::kContents, file,
             [report](ItemPtr, ItemFields, bool, std::optional<Error> error) { report(error.has_value()); });
       }},
      {"create of a folder", "", "/create", false,
       [this](Report report) {
         return extension_.createItem(std::make_shared<PlainItem>(ItemIdentifier{"x"}, kRootContainerItemIdentifier,
                                                                  "folder", std::string(kFolderType)),
                                      0, std::nullopt, [report](ItemPtr, ItemFields, bool, std::optional<Error> error) {
                                        report(error.has_value());
                                      });
       }},
      {"save", "13 bytes here", "/item", true,
       [this, base](Report report) {
         auto file = contentFile("13 bytes here");
         return extension_.modifyItem(
             std::make_shared<PlainItem>(ItemIdentifier{"doc"}, kRootContainerItemIdentifier, "doc.txt"), base,
             field::kContents, file,
             [report](ItemPtr, ItemFields, bool, std::optional<Error> error) { report(error.has_value()); });
       }},
      {"move", "hello", "/item", false,
       [this, base](Report report) {
         return extension_.modifyItem(
             std::make_shared<PlainItem>(ItemIdentifier{"doc"}, kRootContainerItemIdentifier, "moved.txt"), base,
             field::kFilename, std::nullopt,
             [report](ItemPtr, ItemFields, bool, std::optional<Error> error) { report(error.has_value()); });
       }},
      {"delete", "hello", "/item", false,
       [this, base](Report report) {
         return extension_.deleteItem(ItemIdentifier{"doc"}, base,
                                      [report](std::optional<Error> error) { report(error.has_value()); });
       }},
  };

  for (const auto &entry : entryPoints) {
    for (Outcome outcome : {Outcome::kSuccess, Outcome::kFailure, Outcome::kCancelled}) {
      SCOPED_TRACE(entry.name + ", " + nameOf(outcome));
      serve(outcome, entry.content);
      // Every request from now on waits until released.
      for (const char *path : kPaths) broker_.hold(path, broker_.count(path) + 1);
      // Read before the start; read afterwards, it might already include the new request, and the
      // wait for one more would time out.
      const int before = broker_.count(entry.firstPath);

      // These three are shared with the handler, so that they stay valid if a failed ASSERT leaves
      // the test before the handler has run.
      auto completion = std::make_shared<Completion>();
      auto slot = std::make_shared<std::shared_ptr<Progress>>();
      auto mutex = std::make_shared<std::mutex>();
      std::shared_ptr<Progress> progress;
      {
        // The handler reads the progress object through the slot, which is
        // filled before any request is released.
        std::lock_guard lock(*mutex);
        // The lock is held across the start and the filling of the slot, so a handler on another
        // thread waits until the pointer is there. It must not run on this thread inside the
        // start, because std::mutex is not recursive.
        progress = entry.start([completion, slot, mutex](bool failed) {
          std::lock_guard held(*mutex);
          completion->record(failed, *slot ? (*slot)->completedUnitCount() : -1);
        });
        *slot = progress;
      }
      ASSERT_TRUE(progress);
      EXPECT_EQ(progress->totalUnitCount(), 1);
      EXPECT_EQ(progress->completedUnitCount(), 0);

      ASSERT_TRUE(broker_.waitForRequests(entry.firstPath, before + 1));
      EXPECT_EQ(progress->completedUnitCount(), 0) << "while the first request is held";
      // Cancelled before the release, while the operation is surely unfinished; the other way
      // round it could succeed first.
      if (outcome == Outcome::kCancelled) progress->cancel();
      for (const char *path : kPaths) broker_.release(path);

      ASSERT_TRUE(completion->wait());
      // The handler's report wakes this thread before the unit is completed. Only once the tasks
      // have ended are the counts below final.
      waitForTasks();
      EXPECT_EQ(completion->calls(), 1);
      EXPECT_EQ(completion->failed(), outcome != Outcome::kSuccess);
      EXPECT_EQ(completion->unitsSeen(), 0) << "the unit is completed only after the handler has run";
      EXPECT_EQ(progress->totalUnitCount(), 1);
      EXPECT_EQ(progress->completedUnitCount(), 1);
      EXPECT_TRUE(progress->isFinished());
      if (outcome == Outcome::kSuccess) {
        const auto size = static_cast<std::int64_t>(entry.content.size());
        // An operation that moves no content keeps a total of -1, whereas the empty file has a
        // known total of 0. The fetch of 814 bytes expects 814 for both the total and the
        // transferred bytes.
        EXPECT_EQ(progress->transferTotalBytes(), entry.transfers ? size : -1);
        EXPECT_EQ(progress->transferredBytes(), entry.transfers ? size : 0);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::provider
