// Creation and modification: request keys and requestId, the content limit, the metadata check,
// save then move, and the remaining-field masks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "content_reader.h"
#include "korvane/file_io.h"
#include "korvane/provider_item.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerReply;
using testing::BrokerRequest;
using testing::PlainItem;
using testing::Recorder;

using WriteRecorder = Recorder<ItemPtr, ItemFields, bool, std::optional<Error>>;

// Covers createItem() and modifyItem() against a broker whose default handlers acknowledge writes
// with records built from the request. A content change goes out as a save, a change of name or
// parent as a lookup followed by a move, and when both are asked for the move builds on the
// revision the save returned. create() and modify() run one operation to its end. Results are
// judged by the returned item and the mask of fields left over: the fields not stored after a
// success, the complete requested mask after a failure. writePaths() shows which writes reached
// the broker and in what order.
constexpr ItemFields kContents = field::kContents;
constexpr ItemFields kFilename = field::kFilename;
constexpr ItemFields kParent = field::kParentItemIdentifier;
// This field and the next are not stored by the broker, so their bits have to come back as
// remaining after a successful write.
constexpr ItemFields kLastUsedDate = 8;
constexpr ItemFields kCreationDate = 64;

// The identifier a write must carry, computed here from its definition.
std::string expectedRequestId(std::string_view key, std::string_view body) {
  // The body enters through its own hash, so the identifier can be formed from a content hash
  // without the bytes at hand. Saving "v2" on rev-1 joins the account key, "save:doc-1:rev-1" and
  // the hash of "v2" with line feeds and hashes the result.
  return driveHash(std::string(testing::kAccountKey) + "\n" + std::string(key) + "\n" + driveHash(body));
}

// A write counts as done only with confirmed set to true; with false, a 200 reply is still a
// refusal.
nlohmann::json acknowledgement(const DriveRecord& record, bool confirmed = true) {
  return {{"confirmed", confirmed}, {"item", testing::recordJSON(record)}};
}

class provider_item_writes : public testing::ProviderTest {
 protected:
  // Sets up the item doc-1 and a default reply for the lookup and the three kinds of write. Tests
  // that need another answer register their own handler over these.
  provider_item_writes() {
    current_ = testing::fileRecord("doc-1", "old content", "rev-1");
    current_.name = "old.txt";
    current_.parent = "folder-a";
    current_.metadataRevision = "meta-1";
    // Handlers hold copies: a request released after the test may still be answered.
    broker_.on("GET", "/item", [current = current_](const BrokerRequest&) {
      return testing::json(testing::recordJSON(current));
    });
    // Builds the record from the request, so the item returned to the caller shows what was really
    // sent.
    broker_.on("PUT", "/create", [](const BrokerRequest& request) {
      DriveRecord created = testing::fileRecord("new-1", request.body, "rev-new");
      created.name = request.query.at("name");
      created.parent = request.query.at("parent");
      if (request.query.at("folder") == "1") created.kind = "folder";
      return testing::json(acknowledgement(created));
    });
    broker_.on("PUT", "/save", [current = current_](const BrokerRequest& request) {
      // The new revision "rev-saved" differs from the current "rev-1", which lets a test tell on
      // which of them a later move is based.
      DriveRecord saved = testing::fileRecord(request.query.at("id"), request.body, "rev-saved");
      saved.name = current.name;
      saved.parent = current.parent;
      return testing::json(acknowledgement(saved));
    });
    broker_.on("POST", "/move", [current = current_](const BrokerRequest& request) {
      auto body = nlohmann::json::parse(request.body);
      DriveRecord moved = current;
      moved.id = body.at("id");
      moved.parent = body.at("parent");
      moved.name = body.at("name");
      // A move changes the metadata revision, while the content revision is taken over from the
      // current record.
      moved.metadataRevision = "meta-moved";
      return testing::json(acknowledgement(moved));
    });
  }

