#include "domain/commerce/catalog/responses.h"

#include "db/record_json.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

template <class T>
Json Nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json Money(const db::Decimal& d) { return db::DecimalJSON(d); }

Json Money(const std::optional<db::Decimal>& d) { return d ? db::DecimalJSON(*d) : Json(nullptr); }

Json Timestamp(db::Time t) { return db::FormatRFC3339(t); }

}  // namespace

void to_json(Json& j, const CategoryResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["slug"] = r.Slug;
  j["name"] = r.Name;
  j["description"] = Nullable(r.Description);
  j["icon"] = Nullable(r.Icon);
  j["sort_order"] = r.SortOrder;
  j["status"] = r.Status;
  j["is_featured"] = r.IsFeatured;
  j["featured_label"] = r.FeaturedLabel;
}

void to_json(Json& j, const GroupResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["category_id"] = r.CategoryID;
  j["parent_id"] = Nullable(r.ParentID);
  j["slug"] = r.Slug;
  j["name"] = r.Name;
  j["headline"] = Nullable(r.Headline);
  j["description"] = Nullable(r.Description);
  j["icon"] = Nullable(r.Icon);
  j["network_type"] = Nullable(r.NetworkType);
  j["sort_order"] = r.SortOrder;
  j["requires_real_name"] = r.RequiresRealName;
  j["area"] = Nullable(r.Area);
  j["node"] = Nullable(r.Node);
  j["os_options"] = r.OSOptions;
  j["created_at"] = Timestamp(r.CreatedAt);
  j["updated_at"] = Timestamp(r.UpdatedAt);
}

void to_json(Json& j, const PricingResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["cycle"] = r.Cycle;
  j["price"] = Money(r.Price);
  j["original_price"] = Money(r.OriginalPrice);
  j["setup_fee"] = Money(r.SetupFee);
  j["is_enabled"] = r.IsEnabled;
  j["sort_order"] = r.SortOrder;
}

void to_json(Json& j, const ProductResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["group_id"] = r.GroupID;
  j["sku"] = r.SKU;
  j["name"] = r.Name;
  j["type"] = r.Type;
  j["status"] = r.Status;
  j["vcpu"] = Nullable(r.VCPU);
  j["cpu_model"] = Nullable(r.CPUModel);
  j["cpu_base_mhz"] = Nullable(r.CPUBaseMHz);
  j["cpu_turbo_mhz"] = Nullable(r.CPUTurboMHz);
  j["memory"] = Nullable(r.Memory);
  j["disk"] = Nullable(r.Disk);
  j["bandwidth"] = Nullable(r.Bandwidth);
  j["features"] = Nullable(r.Features);
  j["badges"] = Nullable(r.Badges);
  j["base_setup_fee"] = Money(r.BaseSetupFee);
  j["base_price"] = Money(r.BasePrice);
  j["stock_policy"] = r.StockPolicy;
  j["stock"] = r.Stock;
  j["min_quantity"] = r.MinQuantity;
  j["max_quantity"] = r.MaxQuantity;
  j["auto_provision"] = r.AutoProvision;
  j["trial_enabled"] = r.TrialEnabled;
  j["trial_days"] = r.TrialDays;
  j["sort_order"] = r.SortOrder;
  j["is_featured"] = r.IsFeatured;
  j["requires_real_name"] = r.RequiresRealName;
  j["cloud_server_id"] = Nullable(r.CloudServerID);
  j["api_type"] = r.APIType;
  j["api_identifier"] = Nullable(r.APIIdentifier);
  j["provision_interface_id"] = Nullable(r.ProvisionInterfaceID);
  j["provision_config"] = r.ProvisionConfig;
  j["provision_plugin"] = Nullable(r.ProvisionPlugin);
  j["provision_interface"] = Nullable(r.ProvisionInterface);
  j["product_page"] = Nullable(r.ProductPage);
  Json pricings = Json::array();
  for (const auto& p : r.Pricings) pricings.push_back(p);
  j["pricings"] = std::move(pricings);
  j["created_at"] = Timestamp(r.CreatedAt);
  j["updated_at"] = Timestamp(r.UpdatedAt);
}

void to_json(Json& j, const CartProductSummary& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["sku"] = r.SKU;
  j["name"] = r.Name;
  j["status"] = r.Status;
  j["vcpu"] = Nullable(r.VCPU);
  j["memory"] = Nullable(r.Memory);
  j["disk"] = Nullable(r.Disk);
  j["bandwidth"] = Nullable(r.Bandwidth);
  j["stock_policy"] = r.StockPolicy;
  j["stock"] = r.Stock;
  j["min_quantity"] = r.MinQuantity;
  j["max_quantity"] = r.MaxQuantity;
  j["group_id"] = r.GroupID;
}

