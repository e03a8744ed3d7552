// The extension's side of the file provider system: what the platform calls on the object it
// creates per domain. Every asynchronous entry point returns its progress object at once and calls
// its completion exactly once, on some thread, with a result or an error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "korvane/error.h"
#include "korvane/platform.h"

namespace korvane {

using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
using FetchCompletion =
    std::function<void(std::optional<std::filesystem::path> contents, ItemPtr item, std::optional<Error> error)>;
// item, remaining fields, should fetch content, error.
using WriteCompletion =
    std::function<void(ItemPtr item, ItemFields remainingFields, bool shouldFetchContent, std::optional<Error> error)>;
using DeleteCompletion = std::function<void(std::optional<Error> error)>;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) = 0;
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  std::optional<ItemVersion> requestedVersion,
                                                  FetchCompletion completion) = 0;
  virtual std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                               std::optional<std::filesystem::path> contents,
                                               WriteCompletion completion) = 0;
  virtual std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                               std::optional<std::filesystem::path> contents,
                                               WriteCompletion completion) = 0;
  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                               DeleteCompletion completion) = 0;
  virtual Result<std::shared_ptr<Enumerator>> enumeratorForContainer(const ItemIdentifier& container) = 0;
};

}  // namespace korvane
