/*
 * Keeps a tree of files and folders in a SQLite catalog, with file bytes stored apart under their
 * SHA-256, and feeds clients a numbered log of changes. A write takes the mutex, checks its
 * preconditions, publishes new content, then changes the item rows, the log and the remembered
 * answers in one transaction; content that fell out of use is removed only after the commit.
 * Methods ending in _locked expect the caller to hold the mutex, and they share the sticky error
 * of the one database connection. Log numbers also serve as revisions and as the positions in
 * anchors.
 */
#include "store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "anchor.h"
#include "private_files.h"
#include "sha256.h"

namespace korvane::broker {
namespace {

constexpr std::string_view kRoot = "root";
constexpr std::string_view kTrash = "trash";
// As the container in changes() this lifts the folder filter, so changes from the whole tree are
// returned.
constexpr std::string_view kWorkingSet = "workingSet";
// The root and the trash hang under this parent in the catalog, so that no listing shows them.
constexpr std::string_view kNoParent = "";

// AUTOINCREMENT never reuses a number, even after rows are deleted. Anchors rely on that for seq,
// and the paging cursor of a full listing relies on it for pos. UNIQUE(parent, name) backs the
// name checks made before a create or move.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS items(
  pos INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  revision TEXT NOT NULL,
  metadata_revision TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  UNIQUE(parent, name));
CREATE INDEX IF NOT EXISTS items_sha256 ON items(sha256);
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id TEXT NOT NULL,
  old_parent TEXT,
  new_parent TEXT);
CREATE TABLE IF NOT EXISTS requests(
  request_id TEXT PRIMARY KEY,
  operation TEXT NOT NULL,
  answer TEXT NOT NULL,
  seq INTEGER NOT NULL);
)sql";

// item_from_row reads these columns by position, so the order here and the indexes there must
// change together. A query may append columns of its own after them, as changes() does with pos at
// index 8.
constexpr const char* kItemColumns =
    "id, parent, name, kind, size, revision, metadata_revision, sha256";

// Folder rows carry this hash too, although they own no content. Queries that look for content in
// use therefore filter on kind = 'file'.
const std::string kEmptySha256 = sha256_hex("");

Failure fail(int status, std::string message) { return Failure{status, std::move(message)}; }

// Returns two hex digits per byte: 8 bytes give 16 characters, and the byte 0xa7 becomes "a7".
// Without random bytes the process aborts, since item ids and the epoch must not repeat.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const auto b : raw) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  return hex;
}

Item item_from_row(const Statement& row) {
  Item item;
  item.id = row.text(0);
  item.parent = row.text(1);
  // The internal parent of the two fixed folders is not shown to clients; they see the root
  // instead. As a result the root names itself as its parent, so a walk up the tree has to stop at
  // the root by id.
  if (item.parent == kNoParent) item.parent = std::string(kRoot);
  item.name = row.text(2);
  item.kind = row.text(3);
  item.size = row.integer(4);
  item.revision = row.text(5);
  item.metadata_revision = row.text(6);
  item.sha256 = row.text(7);
  // The root and the trash accept new children but can be neither moved nor deleted; move() and
  // remove() enforce these flags.
  const bool fixed = item.id == kRoot || item.id == kTrash;
  item.writable = true;
  item.deletable = !fixed;
  item.movable = !fixed;
  return item;
}

// Decodes each sequence and checks the resulting code point, not just the bit patterns. The bytes
// C3 A9 give 3 from the lead byte, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
// accepted for two bytes.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      point = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      point = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      point = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the text. A three-byte lead
    // at index 0 of a two-byte text gives 0 + 2 >= 2 and is refused before anything is read past
    // the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3fu);
    }
    // Smallest code point that needs each number of continuation bytes. It refuses overlong forms:
    // C0 AF decodes to 0x2F, a slash, which is below 0x80 for a two-byte sequence. Surrogates and
    // values above 0x10FFFF are refused as well.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool valid_name(std::string_view name) {
  // The limit of 255 counts bytes, not characters, so a name in a non-Latin script reaches it with
  // fewer characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return valid_utf8(name);
}

// Builds the text that identifies a write in the requests table. answered_locked() compares it in
// full and recognises creations by the "create\n" prefix, so a new format would make stored
// requests look like different writes. Creating the file a.txt in root gives the lines create,
// root, a.txt and 0.
std::string Store::create_operation(std::string_view parent, std::string_view name, bool folder) {
  return "create\n" + std::string(parent) + "\n" + std::string(name) + (folder ? "\n1" : "\n0");
}

