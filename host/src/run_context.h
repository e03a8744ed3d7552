// What one run of the host tool knows once the common preparation is done, and the steps several
// commands share.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvane/connection.h"
#include "korvane/host/drive_host.h"
#include "korvane/platform.h"

namespace korvane {

struct RunContext {
  std::span<const std::string> arguments;
  const HostOptions& options;
  Platform& platform;
  std::string accountKey;
  DriveConnection connection;
  Domain domain;
  std::shared_ptr<DomainManager> manager;

  const std::string& commandWord() const { return arguments[1]; }
};

// The account's domain object: identifier = account key, display name from the connection.
Domain accountDomain(const DriveConnection& connection, const std::string& accountKey);

// The first listed domain whose identifier is the account key; nullopt when none is listed.
Result<std::optional<Domain>> ownDomain(RunContext& run);

// Asks the manager to re-enumerate the working set.
Status signalWorkingSet(RunContext& run);

// {"accountKey": key, "root": path of the root, or of the item operand when there is one}.
Result<std::string> locationReport(RunContext& run);

// A domain is active when the user has it switched on and it is not disconnected.
inline bool isActive(const Domain& domain) { return domain.userEnabled && !domain.disconnected; }

// The commands. Each returns its success output or the error that ends the run.
Result<std::string> configureIntake(std::span<const std::string> arguments, int input, Platform& platform);
// nullopt: the domain is active or not listed; the dispatch goes on with signal and location.
Result<std::optional<std::string>> configureDomainState(RunContext& run);
Result<std::string> statusCommand(RunContext& run);
Result<std::string> resumeCommand(RunContext& run);
Result<std::string> visibilityCommand(RunContext& run);
Result<std::string> hideDisconnectedCommand(RunContext& run);
Result<std::string> removeTestCommand(RunContext& run);

}  // namespace korvane
