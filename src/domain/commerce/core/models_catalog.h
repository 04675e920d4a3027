#pragma once
// Table records of the catalogue, the cart, orders and refunds, promo codes, the coupon mall
// and marketing activities. Prices of the catalogue, the cart and activities are decimal yuan;
// order and coupon amounts are integer cents.
//
// Mapping rules (column order, inserts, updates, JSON names) are those of db/record.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/record.h"

namespace orv::commerce {

// product_categories: the top level of the storefront.
struct ProductCategory {
  std::int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Icon;
  std::int64_t SortOrder = 0;
  std::string Status;
  bool IsFeatured = false;
  std::string FeaturedLabel;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "product_categories"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(ProductCategory, (),
                      (ID, Slug, Name, Description, Icon, SortOrder, Status, IsFeatured, FeaturedLabel, CreatedAt,
                       UpdatedAt))

// product_groups: a group of products inside a category, shown as one sales page.
struct ProductGroup {
  std::int64_t ID = 0;
  std::int64_t CategoryID = 0;
  std::optional<std::int64_t> ParentID;
  std::string Slug;
  std::string Name;
  std::optional<std::string> Headline;
  std::optional<std::string> Description;
  std::optional<std::string> Icon;
  std::optional<std::string> NetworkType;
  std::int64_t SortOrder = 0;
  bool RequiresRealName = false;
  std::optional<std::int64_t> Area;
  std::optional<std::int64_t> Node;
  db::JSONRaw OSOptions;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "product_groups"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
  static constexpr std::string_view kHidden[] = {"OSOptions"};
};
BOOST_DESCRIBE_STRUCT(ProductGroup, (),
                      (ID, CategoryID, ParentID, Slug, Name, Headline, Description, Icon, NetworkType, SortOrder,
                       RequiresRealName, Area, Node, OSOptions, CreatedAt, UpdatedAt))

// products: one sellable server plan.
struct Product {
  std::int64_t ID = 0;
  std::int64_t GroupID = 0;
  std::string SKU;
  std::string Name;
  std::string Type;
  std::string Status;
  std::optional<std::int64_t> VCPU;
  std::optional<std::string> CPUModel;
  std::optional<std::int64_t> CPUBaseMHz;
  std::optional<std::int64_t> CPUTurboMHz;
  std::optional<std::string> Memory;
  std::optional<std::string> Disk;
  std::optional<std::string> Bandwidth;
  std::optional<std::string> Features;
  std::optional<std::string> Badges;
  db::Decimal BaseSetupFee;
  db::Decimal BasePrice;
  std::string StockPolicy;
  std::int64_t Stock = 0;
  std::int64_t MinQuantity = 0;
  std::int64_t MaxQuantity = 0;
  bool AutoProvision = false;
  bool TrialEnabled = false;
  std::int64_t TrialDays = 0;
  std::int64_t SortOrder = 0;
  bool IsFeatured = false;
  bool RequiresRealName = false;
  std::optional<std::int64_t> CloudServerID;
  std::string APIType;
  std::optional<std::string> APIIdentifier;
  std::optional<std::int64_t> ProvisionInterfaceID;
  db::JSONRaw ProvisionConfig;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "products"; }
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {{"CPUBaseMHz", "cpu_base_mhz"},
                                                                               {"CPUTurboMHz", "cpu_turbo_mhz"}};
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
  static constexpr std::string_view kHidden[] = {"ProvisionConfig"};
};
BOOST_DESCRIBE_STRUCT(Product, (),
                      (ID, GroupID, SKU, Name, Type, Status, VCPU, CPUModel, CPUBaseMHz, CPUTurboMHz, Memory, Disk,
                       Bandwidth, Features, Badges, BaseSetupFee, BasePrice, StockPolicy, Stock, MinQuantity,
                       MaxQuantity, AutoProvision, TrialEnabled, TrialDays, SortOrder, IsFeatured, RequiresRealName,
                       CloudServerID, APIType, APIIdentifier, ProvisionInterfaceID, ProvisionConfig, CreatedAt,
                       UpdatedAt))

// product_pricings: the price of a product for one billing cycle.
struct ProductPricing {
  std::int64_t ID = 0;
  std::int64_t ProductID = 0;
  std::string Cycle;
  db::Decimal Price;
  std::optional<db::Decimal> OriginalPrice;
  db::Decimal SetupFee;
  bool IsEnabled = false;
  std::int64_t SortOrder = 0;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "product_pricings"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
  static constexpr std::string_view kHidden[] = {"ProductID", "CreatedAt", "UpdatedAt"};
};
BOOST_DESCRIBE_STRUCT(ProductPricing, (),
                      (ID, ProductID, Cycle, Price, OriginalPrice, SetupFee, IsEnabled, SortOrder, CreatedAt,
                       UpdatedAt))

// cart_items: one line of a user's cart.
struct CartItem {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t ProductID = 0;
  std::string Cycle;
  std::int64_t Quantity = 0;
  bool AutoRenew = false;
  std::optional<std::string> Alias;
  std::optional<std::string> OSImage;
  db::Decimal UnitPrice;
  db::Decimal AddonPrice;
  db::Decimal SetupFee;
  db::JSONRaw SliderValues;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "cart_items"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
  static constexpr std::string_view kHidden[] = {"SliderValues"};
};
BOOST_DESCRIBE_STRUCT(CartItem, (),
                      (ID, UserID, ProductID, Cycle, Quantity, AutoRenew, Alias, OSImage, UnitPrice, AddonPrice,
                       SetupFee, SliderValues, CreatedAt, UpdatedAt))

// orders: one purchase.
struct Order {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string OutOrderNo;
  std::string Status;
  std::int64_t TotalAmount = 0;
  std::int64_t DiscountAmount = 0;
  std::optional<std::int64_t> PromoCodeID;
  db::JSONRaw ItemsSnapshot;
  std::optional<std::string> Remark;
  std::optional<std::int64_t> AgentID;
  std::optional<std::int64_t> AgentTierID;
  std::optional<std::int64_t> AgentCostRate;
  std::optional<std::int64_t> AgentCostAmount;
  std::optional<std::int64_t> AgentDeltaAmount;
  std::optional<std::int64_t> MemberCommissionRate;
  std::optional<std::int64_t> MemberCommissionAmount;
  std::optional<std::string> SettlementStatus;
  std::optional<std::string> AffCode;
  bool PointsClaimed = false;
  std::optional<db::Time> PointsClaimedAt;
  std::int64_t PointsClaimedAmount = 0;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "orders"; }
};
BOOST_DESCRIBE_STRUCT(Order, (),
                      (ID, UserID, OutOrderNo, Status, TotalAmount, DiscountAmount, PromoCodeID, ItemsSnapshot,
                       Remark, AgentID, AgentTierID, AgentCostRate, AgentCostAmount, AgentDeltaAmount,
                       MemberCommissionRate, MemberCommissionAmount, SettlementStatus, AffCode, PointsClaimed,
                       PointsClaimedAt, PointsClaimedAmount, CreatedAt, UpdatedAt))

