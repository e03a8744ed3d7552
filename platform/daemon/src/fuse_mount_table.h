// The mount table as this daemon reads it: /proc/self/mountinfo parsed by pure functions, and the
// detection and clean-up of mounts whose server is gone (a daemon killed while it was mounted).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon {

// The file system type of this daemon's mounts in the mount table ("fuse." and the subtype).
inline constexpr std::string_view kMountType = "fuse.korvane";

// The fields of one mount table line that the daemon looks at, unescaped.
struct MountTableEntry {
  std::string mountpoint;
  std::string type;
};

// Mount table fields escape blanks, tabs, newlines and backslashes as three octal digits (\040);
// anything else, a backslash without three octal digits after it too, stands as it is.
std::string unescapeMountField(std::string_view field);
// One line of mountinfo(5) ("36 35 98:0 /root /mount/point options [optional fields] - type
// source super-options"); nullopt for a line without the " - " that ends the optional fields.
std::optional<MountTableEntry> parseMountTableLine(std::string_view line);
// How many mounts of `type` are stacked at `path` in `table`, the text of a mountinfo file.
int countMountsAt(std::string_view table, const std::filesystem::path& path, std::string_view type);

// Whether `path` is a mount whose server is gone ("Transport endpoint is not connected"). Only
// reliable for paths whose attributes the kernel has not cached; see mountsAt().
bool isStaleMount(const std::filesystem::path& path);
// How many of this daemon's mounts (kMountType) are stacked at `path`, from the mount table; a
// dead one counts as well, whatever the kernel still has cached.
int mountsAt(const std::filesystem::path& path);
// Detaches whatever is mounted at `path` (lazily). True when something was unmounted.
bool detachMount(const std::filesystem::path& path);

}  // namespace korvane::daemon
