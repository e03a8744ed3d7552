// DriveEnumerator: folder and working-set pages, change batches, the current anchor, and the task
// slot that invalidate() reaches.
#include <gtest/gtest.h>

#include "korvane/provider/drive_enumerator.h"
#include "korvane/provider_item.h"
#include "page_tokens.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::RecordingChangeObserver;
using testing::RecordingEnumerationObserver;

// A source of broker answers that records what it was asked.
class ScriptedReads {
 public:
  using Answer = std::function<Result<std::string>(std::string_view path, const Query& query)>;

  // The answer is stored before read() can hand the state to a task, and it is not replaced
  // afterwards.
  explicit ScriptedReads(Answer answer) : state_(std::make_shared<State>()) { state_->answer = std::move(answer); }

  // The returned function holds its own share of the state, so it stays usable after this object
  // is gone. It ignores the stop token, so a scripted read does not end early on cancellation.
  DriveEnumerator::Read read() const {
    return [state = state_](std::string_view path, const Query& query, std::stop_token) {
      // Held while the answer runs, so answers are given one at a time. An answer must not call
      // calls(), which would lock the same mutex again.
      std::lock_guard lock(state->mutex);
      state->calls.emplace_back(std::string(path), query);
      return state->answer(path, query);
    };
  }
  // Returns a copy made under the lock, so a test can inspect it while other reads are being
  // recorded.
  std::vector<std::pair<std::string, Query>> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    Answer answer;
    std::vector<std::pair<std::string, Query>> calls;
  };
  // Shared by copies of this object and by the functions read() returned, so a call made through
  // any of them shows up in calls().
  std::shared_ptr<State> state_;
};

// Builds records with consecutive ids and empty content: records(50, 200) gives i200 to i249.
nlohmann::json records(int count, int first = 0) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = first; i < first + count; ++i) items.push_back(testing::recordJSON(testing::fileRecord(std::string("i").append(std::to_string(i)), "")));
  return items;
}

// The body is turned into text once, and the same text answers every path and query.
ScriptedReads answering(nlohmann::json body) {
  return ScriptedReads([text = body.dump()](std::string_view, const Query&) -> Result<std::string> { return text; });
}

// Runs one page listing to its end and returns the observer for inspection. The finishes are
// counted after waitForTasks(), so a second finish by a task still running would be noticed too.
std::shared_ptr<RecordingEnumerationObserver> listPage(DriveEnumerator& enumerator, const Page& page,
                                                       std::optional<std::int64_t> suggested = std::nullopt) {
  auto observer = std::make_shared<RecordingEnumerationObserver>(suggested);
  enumerator.enumerateItems(observer, page);
  EXPECT_TRUE(observer->wait());
  waitForTasks();
  EXPECT_EQ(observer->finishes, 1);
  return observer;
}

// The counterpart of listPage for change batches. An ending by error counts as a finish as well,
// which lets the tests of refused batches use this helper.
std::shared_ptr<RecordingChangeObserver> listChanges(DriveEnumerator& enumerator, const SyncAnchor& anchor,
                                                     std::optional<std::int64_t> suggested = std::nullopt) {
  auto observer = std::make_shared<RecordingChangeObserver>(suggested);
  enumerator.enumerateChanges(observer, anchor);
  EXPECT_TRUE(observer->wait());
  waitForTasks();
  EXPECT_EQ(observer->finishes, 1);
  return observer;
}

// The cast to a reference throws std::bad_cast if an item has another type, so a wrong type fails
// the test instead of being read as a record.
std::vector<std::string> idsOf(const std::vector<ItemPtr>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(dynamic_cast<const DriveProviderItem&>(*item).record().id);
  return ids;
}

