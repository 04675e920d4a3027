// Reading loosely typed provider answers, turning plugin answers into results, scrubbing personal
// data out of stored answers, and the outside JSON calls.

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "domain/identity/http_error.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "http/json_body.h"
#include "plugins/service.h"
#include "plugins/errors.h"
#include "plugins/types.h"
#include "text/utf8.h"

namespace orv::identity {
namespace {

// Member names that carry a person's name, ID number, address, birth date or phone number, compared in lower
// case with "_" and "-" removed.
bool PersonalKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const char* const exact[] = {"name", "realname", "fullname", "certname", "username", "truename",
                                      "xm", "sfzh", "idno", "cardno", "certno", "idnumber", "certnumber"};
  for (const char* e : exact) {
    if (k == e) return true;
  }
  static const char* const parts[] = {"idcard", "identity", "address", "addr", "birth", "phone", "mobile"};
  for (const char* p : parts) {
    if (k.find(p) != std::string::npos) return true;
  }
  return false;
}

Json Scrub(const Json& v, std::string_view name, std::string_view id, std::string_view phone, int depth) {
  if (depth > static_cast<int>(http::kMaxJSONDepth)) return nullptr;
  if (v.is_object()) {
    Json out = Json::object();
    http::JSONMemberIndex<Json> members(out);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (PersonalKey(it.key())) continue;
      Json child = Scrub(it.value(), name, id, phone, depth + 1);
      if (!child.is_discarded()) members[it.key()] = std::move(child);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      Json child = Scrub(e, name, id, phone, depth + 1);
      if (!child.is_discarded()) out.push_back(std::move(child));
    }
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if ((!id.empty() && s.find(id) != std::string::npos) || (!name.empty() && s.find(name) != std::string::npos) ||
        (!phone.empty() && s.find(phone) != std::string::npos)) {
      return Json(Json::value_t::discarded);
    }
  }
  return v;
}

}  // namespace

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string printedVerificationValue(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return formatSettingNumber(v->get<double>());
  return v->dump();
}

std::string firstVerificationString(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    std::string t = trimSpace(printedVerificationValue(v));
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

std::int64_t intValue(const Json* v) {
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  if (v->is_string()) {
    std::string t = trimSpace(v->get<std::string>());
    std::string_view s = t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return n;
  }
  return 0;
}

std::optional<double> floatPtr(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    std::string t = trimSpace(v->get<std::string>());
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc() && p == t.data() + t.size()) return d;
  }
  return std::nullopt;
}

bool truthyAny(const Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string t = trimSpace(v->get<std::string>());
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "true" || t == "1";
  }
  return false;
}

std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string stripDataURLBase64(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.rfind("data:", 0) == 0) {
    auto comma = t.find(',');
    if (comma != std::string::npos) return t.substr(comma + 1);
  }
  return t;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

plugins::VerificationResponse fittingVerificationAnswer(std::string_view pluginID, std::string_view method,
                                                        const plugins::FailureScrubber& secrets,
                                                        plugins::VerificationResponse answer) {
  answer.Reason = secrets.ScrubKnown(answer.Reason);
  answer.Raw = secrets.ScrubKnownIn(answer.Raw);
  std::string unfit;
  if (!answer.Answered) {
    unfit = "no result";  // a null result is no verdict, neither passed nor rejected
  } else if (text::utf8Length(trimSpace(answer.Status)) > kMaxPluginStatusChars) {
    unfit = "status longer than " + std::to_string(kMaxPluginStatusChars) + " characters";
  } else if (text::utf8Length(trimSpace(answer.ExternalID)) > kMaxSessionIDChars) {
    unfit = "external_id longer than " + std::to_string(kMaxSessionIDChars) + " characters";
  } else if (answer.Reason.size() > kMaxPluginReasonBytes) {
    unfit = "reason longer than " + std::to_string(kMaxPluginReasonBytes) + " bytes";
  }
  if (!unfit.empty()) {
    throw plugins::Error(plugins::Error::Kind::ResultDecode,
                         "plugin " + std::string(pluginID) + " " + std::string(method) + " result decode failed: " + unfit);
  }
  return answer;
}

