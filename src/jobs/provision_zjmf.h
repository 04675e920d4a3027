#pragma once
// The ZJMF finance provider of the provision worker: the shop buys the host at a ZJMF panel,
// pays the panel's invoice from its own credit there and waits for the host.
//
// The value functions below are pure (no database, no network) apart from randomZJMFPassword's
// random source and settingStringFromDB; the provider itself is ProvisionWorker::provisionZJMF.
//
//   ZJMFConfigChoice c = buildZJMFConfigOptions(productConfig, instance, snapshot);
//   cart["configoptions"] = c.configoptions;   // option id -> sub-option id or quantity
//   cart["billingcycle"] = zjmfBillingCycle(instance.Cycle);

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/upstream/client.h"
#include "jobs/provision_draft.h"

namespace orv::jobs {

// ---- configuration options of a ZJMF product ----

struct ZJMFConfigChoice {
  Json configoptions = Json::object();  // upstream option id -> sub-option id (text) or quantity
  Json os = Json::object();             // sub-option id -> label, from the option keyed "os"
};

// Fixed provisioning fields as configured, then the customer's values for the keys they may
// choose (the snapshot as soldItemForProvisioning left it: no key of a fixed field), then the
// instance's sizes (and bw from out_bw). A customer's value never replaces a fixed field.
Json snapshotConfigValues(const Json& snapshot, const commerce::Instance& inst);
// os_image as (system value, label): "v|label" splits at the first bar; no bar: both whole.
std::pair<std::string, std::string> selectedOS(const commerce::Instance& inst);
ZJMFConfigChoice buildZJMFConfigOptions(const Json& config, const commerce::Instance& inst, const Json& snapshot);
// The lower-case key before "|" of the option's option_name (else name).
std::string zjmfOptionKey(const Json& option);
// The present values under the names an option key stands for (aliases), in lookup order.
std::vector<Json> candidateConfigValues(std::string_view key, const Json& values);
bool isZJMFQuantityOption(const Json& optionType);
// The quantity to send, held within qty_minimum and qty_maximum (0: no upper limit); nullopt
// leaves the option out.
std::optional<std::int64_t> quantityValueForOption(const Json& option, const Json& wanted);
// (sub-option id, label): text match, then number match, then the first visible sub-option.
std::pair<std::string, std::string> matchZJMFSubID(const Json& option, const Json& wanted);
// The sub-options not hidden by a "1"/"true" text; all of them when every one is hidden.
Json visibleZJMFSubs(const Json& option);
bool zjmfSubMatches(const Json& sub, std::string_view wantedText);
// "key|a^b^" -> "b": the part after the first bar, and of "^"-joined parts the last non-empty.
std::string displayZJMFLabel(const Json& value);
// The first run of decimal digits in the text form; 0 without one.
std::int64_t firstNumber(const Json& value);
// The shop's cycle word as the panel's billingcycle; blank: monthly; unknown: unchanged.
std::string zjmfBillingCycle(std::string_view cycle);

// ---- replies and values of the purchase ----

// A reply the panel refused: a status outside 200..299 or a body status not allowed.
class ZJMFReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "HTTP %d：<reply cut to 200 bytes>" outside 2xx; then a body status (0 when none) outside
// `allowed`: the msg, message, textual status or whole reply text. Throws ZJMFReplyError.
void ensureZJMFBodyOK(const commerce::upstreamCallResult& r, std::initializer_list<std::int64_t> allowed);

// Uniform in [0, n) from the cryptographic source; 0 when n <= 0 or the source fails.
std::int64_t randomInt(std::int64_t n);
// len_num of the product's password rule (6..20, default 12); one upper, one lower, one digit.
std::string randomZJMFPassword(const Json& config);
// An object, or a text holding a JSON object.
std::optional<Json> parseJSONObject(const Json& v);
// A non-negative number, or a text that reads as one.
std::optional<double> moneyValue(const Json& v);
// moneyValue in whole cents, read from the decimal text (no binary rounding); a fraction of a
// cent rounds up.
std::optional<std::int64_t> moneyCents(const Json& v);

// The invoice and the hosts a panel reply names: the invoice under data.invoiceid,
// data.invoice_id, invoiceid or invoice_id (the first that names one), the hosts under the first
// of data.hostid, data.host_id, hostid and host_id present (one id or a list; the same id named
// twice counts once). 0, "0", "" and an empty list name nothing. Each id is read by
// commerce::remoteObjectID; one it refuses (15.7, "15.7", 1e30, -3, a list holding one) makes
// the reply `unreadable`: no id of it identifies anything.
struct ZJMFPurchaseIDs {
  std::optional<std::int64_t> invoice;
  std::vector<std::int64_t> hosts;
  bool unreadable = false;
};
ZJMFPurchaseIDs readZJMFPurchaseIDs(const Json& body);
// Throws std::runtime_error when the invoice asks more than one cent above the unit price; the
// comparison is in integer cents.
void validateZJMFInvoiceAmount(const Json& reply, std::int64_t unitPriceCents);

// The base address the panel calls back: http(s) only, "/api/host/sync" and "/api" cut;
// anything else the local default.
std::string normalizeZJMFDownstreamBaseURL(std::string_view value);
// The text of a setting: a JSON text its trimmed value, any other JSON value ""; an invalid
// JSON value trimmed and unquoted; no row or any error "".
std::string settingStringFromDB(const db::Handle& h, std::string_view key);

// The host's status word (domainstatus, status, also under host_data); "" when none.
std::string zjmfHostStatusWord(const Json& detail);
bool zjmfHostReady(const Json& detail);
// failed, fraud, deleted, cancelled: the panel will not deliver this host.
bool zjmfHostGone(const Json& detail);
// What a purchase sent to the panel, against which a host the panel names for the instance only
// in its duplicate check is compared before it is adopted.
struct ZJMFPurchaseSent {
  std::string host;                     // the cart's host name
  std::string pid;                      // the panel's product id
  std::optional<db::Time> firstSentAt;  // the earliest settle sent for the instance, when known
};
// How far the panel's clock may run behind the shop's when a host's creation is compared with the
// time a settle was sent.
inline constexpr std::chrono::minutes kZJMFClockAllowance{5};
// Why a host detail (the payload of a host reading, host_data or flat) is not this purchase's:
// a host name (domain, else hostname; compared in lower case), a product (productid, product_id,
// pid; by number when both read as one) or a creation time (regdate, create_time, created_at:
// Unix seconds, RFC 3339, or a date and time without zone in the panel's China time) that it shows
// and that differs from what was sent, a creation earlier than the first settle by more than
// kZJMFClockAllowance, or a creation shown in a form that cannot be read. "" when nothing it
// shows differs; what it does not show (a blank value, a creation of 0 or the zero date) is not
// compared. The reason names what differs, never the
// host's own values (they may be another client's).
std::string zjmfHostMismatch(const Json& detail, const ZJMFPurchaseSent& sent);

// Address, port, host name and root password (encrypted) of a host detail; never the due date,
// which is the panel's term with the shop, not the one the customer paid for.
void applyZJMFHostDetail(ProvisionDraft& d, const Json& detail);
// The detail as it is stored: sanitizeZJMFReply.
Json sanitizeZJMFHostPayload(const Json& detail);
// A panel reply as it is stored in the instance's payload: without secret keys and without the
// call-back's signature, rand_str and downstream_* members (stripCallbackSecrets), at any depth.
// The purchase's resume reads only statuses and invoice and host ids from it.
Json sanitizeZJMFReply(const Json& reply);

// The host name (hostname, else alias, else "server-<id>"; written to the instance) and a fresh
// root password of the purchase.
std::pair<std::string, std::string> ensureZJMFLoginFields(ProvisionDraft& d, const Json& config);
// The cart the settle buys: pid, billingcycle, serverid, configoptions, customfield, currencyid,
// qty, os, host, password (in clear: sent only in the settle), hostid.
Json buildZJMFCartData(ProvisionDraft& d, const Json& snapshot, const Json& config, const commerce::Product& product);
// The call-back fields added last to the check, the settle and the credit payment.
Json zjmfDownstreamPayload(const commerce::Instance& inst, const std::string& baseURL);

}  // namespace orv::jobs
