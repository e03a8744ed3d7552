// The replica's store: replicas of every earlier schema open and keep their rows, inodes, pending
// work and attempts; and the decision of what a send's answer means, as a table of cases.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane/testing/process.h"
#include "replica.h"
#include "send/send_outcome.h"
#include "store/schema.h"

namespace korvane::daemon {
namespace {

// The rebaseMetadata call below passes this identifier along with the item's new name and metadata
// version.
const std::string kRoot = kRootContainerItemIdentifier.value;

// A replica left by an earlier build: the fixture's SQL run into a new database file.
void buildFixture(int schema, const std::filesystem::path& file) {
  // The name is padded to two digits, so schema 3 reads schema_03.sql and schema 14 reads
  // schema_14.sql. A fixture file has to be named that way to be found.
  char name[32];
  std::snprintf(name, sizeof name, "schema_%02d.sql", schema);
  std::ifstream in(std::filesystem::path(KORVANE_REPLICA_FIXTURES) / name);
  // ASSERT macros need a function that returns void, which is why this helper returns nothing. A
  // fatal failure here leaves only the helper; the test body goes on.
  ASSERT_TRUE(in) << name;
  // The whole file is gathered into one string because sqlite3_exec runs every statement of a text
  // in one call.
  std::stringstream sql;
  sql << in.rdbuf();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &message);
  // EXPECT rather than ASSERT, so that the message is freed and the database closed after a failed
  // script too. The message stays null when there is no error, and must not be streamed then.
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  // The file must be closed before the replica opens it: ReplicaDb puts its connection in
  // exclusive locking mode, which leaves no room for a second one.
  sqlite3_close(db);
}

// Reads the version over a connection of its own, so the replica must be closed first. A file that
// cannot be opened or queried gives -1, which fails the comparison with the newest version instead
// of passing for an empty database's 0.
int userVersion(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      version = sqlite3_column_int(s, 0);
    }
    // Runs on the failure paths too: a statement that was not prepared is still null, and
    // finalizing null does nothing. The connection can only be closed once its statements are
    // finalized.
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return version;
}

// The parameter is the schema number of the fixture to upgrade. Each test gets its own scratch
// folder, so the cases share no database and can run in any order.
class replica_schema : public ::testing::TestWithParam<int> {
 protected:
  std::unique_ptr<Replica> open(const std::string& bootId) {
    auto opened = Replica::open(file_, bootId);
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // result that holds a replica. On failure the caller gets null and has to stop with an ASSERT
    // before using it.
    EXPECT_TRUE(opened) << opened.error().describe();
    return opened ? std::move(*opened) : nullptr;
  }

  // Declared before file_, whose initializer asks it for the path; swapping the two would read a
  // folder not yet constructed.
  korvane::testing::ScratchFolder scratch_;
  std::filesystem::path file_ = scratch_.path() / "replica.sqlite3";
};

