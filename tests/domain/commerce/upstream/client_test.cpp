// The DCIM and ZJMF clients against fake upstreams on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"
#include "support/fakes/fake_http_server.h"
#include "support/fakes/test_cert.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeHttpServer;

// Replies by route: the path, or for index.php the path plus its "path=" parameter. Unknown
// routes answer 404.
using Routes = std::map<std::string, FakeHttpResponse>;

// Cuts the query at its first '&', so "path=clouds/5/on&x=1" gives the route
// "/index.php?path=clouds/5/on". This relies on "path" being the first parameter. For other paths
// the query is dropped, which lets the key "/v1/login" match a request for "/v1/login?a=a".
std::string RouteOf(const FakeHttpRequest& r) {
  if (r.path == "/index.php") return r.path + "?" + r.query.substr(0, r.query.find('&'));
  return r.path;
}

// The lambda holds its own copy of the routes, so the handler stays valid after the caller's
// temporary map is gone. Each match hands back a copy of the stored reply, so a repeated request
// gets the same answer.
FakeHttpServer::Handler Serve(Routes routes) {
  return [routes](const FakeHttpRequest& r) {
    auto it = routes.find(RouteOf(r));
    // The text of this fallback matters too: the "ordinary 404 is final" login case expects it at
    // the end of the error message.
    return it == routes.end() ? FakeHttpResponse{404, {}, "404 page not found"} : it->second;
  };
}

FakeHttpResponse Reply(int status, std::string body) { return FakeHttpResponse{status, {}, std::move(body)}; }

// Stands for a failure below HTTP: the client gets no status at all, so it has to report a
// transport error instead of judging a reply.
FakeHttpResponse Dropped() {
  FakeHttpResponse r;
  r.close_without_reply = true;
  return r;
}

// The exception nested in `e`, when it is an `Inner`.
template <class Inner>
std::optional<std::string> CauseText(const std::exception& e) {
  try {
    // Does nothing when `e` carries no nested exception, and control then falls through to
    // nullopt. A nested exception of another type is swallowed below and gives nullopt as well, so
    // callers cannot tell the two apart.
    std::rethrow_if_nested(e);
  } catch (const Inner& inner) {
    return std::string(inner.what());
  } catch (...) {
  }
  return std::nullopt;
}

// Shared setup for the client tests. It supplies the secret key and builders for a server record
// that points at a fake upstream and for an instance; each test starts its own fakes.
class UpstreamClientTest : public ::testing::Test {
 protected:
  // Must run before Server(), which encrypts the password with this key; the client later decrypts
  // it with the same one.
  void SetUp() override { SetStoredSecretKey("test-secret"); }

  // Takes only the port from the fake, so the record remains usable as plain data after the fake
  // is destroyed. `Secure` is left alone here; the TLS test sets it afterwards.
  static CloudServer Server(const FakeHttpServer& fake, std::string accountType, std::string serverType = "dcim_cloud") {
    CloudServer s;
    s.ServerType = std::move(serverType);
    s.AccountType = std::move(accountType);
    s.Hostname = "127.0.0.1";
    s.Port = fake.port();
    s.Username = "shop";
    // The '@' and the space are there to exercise form encoding: the tests expect "p%40ss+word" on
    // the wire. Tests that call the login functions directly pass this same text in the clear.
    s.PasswordEncrypted = EncryptStoredSecret("p@ss word");
    return s;
  }

  // An empty `upstreamID` models an instance not yet opened upstream, which renew and cancel must
  // refuse. The cycle shows up in the renew form as "billingcycle=monthly".
  static Instance ZJMFInstance(std::optional<std::int64_t> upstreamID) {
    Instance i;
    i.UpstreamID = upstreamID;
    i.Cycle = "monthly";
    return i;
  }
};

// ---- addresses, forms, replies ----

TEST_F(UpstreamClientTest, BuildsBaseAndDCIMURLs) {
  struct Case {
    bool secure;
    std::string host;
    std::int64_t port;
    std::string account;
    std::string path;
    std::string want;
  };
  // Ports 0, 80 and 443 are left out of the URL whatever the scheme, as the https row with 80 and
  // the http row with 443 show; 8080 and 8443 are kept. Trailing slashes of the host go, and a
  // missing leading slash of the path is added. For "agent" the path becomes a parameter, so its
  // leading slash is dropped and its own '?' turns into '&': "/clouds/5/on?x=1" ends as
  // "path=clouds/5/on&x=1".
  const Case cases[] = {
      {false, "node.test", 0, "", "/tasks", "http://node.test/v1/tasks"},
      {true, "node.test", 80, "", "/tasks", "https://node.test/v1/tasks"},
      {false, "node.test", 443, "", "/tasks", "http://node.test/v1/tasks"},
      {true, "node.test", 8443, "", "/tasks", "https://node.test:8443/v1/tasks"},
      {false, "node.test///", 8080, "", "tasks", "http://node.test:8080/v1/tasks"},
      {false, "node.test", 0, "", "", "http://node.test/v1/"},
      {false, "node.test", 0, "Agent", "/tasks", "http://node.test/v1/tasks"},  // only "agent" exactly
      {false, "node.test", 0, "agent", "/clouds/12/on", "http://node.test/index.php?path=clouds/12/on"},
      {false, "node.test/", 8080, "agent", "/clouds/5/on?x=1", "http://node.test:8080/index.php?path=clouds/5/on&x=1"},
      {true, "node.test", 0, "agent", "tasks?page=2&n=3", "https://node.test/index.php?path=tasks&page=2&n=3"},
  };
  for (const auto& c : cases) {
    CloudServer s;
    s.Secure = c.secure;
    s.Hostname = c.host;
    s.Port = c.port;
    s.AccountType = c.account;
    EXPECT_EQ(dcimURL(s, c.path), c.want) << c.host << " " << c.port << " " << c.account << " " << c.path;
  }
}

