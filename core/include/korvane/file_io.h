// Small file helpers whose failures come back as the platform's file errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvane/error.h"

namespace korvane {

// Writes all of `bytes` to a file descriptor, going on after short writes and interruptions.
Status writeAll(int fd, std::string_view bytes);

// The whole file (Cocoa 260 when missing, 257 when not permitted, ...).
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates a temporary file in the target's folder with `mode` from the start, writes, flushes,
// then renames it over `path`: readers see the old or the new content, never a part, and the file
// never exists with wider permissions. The temporary file is removed on every failure.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

Result<std::int64_t> fileSize(const std::filesystem::path& path);

// Moves a file (rename; across file systems a copy followed by removal). Errors as Foundation's.
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing file is not an error.
void removeFileQuietly(const std::filesystem::path& path) noexcept;

// A random UUID in canonical upper-case form (36 characters).
std::string makeUUID();

}  // namespace korvane
