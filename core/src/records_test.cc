/*
 * Checks that JSON from the broker decodes to the right values and the right kind of error. Many
 * tests start from one valid record with something in it changed and compare the outcome with a
 * stated Cocoa code, or with the result for the same record decoded alone. That comparison ties
 * the two readers together: decode<DriveRecord> goes straight to the general decoder, while pages
 * and change batches try the fast one first. Required members that are missing or null should give
 * kCoderValueNotFound, wrong types and malformed text kCoderReadCorrupt.
 */
#include "korvane/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

// dump() writes the members sorted by name and without spaces, which is the layout
// brokerOrderedRecord expects, so text from this record takes the quickest path when it sits in a
// listing. Reordering the members here changes nothing.
const nlohmann::json kRecord = {
    {"id", "f1"},      {"parent", "root"},           {"name", "a.txt"},   {"kind", "file"},
    {"size", 3},       {"revision", "r1"},            {"metadataRevision", "m1"}, {"sha256", "ab"},
    {"writable", true}, {"deletable", false},         {"movable", true},
};

// The object is taken by value, so kRecord itself stays unchanged. A key that isn't there is
// added, which is how the cases with extra members are made.
nlohmann::json with(nlohmann::json object, const std::string& key, nlohmann::json value) {
  object[key] = std::move(value);
  return object;
}
nlohmann::json without(nlohmann::json object, const std::string& key) {
  object.erase(key);
  return object;
}

// The record with its size written as the given number text.
std::string sizeAs(std::string_view number) {
  // Edited as text because a number stored in a json value wouldn't keep its spelling: 3e0 would
  // be dumped as 3.0. If the member weren't found, replace would throw.
  std::string text = kRecord.dump();
  const std::string member = "\"size\":3";
  return text.replace(text.find(member), member.size(), "\"size\":" + std::string(number));
}

TEST(DecodeRecord, ReadsEveryField) {
  auto record = decode<DriveRecord>(kRecord.dump());
  ASSERT_TRUE(record.has_value()) << record.error().describe();
  EXPECT_EQ(*record, (DriveRecord{"f1", "root", "a.txt", "file", 3, "r1", "m1", "ab", true, false, true}));
}

