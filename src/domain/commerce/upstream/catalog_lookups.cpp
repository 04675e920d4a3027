/*
 * Answers administrators' look-ups of what an upstream server offers: areas and images of a DCIM
 * cloud, and products and product configurations of a ZJMF finance panel. A look-up loads the
 * server row, rejects a disabled one, makes a GET call and reshapes the reply into JSON with fixed
 * keys. Upstream replies vary in shape, so the reshaping reads them through small helpers that
 * turn a missing member into null and skip list elements that are not objects. The normalize,
 * summarize and extract functions work on their arguments alone, without database or network. No
 * state is kept between calls.
 */
#include "domain/commerce/upstream/catalog_lookups.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

namespace {

constexpr std::chrono::seconds kDCIMTimeout{15};
constexpr std::chrono::seconds kZJMFTimeout{30};
// Caps the sub-options listed per option, not those counted: an option with 25 lists 20 in "subs"
// while its "sub_count" says 25.
constexpr std::size_t kMaxSubOptions = 20;

// ---- small readers of loosely shaped upstream objects ----

const Json& Null() {
  // Static, because Member hands out references to it that must outlive the call.
  static const Json null;
  return null;
}

// The member as received; null when missing or when `obj` is not an object.
const Json& Member(const Json& obj, std::string_view key) {
  // The result points into `obj` or at the shared null, so `obj` must stay alive while it is used.
  // Chained look-ups need no checks between them, since a look-up in null answers null again.
  if (!obj.is_object()) return Null();
  auto it = obj.find(key);
  return it == obj.end() ? Null() : *it;
}

std::string Text(const Json& v) { return std::string(TrimSpace(plainText(v))); }

// The text form of the first member that is not blank; "" when none.
std::string FirstText(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string t = Text(Member(obj, k));
    if (!t.empty()) return t;
  }
  return {};
}

// Ids leave as text whatever type the upstream used, so 12 and "12" both answer "12"; a blank one
// becomes null rather than "".
Json IDOrNull(const Json& v) {
  std::string t = Text(v);
  return t.empty() ? Json() : Json(std::move(t));
}

// The elements of a list that are objects, in order; none for anything that is not a list.
std::vector<const Json*> Objects(const Json& list) {
  // The pointers refer to elements of `list` and hold only while it lives unchanged; ToArray makes
  // copies that stand on their own.
  std::vector<const Json*> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (e.is_object()) out.push_back(&e);
  }
  return out;
}

Json ToArray(const std::vector<const Json*>& rows) {
  Json out = Json::array();
  for (const Json* r : rows) out.push_back(*r);
  return out;
}

// Whole amounts as integers so that 10.00 answers 10, not 10.0.
Json MoneyJSON(const std::optional<double>& v) {
  if (!v) return nullptr;
  // Below 2^53 a whole double converts to a 64-bit integer exactly. There is no lower bound here
  // because moneyOrNil, the source of these values, already refuses negative and non-finite
  // amounts.
  if (*v == std::floor(*v) && *v < 9007199254740992.0) return static_cast<std::int64_t>(*v);
  return *v;
}

// ---- cloud resources ----

