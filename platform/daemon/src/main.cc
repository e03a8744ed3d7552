// korvane-fileproviderd: the per-user daemon that mounts every registered, enabled domain and
// serves it through the KorvaneDriveProvider plug-in. Runs in the foreground until SIGTERM, SIGINT
// or SIGHUP, then unmounts every domain (without waiting for files still open inside) and exits 0.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "control.h"
#include "korvane/linux_platform.h"
#include "log.h"
#include "supervisor.h"

namespace {

namespace log = korvane::daemon::log;

constexpr std::string_view kUsage =
    "usage: korvane-fileproviderd [--plugin PATH] [--poll SECONDS] [--cache-limit BYTES] [--boot-id ID]\n"
    "\n"
    "Mounts every registered, enabled drive domain at its root folder and serves it until\n"
    "SIGTERM, SIGINT or SIGHUP. One instance per user.\n"
    "\n"
    "  --plugin PATH        the KorvaneDriveProvider plug-in (default: the one installed beside\n"
    "                       this program, else the one of the build)\n"
    "  --poll SECONDS       how often to ask the broker for changes without a signal (default 30)\n"
    "  --cache-limit BYTES  downloaded content kept at most; 0 keeps everything (default 0)\n"
    "  --boot-id ID         names this boot of the machine (default: the kernel's boot id): bytes\n"
    "                       written in another boot and never synced are not sent after a power\n"
    "                       loss; a test that simulates one gives each simulated boot its own\n"
    "  --help               this text\n";

struct Arguments {
  korvane::daemon::DaemonOptions options;
  bool help = false;
};

std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::filesystem::path defaultPlugin() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "libKorvaneDriveProvider.so";
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return KORVANE_DEFAULT_PLUGIN;
}

// The kernel's identifier of this boot; empty where there is none.
std::string kernelBootId() {
  std::string id;
  if (FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, file) != nullptr) id = line;
    std::fclose(file);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The arguments, or a message for people.
std::expected<Arguments, std::string> parse(int argc, char** argv) {
  Arguments out;
  std::optional<std::filesystem::path> plugin;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    std::optional<std::string_view> inlineValue;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = word.substr(eq + 1);
      word = word.substr(0, eq);
    }
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) return std::unexpected("option " + std::string(word) + " needs a value");
      return std::string_view(argv[++i]);
    };
    if (word == "--help" || word == "-h") {
      out.help = true;
    } else if (word == "--plugin") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("option --plugin needs a path");
      plugin = std::filesystem::path(*v);
    } else if (word == "--poll") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto seconds = parseCount(*v);
      if (!seconds || *seconds < 1 || *seconds > 86400) {
        return std::unexpected("--poll needs a whole number of seconds from 1 to 86400, not '" + std::string(*v) + "'");
      }
      out.options.pollInterval = std::chrono::seconds(*seconds);
    } else if (word == "--cache-limit") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto bytes = parseCount(*v);
      if (!bytes) return std::unexpected("--cache-limit needs a number of bytes, not '" + std::string(*v) + "'");
      out.options.cacheLimit = *bytes;
    } else if (word == "--boot-id") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("option --boot-id needs a value");
      out.options.bootId = std::string(*v);
    } else {
      return std::unexpected("unknown argument '" + std::string(argv[i]) + "'");
    }
  }
  out.options.plugin = plugin ? *plugin : defaultPlugin();
  if (out.options.bootId.empty()) out.options.bootId = kernelBootId();
  return out;
}

// Held for the life of the process: a second daemon of the same user fails to take it.
bool takeInstanceLock(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::error("cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    log::error("another korvane-fileproviderd is already running for this user\n");
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open until exit
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "korvane-fileproviderd: %s\n%s", arguments.error().c_str(), kUsage.data());
    return 2;
  }
  if (arguments->help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  // Request buffers of the mount (up to the readahead window) are large and short-lived: keep
  // them out of the heap, whose dynamic threshold would otherwise keep such blocks resident per
  // thread once the first one was freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // Whatever it makes is the user's alone (the replica names every file of the drive).
  ::umask(077);
  auto paths = korvane::LinuxPlatformPaths::fromEnvironment();
  if (!paths) {
    log::error("no home folder: set HOME or the XDG base directories\n");
    return 1;
  }
  korvane::keepPrivate(*paths);
  if (!takeInstanceLock(paths->stateHome / "korvane" / "fileproviderd.lock")) return 1;

  // Signals are taken by sigwait on the main thread only; every thread started later inherits
  // the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto platform = std::make_unique<korvane::LinuxPlatform>(*paths);
  {
    korvane::daemon::Supervisor supervisor(*platform, *paths, arguments->options);
    auto server = korvane::control::ControlServer::start(korvane::control::socketPath(*paths), supervisor);
    if (!server) {
      log::error("cannot serve the control socket: %s\n",
                   server.error().describe().c_str());
      return 1;
    }
    bool watching = true;
    std::jthread follower([&](std::stop_token stop) { watching = supervisor.run(stop); });
    int received = 0;
    sigwait(&stopSignals, &received);
    follower.request_stop();
    follower.join();
    server->reset();
    supervisor.stopAll();
    if (!watching) return 1;
  }
  return 0;
}
