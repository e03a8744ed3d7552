// The broker's API over real HTTP, with a broker running in the test process.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "broker_test_support.h"
#include "korvane/broker/broker.h"

// The HTTP library is a shared library built without ThreadSanitizer: its function-local statics
// (first used by one client thread, read by the next) look like races to it, because the
// library's guard checks are not instrumented. Only the memory calls (memcpy, memcmp) made by
// that library itself are ignored; races in the broker's own code are still reported, also when
// the library calls it.
extern "C" const char* __tsan_default_suppressions() {
  // The entry matches the library by its file name, so it has to be changed together with the
  // library's version.
  return "called_from_lib:libcpp-httplib.so.0.11\n";
}

namespace korvane::broker {
namespace {

using nlohmann::json;
using testing::Client;
using testing::TempDir;

const std::string kToken(64, 'a');

// Gives each test a temporary folder and a running broker. Tests mostly set up items through C++
// calls on `broker_` and check the behaviour through `client_`, which speaks real HTTP. A test
// that needs other options calls start() again.
class broker_api : public ::testing::Test {
 protected:
  void SetUp() override { start(Options{}); }

  void start(Options options) {
    // The old broker has to be gone first because the new one opens the same store folder, and a
    // store in use is refused.
    broker_.reset();
    options.store = dir_.path() / "store";
    options.token = kToken;
    auto started = Broker::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    broker_ = std::move(*started);
    // The client is made anew with each broker because a restart normally brings another ephemeral
    // port.
    client_ = std::make_unique<Client>(broker_->port(), kToken);
  }

  // A failed creation is recorded as a test failure and yields an empty Item, so the test goes on
  // without reading a missing value.
  Item file(const std::string& parent, const std::string& name, const std::string& content = "x") {
    auto item = broker_->create(parent, name, false, content);
    EXPECT_TRUE(item) << item.error().message;
    return item.value_or(Item{});
  }
  Item folder(const std::string& parent, const std::string& name) {
    auto item = broker_->create(parent, name, true);
    EXPECT_TRUE(item) << item.error().message;
    return item.value_or(Item{});
  }
  // Gives an empty string when the answer has no anchor.
  std::string anchor() { return Client::json(client_->get("/anchor")).value("anchor", ""); }
  json changes(const std::string& anchor, const std::string& container = "workingSet",
               int limit = 100) {
    return Client::json(client_->get(
        "/changes", {{"container", container}, {"anchor", anchor}, {"limit", std::to_string(limit)}}));
  }
  // -1 stands for a request that got no answer at all, so a comparison fails with a readable
  // number instead of reading a missing result.
  int status(const httplib::Result& result) { return result ? result->status : -1; }

