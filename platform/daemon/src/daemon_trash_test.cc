// The desktop trash through a real mount: <root>/.Trash-$uid over the broker's trash, as gio and
// GNOME Files' trash backend (gvfsd-trash) use it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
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

  // The trash names each item by a URI of its own: those of this drive, by where they were.
  std::map<std::string, std::string> uris;
  for (std::size_t at = 0; at < listed.out.size();) {
    const auto end = listed.out.find('\n', at);
    const std::string line = listed.out.substr(at, end - at);
    at = end == std::string::npos ? listed.out.size() : end + 1;
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1).starts_with(top + "/")) {
      uris[line.substr(tab + 1 + top.size() + 1)] = line.substr(0, tab);
    }
  }
  ASSERT_EQ(uris.size(), 3u) << listed.out;

  // Restored to where it was: moved back on the broker.
  auto restored = run({"/usr/bin/gio", "trash", "--restore", uris["docs/sub/c.txt"]}, true);
  EXPECT_EQ(restored.status, 0) << restored.err << restored.out;
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(broker_->item(c)->parent, idOf(idOf("root", "docs"), "sub"));
  EXPECT_EQ(listing(trash() / "info"), (std::set<std::string>{"b.bin.trashinfo", "f1000.txt.trashinfo"}));

  // Emptied: deleted on the broker, and nothing is left in the mount or on the broker. Each item
  // is deleted through the trash as emptying it does (gio trash --empty would empty the trash of
  // every mount on the machine, other tests' too).
  auto emptied = run({"/usr/bin/gio", "remove", uris["docs/b.bin"], uris["f1000.txt"]}, true);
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

