// Redirect verification sessions: opening one (gate, quota, pending record, provider or plugin
// session), the user's result query, the public call-back, and reading a call-back's payload.
//
// Every outcome, whether asked for by the user or announced by a call-back, goes through
// applyVerificationResult, which locks the record; no row lock is held across an outside call.
// Opening a session holds the customer's and the ID number's named locks (takeVerificationAttempt)
// from the gate's re-check until the session is stored, so no second session can be opened for
// either meanwhile.

#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <chrono>

#include "domain/identity/email.h"
#include "domain/identity/http_error.h"
#include "domain/identity/service.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "domain/identity/verification_redirect.h"
#include "http/json_body.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/process_caller.h"
#include "plugins/errors.h"
#include "plugins/manifest.h"
#include "plugins/service.h"
#include "text/utf8.h"

namespace orv::identity {
namespace {

constexpr const char* kNoPluginHost = "实名插件运行时未启用";
// The reason a session gets when opening it failed in an unforeseen way (the error itself may
// echo the person's data and is only logged, scrubbed).
constexpr const char* kSessionFailed = "实名认证会话创建失败";


bool IsFinal(std::string_view status) { return status == "verified" || status == "rejected"; }

bool ClaimsPass(const Json& result) {
  const Json* passed = member(result, "passed");
  return firstVerificationString({member(result, "status")}) == "verified" ||
         (passed && passed->is_boolean() && passed->get<bool>());
}

// The status applying the result would leave: "verified" for a pass, else its status word
// ("processing" when it has none).
std::string ClaimedStatus(const Json& result) {
  if (ClaimsPass(result)) return "verified";
  std::string status = firstVerificationString({member(result, "status")});
  return status.empty() ? "processing" : status;
}

// A result that would move the record on from waiting (a pass, a rejection, any other word).
bool ClaimsOutcome(const Json& result) {
  const std::string status = ClaimedStatus(result);
  return status != "processing" && status != "pending";
}

Json ValueOrNull(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? *v : Json(nullptr);
}

Json NotifyReply(bool updated, std::string_view key, Json value) {
  Json out;
  out["accepted"] = true;
  out["updated"] = updated;
  out[std::string(key)] = std::move(value);
  return out;
}

// scheme://host:port with the scheme's own port filled in; "" for no http(s) address.
std::string Origin(std::string_view url) {
  const std::string text = trimSpace(url);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->host().empty()) return "";
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "";
  std::string host(parsed->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host + ":" + port;
}

// A provider's error text for the log: without the name or number it may echo.
std::string LoggableError(std::string text, std::string_view name, std::string_view id) {
  for (std::string_view secret : {name, id}) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void WalkPayload(const Json& value, http::JSONMemberIndex<Json>& flat, std::size_t depth) {
  if (depth > http::kMaxJSONDepth) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_object()) {
      WalkPayload(it.value(), flat, depth + 1);
    } else {
      flat[it.key()] = it.value();
    }
  }
}

// The first value of each name of an encoded query or form; {} when it does not parse.
Json FirstValues(std::string_view encoded) {
  Json out = Json::object();
  if (!boost::urls::parse_query(encoded)) return out;
  http::JSONMemberIndex<Json> members(out);
  for (auto p : boost::urls::params_view(encoded)) {
    members.TryAdd(p.key, p.has_value ? std::string(p.value) : std::string());
  }
  return out;
}

}  // namespace

// ---- payloads and summaries ----

Json flattenPayload(const Json& payload) {
  Json flat = Json::object();
  http::JSONMemberIndex<Json> members(flat);
  if (payload.is_object()) WalkPayload(payload, members, 0);
  return flat;
}

std::string extractNotifyExternalID(const Json& payload) {
  const Json flat = flattenPayload(payload);
  for (const char* key : {"external_id", "biz_token", "BizToken", "bizToken", "token", "Token", "task_no", "TaskNo",
                          "taskNo", "task_id", "TaskId", "taskId", "order_no", "OrderNo"}) {
    std::string id = firstVerificationString({member(flat, key)});
    if (!id.empty()) return id;
  }
  return "";
}

