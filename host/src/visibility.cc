// hide, show, hide-disconnected and remove-test: how the system shows the account's domains.
#include "visibility.h"

#include "korvane/drive_api.h"
#include "korvane/hash.h"
#include "korvane/host/pending_items.h"
#include "korvane/try.h"
#include "output.h"
#include "run_context.h"

namespace korvane {

namespace {

constexpr std::int64_t kFirstTestUserId = 2147480000;

// Whether a listed domain is a stale domain of the run's user whose broker is gone and that has
// nothing left to upload. Every failure only means "no".
bool isDisconnectedSibling(RunContext& run, const Domain& domain) {
  // The tests that need no broker come first, so the request below goes out only for a domain that
  // passed them all.
  if (domain.identifier == run.accountKey || domain.hidden) return false;
  auto sibling = DriveConnection::load(run.platform, domain.identifier);
  if (!sibling) return false;
  if (sibling->tenant != run.connection.tenant || sibling->userId != run.connection.userId) return false;
  // The identifier must be the hash of the record's own origin, tenant and user id. A record
  // stored under another account's key fails here and its domain stays visible.
  if (driveHash(sibling->origin + "\n" + sibling->tenant + "\n" + std::to_string(sibling->userId)) != domain.identifier) {
    return false;
  }
  auto manager = run.platform.managerForDomain(domain);
  if (!manager) return false;
  auto probe = DriveAPI(domain.identifier, run.platform).item(kRootContainerItemIdentifier);
  // A probe that succeeds shows a live broker, and any failure but a refused connection, such as a
  // time-out, leaves open whether one is running. Both keep the domain visible.
  if (probe || !isRefusedConnection(probe.error())) return false;
  auto pending = pendingDriveItems(*manager);
  // A count that cannot be read is treated like a count above 0.
  return pending && *pending == 0;
}

}  // namespace

bool isRefusedConnection(const Error& error) {
  if (!error.is(kFileProviderErrorDomain, fp::kServerUnreachable)) return false;
  // The outer code alone does not settle it: without an underlying error the answer is false.
  const Error* underlying = error.underlying();
  return underlying != nullptr && underlying->is(kURLErrorDomain, url::kCannotConnectToHost);
}

bool isTestAccount(const DriveConnection& connection) {
  return connection.tenant == "drive-test" && connection.userId >= kFirstTestUserId &&
         connection.origin == "http://127.0.0.1";
}

Result<std::string> visibilityCommand(RunContext& run) {
  KORVANE_ASSIGN_OR_RETURN(auto own, ownDomain(run));
  if (!own) return fail(Error::fileProvider(fp::kNoSuchItem));
  // Only the flag changes on the listed domain before it is handed back through addDomain; every
  // word but hide shows it.
  own->hidden = run.commandWord() == "hide";
  KORVANE_RETURN_IF_ERROR(run.platform.addDomain(*own));
  return successObject({{"accountKey", run.accountKey}, {"hidden", own->hidden}});
}

Result<std::string> hideDisconnectedCommand(RunContext& run) {
  std::int64_t hidden = 0;
  KORVANE_ASSIGN_OR_RETURN(auto domains, run.platform.domains());
  for (auto& domain : domains) {
    if (!isDisconnectedSibling(run, domain)) continue;
    domain.hidden = true;
    // The first failure ends the command without a count, and domains hidden before it stay
    // hidden. A repeated run skips those, so it counts only newly hidden ones.
    KORVANE_RETURN_IF_ERROR(run.platform.addDomain(domain));
    ++hidden;
  }
  return successObject({{"accountKey", run.accountKey}, {"hiddenDisconnected", hidden}});
}

Result<std::string> removeTestCommand(RunContext& run) {
  // Must stay ahead of the removal, which takes everything with it: a real account gets a
  // permission error and is left untouched.
  if (!isTestAccount(run.connection)) return fail(Error::cocoa(cocoa::kFileWriteNoPermission));
  KORVANE_RETURN_IF_ERROR(run.platform.removeDomain(run.domain, DomainRemovalMode::kRemoveAll));
  return std::string(R"({"removed":true})");
}

}  // namespace korvane
