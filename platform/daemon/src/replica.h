// Replica: what the daemon knows of one domain's items, in one SQLite database (WAL).
//
// Every item has a row; its row id is the item's inode number and never changes while the item
// lives (row ids are never reused). The root folder is inode 1. A folder's children are in the
// replica only once the folder has been listed completely ("listed"); items below an unlisted
// folder are not kept. Besides the items the replica holds the working set's sync anchor and, per
// file, the content version that is materialised in the cache.
//
// Changes made through the mount are local until sent: each one is written together with its
// record in the pending table, in one transaction, before the kernel hears that it succeeded. An
// item created locally carries a local identifier (see isLocalIdentifier) until the broker has
// given it its own. While an item has pending work, what the broker reports of it is not applied:
// the local change is newer, and the answer to sending it brings the item up to date.
//
// One writer: every change is one transaction under the replica's lock, so a kill at any instant
// leaves either the state before or after a change. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvane/error.h"
#include "korvane/platform.h"
#include "store/replica_db.h"
#include "thread_safety.h"
#include "trash_info.h"

namespace korvane::daemon {

inline constexpr std::uint64_t kRootInode = 1;

// An item as the extension described it.
struct RemoteItem {
  std::string identifier;
  std::string parentIdentifier;
  std::string filename;
  bool folder = false;
  std::int64_t size = 0;
  ItemVersion version;
  std::uint64_t capabilities = 0;
  std::string contentType;
  // The SHA-256 of the version's content, when the broker tells it: a save of exactly these bytes
  // has nothing to send.
  std::optional<std::string> sha256;

  static RemoteItem from(const Item& item);
};

enum class LocalOnly : int { kNo = 0, kItem = 1, kMarked = 2 };

struct ReplicaItem {
  std::uint64_t inode = 0;
  std::uint64_t parent = 0;  // 0 for the root
  std::string name;          // the name shown in the mount (see file_names.h)
  RemoteItem remote;
  bool listed = false;       // folders: the children are known
  std::optional<std::string> materialisedVersion;
  std::int64_t changedNs = 0;  // when the replica first saw this version of the item
  // Permission bits given here (chmod, or the mode of a create), kept on this device only: the
  // broker keeps none. Without them the mount shows 0644 and 0755.
  std::optional<std::uint32_t> mode;
  // The modification time given here to the current content (its last write, or utimensat), kept
  // once the broker holds that content: it outlives the cached copy (free, eviction) and restarts.
  // Unset for content from elsewhere, shown with the time the replica first saw it.
  std::optional<std::int64_t> modifiedNs;
  // Kept on this device only: never sent, no pending record, never evicted (its only copy is
  // here). A local-only item carries a local identifier (isLocalIdentifier) that no send ever
  // takes. kMarked is a folder marked to keep everything below it here.
  LocalOnly localOnly = LocalOnly::kNo;
  // What the broker cannot hold, as the S_IFMT bits (S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR,
  // S_IFBLK); 0 for a file or a folder. Such an item is always local-only.
  std::uint32_t fileType = 0;
  std::string linkTarget;  // a symbolic link's target
  std::uint64_t rdev = 0;  // a device's number
  // Names the file has: 1, and one more for each hard link (see Replica::link).
  std::uint32_t names = 1;
  // Found under one of those further names, which `parent` and `name` then hold.
  bool furtherName = false;
};

// The kinds of local work an item can wait for; a set of them is a bit mask.
namespace pending {
inline constexpr unsigned kCreate = 1;   // the item exists only here
inline constexpr unsigned kContent = 2;  // the working copy in the cache holds unsent bytes
inline constexpr unsigned kMove = 4;     // name or parent changed
inline constexpr unsigned kDelete = 8;   // removed here; the row is gone, the record remains
}  // namespace pending

struct PendingOperation {
  std::int64_t sequence = 0;     // order of the first change
  std::uint64_t inode = 0;
  unsigned kinds = 0;
  std::string identifier;        // the item's identifier when the record was last written
  ItemVersion base;              // deletions: the version the deletion was made against
  std::int64_t generation = 0;   // grows with every change recorded for the item
  std::int64_t notBeforeNs = 0;  // retry no earlier than this (system clock)
  // Content whose bytes changed in an earlier boot and were never made durable: after a power
  // loss they may be short or empty, and they are not sent until they are written again.
  bool bytesUntrusted = false;
};

// A content send whose answer may never have come (the broker or the daemon stopped while it was
// under way): what it carried, so that what the broker holds afterwards can be recognised as this
// daemon's own work instead of another side's change.
struct SentAttempt {
  std::int64_t id = 0;
  std::string base;              // the content version a save was made against; empty for a creation
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;   // the sent file's modification and change times when it went
  std::int64_t changedNs = 0;
  std::optional<std::string> sha256;  // of the bytes sent; nullopt while the send is under way
  std::string parentIdentifier;       // a creation or move: where and under which name it was sent
  std::string name;
  bool move = false;                  // a move: no bytes, only the place
};

// Identifiers the daemon gives items created through the mount until the broker has its own.
bool isLocalIdentifier(std::string_view identifier);

// Whether the cache holds the item's current content.
inline bool isMaterialised(const ReplicaItem& item) {
  return item.materialisedVersion && *item.materialisedVersion == item.remote.version.contentVersion;
}

// What a change did to one name shown in the mount, as programs watching its folder would have been
// told had it been made through the mount (see echoes.h).
struct NameChange {
  enum class Kind {
    kCreated,         // the item appeared at (parent, name)
    kRemoved,         // the item at (parent, name) went, with what was below it
    kMoved,           // the item went from (parent, name) to (newParent, newName)
    kContentChanged,  // the file at (parent, name) has other bytes
  };
  Kind kind = Kind::kCreated;
  std::uint64_t inode = 0;
  bool folder = false;
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t newParent = 0;
  std::string newName;

