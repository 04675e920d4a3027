// Shared commerce helpers: the text form and coercions of loose values, JSON column helpers,
// request helpers, settings readers, look-ups, calendar words and the stored-secret cipher.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <regex>

#include "db/record_json.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/point_reward.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/expected_state.h"
#include "http/json_body.h"
#include "support/cost.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using namespace std::chrono;
using testsupport::SeedSettingRaw;

// Builds a UTC instant from civil fields: sys_days gives midnight of the date, and hours and
// minutes are added as plain durations, so At(2026, 4, 30, 23, 59) is one minute before May 1 in
// UTC. The fields are not checked; an hour of 24 would run into the next day.
db::Time At(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi);
}

// Pins where the float form switches to an exponent: 100000 and 0.0001 stay plain, while 1000000
// and 0.00001 do not. The digits are not cut to six, so 1234567 keeps its seven as 1.234567e+06.
TEST(TextForm, JSONNumbersPrintAsFloatsAndTypedIntegersAsDigits) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(100000), "100000"},
      {Json(1000000), "1e+06"},
      {Json(1234567), "1.234567e+06"},
      {Json(0.00001), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(2.5), "2.5"},
      {Json(-1500000.5), "-1.5000005e+06"},
      {Json::parse("1000000"), "1e+06"},  // parsed JSON numbers count as floats too
      {Json(nullptr), "<nil>"},
      {Json(true), "true"},
      {Json(" x "), " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(textForm(c.value), c.want) << c.value.dump();
  // The C++ type decides here: the same million that prints as 1e+06 inside a Json prints as
  // digits when passed as an int64.
  EXPECT_EQ(textForm(std::int64_t{1000000}), "1000000");
  // A JSONNumber carries its own source text, which comes back unchanged and is not turned into
  // 1000.
  EXPECT_EQ(textForm(JSONNumber{"1e3"}), "1e3");
}