  // Declared first and therefore destroyed last, after the client and the broker that uses the
  // folder have gone.
  TempDir dir_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Client> client_;
};

// Collects ids into a set so that comparisons ignore the order of the records. A record without an
// id throws and fails the test.
std::set<std::string> ids(const json& records) {
  std::set<std::string> out;
  for (const auto& record : records) out.insert(record.at("id").get<std::string>());
  return out;
}

// Unknown paths and the admin path answer 401 as well, so a caller without the token cannot tell
// which paths exist.
TEST_F(broker_api, EveryRequestNeedsTheToken) {
  const std::vector<std::string> paths = {"/health", "/catalog-status", "/item?id=root",
                                          "/anchor", "/list?container=root", "/admin/faults",
                                          "/no-such-path"};
  // The empty string stands for no header at all. The others are an empty token, a wrong token of
  // the right length, the right token under another scheme, and the right token with one character
  // too many.
  for (const std::string& presented :
       std::vector<std::string>{"", "Bearer ", "Bearer " + std::string(64, 'b'), "Basic " + kToken,
                                "Bearer " + kToken + "x"}) {
    httplib::Client raw("127.0.0.1", broker_->port());
    if (!presented.empty()) raw.set_default_headers({{"Authorization", presented}});
    for (const auto& path : paths) {
      SCOPED_TRACE(presented + " " + path);
      EXPECT_EQ(status(raw.Get(path)), 401);
    }
    EXPECT_EQ(status(raw.Put("/create?parent=root&name=a&folder=0", "body", "application/octet-stream")), 401);
  }
  // Calls made from C++ need no token, so this works although all the HTTP requests above were
  // refused.
  EXPECT_FALSE(broker_->item("root").value().id.empty());
  // The change applies to the running broker at once: the existing client, which still sends the
  // old token, is refused, and a new client with the new one is served.
  broker_->set_token("new-token");
  EXPECT_EQ(status(client_->get("/health")), 401);
  EXPECT_EQ(status(Client(broker_->port(), "new-token").get("/health")), 200);
}

TEST_F(broker_api, RootTrashHealthAndCatalogHaveTheirShapes) {
  for (const std::string id : {"root", "trash"}) {
    const auto record = Client::json(client_->get("/item", {{"id", id}}));
    EXPECT_EQ(record.value("id", ""), id);
    EXPECT_EQ(record.value("kind", ""), "folder");
    for (const char* key : {"parent", "name", "revision", "metadataRevision", "sha256"}) {
      EXPECT_TRUE(record.contains(key) && record[key].is_string()) << key;
    }
    EXPECT_TRUE(record["size"].is_number_integer());
    // The fallback values are the opposite of what is expected, so a missing member fails the test
    // just as a wrong one does.
    EXPECT_EQ(record.value("writable", false), true);
    EXPECT_EQ(record.value("deletable", true), false);
    EXPECT_EQ(record.value("movable", true), false);
  }
  // Compares the whole object, so an additional member in the answer fails too.
  EXPECT_EQ(Client::json(client_->get("/health")), (json{{"confirmed", true}}));
  EXPECT_EQ(Client::json(client_->get("/catalog-status")),
            (json{{"confirmed", true}, {"scanning", false}, {"retryAfter", 0}}));
  // An unknown id gives 404, while a request without the id parameter is malformed and gives 400.
  EXPECT_EQ(status(client_->get("/item", {{"id", "nope"}})), 404);
  EXPECT_EQ(status(client_->get("/item")), 400);
  const auto current = anchor();
  EXPECT_TRUE(current.starts_with("sc2:")) << current;
}

TEST_F(broker_api, ListPagesInAStableOrderWithNextOffset) {
  std::set<std::string> created;
  // Names are created in falling order, from f1000 down to f751, so a listing in creation order
  // would not pass the sorting check. As text, f1000 comes before f751.
  for (int i = 0; i < 250; ++i) created.insert(file("root", std::string("f").append(std::to_string(1000 - i))).id);
  // An item outside the container; it would break the comparison of `seen` with `created` if it
  // turned up in the listing.
  folder("trash", "not-in-root");
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::int64_t offset = 0;
  std::vector<std::size_t> sizes;
  // Walks offsets 0, 100 and 200. The third page holds the last 50 items and carries no
  // nextOffset, which ends the loop.
  for (;;) {
    const auto page = Client::json(client_->get(
        "/list", {{"container", "root"}, {"offset", std::to_string(offset)}, {"limit", "100"}}));
    ASSERT_TRUE(page.contains("items"));
    sizes.push_back(page["items"].size());
    for (const auto& item : page["items"]) {
      names.push_back(item["name"]);
      seen.insert(item["id"]);
    }
    if (!page.contains("nextOffset")) break;
    EXPECT_EQ(page["nextOffset"].get<std::int64_t>(), offset + 100);
    offset = page["nextOffset"];
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(seen, created);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // An offset past the end is no error: the answer is an empty list without nextOffset.
  const auto empty = Client::json(client_->get("/list", {{"container", "trash"}, {"offset", "5"}}));
  EXPECT_EQ(empty, (json{{"items", json::array()}}));
  const auto a_file = *created.begin();
  // A file used as a container answers 404 like a missing one. A limit of zero, a limit that is
  // not a number, a negative offset and a missing container are malformed and answer 400.
  for (const auto& [query, expected] : std::vector<std::pair<std::map<std::string, std::string>, int>>{
           {{{"container", "missing"}}, 404},
           {{{"container", a_file}}, 404},
           {{{"container", "root"}, {"limit", "0"}}, 400},
           {{{"container", "root"}, {"limit", "ten"}}, 400},
           {{{"container", "root"}, {"offset", "-1"}}, 400},
           {{}, 400}}) {
    SCOPED_TRACE(testing::with_query("/list", query));
    EXPECT_EQ(status(client_->get("/list", query)), expected);
  }
}

TEST_F(broker_api, ChangesSinceAnAnchorReportUpdatesAndDeletions) {
  const auto kept = file("root", "kept.txt");
  const auto doomed_folder = folder("root", "doomed");
  const auto inner = file(doomed_folder.id, "inner.txt");
  // Taken after the three creations, so none of them may show up in the feed as a change of its
  // own.
  const auto start = anchor();

  const auto saved = client_->put("/save", {{"id", kept.id}, {"base", kept.revision}}, "new");
  ASSERT_EQ(status(saved), 200);
  const auto created = Client::json(client_->put(
      "/create", {{"parent", "root"}, {"name", "fresh"}, {"folder", "1"}, {"requestId", ""}}, ""));
  ASSERT_TRUE(created.value("confirmed", false));
  // One request causes two deletions, the folder and the file inside it, and the feed has to name
  // both.
  ASSERT_EQ(status(client_->remove(doomed_folder.id, "")), 204);

  const auto batch = changes(start);
  EXPECT_EQ(ids(batch["updated"]), (std::set<std::string>{kept.id, created["item"]["id"]}));
  EXPECT_EQ(std::set<std::string>(batch["deleted"].begin(), batch["deleted"].end()),
            (std::set<std::string>{doomed_folder.id, inner.id}));
  EXPECT_EQ(batch.value("moreComing", true), false);
  // The batch holds everything up to now, so its anchor equals the store's current one.
  EXPECT_EQ(batch["anchor"], anchor());
  // Nothing new since the batch's anchor.
  const auto after = changes(batch["anchor"]);
  EXPECT_TRUE(after["updated"].empty() && after["deleted"].empty());

  // Paged one change at a time: every batch within the limit, the same changes in the end.
  std::set<std::string> updated, deleted;
  std::string position = start;
  int batches = 0;
  // Four changes at one per batch take four requests. The fourth must already say that nothing
  // more is coming, or the count below would be five.
  for (bool more = true; more; ++batches) {
    const auto one = changes(position, "workingSet", 1);
    ASSERT_TRUE(one.contains("anchor"));
    EXPECT_LE(one["updated"].size() + one["deleted"].size(), 1u);
    for (const auto& item : one["updated"]) updated.insert(item["id"]);
    for (const auto& id : one["deleted"]) deleted.insert(id);
    position = one["anchor"];
    more = one.value("moreComing", false);
  }
  EXPECT_EQ(batches, 4);  // save, create, two deletions
  EXPECT_EQ(updated, ids(batch["updated"]));
  EXPECT_EQ(deleted.size(), 2u);

  // A folder's feed holds only what happened in it.
  const auto in_doomed = changes(start, doomed_folder.id);
  EXPECT_TRUE(in_doomed["updated"].empty());
  // Only the inner file is listed here, because the deletion of the folder itself happened in its
  // parent.
  EXPECT_EQ(in_doomed["deleted"], (json::array({inner.id})));
}

// Nine items are made: the folder, "first", six files and one in the trash. With three to a page,
// the third page must already be marked as the last.
TEST_F(broker_api, WorkingSetListsTheWholeAccountPageByPage) {
  std::set<std::string> all;
  const auto sub = folder("root", "sub");
  all.insert(sub.id);
  const auto first = file("root", "first");
  all.insert(first.id);
  // Even numbers go into root and odd ones into the subfolder, so the listing has to cover nested
  // folders as well.
  for (int i = 0; i < 6; ++i) all.insert(file(i % 2 == 0 ? "root" : sub.id, std::string("f").append(std::to_string(i))).id);
  // Items in the trash belong to the working set too, while root and trash themselves are not
  // expected in it.
  all.insert(file("trash", "trashed").id);

  std::set<std::string> listed;
  // An empty anchor together with includeAll starts the listing, and each answer's anchor then
  // carries it on.
  std::string position;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    const auto page = Client::json(client_->get(
        "/changes", {{"container", "workingSet"}, {"anchor", position}, {"includeAll", "1"}, {"limit", "3"}}));
    ASSERT_TRUE(page.contains("anchor")) << position;
    EXPECT_LE(page["updated"].size(), 3u);
    EXPECT_TRUE(page["deleted"].empty());
    for (const auto& item : page["updated"]) listed.insert(item["id"]);
    position = page["anchor"];
    EXPECT_TRUE(position.starts_with("sc2:"));
    more = page.value("moreComing", false);
    // A change in the middle of the listing comes through the feed from the final anchor.
    if (pages == 0) {
      // The save happens after the listing has begun. Whether or not "first" was on the first
      // page, a holder of the final anchor must still learn of its new content.
      ASSERT_TRUE(broker_->save(first.id, "changed"));
    }
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(listed, all);
  const auto late = file("root", "late");
  const auto feed = changes(position);
  // Just the item saved during the listing and the one created after it. The other eight were
  // listed and have not changed, so they must not be repeated.
  EXPECT_EQ(ids(feed["updated"]), (std::set<std::string>{first.id, late.id}));
}

TEST_F(broker_api, UnusableAnchorsAnswer410) {
  // With three changes kept, the four creations below push the first one out of the log.
  start(Options{.change_log_limit = 3});
  const auto old = anchor();
  // Cuts out the text between "sc2:" and the next colon. For "sc2:ab:0" that colon is at index 6,
  // which gives a length of 2 and the text "ab".
  const auto epoch = old.substr(4, old.find(':', 4) - 4);
  for (int i = 0; i < 4; ++i) file("root", std::string("f").append(std::to_string(i)));
  const auto current = anchor();
  // Covers an anchor older than the log, texts cut short, a sequence that is not a number, one
  // beyond the newest change, an epoch of another store and a negative cursor.
  for (const std::string& bad : std::vector<std::string>{old, std::string("garbage"), std::string("sc2:"), "sc2:" + epoch,
                                "sc2:" + epoch + ":x", "sc2:" + epoch + ":99",
                                std::string("sc2:0123456789abcdef:4"), "sc2:" + epoch + ":4:-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(status(client_->get("/changes", {{"container", "workingSet"}, {"anchor", bad}})), 410);
    // Asking for a full listing does not rescue a bad anchor; it is refused in the same way.
    EXPECT_EQ(status(client_->get("/changes", {{"container", "workingSet"}, {"anchor", bad},
                                               {"includeAll", "1"}})), 410);
  }
  // The retained log still serves the last three changes.
  const auto recent = changes("sc2:" + epoch + ":1");
  // Anchor 1 needs only changes 2 to 4, which are exactly the three still held.
  EXPECT_EQ(recent["updated"].size(), 3u);
  EXPECT_EQ(status(client_->get("/changes", {{"container", "workingSet"}, {"anchor", current}})), 200);
  // The empty anchor is refused here because the oldest change has left the log.
  // ConcurrentWritesAllArrive shows it accepted while the log is still complete.
  EXPECT_EQ(status(client_->get("/changes", {{"container", "workingSet"}, {"anchor", ""}})), 410);
}

TEST_F(broker_api, WritesRefuseConflictsAndStaleBases) {
  const auto target = file("root", "a.txt", "one");
  const auto box = folder("root", "box");
  // Sends all four members of a move. The cases that leave one out or send broken JSON build their
  // request themselves.
  const auto moving = [&](const std::string& id, const std::string& parent, const std::string& name,
                          const std::string& base) {
    return client_->move(json{{"id", id}, {"parent", parent}, {"name", name}, {"base", base}});
  };
  // Each request is stored as a function so that it runs inside its own trace, which names the
  // failing case.
  struct Case {
    const char* what;
    std::function<httplib::Result()> request;
    int status;
  };
  // The base "r0" stands for an outdated revision, and an empty base asks for no comparison. The
  // cases with an empty base are therefore refused for the reason in their title and not for a
  // stale base. Leaving the base out of a move altogether is malformed and gives 400.
  const std::vector<Case> cases = {
      {"create existing name", [&] { return client_->put("/create", {{"parent", "root"}, {"name", "a.txt"}, {"folder", "0"}}, "x"); }, 409},
      {"create in missing folder", [&] { return client_->put("/create", {{"parent", "nope"}, {"name", "b"}, {"folder", "0"}}, "x"); }, 404},
      {"create bad name", [&] { return client_->put("/create", {{"parent", "root"}, {"name", "a/b"}, {"folder", "0"}}, "x"); }, 400},
      {"create folder with content", [&] { return client_->put("/create", {{"parent", "root"}, {"name", "c"}, {"folder", "1"}}, "x"); }, 400},
      {"save stale base", [&] { return client_->put("/save", {{"id", target.id}, {"base", "r0"}}, "x"); }, 412},
      {"save missing", [&] { return client_->put("/save", {{"id", "nope"}, {"base", ""}}, "x"); }, 404},
      {"save folder", [&] { return client_->put("/save", {{"id", box.id}, {"base", ""}}, "x"); }, 400},
      {"move stale base", [&] { return moving(target.id, box.id, "a.txt", "r0"); }, 412},
      {"move onto existing name", [&] { return moving(box.id, "root", "a.txt", ""); }, 409},
      {"move into itself", [&] { return moving(box.id, box.id, "box", ""); }, 409},
      {"move root", [&] { return moving("root", box.id, "r", ""); }, 403},
      {"move without base", [&] { return client_->move(json{{"id", target.id}, {"parent", "root"}, {"name", "z"}}); }, 400},
      {"move not JSON", [&] { return client_->http().Post("/move", "{", "application/octet-stream"); }, 400},
      {"delete stale base", [&] { return client_->remove(target.id, "r0"); }, 412},
      {"delete trash", [&] { return client_->remove("trash", ""); }, 403},
      {"delete missing", [&] { return client_->remove("nope", ""); }, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status(c.request()), c.status);
  }
  // Nothing of the refused writes happened.
  EXPECT_EQ(broker_->item(target.id).value(), target);

  // The current base, or none, is accepted; a content change gives a new revision only.
  auto saved = Client::json(client_->put("/save", {{"id", target.id}, {"base", target.revision}}, "two"));
  ASSERT_TRUE(saved.value("confirmed", false));
  // "one" and "two" are both three bytes long, so it is the revision, not the size, that shows the
  // content has changed.
  EXPECT_NE(saved["item"]["revision"], target.revision);
  EXPECT_EQ(saved["item"]["metadataRevision"], target.metadata_revision);
  EXPECT_EQ(saved["item"]["size"], 3);
  // An empty base saves over whatever revision is current, although the revision has moved on
  // since `target` was read.
  EXPECT_EQ(status(client_->put("/save", {{"id", target.id}, {"base", ""}}, "three")), 200);
  // A rename gives a new metadata revision only; moving into the trash is a move.
  const auto current = broker_->item(target.id).value();
  // The base of a move is compared with the content revision, so it has to be read again after the
  // two saves.
  auto trashed = Client::json(moving(target.id, "trash", "a.txt", current.revision));
  EXPECT_EQ(trashed["item"]["parent"], "trash");
  EXPECT_EQ(trashed["item"]["revision"], current.revision);
  EXPECT_NE(trashed["item"]["metadataRevision"], current.metadata_revision);
  EXPECT_EQ(Client::json(client_->get("/list", {{"container", "trash"}}))["items"].size(), 1u);
  // Deleting a folder deletes what it holds.
  const auto inner = folder(box.id, "inner");
  // Two levels below the folder that is deleted, to show that deletion reaches all the way down.
  const auto deep = file(inner.id, "deep");
  // The revision from the folder's creation is still accepted: adding items inside a folder does
  // not change the folder's own revision.
  EXPECT_EQ(status(client_->remove(box.id, box.revision)), 204);
  for (const auto& id : {box.id, inner.id, deep.id}) {
    EXPECT_EQ(status(client_->get("/item", {{"id", id}})), 404);
  }
}

TEST_F(broker_api, RepeatedRequestIdAnswersTheFirstAcknowledgement) {
  const std::map<std::string, std::string> create = {
      {"parent", "root"}, {"name", "once.txt"}, {"folder", "0"}, {"requestId", "req-1"}};
  const auto first = client_->put("/create", create, "payload");
  // Without the request id this second creation would be refused with 409, since the name is taken
  // by then.
  const auto again = client_->put("/create", create, "payload");
  ASSERT_EQ(status(first), 200);
  ASSERT_EQ(status(again), 200);
  EXPECT_EQ(first->body, again->body);
  EXPECT_EQ(Client::json(client_->get("/list", {{"container", "root"}}))["items"].size(), 1u);

  const auto id = Client::json(first)["item"]["id"].get<std::string>();
  const auto base = Client::json(first)["item"]["revision"].get<std::string>();
  // The base is outdated once the first save is done, so a repeat handled as a new write would be
  // refused with 412. Only the remembered request id lets it succeed.
  const std::map<std::string, std::string> save = {{"id", id}, {"base", base}, {"requestId", "req-2"}};
  const auto saved = client_->put("/save", save, "second");
  // Taken between the two saves; if the repeat added anything to the change log, the anchor would
  // move.
  const auto before_repeat = anchor();
  const auto saved_again = client_->put("/save", save, "second");
  ASSERT_EQ(status(saved), 200);
  EXPECT_EQ(saved->body, saved_again->body);
  EXPECT_EQ(anchor(), before_repeat);  // nothing applied twice
  // The same id for another write is a conflict.
  EXPECT_EQ(status(client_->put("/create", {{"parent", "root"}, {"name", "other"}, {"folder", "1"}, {"requestId", "req-1"}}, "")), 409);
}

// Request ids are made from the write itself, so the same creation made again after its item was
// deleted, moved or renamed carries the first one's id: it is a new write, not a repeat.
TEST_F(broker_api, ARequestIdWhoseItemIsGoneOrMovedMakesTheWriteAnew) {
  // The request id is made from the name, so a second call with the same name sends the same id.
  const auto create = [&](const std::string& name, const std::string& folder) {
    return client_->put("/create", {{"parent", "root"}, {"name", name}, {"folder", folder}, {"requestId", "req-" + name}},
                        "");
  };
  const auto first = Client::json(create("box", "1"))["item"];
  ASSERT_EQ(status(client_->remove(first["id"].get<std::string>(), "")), 204);
  const auto again = create("box", "1");
  ASSERT_EQ(status(again), 200);
  const auto remade = Client::json(again)["item"];
  // A different id shows that a new item was made and the old acknowledgement was not simply
  // repeated.
  EXPECT_NE(remade["id"], first["id"]);
  EXPECT_EQ(status(client_->get("/item", {{"id", remade["id"].get<std::string>()}})), 200);
  // And the new item is what a repeat of that id answers from now on.
  EXPECT_EQ(Client::json(create("box", "1"))["item"]["id"], remade["id"]);

  const auto file = Client::json(create("empty", "0"))["item"];
  // After the rename the name "empty" is free again, so the repeated creation can succeed and
  // leaves the renamed item alone.
  ASSERT_EQ(status(client_->move(json{{"id", file["id"]}, {"parent", "root"}, {"name", "renamed"}, {"base", file["revision"]}})),
            200);
  const auto touched = Client::json(create("empty", "0"))["item"];
  EXPECT_NE(touched["id"], file["id"]);
  EXPECT_EQ(touched["name"], "empty");
  // The remade "box", "renamed" and the new "empty" make three.
  EXPECT_EQ(Client::json(client_->get("/list", {{"container", "root"}}))["items"].size(), 3u);
}

TEST_F(broker_api, ContentStreamsWholeWithItsLength) {
  std::string content(9 * 1024 * 1024 + 17, '\0');  // several blocks, one of them partial
  // i * 131 alone would repeat every 256 bytes; mixing in i >> 9 changes the pattern from each
  // 512-byte stretch to the next.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const auto created = Client::json(client_->put(
      "/create", {{"parent", "root"}, {"name", "big.bin"}, {"folder", "0"}}, content));
  ASSERT_TRUE(created.value("confirmed", false));
  const auto id = created["item"]["id"].get<std::string>();
  EXPECT_EQ(created["item"]["size"], content.size());

  const auto download = client_->get("/content", {{"id", id}});
  ASSERT_EQ(status(download), 200);
  EXPECT_EQ(download->get_header_value("Content-Length"), std::to_string(content.size()));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of content.
  EXPECT_TRUE(download->body == content);
  // The content is stored by its hash.
  const auto sha = created["item"]["sha256"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "store" / "content" / sha));

