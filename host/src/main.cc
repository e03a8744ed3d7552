// KorvaneDriveHost: one command per run against the Linux file provider system.
#include <csignal>
#include <string>
#include <vector>

#include "korvane/host/drive_host.h"
#include "korvane/linux_platform.h"

int main(int argc, char** argv) {
  // A reader that went away turns into a write error instead of killing the tool silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);
  auto platform = korvane::makeLinuxPlatform();
  return korvane::runDriveHost(arguments, *platform, korvane::HostStreams{}, korvane::HostOptions{});
}
