#pragma once

#include "store/postgres.h"

namespace vorna::store {

// The schema version this program creates and expects.
int latestSchemaVersion();

// Brings the database to the latest schema and returns the version it had before (0 for an
// empty database). Safe to run by several processes at once: they queue on one
// transaction-scoped advisory lock, the first applies each missing version, the others find
// it done. A database newer than this program is refused with an error, untouched.
int migrate(Connection& db);

}  // namespace vorna::store
