#include "domain/commerce/admin/catalog_admin.h"

#include <set>

#include "db/record_json.h"
#include "db/row_locks.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/catalog/readiness.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

std::string TrimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

void AddSearch(PreparedQuery& q, const std::string& search, std::initializer_list<const char*> columns) {
  if (search.empty()) return;
  std::string cond = "(";
  bool first = true;
  for (const char* c : columns) {
    if (!first) cond += " OR ";
    first = false;
    cond += std::string(c) + " LIKE ?";
    q.params.emplace_back("%" + search + "%");
  }
  q.where.push_back(cond + ")");
}

ProductGroup RequireGroup(const db::Handle& h, std::int64_t id) {
  auto g = db::FindByID<ProductGroup>(h, id);
  if (!g) throw HTTPError(404, "product group not found");
  return *g;
}

[[noreturn]] void Refuse(const std::string& detail) { throw HTTPError(400, detail); }

bool BlankText(const std::optional<std::string>& v) { return !v || TrimSpace(*v).empty(); }

// The product columns an update may write, in the order they are written.
constexpr std::string_view kProductUpdateColumns[] = {
    "group_id",       "sku",          "name",         "type",          "status",        "vcpu",
    "cpu_model",      "cpu_base_mhz", "cpu_turbo_mhz", "memory",       "disk",          "bandwidth",
    "features",       "badges",       "base_setup_fee", "base_price",  "stock_policy",  "stock",
    "min_quantity",   "max_quantity", "auto_provision", "trial_enabled", "trial_days",  "sort_order",
    "is_featured",    "requires_real_name", "cloud_server_id", "api_type", "api_identifier",
    "provision_interface_id", "provision_config"};

bool UpdatableProductColumn(std::string_view column) {
  for (std::string_view c : kProductUpdateColumns) {
    if (c == column) return true;
  }
  return false;
}

[[noreturn]] void Conflict(const std::string& detail) { throw HTTPError(409, detail); }

// Locks the row for the rest of the transaction; 404 "record not found" when it is not there.
void LockRow(const db::Handle& tx, std::string_view table, std::int64_t id) {
  if (!tx.QueryRow("SELECT `id` FROM " + std::string(table) + " WHERE `id` = ? FOR UPDATE", {id})) {
    throw HTTPError(404, "record not found");
  }
}

// True when a row matches; the locking read also keeps new matching rows out until commit.
bool AnyRow(const db::Handle& tx, const std::string& fromWhere, db::Params params) {
  return tx.QueryRow("SELECT 1 FROM " + fromWhere + " LIMIT 1 FOR UPDATE", params).has_value();
}

// One kind of row pointing at the deleted one: where to look (the id is the one parameter) and
// what to answer while any is there.
struct Referrer {
  const char* fromWhere;
  const char* detail;
};

// Deletes the row unless a referrer still points at it, in one transaction.
Json DeleteUnreferenced(const Service& s, std::string_view table, std::int64_t id,
                        std::initializer_list<Referrer> referrers) {
  s.requireDB();
  return s.db.Transaction([&](db::Handle tx) {
    LockRow(tx, table, id);
    for (const Referrer& r : referrers) {
      if (AnyRow(tx, r.fromWhere, {id})) Conflict(r.detail);
    }
    tx.Exec("DELETE FROM " + std::string(table) + " WHERE `id` = ?", {id});
    return Json{{"deleted", true}, {"id", id}};
  });
}

}  // namespace

// ---- categories and groups ----

Json categoryReply(const ProductCategory& c) { return db::ToJSON(c); }

Json groupReply(const ProductGroup& g) {
  Json out = db::ToJSON(g);
  out["os_options"] = jsonList(g.OSOptions);
  if (out["os_options"].is_null()) out["os_options"] = Json::array();
  return out;
}

Json AdminListCategories(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`product_categories`";
  if (!lq.Status.empty()) {
    q.where.push_back("status = ?");
    q.params.emplace_back(lq.Status);
  }
  AddSearch(q, lq.Search, {"name", "slug"});
  q.order = "sort_order ASC, id DESC";
  return adminPage<ProductCategory>(s.db, q, lq, categoryReply);
}

Json AdminListGroups(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`product_groups`";
  AddSearch(q, lq.Search, {"name", "slug"});
  q.order = "sort_order ASC, id DESC";
  return adminPage<ProductGroup>(s.db, q, lq, groupReply);
}