  static NameChange created(std::uint64_t inode, bool folder, std::uint64_t parent, std::string name) {
    return NameChange{Kind::kCreated, inode, folder, parent, std::move(name), 0, {}};
  }
  static NameChange removed(std::uint64_t inode, bool folder, std::uint64_t parent, std::string name) {
    return NameChange{Kind::kRemoved, inode, folder, parent, std::move(name), 0, {}};
  }
  static NameChange moved(std::uint64_t inode, bool folder, std::uint64_t parent, std::string name,
                          std::uint64_t newParent, std::string newName) {
    return NameChange{Kind::kMoved, inode, folder, parent, std::move(name), newParent, std::move(newName)};
  }
  static NameChange contentChanged(std::uint64_t inode, std::uint64_t parent, std::string name) {
    return NameChange{Kind::kContentChanged, inode, false, parent, std::move(name), 0, {}};
  }

  bool operator==(const NameChange&) const = default;
};

// What a change did, for the kernel's caches and the content cache.
struct Touched {
  std::vector<std::pair<std::uint64_t, std::string>> entries;  // (parent inode, shown name)
  std::vector<std::uint64_t> inodes;                           // attributes and content
  std::vector<std::uint64_t> droppedContent;                   // materialised files now stale or gone
  std::vector<std::uint64_t> removed;                          // rows gone for good (ids are never reused)
  std::vector<NameChange> names;                               // in the order they were made
  void merge(Touched other);
};

// What finishSent made of a send's answer.
enum class SentOutcome {
  kRecorded,
  // The creation's answer is another row's item, still to be moved or removed from where this one
  // is to be made: nothing was recorded, and the send goes again later.
  kRetryLater,
};
struct FinishedSend {
  SentOutcome outcome = SentOutcome::kRecorded;
  Touched touched;
  bool contentTaken = false;  // the working copy stopped being the content
};

// What beginAttempt made of a send about to start.
enum class AttemptStart {
  kBegun,
  // The item's pending record changed since the send was picked from it: the send is not to go.
  kRecordMovedOn,
};
struct BeginAttempt {
  AttemptStart outcome = AttemptStart::kBegun;
  std::int64_t id = 0;  // kBegun: the record's id
};

struct SentFacts;
struct SentPlan;

class Replica {
 public:
  // `bootId` names this boot of the machine (see SessionOptions::bootId); empty, every record of
  // unsent bytes is trusted. What the replica holds when it returns is durable.
  static Result<std::unique_ptr<Replica>> open(const std::filesystem::path& file, const std::string& bootId = {});
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // The reads that answer the kernel fail with the read's error (which the mount passes on as EIO):
  // an item that cannot be read is not absent. nullopt for no such item.
  Result<std::optional<ReplicaItem>> find(std::uint64_t inode) const EXCLUDES(db_.mutex());
  Result<std::optional<ReplicaItem>> findChild(std::uint64_t parent, const std::string& name) const
      EXCLUDES(db_.mutex());
  Result<std::vector<ReplicaItem>> listChildren(std::uint64_t parent) const EXCLUDES(db_.mutex());
  // The same where a failed read (logged) is taken for no item: for the work that does nothing
  // with an item it cannot read, and tries again later.
  std::optional<ReplicaItem> item(std::uint64_t inode) const EXCLUDES(db_.mutex()) {
    return find(inode).value_or(std::nullopt);
  }
  std::optional<ReplicaItem> child(std::uint64_t parent, const std::string& name) const EXCLUDES(db_.mutex()) {
    return findChild(parent, name).value_or(std::nullopt);
  }
  std::vector<ReplicaItem> children(std::uint64_t parent) const EXCLUDES(db_.mutex()) {
    return listChildren(parent).value_or(std::vector<ReplicaItem>{});
  }
  std::optional<ReplicaItem> itemWithIdentifier(const std::string& identifier) const EXCLUDES(db_.mutex());
  // How many folders the folder holds (its link count is two more).
  Result<std::uint32_t> subfolderCount(std::uint64_t folder) const EXCLUDES(db_.mutex());
  // The shown names from the root down to the item; nullopt for an unknown inode.
  std::optional<std::filesystem::path> relativePath(std::uint64_t inode) const EXCLUDES(db_.mutex());

