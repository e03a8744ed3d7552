/*
 * Decodes the broker's JSON answers into drive structures or an error. Pages and change batches
 * are first tried with FastReader; when that attempt gives up for whatever reason, its partial
 * result is dropped and the whole text is parsed again by the general decoder, so the errors
 * callers see come from there alone. The other types go straight to the general decoder. Both ways
 * must yield the same values, so a member added to a record, page or batch has to be added to each
 * of them.
 */
#include "korvane/records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fast_json_reader.h"
#include "korvane/strict_json.h"
#include "korvane/try.h"

namespace korvane {

namespace {

using Json = nlohmann::json;
using detail::FastReader;
using detail::firstTime;

// The first member that fails ends the decoding, so with several bad members the order here
// decides which error is reported. Members not asked for are ignored.
Result<DriveRecord> recordFrom(const Json& value) {
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, "DriveRecord"));
  DriveRecord r;
  KORVANE_ASSIGN_OR_RETURN(r.id, json::requiredString(value, "id"));
  KORVANE_ASSIGN_OR_RETURN(r.parent, json::requiredString(value, "parent"));
  KORVANE_ASSIGN_OR_RETURN(r.name, json::requiredString(value, "name"));
  KORVANE_ASSIGN_OR_RETURN(r.kind, json::requiredString(value, "kind"));
  KORVANE_ASSIGN_OR_RETURN(r.size, json::requiredInt(value, "size"));
  KORVANE_ASSIGN_OR_RETURN(r.revision, json::requiredString(value, "revision"));
  KORVANE_ASSIGN_OR_RETURN(r.metadataRevision, json::requiredString(value, "metadataRevision"));
  // The one member that may be absent or null; a value of another type, such as 5, is still an
  // error.
  KORVANE_ASSIGN_OR_RETURN(r.sha256, json::optionalString(value, "sha256"));
  KORVANE_ASSIGN_OR_RETURN(r.writable, json::requiredBool(value, "writable"));
  KORVANE_ASSIGN_OR_RETURN(r.deletable, json::requiredBool(value, "deletable"));
  KORVANE_ASSIGN_OR_RETURN(r.movable, json::requiredBool(value, "movable"));
  return r;
}

// A required array member; every element decoded by `element`.
template <class T, class F>
Result<std::vector<T>> arrayFrom(const Json& object, std::string_view key, F element) {
  auto it = object.find(key);
  // Null counts as missing rather than mistyped, so both give the same error. An empty array is
  // valid and gives an empty vector.
  if (it == object.end() || it->is_null()) return fail(json::missing(key));
  if (!it->is_array()) return fail(json::mistyped(key, "Array"));
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& value : *it) {
    KORVANE_ASSIGN_OR_RETURN(auto decoded, element(value));
    out.push_back(std::move(decoded));
  }
  return out;
}

Result<std::string> stringFrom(const Json& value) {
  // The error names "deleted" because that is the array this function is passed for; reusing it
  // for another array would report the wrong member.
  if (!value.is_string()) return fail(json::mistyped("deleted", "String"));
  return value.get<std::string>();
}

// Parsing comes before the object check, and `build` runs only when both succeed. It gets a
// reference to a value that dies on return, so its result must hold no views into it.
template <class R, class F>
Result<R> decodeObject(std::string_view text, std::string_view what, F build) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, what));
  return build(value);
}


// A record as the broker writes it: every member, in the order of their names, without spaces.
// Reads the same values as the member-by-member reader below, checked the same way, without
// looking up each name.
bool brokerOrderedRecord(FastReader& in, DriveRecord& r) {
  // The && chain stops at the first difference and leaves `r` half filled. The hash must be
  // present here, as null or a string; a record without it goes to the member-by-member reader.
  return in.literal(R"({"deletable":)") && in.boolean(r.deletable) && in.literal(R"(,"id":)") && in.string(r.id) &&
         in.literal(R"(,"kind":)") && in.string(r.kind) && in.literal(R"(,"metadataRevision":)") &&
         in.string(r.metadataRevision) && in.literal(R"(,"movable":)") && in.boolean(r.movable) &&
         in.literal(R"(,"name":)") && in.string(r.name) && in.literal(R"(,"parent":)") && in.string(r.parent) &&
         in.literal(R"(,"revision":)") && in.string(r.revision) && in.literal(R"(,"sha256":)") &&
         (in.consumeNull() || in.string(r.sha256.emplace())) && in.literal(R"(,"size":)") && in.integer(r.size) &&
         in.literal(R"(,"writable":)") && in.boolean(r.writable) && in.literal("}");
}

