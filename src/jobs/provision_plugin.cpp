// Plugin and generic-blank providers of the provision worker.

#include <cstdlib>
#include <tuple>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/secrets.h"
#include "jobs/provision_worker.h"
#include "plugins/call_failure.h"
#include "plugins/service.h"

namespace orv::jobs {

using commerce::Instance;
using commerce::Product;

namespace {
constexpr std::string_view kPluginManualCheck = "（插件可能已开通资源，等待人工核对）";
// The plugin's create answer as it came, sealed with the stored-secret cipher (it may carry the
// root password), kept in the payload before anything of it is applied.
constexpr const char* kPluginProvisionAnswer = "plugin_provision_answer";
// A create answer that said neither yes nor no, sealed as it came, kept for a person.
constexpr const char* kPluginUnclearAnswer = "plugin_provision_unclear_answer";
// The widest stored password the root_password column holds.
constexpr std::size_t kRootPasswordCipherBytes = 512;

// Whether the whole text reads as a number (sign, digits, fraction, exponent).
bool numberText(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end != text.c_str() && end == text.c_str() + text.size();
}
}  // namespace

void applyGenericBlankProvision(ProvisionDraft& d, const Product& product, db::Time now) {
  Instance& i = d.instance;
  const std::string alias = trimmedText(i.Alias.value_or(""));
  i.Hostname = alias.empty() ? "service-" + std::to_string(i.ID) : alias;
  i.ExpiresAt = commerce::expiryAfterCycles(now, i.Cycle, 1);
  i.ProvisionLog = "通用空白产品已完成插件开通";
  for (const char* c : {"hostname", "expires_at", "provision_log"}) d.Touch(c);
  d.SetPayload("provision_plugin",
               Json{{"plugin_id", "generic_blank"},
                    {"links", Json::array({Json{{"label", "实例详情"},
                                                {"url", "/control/server/" + std::to_string(i.ID)}}})},
                    {"payload", Json{{"plugin", "generic_blank"}, {"product_id", product.ID}, {"cycle", i.Cycle}}}});
}

void applyPluginProvisionResult(ProvisionDraft& d, std::string_view pluginID, const Json& resultIn, db::Time now) {
  Instance& i = d.instance;
  const Json result = resultIn.is_object() ? resultIn : Json::object();
  // A number names its object by a whole id or the answer is unreadable (15.7, "15.7", -3 or 1e30
  // is never taken for another object's id): nothing of it is applied. Null, 0, "0", "" and a
  // text that is no number ("x") name none.
  auto columnOf = [&i](std::string_view name) {
    return name == "upstream_id" ? &i.UpstreamID : name == "upstream_task_id" ? &i.UpstreamTaskID : &i.UpstreamInvoiceID;
  };
  std::vector<std::pair<const char*, std::int64_t>> ids;
  for (const auto& [key, name] : {std::pair<const char*, const char*>{"upstream_id", "upstream_id"},
                                  {"task_id", "upstream_task_id"},
                                  {"invoice_id", "upstream_invoice_id"}}) {
    const Json& v = jsonAt(result, key);
    const std::string text = v.is_null() ? "" : trimmedText(commerce::plainText(v));
    if (text.empty() || text == "0" || (v.is_string() && !numberText(text))) continue;
    const std::optional<std::int64_t> id = commerce::remoteObjectID(v);
    if (!id) throw std::runtime_error(std::string(key) + " 不是有效的 ID：" + text);
    ids.emplace_back(name, *id);
  }
  if (auto host = stringValue(jsonAt(result, "hostname"))) {
    i.Hostname = *host;
    d.Touch("hostname");
  }
  if (auto ip = stringValue(jsonAt(result, "main_ip"))) {
    i.MainIP = *ip;
    d.Touch("main_ip");
  }
  if (auto pass = stringValue(commerce::firstNonNil({jsonAt(result, "root_password"), jsonAt(result, "password")}))) {
    // A password whose cipher the column cannot hold is not cut (it would not decrypt): it stays
    // in the sealed answer for a person, and the rest is applied.
    if (std::string cipher = commerce::EncryptStoredSecret(*pass); cipher.size() <= kRootPasswordCipherBytes) {
      i.RootPassword = std::move(cipher);
      d.Touch("root_password");
    }
  }
  for (const auto& [name, id] : ids) {
    *columnOf(name) = id;
    d.Touch(name);
  }
  // The term is the one the customer paid for: a date the plugin gives is kept in its block for
  // staff to see, never taken as the expiry.
  if (!i.ExpiresAt) {
    i.ExpiresAt = commerce::expiryAfterCycles(now, i.Cycle, 1);
    d.Touch("expires_at");
  }
  const std::optional<std::string> message = stringValue(jsonAt(result, "message"));
  i.ProvisionLog = message ? *message : "插件 " + std::string(pluginID) + " 开通成功";
  d.Touch("provision_log");
  const Json& payload = jsonAt(result, "payload");
  d.SetPayload("provision_plugin", Json{{"plugin_id", std::string(pluginID)},
                                        {"upstream_id", jsonAt(result, "upstream_id")},
                                        {"task_id", jsonAt(result, "task_id")},
                                        {"invoice_id", jsonAt(result, "invoice_id")},
                                        {"expires_at", jsonAt(result, "expires_at")},
                                        {"links", commerce::stripSecrets(jsonAt(result, "links"))},
                                        {"payload", payload.is_object() ? commerce::stripSecrets(payload) : Json()},
                                        {"bridge", "orv-plugin-process"},
                                        {"completed_at", rfc3339UTC(now)}});
}

// A remote id the plugin names for this instance's create that another live instance on the same
// plugin and provision interface holds cannot be this instance's server: it is not bound (the
// other customer's actions and this one's would reach one server). Nothing of the answer is
// applied; it is kept for a person, its sent marker stays (the plugin is never asked to provision
// the instance again) and the instance waits, its money untouched.
void ProvisionWorker::requirePluginServerNotHeldElsewhere(ProvisionDraft& d, const Product& product,
                                                          std::string_view pluginID, const Json& result) {
  Instance& i = d.instance;
  if (!result.is_object()) return;
  const Json& named = jsonAt(result, "upstream_id");
  const std::optional<std::int64_t> upstreamID = named.is_null() ? std::nullopt : commerce::remoteObjectID(named);
  if (!upstreamID || *upstreamID <= 0) return;  // an unreadable id is refused where it is applied
  const commerce::ProvisionRoad road{"plugin", std::string(pluginID), product.ProvisionInterfaceID, std::nullopt};
  const std::optional<std::int64_t> holder = commerce::livePluginHolder(db_, i.ID, road, *upstreamID);
  if (!holder) return;
  // Kept for a person: the remote id it names is another live instance's.
  d.SetPayload(std::string(commerce::kCreateResultHeldElsewhere), commerce::stripSecrets(result));
  i.ProvisionLog = "插件为本实例返回的上游 ID " + std::to_string(*upstreamID) + " 已绑定在实例 " +
                   std::to_string(*holder) + " 上，未绑定，等待人工核对";
  throw ProvisionPending();
}

std::optional<ProvisionFailure> ProvisionWorker::provisionPlugin(ProvisionDraft& d, const Product& product,
                                                                 bool fallback) {
  Instance& i = d.instance;
  // An answer stored by an earlier pass is final: finish from it, never ask the plugin again.
  const Json stored = jsonAt(upstreamPayloadMap(i), "provision_plugin");
  if (stored.is_object() && stored.contains("completed_at")) return std::nullopt;
  // An answer naming another live instance's server waits for a person; the plugin is not asked
  // again, and the log written with it says why.
  if (upstreamPayloadMap(i).contains(std::string(commerce::kCreateResultHeldElsewhere))) throw ProvisionPending();
  // An answer kept by an earlier pass that could not apply or record it: applied now.
  if (const Json kept = jsonAt(upstreamPayloadMap(i), kPluginProvisionAnswer); kept.is_object()) {
    const std::optional<Json> result = commerce::unsealJsonValue(commerce::plainText(jsonAt(kept, "sealed")));
    if (!result) {
      i.ProvisionLog = "插件开通结果无法解密" + std::string(kPluginManualCheck);
      throw ProvisionPending();
    }
    return finishFromPluginAnswer(d, product, trimmedText(commerce::plainText(jsonAt(kept, "plugin_id"))), *result);
  }
  // A provision call went out and its answer is not on record (a time-out, a crash of the plugin
  // or of this process): the plugin may hold a resource, so it is never asked to provision again.
  if (upstreamPayloadMap(i).contains(kPluginProvisionSent)) {
    i.ProvisionLog = "插件开通待人工核对：上次开通请求结果未知" + std::string(kPluginManualCheck);
    throw ProvisionPending();
  }

  const std::string apiType = trimmedText(product.APIType);
  const std::string identifier = trimmedText(product.APIIdentifier.value_or(""));
  std::string pluginID;
  if (!fallback) {
    if (!plugins_) return ProvisionFailure{"Orvane provision plugin runtime is not enabled", true};
    pluginID = identifier;
  } else {
    const std::string quoted = Json(apiType).dump();
    if (!plugins_) {
      return ProvisionFailure{"unsupported api_type " + quoted + " and Orvane provision plugin runtime is not enabled",
                              false};
    }
    std::string byType = apiType;
    if (byType.starts_with("plugin:")) byType = trimmedText(byType.substr(7));
    for (const std::string& candidate : {identifier, byType}) {
      if (candidate.empty() || !pluginID.empty()) continue;
      try {
        if (plugins_->Manifest(candidate).HasCapability("provision")) pluginID = candidate;
      } catch (const std::exception&) {
        // Not installed: the next candidate.
      }
    }
    if (pluginID.empty()) {
      return ProvisionFailure{
          "unsupported api_type " + quoted + ": no enabled Orvane provision plugin matched api_identifier/api_type",
          false};
    }
  }

  // A refund may have landed since the claim: a refunded instance starts nothing at the plugin.
  if (auto row = db_.QueryRow("SELECT status FROM instances WHERE id = ?", {i.ID});
      !row || row->Get<std::string>(0) != "provisioning") {
    throw ProvisionAbandoned();
  }

  plugins::ProvisionRequest request;
  std::vector<std::string> secrets;  // gathered before the call: clearing its answer reads nothing
  try {
    if (!db::FindByID<commerce::Order>(db_, i.OrderID) || !db::FindByID<commerce::UserAccount>(db_, i.UserID)) {
      throw commerce::RecordNotFoundError();
    }
    Json bridge = commerce::provisionManageRequest(db_, i, product, pluginID, "", Json::object());
    bridge.erase("action");
    bridge.erase("payload");
    request = commerce::provisionManageRequestFromContext(pluginID, "", Json(), bridge);
    request.ActionPayload = Json();
    commerce::ProvisionCallConfig config =
        commerce::provisionCallPluginConfig(*plugins_, db_, product, pluginID, request.InterfaceConfig);
    request.Config = std::move(config.config);
    secrets = std::move(config.secrets);
  } catch (const std::exception& e) {
    return ProvisionFailure{e.what(), !fallback};  // nothing was sent
  }
  markSent(d, kPluginProvisionSent, Json{{"sent_at", rfc3339UTC(decidingNow())}, {"plugin_id", pluginID}});
  plugins::ProvisionResponse answer;
  try {
    answer = plugins_->Provision(pluginID, request);
  } catch (const std::exception& e) {
    plugins::LogCallFailure(logger_.get(), "provision plugin call failed", pluginID, "provision.create", e,
                            plugins::FailureScrubber(request.Config).Config(request.InterfaceConfig));
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) {
      // No process slot came free: nothing was started, the next pass tries again.
      d.ErasePayload(kPluginProvisionSent);
      return ProvisionFailure{"插件繁忙，稍后重试", true};
    }
    // The plugin may have acted before it broke off: the marker stays, a person checks. What it
    // said is in the log, scrubbed; the instance keeps a fixed text.
    i.ProvisionLog = "插件开通结果未知" + std::string(kPluginManualCheck);
    throw ProvisionPending();
  }
  // What the plugin wrote is kept and shown only once cleared of what the shop holds for it.
  commerce::scrubProvisionAnswer(answer, secrets, request);
  if (!answer.OKStated) return heldUnclearPluginAnswer(d, product, pluginID, answer);
  if (!answer.OK) {
    // The plugin refused: nothing was provisioned, its retryable flag decides.
    d.ErasePayload(kPluginProvisionSent);
    return ProvisionFailure{answer.Message, answer.Retryable, true};
  }
  // The answer is kept whole with whatever is recorded of it: an answer the instance cannot take
  // is recorded for the next pass (or a person) with the remote id and the password in it.
  d.SetPayload(kPluginProvisionAnswer, Json{{"plugin_id", pluginID},
                                            {"sealed", commerce::sealJsonValue(answer.Result)},
                                            {"received_at", rfc3339UTC(clock())}});
  return finishFromPluginAnswer(d, product, pluginID, answer.Result);
}

