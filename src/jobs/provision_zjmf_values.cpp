// Value functions of the ZJMF purchase: reply checks, ids and amounts in replies, the root
// password, the call-back address and the host detail.

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/host_sync.h"
#include "domain/commerce/upstream/secrets.h"
#include "jobs/provision_zjmf.h"
#include "net/http_client.h"
#include "http/json_body.h"

namespace orv::jobs {

namespace {


const Json& dataOf(const Json& body) {
  const Json& data = jsonAt(body, "data");
  return data.is_object() ? data : body;
}

const Json& hostDataOf(const Json& detail) {
  const Json& data = jsonAt(detail, "host_data");
  return data.is_object() ? data : detail;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         commerce::ToLowerASCII(s.substr(s.size() - suffix.size())) == commerce::ToLowerASCII(suffix);
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

void ensureZJMFBodyOK(const commerce::upstreamCallResult& r, std::initializer_list<std::int64_t> allowed) {
  if (!net::is2xx(r.StatusCode)) {
    throw ZJMFReplyError("HTTP " + std::to_string(r.StatusCode) + "：" + commerce::trimmedSnippet(r.Text, 200));
  }
  const std::int64_t status = zjmfReplyStatus(r.Body);
  for (std::int64_t ok : allowed) {
    if (status == ok) return;
  }
  throw ZJMFReplyError(firstNonEmptyString({jsonAt(r.Body, "msg"), jsonAt(r.Body, "message"),
                                            jsonAt(r.Body, "status"), Json(r.Text)}));
}

std::int64_t randomInt(std::int64_t n) {
  if (n <= 0) return 0;
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t range = static_cast<std::uint64_t>(n);
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  for (;;) {
    std::uint64_t x = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1) return 0;
    if (x < limit) return static_cast<std::int64_t>(x % range);
  }
}

std::string randomZJMFPassword(const Json& config) {
  const Json& product = jsonAt(config, "product");
  const Json& source = product.is_object() ? product : config;
  std::int64_t length = 12;
  if (auto password = parseJSONObject(jsonAt(source, "password"))) {
    if (auto rule = parseJSONObject(jsonAt(*password, "rule"))) {
      if (auto n = int64Value(jsonAt(*rule, "len_num")); n && *n > 0) length = *n;
    }
  }
  length = std::clamp<std::int64_t>(length, 6, 20);
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDigits = "0123456789";
  const std::string all = std::string(kUpper) + std::string(kLower) + std::string(kDigits);
  std::string out;
  for (std::string_view set : {kUpper, kLower, kDigits}) {
    out.push_back(set[static_cast<std::size_t>(randomInt(static_cast<std::int64_t>(set.size())))]);
  }
  while (static_cast<std::int64_t>(out.size()) < length) {
    out.push_back(all[static_cast<std::size_t>(randomInt(static_cast<std::int64_t>(all.size())))]);
  }
  for (std::size_t i = out.size() - 1; i >= 1; --i) {
    std::swap(out[i], out[static_cast<std::size_t>(randomInt(static_cast<std::int64_t>(i) + 1))]);
  }
  return out;
}

std::optional<Json> parseJSONObject(const Json& v) {
  if (v.is_object()) return v;
  if (!v.is_string()) return std::nullopt;
  Json parsed = http::ParseJSONOrDiscarded<Json>(v.get_ref<const std::string&>());
  if (parsed.is_object()) return parsed;
  return std::nullopt;
}

std::optional<double> moneyValue(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return d >= 0 ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string text(commerce::TrimSpace(v.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

namespace {

// 0, "0" and "" are how the panel says it names nothing.
bool namesNothing(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
  return v.is_string() && (commerce::TrimSpace(v.get_ref<const std::string&>()).empty() ||
                           commerce::TrimSpace(v.get_ref<const std::string&>()) == "0");
}

}  // namespace

ZJMFPurchaseIDs readZJMFPurchaseIDs(const Json& body) {
  ZJMFPurchaseIDs out;
  const Json& data = jsonAt(body, "data");
  for (const Json* v : {&jsonAt(data, "invoiceid"), &jsonAt(data, "invoice_id"), &jsonAt(body, "invoiceid"),
                        &jsonAt(body, "invoice_id")}) {
    if (namesNothing(*v)) continue;
    out.invoice = commerce::remoteObjectID(*v);
    if (!out.invoice) out.unreadable = true;
    break;
  }
  const Json raw = commerce::firstNonNil(
      {jsonAt(data, "hostid"), jsonAt(data, "host_id"), jsonAt(body, "hostid"), jsonAt(body, "host_id")});
  if (namesNothing(raw)) return out;
  const Json list = raw.is_array() ? raw : Json::array({raw});
  for (const Json& element : list) {
    const std::optional<std::int64_t> id = commerce::remoteObjectID(element);
    if (!id) {
      out.unreadable = true;
    } else if (std::find(out.hosts.begin(), out.hosts.end(), *id) == out.hosts.end()) {
      out.hosts.push_back(*id);
    }
  }
  return out;
}

std::optional<std::int64_t> moneyCents(const Json& v) {
  std::string text;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    text = v.dump();
  } else if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) return std::nullopt;
    text = v.dump();  // the shortest text that reads back as the same number
  } else if (v.is_string()) {
    text = std::string(commerce::TrimSpace(v.get_ref<const std::string&>()));
  } else {
    return std::nullopt;
  }
  if (!moneyValue(Json(text))) return std::nullopt;  // not a non-negative decimal number
  // Plain decimals are read digit by digit; anything else (an exponent) through the double.
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '+') ++pos;
  std::int64_t whole = 0;
  bool digits = false;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    if (whole > 1'000'000'000'000'000) return std::nullopt;
    whole = whole * 10 + (text[pos] - '0');
    digits = true;
  }
  std::int64_t cents = 0;
  bool rest = false;  // a non-zero digit past the cents
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int n = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++n) {
      digits = true;
      if (n < 2) {
        cents = cents * 10 + (text[pos] - '0');
      } else if (text[pos] != '0') {
        rest = true;
      }
    }
    for (; n < 2; ++n) cents *= 10;
  }
  if (pos != text.size() || !digits) {
    const double d = *moneyValue(Json(text));
    if (d * 100 > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(std::ceil(d * 100 - 1e-6));
  }
  // A fraction of a cent counts as a whole cent more: the check never lets more pass.
  return whole * 100 + cents + (rest ? 1 : 0);
}