TEST(DecodeRecord, FollowsTheDeclaredTypesToTheLetter) {
  struct Case {
    std::string name;
    std::string json;
    std::optional<std::int64_t> error;  // Cocoa code, or success
  };
  // A size is valid when its value is a whole number within 64 signed bits, however it is written:
  // 3.0 and 3e0 pass, 3.5 fails. The upper bound is 9223372036854775807, so 2^63 is one too many,
  // while the minimum -2^63 still fits. Nothing is converted between types: neither "3" nor true
  // is a size, and 1 isn't a boolean.
  const Case cases[] = {
      {"integral float", with(kRecord, "size", 3.0).dump(), std::nullopt},
      {"exponent", sizeAs("3e0"), std::nullopt},
      {"fraction", with(kRecord, "size", 3.5).dump(), cocoa::kCoderReadCorrupt},
      {"2^63", with(kRecord, "size", 9223372036854775808ull).dump(), cocoa::kCoderReadCorrupt},
      {"beyond 64 bits", sizeAs("18446744073709551616"), cocoa::kCoderReadCorrupt},
      {"beyond 64 bits negative", sizeAs("-9223372036854775809"), cocoa::kCoderReadCorrupt},
      {"string size", with(kRecord, "size", "3").dump(), cocoa::kCoderReadCorrupt},
      {"boolean size", with(kRecord, "size", true).dump(), cocoa::kCoderReadCorrupt},
      {"numeric bool", with(kRecord, "writable", 1).dump(), cocoa::kCoderReadCorrupt},
      {"string bool", with(kRecord, "writable", "true").dump(), cocoa::kCoderReadCorrupt},
      {"missing bool", without(kRecord, "writable").dump(), cocoa::kCoderValueNotFound},
      {"null required", with(kRecord, "revision", nullptr).dump(), cocoa::kCoderValueNotFound},
      {"numeric string", with(kRecord, "name", 5).dump(), cocoa::kCoderReadCorrupt},
      {"mistyped optional", with(kRecord, "sha256", 5).dump(), cocoa::kCoderReadCorrupt},
      {"not an object", "[1,2]", cocoa::kCoderReadCorrupt},
      {"malformed", "{\"id\":", cocoa::kCoderReadCorrupt},
      {"invalid UTF-8", "{\"id\":\"\xff\"}", cocoa::kCoderReadCorrupt},
      {"empty", "", cocoa::kCoderReadCorrupt},
      {"extra members", with(kRecord, "color", {{"nested", true}}).dump(), std::nullopt},
      {"minimum size", with(kRecord, "size", -9223372036854775807LL - 1).dump(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = decode<DriveRecord>(c.json);
    if (!c.error) {
      // The description is evaluated only if the check fails, so error() isn't called on a good
      // result.
      EXPECT_TRUE(record.has_value()) << record.error().describe();
    } else {
      // ASSERT leaves the test here, because the next line needs a result that holds an error; the
      // remaining cases are then not run.
      ASSERT_FALSE(record.has_value());
      EXPECT_TRUE(record.error().is(kCocoaErrorDomain, *c.error)) << record.error().describe();
    }
  }
}

TEST(DecodeRecord, HashMayBeAbsentOrNull) {
  for (const auto& json : {without(kRecord, "sha256"), with(kRecord, "sha256", nullptr)}) {
    auto record = decode<DriveRecord>(json.dump());
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->sha256.has_value());
  }
}

TEST(DecodeContainers, OptionalAndRequiredMembers) {
  auto last = decode<DrivePage>(nlohmann::json{{"items", {kRecord}}}.dump());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->items.size(), 1u);
  EXPECT_FALSE(last->nextOffset.has_value());

  auto middle = decode<DrivePage>(R"({"items":[],"nextOffset":0})");
  ASSERT_TRUE(middle.has_value());
  // An offset of 0 is a value and must not be confused with the missing offset above.
  EXPECT_EQ(middle->nextOffset, 0);

  // One bad nested record fails the whole page.
  auto bad = decode<DrivePage>(nlohmann::json{{"items", {kRecord, without(kRecord, "id")}}}.dump());
  ASSERT_FALSE(bad.has_value());
  // The code must be that of the missing id itself, not a general one for the page.
  EXPECT_EQ(bad.error().code(), cocoa::kCoderValueNotFound);

  // No deleted list at all is an error, whereas an empty one is fine, as the next case shows.
  EXPECT_FALSE(decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[]})").has_value());
  auto changes = decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[],"deleted":[],"moreComing":null})");
  ASSERT_TRUE(changes.has_value());
  EXPECT_FALSE(changes->moreComing.has_value());
  EXPECT_FALSE(decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[],"deleted":[1]})").has_value());

  EXPECT_FALSE(decode<DriveCatalogStatus>(R"({"confirmed":true,"scanning":false})").has_value());
  auto status = decode<DriveCatalogStatus>(R"({"confirmed":true,"scanning":false,"retryAfter":5.0})");
  ASSERT_TRUE(status.has_value());
  // 5.0 counts as the integer 5, as it would for a record's size.
  EXPECT_EQ(status->retryAfter, 5);

  auto ack = decode<DriveAcknowledgement>(nlohmann::json{{"confirmed", false}, {"item", kRecord}}.dump());
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->confirmed);
  EXPECT_EQ(ack->item.id, "f1");
  EXPECT_FALSE(decode<DriveAcknowledgement>(R"({"confirmed":true})").has_value());

  EXPECT_FALSE(decode<DriveHealth>(R"({"confirmed":"yes"})").has_value());
  EXPECT_EQ(decode<DriveAnchor>(R"({"anchor":"sc2:9","other":1})")->anchor, "sc2:9");
}

