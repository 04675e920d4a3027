#pragma once
// The database package in one include: DSN parsing, values and rows, errors, pool, transactions.

#include "db/dsn.h"
#include "db/error.h"
#include "db/pool.h"
#include "db/value.h"
