/*
 * Carries an admin request from route to table and back: it reads path, query and body, runs
 * generic reads and writes on a fixed set of tables, and maps failures to statuses. Body decoders
 * write their own 400 and return false or nullopt, while record decoders and table functions
 * throw, and AdminWriteError turns what was thrown into an answer. Raw operations pass their table
 * name through TableSQL and bind values as parameters, and rawSave checks field names against the
 * live schema. List pages come from one PreparedQuery, whose count and page share the same
 * conditions.
 */
#include "domain/commerce/admin_frame/frame.h"

#include "domain/commerce/admin_frame/staff_values.h"

#include <date/date.h>

#include <array>
#include <set>
#include <regex>
#include <sstream>

#include "db/error.h"
#include "db/record_json.h"
#include "domain/commerce/provision/interfaces.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "http/json_body.h"
#include "middleware/auth.h"
#include "net/error.h"
#include "http/server.h"
#include "plugins/errors.h"
#include "redis/redis.h"
#include "response/response.h"

namespace orv::commerce {

namespace {


std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// fn(e) for the error and every error nested inside it, outermost first.
template <class Fn>
void ForEachNested(const std::exception_ptr& err, Fn&& fn) {
  // Each round rethrows the current error to get at its object. An exception thrown with
  // std::throw_with_nested also derives from std::nested_exception, which is what the cast below
  // finds; without it, or with an empty nested pointer, the walk ends.
  std::exception_ptr cur = err;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::exception& e) {
      fn(e);
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      cur = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      // Something that is not a std::exception cannot be passed to fn or searched for a nested
      // error, so the walk stops there.
      cur = nullptr;
    }
  }
}

// A JSON value parsed as one leading value; text after it is not read.
Json ParseLeading(std::string_view body) { return http::ParseLeadingJSON<Json>(body); }

// Refuses with the general message that names no field; FieldRefusal is the way to get the column
// into the answer.
[[noreturn]] void BadRequest() { throw HTTPError(400, kBadRequest); }

// A value of the wrong kind for its column; the record decoder names the column.
struct FieldRefusal {
  // Not a std::exception, so it must be caught by DecodeRecordImpl and never leave it. The view
  // does not own its text, which therefore has to be a literal or another static string.
  std::string_view problem;
};

template <class F>
void DecodeField(const Json& v, F& out) {
  // The branch is picked at compile time from the field's type, and the order matters. Optionals
  // come first so that null clears them, JSONRaw comes before the null test so that it handles
  // null itself, and bool comes before the integers because std::integral accepts bool too.
  if constexpr (db::detail::IsOptionalField<F>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    // Decoding into a separate value leaves the field untouched when the inner decode throws.
    typename F::value_type inner{};
    DecodeField(v, inner);
    out = std::move(inner);
  } else if constexpr (std::same_as<F, db::JSONRaw>) {
    out = jsonRawFromAny(v);
  } else if (v.is_null()) {
    // null leaves a plain field at its zero value
  } else if constexpr (std::same_as<F, db::Decimal>) {
    std::optional<db::Decimal> d;
    // A JSON number is turned back into text so that 19.9 and "19.9" go through the same price
    // parser. A boolean, list or object leaves d empty and is refused below.
    if (v.is_number()) d = staffPriceText(v.dump());
    else if (v.is_string()) d = staffPriceText(v.get<std::string>());
    if (!d) throw FieldRefusal{kStaffPriceProblem};
    out = *d;
  } else if constexpr (std::same_as<F, bool>) {
    if (!v.is_boolean()) BadRequest();
    out = v.get<bool>();
  } else if constexpr (std::integral<F>) {
    // A float is refused even when it is whole, so 5 passes and 5.0 does not. The second test
    // stops unsigned values past the signed 64-bit maximum, such as 9223372036854775808, which
    // would otherwise wrap to a negative number.
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      throw FieldRefusal{"must be a whole number"};
    }
    out = v.get<F>();
  } else if constexpr (std::same_as<F, std::string>) {
    if (!v.is_string()) BadRequest();
    out = v.get<std::string>();
  } else if constexpr (std::same_as<F, db::Time>) {
    if (!v.is_string()) BadRequest();
    auto t = readTypedRFC3339(v.get<std::string>());  // 400 naming the range for a date it cannot hold
    if (!t) BadRequest();
    out = *t;
  } else {
    // The condition depends on F, so it fires only when a record with an unsupported field type is
    // actually decoded, and then as a compile error.
    static_assert(sizeof(F) == 0, "unsupported record field");
  }
}

