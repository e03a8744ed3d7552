// The replica's schema: one numbered list of migrations, applied in order up to the newest, with
// PRAGMA user_version telling how far a replica is.
//
// Each change of the tables is a step of its own, numbered once and never reused; a replica is
// only ever moved forward. Replicas written before user_version was kept (it reads 0) are
// recognised by what they hold and given the number of the last step they had.
#pragma once

#include <sqlite3.h>

#include <optional>

#include "korvane/error.h"

namespace korvane::daemon::store {

// The number of the newest step.
int newestSchemaVersion();

// Where the replica is: its user_version, or for one that has none, the step its tables show
// (0 for a database without any of them). nullopt when it cannot be read.
std::optional<int> schemaVersion(sqlite3* db);

// Applies the steps after the replica's own up to the newest, and records the newest, in one
// transaction. A replica newer than this build knows is refused (ENOTSUP): its tables may mean
// what this build would misread.
Status migrate(sqlite3* db);

}  // namespace korvane::daemon::store