  // Calls with the default name overwrite the same file, so an operation should have ended before
  // the next content is written.
  std::filesystem::path contentFile(std::string_view bytes, std::string name = "content") {
    auto path = folders_.root() / name;
    EXPECT_TRUE(writeFileAtomically(path, bytes));
    return path;
  }

  WriteRecorder::Call wait(const WriteRecorder& done) {
    auto call = done.wait();
    waitForTasks();
    EXPECT_EQ(done.calls(), 1u);
    if (!call) return {nullptr, 0, true, Error::cocoa(0)};
    return *call;
  }
  WriteRecorder::Call create(ItemPtr itemTemplate, ItemFields fields, std::optional<std::filesystem::path> contents) {
    WriteRecorder done;
    extension_.createItem(std::move(itemTemplate), fields, std::move(contents), done.handler());
    return wait(done);
  }
  // Without a file argument the operation is told that there is no content, even if the mask names
  // it.
  WriteRecorder::Call modify(ItemPtr item, ItemVersion base, ItemFields changed,
                             std::optional<std::filesystem::path> contents = std::nullopt) {
    WriteRecorder done;
    extension_.modifyItem(std::move(item), std::move(base), changed, std::move(contents), done.handler());
    return wait(done);
  }
  // The item as the platform hands it back: the current record with the given name and parent.
  ItemPtr changedItem(std::string name, ItemIdentifier parent) const {
    return std::make_shared<PlainItem>(ItemIdentifier{current_.id}, std::move(parent), std::move(name));
  }
  // Both halves match the current record, so writes made with this version are not outdated.
  ItemVersion currentVersion() const { return ItemVersion{current_.revision, current_.metadataRevision}; }

  // The cast is to a reference, so an item of another type throws instead of giving a null
  // pointer.
  static const DriveRecord& recordOf(const ItemPtr& item) {
    return dynamic_cast<const DriveProviderItem&>(*item).record();
  }
  // `remaining` holds the requested fields that the write did not take care of; 0 means all were
  // handled.
  static void expectSuccess(const WriteRecorder::Call& call, ItemFields remaining) {
    const auto& [item, fields, fetch, error] = call;
    ASSERT_FALSE(error) << error->describe();
    ASSERT_TRUE(item);
    EXPECT_EQ(fields, remaining);
    EXPECT_FALSE(fetch);
  }
  // After a failure the complete requested mask comes back, including fields the broker would not
  // have stored anyway, and no item is returned.
  static void expectFailure(const WriteRecorder::Call& call, ItemFields requested, const Error& expected) {
    const auto& [item, fields, fetch, error] = call;
    EXPECT_FALSE(item);
    EXPECT_EQ(fields, requested);
    EXPECT_FALSE(fetch);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), expected.domain());
    EXPECT_EQ(error->code(), expected.code());
  }
  // Leaves out GET requests, so lookups made for checking do not disturb the expected order of
  // writes. The list covers the whole test, not just the last operation.
  std::vector<std::string> writePaths() const {
    std::vector<std::string> paths;
    for (const auto& r : broker_.requests()) {
      if (r.method != "GET") paths.push_back(r.path);
    }
    return paths;
  }

  // The handlers set up in the constructor hold copies, so a later change to this member would not
  // alter the broker's answers.
  DriveRecord current_;
};

TEST_F(provider_item_writes, CreatesAFolderWithAnEmptyBody) {
  auto folder = std::make_shared<PlainItem>(ItemIdentifier{"ignored"}, kRootContainerItemIdentifier, "New Folder",
                                            std::string(kFolderType));
  // The mask names contents although a folder has none and no file is given. That field counts as
  // handled, and just the creation date is left over.
  auto call = create(folder, kFilename | kParent | kContents | kCreationDate, std::nullopt);
  expectSuccess(call, kCreationDate);
  EXPECT_EQ(recordOf(std::get<0>(call)).kind, "folder");

  const auto requests = broker_.requests("/create");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The folder flag is "1" in the query but "true" in the text that is hashed, and the body's hash
  // is that of an empty text. The template's own identifier is not sent.
  EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{
                                   {"parent", "root"},
                                   {"name", "New Folder"},
                                   {"folder", "1"},
                                   {"requestId", expectedRequestId("create:root:New Folder:true", "")}}));
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
}