TEST_F(UpstreamClientTest, EncodesFlatAndNestedForms) {
  struct Case {
    std::string name;
    FormValues form;
    std::string want;
  };
  // In the flat form a null field is left out, true is spelled "true" and a list repeats its key
  // once per element. The output is ordered by key, hence "cloud[]" first and "port" last.
  Json flat = Json::parse(R"({"port":22,"name":"web","open":true,"skip":null,"cloud[]":[3,4]})");
  // Whole numbers must not turn into exponent notation: 1e6 and 1000000 have to encode alike, and
  // 1e21 is written out as a 1 with 21 zeros.
  Json numbers = Json::parse(R"({"a":1000000,"b":2.5,"c":[1e6,-0.0001],"d":1e21})");
  // The nested form differs from the flat one in more than its brackets: false becomes "0" instead
  // of "false", and null is sent as an empty value instead of being skipped.
  Json nested = Json::parse(R"({"configoption":{"12":3},"tags":["a","b"],"flag":false,"note":null})");
  // List elements get "[]" with no index, so the two objects share the key "items[][a]" and its
  // values 1 and 2 come out together before "items[][b]". The empty list and the empty object
  // leave no trace in the form.
  Json listOfObjects = Json::parse(R"({"items":[{"a":1},{"a":2,"b":true}],"empty":[],"obj":{}})");
  const Case cases[] = {
      {"flat object", formValues(flat), "cloud%5B%5D=3&cloud%5B%5D=4&name=web&open=true&port=22"},
      {"numbers in plain digits", formValues(numbers), "a=1000000&b=2.5&c=1000000&c=-0.0001&d=1000000000000000000000"},
      {"ready form unchanged", formValues(FormValues{{"b", {"x y", "é"}}, {"a", {"-_.~*/"}}}),
       "a=-_.~%2A%2F&b=x+y&b=%C3%A9"},
      {"no payload", formValues(std::monostate{}), ""},
      {"not an object", formValues(Json::array({1, 2})), ""},
      {"nested bracket form", nestedFormValues(nested), "configoption%5B12%5D=3&flag=0&note=&tags%5B%5D=a&tags%5B%5D=b"},
      {"list of objects", nestedFormValues(listOfObjects), "items%5B%5D%5Ba%5D=1&items%5B%5D%5Ba%5D=2&items%5B%5D%5Bb%5D=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeForm(c.form), c.want) << c.name;
}

TEST_F(UpstreamClientTest, TextFormOfValues) {
  // Numbers are written without an exponent even when small, so 0.00001 keeps its zeros. A double
  // with an integral value, such as 1e6, loses its fraction and reads like the integer.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), ""},         {Json("a b"), "a b"},   {Json(true), "true"},
      {Json(1000000), "1000000"},  {Json(1e6), "1000000"}, {Json(2.5), "2.5"},
      {Json(-7), "-7"},            {Json(0.00001), "0.00001"}, {Json(1.0 / 3), "0.3333333333333333"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(plainText(v), want) << v.dump();
}

TEST_F(UpstreamClientTest, ReadsRepliesAndTaskIDs) {
  struct Case {
    std::string text;
    Json body;
    Json payload;
    std::optional<std::int64_t> task;
  };
  // A reply that is not a JSON object gives an empty body and payload. The payload is "data" when
  // that is an object, otherwise the whole body, as with "data":[1]. An empty or unusable task
  // field falls through to "id", so "taskid":"" with "id":7 gives 7, but a 0 counts as found and
  // wins over "id":9. Text is trimmed before parsing and 3.9 is cut to 3; a boolean is no number.
  const Case cases[] = {
      {"[1,2]", Json::object(), Json::object(), std::nullopt},
      {"not json", Json::object(), Json::object(), std::nullopt},
      {"\"token\"", Json::object(), Json::object(), std::nullopt},
      {R"({"data":{"taskid":"","id":7}})", Json::parse(R"({"data":{"taskid":"","id":7}})"),
       Json::parse(R"({"taskid":"","id":7})"), 7},
      {R"({"task_id":0,"id":9})", Json::parse(R"({"task_id":0,"id":9})"), Json::parse(R"({"task_id":0,"id":9})"), 0},
      {R"({"data":[1],"id":" 12 "})", Json::parse(R"({"data":[1],"id":" 12 "})"),
       Json::parse(R"({"data":[1],"id":" 12 "})"), 12},
      {R"({"taskid":3.9,"id":1})", Json::parse(R"({"taskid":3.9,"id":1})"), Json::parse(R"({"taskid":3.9,"id":1})"), 3},
      {R"({"taskid":true,"id":"x"})", Json::parse(R"({"taskid":true,"id":"x"})"),
       Json::parse(R"({"taskid":true,"id":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    net::HttpResponse reply;
    // An error status on every case shows that parsing does not depend on the status: body,
    // payload and task are read from a 502 just as they would be from a 200.
    reply.status = 502;
    reply.body = c.text;
    upstreamCallResult r = readUpstreamReply(reply);
    EXPECT_EQ(r.StatusCode, 502);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Body, c.body) << c.text;
    EXPECT_EQ(r.Payload, c.payload) << c.text;
    EXPECT_EQ(r.TaskID, c.task) << c.text;
  }
}

TEST_F(UpstreamClientTest, JudgesAndWordsZJMFReplies) {
  // Success depends on "status" inside the body being 200 or 1001. Fractions are cut, so 200.7
  // passes as 200, and numeric text is trimmed first. A missing status counts as failure, so "{}"
  // and a lone "msg" are both refusals.
  const std::pair<std::string, bool> success[] = {
      {"{}", false},           {R"({"status":200})", true},      {R"({"status":1001})", true},
      {R"({"status":200.7})", true}, {R"({"status":" 200 "})", true}, {R"({"status":201})", false},
      {R"({"status":true})", false}, {R"({"msg":"ok"})", false},
  };
  for (const auto& [body, want] : success) EXPECT_EQ(zjmfSuccess(Json::parse(body)), want) << body;

  // The leading blanks are trimmed before the text is cut to 200 bytes: "<html>" takes 6, which
  // leaves room for 194 of the 300 x's.
  const std::string page = "\n  <html>" + std::string(300, 'x') + "</html>";
  // The character takes 3 bytes in UTF-8, so 200 bytes hold 66 whole ones, or 198 bytes; a 67th
  // would end at byte 201 and be split. The leading space is trimmed, which is why the expected
  // text starts at offset 1.
  const std::string chinese = std::string(" ") + [] { std::string s; for (int i = 0; i < 100; ++i) s += "错"; return s; }();
  // The rows fix the order of preference: a blank "msg" is passed over, "message" beats "error",
  // "error" beats "status", and the raw reply text is used only when the body offers none of them.
  const std::tuple<std::string, std::string, std::string> words[] = {
      {R"({"msg":" ","message":"m","error":"e"})", "", "m"},
      {R"({"error":" e ","status":1})", "", "e"},
      {R"({"status":400})", "ignored", "400"},
      {"{}", page, "<html>" + std::string(194, 'x')},
      {"{}", chinese, chinese.substr(1, 198)},  // whole characters: 66 of 3 bytes
  };
  for (const auto& [body, text, want] : words) EXPECT_EQ(upstreamMessage(Json::parse(body), text), want) << body;
}

// ---- DCIM ----

TEST_F(UpstreamClientTest, DCIMLoginVariants) {
  struct Case {
    std::string account;
    FakeHttpResponse reply;
    std::string want;  // the token, or the error text
    bool fails;
  };
  // 300 bytes of 3-byte characters, so the error text must stop at 198 bytes, the last whole
  // character within the 200-byte limit.
  const std::string long_text = [] { std::string s; for (int i = 0; i < 100; ++i) s += "错"; return s; }();
  // An ordinary account gets its token as the bare body, stripped of blanks and quotes, so a body
  // of two quotes counts as empty. An agent account must find it at data.token, where a number is
  // accepted as text but a top-level "token" is not. A non-success status puts the trimmed body
  // into the error.
  const Case cases[] = {
      {"", Reply(200, "  \"tok-1\"\n"), "tok-1", false},
      {"", Reply(200, "plain-token"), "plain-token", false},
      {"", Reply(200, " \n\t "), "上游登录失败：响应体为空", true},
      {"", Reply(200, "\"\""), "上游登录失败：响应体为空", true},
      {"", Reply(403, "  denied \n"), "上游登录失败（HTTP 403）：denied", true},
      {"", Reply(500, long_text), "上游登录失败（HTTP 500）：" + long_text.substr(0, 198), true},
      {"agent", Reply(200, R"({"data":{"token":" t2 "}})"), "t2", false},
      {"agent", Reply(200, R"({"data":{"token":12345678}})"), "12345678", false},
      {"agent", Reply(200, R"({"token":"t3"})"), "上游登录失败：响应未包含 token", true},
      {"agent", Reply(200, R"({"data":"t4"})"), "上游登录失败：响应未包含 token", true},
  };
  for (const auto& c : cases) {
    const std::string route = c.account == "agent" ? "/index.php?path=token" : "/v1/login";
    FakeHttpServer fake(Serve({{route, c.reply}}));
    CloudServer server = Server(fake, c.account);
    upstreamHTTPClient client = newUpstreamHTTPClient(5s);
    // Both outcomes go through one path: a token returned for a failing row trips the check after
    // the call, and an error for a succeeding row trips the one in the handler.
    try {
      std::string token = dcimLogin(client, server, "p@ss word");
      EXPECT_FALSE(c.fails) << c.reply.body;
      EXPECT_EQ(token, c.want);
    } catch (const UpstreamError& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_EQ(e.what(), c.want);
    }
    auto requests = fake.requests();
    // Exactly one request also means a failed DCIM login is not retried. The check is an ASSERT
    // because requests[0] is read right after it.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.account == "agent" ? "/index.php?path=token" : "/v1/login?a=a");
    // Fields are ordered by name, so the password comes before the username, and a space is sent
    // as '+'.
    EXPECT_EQ(r.body, "password=p%40ss+word&username=shop");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), "Lumora-Cloud/1.0");
    EXPECT_EQ(r.Header("access-token"), "");
  }
}

TEST_F(UpstreamClientTest, DCIMRequestsCarryTokenAndForm) {
  struct Case {
    std::string account;
    std::string path;
    std::string method;
    UpstreamPayload payload;
    std::string wantTarget;
    std::string wantBody;
  };
  // A GET payload goes into the query, joined by '&' when the URL already has a '?', as agent URLs
  // do, and by '?' otherwise; an empty object adds nothing, not even a '?'. For PUT the payload
  // becomes the body. Lower-case methods must arrive in upper case.
  const Case cases[] = {
      {"agent", "/clouds/5/on?x=1", "get", Json{{"b", "x y"}, {"a", 1}}, "/index.php?path=clouds/5/on&x=1&a=1&b=x+y", ""},
      {"agent", "/tasks", "GET", std::monostate{}, "/index.php?path=tasks", ""},
      {"", "/tasks", "GET", Json::object(), "/v1/tasks", ""},
      {"", "clouds", "GET", Json{{"page", 2}}, "/v1/clouds?page=2", ""},
      {"", "/clouds/5/password", "put", FormValues{{"password", {"a&b"}}}, "/v1/clouds/5/password", "password=a%26b"},
  };
  for (const auto& c : cases) {
    const std::string login = c.account == "agent" ? "/index.php?path=token" : "/v1/login";
    const std::string token = c.account == "agent" ? R"({"data":{"token":"tk"}})" : "tk";
    // The handler refers to `login` and `token` by reference. They are declared before the fake,
    // so they outlive it in each round of the loop.
    FakeHttpServer fake([&](const FakeHttpRequest& r) {
      if (RouteOf(r) == login) return Reply(200, token);
      return Reply(500, R"({"msg":"boom","data":{"id":4}})");
    });
    upstreamCallResult result = callDCIMPath(Server(fake, c.account), c.path, c.method, c.payload, 5s);
    EXPECT_EQ(result.StatusCode, 500);  // any status is a result
    EXPECT_EQ(result.Body["msg"], "boom");
    EXPECT_EQ(result.TaskID, 4);

    auto requests = fake.requests();
    // Each call logs in afresh, so the fake sees the login first and the request under test
    // second.
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[1];
    EXPECT_EQ(r.method, c.method == "get" ? "GET" : c.method == "put" ? "PUT" : c.method);
    EXPECT_EQ(r.target, c.wantTarget) << c.path;
    EXPECT_EQ(r.body, c.wantBody) << c.path;
    EXPECT_EQ(r.Header("access-token"), "tk");
    EXPECT_EQ(r.Header("User-Agent"), "Lumora-Cloud/1.0");
    // A request without a body must not announce a form content type, even when its payload was
    // moved into the query.
    EXPECT_EQ(r.Header("Content-Type"), c.wantBody.empty() ? "" : "application/x-www-form-urlencoded") << c.path;
  }
}

TEST_F(UpstreamClientTest, DCIMFailuresKeepTheirCause) {
  // A port nobody listens on any more.
  auto gone = std::make_unique<FakeHttpServer>(Serve({}));
  // The port is copied into the record here, while the fake still exists; resetting the fake first
  // would leave nothing to read it from.
  CloudServer refused = Server(*gone, "");
  gone.reset();
  try {
    callDCIMPath(refused, "/tasks", "GET", {}, 5s);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("上游登录失败：")) << e.what();
    auto cause = CauseText<net::Error>(e);
    ASSERT_TRUE(cause.has_value());
    // The cause appears twice on purpose: as text after the stage it failed in, and as a nested
    // exception that code can inspect.
    EXPECT_EQ(std::string(e.what()), "上游登录失败：" + *cause);
  }

  // The login succeeds and only the second request is dropped, so the error must name the call
  // stage and not the login.
  FakeHttpServer fake([](const FakeHttpRequest& r) { return r.path == "/v1/login" ? Reply(200, "tk") : Dropped(); });
  try {
    callDCIMPath(Server(fake, ""), "/tasks", "GET", {}, 5s);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("上游调用失败：")) << e.what();
    EXPECT_TRUE(CauseText<net::Error>(e).has_value());
  }

  CloudServer unreadable = Server(fake, "");
  // This text cannot be decrypted, so the error names the password and nests StoredSecretError
  // instead of net::Error.
  unreadable.PasswordEncrypted = "not-a-cipher-text";
  try {
    callDCIMPath(unreadable, "/tasks", "GET", {}, 5s);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("上游节点密码解密失败：")) << e.what();
    EXPECT_TRUE(CauseText<StoredSecretError>(e).has_value());
  }

  // A request the HTTP layer cannot form is its own error, not a login failure.
  CloudServer badHost = Server(fake, "");
  badHost.Hostname = "bad host";
  EXPECT_THROW(callDCIMPath(badHost, "/tasks", "GET", {}, 5s), net::Error);
}

