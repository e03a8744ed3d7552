// configure: takes an account's connection record from standard input, checks that it describes a
// plausible account whose key derives from its identity, stores it and registers the domain.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "korvane/file_io.h"
#include "korvane/hash.h"
#include "korvane/host/display_name.h"
#include "korvane/try.h"
#include "output.h"
#include "run_context.h"

namespace korvane {

namespace {

constexpr std::size_t kIntakeLimit = 16384;
constexpr std::int64_t kFileReadTooLarge = 263;

Error refused() { return Error::cocoa(cocoa::kFileReadNoPermission); }

// Reads to end of input, but never more than one byte past the limit: that byte is enough to
// refuse the input, and an endless stream cannot make the tool hold it all.
Result<std::string> readIntake(int input) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= kIntakeLimit) {
    const std::size_t wanted = std::min(sizeof buffer, kIntakeLimit + 1 - bytes.size());
    const ssize_t n = ::read(input, buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno, FileOperation::kRead));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kIntakeLimit) return fail(Error::cocoa(kFileReadTooLarge));
  return bytes;
}

// https names any host; other schemes only the two loopback hosts.
bool acceptableOrigin(std::string_view origin) {
  auto url = parseURL(origin);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->host == "localhost" || url->host == "127.0.0.1";
}

// "^[a-z0-9][a-z0-9-]*$"
bool acceptableTenant(std::string_view tenant) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !tenant.empty() && lowerOrDigit(tenant.front()) &&
         std::ranges::all_of(tenant, [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

std::string identityKey(const DriveConnection& connection) {
  return driveHash(connection.origin + "\n" + connection.tenant + "\n" + std::to_string(connection.userId));
}

}  // namespace

Result<std::string> configureIntake(std::span<const std::string> arguments, int input, Platform& platform) {
  if (arguments[2] != "-") return fail(refused());
  KORVANE_ASSIGN_OR_RETURN(auto bytes, readIntake(input));
  KORVANE_ASSIGN_OR_RETURN(auto record, DriveConnection::decode(bytes));
  if (!acceptableOrigin(record.origin)) return fail(refused());
  if (record.userId < 1) return fail(refused());
  if (!acceptableTenant(record.tenant)) return fail(refused());
  // Binds the key, and with it the file name and the domain identifier, to the account's identity.
  if (identityKey(record) != record.accountKey) return fail(refused());
  auto container = platform.containerForGroup(DriveConnection::group);
  if (!container) return fail(refused());

  // Created with mode 0600 from the start and renamed into place: the token is never readable by
  // anyone else, and readers in other processes see the old file or the new one.
  KORVANE_RETURN_IF_ERROR(writeFileAtomically(*container / (record.accountKey + ".json"), bytes, 0600));

  const Domain domain = accountDomain(record, record.accountKey);
  KORVANE_RETURN_IF_ERROR(ensureDriveDomainRegistration(
      record.accountKey,
      [&]() -> Result<std::vector<std::string>> {
        KORVANE_ASSIGN_OR_RETURN(auto domains, platform.domains());
        std::vector<std::string> identifiers;
        for (const auto& d : domains) identifiers.push_back(d.identifier);
        return identifiers;
      },
      [&] { return platform.addDomain(domain); }));
  return record.accountKey;
}

Result<std::optional<std::string>> configureDomainState(RunContext& run) {
  KORVANE_ASSIGN_OR_RETURN(auto own, ownDomain(run));
  if (own && !isActive(*own)) {
    KORVANE_ASSIGN_OR_RETURN(auto output, successObject({{"accountKey", run.accountKey},
                                                         {"enabled", false},
                                                         {"pending", 1},
                                                         {"state", "pending"}}));
    return std::optional(std::move(output));
  }
  return std::optional<std::string>();
}

}  // namespace korvane
