#include "domain/commerce/admin/maintenance.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/provision/cloud_servers.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/wallet/recharge.h"

namespace orv::commerce {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNodeMessageBytes = 500;

// Appends to a capped summary list; the counters are kept by the caller.
void appendCapped(Json& summary, const char* key, Json entry) {
  if (summary[key].size() < kMaintenanceListLimit) summary[key].push_back(std::move(entry));
}

// Stock fields searched below `value` when it is an object or a list of objects.
std::optional<Json> stockProductWithin(const Json& value) {
  if (value.is_object()) return zjmfStockProduct(value);
  if (value.is_array()) {
    for (const Json& element : value) {
      if (!element.is_object()) continue;
      if (auto found = zjmfStockProduct(element)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- coupon reminders ----

Json ProcessExpiredMemberCoupons(const Service& s, std::int64_t limit) {
  if (limit <= 0) limit = 200;
  ExpiredCouponRefunds tally;
  const auto summary = [&tally] {
    return Json{{"checked", tally.checked},
                {"refunded_count", tally.refunded_count},
                {"refunded_points", tally.refunded_points}};
  };
  try {
    refundExpiredMemberCoupons(s, std::nullopt, static_cast<int>(std::min<std::int64_t>(limit, INT_MAX)), &tally);
  } catch (...) {
    std::throw_with_nested(TaskRunError(ErrorText(std::current_exception()), summary()));
  }
  return summary();
}

Json NotifyExpiringCoupons(const Service& s, std::int64_t windowHours, std::int64_t limit,
                           std::optional<db::Time> nowOpt) {
  s.requireDB();
  if (windowHours <= 0) windowHours = 24;
  if (limit <= 0) limit = 200;
  const db::Time now = nowOpt ? *nowOpt : db::Now();
  const db::Time windowEnd = now + std::chrono::hours(windowHours);

  const db::Rows claims = s.db.Query(
      "SELECT c.`id`, c.`user_id`, p.`code`, p.`expires_at` FROM `coupon_mall_claims` c"
      " INNER JOIN `promo_codes` p ON p.`id` = c.`promo_code_id`"
      " WHERE c.`status` = 'claimed' AND p.`expires_at` IS NOT NULL AND p.`expires_at` > ? AND p.`expires_at` <= ?"
      " ORDER BY p.`expires_at` ASC, c.`id` ASC LIMIT ?",
      {now, windowEnd, limit});

  Json summary{{"checked", static_cast<std::int64_t>(claims.size())}, {"notified", 0}, {"skipped", 0}};
  try {
    s.db.Transaction([&](db::Handle tx) {
      for (const db::Row& claim : claims) {
        const auto claimID = claim.Get<std::int64_t>(0);
        const auto userID = claim.Get<std::int64_t>(1);
        const std::string eventKey =
            "coupon_expire_reminder:" + std::to_string(userID) + ":" + std::to_string(claimID);
        if (tx.QueryRow("SELECT COUNT(*) FROM `notification_events` WHERE `event_key` = ?", {eventKey})
                ->Get<std::int64_t>(0) > 0) {
          addSummaryCount(summary, "skipped");
          continue;
        }
        try {
          tx.Exec(
              "INSERT INTO `notification_events` (`event_key`, `event_type`, `user_id`, `resource_type`,"
              " `resource_id`, `created_at`, `updated_at`) VALUES (?, 'coupon_expire_reminder', ?,"
              " 'coupon_mall_claim', ?, ?, ?)",
              {eventKey, userID, claimID, now, now});
        } catch (const db::Error& e) {
          // A concurrent run reminded this claim first; the server undid this statement alone.
          if (!e.IsDuplicateKey()) throw;
          addSummaryCount(summary, "skipped");
          continue;
        }
        const std::string content = "优惠券 " + claim.Get<std::string>(2) + " 将于 " +
                                    shanghaiMinuteText(claim.Get<db::Time>(3)) + " 过期，请及时使用。";
        tx.Exec(
            "INSERT INTO `notifications` (`user_id`, `category`, `level`, `sender_name`, `sender_type`, `title`,"
            " `content`, `link`, `action_url`, `created_at`, `updated_at`)"
            " VALUES (?, 'promotion', 'warning', 'promotion', 'promotion', '优惠券即将过期', ?, '/promotion',"
            " '/promotion', ?, ?)",
            {userID, content, now, now});
        addSummaryCount(summary, "notified");
      }
    });
  } catch (...) {
    std::throw_with_nested(TaskRunError(ErrorText(std::current_exception()), summary));
  }
  return summary;
}

// ---- recharge expiry ----

Json ProcessRechargeMaintenance(const Service& s, std::optional<db::Time> nowOpt) {
  s.requireDB();
  const db::Time now = nowOpt ? *nowOpt : db::Now();
  const db::Time cutoff = now - std::chrono::minutes(rechargeExpireMinutes(s));
  // The status stays in the WHERE: an order credited by its payment call-back meanwhile is
  // re-read under the row lock and left alone.
  const std::int64_t expired =
      s.db.Exec("UPDATE `recharge_orders` SET `status` = 'expired', `updated_at` = ?"
                " WHERE `status` = 'pending' AND `created_at` <= ?",
                {now, cutoff})
          .affected_rows;
  const std::int64_t pending =
      s.db.QueryRow("SELECT COUNT(*) FROM `recharge_orders` WHERE `status` = 'pending'")->Get<std::int64_t>(0);
  return Json{{"expired", expired},
              {"pending", pending},
              {"cutoff", db::FormatRFC3339(cutoff)},
              {"reconciled", 0},
              {"reconciliation_supported", false}};
}

// ---- node health ----

Json CheckCloudNodeHealth(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit <= 0) limit = 200;
  const auto nodes = db::Find<CloudServer>(s.db, "WHERE `disabled` = 0 ORDER BY `id` ASC LIMIT ?", {limit});
  Json summary{{"checked", 0}, {"healthy", 0}, {"failed", 0}, {"failures", Json::array()}};
  for (const CloudServer& node : nodes) {
    bool healthy = false;
    std::string message;
    try {
      const Json result = AdminTestCloudServer(s, node.ID, Json::object());
      healthy = result.value("ok", false);
      message = firstString(result.contains("message") ? result["message"] : Json());
      if (message.empty()) message = "healthy";
    } catch (...) {
      message = ErrorText(std::current_exception());
    }
    if (healthy) {
      addSummaryCount(summary, "healthy");
    } else {
      addSummaryCount(summary, "failed");
      appendCapped(summary, "failures", Json{{"server_id", node.ID}, {"name", node.Name}, {"error", message}});
    }
    // Only the check's own columns: an administrator's concurrent edit of the node is kept.
    db::UpdateColumns<CloudServer>(s.db, node.ID,
                                   {{"status", db::Value(healthy ? "online" : "offline")},
                                    {"last_check_at", db::Value(db::Now())},
                                    {"last_check_message", db::Value(cutUTF8(TrimSpace(message), kNodeMessageBytes))}});
    addSummaryCount(summary, "checked");
  }
  return summary;
}

// ---- ZJMF stock sync ----

std::optional<Json> zjmfStockProduct(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"data", "products", "product"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    if (auto found = stockProductWithin(*it)) return found;
  }
  if (payload.contains("stock_control") || payload.contains("qty")) return payload;
  return std::nullopt;
}

Json SyncZJMFProductStocks(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit < 1) limit = 500;
  const auto products = db::Find<Product>(
      s.db,
      "WHERE `api_type` = 'zjmf_finance' AND `cloud_server_id` IS NOT NULL AND `api_identifier` IS NOT NULL"
      " ORDER BY `cloud_server_id` ASC, `id` ASC LIMIT ?",
      {limit});
  Json summary{{"checked", 0},     {"updated", 0},   {"unchanged", 0},      {"failed", 0},
               {"skipped", 0},     {"tracked", 0},   {"unlimited", 0},      {"out_of_stock", 0},
               {"hidden", 0},      {"retired", 0},   {"failures", Json::array()}, {"updates", Json::array()}};
  for (const Product& product : products) {
    const std::string pid(TrimSpace(product.APIIdentifier.value_or("")));
    if (pid.empty()) {
      addSummaryCount(summary, "skipped");
      continue;
    }
    std::optional<CloudServer> node;
    try {
      node = db::FindOne<CloudServer>(s.db, "WHERE `id` = ? AND `disabled` = 0", {*product.CloudServerID});
    } catch (const std::exception&) {
      node.reset();
    }
    if (!node || node->ServerType != "zjmf_finance") {
      addSummaryCount(summary, "skipped");
      continue;
    }
    auto fail = [&](std::string error) {
      addSummaryCount(summary, "failed");
      appendCapped(summary, "failures",
                   Json{{"product_id", product.ID}, {"upstream_pid", pid}, {"error", std::move(error)}});
    };
    upstreamCallResult reply;
    try {
      reply = CallZJMFAPI(*node, "/cart/get_product_config", "GET", Json{{"pid", pid}}, 30s);
    } catch (...) {
      fail(ErrorText(std::current_exception()));
      continue;
    }
    if (reply.StatusCode < 200 || reply.StatusCode > 299) {
      fail(upstreamMessage(reply.Body, reply.Text));
      continue;
    }
    const std::optional<Json> config = zjmfStockProduct(reply.Payload);
    if (!config) {
      fail("魔方财务库存响应未包含产品配置");
      continue;
    }

    std::string policy = "unlimited";
    std::int64_t stock = 0;
    if (truthyAny(config->value("stock_control", Json()))) {
      addSummaryCount(summary, "tracked");
      policy = "tracked";
      stock = std::max<std::int64_t>(0, int64FromAny(config->value("qty", Json())).value_or(0));
      if (stock == 0) addSummaryCount(summary, "out_of_stock");
    } else {
      addSummaryCount(summary, "unlimited");
    }
    const bool hidden = truthyAny(config->value("hidden", Json()));
    const bool retired = truthyAny(config->value("retired", Json()));
    if (hidden) addSummaryCount(summary, "hidden");
    if (retired) addSummaryCount(summary, "retired");
    addSummaryCount(summary, "checked");

    if (product.StockPolicy == policy && product.Stock == stock) {
      addSummaryCount(summary, "unchanged");
      continue;
    }
    // Only the stock columns: a concurrent catalogue edit of the product is kept.
    db::UpdateColumns<Product>(s.db, product.ID, {{"stock_policy", db::Value(policy)}, {"stock", db::Value(stock)}});
    addSummaryCount(summary, "updated");
    appendCapped(summary, "updates",
                 Json{{"product_id", product.ID},
                      {"name", product.Name},
                      {"upstream_pid", pid},
                      {"stock_policy", {{"old", product.StockPolicy}, {"new", policy}}},
                      {"stock", {{"old", product.Stock}, {"new", stock}}},
                      {"hidden", hidden},
                      {"retired", retired}});
  }
  return summary;
}

}  // namespace orv::commerce
