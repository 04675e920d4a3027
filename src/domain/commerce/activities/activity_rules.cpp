// The activity editor's payload readers, validation and the rules of the documents that need no
// database: status, pricing selection and loose decimal reading.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/commerce/activities/activity_service.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

[[noreturn]] void refuseRule(const std::string& message) { throw HTTPError(400, message); }

[[noreturn]] void refuseEntry(const char* format, std::size_t position) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(position));
  refuseRule(buf);
}

std::optional<std::string> optionalText(const Json& obj, std::string_view key) {
  std::string t = stringFromMap(obj, key);
  if (t.empty()) return std::nullopt;
  return t;
}

using text::longerThan;

// Limits of the activity_products columns; longer texts or larger numbers would fail the insert.
constexpr std::size_t kShortTextColumn = 32;
constexpr std::size_t kSectionNameColumn = 128;
constexpr std::size_t kLongTextColumn = 500;
constexpr std::int64_t kMaxIntColumn = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinIntColumn = std::numeric_limits<std::int32_t>::min();

bool fitsIntColumn(std::int64_t v) { return v >= kMinIntColumn && v <= kMaxIntColumn; }

}  // namespace

void applyActivityPayload(Activity& a, const Json& payload) {
  if (!payload.is_object()) return;
  auto has = [&](const char* key) { return payload.contains(key); };
  auto text = [&](const char* key, std::string& field) {
    if (has(key)) field = stringFromMap(payload, key);
  };
  auto nullableText = [&](const char* key, std::optional<std::string>& field) {
    if (has(key)) field = optionalText(payload, key);
  };
  auto flag = [&](const char* key, bool& field) {
    if (has(key)) field = boolValueAny(payload[key], field);
  };
  // A blank or null date clears the bound; one the date reader cannot read ("2030-12-31",
  // "…T24:00:00Z") is refused naming it, never stored as no bound.
  auto time = [&](const char* key, std::optional<db::Time>& field) {
    if (has(key)) field = staffTime(payload, key);
  };
  auto integer = [&](const char* key, std::int64_t& field) {
    if (!has(key)) return;
    if (auto n = int64FromAny(payload[key])) field = *n;
  };
  // A limit that cannot be read is refused naming it, never left as it was.
  auto limit = [&](const char* key, std::int64_t& field) {
    if (auto n = staffWholeNumber(payload, key, IntRange{})) field = *n;
  };

  text("title", a.Title);
  text("description", a.Description);
  text("template_key", a.TemplateKey);
  text("button_text", a.ButtonText);
  text("participation_mode", a.ParticipationMode);
  text("audience", a.Audience);
  nullableText("subtitle", a.Subtitle);
  nullableText("content", a.Content);
  nullableText("image_url", a.ImageURL);
  nullableText("banner_url", a.BannerURL);
  nullableText("target_url", a.TargetURL);
  nullableText("label", a.Label);
  nullableText("rules", a.Rules);
  if (has("promo_code_id")) {
    auto id = staffID(payload["promo_code_id"], "promo_code_id");
    if (id && *id > 0) a.PromoCodeID = *id;
    else a.PromoCodeID.reset();
  }
  flag("limited_time", a.LimitedTime);
  flag("is_published", a.IsPublished);
  flag("is_featured", a.IsFeatured);
  flag("show_on_home", a.ShowOnHome);
  time("starts_at", a.StartsAt);
  time("ends_at", a.EndsAt);
  integer("sort_order", a.SortOrder);
  limit("per_user_limit", a.PerUserLimit);
  limit("total_limit", a.TotalLimit);
}

void validateActivity(const Activity& a) {
  if (TrimSpace(a.Title).empty()) refuseRule("活动标题不能为空");
  if (text::utf8Length(a.Title) > 128) refuseRule("活动标题不能超过 128 个字符");
  if (TrimSpace(a.Description).empty()) refuseRule("活动描述不能为空");
  if (text::utf8Length(a.Description) > 2000) refuseRule("活动描述不能超过 2000 个字符");
  if (longerThan(a.Subtitle, 255)) refuseRule("活动副标题不能超过 255 个字符");
  for (const auto* url : {&a.ImageURL, &a.BannerURL, &a.TargetURL}) {
    if (longerThan(*url, 500)) refuseRule("活动图片或跳转地址不能超过 500 个字符");
  }
  if (longerThan(a.Label, 32)) refuseRule("活动标签不能超过 32 个字符");
  // The column holds 32 characters.
  if (text::utf8Length(a.ButtonText) > kShortTextColumn) refuseRule("按钮文字不能超过 32 个字符");
  if (!activityTemplateKeys.count(a.TemplateKey)) refuseRule("活动模板无效");
  if (!activityParticipationModes.count(a.ParticipationMode)) refuseRule("参与方式无效");
  if (a.ParticipationMode == "promo_code" && !a.PromoCodeID) refuseRule("优惠码参与方式必须选择优惠码");
  if (!activityAudiences.count(a.Audience)) refuseRule("参与用户范围无效");
  if (a.PerUserLimit < 0 || a.TotalLimit < 0) refuseRule("活动限额不能小于 0");
  if (a.SortOrder < -9999 || a.SortOrder > 9999) refuseRule("排序值需要在 -9999 到 9999 之间");
  if (a.LimitedTime) {
    if (!a.StartsAt || !a.EndsAt) refuseRule("限时活动需要填写开始时间和结束时间");
    if (*a.EndsAt <= *a.StartsAt) refuseRule("结束时间必须晚于开始时间");
  }
}

