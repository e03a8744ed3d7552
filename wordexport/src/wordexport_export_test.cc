// WordExportRunner's export form, run as a program against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "wordexport_blackbox.h"

namespace wordexport::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits at newlines: "a\n\nb" gives "a", "" and "b", while a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // On a last line without a newline, end is npos and the length is far too large. substr cuts
    // it to what is left.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class wordexport_export : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.write("source copy.docx", "document"); }

  ProgramResult run() {
    return sandbox_.runRunner({source_, pdf_, receipt_});
  }
  // The owned receipt's process has gone after the run.
  void expectWordGone() {
    // The receipt written by the program supplies both the process ID and the launch time, so a
    // new process that got the same ID is not taken for Word. A launching receipt has no pid and
    // fails on the check below.
    const auto receipt = nlohmann::json::parse(sandbox_.read("receipt.json"));
    ASSERT_TRUE(receipt.contains("pid")) << receipt;
    EXPECT_TRUE(ProcessGone(receipt["pid"].get<pid_t>(), receipt["launchedAt"].get<double>()));
  }

  // Must stay ahead of the three paths, which are built from it: members are initialised in the
  // order of their declaration.
  XdgSandbox sandbox_;
  // The space in the name shows that the path gets through arguments, URL and events in one piece.
  std::string source_ = sandbox_.path("source copy.docx");
  std::string pdf_ = sandbox_.path("out.pdf");
  std::string receipt_ = sandbox_.path("receipt.json");
};

TEST_F(wordexport_export, SuccessWritesThePdfStopsWordAndLeavesTheOwnedReceipt) {
  sandbox_.installWord();
  const ProgramResult result = run();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(sandbox_.read("out.pdf"), HasSubstr("%PDF-1.4"));
  EXPECT_THAT(Lines(sandbox_.read("events.log")),
              ElementsAre("start -ApplePersistenceIgnoreState YES", "core/setd 2942",
                          "core/setd 1179", "aevt/odoc " + source_, "core/getd docu",
                          "core/getd 1500 1", "core/setd pvis cwin", "core/save 1",
                          "sWRD/1420 1 " + pdf_));

  const auto receipt = nlohmann::json::parse(sandbox_.read("receipt.json"));
  EXPECT_EQ(receipt.size(), 3u);
  EXPECT_EQ(receipt["bundle"], "com.microsoft.Word");
  EXPECT_TRUE(receipt["pid"].is_number_integer());
  EXPECT_TRUE(receipt["launchedAt"].is_number());
  struct stat info {};
  ASSERT_EQ(::stat(receipt_.c_str(), &info), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  expectWordGone();
}

TEST_F(wordexport_export, FailuresInsideTheExportAreReportedAndWordIsStopped) {
  const struct {
    const char* control;
    const char* message;
  } cases[] = {
      {R"({"fail":{"getd":-1728}})", "Word-Hintergrundexport fehlgeschlagen (-1728).\n"},
      {R"({"fail":{"1420":-5000}})", "Word-Hintergrundexport fehlgeschlagen (-5000).\n"},
      {R"({"exitOn":"odoc"})", "Word-Hintergrundexport fehlgeschlagen (-609).\n"},
      {R"({"ignoreOpen":true,"extraDocuments":["/elsewhere/source copy.docx"]})",
       "Die eigene Word-Exportkopie wurde nicht geöffnet.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // Log and PDF of the previous case must go, or the checks below would see them. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(sandbox_.eventLog());
    std::filesystem::remove(pdf_);
    sandbox_.installWord(c.control);
    const ProgramResult result = run();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(pdf_));
    // These failures come after the process is owned, so the receipt names it and its end can be
    // checked.
    expectWordGone();
  }
  // The unmatched run stopped after the document list: nothing was saved.
  EXPECT_THAT(sandbox_.read("events.log"), Not(HasSubstr("core/save")));
}

TEST_F(wordexport_export, RelativePathsAreTakenFromTheWorkingDirectory) {
  sandbox_.installWord();
  // The second argument is the working directory the program starts in, against which the three
  // names are resolved.
  const ProgramResult result =
      sandbox_.runRunner({"source copy.docx", "out.pdf", "receipt.json"}, sandbox_.root());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(sandbox_.read("out.pdf"), HasSubstr("%PDF-1.4"));
  const auto log = Lines(sandbox_.read("events.log"));
  // The log holds full paths: they are made absolute before sending, since Word need not share the
  // runner's working directory.
  EXPECT_THAT(log, ::testing::Contains("aevt/odoc " + source_));
  EXPECT_THAT(log, ::testing::Contains("sWRD/1420 1 " + pdf_));
  expectWordGone();
}

TEST_F(wordexport_export, TheLastListedMatchIsExported) {
  // The source path is spliced into the JSON between two raw strings, the first ending inside an
  // open quote and the second closing it.
  sandbox_.installWord(R"({"extraDocuments":["/other.docx",")" + source_ + R"("]})");
  EXPECT_EQ(run().exitStatus, 0);
  const auto log = Lines(sandbox_.read("events.log"));
  // Two extra documents and the opened one make three entries, two of them with the source path.
  // The later, at position 3, is saved and exported.
  EXPECT_THAT(log, ::testing::Contains("core/save 3"));
  EXPECT_THAT(log, ::testing::Contains("sWRD/1420 3 " + pdf_));
}

TEST_F(wordexport_export, WordNotInstalledWritesNoReceipt) {
  // The sandbox has no Word entry until installWord is called.
  const ProgramResult result = run();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Microsoft Word ist nicht installiert.\n");
  EXPECT_FALSE(std::filesystem::exists(receipt_));
}

TEST_F(wordexport_export, LaunchProblemsLeaveTheLaunchingReceipt) {
  const struct {
    std::string exec;
    const char* message;
  } cases[] = {
      {sandbox_.path("no-such-program"), "Der Word-Hintergrundprozess konnte nicht gestartet werden.\n"},
  };
  for (const auto& c : cases) {
    sandbox_.installWordExec(c.exec);
    const ProgramResult result = run();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.message);
    // No process was bound, so the receipt stays in its first state, without a process ID.
    EXPECT_EQ(sandbox_.read("receipt.json"), R"({"bundle":"com.microsoft.Word","phase":"launching"})");
  }
}

TEST_F(wordexport_export, AnUnwritableReceiptStopsTheRunBeforeLaunch) {
  sandbox_.installWord();
  const ProgramResult result =
      sandbox_.runRunner({source_, pdf_, sandbox_.path("missing/receipt.json")});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Der Word-Start konnte nicht abgesichert werden.\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.eventLog())) << "Word was not started";
}

TEST_F(wordexport_export, UsageForms) {
  const std::string usage = "Word-Export benötigt Quellkopie, PDF und Prozessquittung.\n";
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string err;
  } cases[] = {
      {{}, 1, usage},
      {{"one"}, 1, usage},
      {{"--cleanupx", receipt_}, 1, usage},
      {{"a", "b", "c", "d"}, 1, usage},
      {{"--cleanup", receipt_}, 0, ""},  // no receipt: nothing to clean up
      {{"--cleanup", pdf_, receipt_}, 1, "Microsoft Word ist nicht installiert.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    const ProgramResult result = sandbox_.runRunner(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // Neither a usage error nor a cleanup without a receipt may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(receipt_));
  }
}

}  // namespace
}  // namespace wordexport::testing