TEST(provider_page_tokens, OffsetsOfTokens) {
  // The explicit length keeps the zero byte in the token, where a plain literal would end before
  // it. The literal "\xff" "5" is split because the 5 would otherwise be read as part of the hex
  // escape. At both ends of the 64-bit range the last value that fits is kept, and the next one
  // falls back to 0.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {kInitialPageSortedByName, 0},
      {kInitialPageSortedByDate, 0},
      {"", 0},
      {"abc", 0},
      {"200", 200},
      {"+5", 5},
      {"-3", -3},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"99999999999999999999", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"sc2:12", 0},
      {std::string("1\0", 2), 0},
      {"\xff" "5", 0},
  };
  for (const auto& [token, offset] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(pageOffset(token), offset);
  }
}

TEST(provider_page_tokens, PageSizesAreClampedToOneThroughHundred) {
  // No suggestion gives 100, whereas a suggested 0 is a value like any other and is raised to 1.
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> cases = {
      {std::nullopt, 100}, {0, 1}, {-5, 1}, {INT64_MIN, 1}, {1, 1}, {37, 37}, {100, 100}, {101, 100}, {500, 100},
  };
  for (const auto& [suggested, limit] : cases) EXPECT_EQ(clampPageSize(suggested), limit);
}

TEST(provider_page_tokens, TextOfBytesIsEmptyUnlessValidUTF8) {
  EXPECT_EQ(textOrEmpty("sc2:ä€😀"), "sc2:ä€😀");
  // In turn: a byte that UTF-8 does not use, an overlong form, a surrogate, a value above
  // U+10FFFF, a three-byte sequence that lacks its last byte, and a continuation byte with no
  // lead. The valid "a" in front of the cut-off sequence is dropped too, since the text is taken
  // whole or not at all.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82", "\x80"}) {
    EXPECT_EQ(textOrEmpty(bad), "") << ::testing::PrintToString(bad);
  }
}

TEST(provider_enumerator, FolderPageAsksForOffsetAndClampedLimit) {
  // Odd tokens and sizes are adjusted, not refused: "letters" with -7 asks for offset 0 and limit
  // 1, and "+5" with 500 for offset 5 and limit 100.
  const std::vector<std::tuple<Page, std::optional<std::int64_t>, std::string, std::string>> cases = {
      {kInitialPageSortedByName, std::nullopt, "0", "100"},
      {"", 0, "0", "1"},
      {"letters", -7, "0", "1"},
      {"+5", 500, "5", "100"},
      {"99999999999999999999", 37, "0", "37"},
  };
  for (const auto& [page, suggested, offset, limit] : cases) {
    SCOPED_TRACE(page);
    auto reads = answering({{"items", nlohmann::json::array()}});
    DriveEnumerator enumerator("folder-1", reads.read());
    listPage(enumerator, page, suggested);
    ASSERT_EQ(reads.calls().size(), 1u);
    EXPECT_EQ(reads.calls()[0].first, "/list");
    // Comparing the whole query also catches a parameter too many, not just a wrong value.
    EXPECT_EQ(reads.calls()[0].second, (Query{{"container", "folder-1"}, {"offset", offset}, {"limit", limit}}));
  }
}

TEST(provider_enumerator, FolderPageDeliversItemsInOrderWithTheNextOffsetAsToken) {
  auto reads = answering({{"items", records(3)}, {"nextOffset", 3}});
  DriveEnumerator enumerator("root", reads.read());
  auto observer = listPage(enumerator, kInitialPageSortedByDate);
  ASSERT_EQ(observer->batches.size(), 1u);
  EXPECT_EQ(idsOf(observer->batches[0]), (std::vector<std::string>{"i0", "i1", "i2"}));
  EXPECT_EQ(observer->next, Page("3"));
  EXPECT_FALSE(observer->error);

  // A null nextOffset marks the last page, just as a missing one does.
  auto last = answering({{"items", records(2)}, {"nextOffset", nullptr}});
  DriveEnumerator lastPage("root", last.read());
  observer = listPage(lastPage, "3");
  EXPECT_EQ(observer->batches.size(), 1u);
  EXPECT_EQ(observer->next, std::nullopt);

  // The number goes into the token unchanged. Handed back later, "-4" decodes to -4 again, because
  // pageOffset accepts a sign.
  auto negative = answering({{"items", records(1)}, {"nextOffset", -4}});
  DriveEnumerator odd("root", negative.read());
  EXPECT_EQ(listPage(odd, "")->next, Page("-4"));
}

