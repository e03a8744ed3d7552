/*
 * Carries out one run of the tool: picks the account key, loads its connection record, finds the
 * domain's manager, and hands all of it to the chosen command as a RunContext. Commands return
 * their text or an Error, and runDriveHost does the writing. The watchdog runs beside this on its
 * own thread, and a single RunEnd settles which of the two ends the run.
 */
#include "korvane/host/drive_host.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "korvane/file_io.h"
#include "korvane/host/display_name.h"
#include "korvane/identifiers.h"
#include "korvane/try.h"
#include "output.h"
#include "run_context.h"
#include "watchdog.h"

namespace korvane {

namespace {

constexpr std::string_view kErrorPrefix = "KORVANE-Dateianbieter konnte die Aktion nicht abschließen: ";

// Whoever claims the end of the run first decides it: the run writing its output, or the
// watchdog ending the process. So a run that has started writing never ends with 124, and one
// that timed out writes nothing.
class RunEnd {
 public:
  // exchange returns the previous value, so of two threads arriving together exactly one gets
  // true.
  bool claim() { return !claimed_.exchange(true); }

 private:
  std::atomic<bool> claimed_{false};
};

Result<std::shared_ptr<DomainManager>> managerFor(Platform& platform, const Domain& domain) {
  auto manager = platform.managerForDomain(domain);
  if (!manager) return fail(Error::fileProvider(fp::kNoSuchItem));
  return manager;
}

// signal, and configure unless its domain is inactive, share the last two steps: signal the
// working set, then report the location. A word not named here gets the report without a signal.
Result<std::string> dispatch(RunContext& run) {
  const std::string& word = run.commandWord();
  if (word == "hide-disconnected") return hideDisconnectedCommand(run);
  if (word == "hide" || word == "show") return visibilityCommand(run);
  if (word == "remove-test") return removeTestCommand(run);
  if (word == "status") return statusCommand(run);
  if (word == "configure") {
    KORVANE_ASSIGN_OR_RETURN(auto inactive, configureDomainState(run));
    if (inactive) return *inactive;
  } else if (word == "resume" || word == "reconnect") {
    return resumeCommand(run);
  } else if (word != "signal") {
    return locationReport(run);
  }
  KORVANE_RETURN_IF_ERROR(signalWorkingSet(run));
  return locationReport(run);
}

Result<std::string> runCommand(std::span<const std::string> arguments, Platform& platform, int input,
                               const HostOptions& options) {
  if (arguments.size() < 3) return fail(Error::cocoa(cocoa::kFileReadNoSuchFile));
  std::string accountKey = arguments[2];
  // For configure the operand is "-" and the key comes from the intake, which has to store the
  // record before the load below reads it back.
  if (arguments[1] == "configure") {
    KORVANE_ASSIGN_OR_RETURN(accountKey, configureIntake(arguments, input, platform));
  }
  KORVANE_ASSIGN_OR_RETURN(auto connection, DriveConnection::load(platform, accountKey));
  Domain domain = accountDomain(connection, accountKey);
  KORVANE_ASSIGN_OR_RETURN(auto manager, managerFor(platform, domain));
  // The moves come last because the calls above still need the key and the domain.
  RunContext run{arguments, options, platform, std::move(accountKey), std::move(connection), std::move(domain),
                 std::move(manager)};
  return dispatch(run);
}

}  // namespace

std::string driveHostErrorLine(const Error& error) {
  std::string line(kErrorPrefix);
  line += error.domain();
  line += " / ";
  line += std::to_string(error.code());
  line += '\n';
  return line;
}

Domain accountDomain(const DriveConnection& connection, const std::string& accountKey) {
  Domain domain;
  domain.identifier = accountKey;
  domain.displayName = driveDomainDisplayName(connection.tenant, connection.userId, connection.origin, accountKey);
  return domain;
}

Result<std::optional<Domain>> ownDomain(RunContext& run) {
  KORVANE_ASSIGN_OR_RETURN(auto domains, run.platform.domains());
  for (auto& domain : domains) {
    if (domain.identifier == run.accountKey) return std::optional<Domain>(std::move(domain));
  }
  return std::optional<Domain>();
}

Status signalWorkingSet(RunContext& run) { return run.manager->signalEnumerator(kWorkingSetContainerItemIdentifier); }

Result<std::string> locationReport(RunContext& run) {
  // Three arguments mean that no item was named, so the root is reported; anything after the item
  // is not looked at.
  const ItemIdentifier item = run.arguments.size() == 3 ? kRootContainerItemIdentifier : providerID(run.arguments[3]);
  KORVANE_ASSIGN_OR_RETURN(auto location, run.manager->userVisibleURL(item));
  if (!location) return fail(Error::fileProvider(fp::kNoSuchItem));
  return successObject({{"accountKey", run.accountKey}, {"root", location->string()}});
}

int runDriveHost(std::span<const std::string> arguments, Platform& platform, const HostStreams& streams,
                 const HostOptions& options) {
  // Declared before the watchdog and so destroyed after it: the watchdog's callback holds a
  // reference to it.
  RunEnd end;
  Watchdog watchdog(options.watchdogTimeout, [&end, &options] {
    if (end.claim()) options.exitProcess(kWatchdogExitStatus);
  });
  auto output = runCommand(arguments, platform, streams.input, options);
  // Claimed before the first byte is written. Losing means the watchdog is already ending the
  // process, so this status matters only where exitProcess returns.
  if (!end.claim()) return kWatchdogExitStatus;
  if (output) {
    auto written = writeAll(streams.output, *output);
    watchdog.cancel();
    if (written) return 0;
    // A failed write of the result is reported like a failed command, with the error line and
    // status 1.
    output = fail(std::move(written).error());
  }
  // Nothing is left to report a failure of this write to.
  (void)writeAll(streams.error, driveHostErrorLine(output.error()));
  return 1;
}

}  // namespace korvane