Json verificationNotifyPayload(const http::Request& req) {
  Json payload = FirstValues(req.raw_query);
  if (req.method != "POST") return payload;
  const std::string contentType = req.headers.Get("Content-Type");
  Json body;
  if (contentType.find("application/json") != std::string::npos) {
    body = http::ParseJSONOrDiscarded<Json>(req.body);
  } else if (contentType.find("application/x-www-form-urlencoded") != std::string::npos) {
    body = FirstValues(req.body);
  }
  if (body.is_object()) {
    http::JSONMemberIndex<Json> members(payload);
    for (auto it = body.begin(); it != body.end(); ++it) members[it.key()] = it.value();
  }
  return payload;
}

Json recordResultSummary(const UserVerificationRecord& record) {
  Json stored = http::ParseJSONOrDiscarded<Json>(record.ProviderResponse.raw());
  if (!stored.is_object()) stored = Json::object();
  Json out;
  out["record_id"] = record.ID;
  out["passed"] = record.Status == "verified";
  out["status"] = record.Status;
  out["mode"] = record.Mode;
  out["provider"] = record.Provider;
  out["score"] = ValueOrNull(stored, "score");
  out["verified_at"] = record.VerifiedAt ? Json(FormatTime(*record.VerifiedAt)) : Json(nullptr);
  out["reject_reason"] = record.RejectReason ? Json(*record.RejectReason) : Json(nullptr);
  out["reason"] = ValueOrNull(stored, "reason");
  return out;
}


// ---- addresses ----

std::string Service::safeVerificationReturnURL(const std::optional<std::string>& supplied) {
  const std::string frontend = frontendURL(db_);
  const std::string wanted = trimSpace(supplied.value_or(""));
  // Only pages of our own front end: anything else would turn the provider page into an open
  // redirect.
  if (!wanted.empty() && !Origin(frontend).empty() && Origin(wanted) == Origin(frontend)) return wanted;
  return frontend + "/settings?tab=verification";
}

std::string Service::safeVerificationNotifyURL(std::string_view provider) {
  std::string backend = trimSpace(settingString("platform.backend_url", ""));
  while (!backend.empty() && backend.back() == '/') backend.pop_back();
  if (backend.empty()) return "";
  return backend + "/api/v1/verification/notify/" + std::string(provider);
}

// ---- records ----

UserVerificationRecord Service::createPendingVerificationRecord(std::int64_t userID, std::string_view realName,
                                                                std::string_view idCardNo, const Json& creation,
                                                                std::string_view provider, Time materialExpiresAt) {
  const Time now = NowMillis();
  auto ins = db_.Exec(
      "INSERT INTO user_verification_records (user_id, real_name, id_card_no, id_card_no_hash, provider, mode, "
      "status, provider_response, material_expires_at, material_cleaned, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'processing', ?, ?, 0, ?, ?)",
      {userID, EncryptSensitiveOptional(realName), EncryptSensitiveOptional(idCardNo), SensitiveHash(idCardNo),
       std::string(provider), std::string(kRedirectMode), creation.dump(), materialExpiresAt, now, now});
  auto row = db_.QueryRow(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                              " FROM user_verification_records WHERE id = ?",
                          {static_cast<std::int64_t>(ins.last_insert_id)});
  if (!row) throw db::Error("verification record vanished");
  return VerificationRecordFromRow(*row);
}

namespace {

// A session that could not be opened: the record is closed with the reason (best effort, the
// caller's error is what the user sees).
void RejectSession(db::Pool& db, const log::LoggerPtr& logger, const UserVerificationRecord& record,
                   const std::string& reason, std::string_view status = "rejected") {
  try {
    const Time now = NowMillis();
    db.Exec("UPDATE user_verification_records SET status = ?, rejected_at = ?, reject_reason = ?, "
            "updated_at = ? WHERE id = ?",
            {std::string(status), now, reason, now, record.ID});
  } catch (const std::exception& e) {
    if (logger) logger->Warn("verification session reject not saved", {{"record_id", record.ID}, {"error", e}});
  }
  if (logger) {
    logger->Info("verification session not opened", {{"record_id", record.ID}, {"provider", record.Provider}});
  }
}

std::string ErrorText(const std::exception& e) {
  if (const auto* h = dynamic_cast<const HTTPError*>(&e)) {
    return h->Detail.is_string() ? h->Detail.get<std::string>() : h->Detail.dump();
  }
  return e.what();
}

}  // namespace

// ---- opening a session ----