// ---- ZJMF ----

TEST_F(UpstreamClientTest, ZJMFLoginPaths) {
  struct Case {
    std::string name;
    std::string account;
    Routes routes;
    std::string want;  // the JWT, or the error text (a prefix for transport failures)
    bool fails;
    std::vector<std::string> tried;
  };
  const auto ok = [](std::string body) { return Reply(200, std::move(body)); };
  // Only a resource account has a second login path. It is tried after a 404 or a dropped
  // connection, while a 500 on the first path is final. When both fail, the outcome of the second
  // attempt is reported, hence "nope" for the double 404. A "jwt" placed under "data" is not
  // accepted.
  const Case cases[] = {
      {"ordinary", "", {{"/zjmf_api_login", ok(R"({"status":200,"jwt":" J1 "})")}}, "J1", false, {"/zjmf_api_login"}},
      {"status 1001", "", {{"/zjmf_api_login", ok(R"({"status":1001,"jwt":"J2"})")}}, "J2", false, {"/zjmf_api_login"}},
      {"status as text", "", {{"/zjmf_api_login", ok(R"({"status":"200","jwt":"J3"})")}}, "J3", false, {"/zjmf_api_login"}},
      {"no jwt", "", {{"/zjmf_api_login", ok(R"({"status":200,"data":{"jwt":"x"}})")}}, "魔方财务登录失败：响应未包含 jwt",
       true, {"/zjmf_api_login"}},
      {"refused", "", {{"/zjmf_api_login", ok(R"({"status":400,"msg":"密码错误"})")}}, "魔方财务登录失败：密码错误", true,
       {"/zjmf_api_login"}},
      {"ordinary 404 is final", "", {}, "魔方财务登录失败：404 page not found", true, {"/zjmf_api_login"}},
      {"resource falls back on 404", "resource", {{"/resource_login_supplier", ok(R"({"status":200,"jwt":"R1"})")}},
       "R1", false, {"/resource_login", "/resource_login_supplier"}},
      {"resource 404 twice", "resource", {{"/resource_login_supplier", Reply(404, R"({"msg":"nope"})")}},
       "魔方财务登录失败：nope", true, {"/resource_login", "/resource_login_supplier"}},
      {"resource first fails hard", "resource", {{"/resource_login", Reply(500, "down")}}, "魔方财务登录失败：down", true,
       {"/resource_login"}},
      {"resource after a dropped connection", "resource",
       {{"/resource_login", Dropped()}, {"/resource_login_supplier", ok(R"({"status":200,"jwt":"R2"})")}}, "R2", false,
       {"/resource_login", "/resource_login_supplier"}},
      {"resource dropped twice", "resource", {{"/resource_login", Dropped()}, {"/resource_login_supplier", Dropped()}},
       "魔方财务调用失败：", true, {"/resource_login", "/resource_login_supplier"}},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake(Serve(c.routes));
    upstreamHTTPClient client = newUpstreamHTTPClient(5s);
    try {
      std::string jwt = zjmfLogin(client, Server(fake, c.account, "zjmf_finance"), "p@ss word");
      EXPECT_FALSE(c.fails) << c.name;
      EXPECT_EQ(jwt, c.want) << c.name;
    } catch (const UpstreamError& e) {
      EXPECT_TRUE(c.fails) << c.name << ": " << e.what();
      // Comparing by prefix lets the doubly dropped row leave out the transport text. The other
      // failing rows give their full message as the prefix.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << c.name << ": " << e.what();
    }
    std::vector<std::string> tried;
    for (const auto& r : fake.requests()) {
      tried.push_back(r.path);
      EXPECT_EQ(r.method, "POST");
      // A resource login adds "type=agent" to the form, and does so on both paths, since this
      // check runs for every request the fake saw.
      EXPECT_EQ(r.body, c.account == "resource" ? "password=p%40ss+word&type=agent&username=shop"
                                                : "password=p%40ss+word&username=shop")
          << c.name;
      EXPECT_EQ(r.Header("Authorization"), "") << c.name;
      EXPECT_EQ(r.Header("User-Agent"), "VEXA-ZJMF-Finance/1.0");
    }
    // Compares the paths in order, so it catches both a missing fallback and an extra attempt.
    EXPECT_EQ(tried, c.tried) << c.name;
  }
}

