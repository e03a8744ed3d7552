// The daemon's one wall clock: nanoseconds since the epoch, as the replica stores times.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::daemon {

inline constexpr std::int64_t kSecondNs = 1'000'000'000;

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvane::daemon