  // An empty file is still a file with content: it answers 200 with a length of 0, while a folder
  // answers 400.
  const auto empty = file("root", "empty", "");
  const auto nothing = client_->get("/content", {{"id", empty.id}});
  ASSERT_EQ(status(nothing), 200);
  EXPECT_EQ(nothing->get_header_value("Content-Length"), "0");
  EXPECT_EQ(status(client_->get("/content", {{"id", "root"}})), 400);
  EXPECT_EQ(status(client_->get("/content", {{"id", "nope"}})), 404);
}

TEST_F(broker_api, UploadsOverTheLimitAnswer413) {
  // The limit is inclusive: 1000 bytes are accepted and 1001 are refused.
  start(Options{.upload_limit = 1000});
  EXPECT_EQ(status(client_->put("/create", {{"parent", "root"}, {"name", "fits"}, {"folder", "0"}},
                                std::string(1000, 'a'))), 200);
  EXPECT_EQ(status(client_->put("/create", {{"parent", "root"}, {"name", "big"}, {"folder", "0"}},
                                std::string(1001, 'a'))), 413);
  // The body is too long and also not JSON; the size has to be reported, so 413 is expected and
  // not 400.
  EXPECT_EQ(status(client_->http().Post("/move", std::string(70000, ' '), "application/octet-stream")), 413);
  EXPECT_EQ(status(client_->get("/item", {{"id", "root"}})), 200);
  // Only "fits" exists, so the refused upload left no item behind.
  EXPECT_EQ(Client::json(client_->get("/list", {{"container", "root"}}))["items"].size(), 1u);
}

TEST_F(broker_api, RefusedUploadsLeaveTheConnectionUsable) {
  // A refused body must be consumed, or it would be read as the next request.
  file("root", "taken");
  std::string body(300000, 'G');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status(client_->put("/create", {{"parent", "root"}, {"name", "taken"}, {"folder", "0"}}, body)), 409);
    // The health check follows each refusal directly, so leftover body bytes or a dropped
    // connection would show up here.
    EXPECT_EQ(status(client_->get("/health")), 200);
  }
}

