// status: whether the account's domain is active and everything put into it has reached the broker.
#include "korvane/drive_api.h"
#include "korvane/host/pending_items.h"
#include "korvane/try.h"
#include "output.h"
#include "run_context.h"

namespace korvane {

namespace {

Result<bool> catalogConfirmed(RunContext& run) {
  KORVANE_ASSIGN_OR_RETURN(auto status, DriveAPI(run.accountKey, run.platform).json<DriveCatalogStatus>("/catalog-status"));
  return status.confirmed;
}

Result<std::string> statusObject(RunContext& run, bool enabled, std::int64_t pending, std::string_view state,
                                 bool confirmed) {
  return successObject({{"accountKey", run.accountKey},
                        {"enabled", enabled},
                        {"pending", pending},
                        {"state", state},
                        {"catalogConfirmed", confirmed}});
}

}  // namespace

// Looks twice before it says saved: a first look that finds anything open returns at once, and
// only a settled one pays for the wait and the second look.
Result<std::string> statusCommand(RunContext& run) {
  KORVANE_ASSIGN_OR_RETURN(auto own, ownDomain(run));
  if (!own) return fail(Error::fileProvider(fp::kNoSuchItem));
  // Neither the manager nor the broker is asked for an inactive domain. The 1 is a fixed value,
  // not a count, so pending does not read 0 here.
  if (!isActive(*own)) return statusObject(run, false, 1, "pending", false);

  KORVANE_ASSIGN_OR_RETURN(const std::int64_t firstCount, pendingDriveItems(*run.manager));
  KORVANE_ASSIGN_OR_RETURN(const bool firstConfirmed, catalogConfirmed(run));
  // A count of 0 with an unconfirmed catalog still gives pending 0 with the state "pending".
  if (firstCount != 0 || !firstConfirmed) return statusObject(run, true, firstCount, "pending", firstConfirmed);

  // Both look settled: let the system finish its pending work, then ask both again.
  KORVANE_RETURN_IF_ERROR(run.manager->waitForStabilization());
  KORVANE_ASSIGN_OR_RETURN(const bool secondConfirmed, catalogConfirmed(run));
  // The count comes last this time, so an item that becomes pending during the catalog request is
  // still seen.
  KORVANE_ASSIGN_OR_RETURN(const std::int64_t secondCount, pendingDriveItems(*run.manager));
  const bool saved = secondCount == 0 && secondConfirmed;
  return statusObject(run, true, firstCount, saved ? "saved" : "pending", firstConfirmed);
}

}  // namespace korvane