template <class T>
T DecodeRecordImpl(const Json& obj) {
  if (!obj.is_object()) BadRequest();
  const db::RecordInfo& info = db::Info<T>();
  T rec{};
  // The walk goes over the record's fields, not the body's keys, so unknown keys are ignored and
  // an absent key leaves the default. The result cannot tell absent from zero; callers that need
  // that use ProductFields or the Named and Given sets.
  db::detail::ForEachField(rec, [&](std::size_t i, auto& field) {
    auto it = obj.find(info.fields[i].column);
    if (it == obj.end()) return;
    try {
      DecodeField(*it, field);
    } catch (const FieldRefusal& r) {
      // Only here is the column name known, so the bare problem text is completed here. An
      // HTTPError thrown by BadRequest passes through unchanged.
      throw HTTPError(400, "invalid value for " + info.fields[i].column + ": " + std::string(r.problem));
    }
  });
  return rec;
}

// Tables the raw operations may address.
const std::set<std::string, std::less<>> kRawTables = {
    "agent_tiers",      "spend_event_type_configs", "member_levels", "provision_interfaces",
    "product_groups",   "product_categories",       "products",      "ticket_departments",
    "announcements",    "promo_codes",              "coupon_mall_items", "coupon_mall_claims",
    "upstream_action_logs", "task_run_logs",
};

std::string TableSQL(std::string_view table) {
  // A table name cannot be a bound parameter and ends up in the SQL text, so the list is checked
  // before quoting. The logic_error carries no HTTP status of its own.
  if (!rawTableAllowed(table)) throw std::logic_error("raw table not allowed: " + std::string(table));
  return db::QuoteIdentifier(table);
}

std::set<std::string, std::less<>> TableColumns(const db::Handle& h, std::string_view table) {
  std::set<std::string, std::less<>> out;
  // DATABASE() limits the lookup to the connection's current schema, so a table of the same name
  // elsewhere adds no columns. It is read on each save, so a newly added column is accepted
  // without a code change.
  db::Rows rows = h.Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string(table)});
  for (const auto& row : rows) out.insert(row.Get<std::string>(0));
  return out;
}


}  // namespace

db::Value bindRawValue(const Json& v) {
  // Signed and unsigned numbers are bound separately, so a value above the signed 64-bit range
  // keeps its size instead of turning negative.
  switch (v.type()) {
    case Json::value_t::null:
      return db::Value();
    case Json::value_t::boolean:
      return db::Value(v.get<bool>());
    case Json::value_t::number_integer:
      return db::Value(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return db::Value(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return db::Value(v.get<double>());
    case Json::value_t::string:
      return db::Value(v.get<std::string>());
    default:
      // lists and objects are not column values
      throw HTTPError(400, kBadRequest);
  }
}

// ---- route helpers ----

std::optional<AdminCaller> adminCaller(http::Response& res, const http::Request& req) {
  auto id = notificationUserID(res, req);
  if (!id) return std::nullopt;
  const auto* p = middleware::PrincipalFromContext(req);
  // Without a principal the role is empty, which equals no role name, so a check such as Role !=
  // "super_admin" refuses the caller.
  return AdminCaller{*id, p ? p->Role : std::string()};
}

std::shared_ptr<http::Router> adminGuardedTree(const AdminHandler& h) {
  auto tree = http::Router::New();
  if (h.auth) tree->Use(h.auth->RequireRole({"admin", "super_admin"}));
  return tree;
}

http::Handler adminRoute(const AdminHandler& h, AdminRouteFn fn) {
  // The handler is captured by value, so the route stays valid after the AdminHandler that built
  // the tree is gone.
  return [self = h, fn](http::Request& req, http::Response& res) { fn(self, req, res); };
}

std::optional<std::int64_t> optionalPathID(http::Response& res, const http::Request& req, std::string_view name) {
  const std::string text = req.PathParam(name);
  // An absent parameter gives 0, which rawSave takes as "insert"; a parameter that is present but
  // unreadable gives nullopt with the refusal already written. Callers must keep the two apart.
  if (text.empty()) return 0;
  return parseID(res, text);
}

// ---- list query ----

AdminListQuery adminQuery(const http::Request& req) {
  AdminListQuery q;
  q.Status = Trimmed(req.Query("status"));
  q.Search = Trimmed(req.Query("search"));
  if (q.Search.empty()) q.Search = Trimmed(req.Query("keyword"));
  q.Role = Trimmed(req.Query("role"));
  // A missing, unreadable, zero or negative group id leaves the filter unset.
  if (auto g = queryInt64Ptr(req.Query("group_id")); g && *g > 0) q.GroupID = *g;
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 50, 1, 200));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  return q;
}

