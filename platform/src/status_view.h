// What `korvane-domains status` shows of the domains the daemon serves: one text frame for people
// and one JSON object for scripts, from the daemon's DomainStatus of each domain and the time now.
// No input or output here; the tool asks the daemon and prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"

namespace korvane::statusview {

// One registered domain with what the daemon answered; nullopt status: the daemon does not serve it.
struct DomainView {
  std::string identifier;
  std::string displayName;
  std::optional<control::DomainStatus> status;
};

// "saved", "pending", "offline" (File Provider -1004), "error" (-1000 or any other code), or
// "not served".
std::string stateName(const std::optional<control::DomainStatus>& status);

// Bytes in binary units with one decimal: "0 B", "1023 B", "1.0 KiB", "1.2 GiB". Negative counts
// show as 0 B.
std::string humanBytes(std::int64_t bytes);
// "45 s", "3 min 20 s", "2 h 5 min".
std::string humanDuration(std::int64_t seconds);
// `width` cells between brackets, '#' for the part done: "[#####-----]". REQUIRES: total > 0.
std::string progressBar(std::int64_t done, std::int64_t total, int width);

// Bytes per second since the transfer began; nullopt before any byte or time has passed.
std::optional<double> bytesPerSecond(const control::Transfer& transfer, std::int64_t nowNs);
// Seconds until the transfer is done at its rate so far; nullopt without a total or a rate.
std::optional<std::int64_t> secondsLeft(const control::Transfer& transfer, std::int64_t nowNs);

// One line for a transfer in flight: direction, path, bar, bytes done of total, rate, time left.
// Without a known total: no bar, just the bytes so far.
std::string transferLine(const control::Transfer& transfer, std::int64_t nowNs);

// The whole frame, one block per domain, every line ending in a line feed. Times of conflicts and
// errors are in the local time zone.
std::string renderText(const std::vector<DomainView>& domains, std::int64_t nowNs);
// {"domains": [{identifier, displayName, state, mounted, errorCode, pending, items, cachedBytes,
// cacheLimit, pinnedBytes, pinned, transfers: [{path, upload, done, total, startedNs,
// bytesPerSecond, secondsLeft}], conflicts: [{timeNs, text}], errors: [...]}]}; for a domain not
// served, only identifier, displayName and state.
nlohmann::json renderJson(const std::vector<DomainView>& domains, std::int64_t nowNs);

}  // namespace korvane::statusview