// An empty folder still yields one batch, an empty one. That sets it apart from a failed listing,
// which delivers no batch at all.
TEST(provider_enumerator, EmptyFolderDeliversAnEmptyListAndNoMorePages) {
  auto reads = answering({{"items", nlohmann::json::array()}});
  DriveEnumerator enumerator("empty", reads.read());
  auto observer = listPage(enumerator, "");
  ASSERT_EQ(observer->batches.size(), 1u);
  EXPECT_TRUE(observer->batches[0].empty());
  EXPECT_EQ(observer->next, std::nullopt);
  EXPECT_FALSE(observer->error);
}

TEST(provider_enumerator, OversizedFolderPageIsRefusedWithoutItems) {
  for (int limit : {100, 1, 37}) {
    SCOPED_TRACE(limit);
    auto exact = answering({{"items", records(limit)}, {"nextOffset", limit}});
    DriveEnumerator fits("root", exact.read());
    // For 100 no size is suggested, so the default limit is held to the same rule as an explicit
    // one.
    auto ok = listPage(fits, "", limit == 100 ? std::nullopt : std::optional<std::int64_t>(limit));
    ASSERT_EQ(ok->batches.size(), 1u);
    EXPECT_EQ(ok->batches[0].size(), static_cast<std::size_t>(limit));

    // One record more than was asked for. With limit 37 the answer holds 38 records and names 38
    // as the next offset, so delivering just 37 would lose the last one; the page is expected to
    // be refused as a whole.
    auto over = answering({{"items", records(limit + 1)}, {"nextOffset", limit + 1}});
    DriveEnumerator oversized("root", over.read());
    auto refused = listPage(oversized, "", limit == 100 ? std::nullopt : std::optional<std::int64_t>(limit));
    EXPECT_TRUE(refused->batches.empty());
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(*refused->error, Error::fileProvider(fp::kCannotSynchronize));
  }
}

TEST(provider_enumerator, ReadAndDecodingErrorsEndTheEnumerationUnchanged) {
  // A failed read keeps its own error, text that is not JSON counts as corrupt, and JSON without a
  // required field as a missing value. The last body has neither items nor an anchor, so it fails
  // for a folder and for the working set alike.
  const std::vector<std::pair<Result<std::string>, Error>> cases = {
      {fail(Error::fileProvider(fp::kNoSuchItem)), Error::fileProvider(fp::kNoSuchItem)},
      {std::string("not json"), Error::cocoa(cocoa::kCoderReadCorrupt)},
      {std::string(R"({"nextOffset":3})"), Error::cocoa(cocoa::kCoderValueNotFound)},
  };
  for (const auto& [answer, expected] : cases) {
    ScriptedReads reads([answer](std::string_view, const Query&) { return answer; });
    // The two containers take different routes: "root" is listed through /list, "workingSet"
    // through /changes.
    for (std::string container : {"root", "workingSet"}) {
      DriveEnumerator enumerator(container, reads.read());
      auto observer = listPage(enumerator, "");
      EXPECT_TRUE(observer->batches.empty());
      ASSERT_TRUE(observer->error);
      // Domain and code are compared one by one, so any further detail in the error does not
      // matter here.
      EXPECT_EQ(observer->error->domain(), expected.domain());
      EXPECT_EQ(observer->error->code(), expected.code());
    }
  }
}

