// Prints, side by side, the core's streaming figures against the standard tools on this machine:
//   driveFileHash of a large file        vs  openssl dgst -sha256 of the same file
//   DriveAPI::download from loopback     vs  curl -o of the same URL
// and the peak resident memory of downloads of two sizes (it must not grow with the size).
//
// Usage: core_benchmark [size in MiB, default 1024]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/drive_api.h"
#include "korvane/hash.h"
#include "test_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::testing::TempFolder;
using korvane::testing::TestBroker;

// Timed with a steady clock, so a change of the system time during `work` cannot distort the
// result.
double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `runs`: the least disturbed measurement of the same work.
double best(int runs, const std::function<void()>& work) {
  // Starts above any realistic duration, so the first run replaces it; with `runs` at 0 this
  // placeholder itself would be returned.
  double result = 1e30;
  for (int i = 0; i < runs; ++i) result = std::min(result, seconds(work));
  return result;
}

// Runs the command through the shell and waits for it. A non-zero status ends the whole process
// with 1, so the time of a failed tool is not reported as a figure.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void writeRandomFile(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The fixed seed gives the same bytes on every run, so figures and digests for one size stay
  // comparable.
  std::mt19937_64 engine(42);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const auto r = engine();
      std::memcpy(block.data() + i, &r, 8);
    }
    // The last block is cut to what remains: for 1.5 MiB the second write is 512 KiB. Sizes from
    // main are whole MiB, so there every write is a full block.
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

// Serves `file` at /content, streamed from disk in 1 MiB reads.
void serveFile(httplib::Server& server, const std::filesystem::path& file, std::size_t size) {
  server.Get("/content", [file, size](const httplib::Request&, httplib::Response& response) {
    // The provider is stored as a std::function, which must be copyable, and an ifstream is not.
    // The shared pointer solves that and keeps the stream open until the response is done with it.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    response.set_content_provider(size, "application/octet-stream",
                                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    // One buffer per server thread: responses on different threads
                                    // cannot overwrite each other's data, and later chunks reuse
                                    // the allocation.
                                    static thread_local std::vector<char> buffer(1 << 20);
                                    // The server calls the provider repeatedly with a growing
                                    // offset, so each call positions the stream itself.
                                    stream->seekg(static_cast<std::streamoff>(offset));
                                    const auto n = std::min(length, buffer.size());
                                    stream->read(buffer.data(), static_cast<std::streamsize>(n));
                                    return sink.write(buffer.data(), static_cast<std::size_t>(stream->gcount()));
                                  });
  });
}

// Takes the number after the six characters of the label: "VmHWM:   20480 kB" gives 20480, as
// strtol skips the blanks and stops at the unit. Gives -1 when no such line exists.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Writing 5 makes Linux lower the recorded peak to the current resident size. Without it, an
// earlier, higher peak would hide that of the next download. The temporary stream is flushed and
// closed at the end of the statement.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

