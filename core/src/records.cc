#include "korvane/records.h"

#include "korvane/strict_json.h"
#include "korvane/try.h"

namespace korvane {

namespace {

using Json = nlohmann::json;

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
  if (!value.is_string()) return fail(json::mistyped("deleted", "String"));
  return value.get<std::string>();
}

template <class R, class F>
Result<R> decodeObject(std::string_view text, std::string_view what, F build) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  KORVANE_RETURN_IF_ERROR(json::expectObject(value, what));
  return build(value);
}

}  // namespace

template <>
Result<DriveRecord> decode<DriveRecord>(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(auto value, json::parse(text));
  return recordFrom(value);
}

template <>
Result<DrivePage> decode<DrivePage>(std::string_view text) {
  return decodeObject<DrivePage>(text, "DrivePage", [](const Json& v) -> Result<DrivePage> {
    DrivePage page;
    KORVANE_ASSIGN_OR_RETURN(page.items, arrayFrom<DriveRecord>(v, "items", recordFrom));
    KORVANE_ASSIGN_OR_RETURN(page.nextOffset, json::optionalInt(v, "nextOffset"));
    return page;
  });
}

template <>
Result<DriveChanges> decode<DriveChanges>(std::string_view text) {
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
