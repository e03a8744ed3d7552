/*
 * Keeps the broker's items and the local changes still to be sent in one database, and reconciles
 * the two. Member functions that reach the tables take the database mutex first, while those
 * ending in Locked expect it held; work of several writes goes through a Transaction and takes
 * effect with its commit. Reports from the broker pass through upsertLocked, which gives way to
 * pending local work; local changes write the item's row and its pending record together; answers
 * to sends come back through finishSent. Touched gathers along the way what a change affected, for
 * the caller. The notes in replaced_ are kept in memory beside the database and keep reports older
 * than an answer from undoing it.
 */
#include "replica.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "korvane/try.h"

#include "clock.h"
#include "errno_map.h"
#include "file_names.h"
#include "scratch_names.h"
#include "send/send_outcome.h"
#include "store/attempts_table.h"
#include "store/items_table.h"
#include "store/pending_table.h"

namespace korvane::daemon {

using store::AttemptKind;
using store::AttemptsTable;
using store::ItemsTable;
using store::keyOf;
using store::KindsMerge;
using store::PendingChange;
using store::PendingKinds;
using store::PendingTable;
using store::PendingWrite;
using Transaction = store::ReplicaDb::Transaction;

namespace {

// Errno values are translated here as those of a failed write, also for a method that just reads,
// such as becomesLocalOnly.
Error errnoError(int error) { return errorFromErrno(error, FileOperation::kWrite); }

// A pending record's key (see store/pending_table.h) as the public operations carry it.
std::int64_t keyOf(const PendingOperation& operation) { return static_cast<std::int64_t>(operation.inode); }

}  // namespace

// db_ is bound to the object that owned_ holds, so owned_ has to be initialised first. Members are
// initialised in the order of their declaration, not of this list, so owned_ must stay declared
// before db_.
Replica::Replica(std::unique_ptr<store::ReplicaDb> db) : owned_(std::move(db)), db_(*owned_) {}

Replica::~Replica() = default;

// The settling runs as a callback on the database being opened, before a Replica exists, so no
// other method can see rows that have not been settled. That is why settle takes the database as a
// parameter instead of using db_.
Result<std::unique_ptr<Replica>> Replica::open(const std::filesystem::path& file, const std::string& bootId) {
  KORVANE_ASSIGN_OR_RETURN(auto db, store::ReplicaDb::open(file, [&](store::ReplicaDb& opened) {
                             // ReplicaDb::open calls this under the lock.
                             opened.mutex().assertHeld();
                             return settle(opened, bootId);
                           }));
  return std::unique_ptr<Replica>(new Replica(std::move(db)));
}

// Brings the tables into a consistent state at each open. A failing step ends the sequence and its
// error goes back to ReplicaDb::open through the callback.
Status Replica::settle(store::ReplicaDb& db, const std::string& bootId) {
  KORVANE_RETURN_IF_ERROR(ItemsTable::dropOrphanedPins(db));
  // Saves of items gone meanwhile are of no use any more.
  KORVANE_RETURN_IF_ERROR(AttemptsTable::dropOrphans(db));
  // Also the write that makes sure the log exists, to be synced.
  KORVANE_RETURN_IF_ERROR(ItemsTable::setBoot(db, bootId));
  // Runs on each open, not just for a new database. The upward walks over parents in this class
  // end at kRootInode, and creating an item at the top needs the root's row as its container.
  return ItemsTable::insertRoot(db);
}

// An unreadable row is an error and a missing one an empty optional, so a caller can tell the two
// apart. The optional returned by itemWithIdentifier has no place for such an error.
Result<std::optional<ReplicaItem>> Replica::find(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::read(db_, inode);
}

std::optional<ReplicaItem> Replica::itemWithIdentifier(const std::string& identifier) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::withIdentifier(db_, identifier);
}

Result<std::optional<ReplicaItem>> Replica::findChild(std::uint64_t parent, const std::string& name) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::child(db_, parent, name);
}

Result<std::vector<ReplicaItem>> Replica::listChildren(std::uint64_t parent) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::children(db_, parent);
}

Result<std::uint32_t> Replica::subfolderCount(std::uint64_t folder) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::subfolderCount(db_, folder);
}

std::optional<std::filesystem::path> Replica::relativePath(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return relativePathLocked(inode);
}

// Climbs from the item to the root and collects names, leaf first. For c.txt in folder b at the
// top, names becomes {c.txt, b} and the path b/c.txt. The root itself gives an empty path, which
// is not the same as nullopt: that means the chain to the root is broken.
std::optional<std::filesystem::path> Replica::relativePathLocked(std::uint64_t inode) const {
  std::vector<std::string> names;
  std::set<std::uint64_t> seen;
  while (inode != kRootInode) {
    // An inode met twice means the parents form a ring; without this check the loop would not end.
    if (!seen.insert(inode).second) return std::nullopt;
    auto item = ItemsTable::find(db_, inode);
    if (!item) return std::nullopt;
    names.push_back(item->name);
    inode = item->parent;
  }
  std::filesystem::path path;
  // Joined from the back, because the outermost folder was collected last.
  for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
  return path;
}

// --- the broker's trash ---

Result<std::uint64_t> Replica::trashFolder() {
  // The trash's row is made the first time it is asked for. Lookup and insertion happen under one
  // lock, so two callers cannot both find it missing and insert it twice.
  MutexLock lock(db_.mutex());
  if (auto row = ItemsTable::withIdentifier(db_, kTrashContainerItemIdentifier.value)) return row->inode;
  return ItemsTable::insertTrash(db_);
}

Result<std::optional<TrashPlace>> Replica::trashPlace(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::trashPlace(db_, inode);
}

Status Replica::setTrashPlace(std::uint64_t inode, const TrashPlace& place) {
  MutexLock lock(db_.mutex());
  // Without this check a place could be put on record for an inode that has no row.
  // forgetTrashPlace needs no such check, as it adds nothing.
  if (!ItemsTable::find(db_, inode)) return fail(errnoError(ENOENT));
  return ItemsTable::setTrashPlace(db_, inode, place);
}

Status Replica::forgetTrashPlace(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  return ItemsTable::forgetTrashPlace(db_, inode);
}

// --- kept on this device ---

Result<std::optional<Replica::KeepingFacts>> Replica::keepingFacts(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::keepingFacts(db_, inode);
}

Result<bool> Replica::pinned(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::pinned(db_, inode);
}

Status Replica::pin(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  // A pin needs an existing row; settle drops pins that lost theirs at the next open.
  if (!ItemsTable::find(db_, inode)) return fail(errnoError(ENOENT));
  return ItemsTable::pin(db_, inode);
}

// Works on the subtree where pin() names a single inode, and does not ask whether the row exists,
// so unpinning an item already gone is not reported as ENOENT here.
Status Replica::unpin(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  return ItemsTable::unpinSubtree(db_, inode);
}

std::vector<std::uint64_t> Replica::pins() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::pins(db_);
}

std::vector<ReplicaItem> Replica::subtree(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return ItemsTable::subtree(db_, inode);
}

std::int64_t Replica::pinnedBytes() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::pinnedBytes(db_);
}

Result<bool> Replica::pendingBelowLocked(std::uint64_t folder) const {
  // Walks up from each pending item, not down from the folder: few items are pending at a time.
  KORVANE_ASSIGN_OR_RETURN(const auto pendingRows, PendingTable::rowInodes(db_));
  // The comparison comes after the step up, so a folder that is pending itself does not count as
  // having pending work below it. With item 9 pending in folder 7, folder 7 gives true and item 9
  // gives false.
  for (std::uint64_t inode : pendingRows) {
    std::set<std::uint64_t> seen;
    // The set of inodes seen ends the walk if the parents form a ring. It starts empty for each
    // pending item, since different items may share ancestors.
    while (inode != kRootInode && seen.insert(inode).second) {
      KORVANE_ASSIGN_OR_RETURN(const auto up, ItemsTable::parentOf(db_, inode));
      // A pending item whose chain of parents breaks off is below nothing that can be named; the
      // search goes on with the next one.
      if (!up) break;
      inode = *up;
      if (inode == folder) return true;
    }
  }
  return false;
}

Result<bool> Replica::pendingBelow(std::uint64_t folder) const {
  MutexLock lock(db_.mutex());
  return pendingBelowLocked(folder);
}

// --- the broker's items ---

