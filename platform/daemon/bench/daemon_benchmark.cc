// Speed and memory of the mounted drive, printed side by side on one seeded broker:
//
//  1. `ls -lR` of the whole mount (10,000 items in 100 folders), cold (every folder listed
//     through the extension) and warm.
//  2. `cat` of one large file through the mount, warm (materialised), beside `cat` of the same
//     file on local disk; then, in three rounds, the cold read (the file freed first, so that the
//     open is the extension's verified download) beside what bounds it: `curl -o` of the content,
//     `openssl dgst -sha256` of the same bytes and the extension's own verified fetch (the plug-in
//     loaded in this process). The cold read is split into its open (download, checks, adoption
//     into the cache) and its reads from the first byte to the end.
//  3. The daemon's peak resident memory (VmHWM), after all of the above.
//  4. Writing: a large file copied into the mount until the broker holds it (the daemon reports
//     nothing pending or in flight), beside `curl -T` of the same file to the broker's upload
//     endpoint; the daemon's peak resident memory during that upload alone; and many small files
//     written through the mount until all are saved.
//
// With `--only writing`, only this: 100 MiB and the upload size, each written through the mount
// until saved beside `curl -T` of the same bytes (best of three each), with the daemon's peak
// resident memory while the mount's uploads ran.
//
// Needs root and /dev/fuse (for the mount), about 4.5 times the file size plus 3 times the upload
// size of free space in the temporary folder (8 times the upload size with --only writing), curl
// and openssl.
// Usage: daemon_benchmark [--size MiB] [--items N] [--upload MiB] [--files N] [--only writing]
#include <fcntl.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/broker/broker.h"
#include "korvane/connection.h"
#include "korvane/hash.h"
#include "korvane/linux_platform.h"
#include "bench_support.h"
#include "control.h"
#include "plugin_loader.h"
#include "waiter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvane::bench::Clock;
using korvane::bench::isFuseMount;
using korvane::bench::peakRssKiB;
using korvane::bench::run;
using korvane::bench::seconds;
using korvane::bench::writeLargeFile;
using Options = korvane::bench::Sizes;

double timed(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  return korvane::bench::timed(arguments, environment, "daemon_benchmark");
}

constexpr const char* kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* kUsage =
    "usage: daemon_benchmark [--size MiB] [--items N] [--upload MiB] [--files N] [--only writing]\n"
    "  --size MiB     the large file read through the mount (default 1024)\n"
    "  --items N      items in the tree listed by ls -lR (default 10000)\n"
    "  --upload MiB   the file written through the mount and sent with curl -T (default 400)\n"
    "  --files N      small files of 4 KiB written through the mount (default 1000)\n"
    "  --only writing 100 MiB and the upload size written until saved beside curl -T, nothing else\n";

// Starts the process's peak resident memory (VmHWM) afresh from its current size.
void resetPeakRss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string randomRequestId() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16]{};
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

constexpr int kRounds = 3;

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The broker's identifier of the item called `name` at the top of the tree; empty if none.
std::string itemIdNamed(std::uint16_t port, const std::string& name) {
  httplib::Client http("127.0.0.1", port);
  http.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  auto listing = http.Get("/list?container=root&offset=0&limit=1000");
  if (!listing || listing->status != 200) return {};
  const auto json = nlohmann::json::parse(listing->body);
  for (const auto& item : json["items"]) {
    if (item["name"] == name) return item["id"];
  }
  return {};
}

// Seconds of one verified fetch by the extension (the plug-in in this process), -1 if it failed.
double fetchAlone(korvane::ReplicatedExtension& extension, const std::string& id) {
  korvane::daemon::OneShot<std::optional<fs::path>> done;
  const auto start = Clock::now();
  (void)extension.fetchContents(korvane::ItemIdentifier{id}, std::nullopt,
                                [&](std::optional<fs::path> contents, korvane::ItemPtr, std::optional<korvane::Error>) {
                                  done.set(std::move(contents));
                                });
  const auto contents = done.wait();
  const double took = seconds(Clock::now() - start);
  if (!contents) return -1;
  fs::remove(*contents);
  return took;
}