Json AdminSaveCategory(const Service& s, ProductCategory c) {
  s.requireDB();
  c.Name = TrimmedText(c.Name);
  c.Slug = TrimmedText(c.Slug);
  if (c.FeaturedLabel.empty()) c.FeaturedLabel = "推荐";
  if (c.ID <= 0) {
    if (c.Name.empty() || c.Slug.empty()) Refuse("category name and slug are required");
    if (c.Status.empty()) c.Status = "active";
    c.ID = 0;
    db::Insert(s.db, c);
    return categoryReply(c);
  }
  auto stored = db::FindByID<ProductCategory>(s.db, c.ID);
  if (!stored) throw HTTPError(404, "product category not found");
  if (c.Name.empty()) c.Name = TrimmedText(stored->Name);
  if (c.Slug.empty()) c.Slug = TrimmedText(stored->Slug);
  if (c.Status.empty()) c.Status = stored->Status;
  if (c.Name.empty() || c.Slug.empty()) Refuse("category name and slug are required");
  db::UpdateColumns<ProductCategory>(s.db, c.ID,
                                     {{"slug", c.Slug},
                                      {"name", c.Name},
                                      {"description", c.Description},
                                      {"icon", c.Icon},
                                      {"sort_order", c.SortOrder},
                                      {"status", c.Status},
                                      {"is_featured", c.IsFeatured},
                                      {"featured_label", c.FeaturedLabel}});
  auto fresh = db::FindByID<ProductCategory>(s.db, c.ID);
  if (!fresh) throw HTTPError(404, "product category not found");
  return categoryReply(*fresh);
}

Json AdminSaveGroup(const Service& s, ProductGroup g) {
  s.requireDB();
  g.Name = TrimmedText(g.Name);
  g.Slug = TrimmedText(g.Slug);
  g.OSOptions = {};
  if (g.ID <= 0) {
    if (g.CategoryID <= 0 || g.Name.empty() || g.Slug.empty()) Refuse("group category_id, name and slug are required");
    g.ID = 0;
    db::Insert(s.db, g);
    return groupReply(g);
  }
  ProductGroup stored = RequireGroup(s.db, g.ID);
  if (g.CategoryID <= 0) g.CategoryID = stored.CategoryID;
  if (g.Name.empty()) g.Name = TrimmedText(stored.Name);
  if (g.Slug.empty()) g.Slug = TrimmedText(stored.Slug);
  if (g.CategoryID <= 0 || g.Name.empty() || g.Slug.empty()) Refuse("group category_id, name and slug are required");
  db::UpdateColumns<ProductGroup>(s.db, g.ID,
                                  {{"category_id", g.CategoryID},
                                   {"slug", g.Slug},
                                   {"name", g.Name},
                                   {"headline", g.Headline},
                                   {"description", g.Description},
                                   {"icon", g.Icon},
                                   {"network_type", g.NetworkType},
                                   {"sort_order", g.SortOrder},
                                   {"requires_real_name", g.RequiresRealName},
                                   {"area", g.Area},
                                   {"node", g.Node}});
  return groupReply(RequireGroup(s.db, g.ID));
}

// Deletes refuse while something still points at the row, so nothing is left dangling.
Json AdminDeleteCategory(const Service& s, std::int64_t categoryID) {
  return DeleteUnreferenced(s, "`product_categories`", categoryID,
                            {{"`product_groups` WHERE `category_id` = ?", "该分类下仍有产品分组，请先删除或移走这些分组"}});
}

Json AdminDeleteGroup(const Service& s, std::int64_t groupID) {
  return DeleteUnreferenced(s, "`product_groups`", groupID,
                            {{"`products` WHERE `group_id` = ?", "该产品分组下仍有产品，请先删除或移走这些产品"},
                             {"`product_groups` WHERE `parent_id` = ?", "该产品分组下仍有子分组，请先删除或移走这些分组"}});
}

