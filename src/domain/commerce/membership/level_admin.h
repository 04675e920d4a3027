#pragma once
// Administration of member levels and spend event kinds, and the recomputation of every user's
// spend and member level by the same rule checkout applies after each purchase.

#include <cstdint>
#include <string_view>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Every level, enabled or not, by level then id: {items, total, limit, offset}.
Json AdminListMemberLevels(const Service& s, const AdminListQuery& lq);
// id 0 creates the level from the body; id > 0 writes only the keys the body holds (404 "record
// not found" for a missing row). A blank name is 400 "member level name is required"; a value of
// the wrong kind 400 "请求参数不正确". The reply is the stored level.
Json AdminSaveMemberLevel(const Service& s, std::int64_t id, const Json& body);
// Deletes a level no membership holds; 409 "该会员等级仍有 n 位会员，…" while any does (retire it by
// disabling it, or move its members to another level first), 404 "record not found".
Json AdminDeleteMemberLevel(const Service& s, std::int64_t id);
// Sets `label`, `description`, `enabled` or `sort_order` of the kind `code`; any other member is
// 400 "请求参数不正确", an unknown code 404 "record not found". The reply is the stored kind.
Json AdminUpdateSpendEventType(const Service& s, std::string_view code, const Json& body);
// recalculateMembershipSpent for every user, in id batches, one transaction per user:
// {updated, total_users}.
Json AdminRecalculateMembershipSpend(const Service& s);

}  // namespace orv::commerce
