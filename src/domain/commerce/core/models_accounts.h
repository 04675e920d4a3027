#pragma once
// Table records of user money and standing: the commerce view of users, balance and recharge
// records, member levels and memberships, agents and their tiers, settlements, affiliate visits,
// the points ledger, rewards, tasks and withdrawals, and counted spend events. Amounts are cents
// (recharge_orders.amount is decimal yuan); columns ending in _rate hold basis points.
//
// Mapping rules (column order, inserts, updates, JSON names) are those of db/record.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/record.h"

namespace orv::commerce {

// users: the commerce view of the user account.
struct UserAccount {
  std::int64_t ID = 0;
  std::optional<std::string> Email;
  std::string Username;
  std::optional<std::string> HashedPassword;
  std::optional<std::string> Phone;
  std::optional<std::string> IDCardNo;
  std::optional<std::string> IDCardNoHash;
  std::optional<std::string> RealName;
  std::optional<db::Time> IDCardVerifiedAt;
  std::optional<std::string> IDCardFrontImage;
  std::optional<std::string> IDCardBackImage;
  std::optional<std::string> IDCardFaceImage;
  std::optional<std::string> IDCardVerifyRemark;
  std::int64_t Balance = 0;
  std::string Role;
  std::string Status;
  std::optional<std::string> Nickname;
  std::optional<std::string> Avatar;
  bool IsEmailVerified = false;
  bool IsPhoneVerified = false;
  std::string IDCardVerified;
  std::optional<db::Time> LastLoginAt;
  std::optional<std::string> InviteCode;
  std::int64_t InviteCodeChangeCount = 0;
  std::int64_t InviteCodeChangeExtra = 0;
  std::int64_t FullRefundQuotaExtra = 0;
  std::optional<db::Time> FullRefundQuotaResetAt;
  std::optional<std::int64_t> BoundAgentID;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "users"; }
};
BOOST_DESCRIBE_STRUCT(UserAccount, (),
                      (ID, Email, Username, HashedPassword, Phone, IDCardNo, IDCardNoHash, RealName,
                       IDCardVerifiedAt, IDCardFrontImage, IDCardBackImage, IDCardFaceImage, IDCardVerifyRemark,
                       Balance, Role, Status, Nickname, Avatar, IsEmailVerified, IsPhoneVerified, IDCardVerified,
                       LastLoginAt, InviteCode, InviteCodeChangeCount, InviteCodeChangeExtra, FullRefundQuotaExtra,
                       FullRefundQuotaResetAt, BoundAgentID, CreatedAt, UpdatedAt))

// balance_logs: one change of a user's balance, written in the same transaction as the change.
struct BalanceLog {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string ChangeType;
  std::int64_t Delta = 0;
  std::int64_t BalanceAfter = 0;
  std::optional<std::string> RefNo;
  std::optional<std::int64_t> OperatorID;
  std::optional<std::string> Remark;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "balance_logs"; }
};
BOOST_DESCRIBE_STRUCT(BalanceLog, (),
                      (ID, UserID, ChangeType, Delta, BalanceAfter, RefNo, OperatorID, Remark, CreatedAt,
                       UpdatedAt))

// recharge_orders: one balance top-up through a payment plugin or the built-in gateway.
struct RechargeOrder {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string OutTradeNo;
  std::optional<std::string> TradeNo;
  std::optional<std::string> PaymentPlugin;
  std::optional<std::string> PaymentMethod;
  std::optional<std::string> NotifyToken;
  std::string Channel;
  db::Decimal Amount;
  std::int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::string> CallbackRaw;
  std::optional<std::string> ClientIP;
  std::optional<std::string> Remark;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "recharge_orders"; }
};
BOOST_DESCRIBE_STRUCT(RechargeOrder, (),
                      (ID, UserID, OutTradeNo, TradeNo, PaymentPlugin, PaymentMethod, NotifyToken, Channel, Amount,
                       AmountCents, Status, CallbackRaw, ClientIP, Remark, CreatedAt, UpdatedAt))

