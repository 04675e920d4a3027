// Activity administration, the public activity pages and the documents both answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/activities/activity_service.h"
#include "domain/commerce/catalog/responses.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/id_lists.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

[[noreturn]] void activityNotFound() { throw HTTPError(404, "activity not found"); }

void warn(const Service& s, const char* message, const std::exception& e) {
  if (s.logger) s.logger->Warn(message, {{"error", e.what()}});
}

// The advertised promo codes by id, read in one query. A failed read leaves them all out.
std::map<std::int64_t, Json> promoCodeSummaries(const Service& s, const std::vector<Activity>& activities) {
  std::set<std::int64_t> ids;
  for (const Activity& a : activities) {
    if (a.PromoCodeID) ids.insert(*a.PromoCodeID);
  }
  std::map<std::int64_t, Json> out;
  if (ids.empty()) return out;
  try {
    auto rows = s.db.Query("SELECT `id`, `code`, `description`, `type`, `value` FROM `promo_codes` WHERE `id` IN (" +
                               inPlaceholders(ids.size()) + ")",
                           idParams(ids));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const db::Row& r = rows[i];
      auto id = r.Get<std::int64_t>(0);
      auto description = r.GetOpt<std::string>(2);
      out.emplace(id, Json{{"id", id},
                           {"code", r.Get<std::string>(1)},
                           {"description", description ? Json(*description) : Json(nullptr)},
                           {"type", r.Get<std::string>(3)},
                           {"value", r.Get<std::int64_t>(4)}});
    }
  } catch (const std::exception& e) {
    warn(s, "activity promo code lookup failed", e);
  }
  return out;
}

// A product with the slugs and names of its group and category.
struct ListedProduct {
  Product product;
  std::string groupSlug, groupName, categorySlug, categoryName;
};

std::map<std::int64_t, ListedProduct> listedProducts(const Service& s, const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, ListedProduct> out;
  if (ids.empty()) return out;
  try {
    auto rows = s.db.Query("SELECT " + db::SelectList<Product>("p") +
                               ", `pg`.`slug` AS `group_slug`, `pg`.`name` AS `group_name`"
                               ", `pc`.`slug` AS `category_slug`, `pc`.`name` AS `category_name` "
                               "FROM `products` `p` LEFT JOIN `product_groups` `pg` ON `pg`.`id` = `p`.`group_id` "
                               "LEFT JOIN `product_categories` `pc` ON `pc`.`id` = `pg`.`category_id` "
                               "WHERE `p`.`id` IN (" +
                               inPlaceholders(ids.size()) + ")",
                           idParams(ids));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const db::Row& r = rows[i];
      ListedProduct lp;
      lp.product = db::ScanRow<Product>(r);
      lp.groupSlug = r.GetOpt<std::string>("group_slug").value_or("");
      lp.groupName = r.GetOpt<std::string>("group_name").value_or("");
      lp.categorySlug = r.GetOpt<std::string>("category_slug").value_or("");
      lp.categoryName = r.GetOpt<std::string>("category_name").value_or("");
      out.emplace(lp.product.ID, std::move(lp));
    }
  } catch (const std::exception& e) {
    warn(s, "activity product lookup failed", e);
    out.clear();
  }
  return out;
}

