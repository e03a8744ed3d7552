// The sender's decisions and timings against an in-memory extension (testing/fake_extension.h)
// and a clock the test moves on (testing/test_clock.h): no plug-in, no broker, no real time. The
// session's other pieces are the real ones, on a replica and a cache in a folder of the test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_extension.h"
#include "korvane/testing/process.h"
#include "send/send_decisions.h"
#include "test_clock.h"
#include "upload.h"

namespace korvane::daemon {
namespace {

using testing::FakeExtension;
using testing::TestClock;
using Call = FakeExtension::Call;

constexpr std::int64_t kSecond = kSecondNs;

// Polls `predicate` until it holds or a generous deadline passes (real time: only a bound on how
// long a broken sender is waited for, never what a test measures).
bool eventually(const std::function<bool()>& predicate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return predicate();
}

// The change sync is never started here: what it is asked to do only queues, and a test plays
// its rounds itself (see round()).
class NoSync final : public SyncHost {
 public:
  NoSync(ReplicatedExtension& extension, Replica& replica) : extension_(extension), replica_(replica) {}
  ReplicatedExtension& extension() override { return extension_; }
  Replica& replica() override { return replica_; }
  void dropContent(const Touched&) override {}
  void invalidate(const Touched&) override {}
  void mayNeedFetching() override {}
  bool inErrorState() const override { return false; }
  void roundFailed(const Error&) override {}
  void roundStarting() override {}
  void roundSucceeded(std::stop_token) override {}

 private:
  ReplicatedExtension& extension_;
  Replica& replica_;
};

class daemon_send : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_.path();
    auto replica = Replica::open(folder_ / "replica.sqlite3");
    ASSERT_TRUE(replica) << replica.error().describe();
    replica_ = std::move(*replica);
    cache_ = std::make_unique<ContentCache>(folder_ / "cache");
    ASSERT_TRUE(cache_->prepare());
    fake_ = std::make_unique<FakeExtension>(folder_ / "fetched");
    fake_->add(FakeExtension::root(), "kept.txt", "kept");
    platform_ = std::make_unique<LinuxPlatform>(LinuxPlatformPaths{folder_ / "state", folder_ / "data"});
    errors_ = std::make_unique<DomainErrorState>("domain", *platform_, folder_ / "registry", activity_);
    copies_ = std::make_unique<WorkingCopies>(*replica_, *cache_);
    host_ = std::make_unique<NoSync>(*fake_, *replica_);
    sync_ = std::make_unique<ChangeSync>(*host_, std::chrono::hours(1));
    ASSERT_TRUE(replica_->applyListing(kRootInode, brokerRoot()));
    // One worker: what it does next follows from what the test did, in that order.
    upload_ = std::make_unique<Upload>("domain", *replica_, *fake_, *cache_, *copies_, *errors_, activity_, *sync_,
                                       clock_, 1);
    upload_->start();
  }

  void TearDown() override {
    if (upload_) upload_->stop();
    upload_.reset();
    sync_.reset();
  }

  std::vector<RemoteItem> brokerRoot() {
    std::vector<RemoteItem> items;
    for (const auto& each : fake_->children(FakeExtension::root())) items.push_back(fake_->remoteItem(each.identifier));
    return items;
  }

