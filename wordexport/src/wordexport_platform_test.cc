// The Linux platform: desktop entries, /proc, and running-application objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop_entry.h"
#include "linux_platform.h"
#include "proc_info.h"

namespace wordexport {
namespace {

// Builds three data folders for each test, listed from highest to lowest precedence: home, dirs1,
// dirs2.
class wordexport_platform : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wordexport_platform.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* folder : {"/home/applications", "/dirs1/applications", "/dirs2/applications"}) {
      std::filesystem::create_directories(root_ + folder);
    }
    data_.folders = {root_ + "/home", root_ + "/dirs1", root_ + "/dirs2"};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void entry(const std::string& folder, const std::string& name, const std::string& body) {
    // The stream is a temporary, so the file is closed at the end of this line and can be read at
    // once.
    std::ofstream(root_ + "/" + folder + "/applications/" + name + ".desktop") << body;
  }

  std::string root_;
  DataDirectories data_;
};

TEST_F(wordexport_platform, EntryPrecedenceAndExecParsing) {
  // The same identifier in two folders: the earlier folder wins.
  entry("dirs1", "com.example.A", "[Desktop Entry]\nExec=/bin/from-dirs1\n");
  entry("dirs2", "com.example.A", "[Desktop Entry]\nExec=/bin/from-dirs2\n");
  // The quotes keep "/opt/my app/run" in one piece and \" inside them becomes a plain quote. %F
  // vanishes as an argument, 100%% becomes 100%, and -x%u loses its code and leaves -x. The Exec
  // in the second group must not replace the first.
  entry("dirs2", "com.example.B",
        "# comment\n[Desktop Entry]\nName=B\nExec=\"/opt/my app/run\" --control \"/a \\\"b\\\"\" "
        "%F 100%% -x%u\n[Desktop Action New]\nExec=/bin/other\n");
  entry("home", "com.example.C", "[Desktop Entry]\nExec=/bin/true\nHidden=true\n");
  entry("dirs1", "com.example.C", "[Desktop Entry]\nExec=/bin/true\n");
  // An unclosed quote leaves no usable command, so the entry counts as absent.
  entry("home", "com.example.D", "[Desktop Entry]\nExec=\"/unterminated\n");

  const auto a = FindDesktopEntry(data_, "com.example.A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command, std::vector<std::string>{"/bin/from-dirs1"});
  const auto b = FindDesktopEntry(data_, "com.example.B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->command,
            (std::vector<std::string>{"/opt/my app/run", "--control", "/a \"b\"", "100%", "-x"}));
  // A hidden entry hides the application, also from later folders.
  EXPECT_FALSE(FindDesktopEntry(data_, "com.example.C"));
  EXPECT_FALSE(FindDesktopEntry(data_, "com.example.D"));
  EXPECT_FALSE(FindDesktopEntry(data_, "com.example.Missing"));
  EXPECT_FALSE(FindDesktopEntry(data_, "../dirs1/applications/com.example.A"));
}

TEST_F(wordexport_platform, BundleOfAnExecutableFollowsLinksAndPrecedence) {
  // This process resolves /proc/self/exe to its own program, so the link leads to the same file as
  // the path below.
  std::filesystem::create_symlink("/proc/self/exe", root_ + "/link-to-me");
  const auto self = ProcessExecutable(::getpid());
  ASSERT_TRUE(self);
  entry("home", "com.example.Z", "[Desktop Entry]\nExec=" + root_ + "/link-to-me\n");
  entry("dirs1", "com.example.Y", "[Desktop Entry]\nExec=" + *self + " --flag\n");
  // Both entries run this program, one through the link and one directly. The folder order
  // decides, not the more direct match.
  EXPECT_EQ(BundleForExecutable(data_, *self), "com.example.Z");
  EXPECT_FALSE(BundleForExecutable(data_, "/nonexistent/program"));
}

TEST_F(wordexport_platform, ALaunchedProcessThatEndsAtOnceKeepsItsBundle) {
  // Whether the child has already ended when it is looked at is a race; repeat to meet both sides.
  entry("home", "com.example.Quick", "[Desktop Entry]\nExec=/bin/true\n");
  LinuxEnvironment environment;
  environment.data = data_;
  const auto platform = NewLinuxPlatform(environment);
  const auto location = platform->applicationLocation("com.example.Quick");
  ASSERT_TRUE(location);
  for (int run = 0; run < 40; ++run) {
    const auto launched = platform->launchApplication(*location, 0, {});
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->bundleIdentifier(), "com.example.Quick") << "run " << run;
    EXPECT_TRUE(launched->launchDate());
    // Waits for the end but leaves the zombie in place (WNOWAIT), so isTerminated meets it. The
    // result is ignored, as the child may have been reaped already.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(launched->processIdentifier()), &info, WEXITED | WNOWAIT);
    EXPECT_TRUE(launched->isTerminated());
  }
}

TEST(wordexport_proc, StatParsingCopesWithOddCommandNames) {
  std::string fields = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 99";
  // The command name may itself hold spaces and parentheses, so it ends at the last ")". Splitting
  // at the first would take "(" for the state.
  const auto stat = ParseProcessStat("77 (a) (b c) " + fields);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  // The start time is field 22: ID, name and state are the first three, the numbers 1 to 18 fill
  // fields 4 to 21, and 123456 follows.
  EXPECT_EQ(stat->startTicks, 123456u);
  EXPECT_FALSE(ParseProcessStat("77 (short) S 1 2"));
}

TEST(wordexport_proc, LaunchDateIsStableAndZombiesAreTerminated) {
  LinuxEnvironment environment;
  const auto platform = NewLinuxPlatform(environment);
  // The child sleeps until it is killed, which keeps it alive for the checks before that.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto first = platform->runningApplication(child);
  const auto second = platform->runningApplication(child);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->launchDate());
  // Two objects made separately for one process must agree exactly, or the launch time could not
  // identify it.
  EXPECT_EQ(first->launchDate(), second->launchDate());
  EXPECT_FALSE(first->isTerminated());
  EXPECT_FALSE(first->bundleIdentifier());  // no entry runs this program

  ASSERT_TRUE(first->forceTerminate());
  // Once killed it is a zombie until reaped; terminated reaps it.
  siginfo_t info{};
  // Waits until the child is dead without reaping it, so the next check sees a zombie and not a
  // process still dying.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(first->isTerminated());
  // -1 means there is no such child any more: isTerminated collected it.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "already reaped";
  // The second object did not do the reaping and now finds no process at all, which must count as
  // ended too.
  EXPECT_TRUE(second->isTerminated());
  EXPECT_TRUE(second->forceTerminate()) << "a gone process counts as terminated";
  EXPECT_EQ(platform->runningApplication(child), nullptr);
}

}  // namespace
}  // namespace wordexport