// JSON numbers are cut toward zero (42.9 gives 42, -2.9 gives -2), but text must be a whole
// integer once trimmed, so "4.2" and "1e3" give nothing. 1e300 lies outside int64 and gives
// nothing too, since casting such a double would be undefined.
TEST(Coercions, Int64FromAny) {
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {Json(42), 42},          {Json(42.9), 42},      {Json(-2.9), -2},       {Json(" 42 "), 42},
      {Json("+7"), 7},         {Json("4.2"), {}},     {Json(""), {}},         {Json("1e3"), {}},
      {Json("1_000"), {}},     {Json(true), {}},      {Json(nullptr), {}},    {Json::array({1}), {}},
      {Json(1e300), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(int64FromAny(c.value), c.want) << c.value.dump();
  // Unsigned values above INT64_MAX give no value, where a plain cast would turn this one into -1.
  // The next line checks the largest one that still fits.
  EXPECT_EQ(int64FromAny(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_EQ(int64FromAny(std::uint64_t{9223372036854775807ULL}), INT64_MAX);
  EXPECT_EQ(int64FromAny(std::int8_t{-3}), -3);
  // A float is refused even when it is whole, although a Json holding a floating number is
  // accepted and cut.
  EXPECT_EQ(int64FromAny(1.0f), std::nullopt);
  EXPECT_EQ(int64FromAny(JSONNumber{"1e3"}), std::nullopt);
  EXPECT_EQ(int64FromAny(JSONNumber{" 12"}), std::nullopt);  // kept as text: not trimmed
  EXPECT_EQ(int64FromAny(JSONNumber{"12"}), 12);
}

// A remote object's id is read whole or not at all: nothing is truncated into another object's id.
TEST(Coercions, RemoteObjectIDsAreWholePositiveNumbers) {
  // Doubles are accepted when whole, positive and at most 2^53 = 9007199254740992. Above that a
  // double can't hold each integer, so 9007199254740994.0 might be a rounded neighbour and is
  // refused, while INT64_MAX, held as an integer, is exact and passes. Zero, in number or text
  // form, is no id.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases{
      {Json(15), 15},          {Json(" 15 "), 15},      {Json("15"), 15},          {Json(15.0), 15},
      {Json(INT64_MAX), INT64_MAX},                     {Json(9007199254740992.0), 9007199254740992},
      {Json(15.7), {}},        {Json("15.7"), {}},      {Json(1e30), {}},          {Json(-3), {}},
      {Json("-3"), {}},        {Json(0), {}},           {Json("0"), {}},           {Json(-0.0), {}},
      {Json(0.5), {}},         {Json(""), {}},          {Json("15a"), {}},         {Json("1e3"), {}},
      {Json(9007199254740994.0), {}},                   {Json(std::numeric_limits<std::uint64_t>::max()), {}},
      {Json(true), {}},        {Json(nullptr), {}},     {Json::array({15}), {}},   {Json::object(), {}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(remoteObjectID(value), want) << value.dump();
}

// A node's disk listed under an id that is no whole id is a disk listed without an id: disk 15.7
// is not disk 15, and "17abc" is not disk 17.
TEST(Coercions, ListedDisksAreKnownByWholeIDsOnly) {
  // The five disks try the three spellings of the key (id, diskid, disk_id) along with a fraction,
  // a numeric text, a text with trailing letters and a negative number.
  const Json detail{{"disks", Json::array({Json{{"id", 15.7}, {"size", 10}}, Json{{"id", "16"}, {"size", 20}},
                                           Json{{"diskid", "17abc"}, {"size", 30}}, Json{{"disk_id", 18}, {"size", 40}},
                                           Json{{"id", -19}, {"size", 50}}})}};
  // The comparison depends on order: the ids come back in the order in which the disks are listed.
  EXPECT_EQ(listedDiskIDs(detail), (std::vector<std::int64_t>{16, 18}));
  // These are the ids a truncating or sign-dropping reader would have matched, so a size found
  // here would belong to a disk that has no usable id.
  for (const std::int64_t id : {15, 17, 19}) EXPECT_EQ(listedDiskSize(detail, id), std::nullopt) << id;
  EXPECT_EQ(listedDiskSize(detail, 16), 20);
}

TEST(Coercions, StringsTruthyAndFirsts) {
  // stringFromAny takes text and JSONNumber but does not convert a Json number; firstString below
  // does, through the same float form as textForm, hence 1e+06 for a parsed million.
  EXPECT_EQ(stringFromAny(Json(7)), std::nullopt);
  EXPECT_EQ(stringFromAny(Json("  a ")), "a");
  EXPECT_EQ(stringFromAny(JSONNumber{" 12.50 "}), "12.50");
  EXPECT_EQ(firstString(Json(7)), "7");
  EXPECT_EQ(firstString(Json::parse("1000000")), "1e+06");
  // Arguments are tried from left to right; null and blank ones are skipped and the winner is
  // returned trimmed.
  EXPECT_EQ(firstString(Json(), "  ", "a "), "a");
  EXPECT_EQ(firstString(Json(), "\u3000"), "");  // Unicode blank only

  // Words are matched after trimming and without regard to case. "required" counts as true here
  // but not in queryBool, so the two can't be swapped for each other.
  for (const char* yes : {"Required", " YES ", "on", "1"}) EXPECT_TRUE(truthy(Json(yes))) << yes;
  EXPECT_TRUE(truthy(Json(1)));
  // Numbers are true when they differ from zero; cutting 0.5 to an integer first would make it
  // false.
  EXPECT_TRUE(truthy(Json(0.5)));
  for (const char* no : {"no", "y", ""}) EXPECT_FALSE(truthy(Json(no))) << no;
  EXPECT_FALSE(truthy(Json(0)));
  EXPECT_FALSE(truthy(Json()));

  EXPECT_EQ(nullStringAny(Json()), std::nullopt);
  // "<nil>" is what textForm prints for null, so a null that has been through text once is still
  // read as absent.
  EXPECT_EQ(nullStringAny(Json(" <nil> ")), std::nullopt);
  EXPECT_EQ(nullStringAny(Json(" x ")), "x");
  // Blankness is judged on the trimmed text, but the value is returned with its spaces.
  // valueOrDefault below keeps them too, whereas trimPtr and nullStringAny strip them.
  EXPECT_EQ(firstNonEmpty({"", "  ", " b "}), " b ");
  // Only null is passed over: a zero is a value and wins.
  EXPECT_EQ(firstNonNil({Json(), Json(0)}), Json(0));
  EXPECT_EQ(defaultString("  ", "fb"), "fb");
  EXPECT_EQ(valueOrDefault(std::optional<std::string>(" v "), "fb"), " v ");
  EXPECT_EQ(stringPtr(" "), std::nullopt);
  EXPECT_EQ(trimPtr(std::optional<std::string>(" t ")), "t");
  // Halves round away from zero on both sides: 12.345 yuan is 1234.5 cents and becomes 1235, and
  // -0.005 yuan is -0.5 cents and becomes -1.
  EXPECT_EQ(yuanToCents(12.345), 1235);
  EXPECT_EQ(yuanToCents(-0.005), -1);
  EXPECT_EQ(yuanToCents(db::Decimal::Parse("19.99")), 1999);
}

// The number may follow other words, as in "RAM 1024", and counts as MB when no unit follows. A G
// unit multiplies by 1024, so "1.5 g" is 1536. The result is rounded to a whole MB: 0.5 gives 1
// and 0.4 gives 0. Text without one readable number, such as "1.2.3", gives no value, which
// differs from 0.
TEST(Coercions, ParseMemoryMB) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"8 GiB", 8192}, {"RAM 1024", 1024}, {"2GB", 2048}, {"1.5 g", 1536}, {"512 MB", 512}, {"0.5", 1},
      {"0.4", 0},      {"1,024 MB", 1},    {"2 TB", 2},   {"abc", {}},     {"1.2.3", {}},   {"  ", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemoryMB(c.text), c.want) << c.text.value_or("(absent)");
}

TEST(Coercions, MapsAndPayloads) {
  Json base = {{"a", 1}, {"b", 1}};
  // On a key present in both maps the second map wins, so b becomes 2.
  EXPECT_EQ(mergeMapsAny(base, {{"b", 2}, {"c", 3}}), Json({{"a", 1}, {"b", 2}, {"c", 3}}));
  // A null input still yields an object, so callers can add keys to the result without testing it
  // first.
  EXPECT_EQ(cloneMap(Json()), Json::object());
  // The data member is unwrapped when it is an object. With any other kind, such as the text on
  // the next line, the whole envelope is returned and nothing is lost.
  EXPECT_EQ(extractPayload({{"data", {{"x", 1}}}}), Json({{"x", 1}}));
  EXPECT_EQ(extractPayload({{"data", "text"}}), Json({{"data", "text"}}));
  EXPECT_EQ(extractPayload(Json()), Json::object());
  // An explicit null under fields is passed on as null, while a null config yields an empty list;
  // callers must be ready for both.
  EXPECT_EQ(pluginConfigFields({{"fields", nullptr}}), Json());
  EXPECT_EQ(pluginConfigFields(Json()), Json::array());
  EXPECT_EQ(asSlice(Json("x")), Json::array());
  // Accepts an object held as JSON text. Text holding a list, or a value that is no map at all,
  // gives an empty object and no error.
  EXPECT_EQ(parseJSONMap(Json(R"({"k":1})")), Json({{"k", 1}}));
  EXPECT_EQ(parseJSONMap(Json("[1]")), Json::object());
  EXPECT_EQ(parseJSONMap(Json(5)), Json::object());
  EXPECT_EQ(mapFromJSON(Json()), std::nullopt);
  EXPECT_TRUE(errorsIsRecordNotFound(std::make_exception_ptr(RecordNotFoundError())));
  // WrapCurrent is called while the first exception is being handled and throws a new one around
  // it; the outer handler then checks that the not-found error is still recognised inside the
  // wrapping.
  try {
    try {
      throw RecordNotFoundError();
    } catch (...) {
      WrapCurrent("load");
    }
  } catch (...) {
    EXPECT_TRUE(errorsIsRecordNotFound(std::current_exception()));
  }
  // Recognition goes by exception type: a plain runtime_error with a matching message does not
  // count.
  EXPECT_FALSE(errorsIsRecordNotFound(std::make_exception_ptr(std::runtime_error("record not found"))));
}

TEST(JSONColumns, ListObjectAndRaw) {
  // An empty column, a value of the wrong shape and unreadable text each become an empty list, but
  // a stored JSON null stays null. Code that loops over the result has to allow for that.
  EXPECT_EQ(jsonList(db::JSONRaw()), Json::array());
  EXPECT_EQ(jsonList(db::JSONRaw("null")), Json());
  EXPECT_EQ(jsonList(db::JSONRaw("{}")), Json::array());
  EXPECT_EQ(jsonList(db::JSONRaw("not json")), Json::array());
  EXPECT_EQ(jsonList(db::JSONRaw("[1,\"a\"]")), Json::parse("[1,\"a\"]"));
  // Unlike jsonList, the object reader reports null and wrong shapes as no value, so a caller can
  // tell them from a stored empty object.
  EXPECT_EQ(jsonObject(db::JSONRaw("null")), std::nullopt);
  EXPECT_EQ(jsonObject(db::JSONRaw("[]")), std::nullopt);
  EXPECT_EQ(jsonObject(db::JSONRaw(R"({"a":1})")), Json({{"a", 1}}));
  EXPECT_EQ(jsonAnyValue(db::JSONRaw("{bad")), Json());
  // Null and an absent map are written as an empty column, not as the four letters null, so
  // reading them back with jsonList gives an empty list.
  EXPECT_TRUE(jsonRawFromAny(Json()).empty());
  EXPECT_EQ(jsonRawFromAny(Json({{"a", 1}})).bytes(), R"({"a":1})");
  EXPECT_TRUE(jsonRawFromMap(std::nullopt).empty());
}

// A stored value is read, and written out canonically, at a cost that follows its size: 8 times
// the members cost a few times 8 as much, where looking every member up among those before it
// cost 64 times as much.
TEST(JSONColumns, StoredValuesCostWhatTheirSizeDoes) {
  // Builds {"m0":true,"m1":true,...}. The names are distinct, so a reader that compares each new
  // member with the earlier ones would have to go through them all.
  auto object = [](int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":true";
    return text + "}";
  };
  // 40000 is 8 times 5000, which is the factor the limit below is measured against.
  const std::string small = object(5000), large = object(40000);
  // Parsed once here, outside the timed calls, so that the jsonRawFromAny case measures writing
  // alone.
  const Json smallValue = http::ParseJSON<Json>(small), largeValue = http::ParseJSON<Json>(large);
  // Each use gets both the text and its parsed value and takes the one it needs. settingBool is
  // handed an object, which is no boolean, so the expected true is its fallback, returned after
  // the text has been read.
  struct Case {
    const char* name;
    std::function<void(const std::string&, const Json&)> use;
  } cases[] = {
      {"jsonObject", [](const std::string& t, const Json&) { EXPECT_TRUE(jsonObject(db::JSONRaw(t))); }},
      {"jsonList", [](const std::string& t, const Json&) { EXPECT_EQ(jsonList(db::JSONRaw("[" + t + "]")).size(), 1u); }},
      {"settingBool", [](const std::string& t, const Json&) { EXPECT_TRUE(settingBool(db::JSONRaw(t), true)); }},
      {"jsonRawFromAny", [](const std::string&, const Json& v) { EXPECT_FALSE(jsonRawFromAny(v).empty()); }},
  };
  for (const Case& c : cases) {
    const double ratio =
        testsupport::CostRatio([&] { c.use(small, smallValue); }, [&] { c.use(large, largeValue); });
    // Linear work gives a ratio near 8 and quadratic work near 64; 24 leaves room for timing noise
    // while still telling the two apart.
    EXPECT_LT(ratio, 24.0) << c.name << ": 8 times the members cost " << ratio << " times as much";
  }
}

// The customer's view of upstream data keeps allow-listed keys only, whatever the other keys are
// called; a block that had content and keeps none is left out.
TEST(CustomerView, AllowListAtEveryDepth) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In a list, an object left with no allowed key is dropped while plain elements stay, so ips
  // keeps two of its three entries. A detail that was {} from the start stays {}, since nothing
  // was removed from it. A bare text at the top has no key to allow it and becomes null.
  for (const Case& c : {
           Case{R"({"Status":"on","MainIP":"1.2.3.4","api_key":"k","token":"t","client_id":7})",
                R"({"Status":"on","MainIP":"1.2.3.4"})"},
           Case{R"({"data":{"taskid":5,"secret":"s","host":{"ip":"1.2.3.4","user":"acct"}}})",
                R"({"data":{"taskid":5,"host":{"ip":"1.2.3.4"}}})"},
           Case{R"({"ips":["1.2.3.4",{"ip":"5.6.7.8","key":"k"},{"key":"k"}],"zjmf_settle":{"status":1001}})",
                R"({"ips":["1.2.3.4",{"ip":"5.6.7.8"}]})"},
           Case{R"({"data":{"secret":"s"},"detail":{},"msg":null})", R"({"detail":{},"msg":null})"},
           Case{R"([{"status":"done","progress":100,"account":"a"},3])", R"([{"status":"done","progress":100},3])"},
           Case{R"("a text")", "null"},
           Case{"null", "null"},
       }) {
    EXPECT_EQ(customerUpstreamView(Json::parse(c.in)), Json::parse(c.want)) << c.in;
  }
  EXPECT_FALSE(isCustomerUpstreamKey("signature"));
  EXPECT_FALSE(isCustomerUpstreamKey("rand_str"));
  EXPECT_FALSE(isCustomerUpstreamKey("downstream_token"));
  // The key is trimmed before it is looked up.
  EXPECT_TRUE(isCustomerUpstreamKey(" DomainStatus "));

  // The row mixes the kinds a payload column can hold: an object to be filtered, a null, and a
  // plain text, which is not shown and turns into null. The password goes even though it is
  // already masked.
  const Json row = Json::parse(R"({"id":1,"status":"failed","request_payload":{"os":"d","password":"***"},
                                   "response_payload":null,"task_payload":"raw","error_message":"HTTP 500: body"})");
  const Json shown = customerActionLogView(row);
  EXPECT_EQ(shown["request_payload"], Json::parse(R"({"os":"d"})"));
  EXPECT_TRUE(shown["response_payload"].is_null());
  EXPECT_TRUE(shown["task_payload"].is_null());
  // The raw failure text may quote an upstream response, so a fixed sentence takes its place; the
  // status beside it stays as stored.
  EXPECT_EQ(shown["error_message"], kCustomerActionFailure);
  EXPECT_EQ(shown["status"], "failed");
  // A missing error stays null; replacing it would make a row without a failure look failed.
  EXPECT_EQ(customerActionLogView(Json::parse(R"({"error_message":null})"))["error_message"], nullptr);
  // A row still open waits for its outcome: shown pending, without its note or any failure text.
  for (const char* open : {"queued", "submitted", "running"}) {
    const Json pending = customerActionLogView(
        Json{{"status", open}, {"error_message", "提交结果未知，待核实：HTTP 500 another customer's host 10.0.0.9"}});
    EXPECT_EQ(pending["status"], open);
    EXPECT_TRUE(pending["error_message"].is_null()) << open;
  }
  // The row rules apply to action when it is an object. An action given as plain text, as in the
  // next check, passes through unchanged.
  EXPECT_EQ(customerActionReplyView(Json::parse(R"({"action":{"error_message":"x"},"taskid":3})")),
            Json::parse(R"({"action":{"error_message":"上游操作失败"},"taskid":3})"));
  EXPECT_EQ(customerActionReplyView(Json::parse(R"({"action":"reboot"})")), Json::parse(R"({"action":"reboot"})"));

  // The message of a 400 is written for the customer and is shown as it is. The 502 and the plain
  // runtime_error below carry upstream bodies, so both are replaced by the general text.
  EXPECT_EQ(customerErrorText(std::make_exception_ptr(HTTPError(400, "实例不存在"))), "实例不存在");
  EXPECT_EQ(customerErrorText(std::make_exception_ptr(HTTPError(502, "upstream returned HTTP 500: body"))),
            kCustomerUpstreamFailure);
  EXPECT_EQ(customerErrorText(std::make_exception_ptr(std::runtime_error("上游登录失败（HTTP 401）：body"))),
            kCustomerUpstreamFailure);
}

