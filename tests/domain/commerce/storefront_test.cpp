// The public storefront through the router against a real database: what is listed, in which
// order, the 404 texts, exact prices, and the number of statements one page costs.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "bootstrap/app.h"
#include "domain/commerce/catalog/storefront.h"
#include "domain/commerce/core/handlers.h"
#include "http/api.h"
#include "http/router.h"
#include "plugins/plugin_fixture.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

namespace fs = std::filesystem;
using testsupport::InsertRow;
using testsupport::SeedCategory;
using testsupport::SeedGroup;
using testsupport::SeedPricing;
using testsupport::SeedProduct;

struct Reply {
  int status = 0;
  Json body;
};

class Storefront : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    fs::path root = plugins_dir_.path();
    plugins::testing::WritePlugin(root / "vm", {{"id", "vm"},
                                                {"type", "provision"},
                                                {"name", "VM"},
                                                {"version", "1.0.0"},
                                                {"product_page", {{"tabs", Json::array({{{"key", "a"}, {"label", "A"}}})}}}});
    plugins::testing::WritePlugin(root / "vm-off", {{"id", "vm-off"}, {"type", "provision"}, {"version", "1.0.0"}});
    plugins::testing::WriteText(root / "vm-off" / "plugin.state.json", R"({"enabled": false})");
    plugin_service_ = plugins::NewService({root.string()}, testsupport::kCallDeadline, nullptr);
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
  }

  ServicePtr MakeService(db::Handle handle) const {
    return std::make_shared<const Service>(NewService(std::move(handle), {}, logger_, plugin_service_));
  }

  static std::shared_ptr<http::Router> Tree(ServicePtr service, log::LoggerPtr logger) {
    auto v1 = http::Router::New();
    v1->Mount("/store", NewHandler(std::move(service), std::move(logger))->Routes());
    auto root = http::Router::New();
    root->Mount("/api/v1", v1);
    return root;
  }

  Reply Get(const std::string& path, ServicePtr service = nullptr) {
    if (!service) service = MakeService(db::Handle(pool()));
    auto tree = Tree(service, logger_);
    http::Request req = http::NewRequest("GET", path);
    http::Response res;
    tree->Serve(req, res);
    return {res.status, Json::parse(res.body)};
  }

  // Active category "vps" with group "hk".
  void Catalogue() {
    cat_ = SeedCategory(pool(), {{"slug", "vps"}});
    group_ = SeedGroup(pool(), {{"category_id", cat_}, {"slug", "hk"}});
  }

  std::int64_t Product(testsupport::Fields fields, bool with_pricing = true) {
    fields.emplace_back("group_id", group_);
    return SeedProduct(pool(), fields, with_pricing ? "monthly" : "", 10.0).product_id;
  }

  std::int64_t CloudServer(const char* type, bool disabled) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"password_encrypted", ""}, {"disabled", disabled}});
  }

  static std::vector<std::int64_t> Ids(const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& item : list) out.push_back(item["id"].get<std::int64_t>());
    return out;
  }

  plugins::testing::TempDir plugins_dir_;
  std::shared_ptr<plugins::Service> plugin_service_;
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::int64_t cat_ = 0;
  std::int64_t group_ = 0;
};

TEST_F(Storefront, CategoriesAreActiveOnesBySortOrderThenId) {
  std::int64_t b = SeedCategory(pool(), {{"sort_order", 2}});
  std::int64_t a1 = SeedCategory(pool(), {{"sort_order", 1}, {"description", "d"}});
  std::int64_t a2 = SeedCategory(pool(), {{"sort_order", 1}});
  SeedCategory(pool(), {{"sort_order", 0}, {"status", "inactive"}});
  Reply r = Get("/api/v1/store/categories");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["code"], 200);
  EXPECT_EQ(r.body["message"], "success");
  EXPECT_EQ(Ids(r.body["data"]), (std::vector<std::int64_t>{a1, a2, b}));
  const Json& first = r.body["data"][0];
  EXPECT_EQ(first["description"], "d");
  EXPECT_EQ(first["icon"], nullptr);
  EXPECT_EQ(first["featured_label"], "推荐");
  EXPECT_FALSE(first.contains("created_at"));

  pool().Exec("DELETE FROM product_categories");
  EXPECT_EQ(Get("/api/v1/store/categories").body["data"], Json::array());
}

