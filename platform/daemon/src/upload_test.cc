// Sending what is on record, without FUSE or root: conflicts, refusals, lost answers, a broker out
// of reach or rate-limiting, and a sender stopped in the middle of a send.
#include <thread>

#include "session_test_support.h"

namespace korvane::daemon {
namespace {

using testing::eventually;

class daemon_upload : public testing::SessionFixture {
 protected:
  // Polls every second, as a daemon started with "--poll 1" does: lost answers are looked into at
  // the next round.
  void pollEverySecond() { restart(SessionOptions{.pollInterval = std::chrono::seconds(1), .mount = false}); }

  // The send's answer was lost and its failure taken note of (it is deferred for a retry).
  bool sentAndUnanswered(const std::function<bool()>& onTheBroker) {
    return eventually([&] { return onTheBroker() && !session_->sending(); });
  }
};

TEST_F(daemon_upload, ConflictsKeepBothSides) {
  const std::string docs = idOf("root", "docs");
  const std::string sub = idOf(docs, "sub");
  const std::string aId = idOf("root", "a.txt");
  const std::string cId = idOf(sub, "c.txt");
  const std::string emptyId = idOf(docs, "empty.txt");
  ASSERT_FALSE(docs.empty() || sub.empty() || aId.empty() || cId.empty() || emptyId.empty());
  const std::uint64_t docsInode = lookup("docs");
  const std::uint64_t subInode = lookup("sub", docsInode);
  const std::uint64_t c = lookup("c.txt", subInode);
  const std::uint64_t empty = lookup("empty.txt", docsInode);
  ASSERT_NE(lookup("a.txt"), 0u);
  ASSERT_EQ(read(c), "gamma");
  ASSERT_EQ(read(empty), "");

  // Each item changes on the broker behind the session's back, then here.
  ASSERT_TRUE(broker_->save(cId, "remote edit"));
  ASSERT_TRUE(broker_->save(aId, "alpha, kept by the broker\n"));
  ASSERT_TRUE(broker_->remove(emptyId));
  writeFile(c, "local edit");
  ASSERT_EQ(remove("a.txt"), 0);
  writeFile(empty, "written here");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);

  // Save against a newer version: the broker's keeps the name, the local one is a new sibling.
  EXPECT_EQ(idOf(sub, "c.txt"), cId);
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("remote edit"));
  std::string sibling;
  for (const auto& name : names(subInode)) {
    if (name.starts_with("c (Konflikt ") && name.ends_with(").txt")) sibling = name;
  }
  ASSERT_FALSE(sibling.empty()) << "no conflict copy among the names shown";
  EXPECT_EQ(read(lookup(sibling, subInode)), "local edit");
  auto copy = brokerItem(sub, sibling);
  ASSERT_TRUE(copy) << "the local side is sent as a new item";
  EXPECT_EQ(copy->sha256, driveHash("local edit"));
  EXPECT_EQ(read(lookup("c.txt", subInode)), "remote edit");

  // Deletion against a newer version: the newer version stays and shows again.
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("alpha, kept by the broker\n"));
  ASSERT_TRUE(eventually([&] { return names(kRootInode).contains("a.txt"); }));
  EXPECT_EQ(read(lookup("a.txt")), "alpha, kept by the broker\n");

  // Edited here, deleted there: created again.
  auto recreated = brokerItem(docs, "empty.txt");
  ASSERT_TRUE(recreated);
  EXPECT_NE(recreated->id, emptyId);
  EXPECT_EQ(recreated->sha256, driveHash("written here"));
}