TEST_F(provider_item_writes, CreatesFilesFromTheirContent) {
  // Only the folder type makes a folder. A package or a plain directory type is created as a file,
  // with the flag "0".
  const std::vector<std::pair<std::optional<std::string>, const char*>> types = {
      {std::nullopt, "no type"}, {"public.plain-text", "text"}, {"com.apple.package", "package"},
      {"public.directory", "directory"}};
  for (const auto& [type, name] : types) {
    SCOPED_TRACE(name);
    auto file = std::make_shared<PlainItem>(ItemIdentifier{"x"}, ItemIdentifier{"folder-a"}, "Bericht ä.txt", type);
    auto call = create(file, kFilename | kParent | kContents, contentFile("Inhalt"));
    expectSuccess(call, 0);
    EXPECT_EQ(recordOf(std::get<0>(call)).name, "Bericht ä.txt");
    const auto request = broker_.requests("/create").back();
    EXPECT_EQ(request.query.at("folder"), "0");
    EXPECT_EQ(request.query.at("name"), "Bericht ä.txt");
    EXPECT_EQ(request.query.at("parent"), "folder-a");
    // The name enters the identifier as its plain UTF-8 text, not in the encoded form used in the
    // URL.
    EXPECT_EQ(request.query.at("requestId"), expectedRequestId("create:folder-a:Bericht ä.txt:false", "Inhalt"));
    EXPECT_EQ(request.body, "Inhalt");
  }
}

TEST_F(provider_item_writes, IdenticalWritesCarryIdenticalRequestIds) {
  struct Case {
    const char* name;
    ItemIdentifier parent;
    std::string filename;
    std::optional<std::string> type;
    std::string content;
  };
  const Case base{"base", ItemIdentifier{"p"}, "a.txt", std::nullopt, "content"};
  // Every variant differs from the base in one respect, so a part left out of the identifier would
  // show up as an equal value.
  const std::vector<Case> variants = {
      {"one byte", base.parent, base.filename, base.type, "contenT"},
      {"name", base.parent, "b.txt", base.type, base.content},
      {"parent", ItemIdentifier{"q"}, base.filename, base.type, base.content},
      {"folder flag", base.parent, base.filename, std::string(kFolderType), base.content},
  };
  auto requestIdOf = [&](const Case& c) {
    create(std::make_shared<PlainItem>(ItemIdentifier{"t"}, c.parent, c.filename, c.type), kContents,
           contentFile(c.content));
    return broker_.requests("/create").back().query.at("requestId");
  };
  const std::string first = requestIdOf(base);
  // The second identical creation gives the same value, so nothing random or dependent on time
  // goes into it.
  EXPECT_EQ(requestIdOf(base), first);
  for (const auto& v : variants) EXPECT_NE(requestIdOf(v), first) << v.name;

  // Saves, likewise.
  auto save = [&](std::string content, std::string baseText) {
    modify(changedItem(current_.name, ItemIdentifier{current_.parent}), ItemVersion{baseText, "meta-1"}, kContents,
           contentFile(content));
    return broker_.requests("/save").back().query.at("requestId");
  };
  const std::string saved = save("v2", "rev-1");
  EXPECT_EQ(save("v2", "rev-1"), saved);
  EXPECT_EQ(saved, expectedRequestId("save:doc-1:rev-1", "v2"));
  EXPECT_NE(save("v3", "rev-1"), saved);
  // The same bytes saved on another base are a different write and need their own identifier.
  EXPECT_NE(save("v2", "rev-0"), saved);
}

