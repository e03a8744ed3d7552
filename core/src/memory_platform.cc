/*
 * Plays the file provider platform in memory, with folders under one root, so that a caller can
 * script failures, hold calls and look at what was recorded. Most platform calls first pass
 * through enter, which counts them, blocks them while held and hands out a queued failure. They
 * then lock mutex_ and work on domains_. Managers and enumerators keep a reference to the platform
 * and the domain's identifier, and look the domain up when they need its state; the platform must
 * outlive them.
 */
#include "korvane/memory_platform.h"

#include <algorithm>

namespace korvane {

// What is recorded for one domain. It goes away with the domain, so a domain removed and added
// again starts with empty lists and a zero count.
struct MemoryPlatform::DomainState {
  Domain domain;
  std::vector<ItemIdentifier> signals;
  std::vector<Error> resolved;
  std::vector<std::vector<ItemIdentifier>> pending_pages;
  int invalidated_pending = 0;
};

namespace {

// The least an item needs for a pending page: its file name is its identifier, and its parent is
// the root.
class IdentifierItem final : public Item {
 public:
  explicit IdentifierItem(ItemIdentifier identifier) : identifier_(std::move(identifier)) {}
  ItemIdentifier itemIdentifier() const override { return identifier_; }
  ItemIdentifier parentItemIdentifier() const override { return kRootContainerItemIdentifier; }
  std::string filename() const override { return identifier_.value; }

 private:
  ItemIdentifier identifier_;
};

}  // namespace

// The pending set of one domain. Pages are numbered; the token of page n is its decimal number.
class MemoryPlatform::PendingEnumerator final : public Enumerator {
 public:
  PendingEnumerator(MemoryPlatform& platform, std::string domain) : platform_(platform), domain_(std::move(domain)) {}

  // Doesn't pass through enter, so it is neither counted nor held. Nothing is recorded once the
  // domain is gone.
  void invalidate() override {
    std::lock_guard lock(platform_.mutex_);
    if (auto* state = platform_.findLocked(domain_)) ++state->invalidated_pending;
  }

  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    if (auto error = platform_.enter(Call::kPendingEnumeration)) {
      observer->finishEnumeratingWithError(std::move(*error));
      return;
    }
    // An empty token, or one that isn't all digits, means the first page. With two pages, the
    // first call delivers page 0 and the token "1"; the call with "1" delivers page 1 and no
    // token.
    std::size_t index = 0;
    if (!page.empty() && std::ranges::all_of(page, [](char c) { return c >= '0' && c <= '9'; })) {
      index = std::stoul(page);
    }
    // The items are collected under the lock but delivered after it is released, so the observer
    // can call back into the platform. An unknown domain or a page past the end gives an empty
    // list and no next page.
    std::vector<ItemPtr> items;
    bool more = false;
    {
      std::lock_guard lock(platform_.mutex_);
      if (auto* state = platform_.findLocked(domain_); state && index < state->pending_pages.size()) {
        for (const auto& id : state->pending_pages[index]) items.push_back(std::make_shared<IdentifierItem>(id));
        more = index + 1 < state->pending_pages.size();
      }
    }
    observer->didEnumerateItems(std::move(items));
    observer->finishEnumeratingUpToPage(more ? std::optional<Page>(std::to_string(index + 1)) : std::nullopt);
  }

 private:
  MemoryPlatform& platform_;
  std::string domain_;
};

class MemoryPlatform::Manager final : public DomainManager {
 public:
  Manager(MemoryPlatform& platform, std::string domain) : platform_(platform), domain_(std::move(domain)) {}

  // Records each signal in order, repeated ones included, for signalledContainers.
  Status signalEnumerator(const ItemIdentifier& container) override {
    if (auto error = platform_.enter(Call::kSignalEnumerator)) return fail(std::move(*error));
    std::lock_guard lock(platform_.mutex_);
    auto* state = platform_.findLocked(domain_);
    if (state == nullptr) return fail(Error::fileProvider(fp::kNoSuchItem));
    state->signals.push_back(container);
    return {};
  }

  Status signalErrorResolved(const Error& error) override {
    if (auto scripted = platform_.enter(Call::kSignalErrorResolved)) return fail(std::move(*scripted));
    std::lock_guard lock(platform_.mutex_);
    // Reachability is checked before the domain is looked up, so an unreachable extension gives
    // kProviderNotFound even for a domain that doesn't exist.
    if (!platform_.extension_reachable_) return fail(Error::fileProvider(fp::kProviderNotFound));
    auto* state = platform_.findLocked(domain_);
    if (state == nullptr) return fail(Error::fileProvider(fp::kNoSuchItem));
    state->resolved.push_back(error);
    return {};
  }