void validateZJMFInvoiceAmount(const Json& reply, std::int64_t unitPriceCents) {
  const Json& data = dataOf(reply);
  const Json& total = commerce::firstNonNil({jsonAt(data, "invoice_total"), jsonAt(data, "invoice_subtotal")});
  const std::optional<std::int64_t> amount = moneyCents(total);
  if (!amount) throw std::runtime_error("魔方财务账单校验失败：账单金额为空");
  // One cent of rounding at the panel is accepted.
  if (*amount - unitPriceCents > 1) {
    throw std::runtime_error("魔方财务账单校验失败：上游账单 " + commerce::centsYuanText(*amount) + " 大于本地实收 " +
                             commerce::centsYuanText(unitPriceCents));
  }
}

std::string normalizeZJMFDownstreamBaseURL(std::string_view value) {
  static constexpr std::string_view kDefault = "http://127.0.0.1";
  std::string_view v = trimTrailingSlashes(commerce::TrimSpace(value));
  if (!v.starts_with("http://") && !v.starts_with("https://")) return std::string(kDefault);
  for (std::string_view suffix : {std::string_view("/api/host/sync"), std::string_view("/api")}) {
    if (endsWithNoCase(v, suffix)) v = trimTrailingSlashes(v.substr(0, v.size() - suffix.size()));
  }
  return v.empty() ? std::string(kDefault) : std::string(v);
}

