// Reading a content file that the platform passes in, with a size limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvane/error.h"

namespace korvane::provider {

// The whole file, or Cocoa 640 (out of space) when it holds more than `limit` bytes. A file that is
// too large is refused without being read, so its size never decides how much memory is used; the
// read itself also stops after `limit` + 1 bytes in case the file grows meanwhile. Open and read
// failures come back as the platform's file errors (Cocoa 260 for a missing file).
Result<std::string> readContent(const std::filesystem::path& path, std::int64_t limit);

}  // namespace korvane::provider