Result<Touched> Replica::upsertLocked(const RemoteItem& remote, std::optional<std::uint64_t> parentInode,
                                      bool parentShown, bool mayHoldBack) {
  // The checks run in order of precedence: the root, pending local work, an item without a place,
  // one to hold back, a new one, one that changed its kind, and last an ordinary update.
  // parentInode is empty when the parent is not a listed folder; parentShown says whether the
  // mount may already have shown that folder's contents.
  Touched touched;
  auto existing = ItemsTable::withIdentifier(db_, remote.identifier);
  // The root's row is made by insertRoot on this device; a report about it must neither rename,
  // move nor remove it.
  if (existing && existing->inode == kRootInode) return touched;
  // Local work on the item is newer than what the broker reports; sending it brings the answer.
  if (PendingTable::identifierPending(db_, remote.identifier) ||
      (existing && PendingTable::has(db_, keyOf(existing->inode)))) {
    // Both tests are needed: a pending record may name the identifier without a row carrying it,
    // as the deletion of a removed item does. Without the first, a report arriving before that
    // deletion is sent would bring the item back.
    return touched;
  }
  // An item whose parent is not a listed folder is not kept: its row goes with everything below
  // it, and so does a copy held back. It gets a row again when a listing of its folder is applied.
  if (!parentInode) {
    KORVANE_RETURN_IF_ERROR(AttemptsTable::release(db_, remote.identifier));
    if (existing) return ItemsTable::removeSubtree(db_, existing->inode);
    return touched;
  }
  // Rows already here are not held back. A new item may be what one of our own creations made
  // whose answer has not arrived, and showing it would put the same file beside the local one.
  if (!existing && mayHoldBack) {
    KORVANE_ASSIGN_OR_RETURN(const bool held, holdBackLocked(remote));
    if (held) return touched;
  }
  if (!existing) {
    // The name shown may differ from the broker's filename: shownName adapts it and freeName finds
    // one not taken in the folder. The 0 stands where updateLocked passes the item's own inode, as
    // there is no row yet.
    KORVANE_ASSIGN_OR_RETURN(auto name, ItemsTable::freeName(db_, *parentInode,
                                                             shownName(remote.filename, remote.identifier),
                                                             remote.identifier, 0));
    KORVANE_RETURN_IF_ERROR(ItemsTable::insertRemote(db_, *parentInode, name, remote));
    if (parentShown) {
      touched.entries.emplace_back(*parentInode, name);
      touched.inodes.push_back(*parentInode);
      // insertRemote reports just success or failure, so the new inode is looked up by the place
      // the item was given.
      if (const auto made = ItemsTable::inodeAt(db_, *parentInode, name)) {
        touched.names.push_back(NameChange::created(*made, remote.folder, *parentInode, name));
      }
    }
    return touched;
  }
  if (existing->remote.folder != remote.folder) {
    // A file became a folder or the other way round: a different thing under the same identifier.
    KORVANE_ASSIGN_OR_RETURN(touched, ItemsTable::removeSubtree(db_, existing->inode));
    // The recursion goes one level deep: the old row has just been removed, so the second pass
    // finds none and takes the path of a new item, with a new inode.
    KORVANE_ASSIGN_OR_RETURN(auto added, upsertLocked(remote, parentInode, parentShown));
    touched.merge(std::move(added));
    return touched;
  }
  return updateLocked(*existing, remote, *parentInode, parentShown);
}

// Compares a report with the row and writes when something differs. The caller has already made
// sure that no local work is pending on the item and that it is still a file or still a folder.
Result<Touched> Replica::updateLocked(const ReplicaItem& existing, const RemoteItem& remote, std::uint64_t parentInode,
                                      bool parentShown) {
  Touched touched;
  std::string name = existing.name;
  // Compares the broker's filename with the broker's earlier filename, not with the name shown. An
  // item shown under an adapted name would otherwise count as renamed with each report that
  // repeats its filename.
  const bool moved = existing.parent != parentInode || existing.remote.filename != remote.filename;
  if (moved) {
    KORVANE_ASSIGN_OR_RETURN(name, ItemsTable::freeName(db_, parentInode, shownName(remote.filename, remote.identifier),
                                                        remote.identifier, existing.inode));
    // The old place is reported without asking parentShown, which speaks of the new parent alone:
    // the item may leave a folder already shown for one that is not.
    touched.entries.emplace_back(existing.parent, existing.name);
    touched.inodes.push_back(existing.parent);
    if (parentShown) {
      touched.entries.emplace_back(parentInode, name);
      touched.inodes.push_back(parentInode);
    }
  }
  // A different size counts as different content even under the same content version, so cached
  // bytes of another length are not taken for current.
  const bool contentChanged = existing.remote.version.contentVersion != remote.version.contentVersion ||
                              existing.remote.size != remote.size;
  const bool changed = moved || contentChanged || existing.remote.version != remote.version ||
                       existing.remote.capabilities != remote.capabilities ||
                       existing.remote.contentType != remote.contentType || existing.remote.sha256 != remote.sha256;
  // A report that repeats what is known ends here without a write and without touched inodes, so
  // applying the same listing again does not make the caller refresh unchanged items.
  if (!changed) return touched;
  // Moved into the trash elsewhere from a place this device knows: that is where it was.
  std::optional<TrashPlace> trashed;
  if (existing.parent != parentInode && remote.parentIdentifier == kTrashContainerItemIdentifier.value) {
    // The path is worked out before updateRemote moves the row; afterwards the walk up would lead
    // through the trash instead of the old folder. An empty path or a broken chain leaves no place
    // to record.
    if (auto path = relativePathLocked(existing.inode); path && !path->empty()) {
      trashed = TrashPlace{escapeTrashPath(path->string()), trashDate(nowNs())};
    }
  }
  KORVANE_RETURN_IF_ERROR(ItemsTable::updateRemote(db_, existing.inode, parentInode, name, remote, contentChanged));
  if (trashed) KORVANE_RETURN_IF_ERROR(ItemsTable::setTrashPlace(db_, existing.inode, *trashed));
  touched.inodes.push_back(existing.inode);
  // Named just when bytes of the item were materialised here; for a file never downloaded there is
  // no cached content to give up.
  if (contentChanged && existing.materialisedVersion) touched.droppedContent.push_back(existing.inode);
  // A new filename may still lead to the same shown name in the same folder. In that case the row
  // is updated, but no move is announced.
  if (moved && (existing.parent != parentInode || existing.name != name)) {
    touched.names.push_back(
        NameChange::moved(existing.inode, existing.remote.folder, existing.parent, existing.name, parentInode, name));
  }
  if (contentChanged && !remote.folder) {
    touched.names.push_back(NameChange::contentChanged(existing.inode, parentInode, name));
  }
  return touched;
}

// Gives the folder under which an item may get a row: known, really a folder, and listed. The
// empty result for anything else makes upsertLocked drop the item, since a partly filled folder
// must not pass for a listed one.
std::optional<std::uint64_t> Replica::listedFolderLocked(const std::string& identifier) const {
  auto folder = ItemsTable::withIdentifier(db_, identifier);
  if (!folder || !folder->remote.folder || !folder->listed) return std::nullopt;
  return folder->inode;
}

// Decides whether a reported item may be the product of a creation sent from here whose outcome is
// open. Such a file is stored aside and true returned, so the caller gives it no row. Folders are
// not held back, and an item no attempt stands for any longer loses its earlier hold.
Result<bool> Replica::holdBackLocked(const RemoteItem& remote) {
  if (remote.folder || !AttemptsTable::creationStandsFor(db_, remote)) {
    KORVANE_RETURN_IF_ERROR(AttemptsTable::release(db_, remote.identifier));
    return false;
  }
  KORVANE_RETURN_IF_ERROR(AttemptsTable::hold(db_, remote));
  return true;
}

std::vector<RemoteItem> Replica::heldBack() const {
  MutexLock lock(db_.mutex());
  return AttemptsTable::held(db_);
}

// Ends the hold and records the deletion in one transaction. If only the first took effect, the
// item would be neither held nor on its way to be deleted. The deletion is based on the version
// held, so it is aimed at what was seen.
Status Replica::deleteHeldBack(const RemoteItem& item) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_RETURN_IF_ERROR(AttemptsTable::release(db_, item.identifier));
  KORVANE_RETURN_IF_ERROR(addDeletionLocked(item.identifier, item.version));
  return transaction.commit();
}

Result<Touched> Replica::releaseHeldBack() {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  // Each held item is judged again, because attempts may have been settled since it was put aside.
  // Those still in doubt stay held.
  for (const auto& remote : AttemptsTable::held(db_)) {
    KORVANE_ASSIGN_OR_RETURN(const bool still, holdBackLocked(remote));
    if (still) continue;
    const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
    // The parent is looked up now, as the folder may have been listed or removed during the hold.
    // The final false skips the holding question, which was answered just above.
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(remote, parent, true, false));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Makes the folder's rows match a listing: rows missing from it go, the items in it are added or
// updated, and the folder is marked as listed, in one transaction. An error on the way leaves it
// unlisted if it was so before, so a half-applied listing does not pass for a complete one.
Result<Touched> Replica::applyListing(std::uint64_t folder, const std::vector<RemoteItem>& items) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  // Until its first listing the mount has shown nothing of the folder, so the kernel caches no name
  // in it: invalidating the names added would only drop the entry a waiting lookup is about to
  // return (and with it the pages cached of a file opened through it).
  const auto before = ItemsTable::find(db_, folder);
  const bool shown = before && before->listed;
  std::set<std::string> present;
  for (const auto& item : items) present.insert(item.identifier);
  // Removal comes before the additions, so a name held by an item that is gone is free for a new
  // item of that name. Rows with local work are not among the candidates.
  KORVANE_RETURN_IF_ERROR(removeUnlistedLocked(ItemsTable::rowsWithoutWork(db_, folder), present, touched));
  for (const auto& item : items) {
    // This record shows a version that one of our sends has replaced; applying it would set the
    // row back to the state before the answer.
    if (replacedLocked(item)) continue;
    // The folder listed is taken as the parent, whatever parent the record itself names. A false
    // shown keeps additions to a folder listed for the first time out of the touched entries.
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(item, folder, shown));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(ItemsTable::setListed(db_, folder));
  // Its link count is known from now on.
  if (!shown) touched.inodes.push_back(folder);
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::removeUnlistedLocked(const std::vector<std::pair<std::uint64_t, std::string>>& rows,
                                     const std::set<std::string>& present, Touched& touched) {
  for (const auto& [inode, identifier] : rows) {
    // An identifier with an answer on note is spared although it is not listed: the listing may
    // have been made before the broker created the item.
    if (present.contains(identifier) || answeredLocked(identifier)) continue;
    // In a full listing the rows may lie within one another, so one may already have gone with its
    // parent's subtree when its turn comes.
    KORVANE_ASSIGN_OR_RETURN(auto removed, ItemsTable::removeSubtree(db_, inode));
    touched.merge(std::move(removed));
  }
  return {};
}

// Applies one step of the change feed. Deletions come first, so an identifier that is in both
// lists ends up present. An updated item whose parent is not a listed folder here loses its row,
// if it has one.
Result<Touched> Replica::applyChanges(const std::vector<RemoteItem>& updated, const std::vector<std::string>& deleted,
                                      const std::string& anchor) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  for (const auto& identifier : deleted) {
    KORVANE_RETURN_IF_ERROR(AttemptsTable::release(db_, identifier));
    // An item with unsent local work survives the broker's deletion; the answer to its send
    // decides what becomes of it.
    if (auto item = ItemsTable::withIdentifier(db_, identifier); item && !PendingTable::has(db_, keyOf(item->inode))) {
      KORVANE_ASSIGN_OR_RETURN(auto removed, ItemsTable::removeSubtree(db_, item->inode));
      touched.merge(std::move(removed));
    }
  }
  for (const auto& remote : updated) {
    if (replacedLocked(remote)) continue;
    const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(remote, parent));
    touched.merge(std::move(changed));
  }
  // The anchor is stored in the same transaction as the changes it stands for. If it were stored
  // ahead of them and the rest failed, the next fetch would start after changes that were not
  // applied.
  KORVANE_RETURN_IF_ERROR(ItemsTable::setAnchor(db_, anchor));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Rebuilds the replica from a listing of everything, where applyChanges gets just the differences.
