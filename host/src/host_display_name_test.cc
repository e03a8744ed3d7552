/*
 * Checks how a domain's display name is composed from tenant, user number, origin and key, and how
 * URLs are split into the scheme and host. The name tests cover what is cut away and what replaces
 * an origin without a host. The URL tests separate text that doesn't parse from text that parses
 * but names no host.
 */
#include <gtest/gtest.h>

#include "korvane/host/display_name.h"

namespace korvane {
namespace {

// Long enough to be cut: the expected names contain just its first 12 characters, 0123456789ab.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(host_DisplayName, ComposesTenantUserHostAndKeyPrefix) {
  struct Case {
    std::string_view tenant;
    std::int64_t userId;
    std::string_view origin;
    std::string_view key;
    std::string_view want;
  };
  // User info, port, path, query and fragment all vanish from the name. An empty tenant leaves its
  // two spaces in place, and a key shorter than 12 characters, such as "abc", is used whole. The
  // last key counts characters, not bytes: its 12 umlauts take 24 bytes in UTF-8.
  const Case cases[] = {
      {"acme", 7, "https://drive.example", kKey, "KORVANE – acme – Benutzer 7 – drive.example [0123456789ab]"},
      {"acme", 7, "https://user:pw@drive.example:8443/path?q#f", kKey,
       "KORVANE – acme – Benutzer 7 – drive.example [0123456789ab]"},
      {"acme", 7, "http://127.0.0.1:9000", kKey, "KORVANE – acme – Benutzer 7 – 127.0.0.1 [0123456789ab]"},
      // No URL, or a URL without a host: the word appears twice.
      {"acme", 7, "", kKey, "KORVANE – acme – Benutzer 7 – KORVANE [0123456789ab]"},
      {"acme", 7, "not a url", kKey, "KORVANE – acme – Benutzer 7 – KORVANE [0123456789ab]"},
      {"acme", 7, "file:///tmp", kKey, "KORVANE – acme – Benutzer 7 – KORVANE [0123456789ab]"},
      {"", 7, "https://d.example", kKey, "KORVANE –  – Benutzer 7 – d.example [0123456789ab]"},
      {"acme", -42, "https://d.example", kKey, "KORVANE – acme – Benutzer -42 – d.example [0123456789ab]"},
      {"acme", 7, "https://d.example", "abc", "KORVANE – acme – Benutzer 7 – d.example [abc]"},
      // Cut after the 12th character, never inside one.
      {"acme", 7, "https://d.example", "äöüäöüäöüäöüXYZ", "KORVANE – acme – Benutzer 7 – d.example [äöüäöüäöüäöü]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + std::string(c.key));
    EXPECT_EQ(driveDomainDisplayName(c.tenant, c.userId, c.origin, c.key), c.want);
  }
}

TEST(host_ParseURL, YieldsSchemeAndHostAsWritten) {
  struct Case {
    std::string_view text;
    bool parses;
    std::string_view scheme;
    std::optional<std::string_view> host;
  };
  const Case cases[] = {
      {"https://Drive.Example", true, "https", "Drive.Example"},
      {"HTTPS://x.example", true, "HTTPS", "x.example"},
      {"http://localhost:8080/", true, "http", "localhost"},
      {"http://[::1]:80", true, "http", "::1"},
      {"http://127.0.0.1", true, "http", "127.0.0.1"},
      {"ftp://localhost", true, "ftp", "localhost"},
      {"mailto:a@b.example", true, "mailto", std::nullopt},
      {"relative/path", true, "", std::nullopt},
      {"http://", true, "http", std::nullopt},
      {"", false, "", std::nullopt},
      {"https://drive example", false, "", std::nullopt},
      {"https://bad%zz", false, "", std::nullopt},
      {"https://host:port", false, "", std::nullopt},
      {"https://dr\xc3\xa4ve.example", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseURL(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    // Cases that are meant not to parse end here, since there is no URL to look into.
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
  }
}

}  // namespace
}  // namespace korvane