// Three outcomes: true, false, or nullopt for unknown text, which lets boolValueAny apply its own
// fallback.
std::optional<bool> queryBoolPtr(std::string_view text) {
  const std::string t = ToLowerASCII(TrimSpace(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// Accepts more words than queryBoolPtr, such as "active" and "disabled". An unknown word like
// "pending" gives nullopt, and applyAdminRawListSpec then adds no status condition.
std::optional<bool> boolStatus(std::string_view status) {
  const std::string t = ToLowerASCII(TrimSpace(status));
  for (const char* w : {"1", "on", "yes", "true", "active", "enable", "enabled"}) {
    if (t == w) return true;
  }
  for (const char* w : {"0", "no", "off", "false", "disable", "disabled", "inactive"}) {
    if (t == w) return false;
  }
  return std::nullopt;
}

// ---- error mapping ----

bool isAdminUpstreamError(const std::exception_ptr& err) {
  // The text search is the second chance for failures that carry no net::Error in their chain; the
  // typed test below runs first.
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "魔方财务调用失败", "上游登录失败", "上游返回异常", "DCIM upstream call failed", "upstream HTTP",
      "dial tcp",         "connectex",    "no such host", "Client.Timeout exceeded"};
  bool network = false;
  ForEachNested(err, [&](const std::exception& e) {
    // An oversized reply is the upstream's fault as much as an unreachable one.
    if (const auto* n = dynamic_cast<const net::Error*>(&e); n && (n->IsNetwork() || n->kind() == net::Error::Kind::TooLarge)) {
      network = true;
    }
  });
  if (network) return true;
  const std::string text = ErrorText(err);
  for (std::string_view m : kMarkers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

void AdminWriteError(http::Response& res, const std::exception_ptr& err, const log::LoggerPtr& logger) {
  // The first test that matches decides the answer, so the order of the blocks is part of the
  // mapping. An error that already names its status keeps it ahead of every guess made from its
  // kind or text.
  if (auto h = FindHTTPError(err)) {
    response::Detail(res, h->Status, h->Detail);
    return;
  }
  std::optional<plugins::Error::Kind> plugin_kind;
  ForEachNested(err, [&](const std::exception& e) {
    // The walk goes from the outside in and the kind is set once, so the outermost plugin error
    // decides.
    if (const auto* p = dynamic_cast<const plugins::Error*>(&e); p && !plugin_kind) plugin_kind = p->kind();
  });
  const std::string text = ErrorText(err);
  // An empty optional equals none of the kinds, so errors from outside the plugins fall through
  // all these comparisons.
  if (plugin_kind == plugins::Error::Kind::NotFound) {
    response::Detail(res, 404, std::string_view(text));
    return;
  }
  if (plugin_kind == plugins::Error::Kind::InvalidManifest || plugin_kind == plugins::Error::Kind::CapabilityMissing ||
      plugin_kind == plugins::Error::Kind::Disabled) {
    response::Detail(res, 400, std::string_view(text));
    return;
  }
  // A plugin call that failed or brought no usable answer: the text is the caller's fixed one
  // (the plugin's own words were logged, scrubbed, where the call was made).
  if (plugin_kind == plugins::Error::Kind::Busy) {
    response::Detail(res, 503, http::kServerBusyDetail);
    return;
  }
  if (plugin_kind == plugins::Error::Kind::CallFailed || plugin_kind == plugins::Error::Kind::CallTimeout ||
      plugin_kind == plugins::Error::Kind::OutputLimit || plugin_kind == plugins::Error::Kind::InvalidResponse ||
      plugin_kind == plugins::Error::Kind::RemoteError || plugin_kind == plugins::Error::Kind::ResultDecode) {
    if (logger) logger->Warn(messages::kAdmin, {{"error", text}});
    response::Detail(res, 502, std::string_view(text));
    return;
  }
  if (isAdminUpstreamError(err)) {
    response::Detail(res, 502, std::string_view(text));
    return;
  }
  // The write may or may not have been stored, so neither success nor plain failure would be true.
  // It is tested ahead of lock contention and lost connections so that an error matching several
  // is still reported as unknown.
  if (db::IsCommitUnknown(err)) {
    if (logger) logger->Error(messages::kAdmin, {{"error", text}, {"outcome", "unknown"}});
    response::OutcomeUnknown(res);
    return;
  }
  if (isLockContention(err)) {
    if (logger) logger->Warn(messages::kAdmin, {{"error", text}});
    response::Detail(res, 503, http::kServerBusyDetail);
    return;
  }
  if (db::IsUnreachable(err) || redis::IsUnreachable(err)) {
    if (logger) logger->Warn(messages::kAdmin, {{"error", text}, {"outcome", "unavailable"}});
    response::Unavailable(res);
    return;
  }
  // The database's own words go to the log only; the client gets a fixed sentence.
  if (IsRefusedColumnValue(err)) {
    if (logger) logger->Warn(messages::kAdmin, {{"error", text}});
    response::Detail(res, 400, "请求参数不正确");
    return;
  }
  // Whatever no test recognised is logged in full and answered with a fixed text, so internal
  // details stay out of the reply.
  if (logger) logger->Error(messages::kAdmin, {{"error", text}});
  response::Detail(res, 500, "服务异常，请稍后重试");
}

void AdminHandler::writeError(http::Response& res, const std::exception_ptr& err) const {
  AdminWriteError(res, err, logger);
}

// ---- body decoding ----

bool decodeAdminJSON(http::Response& res, const http::Request& req, Json& out) {
  try {
    // Any kind of JSON value is accepted here, a list or a bare number included; callers that need
    // an object must check or use decodeAdminObject.
    out = ParseLeading(req.body);
    return true;
  } catch (const std::exception&) {
    response::Detail(res, 400, kBadRequest);
    return false;
  }
}

bool decodeAdminObject(http::Response& res, const http::Request& req, Json& out) {
  if (!decodeAdminJSON(res, req, out)) return false;
  // A body of null is treated like {}, while a list, string or number gets 400.
  if (out.is_null()) out = Json::object();
  if (!out.is_object()) {
    response::Detail(res, 400, kBadRequest);
    return false;
  }
  return true;
}

// DecodeRecordImpl is local to this translation unit, so these specializations are how other code
// reaches it. A new record type needs its own.
template <>
ProductCategory decodeRecord<ProductCategory>(const Json& obj) {
  return DecodeRecordImpl<ProductCategory>(obj);
}
template <>
ProductGroup decodeRecord<ProductGroup>(const Json& obj) {
  ProductGroup g = DecodeRecordImpl<ProductGroup>(obj);
  g.OSOptions = {};  // written only through the OS-options route
  return g;
}
template <>
Product decodeRecord<Product>(const Json& obj) {
  return DecodeRecordImpl<Product>(obj);
}
template <>
ProductPricing decodeRecord<ProductPricing>(const Json& obj) {
  return DecodeRecordImpl<ProductPricing>(obj);
}

std::optional<std::map<std::string, Json>> productPayloadFields(std::string_view body) {
  Json outer;
  try {
    outer = ParseLeading(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!outer.is_object()) return std::nullopt;
  std::map<std::string, Json> out;
  auto it = outer.find("product");
  if (it != outer.end()) {
    // An explicit null product gives no field list at all. A product of another non-object kind
    // falls through, and the outer object is then read as the bare form.
    if (it->is_null()) return std::nullopt;
    if (it->is_object()) {
      // For {"product": {"name": "A"}, "pricings": []} the result holds only name, the same as for
      // the bare {"name": "A", "pricings": []}. Keys sent as null are kept, which the decoded
      // record alone cannot show.
      for (const auto& [k, v] : it->items()) out.emplace(k, v);
      return out;
    }
  }
  for (const auto& [k, v] : outer.items()) {
    if (k != "pricings") out.emplace(k, v);
  }
  return out;
}

namespace {

std::optional<std::vector<ProductPricingInput>> DecodePricings(const Json& v) {
  // null means no price list was given, while [] gives an empty list; the two stay distinct for
  // the caller.
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw HTTPError(400, "invalid value for pricings: must be a list of prices");
  std::vector<ProductPricingInput> out;
  for (const auto& row : v) {
    // decodeRecord refuses a row that is not an object, so the loop over its keys runs on objects
    // only.
    ProductPricingInput in{decodeRecord<ProductPricing>(row), {}, {}};
    for (const auto& [key, value] : row.items()) {
      // A key sent as null goes into Named but not Given. The decoded price cannot show this,
      // because null and absent both leave the field at its default.
      in.Named.insert(key);
      if (!value.is_null()) in.Given.insert(key);
    }
    out.push_back(std::move(in));
  }
  return out;
}

// The nested form ({"product": {...}, "pricings": [...], ...}) when the body has a product
// object; nullopt for the bare form. A part that cannot be read refuses the whole body.
std::optional<AdminProductPayload> NestedPayload(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto product = body.find("product");
  // Anything but an object under "product" makes this the bare form, which decodeProductPayload
  // then reads from the outer object.
  if (product == body.end() || !product->is_object()) return std::nullopt;
  AdminProductPayload p;
  p.Product = decodeRecord<Product>(*product);
  if (auto c = body.find("category"); c != body.end() && !c->is_null()) p.Category = decodeRecord<ProductCategory>(*c);
  if (auto g = body.find("group"); g != body.end() && !g->is_null()) p.Group = decodeRecord<ProductGroup>(*g);
  if (auto pr = body.find("pricings"); pr != body.end()) p.Pricings = DecodePricings(*pr);
  return p;
}

}  // namespace

std::optional<AdminProductPayload> decodeProductPayload(http::Response& res, const http::Request& req) {
  Json body;
  try {
    body = ParseLeading(req.body);
  } catch (const std::exception&) {
    response::Detail(res, 400, kBadRequest);
    return std::nullopt;
  }
  // A value that cannot be read, a price in the list included, refuses the whole save: nothing
  // is stored and the old prices are not kept as if the save had worked.
  try {
    // The nested form is tried first, since the bare decoder would ignore an unknown "product" key
    // and return an empty product.
    if (auto nested = NestedPayload(body)) {
      nested->ProductFields = productPayloadFields(req.body);
      return nested;
    }
    AdminProductPayload p;
    // A body that is not an object is refused by this call, so the find on the next line runs on
    // an object.
    p.Product = decodeRecord<Product>(body);
    if (auto pr = body.find("pricings"); pr != body.end()) p.Pricings = DecodePricings(*pr);
    p.ProductFields = productPayloadFields(req.body);
    return p;
  } catch (const HTTPError& e) {
    response::Detail(res, e.Status, e.Detail);
    return std::nullopt;
  }
}

// ---- raw tables ----

bool rawTableAllowed(std::string_view table) { return kRawTables.contains(table); }

Json rawRow(const db::Row& row) {
  Json out = Json::object();
  const auto& cols = row.columns();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const db::Value& v = row.at(i);
    Json j;
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::same_as<X, std::monostate>) j = nullptr;
          else if constexpr (std::same_as<X, db::Time>) j = db::FormatRFC3339(x);
          else j = x;
        },
        v.storage());
    // The position stands in as the key when a column has no name. Two columns of the same name
    // share one key and the later one wins, so a join needs aliases.
    out[i < cols.size() ? cols[i] : std::to_string(i)] = std::move(j);
  }
  return out;
}

std::vector<Json> rawRows(const db::Handle& h, const std::string& sql, const db::Params& params) {
  std::vector<Json> out;
  for (const auto& row : h.Query(sql, params)) out.push_back(rawRow(row));
  return out;
}

Json rawByID(const db::Handle& h, std::string_view table, std::int64_t id) {
  auto rows = rawRows(h, "SELECT * FROM " + TableSQL(table) + " WHERE `id` = ? LIMIT 1", {id});
  if (rows.empty()) throw HTTPError(404, "record not found");
  return rows.front();
}

Json cleanRawPayload(const Json& payload) {
  Json out = Json::object();
  if (!payload.is_object()) return out;
  http::JSONMemberIndex<Json> members(out);
  // Names are trimmed before use and blank ones dropped, so " name " addresses the column name. A
  // payload that is not an object has already returned {} above.
  for (const auto& [k, v] : payload.items()) {
    std::string key = Trimmed(k);
    if (!key.empty()) members[std::move(key)] = v;
  }
  return out;
}

Json rawSave(const db::Handle& h, std::string_view table, std::int64_t id, const Json& payload) {
  const std::string qt = TableSQL(table);
  Json clean = cleanRawPayload(payload);
  // The row is chosen by the id argument alone; an id in the payload can neither redirect the
  // update nor set the key of a new row.
  clean.erase("id");
  const auto columns = TableColumns(h, table);
  // All names are checked before any SQL is built, so one unknown field refuses the whole save.
  // This also guards the names that later go into the statement text.
  for (const auto& [k, v] : clean.items()) {
    if (!columns.contains(k)) throw HTTPError(400, "unknown field: " + k);
  }
  const db::Time now = db::Now();
  db::Assignments set;
  for (const auto& [k, v] : clean.items()) {
    // Timestamps sent by the client are dropped without an error when the columns exist, since the
    // server's own time is added below.
    if (k == "created_at" || k == "updated_at") continue;
    set.emplace_back(k, bindRawValue(v));
  }
  if (id > 0) {
    if (columns.contains("updated_at")) set.emplace_back("updated_at", db::Value(now));
    // Reached with nothing to set only when the payload is empty and the table has no updated_at.
    // An UPDATE with an empty SET list is invalid SQL, so the row is just read back.
    if (set.empty()) return rawByID(h, table, id);
    std::string sql = "UPDATE " + qt + " SET ";
    db::Params params;
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i) sql += ", ";
      sql += db::QuoteIdentifier(set[i].first) + " = ?";
      params.push_back(set[i].second);
    }
    sql += " WHERE `id` = ?";
    // The id is appended last because its mark comes after those of the SET list; the parameters
    // follow the order of the marks.
    params.emplace_back(id);
    h.Exec(sql, params);
    return rawByID(h, table, id);  // 404 when the row does not exist
  }
  if (columns.contains("created_at")) set.emplace_back("created_at", db::Value(now));
  if (columns.contains("updated_at")) set.emplace_back("updated_at", db::Value(now));
  std::string cols, marks;
  db::Params params;
  for (const auto& [k, v] : set) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += db::QuoteIdentifier(k);
    marks += "?";
    params.push_back(v);
  }
  // With no columns at all, MySQL's empty form inserts a row made of defaults.
  const std::string sql = cols.empty() ? "INSERT INTO " + qt + " () VALUES ()"
                                       : "INSERT INTO " + qt + " (" + cols + ") VALUES (" + marks + ")";
  db::ExecResult r = h.Exec(sql, params);
  // A table without an auto-increment key reports no id, so the new row cannot be fetched. The
  // cleaned payload is then returned with the timestamps added, and without database defaults.
  if (r.last_insert_id > 0) return rawByID(h, table, r.last_insert_id);
  clean["created_at"] = db::FormatRFC3339(now);
  clean["updated_at"] = db::FormatRFC3339(now);
  return clean;
}

