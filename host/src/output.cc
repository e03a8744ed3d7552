/*
 * Builds the text of a success answer and turns an exception from the JSON library into an
 * ordinary error result.
 */
#include "output.h"

namespace korvane {

namespace {
constexpr std::int64_t kCoderInvalidValue = 4866;
}  // namespace

Result<std::string> successObject(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(Error::cocoa(kCoderInvalidValue));
  }
}

}  // namespace korvane