// Rows absent from the listing go first, then items are placed as their parents become known, and
// last the new anchor is stored with them.
Result<Touched> Replica::applyFullListing(const std::vector<RemoteItem>& all, const std::string& anchor) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  Touched touched;
  // Held back again below where an attempt still stands for them.
  KORVANE_RETURN_IF_ERROR(AttemptsTable::releaseAll(db_));
  // The root and the trash have rows of their own that need not be among the items listed. Without
  // these two entries their rows could be removed as unlisted, with everything below them.
  std::set<std::string> present{kRootContainerItemIdentifier.value, kTrashContainerItemIdentifier.value};
  for (const auto& item : all) present.insert(item.identifier);
  KORVANE_RETURN_IF_ERROR(removeUnlistedLocked(ItemsTable::rowsWithoutWork(db_, std::nullopt), present, touched));
  // Parents may come after their children in the listing: repeat until nothing more finds a place.
  std::vector<const RemoteItem*> waiting;
  for (const auto& item : all) {
    // The pointers refer to elements of the caller's vector, which is not altered while they are
    // in use.
    if (!replacedLocked(item)) waiting.push_back(&item);
  }
  bool progress = true;
  // Suppose c lies in b, b in a listed root, neither is known and c comes first. The first pass
  // puts c off and handles b; the second finds b's row and handles c. A pass that handles nothing
  // ends the loop; any other shortens the list, so it terminates even when some parents are
  // missing.
  while (progress && !waiting.empty()) {
    progress = false;
    std::vector<const RemoteItem*> later;
    for (const RemoteItem* remote : waiting) {
      auto folder = ItemsTable::withIdentifier(db_, remote->parentIdentifier);
      if (!folder) {
        later.push_back(remote);
        continue;
      }
      std::optional<std::uint64_t> parent;
      // The folder is known but may not have been listed yet. The item then counts as handled, and
      // without a parent upsertLocked keeps no row for it until the folder is listed.
      if (folder->remote.folder && folder->listed) parent = folder->inode;
      KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(*remote, parent));
      touched.merge(std::move(changed));
      progress = true;
    }
    waiting = std::move(later);
  }
  // Whatever is left has no known parent (the trash, or below folders never listed).
  for (const RemoteItem* remote : waiting) {
    KORVANE_ASSIGN_OR_RETURN(auto changed, upsertLocked(*remote, std::nullopt));
    touched.merge(std::move(changed));
  }
  KORVANE_RETURN_IF_ERROR(ItemsTable::setAnchor(db_, anchor));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Records that the bytes of a finished download are in the cache. remote is the record that came
// with them and may be newer than the row, so the row is brought up to it first, in the same
// transaction.
Result<Touched> Replica::setMaterialised(std::uint64_t inode, const RemoteItem& remote) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto existing = ItemsTable::find(db_, inode);
  // While the download ran, the inode may have taken another identity, as takeOverLocked and
  // splitConflict make it do. The bytes then belong to another item and must not be recorded as
  // this row's content.
  if (!existing || existing->remote.identifier != remote.identifier) return fail(Error::fileProvider(fp::kNoSuchItem));
  Touched touched;
  // A download whose record the broker gave before one of our sends was answered shows the item
  // as it was before that answer (under its old name, say): what the answer made stands, and the
  // bytes count as current only if the answer left them as they were.
  if (!replacedLocked(remote) &&
      (existing->remote.version != remote.version || existing->remote.size != remote.size ||
       existing->remote.sha256 != remote.sha256)) {
    // The row's own parent is passed on, so a download may rename the item within its folder but
    // does not move it elsewhere. If local work is pending, upsertLocked leaves the row as it is.
    KORVANE_ASSIGN_OR_RETURN(touched, upsertLocked(remote, existing->parent));
  }
  // Stores the version of the bytes downloaded, not the one in the row. If the row is at another
  // version by now, the two differ and the mismatch stays visible.
  KORVANE_RETURN_IF_ERROR(ItemsTable::setMaterialised(db_, inode, remote.version.contentVersion));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  // The download itself is the content now on disk: not stale.
  std::erase(touched.droppedContent, inode);
  return touched;
}

Status Replica::clearMaterialised(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  return ItemsTable::clearMaterialised(db_, inode);
}

Status Replica::markUsed(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  return ItemsTable::markUsed(db_, inode);
}

Status Replica::setModified(std::uint64_t inode, std::int64_t modifiedNs) {
  MutexLock lock(db_.mutex());
  return ItemsTable::setModified(db_, inode, modifiedNs);
}

Status Replica::setMode(std::uint64_t inode, std::uint32_t mode) {
  MutexLock lock(db_.mutex());
  return ItemsTable::setMode(db_, inode, mode);
}

// --- reports older than an answer ---

void Replica::noteReplaced(const std::string& identifier, const ItemVersion& version) {
  MutexLock lock(db_.mutex());
  noteReplacedLocked(identifier, version);
}

void Replica::noteReplacedLocked(const std::string& identifier, const ItemVersion& version) {
  // Marks count upwards from 1. A caller takes replacedMark() before it asks the broker for
  // something and later hands it to forgetReplacedBefore: with a mark of 3, notes 1 to 3 go and
  // note 4, made in the meantime, stays. The notes are not part of the database and do not outlive
  // the process.
  replaced_.emplace(identifier, Replaced{version, ++replacedNotes_});
}

std::uint64_t Replica::replacedMark() const {
  MutexLock lock(db_.mutex());
  return replacedNotes_;
}

void Replica::forgetReplacedBefore(std::uint64_t mark) {
  MutexLock lock(db_.mutex());
  std::erase_if(replaced_, [&](const auto& each) { return each.second.mark <= mark; });
}

// Matches the exact version: a report of the same item in a version that was not replaced is news
// and gets applied. One identifier may have several notes, one for each answer since the last
// clean-up.
bool Replica::replacedLocked(const RemoteItem& item) const {
  auto [first, last] = replaced_.equal_range(item.identifier);
  return std::any_of(first, last, [&](const auto& each) { return each.second.version == item.version; });
}

// Asks just whether some answer is on note, whichever version it replaced. An item missing from a
// listing has no version to compare, so this is what removeUnlistedLocked can go by.
bool Replica::answeredLocked(const std::string& identifier) const { return replaced_.contains(identifier); }

std::optional<std::string> Replica::anchor() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::anchor(db_);
}

Status Replica::setAnchor(const std::string& anchor) {
  MutexLock lock(db_.mutex());
  return ItemsTable::setAnchor(db_, anchor);
}

std::int64_t Replica::itemCount() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::count(db_);
}

std::int64_t Replica::materialisedBytes() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::materialisedBytes(db_);
}

std::vector<std::pair<std::uint64_t, std::int64_t>> Replica::materialisedByUse() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::materialisedByUse(db_);
}

// --- local changes ---

bool Replica::roomToGrow(bool resuming) const { return db_.roomToGrow(resuming); }

bool Replica::diskFull() const { return db_.diskFull(); }

Result<ReplicaItem> Replica::createLocal(std::uint64_t parent, const std::string& name, bool folder) {
  // Refused before the lock is taken and anything is written. Methods that add a row or a name for
  // a local request ask this first; removals and renames do not.
  if (!roomToGrow()) return fail(errnoError(ENOSPC));
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto container = ItemsTable::find(db_, parent);
  if (!container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  if (ItemsTable::inodeAt(db_, parent, name)) return fail(errnoError(EEXIST));
  const std::string identifier = store::newLocalIdentifier();
  KORVANE_ASSIGN_OR_RETURN(const std::uint64_t inode,
                           ItemsTable::insertLocal(db_, parent, name, container->remote.identifier, identifier, folder));
  // A file with a scratch name, or anything made in a local-only folder, gets no pending record,
  // so nothing of it is sent. A folder with a scratch name in an ordinary place is created on the
  // broker like any other.
  if (container->localOnly != LocalOnly::kNo || (!folder && isScratchName(name))) {
    KORVANE_RETURN_IF_ERROR(ItemsTable::setLocalOnly(db_, inode, LocalOnly::kItem));
    KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
    KORVANE_RETURN_IF_ERROR(transaction.commit());
    auto created = ItemsTable::find(db_, inode);
    if (!created) return fail(errnoError(EIO));
    return *created;
  }
  // A folder needs just its creation sent, a file its creation and its content. The base is empty
  // because the broker has no version of the item yet.
  const PendingWrite record{.key = keyOf(inode),
                            .kinds = PendingKinds(pending::kCreate | (folder ? 0U : pending::kContent)),
                            .identifier = identifier,
                            .base = {},
                            .fromParent = std::nullopt};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, record, KindsMerge::kAdd, PendingChange::kLocal));
  // A new file's bytes are its working copy's, written from now on without a word to the replica.
  if (!folder) KORVANE_RETURN_IF_ERROR(PendingTable::markBytesChanged(db_, keyOf(inode)));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  // Read back after the commit, so the caller gets the row as the tables hold it, with the values
  // the insertion and the later steps filled in.
  auto created = ItemsTable::find(db_, inode);
  if (!created) return fail(errnoError(EIO));
  return *created;
}