Json Service::CreateRedirectVerificationSession(const User& caller, std::string_view realName,
                                                std::string_view idCardNo, const std::optional<std::string>& returnURL) {
  const verificationConfig cfg = loadVerificationConfig();
  if (!cfg.Enabled) throw HTTPError(400, "实名认证服务未启用");
  const std::string pluginID = cfg.PluginID();
  std::string provider = redirectProviderName(cfg.Provider);
  if (provider.empty()) provider = pluginID;
  if (provider.empty()) throw HTTPError(400, kNoRedirectProvider);
  auto [name, id] = normalizeVerificationIdentity(realName, idCardNo);
  ensureVerificationAttemptAllowed(caller, id);
  // The shop's own configuration first: refused here, the attempt is not taken.
  if (!pluginID.empty()) {
    if (!plugins_) throw HTTPError(503, kNoPluginHost);
  } else {
    checkRedirectProviderConfig(cfg, provider);
  }
  TakenVerificationAttempt attempt = takeVerificationAttempt(caller, cfg, id);
  const Json& quota = attempt.Quota;
  // From here on the attempt is spent, unless a plugin brings back nothing at all.

  const std::string returnAddress = safeVerificationReturnURL(returnURL);
  const std::string notifyAddress = safeVerificationNotifyURL(provider);
  // The day count is any number the setting holds: beyond what the clock counts from now it ends at
  // the clock's last day, never wrapped round into the past.
  const Time now = NowMillis();
  const std::int64_t daysLeft =
      std::chrono::duration_cast<std::chrono::days>(Time::max() - now).count() - 1;
  const Time expires = now + std::chrono::days(std::clamp<std::int64_t>(cfg.RetentionDays, 1, daysLeft));
  Json creation;
  creation["mode"] = kRedirectMode;
  creation["provider"] = provider;
  creation["status"] = "creating";
  creation["return_url"] = returnAddress;
  creation["notify_url"] = notifyAddress;
  creation["quota"] = quota;
  UserVerificationRecord record = createPendingVerificationRecord(caller.ID, name, id, creation, provider, expires);

  if (!pluginID.empty()) {
    return createPluginRedirectSession(cfg, pluginID, caller, record, name, id, returnAddress, notifyAddress, attempt);
  }

  // Until the session number is stored no query or call-back can reach the record: whatever
  // fails on the way closes it, so it never stays "processing".
  redirectSession session;
  try {
    session = createRedirectProviderSession(cfg, provider, name, id, returnAddress, notifyAddress);
    // The provider's word, not the caller's: a session id the record cannot hold fails the start
    // here rather than as a value the database refuses.
    if (text::utf8Length(session.ExternalID) > kMaxSessionIDChars) {
      throw std::runtime_error("provider session id longer than " + std::to_string(kMaxSessionIDChars) +
                               " characters");
    }
    Json form = creation;
    form["status"] = "processing";
    form["session"] = {{"external_id", session.ExternalID},
                       {"expires_in", session.ExpiresIn},
                       {"task_id", ValueOrNull(session.Raw, "task_id")},
                       {"task_no", ValueOrNull(session.Raw, "task_no")},
                       {"request_id", ValueOrNull(session.Raw, "RequestId")}};
    db_.Exec("UPDATE user_verification_records SET provider_task_id = ?, provider_response = ?, updated_at = ? "
             "WHERE id = ?",
             {session.ExternalID, form.dump(), NowMillis(), record.ID});
  } catch (const HTTPError& e) {
    RejectSession(db_, logger_, record, LoggableError(ErrorText(e), name, id));
    throw;
  } catch (const std::exception& e) {
    if (logger_) {
      logger_->Warn("verification session failed",
                    {{"record_id", record.ID}, {"provider", provider}, {"error", LoggableError(e.what(), name, id)}});
    }
    RejectSession(db_, logger_, record, kSessionFailed);
    throw;
  }
  if (logger_) logger_->Info("verification session opened", {{"record_id", record.ID}, {"provider", provider}});
  Json out;
  out["record_id"] = record.ID;
  out["url"] = session.URL;
  out["qr_payload"] = session.URL;
  out["external_id"] = session.ExternalID;
  out["expires_in"] = session.ExpiresIn;
  out["quota"] = std::move(quota);
  return out;
}

