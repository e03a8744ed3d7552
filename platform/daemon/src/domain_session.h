// DomainSession: one enabled domain, mounted and served -- its life cycle, its error state and the
// answers to the control socket. It owns the domain's extension object, replica, content cache,
// change sync and mount, and the pieces that serve the mount:
//   ReadSide      lookups, listings, opens and downloads (read_side.h)
//   LocalChanges  what programs change through the mount, put on record (local_changes.h)
//   Upload        sending what is on record, as the pending sender's callee (upload.h)
//   Keeping       pins, freeing space, the items' states as extended attributes (keeping.h)
//   WorkingCopies the state those share about files written here (working_copies.h)
//   DomainActivity transfers in flight, the last conflicts and errors (activity.h)
//   DomainErrorState  not signed in, broker unreachable (error_state.h)
//   Echoes        changes from elsewhere repeated through the mount for watchers (echoes.h)
// A disconnected domain is mounted read-only.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_sync.h"
#include "content_cache.h"
#include "control.h"
#include "disk_flush.h"
#include "echoes.h"
#include "error_state.h"
#include "found_files.h"
#include "fuse_mount.h"
#include "keeping.h"
#include "notifier.h"
#include "korvane/linux_platform.h"
#include "local_changes.h"
#include "plugin_loader.h"
#include "read_side.h"
#include "replica.h"
#include "state_announcer.h"
#include "trash_folder.h"
#include "upload.h"
#include "working_copies.h"

namespace korvane::daemon {

struct SessionOptions {
  std::chrono::milliseconds pollInterval{std::chrono::seconds(30)};
  // Materialised bytes kept at most; the least recently used closed files go first. 0: no limit.
  std::int64_t cacheLimit = 0;
  // False: nothing is mounted, and the session is served only through its MountedFileSystem
  // interface, as tests drive it.
  bool mount = true;
  // How long written bytes may stay in memory only when nothing syncs them (see DiskFlush).
  std::chrono::milliseconds flushInterval = DiskFlush::kFlushInterval;
  // Names this boot of the machine: bytes recorded in another boot and never flushed are not
  // trusted after a restart. Empty: every record is trusted (tests that lose no power).
  std::string bootId = {};
};

struct SessionStatus {
  bool mounted = false;
  bool readOnly = true;
  std::optional<std::int64_t> errorCode;
  std::int64_t items = 0;
  std::int64_t cachedBytes = 0;
  // Items with changes not yet sent and lost creations still to be cleared up; nullopt when that
  // cannot be read (and errorCode then says so).
  std::optional<std::int64_t> pending = 0;
  // Content sends that went with the hash kept while the file was written, not a pass over it.
  std::int64_t sentWithRunningHash = 0;
};

// Where a domain's replica and cache live, below $XDG_DATA_HOME/korvane/file-provider.
std::filesystem::path replicaFile(const LinuxPlatformPaths& paths, std::string_view identifier);
std::filesystem::path cacheFolder(const LinuxPlatformPaths& paths, std::string_view identifier);

class DomainSession final : public MountedFileSystem, private SyncHost {
 public:
  // Opens the replica, creates the extension through the plug-in and mounts at the domain's root
  // folder (detaching a stale mount left there first). A message for people on failure.
  static std::expected<std::unique_ptr<DomainSession>, std::string> start(const Domain& domain, LinuxPlatform& platform,
                                                                          const LinuxPlatformPaths& paths,
                                                                          const Plugin& plugin, SessionOptions options);
  // Cancels what runs, waits for it, unmounts.
  ~DomainSession() override;

  const Domain& domain() const { return domain_; }

  // A working-set signal: a round of the change sync.
  void signal();
  // The error of that code is resolved: leave the error state and resume at once.
  void resolveError(std::int64_t code);
  // The codes the registry holds for this domain now; a code of ours that is gone was resolved.
  void registryErrors(const std::vector<std::int64_t>& codes);
  // Returns once no operation is in flight, or fails with Cocoa 3072 after `timeout`.
  Status waitForStabilization(std::chrono::milliseconds timeout);
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) const;
  SessionStatus status() const;
  // The status for the control socket: the above, what is kept on this device, transfers in
  // flight, the last conflicts and errors.
  control::DomainStatus liveStatus() const;
  // Pins, unpins or frees the items at `paths` (relative to the domain's root); the paths skipped.
  Result<std::vector<std::string>> keep(control::KeepAction action, const std::vector<std::string>& paths);
  // True while a change is being sent, or the sender was woken and has not looked yet.
  bool sending() const { return upload_->busy(); }
  // Items with unsent changes, in the order they were first changed: at most `limit` from `offset`.
  std::vector<control::PendingItem> pendingItems(std::int64_t offset, std::int64_t limit) const;

