// DomainSession: one enabled domain, mounted and served. It owns the domain's extension object,
// replica, content cache, mount and change sync, and is the mount's file system: the kernel's
// view is answered from the replica, and the extension is asked only for folders never listed,
// for content not materialised at its current version, and for changes.
//
// No request thread of the mount waits on the extension: a request that needs it joins (or
// starts) the one operation for that folder or file and is answered from its completion.
//
// Changes made through the mount are recorded in the replica before the kernel hears of their
// success and are sent by the pending sender's thread: new content once the last writer closes
// the file (or on fsync), folders, moves and deletions at once. A disconnected domain is mounted
// read-only.
//
// The domain's error state (not signed in, broker unreachable) lives here: while in it, what
// needs the broker fails at once, the registry shows the code, and the change sync only probes.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "change_sync.h"
#include "content_cache.h"
#include "control.h"
#include "fuse_mount.h"
#include "korvane/linux_platform.h"
#include "pending_sender.h"
#include "plugin_loader.h"
#include "replica.h"

namespace korvane::daemon {

struct SessionOptions {
  std::chrono::milliseconds pollInterval{std::chrono::seconds(30)};
  // Materialised bytes kept at most; the least recently used closed files go first. 0: no limit.
  std::int64_t cacheLimit = 0;
  // False: nothing is mounted, and the session is served only through its MountedFileSystem
  // interface, as tests drive it.
  bool mount = true;
};

struct SessionStatus {
  bool mounted = false;
  bool readOnly = true;
  std::optional<std::int64_t> errorCode;
  std::int64_t items = 0;
  std::int64_t cachedBytes = 0;
  std::int64_t pending = 0;
};

// The largest content the broker takes; a write past it fails with EFBIG.
inline constexpr std::int64_t kContentLimit = 524'288'000;

// Where a domain's replica and cache live, below $XDG_DATA_HOME/korvane/file-provider.
std::filesystem::path replicaFile(const LinuxPlatformPaths& paths, std::string_view identifier);
std::filesystem::path cacheFolder(const LinuxPlatformPaths& paths, std::string_view identifier);

class DomainSession final : public MountedFileSystem, private SyncHost, private SendHost {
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
  // True while a change is being sent, or the sender was woken and has not looked yet.
  bool sending() const { return sender_->busy(); }
  // Items with unsent changes, in the order they were first changed: at most `limit` from `offset`.
  std::vector<control::PendingItem> pendingItems(std::int64_t offset, std::int64_t limit) const;

  // --- MountedFileSystem ---
  void lookup(std::uint64_t parent, const std::string& name, EntryDone done) override;
  std::expected<NodeAttributes, int> attributes(std::uint64_t inode) override;
  void list(std::uint64_t folder, ListDone done) override;
  void open(std::uint64_t inode, std::shared_ptr<OpenRequest> request) override;
  void released(std::uint64_t inode, bool writer) override;
  void create(std::uint64_t parent, const std::string& name, int flags, CreateDone done) override;
  void makeFolder(std::uint64_t parent, const std::string& name, EntryDone done) override;
  void remove(std::uint64_t parent, const std::string& name, bool folder, ChangeDone done) override;
  void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName,
              unsigned flags, ChangeDone done) override;
  int willWrite(std::uint64_t inode, std::int64_t offset, std::int64_t length) override;
  void wrote(std::uint64_t inode) override;
  std::expected<NodeAttributes, int> resize(std::uint64_t inode, int fd, std::int64_t size) override;
  std::expected<NodeAttributes, int> setTimes(std::uint64_t inode, const struct timespec (&times)[2]) override;
  int synced(std::uint64_t inode, int fd) override;
  std::expected<struct statvfs, int> statistics() override;

 private:
  struct Download;
  // A file whose working copy is (or may become) newer than the broker's content.
  struct Working {
    int writers = 0;              // handles open for writing
    // Grows before every change of the bytes and again once the change is made: a send that read
    // it in between may have read the bytes from before the change.
    std::int64_t generation = 0;
    int writesUnderWay = 0;       // let go ahead by willWrite, their bytes not yet in the file
    bool recorded = false;        // kContent is on record in the replica
    bool syncRequested = false;   // fsync: send even while writers are open
    // The content version the working copy was opened at, while it is not yet on record.
    std::optional<std::string> base;
  };

