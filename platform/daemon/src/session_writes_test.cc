// Races of the write side: a send and the writes, renames and removals around it.
#include "session_test_support.h"

namespace korvane::daemon {
namespace {

using testing::eventually;

class daemon_session_writes : public testing::SessionFixture {
 protected:
  std::int64_t sentWithRunningHash() { return session_->status().sentWithRunningHash; }

  // The broker holds `bytes` as the content of `name` in the root folder.
  void expectOnTheBroker(const std::string& name, const std::string& bytes) {
    auto item = brokerItem("root", name);
    ASSERT_TRUE(item) << name;
    EXPECT_EQ(item->size, std::ssize(bytes));
    EXPECT_EQ(item->sha256, driveHash(bytes));
  }

  std::uint64_t madeFolder(const std::string& name, std::uint64_t parent = kRootInode) {
    std::promise<std::expected<std::optional<NodeAttributes>, int>> made;
    session_->makeFolder(parent, name, [&](auto entry) { made.set_value(std::move(entry)); });
    auto folder = made.get_future().get();
    EXPECT_TRUE(folder && *folder) << name;
    return folder && *folder ? (*folder)->inode : 0;
  }

  // setfattr -n user.korvane.local-only -v remove-from-cloud on the folder.
  int markKeptHere(std::uint64_t folder) {
    return session_->setExtendedAttribute(folder, std::string(kLocalOnlyAttribute), std::string(kRemoveFromCloud));
  }

  // A folder in the root made, sent and then marked: the broker no longer has it.
  std::uint64_t keptFolder(const std::string& name) {
    const std::uint64_t folder = madeFolder(name);
    EXPECT_TRUE(stabilised());
    EXPECT_FALSE(idOf("root", name).empty());
    EXPECT_EQ(markKeptHere(folder), 0);
    EXPECT_TRUE(stabilised());
    EXPECT_TRUE(idOf("root", name).empty());
    return folder;
  }

  // The answer of the one write held on its way is lost on the way back when `lose` says so.
  void releaseWrites(bool lose) {
    const int lost = proxy_->lostAnswers();
    proxy_->loseWriteAnswers(lose);
    proxy_->holdWrites(false);
    proxy_->holdMoves(false);
    if (!lose) return;
    ASSERT_TRUE(eventually([&] { return proxy_->lostAnswers() == lost + 1; }));
    proxy_->loseWriteAnswers(false);
  }

  const std::set<std::string> seededNames_{"a.txt", "docs", "many"};
};

// Bytes that differ at every offset, so that a piece hashed in the wrong place shows.
std::string numbered(std::size_t size, unsigned salt = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093 + salt) & 0xffu);
  return bytes;
}

// A file written from its start, each write at the end of the last, is sent with the hash kept
// while it was written (past the first MiB that hash is taken on a thread of its own); emptied
// again and rewritten, as cp onto it does, it is again.
TEST_F(daemon_session_writes, AFileWrittenFromItsStartIsSentWithTheHashKeptWhileItWasWritten) {
  const std::string bytes = numbered((3u << 20) + 12345);
  auto [inode, fd] = create("written.bin");
  ASSERT_GE(fd, 0);
  constexpr std::size_t kChunk = 256 << 10;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    write(inode, fd, bytes.substr(at, kChunk), static_cast<off_t>(at));
  }
  close(inode, fd);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(sentWithRunningHash(), 1);
  expectOnTheBroker("written.bin", bytes);

  const std::string again = numbered(5000, 7);
  writeFile(inode, again);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(sentWithRunningHash(), 2);
  expectOnTheBroker("written.bin", again);
  EXPECT_EQ(read(inode), again);
}

