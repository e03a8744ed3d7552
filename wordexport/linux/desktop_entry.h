#pragma once
// Applications as the freedesktop.org desktop entries describe them: the entry named
// "<bundle identifier>.desktop" in the "applications" folder of the first data directory that has
// one (XDG_DATA_HOME, then each folder of XDG_DATA_DIRS).

#include <optional>
#include <string>
#include <vector>

namespace wordexport {

struct DataDirectories {
  // In order of precedence; each an absolute path.
  std::vector<std::string> folders;

  // XDG_DATA_HOME (default ~/.local/share) followed by XDG_DATA_DIRS (default /usr/local/share and
  // /usr/share); relative entries are ignored as the base directory rules require.
  static DataDirectories FromEnvironment();
};

struct DesktopEntry {
  std::string path;  // the entry file
  // The Exec line split into words, with field codes (%f, %U, ...) removed and "%%" made "%".
  std::vector<std::string> command;
};

// Parses the [Desktop Entry] group of an entry file. Nothing when it cannot be read, is hidden
// (Hidden=true) or has no usable Exec line.
std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path);

// The entry for a bundle identifier, following the precedence of the data directories: the first
// file with that name wins, even when it is unusable.
std::optional<DesktopEntry> FindDesktopEntry(const DataDirectories& directories,
                                             const std::string& bundleIdentifier);

// The program an entry runs, with links resolved: an absolute program as it is, a bare name looked
// up in PATH. Nothing when it does not exist.
std::optional<std::string> ResolveProgram(const DesktopEntry& entry);

// The bundle identifier whose entry runs `executable` (links already resolved), searching entries
// in order of precedence and by name within a folder.
std::optional<std::string> BundleForExecutable(const DataDirectories& directories,
                                               const std::string& executable);

}  // namespace wordexport