  // --- the broker's trash ---

  // The row of the broker's trash (identifier kTrashContainerItemIdentifier), made on first use: a
  // folder outside the root (parent 0, so relativePath has no path for what is in it), listed and
  // kept up to date from then on as any listed folder is. Moving a row into it is a move on the
  // broker. Its inode.
  Result<std::uint64_t> trashFolder() EXCLUDES(db_.mutex());
  // Where an item in the trash was before, as the desktop trash's info file tells it: recorded
  // when it was trashed here (or seen moving there from a folder of the root), nullopt when
  // unknown. A record goes with its row, and when the row leaves the trash.
  Result<std::optional<TrashPlace>> trashPlace(std::uint64_t inode) const EXCLUDES(db_.mutex());
  Status setTrashPlace(std::uint64_t inode, const TrashPlace& place) EXCLUDES(db_.mutex());
  Status forgetTrashPlace(std::uint64_t inode) EXCLUDES(db_.mutex());

  // --- kept on this device ---

  // Pins the item: kept on this device whatever the cache limit (a folder with everything below
  // it, also what arrives later). Pins live here and survive restarts; a removed item's go with it.
  Status pin(std::uint64_t inode) EXCLUDES(db_.mutex());
  // Removes the pins of the item and of everything below it.
  Status unpin(std::uint64_t inode) EXCLUDES(db_.mutex());
  // Whether the item or a folder above it is pinned.
  Result<bool> pinned(std::uint64_t inode) const EXCLUDES(db_.mutex());
  std::vector<std::uint64_t> pins() const EXCLUDES(db_.mutex());
  // The item and every row below it that the replica knows, in no particular order.
  std::vector<ReplicaItem> subtree(std::uint64_t inode) const EXCLUDES(db_.mutex());
  // What an item's state is made of, read at once (a state is asked for per file, and often);
  // nullopt when there is no such item.
  struct KeepingFacts {
    bool folder = false;
    bool listed = false;
    bool materialised = false;  // the current version's content is on this device
    bool pinned = false;        // the item or a folder above it
    bool pending = false;       // a change of its own waits to be sent
    bool localOnly = false;     // kept on this device only
  };
  Result<std::optional<KeepingFacts>> keepingFacts(std::uint64_t inode) const EXCLUDES(db_.mutex());
  // Bytes of pinned files on this device.
  std::int64_t pinnedBytes() const EXCLUDES(db_.mutex());
  // Whether an item below the folder has changes not yet sent.
  Result<bool> pendingBelow(std::uint64_t folder) const EXCLUDES(db_.mutex());

