/*
 * Turns an order or an instance into a finished customer message and hands it to
 * sendBusinessEmail. Each sender follows the same path: load the recipient, stop when there is
 * none, build plain-text lines and table rows, join them through newBusinessEmailMessage, add its
 * own template data, deliver. The text and the HTML come from separate lists, so a new detail has
 * to be added to both. Nothing is kept between calls, and exceptions pass to the caller, except
 * those of the product lookup, which are swallowed.
 */
#include "domain/commerce/notify/business_emails.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/business_email.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kSubjectPrefix = "【Lumoranet】";

// The customer, the settings and the front-end base without trailing "/"; nullopt when the
// customer has no usable address (nothing is composed then).
struct Recipient {
  UserAccount user;
  businessEmailConfig cfg;
  std::string base;
  // Opens the plain-text body only; it is not among the parts handed to the HTML layout.
  std::string greeting;
};

std::optional<Recipient> loadRecipient(db::Handle db, std::int64_t userID) {
  // A missing user throws here, so nullopt stands for an absent or blank address and not for an
  // unknown id.
  auto [user, cfg] = emailUserAndConfig(db, userID);
  // Past this check Email holds a value, which deliver relies on.
  if (TrimSpace(user.Email.value_or("")).empty()) return std::nullopt;
  // The senders append paths that begin with "/", so all trailing slashes go. A base made only of
  // slashes becomes empty, and the links are then bare paths such as "/console".
  std::string base = cfg.FrontendURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string greeting = displayUsername(user) + "，您好：";
  // user and cfg are moved from here, so the greeting and the base must be built first.
  return Recipient{std::move(user), std::move(cfg), std::move(base), std::move(greeting)};
}

// Dereferences Email without a check, so r must come from loadRecipient. The address is passed on
// as stored, untrimmed.
void deliver(const Recipient& r, const businessEmailMessage& msg, const plugins::Service* pluginService) {
  sendBusinessEmail(r.cfg, pluginService, *r.user.Email, msg);
}

// Cents to yuan with two decimals: 12345 gives "￥123.45" and 5 gives "￥0.05". The buffer holds the
// longest 64-bit amount.
std::string yuanText(std::int64_t cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "￥%.2f", static_cast<double>(cents) / 100);
  return buf;
}

// Formats in the time zone of the server process, not the customer's. When the result does not
// fit, strftime leaves the buffer unspecified, so a new format must stay under 64 bytes; the
// longest one used here gives 19 characters.
std::string localTime(const db::Time& t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
std::string dateTimeText(const db::Time& t) { return localTime(t, "%Y-%m-%d %H:%M:%S"); }
std::string dateText(const db::Time& t) { return localTime(t, "%Y-%m-%d"); }

// The product name, or the fallback ("服务 #7") when the product is blank, gone or unreadable.
std::string serviceName(db::Handle db, const Instance& inst, std::string_view fallbackWord) {
  std::string name;
  try {
    if (auto p = db::FindOne<Product>(db, "WHERE `id` = ? ORDER BY `id`", {inst.ProductID})) name = p->Name;
  } catch (const std::exception&) {
    // The e-mail goes out without the name rather than not at all.
  }
  // Trimming serves the blank test only; the name is returned as stored.
  if (!TrimSpace(name).empty()) return name;
  // The number is the instance's id, although the lookup above went by product id.
  return std::string(fallbackWord) + " #" + std::to_string(inst.ID);
}

// The separator goes between entries, never after the last. Empty entries are kept, which is how
// the senders get blank lines: "a", "", "b" joined with "\n" gives "a\n\nb".
std::string joinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// A JSON number as a whole number (fraction dropped); anything else the fallback.
std::int64_t wholeNumber(const Json& obj, const char* key, std::int64_t fallback) {
  auto it = obj.find(key);
  // A number stored as a string, such as "2", also takes the fallback.
  if (it == obj.end() || !it->is_number()) return fallback;
  return int64FromAny(*it).value_or(fallback);
}

}  // namespace

