// Wall time of one `KorvaneDriveHost status` run against a loopback broker, next to one `curl -s`
// fetching /health from the same broker: both are a process start plus loopback HTTP, so the
// ratio of the medians shows what the tool adds on top. Target: at most 2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/host_testing/broker_stand_in.h"
#include "korvane/testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value. For 40
// values it averages those at indexes 19 and 20 after sorting.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string findCurl() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  // After the last colon find returns npos, which min clamps to the list's length, so start then
  // passes the end and the loop stops. For "/a:/b" the entries begin at 0 and 3, and start becomes
  // 6, beyond the length 5.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string candidate = list.substr(start, end - start) + "/curl";
    if (std::filesystem::exists(candidate)) return candidate;
    start = end + 1;
  }
  // An empty result means not found; main turns it into exit status 1.
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  if (argc > 1) {
    const std::string_view argument = argv[1];
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    const bool help = argument == "--help" || argument == "-h";
    // Rejects text without digits, trailing characters as in 40x, and extra arguments. A number
    // too large for long is clamped by strtol and fails the range test. The lower bound of 1
    // guarantees median a value, and the upper one makes the cast to int lossless.
    if (help || argc > 2 || end == argv[1] || *end != '\0' || value < 1 || value > 100000) {
      std::fprintf(help ? stdout : stderr,
                   "Usage: host_status_bench [rounds, default 40]\n"
                   "\n"
                   "Times `KorvaneDriveHost status` against a loopback broker beside `curl -s` of the\n"
                   "broker's /health, and prints the medians and their ratio. Needs curl on the PATH.\n");
      return help ? 0 : 2;
    }
    rounds = static_cast<int>(value);
  }
  const std::string curl = findCurl();
  if (curl.empty()) {
    std::fprintf(stderr, "host_status_bench: curl not found\n");
    return 1;
  }
  korvane::testing::ScratchFolder scratch;
  const auto environment = korvane::testing::isolatedEnvironment(scratch.path());
  korvane::testing::BrokerStandIn broker;
  korvane::testing::TestAccount account;
  const korvane::testing::ProcessOptions withRecord{environment, account.connectionJSON(broker.port()), true};
  auto configured = korvane::testing::runProcess({KORVANE_DRIVE_HOST, "configure", "-"}, withRecord);
  if (configured.status != 0) {
    std::fprintf(stderr, "host_status_bench: configure failed: %s", configured.err.c_str());
    return 1;
  }

  const std::vector<std::string> status{KORVANE_DRIVE_HOST, "status", account.key()};
  const std::vector<std::string> health{curl, "-s", std::string("http://127.0.0.1:").append(std::to_string(broker.port())) + "/health"};
  const korvane::testing::ProcessOptions plain{environment, "", true};
  // The clock covers the whole runProcess call and stops before the output is checked. A failed
  // run ends the program, so its time never enters the medians.
  auto timed = [&](const std::vector<std::string>& arguments, std::string_view wantPrefix) {
    const auto started = Clock::now();
    auto run = korvane::testing::runProcess(arguments, plain);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The exit status alone is not enough: curl -s also exits with 0 on an HTTP error status. The
    // prefix catches an empty answer or a body that is not a JSON object.
    if (run.status != 0 || !run.out.starts_with(wantPrefix)) {
      std::fprintf(stderr, "host_status_bench: %s failed (%d): %s%s\n", arguments[0].c_str(), run.status,
                   run.out.c_str(), run.err.c_str());
      std::exit(1);
    }
    return ms;
  };

  // The times are dropped, but a command that does not work already stops the program here.
  for (int i = 0; i < 3; ++i) {  // warm the page cache and the broker
    timed(status, "{");
    timed(health, "{");
  }
  std::vector<double> hostTimes;
  std::vector<double> curlTimes;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so both see the same machine load
    hostTimes.push_back(timed(status, "{"));
    curlTimes.push_back(timed(health, "{"));
  }
  // A median keeps one stalled run from shifting the ratio, as it would shift a mean.
  const double host = median(hostTimes);
  const double reference = median(curlTimes);
  std::printf("rounds: %d\n", rounds);
  std::printf("KorvaneDriveHost status: median %.2f ms (min %.2f, max %.2f)\n", host,
              *std::ranges::min_element(hostTimes), *std::ranges::max_element(hostTimes));
  std::printf("curl -s /health:         median %.2f ms (min %.2f, max %.2f)\n", reference,
              *std::ranges::min_element(curlTimes), *std::ranges::max_element(curlTimes));
  // With medians of 6 ms and 4 ms this prints 1.50. The target is only printed: a higher ratio
  // still exits with 0.
  std::printf("ratio of medians: %.2f (target: at most 2)\n", host / reference);
  return 0;
}
