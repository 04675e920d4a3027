#pragma once
// Admin catalogue operations: categories, groups (with their OS options and real-name rule) and
// products with their prices. Every operation needs the database (503 without it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"

namespace orv::commerce {

// Reply objects: the record's keys, times as RFC 3339; a group adds os_options as a list.
Json categoryReply(const ProductCategory& c);
Json groupReply(const ProductGroup& g);

Json AdminListCategories(const Service& s, const AdminListQuery& lq);
Json AdminListGroups(const Service& s, const AdminListQuery& lq);
// Create (id 0) or update; 400 "category name and slug are required"; 404 for a missing row.
Json AdminSaveCategory(const Service& s, ProductCategory c);
// Create or update; 400 "group category_id, name and slug are required"; 404 for a missing row.
Json AdminSaveGroup(const Service& s, ProductGroup g);
// Deletes, each in one transaction; 404 "record not found" for a missing row, 409 while something
// still points at it: a category with groups, a group with products or child groups, a product
// that instances not yet released use or that a paid package change not yet decided moves a server
// onto ("该产品是实例 <id> 尚未完成的套餐变更的目标，不能删除"). A product goes with its prices, the
// cart lines and the activity entries holding it; orders keep their item snapshot.
// {"deleted": true, "id"}.
Json AdminDeleteCategory(const Service& s, std::int64_t categoryID);
Json AdminDeleteGroup(const Service& s, std::int64_t groupID);
Json AdminDeleteProduct(const Service& s, std::int64_t productID);
// {"os_options": decoded value or null}; 404 "product group not found".
Json AdminGroupOSOptions(const Service& s, std::int64_t groupID);
// Body {"os_options"} or {"items"}; stored as JSON text through the raw save.
Json AdminSaveGroupOSOptions(const Service& s, std::int64_t groupID, const Json& body);
// {"group", "updated_products"}, all in one transaction; 404 "product group not found".
Json AdminSaveGroupVerificationRule(const Service& s, std::int64_t groupID, bool requiresRealName,
                                    bool applyToProducts);

using ProductFields = std::optional<std::map<std::string, Json>>;

// The product's keys plus provision_config decoded; `detail` adds pricings.
Json adminProductMap(const Service& s, const Product& p, bool detail);
Json AdminListProducts(const Service& s, const AdminListQuery& lq);
// 404 "product not found".
Json AdminGetProduct(const Service& s, std::int64_t productID);
// Checks, then the product write and the price replacement in one transaction. `pricings`
// absent keeps the stored prices; an empty list removes them. A price row that leaves out (or
// gives as null) `setup_fee`, `is_enabled` or `sort_order`, or leaves out `original_price`, keeps
// the stored row of its cycle for them (a new cycle: no fee, not enabled, order 0). A stock
// policy the save writes must be one of productStockPolicies exactly (400 "invalid value for
// stock_policy: ..."); blank is "finite". A caller who is not `super_admin` changing `api_type`,
// `api_identifier` or `provision_interface_id` of a product with servers not yet released (or a
// paid package change into it not yet decided) gets 403, nothing written; a super administrator
// moving them onto a plugin road where a live instance of another product holds one of their
// remote ids gets 409, and so does one moving the road of a product such a package change goes
// into ("a package change of instance <id> into this product is not yet decided; ..."), or one
// moving it between a plugin and a node ("the live servers of this product were provisioned by a
// plugin; their road cannot move to a node", or the other way round): a remote id means something
// only where it was created.
Json AdminSaveProduct(const Service& s, std::string_view callerRole, Product product,
                      const std::optional<std::vector<ProductPricingInput>>& pricings, const ProductFields& fields);
// Throws HTTPError 400 with the refusal text. A price row's cycle (trimmed; blank rows are dropped
// on save) must be a known cycle word spelled exactly (BillingCycle, time_words.h): "未知的计费周期：
// <word>（可用：hourly, daily, ...）"; it is stored trimmed. It must carry a price: "invalid value
// for price: is required" when left out or null (it would sell for 0).
void validateProductForSave(const Service& s, const Product& p,
                            const std::optional<std::vector<ProductPricingInput>>& pricings);
bool hasJSONField(const ProductFields& fields, std::string_view key);
// The stored product with the updatable columns named in `fields` taken from `next`.
Product mergeProductForUpdate(const Product& existing, Product next, const ProductFields& fields);
db::Assignments productUpdateMap(const Product& p, const ProductFields& fields);

}  // namespace orv::commerce
