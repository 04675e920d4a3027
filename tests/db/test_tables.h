/*
 * Creates three InnoDB tables through the pool of the shared test database, so a suite calls it
 * before its first statement on them. A repeated call changes nothing, since IF NOT EXISTS leaves
 * an existing table as it is, even when its columns here have changed since.
 */
#pragma once
// Tables of the db tests, created next to the schema tables in the test database.

#include "support/db_fixture.h"

namespace orv::db::testing_tables {

inline void Create() {
  auto& pool = orv::testsupport::TestDatabase::Get().pool();
  pool.Exec(R"(CREATE TABLE IF NOT EXISTS dbt_items (
      id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
      name VARCHAR(191) NOT NULL,
      note TEXT NULL,
      body MEDIUMTEXT NULL,
      data BLOB NULL,
      amount BIGINT NULL,
      big BIGINT UNSIGNED NULL,
      price DECIMAL(12,2) NULL,
      ratio DOUBLE NULL,
      flag TINYINT(1) NULL,
      at DATETIME(3) NULL,
      day DATE NULL,
      UNIQUE KEY uq_dbt_items_name (name)
    ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)");
  pool.Exec(R"(CREATE TABLE IF NOT EXISTS dbt_stamped (
      id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
      created_at DATETIME(3) NOT NULL,
      updated_at DATETIME(3) NOT NULL
    ) ENGINE=InnoDB)");
  // Ids here are not generated: the inserting test gives them.
  pool.Exec(R"(CREATE TABLE IF NOT EXISTS dbt_counters (
      id BIGINT NOT NULL PRIMARY KEY,
      n BIGINT NOT NULL DEFAULT 0
    ) ENGINE=InnoDB)");
}

}  // namespace orv::db::testing_tables
