// DriveProviderItem: one broker record presented to the platform as an item.
#pragma once

#include <string>
#include <string_view>

#include "korvane/platform.h"
#include "korvane/records.h"

namespace korvane {

// The uniform type for a file name: its extension looked up among types conforming to public.data,
// public.data when none matches.
std::string contentTypeForFilename(std::string_view filename);

class DriveProviderItem final : public Item {
 public:
  explicit DriveProviderItem(DriveRecord record) : record_(std::move(record)) {}

  const DriveRecord& record() const { return record_; }

  ItemIdentifier itemIdentifier() const override;
  ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<std::string> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<ItemVersion> itemVersion() const override;
  std::uint64_t capabilities() const override;
  // The record's `sha256` of a file, when it is a well-formed hash.
  std::optional<std::string> versionSha256() const override;

 private:
  const DriveRecord record_;
};

}  // namespace korvane