std::string TrimSpacesAndSlashes(std::string_view s) {
  const auto cut = [](char c) { return c == ' ' || c == '/'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Joins group and name, then trims what a missing half leaves over. With no group, " / Debian 12"
// becomes "Debian 12"; with no name, "Linux / " becomes "Linux"; with neither, nothing is left and
// the id serves as label. The group comes from the flat "group_name" first, then from "name"
// inside a "group" object.
std::string ImageLabel(const Json& row) {
  std::string group = Text(Member(row, "group_name"));
  if (group.empty()) group = nestedMapString(row, {"group", "name"});
  std::string label = TrimSpacesAndSlashes(TrimSpace(group + " / " + Text(Member(row, "name"))));
  return label.empty() ? Text(Member(row, "id")) : label;
}

// Gives areas and images one row shape. "extra" is the file name of an image or the country code
// of an area, null when missing, and "raw" carries the upstream row unchanged.
Json CloudResourceRow(const Json& row, bool images) {
  Json out = Json::object();
  out["id"] = Text(Member(row, "id"));
  out["label"] = images ? ImageLabel(row) : FirstText(row, {"name", "id"});
  out["extra"] = Member(row, images ? "filename" : "country_code");
  out["raw"] = row;
  return out;
}

// ---- ZJMF ----

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// One ZJMF call judged as the look-ups need: any call error or unsuccessful reply is a 502.
Json ZJMFData(const CloudServer& server, std::string_view path, const Json& payload, std::string_view what) {
  upstreamCallResult r;
  try {
    r = CallZJMFAPI(server, path, "GET", payload, kZJMFTimeout);
  } catch (const std::exception& e) {
    // The original exception stays nested inside the 502, so a handler can still unwrap the cause.
    std::throw_with_nested(HTTPError(502, e.what()));
  }
  // Both tests are needed: a panel can answer HTTP 200 with a body that reports failure.
  if (!Is2xx(r.StatusCode) || !zjmfSuccess(r.Body)) {
    throw HTTPError(502, "zjmf " + std::string(what) + " failed: " + upstreamMessage(r.Body, r.Text));
  }
  const Json& data = Member(r.Body, "data");
  // A successful reply without a "data" object becomes an empty object, from which the normalizers
  // build empty lists instead of failing.
  return data.is_object() ? data : Json::object();
}

// `price` and `setupFee` are the member names read from an upstream pricing row; `cycle` and
// `label` are what the answer shows.
struct PriceCycle {
  std::string_view cycle, label, price, setupFee;
};

// Cycles are answered in this order. The answered name can differ from the upstream key, as with
// "semi_annually" read from "semiannually".
constexpr std::array<PriceCycle, 7> kPriceCycles{{
    {"monthly", "Monthly", "monthly", "msetupfee"},
    {"quarterly", "Quarterly", "quarterly", "qsetupfee"},
    {"semi_annually", "Semi-annually", "semiannually", "ssetupfee"},
    {"annually", "Annually", "annually", "asetupfee"},
    {"biennially", "Biennially", "biennially", "bsetupfee"},
    {"triennially", "Triennially", "triennially", "tsetupfee"},
    {"one_time", "One-time", "onetime", "osetupfee"},
}};

}  // namespace

// ---- operations ----

Json AdminCloudResources(const Service& s, std::int64_t cloudServerID, std::string_view kind) {
  s.requireDB();
  CloudServer server = adminCloudServer(s, cloudServerID);
  if (server.Disabled) throw HTTPError(400, "cloud server is disabled");
  // Other server types and agent accounts answer an empty list, not an error. This comes before
  // `kind` is checked, so even an unknown kind answers [] for them.
  if (server.ServerType != "dcim_cloud" || server.AccountType == "agent") return Json::array();

  const std::string k = ToLowerASCII(TrimSpace(kind));
  std::string_view path;
  FormValues query;
  if (k == "area" || k == "areas") {
    path = "/areas";
    query = {{"sort", {"asc"}}, {"list_type", {"all"}}};
  } else if (k == "image" || k == "images") {
    path = "/image";
    query = {{"per_page", {"9999"}}, {"sort", {"asc"}}};
  } else {
    throw HTTPError(400, "unknown cloud resource kind: " + std::string(kind));
  }

  // Call errors keep their own text; the admin error mapping answers them.
  upstreamCallResult r = callDCIMPath(server, path, "GET", query, kDCIMTimeout);
  if (!Is2xx(r.StatusCode)) {
    throw HTTPError(400, "upstream HTTP " + std::to_string(r.StatusCode) + ": " + trimmedSnippet(r.Text, 200));
  }

  // `k` is one of the four accepted words by now, so the prefix alone tells "image" and "images"
  // from the areas.
  const bool images = k.starts_with("image");
  Json out = Json::array();
  for (const Json& row : upstreamListRows(r.Body)) {
    if (images) {
      auto status = int64FromAny(Member(row, "status"));
      // Only a readable status other than 1 hides an image; one with a missing or unreadable
      // status stays listed.
      if (status && *status != 1) continue;
    }
    out.push_back(CloudResourceRow(row, images));
  }
  return out;
}

// The common gate of the ZJMF look-ups: a disabled server or one of another type is refused with
// 400 before any upstream call is made.
CloudServer adminZJMFFinanceServer(const Service& s, std::int64_t id) {
  s.requireDB();
  CloudServer server = adminCloudServer(s, id);
  if (server.Disabled) throw HTTPError(400, "cloud server is disabled");
  if (server.ServerType != "zjmf_finance") throw HTTPError(400, "please select a ZJMF finance cloud server");
  return server;
}

Json AdminZJMFFinanceProducts(const Service& s, std::int64_t cloudServerID) {
  CloudServer server = adminZJMFFinanceServer(s, cloudServerID);
  // The account type decides which product list is asked for; normalizeZJMFProductList accepts
  // either reply, grouped or flat.
  const std::string_view path = server.AccountType == "resource" ? "/resource/products" : "/cart/all";
  return normalizeZJMFProductList(ZJMFData(server, path, Json::object(), "product list"));
}

Json AdminZJMFFinanceProductConfig(const Service& s, std::int64_t cloudServerID, std::string_view pid) {
  CloudServer server = adminZJMFFinanceServer(s, cloudServerID);
  Json payload = {{"pid", std::string(pid)}};
  return normalizeZJMFProductConfig(ZJMFData(server, "/cart/get_product_config", payload, "product config"));
}

// ---- reshaping ----

Json upstreamListRows(const Json& body) {
  // Tries the known places for rows in turn and takes the first that holds at least one object, so
  // an empty list does not end the search. For {"data":{"data":[],"list":[{"id":1}]}} the inner
  // "data" is passed over and "list" answers. The top-level "list" is the last resort, and the
  // result is an empty array when that has no rows either.
  const Json& data = Member(body, "data");
  if (data.is_object()) {
    for (std::string_view key : {"data", "list", "items", "rows"}) {
      auto rows = Objects(Member(data, key));
      if (!rows.empty()) return ToArray(rows);
    }
  } else if (data.is_array()) {
    auto rows = Objects(data);
    if (!rows.empty()) return ToArray(rows);
  }
  return ToArray(Objects(Member(body, "list")));
}

// Walks down one key per step and answers "" as soon as a key is left but the current value is not
// an object. With {"group","name"} a row whose "group" is a plain string therefore gives "".
std::string nestedMapString(const Json& obj, const std::vector<std::string>& path) {
  const Json* cur = &obj;
  for (const std::string& key : path) {
    if (!cur->is_object()) return {};
    cur = &Member(*cur, key);
  }
  return Text(*cur);
}

// Accepts a flat product list and a list of groups, even mixed. An entry with objects under
// "products" is a group, whose members go both into the flat "products" and into their group; any
// other entry is read as a product itself. Products without an id are dropped.
Json normalizeZJMFProductList(const Json& data) {
  auto entries = Objects(Member(data, "products"));
  if (entries.empty()) entries = Objects(Member(data, "list"));
  if (entries.empty()) entries = Objects(Member(data, "data"));

  Json products = Json::array();
  Json groups = Json::array();
  for (const Json* entry : entries) {
    auto members = Objects(Member(*entry, "products"));
    if (members.empty()) {
      if (auto p = normalizeZJMFProduct(*entry)) products.push_back(std::move(*p));
      continue;
    }
    Json groupProducts = Json::array();
    for (const Json* member : members) {
      if (auto p = normalizeZJMFProduct(*member, entry)) {
        // Copied here and moved on the next line; in the other order the flat list would receive a
        // moved-from value.
        products.push_back(*p);
        groupProducts.push_back(std::move(*p));
      }
    }
    std::string name = FirstText(*entry, {"name", "group_name"});
    Json group = Json::object();
    group["id"] = IDOrNull(Member(*entry, "id"));
    group["name"] = name.empty() ? "Ungrouped" : name;
    group["products"] = std::move(groupProducts);
    groups.push_back(std::move(group));
  }

  const auto count = int64FromAny(Member(data, "count"));
  // Taken before `products` is moved into the answer. It stands in only when the upstream sent no
  // readable "count"; a sent count wins even if it differs from the number of products listed.
  const auto flatCount = static_cast<std::int64_t>(products.size());
  Json out = Json::object();
  out["products"] = std::move(products);
  out["groups"] = std::move(groups);
  out["count"] = count ? *count : flatCount;
  out["currency"] = Member(data, "currency");
  return out;
}

// Answers nullopt for a product without any id, and the caller then leaves it out. Given a
// `group`, its name and id describe the product; without one, the product's own "group_name" and
// "gid" do. A group with no name also falls back to the product's "group_name", but a group with
// no id gives a null "group_id".
std::optional<Json> normalizeZJMFProduct(const Json& product, const Json* group) {
  const std::string id = FirstText(product, {"id", "pid", "product_id"});
  if (id.empty()) return std::nullopt;
  std::string name = FirstText(product, {"name"});
  std::string groupName = group ? FirstText(*group, {"name", "group_name"}) : std::string();
  if (groupName.empty()) groupName = Text(Member(product, "group_name"));

  Json out = Json::object();
  out["id"] = id;
  out["name"] = name.empty() ? "Product " + id : name;
  out["type"] = Member(product, "type");
  out["description"] = Member(product, "description");
  out["group_id"] = group ? IDOrNull(Member(*group, "id")) : IDOrNull(Member(product, "gid"));
  out["group_name"] = groupName.empty() ? Json() : Json(groupName);
  return out;
}

Json normalizeZJMFProductConfig(const Json& data) {
  // Starts at null so that a reply without a product object still yields all the product keys,
  // each null. "products" is used here only when it is a single object, not a list.
  const Json* source = &Null();
  if (Member(data, "products").is_object()) {
    source = &Member(data, "products");
  } else if (Member(data, "product").is_object()) {
    source = &Member(data, "product");
  }
  Json product = Json::object();
  product["id"] = IDOrNull(Member(*source, "id"));
  for (std::string_view key : {"name", "type", "description", "pay_method", "stock_control", "qty", "hidden", "retired"}) {
    product[std::string(key)] = Member(*source, key);
  }

  const auto pricings = Objects(Member(data, "product_pricings"));
  const auto fields = Objects(Member(data, "customfields"));

  Json groups = Json::array();
  std::int64_t optionCount = 0;
  std::int64_t subCount = 0;
  for (const Json* g : Objects(Member(data, "config_groups"))) {
    Json group = summarizeZJMFConfigGroup(*g);
    for (const Json& option : group["options"]) {
      ++optionCount;
      // Relies on summarizeZJMFConfigOption writing "sub_count" as an integer for every option.
      // The total therefore includes sub-options beyond the listing cap.
      subCount += option["sub_count"].get<std::int64_t>();
    }
    groups.push_back(std::move(group));
  }

  Json out = Json::object();
  out["product"] = std::move(product);
  // The currency of the first pricing row stands for the whole configuration; each cycle also
  // carries the code of its own row.
  out["currency"] = pricings.empty() ? Json() : Member(*pricings.front(), "code");
  out["cycles"] = extractZJMFPriceCycles(ToArray(pricings));
  out["customfields"] = summarizeZJMFCustomFields(ToArray(fields));
  out["customfield_count"] = static_cast<std::int64_t>(fields.size());
  // Counted before the move on the next line empties `groups`.
  const auto groupCount = static_cast<std::int64_t>(groups.size());
  out["config_groups"] = std::move(groups);
  out["config_group_count"] = groupCount;
  out["config_option_count"] = optionCount;
  out["sub_option_count"] = subCount;
  return out;
}

Json summarizeZJMFCustomFields(const Json& fields) {
  Json out = Json::array();
  for (const Json* f : Objects(fields)) {
    Json row = Json::object();
    row["id"] = IDOrNull(Member(*f, "id"));
    row["fieldname"] = Member(*f, "fieldname");
    row["fieldtype"] = Member(*f, "fieldtype");
    // Reduced to a plain boolean, while the neighbouring members pass through as received.
    row["required"] = truthy(Member(*f, "required"));
    row["description"] = Member(*f, "description");
    row["fieldoptions"] = Member(*f, "fieldoptions");
    out.push_back(std::move(row));
  }
  return out;
}

Json summarizeZJMFConfigGroup(const Json& group) {
  Json options = Json::array();
  for (const Json* o : Objects(Member(group, "options"))) options.push_back(summarizeZJMFConfigOption(*o));
  Json out = Json::object();
  out["id"] = IDOrNull(Member(group, "id"));
  out["name"] = Member(group, "name");
  out["description"] = Member(group, "description");
  out["options"] = std::move(options);
  return out;
}

Json summarizeZJMFConfigOption(const Json& option) {
  const auto subs = Objects(Member(option, "sub"));
  Json kept = Json::array();
  for (std::size_t i = 0; i < subs.size() && i < kMaxSubOptions; ++i) {
    Json sub = Json::object();
    sub["id"] = IDOrNull(Member(*subs[i], "id"));
    sub["option_name"] = Member(*subs[i], "option_name");
    sub["qty_minimum"] = Member(*subs[i], "qty_minimum");
    sub["qty_maximum"] = Member(*subs[i], "qty_maximum");
    kept.push_back(std::move(sub));
  }
  Json out = Json::object();
  out["id"] = IDOrNull(Member(option, "id"));
  out["option_name"] = FirstText(option, {"option_name", "name"});
  out["option_type"] = Member(option, "option_type");
  out["sub_count"] = static_cast<std::int64_t>(subs.size());
  out["subs"] = std::move(kept);
  return out;
}

// Yields one entry per pricing row and cycle, so rows in two currencies can both give a "monthly"
// entry. A row with "monthly":"10.00" and a blank "msetupfee" gives price 10 and setup_fee null.
Json extractZJMFPriceCycles(const Json& pricingRows) {
  Json out = Json::array();
  for (const Json* row : Objects(pricingRows)) {
    for (const PriceCycle& c : kPriceCycles) {
      auto price = moneyOrNil(Member(*row, c.price));
      auto setup = moneyOrNil(Member(*row, c.setupFee));
      // Skipped only when neither amount is usable; a price of 0 is a value and keeps its cycle.
      if (!price && !setup) continue;
      Json cycle = Json::object();
      cycle["cycle"] = c.cycle;
      cycle["label"] = c.label;
      cycle["price"] = MoneyJSON(price);
      cycle["setup_fee"] = MoneyJSON(setup);
      cycle["currency"] = Member(*row, "code");
      out.push_back(std::move(cycle));
    }
  }
  return out;
}

// Accepts a complete, finite, non-negative decimal and answers nullopt for anything else, so an
// unusable amount never turns into 0.
std::optional<double> moneyOrNil(const Json& value) {
  std::string text = Text(value);
  std::string_view t = text;
  if (t.empty()) return std::nullopt;
  // std::from_chars does not accept a leading plus sign, so "+5.00" needs it removed first.
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1,200.00" stops at the comma after reading 1 and is refused
  // instead of being taken as 1.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // std::from_chars also parses "inf" and "nan", which JSON numbers cannot express; a negative
  // such as "-1.00" counts as no price.
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace orv::commerce
