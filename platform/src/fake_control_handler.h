// Test support: a control handler that answers with what the test set and records each call.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"

namespace korvane::control {

// Answers with whatever the test set and records what it was asked.
class FakeHandler final : public ControlHandler {
 public:
  Status signalEnumerator(std::string_view domain, const ItemIdentifier& container) override {
    record("signalEnumerator " + std::string(domain) + " " + container.value);
    return answer("signalEnumerator");
  }
  Status signalErrorResolved(std::string_view domain, const Error& error) override {
    record("signalErrorResolved " + std::string(domain) + " " + error.describe());
    return answer("signalErrorResolved");
  }
  Status waitForStabilization(std::string_view domain, std::chrono::milliseconds timeout) override {
    record("waitForStabilization " + std::string(domain) + " " + std::to_string(timeout.count()));
    return answer("waitForStabilization");
  }
  Result<std::optional<std::filesystem::path>> userVisibleURL(std::string_view domain,
                                                              const ItemIdentifier& item) override {
    record("userVisibleURL " + std::string(domain) + " " + item.value);
    if (auto failure = failureOf("userVisibleURL")) return fail(*failure);
    {
      std::lock_guard lock(mutex_);
      if (notYetServedLocations_ > 0) {
        --notYetServedLocations_;
        return fail(Error::fileProvider(fp::kNoSuchItem));
      }
    }
    return location_;
  }
  Result<std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>> pendingItems(std::string_view domain,
                                                                                        std::int64_t offset,
                                                                                        std::int64_t limit) override {
    record("pendingItems " + std::string(domain) + " " + std::to_string(offset) + " " + std::to_string(limit));
    if (auto failure = failureOf("pendingItems")) return fail(*failure);
    const auto size = static_cast<std::int64_t>(pending_.size());
    const auto begin = std::min(offset, size);
    const auto end = std::min(begin + limit, size);
    std::vector<PendingItem> page(pending_.begin() + begin, pending_.begin() + end);
    return std::pair(std::move(page), end < size ? std::optional(end) : std::nullopt);
  }
  Result<DomainStatus> domainStatus(std::string_view domain) override {
    record("domainStatus " + std::string(domain));
    if (auto failure = failureOf("domainStatus")) return fail(*failure);
    return status_;
  }
  // Recorded as `keep <domain> <action> ["path",...]`.
  Result<std::vector<std::string>> keep(std::string_view domain, KeepAction action,
                                        const std::vector<std::string>& paths) override {
    const char* name = action == KeepAction::kPin ? "pin" : action == KeepAction::kUnpin ? "unpin" : "free";
    record("keep " + std::string(domain) + " " + name + " " + nlohmann::json(paths).dump());
    if (auto failure = failureOf("keep")) return fail(*failure);
    return skipped_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Set while no call is in flight. Every call fails with `failure_` when set; a call named in
  // `failures_` fails with that error instead.
  std::optional<Error> failure_;
  std::map<std::string, Error, std::less<>> failures_;
  std::optional<std::filesystem::path> location_;
  // The next so many location questions are answered as for a domain not served yet (-1005).
  int notYetServedLocations_ = 0;
  // Served in pages of the asked size.
  std::vector<PendingItem> pending_;
  DomainStatus status_;
  // What every keep answers as skipped.
  std::vector<std::string> skipped_;

 private:
  std::optional<Error> failureOf(std::string_view call) const {
    if (auto it = failures_.find(call); it != failures_.end()) return it->second;
    return failure_;
  }
  Status answer(std::string_view call) const {
    if (auto failure = failureOf(call)) return fail(*failure);
    return {};
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace korvane::control