Json deleteByID(const db::Handle& h, std::string_view table, std::int64_t id) {
  auto r = h.Exec("DELETE FROM " + TableSQL(table) + " WHERE `id` = ?", {id});
  // The affected count tells a missing row from a deleted one, so no separate read is needed
  // first.
  if (r.affected_rows == 0) throw HTTPError(404, "record not found");
  return Json{{"deleted", true}, {"id", id}};
}

std::string PreparedQuery::Where() const {
  if (where.empty()) return {};
  std::string out = " WHERE ";
  // Conditions are joined with AND as they stand, so one that contains OR must bring its own
  // brackets, as the search condition below does.
  for (std::size_t i = 0; i < where.size(); ++i) {
    if (i) out += " AND ";
    out += where[i];
  }
  return out;
}

void applyAdminRawListSpec(PreparedQuery& q, std::string_view table, const AdminListQuery& lq) {
  auto it = adminRawListSpecs.find(table);
  if (it == adminRawListSpecs.end()) {
    q.order = "id DESC";
    return;
  }
  const adminRawListSpec& spec = it->second;
  if (auto b = boolStatus(lq.Status); b && !spec.enabledColumn.empty()) {
    q.where.push_back(db::QuoteIdentifier(spec.enabledColumn) + " = ?");
    q.params.emplace_back(*b);
  }
  if (!lq.Search.empty() && !spec.searchColumns.empty()) {
    // Each searched column adds one mark and one copy of the term. With an enabled column and two
    // search columns, status "on" and search "vip" give one comparison AND (LIKE OR LIKE), with
    // parameters true, "%vip%", "%vip%" in that order.
    std::string cond = "(";
    for (std::size_t i = 0; i < spec.searchColumns.size(); ++i) {
      if (i) cond += " OR ";
      cond += db::QuoteIdentifier(spec.searchColumns[i]) + " LIKE ?";
      q.params.emplace_back("%" + lq.Search + "%");
    }
    q.where.push_back(cond + ")");
  }
  // The order text enters the SQL unquoted, so it must come from the table's spec and not from the
  // request.
  q.order = spec.order.empty() ? "id DESC" : spec.order;
}

