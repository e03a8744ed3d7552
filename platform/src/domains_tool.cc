// korvane-domains: shows the registered file provider domains and switches them on and off, or
// marks them disconnected, as the user or the system would.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control.h"
#include "korvane/linux_platform.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-domains <command> [identifier]\n"
    "\n"
    "Shows and switches the file provider domains of this user.\n"
    "\n"
    "Commands:\n"
    "  list                     print every registered domain as a JSON array, with what the\n"
    "                           running file provider daemon knows of it\n"
    "  enable <identifier>      switch the domain on, as the user would\n"
    "  disable <identifier>     switch the domain off, as the user would\n"
    "  connect <identifier>     mark the domain as connected again\n"
    "  disconnect <identifier>  mark the domain as disconnected\n"
    "  --help                   show this text\n"
    "\n"
    "Each listed domain has: identifier, displayName, hidden, userEnabled, disconnected,\n"
    "rootFolder, signals (signals received, by container), mounted (whether the daemon has\n"
    "the root folder mounted), errorState (the File Provider code of the error the domain is\n"
    "stopped by, or null), replicaItems and cachedBytes (items the daemon keeps for the domain\n"
    "and bytes of downloaded content it holds; null while no daemon serves the domain).\n"
    "\n"
    "The registry lives in $XDG_STATE_HOME/korvane/file-provider (default ~/.local/state),\n"
    "the domains' root folders in $XDG_DATA_HOME/korvane/CloudStorage (default ~/.local/share).\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a usage error.\n";

int usageError(std::string_view message) {
  std::cerr << "korvane-domains: " << message << "\n" << kUsage;
  return 2;
}

int list(korvane::LinuxPlatform& platform) {
  auto domains = platform.registeredDomains();
  if (!domains) {
    std::cerr << "korvane-domains: cannot read the registry: " << domains.error().describe() << "\n";
    return 1;
  }
  std::optional<korvane::control::ControlClient> daemon;
  if (auto paths = korvane::LinuxPlatformPaths::fromEnvironment()) daemon.emplace(korvane::control::socketPath(*paths));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : *domains) {
    nlohmann::json signals = nlohmann::json::object();
    for (const auto& [container, count] : entry.signals) signals[container] = count;
    std::optional<korvane::control::DomainStatus> live;
    if (daemon) {
      auto status = daemon->domainStatus(entry.domain.identifier);
      if (status) {
        live = *status;
      } else if (!status.error().is(korvane::kFileProviderErrorDomain, korvane::fp::kNoSuchItem)) {
        // Not running, or not answering: do not wait for it once per domain.
        daemon.reset();
      }
    }
    auto count = [&](std::int64_t korvane::control::DomainStatus::*member) {
      return live ? nlohmann::json((*live).*member) : nlohmann::json(nullptr);
    };
    out.push_back({{"identifier", entry.domain.identifier},
                   {"displayName", entry.domain.displayName},
                   {"hidden", entry.domain.hidden},
                   {"userEnabled", entry.domain.userEnabled},
                   {"disconnected", entry.domain.disconnected},
                   {"rootFolder", platform.domainRoot(entry.domain.identifier).string()},
                   {"signals", std::move(signals)},
                   {"mounted", live && live->mounted},
                   {"errorState", entry.errors.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.errors.front())},
                   {"replicaItems", count(&korvane::control::DomainStatus::items)},
                   {"cachedBytes", count(&korvane::control::DomainStatus::cachedBytes)}});
  }
  std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // the domain registry is the user's alone
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  auto platform = korvane::makeLinuxPlatform();
  if (command == "list") {
    if (argc != 2) return usageError("list takes no operand");
    return list(*platform);
  }
  const bool known = command == "enable" || command == "disable" || command == "connect" || command == "disconnect";
  if (!known) return usageError(command.empty() ? "missing command" : "unknown command \"" + std::string(command) + "\"");
  if (argc != 3) return usageError(std::string(command) + " takes exactly one identifier");
  const std::string_view identifier = argv[2];
  korvane::Status done;
  if (command == "enable" || command == "disable") {
    done = platform->setUserEnabled(identifier, command == "enable");
  } else {
    done = platform->setDisconnected(identifier, command == "disconnect");
  }
  if (!done) {
    if (done.error().is(korvane::kFileProviderErrorDomain, korvane::fp::kNoSuchItem)) {
      std::cerr << "korvane-domains: no domain \"" << identifier << "\" is registered\n";
    } else {
      std::cerr << "korvane-domains: " << command << " failed: " << done.error().describe() << "\n";
    }
    return 1;
  }
  return 0;
}
