// JSON forms of the broker's answers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "korvane/broker/broker.h"

namespace korvane::broker {

using Json = nlohmann::ordered_json;

struct Page {
  std::vector<Item> items;
  std::optional<std::int64_t> next_offset;
};

struct Changes {
  std::string anchor;
  std::vector<Item> updated;
  std::vector<std::string> deleted;
  bool more_coming = false;
};

Json to_json(const Item& item);
Json to_json(const Page& page);
Json to_json(const Changes& changes);
// For acknowledgements stored earlier by the broker itself; nothing if the text is not one.
std::optional<Item> item_from_json_text(const std::string& text);

// Compact text; invalid UTF-8 (which the broker never stores) would be replaced, not thrown.
std::string dump(const Json& json);

}  // namespace korvane::broker
