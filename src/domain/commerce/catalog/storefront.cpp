#include "domain/commerce/catalog/storefront.h"

#include <map>
#include <optional>
#include <unordered_map>

#include "domain/commerce/catalog/plugin_views.h"
#include "domain/commerce/catalog/readiness.h"
#include "domain/commerce/core/handlers.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

template <class T>
Json ListJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

void listCategories(const Handler& h, http::Request&, http::Response& res) {
  try {
    h.writeResult(res, ListJSON(ListCategories(*h.service)));
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

void listGroups(const Handler& h, http::Request& req, http::Response& res) {
  try {
    h.writeResult(res, ListJSON(ListGroups(*h.service, req.PathParam("cat_slug"))));
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

void listProducts(const Handler& h, http::Request& req, http::Response& res) {
  try {
    h.writeResult(res, ListJSON(ListProducts(*h.service, req.PathParam("cat_slug"), req.PathParam("group_slug"))));
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

}  // namespace

std::shared_ptr<http::Router> Handler::Routes() const {
  auto tree = http::Router::New();
  // Each route keeps its own copy of the record (the shared service and logger).
  auto route = [self = *this](void (*fn)(const Handler&, http::Request&, http::Response&)) {
    return [self, fn](http::Request& req, http::Response& res) { fn(self, req, res); };
  };
  tree->Get("/categories", route(listCategories));
  tree->Get("/categories/{cat_slug}/groups", route(listGroups));
  tree->Get("/categories/{cat_slug}/groups/{group_slug}/products", route(listProducts));
  return tree;
}

ProductCategory activeCategoryBySlug(const Service& s, std::string_view slug) {
  auto row = db::FindOne<ProductCategory>(s.db, "WHERE `slug` = ? ORDER BY `id`", {std::string(slug)});
  if (!row || row->Status != "active") throw HTTPError(404, "分类不存在");
  return std::move(*row);
}

ProductGroup groupBySlug(const Service& s, std::int64_t categoryID, std::string_view slug) {
  auto row = db::FindOne<ProductGroup>(s.db, "WHERE `category_id` = ? AND `slug` = ? ORDER BY `id`",
                                       {categoryID, std::string(slug)});
  if (!row) throw HTTPError(404, "产品组不存在");
  return std::move(*row);
}

std::vector<CategoryResponse> ListCategories(const Service& s) {
  s.requireDB();
  std::vector<CategoryResponse> out;
  for (const auto& c : db::Find<ProductCategory>(s.db, "WHERE `status` = ? ORDER BY `sort_order` ASC, `id` ASC",
                                                 {"active"})) {
    out.push_back(newCategoryResponse(c));
  }
  return out;
}

std::vector<GroupResponse> ListGroups(const Service& s, std::string_view categorySlug) {
  s.requireDB();
  ProductCategory category = activeCategoryBySlug(s, categorySlug);
  std::vector<GroupResponse> out;
  for (const auto& g : db::Find<ProductGroup>(s.db, "WHERE `category_id` = ? ORDER BY `sort_order` ASC, `id` ASC",
                                              {category.ID})) {
    out.push_back(newGroupResponse(g));
  }
  return out;
}

std::vector<ProductResponse> ListProducts(const Service& s, std::string_view categorySlug,
                                          std::string_view groupSlug) {
  s.requireDB();
  ProductCategory category = activeCategoryBySlug(s, categorySlug);
  ProductGroup group = groupBySlug(s, category.ID, groupSlug);
  std::vector<Product> products =
      db::Find<Product>(s.db, "WHERE `group_id` = ? ORDER BY `sort_order` ASC, `id` DESC", {group.ID});
  std::vector<ProductResponse> out;
  if (products.empty()) return out;

  // Every pricing of the group's products in one statement, kept in (product, sort_order) order.
  std::unordered_map<std::int64_t, std::vector<ProductPricing>> pricings;
  for (ProductPricing& p : db::Find<ProductPricing>(
           s.db,
           "WHERE `product_id` IN (SELECT `id` FROM `products` WHERE `group_id` = ?) "
           "ORDER BY `product_id` ASC, `sort_order` ASC",
           {group.ID})) {
    pricings[p.ProductID].push_back(std::move(p));
  }

  // The readiness facts of the active products, read up front instead of per product.
  std::vector<const Product*> active;
  ReadinessFacts facts;
  facts.enabledPricings.emplace();
  for (const Product& p : products) {
    if (p.Status != "active") continue;
    active.push_back(&p);
    std::int64_t enabled = 0;
    for (const auto& pricing : pricings[p.ID]) enabled += pricing.IsEnabled ? 1 : 0;
    (*facts.enabledPricings)[p.ID] = enabled;
  }
  loadReadinessCloudServers(s, active, facts);

  std::map<std::string, std::optional<Json>> views;  // plugin views by api_identifier
  static const std::vector<ProductPricing> kNone;
  for (const Product* p : active) {
    if (readinessCount(productReadinessIssues(s, *p, facts), "error") > 0) continue;
    std::optional<Json> plugin;
    if (p->APIType == "plugin" && p->APIIdentifier && !p->APIIdentifier->empty()) {
      auto it = views.find(*p->APIIdentifier);
      if (it == views.end()) it = views.emplace(*p->APIIdentifier, publicPluginForProduct(s, *p)).first;
      plugin = it->second;
    }
    auto found = pricings.find(p->ID);
    out.push_back(newProductResponse(*p, found != pricings.end() ? found->second : kNone, plugin));
  }
  return out;
}

}  // namespace orv::commerce
