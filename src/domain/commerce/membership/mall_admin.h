#pragma once
// Administration of the coupon mall: a mall coupon and its item created in one step, the item
// list of every issuer, item edits and withdrawal, and the claim list.
//
// A stock change runs in one transaction holding the item's row lock, the lock every claim takes,
// so no claim committing meanwhile is lost: remaining = max(new total - claimed, 0), and the
// coupon's max_uses follows as max(new total, claimed) so that checkout accepts every claim sold.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

struct AdminListQuery;

Json AdminListMallItems(const Service& s, const AdminListQuery& lq, const std::string& category);
// The new item in the admin item view; refusals are HTTPError 400.
Json AdminCreateMallCoupon(const Service& s, std::int64_t adminID, const Json& payload);
// The admin item view of one item; 404 "mall item not found".
Json AdminGetMallItem(const Service& s, std::int64_t itemID);
Json AdminUpdateMallItem(const Service& s, std::int64_t itemID, const Json& payload);
// Sets the item "paused": {"id", "status": "paused", "deleted": true}.
Json AdminDeleteMallItem(const Service& s, std::int64_t itemID);
Json AdminListMallClaims(const Service& s, const AdminListQuery& lq, std::optional<std::int64_t> mallItemID);

}  // namespace orv::commerce
