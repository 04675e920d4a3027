/*
 * Runs the invite-code side of the shop: it gives users a code, turns codes into register links,
 * finds the user behind a code, stores visits to those links and sums the commission they earned.
 * PromotionOverview first calls ensureInviteCode, so even a read can create and store a code.
 * Generated and chosen codes follow the same path: the user row is locked, inviteCodeTaken is
 * asked, then users and user_invite_codes are written in one transaction. The check can lose a
 * race against another user, so both writers also handle the duplicate-key error of the update. A
 * visit is counted in Redis before it costs any database work.
 */
#include "domain/commerce/membership/promotion.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "config/bootstrap.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/identity/invite_binding.h"
#include "http/message.h"

namespace orv::commerce {

namespace {

// Read with a default of true in both the overview and the update, so editing is open until the
// setting says otherwise.
constexpr char kEditEnabledKey[] = "promotion.invite_code_edit_enabled";
// The settlement_type that limits both the reward sums and the reward list; other settlements of
// the same user do not show up in either.
constexpr char kMemberCommission[] = "member_commission";
constexpr int kGeneratedCodeTries = 10;

// Width of affiliate_clicks.ip (VARCHAR(64)).
constexpr std::size_t kIPBytes = 64;

// The click count of a client address and its end of life in one step, so no count outlives its
// window.
constexpr const char* kCountClickScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end "
    "return n";

// Whether the client's click may be stored: its count in the window, kept in Redis for every
// server process, is within the bound. Without an answer from Redis nothing bounds the table, so
// the click is not stored.
bool clickAdmitted(const Service& s, std::string_view ip) {
  if (!s.redis) return false;
  try {
    redis::Client rc = s.redis;
    // The 3600-second window reaches the script as 3600000 milliseconds. The expiry is set only
    // when INCR returns 1, so the window starts at the first click and later clicks do not extend
    // it.
    const redis::Reply r = rc.Command(
        {"EVAL", kCountClickScript, "1", redis::Key("aff_clicks", ip),
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kClickWindow).count())});
    // The current click is already in the count: with a bound of 30 the 30th is stored and the
    // 31st is not. A reply that is not an integer, such as a script error, also refuses the click.
    return r.type == redis::Reply::Type::Integer && r.integer <= kClicksPerClientWindow;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("affiliate click not counted", {{"error", e.what()}});
    return false;
  }
}

