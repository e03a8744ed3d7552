// korvane-domains: shows the registered file provider domains and switches them on and off, or
// marks them disconnected, as the user or the system would.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/linux_platform.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-domains <command> [identifier]\n"
    "\n"
    "Shows and switches the file provider domains of this user.\n"
    "\n"
    "Commands:\n"
    "  list                     print every registered domain as a JSON array\n"
    "  enable <identifier>      switch the domain on, as the user would\n"
    "  disable <identifier>     switch the domain off, as the user would\n"
    "  connect <identifier>     mark the domain as connected again\n"
    "  disconnect <identifier>  mark the domain as disconnected\n"
    "  --help                   show this text\n"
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
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : *domains) {
    nlohmann::json signals = nlohmann::json::object();
    for (const auto& [container, count] : entry.signals) signals[container] = count;
    out.push_back({{"identifier", entry.domain.identifier},
                   {"displayName", entry.domain.displayName},
                   {"hidden", entry.domain.hidden},
                   {"userEnabled", entry.domain.userEnabled},
                   {"disconnected", entry.domain.disconnected},
                   {"rootFolder", platform.domainRoot(entry.domain.identifier).string()},
                   {"signals", std::move(signals)}});
  }
  std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