  // Replaces the folder's children with `items` (one complete listing) and marks it listed.
  Result<Touched> applyListing(std::uint64_t folder, const std::vector<RemoteItem>& items) EXCLUDES(db_.mutex());
  // Applies one batch of the change feed and stores `anchor`, together.
  Result<Touched> applyChanges(const std::vector<RemoteItem>& updated, const std::vector<std::string>& deleted,
                               const std::string& anchor) EXCLUDES(db_.mutex());
  // The whole account listed afresh: items not in `all` are removed, the rest updated, new ones
  // added below listed folders; `anchor` is stored.
  Result<Touched> applyFullListing(const std::vector<RemoteItem>& all, const std::string& anchor) EXCLUDES(db_.mutex());
  // Records downloaded content of `item` (which may be newer than the replica's row).
  Result<Touched> setMaterialised(std::uint64_t inode, const RemoteItem& item) EXCLUDES(db_.mutex());
  Status clearMaterialised(std::uint64_t inode) EXCLUDES(db_.mutex());
  Status markUsed(std::uint64_t inode) EXCLUDES(db_.mutex());
  Status setMode(std::uint64_t inode, std::uint32_t mode) EXCLUDES(db_.mutex());
  // The modification time given to the item's content here, kept with the row (see
  // ReplicaItem::modifiedNs).
  Status setModified(std::uint64_t inode, std::int64_t modifiedNs) EXCLUDES(db_.mutex());

  // --- local changes (each one transaction with its pending record) ---

  // Whether a change that adds to the replica may take log space now: false once the disk is full
  // and the log's reserve is down to what is kept for changes that need no space (a removal, a
  // rename, the answers of sends already under way). With `resuming`, twice that is wanted: work
  // that waited for room goes on only once a few freed pages will not stop it again at once.
  bool roomToGrow(bool resuming = false) const;
  // The disk under the replica is full, or nearly: what the status says.
  bool diskFull() const;
  // A new empty file or folder named `name` in `parent`; EEXIST when the name is taken, ENOSPC
  // without roomToGrow().
  Result<ReplicaItem> createLocal(std::uint64_t parent, const std::string& name, bool folder) EXCLUDES(db_.mutex());
  // The item's working copy was changed (the cache file holds the new bytes). `base` is the
  // content version those bytes were made from, when the broker's has moved on since the copy was
  // opened: the save is then made against it, so that the broker answers it as a conflict instead
  // of taking bytes that never saw its newer version.
  Status markContentChanged(std::uint64_t inode, const std::optional<std::string>& base = std::nullopt)
      EXCLUDES(db_.mutex());
  // Moves the item to `name` in `parent`. An item holding that name already is removed as by
  // removeLocal (the caller has checked that this is allowed) -- except, with `keepTarget`, a
  // broker file replaced by a file: then the moved row takes over the replaced item's identity and
  // place, and its bytes become a content save of that item (an editor's safe save); what the
  // broker held of the moved file is deleted.
  Result<Touched> renameLocal(std::uint64_t inode, std::uint64_t parent, const std::string& name,
                              bool keepTarget = false) EXCLUDES(db_.mutex());
  // An editor's save that renames the file to a backup and writes it anew: `created`, a new file
  // not yet sent, takes over the broker's item that the row `was` stood for before it was renamed
  // away from the new file's name in the same folder, to its backup name, which keeps it here
  // alone. The item's deletion on record at `deletionGeneration` goes, and the new file's bytes
  // become a save of the item. False, changing nothing, when the deletion moved on since or has a
  // send under way or unsettled, or the new file is more than a new file.
  Result<bool> takeOverFromBackup(std::uint64_t created, const ReplicaItem& was, std::int64_t deletionGeneration)
      EXCLUDES(db_.mutex());
  // The deletion on record of the broker's item `identifier`, if one waits.
  std::optional<PendingOperation> deletionOf(const std::string& identifier) const EXCLUDES(db_.mutex());
  // Removes the item (a folder with its subtree). An item the broker never had is simply gone;
  // one it has leaves a pending deletion against the version last known.
  Result<Touched> removeLocal(std::uint64_t inode) EXCLUDES(db_.mutex());

  // --- kept on this device only ---
  //
  // An item is kept here only (ReplicaItem::localOnly) when it is below a folder marked so, when
  // the broker cannot hold it (a link, a pipe, a socket, a device, a file with several names), or
  // when it is a file under a scratch name (scratch_names.h). Such an item has no pending record
  // and is never sent. It stops being local-only when none of that holds any more (moved out of
  // the folder, renamed onto an ordinary name, the mark taken away): it is then sent as a new
  // item, or, when it replaces a file of the broker's, as a save of that file. An item of the
  // broker's that becomes local-only is deleted there and kept here.

