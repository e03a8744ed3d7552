// What keeping files on this device costs, printed beside what the machine does without the drive:
//
//  1. Pinning a folder of many small files, and one of a few large files: the time from the pin
//     until every byte is on this device, beside one curl fetching the same files one after the
//     other over one connection.
//  2. `getfattr -R` of every file's state in a folder of 10,000 files (listed before), beside a
//     walk that stats the same files (`find -printf`).
//  3. The daemon's peak resident memory (VmHWM) after the 10,000 files were pinned and fetched.
//
// Needs root and /dev/fuse (for the mount), getfattr and curl, and about three times the bytes
// of the pinned folders of free space in the temporary folder.
// Usage: keeping_benchmark [--small N] [--small-kib K] [--large N] [--large-mib M] [--state-items N]
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "control.h"
#include "korvane/broker/broker.h"
#include "korvane/connection.h"
#include "korvane/hash.h"
#include "korvane/linux_platform.h"

namespace {

namespace fs = std::filesystem;
using korvane::bench::Clock;
using korvane::bench::isFuseMount;
using korvane::bench::peakRssKiB;
using korvane::bench::run;
using korvane::bench::seconds;
using korvane::bench::timed;

constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kUsage =
    "usage: keeping_benchmark [--small N] [--small-kib K] [--large N] [--large-mib M] [--state-items N]\n";

struct Options {
  int small = 1000;
  int smallKiB = 64;
  int large = 10;
  int largeMiB = 64;
  int stateItems = 10000;
};

// `prefix` followed by the digits of `number` (built in two steps: GCC 12 warns wrongly about the
// one-expression form).
std::string named(const char* prefix, int number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
    const int value = std::atoi(argv[++i]);
    if (value <= 0) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
    if (word == "--small") {
      options.small = value;
    } else if (word == "--small-kib") {
      options.smallKiB = value;
    } else if (word == "--large") {
      options.large = value;
    } else if (word == "--large-mib") {
      options.largeMiB = value;
    } else if (word == "--state-items") {
      options.stateItems = value;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (!korvane::bench::canMount("keeping_benchmark")) return 1;
  const auto made = korvane::bench::runFolder("keeping-bench");
  if (!made) return 1;
  const fs::path base = *made;
  const fs::path seed = base / "seed";
  for (int i = 0; i < options.small; ++i) {
    fs::create_directories(seed / "small");
    korvane::bench::writeLargeFile(seed / "small" / (named("file", 10000 + i) + ".bin"),
                                   std::int64_t{options.smallKiB} << 10, static_cast<std::uint64_t>(i) + 1);
  }
  for (int i = 0; i < options.large; ++i) {
    fs::create_directories(seed / "large");
    korvane::bench::writeLargeFile(seed / "large" / (named("file", 100 + i) + ".bin"),
                                   std::int64_t{options.largeMiB} << 20, static_cast<std::uint64_t>(i) + 1);
  }
  const int folders = std::max(1, options.stateItems / 100);
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = seed / "state" / named("folder", 1000 + f);
    fs::create_directories(folder);
    for (int i = 0; i < options.stateItems / folders; ++i) std::ofstream(folder / named("f", 1000 + i)) << i;
  }
  auto broker = korvane::broker::Broker::start({.store = base / "store", .token = kToken, .seed = seed});
  if (!broker) {
    std::fprintf(stderr, "keeping_benchmark: %s\n", broker.error().c_str());
    return 1;
  }
  fs::remove_all(seed);

  auto user = korvane::bench::prepareUser(base / "user", (*broker)->port(), kToken, "keeping");
  if (!user) return 1;
  const auto& environment = user->environment;
  const auto& paths = user->paths;
  const std::string& key = user->key;
  const fs::path root = user->root;

  // The daemon, started and mounted; -1 when it was not (a kill of -1 would reach every process).
  auto startDaemon = [&] {
    const pid_t pid =
        korvane::bench::spawn({KORVANE_DAEMON_BINARY, "--plugin", KORVANE_DRIVE_PROVIDER_PLUGIN}, environment, true);
    if (pid < 0) return pid_t{-1};
    if (korvane::bench::waitForMount(root)) return pid;
    ::kill(pid, SIGTERM);
    (void)korvane::bench::waitFor(pid);
    return pid_t{-1};
  };
  pid_t daemon = startDaemon();
  if (daemon < 0) {
    std::fprintf(stderr, "keeping_benchmark: the domain was not mounted\n");
    return 1;
  }
  const korvane::control::ControlClient control(korvane::control::socketPath(paths));
  auto cached = [&] {
    auto status = control.domainStatus(key);
    return status ? status->cachedBytes : -1;
  };
  auto waitForControl = [&] {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!control.domainStatus(key)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // Pins the folder and waits until the cache holds `bytes` more; the seconds it took. The status
  // is asked for every 10 ms: it sums the cache over the replica, and asked for much more often it
  // would hold up the fetches it measures (a figure at most 10 ms late instead).
  auto pinAndWait = [&](const std::string& folder, std::int64_t bytes) {
    (void)fs::exists(root / folder);
    const std::int64_t before = cached();
    const auto start = Clock::now();
    if (::setxattr((root / folder).c_str(), "user.korvane.pinned", "1", 1, 0) != 0) return -1.0;
    while (cached() < before + bytes) {
      if (Clock::now() - start > std::chrono::minutes(20)) return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seconds(Clock::now() - start);
  };
  // One curl fetching every file of the folder one after the other over one connection.
  const fs::path header = base / "auth-header";
  std::ofstream(header) << "Authorization: Bearer " << kToken << "\n";
  auto curlFolder = [&](const std::string& folder) {
    httplib::Client http("127.0.0.1", (*broker)->port());
    http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    std::string folderId;
    auto top = http.Get("/list?container=root&offset=0&limit=1000");
    if (!top || top->status != 200) return -1.0;
    const auto listing = nlohmann::json::parse(top->body);
    for (const auto& item : listing["items"]) {
      if (item["name"] == folder) folderId = item["id"].get<std::string>();
    }
    const fs::path config = base / ("curl-" + folder + ".txt");
    const fs::path downloads = base / ("curl-" + folder);
    fs::create_directories(downloads);
    std::ofstream out(config);
    int urls = 0;
    for (std::int64_t offset = 0;;) {
      const httplib::Params query{{"container", folderId}, {"offset", std::to_string(offset)}, {"limit", "1000"}};
      auto page = http.Get("/list", query, httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}});
      if (!page || page->status != 200) {
        std::fprintf(stderr, "keeping_benchmark: listing %s: %d %s\n", folder.c_str(), page ? page->status : -1,
                     page ? page->body.c_str() : "");
        break;
      }
      const auto items = nlohmann::json::parse(page->body)["items"];
      if (!items.is_array() || items.empty()) break;
      for (const auto& item : items) {
        out << "url = \"http://127.0.0.1:" << (*broker)->port() << "/content?"
            << httplib::detail::params_to_query_str({{"id", item["id"].get<std::string>()}}) << "\"\noutput = \""
            << (downloads / std::to_string(urls)).string() << "\"\n";
        ++urls;
      }
      offset += static_cast<std::int64_t>(items.size());
    }
    if (urls == 0) std::fprintf(stderr, "keeping_benchmark: no files found in %s\n", folder.c_str());
    out.close();
    const double took =
        timed({"curl", "-sS", "-f", "-H", "@" + header.string(), "-K", config.string()}, environment, "keeping_benchmark");
    // Only a fetch of every byte counts.
    std::int64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) bytes += static_cast<std::int64_t>(entry.file_size());
    fs::remove_all(downloads);
    std::printf("curl fetched %d files, %lld bytes, from %s\n", urls, static_cast<long long>(bytes), folder.c_str());
    return took;
  };