TEST(provider_enumerator, WorkingSetPagesFollowTheBrokerAnchor) {
  // The script plays a broker with two pages. An empty anchor gets "sc2:7" with more to come, and
  // any other anchor gets "sc2:9" without that flag.
  ScriptedReads reads([](std::string_view, const Query& query) -> Result<std::string> {
    nlohmann::json answer = {{"updated", records(2)}, {"deleted", {"gone-1", "gone-2"}}};
    if (query.at("anchor").empty()) {
      answer["anchor"] = "sc2:7";
      answer["moreComing"] = true;
    } else {
      answer["anchor"] = "sc2:9";
    }
    return answer.dump();
  });
  DriveEnumerator enumerator("workingSet", reads.read());
  auto first = listPage(enumerator, kInitialPageSortedByName);
  ASSERT_EQ(first->batches.size(), 1u);
  EXPECT_EQ(idsOf(first->batches[0]), (std::vector<std::string>{"i0", "i1"})) << "deleted ids never listed";
  EXPECT_EQ(first->next, Page("sc2:7"));

  auto second = listPage(enumerator, *first->next);
  // The second answer carries an anchor too, but without moreComing it must not become a next
  // page, or the listing would go on.
  EXPECT_EQ(second->next, std::nullopt);

  const auto calls = reads.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "/changes");
  // Listing the working set sends includeAll, which the change enumerations tested below do not
  // send.
  EXPECT_EQ(calls[0].second,
            (Query{{"container", "workingSet"}, {"anchor", ""}, {"includeAll", "1"}, {"limit", "100"}}));
  EXPECT_EQ(calls[1].second.at("anchor"), "sc2:7");
}

TEST(provider_enumerator, WorkingSetTokensOtherThanAnchorsOrZero) {
  auto reads = answering({{"anchor", "sc2:1"}, {"updated", records(1)}, {"deleted", nlohmann::json::array()}});
  DriveEnumerator enumerator("workingSet", reads.read());

  // A number other than zero cannot continue a working-set listing, which moves from anchor to
  // anchor, so the page counts as expired.
  auto numeric = listPage(enumerator, "12");
  ASSERT_TRUE(numeric->error);
  EXPECT_EQ(*numeric->error, Error::fileProvider(fp::kPageExpired));
  EXPECT_TRUE(numeric->batches.empty());
  EXPECT_TRUE(reads.calls().empty()) << "refused before asking the broker";

  // These tokens start the listing over with an empty anchor. The prefix is matched by case, so
  // "SC2:1" is treated like "x", and the last token is not valid UTF-8 despite the anchor inside
  // it.
  for (Page page : {Page("0"), Page("x"), Page("SC2:1"), Page("\xffsc2:1")}) {
    auto observer = listPage(enumerator, page);
    EXPECT_FALSE(observer->error);
    // listPage has waited for the enumeration to end, so the last recorded call belongs to this
    // page.
    EXPECT_EQ(reads.calls().back().second.at("anchor"), "");
  }
}

TEST(provider_enumerator, OversizedWorkingSetPageIsRefused) {
  // Three updates answer a request limited to two.
  auto over = answering({{"anchor", "sc2:1"}, {"updated", records(3)}, {"deleted", nlohmann::json::array()}});
  DriveEnumerator enumerator("workingSet", over.read());
  auto refused = listPage(enumerator, "", 2);
  EXPECT_TRUE(refused->batches.empty());
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(*refused->error, Error::fileProvider(fp::kCannotSynchronize));

  // Deletions do not count against a working-set page.
  auto fits = answering({{"anchor", "sc2:1"}, {"updated", records(2)}, {"deleted", {"a", "b", "c"}}});
  // Two updates and three deletions make five entries against a limit of 2, yet the page is
  // accepted. Change batches count differently, as a later test shows.
  DriveEnumerator other("workingSet", fits.read());
  EXPECT_FALSE(listPage(other, "", 2)->error);
}

