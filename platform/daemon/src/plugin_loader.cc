/*
 * Opens a shared library, looks up its one entry point by name and keeps that address in a Plugin,
 * whose createExtension calls through it for each new extension object.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include "korvane/provider/plugin.h"

namespace korvane::daemon {

std::expected<Plugin, std::string> Plugin::load(const std::filesystem::path& file) {
  // The library stays loaded for the life of the process: running operations execute its code.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every function up front, so a missing one fails here, not at its first call.
  if (library == nullptr) {
    // Read once into a variable, as dlerror clears its message when called.
    const char* why = ::dlerror();
    return std::unexpected("cannot load the plug-in " + file.string() + ": " + (why != nullptr ? why : "unknown error"));
  }
  void* symbol = ::dlsym(library, KORVANE_DRIVE_PROVIDER_ENTRY_POINT);
  if (symbol == nullptr) {
    return std::unexpected("the plug-in " + file.string() + " has no entry point " +
                           KORVANE_DRIVE_PROVIDER_ENTRY_POINT);
  }
  return Plugin(file, reinterpret_cast<Entry>(symbol));
}

std::expected<std::unique_ptr<ReplicatedExtension>, std::string> Plugin::createExtension(const Domain& domain,
                                                                                         Platform& platform) const {
  // Null is the plug-in's only way to refuse, so no reason is known; any other pointer is owned
  // from here.
  std::unique_ptr<ReplicatedExtension> extension(entry_(KORVANE_DRIVE_PROVIDER_ABI_VERSION, &domain, &platform));
  if (!extension) {
    return std::unexpected("the plug-in " + file_.string() + " refused to create an extension (ABI version " +
                           std::to_string(KORVANE_DRIVE_PROVIDER_ABI_VERSION) + " expected)");
  }
  return extension;
}

}  // namespace korvane::daemon