std::map<std::int64_t, std::vector<ProductPricing>> enabledPricings(const Service& s,
                                                                   const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, std::vector<ProductPricing>> out;
  if (ids.empty()) return out;
  db::Params params = idParams(ids);
  params.emplace_back(true);
  try {
    for (ProductPricing& p : db::Find<ProductPricing>(
             s.db, "WHERE `product_id` IN (" + inPlaceholders(ids.size()) + ") AND `is_enabled` = ? ORDER BY `sort_order` ASC, `id` ASC",
             params)) {
      out[p.ProductID].push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    warn(s, "activity pricing lookup failed", e);
    out.clear();
  }
  return out;
}

Json optionalJSON(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalJSON(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalJSON(const std::optional<db::Decimal>& v) { return v ? Json(db::DecimalJSON(*v)) : Json(nullptr); }

// "/store", with ?category=&group=&sku= when the product's category and group both have a slug.
std::string storeURL(const ListedProduct& lp) {
  if (lp.categorySlug.empty() || lp.groupSlug.empty()) return "/store";
  return "/store?" + net::EncodeForm({{"category", lp.categorySlug}, {"group", lp.groupSlug}, {"sku", lp.product.SKU}});
}

Json productDocument(const ActivityProduct& row, const ListedProduct& lp, const std::vector<ProductPricing>* pricings) {
  const Product& p = lp.product;
  Json pricing = nullptr, all = nullptr;
  if (pricings && !pricings->empty()) {
    all = Json::array();
    for (const auto& pr : *pricings) all.push_back(Json(newPricingResponse(pr)));
    if (auto chosen = selectActivityPricing(*pricings, row.BillingCycle)) pricing = Json(newPricingResponse(*chosen));
  }
  return Json{{"id", row.ID},
              {"product_id", row.ProductID},
              {"name", p.Name},
              {"sku", p.SKU},
              {"status", p.Status},
              {"section_name", row.SectionName},
              {"section_description", optionalJSON(row.SectionDescription)},
              {"card_style", row.CardStyle},
              {"custom_label", optionalJSON(row.CustomLabel)},
              {"product_description", optionalJSON(row.ProductDescription)},
              {"billing_cycle", optionalJSON(row.BillingCycle)},
              {"activity_price", optionalJSON(row.ActivityPrice)},
              {"discount_percent", optionalJSON(row.DiscountPercent)},
              {"stock_limit", row.StockLimit},
              {"per_user_limit", row.PerUserLimit},
              {"sort_order", row.SortOrder},
              {"stock", p.Stock},
              {"stock_policy", p.StockPolicy},
              {"vcpu", optionalJSON(p.VCPU)},
              {"memory", optionalJSON(p.Memory)},
              {"disk", optionalJSON(p.Disk)},
              {"bandwidth", optionalJSON(p.Bandwidth)},
              {"features", optionalJSON(p.Features)},
              {"badges", optionalJSON(p.Badges)},
              {"group_name", lp.groupName},
              {"category_name", lp.categoryName},
              {"store_url", storeURL(lp)},
              {"pricing", std::move(pricing)},
              {"pricings", std::move(all)}};
}

// Every row in one multi-row INSERT.
void insertActivityProducts(const db::Handle& tx, const std::vector<ActivityProduct>& rows) {
  if (rows.empty()) return;
  const db::RecordInfo& info = db::Info<ActivityProduct>();
  std::string columns, one;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (i == info.id) continue;
    columns += columns.empty() ? "" : ", ";
    columns += db::QuoteIdentifier(info.fields[i].column);
    one += one.empty() ? "?" : ", ?";
  }
  std::string sql = "INSERT INTO `activity_products` (" + columns + ") VALUES ";
  db::Params params;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    sql += (r ? ", (" : "(") + one + ")";
    db::detail::ForEachField(rows[r], [&](std::size_t i, const auto& field) {
      if (i != info.id) params.push_back(db::detail::ToDB(field));
    });
  }
  tx.Exec(sql, params);
}

Activity newActivity(std::int64_t adminID) {
  Activity a;
  a.LimitedTime = true;
  a.IsPublished = true;
  a.ShowOnHome = true;
  a.TemplateKey = "standard";
  a.ButtonText = "立即参与";
  a.ParticipationMode = "direct";
  a.Audience = "all";
  if (adminID > 0) a.CreatedBy = adminID;
  return a;
}

}  // namespace

std::vector<std::pair<std::int64_t, Json>> activityProductMaps(const Service& s,
                                                               const std::vector<std::int64_t>& activityIDs) {
  std::vector<std::pair<std::int64_t, Json>> out;
  for (std::int64_t id : activityIDs) out.emplace_back(id, Json::array());
  if (activityIDs.empty()) return out;
  std::vector<ActivityProduct> rows;
  try {
    rows = db::Find<ActivityProduct>(
        s.db, "WHERE `activity_id` IN (" + inPlaceholders(activityIDs.size()) + ") ORDER BY `sort_order` ASC, `id` ASC",
        idParams(activityIDs));
  } catch (const std::exception& e) {
    warn(s, "activity product rows lookup failed", e);
    return out;
  }
  std::set<std::int64_t> productIDs;
  for (const auto& r : rows) productIDs.insert(r.ProductID);
  auto products = listedProducts(s, productIDs);
  auto pricings = enabledPricings(s, productIDs);
  std::map<std::int64_t, Json*> byActivity;
  for (auto& [id, list] : out) byActivity[id] = &list;
  for (const auto& r : rows) {
    auto p = products.find(r.ProductID);
    if (p == products.end()) continue;  // deleted since
    auto pr = pricings.find(r.ProductID);
    byActivity[r.ActivityID]->push_back(productDocument(r, p->second, pr == pricings.end() ? nullptr : &pr->second));
  }
  return out;
}

