// The ZJMF finance provider: buy the host at the panel, pay its invoice from the shop's credit
// there, wait for the host.
//
// Nothing here holds the instance row across a panel call. What the panel answers is committed
// at once (reply blocks, invoice and host ids), so a later run resumes from it. Before each call
// that moves money at the panel (the settle, the credit payment) a sent marker is committed. Only
// an answer that reads as success ends the marker: after any other (lost, cut, a 5xx, a 2xx with
// an error body or no status, a refusal) the panel may have acted, so a later run asks the panel's
// duplicate check and adopts what it names. Nothing bought or paid is proven only by a check made
// the settle time after the request went out: then the purchase fails like a refusal (and is tried
// again after the next check) or the invoice is paid again. A marker is cleared at once only when
// the request never reached the panel. While a marker stands, a refund of the instance waits.


#include <algorithm>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/line_values.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/host_sync.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/unbound_hosts.h"
#include "jobs/provision_worker.h"
#include "jobs/provision_zjmf.h"
#include "net/error.h"

namespace orv::jobs {

using commerce::CloudServer;
using commerce::Instance;
using commerce::Product;
using std::chrono::seconds;

namespace {

constexpr const char* kSettleSent = kZJMFSettleSent;
constexpr const char* kCreditSent = kZJMFCreditSent;

// The request did not reach the panel (decryption or login failed, connection refused, TLS
// failed): whatever it would have done, it did not.
class ZJMFNotDelivered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<net::Error::Kind> nestedNetKind(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const net::Error& n) {
    return n.kind();
  } catch (...) {
  }
  return std::nullopt;
}

// One panel call: decrypt, log in, one request; the reply as it came, whatever it says. Throws
// ZJMFNotDelivered or the client's error (the request may have been acted on).
commerce::upstreamCallResult callZJMF(const CloudServer& server, std::string_view path, std::string_view method,
                                      const Json& payload, std::chrono::milliseconds timeout) {
  const commerce::upstreamHTTPClient client = commerce::newUpstreamHTTPClient(timeout);
  std::string jwt;
  try {
    const std::string password = commerce::upstreamPassword(server, "upstream password decrypt failed: ");
    jwt = commerce::zjmfLogin(client, server, password);
  } catch (const std::exception& e) {
    std::throw_with_nested(ZJMFNotDelivered(e.what()));
  }
  commerce::upstreamCallResult r;
  try {
    r = commerce::zjmfRequest(client, server, jwt, path, method, payload);
  } catch (const net::Error& e) {
    if (e.kind() == net::Error::Kind::Other) std::throw_with_nested(ZJMFNotDelivered(e.what()));
    throw;
  } catch (const commerce::UpstreamError& e) {
    const auto kind = nestedNetKind(e);
    if (kind == net::Error::Kind::Connect || kind == net::Error::Kind::TLS) {
      std::throw_with_nested(ZJMFNotDelivered(e.what()));
    }
    throw;
  }
  return r;
}

// A read of the panel (the product configuration, the duplicate check, the invoice): callZJMF,
// then the reply checks (ZJMFReplyError). Nothing is bought or paid by it.
commerce::upstreamCallResult callZJMFChecked(const CloudServer& server, std::string_view path,
                                             std::string_view method, const Json& payload,
                                             std::chrono::milliseconds timeout,
                                             std::initializer_list<std::int64_t> allowed) {
  const commerce::upstreamCallResult r = callZJMF(server, path, method, payload, timeout);
  ensureZJMFBodyOK(r, allowed);
  return r;
}

// True when the request provably never reached the panel.
bool neverDelivered(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ZJMFNotDelivered&) {
    return true;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void rethrowAs(const std::string& prefix) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + e.what()));
  }
}

bool hasBlock(const Json& payload, const char* key) { return jsonAt(payload, key).is_object(); }

}  // namespace

std::pair<std::string, std::string> ensureZJMFLoginFields(ProvisionDraft& d, const Json& config) {
  Instance& i = d.instance;
  std::string host = trimmedText(i.Hostname.value_or(""));
  // The alias is the customer's display name: it names the host only when it is a host name.
  if (host.empty() && commerce::hostNameText(trimmedText(i.Alias.value_or("")))) host = trimmedText(i.Alias.value_or(""));
  if (host.empty()) host = "server-" + std::to_string(i.ID);
  i.Hostname = host;
  d.Touch("hostname");
  return {host, randomZJMFPassword(config)};
}

