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

}  // namespace
}  // namespace korvane::daemon
