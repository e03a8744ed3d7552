// Item identifiers of the platform and their mapping to the broker's ids.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The platform's item identifier: an opaque text compared byte for byte.
struct ItemIdentifier {
  std::string value;

  bool operator==(const ItemIdentifier&) const = default;
  auto operator<=>(const ItemIdentifier&) const = default;
};

inline const ItemIdentifier kRootContainerItemIdentifier{"NSFileProviderRootContainerItemIdentifier"};
inline const ItemIdentifier kWorkingSetContainerItemIdentifier{
    "NSFileProviderWorkingSetContainerItemIdentifier"};
inline const ItemIdentifier kTrashContainerItemIdentifier{"NSFileProviderTrashContainerItemIdentifier"};

// "root" and "trash" map to the container identifiers; every other id keeps its text.
ItemIdentifier providerID(std::string_view id);
// The three container identifiers map to "root", "workingSet" and "trash"; others keep their text.
std::string brokerID(const ItemIdentifier& identifier);

}  // namespace korvane
