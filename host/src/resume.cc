// resume and reconnect: bring a failing or disconnected domain back.
#include "korvane/drive_api.h"
#include "korvane/try.h"
#include "output.h"
#include "run_context.h"

namespace korvane {

Result<std::string> resumeCommand(RunContext& run) {
  auto authenticate = [&]() -> Status {
    // A failed request leaves here with its own error, so the check below only sees answers that
    // did arrive.
    KORVANE_ASSIGN_OR_RETURN(auto health, DriveAPI(run.accountKey, run.platform).json<DriveHealth>("/health"));
    // A broker that answers but does not confirm the account ends up as kNotAuthenticated.
    if (!health.confirmed) return fail(Error::fileProvider(fp::kNotAuthenticated));
    return {};
  };
  auto resolve = [&](std::int64_t code) {
    return performRegisteredDriveOperation([&] { return run.manager->signalErrorResolved(Error::fileProvider(code)); },
                                           kDefaultRegisteredAttempts, run.options.retryWait);
  };
  // The flag is true for the word resume and false for any other, so reconnect takes the same path
  // with false.
  KORVANE_RETURN_IF_ERROR(resumeDriveConnection(run.commandWord() == "resume", authenticate, resolve,
                                                [&] { return signalWorkingSet(run); }));
  return successObject({{"accountKey", run.accountKey}, {"resumed", true}});
}

}  // namespace korvane
