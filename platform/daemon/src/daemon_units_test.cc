// The daemon's pieces that decide on their own: the errno table, names from the broker, and the
// replica's bookkeeping (stable inodes, collisions, changes, content versions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "errno_map.h"
#include "file_names.h"
#include "log.h"
#include "korvane/testing/process.h"
#include "replica.h"
#include "trash_info.h"

namespace korvane::daemon {
namespace {

// Errors of several domains go through one errnoFor, so that a failed file operation gives the
// same errno wherever the error arose. The table checks the mapping row by row; the checks after
// it sort out which errors concern the whole domain rather than one item.
TEST(daemon_errno_map, OneTableForEveryError) {
  struct Case {
    Error error;
    int expected;
  };
  // A POSIX error hands back its own code (ENOTDIR stays ENOTDIR, EMFILE survives the trip through
  // errorFromErrno), but -5 is no errno and becomes EIO, as does a domain the table does not know.
  // Several errors may share an errno: a missing item is ENOENT from either error domain that
  // reports it.
  const Case cases[] = {
      {Error::fileProvider(fp::kNoSuchItem), ENOENT},
      {Error::fileProvider(fp::kServerUnreachable), EHOSTUNREACH},
      {Error::fileProvider(fp::kNotAuthenticated), EACCES},
      {Error::fileProvider(fp::kCannotSynchronize), EIO},
      {Error::cocoa(cocoa::kFileWriteNoPermission), EACCES},
      {Error::cocoa(cocoa::kFileReadNoPermission), EACCES},
      {Error::cocoa(cocoa::kFileWriteOutOfSpace), ENOSPC},
      {Error::cocoa(cocoa::kUserCancelled), EINTR},
      {Error::cocoa(cocoa::kFileReadNoSuchFile), ENOENT},
      {Error::cocoa(cocoa::kFileWriteFileExists), EEXIST},
      {Error::taskCancelled(), EINTR},
      {errorFromErrno(EMFILE, FileOperation::kRead), EMFILE},
      {Error(kPOSIXErrorDomain, ENOTDIR), ENOTDIR},
      {Error(kPOSIXErrorDomain, -5), EIO},
      {Error(kURLErrorDomain, url::kTimedOut), ETIMEDOUT},
      {Error("SomethingElse", 7), EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.describe());
    EXPECT_EQ(errnoFor(c.error), c.expected);
  }
  // An unreachable server or a missing sign-in affects the domain as a whole, a missing item just
  // that item. The test goes by the error's own domain and code: a URL error for a host that
  // cannot be connected to does not count, although it is close in meaning to kServerUnreachable.
  EXPECT_TRUE(isDomainErrorState(Error::fileProvider(fp::kServerUnreachable)));
  EXPECT_TRUE(isDomainErrorState(Error::fileProvider(fp::kNotAuthenticated)));
  EXPECT_FALSE(isDomainErrorState(Error::fileProvider(fp::kNoSuchItem)));
  EXPECT_FALSE(isDomainErrorState(Error(kURLErrorDomain, url::kCannotConnectToHost)));
}

// Sends one message per row to a temporary file set as the log's sink, then reads the file back
// byte for byte. The comparison is exact, so a lost tail, a doubled newline or a missing prefix
// fails it.
TEST(daemon_log, EachEventIsOneWholeLineWithItsLevelForTheJournal) {
  struct Case {
    bool journal;
    log::Level level;
    std::string text, line;
  };
  const std::string longText(5000, 'x');  // past the formatting buffer
  // With the journal prefix on, a line starts with its syslog priority in angle brackets, 3 for an
  // error and 5 for a notice; with it off the line starts at the program's name. A text that
  // already ends in a newline must not gain a second one, which would show up as an empty event.
  const std::vector<Case> cases = {
      {false, log::Level::kWarning, "domain d: sending failed", "korvane-fileproviderd: domain d: sending failed\n"},
      {true, log::Level::kError, "disk full", "<3>korvane-fileproviderd: disk full\n"},
      {true, log::Level::kNotice, "mounted\n", "<5>korvane-fileproviderd: mounted\n"},  // its own newline kept once
      {false, log::Level::kInfo, longText, "korvane-fileproviderd: " + longText + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    log::setSink(sink);
    log::setJournalPrefix(c.journal);
    // The level is chosen by the function called, so the row's level has to be turned into a call.
    // The text goes through "%s" so that a percent sign in it would not be read as a format.
    switch (c.level) {
      case log::Level::kError: log::error("%s", c.text.c_str()); break;
      case log::Level::kWarning: log::warning("%s", c.text.c_str()); break;
      case log::Level::kNotice: log::notice("%s", c.text.c_str()); break;
      case log::Level::kInfo: log::info("%s", c.text.c_str()); break;
    }
    // The log has to let go of the file before it is closed below, or a later event would be
    // written to a closed stream.
    log::setSink(nullptr);
    std::rewind(sink);
    std::string written;
    // The character is kept in an int because EOF has to stay distinct from the byte 0xFF; it is
    // narrowed to char once it is known to be a byte.
    for (int ch; (ch = std::fgetc(sink)) != EOF;) written += static_cast<char>(ch);
    std::fclose(sink);
    EXPECT_EQ(written, c.line);
  }
  // The prefix setting belongs to the log, not to this test, and would otherwise carry over into
  // tests that run later in the same process.
  log::setJournalPrefix(false);
}

// A broker may use names that a Linux folder cannot hold. Each row is checked for three things:
// the shown name is usable, a second call gives the same one, and, where the row states it, the
// exact text.
TEST(daemon_file_names, EveryBrokerNameBecomesOneSafeStableName) {
  // 300 bytes is past the 255 that Linux file systems commonly allow for one name, so this name
  // and the next must be shortened.
  const std::string longName(300, 'x');
  std::string longUtf8;
  while (longUtf8.size() < 300) longUtf8 += "\xC3\xA4";  // "ä", two bytes each
  struct Case {
    std::string name;
    std::string expected;  // empty: only the general rules are checked
  };
  // Bytes a name cannot hold are written as % and two hex digits: "/" is 0x2F, hence "a%2Fb". Dots
  // are escaped where they are the whole name, as "." and ".." mean folders; in "../../etc/passwd"
  // escaping the slashes is enough to leave one plain name. The row with the zero byte passes its
  // length, 3 + 1 + 4 = 8, because a string built from the bare literal would end at "nul".
  const Case cases[] = {
      {"Bericht.docx", "Bericht.docx"},
      {"a/b", "a%2Fb"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"", "%"},
      {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
      {longName, ""},
      {longUtf8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const std::string shown = shownName(c.name, "id-1");
    EXPECT_TRUE(isUsableName(shown)) << shown;
    // The name has to follow from the broker's name and the identifier alone; if it varied between
    // calls, a path that a program had just read from a folder could stop working.
    EXPECT_EQ(shownName(c.name, "id-1"), shown) << "stable";
    if (!c.expected.empty()) {
      EXPECT_EQ(shown, c.expected);
    }
  }
  // Long names are cut on a character boundary and stay apart by item.
  const std::string cut = shownName(longUtf8, "id-1");
  EXPECT_LE(cut.size(), kMaximumNameBytes);
  EXPECT_NE(cut, shownName(longUtf8, "id-2"));
  // The tag starts at "~" and each character before it takes two bytes, so a whole number of
  // characters puts the tag at an even offset. A missing tag fails here as well: find then gives
  // npos, the largest size_t, which is odd.
  EXPECT_EQ(cut.find('~') % 2, 0u) << "no half character before the tag";
  // A sibling's name keeps the extension and tells items apart.
  const std::string other = disambiguatedName("Bericht.docx", "id-2", 0);
  EXPECT_TRUE(other.starts_with("Bericht (")) << other;
  EXPECT_TRUE(other.ends_with(").docx")) << other;
  EXPECT_NE(other, disambiguatedName("Bericht.docx", "id-3", 0));
  // A name that already fills 255 bytes has no room for the added part, so the stem has to be
  // shortened to keep the result usable.
  EXPECT_TRUE(isUsableName(disambiguatedName(longName.substr(0, 255), "id-2", 4)));

  // The local side of a conflict: the time before the extension, within the name limit.
  const std::string conflict = conflictName("Bericht.docx", 0);
  EXPECT_TRUE(conflict.starts_with("Bericht (Konflikt ")) << conflict;
  EXPECT_TRUE(conflict.ends_with(").docx")) << conflict;
  // Just the length of the time is checked, not its digits: the pattern stands for any date and
  // time written in that form.
  EXPECT_EQ(conflict.size(), std::string("Bericht (Konflikt YYYY-MM-DD HH.MM).docx").size());
  // The leading dot of ".hidden" starts the name and is not the start of an extension, so the
  // added part follows the whole name. Put before the dot it would turn a hidden file into a
  // visible one.
  EXPECT_TRUE(conflictName(".hidden", 0).starts_with(".hidden (Konflikt "));
  EXPECT_TRUE(isUsableName(conflictName(longName.substr(0, 255), 0)));
}

// A file as the broker would describe it. The defaults matter to the tests: size 3 is what the
// sums of materialised bytes are built from, "r1" is the content version that a change to "r2"
// makes stale, and "m1" is the metadata version.
RemoteItem file(std::string id, std::string parent, std::string name, std::string revision = "r1",
                std::int64_t size = 3) {
  RemoteItem item;
  item.identifier = std::move(id);
  item.parentIdentifier = std::move(parent);
  item.filename = std::move(name);
  item.size = size;
  item.version = ItemVersion{std::move(revision), "m1"};
  item.capabilities = capability::kAllowsReading;
  item.contentType = "public.plain-text";
  return item;
}

// Built as a file of size 0 and then turned into a folder; the flag and the content type are set
// together so that the two agree.
RemoteItem folder(std::string id, std::string parent, std::string name) {
  RemoteItem item = file(std::move(id), std::move(parent), std::move(name), "f", 0);
  item.folder = true;
  item.contentType = std::string(kFolderType);
  return item;
}

// The root as the broker's items name it in their parent field. Calls on the replica name the same
// folder by kRootInode instead, so the tests use both.
const std::string kRoot = kRootContainerItemIdentifier.value;

// Gives each test a replica over a database in a scratch folder of its own. reopen() plays a
// restart of the daemon: the object goes and a new one reads the same file, so whatever a test
// still finds afterwards was really stored. Tests therefore hold on to inodes and identifiers, not
// to rows, across it.
class daemon_replica : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen(const std::string& bootId = {}) {
    // The old replica is closed before the file is opened again; otherwise two of them would be
    // open on one database and the test would not show what a restart leaves. A different bootId
    // makes the reopening look like a restart of the machine.
    replica_.reset();
    auto opened = Replica::open(scratch_.path() / "replica.sqlite3", bootId);
    ASSERT_TRUE(opened) << opened.error().describe();
    replica_ = std::move(*opened);
  }
  // Looks the row up anew at each call. An inode that is needed after its item has gone, or is to
  // be compared later, has to be saved in a variable beforehand.
  std::uint64_t inodeOf(const std::string& id) { return replica_->itemWithIdentifier(id).value().inode; }

  // Declared before replica_ and so destroyed after it: the database is closed before its folder
  // goes.
  korvane::testing::ScratchFolder scratch_;
  std::unique_ptr<Replica> replica_;
};

TEST(daemon_trash_info, InfoFilesAreReadAsTheTrashLayoutWritesThem) {
  // The path is held as the info file writes it, already escaped: the text below repeats "%20" and
  // does not escape its percent sign again.
  const TrashPlace place{"docs/a%20b.txt", "2026-12-16T14:03:00"};
  EXPECT_EQ(trashInfoText(place), "[Trash Info]\nPath=docs/a%20b.txt\nDeletionDate=2026-12-16T14:03:00\n");
  EXPECT_EQ(parseTrashInfo(trashInfoText(place)), place);
  // An info file counts if its [Trash Info] group has both a path that is not empty and a date in
  // the expected form; otherwise the result is nullopt, not a half-filled place. Reading is more
  // lenient than writing: comments, CRLF line ends, spaces around "=", other groups and a missing
  // last newline are accepted. Of two paths the first counts, so "Path=a" followed by "Path=b"
  // gives "a", and a fraction and zone in the date are kept as written.
  const std::pair<const char*, std::optional<TrashPlace>> cases[] = {
      {"", std::nullopt},
      {"[Trash Info]\n", std::nullopt},
      {"Path=a\nDeletionDate=2026-12-16T14:03:00\n", std::nullopt},  // outside the group
      {"[Trash Info]\nPath=\nDeletionDate=2026-12-16T14:03:00\n", std::nullopt},
      {"[Trash Info]\nPath=a\nDeletionDate=yesterday\n", std::nullopt},
      {"[Trash Info]\nPath=a\n", std::nullopt},
      {"# made by hand\r\n[Trash Info]\r\nPath = a\r\nDeletionDate=2026-12-16T14:03:00\r\n",
       TrashPlace{"a", "2026-12-16T14:03:00"}},
      {"[Other]\nPath=x\n[Trash Info]\nPath=a\nPath=b\nDeletionDate=2026-12-16T14:03:00.5+01:00",
       TrashPlace{"a", "2026-12-16T14:03:00.5+01:00"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseTrashInfo(text), expected) << text;

  // Slashes stay, as they separate the folders of the path, while characters with a meaning in a
  // URI are escaped: in "100%/x#y?z", "%" becomes %25, "#" becomes %23 and "?" becomes %3F.
  EXPECT_EQ(escapeTrashPath("docs/a b.txt"), "docs/a%20b.txt");
  EXPECT_EQ(escapeTrashPath("100%/x#y?z"), "100%25/x%23y%3Fz");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "be" of "ber" would become part of the second escape.
  EXPECT_EQ(escapeTrashPath("\xC3\xBC" "ber"), "%C3%BCber");
  // 19 is the length of YYYY-MM-DDTHH:MM:SS. The digits are left unchecked here.
  EXPECT_EQ(trashDate(0).size(), 19u);
}

TEST_F(daemon_replica, InodesAndNamesSurviveARestartAndCollisionsStayVisible) {
  // "a" and "b" have one name and "c" has a slash in its name, so two of the four items cannot be
  // shown as the broker names them.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "same.txt"), file("b", kRoot, "same.txt"),
                                                  file("c", kRoot, "x/y"), folder("d", kRoot, "docs")}));
  const auto children = replica_->children(kRootInode);
  ASSERT_EQ(children.size(), 4u);
  std::set<std::string> names;
  for (const auto& child : children) names.insert(child.name);
  EXPECT_EQ(names.size(), 4u) << "no entry hides another";
  EXPECT_TRUE(names.contains("same.txt"));
  EXPECT_TRUE(names.contains("x%2Fy"));
  EXPECT_EQ(replica_->item(kRootInode)->listed, true);
  const auto a = inodeOf("a");
  const auto b = inodeOf("b");
  // The replica made up this name to keep "b" apart from "a". It is saved to show that the restart
  // keeps it and does not make up another or swap the two files' names.
  const std::string bName = replica_->item(b)->name;

  reopen();
  EXPECT_EQ(inodeOf("a"), a);
  EXPECT_EQ(inodeOf("b"), b);
  EXPECT_EQ(replica_->item(b)->name, bName);
  EXPECT_EQ(replica_->child(kRootInode, "same.txt")->remote.identifier, "a");
  // Listing the root makes "docs" known but says nothing of what is in it; `listed` tells an
  // unread folder from an empty one.
  EXPECT_FALSE(replica_->item(inodeOf("d"))->listed);
  EXPECT_EQ(replica_->relativePath(inodeOf("c")), std::filesystem::path("x%2Fy"));

  // A listing that no longer has "a" removes it; its inode is never given to another item.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("b", kRoot, "same.txt"), file("e", kRoot, "e.txt")}));
  EXPECT_FALSE(replica_->item(a));
  // Whoever still holds the old number would otherwise reach e.txt while meaning a.txt.
  EXPECT_NE(inodeOf("e"), a);
}

TEST_F(daemon_replica, ChangesMoveRenameDeleteAndDropStaleContent) {
  // The tree is built from the top down, docs/b.txt and docs/sub/c.txt, because each listing needs
  // the inode of the folder it is for, which exists once the parent has been listed.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {folder("d", kRoot, "docs"), file("a", kRoot, "a.txt")}));
  const auto docs = inodeOf("d");
  ASSERT_TRUE(replica_->applyListing(docs, {file("b", "d", "b.txt"), folder("s", "d", "sub")}));
  ASSERT_TRUE(replica_->applyListing(inodeOf("s"), {file("c", "s", "c.txt")}));
  const auto a = inodeOf("a");
  const auto c = inodeOf("c");
  ASSERT_TRUE(replica_->setMaterialised(a, file("a", kRoot, "a.txt")));
  ASSERT_TRUE(replica_->setMaterialised(c, file("c", "s", "c.txt")));
  // Two files of 3 bytes each are held locally, a.txt and c.txt.
  EXPECT_EQ(replica_->materialisedBytes(), 6);

  // a: new content and moved into docs; s: deleted with c; n: new in root; u: below a folder
  // that was never listed, so not kept.
  auto touched = replica_->applyChanges(
      {file("a", "d", "renamed.txt", "r2", 5), file("n", kRoot, "n.txt"), file("u", "elsewhere", "u.txt")}, {"s"},
      "anchor-2");
  ASSERT_TRUE(touched) << touched.error().describe();
  EXPECT_EQ(replica_->anchor(), "anchor-2");
  const auto moved = replica_->item(a);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent, docs);
  EXPECT_EQ(moved->name, "renamed.txt");
  EXPECT_EQ(moved->remote.size, 5);
  // The content version went from "r1" to "r2", so the bytes held are those of an older file. Had
  // a.txt merely been moved, its content version would still match.
  EXPECT_FALSE(moved->materialisedVersion) << "the content changed";
  EXPECT_FALSE(replica_->item(c));
  EXPECT_FALSE(replica_->itemWithIdentifier("s"));
  EXPECT_TRUE(replica_->itemWithIdentifier("n"));
  EXPECT_FALSE(replica_->itemWithIdentifier("u"));
  EXPECT_EQ(replica_->materialisedBytes(), 0);
  // Copied into sets so that the order of the lists, and an inode or entry named twice, make no
  // difference. The dropped content includes c, though the change named just its folder "s":
  // whoever removes the local bytes has to be told of descendants too.
  const std::set<std::uint64_t> dropped(touched->droppedContent.begin(), touched->droppedContent.end());
  EXPECT_EQ(dropped, (std::set<std::uint64_t>{a, c}));
  // An entry is a folder's inode and a name in it. A move touches two of them, the place left and
  // the place taken, since both folders look different afterwards.
  const std::set<std::pair<std::uint64_t, std::string>> entries(touched->entries.begin(), touched->entries.end());
  EXPECT_TRUE(entries.contains({kRootInode, "a.txt"}));
  EXPECT_TRUE(entries.contains({docs, "renamed.txt"}));
  EXPECT_TRUE(entries.contains({docs, "sub"}));
  EXPECT_TRUE(entries.contains({kRootInode, "n.txt"}));

  // The whole account listed afresh: what is missing goes, a folder's descendants with it.
  ASSERT_TRUE(replica_->applyFullListing({folder("d", kRoot, "docs"), file("b", "d", "b.txt")}, "anchor-3"));
  EXPECT_FALSE(replica_->itemWithIdentifier("n"));
  EXPECT_FALSE(replica_->itemWithIdentifier("a"));
  EXPECT_TRUE(replica_->itemWithIdentifier("b"));
  EXPECT_EQ(replica_->anchor(), "anchor-3");
  // docs, b.txt and the root itself, which has a row of its own.
  EXPECT_EQ(replica_->itemCount(), 3);
}

// Local work survives a restart, and what the broker reports meanwhile never overwrites it.
TEST_F(daemon_replica, PendingWorkIsKeptAgainstTheBrokersViewAndAcrossARestart) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt"), file("b", kRoot, "b.txt"),
                                                  file("g", kRoot, "gone.txt")}));
  const auto a = inodeOf("a");
  const auto b = inodeOf("b");
  auto created = replica_->createLocal(kRootInode, "new.txt", false);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_TRUE(isLocalIdentifier(created->remote.identifier));
  // Files and folders share one set of names, so a folder cannot take the name of the file just
  // made either.
  EXPECT_FALSE(replica_->createLocal(kRootInode, "new.txt", true)) << "the name is taken";
  ASSERT_TRUE(replica_->markContentChanged(a));
  ASSERT_TRUE(replica_->renameLocal(b, kRootInode, "b2.txt"));
  ASSERT_TRUE(replica_->removeLocal(inodeOf("g")));
  // Created and removed before it was ever sent: leaves nothing to send.
  auto scratch = replica_->createLocal(kRootInode, "scratch.tmp", false);
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(replica_->removeLocal(scratch->inode));

  reopen();
  const auto operations = replica_->pendingOperations();
  // Five items were touched, but scratch.tmp cancelled itself out. The others come back in the
  // order in which the work was done: the creation, a's content, b's move and g's deletion.
  ASSERT_EQ(operations.size(), 4u);
  EXPECT_EQ(operations[0].kinds, pending::kCreate | pending::kContent);
  EXPECT_EQ(operations[1].inode, a);
  EXPECT_EQ(operations[1].kinds, pending::kContent);
  EXPECT_EQ(operations[2].kinds, pending::kMove);
  EXPECT_EQ(operations[3].kinds, pending::kDelete);
  // The row of "g" is gone, so its deletion has to carry what is needed to send it: the
  // identifier, and in `base` the version the file had when it was removed here.
  EXPECT_EQ(operations[3].identifier, "g");
  EXPECT_EQ(operations[3].base.contentVersion, "r1");

  // The broker still shows the old state: nothing local is undone, nothing deleted comes back.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt", "r9"), file("b", kRoot, "b.txt"),
                                                  file("g", kRoot, "gone.txt")}));
  // "r9" is not taken over: a's own change was made on "r1", and recording the newer version now
  // would make it look as if the change had been made on that one.
  EXPECT_EQ(replica_->item(a)->remote.version.contentVersion, "r1");
  EXPECT_EQ(replica_->item(b)->name, "b2.txt");
  EXPECT_FALSE(replica_->itemWithIdentifier("g"));
  EXPECT_TRUE(replica_->item(created->inode)) << "a local item is not in the broker's listing";

  // The broker's answer to the creation: the item takes its identifier and is clean.
  RemoteItem answer = file("n", kRoot, "new.txt", "r1", 0);
  ASSERT_TRUE(replica_->finishSent(created->inode, pending::kCreate | pending::kContent, operations[0].generation,
                                   created->remote.identifier, answer, true));
  // The inode stays and the identifier changes from the local one to the broker's, so programs
  // that have the new file open notice nothing.
  EXPECT_EQ(replica_->item(created->inode)->remote.identifier, "n");
  EXPECT_FALSE(replica_->pendingFor(created->inode));
  // An answer to a record that changed meanwhile leaves the newer change pending.
  ASSERT_TRUE(replica_->markContentChanged(b));
  // The generation is the one read before markContentChanged(b), as a worker would hold it whose
  // send was already on its way. The record has moved on since, so it stays whole, the move
  // included, rather than losing a change that was not part of that send.
  ASSERT_TRUE(replica_->finishSent(b, pending::kMove, operations[2].generation, "b",
                                   file("b", kRoot, "b2.txt", "r2"), false));
  ASSERT_TRUE(replica_->pendingFor(b));
  EXPECT_EQ(replica_->pendingFor(b)->kinds, pending::kMove | pending::kContent);
  // The content of a, the work on b and the deletion of g; the creation is finished.
  EXPECT_EQ(replica_->pendingCount().value(), 3);
}