TEST(provider_enumerator, ChangeBatchReportsUpdatesDeletionsAndAnchorInOrder) {
  ScriptedReads reads([](std::string_view, const Query&) -> Result<std::string> {
    return nlohmann::json({{"anchor", "sc2:new"},
                           {"updated", records(2)},
                           {"deleted", {"trash", "root", "gone", "workingSet"}},
                           {"moreComing", true}})
        .dump();
  });
  DriveEnumerator enumerator("folder-3", reads.read());
  auto observer = listChanges(enumerator, "sc2:old");
  // The new anchor comes with the finish, after the changes it covers. An observer that got it
  // earlier could store a position whose changes it had not yet seen.
  EXPECT_EQ(observer->events, (std::vector<std::string>{"update", "delete", "finish"}));
  EXPECT_EQ(idsOf(observer->updated.at(0)), (std::vector<std::string>{"i0", "i1"}));
  // The broker's "trash" and "root" turn into the platform's container identifiers. Other ids,
  // "workingSet" among them, are passed on as they are, in the order received.
  EXPECT_EQ(observer->deleted.at(0), (std::vector<ItemIdentifier>{kTrashContainerItemIdentifier,
                                                                  kRootContainerItemIdentifier, ItemIdentifier{"gone"},
                                                                  ItemIdentifier{"workingSet"}}));
  EXPECT_EQ(observer->anchor, SyncAnchor("sc2:new"));
  EXPECT_TRUE(observer->moreComing);
  ASSERT_EQ(reads.calls().size(), 1u);
  EXPECT_EQ(reads.calls()[0].first, "/changes");
  EXPECT_EQ(reads.calls()[0].second, (Query{{"container", "folder-3"}, {"anchor", "sc2:old"}, {"limit", "100"}}));
}

// Observers get the update and delete calls even when both lists are empty, so they need no
// special case for a batch without changes. The answer leaves out moreComing, which counts as
// false.
TEST(provider_enumerator, EmptyChangeBatchStillCallsEveryStep) {
  auto reads = answering({{"anchor", "sc2:2"}, {"updated", nlohmann::json::array()}, {"deleted", nlohmann::json::array()}});
  DriveEnumerator enumerator("workingSet", reads.read());
  auto observer = listChanges(enumerator, std::string("\xff\xfe", 2));
  EXPECT_EQ(observer->events, (std::vector<std::string>{"update", "delete", "finish"}));
  EXPECT_TRUE(observer->updated.at(0).empty());
  EXPECT_TRUE(observer->deleted.at(0).empty());
  EXPECT_EQ(observer->anchor, SyncAnchor("sc2:2"));
  EXPECT_FALSE(observer->moreComing);
  EXPECT_EQ(reads.calls()[0].second.at("anchor"), "") << "an anchor that is not UTF-8 goes as empty text";
}

// With no suggestion the limit is 100: 60 updates and 40 deletions just fit, and one more deletion
// makes 101 and is refused.
TEST(provider_enumerator, ChangeBatchLimitCountsUpdatesAndDeletionsTogether) {
  auto deletions = [](int count) {
    nlohmann::json ids = nlohmann::json::array();
    for (int i = 0; i < count; ++i) ids.push_back(std::string("d").append(std::to_string(i)));
    return ids;
  };
  auto fits = answering({{"anchor", "a"}, {"updated", records(60)}, {"deleted", deletions(40)}});
  DriveEnumerator full("root", fits.read());
  auto delivered = listChanges(full, "a");
  EXPECT_FALSE(delivered->error);
  EXPECT_EQ(delivered->updated.at(0).size(), 60u);
  EXPECT_EQ(delivered->deleted.at(0).size(), 40u);

  auto over = answering({{"anchor", "a"}, {"updated", records(60)}, {"deleted", deletions(41)}});
  DriveEnumerator oversized("root", over.read());
  auto refused = listChanges(oversized, "a");
  // The error is the sole event, so the size has to be checked before the first update is
  // delivered; a refused batch must not be applied in part.
  EXPECT_EQ(refused->events, std::vector<std::string>{"error"});
  EXPECT_EQ(refused->error, Error::fileProvider(fp::kCannotSynchronize));
}

TEST(provider_enumerator, ChangeBatchSizeIsClamped) {
  // The limit travels as query text, so the expected values are strings. Change batches follow the
  // same clamping as pages: 250 becomes 100, and 0 becomes 1.
  for (const auto& [suggested, limit] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
           {std::nullopt, "100"}, {0, "1"}, {-1, "1"}, {250, "100"}, {42, "42"}}) {
    auto reads = answering({{"anchor", "a"}, {"updated", nlohmann::json::array()}, {"deleted", nlohmann::json::array()}});
    DriveEnumerator enumerator("root", reads.read());
    listChanges(enumerator, "a", suggested);
    EXPECT_EQ(reads.calls().at(0).second.at("limit"), limit);
  }
}