  // A symbolic link (`fileType` S_IFLNK, with its target), a pipe, a socket or a device (with
  // its number) named `name` in `parent`; EEXIST when the name is taken.
  Result<ReplicaItem> createSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                                    const std::string& linkTarget, std::uint64_t rdev) EXCLUDES(db_.mutex());
  // link(2): `name` in `parent` becomes one more name of the local-only file `inode`.
  Status addName(std::uint64_t inode, std::uint64_t parent, const std::string& name) EXCLUDES(db_.mutex());
  // unlink(2) of one name of a file that has several; the file stays under the others.
  Result<Touched> removeName(std::uint64_t parent, const std::string& name) EXCLUDES(db_.mutex());
  // rename(2) of a further name of a file with several (see ReplicaItem::furtherName).
  Result<Touched> renameName(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                             const std::string& newName) EXCLUDES(db_.mutex());
  // The modification time of an item without content in the cache (a link, a pipe).
  Status setLocalTime(std::uint64_t inode, std::int64_t modifiedNs) EXCLUDES(db_.mutex());
  // Whether the item becomes local-only by a move to `name` in `parent` while it is not now.
  Result<bool> becomesLocalOnly(std::uint64_t inode, std::uint64_t parent, const std::string& name) const
      EXCLUDES(db_.mutex());
  // Whether the content of the item and of everything below it is on this device (files cached
  // or written here, folders listed): only then can it be kept here alone.
  Result<bool> allHere(std::uint64_t inode) const EXCLUDES(db_.mutex());
  // Marks the folder to keep everything below it here (EEXIST while the broker has something of
  // it, unless `removeFromCloud`: that is then deleted there), or takes the mark away (what it
  // holds is sent, unless it is local-only for another reason). ENOTDIR for a file, EINVAL for
  // the root, EXDEV while not everything below it is on this device (see allHere).
  Result<Touched> markLocalOnly(std::uint64_t folder, bool mark, bool removeFromCloud) EXCLUDES(db_.mutex());

  // --- pending work ---

  std::vector<PendingOperation> pendingOperations() const EXCLUDES(db_.mutex());
  // At most `limit` of them, in order, from the first after `sequence`: one page of a walk that
  // mostly stops after a few rows.
  std::vector<PendingOperation> pendingOperationsAfter(std::int64_t sequence, int limit) const EXCLUDES(db_.mutex());
  std::optional<PendingOperation> pendingFor(std::uint64_t inode) const EXCLUDES(db_.mutex());
  // Moves still to be sent of items that the broker has in the folder `deleted` (an identifier) or
  // in another folder whose deletion is to be sent: deleted there, they would go with it.
  std::vector<PendingOperation> movesStillIn(const std::string& deleted) const EXCLUDES(db_.mutex());
  bool deletionPending(const std::string& identifier) const EXCLUDES(db_.mutex());
  Result<std::int64_t> pendingCount() const EXCLUDES(db_.mutex());
  // The pending records that can be sent: all but those of untrusted bytes (see bytesUntrusted).
  Result<std::int64_t> sendablePendingCount() const EXCLUDES(db_.mutex());

  // --- durability ---
  //
  // Commits reach the write-ahead log before they return, but the log is synced only by sync()
  // and by checkpoints: a power loss takes what came after.

  // The working copies' bytes of these items are on stable storage (the caller synced them after
  // their records were written): their records are trusted after a power loss.
  Status markBytesDurable(const std::vector<std::uint64_t>& inodes) EXCLUDES(db_.mutex());
  // Items whose cached content (at the version given) may not be on stable storage yet.
  std::vector<std::pair<std::uint64_t, std::string>> unsyncedMaterialised() const EXCLUDES(db_.mutex());
  // The caller synced these cached files: those still at the version given are durable.
  Status markMaterialisedDurable(const std::vector<std::pair<std::uint64_t, std::string>>& synced) EXCLUDES(db_.mutex());
  // After a power loss: cached content of another boot that was never synced is no longer taken
  // for the item's content (it may be short or empty). The inodes whose cached files are to go.
  Result<std::vector<std::uint64_t>> forgetUnsyncedMaterialised() EXCLUDES(db_.mutex());
  // Whether a commit was made since the last sync.
  bool syncNeeded() const;
  // Commits so far: grows with every change recorded.
  std::uint64_t commitCount() const { return db_.commitCount(); }
  // Returns once every commit made before the call is on stable storage.
  Status sync();
  // The broker answered `sent` kinds of work with `answer`. The item takes the broker's identifier
  // and versions; with `contentCurrent` the working copy is what was sent (clean, materialised at
  // the new version), otherwise kContent stays pending. Work added meanwhile stays pending.
  // Work recorded after the record of `generation` was taken stays pending as well. `sentIdentifier`
  // is the identifier the item had when it was sent; a row that has another one now took over
  // another item meanwhile, and a creation's answer then becomes a pending deletion. A saved row
  // that is gone, its identity taken over by another row with newer bytes made from `sentBase`,
  // passes the answer on: that row's bytes are then saved on top of it. `contentTaken` tells whether
  // the working copy stopped being the content (with `contentCurrent`, unless the row is gone or
  // took over another item meanwhile: then its bytes are still to be sent). `modifiedNs` is the
  // working copy's modification time, kept with the row once the working copy stops being the
  // content.
  Result<FinishedSend> finishSent(std::uint64_t inode, unsigned sent, std::int64_t generation,
                                  const std::string& sentIdentifier, const RemoteItem& answer, bool contentCurrent,
                                  const ItemVersion& sentBase = {},
                                  std::optional<std::int64_t> modifiedNs = std::nullopt) EXCLUDES(db_.mutex());
  // Drops the kinds from the record the operation was picked from (a deletion the broker carried
  // out or had already). A record for another identity under the same key since (a deletion's key
  // is free again once it is done) is not that record and stays.
  Status dropPending(const PendingOperation& operation, unsigned kinds) EXCLUDES(db_.mutex());
  Status deferPending(std::uint64_t inode, std::int64_t notBeforeNs) EXCLUDES(db_.mutex());
  // Every deferred record is due now (the error that deferred them was resolved).
  Status clearDeferrals() EXCLUDES(db_.mutex());