TEST_F(broker_api, FaultSwitchesAnswerAsSet) {
  const auto target = file("root", "f.bin", std::string(100000, 'z'));

  // Each Faults value sets only the switches under test and leaves the others at their defaults,
  // so the steps of this test do not mix.
  broker_->set_faults(Faults{.next_429 = 2, .retry_after = "120"});
  for (int i = 0; i < 2; ++i) {
    const auto limited = client_->get("/health");
    ASSERT_EQ(status(limited), 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "120");
  }
  EXPECT_EQ(status(client_->get("/health")), 200);

  broker_->set_faults(Faults{.share_503_percent = 50});
  std::vector<int> statuses;
  // With 50 percent, every second request is refused, starting with the second. The pattern is
  // fixed because the requests are sent one after another.
  for (int i = 0; i < 6; ++i) statuses.push_back(status(client_->get("/health")));
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200, 503, 200, 503}));

  broker_->set_faults(Faults{.redirect_next = 1, .redirect_location = "http://127.0.0.1:9/elsewhere"});
  const auto moved = client_->get("/item", {{"id", "root"}});
  // The redirect itself is what is checked; its target is never contacted. The switch was set to
  // 1, so the next request is answered normally.
  ASSERT_EQ(status(moved), 302);
  EXPECT_EQ(moved->get_header_value("Location"), "http://127.0.0.1:9/elsewhere");
  EXPECT_EQ(status(client_->get("/item", {{"id", "root"}})), 200);

  broker_->set_faults(Faults{.drop_content_after = 4096});
  const auto cut = client_->get("/content", {{"id", target.id}});
  // A body cut short can reach the caller as no result at all or as a short one, so both are
  // accepted.
  EXPECT_TRUE(!cut || cut->body.size() < 100000u);
  broker_->set_faults(Faults{});
  // A new client starts on a connection of its own, independent of the one that was dropped.
  httplib::Client fresh("127.0.0.1", broker_->port());
  fresh.set_default_headers({{"Authorization", "Bearer " + kToken}});
  const auto whole = fresh.Get(testing::with_query("/content", {{"id", target.id}}));
  ASSERT_EQ(status(whole), 200);
  EXPECT_EQ(whole->body.size(), 100000u);

  broker_->set_faults(Faults{.latency = std::chrono::milliseconds(200)});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(status(client_->get("/health")), 200);
  // Only the lower bound is checked, because a busy machine may take any amount of time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}