Json Service::createPluginRedirectSession(const verificationConfig& cfg, const std::string& pluginID,
                                          const User& caller, const UserVerificationRecord& record,
                                          std::string_view realName, std::string_view idCardNo,
                                          const std::string& returnURL, const std::string& notifyURL,
                                          const TakenVerificationAttempt& attempt) {
  const Json& quota = attempt.Quota;
  if (!plugins_) {
    // Without a session id no query could ever reach this record: close it now.
    RejectSession(db_, logger_, record, kNoPluginHost);
    throw HTTPError(503, kNoPluginHost);
  }
  plugins::VerificationRequest req;
  req.Mode = kRedirectMode;
  req.UserID = caller.ID;
  req.RealName = std::string(realName);
  req.IDCardNo = std::string(idCardNo);
  req.ReturnURL = returnURL;
  req.NotifyURL = notifyURL;
  req.Config = plugins_->MergeConfig(pluginID, verificationPluginConfig(cfg, pluginID));
  plugins::VerificationResponse answer;
  try {
    answer = fittingVerificationAnswer(pluginID, "verification.start_session",
                                       verificationSecrets(*plugins_, pluginID, req),
                                       plugins_->StartVerificationSession(pluginID, req));
  } catch (const std::exception& e) {
    // What the plugin said is for the log; the record and the customer get fixed texts.
    plugins::LogCallFailure(logger_.get(), "verification plugin call failed", pluginID,
                            "verification.start_session", e, verificationScrubber(req));
    switch (plugins::OutcomeOf(e)) {
      case plugins::CallOutcome::TimedOut:
        // The session may have been opened (and paid for) at the provider: the attempt stays
        // spent and the record ends `failed`, counted by the daily limit and seen by staff.
        RejectSession(db_, logger_, record, kVerificationTimedOutReason, "failed");
        throw HTTPError(503, kVerificationSessionFailed);
      case plugins::CallOutcome::Busy:
        giveBackVerificationAttempt(caller, attempt, record.ID);
        throw HTTPError(503, std::string(http::kServerBusyDetail));
      case plugins::CallOutcome::NoAnswer:
        break;
    }
    giveBackVerificationAttempt(caller, attempt, record.ID);
    throw HTTPError(503, kVerificationSessionFailed);
  }
  const Json result = pluginVerificationResult(pluginID, kRedirectMode, answer);
  std::string status = firstVerificationString({member(result, "status")});
  // A start answer is no outcome: a pass is confirmed by the result query like any other.
  if (status.empty() || status == "pending" || status == "verified") status = "processing";
  Json form;
  form["mode"] = kRedirectMode;
  form["provider"] = pluginID;
  form["status"] = status;
  form["return_url"] = returnURL;
  form["notify_url"] = notifyURL;
  form["session"] = {{"external_id", answer.ExternalID}, {"expires_in", answer.ExpiresIn}, {"url", answer.URL}};
  form["quota"] = quota;
  form["raw"] = answer.Raw.is_object() ? scrubPersonalData(answer.Raw, realName, idCardNo) : Json(nullptr);
  const std::string sessionID = trimSpace(answer.ExternalID);
  const Time now = NowMillis();
  if (status == "rejected") {
    std::string reason = trimSpace(answer.Reason);
    db_.Exec("UPDATE user_verification_records SET status = ?, provider_task_id = ?, provider_response = ?, "
             "rejected_at = ?, reject_reason = ?, updated_at = ? WHERE id = ?",
             {status, sessionID.empty() ? db::Value() : db::Value(sessionID), form.dump(), now,
              reason.empty() ? std::string("实名认证未通过") : LoggableError(reason, realName, idCardNo), now,
              record.ID});
  } else {
    db_.Exec("UPDATE user_verification_records SET status = ?, provider_task_id = ?, provider_response = ?, "
             "updated_at = ? WHERE id = ?",
             {status, sessionID.empty() ? db::Value() : db::Value(sessionID), form.dump(), now, record.ID});
  }
  if (logger_) {
    logger_->Info("verification session opened",
                  {{"record_id", record.ID}, {"provider", pluginID}, {"status", status}});
  }
  Json out;
  out["record_id"] = record.ID;
  out["url"] = answer.URL;
  out["qr_payload"] = answer.QRPayload.empty() ? answer.URL : answer.QRPayload;
  out["external_id"] = answer.ExternalID;
  out["expires_in"] = answer.ExpiresIn;
  out["quota"] = quota;
  return out;
}

// ---- finding records ----

