#pragma once
// The request frame every admin handler of the commerce areas shares: the common list query,
// body decoding, the admin error mapping, the page reply and the raw-table operations.
//
//   void listThings(const AdminHandler& h, http::Request& req, http::Response& res) {
//     AdminListQuery q = adminQuery(req);
//     try {
//       h.writeResult(res, AdminRawList(*h.service, "agent_tiers", q));
//     } catch (...) {
//       h.writeError(res, std::current_exception());
//     }
//   }
//
// Raw-table operations read and write rows as column -> value objects. Table names come from
// the route builders (never from a client) and must be in rawTableAllowed(); column names of a
// payload must be columns of that table, so no client text reaches SQL as an identifier.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "http/message.h"
#include "http/router.h"

namespace orv::commerce {

// ---- route helpers of the admin trees ----

using AdminRouteFn = void (*)(const AdminHandler&, http::Request&, http::Response&);

// Runs `body` and answers its result, or its error through the admin mapping.
template <class Body>
void adminAnswer(const AdminHandler& h, http::Response& res, Body&& body) {
  try {
    h.writeResult(res, body());
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}
// The caller of an administrative change.
struct AdminCaller {
  std::int64_t ID = 0;
  std::string Role;
};
// The signed-in administrator; nullopt after a 401 reply.
std::optional<AdminCaller> adminCaller(http::Response& res, const http::Request& req);

// A tree behind RequireRole(admin, super_admin) for every route.
std::shared_ptr<http::Router> adminGuardedTree(const AdminHandler& h);
http::Handler adminRoute(const AdminHandler& h, AdminRouteFn fn);
// A path id when the route has one (0 when it has none); nullopt after a 400 reply.
std::optional<std::int64_t> optionalPathID(http::Response& res, const http::Request& req, std::string_view name);

struct AdminListQuery {
  std::string Status;
  std::string Search;
  std::string Role;
  std::optional<std::int64_t> GroupID;
  int Limit = 50;
  int Offset = 0;
};

// status, search (else keyword), role trimmed; group_id above 0; limit 1..200 (default 50);
// offset 0..1000000 (default 0).
AdminListQuery adminQuery(const http::Request& req);
// Trimmed, lower-cased: "" or "all" absent; true/1/yes/on; false/0/no/off; else absent.
std::optional<bool> queryBoolPtr(std::string_view text);
// Status words of the raw lists: 1/on/yes/true/active/enable/enabled and
// 0/no/off/false/disable/disabled/inactive; anything else nullopt.
std::optional<bool> boolStatus(std::string_view status);

// Texts of upstream clients and of network failures (a net::Error of a network kind counts too).
bool isAdminUpstreamError(const std::exception_ptr& err);
// The admin mapping: HTTPError as itself; plugin not found 404; other plugin-host sentinels 400;
// upstream and network failures 502 with the error text; else logged, 500.
void AdminWriteError(http::Response& res, const std::exception_ptr& err, const log::LoggerPtr& logger);

// One JSON value from the body into `out`; on failure writes 400 "请求参数不正确" and returns false.
bool decodeAdminJSON(http::Response& res, const http::Request& req, Json& out);
// The same for a JSON object (null counts as an empty object).
bool decodeAdminObject(http::Response& res, const http::Request& req, Json& out);

// One price row of a product save with the keys its object named, so that the save can tell a
// left-out column from one typed as its zero.
struct ProductPricingInput {
  ProductPricing Row;
  std::set<std::string, std::less<>> Named;  // every key of the row's object
  std::set<std::string, std::less<>> Given;  // the keys whose value is not null
  bool named(std::string_view key) const { return Named.contains(key); }
  bool given(std::string_view key) const { return Given.contains(key); }
};

struct AdminProductPayload {
  std::optional<commerce::ProductCategory> Category;
  std::optional<commerce::ProductGroup> Group;
  std::optional<commerce::Product> Product;
  std::optional<std::vector<ProductPricingInput>> Pricings;  // absent when the body had none (or null)
  std::optional<std::map<std::string, Json>> ProductFields;  // product key -> value as given
};

// Nested ({"product": {...}, "pricings": [...]}) or bare form; failures write 400.
std::optional<AdminProductPayload> decodeProductPayload(http::Response& res, const http::Request& req);
std::optional<std::map<std::string, Json>> productPayloadFields(std::string_view body);

// A record decoded from a JSON object by its JSON keys; absent keys keep zero values. Throws
// HTTPError 400 "请求参数不正确" for a value of the wrong kind.
template <class T>
T decodeRecord(const Json& obj);
template <>
ProductCategory decodeRecord<ProductCategory>(const Json& obj);
template <>
ProductGroup decodeRecord<ProductGroup>(const Json& obj);
template <>
Product decodeRecord<Product>(const Json& obj);
template <>
ProductPricing decodeRecord<ProductPricing>(const Json& obj);

// ---- raw tables ----

// The tables the raw operations may address.
bool rawTableAllowed(std::string_view table);
// A row as {column: value}: numbers, texts (decimals, JSON and bytes as text), RFC 3339 times, null.
Json rawRow(const db::Row& row);
std::vector<Json> rawRows(const db::Handle& h, const std::string& sql, const db::Params& params);
// HTTPError 404 "record not found" when missing.
Json rawByID(const db::Handle& h, std::string_view table, std::int64_t id);
// Entries with non-blank keys, keys trimmed; null gives {}.
Json cleanRawPayload(const Json& payload);
// A payload value as a column value: null, boolean, number or text; lists and objects answer
// 400 "请求参数不正确".
db::Value bindRawValue(const Json& v);
// Insert (id 0) or update of the payload's columns; 400 for a key that is not a column of the
// table or a value that is a list or object; 404 "record not found" for an update of no row.
Json rawSave(const db::Handle& h, std::string_view table, std::int64_t id, const Json& payload);
// {"deleted": true, "id": id}; 404 "record not found" when nothing was deleted.
Json deleteByID(const db::Handle& h, std::string_view table, std::int64_t id);

// A SELECT being built: "FROM ..." and its conditions, joined by AND.
struct PreparedQuery {
  std::string select = "*";
  std::string from;  // quoted table
  std::vector<std::string> where;
  db::Params params;
  std::string order;

  std::string Where() const;
  // COUNT(*) of the rows the query selects.
  std::int64_t Count(const db::Handle& h) const;
  // " WHERE ... ORDER BY ... LIMIT ? OFFSET ?" and the parameters with the page's appended.
  std::pair<std::string, db::Params> PageTail(const AdminListQuery& lq) const;
};
// {"items", "total", "limit", "offset"}.
Json adminPageReply(Json items, std::int64_t total, const AdminListQuery& lq);
void applyAdminRawListSpec(PreparedQuery& q, std::string_view table, const AdminListQuery& lq);
// {"items": raw rows, "total", "limit", "offset"}.
Json adminRawPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq);

// The same page over records of T, each item made by `toItem`.
template <class T>
Json adminPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq,
               const std::function<Json(const T&)>& toItem);