bool fastRecord(FastReader& in, DriveRecord& r) {
  in.peek('{');  // past any whitespace before the record
  const char* start = in.position();
  if (brokerOrderedRecord(in, r)) return true;
  in.rewind(start);
  // The first attempt may have filled some members, the optional hash among them; starting from an
  // empty record keeps its leftovers out of the second.
  r = DriveRecord{};
  // One bit per member: a repeated name is refused and left to the general decoder, and at the end
  // the bits show whether a required member was missing.
  unsigned seen = 0;
  // Bits 0 to 9 stand for the ten required members, 2^10 - 1 = 1023; a new required member needs
  // its own bit here as well.
  constexpr unsigned kAllRequired = 0x3FF;  // every member but sha256
  const bool read = in.object([&](std::string_view key) {
    switch (key.size()) {  // the length first: one comparison per member, mostly
      case 2:
        return key == "id" && firstTime(seen, 1u << 0) && in.string(r.id);
      case 4:
        if (key == "name") return firstTime(seen, 1u << 2) && in.string(r.name);
        if (key == "kind") return firstTime(seen, 1u << 3) && in.string(r.kind);
        return key == "size" && firstTime(seen, 1u << 4) && in.integer(r.size);
      case 6:
        if (key == "parent") return firstTime(seen, 1u << 1) && in.string(r.parent);
        if (key != "sha256" || !firstTime(seen, 1u << 10)) return false;
        // Null leaves the hash empty; otherwise emplace creates the string to read into.
        return in.consumeNull() || in.string(r.sha256.emplace());
      case 7:
        return key == "movable" && firstTime(seen, 1u << 9) && in.boolean(r.movable);
      case 8:
        if (key == "revision") return firstTime(seen, 1u << 5) && in.string(r.revision);
        return key == "writable" && firstTime(seen, 1u << 7) && in.boolean(r.writable);
      case 9:
        return key == "deletable" && firstTime(seen, 1u << 8) && in.boolean(r.deletable);
      case 16:
        return key == "metadataRevision" && firstTime(seen, 1u << 6) && in.string(r.metadataRevision);
      // An unknown name isn't an error yet: false makes the caller turn to the general decoder,
      // which ignores such members.
      default:
        return false;
    }
  });
  return read && (seen & kAllRequired) == kAllRequired;
}

bool fastRecords(FastReader& in, std::vector<DriveRecord>& out) {
  // The reference from emplace_back stays valid while its record is read, as the vector grows only
  // for the next one. A failed record stays behind half filled, so callers must drop the vector.
  return in.array([&] { return fastRecord(in, out.emplace_back()); });
}

std::optional<DrivePage> fastPage(std::string_view text) {
  FastReader in(text);
  DrivePage page;
  // A record with every required member takes more than 128 bytes: the page never outgrows this.
  page.items.reserve(std::min<std::size_t>(text.size() / 128, 1024));
  unsigned seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "items") return firstTime(seen, 1u) && fastRecords(in, page.items);
    if (key == "nextOffset") {
      if (!firstTime(seen, 2u)) return false;
      if (in.consumeNull()) return true;
      return in.integer(page.nextOffset.emplace());
    }
    return false;
  });
  // nextOffset may be missing, items may not. Text after the object also ends in nullopt, which
  // means "not read here" and not that the page is invalid.
  if (!read || (seen & 1u) == 0 || !in.atEnd()) return std::nullopt;
  return page;
}

std::optional<DriveChanges> fastChanges(std::string_view text) {
  FastReader in(text);
  DriveChanges changes;
  unsigned seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "anchor") return firstTime(seen, 1u) && in.string(changes.anchor);
    if (key == "updated") return firstTime(seen, 2u) && fastRecords(in, changes.updated);
    if (key == "deleted") {
      return firstTime(seen, 4u) && in.array([&] { return in.string(changes.deleted.emplace_back()); });
    }
    if (key == "moreComing") {
      if (!firstTime(seen, 8u)) return false;
      if (in.consumeNull()) return true;
      return in.boolean(changes.moreComing.emplace());
    }
    return false;
  });
  // Anchor, updated and deleted are 1 + 2 + 4 = 7; a batch with just the first two has 3 and is
  // left to the general decoder, which reports the missing one.
  if (!read || (seen & 7u) != 7u || !in.atEnd()) return std::nullopt;
  return changes;
}
}  // namespace