TEST(provider_enumerator, CurrentAnchorAsksWithoutQueryAndDropsErrors) {
  auto reads = answering({{"anchor", "sc2:55"}});
  DriveEnumerator enumerator("folder", reads.read());
  testing::Recorder<std::optional<SyncAnchor>> done;
  enumerator.currentSyncAnchor(done.handler());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(std::get<0>(*done.wait()), SyncAnchor("sc2:55"));
  // The query is empty although the enumerator was made for "folder", so the request for the
  // current anchor does not name the container.
  EXPECT_EQ(reads.calls().at(0), (std::pair<std::string, Query>{"/anchor", Query{}}));

  // The handler receives an optional anchor and has no place for an error. A failed read and a
  // valid answer without an anchor must therefore both arrive as nullopt.
  for (Result<std::string> answer : {Result<std::string>(fail(Error::fileProvider(fp::kServerUnreachable))),
                                     Result<std::string>(std::string("{}"))}) {
    ScriptedReads failing([answer](std::string_view, const Query&) { return answer; });
    DriveEnumerator other("folder", failing.read());
    testing::Recorder<std::optional<SyncAnchor>> none;
    other.currentSyncAnchor(none.handler());
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(std::get<0>(*none.wait()), std::nullopt);
    // Lets the task end before the calls are counted, so a second call would not be missed.
    waitForTasks();
    EXPECT_EQ(none.calls(), 1u);
  }
}

// Over HTTP, through the broker client.
class provider_enumerator_http : public testing::ProviderTest {
 protected:
  // The cast gives the tests the concrete type while sharing ownership with the pointer the
  // extension returned; for another type it would give null.
  std::shared_ptr<DriveEnumerator> enumeratorFor(const ItemIdentifier& container) {
    auto enumerator = extension_.enumeratorForContainer(container);
    EXPECT_TRUE(enumerator);
    return std::dynamic_pointer_cast<DriveEnumerator>(*enumerator);
  }
};

TEST_F(provider_enumerator_http, ListsPagesThroughTheBroker) {
  // Serves 250 records in pages of up to 100. Offsets 0, 100 and 200 return 100, 100 and 50
  // records, and the answer for 200 names no next offset because 300 lies beyond the end.
  broker_.on("GET", "/list", [](const BrokerRequest& request) {
    const int offset = std::stoi(request.query.at("offset"));
    nlohmann::json page = {{"items", records(std::min(100, 250 - offset), offset)}};
    if (offset + 100 < 250) page["nextOffset"] = offset + 100;
    return testing::json(page);
  });
  auto enumerator = enumeratorFor(kRootContainerItemIdentifier);
  std::vector<std::string> ids;
  Page page = kInitialPageSortedByName;
  // The bound ends the test even if the pages never ran out; three rounds are enough when paging
  // works.
  for (int pages = 0; pages < 10; ++pages) {
    auto observer = listPage(*enumerator, page);
    ASSERT_FALSE(observer->error) << observer->error->describe();
    for (auto& id : idsOf(observer->batches.at(0))) ids.push_back(id);
    if (!observer->next) break;
    page = *observer->next;
  }
  ASSERT_EQ(ids.size(), 250u);
  EXPECT_EQ(ids.front(), "i0");
  EXPECT_EQ(ids.back(), "i249");
  const auto requests = broker_.requests("/list");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].query.at("offset"), "200");
  EXPECT_EQ(requests[2].query.at("container"), "root");
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
}