// Used for overview figures only: a failed query is swallowed and shows as 0, so do not use it
// where a wrong 0 would allow something.
std::int64_t countOrZero(const Service& s, const std::string& sql, const db::Params& params) {
  try {
    auto row = s.db.QueryRow(sql, params);
    return row ? row->Get<std::int64_t>(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether a user other than `exceptUser` holds the code now, held it before, or owns it as an
// agent code. The columns' collation compares ignoring case.
bool inviteCodeTaken(const db::Handle& h, const std::string& code, std::int64_t exceptUser) {
  // Adds three counts, so one hit in any table is enough. Rows of exceptUser are left out, which
  // keeps a user's own older codes or agent code from blocking that user; with exceptUser 0 no
  // positive id is exempt.
  auto row = h.QueryRow(
      "SELECT (SELECT COUNT(*) FROM users WHERE invite_code = ? AND id <> ?) + "
      "(SELECT COUNT(*) FROM user_invite_codes WHERE code = ? AND user_id <> ?) + "
      "(SELECT COUNT(*) FROM user_agents WHERE invite_code = ? AND user_id <> ?)",
      {code, exceptUser, code, exceptUser, code, exceptUser});
  return row && row->Get<std::int64_t>(0) > 0;
}

// Makes `code` the user's current entry of the code history.
void recordCurrentInviteCode(const db::Handle& h, std::int64_t userID, const std::string& code,
                             std::string_view source) {
  // One timestamp serves both statements, so the old entry ends at the moment the new one begins.
  const db::Time now = db::Now();
  // Clearing the flag before the insert leaves the new row as the user's only current one. Callers
  // run this in the transaction that changes users.invite_code, so the two tables cannot disagree
  // after a failure.
  h.Exec("UPDATE user_invite_codes SET is_current = 0, updated_at = ? WHERE user_id = ? AND is_current = 1",
         {now, userID});
  h.Exec(
      "INSERT INTO user_invite_codes (user_id, code, is_current, source, created_at, updated_at) "
      "VALUES (?, ?, 1, ?, ?, ?)",
      {userID, code, source, now, now});
}

// A code set before the history was kept (or by an administrator) gets its history row when it is
// replaced, so that its links keep pointing to the user.
void keepReplacedInviteCode(const db::Handle& h, std::int64_t userID, const std::optional<std::string>& old) {
  // A null or blank old code has no links to keep and adds no row.
  const std::string code = identity::normalizeInviteCode(old);
  if (code.empty()) return;
  // A code that is already in the history keeps its row and its source; only an unrecorded one is
  // added.
  if (h.QueryRow("SELECT id FROM user_invite_codes WHERE user_id = ? AND code = ? LIMIT 1", {userID, code})) return;
  const db::Time now = db::Now();
  // Stored as not current, because recordCurrentInviteCode adds the replacing code as the current
  // entry later in the same transaction.
  h.Exec(
      "INSERT INTO user_invite_codes (user_id, code, is_current, source, created_at, updated_at) "
      "VALUES (?, ?, 0, 'legacy', ?, ?)",
      {userID, code, now, now});
}

std::string trimmedText(const std::optional<std::string>& text) {
  return text ? std::string(TrimSpace(*text)) : std::string();
}

// Unlike trimmedOrNull, this neither trims nor turns blank text into NULL: an absent text stays
// absent and an empty one stays empty.
std::optional<std::string> cutOptional(const std::optional<std::string>& text, std::size_t maxBytes) {
  if (!text) return std::nullopt;
  return cutUTF8(*text, maxBytes);
}

// The trimmed text cut to the column, or nullopt (NULL) when blank.
std::optional<std::string> trimmedOrNull(std::string_view text, std::size_t maxBytes) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return cutUTF8(t, maxBytes);
}

// Both keys carry the same register link.
Json inviteCodeLinks(const std::string& base, const std::string& code) {
  const std::string link = promotionLink(base, code);
  return Json{{"invite_link", link}, {"register_link", link}};
}

}  // namespace

// An extra of 2 gives 5 changes, an extra of -4 still gives 3. The extra is ignored for the two
// administrator roles.
std::int64_t inviteCodeChangeLimit(const UserAccount& user) {
  if (user.Role == "admin" || user.Role == "super_admin") return 99;
  return addCapped(3, maxInt(user.InviteCodeChangeExtra, 0));
}

// Only the local view is shortened, so the caller's text stays as it was. The code is not
// URL-escaped; codes that pass alphaNum need no escaping.
std::string promotionLink(std::string_view baseURL, std::string_view code) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  std::string out(baseURL);
  out += "/register?ref=";
  out += code;
  return out;
}

// A setting holding only spaces counts as blank and the next key is tried; the value returned is
// trimmed.
std::string promotionBaseURL(const Service& s) {
  for (const char* key : {"platform.promotion_base_url", "promotion.base_url", "platform.frontend_url"}) {
    std::string value(TrimSpace(userOpsSettingString(s, key, "")));
    if (!value.empty()) return value;
  }
  return config::kDefaultFrontendURL;
}

// Compares bytes with fixed ranges, so the result does not depend on the locale, and any byte of a
// multi-byte UTF-8 character fails.
bool alphaNum(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> firstStringPtr(std::initializer_list<std::optional<std::string>> texts) {
  for (const auto& t : texts) {
    if (auto v = trimPtr(t)) return v;
  }
  return std::nullopt;
}

// The id is text with a prefix, so settlement 42 becomes "settlement-42". Times that have not
// happened stay in the object as null rather than being dropped.
Json settlementRewardMap(const AgentSettlement& st) {
  auto time = [](const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); };
  return Json{{"id", "settlement-" + std::to_string(st.ID)},
              {"source", "settlement"},
              {"order_id", st.OrderID},
              {"ref_no", st.OrderNo},
              {"remark", st.Remark ? Json(*st.Remark) : Json(nullptr)},
              {"points", st.PointsAmount},
              {"status", st.Status},
              {"frozen_until", time(st.FrozenUntil)},
              {"settled_at", time(st.SettledAt)},
              {"reversed_at", time(st.ReversedAt)},
              {"created_at", db::FormatRFC3339(st.CreatedAt)}};
}

