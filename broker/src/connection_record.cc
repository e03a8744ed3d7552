/*
 * Checks the data of an account and turns it into a single line of JSON, or into a message naming
 * the first rule broken. The checks run before anything is built, so the account key is only
 * hashed from a tenant and user id already found valid. libcurl splits the origin into its parts,
 * and the origin is then written as given, not in a normalised form.
 */
#include "connection_record.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "sha256.h"

namespace korvane::broker {
namespace {

bool is_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_tenant(std::string_view text) {
  // Only a leading hyphen is refused, so "t-1-" passes.
  if (text.empty() || text.front() == '-') return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A part that is absent gives an empty string, which matches neither the accepted scheme nor the
  // accepted hosts.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  // libcurl allocated the text, so it is copied first and then released with libcurl's own
  // function.
  curl_free(value);
  return text;
}

bool is_accepted_origin(const std::string& origin) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  // The host tool compares the scheme as written, so a scheme in capitals does not count.
  if (!origin.starts_with(scheme + ":")) return false;
  if (scheme == "https") return true;
  const auto host = url_part(url.get(), CURLUPART_HOST);
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace

std::string account_key(std::string_view origin, std::string_view tenant, std::int64_t user_id) {
  // The line feeds keep the fields apart. Without them tenant "t1" with user 2 and tenant "t" with
  // user 12 would both end in "t12" and share a key.
  return sha256_hex(std::string(origin) + "\n" + std::string(tenant) + "\n" + std::to_string(user_id));
}

std::expected<std::string, std::string> connection_record(const ConnectionInput& input) {
  if (!is_accepted_origin(input.origin)) {
    return std::unexpected(
        std::string("origin must be an https URL, or a URL of localhost or 127.0.0.1"));
  }
  if (input.user_id < 1) return std::unexpected(std::string("user id must be 1 or more"));
  if (!is_tenant(input.tenant)) {
    return std::unexpected(std::string(
        "tenant must be lower-case letters, digits and hyphens, not starting with a hyphen"));
  }
  if (input.port < 1 || input.port > 65535) {
    return std::unexpected(std::string("port must be between 1 and 65535"));
  }
  if (!is_key(input.token)) {
    return std::unexpected(std::string("token must be 64 lower-case hexadecimal characters"));
  }
  // The ordered type writes the fields as listed here, where plain json would sort them by name.
  const nlohmann::ordered_json record{
      {"version", 1},
      {"accountKey", account_key(input.origin, input.tenant, input.user_id)},
      {"tenant", input.tenant},
      {"userId", input.user_id},
      {"origin", input.origin},
      {"port", input.port},
      {"token", input.token}};
  // An indent of -1 keeps the record on one line. Bytes that are not UTF-8 are replaced, because
  // dump would otherwise throw.
  std::string text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The size includes the line feed. Origin and tenant have no length limit of their own, so this
  // is where an overlong one is stopped.
  if (text.size() > 16384) return std::unexpected(std::string("the record would exceed 16384 bytes"));
  return text;
}

}  // namespace korvane::broker