TEST(RequestHelpers, ParseID) {
  http::Response ok;
  EXPECT_EQ(parseID(ok, "+5"), 5);
  // On success the response must be left untouched, because the handler still has to write its own
  // answer.
  EXPECT_FALSE(ok.Written());
  // Unlike queryInt, no blanks are trimmed, so " 5" fails. The twenty nines don't fit in int64 and
  // are refused like any other bad id.
  for (const char* bad : {"0", "-3", " 5", "5a", "", "99999999999999999999"}) {
    // A fresh response for each input, so a 400 left by the previous one can't make the check
    // pass.
    http::Response res;
    EXPECT_EQ(parseID(res, bad), std::nullopt) << bad;
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(Json::parse(res.body), Json({{"detail", "请求参数不正确"}})) << bad;
  }
}

TEST(RequestHelpers, QueryValues) {
  // The arguments after the text are the fallback, the minimum and the maximum. Empty text takes
  // the fallback; a number outside the limits is moved to the nearer one, so 0 becomes 1 and 500
  // becomes 200.
  EXPECT_EQ(queryInt("", 50, 1, 200), 50);
  EXPECT_EQ(queryInt("0", 50, 1, 200), 1);
  EXPECT_EQ(queryInt("500", 50, 1, 200), 200);
  EXPECT_EQ(queryInt(" 20 ", 50, 1, 200), 20);
  EXPECT_EQ(queryInt("abc", 0, 0, 1000000), 0);
  EXPECT_EQ(queryInt("abc", 500, 1, 200), 200);  // the fallback is clamped too
  // This reader has no limits, so negative numbers pass, and blank text means no value was given.
  EXPECT_EQ(queryInt64Ptr("-7"), -7);
  EXPECT_EQ(queryInt64Ptr(" "), std::nullopt);
  EXPECT_TRUE(queryBool(" ON "));
  EXPECT_FALSE(queryBool("required"));
}