Json pluginVerificationResult(std::string_view pluginID, std::string_view mode,
                              const plugins::VerificationResponse& answer) {
  std::string status = trimSpace(answer.Status);
  const bool passed = answer.Passed && (status.empty() || status == "verified");
  if (status.empty() || (status == "verified" && !passed)) status = passed ? "verified" : "rejected";
  std::string provider = trimSpace(answer.Provider);
  std::string answeredMode = trimSpace(answer.Mode);
  Json r;
  r["passed"] = passed;
  r["provider"] = provider.empty() ? std::string(pluginID) : provider;
  r["mode"] = answeredMode.empty() ? std::string(mode) : answeredMode;
  r["status"] = status;
  r["reason"] = answer.Reason;
  r["external_id"] = answer.ExternalID;
  r["raw"] = answer.Raw.is_object() ? Json(answer.Raw) : Json::object();
  if (answer.Score) r["score"] = *answer.Score;
  if (!answer.URL.empty()) r["url"] = answer.URL;
  if (!answer.QRPayload.empty()) r["qr_payload"] = answer.QRPayload;
  if (answer.ExpiresIn > 0) r["expires_in"] = answer.ExpiresIn;
  return r;
}

Json scrubPersonalData(const Json& value, std::string_view realName, std::string_view idCardNo) {
  return scrubPersonalData(value, realName, idCardNo, "");
}

Json scrubPersonalData(const Json& value, std::string_view realName, std::string_view idCardNo,
                       std::string_view phone) {
  Json out = Scrub(value, trimSpace(realName), trimSpace(idCardNo), trimSpace(phone), 0);
  return out.is_discarded() ? Json(nullptr) : out;
}

std::pair<net::HttpResponse, Json> exchangeVerificationJSON(const net::HttpRequest& req, std::string_view unreachable) {
  net::HttpResponse res;
  try {
    res = net::HttpClient().Do(req);
  } catch (const net::Error&) {
    throw HTTPError(503, std::string(unreachable));
  }
  Json body = http::ParseJSONOrDiscarded<Json>(res.body);
  if (!body.is_object()) body = Json::object();
  return {std::move(res), std::move(body)};
}

Json postJSONRaw(const std::string& url, std::string body, const net::Headers& headers,
                 std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.timeout = timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& header : headers) {
    const std::string& name = header.first;  // a named reference: lambdas cannot capture bindings in C++20
    std::erase_if(req.headers, [&](const auto& h) {
      return h.first.size() == name.size() &&
             std::equal(name.begin(), name.end(), h.first.begin(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
    });
    req.headers.push_back(header);
  }
  auto [res, answer] = exchangeVerificationJSON(req, "第三方实名认证接口请求失败");
  if (res.status < 200 || res.status > 299) {
    throw HTTPError(502, "第三方实名认证接口异常：HTTP " + std::to_string(res.status));
  }
  return answer;
}

Json postJSON(const std::string& url, const Json& payload, const net::Headers& headers,
              std::chrono::milliseconds timeout) {
  return postJSONRaw(url, payload.dump(), headers, timeout);
}

}  // namespace orv::identity

namespace orv::identity {

plugins::FailureScrubber verificationSecrets(const plugins::Service& plugins, std::string_view pluginID,
                                             const plugins::VerificationRequest& req) {
  plugins::FailureScrubber secrets;
  for (const std::string& value : plugins.SecretValues(pluginID, req.Config)) secrets.Secret(value);
  secrets.Personal(req.RealName).Personal(req.IDCardNo).Personal(req.Phone);
  return secrets;
}

plugins::FailureScrubber verificationScrubber(const plugins::VerificationRequest& req) {
  plugins::FailureScrubber scrub(req.Config);
  scrub.Personal(req.RealName).Personal(req.IDCardNo).Personal(req.Phone).Personal(req.ExternalID);
  return scrub;
}

}  // namespace orv::identity