TEST_F(daemon_replica, AFileRenamedOverAnotherTakesOverItsIdentity) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt", "ra"), file("b", kRoot, "b.txt", "rb"),
                                                  file("c", kRoot, "c.txt", "rc")}));
  const auto a = inodeOf("a");
  auto temp = replica_->createLocal(kRootInode, ".a.txt.tmp", false);
  ASSERT_TRUE(temp);
  // This is how many editors save: they write a temporary file and rename it over the old one. The
  // row of the temporary file stays with its inode and takes the identifier "a", while the old row
  // goes. The creation still pending for it thereby becomes new content for "a", so the broker
  // keeps the file and its history instead of seeing a deletion and a new file.
  ASSERT_TRUE(replica_->renameLocal(temp->inode, kRootInode, "a.txt", true));
  EXPECT_FALSE(replica_->item(a));
  auto saved = replica_->item(temp->inode);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->remote.identifier, "a");
  EXPECT_EQ(saved->name, "a.txt");
  auto record = replica_->pendingFor(temp->inode);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kinds, pending::kContent) << "a save of the old item, no creation";
  EXPECT_EQ(record->identifier, "a");

  // A broker file moved over another: that one keeps its identity, the moved one is deleted. A
  // save of the moved one whose answer never came goes with that deletion, which may find it on
  // the broker.
  SentAttempt lostSave;
  lostSave.base = "rb";
  lostSave.size = 9;
  // beginAttempt puts the save on record before it is sent. It is settled with a hash here and
  // finishSent is not called, which is the state left behind when the answer gets lost.
  auto attempt = replica_->beginAttempt(inodeOf("b"), lostSave);
  ASSERT_TRUE(attempt) << attempt.error().describe();
  ASSERT_TRUE(replica_->settleAttempt(attempt->id, std::string("hash of the lost save")));
  ASSERT_TRUE(replica_->renameLocal(inodeOf("b"), kRootInode, "c.txt", true));
  EXPECT_EQ(replica_->child(kRootInode, "c.txt")->remote.identifier, "c");
  // In order: the save of "a" from above, the deletion of "b" and the new content of "c". One
  // rename made the last two, since b's bytes now belong to "c" and the broker's "b" has no place
  // left here.
  const auto operations = replica_->pendingOperations();
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(operations[1].kinds, pending::kDelete);
  EXPECT_EQ(operations[1].identifier, "b");
  EXPECT_EQ(operations[1].base.contentVersion, "rb");
  // The deletion has a key of its own, and the attempt has moved to it from the row it was begun
  // on. That row is now "c", where a lost save of "b" would be misleading.
  const auto withDeletion = replica_->attempts(operations[1].inode);
  ASSERT_EQ(withDeletion.size(), 1u);
  EXPECT_EQ(withDeletion[0].second.sha256, "hash of the lost save");
  EXPECT_TRUE(replica_->attempts(inodeOf("c")).empty()) << "the row that took over has none of them";
  EXPECT_EQ(operations[2].identifier, "c");
  EXPECT_EQ(operations[2].kinds, pending::kContent);

  // Without taking over, the replaced item is deleted.
  ASSERT_TRUE(replica_->renameLocal(temp->inode, kRootInode, "c.txt", false));
  EXPECT_EQ(replica_->child(kRootInode, "c.txt")->remote.identifier, "a");
}