  DomainSession(Domain domain, LinuxPlatform& platform, const LinuxPlatformPaths& paths,
                std::unique_ptr<ReplicatedExtension> extension, std::unique_ptr<Replica> replica, ContentCache cache,
                SessionOptions options);

  // --- SyncHost ---
  ReplicatedExtension& extension() override { return *extension_; }
  Replica& replica() override { return *replica_; }
  void dropContent(const Touched& touched) override;
  // --- SendHost ---
  std::optional<PendingOperation> nextToSend(std::optional<std::int64_t>& retryAtNs) override;
  void send(const PendingOperation& operation, std::stop_token stop) override;
  void finished(const PendingOperation& operation) override;
  // Whether the operation's item is being sent already, under its row or another. REQUIRES mutex_.
  bool sendingLocked(const PendingOperation& operation) const;
  void sendDeletion(const PendingOperation& operation, std::stop_token stop);
  // Items moved out of a folder here whose moves are still to be sent are in it on the broker:
  // before the folder's deletion goes, they are moved out there as well. False when the deletion
  // cannot go yet (it is then on record to be tried again).
  bool moveOutOfDeletedFolders(const PendingOperation& deletion, std::stop_token stop);
  // The broker's current record of an item (waits for the extension), or its error.
  Result<RemoteItem> currentRecord(const std::string& identifier, std::stop_token stop);
  // The content a send carried, when a refusal does not tell whether the broker took it.
  struct SentBytes {
    SentAttempt attempt;          // its record as the send began
    std::int64_t generation = 0;  // of the working copy it was read from
  };
  // A send refused because the item changed (-2005) or is gone (-1005) on the broker: resolved
  // without losing either side. False when the refusal is of another kind.
  bool resolveRefusal(const PendingOperation& operation, const ReplicaItem& item, unsigned sent, const Error& error,
                      const std::optional<SentBytes>& bytes, std::stop_token stop);
  // The bytes of a save and move that the broker took before it refused the move: the save is
  // recorded as done (the move is left on record). False when the broker's `remote` content is
  // not those bytes.
  Result<bool> finishTakenSave(const PendingOperation& operation, const ReplicaItem& item, const SentBytes& bytes,
                               const RemoteItem& remote, std::stop_token stop);
  void applied(Result<Touched> touched);
  // Takes the broker's answer to a send into the replica. The working copy stops being the file's
  // content if it still holds the bytes that were sent, from the copy of `sentGeneration`.
  Result<Touched> recordAnswer(const PendingOperation& operation, unsigned sent, const std::string& sentIdentifier,
                               const RemoteItem& remote, std::optional<std::int64_t> sentGeneration,
                               const ItemVersion& sentBase);
  // A content send from `contents` against `base` starts (see Replica::beginAttempt, which also
  // tells ESTALE for a pending record no longer at `pendingGeneration`); its id. A `copy` made for
  // the send alone is hashed at once.
  Result<std::int64_t> beginAttempt(std::uint64_t inode, const std::filesystem::path& contents,
                                    const ReplicaItem& item, const std::string& parentIdentifier, bool creation,
                                    bool copy, std::int64_t pendingGeneration, std::stop_token stop);
  // The send ended without being answered for: hashes what it carried, unless it was `refused`,
  // the same bytes are on record already, or they changed since.
  void settleAttempt(std::int64_t id, const std::filesystem::path& contents, bool refused, std::stop_token stop);
  // The SHA-256 of `contents` if the file is still as the attempt found it.
  static std::optional<std::string> hashIfUnchanged(const std::filesystem::path& contents, const SentAttempt& attempt,
                                                    std::stop_token stop);
  // Records the hash of the attempt's bytes while `contents` still holds them; otherwise drops the
  // attempt, unless a writer took its hash first.
  void hashOrDropAttempt(const std::filesystem::path& contents, const SentAttempt& attempt, std::stop_token stop);
  // A send from the item's working copy is under way and the copy is about to change or go: the
  // hash of what is being sent is taken first (the writer waits for it). When its bytes are about
  // to change (`changing`), the send is stopped first as well: the extension reads the file when
  // its request starts, which may be after the change, and would send bytes nobody hashed.
  void preserveSentBytes(std::uint64_t inode, bool changing);
  // Before the bytes of `inode` change: preserveSentBytes, then mutex_ taken with no send from the
  // working copy left that the change would go unnoticed by.
  std::unique_lock<std::mutex> lockForChange(std::uint64_t inode);
  // Row `inode` took over the item of row `replaced` (an editor's safe save): sends of the replaced
  // row still unhashed are hashed from its working copy.
  void hashTakenOverSends(std::uint64_t inode, std::uint64_t replaced);
  // Sends under way when the last run ended are settled from the working copies they read.
  void settleAttemptsOfEarlierRun();
  // Whether the broker's `remote` version of the item is a save of ours whose answer was lost:
  // bytes of the same size and hash were sent against `base`. Errors are passing ones.
  Result<bool> ownLostSave(std::uint64_t inode, const std::string& identifier, const std::string& base,
                           const RemoteItem& remote, std::stop_token stop);
  // Whether the broker's name and place of the item are where a move sent from here, whose answer
  // never came, put it.
  bool ownLostMove(std::uint64_t inode, const RemoteItem& remote) const;
  // The broker's item holding the name a creation of the item was refused for, if it is that
  // creation itself, made by an attempt whose answer was lost.
  Result<std::optional<RemoteItem>> ownLostCreation(std::uint64_t inode, const ReplicaItem& item, std::stop_token stop);
  // A creation refused for its name: true when that name's item was the creation's own and the
  // row took it over (or the check failed and the send was deferred).
  bool adoptLostCreation(const PendingOperation& operation, const ReplicaItem& item, std::stop_token stop);
  // Items on the broker made by creations whose answers were lost, for files removed or replaced
  // here since, are deleted; looked for after each good round of the change sync.
  void searchLostCreations(std::stop_token stop);
  static constexpr std::int64_t kLostCreationSearches = 3;
  // How long the broker may still be working on a request whose sender stopped waiting for it (it
  // was killed, or stopped the send, or lost the connection): a creation's item may appear that
  // late, so searches for it count only from then on.
  static constexpr std::chrono::seconds kLostCreationGrace{10};
  // Noted when a send ends without an answer: no lost creation is given up before the grace.
  void noteUnansweredSend();
  // Whether the broker's content of the item at `version` hashes to one of `hashes`.
  Result<bool> brokerContentIsOneOf(const std::string& identifier, const ItemVersion& version,
                                    const std::vector<std::string>& hashes, std::stop_token stop);
  // A failed send: the error state for -1000 / -1004, and a retry later.
  void sendFailed(const PendingOperation& operation, const Error& error);

