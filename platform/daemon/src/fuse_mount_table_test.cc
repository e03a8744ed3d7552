// The mount table as the daemon reads it: mountinfo lines with escaped names, this daemon's
// mounts told from other FUSE mounts, and mounts stacked on one path.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "fuse_mount_table.h"

namespace korvane::daemon {
namespace {

// The cases run along the bounds check of the decoder: an escape needs three characters after its
// backslash, so one that ends the field exactly is decoded while one a digit short is copied
// through.
TEST(daemon_mount_table, FieldsAreUnescapedAsTheKernelEscapesThem) {
  struct Case {
    std::string field, expected;
  };
  // In the tab case \011 is 8 + 1 = 9, a tab, and \134 is 64 + 24 + 4 = 92, a backslash. The scan
  // resumes after the three digits, so a backslash that was just decoded cannot begin another
  // escape.
  const Case cases[] = {
      {"/home/ann/Drive", "/home/ann/Drive"},
      {R"(/home/ann/My\040Drive)", "/home/ann/My Drive"},
      {R"(/mnt/two\012lines)", "/mnt/two\nlines"},
      {R"(/mnt/tab\011and\134backslash)", "/mnt/tab\tand\\backslash"},
      {R"(\040)", " "},                         // an escape that is the whole field
      {R"(/mnt/end\040)", "/mnt/end "},         // and one that ends it
      {R"(/mnt/not\9ab)", R"(/mnt/not\9ab)"},   // not octal: stands as it is
      {R"(/mnt/short\04)", R"(/mnt/short\04)"}, // too short
      {R"(/mnt/trailing\)", R"(/mnt/trailing\)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(unescapeMountField(c.field), c.expected);
  }
}

// The mount point is the fifth word before the separator and the type the first word after it, so
// the number of optional fields in between must not shift either result.
TEST(daemon_mount_table, LinesGiveTheirMountPointAndType) {
  struct Case {
    std::string line;
    std::optional<MountTableEntry> expected;
  };
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       MountTableEntry{"/mnt/parent", "ext3"}},
      {"61 24 0:52 / /home/ann/Drive rw,nosuid,nodev,relatime shared:33 - fuse.korvane Drive "
       "rw,user_id=1000,group_id=1000,default_permissions",
       MountTableEntry{"/home/ann/Drive", "fuse.korvane"}},
      // No optional fields, and several.
      {"61 24 0:52 / /d rw - fuse.korvane k rw", MountTableEntry{"/d", "fuse.korvane"}},
      {"61 24 0:52 / /d rw shared:5 master:3 propagate_from:2 unbindable - fuse.korvane k rw",
       MountTableEntry{"/d", "fuse.korvane"}},
      {R"(62 24 0:53 / /home/ann/My\040Drive rw - fuse.korvane My\040Drive rw)",
       MountTableEntry{"/home/ann/My Drive", "fuse.korvane"}},
      {R"(63 24 0:54 / /mnt/a\012b rw - fuse.sshfs host:/ rw)", MountTableEntry{"/mnt/a\nb", "fuse.sshfs"}},
      // A mount point with " - " in its name cannot end the optional fields: its blanks are escaped.
      {R"(64 24 0:55 / /mnt/x\040-\040y rw - fuseblk /dev/sdb1 rw)", MountTableEntry{"/mnt/x - y", "fuseblk"}},
      {"not a mount table line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = parseMountTableLine(c.line);
    // A mismatch here ends the whole test, so beyond this line both sides hold a value or neither
    // does, and the dereferences below need no further check.
    ASSERT_EQ(entry.has_value(), c.expected.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->mountpoint, c.expected->mountpoint);
    EXPECT_EQ(entry->type, c.expected->type);
  }
}

TEST(daemon_mount_table, OnlyThisDaemonsMountsAtThatPathAreCounted) {
  // These are ordinary string literals, so the doubled backslash puts a single one in the table,
  // as the kernel writes it. The last line checks that text after the final newline is still
  // parsed.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "61 22 0:52 / /home/ann/Drive rw shared:33 - fuse.korvane Drive rw\n"
      "62 61 0:53 / /home/ann/Drive rw shared:34 - fuse.korvane Drive rw\n"       // stacked on the first
      "63 22 0:54 / /home/ann/Drive2 rw - fuse.korvane Other rw\n"                // a longer name
      "64 22 0:55 / /home/ann/Drive/sub rw - fuse.korvane Sub rw\n"               // inside it
      "65 22 0:56 / /home/ann/Other rw - fuse.sshfs host:/ rw\n"                  // another FUSE server
      "66 22 0:57 / /home/ann/Other rw - tmpfs tmpfs rw\n"
      "67 22 0:58 / /home/ann/My\\040Drive rw - fuse.korvane My\\040Drive rw\n"
      "68 22 0:59 / /home/ann/two\\012lines rw - fuse.korvane T rw";              // no final newline
  struct Case {
    std::string path;
    int expected;
  };
  // The path is normalised but never unescaped: "My Drive" matches the decoded field, while a path
  // that spells out \040 matches nothing. Mount points are compared whole, so "/home/ann" does not
  // count the mounts below it, and "/" gives 0 because its type is ext4.
  const Case cases[] = {
      {"/home/ann/Drive", 2},    {"/home/ann/./Drive", 2},         {"/home/ann/x/../Drive", 2},
      {"/home/ann/Drive2", 1},   {"/home/ann/Drive/sub", 1},       {"/home/ann/Other", 0},
      {"/home/ann/My Drive", 1}, {"/home/ann/My\\040Drive", 0},    {"/home/ann/two\nlines", 1},
      {"/home/ann", 0},          {"/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(countMountsAt(table, c.path, kMountType), c.expected);
  }
  // The same path gave 0 for kMountType above; asking for the other type shows that the type
  // filter alone excluded it, not the path.
  EXPECT_EQ(countMountsAt(table, "/home/ann/Other", "fuse.sshfs"), 1);
  EXPECT_EQ(countMountsAt("", "/home/ann/Drive", kMountType), 0);
}

// Runs the parser on the live table of the test process, so it needs a mounted /proc and depends
// on whatever the machine has mounted. It therefore checks only what holds for any such table, not
// exact entries.
TEST(daemon_mount_table, ThisProcessesTableParses) {
  std::ifstream file("/proc/self/mountinfo");
  ASSERT_TRUE(file);
  std::string line;
  bool root = false;
  while (std::getline(file, line)) {
    SCOPED_TRACE(line);
    const auto entry = parseMountTableLine(line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->type.empty());
    // Accumulated over all lines, since the root may stand anywhere in the table and may appear
    // more than once.
    root = root || entry->mountpoint == "/";
  }
  EXPECT_TRUE(root) << "the root is mounted";
  // mountsAt also returns 0 when it cannot open the table; the assertion on the file above makes
  // that an unlikely reason for this result.
  EXPECT_EQ(mountsAt("/nonexistent/korvane-mount-table-test"), 0);
  // stat succeeds on a working root, so the errno comparison is never reached.
  EXPECT_FALSE(isStaleMount("/"));
}

}  // namespace
}  // namespace korvane::daemon