TEST_F(UpstreamClientTest, ZJMFRequestHeadersAndQuery) {
  // The 503 contradicts the "status":200 in the body, which shows that zjmfRequest returns the
  // reply without judging it. The task id arrives as text and must still be read as 8.
  FakeHttpServer fake([](const FakeHttpRequest&) { return Reply(503, R"({"status":200,"data":{"taskid":"8"}})"); });
  CloudServer server = Server(fake, "", "zjmf_finance");
  upstreamHTTPClient client = newUpstreamHTTPClient(5s);

  // With an empty token no Authorization header is sent at all. The path already has a query, so
  // the payload is joined with '&'.
  upstreamCallResult got = zjmfRequest(client, server, "", "/host/header?x=1", "get", Json{{"host_id", 5}});
  EXPECT_EQ(got.StatusCode, 503);
  EXPECT_EQ(got.TaskID, 8);
  // The payload is an object within an object, so a ZJMF body must use the bracket form:
  // cart_data[a] with the value "b c".
  zjmfRequest(client, server, "J", "/cart/settle", "POST", Json{{"cart_data", {{"a", "b c"}}}});

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/host/header?x=1&host_id=5");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(requests[0].Header("Content-Type"), "");
  EXPECT_EQ(requests[1].target, "/cart/settle");
  EXPECT_EQ(requests[1].body, "cart_data%5Ba%5D=b+c");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer J");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(UpstreamClientTest, ZJMFProvisionDefault) {
  struct Case {
    std::string name;
    Json payload;
    FakeHttpResponse reply;
    std::string wantBody;
    std::string wantError;  // empty: success
  };
  // The call adds "func", "id" and "is_api" to the payload, but a "func" in the payload replaces
  // the one passed as argument, so "hardoff" is sent instead of "on". Success needs both a good
  // HTTP status and a good status in the body: each failing row breaks one of the two. The last
  // row has no message, so the error falls back to the body's status, 200.
  const Case cases[] = {
      {"payload func wins", Json{{"func", "hardoff"}, {"extra", {1, 2}}}, Reply(200, R"({"status":200})"),
       "extra%5B%5D=1&extra%5B%5D=2&func=hardoff&id=9&is_api=1", ""},
      {"refused", Json::object(), Reply(200, R"({"status":400,"msg":"busy"})"), "func=on&id=9&is_api=1",
       "zjmf on failed: busy"},
      {"success body on a 500", Json::object(), Reply(500, R"({"status":200})"), "func=on&id=9&is_api=1",
       "zjmf on failed: 200"},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake([&](const FakeHttpRequest&) { return c.reply; });
    upstreamHTTPClient client = newUpstreamHTTPClient(5s);
    try {
      upstreamCallResult r = zjmfProvisionDefault(client, Server(fake, "", "zjmf_finance"), "J", "9", "on", c.payload);
      EXPECT_EQ(c.wantError, "") << c.name;
      EXPECT_EQ(r.StatusCode, 200);
    } catch (const UpstreamError& e) {
      EXPECT_EQ(e.what(), c.wantError) << c.name;
    }
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/provision/default");
    EXPECT_EQ(requests[0].body, c.wantBody) << c.name;
  }
}