  // The working copy of `inode` holds `bytes`, written and closed here.
  void written(std::uint64_t inode, const std::string& bytes) {
    std::ofstream(cache_->fileFor(inode), std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_TRUE(replica_->markContentChanged(inode));
    copies_->adoptRecorded(inode);
    upload_->changedHere(true);
  }

  std::uint64_t created(const std::string& name, const std::string& bytes) {
    auto item = replica_->createLocal(kRootInode, name, false);
    EXPECT_TRUE(item) << item.error().describe();
    if (!item) return 0;
    written(item->inode, bytes);
    return item->inode;
  }

  // Nothing is being sent, and the one worker waits: on the clock for `deadline`, or for a kick.
  bool settled(std::optional<std::int64_t> deadline = std::nullopt) {
    return eventually([&] { return !upload_->busy() && clock_.nextDeadline() == deadline; });
  }

  // A good round of the change sync, as ChangeSync runs it: what the broker holds in the top
  // folder now is applied, and the error state ends.
  void round() {
    upload_->roundStarting();
    ASSERT_TRUE(replica_->applyChanges(brokerRoot(), {}, "anchor"));
    if (errors_->endAfterGoodRound()) upload_->kick();
    upload_->roundSucceeded({});
  }

  std::optional<std::int64_t> notBefore(std::uint64_t inode) {
    auto record = replica_->pendingFor(inode);
    return record ? std::optional(record->notBeforeNs) : std::nullopt;
  }

  korvane::testing::ScratchFolder scratch_;  // removed with the fixture, after everything below
  std::filesystem::path folder_;
  TestClock clock_;
  std::unique_ptr<Replica> replica_;
  std::unique_ptr<ContentCache> cache_;
  std::unique_ptr<FakeExtension> fake_;
  std::unique_ptr<LinuxPlatform> platform_;
  DomainActivity activity_;
  std::unique_ptr<DomainErrorState> errors_;
  std::unique_ptr<WorkingCopies> copies_;
  std::unique_ptr<NoSync> host_;
  std::unique_ptr<ChangeSync> sync_;
  std::unique_ptr<Upload> upload_;
};

const Error kPassing("TestErrorDomain", 7);  // neither a refusal nor the domain's error state

TEST_F(daemon_send, AFailedSendIsRetriedAfter1s2s4sUpTo300sAndNotBefore) {
  constexpr int kFailures = 11;
  fake_->failNext(Call::kCreate, kPassing, kFailures);
  const std::uint64_t inode = created("new.txt", "bytes");
  const std::int64_t delays[kFailures] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int failure = 0; failure < kFailures; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(eventually([&] { return fake_->calls(Call::kCreate) == failure + 1; }));
    const std::int64_t due = clock_.nowNs() + delays[failure] * kSecond;
    ASSERT_TRUE(settled(due));
    EXPECT_EQ(notBefore(inode), due);
    // Just short of the retry, the sender looks at the clock and waits on.
    const std::uint64_t waits = clock_.waitsBegun();
    clock_.advance(std::chrono::nanoseconds(delays[failure] * kSecond - 1));
    ASSERT_TRUE(eventually([&] { return clock_.waitsBegun() > waits; }));
    EXPECT_EQ(fake_->calls(Call::kCreate), failure + 1) << "retried early";
    clock_.advance(std::chrono::nanoseconds(1));
  }
  ASSERT_TRUE(eventually([&] { return fake_->calls(Call::kCreate) == kFailures + 1; }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(replica_->pendingFor(inode));
  auto made = fake_->find(FakeExtension::root(), "new.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bytes, "bytes");
}

TEST_F(daemon_send, ASaveRefusedForAChangeThereIsAConflictNotARetry) {
  const auto kept = fake_->find(FakeExtension::root(), "kept.txt");
  ASSERT_TRUE(kept);
  const std::uint64_t inode = replica_->itemWithIdentifier(kept->identifier)->inode;
  ASSERT_TRUE(fake_->save(kept->identifier, "changed there"));
  written(inode, "changed here");
  ASSERT_TRUE(settled());
  EXPECT_EQ(fake_->record(kept->identifier)->bytes, "changed there");
  std::string copy;
  for (const auto& each : fake_->children(FakeExtension::root())) {
    if (each.name.starts_with("kept (")) copy = each.bytes;
  }
  EXPECT_EQ(copy, "changed here") << "the local side is sent as a sibling";
  EXPECT_EQ(replica_->pendingCount().value(), 0);
  EXPECT_FALSE(errors_->active());
  EXPECT_EQ(fake_->calls(Call::kModify), 1) << "a refusal is an answer: nothing is sent again";
}

TEST_F(daemon_send, ASaveWhoseAnswerWasLostGoesAgainAndIsNotTakenForAConflictOnceWrittenOn) {
  const auto kept = fake_->find(FakeExtension::root(), "kept.txt");
  ASSERT_TRUE(kept);
  const std::uint64_t inode = replica_->itemWithIdentifier(kept->identifier)->inode;
  fake_->loseNext(Call::kModify, Error::fileProvider(fp::kServerUnreachable));
  written(inode, "first save");
  // Taken there, unanswered here: the outcome is unknown, so it waits for a retry; the broker out
  // of reach is the domain's error state, in which nothing goes until a good round.
  ASSERT_TRUE(settled());
  EXPECT_EQ(notBefore(inode), clock_.nowNs() + kSecond);
  EXPECT_EQ(fake_->record(kept->identifier)->bytes, "first save");
  EXPECT_TRUE(errors_->active());
  EXPECT_TRUE(replica_->pendingFor(inode));
  // Written on before the answer came: the next save carries other bytes against the version the
  // lost one was made from, which the broker refuses; the hash on record tells it was ours.
  written(inode, "first save, and more");
  round();
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fake_->record(kept->identifier)->bytes == "first save, and more"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(replica_->pendingCount().value(), 0);
  EXPECT_EQ(fake_->children(FakeExtension::root()).size(), 1u) << "no conflict copy of our own save";
}

TEST_F(daemon_send, ACreationWhoseAnswerWasLostIsRecognisedAndAdopted) {
  fake_->loseNext(Call::kCreate, Error::fileProvider(fp::kServerUnreachable));
  const std::uint64_t inode = created("new.txt", "first bytes");
  ASSERT_TRUE(settled());
  EXPECT_EQ(notBefore(inode), clock_.nowNs() + kSecond);
  const auto lost = fake_->find(FakeExtension::root(), "new.txt");
  ASSERT_TRUE(lost) << "the broker made it";
  // Written on; the round brings the broker's new item, held back from view while the creation's
  // record stands (the good round ends the error state, so the sender may take it at once: how
  // long it stays held is not the test's to see).
  written(inode, "first bytes, then more");
  round();
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fake_->record(lost->identifier)->bytes == "first bytes, then more"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(replica_->pendingCount().value(), 0);
  EXPECT_EQ(replica_->item(inode)->remote.identifier, lost->identifier) << "the row took the lost creation's item";
  EXPECT_EQ(fake_->children(FakeExtension::root()).size(), 2u) << "not made twice";
}

TEST_F(daemon_send, ABurstOfChangesHoldsTheSendsUntilItPausesForAtMost2s) {
  const std::uint64_t first = created("first.txt", "1");
  ASSERT_TRUE(eventually([&] { return fake_->calls(Call::kCreate) == 1; }));  // a lone change goes at once
  ASSERT_TRUE(settled());
  // Changes 10 ms apart for 3 s: held until 2 s after the burst began.
  const std::int64_t began = clock_.nowNs();
  for (int i = 0; clock_.nowNs() - began < 3 * kSecond; ++i) {
    clock_.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(replica_->markContentChanged(first));
    copies_->adoptRecorded(first);
    upload_->changedHere(true);
    if (clock_.nowNs() - began < 2 * kSecond) {
      ASSERT_TRUE(settled(clock_.nowNs() + kQuietNs)) << i;
      EXPECT_EQ(fake_->calls(Call::kModify), 0) << i;
    } else {
      ASSERT_TRUE(eventually([&] { return fake_->calls(Call::kModify) > 0; })) << i;
      break;
    }
  }
  EXPECT_LT(clock_.nowNs() - began, 2 * kSecond + 20 * 1'000'000) << "held longer than the longest hold";
}

TEST_F(daemon_send, TwoFilesThatSwappedNamesHereSwapThemOnTheBroker) {
  // mv kept.txt t; mv other.txt kept.txt; mv t other.txt: the records keep only where each ends,
  // so each move's name is held on the broker by the other, whose own move is still to be sent.
  fake_->add(FakeExtension::root(), "other.txt", "other");
  ASSERT_TRUE(replica_->applyListing(kRootInode, brokerRoot()));
  const auto kept = fake_->find(FakeExtension::root(), "kept.txt");
  const auto other = fake_->find(FakeExtension::root(), "other.txt");
  ASSERT_TRUE(kept && other);
  const std::uint64_t keptInode = replica_->itemWithIdentifier(kept->identifier)->inode;
  const std::uint64_t otherInode = replica_->itemWithIdentifier(other->identifier)->inode;
  ASSERT_TRUE(replica_->renameLocal(keptInode, kRootInode, "t", false));
  ASSERT_TRUE(replica_->renameLocal(otherInode, kRootInode, "kept.txt", false));
  ASSERT_TRUE(replica_->renameLocal(keptInode, kRootInode, "other.txt", false));
  // One of them carries new bytes as well: its save goes with its move, not half of it.
  written(keptInode, "kept, edited");
  ASSERT_TRUE(settled());
  EXPECT_EQ(replica_->pendingCount().value(), 0) << "neither move waits for the other for ever";
  EXPECT_EQ(fake_->record(kept->identifier)->name, "other.txt");
  EXPECT_EQ(fake_->record(kept->identifier)->bytes, "kept, edited");
  EXPECT_EQ(fake_->record(other->identifier)->name, "kept.txt");
  EXPECT_EQ(fake_->children(FakeExtension::root()).size(), 2u) << "nothing left aside, nothing made";
  EXPECT_FALSE(errors_->active());
}

// --- the decisions themselves ---

TEST(daemon_send_decisions, WhatARefusalLeadsTo) {
  const ItemVersion base{"c1", "m1"};
  const SendPlan save = planSend(pending::kContent, false);
  const SendPlan move = planSend(pending::kMove, false);
  const SendPlan saveAndMove = planSend(pending::kContent | pending::kMove, false);
  struct Case {
    const char* what;
    SendPlan plan;
    Refusal refusal;
    std::optional<ItemVersion> broker;
    bool ownLostMove;
    RefusalStep step;
  };
  const Case cases[] = {
      {"not a refusal", save, Refusal::kOther, ItemVersion{"c2", "m1"}, false, RefusalStep::kNotResolved},
      {"unchanged there: the name", move, Refusal::kChanged, base, false, RefusalStep::kNameTaken},
      {"only the bytes moved on, a move", move, Refusal::kChanged, ItemVersion{"c2", "m1"}, false,
       RefusalStep::kNameTaken},
      {"moved there by a lost move of ours", move, Refusal::kChanged, ItemVersion{"c1", "m2"}, true,
       RefusalStep::kRebaseMove},
      {"moved there by another side", move, Refusal::kChanged, ItemVersion{"c1", "m2"}, false,
       RefusalStep::kTakeBrokerPlace},
      {"gone there, edited here", save, Refusal::kGone, std::nullopt, false, RefusalStep::kRecreate},
      {"gone there, moved here", move, Refusal::kGone, std::nullopt, false, RefusalStep::kForget},
      {"bytes changed on both sides", save, Refusal::kChanged, ItemVersion{"c2", "m1"}, false,
       RefusalStep::kBytesChanged},
      {"a save and move, moved there too", saveAndMove, Refusal::kChanged, ItemVersion{"c2", "m2"}, false,
       RefusalStep::kBytesChanged},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(decideRefusal({.plan = each.plan, .refusal = each.refusal, .base = base, .brokerVersion = each.broker,
                             .ownLostMove = each.ownLostMove}),
              each.step)
        << each.what;
  }
}

TEST(daemon_send_decisions, PlansAnswersAndWaits) {
  EXPECT_EQ(planSend(pending::kCreate | pending::kContent | pending::kMove, false).kind, SendKind::kCreation);
  EXPECT_FALSE(planSend(pending::kCreate | pending::kContent, true).bytes) << "a folder carries no bytes";
  EXPECT_EQ(planSend(pending::kMove, false).fields(), field::kFilename | field::kParentItemIdentifier);
  EXPECT_EQ(planSend(pending::kContent, false).fields(), field::kContents);
  EXPECT_TRUE(goesAlongside(pending::kContent, false));
  EXPECT_FALSE(goesAlongside(pending::kContent | pending::kMove, false));
  EXPECT_FALSE(goesAlongside(pending::kCreate, true));

  // A save and move refused may have had its bytes taken; anything but a refusal is unknown.
  const Error changed = Error::fileProvider(fp::kCannotSynchronize);
  EXPECT_TRUE(judgeUnanswered(changed, planSend(pending::kContent, false)).bytesRefused);
  EXPECT_FALSE(judgeUnanswered(changed, planSend(pending::kContent | pending::kMove, false)).bytesRefused);
  EXPECT_FALSE(judgeUnanswered(Error::fileProvider(fp::kServerUnreachable), planSend(pending::kContent, false)).refused);
  EXPECT_EQ(deletionStep(Error::fileProvider(fp::kNoSuchItem)), DeletionStep::kDone);
  EXPECT_EQ(deletionStep(changed), DeletionStep::kChangedThere);
  EXPECT_EQ(deletionStep(kPassing), DeletionStep::kFailed);

  // The pause while answers cannot be recorded: 1 s doubling to 30 s.
  const std::int64_t pauses[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int failures = 1; failures <= 8; ++failures) {
    EXPECT_EQ(recordingPauseNs(failures), pauses[failures - 1] * kSecond) << failures;
  }
  // A rate limit's Retry-After stretches a retry, never shortens it.
  Error limited(kFileProviderErrorDomain, fp::kServerUnreachable, UserInfo{{"Retry-After", std::string("60")}});
  EXPECT_EQ(retryDelayNs(1, retryAfterSeconds(limited)), 60 * kSecond);
  EXPECT_EQ(retryDelayNs(10, 60), kLongestRetryNs);
  Error unreadable(kFileProviderErrorDomain, fp::kServerUnreachable, UserInfo{{"Retry-After", std::string("soon")}});
  EXPECT_EQ(retryAfterSeconds(unreadable), std::nullopt);

  // A lone change goes at once; one 10 ms after the last holds until 50 ms after it, for 2 s at most.
  EXPECT_EQ(burstHoldsUntil(100, 100, 100), std::nullopt);
  EXPECT_EQ(burstHoldsUntil(20'000'000, 10'000'000, 0), 10'000'000 + kQuietNs);
  EXPECT_EQ(burstHoldsUntil(2 * kSecond, 2 * kSecond - 10'000'000, 0), std::nullopt);
}

}  // namespace
}  // namespace korvane::daemon