  // There is nothing to wait for in memory: the call returns at once unless it is held or has a
  // scripted failure.
  Status waitForStabilization() override {
    if (auto error = platform_.enter(Call::kWaitForStabilization)) return fail(std::move(*error));
    return {};
  }

  // Only builds a path: neither the domain nor the item is looked up. Items lie directly under the
  // domain's root, whatever their parent.
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) override {
    if (auto error = platform_.enter(Call::kUserVisibleURL)) return fail(std::move(*error));
    const auto root = platform_.domainRoot(domain_);
    if (item == kRootContainerItemIdentifier) return std::optional(root);
    return std::optional(root / item.value);
  }

  // Creating the enumerator isn't counted; kPendingEnumeration is entered once for each page asked
  // for.
  std::shared_ptr<Enumerator> enumeratorForPendingItems() override {
    return std::make_shared<PendingEnumerator>(platform_, domain_);
  }

  Result<std::filesystem::path> temporaryDirectory() override {
    if (auto error = platform_.enter(Call::kTemporaryDirectory)) return fail(std::move(*error));
    auto folder = platform_.temporaryDirectory(domain_);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(errorFromErrno(ec.value(), FileOperation::kWrite));
    return folder;
  }

 private:
  MemoryPlatform& platform_;
  std::string domain_;
};

MemoryPlatform::MemoryPlatform(std::filesystem::path root) : root_(std::move(root)) {}

MemoryPlatform::~MemoryPlatform() = default;

// Locks mutex_ itself, so callers take the lock only after it returns. An empty result means that
// the call may go on.
std::optional<Error> MemoryPlatform::enter(Call call) {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so callCount includes calls that are still held.
  ++calls_[call];
  if (held_[call]) {
    // Wakes waitUntilHeld, which waits on the same condition variable for this count.
    ++holding_[call];
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_[call]; });
    --holding_[call];
  }
  // The failure is picked after the hold ends, so one queued with failNext while the call was
  // blocked still reaches it. Failures are used up in the order they were queued.
  auto& queue = failures_[call];
  if (queue.empty()) return std::nullopt;
  Error error = std::move(queue.front());
  queue.erase(queue.begin());
  return error;
}

// The caller must hold mutex_, and may use the pointer only while it does, since other calls add
// and erase entries. Null means that the domain is unknown.
MemoryPlatform::DomainState* MemoryPlatform::findLocked(const std::string& identifier) {
  auto it = std::ranges::find_if(domains_, [&](const DomainState& s) { return s.domain.identifier == identifier; });
  return it == domains_.end() ? nullptr : &*it;
}

Result<std::vector<Domain>> MemoryPlatform::domains() {
  if (auto error = enter(Call::kDomains)) return fail(std::move(*error));
  std::lock_guard lock(mutex_);
  std::vector<Domain> out;
  for (const auto& state : domains_) out.push_back(state.domain);
  return out;
}

Status MemoryPlatform::addDomain(const Domain& domain) {
  if (auto error = enter(Call::kAddDomain)) return fail(std::move(*error));
  std::function<void(const Domain&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and run without it, so it can call the platform itself,
    // for example putDomain with the same domain. The lookup comes after the hook, so it sees such
    // changes.
    hook = before_add_;
  }
  if (hook) hook(domain);
  std::lock_guard lock(mutex_);
  if (auto* state = findLocked(domain.identifier)) {
    // Adding a known domain updates only these two fields; its recorded signals, errors and pages
    // stay.
    state->domain.hidden = domain.hidden;
    state->domain.displayName = domain.displayName;
    return {};
  }
  domains_.push_back(DomainState{domain, {}, {}, {}, 0});
  std::error_code ec;
  std::filesystem::create_directories(domainRoot(domain.identifier), ec);
  return {};
}

// The removal mode has no effect here. The domain's state is dropped, but its folder on disk
// stays.
Status MemoryPlatform::removeDomain(const Domain& domain, DomainRemovalMode) {
  if (auto error = enter(Call::kRemoveDomain)) return fail(std::move(*error));
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(domains_, [&](const DomainState& s) { return s.domain.identifier == domain.identifier; });
  if (it == domains_.end()) return fail(Error::fileProvider(fp::kNoSuchItem));
  domains_.erase(it);
  return {};
}