// order_refunds: one refund of an order or of an instance bought with it.
struct OrderRefund {
  std::int64_t ID = 0;
  std::string RefundNo;
  std::int64_t UserID = 0;
  std::int64_t OrderID = 0;
  std::int64_t InstanceID = 0;  // 0: the whole-order unsubscribe
  std::string RefundType;
  std::int64_t RefundAmount = 0;
  std::string Status;
  std::string ResourceStatus;
  std::optional<std::string> ResourceError;
  std::optional<db::Time> ResourceCompletedAt;
  std::optional<std::string> Reason;
  db::JSONRaw PayloadSnapshot;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "order_refunds"; }
};
BOOST_DESCRIBE_STRUCT(OrderRefund, (),
                      (ID, RefundNo, UserID, OrderID, InstanceID, RefundType, RefundAmount, Status,
                       ResourceStatus, ResourceError, ResourceCompletedAt, Reason, PayloadSnapshot, CreatedAt, UpdatedAt))

// promo_codes: a coupon or promo code, issued by administrators, members or agents.
struct PromoCode {
  std::int64_t ID = 0;
  std::string Code;
  std::optional<std::string> Description;
  std::optional<std::int64_t> IssuerUserID;
  std::optional<std::string> IssuerType;
  std::int64_t PointCost = 0;
  std::int64_t PointRefunded = 0;
  std::string Type;
  std::int64_t Value = 0;
  std::string Scope;
  std::string DiscountLevel;
  std::optional<std::string> ScopeIDs;
  std::optional<db::Time> StartsAt;
  std::optional<db::Time> ExpiresAt;
  std::int64_t MaxUses = 0;
  std::int64_t MaxUsesPerUser = 0;
  std::int64_t UsedCount = 0;
  std::optional<std::string> ApplicableCycles;
  std::int64_t MinOrderAmount = 0;
  std::int64_t MinQuantity = 0;
  std::int64_t MaxDiscountAmount = 0;
  std::optional<std::string> RequiredProductIDs;
  std::optional<std::string> RequiredGroupIDs;
  std::optional<std::string> RequiredCategoryIDs;
  std::optional<std::string> AllowedUserIDs;
  bool NewUsersOnly = false;
  bool AppliesToRenewals = false;
  bool IsStackable = false;
  std::string ClaimMethod;
  bool ListOnMall = false;
  bool IsEnabled = false;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "promo_codes"; }
};
BOOST_DESCRIBE_STRUCT(PromoCode, (),
                      (ID, Code, Description, IssuerUserID, IssuerType, PointCost, PointRefunded, Type, Value,
                       Scope, DiscountLevel, ScopeIDs, StartsAt, ExpiresAt, MaxUses, MaxUsesPerUser, UsedCount,
                       ApplicableCycles, MinOrderAmount, MinQuantity, MaxDiscountAmount, RequiredProductIDs,
                       RequiredGroupIDs, RequiredCategoryIDs, AllowedUserIDs, NewUsersOnly, AppliesToRenewals,
                       IsStackable, ClaimMethod, ListOnMall, IsEnabled, CreatedAt, UpdatedAt))