// Puts on record that the file's bytes were changed here. base, if given, is the content version
// the changed bytes started from, which may be older than the row's if the broker's copy moved on
// while the file was open.
Status Replica::markContentChanged(std::uint64_t inode, const std::optional<std::string>& base) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = ItemsTable::find(db_, inode);
  if (!item) return fail(errnoError(ENOENT));
  if (item->localOnly != LocalOnly::kNo) return {};  // never sent: nothing to put on record
  // With bytes opened at version v1 and a row now at v2, the row is set back to v1, so the save
  // goes out against v1 and the broker can notice the conflict. Against v2 it would overwrite the
  // change made elsewhere unnoticed. With a record already there, its row is not changed.
  if (base && *base != item->remote.version.contentVersion && !PendingTable::has(db_, keyOf(inode))) {
    // While the item is pending, the broker's newer version stays out of the replica; it comes
    // back with the conflict's answer.
    KORVANE_RETURN_IF_ERROR(ItemsTable::setContentVersion(db_, inode, *base));
    // The copy in memory has to follow, as the record's base is taken from it just below.
    item->remote.version.contentVersion = *base;
  }
  const PendingWrite record{.key = keyOf(inode),
                            .kinds = PendingKinds(pending::kContent),
                            .identifier = item->remote.identifier,
                            .base = item->remote.version,
                            .fromParent = std::nullopt};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, record, KindsMerge::kAdd, PendingChange::kLocal));
  KORVANE_RETURN_IF_ERROR(PendingTable::markBytesChanged(db_, keyOf(inode)));
  return transaction.commit();
}

// Handles a rename in one of four ways: nothing, if both names are the same file; a save of the
// replaced file, if the moved one takes over its identity; a change of rows alone, if the item is
// or becomes local-only; otherwise a move to be sent. With keepTarget false a replaced file is
// deleted instead of saved to.
Result<Touched> Replica::renameLocal(std::uint64_t inode, std::uint64_t parent, const std::string& name,
                                     bool keepTarget) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = ItemsTable::find(db_, inode);
  auto container = ItemsTable::find(db_, parent);
  if (!item || !container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  Touched touched;
  // The state before and after the move are both needed, since crossing the border in either
  // direction changes what the broker has to be told.
  const bool wasLocal = item->localOnly != LocalOnly::kNo;
  const bool willBeLocal = wantsLocalOnlyLocked(*item, parent, name);
  if (const auto target = ItemsTable::inodeAt(db_, parent, name)) {
    // Source and target are two names of one file; rename(2) succeeds then and changes nothing.
    if (*target == inode) return touched;
    auto victim = ItemsTable::find(db_, *target);
    // Taking over needs two plain files with one name each and a target the broker knows. The
    // broker then sees a new version of the same item, with its identity kept, instead of a
    // deletion and an unrelated new file.
    if (keepTarget && !willBeLocal && victim && !victim->remote.folder && !item->remote.folder &&
        !isLocalIdentifier(victim->remote.identifier) && victim->names == 1 && item->names == 1) {
      KORVANE_ASSIGN_OR_RETURN(touched, takeOverLocked(*item, *victim));
      if (wasLocal) {
        // A scratch file renamed onto the file it was made for (a save that ends so): its bytes
        // are the save.
        KORVANE_RETURN_IF_ERROR(ItemsTable::setLocalOnly(db_, inode, LocalOnly::kNo));
        KORVANE_RETURN_IF_ERROR(PendingTable::markBytesChanged(db_, keyOf(inode)));
      }
      KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, item->parent));
      KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
      KORVANE_RETURN_IF_ERROR(transaction.commit());
      return touched;
    }
    KORVANE_ASSIGN_OR_RETURN(touched, removeTargetLocked(parent, name, *target));
  }
  if (wasLocal || willBeLocal) {
    // Nothing of the move goes to the broker: what it has of the item goes (kept here), or it
    // learns of the item only now, as a new one.
    if (!wasLocal) KORVANE_RETURN_IF_ERROR(keepHereLocked(*item, LocalOnly::kItem));
    // The order matters: keepHereLocked has to run while the rows still have their broker
    // identity, which its deletions name. sendFromHereLocked comes after the move, because it
    // decides for the items below by the place they are in now.
    KORVANE_RETURN_IF_ERROR(ItemsTable::moveLocal(db_, inode, parent, name, container->remote.identifier));
    if (!willBeLocal) KORVANE_RETURN_IF_ERROR(sendFromHereLocked(inode));
    KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, item->parent));
    KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
    KORVANE_RETURN_IF_ERROR(transaction.commit());
    return touched;
  }
  // Until a move is sent, the broker has the item where it was before the first of them.
  const auto record = PendingTable::kindsAndOrigin(db_, keyOf(inode));
  const bool movedBefore = record && record->first.has(pending::kMove);
  std::optional<std::string> brokerParent;
  // For an item moved from A to B and then to C before anything is sent, the first move records A.
  // The second finds a move on record and passes no origin, since the broker still has the item in
  // A, not in B.
  if (!movedBefore) {
    auto from = ItemsTable::find(db_, item->parent);
    brokerParent = from ? from->remote.identifier : std::string();
  }
  KORVANE_RETURN_IF_ERROR(ItemsTable::moveLocal(db_, inode, parent, name, container->remote.identifier));
  const PendingWrite move{.key = keyOf(inode),
                          .kinds = PendingKinds(pending::kMove),
                          .identifier = item->remote.identifier,
                          .base = item->remote.version,
                          .fromParent = brokerParent};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, move, KindsMerge::kAdd, PendingChange::kLocal));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, item->parent));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Records a deletion under a key of its own instead of the item's inode. It is for cases where the
// inode's row lives on with another identity, or where there was no row at all, as for an item
// held back. The key is returned so that attempts can be moved to it.
Result<std::int64_t> Replica::addDeletionLocked(const std::string& identifier, const ItemVersion& base) {
  KORVANE_ASSIGN_OR_RETURN(const std::int64_t key, PendingTable::nextDeletionKey(db_));
  // A key is used again once the deletion that had it is done; what was sent under it then is not
  // this deletion's.
  KORVANE_RETURN_IF_ERROR(AttemptsTable::dropAll(db_, key));
  const PendingWrite deletion{.key = key,
                              .kinds = PendingKinds(pending::kDelete),
                              .identifier = identifier,
                              .base = base,
                              .fromParent = std::nullopt};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, deletion, KindsMerge::kReplace, PendingChange::kLocal));
  return key;
}

// The moved file keeps its inode and its bytes, and takes over the identity of the file it
// replaces. If scratch file 12 is renamed onto document 5, row 5 goes, row 12 becomes the document
// with its broker identifier, and one save against the document's known version is left to send.
Result<Touched> Replica::takeOverLocked(const ReplicaItem& source, const ReplicaItem& target) {
  Touched touched;
  // A move of the replaced item still to be sent is the moved row's to send now, from where the
  // broker has that item.
  const auto replaced = PendingTable::kindsAndOrigin(db_, keyOf(target.inode));
  const bool carriesMove = replaced && replaced->first.has(pending::kMove);
  KORVANE_RETURN_IF_ERROR(PendingTable::remove(db_, keyOf(target.inode)));
  KORVANE_RETURN_IF_ERROR(ItemsTable::remove(db_, target.inode));
  touched.inodes.push_back(target.inode);
  touched.removed.push_back(target.inode);
  // The replaced file's cached bytes are under the inode that has just gone, so they are reported
  // as dropped; the bytes that count now are the moved file's.
  if (target.materialisedVersion) touched.droppedContent.push_back(target.inode);
  // What the broker holds of the source, if anything, is not wanted any more.
  if (!isLocalIdentifier(source.remote.identifier)) {
    KORVANE_ASSIGN_OR_RETURN(const std::int64_t deletion,
                             addDeletionLocked(source.remote.identifier, source.remote.version));
    // Saves of the source whose answers were lost (one stopped as its bytes changed, say) go with
    // its deletion: the broker's version may be newer than the deletion's base by one of them, and
    // only their hashes tell that apart from a change made elsewhere.
    KORVANE_RETURN_IF_ERROR(AttemptsTable::rekey(db_, keyOf(source.inode), deletion, AttemptKind::kSave));
  }
  // The target's row was removed above, so its identifier and its name are held by one row at a
  // time.
  KORVANE_RETURN_IF_ERROR(ItemsTable::takeIdentity(db_, source.inode, target));
  const PendingWrite save{.key = keyOf(source.inode),
                          .kinds = PendingKinds(pending::kContent | (carriesMove ? pending::kMove : 0U)),
                          .identifier = target.remote.identifier,
                          .base = target.remote.version,
                          .fromParent = carriesMove ? replaced->second : std::string()};
  // kReplace, not kAdd: a creation or move still on record for the source would be sent beside the
  // save, although the row now stands for the target.
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, save, KindsMerge::kReplace, PendingChange::kLocal));
  // Saves of the replaced item whose answers were lost are the moved row's to recognise now.
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(source.inode), AttemptKind::kSave));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::rekey(db_, keyOf(target.inode), keyOf(source.inode), std::nullopt));
  return touched;
}

