#include "domain_session.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "errno_map.h"
#include "file_names.h"
#include "found_files.h"
#include "log.h"

namespace korvane::daemon {

namespace {

// What the activity tells the user through the desktop's notifications.
class DesktopNotices final : public ActivityListener {
 public:
  DesktopNotices(Notifier& notifier, std::string domainName) : notifier_(notifier), domainName_(std::move(domainName)) {}
  void conflictCopyMade(const std::string& path, const std::string& copyName) override {
    notifier_.conflictCopyMade(domainName_, path, copyName);
  }
  void errorStateEntered(const std::string& text) override { notifier_.errorEntered(domainName_, text); }
  void errorStateLeft() override { notifier_.errorLeft(domainName_); }
  void diskFull(const std::string& text) override { notifier_.diskFull(domainName_, text); }

 private:
  Notifier& notifier_;
  const std::string domainName_;
};

}  // namespace

std::filesystem::path replicaFile(const LinuxPlatformPaths& paths, std::string_view identifier) {
  return paths.dataHome / "korvane" / "file-provider" / "replica" / (std::string(identifier) + ".sqlite3");
}

std::filesystem::path cacheFolder(const LinuxPlatformPaths& paths, std::string_view identifier) {
  return paths.dataHome / "korvane" / "file-provider" / "cache" / std::string(identifier);
}

DomainSession::DomainSession(Domain domain, LinuxPlatform& platform, const LinuxPlatformPaths& paths,
                             std::unique_ptr<ReplicatedExtension> extension, std::unique_ptr<Replica> replica,
                             ContentCache cache, SessionOptions options)
    : domain_(std::move(domain)),
      platform_(platform),
      options_(options),
      readOnly_(domain_.disconnected),
      extension_(std::move(extension)),
      replica_(std::move(replica)),
      cache_(std::move(cache)),
      notifier_(Notifier::connect()),
      notices_(std::make_unique<DesktopNotices>(*notifier_, domain_.displayName.empty() ? domain_.identifier
                                                                                        : domain_.displayName)),
      activity_(notices_.get()),
      errors_(domain_.identifier, platform, paths.stateHome / "korvane" / "file-provider", activity_),
      copies_(*replica_, cache_),
      flush_(*replica_, copies_, cache_, options.flushInterval) {}

std::expected<std::unique_ptr<DomainSession>, std::string> DomainSession::start(const Domain& domain,
                                                                                LinuxPlatform& platform,
                                                                                const LinuxPlatformPaths& paths,
                                                                                const Plugin& plugin,
                                                                                SessionOptions options) {
  auto extension = plugin.createExtension(domain, platform);
  if (!extension) return std::unexpected(extension.error());
  auto replica = Replica::open(replicaFile(paths, domain.identifier), options.bootId);
  if (!replica) return std::unexpected("cannot open the replica: " + replica.error().describe());
  ContentCache cache(cacheFolder(paths, domain.identifier));
  if (auto prepared = cache.prepare(); !prepared) {
    return std::unexpected("cannot prepare the cache: " + prepared.error().describe());
  }
  // Downloads of a boot that ended in a power loss before they were synced are fetched again.
  auto unsynced = (*replica)->forgetUnsyncedMaterialised();
  if (!unsynced) return std::unexpected("cannot read the replica: " + unsynced.error().describe());
  for (std::uint64_t inode : *unsynced) cache.drop(inode);
  std::unique_ptr<DomainSession> session(new DomainSession(domain, platform, paths, std::move(*extension),
                                                           std::move(*replica), std::move(cache), options));
  DomainSession& s = *session;
  s.sync_ = std::make_unique<ChangeSync>(static_cast<SyncHost&>(s), options.pollInterval);
  s.reads_ = std::make_unique<ReadSide>(*s.replica_, *s.extension_, s.cache_, s.copies_, s.errors_, s.activity_,
                                        *s.sync_, s.readOnly_, options.cacheLimit);
  s.upload_ = std::make_unique<Upload>(domain.identifier, *s.replica_, *s.extension_, s.cache_, s.copies_, s.errors_,
                                       s.activity_, *s.sync_, systemClock());
  s.changes_ = std::make_unique<LocalChanges>(*s.replica_, s.cache_, s.copies_, *s.reads_, *s.upload_, *s.sync_,
                                              s.readOnly_);
  s.keeping_ = std::make_unique<Keeping>(*s.replica_, s.cache_, s.copies_, *s.reads_, s.errors_, s.activity_, *s.sync_,
                                         domain.disconnected);
  // Files with unsent bytes from an earlier run: their working copies are the content. Bytes that
  // never reached stable storage before a power loss are kept and shown, but not sent.
  for (const auto& operation : s.replica_->pendingOperations()) {
    if ((operation.kinds & pending::kContent) == 0) continue;
    s.copies_.adoptRecorded(operation.inode, operation.bytesUntrusted);
    if (operation.bytesUntrusted) s.untrustedAfterPowerLoss(operation.inode);
  }
  s.upload_->settleAttemptsOfEarlierRun();
  if (options.mount) {
    const auto root = platform.domainRoot(domain.identifier);
    // Under the per-user lock, any mount of ours still at the root is left from a run that died.
    for (int attempt = 0; attempt < 8 && (mountsAt(root) > 0 || isStaleMount(root)); ++attempt) {
      if (!detachMount(root)) break;
    }
    // What lies in the folder (written while no daemon ran) would be hidden under the mount.
    auto found = FoundFiles::setAside(root, domain.identifier.substr(0, 16));
    if (!found) {
      return std::unexpected("cannot move aside what " + root.string() + " holds, so it is not mounted over: " +
                             std::strerror(found.error()));
    }
    s.found_ = std::make_unique<FoundFiles>(std::move(*found));
    // Made before the mount: the kernel's requests read it from the first one on.
    DomainSession* self = &s;
    s.states_ = std::make_unique<StateAnnouncer>(StateAnnouncer::Sources{
        [self](std::uint64_t inode) -> std::optional<std::string> {
          auto state = self->keeping_->state(inode);
          return state ? std::optional(std::move(*state)) : std::nullopt;
        },
        [self, root](std::uint64_t inode) -> std::optional<std::string> {
          auto relative = self->replica_->relativePath(inode);
          if (!relative) return std::nullopt;
          return relative->empty() ? root.string() : (root / *relative).string();
        },
        [self] { return self->activity_.stateEvents() + self->activity_.workEnds() + self->replica_->commitCount(); },
        [self](std::vector<std::string> changed) { self->notifier_->statesChanged(std::move(changed)); }});
    // Made before the mount as well; a read-only mount refuses every repetition, so it has none.
    if (!domain.disconnected) s.echoes_ = std::make_unique<Echoes>(*s.replica_, *s.reads_);
    s.trash_ = std::make_unique<TrashFolder>(s, *s.replica_, *s.reads_, *s.changes_, *s.sync_, ::getuid(),
                                             domain.disconnected);
    auto mount = FuseMount::mount(root, *s.trash_, "korvane:" + domain.identifier.substr(0, 16), domain.disconnected);
    if (!mount) return std::unexpected("cannot mount " + root.string() + ": " + mount.error().describe());
    s.mount_ = std::move(*mount);
    if (s.echoes_) s.echoes_->start(s.mount_->openRoot());
  }
  s.sync_->start();
  s.sync_->request();
  s.upload_->start();
  s.upload_->kick();
  s.keeping_->start();
  s.keeping_->kick();
  s.flush_.start();
  if (s.found_ && !s.found_->empty()) s.found_->bringIn([self = &s](const FoundFiles::Outcome& outcome) {
    self->foundFilesBroughtIn(outcome);
  });
  return session;
}

void DomainSession::foundFilesBroughtIn(const FoundFiles::Outcome& outcome) {
  std::string renamed;
  for (const auto& [from, to] : outcome.renamed) {
    if (!renamed.empty()) renamed += ", ";
    renamed += from;
    renamed += " as ";
    renamed += to;
  }
  log::notice("domain %s: %zu files lay in its folder, written while it was not mounted; they are part of the drive"
              " now%s%s",
              domain_.identifier.c_str(), outcome.copied.size(), renamed.empty() ? "" : " (under other names: ",
              renamed.empty() ? "" : (renamed + ")").c_str());
  for (const auto& left : outcome.left) {
    log::warning("domain %s: found in its folder and kept beside it, not in the drive: %s", domain_.identifier.c_str(),
                 left.c_str());
  }
  if (outcome.copied.empty() && outcome.left.empty()) return;
  std::string text = std::to_string(outcome.copied.size());
  text += outcome.copied.size() == 1 ? " Datei lag" : " Dateien lagen";
  text += " im Ordner, als das Laufwerk nicht lief, und geh\xC3\xB6ren jetzt dazu.";
  if (!outcome.renamed.empty()) {
    text += ' ';
    text += std::to_string(outcome.renamed.size());
    text += " davon unter neuem Namen.";
  }
  if (!outcome.left.empty()) {
    text += ' ';
    text += std::to_string(outcome.left.size());
    text += " konnten nicht \xC3\xBC" "bernommen werden und liegen neben dem Ordner.";
  }
  notifier_->foundFiles(domain_.displayName.empty() ? domain_.identifier : domain_.displayName, text);
}

DomainSession::~DomainSession() {
  found_.reset();  // stops bringing in what was found: the rest is brought in at the next start
  flush_.stop();
  reads_->stop();
  keeping_->stop();
  // Requests keep arriving until the mount is gone, and may still post to the sync; the sender
  // (which posts to the sync) and the sync's thread, which sends invalidations to the mount, stop
  // first. What the sender had not finished stays on record for the next run.
  upload_->stop();
  sync_->stop();
  // What waits to be repeated through the mount is dropped; a repetition under way ends at the
  // latest with the mount's connection, and the thread is waited for after the mount is gone.
  if (echoes_) echoes_->stop();
  mount_.reset();
  echoes_.reset();
  states_.reset();  // read by the kernel's requests until the mount is gone; asks keeping_
  keeping_.reset();
  changes_.reset();
  upload_.reset();
  reads_.reset();
  sync_.reset();
  extension_->invalidate();
  copies_.closeOrphans();
  // Every write accepted is on disk before the daemon goes: the working copies, then the replica
  // that names them.
  if (const int error = flush_.everything(); error != 0) {
    log::error("domain %s: writing changes to disk failed: %s\n",
                 domain_.identifier.c_str(), std::strerror(error));
  }
}

void DomainSession::untrustedAfterPowerLoss(std::uint64_t inode) {
  const auto path = replica_->relativePath(inode);
  std::string shown = path ? path->string() : std::string("inode ");
  if (!path) shown += std::to_string(inode);
  log::warning(
               "domain %s: %s: its new bytes were not yet on disk when the machine stopped;"
               " kept here, not sent\n",
               domain_.identifier.c_str(), shown.c_str());
  activity_.itemFailed(inode, "„" + shown +
                                  "“ war beim Ausschalten des Geräts noch nicht ganz gespeichert und wird nicht "
                                  "gesendet. Prüfen Sie die Datei und speichern Sie sie erneut.");
}

// --- error state ---

void DomainSession::roundFailed(const Error& error) {
  if (errors_.note(error) != 0 && !isDomainErrorState(error)) {
    // Once while the same failure goes on (a full disk fails every round alike).
    std::string text = error.describe();
    MutexLock lock(roundLog_mutex_);
    if (text == lastRoundFailure_) return;
    log::error("domain %s: syncing changes failed: %s\n", domain_.identifier.c_str(),
                 text.c_str());
    lastRoundFailure_ = std::move(text);
  }
}

void DomainSession::roundSucceeded(std::stop_token stop) {
  {
    MutexLock lock(roundLog_mutex_);
    lastRoundFailure_.clear();
  }
  if (errors_.endAfterGoodRound()) keeping_->kick();
  upload_->roundSucceeded(stop);
}

void DomainSession::dropContent(const Touched& touched) { copies_.dropStale(touched); }

void DomainSession::mayNeedFetching() {
  // Made before the sync's thread starts and gone only after it stopped.
  if (keeping_) keeping_->kick();
}

void DomainSession::resolveError(std::int64_t code) {
  errors_.resolve(code);
  keeping_->kick();
  // Resumed by hand: what waits for a retry goes now.
  if (auto cleared = replica_->clearDeferrals(); !cleared) {
    log::warning("domain %s: what waits for a retry cannot be made due at once, it goes at its time: %s\n",
                 domain_.identifier.c_str(), cleared.error().describe().c_str());
  }
  sync_->requestNow();
  upload_->kick();
}

void DomainSession::registryErrors(const std::vector<std::int64_t>& codes) {
  if (!errors_.endIfCleared(codes)) return;
  sync_->requestNow();
  upload_->kick();
}

void DomainSession::signal() { sync_->request(); }

void DomainSession::invalidate(const Touched& touched) {
  if (!mount_) return;
  for (const auto& [parent, name] : touched.entries) mount_->invalidateEntry(parent, name);
  if (trash_) {
    for (const auto& [parent, name] : trash_->alsoTouched(touched)) mount_->invalidateEntry(parent, name);
  }
  for (std::uint64_t inode : touched.inodes) mount_->invalidateInode(inode);
  // Now that the kernel forgot what it knew, the changes are repeated for programs watching.
  if (echoes_) echoes_->announce(touched.names);
}

std::expected<struct statvfs, int> DomainSession::statistics() {
  struct statvfs st{};
  if (::statvfs(cache_.folder().c_str(), &st) != 0) return std::unexpected(errno);
  st.f_namemax = kMaximumNameBytes;
  return st;
}

// --- control ---

Status DomainSession::waitForStabilization(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::uint64_t seen = activity_.workEnds();
    if (reads_->idle()) {
      const bool confirmed = upload_->confirmedByRound();
      // A count that cannot be read compares unequal: never taken for nothing left.
      if (!sync_->busy() && !upload_->busy() && replica_->sendablePendingCount() == 0 &&
          replica_->lostCreationCount() == 0) {
        if (confirmed) return {};
        // What was sent is confirmed by a round of the change sync begun after it.
        sync_->request();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error::userCancelled());
    // Woken by the end of a request, of the senders' work or of a round; the timer is only a
    // backstop.
    activity_.waitForWorkEndAfter(seen, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

Result<std::optional<std::filesystem::path>> DomainSession::userVisibleURL(const ItemIdentifier& item) const {
  const auto root = platform_.domainRoot(domain_.identifier);
  if (item == kRootContainerItemIdentifier) return std::optional(root);
  auto row = replica_->itemWithIdentifier(item.value);
  if (!row) return fail(Error::fileProvider(fp::kNoSuchItem));
  auto relative = replica_->relativePath(row->inode);
  if (!relative) return fail(Error::fileProvider(fp::kNoSuchItem));
  return std::optional(root / *relative);
}

control::DomainStatus DomainSession::liveStatus() const {
  const SessionStatus s = status();
  control::DomainStatus out;
  out.mounted = s.mounted;
  out.readOnly = s.readOnly;
  out.errorCode = s.errorCode;
  out.items = s.items;
  out.cachedBytes = s.cachedBytes;
  out.pending = s.pending.value_or(0);  // errorCode tells when it could not be read
  out.cacheLimit = options_.cacheLimit;
  out.pinnedBytes = replica_->pinnedBytes();
  out.durableNs = flush_.durableNs();
  out.diskFull = upload_->diskFull() || replica_->diskFull();
  out.pinned = keeping_->pinnedPaths();
  out.transfers = activity_.transfers();
  out.conflicts = activity_.conflicts();
  out.errors = activity_.errors();
  return out;
}

Result<std::vector<std::string>> DomainSession::keep(control::KeepAction action, const std::vector<std::string>& paths) {
  if (readOnly_ && action == control::KeepAction::kFree) return fail(errorFromErrno(EROFS, FileOperation::kWrite));
  return keeping_->keep(action, paths);
}

SessionStatus DomainSession::status() const {
  SessionStatus s;
  s.mounted = mount_ != nullptr;
  s.readOnly = readOnly_;
  s.errorCode = errors_.code();
  s.items = replica_->itemCount();
  s.cachedBytes = replica_->materialisedBytes();
  // What lost creations may have left on the broker is still to be cleared up.
  const auto pending = replica_->pendingCount();
  const auto lost = replica_->lostCreationCount();
  if (pending && lost) {
    s.pending = *pending + *lost;
  } else {
    // Not "saved": what is not sent cannot be told, and the status says that it cannot.
    s.pending.reset();
    if (!s.errorCode) s.errorCode = fp::kCannotSynchronize;
  }
  s.sentWithRunningHash = copies_.sentWithRunningHash();
  return s;
}

std::vector<control::PendingItem> DomainSession::pendingItems(std::int64_t offset, std::int64_t limit) const {
  std::vector<control::PendingItem> out;
  const auto operations = replica_->pendingOperations();
  // An offset past the end is an empty page (clamping the end to [offset, size] would ask for lo > hi).
  const std::int64_t count = std::ssize(operations);
  const std::int64_t first = std::clamp<std::int64_t>(offset, 0, count);
  const auto begin = static_cast<std::size_t>(first);
  const auto end = static_cast<std::size_t>(first + std::clamp<std::int64_t>(limit, 0, count - first));
  for (std::size_t i = begin; i < end; ++i) {
    const auto& operation = operations[i];
    control::PendingItem pendingItem;
    pendingItem.identifier = operation.identifier;
    const std::uint64_t settled = copies_.settledSaves();
    if (auto item = replica_->item(operation.inode)) {
      pendingItem.identifier = item->remote.identifier;
      pendingItem.parentIdentifier = item->remote.parentIdentifier;
      pendingItem.filename = item->remote.filename;
      pendingItem.contentType = item->remote.contentType;
      pendingItem.size = reads_->nodeAttributes(*item, settled).size;
      pendingItem.version = item->remote.version;
      pendingItem.capabilities = item->remote.capabilities;
    } else {
      pendingItem.version = operation.base;
    }
    out.push_back(std::move(pendingItem));
  }
  return out;
}

}  // namespace korvane::daemon