// promo_code_usages: one use of a promo code on an order.
struct PromoCodeUsage {
  std::int64_t ID = 0;
  std::int64_t PromoCodeID = 0;
  std::string CodeSnapshot;
  std::int64_t UserID = 0;
  std::int64_t OrderID = 0;
  std::int64_t OrderAmount = 0;
  std::int64_t EligibleAmount = 0;
  std::int64_t DiscountAmount = 0;
  std::string Status;
  db::Time UsedAt{};
  db::JSONRaw PayloadSnapshot;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "promo_code_usages"; }
};
BOOST_DESCRIBE_STRUCT(PromoCodeUsage, (),
                      (ID, PromoCodeID, CodeSnapshot, UserID, OrderID, OrderAmount, EligibleAmount, DiscountAmount,
                       Status, UsedAt, PayloadSnapshot, CreatedAt, UpdatedAt))

// coupon_mall_items: a coupon offered in the points mall.
struct CouponMallItem {
  std::int64_t ID = 0;
  std::int64_t PromoCodeID = 0;
  std::int64_t IssuerUserID = 0;
  std::optional<std::string> Title;
  std::optional<std::string> Subtitle;
  std::optional<std::string> CoverImage;
  std::optional<std::string> Description;
  std::int64_t PointsPrice = 0;
  std::int64_t StockTotal = 0;
  std::int64_t StockRemaining = 0;
  std::string Status;
  std::string Scope;
  std::optional<std::string> VisibleUserIDs;
  std::int64_t SortOrder = 0;
  std::optional<std::string> Category;
  std::int64_t MaxClaimsPerUser = 0;
  std::int64_t MaxClaimsPerUserPerDay = 0;
  std::int64_t RequiredMemberLevel = 0;
  std::optional<std::string> RequiredMemberLevelName;
  bool IsHot = false;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "coupon_mall_items"; }
};
BOOST_DESCRIBE_STRUCT(CouponMallItem, (),
                      (ID, PromoCodeID, IssuerUserID, Title, Subtitle, CoverImage, Description, PointsPrice,
                       StockTotal, StockRemaining, Status, Scope, VisibleUserIDs, SortOrder, Category,
                       MaxClaimsPerUser, MaxClaimsPerUserPerDay, RequiredMemberLevel, RequiredMemberLevelName,
                       IsHot, CreatedAt, UpdatedAt))