TEST_F(daemon_upload, ASaveWhoseAnswerWasLostIsNotTakenForAConflict) {
  pollEverySecond();
  const std::string sub = idOf(idOf("root", "docs"), "sub");
  const std::string cId = idOf(sub, "c.txt");
  ASSERT_FALSE(cId.empty());
  const std::uint64_t c = lookup("c.txt", lookup("sub", lookup("docs")));
  ASSERT_EQ(read(c), "gamma");

  // The broker takes the save, but its answer never comes back.
  proxy_->loseWriteAnswers(true);
  writeFile(c, "first save");
  ASSERT_TRUE(sentAndUnanswered([&] { return broker_->item(cId)->sha256 == driveHash("first save"); }));
  // Written on before the session heard anything: the next save carries other bytes against the
  // version the lost one was made from, and the broker refuses it as a conflict.
  writeFile(c, ", and more", O_APPEND);
  proxy_->loseWriteAnswers(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(broker_->item(cId)->sha256, driveHash("first save, and more"));
  EXPECT_EQ(brokerNames(sub), (std::set<std::string>{"c.txt"})) << "no conflict copy of our own save";
  EXPECT_EQ(read(c), "first save, and more");
}

TEST_F(daemon_upload, ACreationWhoseAnswerWasLostIsNotMadeTwice) {
  pollEverySecond();
  ASSERT_NE(lookup("a.txt"), 0u);
  proxy_->loseWriteAnswers(true);
  auto [inode, fd] = create("new.txt");
  ASSERT_GE(fd, 0);
  write(inode, fd, "first bytes", 0);
  close(inode, fd);
  ASSERT_TRUE(sentAndUnanswered([&] { return brokerNames("root").contains("new.txt"); }));
  // Written on before the session heard anything: sent again, the creation carries other bytes
  // under a name the broker has already given to the lost one.
  writeFile(inode, ", then more", O_APPEND);
  proxy_->loseWriteAnswers(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  const std::set<std::string> expected{"a.txt", "docs", "many", "new.txt"};
  EXPECT_EQ(brokerNames("root"), expected);
  auto item = brokerItem("root", "new.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("first bytes, then more"));
  EXPECT_EQ(names(kRootInode), expected);
  EXPECT_EQ(read(lookup("new.txt")), "first bytes, then more");
}

TEST_F(daemon_upload, AMoveAfterAMoveWhoseAnswerWasLostIsNotUndone) {
  pollEverySecond();
  const std::string aId = idOf("root", "a.txt");
  const std::string docs = idOf("root", "docs");
  const std::string sub = idOf(docs, "sub");
  ASSERT_FALSE(aId.empty() || docs.empty() || sub.empty());
  const std::uint64_t docsInode = lookup("docs");
  const std::uint64_t subInode = lookup("sub", docsInode);
  ASSERT_NE(lookup("c.txt", subInode), 0u);
  proxy_->loseWriteAnswers(true);
  ASSERT_EQ(rename(kRootInode, "a.txt", docsInode, "moved.txt"), 0);
  ASSERT_TRUE(sentAndUnanswered([&] { return idOf(docs, "moved.txt") == aId; }));
  // Moved on before the session heard of the first move: the second one is made against the place
  // the session last knew, which the broker has left.
  ASSERT_EQ(rename(docsInode, "moved.txt", subInode, "final.txt"), 0);
  proxy_->loseWriteAnswers(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(idOf(sub, "final.txt"), aId);
  EXPECT_TRUE(idOf(docs, "moved.txt").empty());
  EXPECT_EQ(read(lookup("final.txt", subInode)), "alpha\n");
  EXPECT_FALSE(names(docsInode).contains("moved.txt"));
}

TEST_F(daemon_upload, ARenameRefusedForATakenNameIsTriedAgainNotUndone) {
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  ASSERT_NE(lookup("a.txt"), 0u);
  // Elsewhere, a.txt gets new bytes and another file takes the name it is given here.
  ASSERT_TRUE(broker_->save(aId, "alpha, edited elsewhere\n"));
  ASSERT_TRUE(broker_->create("root", "b.txt", false, "in the way"));
  const int moves = proxy_->count("/move");
  ASSERT_EQ(rename("a.txt", "b.txt"), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/move") > moves && !session_->sending(); }));
  ASSERT_TRUE(broker_->remove(idOf("root", "b.txt")));
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(idOf("root", "b.txt"), aId) << "the rename stands";
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"b.txt", "docs", "many"}));
  EXPECT_FALSE(names(kRootInode).contains("a.txt"));
  EXPECT_EQ(read(lookup("b.txt")), "alpha, edited elsewhere\n");
}

TEST_F(daemon_upload, AFileDeletedWhileItsSaveIsUnderWayIsDeleted) {
  const std::uint64_t a = lookup("a.txt");
  ASSERT_EQ(read(a), "alpha\n");
  writeWithSaveHeld(a, "saved, then deleted at once");
  ASSERT_EQ(remove("a.txt"), 0);
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"docs", "many"}));
}

