#include "send/making_room.h"

#include "file_names.h"
#include "send/extension_call.h"
#include "send/send_decisions.h"

namespace korvane::daemon {

namespace {

// Moves the item of `move` (on the broker at `remote`) aside in the top folder, under a name of
// its own; its own move follows from there. False when that failed (`waiting` is then deferred).
bool moveAside(const SendContext& context, const PendingOperation& move, const RemoteItem& remote,
               const PendingOperation& waiting, const char* why, std::stop_token stop) {
  Replica& replica = context.replica;
  auto item = replica.item(move.inode);
  auto root = replica.item(kRootInode);
  if (!item || !root || item->remote.identifier != move.identifier) return true;  // no longer wanted here
  // It goes aside under a name of its own, in the top folder, which is never deleted; its own move
  // follows from there as soon as it can.
  SentAttempt aside;
  aside.move = true;
  aside.parentIdentifier = root->remote.identifier;
  aside.name = asideName(move.identifier);
  auto attempt = replica.beginAttempt(move.inode, aside);
  if (!attempt) {
    context.reports.recordingFailed(attempt.error());
    return false;
  }
  ReplicaItem placed = *item;
  placed.remote.filename = aside.name;
  placed.remote.version = remote.version;
  auto sentItem = std::make_shared<SentItem>(placed, aside.parentIdentifier, std::nullopt);
  auto [result, error] = awaitExtension<ItemAnswer>(stop, [&](auto deliver) {
    return context.extension.modifyItem(sentItem, remote.version, field::kFilename | field::kParentItemIdentifier,
                                        std::nullopt, writeCompletion(deliver));
  });
  if (stop.stop_requested() && (error || !result)) return false;  // the attempt's record tells the next run
  if (error || !result) {
    const Error refusal = error.value_or(Error::fileProvider(fp::kCannotSynchronize));
    if (refusalOf(refusal) != Refusal::kOther) {
      context.logIfFailed(replica.settleAttempt(attempt->id, std::nullopt), "settle the record of a refused move aside");
    }
    context.reports.sendFailed(waiting, refusal);
    return false;
  }
  const RemoteItem moved = RemoteItem::from(*result);
  if (auto rebased =
          replica.rebaseMetadata(move.inode, move.identifier, moved.version.metadataVersion, moved.parentIdentifier);
      !rebased) {
    context.reports.sendFailed(waiting, rebased.error());
    return false;
  }
  log::info("domain %s: %s, %s, waits for its place under a name of its own\n", context.domain.c_str(),
            item->remote.filename.c_str(), why);
  return true;
}

}  // namespace

bool moveOutOfDeletedFolders(const SendContext& context, const PendingOperation& deletion, std::stop_token stop) {
  for (const auto& move : context.replica.movesStillIn(deletion.identifier)) {
    auto remote = currentRecord(context.extension, move.identifier, stop);
    if (stop.stop_requested()) return false;
    if (!remote && refusalOf(remote.error()) == Refusal::kGone) continue;  // nothing to lose
    if (!remote) {
      context.reports.sendFailed(deletion, remote.error());
      return false;
    }
    // Where the broker has it now is what counts: an earlier run may have moved it aside already.
    if (remote->parentIdentifier != deletion.identifier && !context.replica.deletionPending(remote->parentIdentifier)) {
      continue;
    }
    // Its own move may wait for a name that only this deletion frees (mv d/f x; rmdir d; mv x d).
    if (!moveAside(context, move, *remote, deletion, "moved out of a folder that is being deleted", stop)) {
      return false;
    }
  }
  return true;
}

bool moveAsideFromName(const SendContext& context, const PendingOperation& taking,
                       const std::string& parentIdentifier, const std::string& name, std::stop_token stop) {
  for (const auto& move : context.replica.movesStillIn(parentIdentifier)) {
    if (move.inode == taking.inode) continue;
    auto remote = currentRecord(context.extension, move.identifier, stop);
    if (stop.stop_requested()) return false;
    if (!remote && refusalOf(remote.error()) == Refusal::kGone) continue;
    if (!remote) {
      context.reports.sendFailed(taking, remote.error());
      return false;
    }
    if (remote->parentIdentifier != parentIdentifier || remote->filename != name) continue;
    // Its own move may wait for this send (a file moved into a new folder that takes the file's old
    // name, or one that swapped names with it).
    if (!moveAside(context, move, *remote, taking, "moved away from a name another item takes", stop)) return false;
  }
  return true;
}

}  // namespace korvane::daemon