// Listings are read by a fast reader that hands anything unusual to the general decoder: a record
// inside a page or a change batch must decode exactly as the same record alone (value or error).
TEST(DecodeContainers, RecordsInListingsDecodeAsTheyDoAlone) {
  const std::string plain = kRecord.dump();
  // Replaces the first match only. Since the text is sorted by name, "true" hits movable and not
  // writable, and "}" is the end of the record.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = plain;
    return text.replace(text.find(from), from.size(), to);
  };
  // Each group aims at a point where a quick reader could differ from a full parser: layout, UTF-8
  // bytes, escapes, spelling and length of numbers, repeated, unknown or missing members and
  // broken syntax. The raw name bytes include overlong forms, such as C0 AF for a slash, which
  // UTF-8 forbids. "spaced" also leaves out the hash and changes the order, so it needs the
  // member-by-member reader.
  const std::vector<std::pair<const char*, std::string>> records = {
      {"plain", plain},
      {"spaced", " {\n\t\"id\" : \"f1\" , \"parent\":\"root\",\"name\":\"a.txt\",\"kind\":\"file\",\"size\": 3 ,"
                 "\"revision\":\"r1\",\"metadataRevision\":\"m1\",\"writable\":true,\"deletable\":false,"
                 "\"movable\":true\r\n} "},
      {"two-byte letters", replaced("a.txt", "Bericht \xc3\xa4.txt")},
      {"three- and four-byte letters", replaced("a.txt", "\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x93\x84")},
      {"escaped quote", replaced("a.txt", "a\\\"b")},
      {"escaped letter", replaced("a.txt", "\\u00e4")},
      {"overlong", replaced("a.txt", "\xc0\xaf")},
      {"overlong, three bytes", replaced("a.txt", "\xe0\x80\xaf")},
      {"overlong, four bytes", replaced("a.txt", "\xf0\x80\x80\xaf")},
      {"surrogate", replaced("a.txt", "\xed\xa0\x80")},
      {"above U+10FFFF", replaced("a.txt", "\xf4\x90\x80\x80")},
      {"cut short", replaced("a.txt", "\xe4\xb8")},
      {"lone continuation", replaced("a.txt", "\x80")},
      {"control character", replaced("a.txt", "a\x01")},
      {"size 3.0", sizeAs("3.0")},
      {"size 3e0", sizeAs("3e0")},
      {"size -0", sizeAs("-0")},
      {"size -12", sizeAs("-12")},
      {"size 01", sizeAs("01")},
      {"size -", sizeAs("-")},
      {"size 18 digits", sizeAs("123456789012345678")},
      {"size 19 digits", sizeAs("1234567890123456789")},
      {"size 2^63-1", sizeAs("9223372036854775807")},
      {"size 2^63", sizeAs("9223372036854775808")},
      {"size string", sizeAs("\"3\"")},
      {"size null", sizeAs("null")},
      {"repeated member", replaced("\"id\":\"f1\"", "\"id\":\"f0\",\"id\":\"f1\"")},
      {"repeated, first mistyped", replaced("\"id\":\"f1\"", "\"id\":5,\"id\":\"f1\"")},
      {"hash null", with(kRecord, "sha256", nullptr).dump()},
      {"hash missing", without(kRecord, "sha256").dump()},
      {"hash number", with(kRecord, "sha256", 5).dump()},
      {"unknown member", with(kRecord, "color", {{"nested", {1, 2}}}).dump()},
      {"unknown member last", with(kRecord, "zone", 1).dump()},
      {"bool tru", replaced("true", "tru")},
      {"bool True", replaced("true", "True")},
      {"missing member", without(kRecord, "movable").dump()},
      {"empty object", "{}"},
      {"array", "[]"},
      {"trailing comma", replaced("}", ",}")},
  };
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    const auto alone = decode<DriveRecord>(record);
    // A good record goes first, so the one under test is read after a comma and with an earlier
    // record already stored; that is why it is looked up at index 1 below.
    const auto page = decode<DrivePage>(R"({"items":[)" + plain + "," + record + R"(],"nextOffset":2})");
    const auto changes =
        decode<DriveChanges>(R"({"anchor":"a","updated":[)" + record + R"(],"deleted":["x"],"moreComing":true})");
    ASSERT_EQ(page.has_value(), alone.has_value());
    ASSERT_EQ(changes.has_value(), alone.has_value());
    if (alone) {
      EXPECT_EQ(page->items.at(1), *alone);
      EXPECT_EQ(changes->updated.at(0), *alone);
    } else {
      // Same error; a parse error's description tells a position, which differs inside a listing.
      EXPECT_TRUE(page.error().is(alone.error().domain(), alone.error().code())) << page.error().describe();
      EXPECT_TRUE(changes.error().is(alone.error().domain(), alone.error().code())) << changes.error().describe();
    }
  }
}

// The fast reader scans strings eight bytes at a time: a byte that needs a closer look must be found
// in every place of such a word, also right before the closing quote.
TEST(DecodeContainers, NamesWithUnusualBytesAnywhereDecodeAsTheyDoAlone) {
  const std::pair<const char*, std::string> marks[] = {
      {"nothing", ""},
      {"escaped quote", "\\\""},
      {"control character", "\x01"},
      {"two-byte letter", "\xc3\xa4"},
      {"four-byte letter", "\xf0\x9f\x93\x84"},
      {"lone continuation", "\x80"},
      {"cut short", "\xe4\xb8"},
  };
  for (const auto& [mark, bytes] : marks) {
    // Lengths 0 to 17 put the mark at each of the eight places in a word at least twice and reach
    // beyond two full words: after 7 bytes it begins at the last byte of the first word, after 8
    // at the first byte of the second.
    for (std::size_t before = 0; before <= 17; ++before) {
      // Empty puts the mark directly before the closing quote, "x" puts one plain byte between
      // them. A letter cut short is thus followed by the quote itself or by another letter.
      for (const std::string after : {"", "x"}) {
        SCOPED_TRACE(std::string(mark) + " after " + std::to_string(before) + " bytes, then \"" + after + "\"");
        std::string record = kRecord.dump();
        // With no mark and nothing before or after it the name is empty, so that case is covered
        // too.
        record.replace(record.find("a.txt"), 5, std::string(before, 'n') + bytes + after);
        const auto alone = decode<DriveRecord>(record);
        const auto page = decode<DrivePage>(R"({"items":[)" + record + "]}");
        ASSERT_EQ(page.has_value(), alone.has_value());
        if (alone) {
          EXPECT_EQ(page->items.at(0), *alone);
        } else {
          EXPECT_TRUE(page.error().is(alone.error().domain(), alone.error().code())) << page.error().describe();
        }
      }
    }
  }
}

