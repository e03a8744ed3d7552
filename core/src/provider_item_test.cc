/*
 * Checks what a drive record looks like once wrapped as a provider item, and how identifiers
 * translate in both directions. The item tests start from the same filled-in record and change
 * only the fields under test. Expected content types and capability masks are written as literals,
 * so a changed table entry or constant shows up as a failure here.
 */
#include "korvane/provider_item.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The parameters are kind then name, but the record takes name before kind; both are strings, so
// swapping them would still compile. The defaults are size 42, no hash and all three permission
// flags set. The revision holds a two-byte UTF-8 character to show that such bytes pass through
// unchanged.
DriveRecord record(std::string kind, std::string name) {
  return DriveRecord{"f1", "root", std::move(name), std::move(kind), 42, "r\xC3\xA9v", "meta", std::nullopt,
                     true, true, true};
}

TEST(Identifiers, MapBetweenBrokerAndPlatform) {
  EXPECT_EQ(providerID("root"), kRootContainerItemIdentifier);
  EXPECT_EQ(providerID("trash"), kTrashContainerItemIdentifier);
  // The directions are not mirror images: providerID hands "workingSet" back as it is, while
  // brokerID produces that text from the platform's working-set constant.
  EXPECT_EQ(providerID("workingSet"), ItemIdentifier{"workingSet"});
  // Matching is case-sensitive, so "Root" is an ordinary identifier.
  EXPECT_EQ(providerID("Root"), ItemIdentifier{"Root"});
  EXPECT_EQ(brokerID(kRootContainerItemIdentifier), "root");
  EXPECT_EQ(brokerID(kTrashContainerItemIdentifier), "trash");
  EXPECT_EQ(brokerID(kWorkingSetContainerItemIdentifier), "workingSet");
  EXPECT_EQ(brokerID(ItemIdentifier{"abc/def"}), "abc/def");
}

TEST(DriveProviderItem, PresentsTheRecord) {
  // The upper-case extension must still find its type, while filename() keeps the spelling.
  const DriveProviderItem item(record("file", "Bericht.PDF"));
  EXPECT_EQ(item.itemIdentifier(), ItemIdentifier{"f1"});
  EXPECT_EQ(item.parentItemIdentifier(), kRootContainerItemIdentifier);
  EXPECT_EQ(item.filename(), "Bericht.PDF");
  EXPECT_EQ(item.contentType(), "com.adobe.pdf");
  EXPECT_EQ(item.documentSize(), 42);
  // Exactly the UTF-8 bytes of the two revisions.
  EXPECT_EQ(item.itemVersion(), (ItemVersion{"r\xC3\xA9v", "meta"}));

  auto root = record("folder", "Root");
  root.id = "root";
  root.parent = "trash";
  const DriveProviderItem folder(root);
  EXPECT_EQ(folder.itemIdentifier(), kRootContainerItemIdentifier);
  EXPECT_EQ(folder.parentItemIdentifier(), kTrashContainerItemIdentifier);
  EXPECT_EQ(folder.contentType(), "public.folder");
  EXPECT_EQ(folder.documentSize(), std::nullopt);
}

TEST(DriveProviderItem, ContentTypeFromExtensionWithDataAsFallback) {
  // Only the last extension counts, so "archive.tar.gz" is a gzip file; "name." and ".hidden"
  // count as having none.
  const std::pair<std::string, std::string> cases[] = {
      {"a.pdf", "com.adobe.pdf"},       {"a.txt", "public.plain-text"},
      {"archive.tar.gz", "org.gnu.gnu-zip-archive"}, {"photo.JPG", "public.jpeg"},
      {"README", "public.data"},        {"name.", "public.data"},
      {".hidden", "public.data"},       {"a.unknownext", "public.data"},
      {"", "public.data"},              {"a.docx", "org.openxmlformats.wordprocessingml.document"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DriveProviderItem(record("file", name)).contentType(), type);
  }
  // Kinds other than "folder" are files.
  const DriveProviderItem odd(record("symlink", "x.pdf"));
  EXPECT_EQ(odd.contentType(), "com.adobe.pdf");
  EXPECT_EQ(odd.documentSize(), 42);
}

TEST(DriveProviderItem, CapabilitiesFollowTheFlags) {
  struct Case {
    bool writable, deletable, movable;
    std::uint64_t capabilities;
  };
  // The columns run writable, deletable, movable. Reading is 1, writable adds 2, movable adds 12
  // for its two capabilities and deletable adds 32, so all flags together make 1 + 2 + 12 + 32 =
  // 47.
  const Case cases[] = {
      {true, true, true, 47}, {false, false, false, 1}, {false, true, false, 33},
      {true, false, false, 3}, {false, false, true, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    // Both kinds expect the same mask, because the kind plays no part in the capabilities.
    for (const char* kind : {"file", "folder"}) {
      auto r = record(kind, "x");
      r.writable = c.writable;
      r.deletable = c.deletable;
      r.movable = c.movable;
      EXPECT_EQ(DriveProviderItem(r).capabilities(), c.capabilities);
    }
  }
}

TEST(DriveProviderItem, ReportsTheRecordsHashOfAFileOnlyWhenWellFormed) {
  const std::string good(64, 'a');
  struct Case {
    const char* kind;
    std::optional<std::string> sha256;
    std::optional<std::string> reported;
  };
  // Each refused file hash breaks one condition alone: letter case, length, or a character outside
  // the hex digits. The folder row carries a well-formed hash, so only its kind can cause the
  // refusal.
  const Case cases[] = {
      {"file", good, good},
      {"file", std::nullopt, std::nullopt},
      {"file", std::string(64, 'A'), std::nullopt},  // not driveHash's lower case
      {"file", std::string(63, 'a'), std::nullopt},
      {"file", std::string(63, 'a') + "g", std::nullopt},
      {"folder", good, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.sha256.value_or("none"));
    auto r = record(c.kind, "x");
    r.sha256 = c.sha256;
    EXPECT_EQ(DriveProviderItem(r).versionSha256(), c.reported);
  }
}

}  // namespace
}  // namespace korvane