// Where an item was is kept over a restart; an item trashed elsewhere from a folder this device
// knows is told to have been there; rm stays a deletion, in the drive and in files/ alike.
TEST_F(daemon_trash, PlacesSurviveARestartAndRemovingIsDeleting) {
  if (!haveProgram("/usr/bin/gio")) GTEST_SKIP() << "needs gio (libglib2.0-bin)";
  startDaemon({"--poll", "1"});
  auto trashed = run({"/usr/bin/gio", "trash", (root() / "docs" / "sub" / "c.txt").string()});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  const auto info = trash() / "info" / "c.txt.trashinfo";
  ASSERT_EQ(infoValue(info, "Path"), "docs/sub/c.txt");
  const std::string deleted = infoValue(info, "DeletionDate");

  // Trashed on another device from a folder listed here.
  ASSERT_EQ(listing(root() / "many").size(), 130u);
  ASSERT_TRUE(broker_->move(idOf(idOf("root", "many"), "f1001.txt"), "trash", "f1001 copy.txt"));
  ASSERT_TRUE(eventually([&] { return listing(trash() / "files").contains("f1001 copy.txt"); })) << daemon_->errors();
  EXPECT_EQ(infoValue(trash() / "info" / "f1001 copy.txt.trashinfo", "Path"), "many/f1001.txt");

  daemon_.reset();
  startDaemon({"--poll", "1"});
  EXPECT_EQ(infoValue(info, "Path"), "docs/sub/c.txt") << daemon_->errors();
  EXPECT_EQ(infoValue(info, "DeletionDate"), deleted);
  EXPECT_EQ(infoValue(trash() / "info" / "f1001 copy.txt.trashinfo", "Path"), "many/f1001.txt");

  // rm in the drive deletes, as on every file system: nothing goes into the trash.
  const std::string empty = idOf(idOf("root", "docs"), "empty.txt");
  ASSERT_EQ(::unlink((root() / "docs" / "empty.txt").c_str()), 0);
  // rm in files/ deletes what is in the trash for good.
  const std::string c = idOf("trash", "c.txt");
  ASSERT_EQ(::unlink((trash() / "files" / "c.txt").c_str()), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(broker_->item(empty));
  EXPECT_FALSE(broker_->item(c));
  EXPECT_EQ(brokerNames("trash"), (std::set<std::string>{"f1001 copy.txt"}));
  EXPECT_EQ(listing(trash() / "info"), (std::set<std::string>{"f1001 copy.txt.trashinfo"}));
}

// What cannot be done to the trash's own folders is refused, and nothing is sent for it; info
// files are written as programs write them (the trash's own rules: O_EXCL, a temporary file
// renamed over it).
TEST_F(daemon_trash, TheTrashsOwnFoldersStayAndInfoFilesAreWrittenAsFilesAre) {
  startDaemon();
  const auto top = trash();
  struct stat st{};
  ASSERT_EQ(::lstat(top.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The errno of a call that is to fail, 0 when it succeeded.
  const auto failure = [](int result) { return result == 0 ? 0 : errno; };
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"mkdir top", [&] { return failure(::mkdir(top.c_str(), 0700)); }},
      {"mkdir files", [&] { return failure(::mkdir((top / "files").c_str(), 0700)); }},
      {"mkdir info", [&] { return failure(::mkdir((top / "info").c_str(), 0700)); }},
      {"mkdir expunged", [&] { return failure(::mkdir((top / "expunged").c_str(), 0700)); }},
      {"mkdir other", [&] { return failure(::mkdir((top / "other").c_str(), 0700)); }},
      {"rmdir files", [&] { return failure(::rmdir((top / "files").c_str())); }},
      {"rmdir top", [&] { return failure(::rmdir(top.c_str())); }},
      {"rename top", [&] { return failure(::rename(top.c_str(), (root() / "x").c_str())); }},
      {"rename info", [&] { return failure(::rename((top / "info").c_str(), (root() / "x").c_str())); }},
      {"into info", [&] { return failure(::rename((root() / "a.txt").c_str(), (top / "info" / "a.txt").c_str())); }},
      {"into expunged", [&] { return failure(::rename((root() / "a.txt").c_str(), (top / "expunged" / "1").c_str())); }},
  };
  const int expected[] = {EEXIST, EEXIST, EEXIST, EEXIST, EPERM, EBUSY, EBUSY, EBUSY, EBUSY, EXDEV, EXDEV};
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].second(), expected[i]) << cases[i].first;

  // A draft: made with O_EXCL, written through a temporary file renamed over it.
  const auto info = top / "info" / "a.txt.trashinfo";
  int fd = ::open(info.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(::open(info.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0666), -1);
  EXPECT_EQ(errno, EEXIST);
  const auto temporary = top / "info" / "a.txt.trashinfo.AB12CD";
  {
    std::ofstream(temporary) << "[Trash Info]\nPath=a%20b/a.txt\nDeletionDate=2026-12-16T14:03:00\n";
  }
  ASSERT_EQ(::rename(temporary.c_str(), info.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(listing(top / "info"), (std::set<std::string>{"a.txt.trashinfo"}));
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (top / "files" / "a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(infoValue(info, "Path"), "a%20b/a.txt");
  EXPECT_EQ(infoValue(info, "DeletionDate"), "2026-12-16T14:03:00");
  // An item's own info file is made from its record: not written in place.
  EXPECT_EQ(::open(info.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EACCES);

  // Back out of the trash by a rename: where it was is forgotten with its info file.
  ASSERT_EQ(::rename((top / "files" / "a.txt").c_str(), (root() / "a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(listing(top / "info"), (std::set<std::string>{}));
  EXPECT_FALSE(std::filesystem::exists(info));
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerItem("root", "a.txt")->parent, "root");
  EXPECT_EQ(brokerNames("trash"), (std::set<std::string>{}));
  EXPECT_EQ(proxy_->count("/create"), 0);
  EXPECT_FALSE(brokerNames("root").contains(top.filename().string()));
}

// A folder named like the trash that the broker has in its root (left by a client that sent its
// trash as a folder) is shown under another name, and the trash is still the broker's.
TEST_F(daemon_trash, ABrokerFolderNamedLikeTheTrashIsShownApart) {
  auto folder = broker_->create("root", ".Trash-" + std::to_string(::getuid()), true);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(broker_->create(folder->id, "old.txt", false, "kept"));
  startDaemon();
  std::string shown;
  for (const auto& name : listing(root())) {
    if (name.starts_with(trash().filename().string() + " (")) shown = name;
  }
  ASSERT_FALSE(shown.empty()) << "the broker's folder is listed under another name";
  EXPECT_FALSE(listing(root()).contains(trash().filename().string()));
  EXPECT_EQ(listing(root() / shown), (std::set<std::string>{"old.txt"}));
  EXPECT_EQ(readFile(root() / shown / "old.txt"), "kept");
  EXPECT_EQ(listing(trash()), (std::set<std::string>{"expunged", "files", "info"}));

  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (trash() / "files" / "a.txt").c_str()), 0);
  // Renamed under its shown name, it is the broker's folder that moves.
  ASSERT_EQ(::rename((root() / shown).c_str(), (root() / "old trash").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(brokerNames("trash"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(broker_->item(folder->id)->name, "old trash");
  EXPECT_EQ(listing(root() / "old trash"), (std::set<std::string>{"old.txt"}));
}

}  // namespace
}  // namespace korvane::daemon
