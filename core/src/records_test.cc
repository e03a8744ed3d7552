#include "korvane/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

const nlohmann::json kRecord = {
    {"id", "f1"},      {"parent", "root"},           {"name", "a.txt"},   {"kind", "file"},
    {"size", 3},       {"revision", "r1"},            {"metadataRevision", "m1"}, {"sha256", "ab"},
    {"writable", true}, {"deletable", false},         {"movable", true},
};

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
      EXPECT_TRUE(record.has_value()) << record.error().describe();
    } else {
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
  EXPECT_EQ(middle->nextOffset, 0);

  // One bad nested record fails the whole page.
  auto bad = decode<DrivePage>(nlohmann::json{{"items", {kRecord, without(kRecord, "id")}}}.dump());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), cocoa::kCoderValueNotFound);

  EXPECT_FALSE(decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[]})").has_value());
  auto changes = decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[],"deleted":[],"moreComing":null})");
  ASSERT_TRUE(changes.has_value());
  EXPECT_FALSE(changes->moreComing.has_value());
  EXPECT_FALSE(decode<DriveChanges>(R"({"anchor":"sc2:1","updated":[],"deleted":[1]})").has_value());

  EXPECT_FALSE(decode<DriveCatalogStatus>(R"({"confirmed":true,"scanning":false})").has_value());
  auto status = decode<DriveCatalogStatus>(R"({"confirmed":true,"scanning":false,"retryAfter":5.0})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->retryAfter, 5);

  auto ack = decode<DriveAcknowledgement>(nlohmann::json{{"confirmed", false}, {"item", kRecord}}.dump());
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->confirmed);
  EXPECT_EQ(ack->item.id, "f1");
  EXPECT_FALSE(decode<DriveAcknowledgement>(R"({"confirmed":true})").has_value());

  EXPECT_FALSE(decode<DriveHealth>(R"({"confirmed":"yes"})").has_value());
  EXPECT_EQ(decode<DriveAnchor>(R"({"anchor":"sc2:9","other":1})")->anchor, "sc2:9");
}

}  // namespace
}  // namespace korvane