// The base is part of the text, so a request id reused for the same item with another base is
// answered with 409 and not taken for a repeat.
std::string Store::save_operation(std::string_view id, std::string_view base) {
  return "save\n" + std::string(id) + "\n" + std::string(base);
}

Store::Store(Database db, ContentFiles files, int lock_fd, std::int64_t change_log_limit)
    : db_(std::move(db)),
      files_(std::move(files)),
      lock_fd_(lock_fd),
      change_log_limit_(change_log_limit) {}

Store::~Store() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Prepares the folder, takes the lock and only then touches content or catalog, because garbage
// collection would delete files that another running broker had just published. Until the Store is
// constructed each failure path must close lock_fd by hand; from then on the destructor does it.
std::expected<std::unique_ptr<Store>, std::string> Store::open(
    const std::filesystem::path& folder, std::int64_t change_log_limit) {
  // The store holds the account's files and catalog: only its owner may read them.
  if (auto made = make_private_folder(folder); !made) {
    return std::unexpected("cannot create store " + folder.string() + ": " + made.error());
  }
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    return std::unexpected("cannot use store " + folder.string() + ": " + std::strerror(errno));
  }
  const auto lock_path = folder / "lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    return std::unexpected("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  // The mode given to open() applies only when the file is created, so a lock file that already
  // exists is tightened here.
  if (::fchmod(lock_fd, 0600) != 0) {
    // The reason is saved first because close() may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(lock_fd);
    return std::unexpected("cannot make " + lock_path.string() + " private: " + reason);
  }
  // LOCK_NB makes a second broker fail at once instead of waiting. The lock lasts as long as the
  // descriptor stays open, which is why the Store keeps it.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return std::unexpected("store " + folder.string() + " is in use by another broker");
  }
  auto files = ContentFiles::open(folder);
  if (!files) {
    ::close(lock_fd);
    return std::unexpected(files.error());
  }
  // SQLite gives the WAL and shared-memory files the catalog's own mode.
  const auto catalog = folder / "catalog.sqlite";
  // Runs before SQLite opens the catalog, so the permissions of the catalog and its side files are
  // settled before anything is read or written.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    auto made = make_private_file(catalog.string() + suffix, *suffix != '\0');
    if (!made) {
      ::close(lock_fd);
      return std::unexpected("cannot use catalog in " + folder.string() + ": " + made.error());
    }
  }
  auto db = Database::open(catalog);
  if (!db) {
    ::close(lock_fd);
    return std::unexpected("cannot open catalog in " + folder.string() + ": " + db.error());
  }
  std::unique_ptr<Store> store(
      new Store(std::move(*db), std::move(*files), lock_fd, std::max<std::int64_t>(change_log_limit, 1)));
  if (auto ok = store->initialise(); !ok) {
    return std::unexpected("cannot use catalog in " + folder.string() + ": " + ok.error());
  }
  store->collect_garbage();
  return store;
}

// Creates what is missing and leaves existing rows alone, so it runs on each open. Tables, fixed
// folders and meta rows go into one transaction, and a failure part way leaves no half-built
// catalog.
std::expected<void, std::string> Store::initialise() {
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=FULL");
  db_.exec("BEGIN IMMEDIATE");
  db_.exec(kSchema);
  const char* insert_fixed =
      "INSERT OR IGNORE INTO items(id, parent, name, kind, size, revision, metadata_revision, "
      "sha256) VALUES (?1, ?2, ?3, 'folder', 0, 'r0', 'm0', ?4)";
  db_.prepare(insert_fixed).bind(1, kRoot).bind(2, kNoParent).bind(3, "Drive").bind(4, kEmptySha256).run();
  db_.prepare(insert_fixed).bind(1, kTrash).bind(2, kNoParent).bind(3, "Trash").bind(4, kEmptySha256).run();
  // The epoch is drawn once per catalog and kept afterwards, since OR IGNORE leaves an existing
  // row as it is. If the catalog is replaced by a new one, old anchors carry another epoch and
  // changes() answers 410.
  db_.prepare("INSERT OR IGNORE INTO meta(key, value) VALUES ('epoch', ?1)").bind(1, random_hex(8)).run();
  db_.prepare("INSERT OR IGNORE INTO meta(key, value) VALUES ('floor', '0')").run();
  if (db_.error()) {
    auto message = *db_.error();
    // The error is cleared before ROLLBACK so that the rollback starts fresh, and again afterwards
    // because ROLLBACK itself fails when BEGIN never took effect.
    db_.clear_error();
    db_.exec("ROLLBACK");
    db_.clear_error();
    return std::unexpected(message);
  }
  db_.exec("COMMIT");
  if (db_.error()) {
    auto message = *db_.error();
    db_.clear_error();
    return std::unexpected(message);
  }
  return {};
}

