// Races of the write side: a send and the writes, renames and removals around it.
#include "session_test_support.h"

namespace korvane::daemon {
namespace {

using testing::eventually;

class daemon_session_writes : public testing::SessionFixture {};

TEST_F(daemon_session_writes, ASendThatReadTheFileWhileAWriteWasUnderWayLeavesItsBytesToSend) {
  const std::uint64_t a = lookup("a.txt");
  const int fd = open(a, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << "errno " << -fd;
  write(a, fd, "one\n", 6);
  ASSERT_EQ(session_->synced(a, fd), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1 && session_->status().pending == 0; }));

  // A write is on record but its bytes are not in the file yet when fsync's send copies the file.
  ASSERT_EQ(session_->willWrite(a, 10, 4), 0);
  ASSERT_EQ(session_->synced(a, fd), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 2 && !session_->sending(); }));
  ASSERT_EQ(::pwrite(fd, "two\n", 4, 10), 4);
  session_->wrote(a, "two\n");
  close(a, fd);

  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  const std::string id = idOf("root", "a.txt");
  ASSERT_TRUE(broker_->item(id));
  EXPECT_EQ(broker_->item(id)->sha256, driveHash("alpha\none\ntwo\n"));
}

TEST_F(daemon_session_writes, AFileMadeUnderTheNameOfALostCreationIsNotDeletedAsThatCreation) {
  // A creation whose answer the end of the run cut off, for a file removed since: the next run
  // finds what it made on the broker and deletes it.
  proxy_->holdWrites(true);
  auto [temp, fd] = create("t.tmp");
  ASSERT_GE(fd, 0);
  write(temp, fd, "the first draft", 0);
  ASSERT_EQ(session_->synced(temp, fd), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  close(temp, fd);
  ASSERT_EQ(remove("t.tmp"), 0);
  session_.reset();
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return !idOf("root", "t.tmp").empty(); }));

  // While the next run compares the bytes it found with the lost ones, a program makes a file of
  // that name: the lost creation's item is not shown, and the program's file is a new one.
  proxy_->holdContent(true);
  const int fetched = proxy_->count("/content");
  restart();
  ASSERT_TRUE(eventually([&] { return proxy_->count("/content") > fetched; }));
  std::promise<std::expected<std::optional<NodeAttributes>, int>> found;
  session_->lookup(kRootInode, "t.tmp", [&](auto entry) { found.set_value(std::move(entry)); });
  auto entry = found.get_future().get();
  EXPECT_TRUE(entry && !*entry) << "the item the lost creation made is shown";
  auto [again, fd2] = create("t.tmp");
  ASSERT_GE(fd2, 0);
  write(again, fd2, "the second draft", 0);
  proxy_->holdContent(false);
  close(again, fd2);

  ASSERT_TRUE(stabilised());
  const std::string id = idOf("root", "t.tmp");
  ASSERT_FALSE(id.empty()) << "the program's file was deleted as the lost creation";
  EXPECT_EQ(broker_->item(id)->sha256, driveHash("the second draft"));
}

TEST_F(daemon_session_writes, ASaveStoppedAfterItsFileWasMovedOverAnotherIsKnownToItsDeletion) {
  const std::uint64_t b = saved("b.txt", "first");
  ASSERT_NE(b, 0u);
  const std::string bId = idOf("root", "b.txt");
  ASSERT_FALSE(bId.empty());

  // b.txt is saved again, and moved over a.txt while that save is on its way: a.txt's item takes
  // its bytes, and b.txt's item is to be deleted. Then the file is cut, which stops the save; the
  // broker takes it all the same.
  writeWithSaveHeld(b, "second");
  ASSERT_EQ(rename("b.txt", "a.txt"), 0);
  ASSERT_TRUE(session_->resize(b, -1, 3));
  proxy_->holdWrites(false);

  // The deletion of b.txt's item finds the stopped save there, and knows it for its own.
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_FALSE(broker_->item(bId)) << "b.txt came back";
  EXPECT_EQ(broker_->item(idOf("root", "a.txt"))->sha256, driveHash("sec"));
}

TEST_F(daemon_session_writes, ASaveRefusedAfterItsFileWasMovedOverAnotherIsNoConflictOfThatOther) {
  const std::uint64_t b = saved("b.txt", "first");
  ASSERT_NE(b, 0u);
  const std::string aId = idOf("root", "a.txt");
  const std::string bId = idOf("root", "b.txt");

  // A save of b.txt is on its way when b.txt is changed elsewhere, so that it will be refused;
  // before the refusal comes, b.txt is moved over a.txt, whose item it stands for from then on.
  writeWithSaveHeld(b, "second");
  ASSERT_TRUE(broker_->save(bId, "changed elsewhere"));
  ASSERT_EQ(rename("b.txt", "a.txt"), 0);
  proxy_->holdWrites(false);

  // The refusal is b.txt's item's, which is deleted or kept as changed elsewhere: a.txt holds
  // what was written, and nothing became a conflict copy.
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("second"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "b.txt", "docs", "many"}));
  EXPECT_EQ(broker_->item(bId)->sha256, driveHash("changed elsewhere"));
}