// Anything but writes from the start, each at the end of the last, leaves the send to hash the
// file: each case ends with the broker holding exactly the bytes written, and no send of them
// went with a running hash.
TEST_F(daemon_session_writes, AFileChangedOtherwiseIsHashedWhenSent) {
  const std::string a = numbered(3000, 1);
  const std::string b = numbered(3000, 2);
  struct Case {
    const char* name;
    // Writes the new file (open as `fd`), closes it; the bytes it holds then.
    std::function<std::string(std::uint64_t inode, int fd)> change;
    std::int64_t withRunningHash = 0;  // sends that may go with one all the same
  };
  const std::vector<Case> cases{
      {"random writes",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, b, 3000);
         write(inode, fd, a, 0);
         close(inode, fd);
         return a + b;
       }},
      {"an overwrite in the middle",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         write(inode, fd, "middle", 1000);
         write(inode, fd, b, 3000);
         close(inode, fd);
         return a.substr(0, 1000) + "middle" + a.substr(1006) + b;
       }},
      {"cut, then written back to its old length and on",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         EXPECT_TRUE(session_->resize(inode, fd, 1000));
         write(inode, fd, b.substr(0, 2000), 1000);
         write(inode, fd, b, 3000);
         close(inode, fd);
         return a.substr(0, 1000) + b.substr(0, 2000) + b;
       }},
      {"grown by a cut",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         EXPECT_TRUE(session_->resize(inode, fd, 4000));
         write(inode, fd, b, 4000);
         close(inode, fd);
         return a + std::string(1000, '\0') + b;
       }},
      {"emptied while a write is on its way in",
       [&](std::uint64_t inode, int fd) {
         EXPECT_EQ(session_->willWrite(inode, 0, std::ssize(a)), 0);
         EXPECT_TRUE(session_->resize(inode, fd, 0));
         EXPECT_EQ(::pwrite(fd, a.data(), a.size(), 0), std::ssize(a));
         session_->wrote(inode, a);
         write(inode, fd, b, 3000);
         close(inode, fd);
         return a + b;
       }},
      {"writes through two handles at once",
       [&](std::uint64_t inode, int fd) {
         const int second = open(inode, O_WRONLY);
         EXPECT_GE(second, 0);
         EXPECT_EQ(session_->willWrite(inode, 0, std::ssize(a)), 0);
         EXPECT_EQ(session_->willWrite(inode, 3000, std::ssize(b)), 0);
         EXPECT_EQ(::pwrite(second, b.data(), b.size(), 3000), std::ssize(b));
         session_->wrote(inode, b);
         EXPECT_EQ(::pwrite(fd, a.data(), a.size(), 0), std::ssize(a));
         session_->wrote(inode, a);
         close(inode, second);
         close(inode, fd);
         return a + b;
       }},
      {"a second handle writing into the middle",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         const int second = open(inode, O_WRONLY);
         EXPECT_GE(second, 0);
         write(inode, second, "other", 10);
         close(inode, second);
         write(inode, fd, b, 3000);
         close(inode, fd);
         return a.substr(0, 10) + "other" + a.substr(15) + b;
       }},
      {"a failed write",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         EXPECT_EQ(session_->willWrite(inode, 3000, std::ssize(b)), 0);
         EXPECT_EQ(::pwrite(fd, b.data(), 100, 3000), 100);  // part of it reached the file
         session_->wrote(inode, std::nullopt);
         write(inode, fd, b.substr(100), 3100);
         close(inode, fd);
         return a + b;
       }},
      {"appended to after it was saved",
       [&](std::uint64_t inode, int fd) {
         write(inode, fd, a, 0);
         close(inode, fd);
         EXPECT_TRUE(stabilised());
         writeFile(inode, b, O_APPEND);
         return a + b;
       },
       1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, change, withRunningHash] = cases[i];
    SCOPED_TRACE(name);
    const std::string file = "changed" + std::to_string(i) + ".bin";
    const std::int64_t before = sentWithRunningHash();
    auto [inode, fd] = create(file);
    ASSERT_GE(fd, 0);
    const std::string bytes = change(inode, fd);
    ASSERT_TRUE(stabilised());
    EXPECT_EQ(sentWithRunningHash() - before, withRunningHash);
    expectOnTheBroker(file, bytes);
    EXPECT_EQ(read(inode), bytes);
  }
}

// A save under way when the daemon ends is sent again by the next run, which hashes the file: the
// running hash was the last run's.
TEST_F(daemon_session_writes, ASaveLeftToTheNextRunIsHashedThen) {
  const std::string bytes = numbered(200'000, 3);
  proxy_->holdWrites(true);
  auto [inode, fd] = create("left.bin");
  ASSERT_GE(fd, 0);
  write(inode, fd, bytes.substr(0, 100'000), 0);
  write(inode, fd, bytes.substr(100'000), 100'000);
  close(inode, fd);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 1; }));
  EXPECT_EQ(sentWithRunningHash(), 1);
  restart();
  ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == 2; }));
  proxy_->holdWrites(false);
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(sentWithRunningHash(), 0);
  expectOnTheBroker("left.bin", bytes);
}

