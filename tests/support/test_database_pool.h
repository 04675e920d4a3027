#pragma once
// Tells the pool of this program's test database (support/db_fixture.h) from any other pool.

#include "db/db.h"

namespace orv::testsupport {

// Whether `pool` is the pool of this program's test database; never creates the database.
bool IsTestDatabasePool(const db::Pool& pool);

}  // namespace orv::testsupport