// coupon_mall_claims: a user's claim of a mall coupon.
struct CouponMallClaim {
  std::int64_t ID = 0;
  std::int64_t MallItemID = 0;
  std::int64_t PromoCodeID = 0;
  std::int64_t UserID = 0;
  std::int64_t PointsPaid = 0;
  std::optional<std::string> Code;
  std::string Status;
  std::optional<db::Time> UsedAt;
  std::optional<std::int64_t> OrderID;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "coupon_mall_claims"; }
};
BOOST_DESCRIBE_STRUCT(CouponMallClaim, (),
                      (ID, MallItemID, PromoCodeID, UserID, PointsPaid, Code, Status, UsedAt, OrderID, CreatedAt,
                       UpdatedAt))

// activities: a marketing activity page.
struct Activity {
  std::int64_t ID = 0;
  std::string Title;
  std::optional<std::string> Subtitle;
  std::string Description;
  std::optional<std::string> Content;
  std::optional<std::string> ImageURL;
  std::optional<std::string> BannerURL;
  std::optional<std::string> TargetURL;
  std::optional<std::string> Label;
  std::string TemplateKey;
  std::string ButtonText;
  std::string ParticipationMode;
  std::optional<std::int64_t> PromoCodeID;
  std::string Audience;
  std::optional<std::string> Rules;
  std::int64_t PerUserLimit = 0;
  std::int64_t TotalLimit = 0;
  bool LimitedTime = false;
  std::optional<db::Time> StartsAt;
  std::optional<db::Time> EndsAt;
  bool IsPublished = false;
  bool IsFeatured = false;
  bool ShowOnHome = false;
  std::int64_t SortOrder = 0;
  std::optional<std::int64_t> CreatedBy;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "activities"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(Activity, (),
                      (ID, Title, Subtitle, Description, Content, ImageURL, BannerURL, TargetURL, Label,
                       TemplateKey, ButtonText, ParticipationMode, PromoCodeID, Audience, Rules, PerUserLimit,
                       TotalLimit, LimitedTime, StartsAt, EndsAt, IsPublished, IsFeatured, ShowOnHome, SortOrder,
                       CreatedBy, CreatedAt, UpdatedAt))

// activity_products: a product shown in an activity.
struct ActivityProduct {
  std::int64_t ID = 0;
  std::int64_t ActivityID = 0;
  std::int64_t ProductID = 0;
  std::string SectionName;
  std::optional<std::string> SectionDescription;
  std::string CardStyle;
  std::optional<std::string> CustomLabel;
  std::optional<std::string> ProductDescription;
  std::optional<std::string> BillingCycle;
  std::optional<db::Decimal> ActivityPrice;
  std::optional<db::Decimal> DiscountPercent;
  std::int64_t StockLimit = 0;
  std::int64_t PerUserLimit = 0;
  std::int64_t SortOrder = 0;

  static constexpr std::string_view TableName() { return "activity_products"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(ActivityProduct, (),
                      (ID, ActivityID, ProductID, SectionName, SectionDescription, CardStyle, CustomLabel,
                       ProductDescription, BillingCycle, ActivityPrice, DiscountPercent, StockLimit, PerUserLimit,
                       SortOrder))

}  // namespace orv::commerce
