/*
 * Exports the C-linkage entry point that creates an extension for one domain; a version mismatch,
 * a null argument or a failed allocation gives null, and otherwise the caller receives an object
 * made with new.
 */
#include "korvane/provider/plugin.h"

#include <new>

#include "korvane/provider/drive_provider_extension.h"

extern "C" korvane::ReplicatedExtension* korvane_drive_provider_create_extension(std::uint32_t abi_version,
                                                                                const korvane::Domain* domain,
                                                                                korvane::Platform* platform) {
  if (abi_version != KORVANE_DRIVE_PROVIDER_ABI_VERSION || domain == nullptr || platform == nullptr) return nullptr;
  try {
    return new korvane::provider::DriveProviderExtension(*domain, *platform);
  } catch (const std::bad_alloc&) {
    return nullptr;  // nothing may unwind into the caller
  }
}
