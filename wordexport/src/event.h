#pragma once
// An event as sent to a target process, and the reply that comes back (class "aevt", ID "ansr").

#include <cstdint>

#include "descriptor.h"

namespace wordexport {

inline constexpr std::int32_t kAutoGenerateReturnID = -1;
inline constexpr std::int32_t kAnyTransactionID = 0;

// Send options as the event interface defines them.
namespace send_option {
inline constexpr std::uint32_t kWaitForReply = 0x3;
inline constexpr std::uint32_t kNeverInteract = 0x10;
inline constexpr std::uint32_t kDontRecord = 0x1000;
}  // namespace send_option

// Error codes that a sender sees when no reply arrives.
namespace send_error {
inline constexpr std::int64_t kProcessNotFound = -600;      // target gone or not serving events
inline constexpr std::int64_t kConnectionInvalid = -609;    // target went away while we waited
inline constexpr std::int64_t kCorruptData = -1702;         // the reply could not be decoded
inline constexpr std::int64_t kTimeout = -1712;             // no reply within the time-out
inline constexpr std::int64_t kUnknownAddressType = -1716;  // target is not a process identifier
}  // namespace send_error

struct Event {
  std::uint32_t eventClass = 0;
  std::uint32_t eventID = 0;
  Descriptor target;
  std::int32_t returnID = kAutoGenerateReturnID;
  std::int32_t transactionID = kAnyTransactionID;
  Descriptor parameters = Descriptor::Record();

  void setParamDescriptor(std::uint32_t keyword, Descriptor value) {
    parameters.setDescriptor(keyword, std::move(value));
  }
  const Descriptor* paramDescriptorForKeyword(std::uint32_t keyword) const {
    return parameters.descriptorForKeyword(keyword);
  }
};

inline constexpr std::uint32_t kReplyEventClass = Four("aevt");
inline constexpr std::uint32_t kReplyEventID = Four("ansr");

}  // namespace wordexport
