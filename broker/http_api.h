// The broker's HTTP routes: the API, and the admin path for the fault switches.
#pragma once

#include <httplib.h>

#include <cstdint>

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

}  // namespace korvane::broker
