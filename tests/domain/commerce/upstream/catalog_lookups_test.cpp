// Upstream catalogue look-ups: the reshaping of upstream answers, and the admin routes against a
// fake DCIM node and a fake ZJMF finance panel.

#include "domain/commerce/upstream/catalog_lookups.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "../admin_fixture.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/fakes/fake_http_server.h"

namespace orv::commerce {
namespace {

using testing::AdminTest;
using testing::Reply;
using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeHttpServer;
using testsupport::InsertRow;

// Checks look-ups at two levels, comparing parsed JSON so that null members and value types count
// too. The reshaping tests hand literal upstream bodies straight to the functions. The route tests
// insert a cloud server row that points at a local fake, set the fake's next answer, send an admin
// GET and check both the mapped reply and the request the fake recorded. In those tests the answer
// has to be set before the GET, and the recorded request read after it.
Json J(const char* text) { return Json::parse(text); }

// ---- reshaping ----

TEST(UpstreamListRows, FirstSourceWithObjectsWins) {
  // Non-objects are filtered out before a source counts as empty. In the second row `data.data` is
  // empty and `data.list` holds just 7, so `data.items` supplies the rows. A `data` array without
  // objects falls through to the top-level `list`, while a lone object under `list` is not treated
  // as a row.
  struct Case {
    const char* body;
    const char* rows;
  } cases[] = {
      {R"({"data":{"data":[{"a":1},2,"x"],"list":[{"b":1}]}})", R"([{"a":1}])"},
      {R"({"data":{"data":[],"list":[7],"items":[{"c":1}]}})", R"([{"c":1}])"},
      {R"({"data":{"rows":[{"d":1}]}})", R"([{"d":1}])"},
      {R"({"data":[{"e":1},null]})", R"([{"e":1}])"},
      {R"({"data":{"data":[]},"list":[{"f":1}]})", R"([{"f":1}])"},
      {R"({"data":[1],"list":[{"g":1}]})", R"([{"g":1}])"},
      {R"({"data":"x","list":{"h":1}})", R"([])"},
      {R"({})", R"([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamListRows(J(c.body)), J(c.rows)) << c.body;
}

TEST(NestedMapString, WalksObjectsOnly) {
  const Json row = J(R"({"group":{"name":" CentOS ","n":12,"z":null,"s":"x"},"flat":"y"})");
  // Text comes back trimmed, and the next check shows a number rendered as text. A null, a missing
  // key and a step into a non-object all give the empty string, so a caller cannot tell them
  // apart.
  EXPECT_EQ(nestedMapString(row, {"group", "name"}), "CentOS");
  EXPECT_EQ(nestedMapString(row, {"group", "n"}), "12");
  EXPECT_EQ(nestedMapString(row, {"group", "z"}), "");
  EXPECT_EQ(nestedMapString(row, {"group", "missing"}), "");
  EXPECT_EQ(nestedMapString(row, {"flat", "name"}), "");
  EXPECT_EQ(nestedMapString(row, {"group", "s", "deeper"}), "");
}

TEST(MoneyOrNil, ReadsNonNegativeDecimals) {
  // An empty optional means "no price", which has to stay distinct from 0, a real price. The whole
  // text must be a number, so "12abc" gives nothing instead of 12, and "1e400", too big for a
  // double, gives nothing instead of infinity.
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {
      {"10.00", 10},    {12.5, 12.5},          {" 3 ", 3},     {"+2", 2},         {0, 0},
      {"", {}},         {nullptr, {}},         {"abc", {}},    {"12abc", {}},     {"-1", {}},
      {-0.01, {}},      {"1e400", {}},         {"inf", {}},    {"NaN", {}},       {true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(moneyOrNil(c.in), c.out) << c.in.dump();
}

TEST(ExtractZJMFPriceCycles, KeepsCyclesWithAPriceOrSetupFee) {
  const Json rows = J(R"([
    {"code":"CNY","monthly":"10.00","msetupfee":"0.00","annually":"-1","asetupfee":"-1",
     "quarterly":"-1","qsetupfee":"0","onetime":"99.5"},
    "not a row",
    {"code":"USD","triennially":"3"}])");
  // A negative amount reads as absent. Annually has -1 for both amounts and is dropped; quarterly
  // has price -1 but setup fee 0, so it stays with a null price. The source key `onetime` becomes
  // `one_time`, and each cycle takes the currency of its own row.
  EXPECT_EQ(extractZJMFPriceCycles(rows), J(R"([
    {"cycle":"monthly","label":"Monthly","price":10,"setup_fee":0,"currency":"CNY"},
    {"cycle":"quarterly","label":"Quarterly","price":null,"setup_fee":0,"currency":"CNY"},
    {"cycle":"one_time","label":"One-time","price":99.5,"setup_fee":null,"currency":"CNY"},
    {"cycle":"triennially","label":"Triennially","price":3,"setup_fee":null,"currency":"USD"}])"));
}

TEST(NormalizeZJMFProductList, GroupsAndLooseProducts) {
  // An entry with a nested `products` array is a group; one without is a loose product. Entries
  // with no usable id are dropped at either level, as are non-objects.
  const Json data = J(R"({"currency":{"code":"CNY"},"products":[
    {"id":3,"name":"VPS","group_name":"Cloud","products":[
      {"pid":5,"type":"server"},
      {"name":"no id"},
      {"product_id":"6","name":"Big","gid":99}]},
    {"id":"","products":[{"id":7}]},
    {"id":8,"name":" Loose ","gid":2,"description":"d","group_name":"  "},
    {"name":"dropped"},
    "skipped"]})");
  const Json out = normalizeZJMFProductList(data);
  // The id may come from `pid`, and a missing name is built from it. The group fields come from
  // the enclosing entry, 3 and "VPS".
  const Json p5 = J(R"({"id":"5","name":"Product 5","type":"server","description":null,
                        "group_id":"3","group_name":"VPS"})");
  // The enclosing group wins over the product's own `gid`: 99 is ignored and 3 is kept.
  const Json p6 = J(R"({"id":"6","name":"Big","type":null,"description":null,"group_id":"3","group_name":"VPS"})");
  // The enclosing group has an empty id and no name, so both fields are null here. The "Ungrouped"
  // label appears on the group alone, not on its products.
  const Json p7 = J(R"({"id":"7","name":"Product 7","type":null,"description":null,"group_id":null,
                        "group_name":null})");
  // Outside a group the product's own `gid` is used, and a blank `group_name` becomes null.
  const Json p8 = J(R"({"id":"8","name":"Loose","type":null,"description":"d","group_id":"2","group_name":null})");
  EXPECT_EQ(out["products"], Json::array({p5, p6, p7, p8}));
  // Loose product 8 is in the flat list but in no group, so the groups together hold three
  // products while the count is 4.
  EXPECT_EQ(out["groups"], Json::array({{{"id", "3"}, {"name", "VPS"}, {"products", Json::array({p5, p6})}},
                                        {{"id", nullptr}, {"name", "Ungrouped"}, {"products", Json::array({p7})}}}));
  EXPECT_EQ(out["count"], 4);
  EXPECT_EQ(out["currency"], J(R"({"code":"CNY"})"));
  // Key order is part of the answer.
  EXPECT_EQ(out.dump().substr(0, 12), R"({"products":)");
}

TEST(NormalizeZJMFProductList, FallbackSourcesAndCount) {
  // A readable count from the panel is kept even when it differs from the rows sent: "12" with one
  // row gives 12. The unreadable "x" in the next case falls back to the number of rows, 1.
  EXPECT_EQ(normalizeZJMFProductList(J(R"({"products":[],"list":[{"id":1}],"count":"12"})"))["count"], 12);
  Json fromData = normalizeZJMFProductList(J(R"({"data":[{"id":1,"group_name":"G"}],"count":"x"})"));
  EXPECT_EQ(fromData["count"], 1);
  EXPECT_EQ(fromData["products"][0]["group_name"], "G");
  EXPECT_EQ(normalizeZJMFProductList(Json::object()),
            J(R"({"products":[],"groups":[],"count":0,"currency":null})"));
}

TEST(NormalizeZJMFProductConfig, SummarisesProductPricesFieldsAndOptions) {
  Json subs = Json::array();
  // Builds 25 sub-options, more than the 20 the summary lists, so the cut can be told apart from
  // the full count. `extra` is there to show that unknown members are left out.
  for (int i = 1; i <= 25; ++i) subs.push_back({{"id", i}, {"option_name", "s"}, {"qty_minimum", 1}, {"extra", 0}});
  Json data = J(R"({
    "products":{"id":12,"name":"VPS","pay_method":"prepayment","qty":3,"hidden":0,"ignored":1},
    "product":{"id":99},
    "product_pricings":[{"code":"CNY","monthly":"10.00"},{"code":"USD","monthly":"2"}],
    "customfields":[{"id":1,"fieldname":"os","required":"Required"},{"id":2,"required":"0"},"x"],
    "config_groups":[{"id":4,"name":"g","options":[{"id":9,"name":"CPU","option_type":1},{"option_name":" RAM "}]},
                     {"id":5,"options":"none"}]})");
  data["config_groups"][0]["options"][0]["sub"] = subs;
  const Json out = normalizeZJMFProductConfig(data);