ActivityProductList parseActivityProducts(const Json& payload) {
  ActivityProductList out;
  if (!payload.is_object() || !payload.contains("products")) return out;
  const Json& list = payload["products"];
  if (!list.is_array()) refuseRule("参与商品格式不正确");
  checkRequestIDCount(list);  // each product is a row of one insert, each of its values a placeholder
  std::set<std::int64_t> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::size_t n = i + 1;
    if (!item.is_object()) refuseEntry("第 %d 个参与商品格式不正确", n);
    const std::string entry = "products[" + std::to_string(i) + "].";
    auto productID = item.contains("product_id") ? staffID(item["product_id"], entry + "product_id") : std::nullopt;
    if (!productID || *productID <= 0) refuseEntry("第 %d 个参与商品未选择商品", n);
    if (!seen.insert(*productID).second) refuseRule("同一个商品不能重复加入活动");

    ActivityProduct row;
    row.ProductID = *productID;
    row.SectionName = stringFromMap(item, "section_name");
    row.CardStyle = stringFromMap(item, "card_style");
    row.SectionDescription = optionalText(item, "section_description");
    row.CustomLabel = optionalText(item, "custom_label");
    row.ProductDescription = optionalText(item, "product_description");
    row.BillingCycle = optionalText(item, "billing_cycle");
    // The price shown is the one of that cycle: a known cycle word, spelled exactly.
    if (row.BillingCycle && !BillingCycle::Parse(*row.BillingCycle)) {
      refuseRule("第 " + std::to_string(n) + " 个参与商品的计费周期未知：" + *row.BillingCycle + "（可用：" +
                 billingCycleWords() + "）");
    }
    // Limits and prices are read whole or refused naming the entry's field: a limit typed as text
    // is not "no limit", a price with a third decimal is not rounded.
    auto limit = [&](const char* key) -> std::int64_t {
      if (!item.contains(key) || item[key].is_null()) return 0;
      return staffWholeNumberValue(item[key], entry + key, IntRange{});
    };
    auto integer = [&](const char* key) { return item.contains(key) ? int64FromAny(item[key]) : std::nullopt; };
    row.StockLimit = limit("stock_limit");
    row.PerUserLimit = limit("per_user_limit");
    row.SortOrder = integer("sort_order").value_or(static_cast<std::int64_t>(i));
    if (row.SectionName.empty()) row.SectionName = "精选产品";
    if (row.CardStyle.empty()) row.CardStyle = "a";
    if (!activityCardStyles.count(row.CardStyle)) refuseRule("商品卡片样式无效");

    auto decimal = [&](const char* key) -> std::optional<db::Decimal> {
      if (!item.contains(key) || item[key].is_null()) return std::nullopt;
      std::optional<db::Decimal> d;
      if (item[key].is_number()) d = staffPriceText(item[key].dump());
      else if (item[key].is_string()) d = staffPriceText(item[key].get_ref<const std::string&>());
      if (!d) refuseStaffValue(entry + key, kStaffPriceProblem);
      return d;
    };
    std::optional<db::Decimal> price = decimal("activity_price");
    std::optional<db::Decimal> discount = decimal("discount_percent");
    if (price && *price < db::Decimal()) refuseRule("活动价不能小于 0");
    if (discount && (*discount <= db::Decimal() || *discount > db::Decimal::FromInt(100))) {
      refuseRule("折扣比例需要在 0 到 100 之间");
    }
    if (row.StockLimit < 0 || row.PerUserLimit < 0) refuseRule("商品库存与限购数量不能小于 0");

    // Values the columns cannot hold are refused here instead of failing the insert.
    if (longerThan(row.CustomLabel, kShortTextColumn) || longerThan(row.BillingCycle, kShortTextColumn) ||
        text::utf8Length(row.SectionName) > kSectionNameColumn ||
        longerThan(row.SectionDescription, kLongTextColumn) || longerThan(row.ProductDescription, kLongTextColumn) ||
        !fitsIntColumn(row.StockLimit) ||
        !fitsIntColumn(row.PerUserLimit) || !fitsIntColumn(row.SortOrder)) {
      refuseEntry("第 %d 个参与商品格式不正确", n);
    }
    if (price) row.ActivityPrice = price->WithScale(2);
    if (discount) row.DiscountPercent = discount->WithScale(2);
    out.rows.push_back(std::move(row));
  }
  out.replace = true;
  return out;
}

ActivityStatus activityStatus(const Activity& a, db::Time now) {
  if (!a.IsPublished) return {"draft", "未发布"};
  if (a.LimitedTime && a.StartsAt && now < *a.StartsAt) return {"upcoming", "活动预告"};
  if (a.LimitedTime && a.EndsAt && !(now < *a.EndsAt)) return {"ended", "已结束"};
  return {"ongoing", "正在进行"};
}

std::optional<ProductPricing> selectActivityPricing(const std::vector<ProductPricing>& pricings,
                                                    const std::optional<std::string>& billingCycle) {
  if (pricings.empty()) return std::nullopt;
  if (billingCycle) {
    for (const auto& p : pricings) {
      if (p.Cycle == *billingCycle) return p;
    }
  }
  const ProductPricing* best = &pricings.front();
  for (const auto& p : pricings) {
    if (p.SortOrder < best->SortOrder) best = &p;
  }
  return *best;
}

}  // namespace orv::commerce