TEST_F(daemon_replica, ACreationAnsweredAfterItsFileTookOverAnotherLeavesItsBytesToSend) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt", "ra")}));
  auto plain = replica_->createLocal(kRootInode, "new.txt", false);
  auto temp = replica_->createLocal(kRootInode, ".a.txt.tmp", false);
  ASSERT_TRUE(plain && temp);
  // The simple case for comparison: nothing happened to new.txt while its creation was sent, so
  // the answer settles both the creation and the content.
  auto finished = replica_->finishSent(plain->inode, pending::kCreate | pending::kContent, 0, plain->remote.identifier,
                                       file("n", kRoot, "new.txt", "rn", 5), true, {});
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->contentTaken) << "the answer is the file's content now";
  EXPECT_EQ(replica_->item(plain->inode)->remote.size, 5);

  // The editor's temporary file replaces a.txt while its creation is under way, and the change
  // feed shows what that creation made before its answer comes.
  ASSERT_TRUE(replica_->renameLocal(temp->inode, kRootInode, "a.txt", true));
  ASSERT_TRUE(replica_->applyChanges({file("t", kRoot, ".a.txt.tmp", "rt", 7)}, {}, "anchor-1"));
  ASSERT_TRUE(replica_->child(kRootInode, ".a.txt.tmp"));
  // The answer is matched by the local identifier under which the creation was sent. The row has
  // since become "a", so the item "t" is not its own: the row must not turn into "t", and the
  // bytes that went to "t" do not count as sent for a.txt.
  finished = replica_->finishSent(temp->inode, pending::kCreate | pending::kContent, 0, temp->remote.identifier,
                                  file("t", kRoot, ".a.txt.tmp", "rt", 7), true, {});
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->contentTaken) << "the bytes are still to be sent, as the new content of a.txt";
  auto record = replica_->pendingFor(temp->inode);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kinds, pending::kContent);
  EXPECT_EQ(record->identifier, "a");
  const auto operations = replica_->pendingOperations();
  EXPECT_TRUE(std::ranges::any_of(operations, [](const PendingOperation& each) {
    return each.kinds == pending::kDelete && each.identifier == "t";
  })) << "what the creation made is deleted";
  EXPECT_FALSE(replica_->child(kRootInode, ".a.txt.tmp")) << "and is not shown while that deletion is on its way";

  // The same for a file removed while its creation was under way.
  auto gone = replica_->createLocal(kRootInode, "gone.txt", false);
  ASSERT_TRUE(gone);
  // The creation is already on its way, so removing the file here cannot stop the broker from
  // making it. The deletion of what it makes can be recorded once the answer tells its identifier,
  // "g".
  ASSERT_TRUE(replica_->removeLocal(gone->inode));
  ASSERT_TRUE(replica_->applyChanges({file("g", kRoot, "gone.txt", "rg", 2)}, {}, "anchor-2"));
  ASSERT_TRUE(replica_->finishSent(gone->inode, pending::kCreate | pending::kContent, 0, gone->remote.identifier,
                                   file("g", kRoot, "gone.txt", "rg", 2), true, {}));
  EXPECT_FALSE(replica_->child(kRootInode, "gone.txt"));
  EXPECT_TRUE(std::ranges::any_of(replica_->pendingOperations(), [](const PendingOperation& each) {
    return each.kinds == pending::kDelete && each.identifier == "g";
  }));
}