std::vector<std::string> orderEmailItems(std::string_view itemsSnapshot) {
  std::vector<std::string> out;
  Json list = http::ParseJSONOrDiscarded<Json>(itemsSnapshot);
  if (list.is_array()) {
    for (const Json& e : list) {
      // Entries that are not objects are skipped and do not spoil the rest of the list.
      if (!e.is_object()) continue;
      std::string name = "未知产品";
      // The first key that is present and not null wins, so product_name goes before name. The
      // placeholder name stays only when both are missing or null.
      for (const char* key : {"product_name", "name"}) {
        auto it = e.find(key);
        if (it != e.end() && !it->is_null()) {
          name = std::string(TrimSpace(textForm(*it)));
          break;
        }
      }
      std::int64_t qty = wholeNumber(e, "quantity", 1);
      auto cit = e.find("cycle");
      // Without a cycle the text is empty but both spaces around it stay in the line below.
      std::string cycle(TrimSpace(cit == e.end() ? std::string() : plainText(*cit)));
      std::int64_t unitCents = wholeNumber(e, "unit_price_cents", 0);
      char price[64];
      std::snprintf(price, sizeof price, "%.2f", static_cast<double>(unitCents) / 100);
      // Name "VPS", quantity 2, cycle "monthly" and 1999 cents give "VPS x2 monthly ￥19.99/周期".
      // The price is per unit and is not multiplied by the quantity.
      out.push_back(name + " x" + std::to_string(qty) + " " + cycle + " ￥" + price + "/周期");
    }
  }
  if (out.empty()) out.emplace_back("云服务");
  return out;
}

void SendOrderPlacedEmail(db::Handle db, std::int64_t userID, std::string_view orderNo, std::int64_t paidCents,
                          std::string_view itemsSnapshot, const plugins::Service* pluginService) {
  auto r = loadRecipient(db, userID);
  if (!r) return;
  // One list feeds three places: a line each in the text body, a single table cell joined with
  // "；", and an array in the template data.
  std::vector<std::string> items = orderEmailItems(itemsSnapshot);
  const std::string paid = yuanText(paidCents);
  const std::string cta = r->base + "/console/instances";

  std::vector<std::string> lines = {r->greeting, "", "您的订单已成功提交，我们正在为您开通以下服务：", ""};
  for (const std::string& item : items) lines.push_back("  - " + item);
  lines.insert(lines.end(), {"", "订单号：" + std::string(orderNo), "实付金额：" + paid, "",
                             "开通完成后我们会再次通知您。", cta});

  std::vector<businessEmailRow> rows = {
      {"订单号", std::string(orderNo)}, {"服务内容", joinLines(items, "；")}, {"实付金额", paid}};
  businessEmailMessage msg = newBusinessEmailMessage(
      "commerce.order_placed", std::string(kSubjectPrefix) + "订单已提交，正在为您开通服务", joinLines(lines, "\n"),
      "订单已提交", "您的订单已成功提交，我们正在为您开通相关服务。", rows, "开通完成后我们会再次通知您。", "查看实例",
      cta);
  msg.TemplateData["order_no"] = orderNo;
  // Template data carries the raw cents, so 12345 here stands beside "￥123.45" in the body.
  msg.TemplateData["total_amount"] = paidCents;
  msg.TemplateData["items"] = items;
  deliver(*r, msg, pluginService);
}

