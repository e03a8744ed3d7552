// Specifier builders, descriptors and their wire encoding.
#include <gtest/gtest.h>

#include "descriptor.h"
#include "event_wire.h"
#include "word_events.h"

namespace wordexport {
namespace {

// Turns each byte into two upper-case digits, high half first, so 0xF9 becomes "F9". The cast to
// unsigned char is needed because char may be signed: a byte of 0x80 or more would then shift to a
// negative index into kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// Pins the order of the four fields as well as their values, since the encoded bytes depend on it.
// The ASSERT on the count guards the indexed reads below it, but it leaves just this helper: the
// calling test goes on.
void ExpectSpecifier(const Descriptor& spec, std::string_view want, std::string_view form,
                     const Descriptor& seld, const Descriptor& from) {
  EXPECT_EQ(spec.type(), Four("obj "));
  ASSERT_EQ(spec.fieldCount(), 4u);
  // Fields in the order want, form, seld, from.
  EXPECT_EQ(spec.keywordAt(0), Four("want"));
  EXPECT_EQ(spec.keywordAt(1), Four("form"));
  EXPECT_EQ(spec.keywordAt(2), Four("seld"));
  EXPECT_EQ(spec.keywordAt(3), Four("from"));
  EXPECT_EQ(spec.fieldAt(0), Descriptor::TypeCode(Four(want)));
  EXPECT_EQ(spec.fieldAt(1), Descriptor::Enumerated(Four(form)));
  EXPECT_EQ(spec.fieldAt(2), seld);
  EXPECT_EQ(spec.fieldAt(3), from);
}

TEST(wordexport_specifier, ObjectWithoutContainerNamesTheApplication) {
  ExpectSpecifier(Object("docu", "indx", Descriptor::Int32(2), std::nullopt), "docu", "indx",
                  Descriptor::Int32(2), Descriptor::Null());
}

TEST(wordexport_specifier, PropertyAndAllBuildOnObject) {
  // With no container, want and form are both "prop" and the property code travels in seld as a
  // type code, not as text.
  ExpectSpecifier(Property("2942", std::nullopt), "prop", "prop", Descriptor::TypeCode(Four("2942")),
                  Descriptor::Null());
  // All uses the same "indx" form as a numbered object but puts the enumerator "all " where the
  // number would be. The same value then serves as the container of the next specifier.
  const Descriptor windows = All("cwin");
  ExpectSpecifier(windows, "cwin", "indx", Descriptor::Enumerated(Four("all ")), Descriptor::Null());
  ExpectSpecifier(Property("pvis", windows), "prop", "prop", Descriptor::TypeCode(Four("pvis")),
                  windows);
}

TEST(wordexport_descriptor, EncodesAsDocumented) {
  EXPECT_EQ(Hex(EncodeDescriptor(Descriptor::Boolean(false))), "626F6F6C0000000100");
  EXPECT_EQ(Hex(EncodeDescriptor(Descriptor::Int32(3))), "6C6F6E670000000400000003");
  // Integers are two's complement with the high byte first: 1728 is 0x6C0, and 0x100000000 - 0x6C0
  // is 0xFFFFF940.
  EXPECT_EQ(Hex(EncodeDescriptor(Descriptor::Int32(-1728))), "6C6F6E6700000004FFFFF940");
  EXPECT_EQ(Hex(EncodeDescriptor(Descriptor::Null())), "6E756C6C00000000");
  Descriptor list = Descriptor::List();
  list.append(Descriptor::Enumerated(Four("all ")));
  // Four bytes of type, a length of 0x10, then the payload: a count of 1 (4 bytes) and the item
  // with its own type, length and value (12 bytes). The length covers the count too, hence 16.
  EXPECT_EQ(Hex(EncodeDescriptor(list)), "6C6973740000001000000001656E756D00000004616C6C20");
}

TEST(wordexport_descriptor, NestedSpecifiersSurviveTheWire) {
  Descriptor list = Descriptor::List();
  list.append(Object("docu", "indx", Descriptor::Int32(1), std::nullopt));
  list.append(Property("pvis", All("cwin")));
  list.append(Descriptor::Text("Straße \"x\""));
  list.append(Descriptor::FileURL("/tmp/a b/ä.docx"));
  list.append(Descriptor::ProcessIdentifier(4242));
  const std::string bytes = EncodeDescriptor(list);
  std::string_view view = bytes;
  const auto decoded = DecodeDescriptor(view);
  ASSERT_TRUE(decoded);
  // Decoding moves the view past what it has read, so an empty view shows that no bytes were left
  // over.
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(*decoded, list);
  // Item indexes start at 1, so 5 is the last of the five items appended above.
  EXPECT_EQ(decoded->descriptorAtIndex(5)->processIdentifierValue(), 4242);
}

TEST(wordexport_descriptor, DecodingRefusesDamagedInput) {
  const std::string good = EncodeDescriptor(Property("1500", All("docu")));
  // Tries each proper prefix, from no bytes at all to one byte short, so a cut inside a type, a
  // length or a nested field must be refused.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::string_view truncated(good.data(), cut);
    EXPECT_FALSE(DecodeDescriptor(truncated)) << "cut at " << cut;
  }
  // A list whose count promises more items than its payload holds.
  std::string lying = EncodeDescriptor(Descriptor::List());
  // An empty list is type (bytes 0-3), length (4-7) and count (8-11). Byte 11 is the low byte of
  // the count, so the list now claims two items with nothing behind it.
  lying[11] = 2;
  std::string_view view = lying;
  EXPECT_FALSE(DecodeDescriptor(view));
  // Nesting deeper than the limit.
  Descriptor deep = Descriptor::List();
  // Each pass wraps the list so far in a new one, which leaves kMaxDescriptorDepth + 3 lists
  // inside one another.
  for (int i = 0; i < kMaxDescriptorDepth + 2; ++i) {
    Descriptor outer = Descriptor::List();
    outer.append(deep);
    deep = outer;
  }
  const std::string deepBytes = EncodeDescriptor(deep);
  view = deepBytes;
  EXPECT_FALSE(DecodeDescriptor(view));
}

TEST(wordexport_descriptor, FrameRoundTripKeepsEverything) {
  EventMessage message;
  message.event.eventClass = Four("sWRD");
  message.event.eventID = Four("1420");
  message.event.returnID = 77;
  message.event.transactionID = 0;
  message.event.setParamDescriptor(Four("5015"), Descriptor::Text("/tmp/out.pdf"));
  message.event.setParamDescriptor(Four("5238"), Descriptor::Enumerated(0x02310011));
  message.sendMode = 0x1013;
  const std::string frame = EncodeFrame(message);
  ASSERT_GE(frame.size(), 8u);
  EXPECT_EQ(frame.substr(4, 4), "KVE1");
  // The first four bytes of a frame stand before the body, which begins with "KVE1".
  // DecodeFrameBody takes the body alone.
  const auto decoded = DecodeFrameBody(std::string_view(frame).substr(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->event.eventClass, Four("sWRD"));
  EXPECT_EQ(decoded->event.eventID, Four("1420"));
  EXPECT_EQ(decoded->event.returnID, 77);
  EXPECT_EQ(decoded->sendMode, 0x1013u);
  EXPECT_EQ(decoded->event.parameters, message.event.parameters);
  // The body is frame.size() - 4 bytes long, so this passes it one byte short.
  EXPECT_FALSE(DecodeFrameBody(std::string_view(frame).substr(4) .substr(0, frame.size() - 5)));
}

TEST(wordexport_descriptor, FileURLsArePercentEncodedAndReversible) {
  // The percent sign must itself be escaped, or a path that holds "%20" as plain text would come
  // back with a space.
  EXPECT_EQ(FileURLFromPath("/tmp/a b/%.docx"), "file:///tmp/a%20b/%25.docx");
  EXPECT_EQ(FilePathFromURL("file:///tmp/a%20b/%25.docx"), "/tmp/a b/%.docx");
  // An unescaped # or ? would end the path part of a URL, so both have to survive the round trip,
  // as do the non-ASCII letters.
  EXPECT_EQ(FilePathFromURL(FileURLFromPath("/x/Ä ö/#?.docx")), "/x/Ä ö/#?.docx");
  EXPECT_EQ(FilePathFromURL("file://localhost/etc"), "/etc");
  EXPECT_FALSE(FilePathFromURL("http://host/x"));
  EXPECT_FALSE(FilePathFromURL("file:///bad%2"));
}

}  // namespace
}  // namespace wordexport
