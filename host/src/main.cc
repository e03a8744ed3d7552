// KorvaneDriveHost: one command per run against the Linux file provider system.
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "korvane/host/drive_host.h"
#include "korvane/linux_platform.h"

int main(int argc, char** argv) {
  // A reader that went away turns into a write error instead of killing the tool silently.
  std::signal(SIGPIPE, SIG_IGN);
  // What it writes (connection settings, the domain registry) is the user's alone.
  ::umask(077);
  const std::vector<std::string> arguments(argv, argv + argc);
  auto platform = korvane::makeLinuxPlatform();
  return korvane::runDriveHost(arguments, *platform, korvane::HostStreams{}, korvane::HostOptions{});
}