TEST(DecodeContainers, ListingsOfEveryShape) {
  const std::string record = kRecord.dump();
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::int64_t> error;  // Cocoa code, or success
  };
  // The first six are valid, though some are unusual: in "repeated items" the first list holds a
  // 1, which is no record, but only the last list counts. Among the failures, text after the
  // object is refused even when it is a complete document of its own.
  const Case pages[] = {
      {"members in any order", R"({"nextOffset":5,"items":[)" + record + "]}", std::nullopt},
      {"null offset", R"({"items":[],"nextOffset":null})", std::nullopt},
      {"integral float offset", R"({"items":[],"nextOffset":5.0})", std::nullopt},
      {"unknown member", R"({"items":[],"total":{"a":[1]}})", std::nullopt},
      {"repeated items", R"({"items":[1],"items":[]})", std::nullopt},
      {"byte-order mark", "\xef\xbb\xbf{\"items\":[]}", std::nullopt},
      {"missing items", R"({"nextOffset":5})", cocoa::kCoderValueNotFound},
      {"items not an array", R"({"items":{}})", cocoa::kCoderReadCorrupt},
      {"string offset", R"({"items":[],"nextOffset":"5"})", cocoa::kCoderReadCorrupt},
      {"trailing text", R"({"items":[]} x)", cocoa::kCoderReadCorrupt},
      {"two documents", R"({"items":[]}{"items":[]})", cocoa::kCoderReadCorrupt},
      {"cut short", R"({"items":[)" + record, cocoa::kCoderReadCorrupt},
      {"empty", "", cocoa::kCoderReadCorrupt},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    auto page = decode<DrivePage>(c.json);
    if (!c.error) {
      EXPECT_TRUE(page.has_value()) << page.error().describe();
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_TRUE(page.error().is(kCocoaErrorDomain, *c.error)) << page.error().describe();
    }
  }
  auto ordered = decode<DrivePage>(R"({"nextOffset":5,"items":[)" + record + "]}");
  ASSERT_TRUE(ordered.has_value());
  // Members in the other order must also keep their values, which the table above doesn't check.
  EXPECT_EQ(ordered->nextOffset, 5);
  ASSERT_EQ(ordered->items.size(), 1u);
  EXPECT_EQ(ordered->items[0].id, "f1");
  EXPECT_EQ(decode<DrivePage>(R"({"items":[1],"items":[]})")->items.size(), 0u);  // the last one counts

  // A null anchor counts as missing, while a number in deleted or a string for moreComing is a
  // type error. moreComing may be absent, as the first case shows.
  const Case changes[] = {
      {"no more coming", R"({"anchor":"a","updated":[],"deleted":["x","y"]})", std::nullopt},
      {"missing deleted", R"({"anchor":"a","updated":[]})", cocoa::kCoderValueNotFound},
      {"null anchor", R"({"anchor":null,"updated":[],"deleted":[]})", cocoa::kCoderValueNotFound},
      {"numeric deletion", R"({"anchor":"a","updated":[],"deleted":[1]})", cocoa::kCoderReadCorrupt},
      {"string more coming", R"({"anchor":"a","updated":[],"deleted":[],"moreComing":"yes"})",
       cocoa::kCoderReadCorrupt},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto batch = decode<DriveChanges>(c.json);
    if (!c.error) {
      EXPECT_TRUE(batch.has_value()) << batch.error().describe();
    } else {
      ASSERT_FALSE(batch.has_value());
      EXPECT_TRUE(batch.error().is(kCocoaErrorDomain, *c.error)) << batch.error().describe();
    }
  }
  auto batch = decode<DriveChanges>(R"({"anchor":"a","updated":[],"deleted":["x","y"],"moreComing":false})");
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->deleted, (std::vector<std::string>{"x", "y"}));
  // An explicit false isn't the same as an absent moreComing: an empty optional would not compare
  // equal to false.
  EXPECT_EQ(batch->moreComing, false);
}

}  // namespace
}  // namespace korvane
