#include "upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "clock.h"
#include "errno_map.h"
#include "file_names.h"
#include "korvane/hash.h"
#include "log.h"
#include "waiter.h"

namespace korvane::daemon {

namespace {

constexpr std::int64_t kLongestRetryNs = 300 * kSecondNs;

// The item as handed to the extension: what the replica holds now, with the local name and parent.
class SentItem final : public Item {
 public:
  SentItem(const ReplicaItem& item, std::string parentIdentifier, std::optional<std::string> contentSha256)
      : identifier_(item.remote.identifier),
        parent_(std::move(parentIdentifier)),
        filename_(item.remote.filename),
        contentType_(item.remote.folder ? std::string(kFolderType) : item.remote.contentType),
        size_(item.remote.size),
        version_(item.remote.version),
        capabilities_(item.remote.capabilities),
        contentSha256_(std::move(contentSha256)) {}

  ItemIdentifier itemIdentifier() const override { return ItemIdentifier{identifier_}; }
  ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier{parent_}; }
  std::string filename() const override { return filename_; }
  std::optional<std::string> contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override { return size_; }
  std::optional<ItemVersion> itemVersion() const override { return version_; }
  std::uint64_t capabilities() const override { return capabilities_; }
  std::optional<std::string> contentSha256() const override { return contentSha256_; }