TEST_F(UpstreamClientTest, ZJMFRenewAndCancel) {
  // The cancel route answers 400 in both the HTTP status and the body, to show that
  // submitZJMFCancel returns a refusal instead of throwing.
  FakeHttpServer fake(Serve({{"/zjmf_api_login", Reply(200, R"({"status":200,"jwt":"J"})")},
                             {"/v1/hosts/77/renew", Reply(200, R"({"status":200,"data":{"task_id":3}})")},
                             {"/host/cancel", Reply(400, R"({"status":400})")}}));
  CloudServer server = Server(fake, "", "zjmf_finance");

  upstreamCallResult renew = submitZJMFRenew(server, ZJMFInstance(77));
  EXPECT_EQ(renew.TaskID, 3);
  EXPECT_EQ(submitZJMFCancel(server, ZJMFInstance(77), "   ").StatusCode, 400);  // judged by the caller
  // The reason is trimmed only to decide whether it is blank. One with text is sent as given, so
  // both outer spaces survive as "+test+", whereas the blank one above is replaced by a default.
  submitZJMFCancel(server, ZJMFInstance(77), " test ");

  auto requests = fake.requests();
  // Three submissions with a login each make six requests: the logins sit at 0, 2 and 4, the renew
  // at 1 and the cancels at 3 and 5.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].body, "billingcycle=monthly");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer J");
  EXPECT_EQ(requests[3].path, "/host/cancel");
  EXPECT_EQ(requests[3].body, "id=77&reason=%E7%AB%8B%E5%8D%B3%E5%88%A0%E9%99%A4&type=Immediate");
  EXPECT_EQ(requests[5].body, "id=77&reason=+test+&type=Immediate");

  // Not opened upstream: refused before the password is even read.
  CloudServer unreadable = server;
  // Serves as a probe for the order of checks: if the password were decrypted first, the calls
  // below would throw UpstreamError instead of the expected HTTPError.
  unreadable.PasswordEncrypted = "garbage";
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { submitZJMFRenew(unreadable, ZJMFInstance(std::nullopt)); }, "实例尚未开通，无法续费"},
      {[&] { submitZJMFCancel(unreadable, ZJMFInstance(std::nullopt), "x"); }, "实例尚未开通，无法取消"},
  };
  for (const auto& [call, want] : refusals) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, 400);
      EXPECT_EQ(e.what(), want);
    }
  }
  try {
    // With an upstream id present the first check passes, and the same record now fails at the
    // password.
    submitZJMFRenew(unreadable, ZJMFInstance(77));
    ADD_FAILURE() << "no error";
  } catch (const UpstreamError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("上游节点密码解密失败：")) << e.what();
  }
  try {
    // Called directly, the API words a decryption failure in English, unlike the renew call just
    // above; the nested cause is checked here too.
    CallZJMFAPI(unreadable, "/host/header", "GET", Json::object(), 5s);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("upstream password decrypt failed: ")) << e.what();
    EXPECT_TRUE(CauseText<StoredSecretError>(e).has_value());
  }
  // Still six: neither the refusals nor the decryption failures reached the upstream.
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_F(UpstreamClientTest, CallZJMFAPILogsInThenCalls) {
  // Status 1001 on the first resource path counts as a successful login, so the fallback path is
  // not tried and the fake sees two requests in all.
  FakeHttpServer fake(Serve({{"/resource_login", Reply(200, R"({"status":1001,"jwt":"RJ"})")},
                             {"/cart/get_product_config", Reply(200, R"({"status":200,"data":{"config_groups":[]}})")}}));
  upstreamCallResult r =
      CallZJMFAPI(Server(fake, "resource", "zjmf_finance"), "/cart/get_product_config", "GET", Json{{"pid", "12"}}, 5s);
  EXPECT_TRUE(zjmfSuccess(r.Body));
  EXPECT_EQ(r.Payload, Json::parse(R"({"config_groups":[]})"));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/cart/get_product_config?pid=12");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer RJ");
}

