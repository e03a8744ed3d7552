/*
 * Translates identifiers between the broker's names and the provider's constants; other values
 * pass through unchanged.
 */
#include "korvane/identifiers.h"

namespace korvane {

ItemIdentifier providerID(std::string_view id) {
  if (id == "root") return kRootContainerItemIdentifier;
  if (id == "trash") return kTrashContainerItemIdentifier;
  return ItemIdentifier{std::string(id)};
}

// The working set is translated in this direction only: providerID("workingSet") gives an ordinary
// identifier.
std::string brokerID(const ItemIdentifier& identifier) {
  if (identifier == kRootContainerItemIdentifier) return "root";
  if (identifier == kWorkingSetContainerItemIdentifier) return "workingSet";
  if (identifier == kTrashContainerItemIdentifier) return "trash";
  return identifier.value;
}

}  // namespace korvane