 private:
  std::string identifier_;
  std::string parent_;
  std::string filename_;
  std::string contentType_;
  std::int64_t size_;
  ItemVersion version_;
  std::uint64_t capabilities_;
  std::optional<std::string> contentSha256_;
};

// Seconds from a "Retry-After" entry given as a number; nullopt for anything else.
std::optional<std::int64_t> retryAfterSeconds(const Error& error) {
  const std::string* text = error.text("Retry-After");
  if (text == nullptr) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

// --- rounds of the change sync ---

void Upload::roundStarting() {
  const std::uint64_t replaced = replica_.replacedMark();
  MutexLock lock(mutex_);
  roundBeganAfter_ = sendsEnded_;
  roundBeganAfterReplaced_ = replaced;
}

void Upload::roundSucceeded(std::stop_token stop) {
  std::uint64_t replacedSeen = 0;
  {
    MutexLock lock(mutex_);
    syncedThrough_ = roundBeganAfter_;
    replacedSeen = roundBeganAfterReplaced_;
  }
  // This round saw the broker after those answers: nothing older than them can come any more.
  replica_.forgetReplacedBefore(replacedSeen);
  kick();
  searchLostCreations(stop);
  // What no creation from here stands for any more is shown.
  applied(replica_.releaseHeldBack());
}

bool Upload::confirmedByRound() const {
  MutexLock lock(mutex_);
  return syncedThrough_ == sendsEnded_;
}

// --- sending ---

std::optional<PendingOperation> Upload::nextToSend(std::optional<std::int64_t>& retryAtNs) {
  if (errors_.active()) return std::nullopt;  // resumed by the error's resolution or a good round
  const std::int64_t now = clock_.nowNs();
  {
    MutexLock lock(mutex_);
    if (exclusiveSending_) return std::nullopt;
    // The broker's last answer could not be recorded: nothing goes until the pause is over (each
    // send would only be answered again, and not recorded again).
    if (now < recordingBlockedUntilNs_) {
      retryAtNs = std::min(retryAtNs.value_or(recordingBlockedUntilNs_), recordingBlockedUntilNs_);
      return std::nullopt;
    }
  }
  // A burst of changes here goes once it pauses (a lone change at once).
  const std::int64_t last = lastChangeNs_.load(std::memory_order_relaxed);
  const std::int64_t burstBegan = burstBeganNs_.load(std::memory_order_relaxed);
  if (last > burstBegan && now < last + kQuietNs && now - burstBegan < kLongestHoldNs) {
    retryAtNs = std::min(retryAtNs.value_or(last + kQuietNs), last + kQuietNs);
    return std::nullopt;
  }
  // Page by page: while many files are being written, the first few rows usually hold the next to
  // go, and reading every row on each look would hold the replica up for the writers.
  constexpr int kPage = 32;
  for (std::int64_t after = 0;;) {
    const auto page = replica_.pendingOperationsAfter(after, kPage);
    if (page.empty()) return std::nullopt;
    // Work waits while the disk is full: what the log keeps is for the answers of sends already
    // under way and for changes here that need no space.
    if (after == 0 && !replica_.roomToGrow(diskFull())) {
      recordingFailed(errorFromErrno(ENOSPC, FileOperation::kWrite));
      MutexLock lock(mutex_);
      retryAtNs = std::min(retryAtNs.value_or(recordingBlockedUntilNs_), recordingBlockedUntilNs_);
      return std::nullopt;
    }
    for (const auto& operation : page) {
      switch (consider(operation, now, retryAtNs)) {
        case Pick::kTaken:
          return operation;
        case Pick::kNothingNow:
          return std::nullopt;
        case Pick::kSkipped:
          break;
      }
    }
    after = page.back().sequence;
  }
}

void Upload::changedHere(bool wake) {
  const std::int64_t now = clock_.nowNs();
  if (now - lastChangeNs_.exchange(now, std::memory_order_relaxed) >= kQuietNs) {
    burstBeganNs_.store(now, std::memory_order_relaxed);
  }
  if (wake) kick();
}

Upload::Pick Upload::consider(const PendingOperation& operation, std::int64_t now,
                              std::optional<std::int64_t>& retryAtNs) {
  {
    MutexLock lock(mutex_);
    if (sendingLocked(operation)) return Pick::kSkipped;
  }
  // Bytes that may have been cut short by a power loss go nowhere until they are written again.
  if (operation.bytesUntrusted) return Pick::kSkipped;
  if (operation.notBeforeNs > now) {
    retryAtNs = std::min(retryAtNs.value_or(operation.notBeforeNs), operation.notBeforeNs);
    return Pick::kSkipped;
  }
  // Files created or saved may go side by side; a deletion, a move or a folder goes alone, after
  // what is in flight, so that names are freed and taken in the order they were here.
  bool alongside = false;
  if ((operation.kinds & pending::kDelete) == 0) {
    auto item = replica_.item(operation.inode);
    if (!item) {
      (void)replica_.dropPending(operation, ~pending::kDelete);
      return Pick::kSkipped;
    }
    // A new item goes after its folder has been created.
    auto parent = replica_.item(item->parent);
    if (!parent || isLocalIdentifier(parent->remote.identifier)) return Pick::kSkipped;
    if ((operation.kinds & pending::kContent) != 0 && copies_.heldByWriters(operation.inode)) return Pick::kSkipped;
    alongside = (operation.kinds & pending::kMove) == 0 && !item->remote.folder;
  }
  MutexLock lock(mutex_);
  if (exclusiveSending_ || (!alongside && !sending_.empty())) return Pick::kNothingNow;
  if (sendingLocked(operation)) return Pick::kSkipped;  // another worker took it meanwhile
  sending_.emplace(operation.inode, operation.identifier);
  exclusiveSending_ = !alongside;
  copies_.sendBegins(operation.inode);
  return Pick::kTaken;
}

bool Upload::sendingLocked(const PendingOperation& operation) const {
  // An item whose identity another row took over (an editor's safe save) may still be on its way
  // under its old row: the new one waits for that answer, against which its bytes are then sent.
  return sending_.contains(operation.inode) ||
         std::ranges::any_of(sending_, [&](const auto& each) { return each.second == operation.identifier; });
}

void Upload::finished(const PendingOperation& operation) {
  {
    MutexLock lock(mutex_);
    ++sendsEnded_;
    sending_.erase(operation.inode);
    if (sending_.empty()) exclusiveSending_ = false;
  }
  copies_.sendEnds(operation.inode);
}

void Upload::sendSucceeded(std::uint64_t inode) {
  {
    MutexLock lock(mutex_);
    failures_.erase(inode);
  }
  activity_.itemSent(inode);
}

void Upload::recordingFailed(const Error& error, bool preparing) {
  bool first = false;
  {
    MutexLock lock(mutex_);
    ++recordingFailures_;
    first = !pauseSaid_;
    pauseSaid_ = true;
    preparingFailed_ = preparing;
    recordingDiskFull_ = errnoFor(error) == ENOSPC;
    const std::int64_t pause = std::min(kLongestRecordingPauseNs, kSecondNs << std::min(recordingFailures_ - 1, 6));
    recordingBlockedUntilNs_ = clock_.nowNs() + pause;
  }
  // Said once, not at every try: the sends wait for the replica, which tries again by itself.
  if (first && errnoFor(error) == ENOSPC) activity_.diskFull();
  if (first) {
    log::warning(
                 "domain %s: cannot %s (%s%s); sending waits until the %s can be written"
                 " again\n",
                 domain_.c_str(), preparing ? "copy a file to send" : "record the broker's answers",
                 error.describe().c_str(), errnoFor(error) == ENOSPC ? ": the disk is full" : "",
                 preparing ? "cache" : "replica");
  }
}

bool Upload::diskFull() const {
  MutexLock lock(mutex_);
  return recordingDiskFull_;
}

void Upload::recordingWorked(bool preparing) {
  {
    MutexLock lock(mutex_);
    if (recordingFailures_ == 0 || preparingFailed_ != preparing) return;
    if (!recordingDiskFull_ || replica_.roomToGrow(true)) pauseSaid_ = false;
    recordingFailures_ = 0;
    recordingDiskFull_ = false;
    recordingBlockedUntilNs_ = 0;
    if (pauseSaid_) return;
  }
  log::notice("domain %s: the broker's answers are recorded again; sending goes on\n",
               domain_.c_str());
}

void Upload::sendFailed(const PendingOperation& operation, const Error& error) {
  errors_.note(error);
  activity_.itemFailed(operation.inode, errorTextForPeople(error));
  int failures = 0;
  {
    MutexLock lock(mutex_);
    failures = ++failures_[operation.inode];
  }
  std::int64_t delay = std::min(kLongestRetryNs, kSecondNs << std::min(failures - 1, 16));
  if (auto seconds = retryAfterSeconds(error)) delay = std::max(delay, *seconds * kSecondNs);
  log::warning("domain %s: sending a change failed (retrying): %s\n",
               domain_.c_str(), error.describe().c_str());
  // A retry time that cannot be recorded would make the retry come at once, and again.
  if (auto deferred = replica_.deferPending(operation.inode, clock_.nowNs() + delay); !deferred) {
    recordingFailed(deferred.error());
  }
}

bool Upload::moveOutOfDeletedFolders(const PendingOperation& deletion, std::stop_token stop) {
  for (const auto& move : replica_.movesStillIn(deletion.identifier)) {
    auto remote = currentRecord(move.identifier, stop);
    if (stop.stop_requested()) return false;
    if (!remote && remote.error().is(kFileProviderErrorDomain, fp::kNoSuchItem)) continue;  // nothing to lose
    if (!remote) {
      sendFailed(deletion, remote.error());
      return false;
    }
    // Where the broker has it now is what counts: an earlier run may have moved it aside already.
    if (remote->parentIdentifier != deletion.identifier && !replica_.deletionPending(remote->parentIdentifier)) {
      continue;
    }
    // Its own move may wait for a name that only this deletion frees (mv d/f x; rmdir d; mv x d).
    if (!moveAside(move, *remote, deletion, "moved out of a folder that is being deleted", stop)) return false;
  }
  return true;
}

bool Upload::moveAsideFromName(const PendingOperation& creation, const std::string& parentIdentifier,
                               const std::string& name, std::stop_token stop) {
  for (const auto& move : replica_.movesStillIn(parentIdentifier)) {
    if (move.inode == creation.inode) continue;
    auto remote = currentRecord(move.identifier, stop);
    if (stop.stop_requested()) return false;
    if (!remote && remote.error().is(kFileProviderErrorDomain, fp::kNoSuchItem)) continue;
    if (!remote) {
      sendFailed(creation, remote.error());
      return false;
    }
    if (remote->parentIdentifier != parentIdentifier || remote->filename != name) continue;
    // Its own move may wait for this creation (a file moved into a new folder that takes the
    // file's old name).
    if (!moveAside(move, *remote, creation, "moved away from the name of a new item", stop)) return false;
  }
  return true;
}

bool Upload::moveAside(const PendingOperation& move, const RemoteItem& remote, const PendingOperation& waiting,
                       const char* why, std::stop_token stop) {
  auto item = replica_.item(move.inode);
  auto root = replica_.item(kRootInode);
  if (!item || !root || item->remote.identifier != move.identifier) return true;  // no longer wanted here
  // It goes aside under a name of its own, in the top folder, which is never deleted; its own move
  // follows from there as soon as it can.
  SentAttempt aside;
  aside.move = true;
  aside.parentIdentifier = root->remote.identifier;
  aside.name = asideName(move.identifier);
  auto attempt = replica_.beginAttempt(move.inode, aside);
  if (!attempt) {
    recordingFailed(attempt.error());
    return false;
  }
  ReplicaItem placed = *item;
  placed.remote.filename = aside.name;
  placed.remote.version = remote.version;
  auto sentItem = std::make_shared<SentItem>(placed, aside.parentIdentifier, std::nullopt);
  using Answer = std::pair<ItemPtr, std::optional<Error>>;
  auto answer = std::make_shared<OneShot<Answer>>();
  auto progress = extension_.modifyItem(
      sentItem, remote.version, field::kFilename | field::kParentItemIdentifier, std::nullopt,
      [answer](ItemPtr result, ItemFields, bool, std::optional<Error> error) {
        answer->set(Answer{std::move(result), std::move(error)});
      });
  auto [result, error] = answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
  if (stop.stop_requested() && (error || !result)) return false;  // the attempt's record tells the next run
  if (error || !result) {
    const Error refusal = error.value_or(Error::fileProvider(fp::kCannotSynchronize));
    if (refusal.is(kFileProviderErrorDomain, fp::kCannotSynchronize) ||
        refusal.is(kFileProviderErrorDomain, fp::kNoSuchItem)) {
      (void)replica_.settleAttempt(*attempt, std::nullopt);
    }
    sendFailed(waiting, refusal);
    return false;
  }
  const RemoteItem moved = RemoteItem::from(*result);
  if (auto rebased = replica_.rebaseMetadata(move.inode, move.identifier, moved.version.metadataVersion,
                                              moved.parentIdentifier);
      !rebased) {
    sendFailed(waiting, rebased.error());
    return false;
  }
  log::info("domain %s: %s, %s, waits for its place under a name of its own\n",
               domain_.c_str(), item->remote.filename.c_str(), why);
  return true;
}

void Upload::sendDeletion(const PendingOperation& operation, std::stop_token stop) {
  if (!moveOutOfDeletedFolders(operation, stop)) return;
  auto answer = std::make_shared<OneShot<std::optional<Error>>>();
  auto progress = extension_.deleteItem(ItemIdentifier{operation.identifier}, operation.base,
                                         [answer](std::optional<Error> error) { answer->set(std::move(error)); });
  auto error = answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
  if (stop.stop_requested() && error) return;  // stays on record for the next run
  // Gone on the broker already is as good as deleted.
  if (!error || error->is(kFileProviderErrorDomain, fp::kNoSuchItem)) {
    replica_.noteReplaced(operation.identifier, operation.base);
    (void)replica_.dropPending(operation, pending::kDelete);
    return sendSucceeded(operation.inode);
  }
  if (error->is(kFileProviderErrorDomain, fp::kCannotSynchronize)) {
    auto remote = currentRecord(operation.identifier, stop);
    if (remote) {
      // The newer version may be a save from here whose answer was lost: then it goes as well.
      auto own = ownLostSave(operation.inode, operation.identifier, operation.base.contentVersion, *remote, stop);
      if (!own) return sendFailed(operation, own.error());
      if (*own) {
        if (auto rebased = replica_.rebase(operation.inode, operation.identifier, remote->version); !rebased) {
          return sendFailed(operation, rebased.error());
        }
        log::info("domain %s: a deleted item's newer version on the broker is an "
                     "earlier save from here; it is deleted as well\n", domain_.c_str());
        return sendSucceeded(operation.inode);
      }
    }
    // Changed on the broker since it was deleted here: the newer version stays and shows again.
    if (remote || remote.error().is(kFileProviderErrorDomain, fp::kNoSuchItem)) {
      (void)replica_.dropPending(operation, pending::kDelete);
      if (remote) applied(replica_.applyItem(*remote));
      log::notice("domain %s: a deleted item had changed on the broker and is kept\n",
                   domain_.c_str());
      return;
    }
    return sendFailed(operation, remote.error());
  }
  sendFailed(operation, *error);
}

Result<RemoteItem> Upload::currentRecord(const std::string& identifier, std::stop_token stop) {
  using Answer = std::pair<ItemPtr, std::optional<Error>>;
  auto answer = std::make_shared<OneShot<Answer>>();
  auto progress = extension_.itemForIdentifier(ItemIdentifier{identifier}, [answer](ItemPtr item, std::optional<Error> error) {
    answer->set(Answer{std::move(item), std::move(error)});
  });
  auto [item, error] = answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
  if (error) return fail(std::move(*error));
  if (!item) return fail(Error::fileProvider(fp::kNoSuchItem));
  return RemoteItem::from(*item);
}

void Upload::applied(Result<Touched> touched) {
  if (!touched) return recordingFailed(touched.error());
  copies_.dropStale(*touched);
  sync_.post(std::move(*touched));
}

bool Upload::adoptLostCreation(const PendingOperation& operation, const ReplicaItem& item,
                                      std::stop_token stop) {
  auto own = ownLostCreation(operation.inode, item, stop);
  if (!own) {
    sendFailed(operation, own.error());
    return true;
  }
  if (!*own) return false;  // the name is another item's
  // The item of that name is this very file, made by a creation whose answer was lost: the row
  // takes its identity, and the bytes written since go on top of it as a save.
  Result<Touched> touched = Touched{};
  {
    MutexLock lock(copies_.mutex());
    touched = replica_.finishSent(operation.inode, pending::kCreate, operation.generation, item.remote.identifier,
                                   **own, false);
  }
  sendSucceeded(operation.inode);
  // Only the records of that name: a creation lost under another name (the file was renamed
  // since) made an item of its own, which the search for lost creations still has to find.
  (void)replica_.forgetCreationAttempts(operation.inode, (*own)->parentIdentifier, (*own)->filename);
  // Only one item holds a name: a creation of a file gone since, lost under the same name, made
  // this very item if it made one, and the search for lost creations must not delete it.
  (void)replica_.forgetLostCreationsAt((*own)->parentIdentifier, (*own)->filename);
  log::info("domain %s: %s on the broker is an earlier creation from here; the newer "
               "bytes are sent on top of it\n", domain_.c_str(), item.remote.filename.c_str());
  applied(std::move(touched));
  return true;
}

bool Upload::resolveRefusal(const PendingOperation& operation, const ReplicaItem& item, unsigned sent,
                                   const Error& error, const std::optional<SentBytes>& bytes, std::stop_token stop) {
  const bool changed = error.is(kFileProviderErrorDomain, fp::kCannotSynchronize);
  const bool gone = error.is(kFileProviderErrorDomain, fp::kNoSuchItem);
  if ((sent & pending::kCreate) != 0) return changed && adoptLostCreation(operation, item, stop);
  if (!changed && !gone) return false;
  const bool contentSent = (sent & pending::kContent) != 0;
  auto remote = currentRecord(item.remote.identifier, stop);
  const bool goneNow = !remote && remote.error().is(kFileProviderErrorDomain, fp::kNoSuchItem);
  if (!remote && !goneNow) {
    sendFailed(operation, remote.error());
    return true;
  }
  if (remote && remote->version == item.remote.version) {
    // Nothing changed on the broker since the base version: what was refused is the name, which
    // a sibling holds (until a deletion that is still to be sent frees it). Tried again later.
    sendFailed(operation, error);
    return true;
  }
  if (remote && !contentSent && remote->version.metadataVersion == item.remote.version.metadataVersion) {
    // Only the bytes moved on there, and not the name or place: what was refused is the name, as
    // above. Tried again later.
    sendFailed(operation, error);
    return true;
  }
  if (remote && (sent & pending::kMove) != 0 && remote->version.metadataVersion != item.remote.version.metadataVersion &&
      ownLostMove(operation.inode, *remote)) {
    // The broker's name and place are a move from here whose answer was lost: the newer move is
    // made against them.
    if (auto rebased = replica_.rebaseMetadata(operation.inode, item.remote.identifier, remote->version.metadataVersion,
                                                remote->parentIdentifier);
        !rebased) {
      sendFailed(operation, rebased.error());
    } else {
      log::info("domain %s: %s on the broker is where an earlier move from here "
                   "put it; the newer move is sent after it\n", domain_.c_str(), remote->filename.c_str());
    }
    return true;
  }
  sendSucceeded(operation.inode);
  if (goneNow) {
    if (contentSent) {
      // Edited here, deleted there: the local bytes are sent again as a new item.
      if (auto recreated = replica_.recreateLocal(operation.inode, item.remote.identifier); !recreated) {
        applied(fail(recreated.error()));
      }
    } else {
      applied(replica_.forget(operation.inode, item.remote.identifier));
    }
    return true;
  }
  if (contentSent && bytes) {
    auto taken = finishTakenSave(operation, item, *bytes, *remote, stop);
    if (!taken) {
      sendFailed(operation, taken.error());
      return true;
    }
    if (*taken) return true;
  }
  if (contentSent) {
    auto own = ownLostSave(operation.inode, item.remote.identifier, item.remote.version.contentVersion, *remote, stop);
    if (!own) {
      sendFailed(operation, own.error());
      return true;
    }
    if (*own) {
      // The broker's newer version is a save of ours whose answer was lost: the bytes written since
      // go on top of it.
      if (auto rebased = replica_.rebase(operation.inode, item.remote.identifier, remote->version); !rebased) {
        sendFailed(operation, rebased.error());
      } else {
        log::info("domain %s: %s on the broker is an earlier save from here; the "
                     "newer bytes are sent on top of it\n", domain_.c_str(), item.remote.filename.c_str());
      }
      return true;
    }
    // Both sides changed the bytes: the broker's version keeps the name, the local one becomes a
    // sibling sent as a new item.
    const std::int64_t seconds = clock_.nowNs() / kSecondNs;
    const auto path = replica_.relativePath(operation.inode);
    auto split = replica_.splitConflict(operation.inode, conflictName(item.remote.filename, seconds), *remote);
    const bool made = split.has_value();
    applied(std::move(split));
    if (auto copy = replica_.item(operation.inode); made && copy) {
      const auto kept = replica_.itemWithIdentifier(remote->identifier);
      activity_.conflictCopyMade(kept ? kept->inode : 0, operation.inode, path ? path->string() : item.remote.filename,
                                 copy->name);
    }
    log::notice("domain %s: %s changed on the broker too; the local version is kept "
                 "beside it\n", domain_.c_str(), item.remote.filename.c_str());
    return true;
  }
  // A move against an item moved on the broker: the broker's name and place stand; no bytes are
  // involved.
  (void)replica_.dropPending(operation, pending::kMove);
  applied(replica_.applyItem(*remote));
  return true;
}

// --- sends whose outcome is unknown ---

namespace {

// Calls its function when it goes out of scope.
template <typename Function>
class OnScopeExit {
 public:
  explicit OnScopeExit(Function& function) : function_(function) {}
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;
  ~OnScopeExit() { function_(); }

 private:
  Function& function_;
};

}  // namespace

Result<std::int64_t> Upload::beginAttempt(std::uint64_t inode, const std::filesystem::path& contents,
                                                 const ReplicaItem& item, const std::string& parentIdentifier,
                                                 bool creation, bool copy, std::int64_t pendingGeneration,
                                                 std::stop_token stop) {
  struct stat st{};
  if (::stat(contents.c_str(), &st) != 0) return fail(errorFromErrno(errno, FileOperation::kRead));
  SentAttempt attempt;
  if (copy) {
    // Nothing changes a copy, but a kill takes it away, and the working copy it was made from
    // cannot stand in for it (its times differ even while its bytes do not): its hash is taken
    // now, while the send is still ahead.
    auto hash = driveFileHash(contents, stop);
    if (!hash) return fail(std::move(hash.error()));
    attempt.sha256 = std::move(*hash);
  }
  if (creation) {
    attempt.parentIdentifier = parentIdentifier;
    attempt.name = item.remote.filename;
  } else {
    attempt.base = item.remote.version.contentVersion;
  }
  attempt.size = st.st_size;
  attempt.modifiedNs = timeNs(st.st_mtim);
  attempt.changedNs = timeNs(st.st_ctim);
  return replica_.beginAttempt(inode, attempt, pendingGeneration);
}

void Upload::settleAttempt(std::int64_t id, const std::filesystem::path& contents, bool refused,
                                  std::stop_token stop) {
  // Looked up by id: the item may have passed its attempts on to another row meanwhile.
  const auto all = replica_.attempts();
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
  if (refused || known) {
    (void)replica_.settleAttempt(id, std::nullopt);
    return;
  }
  hashOrDropAttempt(contents, sent, stop);
}

void Upload::hashOrDropAttempt(const std::filesystem::path& contents, const SentAttempt& attempt,
                                      std::stop_token stop) {
  if (auto sha256 = WorkingCopies::hashIfUnchanged(contents, attempt, stop)) {
    (void)replica_.settleAttempt(attempt.id, sha256);
  } else {
    // Changed under a writer meanwhile: the writer took the hash first, if anyone could.
    (void)replica_.dropUnhashedAttempt(attempt.id);
  }
}

void Upload::settleAttemptsOfEarlierRun() {
  for (auto& [inode, attempt] : replica_.attempts()) {
    if (attempt.sha256 || attempt.move) continue;
    // Under way when the last run ended: only the working copy is still there to tell its bytes.
    hashOrDropAttempt(cache_.fileFor(inode), attempt, {});
  }
}

Result<bool> Upload::brokerContentIsOneOf(const std::string& identifier, const ItemVersion& version,
                                                 const std::vector<std::string>& hashes, std::stop_token stop) {
  // Only the bytes tell: fetched at the version the broker named.
  using Answer = std::pair<std::optional<std::filesystem::path>, std::optional<Error>>;
  auto answer = std::make_shared<OneShot<Answer>>();
  auto progress = extension_.fetchContents(
      ItemIdentifier{identifier}, version,
      [answer](std::optional<std::filesystem::path> contents, ItemPtr, std::optional<Error> error) {
        answer->set(Answer{std::move(contents), std::move(error)});
      });
  auto [contents, error] = answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
  if (error) {
    // Moved on or gone again meanwhile: not the version that was asked about.
    if (error->is(kFileProviderErrorDomain, fp::kCannotSynchronize) || error->is(kFileProviderErrorDomain, fp::kNoSuchItem)) {
      return false;
    }
    return fail(std::move(*error));
  }
  if (!contents) return fail(Error::fileProvider(fp::kCannotSynchronize));
  auto hash = driveFileHash(*contents, stop);
  std::error_code ignored;
  std::filesystem::remove(*contents, ignored);
  if (!hash) return fail(std::move(hash.error()));
  return std::ranges::find(hashes, *hash) != hashes.end();
}

Result<bool> Upload::ownLostSave(std::uint64_t inode, const std::string& identifier, const std::string& base,
                                        const RemoteItem& remote, std::stop_token stop) {
  std::vector<std::string> hashes;
  for (auto& [each, attempt] : replica_.attempts(inode)) {
    if (attempt.sha256 && attempt.base == base && attempt.size == remote.size) hashes.push_back(*attempt.sha256);
  }
  if (hashes.empty()) return false;
  return brokerContentIsOneOf(identifier, remote.version, hashes, stop);
}

Result<bool> Upload::finishTakenSave(const PendingOperation& operation, const ReplicaItem& item,
                                            const SentBytes& bytes, const RemoteItem& remote, std::stop_token stop) {
  // Its own record, or one of the same bytes against the same base that made it redundant.
  const SentAttempt& sent = bytes.attempt;
  std::optional<std::string> hash;
  for (const auto& [each, attempt] : replica_.attempts(operation.inode)) {
    const bool same = attempt.id == sent.id ||
                      (attempt.base == sent.base && attempt.size == sent.size && attempt.modifiedNs == sent.modifiedNs &&
                       attempt.changedNs == sent.changedNs && attempt.name == sent.name);
    if (same && attempt.sha256 && attempt.size == remote.size) hash = attempt.sha256;
  }
  if (!hash) return false;
  auto own = brokerContentIsOneOf(item.remote.identifier, remote.version, {*hash}, stop);
  if (!own || !*own) return own;
  auto touched = recordAnswer(operation, pending::kContent, item.remote.identifier, remote, bytes.generation,
                              item.remote.version);
  log::info("domain %s: %s: the broker took the new bytes but not the move; the "
               "move is sent again\n", domain_.c_str(), item.remote.filename.c_str());
  applied(std::move(touched));
  return true;
}

Result<Touched> Upload::recordAnswer(const PendingOperation& operation, unsigned sent,
                                            const std::string& sentIdentifier, const RemoteItem& remote,
                                            std::optional<std::int64_t> sentGeneration, const ItemVersion& sentBase) {
  Result<Touched> touched = Touched{};
  {
    MutexLock lock(copies_.mutex());
    const bool contentCurrent = sentGeneration && copies_.sentCurrentLocked(operation.inode, *sentGeneration);
    bool contentTaken = false;
    touched = replica_.finishSent(operation.inode, sent, operation.generation, sentIdentifier, remote, contentCurrent,
                                  sentBase, &contentTaken);
    // The row holds what the working copy held; from now on the row is what the mount shows.
    if (touched && contentTaken) copies_.contentTakenLocked(operation.inode);
  }
  sendSucceeded(operation.inode);
  return touched;
}

bool Upload::ownLostMove(std::uint64_t inode, const RemoteItem& remote) const {
  return std::ranges::any_of(replica_.attempts(inode), [&](const auto& each) {
    const SentAttempt& attempt = each.second;
    return attempt.move && attempt.parentIdentifier == remote.parentIdentifier && attempt.name == remote.filename;
  });
}

Result<std::optional<RemoteItem>> Upload::ownLostCreation(std::uint64_t inode, const ReplicaItem& item,
                                                                 std::stop_token stop) {
  // What the broker shows under the file's name: siblings in the replica, and what is held back
  // from view there (see Replica::heldBack).
  std::vector<RemoteItem> candidates;
  for (const auto& sibling : replica_.children(item.parent)) {
    if (sibling.inode != inode && !sibling.remote.folder && !isLocalIdentifier(sibling.remote.identifier) &&
        sibling.remote.filename == item.remote.filename) {
      candidates.push_back(sibling.remote);
    }
  }
  if (auto parent = replica_.item(item.parent)) {
    for (auto& held : replica_.heldBack()) {
      if (held.parentIdentifier == parent->remote.identifier && held.filename == item.remote.filename) {
        candidates.push_back(std::move(held));
      }
    }
  }
  const auto attempts = replica_.attempts(inode);
  for (const auto& candidate : candidates) {
    std::vector<std::string> hashes;
    for (const auto& [each, attempt] : attempts) {
      if (attempt.sha256 && attempt.base.empty() && attempt.size == candidate.size) hashes.push_back(*attempt.sha256);
    }
    if (hashes.empty()) continue;
    auto own = brokerContentIsOneOf(candidate.identifier, candidate.version, hashes, stop);
    if (!own) return fail(std::move(own.error()));
    if (*own) return std::optional<RemoteItem>(candidate);
  }
  return std::optional<RemoteItem>();
}

void Upload::noteUnansweredSend() {
  MutexLock lock(mutex_);
  lastUnansweredSendNs_ = std::max(lastUnansweredSendNs_, clock_.nowNs());
}

void Upload::searchLostCreations(std::stop_token stop) {
  bool searchAgain = false;
  std::int64_t graceEndsNs = 0;
  {
    MutexLock lock(mutex_);
    graceEndsNs = lastUnansweredSendNs_ + std::chrono::nanoseconds(kLostCreationGrace).count();
  }
  // Until then, not finding an item proves nothing: its creation may still be under way there.
  const std::int64_t untilGraceEndsNs = graceEndsNs - clock_.nowNs();
  const bool inGrace = untilGraceEndsNs > 0;
  bool waitForGrace = false;
  for (const auto& [inode, attempt] : replica_.attempts()) {
    if (stop.stop_requested()) return;
    if (!attempt.sha256 || !attempt.base.empty()) continue;
    // Still being created: the creation itself takes over what it finds under its name.
    if (auto row = replica_.item(inode); row && isLocalIdentifier(row->remote.identifier)) continue;
    {
      // Still waiting for its answer (a file replaced while it was being created): not lost yet.
      MutexLock lock(mutex_);
      if (sending_.contains(inode)) continue;
    }
    bool found = false;
    auto folder = replica_.itemWithIdentifier(attempt.parentIdentifier);
    for (const auto& child : folder ? replica_.children(folder->inode) : std::vector<ReplicaItem>{}) {
      if (child.inode == inode || child.remote.folder || isLocalIdentifier(child.remote.identifier) ||
          child.remote.filename != attempt.name || child.remote.size != attempt.size || replica_.pendingFor(child.inode)) {
        continue;
      }
      auto own = brokerContentIsOneOf(child.remote.identifier, child.remote.version, {*attempt.sha256}, stop);
      if (!own) return;  // looked for again after the next round
      if (!*own) continue;
      Result<Touched> touched = Touched{};
      {
        // Opened, written or changed here while its bytes were being compared (a program making a
        // file of that name, which found this one): it is the program's file now.
        MutexLock lock(copies_.mutex());
        auto now = replica_.item(child.inode);
        if (!now || now->remote.identifier != child.remote.identifier || now->remote.version != child.remote.version ||
            copies_.busyLocked(child.inode) || replica_.pendingFor(child.inode)) {
          found = true;  // nothing to look for any more
          break;
        }
        touched = replica_.removeLocal(child.inode);
      }
      // Made by a creation whose answer was lost, for a file removed or replaced here since.
      if (!touched) return applied(fail(touched.error()));
      log::info("domain %s: %s on the broker was made by a creation from here whose "
                   "answer was lost, for a file gone since; it is deleted\n", domain_.c_str(),
                   attempt.name.c_str());
      applied(std::move(touched));
      kick();
      found = true;
      break;
    }
    // Or, as it mostly is, held back from view since it came (see Replica::heldBack).
    for (const auto& held : found ? std::vector<RemoteItem>{} : replica_.heldBack()) {
      if (held.parentIdentifier != attempt.parentIdentifier || held.filename != attempt.name ||
          held.size != attempt.size) {
        continue;
      }
      auto own = brokerContentIsOneOf(held.identifier, held.version, {*attempt.sha256}, stop);
      if (!own) return;  // looked for again after the next round
      if (!*own) continue;
      if (auto deleted = replica_.deleteHeldBack(held); !deleted) return applied(fail(deleted.error()));
      log::info("domain %s: %s on the broker was made by a creation from here whose "
                   "answer was lost, for a file gone since; it is deleted\n", domain_.c_str(),
                   attempt.name.c_str());
      kick();
      found = true;
      break;
    }
    // A creation that never reached the broker leaves nothing to find; once the broker cannot be
    // working on it any more, the change feed has shown everything it made after a few rounds.
    if (!found && inGrace) {
      waitForGrace = true;
      continue;
    }
    auto searches = replica_.countSearch(attempt.id);
    if (found || !searches || *searches >= kLostCreationSearches) {
      (void)replica_.settleAttempt(attempt.id, std::nullopt);
    } else {
      searchAgain = true;
    }
  }
  // Not found yet: the next rounds follow at once rather than at the next poll, or at the end of
  // the grace.
  if (searchAgain) {
    sync_.request();
  } else if (waitForGrace) {
    sync_.pollBy(std::chrono::steady_clock::now() + std::chrono::nanoseconds(untilGraceEndsNs));
  }
}

void Upload::send(const PendingOperation& operation, std::stop_token stop) {
  // The record changed after it was picked (a file moved over another took over that item's
  // identity, say): the record as it is now is picked afresh. Sent as picked, its old kinds would
  // go with the new identity, a creation of an item the broker has, and that item be lost here.
  // A deletion picked from a list read before another worker carried it out may find the next
  // deletion under its key: sent again, its answer ("no such item") would take that one's record.
  if (auto current = replica_.pendingFor(operation.inode);
      !current || current->generation != operation.generation || current->kinds != operation.kinds ||
      current->identifier != operation.identifier || current->base != operation.base) {
    return;
  }
  if ((operation.kinds & pending::kDelete) != 0) return sendDeletion(operation, stop);
  auto item = replica_.item(operation.inode);
  if (!item) return;
  auto parent = replica_.item(item->parent);
  if (!parent) return;
  const unsigned sent = operation.kinds & (pending::kCreate | pending::kContent | pending::kMove);
  if ((sent & pending::kCreate) != 0 &&
      !moveAsideFromName(operation, parent->remote.identifier, item->remote.filename, stop)) {
    return;
  }
  const bool withContent = (sent & pending::kContent) != 0 && !item->remote.folder;
  std::int64_t generation = 0;
  std::optional<std::filesystem::path> contents;
  bool copied = false;
  // The hash kept while the working copy was written, when it covers the bytes sent.
  std::optional<std::string> contentSha256;
  // A send from the working copy itself is known from before its file is looked at until its
  // answer: a change of the bytes meanwhile stops it first (see preserveSentBytes).
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    registered = false;
    copies_.unregisterSend(operation.inode);
  };
  const OnScopeExit unregisterAtLast(unregister);
  if (withContent) {
    const auto start = copies_.startSend(operation.inode);
    generation = start.generation;
    registered = start.registered;
    contentSha256 = start.sha256;
    const bool writing = start.writing;
    // A closed working copy is sent as it is: the extension refuses to send bytes that change
    // under it, and a change after it read them leaves the content on record. A file still open
    // for writing (fsync) is sent from a copy, so that its writer cannot keep the send failing.
    std::error_code missing;
    contents = cache_.fileFor(operation.inode);
    if (writing || !std::filesystem::exists(*contents, missing)) {
      unregister();
      auto copy = cache_.snapshot(operation.inode);
      if (!copy && copy.error() == ENOSPC) return recordingFailed(errorFromErrno(ENOSPC, FileOperation::kWrite), true);
      if (!copy) return sendFailed(operation, errorFromErrno(copy.error(), FileOperation::kRead));
      recordingWorked(true);
      contents = *copy;
      copied = true;
      contentSha256.reset();
    }
  }
  // On record while under way: if no answer comes, the bytes may be on the broker all the same.
  // Only while the pending record is still the one picked: once another row has taken the item
  // over, the record would be left behind on this one, where nothing looks for it after a kill.
  std::optional<std::int64_t> attempt;
  std::optional<std::int64_t> moveAttempt;
  auto abandon = [&] {
    if (moveAttempt) (void)replica_.settleAttempt(*moveAttempt, std::nullopt);
    if (copied) std::filesystem::remove(*contents);
  };
  auto stale = [](const Error& error) { return errnoFor(error) == ESTALE; };
  if ((sent & pending::kMove) != 0 && (sent & pending::kCreate) == 0) {
    SentAttempt move;
    move.move = true;
    move.parentIdentifier = parent->remote.identifier;
    move.name = item->remote.filename;
    auto id = replica_.beginAttempt(operation.inode, move, operation.generation);
    if (!id && stale(id.error())) return abandon();  // picked afresh
    // Nothing goes without its record: an answer lost after it could not be told from another
    // side's change. It waits until the replica can be written.
    if (!id) {
      abandon();
      return recordingFailed(id.error());
    }
    moveAttempt = *id;
  }
  if (withContent) {
    auto id = beginAttempt(operation.inode, *contents, *item, parent->remote.identifier, (sent & pending::kCreate) != 0,
                           copied, operation.generation, stop);
    // Picked afresh, or stopped while the copy was being hashed (nothing goes without its record:
    // it stays on record for the next run).
    if (!id && (stale(id.error()) || (copied && stop.stop_requested()))) return abandon();
    if (!id) {
      abandon();
      return recordingFailed(id.error());
    }
    attempt = *id;
    if (attempt && registered) copies_.sendAttemptBegun(operation.inode, *attempt);
  }
  auto sentItem = std::make_shared<SentItem>(*item, parent->remote.identifier, std::move(contentSha256));
  ItemFields fields = 0;
  if (withContent) fields |= field::kContents;
  if ((sent & (pending::kCreate | pending::kMove)) != 0) fields |= field::kFilename | field::kParentItemIdentifier;

  using Answer = std::pair<ItemPtr, std::optional<Error>>;
  auto answer = std::make_shared<OneShot<Answer>>();
  auto completion = [answer](ItemPtr result, ItemFields, bool, std::optional<Error> error) {
    answer->set(Answer{std::move(result), std::move(error)});
  };
  std::shared_ptr<Progress> progress;
  if ((sent & pending::kCreate) != 0) {
    progress = extension_.createItem(sentItem, fields, contents, completion);
  } else {
    progress = extension_.modifyItem(sentItem, item->remote.version, fields, contents, completion);
  }
  if (registered) copies_.sendHandedOver(operation.inode, progress);
  std::uint64_t transfer = 0;
  if (withContent) {
    const auto path = replica_.relativePath(operation.inode);
    transfer = activity_.transferBegan(operation.inode, path ? path->string() : item->remote.filename, true, progress,
                                       item->remote.size);
  }
  auto [result, error] = answer->wait(stop, [&] {
    if (progress) progress->cancel();
  });
  if (transfer != 0) activity_.transferEnded(transfer);
  const bool stoppedForChange = registered && copies_.sendStopped(operation.inode);
  // The send stays registered until what it sent is settled: a writer arriving meanwhile takes
  // the hash of those bytes first.
  if (error || !result) {
    if (stop.stop_requested()) {
      unregister();
      if (copied) std::filesystem::remove(*contents);
      return;  // stays on record for the next run
    }
    const Error refusal = error.value_or(Error::fileProvider(fp::kCannotSynchronize));
    // A refusal is an answer: nothing was taken. Anything else leaves the outcome unknown.
    const bool refused = refusal.is(kFileProviderErrorDomain, fp::kCannotSynchronize) ||
                         refusal.is(kFileProviderErrorDomain, fp::kNoSuchItem);
    // Except for a save that carries a move: the bytes go first, and the refusal may be the move's.
    const bool bytesRefused = refused && ((sent & pending::kMove) == 0 || (sent & pending::kCreate) != 0);
    std::optional<SentBytes> bytes;
    if (attempt && !bytesRefused) {
      for (auto& [each, record] : replica_.attempts(operation.inode)) {
        if (record.id == *attempt) bytes = SentBytes{std::move(record), generation};
      }
    }
    if (attempt) settleAttempt(*attempt, *contents, bytesRefused, stop);
    unregister();
    if (moveAttempt && refused) (void)replica_.settleAttempt(*moveAttempt, std::nullopt);
    if (copied) std::filesystem::remove(*contents);
    if (!refused && (sent & pending::kCreate) != 0) noteUnansweredSend();
    // Stopped because its bytes were about to change: what the broker may have taken of it is on
    // record by its hash, and the new bytes go in a send of their own. Nothing failed.
    if (stoppedForChange && !refused) return;
    // Moved over another file while this was on its way, the row stands for that file's item now:
    // what was refused is of an item whose deletion is on record, and settles there (a save of
    // it that the broker took shows as the deletion's own). Resolved here, the refusal would be
    // taken for a conflict of the row's new item.
    if (auto now = replica_.item(operation.inode); now && now->remote.identifier != item->remote.identifier) return;
    if (resolveRefusal(operation, *item, sent, refusal, bytes, stop)) return;
    return sendFailed(operation, refusal);
  }
  unregister();
  if (copied) std::filesystem::remove(*contents);
  const RemoteItem remote = RemoteItem::from(*result);
  auto touched = recordAnswer(operation, sent, item->remote.identifier, remote,
                              withContent ? std::optional<std::int64_t>(generation) : std::nullopt, item->remote.version);
  if (!touched && errnoFor(touched.error()) == EAGAIN) {
    // Answered with another row's item (see Replica::finishSent): sent again later.
    return sendFailed(operation, touched.error());
  }
  if (!touched) return recordingFailed(touched.error());
  recordingWorked();
  // Answered for, and only now: a daemon killed before the answer was on record must still find
  // the send's record in the next run, or what it made on the broker is nobody's.
  if (attempt) (void)replica_.settleAttempt(*attempt, std::nullopt);
  if (moveAttempt) (void)replica_.settleAttempt(*moveAttempt, std::nullopt);
  if ((sent & pending::kCreate) != 0) {
    (void)replica_.forgetCreationAttempts(operation.inode, parent->remote.identifier, item->remote.filename);
    // The new item holds its name now: a lost creation of a file gone since holds none there, and
    // an item found there later with the same bytes (an empty file, say) is this one.
    (void)replica_.forgetLostCreationsAt(remote.parentIdentifier, remote.filename);
  }
  copies_.dropStale(*touched);
  sync_.post(std::move(*touched));
  // A creation answered for may leave earlier lost ones of the item behind: searched for at once.
  if ((sent & pending::kCreate) != 0 && replica_.lostCreationCount() > 0) sync_.request();
}

}  // namespace korvane::daemon
