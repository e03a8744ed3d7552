// The daemon's one wall clock: nanoseconds since the epoch, as the replica stores times, and file
// times in the same unit.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace korvane::daemon {

inline constexpr std::int64_t kSecondNs = 1'000'000'000;

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file time (st_mtim, st_ctim) in the same unit.
inline std::int64_t timeNs(const struct timespec& time) { return time.tv_sec * kSecondNs + time.tv_nsec; }

}  // namespace korvane::daemon
