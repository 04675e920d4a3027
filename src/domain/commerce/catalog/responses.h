#pragma once
// Public reply records of the catalogue and of cart lines, with their builders. Prices stay exact
// decimals from the database to the reply and are written as JSON numbers in yuan (12.50 -> 12.5);
// times as RFC 3339 UTC; nullable columns are always present, null when NULL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/decimal.h"
#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"

namespace orv::commerce {

struct CategoryResponse {
  std::int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Icon;
  std::int64_t SortOrder = 0;
  std::string Status;
  bool IsFeatured = false;
  std::string FeaturedLabel;
};

struct GroupResponse {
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
  Json OSOptions;  // list, or null for the stored text null
  db::Time CreatedAt{};
  db::Time UpdatedAt{};
};

struct PricingResponse {
  std::int64_t ID = 0;
  std::string Cycle;
  db::Decimal Price;
  std::optional<db::Decimal> OriginalPrice;
  db::Decimal SetupFee;
  bool IsEnabled = false;
  std::int64_t SortOrder = 0;
};

struct ProductResponse {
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
  Json ProvisionConfig;                     // list, or null for the stored text null
  std::optional<Json> ProvisionPlugin;      // public plugin view
  std::optional<Json> ProvisionInterface;   // never set by the storefront
  std::optional<Json> ProductPage;          // the plugin view's product_page when it is an object
  std::vector<PricingResponse> Pricings;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};
};

struct CartProductSummary {
  std::int64_t ID = 0;
  std::string SKU;
  std::string Name;
  std::string Status;
  std::optional<std::int64_t> VCPU;
  std::optional<std::string> Memory;
  std::optional<std::string> Disk;
  std::optional<std::string> Bandwidth;
  std::string StockPolicy;
  std::int64_t Stock = 0;
  std::int64_t MinQuantity = 0;
  std::int64_t MaxQuantity = 0;
  std::int64_t GroupID = 0;
};

struct CartItemResponse {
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
  std::optional<Json> SliderValues;  // object, or null when empty or not an object
  db::Time CreatedAt{};
  db::Time UpdatedAt{};
  std::optional<CartProductSummary> Product;
};

// JSON forms, keys in the documented order (nlohmann: Json j = response;).
void to_json(Json& j, const CategoryResponse& r);
void to_json(Json& j, const GroupResponse& r);
void to_json(Json& j, const PricingResponse& r);
void to_json(Json& j, const ProductResponse& r);
void to_json(Json& j, const CartProductSummary& r);
void to_json(Json& j, const CartItemResponse& r);

CategoryResponse newCategoryResponse(const ProductCategory& c);
GroupResponse newGroupResponse(const ProductGroup& g);
PricingResponse newPricingResponse(const ProductPricing& p);
// Every given pricing in the given order; product_page is taken from the plugin view.
ProductResponse newProductResponse(const Product& product, const std::vector<ProductPricing>& pricings,
                                   const std::optional<Json>& plugin);
CartProductSummary newCartProductSummary(const Product& p);
// `product` may be null (the line's product is unknown): the reply then has "product": null.
CartItemResponse newCartItemResponse(const CartItem& item, const Product* product);

}  // namespace orv::commerce
