#include "domain/identity/invite_binding.h"

#include <chrono>

#include "domain/identity/validation.h"

namespace orv::identity {
namespace {


std::optional<User> UserWhere(db::Conn& conn, std::string_view where, const db::Value& param) {
  std::string sql = "SELECT ";
  sql += kUserColumns;
  sql += " FROM users WHERE ";
  sql += where;
  sql += " ORDER BY id LIMIT 1";
  auto row = conn.QueryRow(sql, {param});
  if (!row) return std::nullopt;
  return UserFromRow(*row);
}

// The owner named by the first row of `table` holding the code.
std::optional<User> OwnerFrom(db::Conn& conn, std::string_view sql, std::string_view code, log::Logger* logger,
                              bool& found) {
  auto row = conn.QueryRow(sql, {code});
  found = row.has_value();
  if (!row) return std::nullopt;
  auto owner = UserWhere(conn, "id = ?", row->Get<std::int64_t>("user_id"));
  if (!owner && logger) {
    logger->Warn("invite code owner missing", {{"user_id", row->Get<std::int64_t>("user_id")}});
  }
  return owner;
}

}  // namespace

std::string normalizeInviteCode(const std::optional<std::string>& code) {
  if (!code) return "";
  std::string out = trimSpace(*code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<User> resolveAgentFromCode(db::Conn& conn, std::string_view code, log::Logger* logger) {
  if (auto owner = UserWhere(conn, "invite_code = ?", std::string(code))) return owner;
  bool found = false;
  // A code the owner has since replaced still resolves.
  auto owner = OwnerFrom(conn, "SELECT user_id FROM user_invite_codes WHERE code = ? ORDER BY id LIMIT 1", code,
                         logger, found);
  if (found) return owner;
  return OwnerFrom(conn, "SELECT user_id FROM user_agents WHERE invite_code = ? ORDER BY id LIMIT 1", code, logger,
                   found);
}

bool isActiveOrObservingAgent(db::Conn& conn, std::int64_t agentID) {
  auto row = conn.QueryRow("SELECT COUNT(*) AS n FROM user_agents WHERE user_id = ? AND status IN (?, ?)",
                           {agentID, kAgentStatusesTakingCustomers[0], kAgentStatusesTakingCustomers[1]});
  return row && row->Get<std::int64_t>(0) > 0;
}

void bindCustomerToAgent(db::Conn& conn, std::int64_t agentID, std::int64_t customerID) {
  if (conn.QueryRow("SELECT id FROM agent_customers WHERE customer_user_id = ? ORDER BY id LIMIT 1", {customerID})) {
    return;
  }
  const Time now = NowMillis();
  conn.Exec(
      "INSERT INTO agent_customers (agent_user_id, customer_user_id, bind_source, bound_at, first_order_id, status, "
      "created_at, updated_at) VALUES (?, ?, 'invite_code', ?, NULL, 'active', ?, ?)",
      {agentID, customerID, now, now, now});
}

void markAffiliateClickConverted(db::Conn& conn, std::string_view code, std::int64_t userID) {
  // A plain read: a locking one would lock every click of the code it passes. The update takes
  // the click only while it is still unconverted.
  auto row = conn.QueryRow(
      "SELECT id FROM affiliate_clicks WHERE aff_code = ? AND registered_user_id IS NULL ORDER BY id DESC LIMIT 1",
      {code});
  if (!row) return;
  const Time now = NowMillis();
  conn.Exec(
      "UPDATE affiliate_clicks SET registered_user_id = ?, converted_at = ?, updated_at = ? "
      "WHERE id = ? AND registered_user_id IS NULL",
      {userID, now, now, row->Get<std::int64_t>(0)});
}

void bindInviteCode(db::Conn& conn, User& user, const std::optional<std::string>& inviteCode, log::Logger* logger) {
  const std::string code = normalizeInviteCode(inviteCode);
  if (code.empty()) return;
  auto agent = resolveAgentFromCode(conn, code, logger);
  if (!agent || agent->ID == user.ID) return;

  const Time now = NowMillis();
  conn.Exec("UPDATE users SET bound_agent_id = ?, updated_at = ? WHERE id = ?", {agent->ID, now, user.ID});
  user.BoundAgentID = agent->ID;
  user.UpdatedAt = now;

  if (isActiveOrObservingAgent(conn, agent->ID)) bindCustomerToAgent(conn, agent->ID, user.ID);
  markAffiliateClickConverted(conn, code, user.ID);
}

}  // namespace orv::identity
