/*
 * Keeps a tree of records in memory and answers extension calls from it, so that a test can drive
 * both sides of a synchronization. Lookups, fetches, creations, modifications and deletions are
 * each split into work on the records and an answer to the caller. begin() counts the call and
 * holds it or passes it to perform(), which applies the faults a test has queued and runs the work
 * under the lock. Answers run after the lock is released. The functions for another side's changes
 * act on the same records directly, past the counting, holding and faults.
 */
#include "fake_extension.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "korvane/identifiers.h"

namespace korvane::daemon::testing {

namespace {

Error noSuchItem() { return Error::fileProvider(fp::kNoSuchItem); }
// Refuses a stale version, a taken name, and a move of an item that is gone; in the other cases a
// missing item or container gives noSuchItem().
Error cannotSynchronize() { return Error::fileProvider(fp::kCannotSynchronize); }

// Holds its own copy of the record, so an item already handed out keeps its name, size and version
// when the fake's records change later.
class FakeItem final : public Item {
 public:
  explicit FakeItem(FakeExtension::Record record) : record_(std::move(record)) {}
  ItemIdentifier itemIdentifier() const override { return ItemIdentifier{record_.identifier}; }
  ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier{record_.parent}; }
  std::string filename() const override { return record_.name; }
  std::optional<std::string> contentType() const override {
    // createLocked() tells folders from files by this same folder type, so an item described here
    // is recognized as the same kind when it comes back as a template.
    return std::string(record_.folder ? kFolderType : kDataType);
  }
  std::optional<std::int64_t> documentSize() const override { return std::ssize(record_.bytes); }
  std::optional<ItemVersion> itemVersion() const override { return record_.version; }
  std::uint64_t capabilities() const override {
    return capability::kAllowsReading | capability::kAllowsWriting | capability::kAllowsReparenting |
           capability::kAllowsRenaming | capability::kAllowsDeleting;
  }

 private:
  FakeExtension::Record record_;
};

// One page: the container's children as they are when it is asked.
class ListingEnumerator final : public Enumerator {
 public:
  explicit ListingEnumerator(std::vector<ItemPtr> items) : items_(std::move(items)) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
    // The requested page is ignored: the items were fixed at construction, and another enumeration
    // delivers the same ones again.
    observer->didEnumerateItems(items_);
    observer->finishEnumeratingUpToPage(std::nullopt);
  }

 private:
  std::vector<ItemPtr> items_;
};

// Gives nullopt only when the file cannot be opened. For an empty file the insertion sets failbit
// on the string stream, but str() still yields an empty string, so empty contents stay distinct
// from unreadable ones.
std::optional<std::string> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

FakeExtension::FakeExtension(std::filesystem::path scratch) : scratch_(std::move(scratch)) {
  std::filesystem::create_directories(scratch_);
  MutexLock lock(mutex_);
  // The root is its own parent, which is why searches by parent must leave it out. Its versions
  // cannot equal one from nextVersion(), as those are "v" and a number.
  items_[root()] = Record{.identifier = root(), .parent = root(), .name = "", .folder = true, .bytes = {},
                          .version = {"root", "root"}};
}

FakeExtension::~FakeExtension() {
  std::map<Call, std::vector<Held>> held;
  {
    MutexLock lock(mutex_);
    // Taken out under the lock and cancelled outside it, because cancelling runs the caller's
    // completion, which may call back into the fake. For a call cancelled earlier this does
    // nothing.
    held.swap(held_);
  }
  for (auto& [call, each] : held) {
    for (auto& one : each) one.cancel();
  }
}

const std::string& FakeExtension::root() { return kRootContainerItemIdentifier.value; }

// --- the broker's side ---