// Undoes a deletion by turning a new file in the same folder into a save of the deleted item, for
// instance when a program sets the old file aside and then writes a new one. A false result means
// a condition is not met and nothing was changed: the new file stays a creation and the deletion
// stands.
Result<bool> Replica::takeOverFromBackup(std::uint64_t created, const ReplicaItem& was,
                                         std::int64_t deletionGeneration) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const auto heir = ItemsTable::find(db_, created);
  // Both have to be files, and the new one has to be in the folder where the old one was.
  if (!heir || heir->remote.folder || was.remote.folder || heir->parent != was.parent) return false;
  if (!isLocalIdentifier(heir->remote.identifier) || isLocalIdentifier(was.remote.identifier)) return false;
  if ((was.remote.capabilities & capability::kAllowsWriting) == 0) return false;
  const auto heirRecord = PendingTable::find(db_, keyOf(created));
  // The record must be exactly a creation with content. Any other kind on it, such as a move,
  // means more has happened to the new file than a save would express.
  if (!heirRecord || heirRecord->kinds != (pending::kCreate | pending::kContent)) return false;
  const auto deletion = PendingTable::deletionOf(db_, was.remote.identifier);
  // The generation shows that this is still the deletion the caller looked at, not one recorded or
  // changed since.
  if (!deletion || deletion->generation != deletionGeneration || deletion->kinds != pending::kDelete) return false;
  // A send picked from either record has its attempt on record before it goes (see beginAttempt,
  // which checks the record's generation in the same way): none may be under way or unsettled.
  // Saves of the item whose answers were lost went with its deletion: then the broker may hold a
  // version newer than the one known, and the new file is left a new file.
  if (!AttemptsTable::list(db_, keyOf(created)).empty() || !AttemptsTable::list(db_, static_cast<std::int64_t>(deletion->inode)).empty()) {
    return false;
  }
  // The broker has the item where the new file is: the backup never left this device.
  ReplicaItem item = was;
  item.parent = heir->parent;
  item.name = heir->name;
  item.remote.filename = heir->remote.filename;
  item.remote.parentIdentifier = heir->remote.parentIdentifier;
  // The version comes from the deletion's record and not from the caller's earlier copy of the
  // row, because the deletion may have been given a newer base in the meantime.
  item.remote.version = deletion->base;
  // Once the item has a row again its deletion must go, in the same transaction; left on record,
  // it would delete the item the save is meant for.
  KORVANE_RETURN_IF_ERROR(PendingTable::remove(db_, static_cast<std::int64_t>(deletion->inode)));
  KORVANE_RETURN_IF_ERROR(ItemsTable::takeIdentity(db_, created, item));
  const PendingWrite save{.key = keyOf(created),
                          .kinds = PendingKinds(pending::kContent),
                          .identifier = item.remote.identifier,
                          .base = item.remote.version,
                          .fromParent = std::string()};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, save, KindsMerge::kReplace, PendingChange::kLocal));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, heir->parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return true;
}

std::optional<PendingOperation> Replica::deletionOf(const std::string& identifier) const {
  MutexLock lock(db_.mutex());
  return PendingTable::deletionOf(db_, identifier);
}

// Removes an item with everything below it and records one deletion for the broker. The caller
// owns the transaction and commits. The root is refused with ENOENT like a missing item, since the
// rest hangs from it.
Result<Touched> Replica::removeLocalLocked(std::uint64_t inode) {
  auto item = ItemsTable::find(db_, inode);
  if (!item || inode == kRootInode) return fail(errnoError(ENOENT));
  KORVANE_ASSIGN_OR_RETURN(auto touched, ItemsTable::removeSubtree(db_, inode));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, item->parent));
  // The subtree's own records go with it: the folder's deletion stands for them.
  KORVANE_RETURN_IF_ERROR(PendingTable::dropOrphans(db_));
  if (isLocalIdentifier(item->remote.identifier)) return touched;  // never sent: nothing to undo
  // The deletion takes over the key of the inode, which is free now that the row is gone. kReplace
  // drops a save or move still recorded there, as neither matters for an item about to be deleted.
  const PendingWrite deletion{.key = keyOf(inode),
                              .kinds = PendingKinds(pending::kDelete),
                              .identifier = item->remote.identifier,
                              .base = item->remote.version,
                            .fromParent = std::nullopt};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, deletion, KindsMerge::kReplace, PendingChange::kLocal));
  return touched;
}

Result<Touched> Replica::removeLocal(std::uint64_t inode) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_ASSIGN_OR_RETURN(auto touched, removeLocalLocked(inode));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// --- kept on this device only ---

bool Replica::wantsLocalOnlyLocked(const ReplicaItem& item, std::uint64_t parent, const std::string& name) const {
  // An item is local-only by its own nature if it was marked so, is of a special file type or has
  // several names; by its name if it is a scratch file; and by its place if the folder is
  // local-only. kItem is deliberately not asked about, as it may just reflect the old place and is
  // judged anew for the new one.
  if (item.localOnly == LocalOnly::kMarked || item.fileType != 0 || item.names > 1) return true;
  if (!item.remote.folder && isScratchName(name)) return true;
  auto container = ItemsTable::find(db_, parent);
  return container && container->localOnly != LocalOnly::kNo;
}

Result<bool> Replica::becomesLocalOnly(std::uint64_t inode, std::uint64_t parent, const std::string& name) const {
  MutexLock lock(db_.mutex());
  KORVANE_ASSIGN_OR_RETURN(auto item, ItemsTable::read(db_, inode));
  if (!item) return fail(errnoError(ENOENT));
  // True just for the step from sent to local-only, the one at which the broker's copy would be
  // deleted. An item already local-only gives false, wherever it goes.
  return item->localOnly == LocalOnly::kNo && wantsLocalOnlyLocked(*item, parent, name);
}

// Tells whether the subtree could live on without the broker. A folder not listed yet fails, as it
// may hold items unknown here, and so does a file whose bytes are neither materialised nor
// recorded as written here. A single such row makes the whole answer false.
Result<bool> Replica::allHereLocked(std::uint64_t inode) const {
  for (const auto& row : ItemsTable::subtree(db_, inode)) {
    if (row.localOnly != LocalOnly::kNo) continue;
    if (row.remote.folder) {
      if (!row.listed) return false;
      continue;
    }
    if (isMaterialised(row)) continue;
    // Bytes written here over a version never fetched are the content while they are on record.
    const auto record = PendingTable::find(db_, keyOf(row.inode));
    if (!record || (record->kinds & pending::kContent) == 0) return false;
  }
  return true;
}

Result<bool> Replica::allHere(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return allHereLocked(inode);
}

// Takes a subtree away from the broker and keeps it here: deletions are recorded where needed,
// unsent work is dropped, and the rows get local identifiers. The content has to be here
// beforehand, which this method does not check; markLocalOnly asks allHereLocked first.
Status Replica::keepHereLocked(const ReplicaItem& top, LocalOnly topMark) {
  for (const auto& row : ItemsTable::subtree(db_, top.inode)) {
    const auto record = PendingTable::kindsAndOrigin(db_, keyOf(row.inode));
    // The top's deletion stands for what the broker has below it; an item moved in whose move is
    // still to be sent is elsewhere there, and is deleted by itself.
    const bool elsewhere = row.inode == top.inode || (record && record->first.has(pending::kMove));
    if (!isLocalIdentifier(row.remote.identifier) && elsewhere && row.localOnly == LocalOnly::kNo) {
      KORVANE_ASSIGN_OR_RETURN(const std::int64_t deletion, addDeletionLocked(row.remote.identifier, row.remote.version));
      // Save attempts move to the deletion's key before the drop below clears what is left under
      // the inode, so the deletion can still recognise a version that one of them made.
      KORVANE_RETURN_IF_ERROR(AttemptsTable::rekey(db_, keyOf(row.inode), deletion, AttemptKind::kSave));
    }
    KORVANE_RETURN_IF_ERROR(PendingTable::remove(db_, keyOf(row.inode)));
    KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(row.inode), AttemptKind::kSave));
    // A fresh identifier: the answer of a creation still under way is then of another item, and
    // what it made is deleted. The creation's attempts stay: what one whose answer was lost made is
    // found and deleted as for a file gone (LostSends::searchLostCreations).
    const LocalOnly mark = row.inode == top.inode ? topMark
                           : row.localOnly == LocalOnly::kMarked ? LocalOnly::kMarked
                                                                 : LocalOnly::kItem;
    KORVANE_RETURN_IF_ERROR(ItemsTable::keepHere(db_, row.inode, store::newLocalIdentifier(), mark));
  }
  return {};
}

// Turns local-only items back into ones to be sent, each as a new creation. The stack hands out a
// folder before its children, which matters: wantsLocalOnlyLocked asks whether the parent is
// local-only, so the parent has to be changed before a child is judged.
Status Replica::sendFromHereLocked(std::uint64_t inode) {
  std::vector<std::uint64_t> next{inode};
  while (!next.empty()) {
    const std::uint64_t each = next.back();
    next.pop_back();
    auto row = ItemsTable::find(db_, each);
    if (!row) continue;
    // What is local-only by its own nature stays so, with everything below it.
    if (each != inode && wantsLocalOnlyLocked(*row, row->parent, row->name)) continue;
    KORVANE_RETURN_IF_ERROR(ItemsTable::sendFromHere(db_, each));
    const bool folder = row->remote.folder;
    const PendingWrite creation{.key = keyOf(each),
                                .kinds = PendingKinds(pending::kCreate | (folder ? 0U : pending::kContent)),
                                .identifier = row->remote.identifier,
                                .base = {},
                                .fromParent = std::nullopt};
    // The base is empty and the old record replaced: whatever the broker once had of the item was
    // given up when it became local-only, so it is new there.
    KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, creation, KindsMerge::kReplace, PendingChange::kLocal));
    if (!folder) KORVANE_RETURN_IF_ERROR(PendingTable::markBytesChanged(db_, keyOf(each)));
    if (!folder) continue;
    KORVANE_ASSIGN_OR_RETURN(const auto children, ItemsTable::children(db_, each));
    for (const auto& child : children) {
      // An entry that is a further name of a file is passed over, so the file is not reached
      // through a folder where it merely has a second name.
      if (!child.furtherName) next.push_back(child.inode);
    }
  }
  return {};
}

