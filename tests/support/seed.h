#pragma once
// Rows for tests in a few lines. Each helper fills sensible defaults (unique names, "active"
// status) and takes overrides by column name:
//
//   int64_t admin = SeedUser(pool(), {{"role", "admin"}, {"balance", 10000}});
//   SeedSetting(pool(), "platform.registration_enabled", false);
//   SeededProduct p = SeedProduct(pool(), {{"stock_policy", "tracked"}, {"stock", 3}});
//
// Defaults for columns the table lacks are skipped; an override naming a missing column throws.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"

namespace orv::testsupport {

using Fields = std::vector<std::pair<std::string, db::Value>>;

// Inserts one row with bound values and returns its id. Every column must exist in the table.
std::int64_t InsertRow(db::Conn& conn, std::string_view table, const Fields& fields);
std::int64_t InsertRow(db::Pool& pool, std::string_view table, const Fields& fields);

// users: username "userN", email "userN@example.com", role "user", status "active", balance 0,
// no password (override hashed_password with a bcrypt hash to sign in).
std::int64_t SeedUser(db::Pool& pool, const Fields& overrides = {});

// system_settings: replaces the row of `key` with the JSON text of `value`
// (SeedSetting(pool, "site.name", "Shop") stores "\"Shop\"").
std::int64_t SeedSetting(db::Pool& pool, std::string_view key, const nlohmann::json& value);
// The same with the stored text as given; nullopt stores NULL.
std::int64_t SeedSettingRaw(db::Pool& pool, std::string_view key, std::optional<std::string> raw);
// Mail on, by plain SMTP without sign-in to 127.0.0.1:port (a fake SMTP server), from
// shop@example.com.
void SeedPlainMail(db::Pool& pool, int port);

// product_categories: slug "catN", name "Category N", status "active".
std::int64_t SeedCategory(db::Pool& pool, const Fields& overrides = {});
// product_groups: a new category unless category_id is given; slug "groupN", name "Group N".
std::int64_t SeedGroup(db::Pool& pool, const Fields& overrides = {});

struct SeededProduct {
  std::int64_t category_id = 0;  // 0 when group_id was given
  std::int64_t group_id = 0;
  std::int64_t product_id = 0;
  std::int64_t pricing_id = 0;  // 0 when no cycle was asked for
};

// products: a new group unless group_id is given; sku "SKU-N", name "Plan N", status "active",
// base_price = price, stock 100, quantities 1..10. With a non-empty cycle also one enabled
// product_pricings row of that cycle at `price` yuan.
SeededProduct SeedProduct(db::Pool& pool, const Fields& overrides = {}, std::string_view cycle = "monthly",
                          double price = 10.0);
std::int64_t SeedPricing(db::Pool& pool, std::int64_t product_id, std::string_view cycle, double price,
                         const Fields& overrides = {});

}  // namespace orv::testsupport
