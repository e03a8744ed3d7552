// WordExportRunner's clean-up form, run as a program, with receipts made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "receipt.h"

#include "wordexport_blackbox.h"

namespace wordexport::testing {
namespace {

// The newline belongs to the text because the tests compare the program's whole error output.
constexpr const char* kChanged = "Der Word-Exportprozess hat sich geändert.\n";

// Has the keys that WriteOwnedReceipt writes, but lets a test name whatever process and launch
// date it needs. The dump keeps the double exact, which the tests of the launch date rely on.
std::string Owned(std::int64_t pid, double launchedAt) {
  return nlohmann::json{{"pid", pid}, {"launchedAt", launchedAt}, {"bundle", "com.microsoft.Word"}}
      .dump();
}

class wordexport_cleanup : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.installWord(); }
  ProgramResult cleanup() { return sandbox_.runRunner({"--cleanup", receipt_}); }

  // Must stay declared before `receipt_`, whose initialiser calls path() on it; members are
  // initialised in the order of declaration.
  XdgSandbox sandbox_;
  std::string receipt_ = sandbox_.path("receipt.json");
};

TEST_F(wordexport_cleanup, ReceiptsThatCannotBeTrusted) {
  const struct {
    std::string receipt;
    const char* err;
  } cases[] = {
      {R"({"phase":"launching","bundle":"com.microsoft.Word"})",
       "Der Start des Word-Hintergrundprozesses wurde nicht bestätigt. Die Bereinigung bleibt aus "
       "Sicherheitsgründen offen.\n"},
      {"{", "Ungültige Word-Exportquittung.\n"},
      {R"({"pid":"12","launchedAt":1,"bundle":"com.microsoft.Word"})",
       "Ungültige Word-Exportquittung.\n"},
      {R"({"pid":12,"launchedAt":1,"bundle":"com.example.Other"})",
       "Ungültige Word-Exportquittung.\n"},
      {R"({"pid":0,"launchedAt":1,"bundle":"com.microsoft.Word"})",
       "Ungültiger Word-Exportprozess.\n"},
      {R"({"pid":2147483648,"launchedAt":1,"bundle":"com.microsoft.Word"})",
       "Ungültiger Word-Exportprozess.\n"},
      {R"({"pid":12.5,"launchedAt":1,"bundle":"com.microsoft.Word"})",
       "Ungültiger Word-Exportprozess.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    sandbox_.write("receipt.json", c.receipt);
    const ProgramResult result = cleanup();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(sandbox_.read("receipt.json"), c.receipt) << "the receipt is never changed";
  }
}

TEST_F(wordexport_cleanup, AnUnreadableReceiptKeepsTheCleanUpOpen) {
  // A directory can be opened for reading, so it is the check for a regular file that refuses it.
  std::filesystem::create_directory(receipt_);
  const ProgramResult result = cleanup();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "Die Word-Exportquittung konnte nicht gelesen werden. Die Bereinigung bleibt offen.\n");
}

