#pragma once
// Records of the account tables, the public user view and the raw setting value.
//
// Records are plain values owned by the request that loaded them. Only User (UserJSON) and
// UserResponse have a JSON form; the others are never written to a client as they are.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"

namespace orv::identity {

using Json = nlohmann::ordered_json;
using Time = std::chrono::system_clock::time_point;

// The current time to the millisecond, the precision the account tables keep.
inline Time NowMillis() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

struct User {
  std::int64_t ID = 0;
  std::optional<std::string> Email;
  std::string Username;
  std::optional<std::string> HashedPassword;
  std::optional<std::string> Phone;
  std::optional<std::string> IDCardNo;      // encrypted form
  std::optional<std::string> IDCardNoHash;
  std::optional<std::string> RealName;      // encrypted form
  std::string IDCardVerified;
  std::optional<Time> IDCardVerifiedAt;
  std::optional<std::string> IDCardFrontImage;
  std::optional<std::string> IDCardBackImage;
  std::optional<std::string> IDCardFaceImage;
  std::optional<std::string> IDCardVerifyRemark;
  std::string Role;
  std::string Status;
  bool IsEmailVerified = false;
  bool IsPhoneVerified = false;
  std::optional<std::string> Avatar;
  std::optional<std::string> Nickname;
  std::int64_t Balance = 0;  // cents
  std::optional<Time> LastLoginAt;
  std::int64_t FullRefundQuotaExtra = 0;
  std::optional<Time> FullRefundQuotaResetAt;
  std::int64_t InviteCodeChangeCount = 0;
  std::int64_t InviteCodeChangeExtra = 0;
  std::optional<std::string> InviteCode;
  std::optional<std::int64_t> BoundAgentID;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "users"; }
};

// Every column of `users`, in field order, for "SELECT <kUserColumns> FROM users ...".
extern const std::string_view kUserColumns;
// A row selected with kUserColumns; throws db::Error when a column is missing or mistyped.
User UserFromRow(const db::Row& row);
// The JSON keys of the record itself (secrets and verification material left out).
Json UserJSON(const User& user);

// Whether an administrator with `callerRole` may write to an account holding `targetRole`
// through the administration: a super administrator to any account, a plain administrator only
// to accounts that are not administrators' (their own included). One rule for every field and
// every route, so no field or route of a super administrator's account is left to a plain one.
bool mayAdministerAccount(std::string_view callerRole, std::string_view targetRole);

// The public view of a user in sign-in, registration, profile and impersonation replies.
struct UserResponse {
  std::int64_t ID = 0;
  std::optional<std::string> Email;
  std::string Username;
  std::optional<std::string> Phone;
  std::optional<std::string> Avatar;
  std::optional<std::string> Nickname;
  std::optional<std::string> RealName;  // decrypted, then masked
  std::string IDCardVerified;
  std::string Role;
  std::string Status;
  bool IsEmailVerified = false;
  bool HasPassword = false;
  std::int64_t Balance = 0;
  Time CreatedAt{};

  Json ToJSON() const;
};

// `secret` is the token-signing secret, which also keys the personal-data cipher.
UserResponse NewUserResponse(std::string_view secret, const User& user);

struct AdminImpersonationAudit {
  std::int64_t ID = 0;
  std::int64_t OperatorID = 0;
  std::int64_t TargetUserID = 0;
  std::string Reason;
  std::optional<std::string> IPAddress;
  std::optional<std::string> UserAgent;
  std::string TokenJTI;
  Time TokenExpiresAt{};
  Time CreatedAt{};

  static constexpr std::string_view TableName() { return "admin_impersonation_audits"; }
};

// Raw bytes of a JSON column value; empty means "not set".
class SettingValue {
 public:
  SettingValue() = default;
  explicit SettingValue(std::string raw) : raw_(std::move(raw)) {}

  // NULL gives the empty value, text is copied; any other kind throws
  // std::invalid_argument("unsupported setting value type <type>").
  static SettingValue Scan(const db::Value& source);
  // Empty is stored as NULL, anything else as text.
  db::Value Value() const;
  // The lenient boolean reading of a stored setting.
  bool Bool(bool default_value) const;

  bool empty() const { return raw_.empty(); }
  const std::string& raw() const { return raw_; }

 private:
  std::string raw_;
};

// Boolean words: 1/t/true/0/f/false (any case), the empty text is true, no/off/disabled false,
// on/yes/enabled true, anything else the default.
bool truthyString(std::string_view value, bool default_value);

struct SystemSetting {
  std::int64_t ID = 0;
  std::string Key;
  SettingValue Value;
  std::string Label;
  std::optional<std::string> Description;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "system_settings"; }
};

struct UserVerificationRecord {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::optional<std::string> RealName;
  std::optional<std::string> IDCardNo;
  std::optional<std::string> IDCardNoHash;
  std::optional<std::string> IDCardFrontImage;
  std::optional<std::string> IDCardBackImage;
  std::optional<std::string> IDCardFaceImage;
  std::string Provider;
  std::string Mode;
  std::optional<std::string> ProviderTaskID;
  std::string Status;
  SettingValue ProviderResponse;
  std::optional<Time> MaterialExpiresAt;
  bool MaterialCleaned = false;
  std::optional<Time> VerifiedAt;
  std::optional<Time> RejectedAt;
  std::optional<std::string> RejectReason;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_verification_records"; }
};

struct UserVerificationQuota {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t FreeUsed = 0;
  std::int64_t PaidRemaining = 0;
  std::int64_t PaidPurchased = 0;
  std::int64_t PaidUsed = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_verification_quotas"; }
};

struct UserInviteCode {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Code;
  bool IsCurrent = false;
  std::string Source;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_invite_codes"; }
};

struct UserAgent {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Status;
  std::optional<std::string> InviteCode;
  std::optional<Time> ApprovedAt;
  std::optional<std::int64_t> ApprovedBy;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_agents"; }
};

struct AgentCustomer {
  std::int64_t ID = 0;
  std::int64_t AgentUserID = 0;
  std::int64_t CustomerUserID = 0;
  std::string BindSource;
  Time BoundAt{};
  std::optional<std::int64_t> FirstOrderID;
  std::string Status;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "agent_customers"; }
};

struct UserOAuthConnection {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string PluginID;
  std::string ProviderUID;
  std::optional<std::string> AccessToken;
  SettingValue Metadata;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_oauth_connections"; }
};

struct AffiliateClick {
  std::int64_t ID = 0;
  std::string AffCode;
  std::optional<std::int64_t> AgentID;
  std::optional<std::int64_t> RegisteredUserID;
  std::optional<Time> ConvertedAt;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "affiliate_clicks"; }
};

// RFC 3339 in UTC with the fraction of a second when it is not zero, trailing zeros dropped
// ("2024-05-01T08:00:00.25Z").
std::string FormatTime(Time t);

}  // namespace orv::identity