Json buildZJMFCartData(ProvisionDraft& d, const Json& snapshot, const Json& config, const Product& product) {
  const Instance& inst = d.instance;
  const ZJMFConfigChoice choice = buildZJMFConfigOptions(config, inst, snapshot);
  const auto [host, password] = ensureZJMFLoginFields(d, config);
  std::string cycle = trimmedText(inst.Cycle);
  if (cycle.empty()) cycle = stringValue(jsonAt(snapshot, "cycle")).value_or("monthly");
  Json cart = Json::object();
  cart["pid"] = trimmedText(product.APIIdentifier.value_or(""));
  cart["billingcycle"] = zjmfBillingCycle(cycle);
  cart["serverid"] = 0;
  cart["configoptions"] = choice.configoptions;
  cart["customfield"] = Json::object();
  cart["currencyid"] = 0;
  cart["qty"] = 1;
  cart["os"] = choice.os;
  cart["host"] = host;
  cart["password"] = password;
  cart["hostid"] = 0;
  return cart;
}

Json zjmfDownstreamPayload(const Instance& inst, const std::string& baseURL) {
  return Json{{"is_api", 1},
              {"downstream_url", baseURL},
              {"downstream_token", inst.DownstreamToken.value_or("")},
              {"downstream_id", inst.ID}};
}