Json AdminDeleteProduct(const Service& s, std::int64_t productID) {
  s.requireDB();
  // READ COMMITTED: each read below sees what was committed before it, above all the check of
  // live servers, which runs once the product lock is granted and so after every checkout that
  // held the product has committed (checkout share-locks the products it sells until its commit).
  // A checkout that reaches the product after this lock waits, then finds it gone and takes
  // nothing.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      // Cart lines before the product, as checkout locks them; a line a checkout holds is waited
      // for and is gone once that checkout commits. Lines added meanwhile are left: their checkout
      // finds no product.
      const std::vector<std::int64_t> lines = db::LockIDs(
          tx, "cart_items", db::IDsOf(tx.Query("SELECT `id` FROM `cart_items` WHERE `product_id` = ?", {productID})),
          "`product_id` = ?", {productID});
      LockRow(tx, "`products`", productID);
      // A package change paid into the product and not yet decided moves its server onto it once
      // done (a change's payment holds this lock until it commits with its step). Read before the
      // servers: a finalisation committed in between is then seen among them.
      if (const std::vector<std::int64_t> changing = instancesChangingPackageInto(tx, productID); !changing.empty()) {
        Conflict("该产品是实例 " + std::to_string(changing.front()) + " 尚未完成的套餐变更的目标，不能删除");
      }
      // Renewal, upgrades and provisioning read the product of every instance not yet released.
      db::Params params{productID};
      const std::string live = liveInstanceStatusCondition("`status`", params);
      if (tx.QueryRow("SELECT 1 FROM `instances` WHERE `product_id` = ? AND " + live + " LIMIT 1", params)) {
        Conflict("该产品仍有未释放的实例，不能删除");
      }
      // Orders keep their own item snapshot and are not touched.
      tx.Exec("DELETE FROM `product_pricings` WHERE `product_id` = ?", {productID});
      if (!lines.empty()) tx.Exec("DELETE FROM `cart_items` WHERE `id` IN (" + inPlaceholders(lines.size()) + ")", idParams(lines));
      tx.Exec("DELETE FROM `activity_products` WHERE `product_id` = ?", {productID});
      tx.Exec("DELETE FROM `products` WHERE `id` = ?", {productID});
      return Json{{"deleted", true}, {"id", productID}};
    });
  });
}

Json AdminGroupOSOptions(const Service& s, std::int64_t groupID) {
  s.requireDB();
  return Json{{"os_options", jsonAnyValue(RequireGroup(s.db, groupID).OSOptions)}};
}

Json AdminSaveGroupOSOptions(const Service& s, std::int64_t groupID, const Json& body) {
  Json value = body.is_object() ? body.value("os_options", Json(nullptr)) : Json(nullptr);
  if (value.is_null() && body.is_object()) value = body.value("items", Json(nullptr));
  db::JSONRaw raw = jsonRawFromAny(value);
  Json payload = {{"os_options", raw.empty() ? Json(nullptr) : Json(raw.bytes())}};
  return AdminRawSave(s, "product_groups", groupID, payload);
}

Json AdminSaveGroupVerificationRule(const Service& s, std::int64_t groupID, bool requiresRealName,
                                    bool applyToProducts) {
  s.requireDB();
  return s.db.Transaction([&](db::Handle tx) {
    RequireGroup(tx, groupID);
    db::UpdateColumns<ProductGroup>(tx, groupID, {{"requires_real_name", requiresRealName}});
    std::int64_t updated = 0;
    if (applyToProducts) {
      updated = tx.Exec("UPDATE `products` SET `requires_real_name` = ?, `updated_at` = ? WHERE `group_id` = ?",
                        {requiresRealName, db::Now(), groupID})
                    .affected_rows;
    }
    return Json{{"group", groupReply(RequireGroup(tx, groupID))}, {"updated_products", updated}};
  });
}

// ---- products ----

Json adminProductMap(const Service& s, const Product& p, bool detail) {
  Json out = db::ToJSON(p);
  out["provision_config"] = jsonAnyValue(p.ProvisionConfig);
  if (detail) {
    Json pricings = Json::array();
    try {
      for (const auto& row : db::Find<ProductPricing>(s.db, "WHERE product_id = ? ORDER BY sort_order ASC, id ASC", {p.ID})) {
        pricings.push_back(db::ToJSON(row));
      }
    } catch (const std::exception&) {
    }
    out["pricings"] = std::move(pricings);
  }
  return out;
}

