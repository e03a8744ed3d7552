// Anchors, item names and the connection record, checked without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anchor.h"
#include "connection_record.h"
#include "store.h"

namespace korvane::broker {
namespace {

TEST(broker_parts, AnchorsRoundTripAndRejectWhatTheyDidNotWrite) {
  // The samples cover a number of 0, the largest 64-bit value, and the last field both absent and
  // set.
  for (const Anchor& anchor : {Anchor{"0a1b", 0, std::nullopt}, Anchor{"ff", 42, 7},
                               Anchor{"abcdef0123456789", INT64_MAX, std::nullopt}}) {
    const auto text = format_anchor(anchor);
    EXPECT_TRUE(text.starts_with("sc2:"));
    // The parsed result is an optional compared directly with the anchor, so a failed parse counts
    // as unequal and needs no check of its own.
    EXPECT_EQ(parse_anchor(text), anchor) << text;
  }
  // The texts fail for a missing part, capital hex digits, a sign or space before the number, a
  // trailing or surplus field, another prefix, or a number beyond INT64_MAX.
  for (const char* bad : {"", "sc2:", "sc2::1", "sc2:ab", "sc2:ab:", "sc2:AB:1", "sc2:ab:-1",
                          "sc2:ab:+1", "sc2:ab:1:", "sc2:ab:1:2:3", "sc3:ab:1", "sc2:ab:99999999999999999999",
                          "sc2:ab: 1"}) {
    EXPECT_FALSE(parse_anchor(bad)) << bad;
  }
}

TEST(broker_parts, ItemNamesAreOneUtf8PathComponent) {
  // The limit counts bytes, and 255 is the longest name allowed. Three dots are an ordinary name,
  // as only "." and ".." have a meaning in a path.
  for (const std::string& good : std::vector<std::string>{"a", "Bericht 2024.docx", "\xc3\xa4rger", std::string(255, 'n'),
                                 "...", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(valid_name(good)) << good;
  }
  // The explicit length 3 keeps the NUL inside the string. Without it the name would end at "a"
  // and be valid. The last four are broken UTF-8: a lead byte alone, an overlong form of "/", an
  // encoded surrogate, and a byte that UTF-8 does not use.
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("a\0b", 3), std::string(256, 'n'),
                                std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                                std::string("\xff")}) {
    EXPECT_FALSE(valid_name(bad)) << bad;
  }
}

TEST(broker_parts, ConnectionRecordPassesTheHostToolsIntake) {
  const std::string token(64, 'c');
  const auto text = connection_record({"https://drive.example", "acme", 7, 8123, token});
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->ends_with("}\n"));
  const auto record = nlohmann::json::parse(*text);
  // The key is written out and not computed with account_key, so a change to the hashed text or
  // its separators fails here. JSON objects compare without regard to key order, so the order of
  // the fields is not covered.
  EXPECT_EQ(record, (nlohmann::json{{"version", 1},
                                    {"accountKey", "006f2dc2118490962dceff78c02b42e2d9cd407e460224707a20966b9671e5ef"},
                                    {"tenant", "acme"},
                                    {"userId", 7},
                                    {"origin", "https://drive.example"},
                                    {"port", 8123},
                                    {"token", token}}));
}

// Most rows differ from an acceptable input in a single value, so a failure points to one rule.
TEST(broker_parts, ConnectionRecordRefusesWhatTheHostToolWouldRefuse) {
  const std::string token(64, 'c');
  struct Case {
    ConnectionInput input;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"http://localhost:8080", "a", 1, 1, token}, true},
      {{"http://127.0.0.1", "t-1-", 1, 65535, token}, true},
      {{"https://10.0.0.1", "acme", 1, 80, token}, true},
      {{"http://10.0.0.1", "acme", 1, 80, token}, false},
      {{"ftp://localhost", "acme", 1, 80, token}, true},
      {{"ftp://example.com", "acme", 1, 80, token}, false},
      {{"HTTPS://example.com", "acme", 1, 80, token}, false},
      {{"not a url", "acme", 1, 80, token}, false},
      {{"https://x", "Acme", 1, 80, token}, false},
      {{"https://x", "-acme", 1, 80, token}, false},
      {{"https://x", "ac_me", 1, 80, token}, false},
      {{"https://x", "", 1, 80, token}, false},
      {{"https://x", "acme", 0, 80, token}, false},
      {{"https://x", "acme", 1, 0, token}, false},
      {{"https://x", "acme", 1, 65536, token}, false},
      {{"https://x", "acme", 1, 80, std::string(64, 'C')}, false},
      {{"https://x", "acme", 1, 80, std::string(63, 'c')}, false},
  };
  for (const auto& c : cases) {
    // The trace prints the whole input, since the rows have no names of their own.
    SCOPED_TRACE(c.input.origin + " " + c.input.tenant + " " + std::to_string(c.input.user_id) +
                 " " + std::to_string(c.input.port) + " " + c.input.token);
    EXPECT_EQ(connection_record(c.input).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace korvane::broker