UserVerificationRecord Service::findRedirectRecord(std::int64_t userID, const std::optional<std::string>& externalID,
                                                   std::optional<std::int64_t> recordID) {
  requireDB();
  std::string sql = std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                    " FROM user_verification_records WHERE user_id = ? AND mode = ?";
  std::vector<db::Value> params = {userID, std::string(kRedirectMode)};
  const std::string wanted = trimSpace(externalID.value_or(""));
  if (!wanted.empty()) {
    sql += " AND provider_task_id = ? ORDER BY id ASC LIMIT 1";
    params.emplace_back(wanted);
  } else if (recordID && *recordID > 0) {
    sql += " AND id = ? LIMIT 1";
    params.emplace_back(*recordID);
  } else {
    sql += " ORDER BY id DESC LIMIT 1";
  }
  auto row = db_.QueryRow(sql, params);
  if (!row) throw HTTPError(404, "未找到待查询的跳转实名认证记录");
  return VerificationRecordFromRow(*row);
}

std::optional<UserVerificationRecord> Service::findRedirectRecordByProvider(std::string_view provider,
                                                                            std::string_view sessionID) {
  requireDB();
  const std::string select = std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                             " FROM user_verification_records WHERE provider = ? AND mode = ?";
  if (auto row = db_.QueryRow(select + " AND provider_task_id = ? ORDER BY id ASC LIMIT 1",
                              {std::string(provider), std::string(kRedirectMode), std::string(sessionID)})) {
    return VerificationRecordFromRow(*row);
  }
  // A call-back may carry another of the session's numbers (a task number where the task id is
  // stored): look among the newest open records of the provider.
  auto rows = db_.Query(select + " AND status = 'processing' ORDER BY id DESC LIMIT 50",
                        {std::string(provider), std::string(kRedirectMode)});
  for (const auto& row : rows) {
    UserVerificationRecord record = VerificationRecordFromRow(row);
    Json stored = http::ParseJSONOrDiscarded<Json>(record.ProviderResponse.raw());
    const Json* session = member(stored, "session");
    if (!session || !session->is_object()) continue;
    for (const char* key : {"task_id", "task_no", "external_id"}) {
      if (firstVerificationString({member(*session, key)}) == sessionID) return record;
    }
  }
  return std::nullopt;
}

// ---- asking for the outcome ----

std::string Service::answeringPlugin(const verificationConfig& cfg, const UserVerificationRecord& record) const {
  if (std::string plugin = cfg.PluginID(); !plugin.empty()) return plugin;
  if (plugins::SafeID(record.Provider) && redirectProviderName(record.Provider).empty()) return record.Provider;
  return "";
}

plugins::VerificationRequest Service::pluginRecordRequest(const verificationConfig& cfg, const std::string& pluginID,
                                                          const UserVerificationRecord& record) {
  if (!plugins_) throw HTTPError(503, kNoPluginHost);
  plugins::VerificationRequest req;
  req.Mode = record.Mode;
  req.UserID = record.UserID;
  req.RealName = DecryptSensitiveOptional(record.RealName).value_or("");
  req.IDCardNo = DecryptSensitiveOptional(record.IDCardNo).value_or("");
  req.ExternalID = record.ProviderTaskID.value_or("");
  req.RecordID = record.ID;
  req.Config = plugins_->MergeConfig(pluginID, verificationPluginConfig(cfg, pluginID));
  return req;
}

Json Service::queryPluginVerificationResult(const verificationConfig& cfg, const std::string& pluginID,
                                            const UserVerificationRecord& record) {
  plugins::VerificationRequest req = pluginRecordRequest(cfg, pluginID, record);
  plugins::VerificationResponse answer;
  try {
    answer = fittingVerificationAnswer(pluginID, "verification.query_result",
                                       verificationSecrets(*plugins_, pluginID, req),
                                       plugins_->QueryVerificationResult(pluginID, req));
  } catch (const std::exception& e) {
    plugins::LogCallFailure(logger_.get(), "verification plugin call failed", pluginID, "verification.query_result",
                            e, verificationScrubber(req));
    throw;
  }
  return pluginVerificationResult(pluginID, record.Mode, answer);
}

