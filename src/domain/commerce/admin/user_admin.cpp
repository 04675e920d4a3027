#include "domain/commerce/admin/user_admin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "auth/password.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/admin/user_detail.h"
#include "domain/commerce/admin_frame/user_map.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/identity/service.h"
#include "domain/identity/validation.h"

namespace orv::commerce {

namespace {

constexpr char kUserMissing[] = "user not found";
constexpr char kForbidden[] = "Insufficient permissions";
constexpr char kIDCardTaken[] = "身份证号已被其他用户使用";
constexpr char kEmailTaken[] = "该邮箱已被其他账号占用";
constexpr char kPhoneTaken[] = "该手机号已被其他账号占用";
constexpr char kNoIdentity[] = "identity service is not configured";

constexpr std::array<std::string_view, 3> kRoles = {"user", "admin", "super_admin"};
constexpr std::array<std::string_view, 3> kStatuses = {"active", "inactive", "banned"};
constexpr std::array<std::string_view, 4> kVerificationStates = {"unverified", "pending", "verified", "rejected"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

void readText(const Json& body, std::string_view key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  if (!it->is_string()) throw HTTPError(400, kBadRequest);
  out = it->get<std::string>();
}

void readBool(const Json& body, std::string_view key, std::optional<bool>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  if (!it->is_boolean()) throw HTTPError(400, kBadRequest);
  out = it->get<bool>();
}

void readInt(const Json& body, std::string_view key, std::optional<std::int64_t>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  try {
    out = bodyIntValue(*it);  // beyond the signed 64-bit range is refused, not wrapped
  } catch (const BadRequestBody&) {
    throw HTTPError(400, kBadRequest);
  }
}

std::optional<std::string> trimmedOrNull(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Trimmed, inner spaces removed, upper-cased.
std::string normalizeIDCard(std::string_view raw) {
  std::string out;
  for (char c : TrimSpace(raw)) {
    if (c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The users columns of the update, validated before any write.
struct UserChanges {
  db::Assignments set;
  std::optional<std::string> idCardNumber;  // normalised, to check for duplicates
  std::optional<std::string> idCardHash;
  std::optional<std::string> email;  // to check for duplicates
  std::optional<std::string> phone;

  void put(std::string column, db::Value v) {
    for (auto& [c, value] : set) {
      if (c == column) {
        value = std::move(v);
        return;
      }
    }
    set.emplace_back(std::move(column), std::move(v));
  }
};

UserChanges buildUserChanges(const Service& s, const AdminUserUpdateRequest& req) {
  UserChanges ch;
  if (req.Role) {
    std::string role(TrimSpace(*req.Role));
    if (!oneOf(kRoles, role)) throw HTTPError(400, "invalid role");
    ch.put("role", role);
  }
  if (req.Status) {
    std::string status(TrimSpace(*req.Status));
    if (!oneOf(kStatuses, status)) throw HTTPError(400, "invalid status");
    ch.put("status", status);
  }
  if (req.has("nickname")) ch.put("nickname", trimmedOrNull(req.Nickname));
  if (req.has("avatar")) ch.put("avatar", trimmedOrNull(req.Avatar));
  if (req.has("email")) {
    auto email = trimmedOrNull(req.Email);
    if (email) {
      // The one spelling every sign-in flow looks the account up by.
      email = identity::canonicalEmail(*email);
      if (!email) throw HTTPError(400, "邮箱格式不正确");
    }
    ch.email = email;
    ch.put("email", email);
  }
  if (req.has("phone")) {
    auto phone = trimmedOrNull(req.Phone);
    if (phone && !(phone = identity::canonicalPhone(*phone))) throw HTTPError(400, "手机号格式不正确");
    ch.phone = phone;
    ch.put("phone", phone);
  }
  if (req.IsEmailVerified) ch.put("is_email_verified", *req.IsEmailVerified);
  if (req.IsPhoneVerified) ch.put("is_phone_verified", *req.IsPhoneVerified);
  if (req.IDCardVerified) {
    std::string state(TrimSpace(*req.IDCardVerified));
    if (!oneOf(kVerificationStates, state)) throw HTTPError(400, "invalid verification status");
    ch.put("id_card_verified", state);
    if (state == "verified") ch.put("id_card_verified_at", db::Now());
    if (state == "unverified") {
      for (const char* column :
           {"id_card_verified_at", "id_card_verify_remark", "real_name", "id_card_no", "id_card_no_hash"}) {
        ch.put(column, db::Value());
      }
    }
  }
  if (req.has("real_name")) {
    if (!s.identity) throw HTTPError(503, kNoIdentity);
    ch.put("real_name", s.identity->EncryptSensitiveOptional(req.RealName.value_or("")));
  }
  if (req.has("id_card_no")) {
    if (!s.identity) throw HTTPError(503, kNoIdentity);
    const std::string number = normalizeIDCard(req.IDCardNo.value_or(""));
    std::optional<std::string> hash;
    if (!number.empty()) {
      hash = s.identity->SensitiveHash(number);
      ch.idCardNumber = number;
      ch.idCardHash = hash;
    }
    ch.put("id_card_no", s.identity->EncryptSensitiveOptional(number));
    ch.put("id_card_no_hash", hash);
  }
  return ch;
}

std::int64_t countOf(const db::Handle& h, std::string_view sql, std::initializer_list<db::Value> params) {
  auto row = h.QueryRow(sql, params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

// Other users holding the new e-mail, phone or ID number. The target row is locked; a concurrent
// update of another user giving the same value meets the unique key instead.
void checkTaken(const db::Handle& tx, std::int64_t userID, const UserChanges& ch) {
  if (ch.idCardNumber &&
      countOf(tx, "SELECT COUNT(*) FROM users WHERE id <> ? AND (id_card_no_hash = ? OR id_card_no = ?)",
              {userID, ch.idCardHash, *ch.idCardNumber}) > 0) {
    throw HTTPError(400, kIDCardTaken);
  }
  if (ch.email && countOf(tx, "SELECT COUNT(*) FROM users WHERE id <> ? AND email = ?", {userID, *ch.email}) > 0) {
    throw HTTPError(400, kEmailTaken);
  }
  if (ch.phone && countOf(tx, "SELECT COUNT(*) FROM users WHERE id <> ? AND phone = ?", {userID, *ch.phone}) > 0) {
    throw HTTPError(400, kPhoneTaken);
  }
}

// A unique key of users met by the update, as the reply for the value it guards.
[[noreturn]] void rethrowTaken(const db::Error& e) {
  const std::string what = e.what();
  if (what.find("id_card_no_hash") != std::string::npos) throw HTTPError(400, kIDCardTaken);
  if (what.find("uq_users_email") != std::string::npos) throw HTTPError(400, kEmailTaken);
  if (what.find("uq_users_phone") != std::string::npos) throw HTTPError(400, kPhoneTaken);
  throw e;
}

void writeMembership(const Service& txs, std::int64_t userID, const AdminUserUpdateRequest& req) {
  const bool levelChange = req.has("member_level_id");
  const bool tierChange = req.has("agent_tier");
  if (!levelChange && !req.MemberLevelLocked && !tierChange) return;
  const UserMembership m = getOrCreateMembership(txs, userID);
  db::Assignments set;
  if (levelChange) {
    const std::int64_t levelID = req.MemberLevelID.value_or(0);
    if (levelID > 0) {
      // Share-locked until the membership commits: a delete of the level waits and then finds it held.
      if (!holdRowShared(txs.db, "member_levels", levelID, "enabled")) throw HTTPError(400, "会员等级不存在或已停用");
      set.emplace_back("member_level_id", levelID);
      set.emplace_back("upgraded_at", db::Now());
    } else {
      set.emplace_back("member_level_id", db::Value());
      set.emplace_back("upgraded_at", db::Value());
    }
  }
  if (req.MemberLevelLocked) set.emplace_back("member_level_locked", *req.MemberLevelLocked);
  if (tierChange) set.emplace_back("agent_tier", trimmedOrNull(req.AgentTier));
  if (!set.empty()) db::UpdateColumns<UserMembership>(txs.db, m.ID, set);
}

}  // namespace

AdminUserUpdateRequest decodeAdminUserUpdate(const Json& body) {
  AdminUserUpdateRequest req;
  if (body.is_null()) return req;
  if (!body.is_object()) throw HTTPError(400, kBadRequest);
  for (auto it = body.begin(); it != body.end(); ++it) req.present.insert(it.key());
  readText(body, "role", req.Role);
  readText(body, "status", req.Status);
  readText(body, "nickname", req.Nickname);
  readText(body, "phone", req.Phone);
  readText(body, "email", req.Email);
  readText(body, "avatar", req.Avatar);
  readText(body, "real_name", req.RealName);
  readText(body, "id_card_no", req.IDCardNo);
  readText(body, "id_card_verified", req.IDCardVerified);
  readInt(body, "member_level_id", req.MemberLevelID);
  readBool(body, "member_level_locked", req.MemberLevelLocked);
  readText(body, "agent_tier", req.AgentTier);
  readBool(body, "is_email_verified", req.IsEmailVerified);
  readBool(body, "is_phone_verified", req.IsPhoneVerified);
  return req;
}

Json AdminListUsers(const Service& s, const AdminListQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.from = "`users`";
  if (!q.Status.empty()) {
    pq.where.emplace_back("status = ?");
    pq.params.emplace_back(q.Status);
  }
  if (!q.Role.empty()) {
    pq.where.emplace_back("role = ?");
    pq.params.emplace_back(q.Role);
  }
  if (!q.Search.empty()) {
    const std::string like = "%" + q.Search + "%";
    pq.where.emplace_back("(username LIKE ? OR email LIKE ? OR phone LIKE ?)");
    for (int i = 0; i < 3; ++i) pq.params.emplace_back(like);
  }
  pq.order = "id DESC";
  return adminPage<UserAccount>(s.db, pq, q, [](const UserAccount& u) { return adminUserMap(u); });
}

void adminSetUserAgentTier(const Service& s, std::int64_t adminID, std::int64_t userID, std::string_view code) {
  s.requireDB();
  auto agent = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? ORDER BY id", {userID});
  const db::Time now = db::Now();
  if (code.empty()) {
    if (!agent) return;
    s.db.Exec("UPDATE user_agents SET agent_tier_id = NULL, status = 'terminated', updated_at = ? WHERE id = ?",
              {now, agent->ID});
    return;
  }
  auto tier = db::FindOne<AgentTier>(s.db, "WHERE code = ? AND enabled = ?", {std::string(code), true});
  // Share-locked until the agent row commits: a delete of the tier waits and then finds it held.
  if (!tier || !holdRowShared(s.db, "agent_tiers", tier->ID, "enabled")) throw HTTPError(400, "代理档位不存在或已停用");
  if (!agent) {
    UserAgent row;
    row.UserID = userID;
    row.AgentTierID = tier->ID;
    row.Status = "active";
    row.ApplyTier = tier->Code;
    row.ApprovedAt = now;
    row.ApprovedBy = adminID;
    row.CreatedAt = now;
    row.UpdatedAt = now;
    db::Insert(s.db, row);
    return;
  }
  if (agent->ApprovedAt) {
    s.db.Exec("UPDATE user_agents SET status = 'active', agent_tier_id = ?, apply_tier = ?, updated_at = ? WHERE id = ?",
              {tier->ID, tier->Code, now, agent->ID});
  } else {
    s.db.Exec(
        "UPDATE user_agents SET status = 'active', agent_tier_id = ?, apply_tier = ?, updated_at = ?, "
        "approved_at = ?, approved_by = ? WHERE id = ?",
        {tier->ID, tier->Code, now, now, adminID, agent->ID});
  }
}

Json AdminUpdateUser(const Service& s, const AdminCaller& caller, std::int64_t userID,
                     const AdminUserUpdateRequest& req) {
  s.requireDB();
  const UserChanges ch = buildUserChanges(s, req);
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    auto target = tx.QueryRow("SELECT role FROM users WHERE id = ? FOR UPDATE", {userID});
    if (!target) throw HTTPError(404, kUserMissing);
    // Whatever the fields: a request that writes anything needs the right to the whole account.
    const bool writes = !ch.set.empty() || req.has("member_level_id") || req.MemberLevelLocked || req.has("agent_tier");
    if (writes && !identity::mayAdministerAccount(caller.Role, target->Get<std::string>(0))) {
      throw HTTPError(403, kForbidden);
    }
    if (!ch.set.empty()) {
      checkTaken(tx, userID, ch);
      try {
        db::UpdateColumns<UserAccount>(tx, userID, ch.set);
      } catch (const db::Error& e) {
        if (!e.IsDuplicateKey()) throw;
        rethrowTaken(e);
      }
    }
    // Lock order: users, user_agents, user_memberships.
    if (req.has("agent_tier")) {
      adminSetUserAgentTier(txs, caller.ID, userID, trimmedOrNull(req.AgentTier).value_or(""));
    }
    writeMembership(txs, userID, req);
  });
  return AdminGetUser(s, userID, caller.Role);
}

Json AdminResetUserPassword(const Service& s, const AdminCaller& caller, std::int64_t userID,
                            std::string_view password) {
  s.requireDB();
  std::string plain(TrimSpace(password));
  if (plain.size() > auth::kMaxPasswordBytes) throw HTTPError(400, "密码不能超过 72 个字节");
  if (plain.find('\0') != std::string::npos) throw HTTPError(400, kBadRequest);
  auto target = s.db.QueryRow("SELECT role FROM users WHERE id = ?", {userID});
  if (!target) throw HTTPError(404, kUserMissing);
  if (!identity::mayAdministerAccount(caller.Role, target->Get<std::string>(0))) throw HTTPError(403, kForbidden);
  if (plain.empty()) plain = auth::GeneratePassword(14);
  const std::string hash = auth::HashPassword(plain);
  if (s.db.Exec("UPDATE users SET hashed_password = ? WHERE id = ?", {hash, userID}).affected_rows == 0) {
    throw HTTPError(404, kUserMissing);
  }
  bool revoked = true;
  if (s.identity) {
    try {
      s.identity->RevokeAllRefresh(userID);
    } catch (const std::exception& e) {
      // The new password is in force: it must still reach the administrator.
      revoked = false;
      if (s.logger) s.logger->Error("admin password reset: refresh revocation failed", {{"user_id", userID}, {"error", e.what()}});
    }
  }
  return Json{{"id", userID}, {"password", plain}, {"refresh_revoked", revoked}};
}

}  // namespace orv::commerce
