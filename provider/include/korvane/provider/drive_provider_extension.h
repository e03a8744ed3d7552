// DriveProviderExtension: the object the file provider system creates for each registered domain.
//
// Every request about the domain's items arrives here and is answered by asking the broker at that
// moment; the object keeps no item store, cache or task of its own. It holds only the domain and
// the platform, so dropping it and creating a new one changes nothing. Operations still running
// when the object is destroyed or invalidated run to their end and call their completions.
//
// Thread-safe: every entry point may be called from any thread, any number at once. Completions
// run on the operation's own thread.
#pragma once

#include <memory>

#include "korvane/drive_api.h"
#include "korvane/extension.h"
#include "korvane/platform.h"

namespace korvane::provider {

// Content files above this size are refused before anything is sent.
inline constexpr std::int64_t kMaximumContentSize = 524'288'000;

class DriveProviderExtension final : public ReplicatedExtension {
 public:
  // REQUIRES: `platform` outlives this object and every operation and enumerator it hands out.
  DriveProviderExtension(Domain domain, Platform& platform);

  const Domain& domain() const { return domain_; }

  // Has no effect: running operations are not cancelled.
  void invalidate() override;

  std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) override;
  std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion> requestedVersion,
                                          FetchCompletion completion) override;
  std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                       std::optional<std::filesystem::path> contents,
                                       WriteCompletion completion) override;
  std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                       std::optional<std::filesystem::path> contents,
                                       WriteCompletion completion) override;
  std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                       DeleteCompletion completion) override;
  // Never fails and never asks the broker: whether the container exists shows when it is listed.
  Result<std::shared_ptr<Enumerator>> enumeratorForContainer(const ItemIdentifier& container) override;

 private:
  DriveAPI api() const { return DriveAPI(domain_.identifier, *platform_); }

  const Domain domain_;
  Platform* const platform_;
};

}  // namespace korvane::provider