TEST_F(daemon_replica, ADeletionFinishedTwiceLeavesTheNextOneOnRecord) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("b", kRoot, "b.txt", "rb"), file("c", kRoot, "c.txt", "rc"),
                                                  file("d", kRoot, "d.txt", "rd")}));
  // Gives a copy of the pending deletion of one item, or nullopt. The copy keeps the state in
  // which a worker read the record, even after that record has been dropped or replaced.
  auto deletionOf = [&](const std::string& id) -> std::optional<PendingOperation> {
    for (auto& each : replica_->pendingOperations()) {
      if (each.kinds == pending::kDelete && each.identifier == id) return each;
    }
    return std::nullopt;
  };
  // b.txt moved over c.txt: b is deleted on the broker. A worker carries the deletion out while
  // another has read the list with it still on it.
  ASSERT_TRUE(replica_->renameLocal(inodeOf("b"), kRootInode, "c.txt", true));
  const auto first = deletionOf("b");
  ASSERT_TRUE(first);
  ASSERT_TRUE(replica_->dropPending(*first, pending::kDelete));
  EXPECT_FALSE(deletionOf("b"));

  // The next deletion takes the key that is free again; the late worker's answer for b must not
  // take its record.
  ASSERT_TRUE(replica_->renameLocal(inodeOf("d"), kRootInode, "c.txt", true));
  const auto next = deletionOf("d");
  ASSERT_TRUE(next);
  // Makes sure the test meets the case it is about: the two deletions really share a key, so the
  // key alone cannot tell them apart.
  EXPECT_EQ(next->inode, first->inode);
  // The late answer succeeds, as what it was to finish is already done, but it leaves a record
  // that is not the one it was read from.
  ASSERT_TRUE(replica_->dropPending(*first, pending::kDelete));
  EXPECT_TRUE(deletionOf("d")) << "d would stay on the broker with nothing left to delete it";
}