Json AdminListProducts(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`products`";
  if (!lq.Status.empty()) {
    q.where.push_back("status = ?");
    q.params.emplace_back(lq.Status);
  }
  if (lq.GroupID) {
    q.where.push_back("group_id = ?");
    q.params.emplace_back(*lq.GroupID);
  }
  AddSearch(q, lq.Search, {"name", "sku"});
  q.order = "sort_order ASC, id DESC";
  return adminPage<Product>(s.db, q, lq, [&](const Product& p) { return adminProductMap(s, p, false); });
}

Json AdminGetProduct(const Service& s, std::int64_t productID) {
  s.requireDB();
  auto p = db::FindByID<Product>(s.db, productID);
  if (!p) throw HTTPError(404, "product not found");
  return adminProductMap(s, *p, true);
}

bool hasJSONField(const ProductFields& fields, std::string_view key) {
  return fields && fields->find(std::string(key)) != fields->end();
}

Product mergeProductForUpdate(const Product& existing, Product next, const ProductFields& fields) {
  // The stored row with exactly the columns the update writes taken from the body, so that the
  // checks judge the product as it will be stored.
  Product merged = existing;
  const db::RecordInfo& info = db::Info<Product>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<db::detail::Members<Product>>([&](auto member) {
    const std::string& column = info.fields[i++].column;
    if (UpdatableProductColumn(column) && hasJSONField(fields, column)) {
      merged.*member.pointer = std::move(next.*member.pointer);
    }
  });
  return merged;
}

db::Assignments productUpdateMap(const Product& p, const ProductFields& fields) {
  db::Assignments out;
  if (!fields || fields->empty()) return out;
  const db::RecordInfo& info = db::Info<Product>();
  std::vector<db::Value> values(info.fields.size());
  db::detail::ForEachField(p, [&](std::size_t i, const auto& f) { values[i] = db::detail::ToDB(f); });
  for (std::string_view column : kProductUpdateColumns) {
    if (!hasJSONField(fields, column)) continue;
    if (column == "sku") out.emplace_back("sku", TrimmedText(p.SKU));
    else if (column == "name") out.emplace_back("name", TrimmedText(p.Name));
    else out.emplace_back(std::string(column), values[info.Find(column)]);
  }
  return out;
}

void validateProductForSave(const Service& s, const Product& p,
                            const std::optional<std::vector<ProductPricingInput>>& pricings) {
  std::string sql = "SELECT COUNT(*) FROM `products` WHERE sku = ?";
  db::Params params{TrimmedText(p.SKU)};
  if (p.ID > 0) {
    sql += " AND id <> ?";
    params.emplace_back(p.ID);
  }
  if (s.db.QueryRow(sql, params)->Get<std::int64_t>(0) > 0) Refuse("产品 SKU 已存在");

  if (pricings) {
    std::set<std::string> seen;
    for (const auto& in : *pricings) {
      const ProductPricing& row = in.Row;
      const std::string cycle = TrimmedText(row.Cycle);
      if (cycle.empty()) continue;
      // A price row is sold under its word: only a known cycle, spelled exactly.
      if (!BillingCycle::Parse(cycle)) Refuse("未知的计费周期：" + cycle + "（可用：" + billingCycleWords() + "）");
      if (!seen.insert(cycle).second) Refuse("价格周期不能重复：" + cycle);
      // A row without a price would sell the cycle for nothing.
      if (!in.given("price")) refuseStaffValue("price", "is required");
      if (row.Price < db::Decimal() || row.SetupFee < db::Decimal()) Refuse("价格和初装费不能为负数");
      // A renewal charges the price again and refuses a term that costs nothing: a server sold at 0
      // could never be renewed.
      if (row.Price == db::Decimal()) {
        refuseStaffValue("price", "must be above 0 (a server sold at 0 cannot be renewed)");
      }
    }
  }

  if (TrimmedText(p.Status) != "active" || !p.AutoProvision) return;
  const std::string api = TrimmedText(p.APIType);
  if (api.empty() || api == "none") Refuse("产品开启了自动开通，但没有配置开通方式");
  if (api == "plugin") {
    if (BlankText(p.APIIdentifier)) Refuse("插件开通产品必须绑定开通插件");
    return;
  }
  if (api != "zjmf_finance" && api != "dcim_cloud_rid" && api != "dcim_cloud_image") {
    Refuse("未知开通方式，不能直接开启自动开通");
  }
  if (!p.CloudServerID) Refuse("自动开通产品必须绑定上游接口");
  auto server = db::FindByID<CloudServer>(s.db, *p.CloudServerID);
  if (!server) Refuse("绑定的上游接口不存在");
  if (server->Disabled) Refuse("绑定的上游接口已禁用");
  if (api == "zjmf_finance" && server->ServerType != "zjmf_finance") Refuse("ZJMF 财务产品必须绑定 ZJMF 财务类型上游");
  if (api.starts_with("dcim_cloud") && !isDCIMServer(*server)) Refuse("DCIM 产品必须绑定 DCIM 云服务器类型上游");
  if (api == "dcim_cloud_image") {
    if (BlankText(p.APIIdentifier)) {
      ProductGroup g = RequireGroup(s.db, p.GroupID);
      if (readinessOSCount(g.OSOptions.bytes()) == 0) {
        Refuse("DCIM 镜像产品未填写默认镜像 ID 时，产品分组必须配置可选系统镜像");
      }
    }
    return;
  }
  if (BlankText(p.APIIdentifier)) Refuse("自动开通产品必须填写上游产品/镜像标识");
}