std::int64_t PreparedQuery::Count(const db::Handle& h) const {
  auto count = h.QueryRow("SELECT COUNT(*) FROM " + from + Where(), params);
  return count ? count->Get<std::int64_t>(0) : 0;
}

std::pair<std::string, db::Params> PreparedQuery::PageTail(const AdminListQuery& lq) const {
  std::string tail = Where();
  if (!order.empty()) tail += " ORDER BY " + order;
  tail += " LIMIT ? OFFSET ?";
  // The parameters are copied so that the query itself keeps only those of its conditions and
  // Count still matches its marks. Limit and offset follow them: 50 and 100 skip the first hundred
  // rows and return up to fifty.
  db::Params page = params;
  page.emplace_back(static_cast<std::int64_t>(lq.Limit));
  page.emplace_back(static_cast<std::int64_t>(lq.Offset));
  return {std::move(tail), std::move(page)};
}

Json adminPageReply(Json items, std::int64_t total, const AdminListQuery& lq) {
  return Json{{"items", std::move(items)}, {"total", total}, {"limit", lq.Limit}, {"offset", lq.Offset}};
}

Json adminRawPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq) {
  // Count and page are two statements, so rows added or removed between them can make the total
  // differ from what the pages show.
  const std::int64_t total = q.Count(h);
  auto [tail, params] = q.PageTail(lq);
  Json items = Json::array();
  for (auto& row : rawRows(h, "SELECT " + q.select + " FROM " + q.from + tail, params)) items.push_back(std::move(row));
  return adminPageReply(std::move(items), total, lq);
}

