// WordExportRunner with korvane-word, the real word processor, as the desktop entry's program:
// real documents to real PDFs, bad input, and a killed run cleaned up. The documents are written
// by korvane-word itself from a flat OpenDocument text that the test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "failure.h"
#include "linux_platform.h"
#include "office_engine.h"
#include "word_events.h"
#include "wordexport_blackbox.h"

namespace wordexport::testing {
namespace {

namespace fs = std::filesystem;

#ifdef WORDEXPORT_OFFICE_PROGRAM
constexpr const char* kOfficeProgram = WORDEXPORT_OFFICE_PROGRAM;
#else
constexpr const char* kOfficeProgram = "";
#endif

// Why the office cannot run here, or nothing when it can.
std::optional<std::string> OfficeMissing() {
#ifndef WORDEXPORT_OFFICE_PROGRAM
  return "korvane-word was not built: the kit headers (libreofficekit-dev) are missing";
#else
  if (!fs::exists(std::string(office::kOfficeInstallation) + "/libmergedlo.so")) {
    return std::string("the office engine is not installed in ") + office::kOfficeInstallation +
           " (libreoffice-writer-nogui)";
  }
  for (const char* tool : {"/usr/bin/pdftotext", "/usr/bin/pdfinfo"}) {
    if (!fs::exists(tool)) return std::string(tool) + " is missing (poppler-utils)";
  }
  return std::nullopt;
#endif
}

// A flat OpenDocument text with one paragraph per page, each page after the first on a new one.
std::string FlatText(const std::vector<std::string>& pages) {
  std::string body;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    body += std::string("<text:p text:style-name=\"") + (i == 0 ? "Standard" : "Break") + "\">" + pages[i] +
            "</text:p>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.3\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
         "<style:style style:name=\"Break\" style:family=\"paragraph\"><style:paragraph-properties "
         "fo:break-before=\"page\"/></style:style></office:automatic-styles><office:body><office:text>" +
         body + "</office:text></office:body></office:document>\n";
}

// A flat OpenDocument text of one paragraph with a Basic macro in the document that appends a line
// to `marker`, bound to both events of opening it (loading finished, and the document shown).
std::string FlatTextWithMacro(const std::string& text, const std::string& marker) {
  const std::string call =
      "xlink:type=\"simple\" xlink:href=\"vnd.sun.star.script:Standard.Marker.LeaveMark?language=Basic&amp;"
      "location=document\"/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:script=\"urn:oasis:names:tc:opendocument:xmlns:script:1.0\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:ooo=\"http://openoffice.org/2004/office\" "
         "xmlns:dom=\"http://www.w3.org/2001/xml-events\" office:version=\"1.3\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:scripts><office:script script:language=\"ooo:Basic\"><ooo:libraries>"
         "<ooo:library-embedded ooo:name=\"Standard\"><ooo:module ooo:name=\"Marker\"><ooo:source-code>"
         "Sub LeaveMark\n  Dim n As Integer\n  n = FreeFile\n  Open \"" + marker +
         "\" For Append As #n\n  Print #n, \"ran\"\n  Close #n\nEnd Sub\n"
         "</ooo:source-code></ooo:module></ooo:library-embedded></ooo:libraries></office:script>"
         "<office:event-listeners>"
         "<script:event-listener script:language=\"ooo:script\" script:event-name=\"office:load-finished\" " +
         call +
         "<script:event-listener script:language=\"ooo:script\" script:event-name=\"dom:load\" " + call +
         "</office:event-listeners></office:scripts>"
         "<office:body><office:text><text:p>" + text + "</text:p></office:text></office:body></office:document>\n";
}

// A setting of the office installation's own files ("key=value" lines).
std::string InstallationSetting(const std::string& file, const std::string& key) {
  std::ifstream stream(std::string(office::kOfficeInstallation) + "/" + file);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// The settings of a throw-away profile in which every macro runs. The version marks spare the
// office its first start (which ends in a restart of the office).
std::string LowMacroSecurityProfile() {
  const std::string product = InstallationSetting("bootstraprc", "ProductKey");
  const auto item = [](const std::string& path, const std::string& name, const std::string& value) {
    return "<item oor:path=\"" + path + "\"><prop oor:name=\"" + name + "\" oor:op=\"fuse\"><value>" + value +
           "</value></prop></item>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
         item("/org.openoffice.Setup/Product", "ooSetupLastVersion", product.substr(product.rfind(' ') + 1)) +
         item("/org.openoffice.Setup/Office", "ooSetupInstCompleted", "true") +
         item("/org.openoffice.Setup/Office", "LastCompatibilityCheckID", InstallationSetting("versionrc", "buildid")) +
         item("/org.openoffice.Office.Common/Misc", "FirstRun", "false") +
         item("/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "0") + "</oor:items>\n";
}

// The processes whose parent is `pid`, by their names.
std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:") && std::stol(line.substr(5)) == pid) names.push_back(name);
    }
  }
  return names;
}

class wordexport_office : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = OfficeMissing()) GTEST_SKIP() << "skipped: " << *missing;
    sandbox_.installWordExec(std::string("\"") + kOfficeProgram + "\"");
    fs::create_directories(sandbox_.path("Dokumente"));
  }

  // Starts a program with the sandbox's environment (or `environment`), its output to `out`; in a
  // process group of its own with `ownGroup`.
  pid_t start(std::vector<std::string> argv, const std::string& out = "/dev/null",
              std::vector<std::string> environment = {}, bool ownGroup = false) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (environment.empty()) environment = sandbox_.environment();
    std::vector<char*> args;
    std::vector<char*> envp;
    for (std::string& a : argv) args.push_back(a.data());
    for (std::string& e : environment) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
  }

  // Runs a program with the sandbox's environment and waits for it.
  ProgramResult run(std::vector<std::string> argv) const {
    ProgramResult result;
    const pid_t pid = start(std::move(argv), sandbox_.path("program.out"));
    if (pid < 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.out = sandbox_.read("program.out");
    return result;
  }

  // Writes `pages` as a document at `path` (its format from the extension), by korvane-word itself.
  void makeDocument(const std::vector<std::string>& pages, const std::string& path,
                    const std::string& password = "") {
    sandbox_.write("source.fodt", FlatText(pages));
    std::vector<std::string> argv = {kOfficeProgram, "--convert", sandbox_.path("source.fodt"), path};
    if (!password.empty()) argv.insert(argv.end(), {"--password", password});
    ASSERT_EQ(run(argv).exitStatus, 0) << "korvane-word could not write " << path;
  }

  ProgramResult exportDocument(const std::string& name) {
    return sandbox_.runRunner({document(name), document(name + ".pdf"), receipt_});
  }

  std::string document(const std::string& name) const { return sandbox_.path("Dokumente/" + name); }

  std::set<std::string> documents() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox_.path("Dokumente"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  nlohmann::json receipt() const { return nlohmann::json::parse(sandbox_.read("receipt.json")); }

  // Once the office process of the receipt has gone, its janitor removes its run folder, last of
  // what it left.
  bool runFolderRemoved(std::int32_t pid) const {
    return WaitFor([&] { return !fs::exists(sandbox_.path("run/korvane-word/" + std::to_string(pid))); });
  }

  std::int32_t pageCount(const std::string& pdf) {
    const std::string info = run({"/usr/bin/pdfinfo", pdf}).out;
    const auto at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
  }

  XdgSandbox sandbox_;
  std::string receipt_ = sandbox_.path("receipt.json");
};

TEST_F(wordexport_office, DocumentsBecomePDFsAndTheSourceCopyIsSavedInPlace) {
  const std::vector<std::string> pages = {"Quartalsbericht Größe Umsatz", "Zweite Seite Ausblick",
                                          "Dritte Seite Anhang"};
  for (const char* name : {"Bericht.docx", "Bericht.odt"}) {
    SCOPED_TRACE(name);
    makeDocument(pages, document(name));
    struct stat before {};
    ASSERT_EQ(::stat(document(name).c_str(), &before), 0);

    const ProgramResult result = exportDocument(name);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");

    const std::string pdf = document(std::string(name) + ".pdf");
    EXPECT_EQ(pageCount(pdf), 3);
    const std::string text = run({"/usr/bin/pdftotext", pdf, "-"}).out;
    for (const std::string& page : pages) EXPECT_NE(text.find(page), std::string::npos) << page;

    // Saved in place: a new file took the source's name, and it still opens as the same document.
    struct stat after {};
    ASSERT_EQ(::stat(document(name).c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
    const std::int32_t pid = receipt()["pid"].get<std::int32_t>();
    EXPECT_TRUE(ProcessGone(pid, receipt()["launchedAt"].get<double>()));
    EXPECT_TRUE(runFolderRemoved(pid));

    const std::string again = sandbox_.path("again.pdf");
    ASSERT_EQ(sandbox_.runRunner({document(name), again, receipt_}).exitStatus, 0);
    EXPECT_EQ(pageCount(again), 3);
  }
  // Nothing beside the documents: no lock files, no temporary files; nothing in the user's folders.
  EXPECT_EQ(documents(), (std::set<std::string>{"Bericht.docx", "Bericht.docx.pdf", "Bericht.odt", "Bericht.odt.pdf"}));
  EXPECT_FALSE(fs::exists(sandbox_.path(".config")));
  EXPECT_FALSE(fs::exists(sandbox_.path(".cache")));
  // The last run's office ends once the runner killed it; what it left goes right after.
  EXPECT_TRUE(WaitFor([&] { return fs::is_empty(sandbox_.path("run/korvane-word")); }));
}

TEST_F(wordexport_office, BadInputFailsAndLeavesTheSourceAsItWas) {
  makeDocument({"Vertraulich"}, document("Geheim.odt"), "geheim");
  makeDocument({"Ganz", "Lang"}, document("Ganz.docx"));
  const std::string whole = sandbox_.read("Dokumente/Ganz.docx");
  sandbox_.write("Dokumente/Kurz.docx", whole.substr(0, whole.size() / 2));
  fs::remove(document("Ganz.docx"));
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
  sandbox_.write("Dokumente/Zufall.docx", noise);

  const struct {
    const char* name;
    const char* err;
  } cases[] = {
      {"Fehlt.docx", "Word-Hintergrundexport fehlgeschlagen (-43).\n"},
      {"Kurz.docx", "Die eigene Word-Exportkopie wurde nicht geöffnet.\n"},
      {"Geheim.odt", "Die eigene Word-Exportkopie wurde nicht geöffnet.\n"},
      {"Zufall.docx", "Die eigene Word-Exportkopie wurde nicht geöffnet.\n"},
  };
  const std::set<std::string> present = documents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool exists = fs::exists(document(c.name));
    const std::string bytes = exists ? sandbox_.read("Dokumente/" + std::string(c.name)) : "";
    const ProgramResult result = exportDocument(c.name);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    if (exists) {
      EXPECT_EQ(sandbox_.read("Dokumente/" + std::string(c.name)), bytes);
    }
    EXPECT_EQ(documents(), present) << "no PDF and nothing else is written";
    EXPECT_TRUE(runFolderRemoved(receipt()["pid"].get<std::int32_t>()));
  }
}

TEST_F(wordexport_office, AKilledRunIsCleanedUpAndNothingElseIsTouched) {
  makeDocument({"Erste Seite", "Zweite Seite"}, document("Bericht.docx"));
  // Another word processor of the user's, started before: it must live on, with its run folder.
  const pid_t bystander = start({kOfficeProgram});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(sandbox_.path("run/korvane-word/" + std::to_string(bystander))); }));

  const pid_t runner = sandbox_.startRunner({document("Bericht.docx"), document("Bericht.pdf"), receipt_});
  ASSERT_TRUE(WaitFor([&] { return sandbox_.read("receipt.json").find("\"pid\"") != std::string::npos; }));
  KillAndReap(runner);
  const std::int32_t pid = receipt()["pid"].get<std::int32_t>();
  const double launchedAt = receipt()["launchedAt"].get<double>();
  EXPECT_FALSE(ProcessGone(pid, launchedAt)) << "the office process outlives its killed runner";

  const ProgramResult cleanup = sandbox_.runRunner({"--cleanup", receipt_});
  EXPECT_EQ(cleanup.exitStatus, 0);
  EXPECT_EQ(cleanup.err, "");
  EXPECT_TRUE(ProcessGone(pid, launchedAt));
  EXPECT_TRUE(runFolderRemoved(pid));
  EXPECT_FALSE(fs::exists(sandbox_.path("run/korvane-events/" + std::to_string(pid) + ".sock")));
  // What the killed run may have finished is there; nothing it had begun is left beside it.
  for (const std::string& name : documents()) {
    EXPECT_TRUE(name == "Bericht.docx" || name == "Bericht.pdf") << name;
  }

  EXPECT_EQ(::kill(bystander, 0), 0) << "the other word processor was touched";
  EXPECT_TRUE(fs::exists(sandbox_.path("run/korvane-word/" + std::to_string(bystander))));
  KillAndReap(bystander);
  EXPECT_TRUE(runFolderRemoved(bystander));
}

