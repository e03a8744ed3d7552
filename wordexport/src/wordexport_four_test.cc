/*
 * Checks that Four packs four ASCII characters into 32 bits, first character highest, that
 * FourText reverses it, and that other input throws.
 */
#include "four.h"

#include <gtest/gtest.h>

namespace wordexport {
namespace {

static_assert(Four("aevt") == 0x61657674u, "usable at compile time");

TEST(wordexport_four, PacksFirstCharacterIntoHighByte) {
  const struct {
    const char* code;
    std::uint32_t value;
  } cases[] = {
      {"aevt", 0x61657674u}, {"odoc", 0x6F646F63u}, {"obj ", 0x6F626A20u},
      {"all ", 0x616C6C20u}, {"----", 0x2D2D2D2Du}, {"2942", 0x32393432u},
      {"sWRD", 0x73575244u}, {"1420", 0x31343230u}, {"errn", 0x6572726Eu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Four(c.code), c.value);
    EXPECT_EQ(FourText(c.value), c.code);
  }
}

TEST(wordexport_four, RefusesAnythingButFourASCIICharacters) {
  EXPECT_THROW(Four("obj"), std::invalid_argument);
  EXPECT_THROW(Four("alls "), std::invalid_argument);
  EXPECT_THROW(Four(""), std::invalid_argument);
  // Four bytes long, so a length check alone would accept it: the bytes above 0x7F are what must
  // be refused.
  EXPECT_THROW(Four("\xC3\xA4pp"), std::invalid_argument);
}

}  // namespace
}  // namespace wordexport
