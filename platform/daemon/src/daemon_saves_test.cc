// Programs saving files through a real mount: editors keep the item's identity on the broker, and
// nothing is sent that the broker holds already (a copy of an unchanged tree, the same bytes again).
#include <sys/stat.h>
#include <sys/xattr.h>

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

using testing::readFile;

// Drives nano through a terminal of its own: types the text at the start of the file, writes the
// file out (^O, Enter) and leaves (^X), each step once nano shows it is ready for it.
constexpr const char* kNanoDriver = R"(import os, pty, select, sys
path, text = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ['TERM'] = 'xterm'
    os.execvp('nano', ['nano', path])
seen = b''
def until(marker):
    global seen
    while marker not in seen:
        ready, _, _ = select.select([fd], [], [], 120)
        if not ready:
            sys.exit('nano did not show ' + marker.decode())
        try:
            seen += os.read(fd, 65536)
        except OSError:
            sys.exit('nano ended early')
    seen = seen[seen.index(marker) + len(marker):]
until(b'Help')
os.write(fd, text.encode())
os.write(fd, b'\x0f')
until(b'File Name to Write')
os.write(fd, b'\r')
until(b'Wrote')
os.write(fd, b'\x18')
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
)";

class daemon_saves : public testing::DriveFixture {
 protected:
  // The program's path on PATH, or empty.
  std::string program(const std::string& name) const {
    std::string path = environment_.count("PATH") != 0 ? environment_.at("PATH") : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t end = std::min(path.find(':', at), path.size());
      const auto candidate = std::filesystem::path(path.substr(at, end - at)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      at = end + 1;
    }
    return {};
  }

  korvane::testing::ProcessResult run(std::vector<std::string> arguments) const {
    korvane::testing::ProcessOptions options;
    options.environment = environment_;
    return korvane::testing::runProcess(arguments, options);
  }