std::string ensureInviteCode(const Service& s, UserAccount& user) {
  // A code already in the caller's object is returned without touching the database.
  if (std::string held = trimmedText(user.InviteCode); !held.empty()) return held;
  s.requireDB();
  std::string code = joinOrBeginTransaction(s, [&](const Service& txs) -> std::string {
    const db::Handle& h = txs.db;
    // The row lock makes two first calls of one user agree on one code.
    auto row = h.QueryRow("SELECT invite_code FROM users WHERE id = ? FOR UPDATE", {user.ID});
    if (!row) throw std::runtime_error("ensure invite code: user " + std::to_string(user.ID) + " not found");
    // The caller's copy may be stale: another request can have stored a code since it was read.
    // That code wins, and nothing is generated or written.
    if (std::string held = trimmedText(row->GetOpt<std::string>(0)); !held.empty()) return held;
    for (int i = 0; i < kGeneratedCodeTries; ++i) {
      std::string candidate = identity::normalizeInviteCode(randomToken(6));
      // Passing 0 exempts nobody, so a generated code must be new even to this user's own history.
      if (inviteCodeTaken(h, candidate, 0)) continue;
      try {
        // In MySQL a duplicate key undoes only the failed statement, so the transaction and its
        // row lock survive and the next candidate can be tried. The change count is left alone: a
        // generated code uses up none of the user's allowance.
        h.Exec("UPDATE users SET invite_code = ?, updated_at = ? WHERE id = ?", {candidate, db::Now(), user.ID});
      } catch (const db::Error& e) {
        if (e.IsDuplicateKey()) continue;  // another user took it since the check
        throw;
      }
      recordCurrentInviteCode(h, user.ID, candidate, "generated");
      return candidate;
    }
    throw std::runtime_error("generate invite code failed");
  });
  // Set only after the transaction has returned, so a failure leaves the caller's object
  // unchanged.
  user.InviteCode = code;
  return code;
}

std::optional<UserAccount> inviteCodeOwner(const Service& s, std::string_view code) {
  const std::string trimmed(TrimSpace(code));
  if (trimmed.empty()) return std::nullopt;
  s.requireDB();
  std::optional<identity::User> owner;
  // A service bound to a connection must look up on that one, so that codes written earlier in its
  // open transaction are found. Otherwise a connection is leased from the pool for this block
  // alone.
  if (db::Conn* bound = s.db.conn()) {
    owner = identity::resolveAgentFromCode(*bound, trimmed, s.logger.get());
  } else {
    db::Handle pool = s.db;
    db::Conn leased = pool.pool()->Acquire();
    owner = identity::resolveAgentFromCode(leased, trimmed, s.logger.get());
  }
  if (!owner) return std::nullopt;
  // The resolver returns identity's own user type, so the row is read again by id as the account
  // type used here; nullopt if it is gone by then.
  return db::FindByID<UserAccount>(s.db, owner->ID);
}