  // `products` wins over `product`, so the id is 12 and not 99. The id becomes text while `qty`
  // and `hidden` keep their numbers; absent members are null and `ignored` is gone.
  EXPECT_EQ(out["product"], J(R"({"id":"12","name":"VPS","type":null,"description":null,"pay_method":"prepayment",
                                  "stock_control":null,"qty":3,"hidden":0,"retired":null})"));
  // The summary names the first pricing row's currency, though the two cycles come from both the
  // CNY and the USD row.
  EXPECT_EQ(out["currency"], "CNY");
  EXPECT_EQ(out["cycles"].size(), 2u);
  // `required` is turned into a boolean: "Required" is true and "0" is false. The bare string "x"
  // is no field and is not counted either.
  EXPECT_EQ(out["customfields"], J(R"([
    {"id":"1","fieldname":"os","fieldtype":null,"required":true,"description":null,"fieldoptions":null},
    {"id":"2","fieldname":null,"fieldtype":null,"required":false,"description":null,"fieldoptions":null}])"));
  EXPECT_EQ(out["customfield_count"], 2);
  const Json& cpu = out["config_groups"][0]["options"][0];
  EXPECT_EQ(cpu["option_name"], "CPU");
  // The count is taken before the list is cut: 25 counted, 20 listed. Index 19 holding id 20 shows
  // that the first ones are kept, in their order.
  EXPECT_EQ(cpu["sub_count"], 25);
  ASSERT_EQ(cpu["subs"].size(), 20u);
  EXPECT_EQ(cpu["subs"][19], J(R"({"id":"20","option_name":"s","qty_minimum":1,"qty_maximum":null})"));
  EXPECT_EQ(out["config_groups"][0]["options"][1],
            J(R"({"id":null,"option_name":"RAM","option_type":null,"sub_count":0,"subs":[]})"));
  // An `options` value that is not an array reads as empty, and the group itself is kept and
  // counted.
  EXPECT_EQ(out["config_groups"][1], J(R"({"id":"5","name":null,"description":null,"options":[]})"));
  EXPECT_EQ(out["config_group_count"], 2);
  EXPECT_EQ(out["config_option_count"], 2);
  // The total also uses the uncut number, 25 for CPU plus 0 for RAM.
  EXPECT_EQ(out["sub_option_count"], 25);
}