std::vector<Json> activityMaps(const Service& s, const std::vector<Activity>& activities, bool includeProducts) {
  const db::Time now = std::chrono::system_clock::now();
  auto promoCodes = promoCodeSummaries(s, activities);
  std::map<std::int64_t, Json> products;
  if (includeProducts) {
    std::vector<std::int64_t> ids;
    for (const Activity& a : activities) ids.push_back(a.ID);
    for (auto& [id, list] : activityProductMaps(s, ids)) products[id] = std::move(list);
  }
  std::vector<Json> out;
  out.reserve(activities.size());
  for (const Activity& a : activities) {
    Json doc = db::ToJSON(a);
    ActivityStatus status = activityStatus(a, now);
    doc["status"] = status.word;
    doc["status_text"] = status.text;
    doc["detail_url"] = "/activities/" + std::to_string(a.ID);
    if (a.PromoCodeID) {
      if (auto it = promoCodes.find(*a.PromoCodeID); it != promoCodes.end()) doc["promo_code"] = it->second;
    }
    if (includeProducts) doc["products"] = std::move(products[a.ID]);
    out.push_back(std::move(doc));
  }
  return out;
}

Json activityMap(const Service& s, const Activity& activity, bool includeProducts) {
  return std::move(activityMaps(s, {activity}, includeProducts).front());
}

Json AdminActivityOptions(const Service& s) {
  s.requireDB();
  Json products = Json::array();
  auto rows = s.db.Query(
      "SELECT `p`.`id`, `p`.`name`, `p`.`sku`, `p`.`status`, `pg`.`name`, `pc`.`name` FROM `products` `p` "
      "LEFT JOIN `product_groups` `pg` ON `pg`.`id` = `p`.`group_id` "
      "LEFT JOIN `product_categories` `pc` ON `pc`.`id` = `pg`.`category_id` "
      "ORDER BY `pc`.`sort_order` ASC, `pg`.`sort_order` ASC, `p`.`sort_order` ASC, `p`.`id` ASC");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const db::Row& r = rows[i];
    products.push_back(Json{{"id", r.Get<std::int64_t>(0)},
                            {"name", r.Get<std::string>(1)},
                            {"sku", r.Get<std::string>(2)},
                            {"status", r.Get<std::string>(3)},
                            {"group_name", r.GetOpt<std::string>(4).value_or("")},
                            {"category_name", r.GetOpt<std::string>(5).value_or("")}});
  }
  Json promoCodes = Json::array();
  auto codes = s.db.Query(
      "SELECT `id`, `code`, `description`, `type`, `value`, `is_enabled`, `expires_at` FROM `promo_codes` "
      "ORDER BY `is_enabled` DESC, `id` DESC");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const db::Row& r = codes[i];
    auto expires = r.GetOpt<db::Time>(6);
    promoCodes.push_back(Json{{"id", r.Get<std::int64_t>(0)},
                              {"code", r.Get<std::string>(1)},
                              {"description", optionalJSON(r.GetOpt<std::string>(2))},
                              {"type", r.Get<std::string>(3)},
                              {"value", r.Get<std::int64_t>(4)},
                              {"is_enabled", r.Get<bool>(5)},
                              {"expires_at", expires ? Json(db::FormatRFC3339(*expires)) : Json(nullptr)}});
  }
  return Json{{"products", std::move(products)}, {"promo_codes", std::move(promoCodes)}};
}

Json AdminListActivities(const Service& s, std::optional<bool> published, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`activities`";
  if (published) {
    q.where.push_back("`is_published` = ?");
    q.params.emplace_back(*published);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(`title` LIKE ? OR `description` LIKE ?)");
    q.params.emplace_back("%" + lq.Search + "%");
    q.params.emplace_back("%" + lq.Search + "%");
  }
  q.order = "`sort_order` DESC, `id` DESC";
  const std::int64_t total = q.Count(s.db);
  auto [tail, params] = q.PageTail(lq);
  Json items = Json::array();
  for (Json& doc : activityMaps(s, db::Find<Activity>(s.db, tail, params), true)) items.push_back(std::move(doc));
  return adminPageReply(std::move(items), total, lq);
}