  const std::int64_t smallBytes = std::int64_t{options.small} * (std::int64_t{options.smallKiB} << 10);
  const std::int64_t largeBytes = std::int64_t{options.large} * (std::int64_t{options.largeMiB} << 20);
  const double smallCurl = curlFolder("small");
  const double smallPin = pinAndWait("small", smallBytes);
  const double largeCurl = curlFolder("large");
  const double largePin = pinAndWait("large", largeBytes);

  // States of a listed tree, beside a walk that stats every file.
  (void)run({"ls", "-R", (root / "state").string()}, environment);
  const double walk = timed({"find", (root / "state").string(), "-printf", "%s\\n"}, environment, "keeping_benchmark");
  const double states = timed({"getfattr", "-R", "-n", "user.korvane.state", (root / "state").string()}, environment, "keeping_benchmark");
  // Where the time of one state goes: the kernel's round trip alone (a name answered at once, with
  // no look at the replica), and one read of the state with a buffer large enough (getfattr asks
  // twice: for the size, then for the value).
  std::vector<fs::path> stateFiles;
  for (const auto& entry : fs::recursive_directory_iterator(root / "state")) {
    if (entry.is_regular_file()) stateFiles.push_back(entry.path());
  }
  auto perFile = [&](auto&& each) {
    const auto start = Clock::now();
    for (const auto& file : stateFiles) each(file.c_str());
    return seconds(Clock::now() - start);
  };
  char value[64];
  const double roundTrips = perFile([&](const char* file) { (void)::lgetxattr(file, "user.none", value, sizeof value); });
  const double stateReads =
      perFile([&](const char* file) { (void)::lgetxattr(file, "user.korvane.state", value, sizeof value); });
  // A stat the daemon answers: the kernel forgets what it cached when the daemon restarts.
  ::kill(daemon, SIGTERM);
  (void)korvane::bench::waitFor(daemon);
  daemon = startDaemon();
  if (daemon < 0 || !waitForControl()) {
    std::fprintf(stderr, "keeping_benchmark: the domain was not mounted again\n");
    if (daemon > 0) ::kill(daemon, SIGTERM);
    return 1;
  }
  struct stat info{};
  const double coldStats = perFile([&](const char* file) { (void)::lstat(file, &info); });