TEST(NormalizeZJMFProductConfig, EmptyDataGivesNullsAndZeros) {
  // With no `products` member the singular `product` is read, and its id is trimmed.
  EXPECT_EQ(normalizeZJMFProductConfig(J(R"({"product":{"id":" 3 "}})"))["product"]["id"], "3");
  // Empty input still yields the full shape, with null for values, empty arrays for lists and 0
  // for counts.
  EXPECT_EQ(normalizeZJMFProductConfig(Json::object()), J(R"({
    "product":{"id":null,"name":null,"type":null,"description":null,"pay_method":null,"stock_control":null,
               "qty":null,"hidden":null,"retired":null},
    "currency":null,"cycles":[],"customfields":[],"customfield_count":0,"config_groups":[],
    "config_group_count":0,"config_option_count":0,"sub_option_count":0})"));
}

// ---- through the admin routes ----

// A fake upstream answering logins itself and every other request from `reply`.
class FakeUpstream {
 public:
  FakeUpstream()
      : server_([this](const FakeHttpRequest& r) {
          // Logins are answered before `reply_` is looked at, so an error or odd body set by a
          // test hits the call after the login and not the login itself. This token is a bare JSON
          // string, which the area test expects back in the `access-token` header.
          if (r.method == "POST" && r.path == "/v1/login") return FakeHttpResponse{200, {}, "\"dcim-token\""};
          if (r.method == "POST" && (r.path == "/zjmf_api_login" || r.path == "/resource_login")) {
            return FakeHttpResponse{200, {}, R"({"status":200,"jwt":"zjmf-jwt"})"};
          }
          // The server may run this handler on another thread than the test, so `reply_` is copied
          // out under the same lock that `Answer` takes.
          std::lock_guard lock(mu_);
          return reply_;
        }) {}

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = FakeHttpResponse{status, {}, std::move(body)};
  }
  int port() const { return server_.port(); }
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }
  // The latest request (logins come before the call they serve).
  FakeHttpRequest last() const {
    // Works on a copy of the log. With nothing recorded it returns a blank request, since `back()`
    // on an empty vector is undefined.
    auto all = requests();
    return all.empty() ? FakeHttpRequest{} : all.back();
  }

 private:
  std::mutex mu_;
  FakeHttpResponse reply_{200, {}, "{}"};
  // Declared after `mu_` and `reply_` on purpose: members are built in this order and destroyed in
  // reverse, so both exist before the handler can run and outlive the server.
  FakeHttpServer server_;
};

class UpstreamLookupsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Set before any call to `Server`, which encrypts the row's password.
    SetStoredSecretKey("test-secret");
  }

  // Inserts the row directly in the database and returns its id. The type and account decide which
  // upstream protocol and paths the routes use; the host is the loopback address, so the port
  // picks the fake.
  std::int64_t Server(const std::string& type, const std::string& account, int port, bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"},
                      {"server_type", type},
                      {"account_type", account},
                      {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(port)},
                      {"username", "shop"},
                      {"password_encrypted", EncryptStoredSecret("pw")},
                      {"disabled", disabled}});
  }

  // `kind` goes into the path as it stands, without escaping, so pass only URL-safe text. The same
  // holds for `pid` in `Config`.
  Reply Resources(std::int64_t id, const std::string& kind) {
    return Do("GET", "/api/v1/admin/products/cloud-resources/" + kind + "?cloud_server_id=" + std::to_string(id));
  }
  Reply Products(std::int64_t id) {
    return Do("GET", "/api/v1/admin/products/zjmf-finance/products?cloud_server_id=" + std::to_string(id));
  }
  Reply Config(std::int64_t id, const std::string& pid) {
    return Do("GET", "/api/v1/admin/products/zjmf-finance/product-config?cloud_server_id=" + std::to_string(id) +
                         "&pid=" + pid);
  }

  // GoogleTest builds a new fixture for each test, so the request log starts empty and the answer
  // starts as `{}`.
  FakeUpstream up_;
};

TEST_F(UpstreamLookupsTest, ServerChecksComeBeforeAnyCall) {
  const std::int64_t agent = Server("dcim_cloud", "agent", up_.port());
  const std::int64_t zjmf = Server("zjmf_finance", "", up_.port());
  const std::int64_t dcim = Server("dcim_cloud", "", up_.port());
  const std::int64_t off = Server("dcim_cloud", "", up_.port(), true);

  // These two server kinds have no cloud resources to list and answer an empty array before the
  // resource kind is looked at, so even "whatever" is not refused.
  for (std::int64_t id : {agent, zjmf}) {
    Reply r = Resources(id, "whatever");
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.data(), Json::array()) << id;
  }
  // The requests are sent while this array is being filled; the loop below only compares what came
  // back.
  struct Case {
    Reply reply;
    int status;
    std::string detail;
  } cases[] = {
      {Resources(dcim, "flavours"), 400, "unknown cloud resource kind: flavours"},
      {Resources(off, "areas"), 400, "cloud server is disabled"},
      {Resources(999, "areas"), 404, "cloud server not found"},
      {Products(dcim), 400, "please select a ZJMF finance cloud server"},
      {Config(dcim, "1"), 400, "please select a ZJMF finance cloud server"},
      {Products(999), 404, "cloud server not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.detail;
    EXPECT_EQ(c.reply.detail(), c.detail);
  }
  // The rows point at a live fake, so a call made too early, a login included, would show up here.
  EXPECT_TRUE(up_.requests().empty());
}