Json AdminRawList(const Service& s, std::string_view table, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = TableSQL(table);
  applyAdminRawListSpec(q, table, lq);
  return adminRawPage(s.db, q, lq);
}

Json AdminRawSave(const Service& s, std::string_view table, std::int64_t id, const Json& payload) {
  s.requireDB();
  // No caller known here: saved as by someone who may not write the plugin's secrets.
  if (table == "provision_interfaces") return AdminSaveProvisionInterface(s, "", id, payload);
  return rawSave(s.db, table, id, payload);
}

Json AdminRawDelete(const Service& s, std::string_view table, std::int64_t id) {
  s.requireDB();
  return deleteByID(s.db, table, id);
}

Json deleteUnlessHeld(const Service& s, std::string_view table, std::int64_t id, const std::string& countSQL,
                      const std::function<std::string(std::int64_t)>& refusal) {
  s.requireDB();
  // The row is locked before its holders are counted: a writer that gives the row to a holder
  // holds it shared until its commit (holdMemberLevelToGive), so the count sees every holder.
  return retryOnDeadlock(s.db, [&] {
    // Under read committed each plain read takes a fresh snapshot, so the count sees holders
    // committed while the row lock was being waited for. countSQL must take the id as its one
    // parameter and give the count in its first column.
    return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      if (!tx.QueryRow("SELECT `id` FROM " + TableSQL(table) + " WHERE `id` = ? FOR UPDATE", {id})) {
        throw HTTPError(404, "record not found");
      }
      auto held = tx.QueryRow(countSQL, {id});
      const std::int64_t holders = held ? held->Get<std::int64_t>(0) : 0;
      if (holders > 0) throw HTTPError(409, refusal(holders));
      // The delete has to use tx; through s.db it could run on another connection and wait for the
      // lock held here.
      return deleteByID(tx, table, id);
    });
  });
}

