// A content file that the platform passes in, opened and hashed for sending, with a size limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "korvane/drive_api.h"
#include "korvane/error.h"

namespace korvane::provider {

// An open content file and the hash of its bytes. The body is read from the file again while it
// is sent (DriveAPI::upload), so memory use never depends on the file's size.
class ContentFile {
 public:
  ContentFile(ContentFile&& other) noexcept;
  ContentFile& operator=(ContentFile&&) = delete;
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;
  ~ContentFile();

  // Opens and hashes `path`. Cocoa 640 (out of space) when it holds more than `limit` bytes: such
  // a file is refused without being read. Open and read failures come back as the platform's file
  // errors (Cocoa 260 for a missing file); a file that changes while it is hashed gives Cocoa 256;
  // a stop request gives the user-cancelled error.
  //
  // With `knownSha256` (the platform's hash of the bytes, see Item::contentSha256) a non-empty file
  // is not read here: that hash is taken as the content's. Nothing rests on it being right but the
  // request identifier: the upload hashes what it reads and refuses to hand over the last bytes
  // unless they have this hash (DriveAPI::upload), so wrong bytes are never taken for it.
  static Result<ContentFile> open(const std::filesystem::path& path, std::int64_t limit, std::stop_token stop = {},
                                  const std::optional<std::string>& knownSha256 = std::nullopt);

  // driveHash of the content.
  const std::string& sha256() const { return body_.sha256; }
  std::int64_t size() const { return body_.size; }
  // Valid while this object lives.
  const DriveFileBody& body() const { return body_; }

 private:
  explicit ContentFile(DriveFileBody body) : body_(std::move(body)) {}

  DriveFileBody body_;
};

}  // namespace korvane::provider