// ---- faults of the transport: size, deadline, redirects, TLS ----

// The kind of the net::Error nested in an UpstreamError, with its text.
std::pair<std::string, std::optional<net::Error::Kind>> UpstreamFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const UpstreamError& e) {
    // Stays empty when nothing is nested or the nested exception is not a net::Error, so a
    // comparison with a specific kind then fails the test.
    std::optional<net::Error::Kind> kind;
    try {
      std::rethrow_if_nested(e);
    } catch (const net::Error& inner) {
      kind = inner.kind();
    } catch (...) {
    }
    return {e.what(), kind};
  }
  // Reached only when the call returned normally, because the handler above returns. Exceptions of
  // other types pass through to the test framework.
  ADD_FAILURE() << "expected an UpstreamError";
  return {"", std::nullopt};
}

TEST_F(UpstreamClientTest, OversizedReplyIsATransportFailure) {
  // The body is 20 << 20 = 20,971,520 bytes, more than the client accepts. The login reply is
  // tiny, so the failure must come from the request that follows it.
  FakeHttpServer fake(Serve({{"/v1/login", Reply(200, "tok")}, {"/v1/areas", Reply(200, std::string(20u << 20, 'x'))}}));
  auto [text, kind] = UpstreamFailure([&] { callDCIMPath(Server(fake, ""), "/areas", "GET", {}, 10s); });
  EXPECT_TRUE(text.starts_with("上游调用失败：")) << text;
  EXPECT_EQ(kind, net::Error::Kind::TooLarge);
}