  void invalidate(const Touched& touched) override;
  bool inErrorState() const override;
  void roundFailed(const Error& error) override;
  void roundStarting() override;
  void roundSucceeded(std::stop_token stop) override;

  // Calls `then` with 0 once the folder is listed, or with an errno.
  void ensureListed(std::uint64_t folder, std::function<void(int)> then);
  void startListing(std::uint64_t folder, const std::string& identifier);
  void enumerateFolder(std::uint64_t folder, const std::string& identifier);
  void finishListing(std::uint64_t folder, Result<std::vector<RemoteItem>> items);
  void startDownload(std::uint64_t inode, const std::string& identifier, std::shared_ptr<Download> download);
  void finishDownload(std::uint64_t inode, const std::shared_ptr<Download>& download, std::int64_t startedNs,
                      std::optional<std::filesystem::path> contents,
                      ItemPtr item, std::optional<Error> error);
  void abandon(std::uint64_t inode, const std::weak_ptr<OpenRequest>& request);
  void evictIfNeeded();
  // The descriptor kept for `inode` if it is open while its row is gone (opened on first need), or
  // -1 when it is not open. REQUIRES mutex_.
  int orphanLocked(std::uint64_t inode);
  // The attributes of a file removed while open, told by its working copy; ENOENT once closed.
  std::expected<NodeAttributes, int> orphanAttributes(std::uint64_t inode);
  // What the mount shows of `item`, a row read when `settledSaves()` was `settledWhenRead`: a save
  // that settled since may have left it holding the size from before that save.
  NodeAttributes nodeAttributes(const ReplicaItem& item, std::uint64_t settledWhenRead) const;
  std::uint64_t settledSaves() const;
  // Records a change of the file's bytes before it is made (REQUIRES mutex_ held); an errno.
  int recordContentChangeLocked(std::uint64_t inode);
  // Opens the working copy for an open(2) with `flags`; the descriptor or an errno.
  std::expected<int, int> openWorkingCopy(std::uint64_t inode, int flags, bool exists);
  // Counts a handle open for writing; the first one of a copy not yet on record notes the content
  // version its bytes came from. REQUIRES mutex_.
  void addWriterLocked(std::uint64_t inode, const std::string& contentVersion);
  // Calls `then` with 0 once both folders are listed, or with an errno.
  void ensureListedBoth(std::uint64_t first, std::uint64_t second, std::function<void(int)> then);
  void renameListed(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                    const std::string& newName, unsigned flags, ChangeDone done);
  // The errno for a request that needs the broker while in the error state; 0 outside it.
  int errorStateErrno() const;
  // Notes an extension error; -1000 and -1004 enter the error state. Returns the errno to answer.
  int noteError(const Error& error);
  // Removes the code from the registry's record of the domain. Written directly rather than
  // through the platform's manager, which would tell this very daemon again.
  void clearRegistryError(std::int64_t code);
  void operationStarted();
  void operationEnded();