// Makes a symbolic link or another special file. It is local-only from the start and gets no
// pending record, so the broker does not hear of it.
Result<ReplicaItem> Replica::createSpecial(std::uint64_t parent, const std::string& name, std::uint32_t fileType,
                                           const std::string& linkTarget, std::uint64_t rdev) {
  if (!roomToGrow()) return fail(errnoError(ENOSPC));
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto container = ItemsTable::find(db_, parent);
  if (!container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  if (ItemsTable::inodeAt(db_, parent, name)) return fail(errnoError(EEXIST));
  KORVANE_ASSIGN_OR_RETURN(const std::uint64_t inode,
                           ItemsTable::insertLocal(db_, parent, name, container->remote.identifier,
                                                   store::newLocalIdentifier(), false));
  KORVANE_RETURN_IF_ERROR(ItemsTable::setLocalOnly(db_, inode, LocalOnly::kItem));
  KORVANE_RETURN_IF_ERROR(ItemsTable::setSpecial(db_, inode, fileType, linkTarget, rdev));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  auto created = ItemsTable::find(db_, inode);
  if (!created) return fail(errnoError(EIO));
  return *created;
}

// Adds a hard link to an existing file. Folders are refused with EPERM, as link(2) does, and a
// name already taken with EEXIST, so an entry is not replaced here. The inode stays the same and
// only the new parent is touched.
Status Replica::addName(std::uint64_t inode, std::uint64_t parent, const std::string& name) {
  if (!roomToGrow()) return fail(errnoError(ENOSPC));
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = ItemsTable::find(db_, inode);
  auto container = ItemsTable::find(db_, parent);
  if (!item || !container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  if (item->remote.folder) return fail(errnoError(EPERM));
  if (ItemsTable::inodeAt(db_, parent, name)) return fail(errnoError(EEXIST));
  KORVANE_RETURN_IF_ERROR(ItemsTable::addName(db_, parent, name, inode));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
  return transaction.commit();
}

// Removes one directory entry, which is not the same as removing the file: while other names are
// left, the file stays and no deletion is recorded. The last name goes through removeLocalLocked,
// which also answers ENOENT if there is no row.
Result<Touched> Replica::removeTargetLocked(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  auto item = ItemsTable::find(db_, inode);
  if (item && item->names > 1) {
    Touched touched;
    // A file has one name in its row and the further ones beside it. A further one can simply be
    // deleted; if the row's own name is going, another has to be promoted into its place, or the
    // row would keep the name just removed.
    if (ItemsTable::isFurtherName(db_, parent, name)) {
      KORVANE_RETURN_IF_ERROR(ItemsTable::removeName(db_, parent, name));
    } else {
      KORVANE_RETURN_IF_ERROR(ItemsTable::promoteName(db_, inode));
    }
    KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
    touched.entries.emplace_back(parent, name);
    touched.inodes.push_back(parent);
    // The inode is touched as well as its parent, since its link count went down by one.
    touched.inodes.push_back(inode);
    // Down to one name, in a place the broker holds: an ordinary file from now on.
    if (auto left = ItemsTable::find(db_, inode);
        left && left->names == 1 && left->localOnly == LocalOnly::kItem &&
        !wantsLocalOnlyLocked(*left, left->parent, left->name)) {
      KORVANE_RETURN_IF_ERROR(sendFromHereLocked(inode));
    }
    return touched;
  }
  return removeLocalLocked(inode);
}

Result<Touched> Replica::removeName(std::uint64_t parent, const std::string& name) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const auto inode = ItemsTable::inodeAt(db_, parent, name);
  if (!inode) return fail(errnoError(ENOENT));
  KORVANE_ASSIGN_OR_RETURN(auto touched, removeTargetLocked(parent, name, *inode));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Renames a single name of a file, found by folder and name, because an inode alone would not say
// which of several names is meant. No pending record is written for the move itself; an item
// replaced at the target is handled as in removeName.
Result<Touched> Replica::renameName(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                                    const std::string& newName) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const auto inode = ItemsTable::inodeAt(db_, parent, name);
  auto container = ItemsTable::find(db_, newParent);
  if (!inode || !container) return fail(errnoError(ENOENT));
  if (!container->remote.folder) return fail(errnoError(ENOTDIR));
  Touched touched;
  if (const auto target = ItemsTable::inodeAt(db_, newParent, newName)) {
    if (*target == *inode) return touched;  // two names of one file: rename(2) does nothing
    KORVANE_ASSIGN_OR_RETURN(touched, removeTargetLocked(newParent, newName, *target));
  }
  KORVANE_RETURN_IF_ERROR(ItemsTable::moveName(db_, parent, name, newParent, newName));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, parent));
  KORVANE_RETURN_IF_ERROR(ItemsTable::touch(db_, newParent));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

Status Replica::setLocalTime(std::uint64_t inode, std::int64_t modifiedNs) {
  MutexLock lock(db_.mutex());
  return ItemsTable::setChangedNs(db_, inode, modifiedNs);
}

// Marks a folder as local-only or takes the mark off. Refusals tell the caller what is in the way:
// EEXIST if the broker has part of it and removal there was not agreed to, EXDEV if some content
// is not on this device, EINVAL for the root. If the mark is already as wanted, nothing is
// written.
Result<Touched> Replica::markLocalOnly(std::uint64_t folder, bool mark, bool removeFromCloud) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = ItemsTable::find(db_, folder);
  if (!item) return fail(errnoError(ENOENT));
  if (!item->remote.folder) return fail(errnoError(ENOTDIR));
  if (folder == kRootInode) return fail(errnoError(EINVAL));
  Touched touched;
  const auto subtree = ItemsTable::subtree(db_, folder);
  for (const auto& row : subtree) touched.inodes.push_back(row.inode);
  if (mark) {
    if (item->localOnly == LocalOnly::kMarked) return touched;
    // The folder is already local-only because of where it is, so nothing has to be taken from the
    // broker; the mark just makes it stay so if it is moved to an ordinary place.
    if (item->localOnly == LocalOnly::kItem) {
      KORVANE_RETURN_IF_ERROR(ItemsTable::setLocalOnly(db_, folder, LocalOnly::kMarked));
      KORVANE_RETURN_IF_ERROR(transaction.commit());
      return touched;
    }
    const bool onBroker = std::any_of(subtree.begin(), subtree.end(), [](const ReplicaItem& row) {
      return row.localOnly == LocalOnly::kNo && !isLocalIdentifier(row.remote.identifier);
    });
    if (onBroker && !removeFromCloud) return fail(errnoError(EEXIST));
    // Checked before keepHereLocked, which records the deletion of the broker's copies: content
    // missing here would be lost with them.
    KORVANE_ASSIGN_OR_RETURN(const bool here, allHereLocked(folder));
    if (!here) return fail(errnoError(EXDEV));
    KORVANE_RETURN_IF_ERROR(keepHereLocked(*item, LocalOnly::kMarked));
  } else {
    if (item->localOnly != LocalOnly::kMarked) return touched;
    KORVANE_RETURN_IF_ERROR(ItemsTable::setLocalOnly(db_, folder, LocalOnly::kItem));
    // The copy in memory has to be changed as well, since wantsLocalOnlyLocked looks at it and
    // would otherwise still see the mark. If the folder lies in another local-only folder, it
    // stays local-only as an ordinary item and nothing is sent.
    item->localOnly = LocalOnly::kItem;
    if (!wantsLocalOnlyLocked(*item, item->parent, item->name)) KORVANE_RETURN_IF_ERROR(sendFromHereLocked(folder));
  }
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// --- pending work ---

std::vector<PendingOperation> Replica::pendingOperations() const {
  MutexLock lock(db_.mutex());
  return PendingTable::all(db_);
}

std::vector<PendingOperation> Replica::pendingOperationsAfter(std::int64_t sequence, int limit) const {
  MutexLock lock(db_.mutex());
  return PendingTable::after(db_, sequence, limit);
}

std::optional<PendingOperation> Replica::pendingFor(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return PendingTable::find(db_, keyOf(inode));
}

std::vector<PendingOperation> Replica::movesStillIn(const std::string& deleted) const {
  MutexLock lock(db_.mutex());
  return PendingTable::movesStillIn(db_, deleted);
}

bool Replica::deletionPending(const std::string& identifier) const {
  MutexLock lock(db_.mutex());
  return PendingTable::deletionPending(db_, identifier);
}

Result<std::int64_t> Replica::pendingCount() const {
  MutexLock lock(db_.mutex());
  return PendingTable::count(db_);
}

Result<std::int64_t> Replica::sendablePendingCount() const {
  MutexLock lock(db_.mutex());
  return PendingTable::sendableCount(db_);
}

Status Replica::markBytesDurable(const std::vector<std::uint64_t>& inodes) {
  // With nothing to mark, neither the lock nor a transaction is taken.
  if (inodes.empty()) return {};
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  for (std::uint64_t inode : inodes) KORVANE_RETURN_IF_ERROR(PendingTable::markBytesDurable(db_, keyOf(inode)));
  return transaction.commit();
}

std::vector<std::pair<std::uint64_t, std::string>> Replica::unsyncedMaterialised() const {
  MutexLock lock(db_.mutex());
  return ItemsTable::unsyncedMaterialised(db_);
}

Status Replica::markMaterialisedDurable(const std::vector<std::pair<std::uint64_t, std::string>>& synced) {
  if (synced.empty()) return {};
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  for (const auto& [inode, version] : synced) {
    // The version goes along with the inode because the syncing happens between
    // unsyncedMaterialised and this call, without the lock. A row materialised again in the
    // meantime can so be told from the one whose bytes were synced.
    KORVANE_RETURN_IF_ERROR(ItemsTable::markMaterialisedDurable(db_, inode, version));
  }
  return transaction.commit();
}