TEST_F(provider_item_writes, CreationFailures) {
  auto file = std::make_shared<PlainItem>(ItemIdentifier{"x"}, kRootContainerItemIdentifier, "a.txt");
  const ItemFields fields = kFilename | kParent | kContents | kCreationDate;

  expectFailure(create(file, fields, folders_.root() / "missing"), fields, Error::cocoa(cocoa::kFileReadNoSuchFile));

  // One byte over the limit is refused without being read or sent; the file is sparse.
  const auto huge = folders_.root() / "huge";
  {
    // ftruncate() sets the length without writing data, so a file one byte over the limit costs
    // hardly any space or time.
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaximumContentSize + 1), 0);
    ::close(fd);
  }
  expectFailure(create(file, fields, huge), fields, Error::cocoa(cocoa::kFileWriteOutOfSpace));
  // Both failures happened while opening the content, before any request.
  EXPECT_EQ(broker_.count("/create"), 0);

  // The first reply is a 200 that is not confirmed and is treated like a conflict. The last one is
  // confirmed but has no item, and without the record there is nothing to return.
  for (const auto& [reply, expected] : std::vector<std::pair<BrokerReply, Error>>{
           {testing::json(acknowledgement(current_, false)), Error::fileProvider(fp::kCannotSynchronize)},
           {testing::status(409), Error::fileProvider(fp::kCannotSynchronize)},
           {testing::status(413), Error::cocoa(cocoa::kFileWriteOutOfSpace)},
           {BrokerReply{200, R"({"confirmed":true})"}, Error::cocoa(cocoa::kCoderValueNotFound)}}) {
    broker_.on("PUT", "/create", [reply](const BrokerRequest&) { return reply; });
    expectFailure(create(file, fields, contentFile("x")), fields, expected);
  }
}

TEST(provider_content_reader, LimitIsInclusiveAndTheHashIsOfTheContent) {
  testing::TestFolders folders;
  const auto path = folders.root() / "content";
  // A size equal to the limit fits: 10 of 10 opens, 11 of 10 does not, and an empty file fits even
  // a limit of 0. The last size is 3145733 bytes, five more than 3 MiB, so reading in blocks of a
  // power of two ends with a short one.
  for (const auto& [size, limit, fits] : std::vector<std::tuple<std::size_t, std::int64_t, bool>>{
           {0, 0, true}, {1, 0, false}, {10, 10, true}, {11, 10, false}, {100'000, 100'000, true},
           {100'001, 100'000, false}, {(3u << 20) + 5, std::int64_t{3} << 21, true}}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'z');
    ASSERT_TRUE(writeFileAtomically(path, bytes));
    auto content = ContentFile::open(path, limit);
    if (fits) {
      ASSERT_TRUE(content);
      EXPECT_EQ(content->size(), static_cast<std::int64_t>(size));
      // Compared with the hash of the bytes in memory, so a block skipped or read twice would be
      // noticed.
      EXPECT_EQ(content->sha256(), driveHash(bytes));
    } else {
      ASSERT_FALSE(content);
      EXPECT_EQ(content.error(), Error::cocoa(cocoa::kFileWriteOutOfSpace));
    }
  }
  EXPECT_EQ(ContentFile::open(folders.root() / "nothing", 10).error().code(), cocoa::kFileReadNoSuchFile);
}

