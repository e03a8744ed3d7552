#include "korvane/provider/drive_provider_extension.h"

#include <utility>

#include "korvane/provider/drive_enumerator.h"
#include "korvane/provider/operation.h"
#include "korvane/provider_item.h"
#include "operation_bodies.h"
#include "page_tokens.h"

namespace korvane::provider {

// Operations capture the values they need, never `this`: the platform may drop the object while
// they run.

DriveProviderExtension::DriveProviderExtension(Domain domain, Platform& platform)
    : domain_(std::move(domain)), platform_(&platform) {}

// There is nothing to stop from here, since this object keeps no reference to the operations it
// started.
void DriveProviderExtension::invalidate() {}

std::shared_ptr<Progress> DriveProviderExtension::itemForIdentifier(const ItemIdentifier& identifier,
                                                                    ItemCompletion completion) {
  return runOperation([api = api(), identifier, completion = std::move(completion)](std::stop_token stop) {
    auto record = api.item(identifier, std::move(stop));
    if (!record) return completion(nullptr, std::move(record.error()));
    completion(std::make_shared<DriveProviderItem>(std::move(*record)), std::nullopt);
  });
}

std::shared_ptr<Progress> DriveProviderExtension::fetchContents(const ItemIdentifier& identifier,
                                                                std::optional<ItemVersion> requestedVersion,
                                                                FetchCompletion completion) {
  return runOperation([api = api(), platform = platform_, domain = domain_, identifier,
                       requestedVersion = std::move(requestedVersion),
                       completion = std::move(completion)](std::stop_token stop, Progress& progress) {
    fetchContentsBody(api, *platform, domain, identifier, requestedVersion, completion, std::move(stop), progress);
  });
}

std::shared_ptr<Progress> DriveProviderExtension::createItem(ItemPtr itemTemplate, ItemFields fields,
                                                             std::optional<std::filesystem::path> contents,
                                                             WriteCompletion completion) {
  return runOperation([api = api(), itemTemplate = std::move(itemTemplate), fields, contents = std::move(contents),
                       completion = std::move(completion)](std::stop_token stop, Progress& progress) {
    createItemBody(api, *itemTemplate, fields, contents, completion, std::move(stop), progress);
  });
}

std::shared_ptr<Progress> DriveProviderExtension::modifyItem(ItemPtr item, ItemVersion baseVersion,
                                                             ItemFields changedFields,
                                                             std::optional<std::filesystem::path> contents,
                                                             WriteCompletion completion) {
  return runOperation([api = api(), item = std::move(item), baseVersion = std::move(baseVersion), changedFields,
                       contents = std::move(contents), completion = std::move(completion)](std::stop_token stop,
                                                                             Progress& progress) {
    modifyItemBody(api, *item, baseVersion, changedFields, contents, completion, std::move(stop), progress);
  });
}

std::shared_ptr<Progress> DriveProviderExtension::deleteItem(const ItemIdentifier& identifier,
                                                             ItemVersion baseVersion, DeleteCompletion completion) {
  return runOperation([api = api(), identifier, baseVersion = std::move(baseVersion),
                       completion = std::move(completion)](std::stop_token stop) {
    // Recursive or not, a folder goes in the same single request; the broker decides.
    auto answer = api.call("/item",
                           Query{{"id", brokerID(identifier)}, {"base", textOrEmpty(baseVersion.contentVersion)}},
                           "DELETE", std::nullopt, std::move(stop));
    // Success is a call that came back without an error; the answer's body is not decoded.
    if (!answer) return completion(std::move(answer.error()));
    completion(std::nullopt);
  });
}

Result<std::shared_ptr<Enumerator>> DriveProviderExtension::enumeratorForContainer(const ItemIdentifier& container) {
  // The enumerator gets its own API object and the broker's form of the identifier, so it does not
  // depend on this object staying alive.
  return std::make_shared<DriveEnumerator>(api(), brokerID(container));
}

}  // namespace korvane::provider
