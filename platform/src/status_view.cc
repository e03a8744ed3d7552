/*
 * Turns the daemon's answer for each domain into one text frame or one JSON object. Both renderers
 * take their figures from the same helpers: stateName picks the state word, and bytesPerSecond
 * feeds secondsLeft. The text path goes from renderText through stateLine and transferLine down to
 * the formatters, which round and clamp for reading; renderJson passes on raw counts and uses null
 * where a figure is unknown. No state is kept between calls, and the caller supplies the current
 * time in nanoseconds, so equal input gives equal output within one time zone.
 */
#include "status_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace korvane::statusview {

namespace {

// Cells between the brackets, so each '#' stands for 5 percent.
constexpr int kBarWidth = 20;
constexpr std::int64_t kOffline = -1004;

std::string localTime(std::int64_t timeNs) {
  // Floor division, so that a time before the epoch does not round up a second.
  std::int64_t seconds = timeNs / 1'000'000'000;
  // Integer division rounds toward zero: -1 ns gives quotient 0 and remainder -1, and this step
  // makes it second -1.
  if (timeNs % 1'000'000'000 < 0) --seconds;
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::localtime_r(&clock, &parts) == nullptr) return "?";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) return "?";
  return text;
}

// Writes nothing for an empty list, so a quiet domain gets no bare heading.
void appendEvents(std::string& out, std::string_view title, const std::vector<control::Event>& events) {
  if (events.empty()) return;
  out += "  ";
  out += title;
  out += ":\n";
  for (const auto& event : events) out += "    " + localTime(event.timeNs) + "  " + event.text + "\n";
}

nlohmann::json eventsJson(const std::vector<control::Event>& events) {
  // Starts as an explicit array, so a domain without events yields [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& event : events) out.push_back({{"timeNs", event.timeNs}, {"text", event.text}});
  return out;
}

// Adds detail to the word from stateName. The dereferences below rely on that function: "pending"
// and "saved" imply a status, and "error" implies an error code as well.
std::string stateLine(const std::optional<control::DomainStatus>& status) {
  const std::string state = stateName(status);
  if (state == "pending") {
    return state + ": " + std::to_string(status->pending) + (status->pending == 1 ? " change" : " changes") +
           " not yet sent" + (status->diskFull ? "; the disk of this device is full, they wait until it has room" : "");
  }
  if (state == "error") return state + " " + std::to_string(*status->errorCode);
  if (state == "saved" && status->diskFull) return state + "; the disk of this device is full";
  return state;
}

}  // namespace

std::string stateName(const std::optional<control::DomainStatus>& status) {
  if (!status) return "not served";
  // An error code wins over unsent changes: a domain with code -1004 and 3 pending changes reads
  // "offline", and the count of 3 appears only in the JSON.
  if (status->errorCode) return *status->errorCode == kOffline ? "offline" : "error";
  return status->pending > 0 ? "pending" : "saved";
}