TEST(RequestHelpers, CallerIsRequired) {
  // The request has no signed-in user and no id either. The answer is 401 and not the 400 of
  // parseID, so the caller is checked before the id.
  http::Request req = http::NewRequest("GET", "/x");
  http::Response res;
  EXPECT_EQ(notificationUserAndID(res, req, "id"), std::nullopt);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Json::parse(res.body), Json({{"detail", "Could not validate credentials"}}));
}

TEST(SettingsRules, StoredValues) {
  // A quoted JSON text is unwrapped, and text that is no JSON, such as abc, is taken as it stands.
  // Numbers go through the float form, so 1000000 reads as 1e+06. An empty column and an empty
  // quoted text give the fallback, but null is read as the word "null".
  struct StringCase {
    std::string stored;
    std::string want;
  } strings[] = {{"\"abc\"", "abc"}, {"abc", "abc"},   {"12", "12"},        {"null", "null"},
                 {"true", "true"},   {"", "x"},        {"1000000", "1e+06"}, {"\"\"", "x"}};
  for (const auto& c : strings) EXPECT_EQ(settingStringCommerce(db::JSONRaw(c.stored), "x"), c.want) << c.stored;

  // A quoted value decides the result itself: case is ignored but blanks are not trimmed, so "
  // true" is false even with a fallback of true. A bare number is not read as a flag, which is why
  // the stored 1 returns whichever fallback it is given.
  EXPECT_TRUE(settingBool(db::JSONRaw("\"TRUE\""), false));
  EXPECT_FALSE(settingBool(db::JSONRaw("\" true\""), true));
  EXPECT_TRUE(settingBool(db::JSONRaw("1"), true));
  EXPECT_FALSE(settingBool(db::JSONRaw("1"), false));
  EXPECT_TRUE(settingBool(db::JSONRaw("\"1\""), false));

  // Whole numbers are read bare or quoted, and +30 and 007 are accepted although they are not
  // valid JSON. Fractions, exponents and booleans give the fallback of 9. Null gives 0 and not the
  // fallback, unlike intSetting further down.
  struct IntCase {
    std::string stored;
    std::int64_t want;
  } ints[] = {{"\"30\"", 30}, {"30", 30},  {"30.5", 9}, {"3e1", 9}, {"null", 0},
              {"+30", 30},    {"007", 7},  {"", 9},     {"\" -4 \"", -4}, {"true", 9}};
  for (const auto& c : ints) EXPECT_EQ(settingInt(db::JSONRaw(c.stored), 9), c.want) << c.stored;
}