  const Domain domain_;
  LinuxPlatform& platform_;
  const std::filesystem::path registryFolder_;
  const SessionOptions options_;
  std::unique_ptr<ReplicatedExtension> extension_;
  std::unique_ptr<Replica> replica_;
  const ContentCache cache_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::int64_t inFlight_ = 0;                                              // guarded by mutex_
  bool stopping_ = false;                                                  // guarded by mutex_
  std::map<std::uint64_t, std::vector<std::function<void(int)>>> listings_;  // guarded by mutex_
  // The download each inode's opens wait for; a cancelled one leaves the map at once, so that a
  // later open starts afresh.
  std::map<std::uint64_t, std::shared_ptr<Download>> downloads_;           // guarded by mutex_
  std::map<std::uint64_t, int> openFiles_;                                 // guarded by mutex_
  std::optional<std::int64_t> errorCode_;                                  // guarded by mutex_
  bool errorReported_ = false;                                             // guarded by mutex_
  std::map<std::uint64_t, Working> working_;                               // guarded by mutex_
  std::map<std::uint64_t, int> failures_;  // consecutive failed sends per inode; guarded by mutex_
  // Saves whose working copy stopped being the file's content, counted; guarded by mutex_.
  std::uint64_t savesSettled_ = 0;
  // Sends ended so far, and how many had ended when the last good round of the change sync began:
  // a round that asked the broker before a send ended may have brought back what the send changed
  // (a deleted item, an old name), so settled is said only after a round begun since.
  std::uint64_t sendsEnded_ = 0;        // guarded by mutex_
  // This run's start, or the end of its last send without an answer, if later; guarded by mutex_.
  std::chrono::steady_clock::time_point lastUnansweredSend_ = std::chrono::steady_clock::now();
  std::uint64_t roundBeganAfter_ = 0;   // guarded by mutex_
  std::uint64_t roundBeganAfterReplaced_ = 0;  // the replica's replacedMark() then; guarded by mutex_
  std::uint64_t syncedThrough_ = 0;     // guarded by mutex_
  // Operations handed to the sender: inode and the identifier on record; guarded by mutex_.
  std::map<std::uint64_t, std::string> sending_;
  bool exclusiveSending_ = false;          // one of them must go alone; guarded by mutex_
  // A send under way from the working copy itself, whose hash is not yet taken.
  struct UnhashedSend {
    std::int64_t attempt = 0;             // its record, once begun
    std::shared_ptr<Progress> progress;   // the extension's, once it has the send
    bool starting = true;                 // not yet handed to the extension: a change waits
    bool hashed = false;                  // its hash was taken (if it could be) before a change
    bool stopped = false;                 // stopped before a change of its bytes
  };
  std::map<std::uint64_t, UnhashedSend> unhashedSends_;  // guarded by mutex_
  std::condition_variable sendStarted_;  // an UnhashedSend stopped starting; with mutex_
  // Files removed while still open, each with a descriptor of its own on the working copy (-1 when
  // there was none): their handles read and write it, and it tells their attributes, until the
  // last one closes, as on a local disk.
  std::map<std::uint64_t, int> orphans_;  // guarded by mutex_
  // Working copies of items gone while being sent: dropped once the send has settled what it read.
  std::set<std::uint64_t> dropAfterSend_;  // guarded by mutex_
  const bool readOnly_;

  // Last: started after everything above exists, stopped first.
  std::unique_ptr<PendingSender> sender_;
  std::unique_ptr<ChangeSync> sync_;
  std::unique_ptr<FuseMount> mount_;
};

}  // namespace korvane::daemon