// A hash handed in with the item stands for the content without the file being read for it: the
// request identifier is made from it. The upload still hashes what it sends, and bytes that do
// not have that hash never go whole; a hash that is no SHA-256 in hex is not taken.
TEST_F(provider_item_writes, AHashHandedInIsTakenAndTheUploadStillChecksIt) {
  const std::string bytes(300'000, 'q');
  // Has the same 300000 bytes in length and differs at the end, so the size cannot give the wrong
  // hash away.
  const std::string other = bytes.substr(1) + "r";
  struct Case {
    const char* name;
    std::optional<std::string> handedIn;
    std::string usedFor;  // the bytes whose hash the request identifier carries
    bool sent;
  };
  // Of the four rows, only the hash of another content stops the upload. Sixty-four times 'Z' has
  // the right length but is not hexadecimal, so it is ignored and the file is hashed as if nothing
  // had been handed in.
  for (const auto& [name, handedIn, usedFor, sent] : std::vector<Case>{{"the content's own", driveHash(bytes), bytes, true},
                                                                       {"another content's", driveHash(other), other, false},
                                                                       {"not a hash", std::string(64, 'Z'), bytes, true},
                                                                       {"none", std::nullopt, bytes, true}}) {
    SCOPED_TRACE(name);
    const auto before = broker_.requests("/save").size();
    auto call = modify(std::make_shared<PlainItem>(ItemIdentifier{current_.id}, ItemIdentifier{"folder-a"}, "old.txt",
                                                   std::nullopt, handedIn),
                       currentVersion(), kContents, contentFile(bytes));
    if (sent) {
      expectSuccess(call, 0);
    } else {
      expectFailure(call, kContents, Error::cocoa(cocoa::kFileReadUnknown));
    }
    const auto saves = broker_.requests("/save");
    // The count before the case plus one, or unchanged: for the wrong hash the broker must not
    // have noted a complete save.
    ASSERT_EQ(saves.size(), before + (sent ? 1 : 0));
    // The refused case has no request of its own to inspect; the last one would belong to the case
    // before it.
    if (!sent) continue;
    EXPECT_EQ(saves.back().body, bytes);
    EXPECT_EQ(saves.back().query.at("requestId"), expectedRequestId("save:doc-1:rev-1", usedFor));
  }
  // The wrong hash is what the content is opened with: it was not computed from the file.
  auto opened = ContentFile::open(contentFile(bytes), 1 << 20, {}, driveHash(other));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sha256(), driveHash(other));
  // An empty file is hashed whatever is handed in: its upload has no bytes to check it against.
  auto empty = ContentFile::open(contentFile(""), 1 << 20, {}, driveHash(other));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256(), driveHash(""));
}

TEST_F(provider_item_writes, RenameAloneSendsOneMoveBasedOnTheCurrentRevision) {
  // The last-used date is not stored by the broker, so it comes back as remaining and does not
  // cause a write.
  auto call = modify(changedItem("new.txt", ItemIdentifier{"folder-a"}), currentVersion(), kFilename | kLastUsedDate);
  expectSuccess(call, kLastUsedDate);
  EXPECT_EQ(recordOf(std::get<0>(call)).name, "new.txt");
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/move"});
  const auto move = broker_.requests("/move").at(0);
  // A move carries its arguments in a JSON body, whereas creations and saves put theirs into the
  // query because the body is the content.
  EXPECT_TRUE(move.query.empty());
  EXPECT_EQ(move.header("Content-Type"), "application/octet-stream");
  // Parent and name are both sent although only the name changed. The base is the content revision
  // "rev-1", not the metadata revision.
  EXPECT_EQ(nlohmann::json::parse(move.body),
            (nlohmann::json{{"id", "doc-1"}, {"parent", "folder-a"}, {"name", "new.txt"}, {"base", "rev-1"}}));
}

TEST_F(provider_item_writes, ContentChangeAloneSendsOneSave) {
  // The bit 16 stands for a further field that is not written; it has to come back unchanged in
  // the remaining mask.
  auto call = modify(changedItem(current_.name, ItemIdentifier{"folder-a"}), currentVersion(), kContents | 16,
                     contentFile("new content"));
  expectSuccess(call, 16);
  EXPECT_EQ(recordOf(std::get<0>(call)).revision, "rev-saved");
  // Neither name nor parent is in the mask, so no move follows the save.
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/save"});
  const auto save = broker_.requests("/save").at(0);
  EXPECT_EQ(save.query, (std::map<std::string, std::string>{
                            {"id", "doc-1"},
                            {"base", "rev-1"},
                            {"requestId", expectedRequestId("save:doc-1:rev-1", "new content")}}));
  EXPECT_EQ(save.body, "new content");
}