  // --- MountedFileSystem: reads go to the read side, changes to the local changes ---
  void lookup(std::uint64_t parent, const std::string& name, EntryDone done) override {
    reads_->lookup(parent, name, std::move(done));
  }
  std::expected<NodeAttributes, int> attributes(std::uint64_t inode) override { return reads_->attributes(inode); }
  void list(std::uint64_t folder, ListDone done) override { reads_->list(folder, std::move(done)); }
  void open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) override {
    reads_->open(inode, std::move(request));
  }
  void released(std::uint64_t inode, bool writer) override { changes_->released(inode, writer); }
  void create(std::uint64_t parent, const std::string& name, int flags, CreateDone done) override {
    changes_->create(parent, name, flags, std::move(done));
  }
  void makeFolder(std::uint64_t parent, const std::string& name, EntryDone done) override {
    changes_->makeFolder(parent, name, std::move(done));
  }
  void makeSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType, const std::string& linkTarget,
                   std::uint64_t rdev, EntryDone done) override {
    changes_->makeSpecial(parent, name, fileType, linkTarget, rdev, std::move(done));
  }
  void link(std::uint64_t inode, std::uint64_t newParent, const std::string& newName, EntryDone done) override {
    changes_->link(inode, newParent, newName, std::move(done));
  }
  std::expected<std::string, int> readLink(std::uint64_t inode) override { return reads_->readLink(inode); }
  void remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) override {
    changes_->remove(parent, name, folder, std::move(done));
  }
  void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName,
              unsigned flags, ChangeDone done) override {
    changes_->rename(parent, name, newParent, newName, flags, std::move(done));
  }
  int willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) override {
    return changes_->willWrite(inode, offset, length);
  }
  void wrote(std::uint64_t inode, std::optional<std::string_view> bytes) override { changes_->wrote(inode, bytes); }
  std::expected<NodeAttributes, int> resize(std::uint64_t inode, int fd, std::int64_t size) override {
    return changes_->resize(inode, fd, size);
  }
  std::expected<NodeAttributes, int> setMode(std::uint64_t inode, std::uint32_t mode) override {
    return changes_->setMode(inode, mode);
  }
  int allocate(std::uint64_t inode, int fd, std::int64_t offset, std::int64_t length) override {
    return changes_->allocate(inode, fd, offset, length);
  }
  std::expected<NodeAttributes, int> setTimes(std::uint64_t inode, const struct timespec (&times)[2]) override {
    return changes_->setTimes(inode, times);
  }
  int synced(std::uint64_t inode) override {
    const int error = flush_.file(inode);
    if (error == 0) changes_->synced(inode);
    return error;
  }
  int folderSynced(std::uint64_t) override { return flush_.everything(); }
  std::expected<struct statvfs, int> statistics() override;
  std::expected<std::string, int> extendedAttribute(std::uint64_t inode, const std::string& name) override {
    auto value = keeping_->attribute(inode, name);
    // A state read is a state someone shows: told again when it moves.
    if (value && states_ && name == kStateAttribute) states_->read(inode, *value);
    return value;
  }
  std::expected<std::vector<std::string>, int> extendedAttributeNames(std::uint64_t inode) override {
    return keeping_->attributeNames(inode);
  }
  int setExtendedAttribute(std::uint64_t inode, const std::string& name,
                           const std::optional<std::string>& value) override {
    if (name == kLocalOnlyAttribute) return changes_->markLocalOnly(inode, value);
    return keeping_->setAttribute(inode, name, value);
  }
  std::optional<EchoAnswer> echo(const EchoRequest& request) override {
    return echoes_ ? echoes_->answer(request) : std::nullopt;
  }

 private:
  DomainSession(Domain domain, LinuxPlatform& platform, const LinuxPlatformPaths& paths,
                std::unique_ptr<ReplicatedExtension> extension, std::unique_ptr<Replica> replica, ContentCache cache,
                SessionOptions options);

  // The item's bytes of an earlier boot are not sent (see PendingOperation::bytesUntrusted): the
  // log and the item's error say so.
  void untrustedAfterPowerLoss(std::uint64_t inode);

  // --- SyncHost ---
  ReplicatedExtension& extension() override { return *extension_; }
  Replica& replica() override { return *replica_; }
  void dropContent(const Touched& touched) override;
  void invalidate(const Touched& touched) override;
  void mayNeedFetching() override;
  bool inErrorState() const override { return errors_.active(); }
  void roundFailed(const Error& error) override;
  void roundStarting() override { upload_->roundStarting(); }
  void roundSucceeded(std::stop_token stop) override;
  void roundEnded() override { activity_.workEnded(); }

  const Domain domain_;
  LinuxPlatform& platform_;
  const SessionOptions options_;
  const bool readOnly_;
  // What lay in the root folder was brought into the drive: said in the log and to the desktop.
  void foundFilesBroughtIn(const FoundFiles::Outcome& outcome);

  std::unique_ptr<ReplicatedExtension> extension_;
  std::unique_ptr<Replica> replica_;
  const ContentCache cache_;
  // The desktop's notifications of this domain's conflicts and error states.
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<ActivityListener> notices_;
  DomainActivity activity_;
  DomainErrorState errors_;
  WorkingCopies copies_;
  DiskFlush flush_;
  // The last failure of a round of the change sync that the log told, until a round succeeds.
  Mutex roundLog_mutex_;
  std::string lastRoundFailure_ GUARDED_BY(roundLog_mutex_);

  // Made once the session exists, in this order; the destructor stops them before anything above
  // goes, the mount first.
  std::unique_ptr<ChangeSync> sync_;
  std::unique_ptr<ReadSide> reads_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<LocalChanges> changes_;
  std::unique_ptr<Keeping> keeping_;
  std::unique_ptr<StateAnnouncer> states_;  // mounted sessions only; asks keeping_
  std::unique_ptr<FoundFiles> found_;       // what lay in the root folder before the mount
  std::unique_ptr<TrashFolder> trash_;      // mounted sessions only: the desktop trash, in front of this
  std::unique_ptr<Echoes> echoes_;          // writable mounts only; asked by the kernel's requests
  std::unique_ptr<FuseMount> mount_;
};

}  // namespace korvane::daemon
