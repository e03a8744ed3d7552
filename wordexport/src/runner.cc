#include "runner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "descriptor.h"
#include "failure.h"
#include "receipt.h"
#include "word_events.h"

namespace wordexport {
namespace {

using namespace std::chrono_literals;

constexpr auto kHideInterval = 20ms;
constexpr auto kExportTimeLimit = 26s;
constexpr auto kWaitSlice = 20ms;

// Shared by the main thread and the event worker. The worker writes `failure` and then posts the
// completion notice; the main thread sets `done` while processing that notice and takes `failure`
// only once it has seen `done`. The post through the loop's queue orders the two.
//
// The failure travels as a plain message, never as the worker's exception object: the worker may
// still hold a reference to that object (and free it) while the main thread prints its message.
struct ExportState {
  bool done = false;
  std::optional<std::string> failure;
};

class TimerGuard {
 public:
  TimerGuard(MainLoop& loop, MainLoop::TimerID timer) : loop_(loop), timer_(timer) {}
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
  ~TimerGuard() { loop_.invalidate(timer_); }

 private:
  MainLoop& loop_;
  MainLoop::TimerID timer_;
};

void LowerWorkerPriority() {
  // Background work, like a utility-class queue: yield to interactive work. Failure is harmless.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

void RunOwnedExport(const std::shared_ptr<Platform>& platform,
                    const std::shared_ptr<MainLoop>& loop,
                    const std::shared_ptr<RunningApplication>& word, const std::string& sourcePath,
                    const std::string& pdfPath, const std::string& receiptPath) {
  WriteOwnedReceipt(receiptPath, word->processIdentifier(), *word->launchDate());
  word->hide();
  std::optional<TimerGuard> hideTimer;
  hideTimer.emplace(*loop, loop->addRepeatingTimer(kHideInterval, [word] {
    if (!word->isTerminated()) word->hide();
  }));

  auto state = std::make_shared<ExportState>();
  std::thread([platform, loop, word, state, sourcePath, pdfPath] {
    LowerWorkerPriority();
    try {
      Export(*platform, *word, sourcePath, pdfPath);
    } catch (const std::exception& failure) {
      state->failure = std::string(failure.what());
    }
    loop->post([state] { state->done = true; });
  }).detach();  // after a time-out nobody waits for it; it owns what it uses

  const auto deadline = MainLoop::Clock::now() + kExportTimeLimit;
  while (!state->done && MainLoop::Clock::now() < deadline) {
    loop->runUntil(MainLoop::Clock::now() + kWaitSlice);
  }
  // The hide timer ends here, before StopOwned turns the loop again.
  hideTimer.reset();
  if (!state->done) Fail("Zeitüberschreitung beim Word-Hintergrundexport.");
  if (state->failure) Fail(std::move(*state->failure));
}

}  // namespace

void RunExport(const std::shared_ptr<Platform>& platform, const std::shared_ptr<MainLoop>& loop,
               const std::string& sourcePath, const std::string& pdfPath,
               const std::string& receiptPath) {
  const std::string word(kWordBundleIdentifier);
  const auto location = platform->applicationLocation(word);
  if (!location) Fail("Microsoft Word ist nicht installiert.");
  const auto runningBefore = platform->runningApplications(word);

  WriteLaunchingReceipt(receiptPath);
  const auto launched = platform->launchApplication(
      *location, kWordLaunchOptions, {"-ApplePersistenceIgnoreState", "YES"});
  if (!launched) Fail("Der Word-Hintergrundprozess konnte nicht gestartet werden.");
  for (const auto& earlier : runningBefore) {
    if (earlier->processIdentifier() == launched->processIdentifier()) {
      Fail("Word hat keinen eigenen Hintergrundprozess gestartet.");
    }
  }
  if (launched->bundleIdentifier() != word || !launched->launchDate()) {
    Fail("Der Word-Hintergrundprozess ist nicht eindeutig gebunden.");
  }

  // From here the process is the run's own: it is stopped however the export ends, and a failure
  // to stop it replaces the export's failure.
  std::exception_ptr failure;
  try {
    RunOwnedExport(platform, loop, launched, sourcePath, pdfPath, receiptPath);
  } catch (...) {
    failure = std::current_exception();
  }
  StopOwned(*loop, launched);
  if (failure) std::rethrow_exception(failure);
}

void RunCommand(const std::shared_ptr<Platform>& platform, const std::shared_ptr<MainLoop>& loop,
                const std::vector<std::string>& arguments) {
  if (arguments.size() == 2 && arguments[0] == "--cleanup") {
    StopOwned(*loop, ReceiptProcess(*platform, arguments[1]));
    return;
  }
  if (arguments.size() != 3) Fail("Word-Export benötigt Quellkopie, PDF und Prozessquittung.");
  // The word processor is another process with a working directory of its own: it is given
  // absolute paths, and the opened document is recognised by the absolute path it reports.
  RunExport(platform, loop, AbsolutePath(arguments[0]), AbsolutePath(arguments[1]), arguments[2]);
}

}  // namespace wordexport