  // --- sends whose outcome is unknown ---

  // A content send of the item starts (with the hash of its bytes when they are known already);
  // its record stays until settled or the item's bytes are answered for. With `pendingGeneration`,
  // kRecordMovedOn unless the item's pending record is still at that generation: a send picked from
  // a record that changed since (another row took the item over, say) would leave its record where
  // nothing looks for it.
  Result<BeginAttempt> beginAttempt(std::uint64_t inode, const SentAttempt& attempt,
                                    std::optional<std::int64_t> pendingGeneration = std::nullopt) EXCLUDES(db_.mutex());
  // The send ended without an answer: `sha256` of the bytes it carried, or nullopt when they
  // cannot be told any more (the record goes).
  Status settleAttempt(std::int64_t id, const std::optional<std::string>& sha256) EXCLUDES(db_.mutex());
  // The send ended without an answer and its bytes cannot be told from their file any more: the
  // record goes, unless their hash was taken meanwhile (by a writer, before it changed them).
  Status dropUnhashedAttempt(std::int64_t id) EXCLUDES(db_.mutex());
  // The item's attempts, settled and not; ordered by id. All of them with inode 0.
  std::vector<std::pair<std::uint64_t, SentAttempt>> attempts(std::uint64_t inode = 0) const EXCLUDES(db_.mutex());
  // Creation attempts whose answers were lost, of items no longer being created: what they may have
  // left on the broker is still to be searched for (see DomainSession::searchLostCreations).
  Result<std::int64_t> lostCreationCount() const EXCLUDES(db_.mutex());
  // The item was created under `name` in `parentIdentifier`: earlier attempts to create it there
  // either made this very item (the same request again) or nothing (the name would be taken).
  Status forgetCreationAttempts(std::uint64_t inode, const std::string& parentIdentifier, const std::string& name)
      EXCLUDES(db_.mutex());
  // The item at `name` in `parentIdentifier` was taken by a row here as its own (see
  // Upload::adoptLostCreation): what creations of rows gone or kept on this device only since may
  // have made at that name is that item, which is no longer anybody's to delete.
  Status forgetLostCreationsAt(const std::string& parentIdentifier, const std::string& name) EXCLUDES(db_.mutex());
  // Files the broker shows under the name, place and size of one of this daemon's creation
  // attempts are held back from view while that attempt stands: they are most likely what the
  // creation made, still waiting for its answer or lost with it, and are either taken by the row
  // that made them or deleted. Once no attempt stands for one any more, it is shown.
  std::vector<RemoteItem> heldBack() const EXCLUDES(db_.mutex());
  // What a creation made, for a file gone since: deleted on the broker, never shown.
  Status deleteHeldBack(const RemoteItem& item) EXCLUDES(db_.mutex());
  // Shows the held-back files that no attempt stands for any more.
  Result<Touched> releaseHeldBack() EXCLUDES(db_.mutex());
  // A creation attempt of an item no longer being created was looked for once more; the number of
  // times so far.
  Result<std::int64_t> countSearch(std::int64_t id) EXCLUDES(db_.mutex());
  // These answer for the item `identifier` and change nothing once the row (or the record of a
  // deletion) at `inode` stands for another item: a file moved over another meanwhile took that
  // one's identity, and what the broker said of the old one is not of the row's new item.
  //
  // The broker's version of the item is this daemon's own lost save: later saves (or the pending
  // deletion of the item) are made against `version`, and the attempts that led to it are done with.
  Status rebase(std::uint64_t inode, const std::string& identifier, const ItemVersion& version) EXCLUDES(db_.mutex());
  // The broker has the item in `brokerParent` at `metadataVersion` by a move of this daemon's own
  // (one whose answer was lost, say): the next move is made from there, against that version.
  Status rebaseMetadata(std::uint64_t inode, const std::string& identifier, const std::string& metadataVersion,
                        const std::string& brokerParent) EXCLUDES(db_.mutex());