  // Every one of those pinned and fetched: the daemon's peak memory after.
  std::int64_t stateBytes = 0;  // of one folder: file i holds the digits of i
  for (int i = 0; i < options.stateItems / folders; ++i) stateBytes += static_cast<std::int64_t>(std::to_string(i).size());
  const double statePin = pinAndWait("state", stateBytes * folders);
  const std::int64_t rss = peakRssKiB(daemon);

  std::printf("\n%-52s %10s %10s %8s\n", "keeping on this device", "drive s", "curl s", "ratio");
  std::printf("%-52s %10.3f %10.3f %8.2f\n",
              ("pin " + std::to_string(options.small) + " files of " + std::to_string(options.smallKiB) + " KiB").c_str(),
              smallPin, smallCurl, smallPin / smallCurl);
  std::printf("%-52s %10.3f %10.3f %8.2f\n",
              ("pin " + std::to_string(options.large) + " files of " + std::to_string(options.largeMiB) + " MiB").c_str(),
              largePin, largeCurl, largePin / largeCurl);
  std::printf("\n%-52s %10s %10s %8s\n", "states", "getfattr s", "stat s", "ratio");
  std::printf("%-52s %10.3f %10.3f %8.2f\n",
              ("getfattr -R of " + std::to_string(options.stateItems) + " files' states").c_str(), states, walk,
              states / walk);
  std::printf("%-52s %10.3f %10.3f %8.2f\n", "  beside a stat the daemon answers (after a restart)", states, coldStats,
              states / coldStats);
  std::printf("%-52s %10.3f %10.3f %8.2f\n", "  one read of each state, beside that stat", stateReads, coldStats,
              stateReads / coldStats);
  std::printf("%-52s %10.3f %10.3f %8.2f\n", "  one round trip answered at once, beside that stat", roundTrips,
              coldStats, roundTrips / coldStats);
  std::printf("\n%-52s %10.3f\n", ("pin " + std::to_string(options.stateItems) + " small files, seconds").c_str(),
              statePin);
  std::printf("%-52s %10.1f\n", "daemon peak memory (VmHWM), MiB", static_cast<double>(rss) / 1024.0);

  ::kill(daemon, SIGTERM);
  (void)korvane::bench::waitFor(daemon);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return smallPin < 0 || largePin < 0 || statePin < 0 ? 1 : 0;
}
