// Folders and files of a store that only their owner may read: folders 0700, files 0600,
// whatever the process's umask, and tightened when they exist already with a looser mode.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace korvane::broker {

// Creates `folder` (and missing parents, with the usual modes) unless it exists, then makes it
// 0700. Fails when it is not a folder or its mode cannot be set.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Creates `file` empty unless it exists, then makes it 0600; `missing_ok` leaves a file that does
// not exist alone instead. Symbolic links are not followed. Fails when it is not a regular file
// or its mode cannot be set.
std::expected<void, std::string> make_private_file(const std::filesystem::path& file,
                                                   bool missing_ok = false);

}  // namespace korvane::broker
