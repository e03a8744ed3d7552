// Helpers shared by the broker's tests: a temporary folder and an HTTP client that speaks to a
// broker with its token.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace korvane::broker::testing {

// Owns a newly created directory for the object's lifetime. Copying is deleted because a second
// owner would remove the same tree when it is destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "broker-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code, remove_all reports a failed deletion without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "ä" (C3 A4) gives
// "%C3%A4", and "/" gives "%2F".
inline std::string encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative, which isalnum does not accept and which would push the kHex
    // index out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Appends the pairs in key order and leaves `path` itself unencoded: "/item" with id "a/b" and
// base "1" gives "/item?base=1&id=a%2Fb". An empty query returns the path unchanged.
inline std::string with_query(const std::string& path,
                              const std::map<std::string, std::string>& query) {
  std::string out = path;
  char separator = '?';
  for (const auto& [key, value] : query) {
    out += separator + encode(key) + "=" + encode(value);
    separator = '&';
  }
  return out;
}

class Client {
 public:
  Client(int port, const std::string& token) : http_("127.0.0.1", port) {
    http_.set_default_headers({{"Authorization", "Bearer " + token}});
    http_.set_keep_alive(true);
    http_.set_read_timeout(60, 0);
  }
  httplib::Client& http() { return http_; }

  httplib::Result get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
    return http_.Get(with_query(path, query));
  }
  httplib::Result put(const std::string& path, const std::map<std::string, std::string>& query,
                      const std::string& body) {
    return http_.Put(with_query(path, query), body, "application/octet-stream");
  }
  httplib::Result move(const nlohmann::json& body) {
    return http_.Post("/move", body.dump(), "application/octet-stream");
  }
  httplib::Result remove(const std::string& id, const std::string& base) {
    return http_.Delete(with_query("/item", {{"id", id}, {"base", base}}));
  }
  // The JSON body of a 200 answer; an empty object otherwise (the test then fails on it).
  static nlohmann::json json(const httplib::Result& result) {
    // The result is tested first because a failed transfer has no response to read a status from.
    if (!result || result->status != 200) return nlohmann::json::object();
    // With exceptions off, a malformed body yields a discarded value, not an empty object.
    return nlohmann::json::parse(result->body, nullptr, false);
  }

 private:
  httplib::Client http_;
};

}  // namespace korvane::broker::testing