TEST_F(daemon_replica, ACreationAnsweredWithAnItemStillToBeDeletedKeepsThatItem) {
  // A folder removed and made again under its name, while the removal waits to be tried again:
  // the broker answers the new creation with the old folder, which must not be deleted after it.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {folder("e1", kRoot, "e")}));
  ASSERT_TRUE(replica_->removeLocal(inodeOf("e1")));
  auto remade = replica_->createLocal(kRootInode, "e", true);
  ASSERT_TRUE(remade);
  auto old = folder("e1", kRoot, "e");
  // The answer names "e1", which is also on record to be deleted. Taking it as the new folder has
  // to cancel that deletion, or the next send would remove the folder that was just made.
  ASSERT_TRUE(replica_->finishSent(remade->inode, pending::kCreate, replica_->pendingFor(remade->inode)->generation,
                                   remade->remote.identifier, old, false, {}));
  EXPECT_EQ(replica_->item(remade->inode)->remote.identifier, "e1");
  EXPECT_TRUE(replica_->pendingOperations().empty()) << "nothing left to send, least of all the deletion of e";
}

TEST_F(daemon_replica, ACreationAnsweredWithAnotherRowsItemLeavesBothAsTheyAre) {
  // d made, sent and then renamed here, its move still to be sent; a new d is made and the broker
  // answers its creation with the first d's item, which is still where the new one is to be.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {}));
  auto first = replica_->createLocal(kRootInode, "d", true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(replica_->finishSent(first->inode, pending::kCreate, replica_->pendingFor(first->inode)->generation,
                                   first->remote.identifier, folder("d1", kRoot, "d"), false, {}));
  ASSERT_TRUE(replica_->renameLocal(first->inode, kRootInode, "moved", false));
  auto second = replica_->createLocal(kRootInode, "d", true);
  ASSERT_TRUE(second);
  // The broker still has "d1" under the name d, because the move to "moved" has not been sent.
  // Giving "d1" to the second row would put one identifier on two rows, so the answer is set aside
  // and the creation stays pending.
  auto answered = replica_->finishSent(second->inode, pending::kCreate, replica_->pendingFor(second->inode)->generation,
                                       second->remote.identifier, folder("d1", kRoot, "d"), false, {});
  ASSERT_TRUE(answered) << answered.error().describe();
  // Not an error but a matter of order: once the first folder's move has gone out, the name is
  // free on the broker and the creation can be tried again.
  EXPECT_EQ(answered->outcome, SentOutcome::kRetryLater);
  EXPECT_EQ(replica_->child(kRootInode, "moved")->remote.identifier, "d1") << "the first d is gone";
  EXPECT_TRUE(isLocalIdentifier(replica_->child(kRootInode, "d")->remote.identifier));
  EXPECT_EQ(replica_->pendingFor(second->inode)->kinds, pending::kCreate) << "the new d is still to be made";
  EXPECT_EQ(replica_->pendingFor(first->inode)->kinds, pending::kMove);
}

TEST_F(daemon_replica, WhatACreationFromHereMadeIsNotShownBesideTheFileThatMadeIt) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {}));
  auto made = replica_->createLocal(kRootInode, "t.txt", false);
  ASSERT_TRUE(made);
  // The parent, name and size of the creation under way are what an item from the change feed can
  // be recognised by while its identifier is still unknown here.
  SentAttempt creation;
  creation.parentIdentifier = kRoot;
  creation.name = "t.txt";
  creation.size = 5;
  auto attempt = replica_->beginAttempt(made->inode, creation);
  ASSERT_TRUE(attempt);

  // The change feed shows the new item before the creation's answer comes: held back, while a
  // file of another size under that name is someone else's and is shown.
  ASSERT_TRUE(replica_->applyChanges({file("t", kRoot, "t.txt", "rt", 5), file("o", kRoot, "other.txt", "ro", 5)}, {},
                                     "anchor-1"));
  EXPECT_EQ(replica_->child(kRootInode, "t.txt")->inode, made->inode) << "no second t.txt";
  // t.txt as made here and other.txt. The latter has the size of the creation under way but
  // another name, so it is not held back.
  EXPECT_EQ(replica_->children(kRootInode).size(), 2u);
  ASSERT_EQ(replica_->heldBack().size(), 1u);
  EXPECT_EQ(replica_->heldBack()[0].identifier, "t");
  ASSERT_TRUE(replica_->finishSent(made->inode, pending::kCreate | pending::kContent, 0, made->remote.identifier,
                                   file("t", kRoot, "t.txt", "rt", 5), true, {}));
  EXPECT_TRUE(replica_->heldBack().empty());
  EXPECT_EQ(replica_->child(kRootInode, "t.txt")->remote.identifier, "t");

  // Held back while an attempt stands for it; shown once none does.
  ASSERT_TRUE(replica_->removeLocal(made->inode));
  // "t2" looks just like what the creation made, and the attempt is still on record although its
  // row has been removed. It is therefore held back, and the first releaseHeldBack() succeeds
  // without showing it.
  ASSERT_TRUE(replica_->applyChanges({file("t2", kRoot, "t.txt", "rt2", 5)}, {}, "anchor-2"));
  ASSERT_TRUE(replica_->releaseHeldBack());
  EXPECT_FALSE(replica_->child(kRootInode, "t.txt"));
  // Settled without a hash, the attempt no longer stands for anything, and the next release has no
  // reason left to hold "t2" back.
  ASSERT_TRUE(replica_->settleAttempt(attempt->id, std::nullopt));
  ASSERT_TRUE(replica_->releaseHeldBack());
  ASSERT_TRUE(replica_->child(kRootInode, "t.txt"));
  EXPECT_EQ(replica_->child(kRootInode, "t.txt")->remote.identifier, "t2");
  EXPECT_TRUE(replica_->heldBack().empty());
}