template <>
Result<DriveRecord> decode<DriveRecord>(std::string_view text) {
  // A lone record skips the fast reader; recordFrom makes the object check that decodeObject does
  // for the other types.
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  return recordFrom(value);
}

template <>
Result<DrivePage> decode<DrivePage>(std::string_view text) {
  if (auto page = fastPage(text)) return std::move(*page);
  return decodeObject<DrivePage>(text, "DrivePage", [](const Json& v) -> Result<DrivePage> {
    DrivePage page;
    KORVANE_ASSIGN_OR_RETURN(page.items, arrayFrom<DriveRecord>(v, "items", recordFrom));
    KORVANE_ASSIGN_OR_RETURN(page.nextOffset, json::optionalInt(v, "nextOffset"));
    return page;
  });
}

template <>
Result<DriveChanges> decode<DriveChanges>(std::string_view text) {
  if (auto changes = fastChanges(text)) return std::move(*changes);
  return decodeObject<DriveChanges>(text, "DriveChanges", [](const Json& v) -> Result<DriveChanges> {
    DriveChanges changes;
    KORVANE_ASSIGN_OR_RETURN(changes.anchor, json::requiredString(v, "anchor"));
    KORVANE_ASSIGN_OR_RETURN(changes.updated, arrayFrom<DriveRecord>(v, "updated", recordFrom));
    KORVANE_ASSIGN_OR_RETURN(changes.deleted, arrayFrom<std::string>(v, "deleted", stringFrom));
    KORVANE_ASSIGN_OR_RETURN(changes.moreComing, json::optionalBool(v, "moreComing"));
    return changes;
  });
}

template <>
Result<DriveAcknowledgement> decode<DriveAcknowledgement>(std::string_view text) {
  return decodeObject<DriveAcknowledgement>(text, "DriveAcknowledgement",
                                            [](const Json& v) -> Result<DriveAcknowledgement> {
                                              DriveAcknowledgement ack;
                                              KORVANE_ASSIGN_OR_RETURN(ack.confirmed, json::requiredBool(v, "confirmed"));
                                              auto it = v.find("item");
                                              // A null item is reported like an absent one. The
                                              // item is required even when confirmed is false.
                                              if (it == v.end() || it->is_null()) return fail(json::missing("item"));
                                              KORVANE_ASSIGN_OR_RETURN(ack.item, recordFrom(*it));
                                              return ack;
                                            });
}

template <>
Result<DriveHealth> decode<DriveHealth>(std::string_view text) {
  return decodeObject<DriveHealth>(text, "DriveHealth", [](const Json& v) -> Result<DriveHealth> {
    DriveHealth health;
    KORVANE_ASSIGN_OR_RETURN(health.confirmed, json::requiredBool(v, "confirmed"));
    return health;
  });
}

template <>
Result<DriveCatalogStatus> decode<DriveCatalogStatus>(std::string_view text) {
  return decodeObject<DriveCatalogStatus>(text, "DriveCatalogStatus", [](const Json& v) -> Result<DriveCatalogStatus> {
    DriveCatalogStatus status;
    // None of the three has a fallback value: a status without retryAfter fails even when scanning
    // is false.
    KORVANE_ASSIGN_OR_RETURN(status.confirmed, json::requiredBool(v, "confirmed"));
    KORVANE_ASSIGN_OR_RETURN(status.scanning, json::requiredBool(v, "scanning"));
    KORVANE_ASSIGN_OR_RETURN(status.retryAfter, json::requiredInt(v, "retryAfter"));
    return status;
  });
}

template <>
Result<DriveAnchor> decode<DriveAnchor>(std::string_view text) {
  return decodeObject<DriveAnchor>(text, "DriveAnchor", [](const Json& v) -> Result<DriveAnchor> {
    DriveAnchor anchor;
    KORVANE_ASSIGN_OR_RETURN(anchor.anchor, json::requiredString(v, "anchor"));
    return anchor;
  });
}

}  // namespace korvane
