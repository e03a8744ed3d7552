// What a command hands back for writing: the exact bytes of its success output.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "korvane/error.h"

namespace korvane {

// Compact serialisation of a success object; text that is not UTF-8 is a serialisation error
// (Cocoa 4866), as with the platform's JSON writer.
Result<std::string> successObject(const nlohmann::json& object);

}  // namespace korvane