TEST_F(provider_item_writes, ContentAndMoveSaveFirstThenMoveOnTheSavedRevision) {
  // The item's parent is the trash container, which the broker knows as "trash"; putting an item
  // into the trash is an ordinary move.
  auto call = modify(changedItem("old.txt", kTrashContainerItemIdentifier), currentVersion(),
                     kContents | kParent | kCreationDate, contentFile("v2"));
  expectSuccess(call, kCreationDate);
  EXPECT_EQ(writePaths(), (std::vector<std::string>{"/save", "/move"}));
  // The save has replaced "rev-1", so the move has to name "rev-saved". With the old base it would
  // refer to a revision that its own operation had just superseded.
  EXPECT_EQ(nlohmann::json::parse(broker_.requests("/move").at(0).body),
            (nlohmann::json{{"id", "doc-1"}, {"parent", "trash"}, {"name", "old.txt"}, {"base", "rev-saved"}}));
  // The returned item comes from the move's reply; the save's reply still had the old parent.
  EXPECT_EQ(recordOf(std::get<0>(call)).parent, "trash");
}

TEST_F(provider_item_writes, FieldsTheBrokerDoesNotStoreSendNothing) {
  // The item carries another name and parent, but the mask does not name them, so they must not be
  // written.
  auto call = modify(changedItem("ignored", ItemIdentifier{"ignored"}), currentVersion(), kLastUsedDate);
  expectSuccess(call, kLastUsedDate);
  // With nothing to write, the result is the current record from a lookup. That is why the 404
  // served next makes the same call fail.
  EXPECT_EQ(recordOf(std::get<0>(call)), current_);
  EXPECT_TRUE(writePaths().empty());

  broker_.on("GET", "/item", [](const BrokerRequest&) { return testing::status(404); });
  expectFailure(modify(changedItem("x", ItemIdentifier{"y"}), currentVersion(), kLastUsedDate), kLastUsedDate,
                Error::fileProvider(fp::kNoSuchItem));
  EXPECT_TRUE(writePaths().empty());
}

TEST_F(provider_item_writes, OutdatedMetadataVersionMovesOnlyIfNothingWouldBeUndone) {
  // The content revision is current and only the metadata part is behind, so the broker's record
  // may hold a newer name or parent than the caller knows.
  const ItemVersion outdated{"rev-1", "meta-0"};
  // The broker already has this name and parent: the move is harmless.
  expectSuccess(modify(changedItem("old.txt", ItemIdentifier{"folder-a"}), outdated, kFilename), 0);
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/move"});

  // Each pair differs from the current "old.txt" in "folder-a" in one point, the last just in the
  // case of a letter. Moving on an outdated version would overwrite what the broker has, so it is
  // refused.
  for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{
           {"other.txt", "folder-a"}, {"old.txt", "folder-b"}, {"Old.txt", "folder-a"}}) {
    SCOPED_TRACE(name + " in " + parent);
    expectFailure(modify(changedItem(name, ItemIdentifier{parent}), outdated, kFilename | kParent),
                  kFilename | kParent, Error::fileProvider(fp::kCannotSynchronize));
  }
  // Still the one move from above: the refusals were decided after the lookup, without sending a
  // write.
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/move"});
}

TEST_F(provider_item_writes, LookupFailureStopsRenamesButNotSaves) {
  // A rename needs the current record for its metadata check, so it stops when the lookup fails. A
  // save of content alone does not need it and goes through.
  broker_.on("GET", "/item", [](const BrokerRequest&) { return testing::status(503); });
  expectFailure(modify(changedItem("new.txt", ItemIdentifier{"folder-a"}), currentVersion(), kFilename), kFilename,
                Error::fileProvider(fp::kCannotSynchronize));
  EXPECT_TRUE(writePaths().empty());

  expectSuccess(modify(changedItem("old.txt", ItemIdentifier{"folder-a"}), currentVersion(), kContents,
                       contentFile("v2")),
                0);
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/save"});
}

