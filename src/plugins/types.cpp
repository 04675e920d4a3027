/*
 * Converts typed plugin requests to JSON and JSON results back to typed responses. In the ToJson
 * functions a member assigned directly is sent even when blank or zero, while one written through
 * a Put helper is left out when it carries nothing. Each FromJson demands an object, leaves the
 * response untouched on null, and then reads member by member. Side members go through ReadSide,
 * which notes the unreadable ones in Dropped so that the rest of the answer stands.
 */
#include "plugins/types.h"

#include "plugins/json_read.h"

namespace orv::plugins {
namespace {

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Zero means "not set" here: a user_id of 0 is not sent. A number whose zero matters has to be
// assigned directly.
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Objects and lists are left out when absent or empty.
void PutJson(Json& j, const char* key, const Json& v) {
  // Scalars are kept even when they are false, 0 or an empty text; only null and empty containers
  // are left out.
  if (v.is_null()) return;
  if ((v.is_object() || v.is_array()) && v.empty()) return;
  j[key] = v;
}

void PutTextMap(Json& j, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  Json obj = Json::object();
  // Only an empty map is left out. An entry with an empty value is kept, so a header that was
  // present but blank still reaches the plugin.
  for (const auto& [k, val] : v) obj[k] = val;
  j[key] = std::move(obj);
}

void RequireResultObject(const Json& j) {
  // The `true` lets a null result through, which each FromJson then handles by returning early.
  internal::RequireObject(j, "result object", true);
}

}  // namespace

Json ToJson(const SMSSendRequest& r) {
  Json j = Json::object();
  j["phone"] = r.Phone;
  PutText(j, "code", r.Code);
  PutText(j, "purpose", r.Purpose);
  PutText(j, "template_code", r.TemplateCode);
  PutJson(j, "template_data", r.TemplateData);
  PutJson(j, "config", r.Config);
  return j;
}

Json ToJson(const EmailSendRequest& r) {
  Json j = Json::object();
  j["to"] = r.To;
  j["subject"] = r.Subject;
  PutText(j, "text_body", r.TextBody);
  PutText(j, "html_body", r.HTMLBody);
  PutText(j, "template", r.Template);
  PutJson(j, "template_data", r.TemplateData);
  PutJson(j, "config", r.Config);
  return j;
}

Json ToJson(const VerificationRequest& r) {
  Json j = Json::object();
  j["mode"] = r.Mode;
  PutInt(j, "user_id", r.UserID);
  PutText(j, "real_name", r.RealName);
  PutText(j, "id_card_no", r.IDCardNo);
  PutText(j, "phone", r.Phone);
  PutText(j, "image_base64", r.ImageBase64);
  PutText(j, "return_url", r.ReturnURL);
  PutText(j, "notify_url", r.NotifyURL);
  PutText(j, "external_id", r.ExternalID);
  PutInt(j, "record_id", r.RecordID);
  PutJson(j, "payload", r.Payload);
  PutJson(j, "config", r.Config);
  PutText(j, "method", r.Method);
  PutTextMap(j, "headers", r.Headers);
  PutText(j, "body", r.Body);
  return j;
}

Json ToJson(const ProvisionRequest& r) {
  Json j = Json::object();
  j["plugin_id"] = r.PluginID;
  PutJson(j, "instance", r.Instance);
  PutJson(j, "product", r.Product);
  PutJson(j, "order", r.Order);
  PutJson(j, "user", r.User);
  PutJson(j, "snapshot", r.Snapshot);
  PutJson(j, "upstream_params", r.UpstreamParams);
  PutJson(j, "interface_config", r.InterfaceConfig);
  PutJson(j, "plugin_fields", r.PluginFields);
  PutJson(j, "product_config_values", r.ProductConfigValues);
  PutText(j, "action", r.Action);
  PutJson(j, "action_payload", r.ActionPayload);
  PutJson(j, "config", r.Config);
  // The plugin sees this member as "context", not under the field's own name.
  PutJson(j, "context", r.BackwardCompatible);
  return j;
}

Json ToJson(const PaymentCreateRequest& r) {
  Json j = Json::object();
  j["out_trade_no"] = r.OutTradeNo;
  // Assigned directly, not through PutInt, so an amount of zero is sent as 0 and not left out.
  j["amount_cents"] = r.AmountCents;
  j["amount"] = r.Amount;
  j["subject"] = r.Subject;
  PutText(j, "method", r.Method);
  PutText(j, "client_ip", r.ClientIP);
  PutText(j, "notify_url", r.NotifyURL);
  PutText(j, "return_url", r.ReturnURL);
  PutInt(j, "user_id", r.UserID);
  PutJson(j, "metadata", r.Metadata);
  PutJson(j, "config", r.Config);
  return j;
}

Json ToJson(const PaymentNotifyRequest& r) {
  Json j = Json::object();
  // No member is unconditional here: a request with nothing set becomes {}.
  PutText(j, "method", r.Method);
  PutTextMap(j, "headers", r.Headers);
  PutTextMap(j, "params", r.Params);
  PutText(j, "body", r.Body);
  PutJson(j, "config", r.Config);
  return j;
}

void FromJson(const Json& j, SMSSendResponse& r) {
  RequireResultObject(j);
  if (j.is_null()) return;
  using namespace internal;
  ReadBool(j, "ok", r.OK);
  ReadString(j, "message", r.Message);
  ReadString(j, "provider", r.Provider);
  // The plugin has already answered by now, so an unreadable message_id is dropped; an exception
  // would lose the ok read above.
  ReadSide(ReadIdentifier, j, "message_id", r.MessageID, r.Dropped);
  ReadSide(ReadObject, j, "raw", r.Raw, r.Dropped);
}

void FromJson(const Json& j, VerificationResponse& r) {
  RequireResultObject(j);
  if (j.is_null()) return;
  // Set after the null check, so it tells an answer from none: {} gives Answered with default
  // values, null leaves it as it was.
  r.Answered = true;
  using namespace internal;
  ReadBool(j, "passed", r.Passed);
  ReadString(j, "status", r.Status);
  ReadString(j, "reason", r.Reason);
  ReadString(j, "provider", r.Provider);
  ReadString(j, "mode", r.Mode);
  // Not a side member: VerificationRequest carries external_id as well, so an unreadable one must
  // not quietly disappear.
  ReadIdentifier(j, "external_id", r.ExternalID);
  ReadString(j, "url", r.URL);
  ReadString(j, "qr_payload", r.QRPayload);
  ReadSide(ReadWholeNumber, j, "expires_in", r.ExpiresIn, r.Dropped);
  ReadSide(ReadNumber, j, "score", r.Score, r.Dropped);
  ReadSide(ReadObject, j, "raw", r.Raw, r.Dropped);
}

void FromJson(const Json& j, ProvisionResponse& r) {
  RequireResultObject(j);
  if (j.is_null()) return;
  using namespace internal;
  ReadBool(j, "ok", r.OK);
  // contains must come first, because operator[] on a const object is undefined for a missing key.
  // OKStated separates {"ok": false}, a stated failure, from {}, where r.OK alone would say
  // nothing about what the plugin meant.
  r.OKStated = j.contains("ok") && j["ok"].is_boolean();
  ReadString(j, "message", r.Message);
  ReadBool(j, "retryable", r.Retryable);
  ReadObject(j, "result", r.Result);
  // Keeps the whole reply when success or failure was not stated: {"message": "queued"} ends up in
  // Unclear with OKStated false.
  if (!r.OKStated) r.Unclear = j;
}

void FromJson(const Json& j, PaymentCreateResponse& r) {
  RequireResultObject(j);
  if (j.is_null()) return;
  using namespace internal;
  ReadBool(j, "ok", r.OK);
  ReadString(j, "message", r.Message);
  ReadSide(ReadIdentifier, j, "trade_no", r.TradeNo, r.Dropped);
  ReadString(j, "payurl", r.PayURL);
  ReadString(j, "qrcode", r.QRCode);
  ReadString(j, "urlscheme", r.URLScheme);
  ReadSide(ReadObject, j, "raw", r.Raw, r.Dropped);
}

void FromJson(const Json& j, PaymentNotifyResponse& r) {
  RequireResultObject(j);
  if (j.is_null()) return;
  using namespace internal;
  ReadBool(j, "ok", r.OK);
  r.OKStated = j.contains("ok") && j["ok"].is_boolean();
  // The flags are read independently and not reconciled: {"ok": false, "paid": true} arrives with
  // both values as sent, for the caller to weigh.
  ReadBool(j, "paid", r.Paid);
  ReadBool(j, "ignored", r.Ignored);
  // Read plainly, unlike trade_no below: it names the order the call-back is about, so it is not
  // dropped as a side member.
  ReadIdentifier(j, "out_trade_no", r.OutTradeNo);
  ReadSide(ReadIdentifier, j, "trade_no", r.TradeNo, r.Dropped);
  // The amount is what a credit is measured by: one that is no whole number of cents is kept as
  // such (a refusal), never dropped as a side member nor taken for an unreadable answer.
  try {
    ReadWholeNumber(j, "amount_cents", r.AmountCents);
  } catch (const JsonTypeError&) {
    // Decoding goes on after this: an amount of 1000.5 sets the flag, and message and raw are
    // still read. Callers have to look at AmountNotWhole before they use AmountCents.
    r.AmountNotWhole = true;
  }
  // A side member here, though the SMS, provision and payment creation replies read message
  // plainly.
  ReadSide(ReadString, j, "message", r.Message, r.Dropped);
  ReadSide(ReadObject, j, "raw", r.Raw, r.Dropped);
}

}  // namespace orv::plugins