namespace {

// A super administrator moving a product's live servers onto another plugin road moves none onto
// a remote id that a live instance of another product already holds on that road (409): one
// remote server, one live instance. Read as the rows stand, under the product's lock.
void requireProductServersUnheldOnRoad(const db::Handle& tx, const Product& after) {
  const ProvisionRoad road = instanceRoad(after, std::nullopt);
  if (!road.viaPlugin()) return;
  db::Params params{after.ID, after.ID};
  const std::string ownLive = liveInstanceStatusCondition("a.`status`", params);
  const std::string otherLive = liveInstanceStatusCondition("b.`status`", params);
  for (const db::Row& row : tx.Query(
           "SELECT a.`id`, b.`id`, p.`api_type`, p.`api_identifier`, p.`provision_interface_id` FROM `instances` a "
           "JOIN `instances` b ON b.`upstream_id` = a.`upstream_id` AND b.`id` <> a.`id` "
           "JOIN `products` p ON p.`id` = b.`product_id` "
           "WHERE a.`product_id` = ? AND b.`product_id` <> ? AND " + ownLive + " AND " + otherLive +
               " ORDER BY a.`id`, b.`id`",
           params)) {
    Product holder;
    holder.APIType = row.Get<std::string>(2);
    holder.APIIdentifier = row.GetOpt<std::string>(3);
    holder.ProvisionInterfaceID = row.GetOpt<std::int64_t>(4);
    if (instanceRoad(holder, std::nullopt) != road) continue;
    throw HTTPError(409, "upstream server of instance " + std::to_string(row.Get<std::int64_t>(0)) +
                             " already bound to live instance " + std::to_string(row.Get<std::int64_t>(1)));
  }
}

// A plugin product's plugin and provision interface (and the kind of provisioning) choose the
// account every action of its servers goes through; a server's remote id means something only in
// that account. While the product has servers not yet released, changing them is a super
// administrator's act, as a server's own binding is. Called in the writing transaction: the product
// row is locked (checkout creates servers only under that lock), then the stored columns compared.
void requireProductBindingWriter(const db::Handle& tx, std::string_view callerRole, const Product& after) {
  auto row = tx.QueryRow(
      "SELECT `api_type`, `api_identifier`, `provision_interface_id` FROM `products` WHERE `id` = ? FOR UPDATE",
      {after.ID});
  if (!row) throw HTTPError(404, "product not found");
  std::string_view changed;
  if (row->Get<std::string>(0) != after.APIType) {
    changed = "api_type";
  } else if (row->GetOpt<std::string>(1) != after.APIIdentifier) {
    changed = "api_identifier";
  } else if (row->GetOpt<std::int64_t>(2) != after.ProvisionInterfaceID) {
    changed = "provision_interface_id";
  } else {
    return;
  }
  // A server whose package change into the product is not yet decided is one of its servers too:
  // the change's finalisation moves it here. Read before the servers, as the delete reads them.
  const std::vector<std::int64_t> changing = instancesChangingPackageInto(tx, after.ID);
  db::Params params{after.ID};
  const std::string live = liveInstanceStatusCondition("`status`", params);
  if (changing.empty() &&
      !tx.QueryRow("SELECT 1 FROM `instances` WHERE `product_id` = ? AND " + live + " LIMIT 1", params)) {
    return;
  }
  if (callerRole != "super_admin") {
    throw HTTPError(403, "only a super administrator may change the provisioning of a product with live servers: " +
                             std::string(changed));
  }
  // Such a server runs on the road of the product it leaves, which moves with neither: this
  // product's road stays until the change is decided.
  Product stored = after;
  stored.APIType = row->Get<std::string>(0);
  stored.APIIdentifier = row->GetOpt<std::string>(1);
  stored.ProvisionInterfaceID = row->GetOpt<std::int64_t>(2);
  // A server's remote id means something only where it was created: a plugin's id names another
  // server at a node, a node's id another at the plugin. Its road is fixed with it, so the road of
  // a product with live servers never crosses between a plugin and a node, whoever asks.
  const bool byPlugin = instanceRoad(stored, std::nullopt).viaPlugin();
  if (byPlugin != instanceRoad(after, std::nullopt).viaPlugin()) {
    throw HTTPError(409, std::string("the live servers of this product were provisioned ") +
                             (byPlugin ? "by a plugin" : "at a node") + "; their road cannot move " +
                             (byPlugin ? "to a node" : "to a plugin"));
  }
  if (!changing.empty() && instanceRoad(stored, std::nullopt) != instanceRoad(after, std::nullopt)) {
    throw HTTPError(409, "a package change of instance " + std::to_string(changing.front()) +
                             " into this product is not yet decided; its provisioning can change once it is");
  }
  requireProductServersUnheldOnRoad(tx, after);
}

// A slider's figures are what the cart reads and prices a line by: `slider_unit_price` (yuan per
// unit and 30 days) from 0 to kMaxSliderUnitPrice, `slider_min`, `slider_max` and `slider_step` from
// 0 to kMaxSliderFigure with the maximum not below the minimum, each a number (or its digits as
// text). One the cart cannot read would sell the resources for nothing, a negative price would pay
// the buyer, and one past these bounds would make every line of the product unpriceable.
constexpr double kMaxSliderUnitPrice = 100000;
constexpr double kMaxSliderFigure = 1000000;
// What a save may set a product's stock to.
constexpr IntRange kProductStockRange{0, 1000000000};

void requireSaleableSliders(const db::JSONRaw& config) {
  const Json fields = jsonList(config);
  if (!fields.is_array()) return;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json& field = fields[i];
    if (!field.is_object() || !field.contains("type") || TrimSpace(textForm(field["type"])) != "slider") continue;
    const std::string at = "provision_config[" + std::to_string(i) + "].";
    // The figure when given: -1 for one that does not read as a number.
    const auto figure = [&](const char* key) -> std::optional<double> {
      auto it = field.find(key);
      if (it == field.end() || it->is_null()) return std::nullopt;
      return floatFromAny(*it, -1);
    };
    if (auto price = figure("slider_unit_price"); price && (*price < 0 || *price > kMaxSliderUnitPrice)) {
      refuseStaffValue(at + "slider_unit_price",
                       "must be a price in yuan from 0 to 100000 (a number, or its digits as text)");
    }
    for (const char* key : {"slider_min", "slider_max", "slider_step"}) {
      if (auto v = figure(key); v && (*v < 0 || *v > kMaxSliderFigure)) {
        refuseStaffValue(at + key, "must be a number from 0 to 1000000 (a number, or its digits as text)");
      }
    }
    const std::optional<double> min = figure("slider_min"), max = figure("slider_max");
    if (min && max && *max < *min) refuseStaffValue(at + "slider_max", "must not be below slider_min");
  }
}

