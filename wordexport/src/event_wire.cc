#include "event_wire.h"

#include <utility>

namespace wordexport {
namespace {

constexpr std::uint32_t kMagic = Four("KVE1");

void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFFu);
  }
}

std::optional<std::uint32_t> Take32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  in.remove_prefix(4);
  return value;
}

bool IsListType(std::uint32_t type) { return type == type::kList; }
bool IsRecordType(std::uint32_t type) {
  return type == type::kRecord || type == type::kObjectSpecifier;
}

void EncodeInto(std::string& out, const Descriptor& descriptor) {
  std::string payload;
  switch (descriptor.kind()) {
    case Descriptor::Kind::kScalar:
      payload = descriptor.data();
      break;
    case Descriptor::Kind::kList:
      Put32(payload, static_cast<std::uint32_t>(descriptor.numberOfItems()));
      for (std::size_t i = 1; i <= descriptor.numberOfItems(); ++i) {
        EncodeInto(payload, *descriptor.descriptorAtIndex(i));
      }
      break;
    case Descriptor::Kind::kRecord:
      Put32(payload, static_cast<std::uint32_t>(descriptor.fieldCount()));
      for (std::size_t i = 0; i < descriptor.fieldCount(); ++i) {
        Put32(payload, descriptor.keywordAt(i));
        EncodeInto(payload, descriptor.fieldAt(i));
      }
      break;
  }
  Put32(out, descriptor.type());
  Put32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
}

std::optional<Descriptor> DecodeAt(std::string_view& bytes, int depth) {
  if (depth > kMaxDescriptorDepth) return std::nullopt;
  const auto type = Take32(bytes);
  const auto length = Take32(bytes);
  if (!type || !length || *length > bytes.size()) return std::nullopt;
  std::string_view payload = bytes.substr(0, *length);
  bytes.remove_prefix(*length);

  if (!IsListType(*type) && !IsRecordType(*type)) {
    return Descriptor::Scalar(*type, std::string(payload));
  }
  const auto count = Take32(payload);
  if (!count) return std::nullopt;
  Descriptor result = IsListType(*type) ? Descriptor::List() : Descriptor::RecordOfType(*type);
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::optional<std::uint32_t> keyword;
    if (IsRecordType(*type)) {
      keyword = Take32(payload);
      if (!keyword) return std::nullopt;
    }
    auto item = DecodeAt(payload, depth + 1);
    if (!item) return std::nullopt;
    if (keyword) {
      result.setDescriptor(*keyword, std::move(*item));
    } else {
      result.append(std::move(*item));
    }
  }
  if (!payload.empty()) return std::nullopt;
  return result;
}

}  // namespace

std::string EncodeDescriptor(const Descriptor& descriptor) {
  std::string out;
  EncodeInto(out, descriptor);
  return out;
}

std::optional<Descriptor> DecodeDescriptor(std::string_view& bytes) { return DecodeAt(bytes, 0); }

std::string EncodeFrame(const EventMessage& message) {
  std::string body;
  Put32(body, kMagic);
  Put32(body, message.event.eventClass);
  Put32(body, message.event.eventID);
  Put32(body, static_cast<std::uint32_t>(message.event.returnID));
  Put32(body, static_cast<std::uint32_t>(message.event.transactionID));
  Put32(body, message.sendMode);
  EncodeInto(body, message.event.parameters);
  std::string frame;
  Put32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

std::optional<EventMessage> DecodeFrameBody(std::string_view body) {
  const auto magic = Take32(body);
  if (!magic || *magic != kMagic) return std::nullopt;
  EventMessage message;
  const auto eventClass = Take32(body);
  const auto eventID = Take32(body);
  const auto returnID = Take32(body);
  const auto transactionID = Take32(body);
  const auto sendMode = Take32(body);
  if (!eventClass || !eventID || !returnID || !transactionID || !sendMode) return std::nullopt;
  auto parameters = DecodeAt(body, 0);
  if (!parameters || parameters->type() != type::kRecord || !body.empty()) return std::nullopt;
  message.event.eventClass = *eventClass;
  message.event.eventID = *eventID;
  message.event.returnID = static_cast<std::int32_t>(*returnID);
  message.event.transactionID = static_cast<std::int32_t>(*transactionID);
  message.event.parameters = std::move(*parameters);
  message.sendMode = *sendMode;
  return message;
}

}  // namespace wordexport
