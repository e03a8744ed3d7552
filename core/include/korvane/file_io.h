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

// Cocoa's "file too large to read" code.
inline constexpr std::int64_t kCocoaFileReadTooLarge = 263;

// Reads a small file that only the calling user may have written (settings holding a secret).
// Accepted only when the path itself (its last component) is not a symbolic link and names a
// regular file owned by the effective user; the call never waits, so a FIFO or a device in its
// place fails at once. At most `limit` bytes are accepted: a longer file fails with Cocoa 263
// after `limit` + 1 bytes have been read. Other failures as readWholeFile's (a symbolic link
// 256, a directory or another non-regular file 256, another owner 257).
Result<std::string> readOwnRegularFile(const std::filesystem::path& path, std::size_t limit);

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
