// word_bench: the time and memory of one export through WordExportRunner and korvane-word, beside
// the office's own converter (`soffice --headless --convert-to pdf`) on the same documents, in one
// run. Every export of the runner starts a fresh office process with a fresh private profile;
// "first" is the first export of a document in this run, "warm" the median of the later ones.
// The converter's "cold" run starts with a new profile, its warm runs reuse one.
//
//   word_bench [--runs N]   (N warm runs per document and program, default 5)
//
// Needs korvane-word built, the office installed (scripts/bootstrap.sh) and pdfinfo.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The defaults describe a program that did not start, so a caller that counts a status other than
// 0 as a failure needs no separate check for a failed spawn.
struct Outcome {
  int status = -1;
  double seconds = 0;
  long peakKiB = 0;  // of the program and every process it waited for
};

// Runs one program to its end and measures it. argv[0] must be a path, since posix_spawn does not
// search PATH. `environment` replaces the bench's own environment completely, so the child sees
// just the variables listed there.
Outcome Run(std::vector<std::string> argv, const std::vector<std::string>& environment, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  // The pointers lead into the strings of argv and env, so neither vector may change before the
  // spawn. env is a copy because the call takes char* and not const char*.
  for (std::string& a : argv) args.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  Outcome outcome;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // Freed before the result is looked at, so that both ways out release the actions.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // Wall time from just before the spawn until the child was reaped, so process start and shutdown
  // count.
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A program ended by a signal has no exit code and gets -1, like one that did not start.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB, as the largest single process among those waited for and not as
  // their sum.
  outcome.peakKiB = usage.ru_maxrss;
  return outcome;
}

