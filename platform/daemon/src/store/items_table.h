// The items table (rows <-> ReplicaItem), the pins, and the values in `state` (the working set's
// anchor, this boot).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/error.h"
#include "replica.h"
#include "store/replica_db.h"

namespace korvane::daemon::store {

// The identifiers of items created here until the broker gives them its own (see
// isLocalIdentifier).
inline constexpr std::string_view kLocalIdentifierPrefix = "local:";
std::string newLocalIdentifier();

// The capabilities of an item made here: everything, until the broker says otherwise.
inline constexpr std::uint64_t kLocalCapabilities = capability::kAllowsReading | capability::kAllowsWriting |
                                                    capability::kAllowsReparenting | capability::kAllowsRenaming |
                                                    capability::kAllowsDeleting;

class ItemsTable {
 public:
  // The reads that fail with the read's error (see Statement::fetch); nullopt for no such row.
  static Result<std::optional<ReplicaItem>> read(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Result<std::optional<ReplicaItem>> child(ReplicaDb& db, std::uint64_t parent, const std::string& name)
      REQUIRES(db.mutex());
  static Result<std::vector<ReplicaItem>> children(ReplicaDb& db, std::uint64_t parent) REQUIRES(db.mutex());
  // read() where a failed read (logged) is taken for no row.
  static std::optional<ReplicaItem> find(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex()) {
    return read(db, inode).value_or(std::nullopt);
  }
  static std::optional<ReplicaItem> withIdentifier(ReplicaDb& db, const std::string& identifier) REQUIRES(db.mutex());
  // The item and every row below it, by inode.
  static std::vector<ReplicaItem> subtree(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static std::optional<std::uint64_t> inodeAt(ReplicaDb& db, std::uint64_t parent, const std::string& name)
      REQUIRES(db.mutex());
  static Result<std::optional<std::uint64_t>> parentOf(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  // (inode, identifier) of the rows without local work: in `parent`, or everywhere without one.
  static std::vector<std::pair<std::uint64_t, std::string>> rowsWithoutWork(ReplicaDb& db,
                                                                           std::optional<std::uint64_t> parent)
      REQUIRES(db.mutex());
  static Result<std::uint32_t> subfolderCount(ReplicaDb& db, std::uint64_t folder) REQUIRES(db.mutex());
  static std::int64_t count(ReplicaDb& db) REQUIRES(db.mutex());
  static std::int64_t materialisedBytes(ReplicaDb& db) REQUIRES(db.mutex());
  static std::vector<std::pair<std::uint64_t, std::int64_t>> materialisedByUse(ReplicaDb& db) REQUIRES(db.mutex());
  static Result<std::optional<Replica::KeepingFacts>> keepingFacts(ReplicaDb& db, std::uint64_t inode)
      REQUIRES(db.mutex());
  // `shown` in `parent`, or the first of its disambiguated forms that no row but `self` holds.
  static Result<std::string> freeName(ReplicaDb& db, std::uint64_t parent, const std::string& shown,
                                      const std::string& identifier, std::uint64_t self) REQUIRES(db.mutex());

  // --- writes ---
  // The broker's item, new below `parent` under `name`.
  static Status insertRemote(ReplicaDb& db, std::uint64_t parent, const std::string& name, const RemoteItem& remote)
      REQUIRES(db.mutex());
  // The broker's item as it is now, below `parent` under `name`; a changed content drops the
  // materialised version.
  static Status updateRemote(ReplicaDb& db, std::uint64_t inode, std::uint64_t parent, const std::string& name,
                             const RemoteItem& remote, bool contentChanged) REQUIRES(db.mutex());
  // A new item made here (a file empty and materialised, a folder listed); its inode.
  static Result<std::uint64_t> insertLocal(ReplicaDb& db, std::uint64_t parent, const std::string& name,
                                           const std::string& parentIdentifier, const std::string& identifier,
                                           bool folder) REQUIRES(db.mutex());
  // Removes the row and every row below it with their pins; what the kernel must forget.
  static Result<Touched> removeSubtree(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Status remove(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  // Moved here: to `name` in `parent` (whose identifier is `parentIdentifier`).
  static Status moveLocal(ReplicaDb& db, std::uint64_t inode, std::uint64_t parent, const std::string& name,
                          const std::string& parentIdentifier) REQUIRES(db.mutex());
  // The row at `inode` becomes `target` (its identity, place and versions), its bytes the content.
  static Status takeIdentity(ReplicaDb& db, std::uint64_t inode, const ReplicaItem& target) REQUIRES(db.mutex());
  // The row becomes the new local item `identifier` (named `name`, when given); its bytes are all
  // there is of it.
  static Status becomeLocal(ReplicaDb& db, std::uint64_t inode, const std::string& identifier,
                            const std::optional<std::string>& name) REQUIRES(db.mutex());
  // The broker's answer to a send of the row: its identity and versions, shown as `name`; the size
  // with `sized`, the content materialised at the new version with `materialise`.
  // `modifiedNs`, when given, is the time the answered content was given here.
  static Status takeAnswer(ReplicaDb& db, std::uint64_t inode, const RemoteItem& answer, const std::string& name,
                           const std::string& remoteName, bool sized, bool materialise,
                           std::optional<std::int64_t> modifiedNs = std::nullopt) REQUIRES(db.mutex());
  // The broker's hash goes with the content version: `sha256` is that version's, when known.
  static Status setVersions(ReplicaDb& db, std::uint64_t inode, const ItemVersion& version,
                            const std::optional<std::string>& sha256 = std::nullopt) REQUIRES(db.mutex());
  static Status setContentVersion(ReplicaDb& db, std::uint64_t inode, const std::string& version) REQUIRES(db.mutex());
  static Status setMetadataVersion(ReplicaDb& db, std::uint64_t inode, const std::string& version)
      REQUIRES(db.mutex());
  static Status setListed(ReplicaDb& db, std::uint64_t folder) REQUIRES(db.mutex());
  static Status setMaterialised(ReplicaDb& db, std::uint64_t inode, const std::string& version) REQUIRES(db.mutex());
  static Status clearMaterialised(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Status markUsed(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Status setMode(ReplicaDb& db, std::uint64_t inode, std::uint32_t mode) REQUIRES(db.mutex());
  static Status setModified(ReplicaDb& db, std::uint64_t inode, std::int64_t modifiedNs) REQUIRES(db.mutex());

  // --- kept on this device only ---
  static Status setLocalOnly(ReplicaDb& db, std::uint64_t inode, LocalOnly localOnly) REQUIRES(db.mutex());
  // The row becomes the local-only item `identifier`: its bytes (a file's cached copy) are all
  // there is of it.
  static Status keepHere(ReplicaDb& db, std::uint64_t inode, const std::string& identifier, LocalOnly localOnly)
      REQUIRES(db.mutex());
  // The row is to be sent as a new item in its parent (whose identifier it takes).
  static Status sendFromHere(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  // What an item the broker cannot hold is (see ReplicaItem::fileType).
  static Status setSpecial(ReplicaDb& db, std::uint64_t inode, std::uint32_t fileType, const std::string& linkTarget,
                           std::uint64_t rdev) REQUIRES(db.mutex());
  // The modification time of an item without content of its own in the cache (a link, a pipe).
  static Status setChangedNs(ReplicaDb& db, std::uint64_t inode, std::int64_t ns) REQUIRES(db.mutex());
  // Further names of files (hard links): `name` in `parent` is one more name of `inode`.
  static Status addName(ReplicaDb& db, std::uint64_t parent, const std::string& name, std::uint64_t inode)
      REQUIRES(db.mutex());
  // Whether `name` in `parent` is a further name; removes or moves it.
  static bool isFurtherName(ReplicaDb& db, std::uint64_t parent, const std::string& name) REQUIRES(db.mutex());
  static Status removeName(ReplicaDb& db, std::uint64_t parent, const std::string& name) REQUIRES(db.mutex());
  static Status moveName(ReplicaDb& db, std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                         const std::string& newName) REQUIRES(db.mutex());
  // The file's row takes one of its further names as its own (its own name went).
  static Status promoteName(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  // A folder's entries changed here: its modification and change times move.
  static Status touch(ReplicaDb& db, std::uint64_t folder) REQUIRES(db.mutex());
  // The root's row, made with the replica.
  static Status insertRoot(ReplicaDb& db) REQUIRES(db.mutex());
  // The broker's trash: a folder outside the root (parent 0), never listed until asked for; its
  // inode.
  static Result<std::uint64_t> insertTrash(ReplicaDb& db) REQUIRES(db.mutex());

  // --- where items in the trash were (see Replica::trashPlace) ---
  static Result<std::optional<TrashPlace>> trashPlace(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Status setTrashPlace(ReplicaDb& db, std::uint64_t inode, const TrashPlace& place) REQUIRES(db.mutex());
  static Status forgetTrashPlace(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());

  // --- cached content not yet on stable storage ---
  static std::vector<std::pair<std::uint64_t, std::string>> unsyncedMaterialised(ReplicaDb& db) REQUIRES(db.mutex());
  static Status markMaterialisedDurable(ReplicaDb& db, std::uint64_t inode, const std::string& version)
      REQUIRES(db.mutex());
  // Cached content of another boot never synced, of items without bytes to send: no longer the
  // item's content. The inodes.
  static Result<std::vector<std::uint64_t>> forgetUnsyncedMaterialised(ReplicaDb& db) REQUIRES(db.mutex());

  // --- pins ---
  static Status pin(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Status unpinSubtree(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static Result<bool> pinned(ReplicaDb& db, std::uint64_t inode) REQUIRES(db.mutex());
  static std::vector<std::uint64_t> pins(ReplicaDb& db) REQUIRES(db.mutex());
  static std::int64_t pinnedBytes(ReplicaDb& db) REQUIRES(db.mutex());
  static Status dropOrphanedPins(ReplicaDb& db) REQUIRES(db.mutex());

  // --- state ---
  static std::optional<std::string> anchor(ReplicaDb& db) REQUIRES(db.mutex());
  static Status setAnchor(ReplicaDb& db, const std::string& anchor) REQUIRES(db.mutex());
  static Status setBoot(ReplicaDb& db, const std::string& bootId) REQUIRES(db.mutex());
};

}  // namespace korvane::daemon::store