// A read of a whole file as cat does it, in two parts: the open (for a file not on this device,
// the download and its checks) and the reads from the first byte to the end.
struct ColdRead {
  double open = -1;
  double read = -1;
};

ColdRead readThrough(const fs::path& file, std::int64_t expected) {
  const korvane::bench::TimedRead read = korvane::bench::timedRead(file, "daemon_benchmark");
  if (read.ended < 0) return {};
  if (read.bytes != expected) {
    std::fprintf(stderr, "daemon_benchmark: read %lld bytes of %lld\n", static_cast<long long>(read.bytes),
                 static_cast<long long>(expected));
    return {};
  }
  return {.open = read.opened, .read = read.ended - read.opened};
}

}  // namespace

int main(int argc, char** argv) {
  // "--only writing" is taken out before the sizes are read.
  bool writingOnly = false;
  std::vector<char*> arguments{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "writing") {
      writingOnly = true;
      ++i;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  auto options = korvane::bench::parseSizes(static_cast<int>(arguments.size()), arguments.data(), kUsage);
  if (!options) {
    std::fprintf(stderr, "daemon_benchmark: bad arguments\n%s", kUsage);
    return 2;
  }
  if (!korvane::bench::canMount("daemon_benchmark")) return 1;
  const auto runFolder = korvane::bench::runFolder("daemon-bench");
  if (!runFolder) return 1;
  const fs::path base = *runFolder;
  const fs::path seed = base / "seed";
  const fs::path local = base / "local.bin";
  const std::int64_t size = options->sizeMiB << 20;

  if (writingOnly) {
    options->items = 0;
    options->sizeMiB = 0;
  }
  std::printf("daemon_benchmark: %d items, large file %lld MiB, in %s\n", options->items,
              static_cast<long long>(options->sizeMiB), base.c_str());
  fs::create_directories(seed);
  const int folders = writingOnly ? 0 : std::max(1, options->items / 100);
  const int perFolder = folders == 0 ? 0 : std::max(0, options->items / folders - 1);
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = seed / "tree" / ("folder" + std::to_string(1000 + f));
    fs::create_directories(folder);
    for (int i = 0; i < perFolder; ++i) std::ofstream(folder / ("file" + std::to_string(1000 + i) + ".txt")) << i;
  }
  if (!writingOnly) {
    writeLargeFile(seed / "large.bin", size);
    fs::copy_file(seed / "large.bin", local);
  }

  auto broker = korvane::broker::Broker::start({.store = base / "store", .token = kToken, .seed = seed});
  if (!broker) {
    std::fprintf(stderr, "daemon_benchmark: %s\n", broker.error().c_str());
    return 1;
  }
  fs::remove_all(seed / "tree");
  fs::remove(seed / "large.bin");
  auto stopDaemon = [&](pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };

  // One user, one domain, the connection file in place.
  auto user = korvane::bench::prepareUser(base / "user", (*broker)->port(), kToken, "bench");
  if (!user) return 1;
  auto environment = user->environment;
  const korvane::LinuxPlatformPaths& paths = user->paths;
  korvane::LinuxPlatform platform(paths);
  const std::string key = user->key;
  const korvane::Domain domain{key, "bench"};
  const fs::path root = user->root;

  std::vector<char*> argvDaemon{const_cast<char*>(KORVANE_DAEMON_BINARY), nullptr};
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t daemon = 0;
  if (::posix_spawn(&daemon, KORVANE_DAEMON_BINARY, nullptr, nullptr, argvDaemon.data(), envp.data()) != 0) return 1;
  if (!korvane::bench::waitForMount(root)) {
    std::fprintf(stderr, "daemon_benchmark: the domain was not mounted\n");
    ::kill(daemon, SIGTERM);
    return 1;
  }
  const korvane::control::ControlClient control(korvane::control::socketPath(paths));
  auto settled = [&] { return control.waitForStabilization(key, std::chrono::minutes(30)).has_value(); };
  const fs::path header = base / "auth-header";
  {
    std::ofstream(header) << "Authorization: Bearer " << kToken << "\n";
    fs::permissions(header, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto curlTo = [&](const fs::path& source, const std::string& name) {
    std::string url = "http://127.0.0.1:";
    url.append(std::to_string((*broker)->port())).append("/create?parent=root&name=").append(name);
    url.append("&folder=0&requestId=").append(randomRequestId());
    const std::string headerFile = std::string("@").append(header.string());
    const auto start = Clock::now();
    const int status =
        run({"curl", "-sS", "-f", "-o", "/dev/null", "-H", headerFile, "-T", source.string(), url}, environment);
    if (status != 0) std::fprintf(stderr, "daemon_benchmark: curl -T ended with status %d\n", status);
    return status == 0 ? seconds(Clock::now() - start) : -1.0;
  };

  if (writingOnly) {
    // Each size: the same bytes (in the page cache) copied into the mount until the daemon has
    // nothing pending or in flight, and sent with curl -T, three times each in turn; the best.
    struct Row {
      std::int64_t mib;
      double written = 1e9, saved = 1e9, curl = 1e9;
    };
    std::vector<Row> rows{{100}};
    if (options->uploadMiB != 100) rows.push_back({options->uploadMiB});
    resetPeakRss(daemon);
    bool ok = true;
    for (auto& r : rows) {
      const fs::path source = base / ("upload-" + std::to_string(r.mib) + ".bin");
      writeLargeFile(source, r.mib << 20);
      (void)timed({"cat", source.string()}, environment);
      for (int i = 0; i < 3 && ok; ++i) {
        const std::string name = "upload-" + std::to_string(r.mib) + "-" + std::to_string(i) + ".bin";
        const auto start = Clock::now();
        ok = run({"cp", source.string(), (root / name).string()}, environment) == 0;
        r.written = std::min(r.written, seconds(Clock::now() - start));
        ok = ok && settled();
        r.saved = std::min(r.saved, seconds(Clock::now() - start));
        const double curl = curlTo(source, "curl-" + name);
        ok = ok && curl >= 0;
        r.curl = std::min(r.curl, curl);
      }
      fs::remove(source);
    }
    const std::int64_t uploadRss = peakRssKiB(daemon);
    if (!ok) std::fprintf(stderr, "daemon_benchmark: an upload failed or did not settle\n");
    std::printf("\n%-44s %10s %10s %10s %8s\n", "write N MiB through the mount (best of 3)", "written s", "saved s",
                "curl -T s", "saved/curl");
    for (const auto& r : rows) {
      std::printf("%-44s %10.3f %10.3f %10.3f %8.2f\n", ("write " + std::to_string(r.mib) + " MiB, until saved").c_str(),
                  r.written, r.saved, r.curl, r.saved / r.curl);
    }
    std::printf("\nuntil saved / curl -T (time): aim <= 1.10\n");
    std::printf("daemon peak resident memory (VmHWM) during the writes: %.1f MiB\n",
                static_cast<double>(uploadRss) / 1024.0);
    stopDaemon(daemon);
    broker->reset();
    std::error_code ec;
    fs::remove_all(base, ec);
    return ok ? 0 : 1;
  }

  const double lsCold = timed({"ls", "-lR", root.string()}, environment);
  const double lsWarm = timed({"ls", "-lR", root.string()}, environment);
  // Warm figures: the best of three runs each, the local file read once before to be cached too;
  // the first read through the mount downloads the file, and is not counted.
  (void)timed({"cat", (root / "large.bin").string()}, environment);
  (void)timed({"cat", local.string()}, environment);
  double catWarm = 1e9;
  double catLocal = 1e9;
  for (int i = 0; i < 3; ++i) {
    catWarm = std::min(catWarm, timed({"cat", (root / "large.bin").string()}, environment));
    catLocal = std::min(catLocal, timed({"cat", local.string()}, environment));
  }

  // The cold read beside what it is made of, in rounds: curl -o of the content and openssl dgst of
  // the same bytes (the floor of a checked download), the extension's verified fetch in this
  // process, and a read through the mount after the file was freed.
  const std::string largeId = itemIdNamed((*broker)->port(), "large.bin");
  auto plugin = korvane::daemon::Plugin::load(KORVANE_DRIVE_PROVIDER_PLUGIN);
  std::unique_ptr<korvane::ReplicatedExtension> extension;
  if (!plugin) {
    std::fprintf(stderr, "daemon_benchmark: %s\n", plugin.error().c_str());
  } else if (largeId.empty()) {
    std::fprintf(stderr, "daemon_benchmark: the broker does not list large.bin\n");
  } else if (auto made = plugin->createExtension(domain, platform); !made) {
    std::fprintf(stderr, "daemon_benchmark: %s\n", made.error().c_str());
  } else {
    extension = std::move(*made);
  }
  const std::string contentUrl =
      "http://127.0.0.1:" + std::to_string((*broker)->port()) + "/content?id=" + largeId;
  std::vector<double> curlGet, openssl, fetch, coldOpen, coldRead, coldTotal;
  for (int round = 0; round < kRounds && extension; ++round) {
    const fs::path curlOut = base / "curl.out";
    curlGet.push_back(timed({"curl", "-sS", "-f", "-H", "@" + header.string(), "-o", curlOut.string(), contentUrl},
                            environment));
    fs::remove(curlOut);
    openssl.push_back(timed({"openssl", "dgst", "-sha256", local.string()}, environment));
    fetch.push_back(fetchAlone(*extension, largeId));
    // Freed: nothing of it on this device, so that the next open downloads it again.
    auto skipped = control.keep(key, korvane::control::KeepAction::kFree, {"large.bin"});
    if (!skipped || !skipped->empty()) {
      std::fprintf(stderr, "daemon_benchmark: cannot free large.bin\n");
      break;
    }
    const ColdRead cold = readThrough(root / "large.bin", size);
    if (cold.open < 0) break;
    coldOpen.push_back(cold.open);
    coldRead.push_back(cold.read);
    coldTotal.push_back(cold.open + cold.read);
  }
  const std::int64_t rss = peakRssKiB(daemon);

  // Writing. The upload is done when the daemon has nothing pending or in flight.
  const fs::path uploadSource = base / "upload.bin";
  writeLargeFile(uploadSource, options->uploadMiB << 20);
  (void)timed({"cat", uploadSource.string()}, environment);  // in the page cache for both senders
  resetPeakRss(daemon);
  const auto uploadStart = Clock::now();
  const bool copied = run({"cp", uploadSource.string(), (root / "upload.bin").string()}, environment) == 0;
  const double uploadWritten = seconds(Clock::now() - uploadStart);
  const bool uploaded = copied && settled();
  const double upload = seconds(Clock::now() - uploadStart);
  const std::int64_t uploadRss = peakRssKiB(daemon);
  if (!uploaded) std::fprintf(stderr, "daemon_benchmark: the upload through the mount did not settle\n");

  const double curlUpload = curlTo(uploadSource, "curl-upload.bin");

  const fs::path small = root / "small";
  fs::create_directory(small);
  const std::string block(4096, 'k');
  const auto smallStart = Clock::now();
  for (int i = 0; i < options->files; ++i) {
    std::ofstream(small / ("note" + std::to_string(10000 + i) + ".txt"), std::ios::binary) << i << block.substr(8);
  }
  const double smallWritten = seconds(Clock::now() - smallStart);
  const bool smallSaved = settled();
  const double smallUpload = seconds(Clock::now() - smallStart);
  if (!smallSaved) std::fprintf(stderr, "daemon_benchmark: the small files did not settle\n");

  const double mib = static_cast<double>(options->sizeMiB);
  std::printf("\n%-44s %10s %12s\n", "reading", "seconds", "MiB/s");
  std::printf("%-44s %10.3f\n", ("ls -lR, " + std::to_string(options->items) + " items, cold").c_str(), lsCold);
  std::printf("%-44s %10.3f\n", ("ls -lR, " + std::to_string(options->items) + " items, warm").c_str(), lsWarm);
  std::printf("%-44s %10.3f %12.1f\n", "cat through the mount, warm (best of 3)", catWarm, mib / catWarm);
  std::printf("%-44s %10.3f %12.1f\n", "cat on local disk, warm (best of 3)", catLocal, mib / catLocal);
  std::printf("\nwarm read / local read (throughput):   %.2f   (aim >= 0.80)\n", catLocal / catWarm);

  const double curlS = median(curlGet);
  const double opensslS = median(openssl);
  const double floorS = std::max(curlS, opensslS);
  const double fetchS = median(fetch);
  const double openS = median(coldOpen);
  const double readS = median(coldRead);
  const double coldS = median(coldTotal);
  const std::string coldTitle = "cold read, median of " + std::to_string(coldTotal.size()) + " rounds";
  std::printf("\n%-44s %10s %12s %8s\n", coldTitle.c_str(), "seconds", "MiB/s", "ratio");
  std::printf("%-44s %10.3f %12.1f\n", "curl -o of the content", curlS, mib / curlS);
  std::printf("%-44s %10.3f %12.1f\n", "openssl dgst -sha256 of the same bytes", opensslS, mib / opensslS);
  std::printf("%-44s %10.3f %12.1f %7.2fx  (of the slower; aim <= 1.05)\n", "extension's verified fetch alone",
              fetchS, mib / fetchS, fetchS / floorS);
  std::printf("%-44s %10.3f %12.1f %7.2fx  (of the fetch; aim <= 1.10)\n", "read through the mount, freed before",
              coldS, mib / coldS, coldS / fetchS);
  std::printf("  %-42s %10.3f %12s %7.2fx  (of the fetch)\n", "open: download, checks, into the cache", openS, "",
              openS / fetchS);
  std::printf("  %-42s %10.3f %12.1f %7.2fx  (of the fetch)\n", "first byte to the end: reads", readS, mib / readS,
              readS / fetchS);
  std::printf("daemon peak resident memory (VmHWM):    %.1f MiB (aim < 64 MiB at 10,000 items)\n",
              static_cast<double>(rss) / 1024.0);

  const double up = static_cast<double>(options->uploadMiB);
  std::printf("\n%-44s %10s %12s\n", "writing", "seconds", "MiB/s");
  std::printf("%-44s %10.3f %12.1f\n", "cp into the mount, written", uploadWritten, up / uploadWritten);
  std::printf("%-44s %10.3f %12.1f\n", "cp into the mount until saved on the broker", upload, up / upload);
  std::printf("%-44s %10.3f %12.1f\n", "curl -T of the same file to /create", curlUpload, up / curlUpload);
  std::printf("%-44s %10.3f\n", (std::to_string(options->files) + " files of 4 KiB, written").c_str(), smallWritten);
  std::printf("%-44s %10.3f %12.1f\n", (std::to_string(options->files) + " files of 4 KiB, until saved").c_str(),
              smallUpload, options->files / smallUpload);
  std::printf("\nupload through the mount / curl -T (time): %.2f   (aim <= 1.30)\n", upload / curlUpload);
  std::printf("daemon peak memory during the upload:      %.1f MiB (upload %lld MiB; aim: not growing with it)\n",
              static_cast<double>(uploadRss) / 1024.0, static_cast<long long>(options->uploadMiB));

  stopDaemon(daemon);
  broker->reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
