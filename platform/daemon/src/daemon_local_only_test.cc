// What stays on this device: symbolic links anywhere, folders marked to keep everything in them
// here, and the scratch files of editors, office programs and downloads. Through a real mount,
// with the programs that make such things (python's venv, npm, tar, rsync, vim).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon_test_support.h"

namespace korvane::daemon {
namespace {

using testing::eventually;
using testing::readFile;

class daemon_local_only : public testing::DriveFixture {
 protected:
  static std::optional<std::string> attribute(const std::filesystem::path& path, const char* name) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
  }
  static std::string state(const std::filesystem::path& path) {
    return attribute(path, "user.korvane.state").value_or("(none)");
  }
  static int setAttribute(const std::filesystem::path& path, const char* name, const char* value) {
    return ::setxattr(path.c_str(), name, value, std::strlen(value), 0) == 0 ? 0 : errno;
  }

  // A shell command with the daemon's environment, in `folder`.
  korvane::testing::ProcessResult shell(const std::string& command, const std::filesystem::path& folder) const {
    korvane::testing::ProcessOptions options;
    options.environment = environment_;
    return korvane::testing::runProcess({"/bin/sh", "-c", "cd '" + folder.string() + "' && " + command}, options);
  }

  korvane::testing::ProcessResult domainsTool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all;
    all.reserve(arguments.size() + 1);
    all.emplace_back(KORVANE_DOMAINS_BINARY);
    for (const auto& each : arguments) all.push_back(each);
    korvane::testing::ProcessOptions options;
    options.environment = environment_;
    return korvane::testing::runProcess(all, options);
  }

  static bool onPath(const std::string& program) {
    korvane::testing::ProcessOptions options;
    const char* path = std::getenv("PATH");
    options.environment["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
    return korvane::testing::runProcess({"/bin/sh", "-c", "command -v " + program}, options).status == 0;
  }

  // Every name the broker holds, as paths below the root ("docs/sub/c.txt").
  std::set<std::string> brokerTree() const {
    std::set<std::string> out;
    std::vector<std::pair<std::string, std::string>> folders{{"root", ""}};
    while (!folders.empty()) {
      auto [id, prefix] = folders.back();
      folders.pop_back();
      httplib::Client http("127.0.0.1", broker_->port());
      http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
      for (int offset = 0;; offset += 100) {
        auto answer = http.Get("/list?container=" + id + "&offset=" + std::to_string(offset) + "&limit=100");
        if (!answer || answer->status != 200) break;
        const auto json = nlohmann::json::parse(answer->body);
        for (const auto& item : json["items"]) {
          const std::string path = prefix + item["name"].get<std::string>();
          out.insert(path);
          if (item["kind"] == "folder") folders.emplace_back(item["id"].get<std::string>(), path + "/");
        }
        if (json["items"].size() < 100) break;
      }
    }
    return out;
  }

  // The SHA-256 of the broker's content of the item `id`.
  std::string brokerSha(const std::string& id) const {
    auto item = broker_->item(id);
    return item ? item->sha256 : "(no such item)";
  }

  // Names created on the broker, as the requests named them.
  std::set<std::string> namesSent() const {
    std::set<std::string> out;
    for (const auto& name : proxy_->queryValues("/create", "name")) out.insert(name);
    return out;
  }

  // What lstat says of every entry below `folder` (type, permissions, size, names, time, a link's
  // target, which entries are one file), as text to compare.
  static std::map<std::string, std::string> describeTree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::map<ino_t, std::set<std::string>> namesOf;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        namesOf[st.st_ino].insert(entry.path().lexically_relative(folder).string());
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string relative = entry.path().lexically_relative(folder).string();
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) != 0) {
        out[relative] = "lstat failed";
        continue;
      }
      std::string text = "mode " + std::to_string(st.st_mode) + " links " + std::to_string(st.st_nlink);
      if (!S_ISDIR(st.st_mode)) {
        text += " size " + std::to_string(st.st_size);
        text += " mtime " + std::to_string(st.st_mtim.tv_sec);
      }
      if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(entry.path()).string();
      if (S_ISREG(st.st_mode)) {
        text += " bytes " + readFile(entry.path()).value_or("(unreadable)");
        for (const auto& name : namesOf[st.st_ino]) text += " one with " + name;
      }
      out[relative] = text;
    }
    return out;
  }

  // A tree of what only a local disk holds: symbolic links (relative, absolute, dangling, to a
  // folder), hard links, a pipe, and files and folders beside them.
  std::filesystem::path makeTree() {
    const auto tree = scratch_.path() / "tree";
    std::filesystem::create_directories(tree / "src" / "deep");
    std::ofstream(tree / "src" / "one.txt") << "one\n";
    std::ofstream(tree / "src" / "deep" / "two.txt") << "two\n";
    std::ofstream(tree / "shared.txt") << "shared\n";
    EXPECT_EQ(::link((tree / "shared.txt").c_str(), (tree / "src" / "hard.txt").c_str()), 0);
    std::filesystem::create_symlink("src/one.txt", tree / "to-one");
    std::filesystem::create_symlink("/etc/hostname", tree / "absolute");
    std::filesystem::create_symlink("missing", tree / "src" / "dangling");
    std::filesystem::create_directory_symlink("src/deep", tree / "to-deep");
    EXPECT_EQ(::mkfifo((tree / "src" / "pipe").c_str(), 0600), 0);
    ::chmod((tree / "src" / "one.txt").c_str(), 0640);
    return tree;
  }
};