// Each fixture is the replica an earlier build made (see testing/replica_fixtures): what that
// schema could hold comes through, and the replica works as a new one does.
TEST_P(replica_schema, AnEarlierReplicaKeepsItsRowsInodesAndWork) {
  const int schema = GetParam();
  buildFixture(schema, file_);
  // Fixtures from schema 11 on recorded their bytes under a different boot, which the
  // bytesUntrusted check below depends on. The later opens pass this same id, so those restarts
  // stay within one boot.
  auto replica = open("boot-1");
  ASSERT_TRUE(replica);

  // Inodes must survive the upgrade unchanged, so they are compared as fixed numbers. The rest of
  // the test reaches the same rows by them: 2 for the folder, 3 for docs/a.txt, 5 for the item
  // "b".
  EXPECT_EQ(replica->itemWithIdentifier("d")->inode, 2u);
  EXPECT_EQ(replica->itemWithIdentifier("a")->inode, 3u);
  EXPECT_EQ(replica->itemWithIdentifier("b")->inode, 5u);
  EXPECT_EQ(replica->relativePath(3), std::filesystem::path("docs/a.txt"));
  EXPECT_TRUE(isMaterialised(*replica->item(3)));
  EXPECT_TRUE(replica->item(2)->listed);
  EXPECT_EQ(replica->anchor(), "anchor-1");
  // From here the expected values depend on the schema number, since a fixture cannot hold what
  // its schema had no place for. With schema 9, for instance, the pin on inode 2 is expected but
  // no mode; with schema 10, both are.
  EXPECT_EQ(replica->item(3)->mode, schema >= 10 ? std::optional<std::uint32_t>(0600) : std::nullopt);
  EXPECT_EQ(replica->pins(), schema >= 9 ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{});
  EXPECT_EQ(replica->heldBack().size(), schema >= 7 ? 1u : 0u);
  // No schema before kept times or the broker's hashes with the rows: shown as before, from the
  // cached copy, until the next save.
  EXPECT_EQ(replica->item(3)->modifiedNs, schema >= 14 ? std::optional<std::int64_t>(1700000000000000000) : std::nullopt);
  EXPECT_EQ(replica->item(3)->remote.sha256.has_value(), schema >= 14);

  const auto operations = replica->pendingOperations();
  // Fatal, because the checks below index the list up to 2. Their order matters as well: the
  // content change comes first, then the move, then the deletion.
  ASSERT_EQ(operations.size(), schema >= 2 ? 3u : 0u);
  if (schema >= 2) {
    EXPECT_EQ(operations[0].inode, 3u);
    EXPECT_EQ(operations[0].kinds, pending::kContent);
    EXPECT_EQ(operations[0].generation, 3);
    EXPECT_EQ(operations[0].base, (ItemVersion{"r1", "m1"}));
    // Bytes recorded in another boot are untrusted only where the schema kept the boot.
    EXPECT_EQ(operations[0].bytesUntrusted, schema >= 11);
    EXPECT_EQ(operations[1].kinds, pending::kMove);
    EXPECT_EQ(operations[2].kinds, pending::kDelete);
    EXPECT_EQ(operations[2].identifier, "g");
    EXPECT_TRUE(replica->deletionPending("g"));
    EXPECT_EQ(replica->movesStillIn("d").size(), schema >= 8 ? 1u : 0u) << "where b.txt's move goes from";
  }

  const auto attempts = replica->attempts();
  // The fixtures gain one attempt at each of schemas 3, 4 and 5, so schema 4 expects 2 and schema
  // 9 expects 3. The count is fatal because attempts[0] and attempts[2] are read under the
  // matching schema conditions.
  std::size_t expected = schema >= 5 ? 3 : schema >= 4 ? 2 : schema >= 3 ? 1 : 0;
  ASSERT_EQ(attempts.size(), expected);
  if (schema >= 3) {
    EXPECT_EQ(attempts[0].first, 3u);
    EXPECT_EQ(attempts[0].second.base, "r1");
    EXPECT_EQ(attempts[0].second.sha256, "h1");
    EXPECT_FALSE(attempts[0].second.move);
  }
  EXPECT_EQ(replica->lostCreationCount().value(), schema >= 4 ? 1 : 0) << "the creation of a file gone since";
  if (schema >= 5) {
    EXPECT_TRUE(attempts[2].second.move);
    EXPECT_EQ(attempts[2].second.name, "b2.txt");
    // Moves are told from saves by their kind: the move goes once its place is answered for, the
    // save stays.
    ASSERT_TRUE(replica->rebaseMetadata(5, "b", "mb2", kRoot));
    // Inode 5 loses its move while inode 3 keeps its save, so the rebase neither reaches other
    // rows nor clears attempts wholesale.
    EXPECT_TRUE(replica->attempts(5).empty());
    EXPECT_EQ(replica->attempts(3).size(), 1u);
  }

  // The replica works: new rows take inodes never given before, changes are recorded and read back
  // after a restart, and the schema is at its newest.
  auto created = replica->createLocal(kRootInode, "new.txt", false);
  ASSERT_TRUE(created) << created.error().describe();
  // The next inode is 8 although the rows checked above end at 5: the numbering goes on from the
  // highest one ever given, not from the highest row named here.
  EXPECT_EQ(created->inode, 8u);
  ASSERT_TRUE(replica->markContentChanged(5));
  // Doubles of this size are 256 apart, so this value would not come back exactly after the
  // restart if it passed through floating point on the way.
  ASSERT_TRUE(replica->setModified(3, 1234567890123456789));
  EXPECT_EQ(replica->item(3)->localOnly, LocalOnly::kNo) << "what was there stays the broker's";
  auto link = replica->createSpecial(kRootInode, "link", S_IFLNK, "docs/a.txt", 0);
  ASSERT_TRUE(link) << link.error().describe();
  // Closes the database, both so that userVersion can open the file and so that the next open
  // reads everything back from disk.
  replica.reset();
  EXPECT_EQ(userVersion(file_), store::newestSchemaVersion());
  replica = open("boot-1");
  ASSERT_TRUE(replica);
  // Only the content bit is tested, since this row may still carry other work from its fixture.
  // The new file had none before, so its kinds are compared whole.
  EXPECT_TRUE(replica->pendingFor(5)->kinds & pending::kContent);
  EXPECT_EQ(replica->pendingFor(created->inode)->kinds, pending::kCreate | pending::kContent);
  EXPECT_EQ(replica->child(kRootInode, "new.txt")->inode, created->inode);
  EXPECT_EQ(replica->item(3)->modifiedNs, 1234567890123456789);
  const auto kept = replica->child(kRootInode, "link");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->localOnly, LocalOnly::kItem);
  EXPECT_EQ(kept->fileType, static_cast<std::uint32_t>(S_IFLNK));
  EXPECT_EQ(kept->linkTarget, "docs/a.txt");
  EXPECT_FALSE(replica->pendingFor(kept->inode)) << "never sent";

  // The trash's row and the places of what is in it: kept over a restart, gone with the row.
  auto trash = replica->trashFolder();
  ASSERT_TRUE(trash) << trash.error().describe();
  // Inodes are given in order: new.txt took 8 and the link 9, so the trash's row gets 10. Adding
  // or removing a creation above shifts this number.
  EXPECT_EQ(*trash, 10u);
  ASSERT_TRUE(replica->renameLocal(5, *trash, "b2.txt"));
  ASSERT_TRUE(replica->setTrashPlace(5, {"b.txt", "2026-12-16T14:03:00"}));
  replica.reset();
  replica = open("boot-1");
  ASSERT_TRUE(replica);
  // Asking for the trash again after the restart must find the same row, not make a second one
  // with a new inode.
  EXPECT_EQ(replica->trashFolder().value(), *trash);
  EXPECT_EQ(replica->trashPlace(5).value(), (TrashPlace{"b.txt", "2026-12-16T14:03:00"}));
  ASSERT_TRUE(replica->removeLocal(5));
  // value() unwraps the lookup itself; the empty optional inside says that no place is recorded,
  // which is different from a lookup that failed.
  EXPECT_EQ(replica->trashPlace(5).value(), std::nullopt);
}