Result<std::vector<std::uint64_t>> Replica::forgetUnsyncedMaterialised() {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_ASSIGN_OR_RETURN(auto forgotten, ItemsTable::forgetUnsyncedMaterialised(db_));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return forgotten;
}

bool Replica::syncNeeded() const { return db_.syncNeeded(); }

Status Replica::sync() { return db_.sync(); }

Status Replica::removeUnwantedLocked(const std::string& identifier, std::uint64_t sender, Touched& touched) {
  // The change feed may have shown the new item before its creation's answer came: that row is
  // the item nobody wants, and goes with it rather than once its deletion has been sent.
  auto twin = ItemsTable::withIdentifier(db_, identifier);
  if (!twin || twin->inode == sender || PendingTable::has(db_, keyOf(twin->inode))) return {};
  KORVANE_ASSIGN_OR_RETURN(auto removed, ItemsTable::removeSubtree(db_, twin->inode));
  touched.merge(std::move(removed));
  return {};
}

// Collects in a plain struct what the database says about an item whose send was answered, so that
// decideSent can decide without access to it. Nothing is written here. It runs under the same lock
// as the step that applies the plan, so the facts still hold then.
SentFacts Replica::sentFactsLocked(const std::optional<ReplicaItem>& item, std::uint64_t inode, unsigned sent,
                                   std::int64_t generation, const std::string& sentIdentifier,
                                   const RemoteItem& answer, bool contentCurrent, const ItemVersion& sentBase) const {
  SentFacts facts;
  facts.inode = inode;
  facts.sent = sent;
  facts.generation = generation;
  facts.sentAsLocal = isLocalIdentifier(sentIdentifier);
  facts.sentBase = sentBase;
  facts.answerIdentifier = answer.identifier;
  facts.answerFilename = answer.filename;
  facts.contentCurrent = contentCurrent;
  if (item) {
    facts.rowExists = true;
    // The row may have changed its identity while the send was under way, as after a takeover or a
    // conflict copy; the answer then does not describe what the row stands for now.
    facts.rowHasSentIdentity = item->remote.identifier == sentIdentifier;
    facts.rowIdentifier = item->remote.identifier;
    facts.rowFilename = item->remote.filename;
    facts.rowFolder = item->remote.folder;
    facts.rowMaterialised = isMaterialised(*item);
    facts.rowLocalOnly = item->localOnly != LocalOnly::kNo;
  } else if (auto heir = ItemsTable::withIdentifier(db_, sentIdentifier)) {
    // The inode sent from is gone, but its identity lives on in another row. That is the state
    // after takeOverLocked: if document 5 was being sent when file 12 took its place, the answer
    // comes for 5 and concerns 12.
    facts.sentRow = OtherRow{heir->inode, PendingTable::has(db_, keyOf(heir->inode)), heir->remote.version};
  }
  if (auto record = PendingTable::find(db_, keyOf(inode))) {
    // Kinds and generation of the record show whether local changes were added while the send was
    // under way and must not be cleared with it.
    facts.recordKinds = record->kinds;
    facts.recordGeneration = record->generation;
    facts.recordIdentifier = record->identifier;
  }
  if (auto twin = ItemsTable::withIdentifier(db_, answer.identifier); twin && twin->inode != inode) {
    // A second row with the answer's identifier appears when a report brought the new item before
    // the answer to its creation did.
    facts.answerRow = OtherRow{twin->inode, PendingTable::has(db_, keyOf(twin->inode)), twin->remote.version};
  }
  return facts;
}

// Carries out the plan when the answer is not to be applied to the sender's row. The plan may ask
// for removeAnswerRow or an heir only where the facts have answerRow or sentRow, because these are
// dereferenced without a check.
Status Replica::applyWithoutRowLocked(const SentFacts& facts, const SentPlan& plan, const std::string& sentIdentifier,
                                      const RemoteItem& answer, Touched& touched) {
  if (plan.removeAnswerRow) {
    KORVANE_ASSIGN_OR_RETURN(auto removed, ItemsTable::removeSubtree(db_, facts.answerRow->inode));
    touched.merge(std::move(removed));
  }
  if (plan.deleteAnswer == SentPlan::Deletion::kNewKey) {
    // addDeletionLocked takes a fresh key and so leaves a record at the sender's key alone; the
    // other branch replaces what is there.
    KORVANE_RETURN_IF_ERROR(addDeletionLocked(answer.identifier, answer.version));
  } else if (plan.deleteAnswer == SentPlan::Deletion::kAtRowKey) {
    const PendingWrite deletion{.key = keyOf(facts.inode),
                                .kinds = PendingKinds(pending::kDelete),
                                .identifier = answer.identifier,
                                .base = answer.version,
                                .fromParent = std::nullopt};
    KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, deletion, KindsMerge::kReplace, PendingChange::kFromAnswer));
  }
  if (plan.rebaseDeletion) {
    // The item was deleted here while a save of it was under way. The deletion still names the
    // version from before the save, and is moved on to the one the save made, so our own save does
    // not look like a change made elsewhere.
    KORVANE_RETURN_IF_ERROR(PendingTable::rebaseDeletion(db_, sentIdentifier, facts.sentBase, answer.version));
  }
  if (plan.heir == SentPlan::Heir::kVersions) {
    // An heir takes over both versions and the hash, or, in the other branch, the metadata version
    // alone, which leaves its content version as the base of its own save.
    KORVANE_RETURN_IF_ERROR(ItemsTable::setVersions(db_, facts.sentRow->inode, answer.version, answer.sha256));
  } else if (plan.heir == SentPlan::Heir::kMetadataVersion) {
    KORVANE_RETURN_IF_ERROR(ItemsTable::setMetadataVersion(db_, facts.sentRow->inode, answer.version.metadataVersion));
  }
  return {};
}

// Carries out the plan on the sender's own row. First it clears away what else stands for the
// answer's identifier, then the row takes the answer, and last the pending record is cut down to
// what is still unsent.
Status Replica::applyToRowLocked(const SentFacts& facts, const SentPlan& plan, const ReplicaItem& item,
                                 const RemoteItem& answer, std::optional<std::int64_t> modifiedNs, Touched& touched) {
  if (plan.dropDeletionsOfAnswer) {
    KORVANE_RETURN_IF_ERROR(PendingTable::dropDeletionsOf(db_, answer.identifier, keyOf(facts.inode)));
  }
  if (plan.removeAnswerRow) {
    // The second row goes before takeAnswer, so the identifier is not on two rows at once and the
    // name it occupied is free for this one.
    KORVANE_ASSIGN_OR_RETURN(auto removed, ItemsTable::removeSubtree(db_, facts.answerRow->inode));
    touched.merge(std::move(removed));
  }
  std::string name = item.name;
  std::string remoteName = item.remote.filename;
  if (plan.takeAnswerName) {
    // The broker may have stored the item under another filename than the one asked for. The row
    // then follows, under a name that is free in its folder, and both the old and the new entry
    // are reported.
    KORVANE_ASSIGN_OR_RETURN(name, ItemsTable::freeName(db_, item.parent, shownName(answer.filename, answer.identifier),
                                                        answer.identifier, item.inode));
    remoteName = answer.filename;
    touched.entries.emplace_back(item.parent, item.name);
    touched.entries.emplace_back(item.parent, name);
    touched.inodes.push_back(item.parent);
    if (name != item.name) {
      touched.names.push_back(
          NameChange::moved(item.inode, item.remote.folder, item.parent, item.name, item.parent, name));
    }
  }
  // The modification time is handed on just when the answer covers the content; otherwise it would
  // belong to bytes that are still to be sent.
  KORVANE_RETURN_IF_ERROR(ItemsTable::takeAnswer(db_, item.inode, answer, name, remoteName, plan.takeAnswerSize,
                                                 plan.materialise, plan.contentTaken ? modifiedNs : std::nullopt));
  if (plan.dropSaveAttempts) KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(item.inode), AttemptKind::kSave));
  // With nothing left to send, the record goes. If, say, a file was renamed while its content was
  // being sent, the move remains and is kept with the answer's identifier.
  if (plan.remaining == 0) return PendingTable::remove(db_, keyOf(item.inode));
  // A move still to be sent takes the item from where the broker has put it now.
  return PendingTable::leave(db_, keyOf(item.inode), PendingKinds(plan.remaining), answer.identifier,
                             answer.parentIdentifier);
}

// Records the broker's answer to a send in three steps: collect the facts, let decideSent make a
// plan, and apply it to the sender's row or around it. sent, generation, sentIdentifier and
// sentBase describe the state at the time of sending, which may differ from the present one, as
// the lock was not held in between.
Result<FinishedSend> Replica::finishSent(std::uint64_t inode, unsigned sent, std::int64_t generation,
                                         const std::string& sentIdentifier, const RemoteItem& answer,
                                         bool contentCurrent, const ItemVersion& sentBase,
                                         std::optional<std::int64_t> modifiedNs) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const auto item = ItemsTable::find(db_, inode);
  const SentFacts facts =
      sentFactsLocked(item, inode, sent, generation, sentIdentifier, answer, contentCurrent, sentBase);
  const SentPlan plan = decideSent(facts);
  // Noted whatever follows: a report of the version replaced is older than this answer. An answer
  // that is the version sent against (a save of the bytes the broker had, never sent) replaced
  // nothing.
  if (plan.notedAsCreation || answer.version != sentBase) {
    // A creation replaced no version, so its note has an empty one and is filed under the
    // identifier the broker gave. It matches no real version, but it makes answeredLocked true, so
    // a listing made before the creation does not remove the new row.
    noteReplacedLocked(plan.notedAsCreation ? answer.identifier : sentIdentifier,
                       plan.notedAsCreation ? ItemVersion{} : sentBase);
  }
  if (plan.releaseHeld) KORVANE_RETURN_IF_ERROR(AttemptsTable::release(db_, answer.identifier));
  // Nothing of it is committed, the release of what it held back neither.
  if (plan.retryLater) return FinishedSend{SentOutcome::kRetryLater, Touched{}, false};
  Touched touched;
  if (plan.applyToRow) {
    // Dereferences item, so a plan may ask for this only if a row was found.
    KORVANE_RETURN_IF_ERROR(applyToRowLocked(facts, plan, *item, answer, modifiedNs, touched));
  } else {
    KORVANE_RETURN_IF_ERROR(applyWithoutRowLocked(facts, plan, sentIdentifier, answer, touched));
  }
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return FinishedSend{SentOutcome::kRecorded, std::move(touched), plan.contentTaken};
}

