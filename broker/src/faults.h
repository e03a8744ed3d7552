// The fault switches of a running broker and the decision they make for each request.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "korvane/broker/broker.h"
#include "records.h"

namespace korvane::broker {

enum class FaultAnswer { kNone, kRedirect, kTooManyRequests, kUnavailable };

struct FaultDecision {
  std::chrono::milliseconds latency{0};
  FaultAnswer answer = FaultAnswer::kNone;
  std::string header;                     // Location or Retry-After value
  std::int64_t drop_content_after = -1;
  std::int64_t content_bytes_per_second = 0;
};

class FaultSwitches {
 public:
  void set(const Faults& faults);
  Faults get() const;
  // Decides the fate of one API request and counts it against the switches.
  FaultDecision next_request();

 private:
  mutable std::mutex mutex_;
  Faults faults_;
  int share_accumulator_ = 0;
};

// JSON form used by the admin path: members latencyMs, next429, retryAfter, share503,
// dropContentAfter, contentBytesPerSecond, redirectNext, redirectLocation; missing members are off.
Json faults_to_json(const Faults& faults);
std::expected<Faults, std::string> faults_from_json(const Json& json);

}  // namespace korvane::broker
