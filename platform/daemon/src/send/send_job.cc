#include "send/send_job.h"

#include <sys/stat.h>

#include <cerrno>

#include "korvane/hash.h"
#include "send/extension_call.h"
#include "send/making_room.h"
#include "send/refusals.h"

namespace korvane::daemon {

struct SendJob::CallAnswer {
  ItemAnswer answer;
  bool stoppedForChange = false;  // stopped because its bytes were about to change
};

SendJob::~SendJob() {
  unregister();
  dropCopy();
}

void SendJob::unregister() {
  if (!registered_) return;
  registered_ = false;
  context_.copies.unregisterSend(operation_.inode);
}

void SendJob::dropCopy() {
  if (!copied_) return;
  copied_ = false;
  std::error_code error;
  if (!std::filesystem::remove(*contents_, error) && error) {
    log::warning("domain %s: cannot remove the copy %s made to send: %s\n", context_.domain.c_str(),
                 contents_->c_str(), error.message().c_str());
  }
}

void SendJob::abandon() {
  if (moveAttempt_) {
    context_.logIfFailed(context_.replica.settleAttempt(*moveAttempt_, std::nullopt),
                         "settle the record of a move that did not go");
  }
  dropCopy();
}

void SendJob::run() {
  if (!gather()) return;
  // A move takes a name as a creation does: two files that swapped names here (through a third)
  // each find theirs held by the other until one of them is out of the way.
  if ((plan_.creation() || plan_.moves()) &&
      !moveAsideFromName(context_, operation_, parent_->remote.identifier, item_->remote.filename, stop_)) {
    return;
  }
  if (plan_.bytes && !takeContents()) return;
  if (brokerHoldsTheseBytes()) return settleUnsent();
  if (!beginAttempts()) return;
  auto [answer, stoppedForChange] = call();
  if (answer.error || !answer.item) {
    if (stop_.stop_requested()) return;  // stays on record for the next run
    return unanswered(answer.error.value_or(Error::fileProvider(fp::kCannotSynchronize)), stoppedForChange);
  }
  unregister();
  dropCopy();
  answered(RemoteItem::from(*answer.item));
}

bool SendJob::gather() {
  item_ = context_.replica.item(operation_.inode);
  if (!item_) return false;
  // The record was found current before the row was read (Upload::send). Changed in between (the
  // item kept on this device only, or another item taken over), the row is not what the record
  // was picked for, and the send would go with what the row is now: picked afresh instead. A
  // folder's creation records no attempt, whose beginning would see that too (beginAttempt).
  if (auto record = context_.replica.pendingFor(operation_.inode);
      !record || record->generation != operation_.generation) {
    return false;
  }
  parent_ = context_.replica.item(item_->parent);
  if (!parent_) return false;
  plan_ = planSend(operation_.kinds, item_->remote.folder);
  return true;
}

bool SendJob::takeContents() {
  const auto start = context_.copies.startSend(operation_.inode);
  generation_ = start.generation;
  registered_ = start.registered;
  contentSha256_ = start.sha256;
  // A closed working copy is sent as it is: the extension refuses to send bytes that change under
  // it, and a change after it read them leaves the content on record. A file still open for
  // writing (fsync) is sent from a copy, so that its writer cannot keep the send failing.
  std::error_code missing;
  contents_ = context_.cache.fileFor(operation_.inode);
  if (!start.writing && std::filesystem::exists(*contents_, missing)) return true;
  unregister();
  auto copy = context_.cache.snapshot(operation_.inode);
  if (!copy && copy.error() == ENOSPC) {
    context_.reports.recordingFailed(errorFromErrno(ENOSPC, FileOperation::kWrite), PauseFor::kCopies);
    return false;
  }
  if (!copy) {
    context_.reports.sendFailed(operation_, errorFromErrno(copy.error(), FileOperation::kRead));
    return false;
  }
  context_.reports.recordingWorked(PauseFor::kCopies);
  contents_ = *copy;
  copied_ = true;
  contentSha256_.reset();
  return true;
}

bool SendJob::brokerHoldsTheseBytes() {
  if (plan_.kind != SendKind::kSave || !item_->remote.sha256) return false;
  // A save whose answer was lost may have made the broker's version newer than the row's: only a
  // look at the broker can tell, which the send and its refusal make.
  if (!context_.replica.attempts(operation_.inode).empty()) return false;
  struct stat st{};
  if (::stat(contents_->c_str(), &st) != 0 || st.st_size != item_->remote.size) return false;
  if (!contentSha256_) {
    // Nothing writes the bytes before the extension has them (see WorkingCopies::startSend), so
    // the hash holds for the send as well, which then need not take it again.
    auto hash = driveFileHash(*contents_, stop_);
    if (!hash) return false;
    contentSha256_ = std::move(*hash);
  }
  return *contentSha256_ == *item_->remote.sha256;
}

void SendJob::settleUnsent() {
  // Answered as the broker would have: with the version it holds, which the row has already.
  unregister();
  dropCopy();
  auto finished = recordAnswer(context_, operation_, plan_.sent, item_->remote.identifier, item_->remote,
                               generation_, item_->remote.version);
  if (!finished) return context_.reports.recordingFailed(finished.error());
  context_.reports.recordingWorked();
  context_.sync.applied(std::move(finished->touched));
}

std::optional<std::int64_t> SendJob::attemptId(const Result<BeginAttempt>& begun) {
  // Nothing goes without its record: an answer lost after it could not be told from another
  // side's change. It waits until the replica can be written.
  if (!begun) {
    abandon();
    context_.reports.recordingFailed(begun.error());
    return std::nullopt;
  }
  if (begun->outcome == AttemptStart::kRecordMovedOn) {
    abandon();  // picked afresh
    return std::nullopt;
  }
  return begun->id;
}

bool SendJob::beginAttempts() {
  // Only while the pending record is still the one picked: once another row has taken the item
  // over, the record would be left behind on this one, where nothing looks for it after a kill.
  if (plan_.moves()) {
    SentAttempt move;
    move.move = true;
    move.parentIdentifier = parent_->remote.identifier;
    move.name = item_->remote.filename;
    moveAttempt_ = attemptId(context_.replica.beginAttempt(operation_.inode, move, operation_.generation));
    if (!moveAttempt_) return false;
  }
  if (!plan_.bytes) return true;
  auto begun = beginContentAttempt();
  // Stopped while the copy was being hashed: nothing goes without its record, and it stays on
  // record for the next run.
  if (!begun && copied_ && stop_.stop_requested()) {
    abandon();
    return false;
  }
  attempt_ = attemptId(begun);
  if (!attempt_) return false;
  if (registered_) context_.copies.sendAttemptBegun(operation_.inode, *attempt_);
  return true;
}

Result<BeginAttempt> SendJob::beginContentAttempt() {
  struct stat st{};
  if (::stat(contents_->c_str(), &st) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  SentAttempt attempt;
  if (copied_) {
    // Nothing changes a copy, but a kill takes it away, and the working copy it was made from
    // cannot stand in for it (its times differ even while its bytes do not): its hash is taken
    // now, while the send is still ahead.
    auto hash = driveFileHash(*contents_, stop_);
    if (!hash) return fail(std::move(hash.error()));
    attempt.sha256 = std::move(*hash);
  }
  if (plan_.creation()) {
    attempt.parentIdentifier = parent_->remote.identifier;
    attempt.name = item_->remote.filename;
  } else {
    attempt.base = item_->remote.version.contentVersion;
  }
  attempt.size = st.st_size;
  attempt.modifiedNs = timeNs(st.st_mtim);
  attempt.changedNs = timeNs(st.st_ctim);
  return context_.replica.beginAttempt(operation_.inode, attempt, operation_.generation);
}

SendJob::CallAnswer SendJob::call() {
  auto sentItem = std::make_shared<SentItem>(*item_, parent_->remote.identifier, std::move(contentSha256_));
  std::uint64_t transfer = 0;
  auto answer = awaitExtension<ItemAnswer>(
      stop_,
      [&](auto deliver) {
        if (plan_.creation()) {
          return context_.extension.createItem(sentItem, plan_.fields(), contents_, writeCompletion(deliver));
        }
        return context_.extension.modifyItem(sentItem, item_->remote.version, plan_.fields(), contents_,
                                             writeCompletion(deliver));
      },
      [&](const std::shared_ptr<Progress>& progress) {
        if (registered_) context_.copies.sendHandedOver(operation_.inode, progress);
        if (!plan_.bytes) return;
        const auto path = context_.replica.relativePath(operation_.inode);
        transfer = context_.activity.transferBegan(operation_.inode, path ? path->string() : item_->remote.filename,
                                                   true, progress, item_->remote.size);
      });
  if (transfer != 0) context_.activity.transferEnded(transfer);
  const bool stoppedForChange = registered_ && context_.copies.sendStopped(operation_.inode);
  return CallAnswer{std::move(answer), stoppedForChange};
}

void SendJob::unanswered(const Error& refusal, bool stoppedForChange) {
  const Unanswered verdict = judgeUnanswered(refusal, plan_);
  std::optional<SentBytes> bytes;
  if (attempt_ && !verdict.bytesRefused) {
    for (auto& [each, record] : context_.replica.attempts(operation_.inode)) {
      if (record.id == *attempt_) bytes = SentBytes{std::move(record), generation_};
    }
  }
  // Settled while still registered: a writer arriving meanwhile takes the hash of those bytes first.
  if (attempt_) lost_.settleUnanswered(*attempt_, *contents_, verdict.bytesRefused, stop_);
  unregister();
  if (moveAttempt_ && verdict.refused) {
    context_.logIfFailed(context_.replica.settleAttempt(*moveAttempt_, std::nullopt),
                         "settle the record of a refused move");
  }
  dropCopy();
  if (!verdict.refused && plan_.creation()) lost_.noteUnansweredSend();
  // Stopped because its bytes were about to change: what the broker may have taken of it is on
  // record by its hash, and the new bytes go in a send of their own. Nothing failed.
  if (stoppedForChange && !verdict.refused) return;
  // Moved over another file while this was on its way, the row stands for that file's item now:
  // what was refused is of an item whose deletion is on record, and settles there (a save of it
  // that the broker took shows as the deletion's own). Resolved here, the refusal would be taken
  // for a conflict of the row's new item.
  if (auto now = context_.replica.item(operation_.inode); now && now->remote.identifier != item_->remote.identifier) {
    return;
  }
  if (resolveRefusal(context_, lost_, operation_, *item_, plan_, refusal, bytes, stop_)) return;
  context_.reports.sendFailed(operation_, refusal);
}

void SendJob::answered(const RemoteItem& remote) {
  auto finished = recordAnswer(context_, operation_, plan_.sent, item_->remote.identifier, remote,
                               plan_.bytes ? std::optional<std::int64_t>(generation_) : std::nullopt,
                               item_->remote.version);
  if (!finished) return context_.reports.recordingFailed(finished.error());
  if (finished->outcome == SentOutcome::kRetryLater) {
    // Answered with another row's item (see Replica::finishSent): sent again later, after a wait.
    return context_.reports.sendFailed(operation_, errorFromErrno(EAGAIN, FileOperation::kWrite));
  }
  context_.reports.recordingWorked();
  // Answered for, and only now: a daemon killed before the answer was on record must still find
  // the send's record in the next run, or what it made on the broker is nobody's.
  if (attempt_) {
    context_.logIfFailed(context_.replica.settleAttempt(*attempt_, std::nullopt), "settle an answered send's record");
  }
  if (moveAttempt_) {
    context_.logIfFailed(context_.replica.settleAttempt(*moveAttempt_, std::nullopt),
                         "settle an answered move's record");
  }
  if (plan_.creation()) {
    context_.logIfFailed(context_.replica.forgetCreationAttempts(operation_.inode, parent_->remote.identifier,
                                                                 item_->remote.filename),
                         "forget the creation records of an answered creation");
    // The new item holds its name now: a lost creation of a file gone since holds none there, and
    // an item found there later with the same bytes (an empty file, say) is this one.
    context_.logIfFailed(context_.replica.forgetLostCreationsAt(remote.parentIdentifier, remote.filename),
                         "forget the lost creations at a new item's name");
  }
  context_.sync.applied(std::move(finished->touched));
  // A creation answered for may leave earlier lost ones of the item behind: searched for at once.
  // Also when the count cannot be read: the round finds out.
  if (plan_.creation()) {
    if (auto lost = context_.replica.lostCreationCount(); !lost || *lost > 0) context_.sync.request();
  }
}

Result<FinishedSend> recordAnswer(const SendContext& context, const PendingOperation& operation, unsigned sent,
                                  const std::string& sentIdentifier, const RemoteItem& remote,
                                  std::optional<std::int64_t> sentGeneration, const ItemVersion& sentBase) {
  Result<FinishedSend> finished = FinishedSend{};
  {
    MutexLock lock(context.copies.mutex());
    const bool contentCurrent = sentGeneration && context.copies.sentCurrentLocked(operation.inode, *sentGeneration);
    // The working copy's time goes with the row once the broker holds its bytes; read under the
    // lock, under which the file's times are set.
    std::optional<std::int64_t> modifiedNs;
    struct stat st{};
    if (contentCurrent && ::stat(context.cache.fileFor(operation.inode).c_str(), &st) == 0) {
      modifiedNs = timeNs(st.st_mtim);
    }
    finished = context.replica.finishSent(operation.inode, sent, operation.generation, sentIdentifier, remote,
                                          contentCurrent, sentBase, modifiedNs);
    // The row holds what the working copy held; from now on the row is what the mount shows.
    if (finished && finished->contentTaken) context.copies.contentTakenLocked(operation.inode);
  }
  context.reports.sendSucceeded(operation.inode);
  return finished;
}

void sendDeletion(const SendContext& context, LostSends& lost, const PendingOperation& operation,
                  std::stop_token stop) {
  if (!moveOutOfDeletedFolders(context, operation, stop)) return;
  auto error = awaitExtension<std::optional<Error>>(stop, [&](auto deliver) {
    return context.extension.deleteItem(ItemIdentifier{operation.identifier}, operation.base, deliver);
  });
  if (stop.stop_requested() && error) return;  // stays on record for the next run
  switch (deletionStep(error)) {
    case DeletionStep::kDone:
      context.replica.noteReplaced(operation.identifier, operation.base);
      context.logIfFailed(context.replica.dropPending(operation, pending::kDelete), "drop the record of a deletion");
      return context.reports.sendSucceeded(operation.inode);
    case DeletionStep::kChangedThere:
      break;
    case DeletionStep::kFailed:
      return context.reports.sendFailed(operation, *error);
  }
  auto remote = currentRecord(context.extension, operation.identifier, stop);
  if (remote) {
    // The newer version may be a save from here whose answer was lost: then it goes as well.
    auto own = lost.ownLostSave(operation.inode, operation.identifier, operation.base.contentVersion, *remote, stop);
    if (!own) return context.reports.sendFailed(operation, own.error());
    if (*own) {
      if (auto rebased = context.replica.rebase(operation.inode, operation.identifier, remote->version); !rebased) {
        return context.reports.sendFailed(operation, rebased.error());
      }
      log::info("domain %s: a deleted item's newer version on the broker is an earlier save from here; it is"
                " deleted as well\n", context.domain.c_str());
      return context.reports.sendSucceeded(operation.inode);
    }
  }
  // Changed on the broker since it was deleted here: the newer version stays and shows again.
  if (!remote && refusalOf(remote.error()) != Refusal::kGone) return context.reports.sendFailed(operation, remote.error());
  context.logIfFailed(context.replica.dropPending(operation, pending::kDelete),
                      "drop the record of a deletion the broker's newer version overrides");
  if (remote) context.applied(context.replica.applyItem(*remote));
  log::notice("domain %s: a deleted item had changed on the broker and is kept\n", context.domain.c_str());
}

}  // namespace korvane::daemon