constexpr const char* kUsage =
    "Usage: core_benchmark [size in MiB]\n"
    "\n"
    "Hashes a file of that size (default 1024 MiB) with driveFileHash and with openssl, downloads it\n"
    "over loopback with DriveAPI::download and with curl, and prints the figures side by side with\n"
    "the peak resident memory of two downloads. Needs openssl and curl on the PATH.\n";

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[1], &end, 10);
    // The first test catches an empty argument before front() is called on it. The cap of 2^20 MiB
    // (1 TiB) also rejects overflowed input and keeps the shift to bytes within 64 bits. The minus
    // sign needs its own test because strtoull accepts it and wraps: "-18446744073709551615" would
    // come out as 1.
    if (end == argv[1] || *end != '\0' || value == 0 || value > (1ull << 20) || argument.front() == '-') {
      std::fprintf(stderr, "core_benchmark: \"%s\" is not a size in MiB\n%s", argv[1], kUsage);
      return 2;
    }
    mib = static_cast<std::size_t>(value);
  }
  const std::size_t bytes = mib << 20;
  TempFolder folder;
  const auto file = folder.path() / "content.bin";
  std::printf("preparing a %zu MiB file in %s\n", mib, folder.path().c_str());
  writeRandomFile(file, bytes);

  // Hashing.
  run("openssl dgst -sha256 " + file.string() + " > /dev/null");  // warm the page cache
  const double openssl = best(3, [&] { run("openssl dgst -sha256 " + file.string() + " > /dev/null"); });
  std::string digest;
  // value() throws on an error, so a failed hash ends the benchmark. The digest is kept to check
  // the downloaded bytes later.
  const double ours = best(3, [&] { digest = korvane::driveFileHash(file).value(); });
  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf("\n%-34s %10s %10s\n", "hash", "seconds", "GiB/s");
  std::printf("%-34s %10.3f %10.2f\n", "openssl dgst -sha256", openssl, gib / openssl);
  std::printf("%-34s %10.3f %10.2f\n", "driveFileHash", ours, gib / ours);
  // Both sides handle the same bytes, so the throughput ratio is the inverse ratio of the times:
  // openssl at 2.0 s against 2.5 s here gives 0.800.
  std::printf("%-34s %10.3f   (aim >= 0.95)\n", "throughput ratio (ours/openssl)", openssl / ours);

  // Downloading.
  TempFolder root;
  korvane::MemoryPlatform platform(root.path());
  TestBroker broker;
  broker.server().set_keep_alive_max_count(100);
  serveFile(broker.server(), file, bytes);
  // Must come before the first download, because DriveAPI reads the connection settings through
  // `platform` on every request.
  broker.writeConnection(platform);
  const korvane::DriveAPI api(std::string(korvane::testing::kAccountKey), platform);
  const std::string url = std::string("http://127.0.0.1:").append(std::to_string(broker.port())) + "/content?id=x";
  const auto curl_out = folder.path() / "curl.out";
  // The single quotes keep the shell from splitting the header at its spaces and from treating the
  // question mark in the URL as a wildcard.
  const std::string curl = "curl -s -o " + curl_out.string() + " -H 'Authorization: Bearer " +
                           std::string(korvane::testing::kToken) + "' '" + url + "'";
  ::setenv("TMPDIR", folder.path().c_str(), 1);

  // Removing the output is part of the timed work here and in the DriveAPI run below, so both
  // carry that cost.
  const double curl_seconds = best(3, [&] {
    run(curl);
    std::filesystem::remove(curl_out);
  });
  std::string downloaded_hash;
  const double download_seconds = best(3, [&] {
    // The caller owns the downloaded file; without the removal each run would leave another
    // full-size copy on disk.
    auto download = api.download("x").value();
    downloaded_hash = download.sha256;
    std::filesystem::remove(download.file);
  });
  std::printf("\n%-34s %10s %10s\n", "download over loopback", "seconds", "GiB/s");
  std::printf("%-34s %10.3f %10.2f\n", "curl -o", curl_seconds, gib / curl_seconds);
  std::printf("%-34s %10.3f %10.2f\n", "DriveAPI::download (+ SHA-256)", download_seconds, gib / download_seconds);
  std::printf("%-34s %10.3f   (aim >= 0.9)\n", "throughput ratio (ours/curl)", curl_seconds / download_seconds);
  if (downloaded_hash != digest) {
    std::fprintf(stderr, "hash mismatch: %s vs %s\n", downloaded_hash.c_str(), digest.c_str());
    return 1;
  }

  // Peak resident memory of the process across a small and the full download.
  std::printf("\n%-34s %10s\n", "peak resident memory", "MiB");
  for (std::size_t size : {bytes / 8, bytes}) {
    broker.server().Get("/content", [](const httplib::Request&, httplib::Response&) {});
    serveFile(broker.server(), file, size);
    resetPeakResident();
    // Read right after the reset, this is the baseline for the peak printed below. The HTTP server
    // lives in the same process, so both figures include its memory.
    const long before = peakResidentKiB();
    auto download = api.download("x").value();
    std::filesystem::remove(download.file);
    std::printf("download of %5zu MiB %13s %10.1f  (before: %.1f)\n", size >> 20, "", static_cast<double>(peakResidentKiB()) / 1024.0,
                static_cast<double>(before) / 1024.0);
  }
  // The aims printed beside the ratios do not affect the exit status: a slow run still ends with
  // 0.
  return 0;
}