TEST_F(daemon_replica, ASendPickedBeforeItsRowWasTakenOverLeavesNoRecordBehind) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt", "ra")}));
  const auto a = inodeOf("a");
  ASSERT_TRUE(replica_->markContentChanged(a, std::nullopt));
  // The generation tells which state of the record a send was picked from. It is read here as a
  // worker would read it, before the rename changes everything.
  const std::int64_t picked = replica_->pendingFor(a).value().generation;
  SentAttempt save;
  save.base = "ra";
  save.size = 3;
  auto begun = replica_->beginAttempt(a, save, picked);
  ASSERT_TRUE(begun);
  ASSERT_EQ(begun->outcome, AttemptStart::kBegun);

  // An editor's safe save replaces a.txt: the record of the send under way goes with the item.
  auto temp = replica_->createLocal(kRootInode, ".a.txt.tmp", false);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(replica_->renameLocal(temp->inode, kRootInode, "a.txt", true));
  const auto moved = replica_->attempts(temp->inode);
  // The attempt followed the identity "a" to the row that now has it, so the outcome of that send
  // can still be told there.
  EXPECT_TRUE(std::ranges::any_of(moved, [&](const auto& each) { return each.second.id == begun->id; }));

  // A send picked from the old row before the rename begins only now: refused, and nothing is
  // left on record for a row that no longer exists.
  auto late = replica_->beginAttempt(a, save, picked);
  ASSERT_TRUE(late) << late.error().describe();
  // The refusal comes as an outcome rather than an error, since losing this race is ordinary. The
  // same save begins below when it names the new row and the generation of its record.
  EXPECT_EQ(late->outcome, AttemptStart::kRecordMovedOn);
  EXPECT_TRUE(replica_->attempts(a).empty());
  auto current = replica_->beginAttempt(temp->inode, save, replica_->pendingFor(temp->inode).value().generation);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->outcome, AttemptStart::kBegun);
}