TEST_F(daemon_local_only, SymbolicLinksWorkAsOnALocalDiskSurviveRestartsAndNeverReachTheBroker) {
  startDaemon({"--poll", "3600"});
  const auto link = root() / "link";
  ASSERT_EQ(::symlink("a.txt", link.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("../a.txt", (root() / "docs" / "up").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("nowhere", (root() / "dangling").c_str()), 0);
  EXPECT_EQ(::symlink("a.txt", link.c_str()), -1) << "the name is taken";
  EXPECT_EQ(errno, EEXIST);

  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(std::filesystem::read_symlink(link), "a.txt");
  EXPECT_EQ(readFile(link), "alpha\n") << "followed";
  EXPECT_EQ(readFile(root() / "docs" / "up"), "alpha\n");
  EXPECT_FALSE(std::filesystem::exists(root() / "dangling"));

  // Renamed, moved, replaced and removed as any other name.
  ASSERT_EQ(::rename(link.c_str(), (root() / "docs" / "moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(root() / "docs" / "moved"), std::nullopt) << "a relative link follows from where it is";
  ASSERT_EQ(::rename((root() / "dangling").c_str(), (root() / "docs" / "moved").c_str()), 0);
  EXPECT_EQ(std::filesystem::read_symlink(root() / "docs" / "moved"), "nowhere");
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  daemon_.reset();
  startDaemon({"--poll", "3600"});
  EXPECT_EQ(std::filesystem::read_symlink(root() / "docs" / "moved"), "nowhere") << "kept across a restart";
  EXPECT_EQ(readFile(root() / "docs" / "up"), "alpha\n");
  ASSERT_EQ(::unlink((root() / "docs" / "moved").c_str()), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "docs" / "moved"));
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  EXPECT_EQ(proxy_->count("/create"), 0) << "no link was sent";
  EXPECT_EQ(proxy_->count("/move"), 0);
  EXPECT_EQ(proxy_->count("/delete"), 0);
  EXPECT_FALSE(brokerTree().contains("docs/up"));
}

TEST_F(daemon_local_only, APythonVenvWorksInTheMountAndUploadsNoLink) {
  startDaemon({"--poll", "3600"});
  auto made = shell("/usr/bin/python3 -m venv --without-pip venv", root());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "venv" / "bin" / "python"));
  auto ran = shell("venv/bin/python -c 'import sys; print(sys.prefix != sys.base_prefix)'", root());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "True\n");
  ASSERT_TRUE(stabilised()) << daemon_->errors();

  const auto onBroker = brokerTree();
  EXPECT_TRUE(onBroker.contains("venv/pyvenv.cfg")) << "the venv's files are sent";
  for (const auto& path : {"venv/bin/python", "venv/bin/python3", "venv/lib64"}) {
    EXPECT_FALSE(onBroker.contains(path)) << path;
    EXPECT_FALSE(namesSent().contains(std::filesystem::path(path).filename().string())) << path;
  }
}

TEST_F(daemon_local_only, NpmInstallsAPackageWithACommandInTheMount) {
  if (!onPath("npm")) GTEST_SKIP() << "SKIPPED: npm is not installed";
  startDaemon({"--poll", "3600"});
  // A tiny package with a command, packed from a local folder: no registry needed.
  const auto package = scratch_.path() / "hello-cmd";
  std::filesystem::create_directories(package);
  std::ofstream(package / "package.json") << R"({"name":"hello-cmd","version":"1.0.0","bin":{"hello-cmd":"cli.js"}})";
  std::ofstream(package / "cli.js") << "#!/usr/bin/env node\nconsole.log('hello from the drive');\n";
  auto packed = shell("npm pack --silent --cache '" + (scratch_.path() / "npm-cache").string() + "'", scratch_.path() / "hello-cmd");
  ASSERT_EQ(packed.status, 0) << packed.err;
  const auto tarball = package / "hello-cmd-1.0.0.tgz";
  ASSERT_TRUE(std::filesystem::exists(tarball)) << packed.out;

  std::filesystem::create_directory(root() / "project");
  auto installed = shell("npm install --no-audit --no-fund --offline --cache '" +
                             (scratch_.path() / "npm-cache").string() + "' '" + tarball.string() + "'",
                         root() / "project");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto command = root() / "project" / "node_modules" / ".bin" / "hello-cmd";
  EXPECT_TRUE(std::filesystem::is_symlink(command));
  auto ran = shell("node_modules/.bin/hello-cmd", root() / "project");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hello from the drive\n");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_TRUE(brokerTree().contains("project/node_modules/hello-cmd/cli.js"));
  EXPECT_FALSE(brokerTree().contains("project/node_modules/.bin/hello-cmd"));
  EXPECT_FALSE(namesSent().contains("hello-cmd.js"));
}

TEST_F(daemon_local_only, ScratchFilesStayHereAndARenameOntoTheDocumentSavesItUnderItsIdentity) {
  startDaemon({"--poll", "3600"});
  const std::vector<std::string> scratch = {".a.txt.swp", ".a.txt.swo", "4913",        "#a.txt#",     ".#a.txt",
                                            "a.txt~",     ".~lock.a.txt#", "~$report.docx", "lu2345abc.tmp", "film.part",
                                            "film.crdownload"};
  for (const auto& name : scratch) {
    std::ofstream(root() / name) << "unsaved text of " << name;
  }
  // Held open, as an editor holds its swap file while the file is edited.
  const int swap = ::open((root() / ".a.txt.swp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(swap, 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  for (const auto& name : scratch) {
    SCOPED_TRACE(name);
    EXPECT_EQ(state(root() / name), "local-only");
    EXPECT_EQ(readFile(root() / name), "unsaved text of " + name);
  }
  ::close(swap);

  // Kept across a restart, and by free: the only copy is here.
  daemon_.reset();
  startDaemon({"--poll", "3600"});
  // Served (the control channel answers for the domain after the mount) and done with the broker
  // for now, before the broker goes away for a moment.
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto freed = domainsTool({"free", root().string()});
  EXPECT_EQ(freed.status, 0) << freed.err;
  proxy_->stop();
  EXPECT_EQ(readFile(root() / "film.part"), "unsaved text of film.part");
  proxy_->restart();

  // A download that ends: renamed onto its real name, it is a new file and is sent.
  ASSERT_EQ(::rename((root() / "film.part").c_str(), (root() / "film.mkv").c_str()), 0);
  // An office save that ends: its temporary copy renamed onto the document is a save of it.
  const std::string aId = idOf("root", "a.txt");
  ASSERT_EQ(::rename((root() / "lu2345abc.tmp").c_str(), (root() / "a.txt").c_str()), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(idOf("root", "a.txt"), aId) << "the document keeps its identity";
  EXPECT_EQ(brokerSha(aId), driveHash("unsaved text of lu2345abc.tmp"));
  EXPECT_EQ(state(root() / "film.mkv"), "local");
  EXPECT_TRUE(brokerItem("root", "film.mkv"));

  // A file of the broker's renamed onto a scratch name stops being there, and is kept here (once
  // its content is here: see AFolderWhoseContentIsNotAllHere...).
  ASSERT_EQ(readFile(root() / "docs" / "empty.txt"), "");
  ASSERT_EQ(::rename((root() / "docs" / "empty.txt").c_str(), (root() / "docs" / "empty.txt~").c_str()), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(brokerItem("docs", "empty.txt"));
  EXPECT_EQ(state(root() / "docs" / "empty.txt~"), "local-only");

  const auto onBroker = brokerTree();
  const auto sent = namesSent();
  for (const auto& name : scratch) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(onBroker.contains(name));
    EXPECT_FALSE(sent.contains(name)) << "never sent";
  }
  EXPECT_FALSE(onBroker.contains("docs/empty.txt~"));
}

TEST_F(daemon_local_only, VimEditingAFileLeavesOnlyTheSavedFileOnTheBroker) {
  if (!onPath("vim")) GTEST_SKIP() << "SKIPPED: vim is not installed";
  startDaemon({"--poll", "3600"});
  // Vim's defaults (no vimrc): a swap file while editing, a backup while writing.
  auto edited = shell("vim -u DEFAULTS -i NONE -es -c 'normal! Gohello from vim' -c 'wq' a.txt", root());
  ASSERT_EQ(edited.status, 0) << edited.out << edited.err;
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  auto item = brokerItem("root", "a.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(brokerSha(item->id), driveHash("alpha\nhello from vim\n"));
  for (const auto& name : namesSent()) {
    EXPECT_FALSE(name.ends_with(".swp") || name.ends_with("~") || name == "4913") << name << " was sent";
  }
  const auto onBroker = brokerTree();
  EXPECT_FALSE(onBroker.contains(".a.txt.swp"));
  EXPECT_FALSE(onBroker.contains("a.txt~"));
  EXPECT_FALSE(onBroker.contains("4913"));
}

TEST_F(daemon_local_only, ALocalOnlyFolderHoldsWhatALocalDiskHoldsAndTarAndRsyncCopiesMatch) {
  startDaemon({"--poll", "3600"});
  const auto keep = root() / "keep";
  ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  ASSERT_TRUE(brokerItem("root", "keep"));

  // The folder is on the broker: marking it deletes it there, so the tool asks for that.
  auto refused = domainsTool({"keep-local", keep.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--remove-from-cloud"), std::string::npos) << refused.err;
  EXPECT_EQ(attribute(keep, "user.korvane.local-only"), "0");
  EXPECT_EQ(setAttribute(keep, "user.korvane.local-only", "1"), EEXIST);
  auto marked = domainsTool({"keep-local", "--remove-from-cloud", keep.string()});
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(attribute(keep, "user.korvane.local-only"), "1");
  EXPECT_EQ(state(keep), "local-only");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(brokerItem("root", "keep")) << "deleted on the broker, kept here";

  const auto tree = makeTree();
  const int creates = proxy_->count("/create");
  auto unpacked = shell("tar -cf '" + (scratch_.path() / "tree.tar").string() + "' -C '" + tree.string() +
                            "' . && mkdir tarred && tar -xpf '" + (scratch_.path() / "tree.tar").string() +
                            "' -C tarred",
                        keep);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  auto copied = shell("rsync -aH '" + tree.string() + "/' rsynced/", keep);
  ASSERT_EQ(copied.status, 0) << copied.err;
  const auto source = describeTree(tree);
  EXPECT_EQ(describeTree(keep / "tarred"), source);
  EXPECT_EQ(describeTree(keep / "rsynced"), source);
  auto again = shell("rsync -aHni '" + tree.string() + "/' rsynced/", keep);
  EXPECT_EQ(again.out, "") << "rsync finds nothing to do";
  // diff tells pipes apart from nothing (it says so for every pair of them): the rest is the same.
  auto differences = shell("diff -r --no-dereference '" + tree.string() + "' tarred | grep -v ' is a fifo while '", keep);
  EXPECT_EQ(differences.out, "");
  EXPECT_EQ(state(keep / "rsynced" / "shared.txt"), "local-only");

  // Hard links within the folder, and no further: a local disk's rules inside, the drive's outside.
  ASSERT_EQ(::link((keep / "rsynced" / "shared.txt").c_str(), (keep / "third.txt").c_str()), 0) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::stat((keep / "tarred" / "shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat((keep / "third.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
  ASSERT_EQ(::unlink((keep / "rsynced" / "shared.txt").c_str()), 0);
  EXPECT_EQ(readFile(keep / "rsynced" / "src" / "hard.txt"), "shared\n");
  EXPECT_EQ(::link((keep / "third.txt").c_str(), (root() / "out.txt").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::link((root() / "a.txt").c_str(), (keep / "a-link.txt").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(proxy_->count("/create"), creates) << "nothing in the folder was sent";

  // Marks and everything in the folder survive a restart.
  daemon_.reset();
  startDaemon({"--poll", "3600"});
  EXPECT_EQ(attribute(keep, "user.korvane.local-only"), "1");
  EXPECT_EQ(describeTree(keep / "tarred"), source);

  // Moved out of the folder, a file is sent; moved in, a file of the broker's is deleted there.
  ASSERT_EQ(::rename((keep / "tarred" / "src" / "deep" / "two.txt").c_str(), (root() / "two.txt").c_str()), 0);
  ASSERT_EQ(readFile(root() / "a.txt"), "alpha\n");
  ASSERT_EQ(::rename((root() / "a.txt").c_str(), (keep / "a.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_EQ(state(root() / "two.txt"), "local");
  EXPECT_EQ(brokerSha(idOf("root", "two.txt")), driveHash("two\n"));
  EXPECT_FALSE(brokerItem("root", "a.txt"));
  EXPECT_EQ(readFile(keep / "a.txt"), "alpha\n");
  EXPECT_EQ(state(keep / "a.txt"), "local-only");

  // Unmarked: what the broker can hold is sent; links, pipes and files with several names stay.
  auto unmarked = domainsTool({"keep-local", "--undo", keep.string()});
  ASSERT_EQ(unmarked.status, 0) << unmarked.err;
  EXPECT_EQ(attribute(keep, "user.korvane.local-only"), "0");
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  const auto onBroker = brokerTree();
  for (const auto& path : {"keep", "keep/a.txt", "keep/tarred/src/one.txt", "keep/rsynced/src/deep/two.txt"}) {
    EXPECT_TRUE(onBroker.contains(path)) << path;
  }
  for (const auto& path : {"keep/tarred/to-one", "keep/tarred/src/pipe", "keep/tarred/shared.txt", "keep/third.txt"}) {
    EXPECT_FALSE(onBroker.contains(path)) << path;
  }
  EXPECT_EQ(brokerSha(idOf(idOf("root", "keep"), "a.txt")), driveHash("alpha\n"));
  EXPECT_EQ(state(keep / "tarred" / "shared.txt"), "local-only");
  EXPECT_EQ(describeTree(keep / "rsynced").at("src/one.txt"), source.at("src/one.txt"));
}

TEST_F(daemon_local_only, AFolderWhoseContentIsNotAllHereIsNotMarkedAndTheToolSaysWhy) {
  startDaemon({"--poll", "3600"});
  // docs/b.bin was never fetched: keeping docs here alone would lose it.
  auto refused = domainsTool({"keep-local", "--remove-from-cloud", (root() / "docs").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("pin"), std::string::npos) << refused.err;
  EXPECT_EQ(attribute(root() / "docs", "user.korvane.local-only"), "0");
  EXPECT_TRUE(brokerItem("root", "docs"));
  auto notFolder = domainsTool({"keep-local", (root() / "a.txt").string()});
  EXPECT_EQ(notFolder.status, 1);
  EXPECT_NE(notFolder.err.find("folder"), std::string::npos) << notFolder.err;
  // A file not all here moved into a local-only folder is copied by mv instead (EXDEV).
  ASSERT_EQ(::mkdir((root() / "mine").c_str(), 0755), 0);
  ASSERT_EQ(setAttribute(root() / "mine", "user.korvane.local-only", "remove-from-cloud"), 0);
  EXPECT_EQ(::rename((root() / "docs" / "b.bin").c_str(), (root() / "mine" / "b.bin").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  auto moved = shell("mv docs/b.bin mine/", root());
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(std::filesystem::file_size(root() / "mine" / "b.bin"), 300u * 1024);
  ASSERT_TRUE(stabilised()) << daemon_->errors();
  EXPECT_FALSE(brokerItem("docs", "b.bin"));
  EXPECT_FALSE(brokerItem("root", "mine"));
}

}  // namespace
}  // namespace korvane::daemon
