#pragma once
// Marketing activities: promotional pages with texts, pictures, a call to action, an optional
// advertised promo code, an optional time window and a list of featured products. They are for
// display only: the limits they carry are stored and shown, never enforced.
//
// Administrators edit them under /api/v1/admin/activities and everyone reads the published ones
// under /api/v1/activities (activity_routes.cpp). Every operation throws HTTPError 503
// "数据库未启用" without a database.
//
// Reads are bounded: the promo codes of every listed activity come in one query, and the product
// documents of any number of activities cost three (rows, products with group and category,
// enabled pricings).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/value.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// {"products": [...], "promo_codes": [...]} for the editor's pickers.
Json AdminActivityOptions(const Service& s);
// {"items", "total", "limit", "offset"}; items with their products. Searches title and description.
Json AdminListActivities(const Service& s, std::optional<bool> published, const AdminListQuery& lq);
// Creates (id <= 0) or updates one activity and, when the payload asks for it, replaces its
// product list, all in one transaction. Returns the document with products.
Json AdminSaveActivity(const Service& s, std::int64_t id, const Json& payload, std::int64_t adminID);
// {"deleted": true, "id": id}; 404 "activity not found".
Json AdminDeleteActivity(const Service& s, std::int64_t id);
// The published activities (featured first, then sort_order and id, both descending), without
// products; a status word other than "" and "all" keeps only the activities in that status.
Json ListActivities(const Service& s, std::string_view status);
// One published activity with its products; 404 "活动不存在或尚未发布".
Json GetActivity(const Service& s, std::int64_t id);

// ---- documents ----

// The document of each activity, in the given order, products included when asked.
std::vector<Json> activityMaps(const Service& s, const std::vector<Activity>& activities, bool includeProducts);
Json activityMap(const Service& s, const Activity& activity, bool includeProducts);
// Product documents per activity id, every activity of `activityIDs` present (maybe empty).
std::vector<std::pair<std::int64_t, Json>> activityProductMaps(const Service& s,
                                                               const std::vector<std::int64_t>& activityIDs);

// ---- payload, validation and rules (no database) ----

// Changes the activity by the keys present in the (cleaned) payload.
void applyActivityPayload(Activity& a, const Json& payload);
// HTTPError 400 with the message of the first broken rule.
void validateActivity(const Activity& a);

struct ActivityProductList {
  std::vector<ActivityProduct> rows;
  bool replace = false;  // true when the payload had a products key
};
// The payload's products list; HTTPError 400 for a malformed entry.
ActivityProductList parseActivityProducts(const Json& payload);

struct ActivityStatus {
  std::string word;  // "draft", "upcoming", "ended", "ongoing"
  std::string text;
};
ActivityStatus activityStatus(const Activity& a, db::Time now);

// With a billing cycle, the first pricing of that cycle; otherwise (or when none has it) the
// lowest sort_order, the earlier of equal ones. nullopt for no pricings.
std::optional<ProductPricing> selectActivityPricing(const std::vector<ProductPricing>& pricings,
                                                    const std::optional<std::string>& billingCycle);

// A number, or a trimmed text holding a finite decimal number; nullopt for anything else.
std::optional<double> float64FromAny(const Json& v);

}  // namespace orv::commerce