// member_levels: one member level.
struct MemberLevel {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Level = 0;
  std::int64_t MinTotalSpent = 0;
  std::int64_t PointsCashbackRate = 0;
  std::int64_t MaxPointsDiscountRate = 0;
  std::int64_t CommissionRate = 0;
  bool Enabled = false;

  static constexpr std::string_view TableName() { return "member_levels"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(MemberLevel, (),
                      (ID, Name, Level, MinTotalSpent, PointsCashbackRate, MaxPointsDiscountRate, CommissionRate,
                       Enabled))

// user_memberships: a user's membership totals; one row per user, created on first need.
struct UserMembership {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::optional<std::int64_t> MemberLevelID;
  bool MemberLevelLocked = false;
  std::optional<std::string> AgentTier;
  std::int64_t TotalSpent = 0;
  std::int64_t TotalPoints = 0;
  std::int64_t AvailablePoints = 0;
  std::optional<db::Time> UpgradedAt;

  static constexpr std::string_view TableName() { return "user_memberships"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(UserMembership, (),
                      (ID, UserID, MemberLevelID, MemberLevelLocked, AgentTier, TotalSpent, TotalPoints,
                       AvailablePoints, UpgradedAt))

// user_agents: a user's agent (reseller) record, from application to approval, observation and risk lock.
struct UserAgent {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::optional<std::int64_t> AgentTierID;
  std::string Status;
  std::optional<std::string> InviteCode;
  std::int64_t TotalSales = 0;
  std::int64_t TotalProfit = 0;
  std::int64_t TotalSubsidy = 0;
  std::int64_t AgentBalance = 0;
  std::int64_t AgentFrozenBalance = 0;
  std::optional<db::Time> ApprovedAt;
  std::optional<std::int64_t> ApprovedBy;
  std::optional<std::string> RejectReason;
  std::optional<std::string> Remark;
  std::optional<std::string> ReviewMessage;
  std::optional<std::string> ApplyTier;
  std::optional<std::string> ApplyReason;
  std::optional<std::string> ApplyChannels;
  std::optional<db::Time> ObserveStartedAt;
  std::optional<db::Time> ObserveUntil;
  std::optional<db::Time> RiskLockedAt;
  std::optional<std::string> RiskReason;
  std::optional<db::Time> LastEvaluatedAt;
  db::JSONRaw LastEvaluationSnapshot;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_agents"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(UserAgent, (),
                      (ID, UserID, AgentTierID, Status, InviteCode, TotalSales, TotalProfit, TotalSubsidy,
                       AgentBalance, AgentFrozenBalance, ApprovedAt, ApprovedBy, RejectReason, Remark,
                       ReviewMessage, ApplyTier, ApplyReason, ApplyChannels, ObserveStartedAt, ObserveUntil,
                       RiskLockedAt, RiskReason, LastEvaluatedAt, LastEvaluationSnapshot, CreatedAt, UpdatedAt))

// agent_tiers: one agent tier with its conditions and limits.
struct AgentTier {
  std::int64_t ID = 0;
  std::string Name;
  std::string Code;
  std::int64_t CostRate = 0;
  std::int64_t MinMemberLevel = 0;
  std::int64_t MinTotalSpend = 0;
  std::int64_t MonthlySalesRequired = 0;
  std::int64_t MonthlyActiveCustomersRequired = 0;
  std::int64_t MaxRefundRateBps = 0;
  std::int64_t MaxMonthlySubsidyCents = 0;
  std::int64_t MinBalanceForSubsidyCents = 0;
  std::int64_t ObserveDays = 0;
  std::int64_t FreezeDays = 0;
  bool AutoDowngradeEnabled = false;
  std::int64_t MaxCouponDiscountRate = 0;
  std::int64_t MaxMonthlyCouponCount = 0;
  std::int64_t SortOrder = 0;
  bool Enabled = false;
  std::optional<std::string> Description;

  static constexpr std::string_view TableName() { return "agent_tiers"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(AgentTier, (),
                      (ID, Name, Code, CostRate, MinMemberLevel, MinTotalSpend, MonthlySalesRequired,
                       MonthlyActiveCustomersRequired, MaxRefundRateBps, MaxMonthlySubsidyCents,
                       MinBalanceForSubsidyCents, ObserveDays, FreezeDays, AutoDowngradeEnabled,
                       MaxCouponDiscountRate, MaxMonthlyCouponCount, SortOrder, Enabled, Description))

// agent_settlements: the agent profit or member commission of one order, frozen for a time and then
// settled or reversed.
struct AgentSettlement {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  std::string OrderNo;
  std::string SettlementType;
  std::int64_t UserID = 0;
  std::optional<std::int64_t> CustomerUserID;
  std::optional<std::int64_t> AgentTierID;
  std::int64_t StandardAmount = 0;
  std::int64_t CustomerPayAmount = 0;
  std::optional<std::int64_t> AgentCostRate;
  std::optional<std::int64_t> AgentCostAmount;
  std::int64_t DeltaAmount = 0;
  std::optional<std::int64_t> CommissionRate;
  std::string Status;
  std::optional<db::Time> FrozenUntil;
  std::int64_t PointsAmount = 0;
  std::optional<std::int64_t> PointLogID;
  std::optional<db::Time> SettledAt;
  std::optional<db::Time> ReversedAt;
  std::optional<std::string> Remark;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "agent_settlements"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(AgentSettlement, (),
                      (ID, OrderID, OrderNo, SettlementType, UserID, CustomerUserID, AgentTierID, StandardAmount,
                       CustomerPayAmount, AgentCostRate, AgentCostAmount, DeltaAmount, CommissionRate, Status,
                       FrozenUntil, PointsAmount, PointLogID, SettledAt, ReversedAt, Remark, CreatedAt, UpdatedAt))

// agent_balance_logs: one change of an agent balance.
struct AgentBalanceLog {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string ChangeType;
  std::int64_t Delta = 0;
  std::int64_t BalanceAfter = 0;
  std::int64_t FrozenBalanceAfter = 0;
  std::optional<std::int64_t> OrderID;
  std::optional<std::string> RefNo;
  std::optional<std::string> Remark;
  std::optional<std::int64_t> OperatorID;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "agent_balance_logs"; }
};
BOOST_DESCRIBE_STRUCT(AgentBalanceLog, (),
                      (ID, UserID, ChangeType, Delta, BalanceAfter, FrozenBalanceAfter, OrderID, RefNo, Remark,
                       OperatorID, CreatedAt, UpdatedAt))

// agent_customers: the binding of a customer to an agent.
struct AgentCustomer {
  std::int64_t ID = 0;
  std::int64_t AgentUserID = 0;
  std::int64_t CustomerUserID = 0;
  std::string BindSource;
  db::Time BoundAt{};
  std::optional<std::int64_t> FirstOrderID;
  std::string Status;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "agent_customers"; }
};
BOOST_DESCRIBE_STRUCT(AgentCustomer, (),
                      (ID, AgentUserID, CustomerUserID, BindSource, BoundAt, FirstOrderID, Status, CreatedAt,
                       UpdatedAt))

// affiliate_clicks: one tracked visit of an invite or promotion link.
struct AffiliateClick {
  std::int64_t ID = 0;
  std::string AffCode;
  std::optional<std::int64_t> AgentID;
  std::optional<std::string> LandingURL;
  std::optional<std::string> IP;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Referer;
  std::optional<std::string> UTMSource;
  std::optional<std::string> UTMMedium;
  std::optional<std::string> UTMCampaign;
  std::optional<std::string> UTMContent;
  std::optional<std::string> UTMTerm;
  std::optional<std::int64_t> RegisteredUserID;
  std::optional<db::Time> ConvertedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "affiliate_clicks"; }
};
BOOST_DESCRIBE_STRUCT(AffiliateClick, (),
                      (ID, AffCode, AgentID, LandingURL, IP, UserAgent, Referer, UTMSource, UTMMedium, UTMCampaign,
                       UTMContent, UTMTerm, RegisteredUserID, ConvertedAt, CreatedAt, UpdatedAt))

// point_logs: one change of a user's points; the ledger behind `user_memberships.available_points`.
struct PointLog {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string ChangeType;
  std::int64_t Delta = 0;
  std::int64_t BalanceAfter = 0;
  std::optional<std::int64_t> OrderID;
  std::optional<std::string> RefNo;
  std::optional<std::string> Remark;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "point_logs"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(PointLog, (),
                      (ID, UserID, ChangeType, Delta, BalanceAfter, OrderID, RefNo, Remark, CreatedAt, UpdatedAt))

// point_rewards: the points reward of a purchase or of an instance, claimable by the user once due.
struct PointReward {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t OrderID = 0;
  std::optional<std::int64_t> InstanceID;
  std::string SourceType;
  std::string Status;
  std::int64_t AmountCents = 0;
  std::int64_t RewardRate = 0;
  std::int64_t Points = 0;
  std::optional<std::string> RefNo;
  std::optional<std::int64_t> PointLogID;
  std::optional<std::int64_t> ReversePointLogID;
  std::optional<db::Time> ClaimedAt;
  std::optional<db::Time> CancelledAt;
  std::optional<db::Time> ReversedAt;
  std::optional<std::string> Remark;
  db::JSONRaw PayloadSnapshot;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "point_rewards"; }
};
BOOST_DESCRIBE_STRUCT(PointReward, (),
                      (ID, UserID, OrderID, InstanceID, SourceType, Status, AmountCents, RewardRate, Points, RefNo,
                       PointLogID, ReversePointLogID, ClaimedAt, CancelledAt, ReversedAt, Remark, PayloadSnapshot,
                       CreatedAt, UpdatedAt))

// point_tasks: one completed points task of a user, or one daily check-in.
struct PointTask {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string TaskType;
  std::int64_t RewardPoints = 0;
  std::optional<std::string> SubmittedValue;
  std::optional<db::Time> CheckinDate;
  std::optional<std::int64_t> CheckinPoints;
  std::optional<db::Time> CompletedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "point_tasks"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(PointTask, (),
                      (ID, UserID, TaskType, RewardPoints, SubmittedValue, CheckinDate, CheckinPoints, CompletedAt,
                       CreatedAt, UpdatedAt))

// point_withdrawals: points cashed out to the balance.
struct PointWithdrawal {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t PointsAmount = 0;
  std::int64_t FeePoints = 0;
  std::int64_t CreditedCents = 0;
  std::string Status;
  std::optional<std::string> Remark;
  std::optional<db::Time> ProcessedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "point_withdrawals"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(PointWithdrawal, (),
                      (ID, UserID, PointsAmount, FeePoints, CreditedCents, Status, Remark, ProcessedAt, CreatedAt,
                       UpdatedAt))

// spend_event_type_configs: one kind of counted spend event.
struct SpendEventTypeConfig {
  std::int64_t ID = 0;
  std::string Code;
  std::string Label;
  std::optional<std::string> Description;
  bool Enabled = false;
  std::int64_t SortOrder = 0;

  static constexpr std::string_view TableName() { return "spend_event_type_configs"; }
};
BOOST_DESCRIBE_STRUCT(SpendEventTypeConfig, (), (ID, Code, Label, Description, Enabled, SortOrder))

// user_spend_events: one counted spend of a user, or its reversal, feeding the membership totals.
struct UserSpendEvent {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string EventType;
  std::string EventKey;
  std::int64_t AmountCents = 0;
  std::optional<std::int64_t> OrderID;
  std::optional<std::string> RefNo;
  std::optional<std::string> Remark;
  db::JSONRaw PayloadSnapshot;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_spend_events"; }
};
BOOST_DESCRIBE_STRUCT(UserSpendEvent, (),
                      (ID, UserID, EventType, EventKey, AmountCents, OrderID, RefNo, Remark, PayloadSnapshot,
                       CreatedAt, UpdatedAt))

}  // namespace orv::commerce