// A crash can leave temporary files and content that no committed item refers to.
void Store::collect_garbage() {
  std::lock_guard lock(mutex_);
  files_.clear_temporaries();
  std::map<std::string, std::int64_t> referenced;  // hash -> size
  // Several items can share one content file, so the rows are grouped by hash and each file is
  // examined once.
  auto rows = db_.prepare("SELECT sha256, MAX(size) FROM items WHERE kind = 'file' GROUP BY sha256");
  while (rows.step()) referenced.emplace(rows.text(0), rows.integer(1));
  for (auto& name : files_.stored()) {
    if (!referenced.contains(name)) files_.remove(name);
  }
  // Every referenced content file must be a regular file of its item's size.
  damaged_content_.clear();
  // Only presence, type and size are compared here; the bytes are not hashed again. A mismatch
  // does not stop the store from opening, but healthy() returns false while the hash stays in the
  // set.
  for (const auto& [sha, size] : referenced) {
    struct stat info {};
    if (::stat(files_.path_of(sha).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != size) {
      damaged_content_.insert(sha);
    }
  }
  db_.clear_error();
}

Store::Head Store::head_locked() {
  Head head;
  auto meta = db_.prepare("SELECT key, value FROM meta WHERE key IN ('epoch', 'floor')");
  while (meta.step()) {
    if (meta.text(0) == "epoch") {
      head.epoch = meta.text(1);
    } else {
      // The query returns only the keys epoch and floor, so this branch is the floor. Text that
      // does not parse counts as 0.
      head.floor = parse_count(meta.text(1)).value_or(0);
    }
  }
  // sqlite_sequence remembers the highest number ever assigned, so the head does not fall back
  // when old changes are trimmed. It has no row for the table before the first change, which gives
  // head 0.
  auto seq = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'changes'");
  head.head = seq.step() ? seq.integer(0) : 0;
  return head;
}

std::optional<Item> Store::item_locked(std::string_view id) {
  auto row = db_.prepare((std::string("SELECT ") + kItemColumns + " FROM items WHERE id = ?1").c_str());
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return item_from_row(row);
}

// Tells a missing id (404) from an id that names a file (400); list() folds both into 404.
std::expected<Item, Failure> Store::folder_locked(std::string_view id) {
  auto folder = item_locked(id);
  if (!folder) return std::unexpected(fail(404, "no such folder"));
  if (folder->kind != "folder") return std::unexpected(fail(400, "not a folder"));
  return *folder;
}

std::expected<Item, Failure> Store::item(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = item_locked(id);
  if (db_.error()) {
    db_.clear_error();
    return std::unexpected(fail(500, "catalog error"));
  }
  if (!found) return std::unexpected(fail(404, "no such item"));
  return *found;
}

std::expected<Page, Failure> Store::list(std::string_view container, std::int64_t offset,
                                         std::int64_t limit) {
  std::lock_guard lock(mutex_);
  if (auto folder = folder_locked(container); !folder) {
    return std::unexpected(folder.error().status == 400 ? fail(404, "no such folder")
                                                        : folder.error());
  }
  // One row more than the limit is requested to learn whether another page follows. With offset
  // 100 and limit 50 the query asks for 51 rows; if all 51 arrive, the last is dropped and
  // next_offset becomes 150. Names are unique within a folder, so the order has no ties.
  auto rows = db_.prepare((std::string("SELECT ") + kItemColumns +
                           " FROM items WHERE parent = ?1 ORDER BY name LIMIT ?2 OFFSET ?3")
                              .c_str());
  rows.bind(1, container).bind(2, limit + 1).bind(3, offset);
  Page page;
  while (rows.step()) page.items.push_back(item_from_row(rows));
  if (db_.error()) {
    db_.clear_error();
    return std::unexpected(fail(500, "catalog error"));
  }
  if (static_cast<std::int64_t>(page.items.size()) > limit) {
    page.items.pop_back();
    page.next_offset = offset + limit;
  }
  return page;
}

// Serves two modes through one anchor type: include_all pages through the items themselves, the
// other mode reads the change log after the anchor. Both return an anchor for the next call, and
// more_coming says whether that call should follow at once.
std::expected<Changes, Failure> Store::changes(std::string_view container,
                                               std::string_view anchor_text, bool include_all,
                                               std::int64_t limit) {
  std::lock_guard lock(mutex_);
  const Head head = head_locked();
  Anchor from{head.epoch, 0, std::nullopt};
  if (!anchor_text.empty()) {
    auto parsed = parse_anchor(anchor_text);
    if (!parsed || parsed->epoch != head.epoch) {
      return std::unexpected(fail(410, "anchor not recognised"));
    }
    from = *parsed;
  } else if (include_all) {
    // A new full listing is pinned to the current head. Without include_all an absent anchor means
    // position 0, which is accepted only while nothing has been trimmed.
    from.seq = head.head;
  }
  // An anchor equal to the floor is still good, because only changes after it are needed and those
  // are kept. Below the floor some changes are gone, so the client has to start again instead of
  // missing them silently.
  if (from.seq < head.floor || from.seq > head.head) {
    return std::unexpected(fail(410, "anchor expired"));
  }

  Changes changes;
  if (include_all) {
    // The listing is a snapshot at `from.seq`: whatever changes while it is paged through comes
    // again through the change feed from the final anchor.
    auto rows = db_.prepare((std::string("SELECT ") + kItemColumns +
                             ", pos FROM items WHERE pos > ?1 AND parent != ?2 ORDER BY pos "
                             "LIMIT ?3")
                                .c_str());
    // The cursor is the pos of the last item already sent. With limit 2 and items at pos 3, 4 and
    // 5, the first page sends 3 and 4, sees the third row, sets more_coming and returns cursor 4;
    // the next page starts at pos 5.
    rows.bind(1, from.cursor.value_or(0)).bind(2, kNoParent).bind(3, limit + 1);
    std::int64_t last = 0;
    while (rows.step()) {
      if (static_cast<std::int64_t>(changes.updated.size()) == limit) {
        changes.more_coming = true;
        break;
      }
      changes.updated.push_back(item_from_row(rows));
      last = rows.integer(8);
    }
    // The seq stays that of the first page through the whole listing; only the cursor advances.
    // The last page drops the cursor, which leaves a plain anchor for the change feed.
    changes.anchor = format_anchor(
        Anchor{head.epoch, from.seq, changes.more_coming ? std::optional(last) : std::nullopt});
  } else {
    // A change matches when the item left, entered or stayed in the container, so a move is seen
    // from both folders. NULL parents match no container.
    auto rows = db_.prepare(
        "SELECT seq, item_id FROM changes WHERE seq > ?1 AND (?2 = ?3 OR old_parent = ?2 OR "
        "new_parent = ?2) ORDER BY seq LIMIT ?4");
    rows.bind(1, from.seq).bind(2, container).bind(3, kWorkingSet).bind(4, limit + 1);
    std::vector<std::string> ids;
    std::set<std::string> seen;
    std::int64_t taken = 0;
    std::int64_t last = head.head;
    while (rows.step()) {
      // The limit counts log rows, not distinct items. With limit 3 and rows 11 A, 12 B, 13 A, 14
      // C, the loop stops at row 14 with last = 13 and reports A and B once each; the next call
      // resumes after 13.
      if (taken == limit) {
        changes.more_coming = true;
        break;
      }
      ++taken;
      last = rows.integer(0);
      auto id = rows.text(1);
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    for (auto& id : ids) {
      // The log says only that an item changed; its present state comes from the catalog. An item
      // that moved out of the container is thus reported as updated with its new parent, and one
      // that no longer exists as deleted.
      if (auto current = item_locked(id)) {
        changes.updated.push_back(std::move(*current));
      } else {
        changes.deleted.push_back(std::move(id));
      }
    }
    // Once the log is drained the anchor jumps to the head, past changes that belong to other
    // folders. Otherwise a quiet folder's anchor would lag behind and expire as the log is
    // trimmed.
    changes.anchor = format_anchor(Anchor{head.epoch, changes.more_coming ? last : head.head, {}});
  }
  if (db_.error()) {
    db_.clear_error();
    return std::unexpected(fail(500, "catalog error"));
  }
  return changes;
}

std::string Store::current_anchor() {
  std::lock_guard lock(mutex_);
  const Head head = head_locked();
  db_.clear_error();
  return format_anchor(Anchor{head.epoch, head.head, {}});
}

std::expected<ContentRef, Failure> Store::content(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = item_locked(id);
  db_.clear_error();
  if (!found) return std::unexpected(fail(404, "no such item"));
  if (found->kind != "file") return std::unexpected(fail(400, "not a file"));
  return ContentRef{files_.path_of(found->sha256), found->size, found->sha256};
}

// The mark is lifted when the same content is published again by create() or save(), or when the
// last file using it goes.
void Store::content_damaged(const std::string& sha256) {
  std::lock_guard lock(mutex_);
  damaged_content_.insert(sha256);
}

bool Store::healthy() {
  std::lock_guard lock(mutex_);
  auto root = db_.prepare("SELECT COUNT(*) FROM items WHERE id IN ('root', 'trash')");
  // The order matters: the count may be read only after step() has delivered a row.
  const bool ok = root.step() && root.integer(0) == 2 && !db_.error() && damaged_content_.empty();
  db_.clear_error();
  return ok;
}

// Takes no lock itself because healthy() locks the mutex. The state is confirmed only with no scan
// running, no write in flight and a healthy store.
CatalogState Store::catalog() {
  CatalogState state;
  state.scanning = scanning_.load();
  state.confirmed = !state.scanning && writes_in_flight_.load() == 0 && healthy();
  return state;
}

// Has three outcomes: an error, an item when the write was already done and its answer should be
// repeated, or an empty optional when the write should go ahead.
std::expected<std::optional<Item>, Failure> Store::answered(std::string_view request_id,
                                                            std::string_view operation) {
  std::lock_guard lock(mutex_);
  return answered_locked(request_id, operation);
}

std::expected<std::optional<Item>, Failure> Store::answered_locked(std::string_view request_id,
                                                                   std::string_view operation) {
  if (request_id.empty()) return std::optional<Item>();
  auto row = db_.prepare("SELECT operation, answer FROM requests WHERE request_id = ?1");
  row.bind(1, request_id);
  if (!row.step()) {
    db_.clear_error();
    return std::optional<Item>();
  }
  // The same id with a different operation is a client mistake, not a repeat, so neither the old
  // answer nor a new write follows.
  if (row.text(0) != operation) {
    return std::unexpected(fail(409, "requestId was used for another write"));
  }
  auto item = item_from_json_text(row.text(1));
  if (!item) return std::unexpected(fail(500, "stored answer unreadable"));
  // The request ids of a client are made from the write's parent, name and bytes, so the same
  // write made again later (a folder removed and made anew under its old name, an empty file
  // touched again) carries the id of the first. Its answer is a repeat's only while the item it
  // names is still there (a creation's: under the same parent and name); otherwise the write is
  // new, and answering it with an item that is gone would lose what the client made.
  auto now = item_locked(item->id);
  db_.clear_error();
  const bool creation = operation.starts_with("create\n");
  if (!now || (creation && (now->parent != item->parent || now->name != item->name))) {
    // The stale row has to go, because request_id is the primary key and remember_answer_locked()
    // uses a plain INSERT. Left in place, it would make the new write fail and roll back.
    db_.prepare("DELETE FROM requests WHERE request_id = ?1").bind(1, request_id).run();
    return std::optional<Item>();
  }
  // Returns the answer as it was stored, not the item's present state, so a repeat gets the same
  // revision as the first reply.
  return std::optional<Item>(std::move(*item));
}

std::expected<void, Failure> Store::check_create_locked(std::string_view parent,
                                                        std::string_view name) {
  if (!valid_name(name)) return std::unexpected(fail(400, "invalid name"));
  auto folder = folder_locked(parent);
  if (!folder) return std::unexpected(folder.error());
  auto taken = db_.prepare("SELECT 1 FROM items WHERE parent = ?1 AND name = ?2");
  taken.bind(1, parent).bind(2, name);
  if (taken.step()) return std::unexpected(fail(409, "name exists in the folder"));
  return {};
}

std::expected<void, Failure> Store::check_save_locked(const Item& item, std::string_view base) {
  if (item.kind != "file") return std::unexpected(fail(400, "not a file"));
  // An empty base skips the comparison and overwrites whatever revision is current.
  if (!base.empty() && base != item.revision) {
    return std::unexpected(fail(412, "base is not the current revision"));
  }
  return {};
}

// The result holds only until the mutex is released, so create() runs the same checks again under
// its own lock. check_save() and save() are paired in the same way.
std::expected<void, Failure> Store::check_create(std::string_view parent, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto ok = check_create_locked(parent, name);
  db_.clear_error();
  return ok;
}

std::expected<void, Failure> Store::check_save(std::string_view id, std::string_view base) {
  std::lock_guard lock(mutex_);
  auto found = item_locked(id);
  db_.clear_error();
  if (!found) return std::unexpected(fail(404, "no such item"));
  return check_save_locked(*found, base);
}

std::int64_t Store::log_change_locked(std::string_view id, std::string_view old_parent,
                                      std::string_view new_parent) {
  auto insert = db_.prepare("INSERT INTO changes(item_id, old_parent, new_parent) VALUES (?1, ?2, ?3)");
  insert.bind(1, id);
  // An empty parent is stored as NULL, which marks the side on which the item did not exist.
  if (old_parent.empty()) insert.bind_null(2); else insert.bind(2, old_parent);
  if (new_parent.empty()) insert.bind_null(3); else insert.bind(3, new_parent);
  insert.run();
  // seq is the table's rowid, so this returns the number just assigned. It must be read before the
  // next INSERT on this connection, which would replace it.
  auto seq = db_.prepare("SELECT last_insert_rowid()");
  return seq.step() ? seq.integer(0) : 0;
}

void Store::remember_answer_locked(std::string_view request_id, std::string_view operation,
                                   const Item& item, std::int64_t seq) {
  if (request_id.empty()) return;
  // Written in the same transaction as the change, so an answer is remembered exactly when its
  // write was committed. The seq ties it to the change for trimming.
  db_.prepare("INSERT INTO requests(request_id, operation, answer, seq) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, request_id)
      .bind(2, operation)
      .bind(3, dump(to_json(item)))
      .bind(4, seq)
      .run();
}

// The log keeps the newest `change_log_limit_` changes; anchors before them answer 410. Answers
// to repeated requests are kept as long as the changes they made.
void Store::trim_log_locked(std::int64_t head) {
  const Head current = head_locked();
  if (head - current.floor <= change_log_limit_) return;
  const std::int64_t floor = head - change_log_limit_;
  db_.prepare("DELETE FROM changes WHERE seq <= ?1").bind(1, floor).run();
  db_.prepare("DELETE FROM requests WHERE seq <= ?1").bind(1, floor).run();
  db_.prepare("UPDATE meta SET value = ?1 WHERE key = 'floor'").bind(1, std::to_string(floor)).run();
}

// Ends a transaction either way. Errors are sticky, so a failure in an earlier statement of the
// write shows up here and leads to ROLLBACK in place of COMMIT; callers need not check after each
// step.
std::expected<void, Failure> Store::commit_locked() {
  if (!db_.error()) db_.exec("COMMIT");
  if (db_.error()) {
    auto message = *db_.error();
    db_.clear_error();
    db_.exec("ROLLBACK");
    db_.clear_error();
    return std::unexpected(fail(500, "catalog error: " + message));
  }
  return {};
}

// Content is shared by hash, so the file goes only when no file item refers to it. If the query
// failed, the content is kept. Call this after the commit: a rollback could otherwise bring back a
// row whose bytes are gone.
void Store::forget_content_if_unused_locked(const std::string& sha256) {
  auto used = db_.prepare("SELECT 1 FROM items WHERE sha256 = ?1 AND kind = 'file' LIMIT 1");
  used.bind(1, sha256);
  const bool in_use = used.step();
  if (!in_use && !db_.error()) {
    files_.remove(sha256);
    damaged_content_.erase(sha256);
  }
  db_.clear_error();
}

std::expected<Item, Failure> Store::insert_item_locked(std::string_view parent,
                                                       std::string_view name, bool folder,
                                                       const Upload* content) {
  const std::string id = random_hex(8);
  // The change is logged first because its number names the revisions: seq 42 gives the item r42
  // and m42.
  const std::int64_t seq = log_change_locked(id, "", parent);
  db_.prepare(
         "INSERT INTO items(id, parent, name, kind, size, revision, metadata_revision, sha256) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, id)
      .bind(2, parent)
      .bind(3, name)
      .bind(4, folder ? "folder" : "file")
      .bind(5, content != nullptr ? content->size() : 0)
      .bind(6, std::string("r").append(std::to_string(seq)))
      .bind(7, std::string("m").append(std::to_string(seq)))
      .bind(8, content != nullptr ? content->sha256() : kEmptySha256)
      .run();
  auto item = item_locked(id);
  if (!item || db_.error()) return std::unexpected(fail(500, "catalog error"));
  return *item;
}

// Answers a repeated request from the stored reply before checking anything, since the first
// attempt has already taken the name and the check would wrongly answer 409.
std::expected<Item, Failure> Store::create(std::string_view parent, std::string_view name,
                                           bool folder, Upload* content,
                                           std::string_view request_id) {
  const auto operation = create_operation(parent, name, folder);
  std::lock_guard lock(mutex_);
  if (auto repeat = answered_locked(request_id, operation); !repeat || *repeat) {
    if (!repeat) return std::unexpected(repeat.error());
    return **repeat;
  }
  if (auto ok = check_create_locked(parent, name); !ok) {
    db_.clear_error();
    return std::unexpected(ok.error());
  }
  if (content != nullptr && !folder) {
    // Content is published before the transaction, so a committed row never points to bytes not
    // yet stored. If the process dies in between, the unreferenced file is removed by
    // collect_garbage() at the next open.
    if (auto published = files_.publish(*content, true); !published) {
      return std::unexpected(fail(500, published.error()));
    }
    damaged_content_.erase(content->sha256());
  }
  db_.exec("BEGIN IMMEDIATE");
  auto item = insert_item_locked(parent, name, folder, folder ? nullptr : content);
  if (item) {
    // Recovers the log number from the new revision: "r42" without its first letter parses to 42.
    const std::int64_t seq = parse_count(item->revision.substr(1)).value_or(0);
    remember_answer_locked(request_id, operation, *item, seq);
    trim_log_locked(seq);
  }
  // When the insert failed because of a database error, the reply comes from here, after the
  // rollback, and carries SQLite's message.
  if (auto committed = commit_locked(); !committed) return std::unexpected(committed.error());
  return item;
}

// Replaces a file's bytes under the same id. Only the content revision changes; name, parent and
// metadata revision stay as they are.
std::expected<Item, Failure> Store::save(std::string_view id, std::string_view base,
                                         Upload& content, std::string_view request_id) {
  const auto operation = save_operation(id, base);
  std::lock_guard lock(mutex_);
  if (auto repeat = answered_locked(request_id, operation); !repeat || *repeat) {
    if (!repeat) return std::unexpected(repeat.error());
    return **repeat;
  }
  auto found = item_locked(id);
  db_.clear_error();
  if (!found) return std::unexpected(fail(404, "no such item"));
  if (auto ok = check_save_locked(*found, base); !ok) return std::unexpected(ok.error());
  if (auto published = files_.publish(content, true); !published) {
    return std::unexpected(fail(500, published.error()));
  }
  damaged_content_.erase(content.sha256());
  db_.exec("BEGIN IMMEDIATE");
  // Old and new parent are the same, so the change appears in the feed of the item's folder.
  const std::int64_t seq = log_change_locked(id, found->parent, found->parent);
  db_.prepare("UPDATE items SET size = ?1, sha256 = ?2, revision = ?3 WHERE id = ?4")
      .bind(1, content.size())
      .bind(2, content.sha256())
      .bind(3, std::string("r").append(std::to_string(seq)))
      .bind(4, id)
      .run();
  auto item = item_locked(id);
  if (item) {
    remember_answer_locked(request_id, operation, *item, seq);
    trim_log_locked(seq);
  }
  if (auto committed = commit_locked(); !committed) return std::unexpected(committed.error());
  if (!item) return std::unexpected(fail(500, "catalog error"));
  // The old content is dropped only after the commit and only if the bytes differ. Saving
  // identical bytes leaves old and new under one hash, which is still in use.
  if (found->sha256 != content.sha256()) forget_content_if_unused_locked(found->sha256);
  return *item;
}

// Renames, moves or trashes an item, the last being a move into the trash folder. Children refer
// to a folder by id, so moving a folder changes its own row alone. The metadata revision advances
// while the content revision stays, so a save based on r7 still passes after a rename.
std::expected<Item, Failure> Store::move(std::string_view id, std::string_view parent,
                                         std::string_view name, std::string_view base) {
  std::lock_guard lock(mutex_);
  auto found = item_locked(id);
  db_.clear_error();
  if (!found) return std::unexpected(fail(404, "no such item"));
  if (!found->movable) return std::unexpected(fail(403, "the item cannot be moved"));
  if (!base.empty() && base != found->revision) {
    return std::unexpected(fail(412, "base is not the current revision"));
  }
  if (!valid_name(name)) return std::unexpected(fail(400, "invalid name"));
  auto target = folder_locked(parent);
  if (!target) return std::unexpected(target.error());
  // A move to the present place succeeds without a log entry, so repeating a finished move causes
  // no new change.
  if (found->parent == parent && found->name == name) return *found;
  // A folder must not end up inside itself.
  for (std::string up(parent); up != kRoot && up != kTrash;) {
    if (up == id) return std::unexpected(fail(409, "a folder cannot move into itself"));
    auto above = item_locked(up);
    if (!above) break;
    up = above->parent;
  }
  auto taken = db_.prepare("SELECT 1 FROM items WHERE parent = ?1 AND name = ?2");
  taken.bind(1, parent).bind(2, name);
  if (taken.step()) return std::unexpected(fail(409, "name exists in the folder"));
  db_.exec("BEGIN IMMEDIATE");
  // Logging both parents lets the folder that lost the item and the one that gained it see the
  // change.
  const std::int64_t seq = log_change_locked(id, found->parent, parent);
  db_.prepare("UPDATE items SET parent = ?1, name = ?2, metadata_revision = ?3 WHERE id = ?4")
      .bind(1, parent)
      .bind(2, name)
      .bind(3, std::string("m").append(std::to_string(seq)))
      .bind(4, id)
      .run();
  auto item = item_locked(id);
  trim_log_locked(seq);
  if (auto committed = commit_locked(); !committed) return std::unexpected(committed.error());
  if (!item) return std::unexpected(fail(500, "catalog error"));
  return *item;
}

// Deletes an item for good, together with everything below it. The base is compared only with the
// item itself, not with its descendants.
std::expected<void, Failure> Store::remove(std::string_view id, std::string_view base) {
  std::lock_guard lock(mutex_);
  auto found = item_locked(id);
  db_.clear_error();
  if (!found) return std::unexpected(fail(404, "no such item"));
  if (!found->deletable) return std::unexpected(fail(403, "the item cannot be deleted"));
  if (!base.empty() && base != found->revision) {
    return std::unexpected(fail(412, "base is not the current revision"));
  }
  struct Doomed {
    std::string id, parent, kind, sha256;
  };
  std::vector<Doomed> doomed;
  // The subtree is gathered before the first delete, because the parent links that lead to the
  // descendants vanish with the rows.
  auto rows = db_.prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT items.id FROM items JOIN sub ON "
      "items.parent = sub.id) SELECT items.id, items.parent, items.kind, items.sha256 FROM items "
      "JOIN sub ON items.id = sub.id");
  rows.bind(1, id);
  while (rows.step()) doomed.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3)});
  db_.exec("BEGIN IMMEDIATE");
  std::int64_t seq = 0;
  for (const auto& item : doomed) {
    // Each item gets its own log entry under its own parent, so a client following a subfolder
    // hears of the loss too. Deleting a folder with two files logs three changes, and the last
    // number is used for trimming.
    seq = log_change_locked(item.id, item.parent, "");
    db_.prepare("DELETE FROM items WHERE id = ?1").bind(1, item.id).run();
  }
  trim_log_locked(seq);
  if (auto committed = commit_locked(); !committed) return std::unexpected(committed.error());
  // Files in the subtree may share content, so the hashes are collected in a set and each is
  // checked once. Content still used by an item elsewhere survives the check.
  std::set<std::string> shas;
  for (const auto& item : doomed) {
    if (item.kind == "file") shas.insert(item.sha256);
  }
  for (const auto& sha : shas) forget_content_if_unused_locked(sha);
  return {};
}

}  // namespace korvane::broker