TEST_F(UpstreamLookupsTest, DCIMAreas) {
  const std::int64_t id = Server("dcim_cloud", "", up_.port());
  // The second row has no name and falls back to its id as label. Its value also checks that a
  // large id is written in full digits, not as 1e+06.
  up_.Answer(200, R"({"data":{"data":[{"id":3,"name":"Hong Kong","country_code":"HK"},{"id":1000000},"junk"]}})");
  // The singular "area" is accepted as well as the "areas" used in other tests; the image test
  // does the same for upper case.
  Reply r = Resources(id, "area");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data(), J(R"([
    {"id":"3","label":"Hong Kong","extra":"HK","raw":{"id":3,"name":"Hong Kong","country_code":"HK"}},
    {"id":"1000000","label":"1000000","extra":null,"raw":{"id":1000000}}])"));
  FakeHttpRequest call = up_.last();
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.path, "/v1/areas");
  EXPECT_EQ(call.query, "list_type=all&sort=asc");
  EXPECT_EQ(call.Header("access-token"), "dcim-token");
}

TEST_F(UpstreamLookupsTest, DCIMImagesFilteredAndLabelled) {
  const std::int64_t id = Server("dcim_cloud", "", up_.port());
  // A numeric status other than 1 hides an image, so 2 and 6 go. A missing status or one that is
  // no number, such as "beta", keeps it. The group comes from `group_name` or from the nested
  // `group.name`.
  up_.Answer(200, R"({"data":[
    {"id":1,"status":1,"group_name":"CentOS","name":"7.9","filename":"c79.qcow2"},
    {"id":2,"status":0,"name":"hidden"},
    {"id":3,"group":{"name":"Debian"},"name":"12"},
    {"id":4,"status":"1","name":"7.9"},
    {"id":5,"status":"beta"},
    {"id":6,"status":2,"name":"broken"},
    {"id":7,"group_name":"Win/","name":""}]})");
  Reply r = Resources(id, "IMAGES");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& row : r.data()) got.emplace_back(row["id"], row["label"]);
  // Label parts that are missing leave no separator behind: image 7 has group "Win/" and an empty
  // name and becomes "Win", and image 5 has neither and shows its id.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"1", "CentOS / 7.9"}, {"3", "Debian / 12"}, {"4", "7.9"}, {"5", "5"}, {"7", "Win"}}));
  EXPECT_EQ(r.data()[0]["extra"], "c79.qcow2");
  EXPECT_EQ(up_.last().path, "/v1/image");
  EXPECT_EQ(up_.last().query, "per_page=9999&sort=asc");
}

