// Send, Export and the export run's order, against the scriptable platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "failure.h"
#include "receipt.h"
#include "runner.h"
#include "word_events.h"
#include "wordexport_fake_platform.h"

namespace wordexport {
namespace {

using testing::FailureOf;

using testing::FakeApplication;
using testing::FakePlatform;

// Joins class and ID into one readable word such as "core/setd", so that sequences can be compared
// as text.
std::string Name(const Event& event) {
  return FourText(event.eventClass) + "/" + FourText(event.eventID);
}

// Answers like the word processor with a fixed document list (paths by 1-based position).
FakePlatform::Responder WordWithDocuments(std::vector<std::string> paths) {
  // The paths are captured by value because the responder is called long after the argument has
  // gone.
  return [paths](const Event& event) -> std::expected<Event, std::int64_t> {
    Event reply = FakePlatform::Reply();
    const Descriptor* direct = event.paramDescriptorForKeyword(Four("----"));
    // Other events get an empty reply, which counts as success. Opening therefore adds nothing
    // here: a document is listed just when the test put it in paths.
    if (Name(event) != "core/getd" || direct == nullptr) return reply;
    // A read of the whole collection gets a list of specifiers numbered from 1. Any other read is
    // taken as a property of one numbered document.
    if (*direct == All("docu")) {
      Descriptor list = Descriptor::List();
      for (std::size_t i = 1; i <= paths.size(); ++i) {
        list.append(Object("docu", "indx", Descriptor::Int32(static_cast<std::int32_t>(i)),
                           std::nullopt));
      }
      reply.setParamDescriptor(Four("----"), list);
      return reply;
    }
    // Unwraps the property specifier: its from is the document specifier, whose seld is the index.
    // For document 2, from leads to the "docu" specifier, seld gives 2, and the answer is
    // paths[1]. The steps are not checked, so a read of another shape must not reach this point.
    const auto index = direct->descriptorForKeyword(Four("from"))
                           ->descriptorForKeyword(Four("seld"))
                           ->int32Value();
    reply.setParamDescriptor(Four("----"),
                             Descriptor::Text(paths.at(static_cast<std::size_t>(*index) - 1)));
    return reply;
  };
}

class wordexport_events : public ::testing::Test {
 protected:
  FakePlatform platform_;
  FakeApplication word_{4711, "com.microsoft.Word", 1700000000.5};
};

TEST_F(wordexport_events, ExportSendsTheSequenceWithEveryParameter) {
  platform_.responder_ = WordWithDocuments({"/tmp/src.docx"});
  Export(platform_, word_, "/tmp/src.docx", "/tmp/out.pdf");

  const auto sent = platform_.sent();
  std::vector<std::string> names;
  // What the events share: send mode, a 20 second time-out, the process ID as target, and the
  // return and transaction IDs that mean none was chosen here.
  for (const auto& s : sent) {
    names.push_back(Name(s.event));
    EXPECT_EQ(s.options, 0x1013u);
    EXPECT_EQ(s.timeout, std::chrono::seconds(20));
    EXPECT_EQ(s.event.target, Descriptor::ProcessIdentifier(4711));
    EXPECT_EQ(s.event.returnID, -1);
    EXPECT_EQ(s.event.transactionID, 0);
  }
  // The first core/getd asks for the document list, the second for the path of the one document in
  // it. More listed documents would mean more reads at this place.
  EXPECT_THAT(names, ::testing::ElementsAre("core/setd", "core/setd", "aevt/odoc", "core/getd",
                                            "core/getd", "core/setd", "core/save", "sWRD/1420"));
  auto param = [&](std::size_t step, std::string_view keyword) {
    const Descriptor* value = sent.at(step).event.paramDescriptorForKeyword(Four(keyword));
    // A missing parameter yields a value of type "none", so the comparison fails with a message
    // instead of following a null pointer.
    return value != nullptr ? *value : Descriptor::Scalar(Four("none"), "");
  };
  auto count = [&](std::size_t step) { return sent.at(step).event.parameters.fieldCount(); };
  // The document as Export must name it after the walk: by its position in the list, not by its
  // path. Steps 4, 6 and 7 refer to it.
  const Descriptor document = Object("docu", "indx", Descriptor::Int32(1), std::nullopt);

  EXPECT_EQ(param(0, "----"), Property("2942", std::nullopt));
  EXPECT_EQ(param(0, "data"), Descriptor::Enumerated(0x021A0000));
  EXPECT_EQ(param(1, "----"), Property("1179", std::nullopt));
  EXPECT_EQ(param(1, "data"), Descriptor::Int32(3));
  EXPECT_EQ(param(2, "----"), Descriptor::FileURL("/tmp/src.docx"));
  EXPECT_EQ(param(2, "5241"), Descriptor::Boolean(false));
  EXPECT_EQ(param(2, "5462"), Descriptor::Boolean(false));
  // The three parameters checked above are the whole set, so an extra one would fail here.
  EXPECT_EQ(count(2), 3u);
  EXPECT_EQ(param(3, "----"), All("docu"));
  EXPECT_EQ(param(4, "----"), Property("1500", document));
  EXPECT_EQ(param(5, "----"), Property("pvis", All("cwin")));
  EXPECT_EQ(param(5, "data"), Descriptor::Boolean(false));
  EXPECT_EQ(param(6, "----"), document);
  EXPECT_EQ(param(7, "----"), document);
  EXPECT_EQ(param(7, "5015"), Descriptor::Text("/tmp/out.pdf"));
  EXPECT_EQ(param(7, "5238"), Descriptor::Enumerated(0x02310011));
  EXPECT_EQ(param(7, "5241"), Descriptor::Boolean(false));
  // The direct object, "5015", "5238" and "5241", and nothing more.
  EXPECT_EQ(count(7), 4u);
}

TEST_F(wordexport_events, LaterMatchingDocumentWinsAndTheWalkRunsToTheEnd) {
  platform_.responder_ = WordWithDocuments({"/tmp/src.docx", "/tmp/other", "/tmp/src.docx", "/x"});
  Export(platform_, word_, "/tmp/src.docx", "/tmp/out.pdf");
  const auto sent = platform_.sent();
  // Four events come before the walk (two settings, the open, the list), then one path read for
  // each of the four documents, then three more: 11 in all. Stopping at the first match would save
  // three reads but pick the wrong document.
  ASSERT_EQ(sent.size(), 4u + 4u + 3u);  // 4 path reads
  // Entries 0-3 precede the walk, 4-7 are the reads and 8 sets the visibility, so 9 is the save.
  // The path matches at positions 1 and 3, and 3 is the one used.
  EXPECT_EQ(*sent[9].event.paramDescriptorForKeyword(Four("----")),
            Object("docu", "indx", Descriptor::Int32(3), std::nullopt));
}

TEST_F(wordexport_events, OnlyTheExactPathMatches) {
  // Near misses: a trailing slash, other letter case, a doubled slash and a "." step. Paths are
  // compared as plain text, without normalising. The empty list must fail in the same way.
  for (const std::vector<std::string>& listed :
       {std::vector<std::string>{}, {"/tmp/src.docx/"}, {"/TMP/src.docx"}, {"/tmp//src.docx"},
        {"/tmp/./src.docx"}}) {
    // A new platform for each list, so that sent() counts from zero.
    FakePlatform platform;
    platform.responder_ = WordWithDocuments(listed);
    EXPECT_EQ(FailureOf([&] { Export(platform, word_, "/tmp/src.docx", "/tmp/out.pdf"); }),
              "Die eigene Word-Exportkopie wurde nicht geöffnet.");
    // Four events up to the list plus one read per document: 4 for the empty list, 5 for the
    // others. Without a match no save may follow, as it could hit a document that is not the copy.
    EXPECT_EQ(platform.sent().size(), 4u + listed.size()) << "nothing sent after the walk";
  }
}

TEST_F(wordexport_events, SendReportsErrorNumbersAndSendErrors) {
  // Failure comes by two routes: the send itself fails and yields a number, or a reply arrives
  // that carries "errn". Both end in the same message. An empty text means that Send did not fail.
  const struct {
    std::expected<Event, std::int64_t> reply;
    const char* failure;
  } cases[] = {
      {FakePlatform::Reply(), ""},
      {std::unexpected(std::int64_t{-1712}), "Word-Hintergrundexport fehlgeschlagen (-1712)."},
      {std::unexpected(std::int64_t{-609}), "Word-Hintergrundexport fehlgeschlagen (-609)."},
      {[] {
         Event r = FakePlatform::Reply();
         r.setParamDescriptor(Four("errn"), Descriptor::Int32(-1728));
         return r;
       }(),
       "Word-Hintergrundexport fehlgeschlagen (-1728)."},
      {[] {
         Event r = FakePlatform::Reply();
         // A zero "errn" is success even though the parameter is present, so the number counts and
         // not its mere presence.
         r.setParamDescriptor(Four("errn"), Descriptor::Int32(0));
         r.setParamDescriptor(Four("----"), Descriptor::Text("x"));
         return r;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Set anew in each pass because the lambda refers to the current case.
    platform_.responder_ = [&](const Event&) { return c.reply; };
    EXPECT_EQ(FailureOf([&] { Send(platform_, word_, "core", "getd", {}); }), c.failure);
  }
}

TEST_F(wordexport_events, AFailedEventEndsTheExport) {
  platform_.responder_ = [](const Event& event) -> std::expected<Event, std::int64_t> {
    Event reply = FakePlatform::Reply();
    // The two settings before it succeed, so the failure falls on the third event.
    if (Name(event) == "aevt/odoc") reply.setParamDescriptor(Four("errn"), Descriptor::Int32(-43));
    return reply;
  };
  EXPECT_EQ(FailureOf([&] { Export(platform_, word_, "/a", "/b"); }),
            "Word-Hintergrundexport fehlgeschlagen (-43).");
  // Both settings and the failed open. The document list is never asked for.
  EXPECT_EQ(platform_.sent().size(), 3u);
}

TEST_F(wordexport_events, NothingIsSentToATerminatedProcess) {
  word_.terminate();
  EXPECT_EQ(FailureOf([&] { Export(platform_, word_, "/a", "/b"); }),
            "Der Word-Hintergrundprozess wurde beendet.");
  // The process is looked at before the first send, not just after an event has failed.
  EXPECT_TRUE(platform_.sent().empty());
}

// The export run's order, with the platform scripted.
class wordexport_run : public ::testing::Test {
 protected:
  // The scripted document has the same path that run() exports, so by default the walk finds it at
  // position 1. Tests change the platform afterwards to make a step fail.
  void SetUp() override {
    char pattern[] = "/tmp/wordexport_run.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    receipt_ = folder_ + "/receipt.json";
    platform_->launchResult_ = word_;
    platform_->responder_ = WordWithDocuments({"/src.docx"});
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Gives the failure's text, or an empty string when the export went through.
  std::string run() {
    return FailureOf([&] { RunExport(platform_, loop_, "/src.docx", "/out.pdf", receipt_); });
  }
  // A missing file reads as an empty string, so tests that care about its absence check for the
  // file itself.
  std::string receipt() const {
    std::ifstream file(receipt_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string folder_;
  std::string receipt_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
  // The launch time ends in .75, which a double holds exactly, so the receipt's text can be
  // compared character by character.
  std::shared_ptr<FakeApplication> word_ =
      std::make_shared<FakeApplication>(900, "com.microsoft.Word", 1700000000.75);
};

TEST_F(wordexport_run, SuccessLaunchesHiddenWritesOwnedReceiptAndStopsWord) {
  EXPECT_EQ(run(), "");
  EXPECT_EQ(platform_->launchOptions_, 0x180300u);
  EXPECT_THAT(platform_->launchArguments_,
              ::testing::ElementsAre("-ApplePersistenceIgnoreState", "YES"));
  // The launching receipt has been replaced: the phase is gone, and the process ID and launch time
  // now identify the process. Both are needed, since an ID can be used again.
  EXPECT_EQ(receipt(), R"({"bundle":"com.microsoft.Word","launchedAt":1700000000.75,"pid":900})");
  // A lower bound, because the number of times Word is hidden is not part of the contract.
  EXPECT_GE(word_->hides(), 1);
  EXPECT_TRUE(word_->isTerminated());
}

TEST_F(wordexport_run, NotInstalledWritesNoReceipt) {
  platform_->installed_ = false;
  EXPECT_EQ(run(), "Microsoft Word ist nicht installiert.");
  // The check for an installation comes before the launching receipt is written, so this failure
  // leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(receipt_));
  EXPECT_EQ(platform_->launches_, 0);
}

TEST_F(wordexport_run, FailuresBeforeOwnershipTerminateNothing) {
  // Written before the launch and replaced once a process is owned. Without a process ID it tells
  // a later reader that a start was tried but no process was bound.
  const std::string launching = R"({"bundle":"com.microsoft.Word","phase":"launching"})";
  platform_->launchResult_ = nullptr;
  EXPECT_EQ(run(), "Der Word-Hintergrundprozess konnte nicht gestartet werden.");
  EXPECT_EQ(receipt(), launching);

  platform_->launchResult_ = word_;
  // The process ID was already running before the launch. The launch times differ, yet the ID
  // alone is enough to refuse ownership.
  platform_->runningBefore_ = {
      std::make_shared<FakeApplication>(900, "com.microsoft.Word", 1600000000.0)};
  EXPECT_EQ(run(), "Word hat keinen eigenen Hintergrundprozess gestartet.");
  EXPECT_EQ(receipt(), launching);
  platform_->runningBefore_.clear();

  // The first has the wrong bundle, the second the right bundle but no launch time. Either gap
  // leaves the process unidentified.
  for (auto unbound : {std::make_shared<FakeApplication>(901, "com.example.Other", 1.0),
                       std::make_shared<FakeApplication>(902, "com.microsoft.Word", std::nullopt)}) {
    platform_->launchResult_ = unbound;
    EXPECT_EQ(run(), "Der Word-Hintergrundprozess ist nicht eindeutig gebunden.");
    // A process that is not provably the run's own may belong to the user, so it must not even be
    // asked to quit.
    EXPECT_EQ(unbound->terminateRequests(), 0);
  }
  EXPECT_EQ(word_->terminateRequests(), 0);
  EXPECT_TRUE(platform_->sent().empty());
}

TEST_F(wordexport_run, OwnedProcessIsStoppedWhenTheOwnedReceiptCannotBeWritten) {
  // The launching receipt is written, then the folder disappears before the owned one.
  class Vanishing final : public FakePlatform {
   public:
    explicit Vanishing(std::string folder) : folder_(std::move(folder)) {}
    std::shared_ptr<RunningApplication> launchApplication(
        const std::string& location, std::uint32_t options,
        const std::vector<std::string>& arguments) override {
      // The launch lies between the two receipt writes, so removing the folder here lets the first
      // succeed and the second fail.
      std::filesystem::remove_all(folder_);
      return FakePlatform::launchApplication(location, options, arguments);
    }

   private:
    std::string folder_;
  };
  auto vanishing = std::make_shared<Vanishing>(folder_);
  vanishing->launchResult_ = word_;
  EXPECT_EQ(FailureOf([&] { RunExport(vanishing, loop_, "/src.docx", "/out.pdf", receipt_); }),
            "Der Word-Hintergrundprozess konnte nicht gesichert werden.");
  // By now the process is owned, and with no receipt on disk a later cleanup could not find it.
  // The run has to stop it itself, before any event is sent.
  EXPECT_TRUE(word_->isTerminated());
  EXPECT_TRUE(vanishing->sent().empty());
}

TEST_F(wordexport_run, ExportFailureStopsWordAndAStopFailureReplacesIt) {
  platform_->responder_ = [](const Event&) -> std::expected<Event, std::int64_t> {
    return std::unexpected(std::int64_t{-1712});
  };
  EXPECT_EQ(run(), "Word-Hintergrundexport fehlgeschlagen (-1712).");
  EXPECT_TRUE(word_->isTerminated());

  // The first application has already ended, so the second half needs a new one. The responder
  // still fails with -1712, but the message that comes out is the one about stopping: a Word left
  // running outweighs the export error.
  word_ = std::make_shared<FakeApplication>(903, "com.microsoft.Word", 1.5);
  word_->refuseTermination_ = true;
  platform_->launchResult_ = word_;
  EXPECT_EQ(run(), "Der Word-Hintergrundprozess konnte nicht beendet werden.");
}

TEST(wordexport_command, UsageFormsAreCheckedBeforeAnythingHappens) {
  auto platform = std::make_shared<FakePlatform>();
  // With nothing installed, arguments that pass the usage check show it by failing at the next
  // step, and no launch can happen.
  platform->installed_ = false;
  auto loop = std::make_shared<MainLoop>();
  const std::string usage = "Word-Export benötigt Quellkopie, PDF und Prozessquittung.";
  const struct {
    std::vector<std::string> arguments;
    std::string failure;
  } cases[] = {
      {{}, usage},
      {{"a"}, usage},
      {{"a", "b"}, usage},
      {{"--Cleanup", "b"}, usage},
      {{"a", "b", "c", "d"}, usage},
      {{"--cleanup", "/nonexistent/receipt.json"}, ""},
      {{"--cleanup", "b", "c"}, "Microsoft Word ist nicht installiert."},
  };
  // The count of arguments labels the case in a failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    EXPECT_EQ(FailureOf([&] { RunCommand(platform, loop, c.arguments); }), c.failure);
  }
  EXPECT_EQ(platform->launches_, 0);
}

}  // namespace
}  // namespace wordexport