TEST_F(daemon_replica, ADownloadDescribedBeforeARenameWasAnsweredDoesNotUndoIt) {
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt", "ra")}));
  const auto a = inodeOf("a");
  ASSERT_TRUE(replica_->renameLocal(a, kRootInode, "b.txt"));
  const auto record = replica_->pendingFor(a).value();
  RemoteItem moved = file("a", kRoot, "b.txt", "ra");
  moved.version.metadataVersion = "m2";
  ASSERT_TRUE(replica_->finishSent(a, pending::kMove, record.generation, "a", moved, false, record.base));

  // A download began while the rename was on its way: the broker described the file as it was.
  ASSERT_TRUE(replica_->setMaterialised(a, file("a", kRoot, "a.txt", "ra")));
  const auto item = replica_->item(a).value();
  EXPECT_EQ(item.name, "b.txt");
  EXPECT_EQ(item.remote.filename, "b.txt");
  EXPECT_EQ(item.remote.version.metadataVersion, "m2");
  EXPECT_TRUE(isMaterialised(item)) << "a rename leaves the bytes as they were";
}

TEST_F(daemon_replica, BytesOfAnotherBootAreTrustedOnlyOnceMadeDurable) {
  // Bytes written but not synced outlive a crash of the daemon, since the kernel still has them,
  // but may be lost when the machine goes down. The boot's identifier lets the replica tell the
  // two apart on opening.
  reopen("boot-1");
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt"), file("b", kRoot, "b.txt")}));
  const auto a = inodeOf("a");
  const auto b = inodeOf("b");
  ASSERT_TRUE(replica_->markContentChanged(a));
  ASSERT_TRUE(replica_->markContentChanged(b));
  auto created = replica_->createLocal(kRootInode, "new.txt", false);
  ASSERT_TRUE(created);
  auto folderMade = replica_->createLocal(kRootInode, "new folder", true);
  ASSERT_TRUE(folderMade);
  ASSERT_TRUE(replica_->markBytesDurable({b}));
  // Downloads: one synced, one not.
  ASSERT_TRUE(replica_->applyListing(kRootInode, {file("a", kRoot, "a.txt"), file("b", kRoot, "b.txt"),
                                                  file("c", kRoot, "c.txt"), file("d", kRoot, "d.txt")}));
  const auto c = inodeOf("c");
  const auto d = inodeOf("d");
  ASSERT_TRUE(replica_->setMaterialised(c, file("c", kRoot, "c.txt")));
  ASSERT_TRUE(replica_->setMaterialised(d, file("d", kRoot, "d.txt")));
  // The version is given with the inode, so that the sync vouches for the content that was
  // actually synced.
  ASSERT_TRUE(replica_->markMaterialisedDurable({{d, replica_->item(d)->materialisedVersion.value()}}));

  struct Case {
    std::string boot;
    bool untrusted;  // what was never made durable
  };
  // The order matters: forgetUnsyncedMaterialised() changes the replica. In "boot-1" it has
  // nothing to forget, which leaves c's download in place for the round in "boot-2" to drop.
  for (const Case& each : {Case{"boot-1", false}, Case{"boot-2", true}}) {
    SCOPED_TRACE(each.boot);
    reopen(each.boot);
    EXPECT_EQ(replica_->pendingFor(a)->bytesUntrusted, each.untrusted) << "changed, never synced";
    EXPECT_FALSE(replica_->pendingFor(b)->bytesUntrusted) << "synced after its change";
    EXPECT_EQ(replica_->pendingFor(created->inode)->bytesUntrusted, each.untrusted) << "a new file's bytes";
    EXPECT_FALSE(replica_->pendingFor(folderMade->inode)->bytesUntrusted) << "a folder has no bytes";
    // Four records are pending: a, b, new.txt and the new folder. In another boot a and new.txt
    // are held back, as their bytes may be damaged, which leaves 4 - 2 = 2 to send.
    EXPECT_EQ(replica_->sendablePendingCount().value(), replica_->pendingCount().value() - (each.untrusted ? 2 : 0));
    auto forgotten = replica_->forgetUnsyncedMaterialised();
    ASSERT_TRUE(forgotten);
    // Just c: d was synced, and a and b hold local changes, not downloads. A forgotten download
    // costs no more than fetching it again, whereas local changes exist nowhere else and are
    // marked instead.
    EXPECT_EQ(*forgotten, each.untrusted ? std::vector<std::uint64_t>{c} : std::vector<std::uint64_t>{});
    EXPECT_EQ(replica_->item(c)->materialisedVersion.has_value(), !each.untrusted);
    EXPECT_TRUE(replica_->item(d)->materialisedVersion.has_value());
  }
  // Written again in this boot, the bytes are this boot's: trusted while it lasts.
  ASSERT_TRUE(replica_->markContentChanged(a));
  EXPECT_FALSE(replica_->pendingFor(a)->bytesUntrusted);
}

TEST_F(daemon_replica, ItsLogIsCopiedIntoTheDatabaseFileOnceCommitsPause) {
  const auto file = scratch_.path() / "replica.sqlite3";
  // Commits go to a log beside the database file, so this size stays as it is until the log is
  // copied over. Growth is thus the sign the test waits for.
  const auto before = std::filesystem::file_size(file);
  constexpr int kFiles = 300;  // several thousand pages of log, short of what a commit copies itself
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(replica_->createLocal(kRootInode, "file " + std::to_string(i), false));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the first growth and gives up after 30 seconds, so a quick machine is not held up by
  // a fixed pause and a slow one still has time.
  while (std::filesystem::file_size(file) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(std::filesystem::file_size(file), before) << "the log was never copied";
  // Reopened after the size was checked, as closing a SQLite database can itself copy the log and
  // would hide that it had not been copied before. The count then shows that no file was lost on
  // the way.
  reopen();
  EXPECT_EQ(replica_->children(kRootInode).size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace korvane::daemon