// A flat OpenDocument text of `pages` pages: a heading and body text on each, a page break before
// every heading but the first.
std::string FlatText(int pages) {
  std::ostringstream body;
  const std::string sentence =
      "Der Umsatz im Quartal stieg gegenüber dem Vorjahr, getragen von neuen Kunden im Inland und "
      "einer stabilen Nachfrage im Ausland, während die Kosten für Material und Logistik sanken. ";
  for (int page = 1; page <= pages; ++page) {
    body << "<text:h text:style-name=\"" << (page == 1 ? "H" : "HBreak") << "\" text:outline-level=\"1\">Kapitel "
         << page << "</text:h>";
    // Four paragraphs of three sentences have to fit under the heading on one page. Text that ran
    // over would add pages and fail the page check in main.
    for (int paragraph = 0; paragraph < 4; ++paragraph) {
      body << "<text:p>";
      for (int i = 0; i < 3; ++i) body << sentence;
      body << "</text:p>";
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.3\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
         "<style:style style:name=\"H\" style:family=\"paragraph\"><style:text-properties fo:font-size=\"16pt\" "
         "fo:font-weight=\"bold\"/></style:style>"
         "<style:style style:name=\"HBreak\" style:family=\"paragraph\" style:parent-style-name=\"H\">"
         "<style:paragraph-properties fo:break-before=\"page\"/></style:style></office:automatic-styles>"
         "<office:body><office:text>" + body.str() + "</office:text></office:body></office:document>\n";
}

// Asks pdfinfo, whose output goes through the file `scratch`. The -1 for a failed run or a missing
// line matches no requested page count, so main reports it as a mismatch.
int Pages(const std::string& pdf, const std::vector<std::string>& environment, const std::string& scratch) {
  if (Run({"/usr/bin/pdfinfo", pdf}, environment, scratch).status != 0) return -1;
  std::ifstream info(scratch);
  std::string line;
  while (std::getline(info, line)) {
    // "Pages:" is six characters long and atoi skips the blanks after it, so "Pages:   10" gives
    // 10.
    if (line.starts_with("Pages:")) return std::atoi(line.c_str() + 6);
  }
  return -1;
}

// Sorts a copy, since the caller still needs its values in run order. An even number of values
// gives the upper of the two middle ones: 4 values give index 2, the third smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, and max raises that to 1, because the warm
      // medians need at least one run. A --runs without a value ends in the usage text and exit
      // code 2.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::printf("Usage: word_bench [--runs N]\n");
      return argument == "--help" ? 0 : 2;
    }
  }
  char pattern[] = "/tmp/word_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  for (const char* folder : {"data/applications", "run", "home", "tmp", "documents", "pdf", "soffice"}) {
    fs::create_directories(root + "/" + folder);
  }
  // XDG_RUNTIME_DIR has to be accessible to its owner alone, whatever the umask left on the new
  // folder.
  fs::permissions(root + "/run", fs::perms::owner_all);
  // The quotes keep a program path with spaces one word. The temporary stream closes at the end of
  // the statement, so the entry is complete before a child can read it.
  std::ofstream(root + "/data/applications/com.microsoft.Word.desktop")
      << "[Desktop Entry]\nType=Application\nName=Word\nExec=\"" << WORDEXPORT_OFFICE_PROGRAM << "\"\n";
  // XDG_DATA_DIRS names a folder that is not created here, which keeps the system's own desktop
  // entries out of the lookup.
  const std::vector<std::string> environment = {
      "HOME=" + root + "/home", "XDG_DATA_HOME=" + root + "/data", "XDG_DATA_DIRS=" + root + "/dirs",
      "XDG_RUNTIME_DIR=" + root + "/run", "TMPDIR=" + root + "/tmp", "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  const std::string scratch = root + "/scratch.txt";

  std::printf("%-14s %5s | %12s %12s %10s | %12s %12s %10s | %11s\n", "document", "pages", "runner first",
              "runner warm", "peak MiB", "soffice cold", "soffice warm", "peak MiB", "warm ratio");
  int failures = 0;
  for (const int pages : {1, 10, 100}) {
    const std::string name = "Bericht-" + std::to_string(pages);
    const std::string docx = root + "/documents/" + name + ".docx";
    std::ofstream(root + "/source.fodt") << FlatText(pages);
    if (Run({WORDEXPORT_OFFICE_PROGRAM, "--convert", root + "/source.fodt", docx}, environment).status != 0) {
      std::fprintf(stderr, "word_bench: %s could not be written\n", docx.c_str());
      return 1;
    }
    // The runner: one export per run, of a fresh source copy each time.
    std::vector<double> runner;
    long runnerPeak = 0;
    // Makes runs + 1 exports: index 0 is the first one, the rest are warm. The default of 5 gives
    // six exports.
    for (int i = 0; i <= runs; ++i) {
      const std::string copy = root + "/pdf/" + name + ".docx";
      // The copy has the same name in each round, and without overwrite_existing copy_file would
      // throw from the second round on.
      fs::copy_file(docx, copy, fs::copy_options::overwrite_existing);
      const Outcome outcome = Run({WORDEXPORT_RUNNER, copy, root + "/pdf/" + name + ".pdf", root + "/receipt.json"},
                                  environment);
      // The time of a failed run is still stored, so index 0 stays the first run. The exit code
      // then tells that the table is not to be relied on.
      if (outcome.status != 0) ++failures;
      runner.push_back(outcome.seconds);
      runnerPeak = std::max(runnerPeak, outcome.peakKiB);
    }
    // Each round writes the same PDF path, so this checks what is there after the last one.
    const int runnerPages = Pages(root + "/pdf/" + name + ".pdf", environment, scratch);
    // The converter: cold with a new profile, then warm with that profile.
    std::vector<double> soffice;
    long sofficePeak = 0;
    for (int i = 0; i <= runs; ++i) {
      const std::string profile = root + "/soffice/profile-" + std::to_string(pages);
      // One profile per document size makes run 0 cold for each size; the later rounds find the
      // profile that run 0 filled.
      if (i == 0) fs::remove_all(profile);
      const Outcome outcome = Run({"/usr/bin/soffice", "-env:UserInstallation=file://" + profile, "--headless",
                                   "--norestore", "--convert-to", "pdf", "--outdir", root + "/soffice", docx},
                                  environment);
      if (outcome.status != 0) ++failures;
      soffice.push_back(outcome.seconds);
      sofficePeak = std::max(sofficePeak, outcome.peakKiB);
    }
    const int sofficePages = Pages(root + "/soffice/" + name + ".pdf", environment, scratch);
    // Timings compare only if both programs laid out the same document, so a different page count
    // is a failure even when the runs themselves succeeded.
    if (runnerPages != pages || sofficePages != pages) {
      std::fprintf(stderr, "word_bench: %s gave %d pages through the runner and %d through soffice\n", name.c_str(),
                   runnerPages, sofficePages);
      ++failures;
    }
    // Skips index 0, the first or cold run. The argument check guarantees at least one value after
    // it.
    const double runnerWarm = Median({runner.begin() + 1, runner.end()});
    const double sofficeWarm = Median({soffice.begin() + 1, soffice.end()});
    std::printf("%-14s %5d | %10.3f s %10.3f s %10.0f | %10.3f s %10.3f s %10.0f | %11.2f\n", (name + ".docx").c_str(),
                pages, runner[0], runnerWarm, static_cast<double>(runnerPeak) / 1024, soffice[0], sofficeWarm,
                static_cast<double>(sofficePeak) / 1024,
                runnerWarm / sofficeWarm);
  }
  std::error_code ignored;
  // The error_code overload does not throw, so a folder that cannot be removed does not change the
  // exit code.
  fs::remove_all(root, ignored);
  if (failures != 0) std::fprintf(stderr, "word_bench: %d runs failed\n", failures);
  return failures == 0 ? 0 : 1;
}
