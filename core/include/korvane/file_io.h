// Small file helpers whose failures come back as the platform's file errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// What tells one version of a file from another without reading it: which file it is (device and
// inode), its size, its modification and change times in nanoseconds, its owner and its mode (type
// and permission bits). Writing, truncating, chmod, chown and a rename over the path all change at
// least one of them; only a write within the same tick of the file system's clock as the previous
// change can leave them all alike, which the user of a stamp must allow for.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` names itself, a symbolic link not followed (lstat); nullopt when the
// path cannot be examined.
std::optional<FileStamp> stampWithoutFollowing(const std::filesystem::path& path);

// Whether a stamp (from stampWithoutFollowing) is that of a regular file owned by the effective
// user: what readOwnRegularFile accepts, the size limit aside.
bool isOwnRegularFile(const FileStamp& stamp);

// Reads a small file that only the calling user may have written (settings holding a secret).
// Accepted only when the path itself (its last component) is not a symbolic link and names a
// regular file owned by the effective user; the call never waits, so a FIFO or a device in its
// place fails at once. At most `limit` bytes are accepted: a longer file fails with Cocoa 263
// after `limit` + 1 bytes have been read. Other failures as readWholeFile's (a symbolic link
// 256, a directory or another non-regular file 256, another owner 257). With `stamp`, a
// successful read also gives the stamp of the open file, taken before its bytes were read.
Result<std::string> readOwnRegularFile(const std::filesystem::path& path, std::size_t limit,
                                       FileStamp* stamp = nullptr);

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
