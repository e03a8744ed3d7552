// The daemon's control-socket messages: one request line as the server answers it, and the same
// bytes as an answer line read by the client. Beyond not crashing: every answer is one line of JSON
// holding "ok" or "error", and an answer to a well-formed request reads back on the client as
// exactly what the handler returned.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control.h"
#include "fuzz_check.h"

namespace {

using namespace korvane;
using namespace korvane::control;

using Page = std::pair<std::vector<PendingItem>, std::optional<std::int64_t>>;

// Answers from its arguments alone, as a daemon would from its state, and does the daemon's
// arithmetic with them: the time-out becomes a deadline, offset and limit the end of a page.
class Handler final : public ControlHandler {
 public:
  Status signalEnumerator(std::string_view, const ItemIdentifier& container) override {
    if (container.value.empty()) return fail(Error::fileProvider(-1005));
    return {};
  }
  Status signalErrorResolved(std::string_view, const Error& error) override {
    if (error.code() == 0) return fail(Error::fileProvider(-2001));
    return {};
  }
  Status waitForStabilization(std::string_view, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (deadline < std::chrono::steady_clock::now()) return fail(Error::userCancelled());
    return {};
  }
  Result<std::optional<std::filesystem::path>> userVisibleURL(std::string_view domain,
                                                              const ItemIdentifier& item) override {
    lastURL = item.value.empty() ? std::nullopt
                                 : std::optional<std::filesystem::path>("/run/drive/" + std::string(domain) + "/" + item.value);
    return lastURL;
  }
  Result<Page> pendingItems(std::string_view domain, std::int64_t offset, std::int64_t limit) override {
    // The end of the page, as the daemon computes it.
    const std::int64_t end = offset + limit;
    Page page;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(limit, 3); ++i) {
      PendingItem item;
      item.identifier = std::string(domain) + std::to_string(i);
      item.parentIdentifier = "NSFileProviderRootContainerItemIdentifier";
      item.filename = std::string(domain);
      item.contentType = "public.data";
      item.size = offset;
      item.version = {std::to_string(offset), std::to_string(limit)};
      item.capabilities = static_cast<std::uint64_t>(limit);
      page.first.push_back(std::move(item));
    }
    if (limit <= 3) page.second = end;
    lastPage = page;
    return page;
  }
  Result<DomainStatus> domainStatus(std::string_view domain) override {
    DomainStatus status;
    status.mounted = domain.size() % 2 == 0;
    status.readOnly = !status.mounted;
    if (domain.empty()) status.errorCode = -1000;
    status.items = static_cast<std::int64_t>(domain.size());
    // Every member the wire carries, so that the round trip below covers them all.
    status.cacheLimit = status.items << 20;
    status.pinnedBytes = status.items << 10;
    status.pinned = {std::string(domain)};
    status.transfers = {Transfer{std::string(domain), status.mounted, status.items, status.cacheLimit, -status.items}};
    status.conflicts = {Event{status.items, std::string(domain)}};
    if (!domain.empty()) status.errors = {Event{-1, "Fehler"}};
    lastStatus = status;
    return status;
  }
  // Skips, for kFree, every path with an odd length; an empty list fails as a missing path would.
  Result<std::vector<std::string>> keep(std::string_view, KeepAction action,
                                        const std::vector<std::string>& paths) override {
    if (paths.empty()) return fail(Error(kPOSIXErrorDomain, ENOENT));
    lastSkipped.clear();
    if (action == KeepAction::kFree) {
      for (const auto& path : paths) {
        if (path.size() % 2 == 1) lastSkipped.push_back(path);
      }
    }
    return lastSkipped;
  }

  std::optional<std::filesystem::path> lastURL;
  Page lastPage;
  DomainStatus lastStatus;
  std::vector<std::string> lastSkipped;
};

bool samePending(const PendingItem& a, const PendingItem& b) {
  return a.identifier == b.identifier && a.parentIdentifier == b.parentIdentifier && a.filename == b.filename &&
         a.contentType == b.contentType && a.size == b.size && a.version == b.version &&
         a.capabilities == b.capabilities;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The server's side.
  Handler handler;
  const std::string answer = answerLine(handler, bytes);
  FUZZ_CHECK(answer.find('\n') == std::string::npos);
  const auto answerJson = nlohmann::json::parse(answer, nullptr, false);
  FUZZ_CHECK(answerJson.is_object() && answerJson.size() == 1);
  const bool ok = answerJson.contains("ok");
  FUZZ_CHECK(ok || answerJson.contains("error"));

  // What the client reads from that answer.
  if (ok) {
    const auto request = nlohmann::json::parse(bytes, nullptr, false);
    const std::string op = request.at("op").get<std::string>();
    if (op == "userVisibleURL") {
      const auto url = decodeURLAnswer(answer);
      FUZZ_CHECK(url && *url == handler.lastURL);
    } else if (op == "pendingItems") {
      const auto page = decodePendingAnswer(answer);
      FUZZ_CHECK(page && page->second == handler.lastPage.second &&
                 page->first.size() == handler.lastPage.first.size());
      for (std::size_t i = 0; i < page->first.size(); ++i) {
        FUZZ_CHECK(samePending(page->first[i], handler.lastPage.first[i]));
      }
    } else if (op == "domainStatus") {
      const auto status = decodeStatusAnswer(answer);
      FUZZ_CHECK(status && *status == handler.lastStatus);
    } else if (op == "keep") {
      const auto skipped = decodeKeepAnswer(answer);
      FUZZ_CHECK(skipped && *skipped == handler.lastSkipped);
    } else {
      FUZZ_CHECK(decodeEmptyAnswer(answer).has_value());
    }
  } else {
    FUZZ_CHECK(!decodeEmptyAnswer(answer).has_value());
  }

  // The same bytes as an answer from a daemon that cannot be trusted. Every decoder starts with
  // the same parse: text that is not JSON needs only one of them.
  if (!decodeEmptyAnswer(bytes) && nlohmann::json::parse(bytes, nullptr, false).is_discarded()) return 0;
  (void)decodeURLAnswer(bytes);
  (void)decodePendingAnswer(bytes);
  (void)decodeStatusAnswer(bytes);
  (void)decodeKeepAnswer(bytes);
  return 0;
}