TEST_F(UpstreamClientTest, OneDeadlineCoversLoginAndRequest) {
  // Each delay of 1.2 s fits the 2 s limit alone, but together they need 2.4 s. The login leaves
  // about 0.8 s, so the request times out; a limit applied to each request would let both pass.
  FakeHttpResponse slowLogin = Reply(200, "tok");
  slowLogin.delay = 1200ms;
  FakeHttpResponse slowTasks = Reply(200, "{}");
  slowTasks.delay = 1200ms;
  FakeHttpServer dcim(Serve({{"/v1/login", slowLogin}, {"/v1/tasks", slowTasks}}));
  auto [text, kind] = UpstreamFailure([&] { callDCIMPath(Server(dcim, ""), "/tasks", "GET", {}, 2s); });
  EXPECT_TRUE(text.starts_with("上游调用失败：")) << text;
  EXPECT_EQ(kind, net::Error::Kind::Timeout);

  // ZJMF resource logins share the one deadline with the request too.
  FakeHttpResponse slow404 = Reply(404, "no");
  slow404.delay = 1200ms;
  FakeHttpResponse slowJWT = Reply(200, R"({"status":200,"jwt":"J"})");
  slowJWT.delay = 1200ms;
  FakeHttpServer zjmf(Serve({{"/resource_login", slow404}, {"/resource_login_supplier", slowJWT}}));
  auto zjmfFailure = UpstreamFailure([&] { CallZJMFAPI(Server(zjmf, "resource", "zjmf_finance"), "/x", "GET", {}, 2s); });
  EXPECT_EQ(zjmfFailure.second, net::Error::Kind::Timeout) << zjmfFailure.first;
  // Two requests are the two login attempts: the 404 uses 1.2 s and the second attempt runs out of
  // time, so "/x" is not requested.
  EXPECT_EQ(zjmf.requests().size(), 2u);
}