std::string FakeExtension::add(const std::string& parent, const std::string& name, const std::string& bytes,
                               bool folder) {
  // Neither the parent nor the name is checked here, unlike in createLocked(), so a test can set
  // up two children of the same name.
  MutexLock lock(mutex_);
  std::string identifier("item-");
  identifier += std::to_string(++identifiers_);
  // The two versions are drawn in order from the shared counter: the first item of a new fake is
  // item-1 with v1 and v2, and a save() right after gives it content version v3.
  items_[identifier] = Record{.identifier = identifier, .parent = parent, .name = name, .folder = folder,
                              .bytes = bytes, .version = {nextVersion(), nextVersion()}};
  return identifier;
}

bool FakeExtension::save(const std::string& identifier, const std::string& bytes) {
  MutexLock lock(mutex_);
  auto it = items_.find(identifier);
  if (it == items_.end()) return false;
  it->second.bytes = bytes;
  // Only the content version moves on, so a rename based on the older state is still accepted,
  // while a save, a deletion or a fetch naming the old content version is refused.
  it->second.version.contentVersion = nextVersion();
  return true;
}

bool FakeExtension::remove(const std::string& identifier) {
  MutexLock lock(mutex_);
  if (!items_.contains(identifier)) return false;
  removeLocked(identifier);
  return true;
}

