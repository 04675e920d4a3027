#pragma once
// The public storefront under /api/v1/store: active categories, the groups of one category and
// the sellable products of one group (status exactly "active" and no readiness error), with
// their prices and the public view of their provision plugin. Read-only, no sign-in. The tree
// is built by Handler::Routes() (core/handlers.h):
//
//   GET /categories                                          list of CategoryResponse
//   GET /categories/{cat_slug}/groups                        list of GroupResponse
//   GET /categories/{cat_slug}/groups/{group_slug}/products  list of ProductResponse
//
// A product page costs a fixed handful of statements whatever the number of products: the
// category, the group, the products, their pricings, and the cloud servers they are bound to.

#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/commerce/catalog/responses.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Active categories by sort_order, then id. HTTPError 503 without a database.
std::vector<CategoryResponse> ListCategories(const Service& s);
// Every group of an active category by sort_order, then id.
std::vector<GroupResponse> ListGroups(const Service& s, std::string_view categorySlug);
// The sellable products of a group by sort_order, newest first among equals, each with all its
// pricing rows (disabled ones included).
std::vector<ProductResponse> ListProducts(const Service& s, std::string_view categorySlug,
                                          std::string_view groupSlug);

// The lowest-id category of the slug when it is "active"; otherwise HTTPError 404 "分类不存在".
ProductCategory activeCategoryBySlug(const Service& s, std::string_view slug);
// The lowest-id group of the slug in the category; otherwise HTTPError 404 "产品组不存在".
ProductGroup groupBySlug(const Service& s, std::int64_t categoryID, std::string_view slug);

}  // namespace orv::commerce