TEST_F(provider_item_writes, ModificationFailures) {
  auto item = changedItem("old.txt", ItemIdentifier{"folder-a"});
  // Contents named in the mask without a file are reported in the same way as a file that does not
  // exist.
  expectFailure(modify(item, currentVersion(), kContents), kContents, Error::cocoa(cocoa::kFileReadNoSuchFile));
  expectFailure(modify(item, currentVersion(), kContents, folders_.root() / "gone"), kContents,
                Error::cocoa(cocoa::kFileReadNoSuchFile));
  EXPECT_TRUE(writePaths().empty());

  // The 200 reply is not confirmed, so there is no saved revision on which the move could build.
  broker_.on("PUT", "/save", [current = current_](const BrokerRequest&) { return testing::json(acknowledgement(current, false)); });
  expectFailure(modify(item, currentVersion(), kContents | kFilename, contentFile("v2")), kContents | kFilename,
                Error::fileProvider(fp::kCannotSynchronize));
  EXPECT_EQ(writePaths(), std::vector<std::string>{"/save"}) << "no move after an unconfirmed save";

  // A failed move after a successful save is reported although the content stays saved.
  broker_.on("PUT", "/save", [current = current_](const BrokerRequest&) { return testing::json(acknowledgement(current)); });
  broker_.on("POST", "/move", [](const BrokerRequest&) { return testing::status(412); });
  // The whole mask is reported as not done, contents included, even though the save was confirmed.
  expectFailure(modify(item, currentVersion(), kContents | kFilename, contentFile("v2")), kContents | kFilename,
                Error::fileProvider(fp::kCannotSynchronize));
  // The list runs over the whole test: the first save is the unconfirmed one, the other two
  // entries belong to the last call.
  EXPECT_EQ(writePaths(), (std::vector<std::string>{"/save", "/save", "/move"}));
}

TEST_F(provider_item_writes, BaseVersionThatIsNotUTF8IsSentAsEmptyText) {
  // The byte c3 announces a two-byte character, but 28 is not a valid second byte, so the version
  // is not UTF-8.
  expectSuccess(modify(changedItem("old.txt", ItemIdentifier{"folder-a"}), ItemVersion{"\xc3\x28", "meta-1"},
                       kContents, contentFile("v2")),
                0);
  const auto save = broker_.requests("/save").at(0);
  EXPECT_EQ(save.query.at("base"), "");
  // The identifier uses the same empty text as the query, so the hashed key ends with its colon.
  EXPECT_EQ(save.query.at("requestId"), expectedRequestId("save:doc-1:", "v2"));
}

TEST_F(provider_item_writes, NameThatCannotBeWrittenAsJSONFailsTheMove) {
  // The byte ff does not occur in valid UTF-8, so the name has no JSON form. The error arises
  // while the body is built, before the move is sent.
  expectFailure(modify(changedItem("bad\xff.txt", ItemIdentifier{"folder-a"}), currentVersion(), kFilename),
                kFilename, Error::cocoa(4866));
  EXPECT_TRUE(writePaths().empty());
}

TEST_F(provider_item_writes, CancellingDuringTheLookupEndsWithUserCancelled) {
  // The lookup is not released here, so the operation cannot get to its move before it is
  // cancelled.
  broker_.hold("/item");
  WriteRecorder done;
  auto progress = extension_.modifyItem(changedItem("new.txt", ItemIdentifier{"folder-a"}), currentVersion(),
                                        kFilename, std::nullopt, done.handler());
  ASSERT_TRUE(broker_.waitForRequests("/item", 1));
  progress->cancel();
  expectFailure(wait(done), kFilename, Error::userCancelled());
  EXPECT_TRUE(writePaths().empty());
}

// A platform on which the operation is cancelled while its lookup reads the connection settings,
// which it then cannot find: the lookup fails with an error of its own, not with the cancellation.
class CancellingPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  // The operation can arrive here before modifyItem() has returned its progress to the test, so
  // the call waits until cancel() has supplied it. It then cancels and reports no container, which
  // makes the failure and the cancellation coincide.
  std::optional<std::filesystem::path> containerForGroup(std::string_view) const override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return progress_ != nullptr; });
    progress_->cancel();
    return std::nullopt;
  }
  // Also takes a null pointer, which makes the next lookup wait again.
  void cancel(std::shared_ptr<Progress> progress) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
    changed_.notify_all();
  }

 private:
  // Mutable because the overridden function is const but has to lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<Progress> progress_;
};