Json AdminSaveActivity(const Service& s, std::int64_t id, const Json& payload, std::int64_t adminID) {
  s.requireDB();
  const Json body = cleanRawPayload(payload);
  Activity a;
  if (id > 0) {
    auto found = db::FindByID<Activity>(s.db, id);
    if (!found) activityNotFound();
    a = std::move(*found);
  } else {
    a = newActivity(adminID);
  }
  applyActivityPayload(a, body);
  validateActivity(a);
  if (!a.LimitedTime) {
    a.StartsAt.reset();
    a.EndsAt.reset();
  }
  if (a.ParticipationMode != "promo_code") a.PromoCodeID.reset();

  ActivityProductList products = parseActivityProducts(body);
  if (id > 0 && products.replace && products.rows.empty()) {
    products.replace = boolValueAny(body.value("replace_products", Json(nullptr)), false);
  }

  const std::int64_t savedID = s.db.Transaction([&](db::Handle tx) {
    // Saves and deletes of one activity queue on its row, so a concurrent pair never deadlocks
    // on the product rows and the later save wins whole.
    if (id > 0 && !tx.QueryRow("SELECT `id` FROM `activities` WHERE `id` = ? FOR UPDATE", {id})) activityNotFound();
    if (a.PromoCodeID) {
      auto n = tx.QueryRow("SELECT COUNT(*) FROM `promo_codes` WHERE `id` = ?", {*a.PromoCodeID});
      if (!n || n->Get<std::int64_t>(0) == 0) throw HTTPError(400, "选择的优惠码不存在");
    }
    if (products.replace && !products.rows.empty()) {
      db::Params ids;
      for (const auto& r : products.rows) ids.emplace_back(r.ProductID);
      auto n = tx.QueryRow("SELECT COUNT(*) FROM `products` WHERE `id` IN (" + inPlaceholders(ids.size()) + ")", ids);
      if (!n || n->Get<std::int64_t>(0) != static_cast<std::int64_t>(ids.size())) {
        throw HTTPError(400, "参与活动的商品中包含不存在的商品");
      }
    }
    if (id > 0) db::Update(tx, a);
    else db::Insert(tx, a);
    if (products.replace) {
      tx.Exec("DELETE FROM `activity_products` WHERE `activity_id` = ?", {a.ID});
      for (auto& r : products.rows) r.ActivityID = a.ID;
      insertActivityProducts(tx, products.rows);
    }
    return a.ID;
  });
  // The stored row, with the times as the columns keep them.
  auto saved = db::FindByID<Activity>(s.db, savedID);
  if (!saved) activityNotFound();
  return activityMap(s, *saved, true);
}

Json AdminDeleteActivity(const Service& s, std::int64_t id) {
  s.requireDB();
  return s.db.Transaction([&](db::Handle tx) {
    if (!tx.QueryRow("SELECT `id` FROM `activities` WHERE `id` = ? FOR UPDATE", {id})) activityNotFound();
    tx.Exec("DELETE FROM `activity_products` WHERE `activity_id` = ?", {id});
    if (tx.Exec("DELETE FROM `activities` WHERE `id` = ?", {id}).affected_rows == 0) activityNotFound();
    return Json{{"deleted", true}, {"id", id}};
  });
}

Json ListActivities(const Service& s, std::string_view status) {
  s.requireDB();
  std::vector<Activity> rows = db::Find<Activity>(
      s.db, "WHERE `is_published` = ? ORDER BY `is_featured` DESC, `sort_order` DESC, `id` DESC", {true});
  if (!status.empty() && status != "all") {
    const db::Time now = std::chrono::system_clock::now();
    std::erase_if(rows, [&](const Activity& a) { return activityStatus(a, now).word != status; });
  }
  Json out = Json::array();
  for (Json& doc : activityMaps(s, rows, false)) out.push_back(std::move(doc));
  return out;
}

Json GetActivity(const Service& s, std::int64_t id) {
  s.requireDB();
  auto a = db::FindOne<Activity>(s.db, "WHERE `id` = ? AND `is_published` = ?", {id, true});
  if (!a) throw HTTPError(404, "活动不存在或尚未发布");
  return activityMap(s, *a, true);
}

}  // namespace orv::commerce
