#pragma once
// The coupon mall as customers see it: mall items (coupon_mall_items) offering one shared coupon
// code each, claimed for points into coupon_mall_claims.
//
// A claim runs in one transaction under the item's row lock (FOR UPDATE): the stock test and its
// decrement, the user's claim counts and the claim insert cannot interleave with another claim
// of the item or with an administrator's stock change. Points are taken through the ledger in
// that transaction, after the item lock (lock order: mall item, then membership).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

// {"items", "total"}: the active, in-stock items of enabled, unexpired coupons the caller may see,
// each with `claimed`. Query keys: scope, q, type, sort_by, min_points, max_points, is_hot.
Json ListMallItems(const Service& s, std::int64_t userID, const std::map<std::string, std::string>& query, int limit,
                   int offset);
// {claim_id, code, points_paid, available_points}; refusals are HTTPError 400/403/404.
Json ClaimMallCoupon(const Service& s, std::int64_t userID, std::int64_t mallItemID);
// {"items"}: the caller's claims, newest first; `status` filters when not blank.
Json ListMyMallClaims(const Service& s, std::int64_t userID, const std::string& status);

// Whether the user holds a "claimed" claim of the item; a failed query counts as false.
bool mallItemClaimed(const Service& s, std::int64_t userID, std::int64_t itemID);
// The items among `itemIDs` of which the user holds a "claimed" claim, in one query; a failed
// query counts as none.
std::set<std::int64_t> mallItemsClaimed(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& itemIDs);

}  // namespace orv::commerce
