/*
 * Checks the code that edits a bookmarks file, which holds one folder URI with an optional label
 * per line. The text functions take the whole content and return the new content, so their cases
 * are tables of before and after strings. The last test runs add and remove on a real file in a
 * scratch folder and checks its content, permission bits and symbolic link along the way.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bookmarks.h"
#include "korvane/file_io.h"
#include "korvane/testing/process.h"

namespace korvane::bookmarks {
namespace {

// The space makes matching depend on percent-encoding: the path holds "a b" where the line holds
// "a%20b".
const std::filesystem::path kRoot = "/home/ann/.local/share/korvane/CloudStorage/a b";
constexpr std::string_view kLine = "file:///home/ann/.local/share/korvane/CloudStorage/a%20b KORVANE \xE2\x80\x93 acme\n";

TEST(platform_Bookmarks, FolderURIEncodesEachComponent) {
  // Slashes stay as separators and the bytes inside a component are encoded: ü is two bytes in
  // UTF-8 and becomes %C3%BC, and a literal percent sign becomes %25 so that decoding gives the
  // name back.
  EXPECT_EQ(folderURI("/srv/x y/ü/50%#?"), "file:///srv/x%20y/%C3%BC/50%25%23%3F");
  EXPECT_EQ(folderURI("/srv/a/"), "file:///srv/a");
}

TEST(platform_Bookmarks, AddingKeepsOtherLinesAndNeverDuplicates) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The last entry starts with the folder's whole URI and goes on with a "2", so comparing
  // prefixes would wrongly report the folder as present.
  const std::string others = "file:///home/ann/Music\nsftp://host/srv Server\nfile:///home/ann/.local/share/korvane/CloudStorage/a%20b2 Other\n";
  const Case cases[] = {
      {"empty file", "", std::string(kLine)},
      {"other bookmarks kept", others, others + std::string(kLine)},
      {"last line without a line feed", "file:///tmp", "file:///tmp\n" + std::string(kLine)},
      {"present with our spelling", others + std::string(kLine), others + std::string(kLine)},
      {"present under another label", "file:///home/ann/.local/share/korvane/CloudStorage/a%20b Mine\n",
       "file:///home/ann/.local/share/korvane/CloudStorage/a%20b Mine\n"},
      {"present with other escaping and a trailing slash",
       "file:///home/ann/.local/share/korvane/Cloud%53torage/a%20b/\n",
       "file:///home/ann/.local/share/korvane/Cloud%53torage/a%20b/\n"},
      {"a subfolder is another bookmark", "file:///home/ann/.local/share/korvane/CloudStorage/a%20b/sub\n",
       "file:///home/ann/.local/share/korvane/CloudStorage/a%20b/sub\n" + std::string(kLine)},
      {"malformed escapes are left alone", "file:///x%2\nfile:///x%zz y\n", "file:///x%2\nfile:///x%zz y\n" + std::string(kLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withBookmark(c.before, kRoot, "KORVANE \xE2\x80\x93 acme"), c.after);
  }
}

TEST(platform_Bookmarks, ALabelNeverSpillsIntoANewLine) {
  // Line feed, carriage return and tab each become one space, hence the two spaces at the end. A
  // line feed let through would make the rest of the label a bookmark of its own.
  EXPECT_EQ(withBookmark("", "/d", "evil\nfile:///etc x\r\t"), "file:///d evil file:///etc x  \n");
  // Without a label the separating space is left out too.
  EXPECT_EQ(withBookmark("", "/d", ""), "file:///d\n");
}

TEST(platform_Bookmarks, RemovingTakesOutExactlyTheFoldersLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // These lines resemble the folder's but must survive: a longer name, a subfolder, a line
  // starting with "#" and an empty line.
  const std::string neighbours =
      "file:///home/ann/.local/share/korvane/CloudStorage/a%20b2 Other\n"
      "file:///home/ann/.local/share/korvane/CloudStorage/a%20b/sub Sub\n"
      "# file:///home/ann/.local/share/korvane/CloudStorage/a%20b\n"
      "\n";
  const Case cases[] = {
      {"only ours", std::string(kLine), ""},
      {"neighbours and blank lines kept byte for byte", neighbours + std::string(kLine) + "file:///tmp", neighbours + "file:///tmp"},
      {"every spelling of it", "file://localhost/home/ann/.local/share/korvane/CloudStorage/a%20b/ x\nfile:///y\n" + std::string(kLine),
       "file:///y\n"},
      {"absent", neighbours, neighbours},
      {"last line without a line feed", "file:///y\nfile:///home/ann/.local/share/korvane/CloudStorage/a%20b", "file:///y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutBookmark(c.before, kRoot), c.after);
  }
}

// Follows symbolic links, so a link gives its target's mode. The mask drops the file type bits.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(platform_Bookmarks, TheFileIsCreatedChangedInPlaceAndKeepsItsModeAndLink) {
  testing::ScratchFolder scratch;
  const auto file = fileIn(scratch.path() / "config");
  const std::filesystem::path folder = "/data/drive";

  // Removing from a missing file creates nothing.
  ASSERT_TRUE(remove(file, folder).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(add(file, folder, "Drive").has_value());
  EXPECT_EQ(readWholeFile(file).value(), "file:///data/drive Drive\n");
  EXPECT_EQ(modeOf(file), 0600u);

  // A user's file kept as a link into another folder, with its own mode.
  const auto real = scratch.path() / "dotfiles" / "bookmarks";
  std::filesystem::create_directories(real.parent_path());
  // The mode differs from the 0600 of a newly created file, so a rewrite that fell back to that
  // mode would show below.
  ASSERT_TRUE(writeFileAtomically(real, "file:///home/ann/Music\n", 0644).has_value());
  std::filesystem::remove(file);
  std::filesystem::create_symlink(real, file);

  ASSERT_TRUE(add(file, folder, "Drive").has_value());
  // Renaming a new file over the link would leave a plain file here and the target unchanged, so
  // both ends are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(readWholeFile(real).value(), "file:///home/ann/Music\nfile:///data/drive Drive\n");
  EXPECT_EQ(modeOf(real), 0644u);
  ASSERT_TRUE(remove(file, folder).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(readWholeFile(real).value(), "file:///home/ann/Music\n");
  EXPECT_EQ(modeOf(real), 0644u);
}

}  // namespace
}  // namespace korvane::bookmarks