TEST_F(daemon_session_writes, ALostSaveRecognisedAfterItsFileWasMovedOverAnotherIsNoConflictOfThatOther) {
  const std::uint64_t b = saved("b.txt", "first");
  ASSERT_NE(b, 0u);
  const std::string aId = idOf("root", "a.txt");
  const std::string bId = idOf("root", "b.txt");

  // A save of b.txt is stopped as more is written, and reaches the broker all the same: its
  // answer is lost.
  writeWithSaveHeld(b, "second");
  const int fd = open(b, O_WRONLY);
  ASSERT_GE(fd, 0);
  write(b, fd, " and third", 6);
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return broker_->item(bId)->sha256 == driveHash("second"); }));

  // The next save is refused, and the broker's bytes are being compared with the lost save's when
  // b.txt is moved over a.txt.
  proxy_->holdContent(true);
  const int fetches = proxy_->count("/content");
  close(b, fd);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/content") > fetches; }));
  ASSERT_EQ(rename("b.txt", "a.txt"), 0);
  proxy_->holdContent(false);

  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("second and third"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
}

// docs/sub/c.txt is moved out of its folder, and the folder, empty here, is removed while that
// move is still to be sent: on the broker the folder still holds the file.
TEST_F(daemon_session_writes, AFileMovedOutOfAFolderIsNotDeletedWithItWhileItsMoveWaitsForItsName) {
  const std::uint64_t docs = lookup("docs");
  const std::uint64_t sub = lookup("sub", docs);
  ASSERT_NE(sub, 0u);
  ASSERT_NE(lookup("c.txt", sub), 0u);
  const std::string cId = idOf(idOf(idOf("root", "docs"), "sub"), "c.txt");
  // The name it goes to is held on the broker by a file this run has not heard of yet, so the
  // broker refuses the move for now.
  auto blocker = broker_->create("root", "x.txt", false, "in the way");
  ASSERT_TRUE(blocker);
  const int moves = proxy_->count("/move");
  ASSERT_EQ(rename(sub, "c.txt", kRootInode, "x.txt"), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/move") > moves && !session_->sending(); }));
  ASSERT_EQ(remove("sub", docs, true), 0);
  ASSERT_TRUE(eventually([&] { return !broker_->item(idOf(idOf("root", "docs"), "sub")); }));
  ASSERT_TRUE(broker_->item(cId)) << "c.txt was deleted with the folder it was moved out of";

  // Once the name is free there, the move goes.
  ASSERT_TRUE(broker_->remove(blocker->id));
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  ASSERT_TRUE(broker_->item(cId));
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("gamma"));
  EXPECT_EQ(idOf("root", "x.txt"), cId);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many", "x.txt"}));
  EXPECT_EQ(brokerNames(idOf("root", "docs")), (std::set<std::string>{"b.bin", "empty.txt"}));
}

// mv docs/sub/c.txt docs/tmp; rmdir docs/sub; mv docs/tmp docs/sub, all before the sender gets to
// them: the file's move waits for a name that only the folder's deletion frees, and that deletion
// must not take the file with it.
TEST_F(daemon_session_writes, AFileMovedOutOfAFolderIntoThatFoldersNameIsKeptWhenTheFolderGoes) {
  const std::uint64_t docs = lookup("docs");
  const std::uint64_t sub = lookup("sub", docs);
  ASSERT_NE(lookup("c.txt", sub), 0u);
  ASSERT_NE(lookup("b.bin", docs), 0u);
  const std::string cId = idOf(idOf(idOf("root", "docs"), "sub"), "c.txt");
  // A move held on its way keeps the sender from the steps below until they are all on record.
  proxy_->holdMoves(true);
  const int moves = proxy_->count("/move");
  ASSERT_EQ(rename(docs, "b.bin", docs, "b2.bin"), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/move") > moves; }));
  ASSERT_EQ(rename(sub, "c.txt", docs, "tmp"), 0);
  ASSERT_EQ(remove("sub", docs, true), 0);
  ASSERT_EQ(rename(docs, "tmp", docs, "sub"), 0);
  proxy_->holdMoves(false);

  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  ASSERT_TRUE(broker_->item(cId)) << "c.txt was deleted with the folder it was moved out of";
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("gamma"));
  EXPECT_EQ(idOf(idOf("root", "docs"), "sub"), cId);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
  EXPECT_EQ(brokerNames(idOf("root", "docs")), (std::set<std::string>{"b2.bin", "empty.txt", "sub"}));
}

// A reader's open waits for the file's download while a program empties the file and writes it:
// when the download lands, the bytes written here stay the file's content.
TEST_F(daemon_session_writes, BytesWrittenWhileTheFilesDownloadRunsAreNotReplacedByIt) {
  const std::uint64_t a = lookup("a.txt");
  proxy_->holdContent(true);
  const int fetches = proxy_->count("/content");
  auto reader = std::make_shared<testing::OpenInto>(O_RDONLY);
  auto answer = reader->answer();
  session_->open(a, reader);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/content") > fetches; }));
  writeFile(a, "written while it was downloaded");
  proxy_->holdContent(false);
  const int fd = answer.get();
  ASSERT_GE(fd, 0) << "errno " << -fd;
  close(a, fd);
  EXPECT_EQ(read(a), "written while it was downloaded");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(read(a), "written while it was downloaded");
  EXPECT_EQ(broker_->item(idOf("root", "a.txt"))->sha256, driveHash("written while it was downloaded"));
}

}  // namespace
}  // namespace korvane::daemon