std::pair<Json, bool> ProvisionWorker::pollZJMFHostDetail(const CloudServer& server, std::int64_t hostID,
                                                          std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + pollLimit;
  Json last = Json::object();
  for (;;) {
    try {
      const commerce::upstreamCallResult r = commerce::CallZJMFAPI(
          server, "/host/header", "GET", Json{{"host_id", std::to_string(hostID)}}, seconds(30));
      if (r.StatusCode >= 200 && r.StatusCode <= 299 && zjmfReplyStatus(r.Body) == 200) {
        last = r.Payload;
        if (zjmfHostReady(last) || zjmfHostGone(last)) return {last, zjmfHostReady(last)};
      }
    } catch (const std::exception& e) {
      if (logger_) logger_->Warn("poll zjmf host failed", {{"host_id", hostID}, {"error", e.what()}});
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (stoppedDuring(stop, pollStep)) return {last, false};
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return {last, zjmfHostReady(last)};
}

std::optional<ProvisionFailure> ProvisionWorker::provisionZJMF(ProvisionDraft& d, const Product& product,
                                                               std::stop_token stop) {
  Instance& i = d.instance;
  if (!i.CloudServerID) return ProvisionFailure{"魔方财务开通失败：实例未绑定云节点"};
  const std::string pid = trimmedText(product.APIIdentifier.value_or(""));
  if (pid.empty()) return ProvisionFailure{"魔方财务开通失败：产品未绑定上游产品 ID"};
  const std::optional<CloudServer> server = db::FindByID<CloudServer>(db_, *i.CloudServerID);
  if (!server) return ProvisionFailure{"魔方财务开通失败：云节点不存在"};
  if (server->ServerType != "zjmf_finance") return ProvisionFailure{"魔方财务开通失败：绑定的云节点不是魔方财务"};
  const std::optional<commerce::Order> order = db::FindByID<commerce::Order>(db_, i.OrderID);
  if (!order) throw commerce::RecordNotFoundError();
  const Json snapshot = commerce::snapshotForManagedInstance(order->ItemsSnapshot.bytes(), i);

  // The call-back token is settled before the first panel request: the panel keeps it.
  if (trimmedText(i.DownstreamToken.value_or("")).empty()) {
    const std::string token = commerce::stableDownstreamToken(i);
    if (token.empty()) return ProvisionFailure{"魔方财务开通失败：回调签名密钥未配置"};
    i.DownstreamToken = token;
    d.Touch("downstream_token");
  }

  std::string base = settingStringFromDB(db_, "platform.backend_url");
  if (base.empty()) base = settingStringFromDB(db_, "platform.frontend_url");
  const Json downstream = zjmfDownstreamPayload(i, normalizeZJMFDownstreamBaseURL(base));
  auto withDownstream = [&](Json form) {
    for (const auto& [k, v] : downstream.items()) form[k] = v;
    return form;
  };

  // Resume state.
  const Json stored = upstreamPayloadMap(i);
  std::optional<std::int64_t> invoice = i.UpstreamInvoiceID;
  std::optional<std::int64_t> host = i.UpstreamID;

  // A reply is adopted only when it identifies one host this instance may hold: ids that are no
  // ids, several hosts for one order, or a host another live instance of this panel holds bind
  // nothing. The reply is kept for a person and the instance waits; nothing of the reply is
  // adopted and a sent marker still on record stays, so the next pass asks the panel's check
  // again and never buys or pays blindly.
  auto identify = [&](const Json& body) {
    const ZJMFPurchaseIDs ids = readZJMFPurchaseIDs(body);
    // What the check named before this shop's first purchase existed before it: it stays
    // another's (another shop's on the account, this one's before a restore) whatever names it later.
    const Json payloadNow = upstreamPayloadMap(i);
    const Json& before = jsonAt(payloadNow, "zjmf_check_not_bought");
    const ZJMFPurchaseIDs earlier = before.is_object() ? readZJMFPurchaseIDs(before) : ZJMFPurchaseIDs{};
    const auto namedEarlier = [&]() -> std::optional<std::int64_t> {
      if (ids.invoice && ids.invoice == earlier.invoice) return ids.invoice;
      for (std::int64_t h : ids.hosts) {
        if (std::find(earlier.hosts.begin(), earlier.hosts.end(), h) != earlier.hosts.end()) return h;
      }
      return std::nullopt;
    };
    std::string problem;
    if (ids.unreadable) {
      problem = "魔方财务返回的账单或主机 ID 无法识别";
    } else if (ids.hosts.size() > 1) {
      problem = "魔方财务为本实例的订单返回了多个主机 ID";
      for (std::size_t n = 0; n < ids.hosts.size(); ++n) problem += (n == 0 ? " " : ",") + std::to_string(ids.hosts[n]);
    } else if (const std::optional<std::int64_t> old = namedEarlier()) {
      problem = "魔方财务为本实例返回的 ID " + std::to_string(*old) + " 在本店下单之前已存在";
    } else if (!ids.hosts.empty()) {
      if (const std::optional<std::int64_t> holder =
              commerce::liveUpstreamHolder(db_, i.ID, *i.CloudServerID, ids.hosts.front())) {
        problem = "魔方财务为本实例返回的主机 ID " + std::to_string(ids.hosts.front()) + " 已绑定在实例 " +
                  std::to_string(*holder) + " 上";
      }
    }
    if (problem.empty()) return ids;
    d.SetPayload(std::string(commerce::kZJMFReplyUnbound), sanitizeZJMFReply(body));
    i.ProvisionLog = problem + "，未绑定，等待人工核对";
    throw ProvisionPending();
  };
  // Ids named by a reply replace the known ones.
  auto adoptIDs = [&](const ZJMFPurchaseIDs& ids, bool withInvoice) {
    if (ids.invoice && withInvoice) {
      invoice = ids.invoice;
      i.UpstreamInvoiceID = ids.invoice;
      d.Touch("upstream_invoice_id");
    }
    if (!ids.hosts.empty()) {
      host = ids.hosts.front();
      i.UpstreamID = host;
      d.Touch("upstream_id");
    }
  };
  // A host only the panel's check names may have been made for another purchase under the same
  // call-back id: it is adopted only when the panel's reading of it shows what this purchase sent
  // (host name, product, a creation after the first settle went out, as far as the panel shows
  // them). Otherwise nothing of it reaches the instance: the reply is kept for a person and the
  // instance waits, its sent marker (if any) still on record.
  auto requireHostOfThisPurchase = [&](std::int64_t hostID, const Json& body) {
    const Json payloadNow = upstreamPayloadMap(i);
    ZJMFPurchaseSent sent{trimmedText(commerce::plainText(jsonAt(jsonAt(payloadNow, "zjmf_cart"), "host"))), pid,
                          std::nullopt};
    if (sent.host.empty()) sent.host = trimmedText(i.Hostname.value_or(""));
    auto noteSent = [&](const Json& marker) {
      const std::optional<db::Time> at = timeValue(jsonAt(marker, "sent_at"));
      if (at && (!sent.firstSentAt || *at < *sent.firstSentAt)) sent.firstSentAt = at;
    };
    noteSent(jsonAt(payloadNow, kSettleSent));
    for (const Json& marker : jsonAt(payloadNow, kZJMFSettlesNotFound).is_array() ? jsonAt(payloadNow, kZJMFSettlesNotFound)
                                                                                  : Json::array()) {
      noteSent(marker);
    }
    Instance probe = i;
    probe.UpstreamID = hostID;
    const std::string named = "魔方财务重复订单检查返回的主机 " + std::to_string(hostID);
    std::string problem;
    try {
      const commerce::upstreamCallResult r =
          commerce::callZJMFPath(*server, probe, "/clouds/" + std::to_string(hostID), "GET", Json::object());
      if (!net::is2xx(r.StatusCode) || !commerce::zjmfSuccess(r.Body)) {
        problem = "无法读取该主机（HTTP " + std::to_string(r.StatusCode) + "：" +
                  commerce::upstreamMessage(r.Body, r.Text) + "）";
      } else {
        problem = zjmfHostMismatch(r.Payload, sent);
      }
    } catch (...) {
      i.ProvisionLog = named + "，读取该主机失败：" + commerce::ErrorText(std::current_exception()) + "（等待重新核对）";
      throw ProvisionPending();
    }
    if (problem.empty()) return;
    d.SetPayload(std::string(commerce::kZJMFReplyUnbound), sanitizeZJMFReply(body));
    i.ProvisionLog = named + "与本次下单不符（" + problem + "），未绑定，等待人工核对";
    throw ProvisionPending();
  };
  // One request that moves money at the panel, behind its sent marker. Only an answer that reads
  // as success (a 2xx whose status is one of `success`: 200 or 1001 for a purchase, 1001 (paid) for
  // a payment) is taken: it is kept as `block`, its ids adopted and the marker goes. Any other answer, a lost or cut one, a 5xx, a 2xx with an error body or
  // with no status, even a refusal, may come from a panel that acted all the same: the marker
  // stays with the answer written into it, and the panel's duplicate check decides on a later pass
  // (what it names is adopted; nothing named once the settle time has passed proves nothing was
  // bought or paid). Only a request that never reached the panel clears the marker at once.
  auto sendMarked = [&](const char* marker, Json markerValue, std::string_view path, Json form, const char* block,
                        const std::string& failure, bool withInvoice, std::initializer_list<std::int64_t> success) {
    markSent(d, marker, markerValue);
    const auto awaitCheck = [&](const std::string& answer) {
      markerValue["answer"] = fitColumnText(answer, kProvisionLogChars);
      d.SetPayload(marker, markerValue);
      i.ProvisionLog = failure + answer + "（提交结果未知，等待上游重复订单检查确认）";
      throw ProvisionPending();
    };
    commerce::upstreamCallResult r;
    try {
      r = callZJMF(*server, path, "POST", withDownstream(std::move(form)), panelPurchaseLimit);
    } catch (...) {
      if (neverDelivered(std::current_exception())) {
        d.ErasePayload(marker);
        recordFacts(d);
        rethrowAs(failure);
      }
      awaitCheck(commerce::ErrorText(std::current_exception()));
    }
    try {
      ensureZJMFBodyOK(r, success);
    } catch (const ZJMFReplyError& e) {
      awaitCheck(e.what());
    }
    d.SetPayload(block, sanitizeZJMFReply(r.Body));
    const ZJMFPurchaseIDs ids = identify(r.Body);
    d.ErasePayload(marker);
    adoptIDs(ids, withInvoice);
    return r.Body;
  };

  // Paid by what an earlier run recorded.
  const Json& checkBlock = jsonAt(stored, "zjmf_downstream_check");
  auto paidForm = [](const Json& body) {
    const ZJMFPurchaseIDs ids = readZJMFPurchaseIDs(body);
    return zjmfReplyStatus(body) == 400 && !ids.unreadable && !ids.hosts.empty() && !ids.invoice;
  };
  bool paid = zjmfReplyStatus(jsonAt(stored, "zjmf_credit")) == 1001 ||
              zjmfReplyStatus(jsonAt(stored, "zjmf_settle")) == 1001 || (checkBlock.is_object() && paidForm(checkBlock));
  const bool settleOutstanding = hasBlock(stored, kSettleSent);
  const bool creditOutstanding = hasBlock(stored, kCreditSent);
  // The panel answered a settle as a success: it bought, even when it named nothing.
  const bool settleAnswered = hasBlock(stored, "zjmf_settle");
  // A purchase of this instance went out at some time: whatever the check names is this
  // instance's (one an earlier check showed not bought may still have been made late).
  const bool bought = settleOutstanding || settleAnswered || stored.contains(kZJMFSettlesNotFound) || invoice || host;
  // Negative evidence (nothing bought, an invoice still unpaid) counts only once the panel has had
  // the settle time since the request went out to act on it.
  const std::chrono::seconds settleTime = commerce::createSettlePeriod(service(db_));

  // Duplicate check: before the first settle, and whenever a sent purchase or payment has no
  // answer on record.
  if ((!invoice && !host) || settleOutstanding || creditOutstanding) {
    const bool outstanding = settleOutstanding || creditOutstanding;
    Json body;
    try {
      body = callZJMFChecked(*server, "/cart/clear", "POST", withDownstream(Json::object()), seconds(30), {200, 400})
                 .Body;
    } catch (...) {
      if (!bought) rethrowAs("魔方财务检查重复订单失败：");
      // Failing here could end in a refund of a purchase the panel may hold: wait for a check.
      i.ProvisionLog = "魔方财务检查重复订单失败：" + commerce::ErrorText(std::current_exception()) +
                       "（上次提交结果未知，等待重新检查）";
      throw ProvisionPending();
    }
    const std::int64_t status = zjmfReplyStatus(body);
    // Before the first purchase nothing the panel names can be this instance's: another shop's
    // on the same account, or this one's before a restore that issued the ids again. It binds
    // nothing and pays nothing; it is kept for staff and the purchase goes ahead.
    const ZJMFPurchaseIDs named = readZJMFPurchaseIDs(body);
    if (!bought && (named.invoice || !named.hosts.empty() || named.unreadable)) {
      d.SetPayload("zjmf_check_not_bought", sanitizeZJMFReply(body));
      if (logger_) logger_->Warn("zjmf check named a purchase this shop never sent; not bound", {{"instance_id", i.ID}});
    }
    const ZJMFPurchaseIDs found = bought ? identify(body) : ZJMFPurchaseIDs{};
    const std::optional<std::int64_t> foundInvoice = found.invoice;
    const std::vector<std::int64_t>& foundHosts = found.hosts;
    const std::string manual = std::string("魔方财务订单待人工核对：") +
                               (outstanding ? "上次提交结果未知" : "上游已受理订单但未返回账单或主机 ID") +
                               "，重复订单检查未找到对应订单";
    if (status == 400 && named.hosts.empty() && !named.unreadable) {
      const std::string msg = firstNonEmptyString({jsonAt(body, "msg")});
      if (bought) {
        i.ProvisionLog = manual + "（" + (msg.empty() ? "400" : msg) + "）";
        throw ProvisionPending();
      }
      throw std::runtime_error("魔方财务检查重复订单失败：" + (msg.empty() ? std::string("400") : msg));
    }
    const bool checkPaid = bought && paidForm(body);
    if (creditOutstanding && !checkPaid) {
      // The payment may have gone through; pay again only for the invoice the check still names
      // unpaid once the settle time since the payment went out has passed.
      const Json& marker = jsonAt(stored, kCreditSent);
      if (!foundInvoice || foundInvoice != int64Value(jsonAt(marker, "invoice_id"))) {
        i.ProvisionLog = manual + " invoice_id=" + commerce::plainText(jsonAt(marker, "invoice_id"));
        throw ProvisionPending();
      }
      if (!commerce::createSettled(marker, decidingNow(), settleTime)) {
        i.ProvisionLog = "魔方财务付款结果待确认：上游账单 " + std::to_string(*foundInvoice) +
                         " 暂显示未支付，付款发出未满确认期，稍后再检查";
        throw ProvisionPending();
      }
    }
    if (foundInvoice || !foundHosts.empty()) {
      if (!foundHosts.empty() && foundHosts.front() != host) requireHostOfThisPurchase(foundHosts.front(), body);
      d.SetPayload("zjmf_downstream_check", sanitizeZJMFReply(body));
      adoptIDs(found, true);
      paid = paid || checkPaid;
      d.ErasePayload(kSettleSent);
      d.ErasePayload(kCreditSent);
      recordFacts(d);
    } else if (settleOutstanding && !creditOutstanding && !settleAnswered) {
      const Json& marker = jsonAt(stored, kSettleSent);
      if (!commerce::createSettled(marker, decidingNow(), settleTime)) {
        i.ProvisionLog = "魔方财务订单待确认：上次提交结果未知，重复订单检查暂未找到对应订单，提交未满确认期，稍后再检查";
        throw ProvisionPending();
      }
      // Nothing bought: the marker is kept among the settles the check did not find (a late
      // purchase a later check names is still this instance's) and the pass fails as a refusal
      // would. The next pass checks again before it buys.
      Json notFound = jsonAt(stored, kZJMFSettlesNotFound).is_array() ? jsonAt(stored, kZJMFSettlesNotFound)
                                                                      : Json::array();
      Json entry = marker;
      entry.erase("password_cipher");
      entry["checked_at"] = rfc3339UTC(clock());
      notFound.push_back(std::move(entry));
      d.SetPayload(kZJMFSettlesNotFound, std::move(notFound));
      d.ErasePayload(kSettleSent);
      recordFacts(d);
      const std::string answer = commerce::plainText(jsonAt(marker, "answer"));
      throw std::runtime_error("魔方财务创建订单失败：" + (answer.empty() ? std::string("提交后未收到答复") : answer) +
                               "（确认期满后重复订单检查未找到订单，视为未创建）");
    } else if (outstanding || settleAnswered) {
      i.ProvisionLog = manual;
      throw ProvisionPending();
    }
  }

  // Settle: buys the host. Sent again only after a check showed that the last one bought nothing.
  // Only a run that may settle needs the product configuration: a resumed purchase never asks for
  // it again.
  if (!invoice && !host && !settleOutstanding && !settleAnswered) {
    Json config;
    try {
      config = callZJMFChecked(*server, "/cart/get_product_config", "GET", Json{{"pid", pid}}, seconds(30), {200})
                   .Payload;
    } catch (...) {
      rethrowAs("魔方财务获取产品配置失败：");
    }
    const Json cart = buildZJMFCartData(d, snapshot, config, product);
    const std::string password = cart["password"].get<std::string>();
    d.SetPayload("zjmf_cart", Json{{"pid", cart["pid"]},
                                   {"billingcycle", cart["billingcycle"]},
                                   {"configoptions", cart["configoptions"]},
                                   {"os", cart["os"]},
                                   {"host", cart["host"]},
                                   {"password_provided", !password.empty()}});
    try {
      i.RootPassword = commerce::EncryptStoredSecret(password);
      d.Touch("root_password");
    } catch (const std::exception&) {
      // root_password keeps its value; the panel still gets the password.
    }
    const Json body = sendMarked(kSettleSent,
                                 Json{{"sent_at", rfc3339UTC(decidingNow())}, {"password_cipher", i.RootPassword.value_or("")}},
                                 "/cart/settle", Json{{"payment", ""}, {"checkout", 1}, {"cart_data", cart}},
                                 "zjmf_settle", "魔方财务创建订单失败：", true, {200, 1001});
    recordFacts(d);
    paid = zjmfReplyStatus(body) == 1001;
  }

  // Payment from the shop's credit at the panel.
  if (invoice && !paid) {
    const std::string invoiceText = std::to_string(*invoice);
    Json bill;
    try {
      bill = callZJMFChecked(*server, "/invoice_page", "POST", Json{{"invoiceid", invoiceText}}, seconds(30), {200})
                 .Body;
    } catch (...) {
      rethrowAs("魔方财务账单校验失败：");
    }
    validateZJMFInvoiceAmount(bill, i.UnitPrice);
    d.SetPayload("zjmf_invoice", sanitizeZJMFReply(bill));
    const Json body = sendMarked(kCreditSent, Json{{"invoice_id", *invoice}, {"sent_at", rfc3339UTC(decidingNow())}},
                                 "/apply_credit",
                                 Json{{"invoiceid", invoiceText}, {"use_credit", 1}, {"enough", 1}, {"is_api", 1}},
                                 "zjmf_credit", "魔方财务余额支付失败：", false, {1001});
    recordFacts(d);
    paid = zjmfReplyStatus(body) == 1001;
  }

  if (!paid && !invoice && !host) {
    // The panel took the purchase and named neither its invoice nor its host: a person finds it.
    i.ProvisionLog = "魔方财务订单待人工核对：上游已受理订单但未返回账单或主机 ID";
    throw ProvisionPending();
  }
  if (!paid) throw std::runtime_error("魔方财务订单已创建，但上游账单未完成支付");

  // Paid, and no reply named the host: the panel's duplicate check names the host of this
  // instance's paid order, and that is the one adopted.
  if (!host) {
    Json body;
    try {
      body = callZJMFChecked(*server, "/cart/clear", "POST", withDownstream(Json::object()), seconds(30), {200, 400})
                 .Body;
    } catch (...) {
      i.ProvisionLog = "魔方财务已付款，查询主机失败：" + commerce::ErrorText(std::current_exception()) +
                       "（等待重新查询）";
      throw ProvisionPending();
    }
    const ZJMFPurchaseIDs found = identify(body);
    if (!found.hosts.empty()) {
      requireHostOfThisPurchase(found.hosts.front(), body);
      d.SetPayload("zjmf_downstream_check", sanitizeZJMFReply(body));
      adoptIDs(found, false);
      recordFacts(d);
    }
  }

  const std::optional<std::int64_t> hostID = host;
  if (!hostID) throw std::runtime_error("魔方财务支付成功，但未返回上游产品 ID");
  i.UpstreamID = hostID;
  d.Touch("upstream_id");

  // A settle the check once showed had bought nothing may have bought all the same, also once a
  // later settle named this host: while the instance provisions, each pass asks the check again,
  // and a host it names other than this one (neither named before the first purchase nor held by
  // another live instance) goes to a person, as does one the panel pushes (host_sync.h). A check
  // that cannot be read now is asked again on the next pass.
  if (commerce::earlierSettlesNotFound(upstreamPayloadMap(i))) {
    try {
      const Json body =
          callZJMFChecked(*server, "/cart/clear", "POST", withDownstream(Json::object()), seconds(30), {200, 400}).Body;
      const ZJMFPurchaseIDs named = readZJMFPurchaseIDs(body);
      const Json& before = jsonAt(upstreamPayloadMap(i), "zjmf_check_not_bought");
      const ZJMFPurchaseIDs earlier = before.is_object() ? readZJMFPurchaseIDs(before) : ZJMFPurchaseIDs{};
      for (const std::int64_t other : named.unreadable ? std::vector<std::int64_t>{} : named.hosts) {
        if (other == *hostID || std::find(earlier.hosts.begin(), earlier.hosts.end(), other) != earlier.hosts.end() ||
            commerce::liveUpstreamHolder(db_, i.ID, *i.CloudServerID, other)) {
          continue;
        }
        db_.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
          tx.QueryRow("SELECT `id` FROM `instances` WHERE `id` = ? FOR UPDATE", {i.ID});
          commerce::handOverUnboundZJMFHost(service(tx), i, other, "魔方财务重复订单检查");
        });
      }
    } catch (const db::Error&) {
      throw;
    } catch (const std::exception& e) {
      if (logger_) logger_->Warn("zjmf check for an earlier purchase failed", {{"instance_id", i.ID}, {"error", e.what()}});
    }
  }

  auto [detail, ready] = pollZJMFHostDetail(*server, *hostID, stop);
  if (detail.is_object() && !detail.empty()) {
    applyZJMFHostDetail(d, detail);
    d.SetPayload("zjmf_host", sanitizeZJMFHostPayload(detail));
  }
  // A host the panel gave up (polled, or pushed through the call-back) will never come up.
  const Json& pushed = jsonAt(stored, "zjmf_downstream_host_sync");
  const Json* sources[] = {&detail, &pushed};
  for (const Json* source : sources) {
    if (!ready && zjmfHostGone(*source)) {
      return ProvisionFailure{"魔方财务主机开通失败：上游状态 " + zjmfHostStatusWord(*source) +
                                  " zjmf_host_id=" + std::to_string(*hostID),
                              false, true};
    }
  }
  if (!ready) {
    i.ProvisionLog = "魔方财务主机仍在开通中 zjmf_host_id=" + std::to_string(*hostID);
    throw ProvisionPending();
  }
  if (!i.ExpiresAt) {
    i.ExpiresAt = commerce::expiryAfterCycles(clock(), i.Cycle, 1);
    d.Touch("expires_at");
  }
  i.ProvisionLog = "开通成功 zjmf_host_id=" + std::to_string(*hostID);
  return std::nullopt;
}

}  // namespace orv::jobs
