// The shared fixtures other test programs rely on: schema loading, truncation, seed helpers.

#include <gtest/gtest.h>

#include <atomic>

#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::testsupport {
namespace {

// Runs the seed helpers against a live database through pool(), then reads the rows back with
// hand-written SQL, so the checks don't depend on the helpers' own return values alone. Tests
// share that database and count on finding its tables empty at the start: the settings test, for
// one, expects exactly the rows it wrote itself.
class FixtureTest : public DatabaseTest {};

TEST_F(FixtureTest, LoadsTheSchemaIntoItsOwnDatabase) {
  auto tables = TestDatabase::Get().Tables();
  for (const char* t : {"users", "system_settings", "products", "product_groups", "product_categories"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the name has this prefix.
  EXPECT_EQ(TestDatabase::Get().name().rfind("orv_test_db_test_", 0), 0u);
}

TEST_F(FixtureTest, SeedsUsersWithDefaultsAndOverrides) {
  int64_t plain = SeedUser(pool());
  // std::nullopt stores NULL in email, while a column left out, such as status, gets the helper's
  // default.
  int64_t admin = SeedUser(pool(), {{"role", "admin"}, {"balance", 12345}, {"email", std::nullopt}});
  EXPECT_NE(plain, admin);
  auto row = pool().QueryRow("SELECT role, status, balance, email, username FROM users WHERE id = ?", {admin});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("role"), "admin");
  EXPECT_EQ(row->Get<std::string>("status"), "active");
  EXPECT_EQ(row->Get<int64_t>("balance"), 12345);
  EXPECT_EQ(row->GetOpt<std::string>("email"), std::nullopt);
  EXPECT_THROW(SeedUser(pool(), {{"no_such_column", 1}}), std::exception);
  // Spliced between backticks, this key would read as two columns, so it must be refused like any
  // unknown name.
  EXPECT_THROW(SeedUser(pool(), {{"role`, `status", "x"}}), std::exception);
}

TEST_F(FixtureTest, SeedSettingReplacesTheRow) {
  SeedSetting(pool(), "platform.registration_enabled", true);
  SeedSetting(pool(), "platform.registration_enabled", "no");
  SeedSettingRaw(pool(), "platform.empty", std::nullopt);
  auto rows = pool().Query("SELECT `key`, `value` FROM system_settings ORDER BY `key`");
  // Three calls leave two rows because the second write to the same key replaced the first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetOpt<std::string>("value"), std::nullopt);
  // SeedSetting stores JSON text, so the string no is held with its quotes, four characters in
  // all.
  EXPECT_EQ(rows[1].Get<std::string>("value"), "\"no\"");
}

TEST_F(FixtureTest, SeedProductBuildsTheCatalogueChain) {
  SeededProduct p = SeedProduct(pool(), {{"stock_policy", "tracked"}, {"stock", 3}}, "monthly", 25.5);
  // Inner joins return a row only if the product, its group and its pricing all exist and are
  // linked.
  auto row = pool().QueryRow(
      "SELECT p.stock_policy, p.stock, p.base_price, g.category_id, pp.cycle, pp.price "
      "FROM products p JOIN product_groups g ON g.id = p.group_id "
      "JOIN product_pricings pp ON pp.product_id = p.id WHERE p.id = ?",
      {p.product_id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("stock_policy"), "tracked");
  EXPECT_EQ(row->Get<int64_t>("stock"), 3);
  EXPECT_DOUBLE_EQ(row->Get<double>("base_price"), 25.5);
  EXPECT_EQ(row->Get<int64_t>("category_id"), p.category_id);
  EXPECT_EQ(row->Get<std::string>("cycle"), "monthly");

  SeededProduct sibling = SeedProduct(pool(), {{"group_id", p.group_id}}, "");
  EXPECT_EQ(sibling.group_id, p.group_id);
  EXPECT_EQ(sibling.pricing_id, 0);
}

TEST_F(FixtureTest, TruncateAllEmptiesTablesAndRestartsIds) {
  SeedUser(pool());
  SeedUser(pool());
  SeedSetting(pool(), "k", 1);
  TestDatabase::Get().TruncateAll();
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM users")->Get<int64_t>(0), 0);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM system_settings")->Get<int64_t>(0), 0);
  // Id 1 shows the counter restarted; merely deleting the rows would have continued past the two
  // earlier ids.
  EXPECT_EQ(SeedUser(pool()), 1);
}

// A table's columns are read once for the whole program, and read again when a row names a column
// the stored set lacks (the table changed since).
TEST_F(FixtureTest, SeedsReadATablesColumnsOnceAndAgainAfterItChanged) {
  std::atomic<int> lookups{0};
  db::testing::setStatementFault([&](std::string_view sql, bool) {
    if (sql.find("information_schema.COLUMNS") != std::string_view::npos) ++lookups;
  });
  // Cleans up even when an assertion or exception ends the test early. Declared after lookups, it
  // is destroyed first, so the hook is gone before the counter it captures by reference.
  struct Unset {
    ~Unset() {
      db::testing::setStatementFault({});
      TestDatabase::Get().pool().Exec("DROP TABLE IF EXISTS dbt_seeded");
    }
  } unset;
  pool().Exec("CREATE TABLE dbt_seeded (id BIGINT AUTO_INCREMENT PRIMARY KEY, a INT NOT NULL)");
  EXPECT_EQ(InsertRow(pool(), "dbt_seeded", {{"a", 1}}), 1);
  EXPECT_EQ(InsertRow(pool(), "dbt_seeded", {{"a", 2}}), 2);
  EXPECT_EQ(lookups.load(), 1);

  pool().Exec("ALTER TABLE dbt_seeded ADD COLUMN b INT NULL");
  EXPECT_EQ(InsertRow(pool(), "dbt_seeded", {{"a", 3}, {"b", 4}}), 3);
  EXPECT_EQ(lookups.load(), 2);
  // Column c is still absent after a fresh read, so the insert fails.
  EXPECT_THROW(InsertRow(pool(), "dbt_seeded", {{"c", 5}}), std::exception);
  EXPECT_EQ(pool().QueryRow("SELECT b FROM dbt_seeded WHERE id = 3")->Get<int64_t>(0), 4);
}

}  // namespace
}  // namespace orv::testsupport