TEST_F(provider_enumerator_http, ExpiredAnchorEndsTheChangeEnumeration) {
  // Status 410 has to reach the observer as an expired sync anchor, with no update, delete or
  // finish before it.
  broker_.on("GET", "/changes", [](const BrokerRequest&) { return testing::status(410); });
  auto enumerator = enumeratorFor(kWorkingSetContainerItemIdentifier);
  auto observer = listChanges(*enumerator, "sc2:ancient");
  EXPECT_EQ(observer->events, std::vector<std::string>{"error"});
  EXPECT_EQ(observer->error, Error::fileProvider(fp::kSyncAnchorExpired));
  EXPECT_EQ(broker_.requests("/changes").at(0).query,
            (std::map<std::string, std::string>{{"container", "workingSet"}, {"anchor", "sc2:ancient"}, {"limit", "100"}}));
}

TEST_F(provider_enumerator_http, InvalidateCancelsOnlyTheEnumerationStartedLast) {
  broker_.on("GET", "/list", [](const BrokerRequest&) { return testing::json({{"items", records(1)}}); });
  broker_.on("GET", "/changes", [](const BrokerRequest&) {
    return testing::json({{"anchor", "a"}, {"updated", nlohmann::json::array()}, {"deleted", nlohmann::json::array()}});
  });
  broker_.on("GET", "/anchor", [](const BrokerRequest&) { return testing::json({{"anchor", "sc2:now"}}); });
  // Held answers keep all three requests in flight, so invalidate() finds each of them unfinished.
  broker_.hold("/list");
  broker_.hold("/changes");
  broker_.hold("/anchor");
  auto enumerator = enumeratorFor(ItemIdentifier{"folder"});

  auto earlier = std::make_shared<RecordingEnumerationObserver>();
  enumerator->enumerateItems(earlier, "");
  // Waiting for each request before starting the next fixes the order in which the tasks begin,
  // and with it which enumeration was started last.
  ASSERT_TRUE(broker_.waitForRequests("/list", 1));
  testing::Recorder<std::optional<SyncAnchor>> anchor;
  enumerator->currentSyncAnchor(anchor.handler());
  ASSERT_TRUE(broker_.waitForRequests("/anchor", 1));
  auto latest = std::make_shared<RecordingChangeObserver>();
  enumerator->enumerateChanges(latest, "a");
  ASSERT_TRUE(broker_.waitForRequests("/changes", 1));

  enumerator->invalidate();
  // The held /changes answer has not been released at this point, so the observer can end only
  // through the cancellation.
  ASSERT_TRUE(latest->wait());
  EXPECT_EQ(latest->events, std::vector<std::string>{"error"});
  EXPECT_EQ(latest->error, Error::userCancelled());

  // The two earlier requests get their answers after invalidate(). That they still deliver a batch
  // and an anchor shows that the cancellation did not touch them.
  broker_.release("/list");
  broker_.release("/anchor");
  ASSERT_TRUE(earlier->wait());
  EXPECT_FALSE(earlier->error);
  EXPECT_EQ(earlier->batches.size(), 1u);
  ASSERT_TRUE(anchor.wait());
  EXPECT_EQ(std::get<0>(*anchor.wait()), SyncAnchor("sc2:now"));
}

TEST_F(provider_enumerator_http, InvalidatingADroppedEnumeratorsListingInFlight) {
  broker_.on("GET", "/list", [](const BrokerRequest&) { return testing::json({{"items", records(1)}}); });
  broker_.hold("/list");
  auto observer = std::make_shared<RecordingEnumerationObserver>();
  {
    // The inner scope ends the test's own hold on the enumerator while the broker still holds back
    // the listing.
    auto enumerator = enumeratorFor(kRootContainerItemIdentifier);
    enumerator->enumerateItems(observer, "");
    ASSERT_TRUE(broker_.waitForRequests("/list", 1));
    enumerator->invalidate();
  }  // the platform drops the enumerator after invalidating it
  // The observer must be ended even though the test has let go of the enumerator, so the running
  // task cannot depend on the caller keeping it. The listing is not released here, which leaves
  // cancellation as the way it ends.
  ASSERT_TRUE(observer->wait());
  waitForTasks();
  EXPECT_EQ(observer->finishes, 1);
  EXPECT_TRUE(observer->batches.empty());
  EXPECT_EQ(observer->error, Error::userCancelled());
}

}  // namespace
}  // namespace korvane::provider
