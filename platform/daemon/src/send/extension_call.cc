/*
 * Turns the extension's callback answers into plain results for a sender that waits. Both lookups
 * block in awaitExtension until the completion delivers, check the error before the value, and
 * report an answer holding neither as an error. SentItem goes the other way, presenting a replica
 * row as an item the extension can take.
 */
#include "send/extension_call.h"

#include <algorithm>

#include "korvane/hash.h"

namespace korvane::daemon {

bool isRefusal(const Error& error) {
  return error.is(kFileProviderErrorDomain, fp::kCannotSynchronize) || error.is(kFileProviderErrorDomain, fp::kNoSuchItem);
}

// Copies what it needs, so later changes to the row do not reach a call under way. The parent is
// passed separately because it may differ from the row's: a move aside gives the top folder.
SentItem::SentItem(const ReplicaItem& item, std::string parentIdentifier, std::optional<std::string> contentSha256)
    : identifier_(item.remote.identifier),
      parent_(std::move(parentIdentifier)),
      filename_(item.remote.filename),
      contentType_(item.remote.folder ? std::string(kFolderType) : item.remote.contentType),
      size_(item.remote.size),
      version_(item.remote.version),
      capabilities_(item.remote.capabilities),
      contentSha256_(std::move(contentSha256)) {}

Result<RemoteItem> currentRecord(ReplicatedExtension& extension, const std::string& identifier, std::stop_token stop) {
  auto [item, error] = awaitExtension<ItemAnswer>(stop, [&](auto deliver) {
    return extension.itemForIdentifier(ItemIdentifier{identifier}, [deliver](ItemPtr found, std::optional<Error> failed) {
      deliver(ItemAnswer{std::move(found), std::move(failed)});
    });
  });
  if (error) return fail(std::move(*error));
  if (!item) return fail(Error::fileProvider(fp::kNoSuchItem));
  return RemoteItem::from(*item);
}

Result<bool> brokerContentIsOneOf(ReplicatedExtension& extension, const std::string& identifier,
                                  const ItemVersion& version, const std::vector<std::string>& hashes,
                                  std::stop_token stop) {
  auto [contents, error] = awaitExtension<FetchAnswer>(stop, [&](auto deliver) {
    return extension.fetchContents(
        ItemIdentifier{identifier}, version,
        [deliver](std::optional<std::filesystem::path> fetched, ItemPtr, std::optional<Error> failed) {
          deliver(FetchAnswer{std::move(fetched), std::move(failed)});
        });
  });
  if (error) {
    // Moved on or gone again meanwhile: not the version that was asked about.
    if (isRefusal(*error)) return false;
    return fail(std::move(*error));
  }
  // With neither error nor file nothing was compared, so this fails instead of returning false,
  // which would mean the bytes did not match.
  if (!contents) return fail(Error::fileProvider(fp::kCannotSynchronize));
  auto hash = driveFileHash(*contents, stop);
  std::error_code ignored;
  // Comes before the hash is checked, so the fetched file is removed after a failed hash too; a
  // failed removal does not change the answer.
  std::filesystem::remove(*contents, ignored);
  if (!hash) return fail(std::move(hash.error()));
  return std::ranges::find(hashes, *hash) != hashes.end();
}

}  // namespace korvane::daemon
