#include "send/refusals.h"

#include "file_names.h"
#include "send/extension_call.h"
#include "send/send_job.h"

namespace korvane::daemon {

namespace {

// The bytes of a save and move that the broker took before it refused the move: the save is
// recorded as done (the move is left on record). False when the broker's `remote` content is not
// those bytes.
Result<bool> finishTakenSave(const SendContext& context, const PendingOperation& operation, const ReplicaItem& item,
                             const SentBytes& bytes, const RemoteItem& remote, std::stop_token stop) {
  // Its own record, or one of the same bytes against the same base that made it redundant.
  const SentAttempt& sent = bytes.attempt;
  std::optional<std::string> hash;
  for (const auto& [each, attempt] : context.replica.attempts(operation.inode)) {
    const bool same = attempt.id == sent.id ||
                      (attempt.base == sent.base && attempt.size == sent.size && attempt.modifiedNs == sent.modifiedNs &&
                       attempt.changedNs == sent.changedNs && attempt.name == sent.name);
    if (same && attempt.sha256 && attempt.size == remote.size) hash = attempt.sha256;
  }
  if (!hash) return false;
  auto own = brokerContentIsOneOf(context.extension, item.remote.identifier, remote.version, {*hash}, stop);
  if (!own || !*own) return own;
  // A save's answer is recorded or fails: only a creation's waits for another row (kRetryLater).
  auto finished = recordAnswer(context, operation, pending::kContent, item.remote.identifier, remote, bytes.generation,
                               item.remote.version);
  log::info("domain %s: %s: the broker took the new bytes but not the move; the move is sent again\n",
            context.domain.c_str(), item.remote.filename.c_str());
  context.applied(finished ? Result<Touched>(std::move(finished->touched)) : fail(finished.error()));
  return true;
}

// Both sides may have changed the bytes: the broker took them after all (a save and move whose
// move was refused), or its version is a lost save of ours, or else a conflict copy keeps ours.
void resolveBytesChanged(const SendContext& context, LostSends& lost, const PendingOperation& operation,
                         const ReplicaItem& item, const RemoteItem& remote, const std::optional<SentBytes>& bytes,
                         std::stop_token stop) {
  if (bytes) {
    auto taken = finishTakenSave(context, operation, item, *bytes, remote, stop);
    if (!taken) return context.reports.sendFailed(operation, taken.error());
    if (*taken) return;
  }
  auto own = lost.ownLostSave(operation.inode, item.remote.identifier, item.remote.version.contentVersion, remote, stop);
  if (!own) return context.reports.sendFailed(operation, own.error());
  if (*own) {
    // The broker's newer version is a save of ours whose answer was lost: the bytes written since
    // go on top of it.
    if (auto rebased = context.replica.rebase(operation.inode, item.remote.identifier, remote.version); !rebased) {
      return context.reports.sendFailed(operation, rebased.error());
    }
    log::info("domain %s: %s on the broker is an earlier save from here; the newer bytes are sent on top of it\n",
              context.domain.c_str(), item.remote.filename.c_str());
    return;
  }
  // Both sides changed the bytes: the broker's version keeps the name, the local one becomes a
  // sibling sent as a new item.
  const std::int64_t seconds = context.clock.nowNs() / kSecondNs;
  const auto path = context.replica.relativePath(operation.inode);
  auto split = context.replica.splitConflict(operation.inode, conflictName(item.remote.filename, seconds), remote);
  const bool made = split.has_value();
  context.applied(std::move(split));
  if (auto copy = context.replica.item(operation.inode); made && copy) {
    const auto kept = context.replica.itemWithIdentifier(remote.identifier);
    context.activity.conflictCopyMade(kept ? kept->inode : 0, operation.inode,
                                      path ? path->string() : item.remote.filename, copy->name);
  }
  log::notice("domain %s: %s changed on the broker too; the local version is kept beside it\n",
              context.domain.c_str(), item.remote.filename.c_str());
}

}  // namespace

bool resolveRefusal(const SendContext& context, LostSends& lost, const PendingOperation& operation,
                    const ReplicaItem& item, const SendPlan& plan, const Error& error,
                    const std::optional<SentBytes>& bytes, std::stop_token stop) {
  const Refusal refusal = refusalOf(error);
  if (plan.creation()) return refusal == Refusal::kChanged && lost.adoptLostCreation(operation, item, stop);
  if (refusal == Refusal::kOther) return false;
  // The facts: the broker's record now, and whether its place is a lost move of ours.
  auto remote = currentRecord(context.extension, item.remote.identifier, stop);
  if (!remote && refusalOf(remote.error()) != Refusal::kGone) {
    context.reports.sendFailed(operation, remote.error());
    return true;
  }
  const RefusalFacts facts{
      .plan = plan,
      .refusal = refusal,
      .base = item.remote.version,
      .brokerVersion = remote ? std::optional<ItemVersion>(remote->version) : std::nullopt,
      .ownLostMove = remote && lost.ownLostMove(operation.inode, *remote),
  };
  const RefusalStep step = decideRefusal(facts);
  switch (step) {
    case RefusalStep::kNotResolved:
      return false;
    case RefusalStep::kNameTaken:
      context.reports.sendFailed(operation, error);
      return true;
    case RefusalStep::kRebaseMove:
      // The broker's name and place are a move from here whose answer was lost: the newer move is
      // made against them.
      if (auto rebased = context.replica.rebaseMetadata(operation.inode, item.remote.identifier,
                                                        remote->version.metadataVersion, remote->parentIdentifier);
          !rebased) {
        context.reports.sendFailed(operation, rebased.error());
      } else {
        log::info("domain %s: %s on the broker is where an earlier move from here put it; the newer move is sent"
                  " after it\n", context.domain.c_str(), remote->filename.c_str());
      }
      return true;
    case RefusalStep::kRecreate:
    case RefusalStep::kForget:
    case RefusalStep::kBytesChanged:
    case RefusalStep::kTakeBrokerPlace:
      break;
  }
  context.reports.sendSucceeded(operation.inode);
  if (step == RefusalStep::kRecreate) {
    // Edited here, deleted there: the local bytes are sent again as a new item.
    if (auto recreated = context.replica.recreateLocal(operation.inode, item.remote.identifier); !recreated) {
      context.applied(fail(recreated.error()));
    }
  } else if (step == RefusalStep::kForget) {
    context.applied(context.replica.forget(operation.inode, item.remote.identifier));
  } else if (step == RefusalStep::kBytesChanged) {
    resolveBytesChanged(context, lost, operation, item, *remote, bytes, stop);
  } else {
    // A move against an item moved on the broker: the broker's name and place stand; no bytes are
    // involved.
    context.logIfFailed(context.replica.dropPending(operation, pending::kMove),
                        "drop a move the broker's own move overrides");
    context.applied(context.replica.applyItem(*remote));
  }
  return true;
}

}  // namespace korvane::daemon