Status Replica::dropPending(const PendingOperation& operation, unsigned kinds) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  // The identifier is passed along with the key, because a key can come to stand for something
  // else by the time a caller drops what it had read.
  KORVANE_RETURN_IF_ERROR(PendingTable::dropKinds(db_, keyOf(operation), operation.identifier, PendingKinds(kinds)));
  return transaction.commit();
}

Status Replica::deferPending(std::uint64_t inode, std::int64_t notBeforeNs) {
  MutexLock lock(db_.mutex());
  return PendingTable::defer(db_, keyOf(inode), notBeforeNs);
}

Status Replica::clearDeferrals() {
  MutexLock lock(db_.mutex());
  return PendingTable::clearDeferrals(db_);
}

// --- sends whose outcome is unknown ---

Result<BeginAttempt> Replica::beginAttempt(std::uint64_t inode, const SentAttempt& attempt,
                                           std::optional<std::int64_t> pendingGeneration) {
  // Puts a send on record before it goes out, so that its traces can be found if the answer is
  // lost. Checking the generation and recording the attempt happen under one lock, so no local
  // change can slip in between.
  MutexLock lock(db_.mutex());
  // A record that cannot be read is taken for one moved on as well: the send is picked afresh.
  if (pendingGeneration && PendingTable::generation(db_, keyOf(inode)) != *pendingGeneration) {
    return BeginAttempt{AttemptStart::kRecordMovedOn, 0};
  }
  KORVANE_ASSIGN_OR_RETURN(const std::int64_t id, AttemptsTable::begin(db_, keyOf(inode), attempt));
  return BeginAttempt{AttemptStart::kBegun, id};
}

Status Replica::settleAttempt(std::int64_t id, const std::optional<std::string>& sha256) {
  MutexLock lock(db_.mutex());
  return AttemptsTable::settle(db_, id, sha256);
}

Status Replica::dropUnhashedAttempt(std::int64_t id) {
  MutexLock lock(db_.mutex());
  return AttemptsTable::dropUnhashed(db_, id);
}

std::vector<std::pair<std::uint64_t, SentAttempt>> Replica::attempts(std::uint64_t inode) const {
  MutexLock lock(db_.mutex());
  return AttemptsTable::list(db_, keyOf(inode));
}

// Guards late results against an inode that has come to stand for another item. The row's identity
// decides; without a row, the pending record's does. With neither of them nothing contradicts the
// identifier, and the answer is true.
bool Replica::standsForLocked(std::uint64_t inode, const std::string& identifier) const {
  if (auto item = ItemsTable::find(db_, inode)) return item->remote.identifier == identifier;
  auto record = PendingTable::find(db_, keyOf(inode));
  return !record || record->identifier == identifier;
}

// Takes over the broker's current metadata version and the parent it has the item in, so that the
// next move starts from there. Earlier move attempts went out against the old state and are
// dropped. An inode that stands for another item by now is left alone and still counts as success.
Status Replica::rebaseMetadata(std::uint64_t inode, const std::string& identifier, const std::string& metadataVersion,
                               const std::string& brokerParent) {
  MutexLock lock(db_.mutex());
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_RETURN_IF_ERROR(ItemsTable::setMetadataVersion(db_, inode, metadataVersion));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(inode), AttemptKind::kMove));
  KORVANE_RETURN_IF_ERROR(PendingTable::moveFrom(db_, keyOf(inode), brokerParent));
  return transaction.commit();
}

Result<std::int64_t> Replica::lostCreationCount() const {
  MutexLock lock(db_.mutex());
  return AttemptsTable::lostCreationCount(db_);
}

Status Replica::forgetCreationAttempts(std::uint64_t inode, const std::string& parentIdentifier,
                                       const std::string& name) {
  MutexLock lock(db_.mutex());
  return AttemptsTable::dropCreations(db_, keyOf(inode), parentIdentifier, name);
}

Status Replica::forgetLostCreationsAt(const std::string& parentIdentifier, const std::string& name) {
  MutexLock lock(db_.mutex());
  return AttemptsTable::dropLostCreationsAt(db_, parentIdentifier, name);
}

Result<std::int64_t> Replica::countSearch(std::int64_t id) {
  MutexLock lock(db_.mutex());
  return AttemptsTable::countSearch(db_, id);
}

// Makes the given version the base for the item's unsent work, in the row and in the pending
// record alike; the two have to agree, since later records take their base from the row. Save
// attempts made against the old base are dropped.
Status Replica::rebase(std::uint64_t inode, const std::string& identifier, const ItemVersion& version) {
  MutexLock lock(db_.mutex());
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  // The old version is noted before the next step overwrites it, so that a delayed report of it
  // does not set the row back.
  if (auto item = ItemsTable::find(db_, inode)) noteReplacedLocked(item->remote.identifier, item->remote.version);
  KORVANE_RETURN_IF_ERROR(ItemsTable::setVersions(db_, inode, version));
  KORVANE_RETURN_IF_ERROR(PendingTable::rebase(db_, keyOf(inode), version));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(inode), AttemptKind::kSave));
  return transaction.commit();
}

// --- what the broker answered instead ---

Result<Touched> Replica::applyItem(const RemoteItem& remote) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
  // The last argument keeps the item from being held back, as the caller hands it in as something
  // to apply. Pending local work still comes first, and then the result is empty.
  KORVANE_ASSIGN_OR_RETURN(auto touched, upsertLocked(remote, parent, true, false));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Separates a local edit from the broker's version of the same item. The row keeps its inode and
// bytes, but becomes a new file under the conflict name, to be created on the broker. The broker's
// version then gets a row of its own, with a new inode.
Result<Touched> Replica::splitConflict(std::uint64_t inode, const std::string& conflictName, const RemoteItem& remote) {
  MutexLock lock(db_.mutex());
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  auto item = ItemsTable::find(db_, inode);
  if (!item) return fail(errnoError(ENOENT));
  Touched touched;
  // The row has taken another identity since the conflict was found, so there is nothing to
  // separate any more.
  if (item->remote.identifier != remote.identifier) return touched;
  const std::string identifier = store::newLocalIdentifier();
  KORVANE_ASSIGN_OR_RETURN(auto name, ItemsTable::freeName(db_, item->parent, conflictName, identifier, inode));
  // Giving up the identifier and replacing the pending record have to come before the upsert
  // below. Otherwise upsertLocked would find the row or its pending record under that identifier
  // and leave the broker's version out.
  KORVANE_RETURN_IF_ERROR(ItemsTable::becomeLocal(db_, inode, identifier, name));
  const PendingWrite creation{.key = keyOf(inode),
                              .kinds = PendingKinds(pending::kCreate | pending::kContent),
                              .identifier = identifier,
                              .base = {},
                              .fromParent = std::nullopt};
  KORVANE_RETURN_IF_ERROR(PendingTable::write(db_, creation, KindsMerge::kReplace, PendingChange::kLocal));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(inode), AttemptKind::kSave));
  touched.entries.emplace_back(item->parent, item->name);
  touched.entries.emplace_back(item->parent, name);
  touched.inodes.push_back(item->parent);
  touched.inodes.push_back(inode);
  if (name != item->name) {
    touched.names.push_back(NameChange::moved(inode, item->remote.folder, item->parent, item->name, item->parent, name));
  }
  // If the broker has the item in a folder not listed here, it gets no row for now; the conflict
  // copy stays where it was made.
  const std::optional<std::uint64_t> parent = listedFolderLocked(remote.parentIdentifier);
  KORVANE_ASSIGN_OR_RETURN(auto added, upsertLocked(remote, parent));
  touched.merge(std::move(added));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

// Lets an item start over as a new creation with a fresh identifier, so that an answer to
// something sent under the old one no longer matches. Unlike splitConflict it gives no new name
// and brings in no version from the broker.
Status Replica::recreateLocal(std::uint64_t inode, const std::string& identifier) {
  MutexLock lock(db_.mutex());
  if (!standsForLocked(inode, identifier)) return {};
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  const std::string fresh = store::newLocalIdentifier();
  KORVANE_RETURN_IF_ERROR(ItemsTable::becomeLocal(db_, inode, fresh, std::nullopt));
  KORVANE_RETURN_IF_ERROR(PendingTable::restartAsCreation(db_, keyOf(inode), fresh));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(inode), AttemptKind::kSave));
  return transaction.commit();
}

// Gives up an item with its unsent work: the record, the save attempts and the row with everything
// below it. No deletion is recorded, so the broker is not told. The identifier check keeps a late
// call from discarding another item that now uses the inode.
Result<Touched> Replica::forget(std::uint64_t inode, const std::string& identifier) {
  MutexLock lock(db_.mutex());
  if (!standsForLocked(inode, identifier)) return Touched{};
  Transaction transaction(db_);
  KORVANE_RETURN_IF_ERROR(transaction.began());
  KORVANE_RETURN_IF_ERROR(PendingTable::remove(db_, keyOf(inode)));
  KORVANE_RETURN_IF_ERROR(AttemptsTable::drop(db_, keyOf(inode), AttemptKind::kSave));
  KORVANE_ASSIGN_OR_RETURN(auto touched, ItemsTable::removeSubtree(db_, inode));
  KORVANE_RETURN_IF_ERROR(transaction.commit());
  return touched;
}

}  // namespace korvane::daemon