Json Service::notifyPluginVerification(const verificationConfig& cfg, const std::string& pluginID,
                                       const UserVerificationRecord& record, const VerificationNotifyRequest& notify) {
  plugins::VerificationRequest req = pluginRecordRequest(cfg, pluginID, record);
  req.Payload = notify.Payload;
  req.Method = notify.Method;
  req.Headers = notify.Headers;
  req.Body = notify.Body;
  plugins::VerificationResponse answer;
  try {
    // A customer may open sessions of their own and have call-backs sent naming them: those count
    // against that customer's own bound too, never against every other customer's.
    plugins::OwnedCallback owned(std::to_string(record.UserID));
    answer = fittingVerificationAnswer(pluginID, "verification.handle_notify",
                                       verificationSecrets(*plugins_, pluginID, req),
                                       plugins_->HandleVerificationNotify(pluginID, req));
  } catch (const std::exception& e) {
    plugins::LogCallFailure(logger_.get(), "verification plugin call failed", pluginID, "verification.handle_notify",
                            e, verificationScrubber(req));
    throw;
  }
  return pluginVerificationResult(pluginID, record.Mode, answer);
}

Json Service::askRedirectOutcome(const verificationConfig& cfg, const UserVerificationRecord& record) {
  if (std::string plugin = answeringPlugin(cfg, record); !plugin.empty()) {
    return queryPluginVerificationResult(cfg, plugin, record);
  }
  return queryRedirectProviderResult(cfg, record.Provider, record.ProviderTaskID.value_or(""),
                                     DecryptSensitiveOptional(record.RealName).value_or(""),
                                     DecryptSensitiveOptional(record.IDCardNo).value_or(""));
}

Json Service::QueryRedirectVerificationResult(const User& caller, const std::optional<std::string>& externalID,
                                              std::optional<std::int64_t> recordID) {
  UserVerificationRecord record = findRedirectRecord(caller.ID, externalID, recordID);
  if (IsFinal(record.Status)) return recordResultSummary(record);
  if (trimSpace(record.ProviderTaskID.value_or("")).empty()) throw HTTPError(400, "该实名认证记录缺少第三方会话编号");
  const verificationConfig cfg = loadVerificationConfig();
  Json result;
  try {
    result = askRedirectOutcome(cfg, record);
  } catch (const plugins::Error& e) {
    // The record stays as it was; the failure was logged where the call was made.
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
    throw HTTPError(503, kVerificationPluginFailed);
  }
  AppliedResult applied = applyVerificationResult(caller.ID, record.ID, std::move(result));
  if (applied.Changed && logger_) {
    logger_->Info("verification result applied", {{"record_id", record.ID},
                                                   {"provider", record.Provider},
                                                   {"status", applied.Record.Status}});
  }
  return recordResultSummary(applied.Record);
}

// ---- the public call-back ----

Service::PluginReadNotify Service::pluginReadsNotify(const verificationConfig& cfg, std::string_view provider,
                                                     const VerificationNotifyRequest& notify) {
  PluginReadNotify out;
  out.Reply = NotifyReply(false, "reason", "external_id_missing");
  // Only an installed verification plugin owns a route; a built-in provider's call-back always
  // names its session.
  const std::string pluginID(provider);
  if (!plugins_ || !plugins::SafeID(pluginID) || !redirectProviderName(pluginID).empty()) return out;
  try {
    if (!plugins_->Manifest(pluginID).HasCapability("verification")) return out;
  } catch (const std::exception&) {
    return out;
  }
  plugins::VerificationRequest req;
  req.Mode = kRedirectMode;
  req.Payload = notify.Payload;
  req.Method = notify.Method;
  req.Headers = notify.Headers;
  req.Body = notify.Body;
  req.Config = plugins_->MergeConfig(pluginID, verificationPluginConfig(cfg, pluginID));
  // Anyone can send one: it runs in the slots of unnamed call-backs, never in those of call-backs
  // naming an open session nor in those a user's session start needs.
  plugins::VerificationResponse answer;
  try {
    plugins::UnnamedCallback unnamed(notify.CallerAddress);
    answer = fittingVerificationAnswer(pluginID, "verification.handle_notify",
                                       verificationSecrets(*plugins_, pluginID, req),
                                       plugins_->HandleVerificationNotify(pluginID, req));
  } catch (const std::exception& e) {
    plugins::LogCallFailure(logger_.get(), "verification plugin call failed", pluginID, "verification.handle_notify",
                            e, verificationScrubber(req));
    if (plugins::IsKind(e, plugins::Error::Kind::Busy)) throw HTTPError(503, std::string(http::kServerBusyDetail));
    // Not judged: the provider is asked to send it again.
    throw HTTPError(503, kVerificationNotifyNotJudged);
  }
  const std::string sessionID = trimSpace(answer.ExternalID);
  if (sessionID.empty()) return out;
  // The session it names must be one this plugin opened and still open: the plugin vouches for
  // its own sessions only.
  std::optional<UserVerificationRecord> found = findRedirectRecordByProvider(pluginID, sessionID);
  if (!found || found->Provider != pluginID || answeringPlugin(cfg, *found) != pluginID) {
    out.Reply = NotifyReply(false, "reason", "record_not_found");
    return out;
  }
  if (IsFinal(found->Status)) {
    out.Reply = NotifyReply(false, "status", found->Status);
    return out;
  }
  out.Result = pluginVerificationResult(pluginID, found->Mode, answer);
  out.Record = std::move(found);
  return out;
}