std::shared_ptr<DomainManager> MemoryPlatform::managerForDomain(const Domain& domain) {
  // The return type has no room for an error, so a scripted failure shows only as null, the same
  // as an unknown domain.
  if (enter(Call::kManagerForDomain)) return nullptr;
  std::lock_guard lock(mutex_);
  if (findLocked(domain.identifier) == nullptr) return nullptr;
  return std::make_shared<Manager>(*this, domain.identifier);
}

// Bypasses enter, so it can't be held or counted; setContainerAvailable(false) is what makes it
// return nothing. The folder is created on demand.
std::optional<std::filesystem::path> MemoryPlatform::containerForGroup(std::string_view group) const {
  std::lock_guard lock(mutex_);
  if (!container_available_) return std::nullopt;
  auto folder = root_ / "containers" / std::string(group);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

// Adds to what is already queued: with times 3, the next three calls of this kind fail once
// earlier failures are used up. A count of 0 or less adds nothing.
void MemoryPlatform::failNext(Call call, Error error, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_[call].push_back(error);
}

// Affects calls that enter from now on; one that has already passed enter runs on.
void MemoryPlatform::hold(Call call) {
  std::lock_guard lock(mutex_);
  held_[call] = true;
}

void MemoryPlatform::release(Call call) {
  {
    std::lock_guard lock(mutex_);
    held_[call] = false;
  }
  changed_.notify_all();
}

// Returns once at least count calls of this kind are blocked in enter, which lets a caller act at
// a moment when they are known to be waiting.
void MemoryPlatform::waitUntilHeld(Call call, int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return holding_[call] >= count; });
}

void MemoryPlatform::setBeforeAdd(std::function<void(const Domain&)> hook) {
  std::lock_guard lock(mutex_);
  before_add_ = std::move(hook);
}

int MemoryPlatform::callCount(Call call) const {
  std::lock_guard lock(mutex_);
  // operator[] isn't available on a const map, so a kind that was never called is looked up and
  // reported as 0.
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// Places a domain directly, without the count, holds, failures and hook of addDomain. For a known
// identifier it replaces the whole Domain value but keeps the recorded state.
void MemoryPlatform::putDomain(const Domain& domain) {
  std::lock_guard lock(mutex_);
  if (auto* state = findLocked(domain.identifier)) {
    state->domain = domain;
  } else {
    domains_.push_back(DomainState{domain, {}, {}, {}, 0});
  }
  std::error_code ec;
  std::filesystem::create_directories(domainRoot(domain.identifier), ec);
}

void MemoryPlatform::setContainerAvailable(bool available) {
  std::lock_guard lock(mutex_);
  container_available_ = available;
}

void MemoryPlatform::setExtensionReachable(bool reachable) {
  std::lock_guard lock(mutex_);
  extension_reachable_ = reachable;
}

// Replaces all pages at once; the position in the outer vector is the page number. An unknown
// domain is ignored.
void MemoryPlatform::setPendingPages(const std::string& domain, std::vector<std::vector<ItemIdentifier>> pages) {
  std::lock_guard lock(mutex_);
  if (auto* state = findLocked(domain)) state->pending_pages = std::move(pages);
}

std::vector<ItemIdentifier> MemoryPlatform::signalledContainers(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  // findLocked isn't const because it hands out a modifiable pointer; here the state is only read
  // and copied.
  auto* state = const_cast<MemoryPlatform*>(this)->findLocked(domain);
  return state ? state->signals : std::vector<ItemIdentifier>{};
}

std::vector<Error> MemoryPlatform::resolvedErrors(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  auto* state = const_cast<MemoryPlatform*>(this)->findLocked(domain);
  return state ? state->resolved : std::vector<Error>{};
}

int MemoryPlatform::invalidatedPendingEnumerators(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  auto* state = const_cast<MemoryPlatform*>(this)->findLocked(domain);
  return state ? state->invalidated_pending : 0;
}

// Reads only root_, which is set in the constructor, so it can be called with or without mutex_
// held.
std::filesystem::path MemoryPlatform::domainRoot(const std::string& domain) const {
  return root_ / "domains" / domain;
}

// Only names the folder; the manager's temporaryDirectory creates it.
std::filesystem::path MemoryPlatform::temporaryDirectory(const std::string& domain) const {
  return root_ / "temporary" / domain;
}

}  // namespace korvane