TEST_F(Storefront, InactiveOrUnknownCategoriesAndGroupsAnswer404) {
  std::int64_t off = SeedCategory(pool(), {{"slug", "off"}, {"status", "inactive"}});
  SeedGroup(pool(), {{"category_id", off}, {"slug", "g"}});
  // The lowest id of a slug decides, even when a newer row of the same slug is active.
  std::int64_t old = SeedCategory(pool(), {{"slug", "twin"}, {"status", "inactive"}});
  std::int64_t fresh = SeedCategory(pool(), {{"slug", "twin"}});
  SeedGroup(pool(), {{"category_id", fresh}, {"slug", "g"}});
  ASSERT_LT(old, fresh);
  Catalogue();

  const Json category_missing = {{"detail", "分类不存在"}};
  struct Case {
    std::string path;
    Json detail;
  } cases[] = {
      {"/api/v1/store/categories/off/groups", category_missing},
      {"/api/v1/store/categories/off/groups/g/products", category_missing},
      {"/api/v1/store/categories/twin/groups", category_missing},
      {"/api/v1/store/categories/twin/groups/g/products", category_missing},
      {"/api/v1/store/categories/nope/groups/hk/products", category_missing},
      {"/api/v1/store/categories/vps/groups/nope/products", {{"detail", "产品组不存在"}}},
      {"/api/v1/store/categories/vps/groups/g/products", {{"detail", "产品组不存在"}}},  // g is another category's
  };
  for (const auto& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, c.detail) << c.path;
  }
}

TEST_F(Storefront, GroupsOfACategory) {
  Catalogue();
  std::int64_t second = SeedGroup(pool(), {{"category_id", cat_}, {"sort_order", 1}, {"parent_id", group_},
                                           {"os_options", "{\"a\":1}"}, {"area", 0}});
  std::int64_t third = SeedGroup(pool(), {{"category_id", cat_}, {"sort_order", 1}, {"os_options", "null"}});
  pool().Exec("UPDATE product_groups SET os_options = '[\"debian\",\"ubuntu\"]' WHERE id = ?", {group_});
  SeedGroup(pool());  // another category
  Reply r = Get("/api/v1/store/categories/vps/groups");
  ASSERT_EQ(r.status, 200);
  const Json& data = r.body["data"];
  EXPECT_EQ(Ids(data), (std::vector<std::int64_t>{group_, second, third}));
  EXPECT_EQ(data[0]["os_options"], Json::parse(R"(["debian","ubuntu"])"));
  EXPECT_EQ(data[1]["os_options"], Json::array());
  EXPECT_EQ(data[1]["parent_id"], group_);
  EXPECT_EQ(data[1]["area"], 0);
  EXPECT_EQ(data[1]["node"], nullptr);
  EXPECT_EQ(data[2]["os_options"], nullptr);
  EXPECT_TRUE(data[0]["created_at"].is_string());
}

TEST_F(Storefront, OnlySellableProductsAreListed) {
  Catalogue();
  std::int64_t dcim = CloudServer("dcim_cloud", false);
  std::int64_t off_server = CloudServer("dcim_cloud", true);
  // Listed, in this order: sort_order ascending, newest first among equals.
  std::int64_t manual = Product({{"sort_order", 1}});  // a warning only
  std::int64_t plugin = Product({{"sort_order", 2}, {"api_type", "plugin"}, {"api_identifier", "vm"}});
  std::int64_t older = Product({{"sort_order", 3}, {"api_type", "dcim_cloud_rid"}, {"cloud_server_id", dcim}});
  std::int64_t newer = Product({{"sort_order", 3}});
  // Hidden.
  Product({{"status", "Active"}});
  Product({{"status", " active"}});
  Product({{"status", "inactive"}});
  Product({}, false);  // no pricing
  std::int64_t disabled_prices = Product({});
  pool().Exec("UPDATE product_pricings SET is_enabled = 0 WHERE product_id = ?", {disabled_prices});
  Product({{"api_type", "plugin"}, {"api_identifier", "vm-off"}});
  Product({{"api_type", "plugin"}, {"api_identifier", "ghost"}});
  Product({{"api_type", "dcim_cloud_rid"}, {"cloud_server_id", off_server}});
  Product({{"api_type", "zjmf_finance"}, {"cloud_server_id", dcim}});
  Product({{"auto_provision", true}});
  Product({{"sku", "  "}});

  Reply r = Get("/api/v1/store/categories/vps/groups/hk/products");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& data = r.body["data"];
  EXPECT_EQ(Ids(data), (std::vector<std::int64_t>{manual, plugin, newer, older}));
  for (const auto& p : data) {
    EXPECT_EQ(p["provision_interface"], nullptr);
    EXPECT_EQ(p["status"], "active");
  }
  EXPECT_EQ(data[0]["provision_plugin"], nullptr);
  EXPECT_EQ(data[0]["product_page"], nullptr);
  EXPECT_EQ(data[1]["provision_plugin"]["name"], "VM");
  EXPECT_EQ(data[1]["provision_plugin"]["status"], "active");
  EXPECT_EQ(data[1]["product_page"]["tabs"][0]["html"], "");
  EXPECT_EQ(data[1]["product_page"], data[1]["provision_plugin"]["product_page"]);
}