TEST(Calendar, TodayStartInShanghai) {
  // Shanghai is 8 hours ahead of UTC, so its day starts at 16:00 UTC. 23:59 UTC on April 30 is
  // 07:59 on May 1 there, a day that began at 16:00 UTC on April 30; 15:59 UTC still belongs to
  // the day before, and 16:00 exactly opens the new one.
  EXPECT_EQ(todayStartUTC(At(2026, 4, 30, 23, 59)), At(2026, 4, 30, 16, 0));
  EXPECT_EQ(todayStartUTC(At(2026, 4, 30, 15, 59)), At(2026, 4, 29, 16, 0));
  EXPECT_EQ(todayStartUTC(At(2026, 4, 30, 16, 0)), At(2026, 4, 30, 16, 0));
  // Without an argument the current clock is used, so the test can check only the span: the start
  // is not in the future and less than 24 hours back.
  auto now = system_clock::now();
  auto start = todayStartUTC();
  EXPECT_LE(start, now);
  EXPECT_GT(start, now - hours(24));
}

// A cycle is one of the known words spelled exactly (white space around it aside); any other
// spelling, however close, has no length.
TEST(Calendar, CycleDurationsAndServerKinds) {
  // Lengths are fixed numbers of days and not calendar months: a month is 30 days, a quarter 90, a
  // year 365, and one_time counts as 3650. Case matters, so "Monthly" has no length even though
  // "monthly" does.
  const std::pair<const char*, std::optional<std::chrono::seconds>> cycles[] = {
      {"hourly", hours(1)},          {" hourly ", hours(1)},          {"daily", hours(24)},
      {"weekly", hours(24 * 7)},     {"monthly", hours(24 * 30)},     {"quarterly", hours(24 * 90)},
      {"semi_annually", hours(24 * 180)}, {"semiannually", hours(24 * 180)}, {"yearly", hours(24 * 365)},
      {"annually", hours(24 * 365)}, {"biennially", hours(24 * 730)}, {"triennially", hours(24 * 1095)},
      {"one_time", hours(24 * 3650)},
      {"", std::nullopt},            {" HOURLY ", std::nullopt},      {"Monthly", std::nullopt},
      {"ANNUALLY", std::nullopt},    {"fortnightly", std::nullopt},   {"hourl\xc3\xbd", std::nullopt}, {"\xef\xbd\x88ourly", std::nullopt}, {"hourly\xe2\x80\x8b", std::nullopt},
      {"dail\xc3\xbd", std::nullopt},
  };
  for (const auto& [word, length] : cycles) {
    EXPECT_EQ(cycleDuration(word), length) << "'" << word << "'";
    // The parser and the length table must know the same words; a word added to one of them alone
    // fails here. For an unknown word Parse returns nothing, while chargedCycle throws.
    const std::optional<BillingCycle> cycle = BillingCycle::Parse(word);
    EXPECT_EQ(cycle.has_value(), length.has_value()) << "'" << word << "'";
    if (cycle) EXPECT_EQ(cycle->Word(), TrimSpace(word));
    if (!cycle) EXPECT_THROW(chargedCycle(word), HTTPError) << "'" << word << "'";
  }
  // The list is compared as one text, so its order and both spellings of the half-year word are
  // fixed. A new cycle has to be added here as well as to the table above.
  EXPECT_EQ(billingCycleWords(), "hourly, daily, weekly, monthly, quarterly, semiannually, semi_annually, yearly, "
                                 "annually, biennially, triennially, one_time");
  // Server kinds are matched after trimming and without regard to case, which is looser than the
  // rule for cycle words.
  CloudServer dcim;
  dcim.ServerType = " DCIM_Cloud ";
  EXPECT_TRUE(isDCIMServer(dcim));
  CloudServer zjmf;
  zjmf.ServerType = "zjmf_finance";
  EXPECT_FALSE(isDCIMServer(zjmf));
}