Json PromotionOverview(const Service& s, std::int64_t userID) {
  s.requireDB();
  UserAccount user = userAccount(s, userID);
  const std::string code = ensureInviteCode(s, user);

  // A membership that cannot be read or created does not fail the overview: a default one takes
  // its place for the points and the level lookup.
  UserMembership membership;
  try {
    membership = getOrCreateMembership(s, userID);
  } catch (const std::exception&) {
    membership = UserMembership{};
  }
  const std::string base = promotionBaseURL(s);

  const std::int64_t clicks = countOrZero(s, "SELECT COUNT(*) FROM affiliate_clicks WHERE agent_id = ?", {userID});
  const std::int64_t registered = countOrZero(s, "SELECT COUNT(*) FROM users WHERE bound_agent_id = ?", {userID});
  // FIND_IN_SET lets one query serve a single status or several. The list must have commas without
  // spaces: in "pending, frozen" the second entry would not match. COALESCE turns the NULL sum of
  // no rows into 0, and the cast turns MySQL's decimal sum into an integer.
  auto rewardSum = [&](std::string_view statuses) {
    return countOrZero(s,
                       "SELECT CAST(COALESCE(SUM(points_amount), 0) AS SIGNED) FROM agent_settlements "
                       "WHERE user_id = ? AND settlement_type = ? AND FIND_IN_SET(status, ?) > 0",
                       {userID, kMemberCommission, statuses});
  };
  const std::int64_t settled = rewardSum("settled");
  const std::int64_t frozen = rewardSum("pending,frozen");
  const std::int64_t reversed = rewardSum("reversed");

  const auto level = membershipLevelRow(s, membership);
  const std::int64_t limit = inviteCodeChangeLimit(user);
  Json out{{"invite_code", code}};
  out.update(inviteCodeLinks(base, code));
  // Settled points appear under two keys with the same number. The remaining changes stop at 0:
  // with a limit lowered to 3 and 5 changes made, the answer is 0, not -2. Without a level row,
  // rate and level are 0 and the name is empty.
  out.update(Json{{"invite_code_edit_enabled", settingBool(s, kEditEnabledKey, true)},
                  {"invite_code_change_count", user.InviteCodeChangeCount},
                  {"invite_code_change_limit", limit},
                  {"invite_code_change_remaining", maxInt(limit - user.InviteCodeChangeCount, 0)},
                  {"click_count", clicks},
                  {"registered_count", registered},
                  {"reward_points", settled},
                  {"settled_reward_points", settled},
                  {"frozen_reward_points", frozen},
                  {"reversed_reward_points", reversed},
                  {"available_points", membership.AvailablePoints},
                  {"reward_rate", level ? level->CommissionRate : 0},
                  {"member_level", level ? level->Level : 0},
                  {"member_level_name", level ? level->Name : std::string()}});
  return out;
}

Json UpdateInviteCode(const Service& s, std::int64_t userID, std::string_view raw) {
  const std::string code = identity::normalizeInviteCode(std::string(raw));
  // Checked on the normalized text, so "ab1" passes as "AB1" and "AB" is too short. The size is in
  // bytes, which equals characters here because alphaNum refuses everything outside ASCII.
  if (code.size() < 3 || code.size() > 8 || !alphaNum(code)) throw HTTPError(400, "invalid invite code");
  if (!settingBool(s, kEditEnabledKey, true)) throw HTTPError(403, "invite code editing is disabled");
  s.requireDB();
  // Read before the transaction starts, so the settings lookups do not lengthen the time the user
  // row is locked.
  const std::string base = promotionBaseURL(s);

  return s.db.Transaction([&](db::Handle tx) {
    // The lock makes the limit hold under parallel requests: at 2 changes of 3, the first request
    // stores 3 and the second, once it gets the row, reads 3 and is refused.
    auto rows = db::Find<UserAccount>(tx, "WHERE id = ? FOR UPDATE", {userID});
    if (rows.empty()) throw HTTPError(401, "Could not validate credentials");
    const UserAccount& user = rows.front();
    const std::int64_t limit = inviteCodeChangeLimit(user);
    if (user.InviteCodeChangeCount >= limit) throw HTTPError(400, "invite code change limit reached");
    if (inviteCodeTaken(tx, code, userID)) throw HTTPError(400, "invite code already exists");

    // Takes the old code from the locked row, not from an earlier read. If the update below is
    // refused, this history row is rolled back with it.
    keepReplacedInviteCode(tx, userID, user.InviteCode);
    const std::int64_t count = user.InviteCodeChangeCount + 1;
    try {
      // Code and count change in one statement, so no change goes uncounted.
      tx.Exec("UPDATE users SET invite_code = ?, invite_code_change_count = ?, updated_at = ? WHERE id = ?",
              {code, count, db::Now(), userID});
    } catch (const db::Error& e) {
      // A concurrent change by another user took the code after the check.
      if (e.IsDuplicateKey()) throw HTTPError(400, "invite code already exists");
      throw;
    }
    recordCurrentInviteCode(tx, userID, code, "user_change");

    Json out{{"invite_code", code}};
    out.update(inviteCodeLinks(base, code));
    // The count already includes this change: the second change of 3 leaves 1. Editing is reported
    // as enabled because the check above has passed.
    out.update(Json{{"invite_code_change_count", count},
                    {"invite_code_change_limit", limit},
                    {"invite_code_change_remaining", maxInt(limit - count, 0)},
                    {"invite_code_edit_enabled", true}});
    return out;
  });
}