TEST_F(UpstreamLookupsTest, DCIMFailures) {
  const std::int64_t id = Server("dcim_cloud", "", up_.port());
  up_.Answer(500, "  internal boom  ");
  Reply bad = Resources(id, "areas");
  // An HTTP error from the node is passed on as a 400 with the trimmed body; the transport
  // failures below are 502.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "upstream HTTP 500: internal boom");

  int closedPort = 0;
  {
    // Starts a server just to learn a port, then lets it close, so that a connection to that port
    // is refused.
    FakeHttpServer gone([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
    closedPort = gone.port();
  }
  Reply refused = Resources(Server("dcim_cloud", "", closedPort), "areas");
  EXPECT_EQ(refused.status, 502);
  // Logging in is the first call, so a refused connection is reported as a login failure. Only the
  // start of the message is compared, as the rest depends on the platform's error text.
  EXPECT_EQ(refused.detail().rfind("上游登录失败：", 0), 0u) << refused.detail();

  // The body is 20,971,520 spaces. The fake still answers the login normally, so this fails in the
  // call itself and carries the other prefix.
  up_.Answer(200, std::string(20u << 20, ' '));
  Reply huge = Resources(id, "areas");
  EXPECT_EQ(huge.status, 502);
  EXPECT_EQ(huge.detail().rfind("上游调用失败：", 0), 0u) << huge.detail();
}

TEST_F(UpstreamLookupsTest, ZJMFProductList) {
  const std::int64_t id = Server("zjmf_finance", "", up_.port());
  // A body status of 1001 counts as success just as 200 does, and a currency given as plain text
  // is passed through unchanged.
  up_.Answer(200, R"({"status":1001,"data":{"products":[{"id":5,"name":"VPS"}],"currency":"CNY"}})");
  Reply r = Products(id);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["products"][0]["id"], "5");
  EXPECT_EQ(r.data()["count"], 1);
  EXPECT_EQ(r.data()["currency"], "CNY");
  EXPECT_EQ(up_.last().method, "GET");
  EXPECT_EQ(up_.last().target, "/cart/all");
  EXPECT_EQ(up_.last().Header("Authorization"), "Bearer zjmf-jwt");

  // A resource account logs in at the resource path and lists its resource products.
  const std::int64_t resource = Server("zjmf_finance", "resource", up_.port());
  // `data` may be an array instead of an object; an empty one gives the same empty shape as no
  // data.
  up_.Answer(200, R"({"status":200,"data":[]})");
  Reply res = Products(resource);
  ASSERT_EQ(res.status, 200) << res.body.dump();
  EXPECT_EQ(res.data(), J(R"({"products":[],"groups":[],"count":0,"currency":null})"));
  EXPECT_EQ(up_.last().path, "/resource/products");
}

TEST_F(UpstreamLookupsTest, ZJMFProductConfig) {
  const std::int64_t id = Server("zjmf_finance", "", up_.port());
  up_.Answer(200, R"({"status":200,"data":{"products":{"id":12,"name":"VPS"},
                     "product_pricings":[{"code":"CNY","monthly":"10.00"}]}})");
  Reply r = Config(id, "12");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["product"]["id"], "12");
  EXPECT_EQ(r.data()["cycles"], J(R"([{"cycle":"monthly","label":"Monthly","price":10,"setup_fee":null,
                                       "currency":"CNY"}])"));
  EXPECT_EQ(up_.last().path, "/cart/get_product_config");
  EXPECT_EQ(up_.last().query, "pid=12");
}

TEST_F(UpstreamLookupsTest, ZJMFFailuresAre502) {
  const std::int64_t id = Server("zjmf_finance", "", up_.port());
  // The HTTP status and the body status must both be good: the second row has body status 200
  // under an HTTP 500 and still fails. The reason is taken from `msg` or `message`, or is the raw
  // text when the body is not JSON.
  struct Case {
    int status;
    std::string body;
    std::string detail;
  } cases[] = {
      {200, R"({"status":400,"msg":"no access"})", "zjmf product list failed: no access"},
      {500, R"({"status":200,"message":"down"})", "zjmf product list failed: down"},
      {200, "not json", "zjmf product list failed: not json"},
  };
  for (const auto& c : cases) {
    up_.Answer(c.status, c.body);
    Reply r = Products(id);
    EXPECT_EQ(r.status, 502) << c.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // The status is text here, and "0" is a failure too; the reason comes from `error`.
  up_.Answer(200, R"({"status":"0","error":"no product"})");
  Reply cfg = Config(id, "3");
  EXPECT_EQ(cfg.status, 502);
  EXPECT_EQ(cfg.detail(), "zjmf product config failed: no product");

  int closedPort = 0;
  {
    FakeHttpServer gone([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
    closedPort = gone.port();
  }
  Reply refused = Products(Server("zjmf_finance", "", closedPort));
  EXPECT_EQ(refused.status, 502);
  // Unlike the DCIM case, a refused connection at login gets the general call-failure prefix.
  EXPECT_EQ(refused.detail().rfind("魔方财务调用失败：", 0), 0u) << refused.detail();
}

}  // namespace
}  // namespace orv::commerce
