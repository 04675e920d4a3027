#pragma once
// The administration document of one customer: the admin user view, decrypted identity data,
// membership, the three quotas, invite codes and their log, recent verification records and
// tickets, and a block of counts. Every read is its own statement; nothing is cached.
//
// Identity data (real name, ID-card number, also inside the verification records) is shown in
// full to a super administrator and masked to any other caller.

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Reads the user (no lock) and answers its document; HTTPError 404 "user not found" when missing.
Json AdminGetUser(const Service& s, std::int64_t userID, std::string_view callerRole);
// The document of a user record the caller already holds.
Json adminUserDetail(const Service& s, const UserAccount& user, std::string_view callerRole);
// The user's membership (created on first use) with its member level, or null for none.
Json adminUserMembership(const Service& s, std::int64_t userID);
// Successful full refunds of amount above 0 whose order still exists, since the quota's reset.
std::int64_t adminFullRefundCount(const Service& s, const UserAccount& user);
// Counts and sums over the user's instances, orders, balance logs, verification records and tickets.
Json adminUserDetailStats(const Service& s, std::int64_t userID);

}  // namespace orv::commerce