bool holdRowShared(const db::Handle& h, std::string_view table, std::int64_t id, std::string_view enabledColumn) {
  // The shared lock lasts only as long as the transaction, so h must be a transaction's handle. It
  // blocks the FOR UPDATE in deleteUnlessHeld until the giver commits. With no enabled column mere
  // existence is enough; otherwise a disabled row gives false but stays locked.
  auto row = h.QueryRow(std::string("SELECT ") + (enabledColumn.empty() ? "1" : db::QuoteIdentifier(enabledColumn)) +
                            " FROM " + TableSQL(table) + " WHERE `id` = ? LOCK IN SHARE MODE",
                        {id});
  return row && (enabledColumn.empty() || row->Get<bool>(0));
}

// ---- payload readers ----

std::string stringFromMap(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  // A missing key, null and blank text all come back as "", so callers can chain alternatives with
  // empty() but cannot tell these cases apart. Values of other kinds go through textForm first.
  if (it == obj.end() || it->is_null()) return {};
  std::string t = Trimmed(textForm(*it));
  return t == "<nil>" ? std::string() : t;
}

Json nullableStringFromMap(const Json& obj, std::string_view key) {
  std::string t = stringFromMap(obj, key);
  return t.empty() ? Json(nullptr) : Json(t);
}

bool boolValueAny(const Json& v, bool fallback) {
  if (v.is_boolean()) return v.get<bool>();
  // Any number but 0 is true. Text goes through queryBoolPtr, so "yes" is true and "maybe" takes
  // the fallback, as do null, lists and objects.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    auto b = queryBoolPtr(v.get<std::string>());
    if (b) return *b;
  }
  return fallback;
}