// The product's stored price rows by their cycle word, the first row of each.
std::map<std::string, ProductPricing> storedPricesByCycle(const db::Handle& tx, std::int64_t productID) {
  std::map<std::string, ProductPricing> out;
  for (ProductPricing& row : db::Find<ProductPricing>(tx, "WHERE product_id = ? ORDER BY id", {productID})) {
    out.try_emplace(row.Cycle, std::move(row));
  }
  return out;
}

// The row as typed, with the columns it left out taken from the stored row of its cycle: a save
// that names a new price does not reset the setup fee (or switch the row off) by omission.
ProductPricing withStoredColumns(const ProductPricingInput& in, const std::map<std::string, ProductPricing>& stored) {
  ProductPricing row = in.Row;
  auto it = stored.find(TrimmedText(row.Cycle));
  if (it == stored.end()) return row;
  const ProductPricing& old = it->second;
  if (!in.named("original_price")) row.OriginalPrice = old.OriginalPrice;
  if (!in.given("setup_fee")) row.SetupFee = old.SetupFee;
  if (!in.given("is_enabled")) row.IsEnabled = old.IsEnabled;
  if (!in.given("sort_order")) row.SortOrder = old.SortOrder;
  return row;
}

}  // namespace

Json AdminSaveProduct(const Service& s, std::string_view callerRole, Product product,
                      const std::optional<std::vector<ProductPricingInput>>& pricings, const ProductFields& fields) {
  s.requireDB();
  const bool update = product.ID > 0;
  if (update) {
    auto existing = db::FindByID<Product>(s.db, product.ID);
    if (!existing) throw HTTPError(404, "product not found");
    product = mergeProductForUpdate(*existing, std::move(product), fields);
  }
  if (product.GroupID <= 0 || TrimSpace(product.Name).empty() || TrimSpace(product.SKU).empty()) {
    Refuse("product group_id, sku and name are required");
  }
  // The provision worker reads the kind trimmed, the shop's own readers (cart, checkout, renewal)
  // byte for byte: the kind a save writes is stored trimmed, so " plugin " is a plugin product to
  // both. A kind the save does not write stays as stored.
  if (!update || hasJSONField(fields, "api_type")) product.APIType = TrimmedText(product.APIType);
  // A plugin product's servers are reached through its plugin alone, and their remote ids are the
  // plugin's: a node beside it would name other customers' servers. A save that writes the road
  // leaves none (a product stored so earlier keeps it until its road is saved; its servers go to
  // the plugin whatever it holds).
  if ((!update || hasJSONField(fields, "api_type") || hasJSONField(fields, "cloud_server_id")) &&
      instanceRoad(product, std::nullopt).viaPlugin() && product.CloudServerID) {
    refuseStaffValue("cloud_server_id", "must be empty for a plugin product (its servers are reached through the plugin)");
  }
  if (product.Status.empty()) product.Status = "active";
  if (product.Type.empty()) product.Type = "server";
  if (product.StockPolicy.empty()) product.StockPolicy = "finite";
  // Checkout counts stock only under the exact word: "Tracked" or "tracked " would sell past it.
  if (!update || hasJSONField(fields, "stock_policy")) {
    requireStaffWord("stock_policy", product.StockPolicy, productStockPolicies);
  }
  if (!update || hasJSONField(fields, "provision_config")) requireSaleableSliders(product.ProvisionConfig);
  // Stock is counted up by every release and down by every sale: a figure near the column's end
  // would wrap round on the next release.
  if ((!update || hasJSONField(fields, "stock")) && !kProductStockRange.contains(product.Stock)) {
    refuseStaffValue("stock", "must be a whole number from 0 to " + std::to_string(kProductStockRange.max));
  }
  validateProductForSave(s, product, pricings);

  std::int64_t id = 0;
  try {
    id = s.db.Transaction([&](db::Handle tx) {
      if (!update) {
        product.ID = 0;
        product.SKU = TrimmedText(product.SKU);  // the unique index compares stored SKUs
        db::Insert(tx, product);
      } else {
        requireProductBindingWriter(tx, callerRole, product);
        db::Assignments set = productUpdateMap(product, fields);
        if (!set.empty()) db::UpdateColumns<Product>(tx, product.ID, set);
      }
      if (pricings) {
        const std::map<std::string, ProductPricing> stored = storedPricesByCycle(tx, product.ID);
        tx.Exec("DELETE FROM `product_pricings` WHERE product_id = ?", {product.ID});
        for (const ProductPricingInput& in : *pricings) {
          ProductPricing row = withStoredColumns(in, stored);
          row.ID = 0;
          row.ProductID = product.ID;
          row.Cycle = TrimmedText(row.Cycle);  // the known word itself, as checked above
          if (row.Cycle.empty()) continue;
          row.CreatedAt = {};
          row.UpdatedAt = {};
          db::Insert(tx, row);
        }
      }
      return product.ID;
    });
  } catch (const db::Error& e) {
    if (e.IsDuplicateKey()) Refuse("产品 SKU 已存在");
    throw;
  }
  return AdminGetProduct(s, id);
}

}  // namespace orv::commerce