// A typed time is read as written or refused: a date the clock or a DATETIME column cannot hold is
// refused naming the range, never wrapped round to another century (9999-12-31 once stored 1816).
TEST(Calendar, TypedTimesAreReadWithinTheRangeOrRefused) {
  // Folds the three outcomes into one text so that a single table can hold them: the time in UTC,
  // "unreadable" when no value comes back, or the status and message when the reader throws.
  const auto rfc = [](std::string_view text) -> std::string {
    try {
      const std::optional<db::Time> t = readTypedTime(text);
      return t ? db::FormatRFC3339(*t) : "unreadable";
    } catch (const HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Error();
    }
  };
  const std::string refused = "400 日期超出可保存的范围（1678-01-01 至 2262-04-10）";
  // A time with an offset is converted to UTC and one without is taken as UTC. The range is judged
  // after the conversion. A day that doesn't exist, such as February 30, is unreadable and not out
  // of range, and the short form without seconds takes no offset.
  const std::pair<const char*, std::string> cases[] = {
      {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z"},
      {"2024-05-01 08:00:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00", "2024-05-01T08:00:00Z"},
      {"2262-04-10T23:59:59Z", "2262-04-10T23:59:59Z"},
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"9999-12-31T00:00:00Z", refused},
      {"9999-12-31 23:59:59", refused},
      {"2300-01-01T00:00", refused},
      {"1000-01-01T00:00:00Z", refused},
      {"2262-04-11T00:00:00Z", refused},
      {"2262-04-10T23:00:00-05:00", refused},  // 2262-04-11 04:00 UTC
      {"1677-12-31T23:59:59Z", refused},
      {"2024-02-30T00:00:00Z", "unreadable"},
      {"2024-05-01T08:00+08:00", "unreadable"},
      {"2024-05-01", "unreadable"},
      {"tomorrow", "unreadable"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rfc(text), want) << text;
  // Stored and upstream texts: out of the range is no time, never a wrapped one.
  EXPECT_EQ(parseRFC3339("9999-12-31T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parseRFC3339("2300-01-01T00:00:00.5+00:00"), std::nullopt);
  // A lower-case z is accepted and the fraction of a second survives reading and printing.
  EXPECT_EQ(db::FormatRFC3339(*parseRFC3339("2030-01-02T03:04:05.25z")), "2030-01-02T03:04:05.25Z");
}

// Adding to a time stays within the range or is refused: the expiry only moves forward.
TEST(Calendar, ExpiriesAreCountedWithinTheRange) {
  const db::Time last = *parseRFC3339("2262-04-10T23:59:59Z");
  // The limit itself is a permitted time: adding nothing to it succeeds and one second more is
  // refused.
  EXPECT_EQ(kLatestTime, last);
  EXPECT_EQ(addWithinRange(last, seconds(0)), last);
  EXPECT_EQ(addWithinRange(last, seconds(1)), std::nullopt);
  // Turning this many seconds into a finer unit such as nanoseconds overflows int64, so the range
  // has to be checked before the sum is made.
  EXPECT_EQ(addWithinRange(db::Time{}, seconds(INT64_MAX)), std::nullopt);
  EXPECT_EQ(addWithinRange(kEarliestTime, seconds(-1)), std::nullopt);

  const db::Time from = *parseRFC3339("2036-01-01T00:00:00Z");
  // Counts whole steps: about 82,644 days lie between this start and the limit, and 82,644 / 3,650
  // is 22.6, so 22 fit.
  const std::int64_t fit = stepsThatFit(from, *cycleDuration("one_time"));
  EXPECT_EQ(fit, 22);  // 22 x 3,650 days end in 2255; 23 would pass April 2262
  EXPECT_GT(expiryAfterCycles(from, "one_time", 22), from);
  // The refusal names the largest count that would fit, the same 22 that stepsThatFit returned, so
  // the customer knows what can still be ordered.
  try {
    expiryAfterCycles(from, "one_time", 23);
    ADD_FAILURE() << "23 cycles were counted";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Error(), "到期时间将超出可保存的范围（至 2262-04-10），最多可计 22 个周期");
  }
  // A misspelled cycle throws here as well, even though a single cycle would easily fit in the
  // range.
  EXPECT_THROW(expiryAfterCycles(from, "Monthly", 1), HTTPError);
  EXPECT_EQ(expiryAfterCycles(from, "hourly", 2), from + hours(2));
}

// A resource price per 30 days over consecutive spans adds up to within a cent of the price x the
// time, however short the spans: 720 hourly spans of 1, 15 and 100 GB at 50 a GB.
TEST(Calendar, ResourcePricesAreRoundedOnceOverConsecutiveSpans) {
  // The first three prices are 1, 15 and 100 GB at 50 each; the price of 1 adds the smallest
  // amount, far below a cent per hour.
  for (const std::int64_t per30Days : {50, 750, 5000, 1}) {
    // An odd starting moment, down to the millisecond, so the result doesn't rely on spans that
    // begin on a full hour or day.
    db::Time at = *parseRFC3339("2026-03-04T05:06:07.891Z");
    std::int64_t paid = 0;
    for (int hour = 0; hour < 720; ++hour) {
      const db::Time next = at + hours(1);
      // One hour at a price of 50 is 50 / 720, about 0.07. Rounded span by span that would be 0
      // each time and 0 for the month, so the rounding has to take account of where the span lies
      // in time.
      paid += resourcePriceForSpan(per30Days, at, next);
      // Each span starts exactly where the last one ended; a gap or an overlap would break the
      // sum.
      at = next;
    }
    EXPECT_LE(std::abs(paid - per30Days), 1) << per30Days;
  }
  EXPECT_EQ(resourcePriceForSpan(5000, db::Time{} + days(30), db::Time{} + days(60)), 5000);
  // A span that ends before it starts costs nothing; it does not produce a negative price.
  EXPECT_EQ(resourcePriceForSpan(5000, db::Time{} + days(60), db::Time{} + days(30)), 0);
  EXPECT_EQ(resourcePriceForSpan(0, db::Time{}, db::Time{} + days(30)), 0);
}

TEST(PackageTables, SpotChecks) {
  // The sizes are pinned, so adding or removing an entry in one of these tables means changing its
  // number here too.
  EXPECT_EQ(businessSettingSpecs.size(), 31u);
  // at() throws for a missing key, so a renamed setting fails the test at this point.
  const auto& min = businessSettingSpecs.at("finance.recharge_min_cents");
  EXPECT_EQ(min.Label, "最低充值金额");
  EXPECT_EQ(min.ValueType, "integer");
  EXPECT_EQ(min.MinValue, 1);
  EXPECT_EQ(min.MaxValue, 1000000);
  EXPECT_EQ(min.Unit, "分");
  EXPECT_EQ(businessSettingSpecs.at("platform.registration_enabled").MinValue, std::nullopt);
  // Keys are compared exactly, with no folding of case.
  EXPECT_TRUE(activityTemplateKeys.count("standard"));
  EXPECT_FALSE(activityTemplateKeys.count("Standard"));
  EXPECT_EQ(powerActionPaths.at("hard-shutdown"), "/hardoff");
  EXPECT_FALSE(powerActionPaths.count("poweroff"));
  EXPECT_EQ(securityGroupRuleProtocols.size(), 17u);
  EXPECT_EQ(publicPluginKeys.size(), 13u);
  EXPECT_EQ(defaultHeroSlides.size(), 3u);
  EXPECT_EQ(defaultHeroSlides[2]["background"], "/theme-home/hero-cloud.jpeg");

  std::smatch m;
  // The match results point into this string, so it must be a named variable that outlives m and
  // not a temporary.
  std::string text = "see /attachments/images/thumbnail/ab_C-9.x/other";
  // An assertion that stops the test, since the captured group below means nothing without a
  // match.
  ASSERT_TRUE(std::regex_search(text, m, ticketImageTokenRE));
  // The capture ends at the first character outside the token: "ab_C-9.x/other" yields "ab_C-9",
  // without the dot and what follows it.
  EXPECT_EQ(m[1], "ab_C-9");
  EXPECT_STREQ(ErrAutoRenewalAlreadyProcessed().what(), "auto renewal already processed");
}

TEST(PointRewards, ViewAndLabels) {
  PointReward r;
  r.ID = 3;
  r.OrderID = 9;
  r.Status = "claimable";
  r.Points = 12;
  r.CreatedAt = At(2026, 5, 1, 8, 30);
  // The instance and the claim time were not set above and go out as null, so clients find the
  // keys present in either case.
  Json j = newPointRewardResponse(r);
  EXPECT_EQ(j["status_label"], "可领取");
  EXPECT_EQ(j["instance_id"], nullptr);
  EXPECT_EQ(j["claimed_at"], nullptr);
  EXPECT_EQ(j["created_at"], "2026-05-01T08:30:00Z");
  // A status without a label is shown as stored, and the match is exact: "Claimed" with a capital
  // gets no translation.
  EXPECT_EQ(pointRewardStatusLabel("Claimed"), "Claimed");
  EXPECT_EQ(pointRewardStatusLabel("cancelled"), "已取消");
}

// ---- stored-secret cipher ----

class StoredSecret : public ::testing::Test {
 protected:
  // The key is held outside the fixture and outlasts a test, so it is reset here to keep one
  // test's key from reaching the next.
  void TearDown() override { SetStoredSecretKey(""); }
};

// Returns the message of a StoredSecretError so that it can be compared as text. Other exception
// types pass through and fail the test, and "(no error)" marks a call that did not throw.
std::string CipherError(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoredSecretError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(StoredSecret, RoundTripAndFreshNonce) {
  SetStoredSecretKey("orvane-test-secret");
  // The same text encrypted twice must differ, because GCM loses its protection when a nonce is
  // used again under one key.
  std::string a = EncryptStoredSecret("root-p@ss 密码");
  std::string b = EncryptStoredSecret("root-p@ss 密码");
  EXPECT_NE(a, b);
  EXPECT_EQ(decryptStoredSecret(a), "root-p@ss 密码");
  // Even an empty text costs a 12-byte nonce and a 16-byte tag; those 28 bytes make 40 base64
  // characters.
  EXPECT_EQ(EncryptStoredSecret("").size(), 40u);
  EXPECT_EQ(decryptStoredSecret(EncryptStoredSecret("")), "");
  // Line breaks inside the stored text are ignored.
  EXPECT_EQ(decryptStoredSecret(a.substr(0, 10) + "\r\n" + a.substr(10) + "\n"), "root-p@ss 密码");
}

TEST_F(StoredSecret, ReadsTextsWrittenElsewhere) {
  // nonce 00..0b | AES-256-GCM under SHA-256("orvane-test-secret") | tag, made outside this code.
  SetStoredSecretKey("orvane-test-secret");
  EXPECT_EQ(decryptStoredSecret("AAEUAnVBMaoFKUiE6dRhXgA1bQTp4eobmiHT28Sb7xqXCdpuIiquJcpzKkE="), "root-p@ss 密码");
  // This one passes authentication but its content is not valid UTF-8, so the text check comes
  // after decryption and has its own message.
  EXPECT_EQ(CipherError([] { decryptStoredSecret("AAIBXvVLMvsCPMhJc/qMXKvqHPo/05HBIN7ryQ4p"); }),
            "plaintext is not utf8");
}

TEST_F(StoredSecret, Failures) {
  SetStoredSecretKey("first");
  std::string stored = EncryptStoredSecret("secret");
  SetStoredSecretKey("second");
  // A wrong key is reported as an authentication failure and does not yield garbled text.
  EXPECT_EQ(CipherError([&] { decryptStoredSecret(stored); }), "cipher: message authentication failed");
  std::string altered = stored;
  // Swaps one character for a different one, whatever was there. Character 20 begins at byte 15,
  // beyond the 12-byte nonce and inside the 6 encrypted bytes of "secret".
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // The right key is set again, so the altered character is the sole cause of the next failure.
  SetStoredSecretKey("first");
  EXPECT_EQ(CipherError([&] { decryptStoredSecret(altered); }), "cipher: message authentication failed");
  EXPECT_EQ(CipherError([] { decryptStoredSecret(""); }), "ciphertext too short");
  EXPECT_EQ(CipherError([] { decryptStoredSecret("AAECAwQFBgcICQoL"); }), "ciphertext too short");  // 12 bytes
  // With 13 bytes there is more than a nonce, so the length check passes; too few bytes remain for
  // a 16-byte tag, and the failure is reported as one of authentication.
  EXPECT_EQ(CipherError([] { decryptStoredSecret("AAECAwQFBgcICQoLDA=="); }), "cipher: message authentication failed");
  // The number is the offset of the first character that doesn't fit. An incomplete last group is
  // reported at its start, hence 0 for "abc"; in "ab=c" the padding needs a second = at offset 3.
  EXPECT_EQ(CipherError([] { decryptStoredSecret("abc!defg"); }), "illegal base64 data at input byte 3");
  EXPECT_EQ(CipherError([] { decryptStoredSecret("abc"); }), "illegal base64 data at input byte 0");
  EXPECT_EQ(CipherError([] { decryptStoredSecret("ab=c"); }), "illegal base64 data at input byte 3");

  SetStoredSecretKey("");
  // Without a key both directions refuse; a secret is not stored in the clear instead.
  EXPECT_EQ(CipherError([] { EncryptStoredSecret("x"); }), "stored secret key is not configured");
  EXPECT_EQ(CipherError([&] { decryptStoredSecret(stored); }), "stored secret key is not configured");
}

// ---- readers and look-ups against the database ----

class HelpersDB : public testsupport::DatabaseTest {
 protected:
  // Builds a new service on the test's database pool with each call.
  Service svc() { return NewService(db::Handle(pool()), {}, nullptr); }
};

TEST_F(HelpersDB, SettingsReadRowsAndFallBack) {
  // The value column is filled with this exact text, so the quotes in the next row are part of the
  // stored JSON.
  SeedSettingRaw(pool(), "a.null", "null");
  SeedSettingRaw(pool(), "a.quoted", "\"30\"");
  SeedSettingRaw(pool(), "a.flag", "\"yes\"");
  SeedSettingRaw(pool(), "a.text", "1000000");
  Service s = svc();
  // The same null row gives the fallback through intSetting but 0 through settingInt below;
  // changing one reader for the other changes what a null setting means.
  EXPECT_EQ(intSetting(s, "a.null", 7), 7);
  EXPECT_EQ(intSetting(s, "a.quoted", 7), 30);
  EXPECT_EQ(intSetting(s, "a.missing", 7), 7);
  EXPECT_EQ(settingInt(s, "a.null", 7), 0);
  EXPECT_TRUE(settingBool(s, "a.flag", false));
  EXPECT_EQ(userOpsSettingString(s, "a.text", "x"), "1e+06");
  // A handle without a pool: the readers return their fallbacks without throwing, so a.quoted
  // gives 7 here although 30 is stored.
  Service off = NewService(db::Handle(), {}, nullptr);
  EXPECT_EQ(intSetting(off, "a.quoted", 7), 7);
  EXPECT_TRUE(settingBool(off, "a.flag", true));
}

TEST_F(HelpersDB, UserInstanceHidesOtherUsersAndHiddenStatuses) {
  std::int64_t owner = testsupport::SeedUser(pool());
  std::int64_t other = testsupport::SeedUser(pool());
  // Inserts an instance in which only the owner and the status vary, the two things the look-up
  // filters on, and returns its id.
  auto inst = [&](std::int64_t user, const char* status) {
    return testsupport::InsertRow(pool(), "instances",
                                  {{"user_id", user}, {"order_id", 1}, {"product_id", 1}, {"status", status},
                                   {"cycle", "monthly"}});
  };
  std::int64_t active = inst(owner, "active");
  std::int64_t terminated = inst(owner, "terminated");
  std::int64_t foreign = inst(other, "active");
  Service s = svc();
  EXPECT_EQ(userInstance(s, owner, active).ID, active);
  // A terminated instance and one of another user get the same 404 and the same text, so the
  // answer doesn't reveal that a foreign id exists.
  for (std::int64_t id : {terminated, foreign}) {
    try {
      userInstance(s, owner, id);
      ADD_FAILURE() << id;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, 404);
      EXPECT_EQ(e.Detail, "实例不存在");
    }
  }
  EXPECT_EQ(userAccount(s, owner).ID, owner);
  EXPECT_THROW(userAccount(s, 999999), HTTPError);
}

TEST_F(HelpersDB, ProductAndGroupToleratesAMissingGroup) {
  auto seeded = testsupport::SeedProduct(pool());
  // Leaves the product pointing at a group that is no longer there.
  pool().Exec("DELETE FROM product_groups WHERE id = ?", {seeded.group_id});
  auto [product, group] = productAndGroup(svc(), seeded.product_id);
  // Stops the test if the product is absent, because the next line dereferences it.
  ASSERT_TRUE(product);
  EXPECT_EQ(product->ID, seeded.product_id);
  EXPECT_FALSE(group);
  // An unknown product is answered with two empty values and no exception, so callers have to test
  // the product before using it.
  auto [none, no_group] = productAndGroup(svc(), 424242);
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_group);
}

}  // namespace
}  // namespace orv::commerce