std::string humanBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  // Index into kUnits; value is already in KiB here, hence 0. The loop tests the value as rounded
  // for printing: 1048575 bytes are 1023.999 KiB, which would print as 1024.0, so they become "1.0
  // MiB". The bound on unit keeps the index inside the table.
  std::size_t unit = 0;
  // Move up while the value would print as 1024.0 or more.
  while (std::round(value * 10) >= 1024 * 10 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string humanDuration(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  // Seconds are dropped from one hour up: 7530 gives 7530 / 3600 = 2 h, and the remaining 330 / 60
  // = 5 min.
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string progressBar(std::int64_t done, std::int64_t total, int width) {
  const long double ratio = std::clamp(static_cast<long double>(done) / static_cast<long double>(total), 0.0L, 1.0L);
  // The cast cuts off the fraction, so a nearly finished transfer does not look complete: 999 of
  // 1000 at width 20 is 19.98, which fills 19 cells.
  const int filled = static_cast<int>(ratio * width);
  // Two extra characters hold the brackets, which overwrite the first and last dash.
  std::string bar(static_cast<std::size_t>(width) + 2, '-');
  bar.front() = '[';
  bar.back() = ']';
  std::fill_n(bar.begin() + 1, filled, '#');
  return bar;
}

// An average over the whole transfer, not the current speed: 5,000,000 bytes after 2 s give
// 2,500,000. A start time at or after nowNs gives no rate, which also keeps the division away from
// zero.
std::optional<double> bytesPerSecond(const control::Transfer& transfer, std::int64_t nowNs) {
  // Computed in floating point: the difference of two far-apart times must not overflow.
  const double elapsed = (static_cast<double>(nowNs) - static_cast<double>(transfer.startedNs)) / 1e9;
  if (transfer.done <= 0 || elapsed <= 0) return std::nullopt;
  return static_cast<double>(transfer.done) / elapsed;
}

std::optional<std::int64_t> secondsLeft(const control::Transfer& transfer, std::int64_t nowNs) {
  if (transfer.total <= 0) return std::nullopt;
  // Tested before the rate, so a finished transfer gives 0 even when no rate can be computed.
  if (transfer.done >= transfer.total) return 0;
  const auto rate = bytesPerSecond(transfer, nowNs);
  if (!rate) return std::nullopt;
  // Rounded up, so the result is at least 1 while bytes remain. With 250 of 1000 bytes done in 10
  // s the rate is 25, and 750 / 25 leaves 30 s. The cap below is applied before the cast, because
  // converting a double beyond the integer's range is undefined.
  const double left = std::ceil(static_cast<double>(transfer.total - transfer.done) / *rate);
  // A rate that slow says nothing useful; a year stands for "a long time".
  return static_cast<std::int64_t>(std::min(left, 365.0 * 24 * 3600));
}

std::string transferLine(const control::Transfer& transfer, std::int64_t nowNs) {
  std::string line = transfer.upload ? "↑ " : "↓ ";
  line += transfer.path.empty() ? "(root folder)" : transfer.path;
  // progressBar divides by the total, so it is called only in this branch. The ratio is clamped
  // for the bar and the percentage, while the byte counts are shown as reported.
  if (transfer.total > 0) {
    const long double ratio =
        std::clamp(static_cast<long double>(transfer.done) / static_cast<long double>(transfer.total), 0.0L, 1.0L);
    line += "  " + progressBar(transfer.done, transfer.total, kBarWidth) + " " +
            std::to_string(static_cast<int>(ratio * 100)) + "%  " + humanBytes(transfer.done) + " of " +
            humanBytes(transfer.total);
  } else {
    line += "  " + humanBytes(transfer.done) + " so far";
  }
  if (const auto rate = bytesPerSecond(transfer, nowNs)) {
    // 9e18 lies just below the largest 64-bit integer (about 9.22e18), so the cast stays in range
    // however high the rate is.
    line += "  " + humanBytes(static_cast<std::int64_t>(std::min(*rate, 9e18))) + "/s";
  }
  // secondsLeft gives 0 for a finished transfer; the second test keeps "0 s left" off the line.
  if (const auto left = secondsLeft(transfer, nowNs); left && transfer.done < transfer.total) {
    line += "  " + humanDuration(*left) + " left";
  }
  return line;
}

std::string renderText(const std::vector<DomainView>& domains, std::int64_t nowNs) {
  if (domains.empty()) return "no domain is registered\n";
  std::string out;
  for (const auto& domain : domains) {
    out += domain.displayName + " (" + domain.identifier + "): " + stateLine(domain.status) + "\n";
    // Without a status there is nothing below the state line to show.
    if (!domain.status) continue;
    const auto& status = *domain.status;
    out += "  kept on this device: " + humanBytes(status.cachedBytes) +
           (status.cacheLimit > 0 ? " of " + humanBytes(status.cacheLimit) : std::string(", no limit")) + "\n";
    // A limit of zero or less means no limit, so pinned files cannot exceed it.
    if (status.cacheLimit > 0 && status.pinnedBytes > status.cacheLimit) {
      out += "  pinned files exceed the cache limit (" + humanBytes(status.pinnedBytes) + " pinned)\n";
    }
    if (!status.pinned.empty()) {
      out += "  pinned (" + humanBytes(status.pinnedBytes) + "):\n";
      for (const auto& path : status.pinned) out += "    " + (path.empty() ? std::string("(root folder)") : path) + "\n";
    }
    if (!status.transfers.empty()) {
      out += "  transfers:\n";
      for (const auto& transfer : status.transfers) out += "    " + transferLine(transfer, nowNs) + "\n";
    }
    appendEvents(out, "last conflicts", status.conflicts);
    appendEvents(out, "last errors", status.errors);
  }
  return out;
}

nlohmann::json renderJson(const std::vector<DomainView>& domains, std::int64_t nowNs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& domain : domains) {
    // A braced list of pairs that each begin with a string becomes a JSON object in
    // nlohmann::json, not an array.
    nlohmann::json entry = {
        {"identifier", domain.identifier}, {"displayName", domain.displayName}, {"state", stateName(domain.status)}};
    if (domain.status) {
      const auto& status = *domain.status;
      nlohmann::json transfers = nlohmann::json::array();
      for (const auto& transfer : status.transfers) {
        const auto rate = bytesPerSecond(transfer, nowNs);
        const auto left = secondsLeft(transfer, nowNs);
        // Each transfer has the same keys, with null for an unknown rate or time left. The rate is
        // rounded to the nearest integer here, whereas transferLine cuts the fraction off.
        transfers.push_back({{"path", transfer.path},
                             {"upload", transfer.upload},
                             {"done", transfer.done},
                             {"total", transfer.total},
                             {"startedNs", transfer.startedNs},
                             {"bytesPerSecond", rate ? nlohmann::json(std::llround(std::min(*rate, 9e18))) : nlohmann::json(nullptr)},
                             {"secondsLeft", left ? nlohmann::json(*left) : nlohmann::json(nullptr)}});
      }
      entry["mounted"] = status.mounted;
      entry["errorCode"] = status.errorCode ? nlohmann::json(*status.errorCode) : nlohmann::json(nullptr);
      entry["pending"] = status.pending;
      entry["items"] = status.items;
      entry["cachedBytes"] = status.cachedBytes;
      entry["cacheLimit"] = status.cacheLimit;
      entry["pinnedBytes"] = status.pinnedBytes;
      entry["durableNs"] = status.durableNs;
      entry["diskFull"] = status.diskFull;
      entry["pinned"] = status.pinned;
      entry["transfers"] = std::move(transfers);
      entry["conflicts"] = eventsJson(status.conflicts);
      entry["errors"] = eventsJson(status.errors);
    }
    list.push_back(std::move(entry));
  }
  return {{"domains", std::move(list)}};
}

}  // namespace korvane::statusview