// The range excludes its end, so it covers schemas 1 to 15. A new fixture is tested only once the
// end is raised: schema 16 needs Range(1, 17). The lambda makes the cases show up as Schema1,
// Schema2 and so on.
INSTANTIATE_TEST_SUITE_P(EveryEarlierSchema, replica_schema, ::testing::Range(1, 16),
                         [](const ::testing::TestParamInfo<int>& param) { return "Schema" + std::to_string(param.param); });

TEST(replica_schema_steps, AReplicaNewerThanThisBuildIsRefused) {
  korvane::testing::ScratchFolder scratch;
  const auto file = scratch.path() / "replica.sqlite3";
  {
    // Opened in an inner scope so that the replica, by then at the newest schema, is closed before
    // the plain connection below changes the file.
    auto opened = Replica::open(file);
    ASSERT_TRUE(opened);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = "PRAGMA user_version = " + std::to_string(store::newestSchemaVersion() + 1);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(Replica::open(file)) << "its tables may mean what this build would misread";
}

// --- what a send's answer means ---

struct SentCase {
  // The defaults describe a plan that applies the answer to the row and leaves nothing to do, so a
  // case names only what differs. Designated initializers must follow the declaration order, so a
  // new field's position matters to the table.
  const char* what;
  SentFacts facts;
  // What the plan says.
  bool applyToRow = true;
  // Compared only when applyToRow is true, as are takeAnswerName, materialise and contentTaken;
  // setting them in a case that does not apply to the row checks nothing.
  unsigned remaining = 0;
  SentPlan::Deletion deleteAnswer = SentPlan::Deletion::kNone;
  bool rebaseDeletion = false;
  SentPlan::Heir heir = SentPlan::Heir::kNone;
  bool takeAnswerName = false;
  bool materialise = false;
  bool contentTaken = false;
  bool removeAnswerRow = false;
  bool retryLater = false;
};

// The row `inode` 7 as sent, named a.txt; its record as picked unless the case changes it.
SentFacts sent(unsigned kinds, std::optional<unsigned> record, bool contentCurrent) {
  SentFacts facts;
  facts.inode = 7;
  facts.sent = kinds;
  facts.generation = 4;
  // Derived from the kinds: a send that includes a creation goes out under a local identifier. So
  // sent(kCreate, ...) has the row at "local:1" and the answer at "n", while sent(kMove, ...) has
  // "n" for both.
  facts.sentAsLocal = (kinds & pending::kCreate) != 0;
  facts.sentBase = ItemVersion{"r1", "m1"};
  facts.answerIdentifier = "n";
  facts.answerFilename = "a.txt";
  facts.contentCurrent = contentCurrent;
  facts.rowExists = true;
  facts.rowHasSentIdentity = true;
  facts.rowIdentifier = facts.sentAsLocal ? "local:1" : "n";
  facts.rowFilename = "a.txt";
  // Empty means that no record is left for the row. The other record fields are filled in
  // regardless.
  facts.recordKinds = record;
  facts.recordGeneration = 4;
  facts.recordIdentifier = facts.rowIdentifier;
  return facts;
}

// The send was picked at generation 4, so 5 means that the record changed since. A move in it may
// then be a newer one and stays pending, whereas content is settled by contentCurrent. Like the
// helpers below, this takes a copy and changes only its own fields, so they can be nested.
SentFacts movedOn(SentFacts facts) {
  facts.recordGeneration = 5;
  return facts;
}
SentFacts renamedByBroker(SentFacts facts) {
  facts.answerFilename = "a 2.txt";
  return facts;
}
SentFacts cached(SentFacts facts) {
  facts.rowMaterialised = true;
  return facts;
}
SentFacts folderRow(SentFacts facts) {
  facts.rowFolder = true;
  return facts;
}
SentFacts rowGone(SentFacts facts) {
  facts.rowExists = false;
  facts.rowHasSentIdentity = false;
  return facts;
}
// "c" matches neither "local:1" nor "n", so the row now stands for an item that the send was not
// about.
SentFacts identityTaken(SentFacts facts) {
  facts.rowHasSentIdentity = false;
  facts.rowIdentifier = "c";
  return facts;
}
// The identifier decides the outcome for a creation whose row is gone: "n" is the answer's own
// item, already being deleted, while "other" occupies the key and forces the new deletion onto
// another one.
SentFacts recordDeletes(SentFacts facts, const std::string& identifier) {
  facts.recordKinds = pending::kDelete;
  facts.recordIdentifier = identifier;
  return facts;
}
// Inode 9 is a different row from the sent 7. Its pendingWork decides what happens to it: without
// work it is removed in favour of the sent row, with work the send is tried again later.
SentFacts answerRow(SentFacts facts, bool pendingWork) {
  facts.answerRow = OtherRow{9, pendingWork, ItemVersion{"rn", "mn"}};
  return facts;
}
// Clears the record that sent() was given, so the record argument in the cases using this has no
// effect.
SentFacts keptHere(SentFacts facts) {
  facts.rowLocalOnly = true;
  facts.recordKinds.reset();
  return facts;
}
// The version is weighed against the sent base, r1 and m1. A save with the heir at r1 moves its
// versions on; at r9 the heir is left alone. A move looks at the metadata part, so an heir at r5
// and m1 still has its metadata version moved on.
SentFacts heirAt(SentFacts facts, ItemVersion version) {
  facts.sentRow = OtherRow{9, true, std::move(version)};
  return facts;
}

TEST(send_outcome, WhatAnAnswerMeansForTheRowAndItsRecords) {
  using pending::kContent;
  using pending::kCreate;
  using pending::kDelete;
  using pending::kMove;
  using Deletion = SentPlan::Deletion;
  using Heir = SentPlan::Heir;
  const SentCase cases[] = {
      {.what = "a creation answered, its bytes current: nothing left, cached at the new version",
       .facts = sent(kCreate | kContent, kCreate | kContent, true),
       .materialise = true,
       .contentTaken = true},
      {.what = "a creation whose bytes were written meanwhile: their save is still to come",
       .facts = sent(kCreate | kContent, kCreate | kContent, false),
       .remaining = kContent,
       .materialise = true},
      {.what = "a creation whose record moved on (a rename since): the move stays, the name too",
       .facts = renamedByBroker(movedOn(sent(kCreate | kContent, kCreate | kContent | kMove, true))),
       .remaining = kMove,
       .materialise = true,
       .contentTaken = true},
      {.what = "a folder's creation: no content to cache", .facts = folderRow(sent(kCreate, kCreate, false))},
      {.what = "a move answered under another name the broker chose: shown under that name",
       .facts = cached(renamedByBroker(sent(kMove, kMove, false))),
       .takeAnswerName = true,
       .materialise = true},
      {.what = "a move whose record moved on (bytes changed since): both stay",
       .facts = movedOn(sent(kMove, kMove | kContent, false)),
       .remaining = kMove | kContent},
      {.what = "a save answered while the record moved on: the generation does not matter for content",
       .facts = movedOn(sent(kContent, kContent, true)),
       .materialise = true,
       .contentTaken = true},
      {.what = "a creation answered with a row the change feed added: that row goes",
       .facts = answerRow(sent(kCreate | kContent, kCreate | kContent, true), false),
       .materialise = true,
       .contentTaken = true,
       .removeAnswerRow = true},
      {.what = "a creation answered with another row's item that has work of its own: tried again",
       .facts = answerRow(sent(kCreate, kCreate, false), true),
       .applyToRow = false,
       .retryLater = true},
      {.what = "a creation of a row removed meanwhile: what it made is deleted under the row's key",
       .facts = rowGone(sent(kCreate | kContent, std::nullopt, true)),
       .applyToRow = false,
       .deleteAnswer = Deletion::kAtRowKey},
      {.what = "the same with the change feed's row of it, which goes at once",
       .facts = answerRow(rowGone(sent(kCreate | kContent, std::nullopt, true)), false),
       .applyToRow = false,
       .deleteAnswer = Deletion::kAtRowKey,
       .removeAnswerRow = true},
      {.what = "a creation of a row gone whose key holds another identity's deletion: a key of its own",
       .facts = rowGone(recordDeletes(sent(kCreate, kCreate, false), "other")),
       .applyToRow = false,
       .deleteAnswer = Deletion::kNewKey},
      {.what = "a creation of a row gone whose key already deletes the answer's item: nothing more",
       .facts = rowGone(recordDeletes(sent(kCreate, kCreate, false), "n")),
       .applyToRow = false},
      {.what = "a save of a row gone, its identity taken by another row at the sent base",
       .facts = heirAt(rowGone(sent(kContent, std::nullopt, true)), ItemVersion{"r1", "m1"}),
       .applyToRow = false,
       .rebaseDeletion = true,
       .heir = Heir::kVersions},
      {.what = "a save of a row gone whose heir moved on elsewhere: only the deletion is rebased",
       .facts = heirAt(rowGone(sent(kContent, std::nullopt, true)), ItemVersion{"r9", "m1"}),
       .applyToRow = false,
       .rebaseDeletion = true},
      {.what = "a move of a row gone, its identity taken over: the heir's metadata moves on",
       .facts = heirAt(rowGone(sent(kMove, std::nullopt, false)), ItemVersion{"r5", "m1"}),
       .applyToRow = false,
       .heir = Heir::kMetadataVersion},
      {.what = "a creation of a row that took over another item: what it made is deleted",
       .facts = identityTaken(sent(kCreate | kContent, kContent, true)),
       .applyToRow = false,
       .deleteAnswer = Deletion::kNewKey},
      {.what = "a save of a row that took over another item: its deletion names the saved version",
       .facts = identityTaken(sent(kContent, kContent, true)),
       .applyToRow = false,
       .rebaseDeletion = true},
      {.what = "a folder's creation sent from its row as it was once kept here: what it made is deleted",
       .facts = keptHere(folderRow(sent(kCreate, kCreate, false))),
       .applyToRow = false,
       .deleteAnswer = Deletion::kNewKey},
      {.what = "the same with the change feed's row of it, which goes at once",
       .facts = answerRow(keptHere(sent(kCreate | kContent, kCreate | kContent, true)), false),
       .applyToRow = false,
       .deleteAnswer = Deletion::kNewKey,
       .removeAnswerRow = true},
      {.what = "a creation of a row kept here since, with a fresh identifier: what it made is deleted",
       .facts = identityTaken(keptHere(sent(kCreate | kContent, kCreate | kContent, true))),
       .applyToRow = false,
       .deleteAnswer = Deletion::kNewKey},
  };
  for (const SentCase& each : cases) {
    // Adds the case's description to each failure in this pass, since the expectations below are
    // the same lines for every case.
    SCOPED_TRACE(each.what);
    const SentPlan plan = decideSent(each.facts);
    EXPECT_EQ(plan.applyToRow, each.applyToRow);
    EXPECT_EQ(plan.retryLater, each.retryLater);
    EXPECT_EQ(plan.removeAnswerRow, each.removeAnswerRow);
    EXPECT_EQ(plan.deleteAnswer, each.deleteAnswer);
    EXPECT_EQ(plan.rebaseDeletion, each.rebaseDeletion);
    EXPECT_EQ(plan.heir, each.heir);
    // Follows from what was sent, whatever became of the row, so it is computed here instead of
    // being spelled out in the table, and checked before the cases that do not apply to the row
    // are skipped.
    EXPECT_EQ(plan.releaseHeld, (each.facts.sent & kCreate) != 0);
    EXPECT_EQ(plan.notedAsCreation, each.facts.sentAsLocal);
    // The remaining fields say what to do to the sent row, so they are not compared where the plan
    // leaves that row alone.
    if (!each.applyToRow) continue;
    EXPECT_EQ(plan.remaining, each.remaining);
    EXPECT_EQ(plan.takeAnswerName, each.takeAnswerName);
    EXPECT_EQ(plan.materialise, each.materialise);
    EXPECT_EQ(plan.contentTaken, each.contentTaken);
    // These last three depend on the sent kinds alone: content brings a size and settles the save
    // attempts, and a creation drops deletions of the item it was answered with. A lone move
    // expects all three to be false.
    EXPECT_EQ(plan.takeAnswerSize, (each.facts.sent & kContent) != 0);
    EXPECT_EQ(plan.dropSaveAttempts, (each.facts.sent & kContent) != 0);
    EXPECT_EQ(plan.dropDeletionsOfAnswer, (each.facts.sent & kCreate) != 0);
  }
}

}  // namespace
}  // namespace korvane::daemon
