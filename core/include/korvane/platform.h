// The file provider system and the general services that the host tool and the extension stand on.
//
// Everything the drive core, the host tool and the extension need from the operating system goes
// through these abstract classes, so the logic runs against any implementation: the Linux file
// provider system (platform/), or the in-memory one (memory_platform.h) in tests.
//
// Threading: every method of every class here may be called from any thread, any number at once,
// unless a comment says otherwise. Blocking calls return once the platform has answered; they stand
// for the platform's completion-handler calls, each of which delivers exactly one result or error.
// Observer and completion callbacks may arrive on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/error.h"
#include "korvane/identifiers.h"

namespace korvane {

// Opaque byte strings chosen by the extension and handed back unchanged by the platform.
using Page = std::string;
using SyncAnchor = std::string;

inline const Page kInitialPageSortedByDate = "NSFileProviderInitialPageSortedByDate";
inline const Page kInitialPageSortedByName = "NSFileProviderInitialPageSortedByName";

struct ItemVersion {
  std::string contentVersion;
  std::string metadataVersion;
  bool operator==(const ItemVersion&) const = default;
};

// NSFileProviderItemCapabilities.
namespace capability {
inline constexpr std::uint64_t kAllowsReading = 1;
inline constexpr std::uint64_t kAllowsWriting = 2;
inline constexpr std::uint64_t kAllowsReparenting = 4;
inline constexpr std::uint64_t kAllowsRenaming = 8;
inline constexpr std::uint64_t kAllowsTrashing = 16;
inline constexpr std::uint64_t kAllowsDeleting = 32;
}  // namespace capability

// NSFileProviderItemFields.
using ItemFields = std::uint64_t;
namespace field {
inline constexpr ItemFields kContents = 1;
inline constexpr ItemFields kFilename = 2;
inline constexpr ItemFields kParentItemIdentifier = 4;
}  // namespace field

// Uniform type names.
inline constexpr std::string_view kFolderType = "public.folder";
inline constexpr std::string_view kDataType = "public.data";

// An item as the platform sees it. Implementations are immutable after creation.
class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  // nullopt: the item does not implement the property (templates handed in by the platform).
  virtual std::optional<std::string> contentType() const { return std::nullopt; }
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
  virtual std::uint64_t capabilities() const { return capability::kAllowsReading; }
  // The SHA-256 (driveHash) of the contents handed in with the item, when the platform knows it
  // already (it kept one while the bytes were written); nullopt: the extension hashes them itself.
  virtual std::optional<std::string> contentSha256() const { return std::nullopt; }
  // The SHA-256 (driveHash, 64 lower-case hexadecimal digits) of the content the item's version
  // stands for, as the item's source reports it; nullopt when it does not say.
  virtual std::optional<std::string> versionSha256() const { return std::nullopt; }
};
using ItemPtr = std::shared_ptr<const Item>;

// Receives one page of an item enumeration: `didEnumerateItems` any number of times, then exactly
// one of the two finish calls.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
  // nullopt: there are no more pages.
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
  // nullopt: the observer does not suggest a size.
  virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

// Receives one batch of a change enumeration: updates and deletions any number of times, then
// exactly one of the two finish calls.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
  virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// An enumerator of one container. Calls return at once; results reach the observer later.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor /*anchor*/) {
    observer->finishEnumeratingWithError(Error::fileProvider(fp::kSyncAnchorExpired));
  }
  // Delivers the current anchor, or nullopt when there is none, exactly once.
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    completion(std::nullopt);
  }
};

// NSProgress, reduced to what the system uses: a unit count and cancellation. The extension's
// operations have one unit, completed once their completion handler has run; nothing reports partial
// progress in units. An operation that moves bytes also counts them on counters of their own, which
// the unit count never shows: the Linux platform's status view reads them for its transfer bars.
// The completion handler, not a count, says that an operation ended.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

  std::int64_t totalUnitCount() const { return total_.load(); }
  void setTotalUnitCount(std::int64_t count) { total_.store(count); }
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t count) { completed_.store(count); }
  bool isFinished() const { return completed_.load() >= total_.load(); }

  // The bytes a transfer moves: the size once it is known (-1 before), and the bytes moved so far.
  // Any thread may write and read them.
  std::int64_t transferTotalBytes() const { return transferTotal_.load(); }
  void setTransferTotalBytes(std::int64_t bytes) { transferTotal_.store(bytes); }
  std::int64_t transferredBytes() const { return transferred_.load(); }
  void setTransferredBytes(std::int64_t bytes) { transferred_.store(bytes); }

  // The handler runs once, on the first cancel(), on the cancelling thread. A handler set after
  // cancellation runs at once.
  void setCancellationHandler(std::function<void()> handler);
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<std::int64_t> transferTotal_{-1};
  std::atomic<std::int64_t> transferred_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> cancellation_handler_;
};

struct Domain {
  std::string identifier;
  std::string displayName;
  bool hidden = false;
  bool userEnabled = true;
  bool disconnected = false;
};

enum class DomainRemovalMode : int { kRemoveAll = 0, kPreserveDirtyUserData = 1, kPreserveDownloadedUserData = 2 };

// NSFileProviderManager of one domain.
class DomainManager {
 public:
  virtual ~DomainManager() = default;
  virtual Status signalEnumerator(const ItemIdentifier& container) = 0;
  // Fails with File Provider -2001 while the extension cannot be found.
  virtual Status signalErrorResolved(const Error& error) = 0;
  virtual Status waitForStabilization() = 0;
  // nullopt without an error: the platform answered with neither URL nor error.
  virtual Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) = 0;
  virtual std::shared_ptr<Enumerator> enumeratorForPendingItems() = 0;
  // The directory that receives downloaded files (same file system as the domain's files).
  virtual Result<std::filesystem::path> temporaryDirectory() = 0;
};

// The file provider system of this application, plus the app-group container.
class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform() = default;

  // All domains of this application in the platform's order.
  virtual Result<std::vector<Domain>> domains() = 0;
  // Registers the domain, or stores a changed `hidden` of a registered one. A registration that
  // loses a race with another process fails with Cocoa 516.
  virtual Status addDomain(const Domain& domain) = 0;
  virtual Status removeDomain(const Domain& domain, DomainRemovalMode mode) = 0;
  // The manager of a registered domain; nullptr for one that is not registered.
  virtual std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) = 0;

  // The shared container directory of an application group, or nullopt.
  virtual std::optional<std::filesystem::path> containerForGroup(std::string_view group) const = 0;
};

}  // namespace korvane
