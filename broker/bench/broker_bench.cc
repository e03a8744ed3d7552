// Prints, in one run: a 1 GiB content download by `curl -o` from the broker against reading the
// same file from disk, the time to serve the 100 pages of a 10,000-item folder, and how fast
// /health is answered while 100 connections trickle their request heads in one byte a second.
// Needs curl on the PATH and about 3 GiB of free space in the temporary folder
// (`--slow-clients` runs only the last part, which needs neither).
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/broker/broker.h"

// POSIX leaves this declaration to the program. run() passes it on so that curl starts with the
// benchmark's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// 2^30 = 1,073,741,824 bytes. It must stay a multiple of the 1 MiB block in write_big_file, which
// writes whole blocks only, because main compares the downloaded size with exactly this value.
constexpr std::size_t kBig = std::size_t{1} << 30;
constexpr int kItems = 10000;
const std::string kToken(64, 'b');

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns false when opening, any write or the close fails. A partial file stays behind for the
// caller, which deletes the whole temporary folder.
bool write_big_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
  bool ok = true;
  // 1 GiB in blocks of 1 MiB makes 1024 passes; a short write counts as a failure and ends the
  // loop.
  for (std::size_t written = 0; ok && written < kBig; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);  // no two blocks alike
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write, and an error reported only at close still counts.
  return ::close(fd) == 0 && ok;
}