  // The broker holds exactly the mount's bytes of `name` in the root folder, under `id`.
  void expectSavedUnder(const std::string& name, const std::string& id) {
    EXPECT_EQ(idOf("root", name), id) << name << " keeps its identity";
    auto item = brokerItem("root", name);
    ASSERT_TRUE(item) << name;
    const auto bytes = readFile(root() / name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(item->sha256, driveHash(*bytes)) << name;
    EXPECT_EQ(proxy_->countWithQuery("/create", "name", name), 0) << name << " was not made anew";
  }

  static std::string stateOf(const std::filesystem::path& path) {
    char value[64];
    const ssize_t size = ::getxattr(path.c_str(), "user.korvane.state", value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
  }

  static struct stat statOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
};

#define REQUIRE_PROGRAM(name)                                                            \
  const std::string name##Path = program(#name);                                         \
  if (name##Path.empty()) GTEST_SKIP() << #name " is not installed (scripts/bootstrap.sh)"

// vim with a new user's defaults (--clean: defaults.vim, backupcopy=auto, writebackup) saves
// twice: each :w renames the file to its backup, writes it anew and removes the backup. The
// mount lies below /tmp here, where those defaults make no backup (backupskip); a user's drive
// lies in the home folder, where they do, and so they are told to here.
TEST_F(daemon_saves, VimsDefaultSavesAreSavesOfTheFile) {
  REQUIRE_PROGRAM(vim);
  startDaemon();
  const auto file = root() / "a.txt";
  ASSERT_EQ(readFile(file), "alpha\n");
  const std::string id = idOf("root", "a.txt");
  const int moves = proxy_->count("/move");
  const int creations = proxy_->count("/create");

  auto edited = run({vimPath, "--clean", "-es", "--cmd", "set backupskip=", "-c", "normal Goone", "-c", "w", "-c",
                     "normal Gotwo", "-c", "wq", file.string()});
  ASSERT_EQ(edited.status, 0) << edited.err;
  ASSERT_EQ(readFile(file), "alpha\none\ntwo\n");
  ASSERT_TRUE(stabilised());

  expectSavedUnder("a.txt", id);
  EXPECT_EQ(proxy_->count("/create"), creations) << "nothing of the edit (swap file, 4913, backup) was sent";
  EXPECT_EQ(proxy_->count("/move"), moves);
  EXPECT_GE(proxy_->count("/save"), 1);
  EXPECT_FALSE(brokerNames("root").contains("a.txt~"));
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt~"));
}

// nano (its defaults: the file written over in place, a lock file beside it while it is open).
TEST_F(daemon_saves, NanosSaveIsASaveOfTheFile) {
  REQUIRE_PROGRAM(nano);
  REQUIRE_PROGRAM(python3);
  startDaemon();
  const auto file = root() / "a.txt";
  ASSERT_EQ(readFile(file), "alpha\n");
  const std::string id = idOf("root", "a.txt");
  const auto driver = scratch_.path() / "drive_nano.py";
  std::ofstream(driver) << kNanoDriver;
  const int creations = proxy_->count("/create");

  auto edited = run({python3Path, driver.string(), file.string(), "nano was here "});
  ASSERT_EQ(edited.status, 0) << edited.err << edited.out.substr(0, 2000);
  ASSERT_EQ(readFile(file), "nano was here alpha\n");
  ASSERT_TRUE(stabilised());
  expectSavedUnder("a.txt", id);
  EXPECT_EQ(proxy_->count("/create"), creations) << "nothing of the edit (its lock file) was sent";
}

// LibreOffice writes a document over an existing one as a temporary file renamed onto it.
TEST_F(daemon_saves, LibreOfficeWritingOverADocumentSavesIt) {
  REQUIRE_PROGRAM(soffice);
  startDaemon();
  const auto source = scratch_.path() / "doc.txt";
  const std::string profile = "-env:UserInstallation=file://" + (scratch_.path() / "office-profile").string();
  auto convert = [&](const std::string& text) {
    std::ofstream(source) << text;
    return run({sofficePath, "--headless", profile, "--convert-to", "odt", "--outdir", root().string(),
                source.string()});
  };
  auto first = convert("The first version.\n");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(stabilised());
  const std::string id = idOf("root", "doc.odt");
  ASSERT_FALSE(id.empty());
  const int creations = proxy_->count("/create");
  const auto before = readFile(root() / "doc.odt");

  auto second = convert("The second version, a little longer.\n");
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(stabilised());
  ASSERT_NE(readFile(root() / "doc.odt"), before);
  EXPECT_EQ(idOf("root", "doc.odt"), id);
  auto item = brokerItem("root", "doc.odt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, driveHash(*readFile(root() / "doc.odt")));
  EXPECT_EQ(proxy_->count("/create"), creations) << "nothing of the save (its temporary file, a lock) was sent";
}

// A tree copied in with rsync -a keeps its times and modes with the items: after `free` (and a
// restart) they are still what rsync gave, so that rsync -a of the unchanged tree finds nothing to
// do and nothing is sent; the same bytes written over the files again send nothing either.
TEST_F(daemon_saves, AnUnchangedTreeCopiedAgainAfterFreeSendsNothing) {
  REQUIRE_PROGRAM(rsync);
  startDaemon();
  const auto source = scratch_.path() / "tree";
  struct File {
    const char* path;
    std::string bytes;
    mode_t mode;
  };
  const File files[] = {
      {"notes.txt", "some notes\n", 0644},
      {"private.txt", "kept to myself\n", 0600},
      {"run.sh", "#!/bin/sh\necho hi\n", 0755},
      {"sub/data.bin", std::string(200'000, 'x') + "end", 0644},
  };
  std::int64_t stamp = 1'600'000'000;  // 2020: long before anything here was made
  for (const File& f : files) {
    const auto path = source / f.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << f.bytes;
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    const struct timespec times[2] = {{stamp, 0}, {stamp, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    stamp += 86'400;
  }
  const auto target = root() / "tree";
  const std::vector<std::string> rsync{rsyncPath, "-a", "--itemize-changes", source.string() + "/", target.string()};
  auto copied = run(rsync);
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_TRUE(stabilised());

  // What a copy of the tree shows, file by file.
  auto expectLikeTheSource = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const File& f : files) {
      SCOPED_TRACE(f.path);
      const struct stat mounted = statOf(target / f.path);
      const struct stat original = statOf(source / f.path);
      EXPECT_EQ(mounted.st_mtim.tv_sec, original.st_mtim.tv_sec);
      EXPECT_EQ(mounted.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
      EXPECT_EQ(mounted.st_mode & 07777, f.mode);
      EXPECT_EQ(mounted.st_size, std::ssize(f.bytes));
    }
  };
  expectLikeTheSource("copied");

  korvane::testing::ProcessOptions tool;
  tool.environment = environment_;
  auto freed = korvane::testing::runProcess({KORVANE_DOMAINS_BINARY, "free", target.string()}, tool);
  ASSERT_EQ(freed.status, 0) << freed.err;
  ASSERT_EQ(stateOf(target / "notes.txt"), "cloud") << "freed";
  expectLikeTheSource("freed");

  auto sendsSoFar = [&] { return proxy_->count("/save") + proxy_->count("/create") + proxy_->count("/move"); };
  const int sends = sendsSoFar();
  const int downloads = proxy_->count("/content");
  auto again = run(rsync);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find(">f"), std::string::npos) << "rsync found files to copy:\n" << again.out;
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(sendsSoFar(), sends);
  EXPECT_EQ(proxy_->count("/content"), downloads) << "nothing had to be read";

  daemon_->kill(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0) << daemon_->errors();
  startDaemon();
  expectLikeTheSource("restarted");
  auto afterRestart = run(rsync);
  ASSERT_EQ(afterRestart.status, 0) << afterRestart.err;
  EXPECT_EQ(afterRestart.out.find(">f"), std::string::npos) << afterRestart.out;

  // The same bytes written over every file (cp rewrites them in place): nothing is sent.
  for (const File& f : files) {
    auto rewritten = run({"/bin/cp", (source / f.path).string(), (target / f.path).string()});
    ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  }
  ASSERT_TRUE(stabilised());
  EXPECT_EQ(sendsSoFar(), sends);
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(readFile(target / f.path), f.bytes);
    // Saved: the bytes written are the broker's content, and on this device.
    EXPECT_EQ(stateOf(target / f.path), "local");
  }
}

}  // namespace
}  // namespace korvane::daemon