// An answer that says neither yes nor no (a null result, a null document, a result without ok) may
// come from a plugin that created the server: it is no refusal. It is kept sealed for a person,
// the sent marker stays (the plugin is never asked to provision the instance again) and the
// instance waits, its money untouched. A remote id it names that no other live instance holds is
// bound, so that a release queued with a refund reaches that server.
std::optional<ProvisionFailure> ProvisionWorker::heldUnclearPluginAnswer(ProvisionDraft& d, const Product& product,
                                                                         const std::string& pluginID,
                                                                         const plugins::ProvisionResponse& answer) {
  Instance& i = d.instance;
  d.SetPayload(kPluginUnclearAnswer, Json{{"plugin_id", pluginID},
                                          {"sealed", commerce::sealJsonValue(answer.Unclear)},
                                          {"received_at", rfc3339UTC(clock())}});
  i.ProvisionLog = "插件开通答复未说明成功或失败" + std::string(kPluginManualCheck);
  // The remote id is read where the answer names it: in its result, or at its top level.
  const Json& nested = jsonAt(answer.Result, "upstream_id");
  const Json& named = nested.is_null() ? jsonAt(answer.Unclear, "upstream_id") : nested;
  const std::optional<std::int64_t> upstreamID = named.is_null() ? std::nullopt : commerce::remoteObjectID(named);
  if (upstreamID && !i.UpstreamID) {
    const commerce::ProvisionRoad road{"plugin", pluginID, product.ProvisionInterfaceID, std::nullopt};
    if (!commerce::livePluginHolder(db_, i.ID, road, *upstreamID)) {
      i.UpstreamID = *upstreamID;
      d.Touch("upstream_id");
    }
  }
  throw ProvisionPending();
}

std::optional<ProvisionFailure> ProvisionWorker::finishFromPluginAnswer(ProvisionDraft& d, const Product& product,
                                                                        const std::string& pluginID, const Json& result) {
  requirePluginServerNotHeldElsewhere(d, product, pluginID, result);
  try {
    applyPluginProvisionResult(d, pluginID, result, clock());
  } catch (const std::exception& e) {
    d.instance.ProvisionLog = "插件开通结果无法读取：" + std::string(e.what()) + std::string(kPluginManualCheck);
    throw ProvisionPending();
  }
  d.ErasePayload(kPluginProvisionSent);
  recordFacts(d);
  return std::nullopt;
}

}  // namespace orv::jobs