  // --- what the broker answered instead ---

  // The broker's current record of an item, applied after its pending work was given up (as in a
  // change batch, without touching the anchor).
  Result<Touched> applyItem(const RemoteItem& item) EXCLUDES(db_.mutex());
  // A content save refused because the item changed on the broker: the row with the local bytes
  // becomes a new local item named `conflictName` (free in its folder) that is sent as a creation,
  // and `remote` takes the item's place as the broker has it now. Nothing of either side is lost.
  // `remote` is the item the row stood for (see rebase).
  Result<Touched> splitConflict(std::uint64_t inode, const std::string& conflictName, const RemoteItem& remote)
      EXCLUDES(db_.mutex());
  // The item is gone on the broker but has local bytes: it is sent again as a new item.
  Status recreateLocal(std::uint64_t inode, const std::string& identifier) EXCLUDES(db_.mutex());
  // The item is gone on the broker and nothing local is worth keeping: the row and its record go.
  Result<Touched> forget(std::uint64_t inode, const std::string& identifier) EXCLUDES(db_.mutex());

  // --- reports older than an answer ---
  //
  // A round of the change feed or a listing that began before a send was answered may bring the
  // item as it was before: applied after the answer, it would undo the change for as long as the
  // next round takes (a moved file back at its old place, a deleted one back). Each answer notes
  // the version it replaced; reports of a noted version are not applied, and rows of items answered
  // for are not taken for gone because a listing lacks them.

  // A change of `identifier` made from here replaced `version` on the broker (a deletion: the
  // version deleted).
  void noteReplaced(const std::string& identifier, const ItemVersion& version) EXCLUDES(db_.mutex());
  // Marks the notes so far; a round begun at `mark` that succeeded sees everything the broker
  // holds after them, so forgetReplacedBefore(mark) drops them.
  std::uint64_t replacedMark() const EXCLUDES(db_.mutex());
  void forgetReplacedBefore(std::uint64_t mark) EXCLUDES(db_.mutex());

  std::optional<std::string> anchor() const EXCLUDES(db_.mutex());
  Status setAnchor(const std::string& anchor) EXCLUDES(db_.mutex());

  std::int64_t itemCount() const EXCLUDES(db_.mutex());
  std::int64_t materialisedBytes() const EXCLUDES(db_.mutex());
  // Materialised files, least recently used first: (inode, size).
  std::vector<std::pair<std::uint64_t, std::int64_t>> materialisedByUse() const EXCLUDES(db_.mutex());

 private:
  explicit Replica(std::unique_ptr<store::ReplicaDb> db);
  // What the tables keep is tidied at each start (see store::ReplicaDb::open).
  static Status settle(store::ReplicaDb& db, const std::string& bootId) REQUIRES(db.mutex());

  // --- under the lock; each public operation is one transaction of these ---