Json Service::HandleRedirectVerificationNotify(std::string_view provider, const VerificationNotifyRequest& notify) {
  const verificationConfig cfg = loadVerificationConfig();
  const std::string sessionID = extractNotifyExternalID(notify.Payload);
  std::optional<Json> pluginReading;  // what the route's plugin read, when the shop found no session
  std::optional<UserVerificationRecord> found;
  if (sessionID.empty()) {
    PluginReadNotify read = pluginReadsNotify(cfg, provider, notify);
    if (!read.Record) return read.Reply;
    found = std::move(read.Record);
    pluginReading = std::move(read.Result);
  } else {
    found = findRedirectRecordByProvider(provider, sessionID);
    if (!found) return NotifyReply(false, "reason", "record_not_found");
  }
  const UserVerificationRecord& record = *found;
  if (IsFinal(record.Status)) return NotifyReply(false, "status", record.Status);
  try {
    (void)findUserByID(record.UserID);
  } catch (const std::exception&) {
    return NotifyReply(false, "reason", "user_not_found");
  }

  // The payload is anyone's word: it only names the session. A built-in provider is asked anew;
  // a plugin reads the call-back, and any outcome it reports there (a pass, a rejection) is
  // applied only when its own result query reports the same.
  Json result;
  try {
    if (std::string plugin = answeringPlugin(cfg, record); !plugin.empty()) {
      result = pluginReading ? std::move(*pluginReading) : notifyPluginVerification(cfg, plugin, record, notify);
      if (ClaimsOutcome(result)) {
        const std::string claimed = ClaimedStatus(result);
        result = queryPluginVerificationResult(cfg, plugin, record);
        if (ClaimedStatus(result) != claimed) {
          if (logger_) {
            logger_->Warn("verification call-back outcome not confirmed",
                          {{"record_id", record.ID}, {"provider", record.Provider}, {"claimed", claimed}});
          }
          return NotifyReply(false, "status", record.Status);
        }
      }
    } else {
      result = askRedirectOutcome(cfg, record);
    }
  } catch (const std::exception& e) {
    if (dynamic_cast<const db::Error*>(&e)) throw;
    // Every verification process slot stayed taken: the provider is asked to call again.
    if (plugins::IsKind(e, plugins::Error::Kind::Busy)) throw HTTPError(503, std::string(http::kServerBusyDetail));
    // A plugin's failure was logged, scrubbed, where the call was made.
    if (logger_ && dynamic_cast<const plugins::Error*>(&e) == nullptr) {
      logger_->Warn("verification call-back provider error",
                    {{"record_id", record.ID},
                     {"provider", record.Provider},
                     {"error", LoggableError(ErrorText(e), DecryptSensitiveOptional(record.RealName).value_or(""),
                                             DecryptSensitiveOptional(record.IDCardNo).value_or(""))}});
    }
    // The outcome could not be learnt now (a time-out, a crash, an unreadable answer, a provider
    // that could not be asked): the provider is asked to send the call-back again, which a 200
    // would tell it never to do.
    throw HTTPError(503, kVerificationNotifyNotJudged);
  }
  AppliedResult applied = applyVerificationResult(record.UserID, record.ID, std::move(result));
  if (!applied.Changed) return NotifyReply(false, "status", applied.Record.Status);
  if (logger_) {
    logger_->Info("verification result applied", {{"record_id", record.ID},
                                                   {"provider", record.Provider},
                                                   {"status", applied.Record.Status}});
  }
  return NotifyReply(true, "result", recordResultSummary(applied.Record));
}

}  // namespace orv::identity
