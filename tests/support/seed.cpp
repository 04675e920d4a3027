#include "support/seed.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "support/identifiers.h"
#include "support/test_database_pool.h"

namespace orv::testsupport {

namespace {

std::atomic<std::int64_t> g_counter{0};

std::string Next() { return std::to_string(++g_counter); }

std::set<std::string> ColumnsOf(db::Conn& conn, std::string_view table) {
  std::set<std::string> cols;
  for (const auto& row : conn.Query("SELECT COLUMN_NAME FROM information_schema.COLUMNS "
                                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                    {table})) {
    cols.insert(row.Get<std::string>(0));
  }
  if (cols.empty()) throw std::runtime_error("seed: no table " + std::string(table) + " in the test database");
  return cols;
}

// Columns of the tables of the test database, read once per table and program: the suites seed
// hundreds of rows per binary and never change the columns of a table, while a lookup in
// information_schema costs the server far more than the insert itself. Read again when a cached
// set lacks a column of `wanted` (a table changed during the run). Other pools are always read.
std::set<std::string> ColumnsCovering(db::Pool& pool, db::Conn& conn, std::string_view table, const Fields& wanted) {
  if (!IsTestDatabasePool(pool)) return ColumnsOf(conn, table);
  static std::mutex mu;
  static std::map<std::string, std::set<std::string>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(table);
    if (it != cache.end() &&
        std::all_of(wanted.begin(), wanted.end(), [&](const auto& f) { return it->second.count(f.first) > 0; })) {
      return it->second;
    }
  }
  std::set<std::string> cols = ColumnsOf(conn, table);
  std::lock_guard lock(mu);
  cache.insert_or_assign(std::string(table), cols);
  return cols;
}

// Inserts `fields` into `table`, whose columns are `cols`, and returns the new id.
std::int64_t InsertInto(db::Conn& conn, std::string_view table, const std::set<std::string>& cols,
                        const Fields& fields) {
  std::string names, marks;
  std::vector<db::Value> values;
  for (const auto& [name, value] : fields) {
    if (!cols.count(name)) throw std::runtime_error("seed: table " + std::string(table) + " has no column " + name);
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += QuoteIdentifier(name);
    marks += "?";
    values.push_back(value);
  }
  std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " (" + names + ") VALUES (" + marks + ")";
  return conn.Exec(sql, values).last_insert_id;
}

// Defaults for columns the table has, then the overrides in their place.
Fields Merge(const std::set<std::string>& cols, const Fields& defaults, const Fields& overrides) {
  Fields out;
  for (const auto& d : defaults) {
    if (cols.count(d.first)) out.push_back(d);
  }
  for (const auto& o : overrides) {
    bool replaced = false;
    for (auto& f : out) {
      if (f.first == o.first) {
        f.second = o.second;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(o);
  }
  return out;
}

std::int64_t Seed(db::Pool& pool, std::string_view table, const Fields& defaults, const Fields& overrides) {
  db::Conn conn = pool.Acquire();
  const std::set<std::string> cols = ColumnsCovering(pool, conn, table, overrides);
  return InsertInto(conn, table, cols, Merge(cols, defaults, overrides));
}

const db::Value* Find(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

}  // namespace

std::int64_t InsertRow(db::Conn& conn, std::string_view table, const Fields& fields) {
  return InsertInto(conn, table, ColumnsOf(conn, table), fields);
}

std::int64_t InsertRow(db::Pool& pool, std::string_view table, const Fields& fields) {
  db::Conn conn = pool.Acquire();
  return InsertInto(conn, table, ColumnsCovering(pool, conn, table, fields), fields);
}

std::int64_t SeedUser(db::Pool& pool, const Fields& overrides) {
  std::string n = Next();
  return Seed(pool, "users",
              {{"username", "user" + n},
               {"email", "user" + n + "@example.com"},
               {"role", "user"},
               {"status", "active"},
               {"id_card_verified", "unverified"},
               {"balance", 0}},
              overrides);
}

std::int64_t SeedSettingRaw(db::Pool& pool, std::string_view key, std::optional<std::string> raw) {
  db::Conn conn = pool.Acquire();
  conn.Exec("DELETE FROM system_settings WHERE `key` = ?", {key});
  const Fields overrides{{"key", std::string(key)}, {"value", raw}};
  const std::set<std::string> cols = ColumnsCovering(pool, conn, "system_settings", overrides);
  return InsertInto(conn, "system_settings", cols, Merge(cols, {{"label", ""}}, overrides));
}

std::int64_t SeedSetting(db::Pool& pool, std::string_view key, const nlohmann::json& value) {
  return SeedSettingRaw(pool, key, value.dump());
}

void SeedPlainMail(db::Pool& pool, int port) {
  SeedSetting(pool, "notification.email.enabled", true);
  SeedSetting(pool, "notification.email.provider", "smtp");
  SeedSetting(pool, "notification.email.smtp_host", "127.0.0.1");
  SeedSetting(pool, "notification.email.smtp_port", std::to_string(port));
  SeedSetting(pool, "notification.email.smtp_from_email", "shop@example.com");
  SeedSetting(pool, "notification.email.smtp_security", "plain");
  SeedSetting(pool, "notification.email.smtp_auth_enabled", false);
}

std::int64_t SeedCategory(db::Pool& pool, const Fields& overrides) {
  std::string n = Next();
  return Seed(pool, "product_categories", {{"slug", "cat" + n}, {"name", "Category " + n}, {"status", "active"}},
              overrides);
}

std::int64_t SeedGroup(db::Pool& pool, const Fields& overrides) {
  Fields defaults;
  if (!Find(overrides, "category_id")) defaults.emplace_back("category_id", SeedCategory(pool));
  std::string n = Next();
  defaults.emplace_back("slug", "group" + n);
  defaults.emplace_back("name", "Group " + n);
  return Seed(pool, "product_groups", defaults, overrides);
}

SeededProduct SeedProduct(db::Pool& pool, const Fields& overrides, std::string_view cycle, double price) {
  SeededProduct out;
  Fields defaults;
  if (const db::Value* g = Find(overrides, "group_id")) {
    out.group_id = db::detail::AsInt64(*g, "group_id");
  } else {
    out.category_id = SeedCategory(pool);
    out.group_id = SeedGroup(pool, {{"category_id", out.category_id}});
    defaults.emplace_back("group_id", out.group_id);
  }
  std::string n = Next();
  defaults.emplace_back("sku", "SKU-" + n);
  defaults.emplace_back("name", "Plan " + n);
  defaults.emplace_back("type", "server");
  defaults.emplace_back("status", "active");
  defaults.emplace_back("base_price", price);
  defaults.emplace_back("stock", 100);
  defaults.emplace_back("min_quantity", 1);
  defaults.emplace_back("max_quantity", 10);
  out.product_id = Seed(pool, "products", defaults, overrides);
  if (!cycle.empty()) out.pricing_id = SeedPricing(pool, out.product_id, cycle, price);
  return out;
}

std::int64_t SeedPricing(db::Pool& pool, std::int64_t product_id, std::string_view cycle, double price,
                         const Fields& overrides) {
  return Seed(pool, "product_pricings",
              {{"product_id", product_id}, {"cycle", std::string(cycle)}, {"price", price}, {"is_enabled", true}},
              overrides);
}

}  // namespace orv::testsupport
