#include "send/lost_sends.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "send/extension_call.h"

namespace korvane::daemon {

void LostSends::settle(std::int64_t id, const std::optional<std::string>& sha256, const char* why) {
  context_.logIfFailed(context_.replica.settleAttempt(id, sha256), why);
}

void LostSends::settleAttemptsOfEarlierRun() {
  for (auto& [inode, attempt] : context_.replica.attempts()) {
    if (attempt.sha256 || attempt.move) continue;
    // Under way when the last run ended: only the working copy is still there to tell its bytes.
    hashOrDropAttempt(context_.cache.fileFor(inode), attempt, {});
  }
}

void LostSends::settleUnanswered(std::int64_t id, const std::filesystem::path& contents, bool refused,
                                 std::stop_token stop) {
  // Looked up by id: the item may have passed its attempts on to another row meanwhile.
  const auto all = context_.replica.attempts();
  auto self = std::ranges::find_if(all, [&](const auto& each) { return each.second.id == id; });
  if (self == all.end()) return;
  const SentAttempt& sent = self->second;
  // The same bytes (as far as their file tells) against the same base may be on record already.
  const bool known = std::ranges::any_of(all, [&](const auto& each) {
    const SentAttempt& other = each.second;
    return each.first == self->first && other.id != id && other.sha256 && other.base == sent.base &&
           other.parentIdentifier == sent.parentIdentifier && other.name == sent.name && other.size == sent.size &&
           other.modifiedNs == sent.modifiedNs && other.changedNs == sent.changedNs;
  });
  // Hashed already, before the working copy changed under a writer: that hash stands.
  if (sent.sha256 && !refused) return;
  if (refused || known) return settle(id, std::nullopt, "settle the record of a refused send");
  hashOrDropAttempt(contents, sent, stop);
}

void LostSends::hashOrDropAttempt(const std::filesystem::path& contents, const SentAttempt& attempt,
                                  std::stop_token stop) {
  if (auto sha256 = WorkingCopies::hashIfUnchanged(contents, attempt, stop)) {
    settle(attempt.id, sha256, "record the hash of a send without an answer");
  } else {
    // Changed under a writer meanwhile: the writer took the hash first, if anyone could.
    context_.logIfFailed(context_.replica.dropUnhashedAttempt(attempt.id),
                         "drop the record of a send whose bytes changed since");
  }
}

void LostSends::noteUnansweredSend() {
  MutexLock lock(mutex_);
  lastUnansweredNs_ = std::max(lastUnansweredNs_, context_.clock.nowNs());
}

Result<bool> LostSends::ownLostSave(std::uint64_t inode, const std::string& identifier, const std::string& base,
                                    const RemoteItem& remote, std::stop_token stop) {
  std::vector<std::string> hashes;
  for (auto& [each, attempt] : context_.replica.attempts(inode)) {
    if (attempt.sha256 && attempt.base == base && attempt.size == remote.size) hashes.push_back(*attempt.sha256);
  }
  if (hashes.empty()) return false;
  return brokerContentIsOneOf(context_.extension, identifier, remote.version, hashes, stop);
}

bool LostSends::ownLostMove(std::uint64_t inode, const RemoteItem& remote) const {
  return std::ranges::any_of(context_.replica.attempts(inode), [&](const auto& each) {
    const SentAttempt& attempt = each.second;
    return attempt.move && attempt.parentIdentifier == remote.parentIdentifier && attempt.name == remote.filename;
  });
}

Result<std::optional<RemoteItem>> LostSends::ownLostCreation(std::uint64_t inode, const ReplicaItem& item,
                                                             std::stop_token stop) {
  Replica& replica = context_.replica;
  // What the broker shows under the file's name: siblings in the replica, and what is held back
  // from view there (see Replica::heldBack).
  std::vector<RemoteItem> candidates;
  for (const auto& sibling : replica.children(item.parent)) {
    if (sibling.inode != inode && !sibling.remote.folder && !isLocalIdentifier(sibling.remote.identifier) &&
        sibling.remote.filename == item.remote.filename) {
      candidates.push_back(sibling.remote);
    }
  }
  if (auto parent = replica.item(item.parent)) {
    for (auto& held : replica.heldBack()) {
      if (held.parentIdentifier == parent->remote.identifier && held.filename == item.remote.filename) {
        candidates.push_back(std::move(held));
      }
    }
  }
  const auto attempts = replica.attempts(inode);
  for (const auto& candidate : candidates) {
    std::vector<std::string> hashes;
    for (const auto& [each, attempt] : attempts) {
      if (attempt.sha256 && attempt.base.empty() && attempt.size == candidate.size) hashes.push_back(*attempt.sha256);
    }
    if (hashes.empty()) continue;
    auto own = brokerContentIsOneOf(context_.extension, candidate.identifier, candidate.version, hashes, stop);
    if (!own) return fail(std::move(own.error()));
    if (*own) return std::optional<RemoteItem>(candidate);
  }
  return std::optional<RemoteItem>();
}

bool LostSends::adoptLostCreation(const PendingOperation& operation, const ReplicaItem& item, std::stop_token stop) {
  auto own = ownLostCreation(operation.inode, item, stop);
  if (!own) {
    context_.reports.sendFailed(operation, own.error());
    return true;
  }
  if (!*own) return false;  // the name is another item's
  const RemoteItem& made = **own;
  // The item of that name is this very file, made by a creation whose answer was lost: the row
  // takes its identity, and the bytes written since go on top of it as a save.
  Result<FinishedSend> finished = FinishedSend{};
  {
    MutexLock lock(context_.copies.mutex());
    finished = context_.replica.finishSent(operation.inode, pending::kCreate, operation.generation,
                                           item.remote.identifier, made, false);
  }
  if (finished && finished->outcome == SentOutcome::kRetryLater) {
    // That item is another row's still to be moved or removed from there (see Replica::finishSent):
    // taken once it has gone.
    context_.reports.sendFailed(operation, errorFromErrno(EAGAIN, FileOperation::kWrite));
    return true;
  }
  context_.reports.sendSucceeded(operation.inode);
  // Only the records of that name: a creation lost under another name (the file was renamed
  // since) made an item of its own, which the search for lost creations still has to find.
  context_.logIfFailed(context_.replica.forgetCreationAttempts(operation.inode, made.parentIdentifier, made.filename),
                       "forget the creation records of an adopted item");
  // Only one item holds a name: a creation of a file gone since, lost under the same name, made
  // this very item if it made one, and the search for lost creations must not delete it.
  context_.logIfFailed(context_.replica.forgetLostCreationsAt(made.parentIdentifier, made.filename),
                       "forget the lost creations at an adopted item's name");
  log::info("domain %s: %s on the broker is an earlier creation from here; the newer bytes are sent on top of it\n",
            context_.domain.c_str(), item.remote.filename.c_str());
  context_.applied(finished ? Result<Touched>(std::move(finished->touched)) : fail(finished.error()));
  return true;
}

void LostSends::searchLostCreations(std::stop_token stop) {
  std::int64_t graceEndsNs = 0;
  {
    MutexLock lock(mutex_);
    graceEndsNs = lastUnansweredNs_ + std::chrono::nanoseconds(kLostCreationGrace).count();
  }
  // Until then, not finding an item proves nothing: its creation may still be under way there.
  const std::int64_t untilGraceEndsNs = graceEndsNs - context_.clock.nowNs();
  const bool inGrace = untilGraceEndsNs > 0;
  bool searchAgain = false;
  bool waitForGrace = false;
  for (const auto& [inode, attempt] : context_.replica.attempts()) {
    if (stop.stop_requested()) return;
    if (!attempt.sha256 || !attempt.base.empty()) continue;
    // Still being created: the creation itself takes over what it finds under its name. A row kept
    // on this device only is created nowhere: what its creation made is looked for as for a file
    // gone.
    if (auto row = context_.replica.item(inode);
        row && isLocalIdentifier(row->remote.identifier) && row->localOnly == LocalOnly::kNo) {
      continue;
    }
    // Still waiting for its answer (a file replaced while it was being created): not lost yet.
    if (context_.reports.sending(inode)) continue;
    const Search found = searchOne(inode, attempt, stop);
    if (found == Search::kFailed) return;  // looked for again after the next round
    // A creation that never reached the broker leaves nothing to find; once the broker cannot be
    // working on it any more, the change feed has shown everything it made after a few rounds.
    if (found == Search::kNotFound && inGrace) {
      waitForGrace = true;
      continue;
    }
    auto searches = context_.replica.countSearch(attempt.id);
    if (found == Search::kFound || !searches || *searches >= kLostCreationSearches) {
      settle(attempt.id, std::nullopt, "settle the record of a lost creation looked for");
    } else {
      searchAgain = true;
    }
  }
  // Not found yet: the next rounds follow at once rather than at the next poll, or at the end of
  // the grace.
  if (searchAgain) {
    context_.sync.request();
  } else if (waitForGrace) {
    context_.sync.pollBy(std::chrono::steady_clock::now() + std::chrono::nanoseconds(untilGraceEndsNs));
  }
}

LostSends::Search LostSends::searchOne(std::uint64_t inode, const SentAttempt& attempt, std::stop_token stop) {
  const Search rows = searchAmongRows(inode, attempt, stop);
  if (rows != Search::kNotFound) return rows;
  // Or, as it mostly is, held back from view since it came (see Replica::heldBack).
  return searchAmongHeldBack(attempt, stop);
}

LostSends::Search LostSends::searchAmongRows(std::uint64_t inode, const SentAttempt& attempt, std::stop_token stop) {
  Replica& replica = context_.replica;
  auto folder = replica.itemWithIdentifier(attempt.parentIdentifier);
  for (const auto& child : folder ? replica.children(folder->inode) : std::vector<ReplicaItem>{}) {
    if (child.inode == inode || child.remote.folder || isLocalIdentifier(child.remote.identifier) ||
        child.remote.filename != attempt.name || child.remote.size != attempt.size || replica.pendingFor(child.inode)) {
      continue;
    }
    auto own = brokerContentIsOneOf(context_.extension, child.remote.identifier, child.remote.version,
                                    {*attempt.sha256}, stop);
    if (!own) return Search::kFailed;
    if (!*own) continue;
    Result<Touched> touched = Touched{};
    {
      // Opened, written or changed here while its bytes were being compared (a program making a
      // file of that name, which found this one): it is the program's file now.
      MutexLock lock(context_.copies.mutex());
      auto now = replica.item(child.inode);
      if (!now || now->remote.identifier != child.remote.identifier || now->remote.version != child.remote.version ||
          context_.copies.busyLocked(child.inode) || replica.pendingFor(child.inode)) {
        return Search::kFound;  // nothing to look for any more
      }
      touched = replica.removeLocal(child.inode);
    }
    // Made by a creation whose answer was lost, for a file removed or replaced here since.
    if (!touched) {
      context_.applied(fail(touched.error()));
      return Search::kFailed;
    }
    log::info("domain %s: %s on the broker was made by a creation from here whose answer was lost, for a file gone"
              " since; it is deleted\n", context_.domain.c_str(), attempt.name.c_str());
    context_.applied(std::move(touched));
    context_.reports.kick();
    return Search::kFound;
  }
  return Search::kNotFound;
}

LostSends::Search LostSends::searchAmongHeldBack(const SentAttempt& attempt, std::stop_token stop) {
  for (const auto& held : context_.replica.heldBack()) {
    if (held.parentIdentifier != attempt.parentIdentifier || held.filename != attempt.name ||
        held.size != attempt.size) {
      continue;
    }
    auto own = brokerContentIsOneOf(context_.extension, held.identifier, held.version, {*attempt.sha256}, stop);
    if (!own) return Search::kFailed;
    if (!*own) continue;
    if (auto deleted = context_.replica.deleteHeldBack(held); !deleted) {
      context_.applied(fail(deleted.error()));
      return Search::kFailed;
    }
    log::info("domain %s: %s on the broker was made by a creation from here whose answer was lost, for a file gone"
              " since; it is deleted\n", context_.domain.c_str(), attempt.name.c_str());
    context_.reports.kick();
    return Search::kFound;
  }
  return Search::kNotFound;
}

}  // namespace korvane::daemon
