#pragma once
// The events the runner sends to Word: object specifier builders, Send with Word's reply check,
// Set, and Export, the fixed event sequence of one export. All failures are thrown as
// WordPdfExport. Export runs on the event worker; it blocks for up to 20 s per event.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "descriptor.h"
#include "platform.h"

namespace wordexport {

inline constexpr std::uint32_t kWordSendOptions =
    send_option::kWaitForReply | send_option::kNeverInteract | send_option::kDontRecord;  // 0x1013
inline constexpr std::chrono::milliseconds kWordSendTimeout{20'000};

// Event parameters: keyword (a four-character code) to descriptor.
using Parameters = std::map<std::uint32_t, Descriptor>;

// An object specifier: a record of "want", "form", "seld" and "from" (a null descriptor when the
// container is the application), coerced to "obj ".
Descriptor Object(std::string_view wantedClass, std::string_view keyForm, Descriptor keyData,
                  const std::optional<Descriptor>& container);
// The property `property` of `container`, or of the application when there is none.
Descriptor Property(std::string_view property, const std::optional<Descriptor>& container);
// Every element of class `elementClass` of the application.
Descriptor All(std::string_view elementClass);

// Sends one event to `word` and returns the direct object of the reply, which may be absent.
std::optional<Descriptor> Send(Platform& platform, const RunningApplication& word,
                               std::string_view eventClass, std::string_view eventID,
                               const Parameters& parameters);
// Sets `specifier` to `value`; the reply is ignored.
void Set(Platform& platform, const RunningApplication& word, const Descriptor& specifier,
         Descriptor value);
// Has `word` open `sourcePath`, save it and write it as PDF to `pdfPath`.
void Export(Platform& platform, const RunningApplication& word, const std::string& sourcePath,
            const std::string& pdfPath);

}  // namespace wordexport