TEST_F(provider_item_writes, CancellingDuringAFailingLookupEndsWithUserCancelled) {
  CancellingPlatform platform(platform_);
  DriveProviderExtension extension(domain_, platform);
  // A rename looks the item up before its move, the last-used date just to return the current
  // record. The cancellation must win over the lookup's own error in both.
  for (ItemFields changed : {kFilename, kLastUsedDate}) {
    SCOPED_TRACE(changed);
    WriteRecorder done;
    // Clears the progress of the previous round. Otherwise the new lookup could cancel that
    // finished operation and fail with its own error.
    platform.cancel(nullptr);
    // modifyItem() runs first, as the argument, and its result releases the lookup that is waiting
    // in the platform.
    platform.cancel(extension.modifyItem(changedItem("new.txt", ItemIdentifier{"folder-a"}), currentVersion(),
                                         changed, std::nullopt, done.handler()));
    expectFailure(wait(done), changed, Error::userCancelled());
  }
  // Without the settings no request can be made, so the cancellation cannot have come from an
  // interrupted transfer.
  EXPECT_TRUE(broker_.requests().empty());
}

TEST_F(provider_item_writes, ProgressCountsTheBytesSentOfTheFilesSize) {
  std::string bytes(3 << 20, '\0');
  // The pattern has a period of 29 bytes over a length of 3145728.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 29);
  const auto size = static_cast<std::int64_t>(bytes.size());
  const auto file = contentFile(bytes);
  struct Case {
    const char* path;
    // Starts one kind of write and returns its progress, so creation and save go through the same
    // checks.
    std::function<std::shared_ptr<Progress>(const WriteRecorder&)> start;
  };
  const std::vector<Case> cases = {
      {"/create",
       [&](const WriteRecorder& done) {
         return extension_.createItem(
             std::make_shared<PlainItem>(ItemIdentifier{"x"}, kRootContainerItemIdentifier, "big.bin"), kContents,
             file, done.handler());
       }},
      {"/save",
       [&](const WriteRecorder& done) {
         return extension_.modifyItem(changedItem(current_.name, ItemIdentifier{current_.parent}), currentVersion(),
                                      kContents, file, done.handler());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    broker_.hold(c.path);
    WriteRecorder done;
    auto progress = c.start(done);
    // The broker has the whole body and holds its answer back: every byte is counted as sent.
    ASSERT_TRUE(broker_.waitForRequests(c.path, 1));
    EXPECT_EQ(broker_.requests(c.path).back().body.size(), bytes.size());
    EXPECT_EQ(progress->transferTotalBytes(), size);
    EXPECT_EQ(progress->transferredBytes(), size);
    // All bytes are counted, yet the unit stays open: it stands for the whole operation, which
    // still waits for the broker's answer.
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_EQ(done.calls(), 0u);
    broker_.release(c.path);
    expectSuccess(wait(done), 0);
    // The count stays at the file's size after the answer; completing the unit adds nothing to the
    // bytes.
    EXPECT_EQ(progress->transferredBytes(), size);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 1);
  }
}

TEST_F(provider_item_writes, CancellingAnUploadInFlightEndsWithUserCancelled) {
  // The broker receives the request but withholds its answer, so the creation is still
  // unacknowledged when it is cancelled.
  broker_.hold("/create");
  WriteRecorder done;
  auto progress = extension_.createItem(
      std::make_shared<PlainItem>(ItemIdentifier{"x"}, kRootContainerItemIdentifier, "a.txt"), kContents,
      contentFile("abc"), done.handler());
  ASSERT_TRUE(broker_.waitForRequests("/create", 1));
  progress->cancel();
  // As with other failures, the complete mask comes back, since no acknowledgement tells that the
  // contents were stored.
  expectFailure(wait(done), kContents, Error::userCancelled());
}

}  // namespace
}  // namespace korvane::provider