  // Removes the rows of `rows` (inode, identifier) which `present` does not name and no answer of
  // this run stands for; what the kernel must forget goes into `touched`.
  Status removeUnlistedLocked(const std::vector<std::pair<std::uint64_t, std::string>>& rows,
                              const std::set<std::string>& present, Touched& touched) REQUIRES(db_.mutex());
  Result<bool> pendingBelowLocked(std::uint64_t folder) const REQUIRES(db_.mutex());
  std::optional<std::filesystem::path> relativePathLocked(std::uint64_t inode) const REQUIRES(db_.mutex());
  // Inserts or updates the item below `parentInode`; without a parent inode the item is out of
  // view (its folder is not listed or not known) and is removed if the replica had it.
  // `parentShown` is false while the kernel has never been shown the folder's children (its first
  // listing): no name in it can be cached there, so none is invalidated.
  Result<Touched> upsertLocked(const RemoteItem& item, std::optional<std::uint64_t> parentInode,
                               bool parentShown = true, bool mayHoldBack = true) REQUIRES(db_.mutex());
  Result<Touched> updateLocked(const ReplicaItem& existing, const RemoteItem& item, std::uint64_t parentInode,
                               bool parentShown) REQUIRES(db_.mutex());
  // The inode of the listed folder `identifier`: where the broker's items in it are shown.
  std::optional<std::uint64_t> listedFolderLocked(const std::string& identifier) const REQUIRES(db_.mutex());
  // Whether the new `item` is held back (see heldBack), and then keeps it so.
  Result<bool> holdBackLocked(const RemoteItem& item) REQUIRES(db_.mutex());
  // Whether the row, or else the pending record, at `inode` stands for `identifier`.
  bool standsForLocked(std::uint64_t inode, const std::string& identifier) const REQUIRES(db_.mutex());
  Result<Touched> removeLocalLocked(std::uint64_t inode) REQUIRES(db_.mutex());
  // Removes what holds `name` in `parent` (`inode`): only that name when the file has others.
  Result<Touched> removeTargetLocked(std::uint64_t parent, const std::string& name, std::uint64_t inode)
      REQUIRES(db_.mutex());
  // Whether the item would be local-only as `name` in `parent` (see the public section).
  bool wantsLocalOnlyLocked(const ReplicaItem& item, std::uint64_t parent, const std::string& name) const
      REQUIRES(db_.mutex());
  Result<bool> allHereLocked(std::uint64_t inode) const REQUIRES(db_.mutex());
  // The item and everything below it become local-only (kItem; `top` as given): what the broker has
  // of them is deleted there, their pending work dropped.
  Status keepHereLocked(const ReplicaItem& item, LocalOnly top) REQUIRES(db_.mutex());
  // The local-only item (no longer so by its place or name) and what is below it are sent as new
  // items, except what is local-only by its own nature.
  Status sendFromHereLocked(std::uint64_t inode) REQUIRES(db_.mutex());
  // Removes the row of `identifier` that the change feed added, unless it is `sender`'s own or has
  // local work of its own.
  Status removeUnwantedLocked(const std::string& identifier, std::uint64_t sender, Touched& touched)
      REQUIRES(db_.mutex());
  Result<Touched> takeOverLocked(const ReplicaItem& source, const ReplicaItem& target) REQUIRES(db_.mutex());
  // Records the deletion of an identity no row holds any more; returns the record's key.
  Result<std::int64_t> addDeletionLocked(const std::string& identifier, const ItemVersion& base)
      REQUIRES(db_.mutex());
  // finishSent: the facts it decides on, and the plan carried out.
  SentFacts sentFactsLocked(const std::optional<ReplicaItem>& item, std::uint64_t inode, unsigned sent,
                            std::int64_t generation, const std::string& sentIdentifier, const RemoteItem& answer,
                            bool contentCurrent, const ItemVersion& sentBase) const REQUIRES(db_.mutex());
  Status applyWithoutRowLocked(const SentFacts& facts, const SentPlan& plan, const std::string& sentIdentifier,
                               const RemoteItem& answer, Touched& touched) REQUIRES(db_.mutex());
  Status applyToRowLocked(const SentFacts& facts, const SentPlan& plan, const ReplicaItem& item,
                          const RemoteItem& answer, std::optional<std::int64_t> modifiedNs, Touched& touched)
      REQUIRES(db_.mutex());

  void noteReplacedLocked(const std::string& identifier, const ItemVersion& version) REQUIRES(db_.mutex());
  // Whether the report is of a version an answer replaced, or lacks an item answered for since.
  bool replacedLocked(const RemoteItem& item) const REQUIRES(db_.mutex());
  bool answeredLocked(const std::string& identifier) const REQUIRES(db_.mutex());

  struct Replaced {
    ItemVersion version;  // empty for an item created from here
    std::uint64_t mark = 0;
  };

  std::unique_ptr<store::ReplicaDb> owned_;
  store::ReplicaDb& db_;  // *owned_: the lock's name for the analysis
  std::unordered_multimap<std::string, Replaced> replaced_ GUARDED_BY(db_.mutex());  // by identifier
  std::uint64_t replacedNotes_ GUARDED_BY(db_.mutex()) = 0;
};

}  // namespace korvane::daemon