void to_json(Json& j, const CartItemResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["user_id"] = r.UserID;
  j["product_id"] = r.ProductID;
  j["cycle"] = r.Cycle;
  j["quantity"] = r.Quantity;
  j["auto_renew"] = r.AutoRenew;
  j["alias"] = Nullable(r.Alias);
  j["os_image"] = Nullable(r.OSImage);
  j["unit_price"] = Money(r.UnitPrice);
  j["addon_price"] = Money(r.AddonPrice);
  j["setup_fee"] = Money(r.SetupFee);
  j["slider_values"] = Nullable(r.SliderValues);
  j["created_at"] = Timestamp(r.CreatedAt);
  j["updated_at"] = Timestamp(r.UpdatedAt);
  j["product"] = Nullable(r.Product);
}

CategoryResponse newCategoryResponse(const ProductCategory& c) {
  return {c.ID, c.Slug, c.Name, c.Description, c.Icon, c.SortOrder, c.Status, c.IsFeatured, c.FeaturedLabel};
}

GroupResponse newGroupResponse(const ProductGroup& g) {
  GroupResponse r;
  r.ID = g.ID;
  r.CategoryID = g.CategoryID;
  r.ParentID = g.ParentID;
  r.Slug = g.Slug;
  r.Name = g.Name;
  r.Headline = g.Headline;
  r.Description = g.Description;
  r.Icon = g.Icon;
  r.NetworkType = g.NetworkType;
  r.SortOrder = g.SortOrder;
  r.RequiresRealName = g.RequiresRealName;
  r.Area = g.Area;
  r.Node = g.Node;
  r.OSOptions = jsonList(g.OSOptions);
  r.CreatedAt = g.CreatedAt;
  r.UpdatedAt = g.UpdatedAt;
  return r;
}

PricingResponse newPricingResponse(const ProductPricing& p) {
  return {p.ID, p.Cycle, p.Price, p.OriginalPrice, p.SetupFee, p.IsEnabled, p.SortOrder};
}

ProductResponse newProductResponse(const Product& p, const std::vector<ProductPricing>& pricings,
                                   const std::optional<Json>& plugin) {
  ProductResponse r;
  r.ID = p.ID;
  r.GroupID = p.GroupID;
  r.SKU = p.SKU;
  r.Name = p.Name;
  r.Type = p.Type;
  r.Status = p.Status;
  r.VCPU = p.VCPU;
  r.CPUModel = p.CPUModel;
  r.CPUBaseMHz = p.CPUBaseMHz;
  r.CPUTurboMHz = p.CPUTurboMHz;
  r.Memory = p.Memory;
  r.Disk = p.Disk;
  r.Bandwidth = p.Bandwidth;
  r.Features = p.Features;
  r.Badges = p.Badges;
  r.BaseSetupFee = p.BaseSetupFee;
  r.BasePrice = p.BasePrice;
  r.StockPolicy = p.StockPolicy;
  r.Stock = p.Stock;
  r.MinQuantity = p.MinQuantity;
  r.MaxQuantity = p.MaxQuantity;
  r.AutoProvision = p.AutoProvision;
  r.TrialEnabled = p.TrialEnabled;
  r.TrialDays = p.TrialDays;
  r.SortOrder = p.SortOrder;
  r.IsFeatured = p.IsFeatured;
  r.RequiresRealName = p.RequiresRealName;
  r.CloudServerID = p.CloudServerID;
  r.APIType = p.APIType;
  r.APIIdentifier = p.APIIdentifier;
  r.ProvisionInterfaceID = p.ProvisionInterfaceID;
  r.ProvisionConfig = jsonList(p.ProvisionConfig);
  r.ProvisionPlugin = plugin;
  if (plugin && plugin->is_object()) {
    auto page = plugin->find("product_page");
    if (page != plugin->end() && page->is_object()) r.ProductPage = *page;
  }
  r.Pricings.reserve(pricings.size());
  for (const auto& pricing : pricings) r.Pricings.push_back(newPricingResponse(pricing));
  r.CreatedAt = p.CreatedAt;
  r.UpdatedAt = p.UpdatedAt;
  return r;
}

CartProductSummary newCartProductSummary(const Product& p) {
  return {p.ID,   p.SKU,       p.Name,  p.Status,      p.VCPU,        p.Memory,      p.Disk,
          p.Bandwidth, p.StockPolicy, p.Stock, p.MinQuantity, p.MaxQuantity, p.GroupID};
}

CartItemResponse newCartItemResponse(const CartItem& item, const Product* product) {
  CartItemResponse r;
  r.ID = item.ID;
  r.UserID = item.UserID;
  r.ProductID = item.ProductID;
  r.Cycle = item.Cycle;
  r.Quantity = item.Quantity;
  r.AutoRenew = item.AutoRenew;
  r.Alias = item.Alias;
  r.OSImage = item.OSImage;
  r.UnitPrice = item.UnitPrice;
  r.AddonPrice = item.AddonPrice;
  r.SetupFee = item.SetupFee;
  r.SliderValues = jsonObject(item.SliderValues);
  r.CreatedAt = item.CreatedAt;
  r.UpdatedAt = item.UpdatedAt;
  if (product != nullptr) r.Product = newCartProductSummary(*product);
  return r;
}

}  // namespace orv::commerce