TEST_F(UpstreamClientTest, RedirectsAreNeverFollowed) {
  // A second server at another port. It would hand out a token if the client followed the
  // redirect, so the login would succeed and the test would notice.
  FakeHttpServer other(Serve({{"/v1/login", Reply(200, "stolen")}}));
  // A 307 asks for the same method and body again, so following it would pass the username and
  // password on to the other server.
  FakeHttpResponse away = Reply(307, "");
  away.headers = {{"Location", other.base_url() + "/v1/login?a=a"}};
  FakeHttpServer node(Serve({{"/v1/login", away}}));
  auto [text, kind] = UpstreamFailure([&] { callDCIMPath(Server(node, ""), "/tasks", "GET", {}, 5s); });
  EXPECT_TRUE(text.starts_with("上游登录失败（HTTP 307）")) << text;
  EXPECT_TRUE(other.requests().empty());

  // Nor within the node: a redirect is the node's answer, to the login and to a request alike.
  FakeHttpResponse moved = Reply(307, "");
  moved.headers = {{"Location", "/v1/login2"}};
  FakeHttpServer same(Serve({{"/v1/login", moved}, {"/v1/login2", Reply(200, "tok")}}));
  auto [sameText, sameKind] = UpstreamFailure([&] { callDCIMPath(Server(same, ""), "/tasks", "GET", {}, 5s); });
  EXPECT_TRUE(sameText.starts_with("上游登录失败（HTTP 307）")) << sameText;
  // One request proves that "/v1/login2" was not tried, though it would have returned a usable
  // token.
  EXPECT_EQ(same.requests().size(), 1u);
  FakeHttpResponse found = Reply(302, "");
  found.headers = {{"Location", "/v1/elsewhere"}};
  FakeHttpServer request(Serve({{"/v1/login", Reply(200, "tok")}, {"/v1/tasks", found}, {"/v1/elsewhere", Reply(200, "{}")}}));
  // For a request after the login, a redirect is a plain result handed to the caller, with no
  // exception, just like any other status.
  EXPECT_EQ(callDCIMPath(Server(request, ""), "/tasks", "GET", {}, 5s).StatusCode, 302);
  EXPECT_EQ(request.requests().size(), 2u);
}

TEST_F(UpstreamClientTest, HttpsNodesAreVerifiedAgainstTheCAFile) {
  FakeHttpServer node(Serve({{"/v1/login", Reply(200, "tok")}, {"/v1/tasks", Reply(200, "{}")}}), /*tls=*/true);
  CloudServer server = Server(node, "");
  server.Secure = true;
  // No CA file has been set by this test yet, so the fake's certificate cannot be verified and the
  // connection fails before any HTTP exchange.
  auto [text, kind] = UpstreamFailure([&] { callDCIMPath(server, "/tasks", "GET", {}, 5s); });
  EXPECT_EQ(kind, net::Error::Kind::TLS) << text;
  SetUpstreamCAFile(testsupport::TestCertificate::Get().cert_file());
  EXPECT_EQ(callDCIMPath(server, "/tasks", "GET", {}, 5s).StatusCode, 200);
  // The CA file is set through a free function, not on the server record, so without this line the
  // test certificate would stay in force for tests that run later in the same process.
  SetUpstreamCAFile("");
}

}  // namespace
}  // namespace orv::commerce