TEST_F(broker_api, AdminPathSetsAndClearsFaultSwitches) {
  const auto set = client_->http().Put(
      "/admin/faults", R"({"next429": 1, "retryAfter": "7", "share503": 0, "latencyMs": 0})",
      "application/json");
  ASSERT_EQ(status(set), 200);
  EXPECT_EQ(broker_->faults().next_429, 1);
  EXPECT_EQ(broker_->faults().retry_after, "7");
  // The admin path itself is never faulted.
  EXPECT_EQ(Client::json(client_->get("/admin/faults")).value("next429", -1), 1);
  // The single 429 is still there for this request although the admin path was used in between,
  // and it is used up by the next one.
  EXPECT_EQ(status(client_->get("/health")), 429);
  EXPECT_EQ(status(client_->get("/health")), 200);

  // Covers a share above 100, an unknown member, text in place of a number, broken JSON and JSON
  // that is not an object. 18446744073709551615 does not fit a signed 64-bit number and would
  // become -1, the value for "off", if it were merely converted. -2 is refused as well.
  for (const char* bad : {R"({"share503": 101})", R"({"unknown": 1})", R"({"next429": "1"})", "[", "[]",
                          R"({"dropContentAfter": 18446744073709551615})", R"({"dropContentAfter": -2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(status(client_->http().Put("/admin/faults", bad, "application/json")), 400);
  }
  broker_->set_faults(Faults{.next_429 = 5});
  ASSERT_EQ(status(client_->http().Delete("/admin/faults")), 200);
  // Equality covers every switch, so the deletion must bring all of them back to their defaults
  // and not only the count set above.
  EXPECT_EQ(broker_->faults(), Faults{});
}

TEST_F(broker_api, ConcurrentWritesAllArrive) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([this, t] {
      // Each thread has its own client, so the requests can overlap on separate connections.
      Client client(broker_->port(), kToken);
      for (int i = 0; i < 10; ++i) {
        // Names such as "w2-7" are unique across the threads, so no creation may be refused as a
        // duplicate.
        const auto name = std::string("w").append(std::to_string(t)).append("-").append(std::to_string(i));
        const auto r = client.put("/create", {{"parent", "root"}, {"name", name}, {"folder", "0"}}, name);
        EXPECT_TRUE(r && r->status == 200);
      }
    });
  }
  // All writers must have finished before the items are counted: 4 threads with 10 files each make
  // 40.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(Client::json(client_->get("/list", {{"container", "root"}}))["items"].size(), 40u);
  // The empty anchor reads the log from its beginning, and the helper's limit of 100 leaves room
  // for all 40 changes in one batch. A change lost between writers would lower the count.
  EXPECT_EQ(changes("")["updated"].size(), 40u);
}

}  // namespace
}  // namespace korvane::broker
