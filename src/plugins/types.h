#pragma once
// The records of the typed plugin calls. A request record becomes the "params" of the JSON-RPC
// request (members in field order, optional members left out when empty); the "result" of the
// response is read into the response record, every member optional. Object and list members
// are JSON values, null when absent. A side member (one the shop only records or shows) whose
// value the shop cannot read is dropped: left empty and named in the record's `Dropped`, which the
// typed call logs; the answer around it stands.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest.h"

namespace orv::plugins {

struct SMSSendRequest {
  std::string Phone{};         // "phone", always
  std::string Code{};          // "code"
  std::string Purpose{};       // "purpose": "register", "login", "bind"
  std::string TemplateCode{};  // "template_code"
  Json TemplateData{};         // "template_data" object
  Json Config{};               // "config" object
};

struct SMSSendResponse {
  bool OK = false;          // "ok"
  std::string Message{};    // "message"
  std::string Provider{};   // "provider"
  std::string MessageID{};  // "message_id", a side member
  Json Raw{};               // "raw" object, a side member
  std::vector<std::string> Dropped{};  // side members that could not be read
};

struct EmailSendRequest {
  std::string To{};        // "to", always
  std::string Subject{};   // "subject", always
  std::string TextBody{};  // "text_body"
  std::string HTMLBody{};  // "html_body"
  std::string Template{};  // "template"
  Json TemplateData{};     // "template_data" object
  Json Config{};           // "config" object
};

using EmailSendResponse = SMSSendResponse;

struct VerificationRequest {
  std::string Mode{};         // "mode", always: "two_factor", "three_factor", "face_api", "face_redirect"
  int64_t UserID = 0;         // "user_id"
  std::string RealName{};     // "real_name"
  std::string IDCardNo{};     // "id_card_no"
  std::string Phone{};        // "phone"
  std::string ImageBase64{};  // "image_base64"
  std::string ReturnURL{};    // "return_url"
  std::string NotifyURL{};    // "notify_url"
  std::string ExternalID{};   // "external_id"
  int64_t RecordID = 0;       // "record_id"
  Json Payload{};             // "payload" object
  Json Config{};              // "config" object
  // A call-back's own request (verification.handle_notify only), for a provider whose format
  // only the plugin reads.
  std::string Method{};                          // "method"
  std::map<std::string, std::string> Headers{};  // "headers"
  std::string Body{};                            // "body"
};

struct VerificationResponse {
  bool Passed = false;            // "passed"
  std::string Status{};           // "status"
  std::string Reason{};           // "reason"
  std::string Provider{};         // "provider"
  std::string Mode{};             // "mode"
  std::string ExternalID{};       // "external_id"
  std::string URL{};              // "url"
  std::string QRPayload{};        // "qr_payload"
  int64_t ExpiresIn = 0;          // "expires_in", seconds, a side member
  std::optional<double> Score{};  // "score"; absent is not 0; a side member
  Json Raw{};                     // "raw" object, a side member
  std::vector<std::string> Dropped{};  // side members that could not be read
  // Whether the result was an object at all: a null result says nothing, which is no verdict.
  bool Answered = false;
};

struct ProvisionRequest {
  std::string PluginID{};      // "plugin_id", always
  Json Instance{};             // "instance" object
  Json Product{};              // "product" object
  Json Order{};                // "order" object
  Json User{};                 // "user" object
  Json Snapshot{};             // "snapshot" object
  Json UpstreamParams{};       // "upstream_params" object
  Json InterfaceConfig{};      // "interface_config" object
  Json PluginFields{};         // "plugin_fields" object
  Json ProductConfigValues{};  // "product_config_values" list
  std::string Action{};        // "action" (provision.manage)
  Json ActionPayload{};        // "action_payload" object
  Json Config{};               // "config" object
  Json BackwardCompatible{};   // "context" object: the caller's whole request data
};

struct ProvisionResponse {
  bool OK = false;         // "ok"
  // Whether the answer said yes or no at all: "ok" was a boolean. A null result, a null document
  // or a result without "ok" says neither, and must not be taken for a refusal (the plugin may
  // have acted).
  bool OKStated = false;
  std::string Message{};   // "message"
  bool Retryable = false;  // "retryable"
  Json Result{};           // "result" object
  // The whole answer when it did not say yes or no (OKStated false): what it named (a remote id
  // at its top level, say) is read from here.
  Json Unclear{};
};

struct PaymentCreateRequest {
  std::string OutTradeNo{};  // "out_trade_no", always
  int64_t AmountCents = 0;   // "amount_cents", always
  std::string Amount{};      // "amount", always: yuan with two decimals
  std::string Subject{};     // "subject", always
  std::string Method{};      // "method"
  std::string ClientIP{};    // "client_ip"
  std::string NotifyURL{};   // "notify_url"
  std::string ReturnURL{};   // "return_url"
  int64_t UserID = 0;        // "user_id"
  Json Metadata{};           // "metadata" object
  Json Config{};             // "config" object
};

struct PaymentCreateResponse {
  bool OK = false;          // "ok"
  std::string Message{};    // "message"
  std::string TradeNo{};    // "trade_no", a side member
  std::string PayURL{};     // "payurl"
  std::string QRCode{};     // "qrcode"
  std::string URLScheme{};  // "urlscheme"
  Json Raw{};               // "raw" object, a side member
  std::vector<std::string> Dropped{};  // side members that could not be read
};

struct PaymentNotifyRequest {
  std::string Method{};                          // "method"
  std::map<std::string, std::string> Headers{};  // "headers"
  std::map<std::string, std::string> Params{};   // "params"
  std::string Body{};                            // "body"
  Json Config{};                                 // "config" object
};

struct PaymentNotifyResponse {
  bool OK = false;           // "ok"
  // Whether the answer said yes or no at all: "ok" was a boolean. A null result or one without
  // "ok" says neither: the plugin did not judge the call-back.
  bool OKStated = false;
  bool Paid = false;         // "paid"
  bool Ignored = false;      // "ignored"
  std::string OutTradeNo{};  // "out_trade_no", read by value (a whole number as its digits)
  std::string TradeNo{};     // "trade_no", a side member
  int64_t AmountCents = 0;   // "amount_cents", read by value (1000, 1000.0 and "1000" alike)
  // "amount_cents" was given but is no whole number of cents (1000.5, "1e3", true): an amount no
  // order can have, left at 0.
  bool AmountNotWhole = false;
  std::string Message{};     // "message", a side member
  Json Raw{};                // "raw" object, a side member
  std::vector<std::string> Dropped{};  // side members that could not be read
};

// The "params" member each request record is written as.
Json ToJson(const SMSSendRequest& r);
Json ToJson(const EmailSendRequest& r);
Json ToJson(const VerificationRequest& r);
Json ToJson(const ProvisionRequest& r);
Json ToJson(const PaymentCreateRequest& r);
Json ToJson(const PaymentNotifyRequest& r);

// Reads a "result" into a response record: members it does not know are ignored, a member of
// the wrong JSON type throws std::runtime_error.
void FromJson(const Json& j, SMSSendResponse& r);
void FromJson(const Json& j, VerificationResponse& r);
void FromJson(const Json& j, ProvisionResponse& r);
void FromJson(const Json& j, PaymentCreateResponse& r);
void FromJson(const Json& j, PaymentNotifyResponse& r);

}  // namespace orv::plugins
