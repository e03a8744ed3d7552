// The desktop trash through a real mount: <root>/.Trash-$uid over the broker's trash, as gio and
// GNOME Files' trash backend (gvfsd-trash) use it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "daemon_test_support.h"
#include "korvane/testing/process.h"

// The HTTP library (the in-process broker and the proxy) is a shared library built without
// ThreadSanitizer; its own unguarded statics look like races. Only calls made by that library
// itself are ignored.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::readFile;

bool haveProgram(const char* path) { return ::access(path, X_OK) == 0; }

class daemon_trash : public testing::DriveFixture {
 protected:
  std::filesystem::path trash() const { return root() / (".Trash-" + std::to_string(::getuid())); }

  // The names in a folder of the mount.
  static std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // A program run with the daemon's environment; under a private session bus with `bus` (as
  // gio's trash:// needs gvfsd-trash).
  korvane::testing::ProcessResult run(std::vector<std::string> arguments, bool bus = false) const {
    if (bus) arguments.insert(arguments.begin(), {"/usr/bin/dbus-run-session", "--"});
    korvane::testing::ProcessOptions options;
    options.environment = environment_;
    options.environment["PATH"] = "/usr/bin:/bin";
    return korvane::testing::runProcess(arguments, options);
  }

  // The value of `key` in an info file of the mount.
  static std::string infoValue(const std::filesystem::path& file, const std::string& key) {
    const auto text = readFile(file).value_or("");
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "(none)";
    const auto from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
};

TEST_F(daemon_trash, GioTrashMovesTheFileIntoTheBrokersTrashWithoutFetchingIt) {
  if (!haveProgram("/usr/bin/gio")) GTEST_SKIP() << "needs gio (libglib2.0-bin)";
  startDaemon();
  const std::string id = idOf("root", "a.txt");
  ASSERT_FALSE(id.empty());

  auto trashed = run({"/usr/bin/gio", "trash", (root() / "a.txt").string()});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  EXPECT_EQ(broker_->item(id)->parent, "trash");
  EXPECT_EQ(brokerNames("trash"), (std::set<std::string>{"a.txt"}));
  EXPECT_FALSE(brokerNames("root").contains("a.txt"));
  EXPECT_EQ(proxy_->count("/content"), 0) << "trashing fetches nothing";
  // Nothing of the trash is sent as a folder of the drive, and tree walks do not see it.
  EXPECT_FALSE(brokerNames("root").contains(trash().filename().string()));
  EXPECT_FALSE(listing(root()).contains(trash().filename().string()));
  EXPECT_EQ(proxy_->count("/create"), 0);

  EXPECT_EQ(listing(trash()), (std::set<std::string>{"expunged", "files", "info"}));
  EXPECT_EQ(listing(trash() / "files"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(listing(trash() / "info"), (std::set<std::string>{"a.txt.trashinfo"}));
  const auto info = trash() / "info" / "a.txt.trashinfo";
  EXPECT_EQ(readFile(info)->substr(0, 24), "[Trash Info]\nPath=a.txt\n");
  EXPECT_EQ(infoValue(info, "DeletionDate").size(), 19u) << *readFile(info);
  EXPECT_EQ(readFile(trash() / "files" / "a.txt"), "alpha\n");
}


// GNOME Files' trash (gvfsd-trash, under a private session bus) shows what is in the drive's
// trash, restores it to where it was and empties it: deleted on the broker, nothing left behind.
TEST_F(daemon_trash, TheDesktopsTrashListsRestoresAndEmptiesTheDrivesTrash) {
  if (!haveProgram("/usr/bin/gio") || !haveProgram("/usr/bin/dbus-run-session") ||
      !haveProgram("/usr/libexec/gvfsd-trash")) {
    GTEST_SKIP() << "needs gio, dbus-run-session and gvfsd-trash (libglib2.0-bin, dbus, gvfs-daemons)";
  }
  startDaemon({"--poll", "1"});
  const std::string c = idOf(idOf(idOf("root", "docs"), "sub"), "c.txt");
  const std::string b = idOf(idOf("root", "docs"), "b.bin");
  ASSERT_FALSE(c.empty());
  auto trashed = run({"/usr/bin/gio", "trash", (root() / "docs" / "sub" / "c.txt").string(),
                      (root() / "docs" / "b.bin").string()});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  // Trashed on another device: the broker's trash has it, with no word of where it was.
  const std::string many = idOf("root", "many");
  ASSERT_TRUE(broker_->move(idOf(many, "f1000.txt"), "trash", "f1000.txt"));
  ASSERT_TRUE(eventually([&] { return listing(trash() / "files").contains("f1000.txt"); })) << daemon_->errors();
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  auto listed = run({"/usr/bin/gio", "trash", "--list"}, true);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string top = root().string();
  EXPECT_NE(listed.out.find("\t" + top + "/docs/sub/c.txt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t" + top + "/docs/b.bin\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t" + top + "/f1000.txt\n"), std::string::npos) << listed.out;

  // Restored to where it was: moved back on the broker. The trash names the item by a URI of its own.
  const auto line = listed.out.find("\t" + top + "/docs/sub/c.txt\n");
  ASSERT_NE(line, std::string::npos);
  const auto start = listed.out.rfind('\n', line);
  const std::string uri = listed.out.substr(start == std::string::npos ? 0 : start + 1,
                                            line - (start == std::string::npos ? 0 : start + 1));
  auto restored = run({"/usr/bin/gio", "trash", "--restore", uri}, true);
  EXPECT_EQ(restored.status, 0) << restored.err << restored.out;
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(broker_->item(c)->parent, idOf(idOf("root", "docs"), "sub"));
  EXPECT_EQ(listing(trash() / "info"), (std::set<std::string>{"b.bin.trashinfo", "f1000.txt.trashinfo"}));

  // Emptied: deleted on the broker, and nothing is left in the mount or on the broker.
  auto emptied = run({"/usr/bin/gio", "trash", "--empty"}, true);
  EXPECT_EQ(emptied.status, 0) << emptied.err << emptied.out;
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerNames("trash"), (std::set<std::string>{}));
  EXPECT_FALSE(broker_->item(b));
  EXPECT_EQ(listing(trash() / "files"), (std::set<std::string>{}));
  EXPECT_EQ(listing(trash() / "info"), (std::set<std::string>{}));
  EXPECT_EQ(listing(trash() / "expunged"), (std::set<std::string>{}));
  EXPECT_EQ(brokerNames("root"), (std::set<std::string>{"a.txt", "docs", "many"}));
  EXPECT_EQ(proxy_->count("/content"), 0) << "nothing was fetched to trash, restore or empty";
  EXPECT_EQ(readFile(root() / "docs" / "sub" / "c.txt"), "gamma");
}

}  // namespace
}  // namespace korvane::daemon
