#pragma once
// The platform on Linux: applications are desktop entries, running applications are processes
// whose executable is an entry's program, and events travel over the Unix socket that a target
// serves under the runtime directory (see EVENTS.md).

#include <memory>
#include <optional>
#include <string>

#include "desktop_entry.h"
#include "platform.h"

namespace wordexport {

struct LinuxEnvironment {
  DataDirectories data;
  // XDG_RUNTIME_DIR; without it no event can be delivered.
  std::optional<std::string> runtimeDirectory;

  static LinuxEnvironment FromEnvironment();
};

std::unique_ptr<Platform> NewLinuxPlatform(LinuxEnvironment environment);

}  // namespace wordexport
