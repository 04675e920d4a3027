#pragma once
// Binding a new account to the owner of the invite code it registered with. Runs on the
// registration's connection, inside its transaction, so the binding and the account are written
// together or not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "domain/identity/models.h"
#include "log/logger.h"

namespace orv::identity {

// Agent statuses that take customers.
inline constexpr const char* kAgentStatusesTakingCustomers[] = {"active", "observing"};

// Trimmed and upper-cased; absent gives "".
std::string normalizeInviteCode(const std::optional<std::string>& code);

// The owner of an invite code: users.invite_code, then any code a user has held
// (user_invite_codes), then user_agents.invite_code; each the first row by id. nullopt when no
// source knows the code (or its owner row is gone).
std::optional<User> resolveAgentFromCode(db::Conn& conn, std::string_view code, log::Logger* logger = nullptr);

bool isActiveOrObservingAgent(db::Conn& conn, std::int64_t agentID);

// Adds the customer to the agent unless it already has an agent (the first one stays).
void bindCustomerToAgent(db::Conn& conn, std::int64_t agentID, std::int64_t customerID);

// Converts the newest click on `code` not yet converted. The row is locked, so two registrations
// at the same time convert different clicks.
void markAffiliateClickConverted(db::Conn& conn, std::string_view code, std::int64_t userID);

// Sets bound_agent_id (record and row), makes the user the agent's customer when the agent is
// active or observing, and converts the newest click. An empty or unknown code, or the user's
// own code, changes nothing.
void bindInviteCode(db::Conn& conn, User& user, const std::optional<std::string>& inviteCode,
                    log::Logger* logger = nullptr);

}  // namespace orv::identity
