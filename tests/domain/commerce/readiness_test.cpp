// Sales readiness: the product check and the group report against a real database.

#include <gtest/gtest.h>

#include "domain/commerce/catalog/readiness.h"
#include "plugins/plugin_fixture.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

using testsupport::InsertRow;
using testsupport::SeedGroup;
using testsupport::SeedProduct;

class Readiness : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto root = plugins_dir_.path();
    plugins::testing::WritePlugin(root / "vm", {{"id", "vm"}, {"type", "provision"}, {"version", "1.0.0"}});
    plugins::testing::WritePlugin(root / "vm-off", {{"id", "vm-off"}, {"type", "provision"}, {"version", "1.0.0"}});
    plugins::testing::WriteText(root / "vm-off" / "plugin.state.json", R"({"enabled": false})");
    plugins::testing::WritePlugin(root / "mail", {{"id", "mail"}, {"type", "email"}, {"version", "1.0.0"}});
    svc_ = NewService(db::Handle(pool()), {}, nullptr,
                      plugins::NewService({root.string()}, testsupport::kCallDeadline, nullptr));
    group_ = SeedGroup(pool(), {{"area", 1}});
  }

  std::int64_t Server(const char* type, bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"password_encrypted", ""}, {"disabled", disabled}});
  }

  Product Load(std::int64_t id) { return *db::FindByID<Product>(pool(), id); }

  std::int64_t Seed(testsupport::Fields fields, bool with_pricing = true) {
    fields.emplace_back("group_id", group_);
    return SeedProduct(pool(), fields, with_pricing ? "monthly" : "").product_id;
  }

  static std::vector<std::string> Messages(const ReadinessIssues& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.level + "/" + i.scope + ": " + i.message);
    return out;
  }

  plugins::testing::TempDir plugins_dir_;
  Service svc_;
  std::int64_t group_ = 0;
};

using Msgs = std::vector<std::string>;

TEST_F(Readiness, ProductChecks) {
  std::int64_t zjmf = Server("zjmf_finance");
  std::int64_t dcim = Server("dcim");
  std::int64_t off = Server("dcim_cloud", true);
  const std::string manual = "warning/provision: 产品没有配置自动开通方式，需要人工开通";
  struct Case {
    testsupport::Fields fields;
    Msgs want;
    bool with_pricing = true;
  } cases[] = {
      {{}, {manual}},
      {{{"api_type", "none"}, {"auto_provision", true}}, {"error/provision: 产品开启了自动开通，但没有配置开通方式"}},
      {{{"name", " "}}, {"error/product: 产品名称或 SKU 不完整", manual}},
      {{}, {"error/pricing: 产品没有启用的价格周期", manual}, false},
      {{{"api_type", " plugin "}}, {"warning/provision: 未知开通方式，实际开通时会尝试走插件兜底"}},
      {{{"api_type", "plugin"}, {"api_identifier", " "}}, {"error/provision: 插件开通产品未选择开通插件"}},
      {{{"api_type", "plugin"}, {"api_identifier", " vm "}}, {}},
      {{{"api_type", "plugin"}, {"api_identifier", "vm-off"}}, {"error/provision: 绑定的开通插件未启用"}},
      {{{"api_type", "plugin"}, {"api_identifier", "ghost"}}, {"error/provision: 绑定的开通插件不存在或不支持开通能力"}},
      {{{"api_type", "plugin"}, {"api_identifier", "mail"}}, {"error/provision: 绑定的开通插件不存在或不支持开通能力"}},
      {{{"api_type", "generic_blank"}}, {"error/provision: 通用空白产品应使用 plugin + generic_blank 配置"}},
      {{{"api_type", "zjmf_finance"}}, {"error/upstream: 产品未绑定上游接口"}},
      {{{"api_type", "zjmf_finance"}, {"cloud_server_id", 987654}}, {"error/upstream: 绑定的上游接口不存在或已禁用"}},
      {{{"api_type", "dcim_cloud_rid"}, {"cloud_server_id", off}}, {"error/upstream: 绑定的上游接口不存在或已禁用"}},
      {{{"api_type", "zjmf_finance"}, {"cloud_server_id", zjmf}}, {}},
      {{{"api_type", "zjmf_finance"}, {"cloud_server_id", dcim}},
       {"error/upstream: 产品开通方式是 ZJMF 财务，但绑定的上游不是 ZJMF 财务类型"}},
      {{{"api_type", "dcim_cloud_image"}, {"cloud_server_id", zjmf}},
       {"error/upstream: 产品开通方式是 DCIM 云服务器，但绑定的上游不是 DCIM 类型",
        "warning/upstream: 镜像开通产品未填写默认镜像 ID；购买时必须选择系统镜像"}},
      {{{"api_type", "dcim_cloud_image"}, {"cloud_server_id", dcim}, {"api_identifier", "7"}}, {}},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    std::int64_t id = Seed(c.fields, c.with_pricing);
    ids.push_back(id);
    EXPECT_EQ(Messages(productReadinessIssues(svc_, Load(id))), c.want) << "product " << id;
  }

  // The group report reads the same facts in bulk and must agree product by product.
  Json report = AdminGroupReadiness(svc_, group_);
  ASSERT_EQ(report["products"].size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& entry = report["products"][i];
    EXPECT_EQ(entry["product_id"], ids[i]);
    EXPECT_EQ(entry["issues"], Json(productReadinessIssues(svc_, Load(ids[i])))) << ids[i];
  }

  Service no_plugins = svc_;
  no_plugins.plugins.reset();
  EXPECT_EQ(Messages(productReadinessIssues(no_plugins, Load(ids[6]))), Msgs{"error/provision: 插件运行时未启用"});
}

