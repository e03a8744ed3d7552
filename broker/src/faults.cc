/*
 * Keeps the configured faults behind a mutex, takes one decision from them per request, and
 * converts them to and from JSON. A decision is a copy, so the caller can sleep or write an answer
 * without holding the lock. Redirects and 429s are used up as decisions are taken, while the
 * latency, the 503 share and the content settings last until the next set(). The JSON reader
 * enforces the ranges that the arithmetic and the casts here rely on.
 */
#include "faults.h"

namespace korvane::broker {

void FaultSwitches::set(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
  // Restarting the spread makes the outcome depend only on later requests: with a share of 50 and
  // no counted faults, the first passes and the second fails.
  share_accumulator_ = 0;
}

Faults FaultSwitches::get() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

FaultDecision FaultSwitches::next_request() {
  std::lock_guard lock(mutex_);
  FaultDecision decision;
  // These three are filled in whatever answer is chosen below, so a redirected request can be
  // delayed too.
  decision.latency = faults_.latency;
  decision.drop_content_after = faults_.drop_content_after;
  decision.content_bytes_per_second = faults_.content_bytes_per_second;
  // At most one answer is chosen, redirects first. With one redirect and two 429s pending, three
  // requests use those up, and the 503 share starts counting with the fourth.
  if (faults_.redirect_next > 0) {
    --faults_.redirect_next;
    decision.answer = FaultAnswer::kRedirect;
    decision.header = faults_.redirect_location;
  } else if (faults_.next_429 > 0) {
    --faults_.next_429;
    decision.answer = FaultAnswer::kTooManyRequests;
    decision.header = faults_.retry_after;
  } else if (faults_.share_503_percent > 0) {
    // Spread evenly rather than at random, so that a test knows which requests fail.
    share_accumulator_ += faults_.share_503_percent;
    // With a share of 30 the sum runs 30, 60, 90, 120: the fourth request fails and 20 carries
    // over, so the seventh and the tenth fail next.
    if (share_accumulator_ >= 100) {
      share_accumulator_ -= 100;
      decision.answer = FaultAnswer::kUnavailable;
    }
  }
  return decision;
}

Json faults_to_json(const Faults& faults) {
  return Json{{"latencyMs", faults.latency.count()},
              {"next429", faults.next_429},
              {"retryAfter", faults.retry_after},
              {"share503", faults.share_503_percent},
              {"dropContentAfter", faults.drop_content_after},
              {"contentBytesPerSecond", faults.content_bytes_per_second},
              {"redirectNext", faults.redirect_next},
              {"redirectLocation", faults.redirect_location}};
}

std::expected<Faults, std::string> faults_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("expected a JSON object"));
  // Starts from the defaults, not from the switches in force, so the result replaces a whole
  // setting instead of amending it.
  Faults faults;
  // Named members rather than a structured binding: clang before 16 cannot capture those.
  for (const auto& member : json.items()) {
    const std::string& key = member.key();
    const Json& value = member.value();
    const auto integer = [&](std::int64_t low, std::int64_t high) -> std::expected<std::int64_t, std::string> {
      // A JSON 5.0 or "5" is refused here; only integer literals pass.
      if (!value.is_number_integer()) return std::unexpected(key + " must be an integer");
      // Past the signed range an unsigned number would wrap into it (2^64-1 read as -1).
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(key + " is out of range");
      }
      const auto number = value.get<std::int64_t>();
      if (number < low || number > high) return std::unexpected(key + " is out of range");
      return number;
    };
    const auto text = [&]() -> std::expected<std::string, std::string> {
      if (!value.is_string()) return std::unexpected(key + " must be a string");
      const auto s = value.get<std::string>();
      for (const char c : s) {
        // These strings become header values, where a line break would begin another header.
        if (c == '\r' || c == '\n' || c == '\0') return std::unexpected(key + " must be one line");
      }
      return s;
    };
    // Below the largest 32-bit int (2,147,483,647), so the casts to int lose nothing.
    constexpr std::int64_t kMany = 1'000'000'000;
    if (key == "latencyMs") {
      auto v = integer(0, 600'000);
      if (!v) return std::unexpected(v.error());
      faults.latency = std::chrono::milliseconds(*v);
    } else if (key == "next429") {
      auto v = integer(0, kMany);
      if (!v) return std::unexpected(v.error());
      faults.next_429 = static_cast<int>(*v);
    } else if (key == "retryAfter") {
      auto v = text();
      if (!v) return std::unexpected(v.error());
      faults.retry_after = *v;
    } else if (key == "share503") {
      auto v = integer(0, 100);
      if (!v) return std::unexpected(v.error());
      faults.share_503_percent = static_cast<int>(*v);
    } else if (key == "dropContentAfter") {
      // -1 leaves the content whole, while 0 cuts it before the first byte.
      auto v = integer(-1, INT64_MAX);
      if (!v) return std::unexpected(v.error());
      faults.drop_content_after = *v;
    } else if (key == "contentBytesPerSecond") {
      auto v = integer(0, INT64_MAX);
      if (!v) return std::unexpected(v.error());
      faults.content_bytes_per_second = *v;
    } else if (key == "redirectNext") {
      auto v = integer(0, kMany);
      if (!v) return std::unexpected(v.error());
      faults.redirect_next = static_cast<int>(*v);
    } else if (key == "redirectLocation") {
      auto v = text();
      if (!v) return std::unexpected(v.error());
      faults.redirect_location = *v;
    } else {
      // A misspelt switch is reported instead of being silently ignored.
      return std::unexpected("unknown fault switch " + key);
    }
  }
  return faults;
}

}  // namespace korvane::broker