std::optional<db::Time> timePtrFromMap(const Json& obj, std::string_view key) {
  const std::string text = stringFromMap(obj, key);
  if (text.empty()) return std::nullopt;
  return readTypedTime(text);
}

std::optional<std::string> jsonStringPtrFromAny(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    std::string t = Trimmed(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    // Text starting with a bracket is taken as a ready list and passed on without parsing. Other
    // text becomes a list of one: abc is stored as ["abc"].
    if (t.front() == '[') return t;
    return Json::array({t}).dump();
  }
  return v.dump();
}

Json jsonArrayFromString(const std::optional<std::string>& text) {
  // The reading side of jsonStringPtrFromAny. Absent, blank, unparsable and non-list text all read
  // as [], so one bad stored value does not fail the whole document.
  if (!text || TrimSpace(*text).empty()) return Json::array();
  try {
    Json v = http::ParseJSON<Json>(*text);
    if (v.is_array()) return v;
  } catch (const std::exception&) {
  }
  return Json::array();
}

Json withOperator(Json obj, std::int64_t operatorID) {
  // Anything but an object is replaced, since setting a key on a list or string would throw.
  if (!obj.is_object()) obj = Json::object();
  if (operatorID > 0) obj["operator_id"] = operatorID;
  return obj;
}

std::string requiredQuotaReason(const Json& obj) {
  std::string out = stringFromMap(obj, "reason");
  if (out.empty()) out = stringFromMap(obj, "remark");
  // remark stands in for a blank reason, and the limit of 200 is applied to whichever was used.
  // With neither, the result is empty, not an error.
  return cutUTF8(out, 200);
}

}  // namespace orv::commerce