TEST_F(daemon_session_writes, ASendThatReadTheFileWhileAWriteWasUnderWayLeavesItsBytesToSend) {
  const std::uint64_t a = lookup("a.txt");
  const int fd = open(a, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << "errno " << -fd;
  write(a, fd, "one\n", 6);
  ASSERT_EQ(session_->synced(a), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 1 && session_->status().pending == 0; }));

  // A write is on record but its bytes are not in the file yet when fsync's send copies the file,
  // which holds a byte the broker has not seen (bytes it has would not be sent).
  write(a, fd, "+", 10);
  ASSERT_EQ(session_->willWrite(a, 11, 4), 0);
  ASSERT_EQ(session_->synced(a), 0);
  ASSERT_TRUE(eventually([&] { return proxy_->count("/save") == 2 && !session_->sending(); }));
  ASSERT_EQ(::pwrite(fd, "two\n", 4, 11), 4);
  session_->wrote(a, "two\n");
  close(a, fd);

  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  const std::string id = idOf("root", "a.txt");
  ASSERT_TRUE(broker_->item(id));
  EXPECT_EQ(broker_->item(id)->sha256, driveHash("alpha\none\n+two\n"));
}

TEST_F(daemon_session_writes, AFileMadeUnderTheNameOfALostCreationIsNotDeletedAsThatCreation) {
  // A creation whose answer the end of the run cut off, for a file removed since: the next run
  // finds what it made on the broker and deletes it.
  proxy_->holdWrites(true);
  auto [temp, fd] = create("t.tmp");
  ASSERT_GE(fd, 0);
  write(temp, fd, "the first draft", 0);
  ASSERT_EQ(session_->synced(temp), 0);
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

TEST_F(daemon_session_writes, AFolderMadeUnderTheNameOfAFileMovedIntoItIsSentOnceTheBrokerIsBack) {
  // Made while the broker was out of reach, so that everything goes at once afterwards: the new
  // folder takes the name that the file still holds on the broker, and the file's move into the
  // folder needs the folder first. A send tried while it was away leaves the domain waiting for
  // the broker until a round of the change sync reaches it: one every second here.
  restart(SessionOptions{.pollInterval = std::chrono::seconds(1), .mount = false});
  ASSERT_NE(lookup("a.txt"), 0u);
  proxy_->stop();
  std::promise<std::expected<std::optional<NodeAttributes>, int>> made;
  session_->makeFolder(kRootInode, "tmp", [&](auto entry) { made.set_value(std::move(entry)); });
  auto folder = made.get_future().get();
  ASSERT_TRUE(folder && *folder);
  const std::uint64_t tmp = (*folder)->inode;
  ASSERT_EQ(rename(kRootInode, "a.txt", tmp, "a.txt"), 0);
  ASSERT_EQ(rename("tmp", "a.txt"), 0);
  proxy_->restart();

  ASSERT_TRUE(stabilised());
  EXPECT_EQ(session_->status().pending, 0);
  const std::string moved = idOf("root", "a.txt");
  ASSERT_FALSE(moved.empty());
  auto inside = brokerItem(moved, "a.txt");
  ASSERT_TRUE(inside) << "a.txt is not inside the folder a.txt on the broker";
  EXPECT_EQ(inside->sha256, driveHash("alpha\n"));
}


// --- editors' saves ---

// The usual editors write a file anew after renaming it to its backup name: vim (its default
// backupcopy=auto with writebackup) tests the folder with "4913", renames the file to NAME~, writes
// and fsyncs a new NAME and removes the backup; emacs renames NAME to NAME~ on its first save of a
// session, writes a new NAME and keeps the backup. Both calls as strace shows them. The item keeps
// its identity: one save of it, and nothing else of the pattern on the broker but the kept backup,
// as a new item with the old bytes (if it is sent at all: backups may be kept on this device).
TEST_F(daemon_session_writes, AnEditorsSaveThroughABackupIsASaveOfTheItem) {
  struct Case {
    const char* name;
    bool removesBackup;  // vim
  };
  for (const Case& c : {Case{"vim.txt", true}, Case{"emacs.txt", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string backup = name + "~";
    const std::uint64_t old = saved(name, "old text\n");
    const std::string id = idOf("root", name);
    ASSERT_FALSE(id.empty());
    const int creations = proxy_->countWithQuery("/create", "name", name);
    const int saves = proxy_->count("/save");
    const int moves = proxy_->count("/move");

    if (c.removesBackup) {
      auto [probe, probeFd] = create("4913");
      ASSERT_GE(probeFd, 0);
      close(probe, probeFd);
      ASSERT_EQ(remove("4913"), 0);
    }
    ASSERT_EQ(rename(name, backup), 0);
    auto [fresh, fd] = create(name);
    ASSERT_GE(fd, 0);
    write(fresh, fd, "new text\n", 0);
    if (c.removesBackup) {
      ASSERT_EQ(session_->synced(fresh), 0);
    }
    close(fresh, fd);
    if (c.removesBackup) {
      ASSERT_EQ(remove(backup), 0);
    }
    ASSERT_TRUE(stabilised());

    EXPECT_EQ(idOf("root", name), id) << "the item keeps its identity (it was neither deleted nor made anew)";
    expectOnTheBroker(name, "new text\n");
    EXPECT_EQ(proxy_->count("/save"), saves + 1);
    EXPECT_EQ(proxy_->count("/move"), moves);
    EXPECT_FALSE(brokerNames("root").contains("4913"));
    EXPECT_EQ(read(fresh), "new text\n");
    EXPECT_EQ(proxy_->countWithQuery("/create", "name", name), creations);
    if (c.removesBackup) {
      EXPECT_EQ(proxy_->countWithQuery("/create", "name", backup), 0);
      EXPECT_FALSE(brokerNames("root").contains(backup));
    } else {
      EXPECT_EQ(read(old), "old text\n") << "the backup is the file renamed away";
      if (auto kept = brokerItem("root", backup)) {
        EXPECT_NE(idOf("root", backup), id);
        EXPECT_EQ(kept->sha256, driveHash("old text\n"));
      }
    }
    EXPECT_EQ(session_->status().pending, 0);
  }
}

// A rename to any other name followed by a new file under the old one is two items, as always:
// the renamed file keeps its identity under its new name. A backup stays on this device, and the
// broker's item goes; where that deletion was sent before the new file came, or is on its way
// when it comes, the new file is a new item.
TEST_F(daemon_session_writes, ARenameThatIsNoEditorsSaveLeavesTheNewFileANewItem) {
  struct Case {
    const char* name;
    const char* renamed;
    enum { kAtOnce, kAfterItWasSent, kWhileItIsSent } when;
  };
  const Case cases[] = {
      {"plain.txt", "other.txt", Case::kAtOnce},
      {"sent.txt", "sent.txt~", Case::kAfterItWasSent},
      {"deleting.txt", "deleting.txt~", Case::kWhileItIsSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t old = saved(c.name, "old text\n");
    const std::string id = idOf("root", c.name);
    ASSERT_FALSE(id.empty());
    const int moves = proxy_->count("/move");
    const int deletions = proxy_->deletions();
    const bool backup = c.when != Case::kAtOnce;
    if (c.when == Case::kWhileItIsSent) proxy_->holdDeletions(true);
    ASSERT_EQ(rename(c.name, c.renamed), 0);
    if (c.when == Case::kAfterItWasSent) {
      ASSERT_TRUE(stabilised());
    }
    if (c.when == Case::kWhileItIsSent) {
      ASSERT_TRUE(eventually([&] { return proxy_->deletions() == deletions + 1; }));
    }
    auto [fresh, fd] = create(c.name);
    ASSERT_GE(fd, 0);
    write(fresh, fd, "new text\n", 0);
    close(fresh, fd);
    proxy_->holdDeletions(false);
    ASSERT_TRUE(stabilised());

    EXPECT_NE(idOf("root", c.name), id);
    expectOnTheBroker(c.name, "new text\n");
    EXPECT_EQ(read(old), "old text\n");
    if (backup) {
      EXPECT_FALSE(brokerNames("root").contains(c.renamed)) << "a backup stays on this device";
      EXPECT_FALSE(broker_->item(id)) << "the broker's item went";
      EXPECT_EQ(proxy_->deletions(), deletions + 1);
    } else {
      EXPECT_EQ(idOf("root", c.renamed), id);
      expectOnTheBroker(c.renamed, "old text\n");
      EXPECT_EQ(proxy_->count("/move"), moves + 1);
    }
    EXPECT_EQ(session_->status().pending, 0);
  }
}

// A save of exactly the bytes the broker holds sends nothing and leaves the item saved; other
// bytes of the same size are sent.
TEST_F(daemon_session_writes, ASaveOfTheBytesTheBrokerHoldsSendsNothing) {
  const std::uint64_t a = lookup("a.txt");
  EXPECT_EQ(read(a), "alpha\n");
  const int saves = proxy_->count("/save");
  writeFile(a, "alpha\n");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->count("/save"), saves);
  EXPECT_EQ(session_->status().pending, 0);
  EXPECT_EQ(read(a), "alpha\n");

  writeFile(a, "alpha!");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->count("/save"), saves + 1);
  expectOnTheBroker("a.txt", "alpha!");

  // The same bytes again after they were saved from here: the broker's hash is the answer's.
  writeFile(a, "alpha!");
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(proxy_->count("/save"), saves + 1);
  EXPECT_EQ(session_->status().pending, 0);
}

// --- kept on this device while on the way to the broker ---

// What a creation under way makes on the broker is deleted there once its item is kept on this
// device only (a folder marked, a file renamed onto its backup name or moved into a marked folder
// while the creation is held), whether its answer comes or is lost; the item stays here.
TEST_F(daemon_session_writes, WhatACreationUnderWayMadeIsDeletedOnceItsItemIsKeptHere) {
  // Lost answers are looked into at the next round: one every second.
  restart(SessionOptions{.pollInterval = std::chrono::seconds(1), .mount = false});
  const std::uint64_t kept = keptFolder("kept");
  ASSERT_NE(kept, 0u);
  enum class Keep { kMarked, kBackupName, kIntoKeptFolder };
  struct Case {
    const char* what;
    Keep keep;
    bool answerLost;
  };
  const Case cases[] = {
      {"a folder marked", Keep::kMarked, false},
      {"a file renamed onto its backup name", Keep::kBackupName, false},
      {"a file renamed onto its backup name, the creation's answer lost", Keep::kBackupName, true},
      {"a file moved into a marked folder", Keep::kIntoKeptFolder, false},
      {"a file moved into a marked folder, the creation's answer lost", Keep::kIntoKeptFolder, true},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string name = "new" + std::to_string(++n);
    const std::string bytes = "the bytes of " + name;
    const int creations = proxy_->count("/create");
    proxy_->holdWrites(true);
    std::uint64_t inode = 0;
    if (each.keep == Keep::kMarked) {
      inode = madeFolder(name);
    } else {
      auto [file, fd] = create(name);
      ASSERT_GE(fd, 0);
      write(file, fd, bytes, 0);
      close(file, fd);
      inode = file;
    }
    ASSERT_NE(inode, 0u);
    ASSERT_TRUE(eventually([&] { return proxy_->count("/create") == creations + 1; }));
    std::string here = name;
    std::uint64_t folder = kRootInode;
    switch (each.keep) {
      case Keep::kMarked:
        ASSERT_EQ(markKeptHere(inode), 0);
        break;
      case Keep::kBackupName:
        here = name + "~";
        ASSERT_EQ(rename(name, here), 0);
        break;
      case Keep::kIntoKeptFolder:
        folder = kept;
        ASSERT_EQ(rename(kRootInode, name, kept, name), 0);
        break;
    }
    releaseWrites(each.answerLost);

    ASSERT_TRUE(stabilised());
    EXPECT_FALSE(brokerNames("root").contains(name)) << "what the creation made is still there";
    EXPECT_EQ(lookup(here, folder), inode);
    if (each.keep != Keep::kMarked) {
      EXPECT_EQ(read(inode), bytes);
    }
  }
  EXPECT_EQ(brokerNames("root"), seededNames_);
}

// A file of the broker's moved into a marked folder while its save or rename is on its way is
// deleted there, whether the answer comes or is lost; it stays here with what was written.
TEST_F(daemon_session_writes, AFileMovedIntoAKeptFolderWhileItsSaveOrRenameIsOnItsWayIsDeletedThere) {
  restart(SessionOptions{.pollInterval = std::chrono::seconds(1), .mount = false});
  const std::uint64_t kept = keptFolder("kept");
  ASSERT_NE(kept, 0u);
  struct Case {
    const char* what;
    bool save;  // or a rename
    bool answerLost;
  };
  const Case cases[] = {
      {"a save on its way", true, false},
      {"a save whose answer is lost", true, true},
      {"a rename on its way", false, false},
      {"a rename whose answer is lost", false, true},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string name = "file" + std::to_string(++n);
    const std::uint64_t inode = saved(name, "first");
    ASSERT_NE(inode, 0u);
    const std::string id = idOf("root", name);
    ASSERT_FALSE(id.empty());
    std::string moving = name;
    if (each.save) {
      writeWithSaveHeld(inode, "second");
    } else {
      const int moves = proxy_->count("/move");
      proxy_->holdMoves(true);
      moving = name + ".renamed";
      ASSERT_EQ(rename(name, moving), 0);
      ASSERT_TRUE(eventually([&] { return proxy_->count("/move") == moves + 1; }));
    }
    ASSERT_EQ(rename(kRootInode, moving, kept, moving), 0);
    releaseWrites(each.answerLost);

    ASSERT_TRUE(stabilised());
    EXPECT_FALSE(broker_->item(id)) << "still on the broker";
    EXPECT_EQ(read(lookup(moving, kept)), each.save ? "second" : "first");
  }
  EXPECT_EQ(brokerNames("root"), seededNames_);
}

}  // namespace
}  // namespace korvane::daemon
