// The broker's query parsing: the fuzzed bytes are a request target ("/list?container=...") whose
// query the HTTP layer splits and decodes as the broker's server does, then every route's reading
// of its members, the change anchor included. Beyond not crashing: what the routes accept is in
// range (offset >= 0, limit 1..1000) and a required member is exactly the decoded value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "anchor.h"
#include "fuzz_check.h"
#include "http_api.h"

namespace {

using namespace korvane::broker;

void checkRequired(const httplib::Request& req, const char* name) {
  const auto value = required(req, name);
  FUZZ_CHECK(value.has_value() == req.has_param(name));
  if (value) FUZZ_CHECK(*value == req.get_param_value(name));
  if (!value) FUZZ_CHECK(value.error().status == 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  req.target = target;
  const auto question = target.find('?');
  req.path = httplib::detail::decode_url(target.substr(0, question), false);
  if (question != std::string::npos) httplib::detail::parse_query_text(target.substr(question + 1), req.params);

  for (const char* name : {"id", "container", "parent", "name", "folder"}) checkRequired(req, name);

  if (const auto offset = count_param(req, "offset", 0)) {
    FUZZ_CHECK(*offset >= 0);
  } else {
    FUZZ_CHECK(offset.error().status == 400);
  }
  if (const auto limit = limit_param(req)) {
    FUZZ_CHECK(*limit >= 1 && *limit <= 1000);
  } else {
    FUZZ_CHECK(limit.error().status == 400);
  }

  if (const auto anchor = parse_anchor(req.get_param_value("anchor"))) {
    FUZZ_CHECK(parse_anchor(format_anchor(*anchor)) == anchor);
  }
  return 0;
}
