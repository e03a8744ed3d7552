// The broker's answer records and their strict JSON decoding.
//
// Decoding follows the declared types to the letter: an integer member accepts only a JSON number
// with an integral value that fits in 64 signed bits (3.0 reads as 3; 3.5, 2^63, "3" and true are
// refused), a Bool member only true or false, a string member only a string. A required member that
// is missing or null fails the whole decode with Cocoa 4865, a mistyped one or malformed JSON with
// Cocoa 4864; unknown members are ignored; optional members may be missing or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/error.h"

namespace korvane {

struct DriveRecord {
  std::string id;
  std::string parent;
  std::string name;
  std::string kind;
  std::int64_t size = 0;
  std::string revision;
  std::string metadataRevision;
  std::optional<std::string> sha256;
  bool writable = false;
  bool deletable = false;
  bool movable = false;

  bool operator==(const DriveRecord&) const = default;
};

struct DrivePage {
  std::vector<DriveRecord> items;
  std::optional<std::int64_t> nextOffset;
};

struct DriveChanges {
  std::string anchor;
  std::vector<DriveRecord> updated;
  std::vector<std::string> deleted;
  std::optional<bool> moreComing;
};

struct DriveAcknowledgement {
  bool confirmed = false;
  DriveRecord item;
};

struct DriveHealth {
  bool confirmed = false;
};

struct DriveCatalogStatus {
  bool confirmed = false;
  bool scanning = false;
  std::int64_t retryAfter = 0;
};

struct DriveAnchor {
  std::string anchor;
};

// decode<R>(bytes): the record, or the decoder's error (Cocoa 4864 / 4865).
template <class R>
Result<R> decode(std::string_view json);

template <> Result<DriveRecord> decode<DriveRecord>(std::string_view json);
template <> Result<DrivePage> decode<DrivePage>(std::string_view json);
template <> Result<DriveChanges> decode<DriveChanges>(std::string_view json);
template <> Result<DriveAcknowledgement> decode<DriveAcknowledgement>(std::string_view json);
template <> Result<DriveHealth> decode<DriveHealth>(std::string_view json);
template <> Result<DriveCatalogStatus> decode<DriveCatalogStatus>(std::string_view json);
template <> Result<DriveAnchor> decode<DriveAnchor>(std::string_view json);

}  // namespace korvane