Json PromotionRewards(const Service& s, std::int64_t userID, int limit, int offset) {
  s.requireDB();
  Json out = Json::array();
  // The id breaks ties between equal creation times, so rows do not swap places between pages.
  for (const AgentSettlement& st :
       db::Find<AgentSettlement>(s.db,
                                 "WHERE user_id = ? AND settlement_type = ? ORDER BY created_at DESC, id DESC "
                                 "LIMIT ? OFFSET ?",
                                 {userID, kMemberCommission, limit, offset})) {
    out.push_back(settlementRewardMap(st));
  }
  return out;
}

Json AffiliateInfo(const Service& s, std::string_view code) {
  auto owner = inviteCodeOwner(s, code);
  if (!owner) return nullptr;
  std::string tier;
  // The tier is an extra: an owner without an agent record, or a failed query, gets an empty tier.
  // With several records the one with the lowest id counts.
  try {
    if (auto row = s.db.QueryRow(
            "SELECT t.name FROM user_agents a JOIN agent_tiers t ON t.id = a.agent_tier_id "
            "WHERE a.user_id = ? ORDER BY a.id LIMIT 1",
            {owner->ID})) {
      tier = row->Get<std::string>(0);
    }
  } catch (const std::exception&) {
    tier.clear();
  }
  std::string name = trimmedText(owner->Nickname);
  if (name.empty()) name = std::string(TrimSpace(owner->Username));
  // Returns the code as the client sent it, not the trimmed form used for the lookup.
  return Json{{"aff_code", std::string(code)}, {"agent_name", name}, {"agent_tier", tier}};
}

Json RecordAffiliateClick(const Service& s, const http::Request* req, const AffiliateClickRequest& body) {
  s.requireDB();
  const Json answer{{"ok", true}};
  // A missing request or blank address is counted under the empty address, so all such clicks
  // share one allowance.
  const std::optional<std::string> ip = req ? trimmedOrNull(req->RemoteIP(), kIPBytes) : std::nullopt;
  // Comes before the owner lookup and the insert, so clicks over the bound cost no query.
  if (!clickAdmitted(s, ip.value_or(""))) return answer;
  const std::string code(TrimSpace(body.AffCode));
  AffiliateClick click;
  click.AffCode = cutUTF8(code, kClickCodeBytes);
  try {
    // The full code is looked up, while the row stores the cut one. An unknown code leaves AgentID
    // unset and the click is still stored.
    if (auto owner = inviteCodeOwner(s, code)) click.AgentID = owner->ID;
  } catch (const std::exception&) {
    click.AgentID.reset();  // the visit is still worth recording
  }
  // A landing URL in the body wins, even an empty one; only an absent one falls back to the
  // request's own target.
  click.LandingURL = body.LandingURL ? cutOptional(body.LandingURL, kClickURLBytes)
                                     : (req ? std::optional<std::string>(cutUTF8(req->target, kClickURLBytes))
                                            : std::nullopt);
  if (req) {
    click.IP = ip;
    click.UserAgent = trimmedOrNull(req->headers.Get("User-Agent"), kClickUserAgentBytes);
    click.Referer = trimmedOrNull(req->headers.Get("Referer"), kClickURLBytes);
  }
  click.UTMSource = cutOptional(body.UTMSource, kClickUTMBytes);
  click.UTMMedium = cutOptional(body.UTMMedium, kClickUTMBytes);
  click.UTMCampaign = cutOptional(body.UTMCampaign, kClickUTMBytes);
  click.UTMContent = cutOptional(body.UTMContent, kClickUTMBytes);
  click.UTMTerm = cutOptional(body.UTMTerm, kClickUTMBytes);
  // Unlike a failed owner lookup, a failed insert is not swallowed and reaches the caller.
  db::Insert(s.db, click);
  return answer;
}

}  // namespace orv::commerce