TEST_F(wordexport_office, AnExportStartsNoProgramAndOpensNoOtherProfile) {
  makeDocument({"Erste Seite", "Zweite Seite"}, document("Bericht.docx"));
  // Stand-ins for the programs that the engine's signature support looks up on the search path;
  // each notes that it ran.
  const std::string ran = sandbox_.path("programs-ran");
  fs::create_directories(sandbox_.path("bin"));
  for (const char* program : {"gpgconf", "gpg", "gpgsm", "gpg2"}) {
    const std::string path = sandbox_.path(std::string("bin/") + program);
    sandbox_.write(std::string("bin/") + program, "#!/bin/sh\necho \"$0 $*\" >> '" + ran + "'\nexit 1\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // A web browser profile of the user's, where a certificate store would be looked for.
  const std::string browser = sandbox_.path(".mozilla/firefox/abcd1234.default");
  fs::create_directories(browser);
  sandbox_.write(".mozilla/firefox/profiles.ini",
                 "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                 "Path=abcd1234.default\nDefault=1\n");

  std::vector<std::string> environment = sandbox_.environment();
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("PATH="); });
  const char* path = std::getenv("PATH");
  environment.push_back("PATH=" + sandbox_.path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  const pid_t office = start({kOfficeProgram}, "/dev/null", environment);
  ASSERT_GT(office, 0);

  // The export sequence, sent as the runner sends it, to a process that then stays to be looked at.
  LinuxEnvironment platformEnvironment;
  platformEnvironment.data.folders = {sandbox_.path("data")};
  platformEnvironment.runtimeDirectory = sandbox_.path("run");
  const auto platform = NewLinuxPlatform(platformEnvironment);
  const auto word = platform->runningApplication(office);
  ASSERT_NE(word, nullptr);
  try {
    Export(*platform, *word, document("Bericht.docx"), document("Bericht.pdf"));
  } catch (const WordPdfExport& failure) {
    ADD_FAILURE() << failure.message();
  }
  EXPECT_EQ(pageCount(document("Bericht.pdf")), 2);

  // Its only child is its janitor; no program was started on the way, not even for a moment.
  EXPECT_EQ(ChildrenOf(office), std::vector<std::string>{"korvane-janitor"});
  EXPECT_FALSE(fs::exists(ran)) << sandbox_.read("programs-ran");
  EXPECT_TRUE(fs::is_empty(browser)) << "the office opened a certificate store in the browser profile";
  KillAndReap(office);
  EXPECT_TRUE(runFolderRemoved(office));
}

TEST_F(wordexport_office, MacrosOfADocumentNeverRun) {
  const std::string marker = sandbox_.path("macro-ran");
  sandbox_.write("macro.fodt", FlatTextWithMacro("Dokument mit Makro", marker));
  ASSERT_EQ(run({kOfficeProgram, "--convert", sandbox_.path("macro.fodt"), document("Makro.odt")}).exitStatus, 0);
  EXPECT_FALSE(fs::exists(marker)) << "writing the document ran its macro";

  // The macro does run where macros are allowed: in the office's own program, shown headless,
  // with a throw-away profile whose macro security is low.
  const std::string proof = sandbox_.path("proof");
  fs::create_directories(proof + "/profile/user");
  fs::copy_file(document("Makro.odt"), proof + "/Makro.odt");
  sandbox_.write("proof/profile/user/registrymodifications.xcu", LowMacroSecurityProfile());
  const std::string soffice = std::string(office::kOfficeInstallation) + "/soffice.bin";
  const std::string profile = "-env:UserInstallation=file://" + proof + "/profile";
  // The office sets up the new profile and ends (asking to be started again, status 81, as its
  // launcher would), before it is given the document.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the office does not set up its profile";
    const ProgramResult setUp = run({soffice, profile, "--headless", "--norestore", "--terminate_after_init"});
    if (setUp.exitStatus == 0) break;
    ASSERT_EQ(setUp.exitStatus, 81);
  }
  // Shown headless it stays until killed, with its whole process group.
  const pid_t office = start({soffice, profile, "--headless", "--norestore", "--nologo", proof + "/Makro.odt"},
                             "/dev/null", {}, /*ownGroup=*/true);
  ASSERT_GT(office, 0);
  const bool macroRan = WaitFor([&] { return fs::exists(marker); });
  ::kill(-office, SIGKILL);
  ::waitpid(office, nullptr, 0);
  ASSERT_TRUE(macroRan) << "the document's macro does not run even with low macro security";
  fs::remove(marker);

  const ProgramResult result = exportDocument("Makro.odt");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(pageCount(document("Makro.odt.pdf")), 1);
  EXPECT_NE(run({"/usr/bin/pdftotext", document("Makro.odt.pdf"), "-"}).out.find("Dokument mit Makro"),
            std::string::npos);
  EXPECT_TRUE(runFolderRemoved(receipt()["pid"].get<std::int32_t>()));
  EXPECT_FALSE(fs::exists(marker)) << "the export ran the document's macro";
}

}  // namespace
}  // namespace wordexport::testing
