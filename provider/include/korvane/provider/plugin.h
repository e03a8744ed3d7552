// The binary interface of the KorvaneDriveProvider plug-in.
//
// A platform process loads the shared library (dlopen), looks up the one exported symbol
// `korvane_drive_provider_create_extension` (dlsym) and calls it once for each registered domain it
// serves. Each call creates a new extension object for that domain; the platform then drives it
// through the korvane::ReplicatedExtension interface (core/include/korvane/extension.h) and the
// enumerators it hands out.
//
// Contract:
// - `abi_version` must be KORVANE_DRIVE_PROVIDER_ABI_VERSION as the caller was built with it; the
//   entry point answers a mismatch, or a null argument, with nullptr. The version changes with every
//   incompatible change of this entry point or of the interfaces it passes (extension.h,
//   platform.h). Caller and plug-in must be built with the same C++ compiler and standard library,
//   since the interfaces pass C++ objects.
// - `domain` is copied; `platform` must outlive the extension object and every operation it starts.
// - The caller owns the returned object and destroys it with `delete` (virtual destructor).
//   Operations still running then run to their end and call their completions.
// - The library is built to stay loaded once opened (dlclose does not unload it), because running
//   operations execute its code after their extension object is gone.
// - Thread-safe: the entry point may be called from any thread, any number at once.
#pragma once

#include <cstdint>

#include "korvane/extension.h"
#include "korvane/platform.h"

#define KORVANE_DRIVE_PROVIDER_ABI_VERSION 2u
#define KORVANE_DRIVE_PROVIDER_ENTRY_POINT "korvane_drive_provider_create_extension"

extern "C" {

using KorvaneDriveProviderCreateExtension = korvane::ReplicatedExtension* (*)(std::uint32_t abi_version,
                                                                             const korvane::Domain* domain,
                                                                             korvane::Platform* platform);

__attribute__((visibility("default"))) korvane::ReplicatedExtension* korvane_drive_provider_create_extension(
    std::uint32_t abi_version, const korvane::Domain* domain, korvane::Platform* platform);

}  // extern "C"
