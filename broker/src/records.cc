/*
 * Turns items, pages and change lists into JSON objects, and reads a single item back from stored
 * text. The page and change forms build on the item form. Json is the ordered kind, so members
 * appear in the order written here. item_from_json_text demands every member that the item form
 * writes, so a renamed or added one must be changed in both.
 */
#include "records.h"

namespace korvane::broker {

Json to_json(const Item& item) {
  return Json{{"id", item.id},
              {"parent", item.parent},
              {"name", item.name},
              {"kind", item.kind},
              {"size", item.size},
              {"revision", item.revision},
              {"metadataRevision", item.metadata_revision},
              {"sha256", item.sha256},
              {"writable", item.writable},
              {"deletable", item.deletable},
              {"movable", item.movable}};
}

Json to_json(const Page& page) {
  Json items = Json::array();
  for (const auto& item : page.items) items.push_back(to_json(item));
  Json json{{"items", std::move(items)}};
  // With no further offset the member is left out, not written as null.
  if (page.next_offset) json["nextOffset"] = *page.next_offset;
  return json;
}

Json to_json(const Changes& changes) {
  Json updated = Json::array();
  for (const auto& item : changes.updated) updated.push_back(to_json(item));
  return Json{{"anchor", changes.anchor},
              {"updated", std::move(updated)},
              {"deleted", changes.deleted},
              {"moreComing", changes.more_coming}};
}

std::optional<Item> item_from_json_text(const std::string& text) {
  // The false turns exceptions off: bad text gives a discarded value, tested next.
  const auto json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Item item;
  const auto text_of = [&](const char* key, std::string& out) {
    const auto it = json.find(key);
    // The type is tested first because get throws on a mismatch.
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto flag_of = [&](const char* key, bool& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  const auto size = json.find("size");
  // A number with a fraction part, even 3.0, is refused.
  if (size == json.end() || !size->is_number_integer()) return std::nullopt;
  item.size = size->get<std::int64_t>();
  if (!text_of("id", item.id) || !text_of("parent", item.parent) || !text_of("name", item.name) ||
      !text_of("kind", item.kind) || !text_of("revision", item.revision) ||
      !text_of("metadataRevision", item.metadata_revision) || !text_of("sha256", item.sha256) ||
      !flag_of("writable", item.writable) || !flag_of("deletable", item.deletable) ||
      !flag_of("movable", item.movable)) {
    return std::nullopt;
  }
  return item;
}

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::broker