TEST_F(Readiness, GroupWithoutProducts) {
  std::int64_t bare = SeedGroup(pool());
  Json report = AdminGroupReadiness(svc_, bare);
  EXPECT_EQ(report["products_total"], 0);
  EXPECT_EQ(report["status"], "error");
  Json want = Json::array({{{"level", "warning"}, {"scope", "group"}, {"message", "产品组未绑定区域或节点"}},
                           {{"level", "error"}, {"scope", "group"}, {"message", "产品组下没有已上架的产品"}}});
  EXPECT_EQ(report["group_issues"], want);
  EXPECT_EQ(report["issues"], want);
  EXPECT_EQ(report["summary"], Json({{"product_count", 0}, {"active_server_count", 0}, {"error_count", 1},
                                     {"warning_count", 1}}));
  EXPECT_EQ(report["group"]["node"], nullptr);
  EXPECT_EQ(report["group"]["os_count"], 0);

  // area set and node unset: no area warning.
  EXPECT_EQ(AdminGroupReadiness(svc_, group_)["group_issues"],
            Json::array({{{"level", "error"}, {"scope", "group"}, {"message", "产品组下没有已上架的产品"}}}));
}

TEST_F(Readiness, OnlyActiveProductsCountTowardsTheGroup) {
  std::int64_t inactive = Seed({{"status", "inactive"}, {"api_type", "generic_blank"}});
  Json report = AdminGroupReadiness(svc_, group_);
  EXPECT_EQ(report["status"], "error");
  EXPECT_EQ(report["summary"]["error_count"], 1);  // only the group's own error
  EXPECT_EQ(report["products_active"], 0);
  ASSERT_EQ(report["products"].size(), 1u);
  EXPECT_EQ(report["products"][0]["product_id"], inactive);
  EXPECT_EQ(report["products"][0]["status"], "error");

  // An active product with errors: they count in status and summary, not in issues.
  Seed({{"sort_order", 1}, {"auto_provision", true}});
  Seed({{"sort_order", 2}});
  report = AdminGroupReadiness(svc_, group_);
  EXPECT_EQ(report["products_active"], 2);
  EXPECT_EQ(report["summary"]["active_server_count"], 2);
  EXPECT_EQ(report["summary"]["error_count"], 1);
  EXPECT_EQ(report["summary"]["warning_count"], 1);
  EXPECT_EQ(report["status"], "error");
  EXPECT_EQ(report["issues"], Json::array());
  EXPECT_EQ(report["issues"], report["group_issues"]);
  EXPECT_EQ(report["products"][0]["product_id"], inactive);  // sort_order 0 first
  EXPECT_EQ(report["products"][2]["status"], "warning");
}

TEST_F(Readiness, ReportErrors) {
  try {
    AdminGroupReadiness(svc_, 424242);
    ADD_FAILURE();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 404);
    EXPECT_EQ(e.Detail, "product group not found");
  }
  Service off = svc_;
  off.db = db::Handle();
  EXPECT_THROW(
      {
        try {
          AdminGroupReadiness(off, group_);
        } catch (const HTTPError& e) {
          EXPECT_EQ(e.Status, 503);
          throw;
        }
      },
      HTTPError);
}

TEST(ReadinessWords, OSCountAndStatus) {
  struct Case {
    std::string raw;
    std::int64_t want;
  } cases[] = {{"", 0}, {"[]", 0}, {"[1,2,3]", 3}, {R"({"a":1,"b":2})", 2}, {"\"x\"", 0}, {"nope", 0}, {"null", 0}};
  for (const auto& c : cases) EXPECT_EQ(readinessOSCount(c.raw), c.want) << c.raw;
  EXPECT_EQ(readinessStatus({}), "pass");
  EXPECT_EQ(readinessStatus({readinessIssue("warning", "group", "w")}), "warning");
  EXPECT_EQ(readinessStatus({readinessIssue("warning", "group", "w"), readinessIssue("error", "group", "e")}), "error");
}

}  // namespace
}  // namespace orv::commerce
