#include <algorithm>
#include <utility>

#include "korvane/file_io.h"
#include "korvane/provider_item.h"
#include "operation_bodies.h"

namespace korvane::provider {

namespace {

Error cannotSynchronize() { return Error::fileProvider(fp::kCannotSynchronize); }

// The file an operation must remove if it fails: none, the download, then the handed-over file.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() {
    if (path_) removeFileQuietly(*path_);
  }
  void set(std::filesystem::path path) { path_ = std::move(path); }
  // Hands the file over: it is no longer removed.
  void release() { path_.reset(); }

 private:
  std::optional<std::filesystem::path> path_;
};

// Everything up to the hand-over; the caller calls the completion.
Result<std::pair<std::filesystem::path, DriveRecord>> fetch(const DriveAPI& api, Platform& platform,
                                                            const Domain& domain, const ItemIdentifier& identifier,
                                                            const std::optional<ItemVersion>& requestedVersion,
                                                            OwnedFile& owned, const std::stop_token& stop,
                                                            Progress& progress) {
  auto first = api.item(identifier, stop);
  if (!first) return fail(std::move(first.error()));
  if (first->kind != "file" || first->size < 0) return fail(cannotSynchronize());
  if (requestedVersion && requestedVersion->contentVersion != first->revision) return fail(cannotSynchronize());

  // The count never passes the size: a longer answer fails the check below all the same.
  const std::int64_t size = first->size;
  progress.setTransferTotalBytes(size);
  auto download = api.download(first->id, stop, [&progress, size](std::int64_t received) {
    progress.setTransferredBytes(std::min(received, size));
  });
  if (!download) return fail(std::move(download.error()));
  owned.set(download->file);

  // The client counted and hashed exactly the bytes it wrote into the file, so neither needs to be
  // read back from the disk.
  if (download->size != first->size) return fail(cannotSynchronize());
  if (first->sha256 && download->sha256 != *first->sha256) return fail(cannotSynchronize());

  auto second = api.item(identifier, stop);
  if (!second) return fail(std::move(second.error()));
  if (second->revision != first->revision || second->sha256 != first->sha256 || second->size != first->size) {
    return fail(cannotSynchronize());
  }

  auto manager = platform.managerForDomain(domain);
  if (!manager) return fail(Error::fileProvider(fp::kServerUnreachable));
  auto directory = manager->temporaryDirectory();
  if (!directory) return fail(std::move(directory.error()));
  const std::filesystem::path target = *directory / makeUUID();
  if (auto moved = moveFile(download->file, target); !moved) {
    // A move across file systems may have left part of a copy under the fresh name.
    removeFileQuietly(target);
    return fail(std::move(moved.error()));
  }
  owned.set(target);

  if (stop.stop_requested()) return fail(Error::taskCancelled());
  return std::pair{target, std::move(*second)};
}

}  // namespace

void fetchContentsBody(const DriveAPI& api, Platform& platform, const Domain& domain, const ItemIdentifier& identifier,
                       const std::optional<ItemVersion>& requestedVersion, const FetchCompletion& completion,
                       std::stop_token stop, Progress& progress) {
  std::optional<Error> error;
  std::optional<std::pair<std::filesystem::path, DriveRecord>> fetched;
  {
    OwnedFile owned;
    auto result = fetch(api, platform, domain, identifier, requestedVersion, owned, stop, progress);
    if (result) {
      owned.release();
      fetched = std::move(*result);
    } else {
      error = std::move(result.error());
    }
  }  // a failed operation's files are gone before the completion runs
  if (error) return completion(std::nullopt, nullptr, std::move(*error));
  completion(std::move(fetched->first), std::make_shared<DriveProviderItem>(std::move(fetched->second)),
             std::nullopt);
}

}  // namespace korvane::provider
