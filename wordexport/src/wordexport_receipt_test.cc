// Receipt parsing, writing and StopOwned.
#include "receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>

#include "failure.h"
#include "wordexport_fake_platform.h"

namespace wordexport {
namespace {

using testing::FailureOf;

// The texts are compared whole, so a changed word or umlaut in the code under test fails here. The
// table expects this one when "phase" is "launching" and the bundle is Word's, even if a usable
// pid and launch time stand beside it.
constexpr const char* kUnconfirmed =
    "Der Start des Word-Hintergrundprozesses wurde nicht bestätigt. Die Bereinigung bleibt aus "
    "Sicherheitsgründen offen.";
constexpr const char* kInvalidReceipt = "Ungültige Word-Exportquittung.";
// Expected when "pid" is a number but not a whole one from 1 to 2147483647. A pid of another JSON
// type, such as "1234" or true, falls under kInvalidReceipt instead.
constexpr const char* kInvalidProcess = "Ungültiger Word-Exportprozess.";

// Each row feeds one text to ParseReceipt and checks both the failure message and the resulting
// pid. The rows fix the edges: 1234.0 counts as the whole number 1234, 2147483647 is the last pid
// accepted, unknown members are ignored, and the bundle is compared with regard to case.
TEST(wordexport_receipt_parse, TableOfReceipts) {
  const struct {
    const char* receipt;
    const char* failure;  // "" when accepted
    std::int32_t pid;
  } cases[] = {
      {R"({"pid":1234,"launchedAt":1700000000.25,"bundle":"com.microsoft.Word"})", "", 1234},
      {R"({"pid":1234.0,"launchedAt":1,"bundle":"com.microsoft.Word"})", "", 1234},
      {R"({"pid":2147483647,"launchedAt":1,"bundle":"com.microsoft.Word"})", "", 2147483647},
      {R"({"pid":5,"launchedAt":1,"bundle":"com.microsoft.Word","extra":[1,{}]})", "", 5},
      {R"({"pid":2147483648,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidProcess, 0},
      {R"({"pid":0,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidProcess, 0},
      {R"({"pid":-5,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidProcess, 0},
      {R"({"pid":12.5,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidProcess, 0},
      {R"({"pid":1e300,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidProcess, 0},
      {R"({"pid":"1234","launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidReceipt, 0},
      {R"({"pid":true,"launchedAt":1,"bundle":"com.microsoft.Word"})", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":"1","bundle":"com.microsoft.Word"})", kInvalidReceipt, 0},
      {R"({"pid":1234,"bundle":"com.microsoft.Word"})", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":1})", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":1,"bundle":"com.microsoft.word"})", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":1,"bundle":["com.microsoft.Word"]})", kInvalidReceipt, 0},
      {R"({"phase":"launching","bundle":"com.microsoft.Word"})", kUnconfirmed, 0},
      {R"({"phase":"launching","bundle":"com.example.Other"})", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":1,"bundle":"com.microsoft.Word","phase":"launching"})",
       kUnconfirmed, 0},
      {R"({"pid":1234,"launchedAt":1,"bundle":"com.microsoft.Word","phase":"done"})", "", 1234},
      {R"([{"pid":1234,"launchedAt":1,"bundle":"com.microsoft.Word"}])", kInvalidReceipt, 0},
      {"1234", kInvalidReceipt, 0},
      {"not json at all", kInvalidReceipt, 0},
      {R"({"pid":1234,"launchedAt":1,"bundle":"com.microsoft.Word")", kInvalidReceipt, 0},
      {"", kInvalidReceipt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    // Assigned only if ParseReceipt returns, so a refused row must leave the 0 that the table
    // lists for it.
    std::int32_t pid = 0;
    EXPECT_EQ(FailureOf([&] { pid = ParseReceipt(c.receipt).pid; }), c.failure);
    EXPECT_EQ(pid, c.pid);
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty folder
// and no receipt at path_.
class wordexport_receipt_file : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/wordexport_receipt.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/receipt.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Yields an empty string for a missing file as well as for an empty one.
  std::string read() const {
    std::ifstream file(path_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  unsigned mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0600 also shows that those are clear.
    return info.st_mode & 07777;
  }
  // Counts direct entries of any kind, the receipt included, without descending into folders. A
  // result of 1 therefore means that nothing lies beside the receipt.
  std::size_t filesInFolder() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                  std::filesystem::directory_iterator()));
  }

  std::string folder_;
  std::string path_;
};

TEST_F(wordexport_receipt_file, BothFormsAreCompactAndMode0600WhateverWasThere) {
  { std::ofstream(path_) << "old content that is longer than the receipt ..........."; }
  // chmod is not subject to the umask, so the old file really is open to everyone before the first
  // write.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const mode_t previous = ::umask(0);  // a permissive umask must not widen the receipt
  WriteLaunchingReceipt(path_);
  // The exact text matters: no spaces, members in alphabetical order, and nothing left of the
  // longer old content.
  EXPECT_EQ(read(), R"({"bundle":"com.microsoft.Word","phase":"launching"})");
  EXPECT_EQ(mode(), 0600u);
  ::umask(0277);  // nor may a strict one narrow it
  // Under umask 0277 a file created with mode 0600 would come out as 0400, so the expected 0600
  // shows that the mode does not depend on the umask.
  WriteOwnedReceipt(path_, 4242, 1700000000.125);
  ::umask(previous);
  // The fraction .125 is a power of two, so this date has an exact binary value and a short
  // decimal form.
  EXPECT_EQ(read(), R"({"bundle":"com.microsoft.Word","launchedAt":1700000000.125,"pid":4242})");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(filesInFolder(), 1u) << "no temporary file left behind";
}

// ReceiptProcess compares launch times exactly, so a date that lost its last bit in the file would
// make a running process look like a different one.
TEST_F(wordexport_receipt_file, LaunchedAtReadsBackAsTheSameDouble) {
  // The fixed seed repeats the same dates on each run, so a failure can be reproduced.
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> dates(1.0e9, 2.0e9);
  // Around 1.7e9 neighbouring doubles lie 2^-22 apart, about 0.00000024 s. The nextafter entry is
  // the direct neighbour of 1734339011.53, and the two must stay distinct in the text.
  std::vector<double> values = {1700000000.0, 1734339011.53, 0.1, 1e-300, 1797411441.4300001,
                                std::nextafter(1734339011.53, 2e9)};
  for (int i = 0; i < 2000; ++i) values.push_back(dates(random));
  for (const double launchedAt : values) {
    WriteOwnedReceipt(path_, 7, launchedAt);
    const OwnedReceipt receipt = ParseReceipt(read());
    // Plain equality is intended here, since EXPECT_DOUBLE_EQ would let values up to four steps
    // apart pass.
    ASSERT_EQ(receipt.launchedAt, launchedAt) << read();
  }
}

TEST_F(wordexport_receipt_file, WriteFailuresHaveTheirMessagesAndLeaveNothing) {
  const std::string missing = folder_ + "/no/such/receipt.json";
  EXPECT_EQ(FailureOf([&] { WriteLaunchingReceipt(missing); }),
            "Der Word-Start konnte nicht abgesichert werden.");
  std::filesystem::create_directory(path_);  // a folder in the receipt's place
  EXPECT_EQ(FailureOf([&] { WriteOwnedReceipt(path_, 1, 2); }),
            "Der Word-Hintergrundprozess konnte nicht gesichert werden.");
  // The one entry is the folder created above, so the failed write left no temporary file next to
  // it.
  EXPECT_EQ(filesInFolder(), 1u);
}

// Separates two outcomes: nullptr when there is nothing left to stop (no receipt, unknown pid,
// ended process), and a failure when a live process has the pid but not the recorded bundle or
// launch time.
TEST_F(wordexport_receipt_file, ReceiptProcessMatchesPidBundleAndExactLaunchTime) {
  testing::FakePlatform platform;
  auto word = std::make_shared<testing::FakeApplication>(300, "com.microsoft.Word", 1700000000.5);
  auto other = std::make_shared<testing::FakeApplication>(301, "com.example.Editor", 1700000000.5);
  auto gone = std::make_shared<testing::FakeApplication>(302, "com.microsoft.Word", 1700000000.5);
  gone->terminate();
  platform.byPid_ = {{300, word}, {301, other}, {302, gone}};

  EXPECT_EQ(ReceiptProcess(platform, folder_ + "/absent.json"), nullptr);

  WriteOwnedReceipt(path_, 300, 1700000000.5);
  EXPECT_EQ(ReceiptProcess(platform, path_), word);
  // One double step earlier is already a mismatch. Pids are reused, and the launch time is what
  // tells a later process from the recorded one.
  WriteOwnedReceipt(path_, 300, std::nextafter(1700000000.5, 0.0));
  EXPECT_EQ(FailureOf([&] { ReceiptProcess(platform, path_); }),
            "Der Word-Exportprozess hat sich geändert.");
  // Pid and launch time both fit process 301, so only the bundle can cause this failure.
  WriteOwnedReceipt(path_, 301, 1700000000.5);
  EXPECT_EQ(FailureOf([&] { ReceiptProcess(platform, path_); }),
            "Der Word-Exportprozess hat sich geändert.");
  WriteOwnedReceipt(path_, 302, 1700000000.5);
  EXPECT_EQ(ReceiptProcess(platform, path_), nullptr);
  WriteOwnedReceipt(path_, 303, 1700000000.5);
  EXPECT_EQ(ReceiptProcess(platform, path_), nullptr);
  // Looking up a process must not ask it to end. The process "gone" is left out because the test
  // terminated it itself.
  EXPECT_EQ(word->terminateRequests() + other->terminateRequests(), 0);
}

TEST(wordexport_stop_owned, TerminatesAndServicesTheLoopWhileWaiting) {
  MainLoop loop;
  // Null means that there is no process to stop and must pass without a failure.
  StopOwned(loop, nullptr);

  auto word = std::make_shared<testing::FakeApplication>(1, "com.microsoft.Word", 1.0);
  StopOwned(loop, word);
  EXPECT_TRUE(word->isTerminated());
  EXPECT_EQ(word->terminateRequests(), 1);
  StopOwned(loop, word);  // already gone: nothing more is asked
  EXPECT_EQ(word->terminateRequests(), 1);

  // A process that ends only after a while: the loop keeps turning, and work posted to it runs.
  auto slow = std::make_shared<testing::FakeApplication>(2, "com.microsoft.Word", 1.0);
  slow->ignoreTermination_ = true;
  bool ran = false;
  loop.post([&] {
    ran = true;
    slow->terminate();
  });
  StopOwned(loop, slow);
  // Nothing else in this test turns the loop, so the flag shows that StopOwned runs posted work
  // while it waits.
  EXPECT_TRUE(ran);
}

// Tells apart a process that refuses the request, and one that takes the request but keeps running
// until the wait is over. Each has its own message.
TEST(wordexport_stop_owned, RefusalAndSurvivalAreFailures) {
  MainLoop loop;
  auto refusing = std::make_shared<testing::FakeApplication>(1, "com.microsoft.Word", 1.0);
  refusing->refuseTermination_ = true;
  EXPECT_EQ(FailureOf([&] { StopOwned(loop, refusing); }),
            "Der Word-Hintergrundprozess konnte nicht beendet werden.");

  auto stubborn = std::make_shared<testing::FakeApplication>(2, "com.microsoft.Word", 1.0);
  stubborn->ignoreTermination_ = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { StopOwned(loop, stubborn); }), "Der Word-Hintergrundprozess läuft noch.");
  // Only a lower bound, so a slow machine cannot fail the test. The steady clock keeps changes of
  // the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace wordexport
