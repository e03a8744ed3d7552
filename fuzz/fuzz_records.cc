// Every answer record decoder of the drive core, and the strict number rules under them, on the
// same bytes. Beyond not crashing: failures are only the decoder's two errors, a decoded record
// survives encoding and decoding again unchanged, a listing's records are what the record decoder
// makes of each alone, and a number is read as an integer exactly when its value is integral and
// fits in 64 signed bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "korvane/records.h"
#include "korvane/strict_json.h"

namespace {

using korvane::decode;
using Json = nlohmann::json;

template <class R>
void checkError(const korvane::Result<R>& result) {
  if (result) return;
  FUZZ_CHECK(result.error().domain() == korvane::kCocoaErrorDomain);
  FUZZ_CHECK(result.error().code() == korvane::cocoa::kCoderReadCorrupt ||
             result.error().code() == korvane::cocoa::kCoderValueNotFound);
}

Json encode(const korvane::DriveRecord& r) {
  Json json = {{"id", r.id},
               {"parent", r.parent},
               {"name", r.name},
               {"kind", r.kind},
               {"size", r.size},
               {"revision", r.revision},
               {"metadataRevision", r.metadataRevision},
               {"writable", r.writable},
               {"deletable", r.deletable},
               {"movable", r.movable}};
  if (r.sha256) json["sha256"] = *r.sha256;
  return json;
}

void checkRoundTrip(const korvane::DriveRecord& record) {
  const auto again = decode<korvane::DriveRecord>(encode(record).dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == record);
}

// The strict integer reading of one value against the value itself.
void checkNumber(const Json& value) {
  const auto number = korvane::json::asInt64(value);
  switch (value.type()) {
    case Json::value_t::number_integer:
      FUZZ_CHECK(number && *number == value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      FUZZ_CHECK(number.has_value() == (value.get<std::uint64_t>() <= INT64_MAX));
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      const bool integral = std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63;
      FUZZ_CHECK(number.has_value() == integral);
      if (number) FUZZ_CHECK(static_cast<double>(*number) == d);
      break;
    }
    default:
      FUZZ_CHECK(!number.has_value());
  }
}

void checkNumbers(const Json& value, int depth) {
  if (depth > 64) return;
  checkNumber(value);
  if (value.is_structured()) {
    for (const auto& element : value) checkNumbers(element, depth + 1);
  }
}

// Listings are read by a fast reader of their own: each record of a decoded listing must be what
// the record decoder makes of that element alone.
void checkRecordsAlone(const Json& parsed, const char* key, const std::vector<korvane::DriveRecord>& records) {
  const auto list = parsed.find(key);
  FUZZ_CHECK(list != parsed.end() && list->is_array() && list->size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto alone = decode<korvane::DriveRecord>((*list)[i].dump());
    FUZZ_CHECK(alone.has_value());
    FUZZ_CHECK(*alone == records[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Every decoder starts with the same parse: malformed text needs only one of them.
  const auto parsed = korvane::json::parse(bytes);
  if (!parsed) {
    const auto refused = decode<korvane::DriveRecord>(bytes);
    FUZZ_CHECK(!refused && refused.error().code() == korvane::cocoa::kCoderReadCorrupt);
    return 0;
  }
  checkNumbers(*parsed, 0);

  const auto record = decode<korvane::DriveRecord>(bytes);
  checkError(record);
  if (record) checkRoundTrip(*record);

  const auto page = decode<korvane::DrivePage>(bytes);
  checkError(page);
  if (page) {
    for (const auto& item : page->items) checkRoundTrip(item);
    checkRecordsAlone(*parsed, "items", page->items);
  }
  const auto changes = decode<korvane::DriveChanges>(bytes);
  checkError(changes);
  if (changes) {
    for (const auto& item : changes->updated) checkRoundTrip(item);
    checkRecordsAlone(*parsed, "updated", changes->updated);
  }
  const auto acknowledgement = decode<korvane::DriveAcknowledgement>(bytes);
  checkError(acknowledgement);
  if (acknowledgement) checkRoundTrip(acknowledgement->item);
  checkError(decode<korvane::DriveHealth>(bytes));
  checkError(decode<korvane::DriveCatalogStatus>(bytes));
  checkError(decode<korvane::DriveAnchor>(bytes));
  return 0;
}
