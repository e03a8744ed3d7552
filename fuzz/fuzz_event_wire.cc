// The export event wire decoder: a frame body, and a lone descriptor, from untrusted bytes.
// Beyond not crashing: whatever decodes encodes again to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "event_wire.h"
#include "fuzz_check.h"

namespace {

using namespace wordexport;

void checkMessage(const EventMessage& message) {
  const std::string frame = EncodeFrame(message);
  FUZZ_CHECK(frame.size() >= 4);
  const auto again = DecodeFrameBody(std::string_view(frame).substr(4));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->event.eventClass == message.event.eventClass);
  FUZZ_CHECK(again->event.eventID == message.event.eventID);
  FUZZ_CHECK(again->event.returnID == message.event.returnID);
  FUZZ_CHECK(again->event.transactionID == message.event.transactionID);
  FUZZ_CHECK(again->sendMode == message.sendMode);
  FUZZ_CHECK(again->event.parameters == message.event.parameters);
}

void checkDescriptor(const Descriptor& descriptor) {
  const std::string bytes = EncodeDescriptor(descriptor);
  std::string_view rest(bytes);
  const auto again = DecodeDescriptor(rest);
  FUZZ_CHECK(again.has_value() && rest.empty());
  FUZZ_CHECK(*again == descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto message = DecodeFrameBody(bytes)) checkMessage(*message);

  std::string_view rest = bytes;
  if (const auto descriptor = DecodeDescriptor(rest)) {
    FUZZ_CHECK(rest.size() < bytes.size());
    checkDescriptor(*descriptor);
  }
  return 0;
}