TEST_F(Storefront, ProductsCarryEveryPricingWithExactPrices) {
  Catalogue();
  std::int64_t id = Product({{"base_price", "12345678.91"}, {"base_setup_fee", "0.07"},
                             {"provision_config", "[{\"k\":1}]"}, {"memory", "2 GB"}},
                            false);
  std::int64_t yearly = SeedPricing(pool(), id, "yearly", 0.1, {{"sort_order", 2}, {"original_price", "199.99"}});
  std::int64_t monthly = SeedPricing(pool(), id, "monthly", 19.99, {{"sort_order", 1}, {"setup_fee", "5.00"}});
  std::int64_t off = SeedPricing(pool(), id, "quarterly", 50, {{"sort_order", 3}, {"is_enabled", false}});

  http::Request req = http::NewRequest("GET", "/api/v1/store/categories/vps/groups/hk/products");
  http::Response res;
  Tree(MakeService(db::Handle(pool())), logger_)->Serve(req, res);
  ASSERT_EQ(res.status, 200);
  // Decimal columns reach the reply digit for digit, as JSON numbers.
  EXPECT_NE(res.body.find("\"base_price\":12345678.91"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"price\":19.99"), std::string::npos);
  EXPECT_NE(res.body.find("\"setup_fee\":5,"), std::string::npos);

  const Json p = Json::parse(res.body)["data"][0];
  EXPECT_EQ(p["base_setup_fee"], 0.07);
  EXPECT_EQ(p["memory"], "2 GB");
  EXPECT_EQ(p["provision_config"], Json::parse(R"([{"k":1}])"));
  EXPECT_EQ(Ids(p["pricings"]), (std::vector<std::int64_t>{monthly, yearly, off}));
  EXPECT_EQ(p["pricings"][1]["original_price"], 199.99);
  EXPECT_EQ(p["pricings"][0]["original_price"], nullptr);
  EXPECT_EQ(p["pricings"][1]["price"], 0.1);
  EXPECT_EQ(p["pricings"][2]["is_enabled"], false);
  EXPECT_FALSE(p["pricings"][0].contains("product_id"));
}

TEST_F(Storefront, EmptyGroupsAnswerAnEmptyList) {
  Catalogue();
  Reply empty = Get("/api/v1/store/categories/vps/groups/hk/products");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["data"], Json::array());
  Product({{"status", "inactive"}});
  EXPECT_EQ(Get("/api/v1/store/categories/vps/groups/hk/products").body["data"], Json::array());
}

TEST_F(Storefront, WithoutDatabaseEveryRouteAnswers503) {
  ServicePtr off = MakeService(db::Handle());
  for (const char* path : {"/api/v1/store/categories", "/api/v1/store/categories/vps/groups",
                           "/api/v1/store/categories/vps/groups/hk/products"}) {
    Reply r = Get(path, off);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, Json({{"detail", "数据库未启用"}})) << path;
  }
}

TEST_F(Storefront, DatabaseErrorsAreLoggedAndAnswered500) {
  struct Restore {
    ~Restore() {
      testsupport::TestDatabase::Get().pool().Exec("RENAME TABLE product_categories_gone TO product_categories");
    }
  };
  pool().Exec("RENAME TABLE product_categories TO product_categories_gone");
  Restore restore;
  Reply r = Get("/api/v1/store/categories");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Json({{"detail", "服务异常，请稍后重试"}}));
  EXPECT_NE(log_.str().find("commerce handler error"), std::string::npos);
}

// One product page costs the same statements whether the group holds 3 products or 33.
TEST_F(Storefront, StatementsPerPageDoNotGrowWithProducts) {
  Catalogue();
  std::int64_t dcim = CloudServer("dcim_cloud", false);
  std::int64_t other = CloudServer("dcim", false);
  auto seed_batch = [&] {
    Product({});
    Product({{"api_type", "plugin"}, {"api_identifier", "vm"}});
    Product({{"api_type", "dcim_cloud_rid"}, {"cloud_server_id", dcim}});
  };
  seed_batch();

  db::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
  auto questions = [&] {
    auto row = single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'");
    return std::stoll(row->Get<std::string>(1));
  };
  ServicePtr service = MakeService(db::Handle(single));
  auto statements = [&] {
    std::int64_t before = questions();
    Reply r = Get("/api/v1/store/categories/vps/groups/hk/products", service);
    EXPECT_EQ(r.status, 200);
    return std::make_pair(questions() - before - 1, r.body["data"].size());  // less the SHOW itself
  };

  auto [small, small_listed] = statements();
  for (int i = 0; i < 10; ++i) seed_batch();
  Product({{"api_type", "dcim_cloud_image"}, {"cloud_server_id", other}, {"api_identifier", "img"}});
  auto [large, large_listed] = statements();
  EXPECT_EQ(small_listed, 3u);
  EXPECT_EQ(large_listed, 34u);
  EXPECT_EQ(small, large);
  EXPECT_EQ(large, 5);  // category, group, products, pricings, cloud servers
  single.Close();
}

TEST_F(Storefront, MountedByTheApplicationRouter) {
  Catalogue();
  Product({});
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = "storefront-test-secret";
  app->DB = pool();
  app->Plugins = plugin_service_;
  auto router = http::NewRouter(app, logger_);
  http::Request req = http::NewRequest("GET", "/api/v1/store/categories/vps/groups/hk/products");
  http::Response res;
  router->Serve(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body)["data"].size(), 1u);
}

}  // namespace
}  // namespace orv::commerce
