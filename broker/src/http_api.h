// The broker's HTTP routes: the API, and the admin path for the fault switches.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bearer_token.h"
#include "faults.h"
#include "store.h"

namespace korvane::broker {

struct ApiContext {
  Store& store;
  BearerToken& token;
  FaultSwitches& faults;
  std::int64_t upload_limit;
};

// REQUIRES: `context` outlives the server's use of the routes.
void install_api(httplib::Server& server, ApiContext& context);

// The routes' reading of their inputs, on their own for tests and fuzzing. Every refusal is 400.
// A query member that must be present (it may be empty).
std::expected<std::string, Failure> required(const httplib::Request& req, const char* name);
// A count (offset, limit): `fallback` when absent, else a plain non-negative decimal.
std::expected<std::int64_t, Failure> count_param(const httplib::Request& req, const char* name,
                                                 std::int64_t fallback);
// The page size: at least 1, 100 when absent, and larger asks cut to 1000.
std::expected<std::int64_t, Failure> limit_param(const httplib::Request& req);

// The body of /move: a JSON object with the string members id, parent, name and base.
struct MoveRequest {
  std::string id;
  std::string parent;
  std::string name;
  std::string base;
};
std::expected<MoveRequest, Failure> parse_move_body(std::string_view body);

}  // namespace korvane::broker