Json AdminRawList(const Service& s, std::string_view table, const AdminListQuery& lq);
Json AdminRawSave(const Service& s, std::string_view table, std::int64_t id, const Json& payload);
Json AdminRawDelete(const Service& s, std::string_view table, std::int64_t id);
// The raw delete of a row others point at, refused while any does: one READ COMMITTED
// transaction locks the row (404 "record not found"), then counts its holders with `countSQL`
// (a COUNT whose one parameter is the id), read once the lock is granted, and answers 409
// `refusal(count)` while there are any. Writers that point a row at it share-lock it first, so a
// holder either commits before the count or waits and then finds the row gone.
Json deleteUnlessHeld(const Service& s, std::string_view table, std::int64_t id, const std::string& countSQL,
                      const std::function<std::string(std::int64_t)>& refusal);
// Share-locks the row `id` of `table` for the rest of the transaction, before a row is pointed
// at it: true when it is there (and, with `enabledColumn`, that column is true).
bool holdRowShared(const db::Handle& h, std::string_view table, std::int64_t id, std::string_view enabledColumn = {});

// ---- payload readers ----
std::string stringFromMap(const Json& obj, std::string_view key);
Json nullableStringFromMap(const Json& obj, std::string_view key);
bool boolValueAny(const Json& v, bool fallback);
// RFC 3339 (Z or offset), "YYYY-MM-DDTHH:MM" or "YYYY-MM-DD HH:MM:SS[.f]" (both read as UTC), by
// readTypedTime: nullopt when absent, blank or unreadable; 400 naming the range for a date the
// server cannot hold (time_words.h).
std::optional<db::Time> timePtrFromMap(const Json& obj, std::string_view key);
// Text for a JSON-list column: a text starting with '[' as it is, another text as a one-element
// list, other values encoded; nullopt for null, blank text or an encoding of null.
std::optional<std::string> jsonStringPtrFromAny(const Json& v);
// The text decoded as a list; [] for anything else.
Json jsonArrayFromString(const std::optional<std::string>& text);
// The object (a new one when not an object) with operator_id set when the id is above 0.
Json withOperator(Json obj, std::int64_t operatorID);
// The first non-blank of "reason" and "remark", cut to 200 bytes on a character boundary.
std::string requiredQuotaReason(const Json& obj);

}  // namespace orv::commerce

#include "domain/commerce/admin_frame/frame_impl.h"