void SendInstanceActiveEmail(db::Handle db, const Instance& inst, const plugins::Service* pluginService) {
  auto r = loadRecipient(db, inst.UserID);
  if (!r) return;
  const std::string name = serviceName(db, inst, "服务");
  const std::string cta = r->base + "/console/instances";

  std::vector<businessEmailRow> rows = {{"服务", name}};
  std::vector<std::string> lines = {r->greeting, "", "您购买的“" + name + "”已成功开通，以下是连接信息：", ""};
  // The connection details are optional on the instance. One that is missing is left out of both
  // the table and the text, so no empty label appears.
  if (inst.MainIP) {
    rows.push_back({"主 IP", *inst.MainIP});
    lines.push_back("  主 IP：" + *inst.MainIP);
  }
  if (inst.SSHPort) {
    rows.push_back({"SSH 端口", std::to_string(*inst.SSHPort)});
    lines.push_back("  SSH 端口：" + std::to_string(*inst.SSHPort));
  }
  if (inst.Hostname) {
    rows.push_back({"主机名", *inst.Hostname});
    lines.push_back("  主机名：" + *inst.Hostname);
  }
  if (inst.ExpiresAt) {
    rows.push_back({"到期时间", dateTimeText(*inst.ExpiresAt)});
    // The text gives the day alone, while the table row above carries the full time.
    lines.push_back("  到期时间：" + dateText(*inst.ExpiresAt));
  }
  lines.insert(lines.end(), {"", "登录密码请在控制台实例详情中查看。", cta});

  businessEmailMessage msg = newBusinessEmailMessage(
      "commerce.instance_active", std::string(kSubjectPrefix) + "您的云服务已成功开通", joinLines(lines, "\n"),
      "服务开通成功", "您的云服务已经准备就绪。", rows, "登录密码请在控制台实例详情中查看。", "查看实例", cta);
  msg.TemplateData["instance_id"] = inst.ID;
  deliver(*r, msg, pluginService);
}

// The reason reaches the customer word for word in the text, the table and the template data, so
// callers must pass wording fit for a customer to read.
void SendInstanceFailedEmail(db::Handle db, const Instance& inst, std::string_view reason,
                             const plugins::Service* pluginService) {
  auto r = loadRecipient(db, inst.UserID);
  if (!r) return;
  const std::string name = serviceName(db, inst, "服务");
  const std::string cta = r->base + "/console";

  std::vector<std::string> lines = {r->greeting,
                                    "",
                                    "非常抱歉，您购买的“" + name + "”开通失败。",
                                    "",
                                    "失败原因：" + std::string(reason),
                                    "",
                                    "我们的客服会尽快介入处理。",
                                    cta};
  businessEmailMessage msg = newBusinessEmailMessage(
      "commerce.instance_failed", std::string(kSubjectPrefix) + "服务开通失败", joinLines(lines, "\n"), "服务开通失败",
      "很抱歉，系统未能完成本次服务开通。", {{"服务", name}, {"失败原因", std::string(reason)}},
      "客服人员会根据失败记录继续处理。", "进入控制台", cta);
  msg.TemplateData["instance_id"] = inst.ID;
  msg.TemplateData["reason"] = reason;
  deliver(*r, msg, pluginService);
}

void SendInstanceLifecycleEmail(db::Handle db, const Instance& inst, std::string_view subject,
                                std::string_view content, const plugins::Service* pluginService) {
  auto r = loadRecipient(db, inst.UserID);
  if (!r) return;
  // The fallback word differs from the other instance mails: a nameless instance 7 appears as "实例
  // #7".
  const std::string name = serviceName(db, inst, "实例");
  const std::string cta = r->base + "/console/instances";

  std::vector<businessEmailRow> rows = {{"服务", name}};
  std::vector<std::string> lines = {r->greeting, "", std::string(content), "", "服务：" + name};
  if (inst.MainIP) {
    rows.push_back({"主 IP", *inst.MainIP});
    lines.push_back("主 IP：" + *inst.MainIP);
  }
  if (inst.ExpiresAt) {
    rows.push_back({"到期时间", dateTimeText(*inst.ExpiresAt)});
    lines.push_back("到期时间：" + dateTimeText(*inst.ExpiresAt));
  }
  lines.insert(lines.end(), {"", cta});

  // subject serves twice, with the prefix as the mail subject and without it as the title inside
  // the layout. content likewise becomes both the lead and the main paragraph of the text body.
  businessEmailMessage msg = newBusinessEmailMessage(
      "commerce.instance_lifecycle", std::string(kSubjectPrefix) + std::string(subject), joinLines(lines, "\n"),
      subject, content, rows, "请及时登录控制台检查服务状态。", "查看实例", cta);
  msg.TemplateData["instance_id"] = inst.ID;
  msg.TemplateData["content"] = content;
  deliver(*r, msg, pluginService);
}

}  // namespace orv::commerce
