#pragma once
// A fresh MariaDB database per test binary, built from schema/*.sql.
//
//   class OrdersTest : public orv::testsupport::DatabaseTest {};   // every table emptied before each test
//   TEST_F(OrdersTest, X) { auto id = orv::testsupport::SeedUser(pool()); ... }
//
// The server comes from ORV_TEST_MYSQL_HOST/PORT/USER/PASSWORD (scripts/services env). The database
// "orv_test_<binary>_<pid>" is created on first use and dropped when the test program ends.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace orv::testsupport {

// Connection parts of the test server, without a database. Throws when a variable is missing.
db::DSNParts TestServerDSN();

class TestDatabase {
 public:
  // The database of this test program, created (and loaded from schema/) on the first call.
  static TestDatabase& Get();

  const std::string& name() const { return name_; }
  // Shared pool (up to 64 connections); failed and slow statements are logged to stderr.
  db::Pool& pool() { return pool_; }
  // Connection parts with the database set, and the same as DSN text (Go driver form) for code
  // that opens the database itself.
  db::DSNParts dsn_parts() const;
  std::string dsn() const;

  // Base tables of the database, in name order.
  std::vector<std::string> Tables();
  // Empties the given tables (TRUNCATE, so ids restart at 1).
  void Truncate(std::initializer_list<std::string_view> tables);
  void Truncate(const std::vector<std::string>& tables);
  // Empties every table that holds rows or has handed out ids.
  void TruncateAll();

  // Drops the database; called once when the test program ends.
  void Drop();

 private:
  TestDatabase();
  std::string name_;
  db::Pool pool_;
};

// Base fixture: the shared pool, every table emptied before each test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { TestDatabase::Get().TruncateAll(); }
  static db::Pool& pool() { return TestDatabase::Get().pool(); }
};

}  // namespace orv::testsupport