std::string settingStringFromDB(const db::Handle& h, std::string_view key) {
  std::string stored;
  try {
    auto row = h.QueryRow("SELECT `value` FROM system_settings WHERE `key` = ? LIMIT 1", {std::string(key)});
    if (!row || row->IsNull(0)) return "";
    stored = row->Get<std::string>(0);
  } catch (const std::exception&) {
    return "";
  }
  const Json v = http::ParseJSONOrDiscarded<Json>(stored);
  if (!v.is_discarded()) return v.is_string() ? stringValue(v).value_or("") : "";
  std::string_view raw = commerce::TrimSpace(stored);
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

// The status word of a host detail; "" when there is none.
std::string zjmfHostStatusWord(const Json& detail) {
  const Json& host = hostDataOf(detail);
  return firstNonEmptyString(
      {jsonAt(detail, "domainstatus"), jsonAt(detail, "status"), jsonAt(host, "domainstatus"), jsonAt(host, "status")});
}

bool zjmfHostReady(const Json& detail) {
  if (!detail.is_object() || detail.empty()) return false;
  if (commerce::ToLowerASCII(zjmfHostStatusWord(detail)) == "active") return true;
  const Json& host = hostDataOf(detail);
  for (const Json* v : {&jsonAt(detail, "mainip"), &jsonAt(detail, "main_ip"), &jsonAt(host, "dedicatedip"),
                        &jsonAt(host, "mainip"), &jsonAt(host, "main_ip"), &jsonAt(host, "ip")}) {
    if (stringValue(*v)) return true;
  }
  return false;
}

bool zjmfHostGone(const Json& detail) {
  const std::string word = commerce::ToLowerASCII(zjmfHostStatusWord(detail));
  return word == "failed" || word == "fraud" || word == "deleted" || word == "cancelled" || word == "canceled";
}

void applyZJMFHostDetail(ProvisionDraft& d, const Json& detail) {
  commerce::Instance& i = d.instance;
  const Json& host = hostDataOf(detail);
  std::string ip = firstNonEmptyString(
      {jsonAt(host, "dedicatedip"), jsonAt(host, "mainip"), jsonAt(host, "main_ip"), jsonAt(host, "ip")});
  if (ip.empty()) {
    const Json& assigned = jsonAt(host, "assignedips");
    if (assigned.is_array() && !assigned.empty()) ip = stringValue(assigned.front()).value_or("");
  }
  if (!ip.empty()) {
    i.MainIP = ip;
    d.Touch("main_ip");
  }
  if (auto port = int64Value(jsonAt(host, "port")); port && *port >= 1 && *port <= 65535) {
    i.SSHPort = *port;
    d.Touch("ssh_port");
  }
  if (std::string name = firstNonEmptyString({jsonAt(host, "domain"), jsonAt(host, "hostname")}); !name.empty()) {
    i.Hostname = name;
    d.Touch("hostname");
  }
  if (std::string pass = firstNonEmptyString({jsonAt(host, "password"), jsonAt(host, "rootpassword")});
      !pass.empty()) {
    try {
      i.RootPassword = commerce::EncryptStoredSecret(pass);
      d.Touch("root_password");
    } catch (const std::exception&) {
      // The column keeps what it held.
    }
  }
  // The panel's due date is what the shop owes the panel, not the customer's term: it stays in the
  // host block for staff, and the expiry is the term the customer paid for (provisionZJMF).
}

namespace {

// A host's creation time as the panel shows it: Unix seconds, an RFC 3339 time, or a date and time
// without zone, which a ZJMF panel writes in China time (UTC+8). nullopt when it cannot be read.
std::optional<db::Time> zjmfCreationTime(const Json& v) {
  if (const std::optional<std::int64_t> seconds = int64Value(v)) {
    if (*seconds <= 0) return std::nullopt;
    return commerce::addWithinRange(db::Time{}, std::chrono::seconds(*seconds));
  }
  const std::optional<std::string> text = stringValue(v);
  if (!text) return std::nullopt;
  if (const std::optional<db::Time> zoned = commerce::parseRFC3339(*text)) return zoned;
  try {
    if (const std::optional<db::Time> chinaTime = commerce::readTypedTime(*text)) {
      return *chinaTime - std::chrono::hours(8);
    }
  } catch (const commerce::HTTPError&) {
    // A date outside the range the clock holds reads as none.
  }
  return std::nullopt;
}

// The same value by meaning: two whole numbers compare as numbers ("7" is 7), anything else as
// trimmed text.
bool sameID(const Json& shown, std::string_view sent) {
  const std::optional<std::int64_t> a = int64Value(shown);
  const std::optional<std::int64_t> b = int64Value(Json(std::string(sent)));
  if (a && b) return *a == *b;
  return stringValue(shown).value_or("") == trimmedText(sent);
}

}  // namespace

std::string zjmfHostMismatch(const Json& detail, const ZJMFPurchaseSent& sent) {
  const Json& host = hostDataOf(detail);
  const std::string name = firstNonEmptyString({jsonAt(host, "domain"), jsonAt(host, "hostname")});
  if (!name.empty() && !sent.host.empty() &&
      commerce::ToLowerASCII(name) != commerce::ToLowerASCII(trimmedText(sent.host))) {
    return "主机名不是本次下单的 " + sent.host;
  }
  for (const char* key : {"productid", "product_id", "pid"}) {
    const Json& product = jsonAt(host, key);
    if (!valuePresent(product)) continue;
    if (!sent.pid.empty() && !sameID(product, sent.pid)) {
      return "产品不是本次下单的 " + sent.pid;
    }
    break;
  }
  for (const char* key : {"regdate", "create_time", "created_at"}) {
    const Json& created = jsonAt(host, key);
    // 0 and the zero date are how a panel writes "not recorded".
    if (!valuePresent(created) || int64Value(created) == 0 ||
        stringValue(created).value_or("").starts_with("0000-00-00")) {
      continue;
    }
    if (!sent.firstSentAt) break;
    const std::optional<db::Time> at = zjmfCreationTime(created);
    if (!at) return "创建时间无法识别";
    if (*at < *sent.firstSentAt - kZJMFClockAllowance) return "创建时间早于本实例首次下单 " + rfc3339UTC(*sent.firstSentAt);
    break;
  }
  return "";
}

Json sanitizeZJMFHostPayload(const Json& detail) { return sanitizeZJMFReply(detail); }

Json sanitizeZJMFReply(const Json& reply) { return commerce::stripCallbackSecrets(commerce::stripSecrets(reply)); }

}  // namespace orv::jobs