TEST_F(wordexport_cleanup, OnlyASmallRegularReceiptIsRead) {
  const pid_t exited = sandbox_.spawnStandin();
  // The launch date has to be taken while the process still exists, hence before the kill.
  const double launchedAt = LaunchDateOf(exited);
  KillAndReap(exited);
  // Leading white space keeps it a valid receipt, whose process has gone: read, it would succeed.
  const std::string oversized = std::string(kMaximumReceiptSize, ' ') + Owned(exited, launchedAt);
  // The link is followed when it is opened, so the type check sees the device behind it; reading
  // /dev/zero would never reach an end.
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(receipt_.c_str(), 0600), 0); }},
      {"symbolic link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", receipt_); }},
      {"larger than the limit", [&] { sandbox_.write("receipt.json", oversized); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind. It removes a link itself, not its target, and a
    // path that does not exist is no error.
    std::filesystem::remove(receipt_);
    c.prepare();
    // Should the run wait on the FIFO, a writer opens and closes it after 10 s, so that the test
    // ends (and fails) instead of hanging.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool released = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // Returns true as soon as `done` is set, even if the notice came before the wait began;
      // false means that 10 s passed with the clean-up still running.
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
      released = true;
      // With O_NONBLOCK this open fails at once when nobody reads the FIFO, so the watchdog cannot
      // hang itself. Without O_CREAT or O_TRUNC it leaves an ordinary receipt as it is.
      const int fd = ::open(receipt_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    const ProgramResult result = cleanup();
    {
      // Setting `done` under the mutex keeps the notice from falling between the watchdog's check
      // and its sleep, where it would be lost and cost the full 10 s.
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_one();
    // After the join `released` can be read without the lock, and the locals that the thread
    // refers to are free to go.
    watchdog.join();
    EXPECT_FALSE(released) << "the clean-up waited for a writer";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "Die Word-Exportquittung konnte nicht gelesen werden. Die Bereinigung bleibt offen.\n");
  }
}

TEST_F(wordexport_cleanup, NothingToTerminateSucceeds) {
  EXPECT_EQ(cleanup().exitStatus, 0);  // no receipt at all

  const pid_t exited = sandbox_.spawnStandin();
  const double launchedAt = LaunchDateOf(exited);
  KillAndReap(exited);
  // This receipt is valid and passes ParseReceipt; success comes from the lookup, which finds no
  // live process under that pid.
  sandbox_.write("receipt.json", Owned(exited, launchedAt));
  const ProgramResult result = cleanup();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(wordexport_cleanup, AChangedProcessIsLeftAlone) {
  const pid_t word = sandbox_.spawnStandin();
  const double launchedAt = LaunchDateOf(word);
  // Each receipt is well formed and names a live process, so only the identity check can refuse
  // it. nextafter gives the closest smaller double, which shows that the comparison has no
  // tolerance. The last case has the right launch date for the test's own pid, so the bundle
  // identifier alone protects it from being killed.
  const struct {
    std::int64_t pid;
    double launchedAt;
  } cases[] = {
      {word, std::nextafter(launchedAt, 0.0)},  // a Word process started at another time
      {word, launchedAt + 1},
      {::getpid(), LaunchDateOf(::getpid())},  // another program
  };
  for (const auto& c : cases) {
    sandbox_.write("receipt.json", Owned(c.pid, c.launchedAt));
    const ProgramResult result = cleanup();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, kChanged);
  }
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended; a killed one would return its
  // pid.
  EXPECT_EQ(::waitpid(word, &status, WNOHANG), 0) << "the stand-in still runs";
  KillAndReap(word);
}

TEST_F(wordexport_cleanup, TheNamedWordProcessIsTerminatedAndASecondRunFindsItGone) {
  const pid_t word = sandbox_.spawnStandin();
  sandbox_.write("receipt.json", Owned(word, LaunchDateOf(word)));
  ProgramResult result = cleanup();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  int status = 0;
  ASSERT_EQ(::waitpid(word, &status, 0), word);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The clean-up leaves the receipt in place, so the second run reads the same one and finds its
  // process gone.
  result = cleanup();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(wordexport_cleanup, AKilledExportRunIsCleanedUpFromItsOwnedReceipt) {
  // The export blocks on its first event; once the owned receipt is there, the run is killed.
  sandbox_.installWord(R"({"delay":{"setd":60}})");
  sandbox_.write("src.docx", "x");
  const pid_t runner =
      sandbox_.startRunner({sandbox_.path("src.docx"), sandbox_.path("out.pdf"), receipt_});

  // Once the owned receipt is there, the run has its own Word process and is exporting.
  ASSERT_TRUE(WaitFor([&] { return sandbox_.read("receipt.json").find("\"pid\"") != std::string::npos; }));
  // The kill has to come before the blocked event times out after 20 s, since the run would then
  // stop Word itself.
  const int runnerStatus = KillAndReap(runner);
  ASSERT_TRUE(WIFSIGNALED(runnerStatus)) << "the runner was still exporting";
  const auto receipt = nlohmann::json::parse(sandbox_.read("receipt.json"));
  ASSERT_TRUE(receipt.contains("pid"));
  const auto wordPid = receipt["pid"].get<pid_t>();
  const double launchedAt = receipt["launchedAt"].get<double>();
  // The killed runner never reached StopOwned, so its Word process lives on and is left for the
  // clean-up.
  EXPECT_FALSE(ProcessGone(wordPid, launchedAt));

  const ProgramResult result = cleanup();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  // The runner started this process, not the test, so it is checked by pid and launch date rather
  // than with waitpid.
  EXPECT_TRUE(ProcessGone(wordPid, launchedAt));
}

}  // namespace
}  // namespace wordexport::testing