// CPU time (user and system) of this process, that is of the broker's threads.
double cpu_seconds() {
  // RUSAGE_SELF covers all threads of this process but not its children, so curl's own CPU time
  // stays out of the figure.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// The byte count comes back through `total`. A file that cannot be opened gives 0, and a read
// error ends the loop just as the end of the file does, so callers compute the rate from `total`
// and not from the expected size.
double read_file_seconds(const std::filesystem::path& path, std::size_t& total) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  total = 0;
  for (ssize_t n = 0; fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return seconds_since(start);
}

// Runs a program found on the PATH and waits for it. The arguments are taken by value because argv
// needs writable pointers into strings that live until the child has been started. No shell is
// involved, so the '?' and '&' of a URL need no quoting.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status has a meaning only after a normal exit; a child killed by a signal gives -1,
  // the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When socket() has failed, connect is skipped and the -1 in fd is returned below. On success
  // the caller owns the descriptor.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 100 connections send a request head one byte a second while another client asks /health on a
// new connection every 100 ms; prints the answer times and how many slow connections the broker
// cut off at its head deadline.
bool measure_slow_clients(korvane::broker::Broker& broker) {
  constexpr int kSlow = 100;
  constexpr int kProbes = 30;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_to(broker.port());
    if (fd < 0) {
      std::fprintf(stderr, "cannot open slow connection %d\n", i);
      for (const int open : slow) ::close(open);
      return false;
    }
    slow.push_back(fd);
  }
  // Taken after the last connection is open, so a wait counted from here covers the deadline of
  // every slow connection.
  const auto opened = Clock::now();
  std::atomic<bool> done{false};
  // The thread uses locals of this function by reference: it must be joined before they go away,
  // and `slow` must not change while it runs.
  std::thread drip([&] {
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    // The head is 47 bytes long, so for the first 47 rounds its bytes go out one by one, and after
    // that 'a' extends the X-Slow value. The blank line that would complete the head is never
    // sent.
    for (std::size_t sent = 0; !done; ++sent) {
      for (const int fd : slow) {
        const char byte = sent < head.size() ? head[sent] : 'a';
        // MSG_NOSIGNAL turns a send on a connection the broker has closed into an error instead of
        // a fatal SIGPIPE, and MSG_DONTWAIT keeps one full socket from delaying the others. The
        // result is ignored because closed connections are counted later with poll.
        [[maybe_unused]] const auto n = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      // Ten short sleeps instead of one long one let the thread notice `done` within about 100 ms.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> milliseconds;
  int failed = 0;
  for (int i = 0; i < kProbes; ++i) {
    // A new client for each probe means that the measured time includes opening a connection,
    // which is where a broker kept busy by slow clients would show it.
    httplib::Client client("127.0.0.1", broker.port());
    client.set_default_headers({{"Authorization", "Bearer " + kToken}});
    const auto start = Clock::now();
    const auto answer = client.Get("/health");
    const double elapsed = seconds_since(start) * 1e3;
    if (!answer || answer->status != 200) {
      ++failed;
    } else {
      milliseconds.push_back(elapsed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The pauses alone make 30 x 100 ms = 3 s. Should probing take longer than seven seconds, the
  // wait below is negative and returns at once.
  const double probing = seconds_since(opened);
  // Wait past the head deadline, then count the slow connections the broker has closed.
  std::this_thread::sleep_for(std::chrono::seconds(7) - (Clock::now() - opened));
  int cut_off = 0;
  for (const int fd : slow) {
    // A connection closed by the peer reports end of file, a hang-up or an error at once. The zero
    // timeout makes poll return 0 for one that is still open and silent.
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 0) > 0) ++cut_off;
  }
  // The thread has to end before the descriptors are closed, or it could send on a number that has
  // been closed or reused.
  done = true;
  drip.join();
  for (const int fd : slow) ::close(fd);
  std::sort(milliseconds.begin(), milliseconds.end());
  if (milliseconds.empty()) {
    std::printf("/health with %d slow connections open: no answer in %d tries\n", kSlow, kProbes);
    return false;
  }
  // The sorted times are picked by index: with all 30 answers the median is element 15, the 90th
  // percentile element 27 and the slowest element 29. The check for an empty vector above keeps
  // these indexes in range.
  std::printf("/health on a new connection while %d connections send their heads at 1 byte/s\n"
              "  (%d tries over %.1f s): median %.2f ms, 90th percentile %.2f ms, slowest %.2f ms,"
              " %d failed\n",
              kSlow, kProbes, probing, milliseconds[milliseconds.size() / 2],
              milliseconds[milliseconds.size() * 9 / 10], milliseconds.back(), failed);
  std::printf("  slow connections closed by the head deadline after 7 s: %d of %d\n", cut_off, kSlow);
  return failed == 0;
}

}  // namespace

// Exits with 0 on success or requested help, 1 when a measurement or its preparation fails, and 2
// for wrong arguments.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--slow-clients") {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "broker-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    int exit_code = 1;
    // The broker lives only as long as this if statement, so it has stopped before its store
    // folder is deleted below.
    if (auto broker = korvane::broker::Broker::start({.store = dir / "store", .token = kToken})) {
      exit_code = measure_slow_clients(**broker) ? 0 : 1;
    } else {
      std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
    }
    std::filesystem::remove_all(dir);
    return exit_code;
  }
  if (argc > 1) {
    const std::string_view argument = argv[1];
    const bool help = argument == "--help" || argument == "-h";
    std::fprintf(help ? stdout : stderr,
                 "Usage: broker_bench [--slow-clients]\n"
                 "\n"
                 "Prints a 1 GiB content download by curl -o from the broker beside reading the same\n"
                 "file from disk, the time to serve the pages of a 10,000-item folder, and /health's\n"
                 "answer time while 100 connections trickle their request heads in. Needs curl on\n"
                 "the PATH and about 3 GiB free in the temporary folder. --slow-clients measures\n"
                 "only the last.\n");
    return help ? 0 : 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "broker-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const auto seed = dir / "seed";
  std::filesystem::create_directories(seed / "many");
  // The block that follows ends the broker and the client before the temporary folder is removed.
  // Failures after the broker has started only set this code, so the later measurements still run.
  int exit_code = 0;
  {
    std::printf("preparing: 1 GiB file and a folder of %d items\n", kItems);
    if (!write_big_file(seed / "big.bin")) {
      std::fprintf(stderr, "cannot write the 1 GiB file\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    for (int i = 0; i < kItems; ++i) {
      // The unnamed stream creates an empty file and closes it at once. Names run from item-100000
      // to item-109999, all of one length, so their text order is also their numeric order.
      std::ofstream(seed / "many" / (std::string("item-").append(std::to_string(100000 + i))));
    }
    auto seed_start = Clock::now();
    auto broker = korvane::broker::Broker::start(
        {.store = dir / "store", .token = kToken, .seed = seed});
    if (!broker) {
      std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::printf("seeded the store in %.2f s\n", seconds_since(seed_start));
    std::filesystem::remove_all(seed);

    httplib::Client client("127.0.0.1", (*broker)->port());
    client.set_default_headers({{"Authorization", "Bearer " + kToken}});
    client.set_keep_alive(true);
    const auto root = nlohmann::json::parse(client.Get("/list?container=root")->body)["items"];
    // Items are looked up by name because requests need the ids the broker gave them. The hash is
    // the name of the content file read directly from the store further down.
    std::string big_id, big_sha, many_id;
    for (const auto& item : root) {
      if (item["name"] == "big.bin") {
        big_id = item["id"];
        big_sha = item["sha256"];
      }
      if (item["name"] == "many") many_id = item["id"];
    }

    // Download with curl into a file; the token travels in a header file, not on the command line.
    const auto header = dir / "header";
    {
      // Mode 0600 keeps the token readable by the owner only; curl reads the header from this file
      // through its "@" form.
      const int fd = ::open(header.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string line = "Authorization: Bearer " + kToken + "\n";
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) exit_code = 1;
      if (fd >= 0) ::close(fd);
    }
    const auto target = dir / "downloaded.bin";
    const auto url = (*broker)->url() + "/content?id=" + big_id;
    // One warm-up run so that both measurements read the content from the page cache.
    run({"curl", "-sf", "-H", "@" + header.string(), "-o", target.string(), url});
    // Removed so that the timed run creates its output file anew, as the warm-up run did.
    std::filesystem::remove(target);
    const double cpu_before = cpu_seconds();
    const auto curl_start = Clock::now();
    const int curl_status = run({"curl", "-sf", "-H", "@" + header.string(), "-o", target.string(), url});
    const double curl_seconds = seconds_since(curl_start);
    const double broker_cpu = cpu_seconds() - cpu_before;
    std::error_code ec;
    // With an error code, a missing file gives the largest uintmax_t value instead of an
    // exception. That differs from kBig, so it ends in the failure branch.
    const auto downloaded = std::filesystem::file_size(target, ec);
    if (curl_status != 0 || downloaded != kBig) {
      std::fprintf(stderr, "curl failed (status %d, %ju bytes)\n", curl_status, static_cast<std::uintmax_t>(downloaded));
      exit_code = 1;
    }
    const auto null_start = Clock::now();
    run({"curl", "-sf", "-H", "@" + header.string(), "-o", "/dev/null", url});
    const double null_seconds = seconds_since(null_start);
    std::size_t read_bytes = 0;
    const double disk_seconds = read_file_seconds(dir / "store" / "content" / big_sha, read_bytes);
    // Rates use 10^9 bytes per GB, so 1 GiB in exactly one second prints as 1.07 GB/s.
    std::printf("1 GiB content: curl -o from the broker %.2f GB/s (%.3f s), read from disk %.2f GB/s (%.3f s)\n",
                static_cast<double>(kBig) / curl_seconds / 1e9, curl_seconds,
                static_cast<double>(read_bytes) / disk_seconds / 1e9, disk_seconds);
    std::printf("  (curl -o /dev/null, without writing the file: %.2f GB/s)\n",
                static_cast<double>(kBig) / null_seconds / 1e9);
    std::printf("  broker CPU time for the 1 GiB download: %.3f s (%.1f GB/s of broker CPU)\n",
                broker_cpu, static_cast<double>(kBig) / broker_cpu / 1e9);

    // The 100 pages of the 10,000-item folder, one request each on one connection.
    const auto list_start = Clock::now();
    std::size_t listed = 0;
    int pages = 0;
    // The loop follows nextOffset until an answer comes without it. The break on the last page
    // skips the loop's own increment, so that page is counted by hand: 99 + 1 = 100 pages for
    // 10,000 items.
    for (std::int64_t offset = 0;; ++pages) {
      auto page = client.Get("/list?container=" + many_id + "&offset=" + std::to_string(offset) + "&limit=100");
      if (!page || page->status != 200) {
        std::fprintf(stderr, "listing failed at offset %jd\n", static_cast<std::intmax_t>(offset));
        exit_code = 1;
        break;
      }
      const auto json = nlohmann::json::parse(page->body);
      listed += json["items"].size();
      if (!json.contains("nextOffset")) {
        ++pages;
        break;
      }
      offset = json["nextOffset"];
    }
    const double list_seconds = seconds_since(list_start);
    std::printf("10,000-item folder: %d pages, %zu items in %.1f ms (%.2f ms per page)\n", pages,
                listed, list_seconds * 1e3, list_seconds * 1e3 / pages);
    if (!measure_slow_clients(**broker)) exit_code = 1;
  }
  std::filesystem::remove_all(dir);
  return exit_code;
}
