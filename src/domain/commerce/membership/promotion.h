#pragma once
// Invite codes, promotion links, affiliate clicks and the promotion overview of a customer.
//
// Each user owns one invite code (`users.invite_code`, unique ignoring case by the column's
// collation). Every code a user is given or chooses is also written to `user_invite_codes`, the
// newest marked current, in the same transaction, so that links printed with an older code still
// resolve at registration. A code is refused when another user holds it now or held it before,
// or when it is another user's agent code: any of those would take over that user's links.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::http {
struct Request;
}

namespace orv::commerce {

// Changes a user may make to the invite code: 99 for administrators, else 3 plus the extra
// granted by administrators (a negative extra counts as 0).
std::int64_t inviteCodeChangeLimit(const UserAccount& user);

// "<base without trailing slashes>/register?ref=<code>", the code inserted as it is.
std::string promotionLink(std::string_view baseURL, std::string_view code);
// The base of promotion links: `platform.promotion_base_url`, then `promotion.base_url`, then
// `platform.frontend_url`, the first that is not blank; else the built-in front-end address.
std::string promotionBaseURL(const Service& s);

// Not empty and only ASCII letters and digits.
bool alphaNum(std::string_view text);

// The trimmed value of the first present, non-blank text; nullopt when there is none.
std::optional<std::string> firstStringPtr(std::initializer_list<std::optional<std::string>> texts);

// The reward item of a member-commission settlement.
Json settlementRewardMap(const AgentSettlement& settlement);

// The user's invite code, trimmed. A user without one gets a fresh six-character code of 0-9A-F,
// stored on the user row (locked first) and in the code history; `user.InviteCode` is updated.
// Joins the service's transaction when it has one. Throws "generate invite code failed" when ten
// candidates are all taken.
std::string ensureInviteCode(const Service& s, UserAccount& user);

// Whoever a code points to: a user's current code, then a code a user held before, then an
// agent record's code (identity's resolveAgentFromCode). nullopt for a blank or unknown code.
std::optional<UserAccount> inviteCodeOwner(const Service& s, std::string_view code);

// The caller's overview: code and links, change allowance, clicks, invited users, commission
// points by status, points and member level. Counts that cannot be read count as 0.
Json PromotionOverview(const Service& s, std::int64_t userID);

// Sets the caller's invite code (trimmed, upper-cased, 3-8 letters or digits). Refusals:
// 400 "invalid invite code", 403 "invite code editing is disabled",
// 400 "invite code change limit reached", 400 "invite code already exists".
Json UpdateInviteCode(const Service& s, std::int64_t userID, std::string_view code);

// The caller's member-commission settlements as reward items, newest first.
Json PromotionRewards(const Service& s, std::int64_t userID, int limit, int offset);

// {aff_code, agent_name, agent_tier} of the code's owner; null when the code points to nobody.
Json AffiliateInfo(const Service& s, std::string_view code);

struct AffiliateClickRequest {
  std::string AffCode;
  std::optional<std::string> LandingURL;
  std::optional<std::string> UTMSource;
  std::optional<std::string> UTMMedium;
  std::optional<std::string> UTMCampaign;
  std::optional<std::string> UTMContent;
  std::optional<std::string> UTMTerm;
};

// What one anonymous click stores: its texts cut to these many bytes (never inside a character)...
inline constexpr std::size_t kClickCodeBytes = 512;
inline constexpr std::size_t kClickURLBytes = 2048;  // landing_url, referer
inline constexpr std::size_t kClickUserAgentBytes = 512;
inline constexpr std::size_t kClickUTMBytes = 255;  // each utm_* field
// ...and at most this many clicks of one client address in a window, counted in Redis so that
// every server process keeps one count.
inline constexpr std::int64_t kClicksPerClientWindow = 30;
inline constexpr std::chrono::seconds kClickWindow{3600};

// Stores one affiliate_clicks row for the visit (texts cut to the lengths above) and answers
// {"ok": true}. A click beyond the client's count for the window, or one that cannot be counted
// (Redis switched off or not answering), is answered the same and not stored. `req` may be null;
// then no address, headers or own URL are recorded.
Json RecordAffiliateClick(const Service& s, const http::Request* req, const AffiliateClickRequest& body);

}  // namespace orv::commerce
