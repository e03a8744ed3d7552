#pragma once
// The byte encoding of events, descriptors and replies on an event socket. EVENTS.md beside this
// file is the reference for programs that serve events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "event.h"

namespace wordexport {

// Frames larger than this are refused by both sides.
inline constexpr std::uint32_t kMaxFrameBody = 16u * 1024u * 1024u;
// Descriptors nested deeper than this are refused when decoding.
inline constexpr int kMaxDescriptorDepth = 32;

struct EventMessage {
  Event event;  // the target is not carried: the socket names it
  std::uint32_t sendMode = 0;
};

std::string EncodeDescriptor(const Descriptor& descriptor);
// Decodes one descriptor from the front of `bytes` and advances past it.
std::optional<Descriptor> DecodeDescriptor(std::string_view& bytes);

// A whole frame: the 4-byte body length, then the body.
std::string EncodeFrame(const EventMessage& message);
// Decodes a frame body (without its length prefix). Trailing bytes are an error.
std::optional<EventMessage> DecodeFrameBody(std::string_view body);

}  // namespace wordexport