TEST_F(daemon_upload, ARateLimitedSendIsRetriedWithoutHelp) {
  // A rate limit puts the domain in the error state; the next poll finds the broker again.
  pollEverySecond();
  ASSERT_NE(lookup("a.txt"), 0u);
  ASSERT_TRUE(stabilised());
  broker::Faults faults;
  faults.next_429 = 1;
  faults.retry_after = "1";
  broker_->set_faults(faults);
  ASSERT_NE(saved("limited.txt", "after a pause"), 0u);
  auto item = brokerItem("root", "limited.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("after a pause"));
  EXPECT_EQ(broker_->faults().next_429, 0) << "the rate limit was met";
}

TEST_F(daemon_upload, ChangesMadeWhileTheBrokerIsOutOfReachAreSentOnceTheErrorIsResolved) {
  ASSERT_NE(lookup("a.txt"), 0u);
  ASSERT_TRUE(stabilised());
  proxy_->stop();
  auto [inode, fd] = create("offline.txt");
  ASSERT_GE(fd, 0);
  write(inode, fd, "written offline", 0);
  close(inode, fd);
  ASSERT_TRUE(eventually([&] { return session_->status().errorCode == fp::kServerUnreachable; }));
  EXPECT_EQ(session_->status().pending, 1);
  EXPECT_EQ(read(inode), "written offline");

  proxy_->restart();
  session_->resolveError(fp::kServerUnreachable);
  ASSERT_TRUE(stabilised());
  EXPECT_FALSE(session_->status().errorCode);
  auto item = brokerItem("root", "offline.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash("written offline"));
}

// The session ends (the daemon stops) while a save is on its way; the broker takes it after all.
// The next run neither loses the bytes nor takes the broker's version for a conflict.
TEST_F(daemon_upload, ASaveUnderWayWhenTheSenderStopsIsNotTakenForAConflict) {
  const std::uint64_t a = lookup("a.txt");
  ASSERT_EQ(read(a), "alpha\n");
  writeWithSaveHeld(a, "saved as the daemon stopped");
  const std::string aId = idOf("root", "a.txt");
  ASSERT_FALSE(aId.empty());
  session_.reset();
  proxy_->holdWrites(false);
  ASSERT_TRUE(eventually([&] { return broker_->item(aId)->sha256 == driveHash("saved as the daemon stopped"); }));
  restart();
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(idOf("root", "a.txt"), aId);
  EXPECT_EQ(broker_->item(aId)->sha256, driveHash("saved as the daemon stopped"));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"})) << "no conflict copy";
  EXPECT_EQ(read(lookup("a.txt")), "saved as the daemon stopped");
}

TEST_F(daemon_upload, FilesWrittenInQuickSuccessionAreSentWhileTheWritingGoesOnAndAllOfThemOnceItPauses) {
  // A program that never pauses (a long unpack) holds the sends off for a few seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int written = 0;
  while (proxy_->count("/create") == 0 && std::chrono::steady_clock::now() < deadline) {
    auto [inode, fd] = create("burst-" + std::to_string(written) + ".txt");
    ASSERT_GE(fd, 0);
    write(inode, fd, "file " + std::to_string(written) + "\n", 0);
    close(inode, fd);
    ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the pace of the writer, well inside a pause
  }
  ASSERT_GT(proxy_->count("/create"), 0) << "nothing was sent while " << written << " files were written";

  // Once it stops, every file goes.
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  for (int i = 0; i < written; ++i) {
    auto item = brokerItem("root", "burst-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->sha256, driveHash("file " + std::to_string(i) + "\n")) << i;
  }
}

}  // namespace
}  // namespace korvane::daemon
