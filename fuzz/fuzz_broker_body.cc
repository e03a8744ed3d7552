// The broker's JSON bodies: /move, the fault switches of the admin path (read as the route reads
// them), and the acknowledgements it stores and reads back. Beyond not crashing: an accepted move
// has its four members as sent, accepted fault switches are within their ranges and survive their
// JSON form, and an accepted acknowledgement survives its JSON form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "faults.h"
#include "fuzz_check.h"
#include "http_api.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::broker;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto json = Json::parse(text, nullptr, false);
  if (const auto move = parse_move_body(text)) {
    FUZZ_CHECK(json.is_object());
    FUZZ_CHECK(json.at("id") == move->id && json.at("parent") == move->parent);
    FUZZ_CHECK(json.at("name") == move->name && json.at("base") == move->base);
  } else {
    FUZZ_CHECK(move.error().status == 400);
  }
  if (!json.is_discarded()) {
    if (const auto faults = faults_from_json(json)) {
      FUZZ_CHECK(faults->latency.count() >= 0 && faults->next_429 >= 0 && faults->redirect_next >= 0);
      FUZZ_CHECK(faults->share_503_percent >= 0 && faults->share_503_percent <= 100);
      FUZZ_CHECK(faults->drop_content_after >= -1);
      const auto again = faults_from_json(Json::parse(dump(faults_to_json(*faults))));
      FUZZ_CHECK(again.has_value() && *again == *faults);
    }
  }

  if (const auto item = item_from_json_text(text)) {
    const auto again = item_from_json_text(dump(to_json(*item)));
    FUZZ_CHECK(again.has_value() && *again == *item);
  }
  return 0;
}