std::optional<FakeExtension::Record> FakeExtension::record(const std::string& identifier) const {
  MutexLock lock(mutex_);
  auto it = items_.find(identifier);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// With several matches the first by identifier wins, in string order.
std::optional<FakeExtension::Record> FakeExtension::find(const std::string& parent, const std::string& name) const {
  MutexLock lock(mutex_);
  for (const auto& [identifier, each] : items_) {
    if (identifier != root() && each.parent == parent && each.name == name) return each;
  }
  return std::nullopt;
}

// The order is that of the map's keys, compared as strings: item-10 comes before item-2, so it is
// not the order of creation.
std::vector<FakeExtension::Record> FakeExtension::children(const std::string& parent) const {
  MutexLock lock(mutex_);
  std::vector<Record> out;
  for (const auto& [identifier, each] : items_) {
    if (identifier != root() && each.parent == parent) out.push_back(each);
  }
  return out;
}

RemoteItem FakeExtension::remoteItem(const std::string& identifier) const {
  auto found = record(identifier);
  return found ? RemoteItem::from(*itemOf(*found)) : RemoteItem{};
}

// --- what the test makes of the calls ---

int FakeExtension::calls(Call call) const {
  MutexLock lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

void FakeExtension::hold(Call call, bool hold) {
  std::vector<Held> released;
  {
    MutexLock lock(mutex_);
    holding_[call] = hold;
    // Swapped out so that the calls run without the lock, which perform() takes itself. They run
    // in the order they were made, including those cancelled meanwhile, whose work is still done.
    if (!hold) released.swap(held_[call]);
  }
  for (auto& each : released) each.run();
}

// A cancelled call stays in the list until its kind is released, so it is still counted here.
int FakeExtension::held(Call call) const {
  MutexLock lock(mutex_);
  auto it = held_.find(call);
  return it == held_.end() ? 0 : static_cast<int>(it->second.size());
}

void FakeExtension::failNext(Call call, Error error, int times) {
  MutexLock lock(mutex_);
  // Repeated requests queue up behind one another, and perform() uses one entry per call. A count
  // of zero or less adds none.
  for (int i = 0; i < times; ++i) faults_[call].fail.push_back(error);
}

void FakeExtension::loseNext(Call call, Error error, int times) {
  MutexLock lock(mutex_);
  for (int i = 0; i < times; ++i) faults_[call].lose.push_back(error);
}

// --- the calls ---

std::shared_ptr<Progress> FakeExtension::begin(Call call, Work work, Answer answer) {
  auto progress = std::make_shared<Progress>(1);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto finish = [answered, answer = std::move(answer), progress](const Result<Record>& result) {
    // exchange() sets the flag and returns its old value in one step, so of two threads finishing
    // at once only one gets past this line.
    if (answered->exchange(true)) return;
    progress->setCompletedUnitCount(1);
    answer(result);
  };
  // Released after a cancel, a held call still reaches the broker: only its answer is gone.
  Held held{.run = [this, call, work = std::move(work), finish] { finish(perform(call, work)); },
            .cancel = [finish] { finish(fail(Error::userCancelled())); }};
  bool holding = false;
  {
    MutexLock lock(mutex_);
    // Counting and the choice to hold share one lock with hold(), so a call cannot slip into the
    // list just after a release has emptied it and be left waiting.
    ++calls_[call];
    holding = holding_[call];
    if (holding) held_[call].push_back(held);
  }
  if (!holding) {
    // Run outside the lock: perform() takes it, and the answer runs the caller's completion.
    held.run();
    return progress;
  }
  progress->setCancellationHandler(held.cancel);
  return progress;
}

// Faults are used up when a call is carried out, not when it is made, so a held call meets the
// faults queued at its release. Failures go before losses: with one of each queued, the first call
// changes nothing and the second is done but answered with the error.
Result<FakeExtension::Record> FakeExtension::perform(Call call, const Work& work) {
  MutexLock lock(mutex_);
  auto& faults = faults_[call];
  if (!faults.fail.empty()) {
    Error error = faults.fail.front();
    faults.fail.pop_front();
    return fail(std::move(error));
  }
  auto result = work();
  // The queued error also replaces a refusal by the work itself, so a lost answer does not tell
  // the caller whether anything was changed.
  if (!faults.lose.empty()) {
    Error error = faults.lose.front();
    faults.lose.pop_front();
    return fail(std::move(error));
  }
  return result;
}

ItemPtr FakeExtension::itemOf(const Record& record) const { return std::make_shared<FakeItem>(record); }

// One counter serves all items and both kinds of version, so a version string is not given out
// twice, and comparing for equality is enough to notice a change.
std::string FakeExtension::nextVersion() {
  // Appended rather than "v" + ...: GCC 12 warns falsely (-Wrestrict) about the latter.
  std::string version("v");
  version += std::to_string(++versions_);
  return version;
}

// Names are compared exactly, so "A.txt" and "a.txt" can stand side by side in one folder.
bool FakeExtension::nameTakenLocked(const std::string& parent, const std::string& name,
                                    const std::string& except) const {
  for (const auto& [identifier, each] : items_) {
    if (identifier != except && identifier != root() && each.parent == parent && each.name == name) return true;
  }
  return false;
}

void FakeExtension::removeLocked(const std::string& identifier) {
  // The children's identifiers are copied first, because the recursion erases from items_ and
  // would invalidate an iterator still walking it.
  std::vector<std::string> below;
  for (const auto& [each, record] : items_) {
    if (each != identifier && record.parent == identifier) below.push_back(each);
  }
  for (const auto& each : below) removeLocked(each);
  items_.erase(identifier);
}

Result<FakeExtension::Record> FakeExtension::createLocked(const Item& item, const std::optional<std::string>& bytes) {
  const std::string parent = item.parentItemIdentifier().value;
  const std::string name = item.filename();
  const bool folder = item.contentType() == std::string(kFolderType);
  auto container = items_.find(parent);
  if (container == items_.end() || !container->second.folder) return fail(noSuchItem());
  // The same request again (same place, name and bytes) is answered as before.
  const std::string key = "create\n" + parent + "\n" + name + "\n" + (folder ? "folder" : bytes.value_or(""));
  // This comes before the name check, since the item made the first time would otherwise make its
  // own repeat fail as a taken name. The item is returned as it is now, and if it has been removed
  // since, the request is carried out anew.
  if (auto seen = requests_.find(key); seen != requests_.end()) {
    if (auto made = items_.find(seen->second); made != items_.end()) return made->second;
  }
  if (nameTakenLocked(parent, name, {})) return fail(cannotSynchronize());
  std::string identifier("item-");
  identifier += std::to_string(++identifiers_);
  Record made{.identifier = identifier, .parent = parent, .name = name, .folder = folder,
              .bytes = folder ? std::string() : bytes.value_or(""), .version = {nextVersion(), nextVersion()}};
  items_[identifier] = made;
  requests_[key] = identifier;
  return made;
}

Result<FakeExtension::Record> FakeExtension::modifyLocked(const Item& item, const ItemVersion& base, ItemFields fields,
                                                          const std::optional<std::string>& bytes) {
  const std::string identifier = item.itemIdentifier().value;
  auto it = items_.find(identifier);
  // Any change of name or parent counts as a move. The template's name and parent are ignored when
  // neither field is flagged, so a plain save does not undo a rename made elsewhere.
  const bool moves = (fields & (field::kFilename | field::kParentItemIdentifier)) != 0;
  const std::string parent = item.parentItemIdentifier().value;
  const std::string name = item.filename();
  if (moves) {
    if (it == items_.end()) return fail(cannotSynchronize());
    // Against an older metadata version a move would undo a rename or move made there since.
    if (base.metadataVersion != it->second.version.metadataVersion &&
        (name != it->second.name || parent != it->second.parent)) {
      return fail(cannotSynchronize());
    }
  }
  if ((fields & field::kContents) != 0) {
    if (!bytes) return fail(Error::cocoa(cocoa::kFileReadNoSuchFile));
    if (it == items_.end()) return fail(noSuchItem());
    // The base version is part of the key. Say a save of "a" on v1 makes v3: the same request
    // again still names v1, which the check below would refuse, but its key is found and the item
    // is returned as it stands. Other bytes on v1 have a new key and are refused.
    const std::string key = "save\n" + identifier + "\n" + base.contentVersion + "\n" + *bytes;
    if (!requests_.contains(key)) {
      if (base.contentVersion != it->second.version.contentVersion) return fail(cannotSynchronize());
      it->second.bytes = *bytes;
      it->second.version.contentVersion = nextVersion();
      requests_[key] = identifier;
    }
  } else if (it == items_.end()) {
    return fail(noSuchItem());
  }
  // A move to the place the item already has ends here without a new metadata version, so
  // repeating a finished move succeeds even with the old base version.
  if (!moves || (parent == it->second.parent && name == it->second.name)) return it->second;
  auto container = items_.find(parent);
  if (container == items_.end() || !container->second.folder) return fail(noSuchItem());
  if (nameTakenLocked(parent, name, identifier)) return fail(cannotSynchronize());
  it->second.parent = parent;
  it->second.name = name;
  it->second.version.metadataVersion = nextVersion();
  return it->second;
}

std::shared_ptr<Progress> FakeExtension::itemForIdentifier(const ItemIdentifier& identifier,
                                                           ItemCompletion completion) {
  return begin(
      Call::kLookup,
      [this, identifier]() -> Result<Record> {
        mutex_.assertHeld();  // run by perform(), under the lock
        auto it = items_.find(identifier.value);
        if (it == items_.end()) return fail(noSuchItem());
        return it->second;
      },
      [this, completion](const Result<Record>& result) {
        if (!result) return completion(nullptr, result.error());
        completion(itemOf(*result), std::nullopt);
      });
}

std::shared_ptr<Progress> FakeExtension::fetchContents(const ItemIdentifier& identifier,
                                                       std::optional<ItemVersion> requestedVersion,
                                                       FetchCompletion completion) {
  return begin(
      Call::kFetch,
      [this, identifier, requestedVersion]() -> Result<Record> {
        mutex_.assertHeld();  // run by perform(), under the lock
        auto it = items_.find(identifier.value);
        if (it == items_.end()) return fail(noSuchItem());
        // Only the content version counts, so a rename does not refuse the fetch. Without a
        // requested version the current bytes are given.
        if (requestedVersion && requestedVersion->contentVersion != it->second.version.contentVersion) {
          return fail(cannotSynchronize());
        }
        ++fetches_;
        return it->second;
      },
      [this, completion](const Result<Record>& result) {
        if (!result) return completion(std::nullopt, nullptr, result.error());
        std::int64_t number = 0;
        {
          MutexLock lock(mutex_);
          number = fetches_;
        }
        const auto path = scratch_ / ("fetched-" + std::to_string(number) + "-" + result->version.contentVersion);
        // The bytes come from the record copied under the lock, so they match the version in the
        // file name, as in fetched-1-v3, even if a save came in between. The temporary stream is
        // closed at the end of this statement, before the completion gets the path.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << result->bytes;
        completion(path, itemOf(*result), std::nullopt);
      });
}

std::shared_ptr<Progress> FakeExtension::createItem(ItemPtr itemTemplate, ItemFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    WriteCompletion completion) {
  // The extension reads the file as its request starts.
  std::optional<std::string> bytes = contents ? readAll(*contents) : std::nullopt;
  // Kept for the work to report, so that an unreadable file still counts as a call, can be held
  // and gives way to a queued failure, and is not taken for an empty one.
  const bool unreadable = contents && !bytes;
  return begin(
      Call::kCreate,
      [this, itemTemplate, bytes, unreadable]() -> Result<Record> {
        mutex_.assertHeld();  // run by perform(), under the lock
        if (unreadable) return fail(Error::cocoa(cocoa::kFileReadNoSuchFile));
        return createLocked(*itemTemplate, bytes);
      },
      [this, completion](const Result<Record>& result) {
        if (!result) return completion(nullptr, 0, false, result.error());
        completion(itemOf(*result), 0, false, std::nullopt);
      });
}

std::shared_ptr<Progress> FakeExtension::modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    WriteCompletion completion) {
  std::optional<std::string> bytes;
  // Read now, so changes to the file while the call is held have no effect. Missing and unreadable
  // contents both leave this empty, which modifyLocked() answers with a file error if contents
  // were flagged.
  if ((changedFields & field::kContents) != 0 && contents) bytes = readAll(*contents);
  return begin(
      Call::kModify,
      [this, item, baseVersion, changedFields, bytes]() -> Result<Record> {
        mutex_.assertHeld();  // run by perform(), under the lock
        return modifyLocked(*item, baseVersion, changedFields, bytes);
      },
      [this, completion](const Result<Record>& result) {
        if (!result) return completion(nullptr, 0, false, result.error());
        completion(itemOf(*result), 0, false, std::nullopt);
      });
}

std::shared_ptr<Progress> FakeExtension::deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                                    DeleteCompletion completion) {
  return begin(
      Call::kDelete,
      [this, identifier, baseVersion]() -> Result<Record> {
        mutex_.assertHeld();  // run by perform(), under the lock
        auto it = items_.find(identifier.value);
        if (it == items_.end()) return fail(noSuchItem());
        // A newer version there than the one deleted here is not deleted.
        if (baseVersion.contentVersion != it->second.version.contentVersion) return fail(cannotSynchronize());
        // Copied because the removal below destroys the record. A folder takes everything below it
        // along, whatever versions those items have.
        Record gone = it->second;
        removeLocked(identifier.value);
        return gone;
      },
      [completion](const Result<Record>& result) {
        // No record of finished deletions is kept, so repeating one whose answer was lost gets
        // noSuchItem().
        completion(result ? std::nullopt : std::optional<Error>(result.error()));
      });
}

// Does not go through begin(), so listings are not counted, held or failed. An unknown container
// gives an empty listing, not an error.
Result<std::shared_ptr<Enumerator>> FakeExtension::enumeratorForContainer(const ItemIdentifier& container) {
  std::vector<ItemPtr> items;
  for (const auto& each : children(container.value)) items.push_back(itemOf(each));
  return std::shared_ptr<Enumerator>(std::make_shared<ListingEnumerator>(std::move(items)));
}

}  // namespace korvane::daemon::testing
