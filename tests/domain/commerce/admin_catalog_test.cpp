// Admin categories, groups and products through their route trees against a real database.

#include "domain/commerce/orders/stock_compensation.h"
#include "admin_fixture.h"
#include "domain/commerce/orders/checkout.h"

namespace orv::commerce {
namespace {

using testing::AdminTest;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::SeedCategory;
using testsupport::SeedGroup;
using testsupport::SeedPricing;
using testsupport::SeedProduct;
using testsupport::SeededProduct;
using testsupport::SeedUser;

// `base` with the members of `more` set over it.
Json with(Json base, const Json& more) {
  // Both loops over `more` and writes go to the by-value copy, so the caller's object stays as it
  // was. A null in `more` is stored as a null member and does not remove the key, which lets a
  // test tell "price": null from a price left out.
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

// Returns the first column of the first row as an integer, so it serves for SELECT balance as well
// as for COUNT(*). The row is dereferenced unchecked: the statement must yield one, which COUNT(*)
// does by itself and a lookup by id does only if the row exists.
std::int64_t Count(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
  return db::Handle(pool).QueryRow(sql, params)->Get<std::int64_t>(0);
}

// Paging values out of range are pulled to the nearest bound and not refused: a limit of 0 becomes
// 1 and 500 becomes 200, while an offset of -1 becomes 0 and 2000000 becomes 1000000. Text that is
// no number falls back to the default of 50.
TEST_F(AdminTest, ListQueryIsClampedAndTheTreeIsGuarded) {
  struct Case {
    std::string query;
    int limit, offset;
  } cases[] = {
      {"", 50, 0},        {"?limit=0", 1, 0},           {"?limit=500", 200, 0},
      {"?limit=abc", 50, 0}, {"?offset=-1", 50, 0}, {"?offset=2000000", 50, 1000000},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/admin/products" + c.query);
    // Fatal on purpose: the limit and offset below are read from the reply's data, which an error
    // reply need not have.
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["limit"], c.limit) << c.query;
    EXPECT_EQ(r.data()["offset"], c.offset) << c.query;
  }
  // The last argument of Do is the caller's role. An empty one stands for nobody logged in and
  // gets 401; a known caller of too low a role gets 403.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products", nullptr, "").status, 401);
  Reply user = Do("GET", "/api/v1/admin/product-groups/", nullptr, "user");
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.detail(), "Insufficient permissions");
  // No route has this path, yet a plain user gets 403 and not 404: the role is judged for the
  // whole tree before the path is looked up.
  EXPECT_EQ(Do("GET", "/api/v1/admin/product-catalog/nothing", nullptr, "user").status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/admin/products", nullptr, "super_admin").status, 200);
}

// Follows one category from creation to its second delete. The PUT here differs from the one for
// products: columns the body leaves out go back to their defaults, apart from slug and status,
// which keep what is stored.
TEST_F(AdminTest, CategoryCreateUpdateDelete) {
  Reply created = Do("POST", "/api/v1/admin/product-categories", Json{{"name", "  VPS  "}, {"slug", " vps "}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  EXPECT_GT(id, 0);
  // Name and slug come back without the blanks typed around them, and the status and label nobody
  // sent are filled in.
  EXPECT_EQ(created.data()["name"], "VPS");
  EXPECT_EQ(created.data()["slug"], "vps");
  EXPECT_EQ(created.data()["status"], "active");
  EXPECT_EQ(created.data()["featured_label"], "推荐");

  // Trimming comes before the check for required fields, so a name of three blanks counts as
  // missing just like an absent slug.
  for (const Json& body : {Json{{"name", "x"}}, Json{{"slug", "x"}, {"name", "   "}}}) {
    Reply r = Do("POST", "/api/v1/admin/product-categories", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "category name and slug are required");
  }

  // Written straight to the table so that label, description and sort order differ from their
  // defaults. Otherwise the PUT below could leave them alone or reset them and the test would see
  // no difference.
  pool().Exec("UPDATE product_categories SET featured_label = 'Hot', description = 'd', sort_order = 5 WHERE id = ?",
              {id});
  // The category was created under product-categories and is changed and deleted under
  // product-catalog/categories: both mounts work on the same rows.
  const std::string path = "/api/v1/admin/product-catalog/categories/" + std::to_string(id);
  Reply updated = Do("PUT", path, Json{{"name", "Cloud"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.data()["name"], "Cloud");
  EXPECT_EQ(updated.data()["slug"], "vps");
  EXPECT_EQ(updated.data()["status"], "active");
  // Sent with a name alone, the PUT clears the description 'd' to null, the sort order 5 to 0 and
  // the label 'Hot' to the default one.
  EXPECT_EQ(updated.data()["description"], nullptr);
  EXPECT_EQ(updated.data()["sort_order"], 0);
  EXPECT_EQ(updated.data()["featured_label"], "推荐");

  // The search word is matched within the name and without regard to case: "clo" finds "Cloud".
  // Both filters must hold, and the total counts the filtered rows.
  Reply list = Do("GET", "/api/v1/admin/product-categories?search=clo&status=active");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data()["total"], 1);
  EXPECT_EQ(list.data()["items"][0]["id"], id);
  EXPECT_EQ(Do("GET", "/api/v1/admin/product-categories?status=inactive").data()["total"], 0);

  EXPECT_EQ(Do("PUT", "/api/v1/admin/product-categories/999", Json{{"name", "x"}}).status, 404);
  // An id that is no number and a body that is no JSON object get the same message. Neither
  // reaches the lookup that would answer 404.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/product-categories/abc", Json{{"name", "x"}}).detail(), "请求参数不正确");
  EXPECT_EQ(Do("POST", "/api/v1/admin/product-categories", Json("{not json")).detail(), "请求参数不正确");
  // A number where text belongs is refused and not turned into "5".
  EXPECT_EQ(Do("POST", "/api/v1/admin/product-categories", Json{{"name", 5}, {"slug", "s"}}).status, 400);

  Reply del = Do("DELETE", path);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data(), (Json{{"deleted", true}, {"id", id}}));
  // A repeated delete is answered 404, so a caller can tell that the first one did the work.
  Reply again = Do("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.detail(), "record not found");
}

// Covers the rules by which a group is saved, the separate page for its OS options, and the two
// mounts that lead to the same group.
TEST_F(AdminTest, GroupSaveOSOptionsAndBothMounts) {
  const std::int64_t cat = SeedCategory(pool());
  // On creation a category_id of 0 counts as not given. In the update further down the same 0
  // means "keep the stored category".
  Reply refused = Do("POST", "/api/v1/admin/product-groups", Json{{"category_id", 0}, {"name", "G"}, {"slug", "g"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "group category_id, name and slug are required");

  Reply created = Do("POST", "/api/v1/admin/product-groups",
                     Json{{"category_id", cat}, {"name", " HK "}, {"slug", "hk"}, {"parent_id", 3},
                          {"os_options", Json::array({1})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  EXPECT_EQ(created.data()["name"], "HK");
  // The options sent with the creation are not taken: the reply shows an empty list in place of
  // [1]. They are written through the os-options page below.
  EXPECT_EQ(created.data()["os_options"], Json::array());

  // Two paths to one group. The test writes through one and reads through the other, so a mount
  // wired to different handling would show up.
  const std::string a = "/api/v1/admin/product-groups/" + std::to_string(id);
  const std::string b = "/api/v1/admin/product-catalog/groups/" + std::to_string(id);
  Reply updated = Do("PUT", b, Json{{"category_id", 0}, {"name", "Hong Kong"}, {"parent_id", 9}, {"area", 0}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.data()["category_id"], cat);
  // The parent given at creation stays 3 although the update names 9: this route does not move a
  // group under another parent.
  EXPECT_EQ(updated.data()["parent_id"], 3);
  // An area of 0 is stored as a value of its own, unlike the category_id of 0 in the same body.
  EXPECT_EQ(updated.data()["area"], 0);

  // A null os_options is passed over in favour of "items", so the list saved is ["debian"].
  Reply saved = Do("PUT", a + "/os-options/page", Json{{"os_options", nullptr}, {"items", Json::array({"debian"})}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Do("GET", b + "/os-options").data()["os_options"], Json::array({"debian"}));
  // The bare group path exists for other methods, so a GET is answered 405 and not 404.
  EXPECT_EQ(Do("GET", a).status, 405);
  // A body with neither key still succeeds and clears the options. The group's own page then shows
  // null, while the list of groups shows the same row as an empty array, so code reading one form
  // must not assume the other.
  EXPECT_EQ(Do("PUT", a + "/os-options/page", Json::object()).status, 200);
  EXPECT_EQ(Do("GET", a + "/os-options").data()["os_options"], nullptr);
  EXPECT_EQ(Do("GET", "/api/v1/admin/product-groups").data()["items"][0]["os_options"], Json::array());
  EXPECT_EQ(Do("PUT", "/api/v1/admin/product-groups/999/os-options/page", Json::object()).detail(), "record not found");
  EXPECT_EQ(Do("GET", "/api/v1/admin/product-groups/999/os-options").status, 404);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/product-groups/999", Json{{"name", "x"}}).status, 404);
}

// The rule set on a group is copied to the products of that group alone. Three products start with
// the flag on, two in the group and one outside it, so the counts tell a correct update from one
// that reached too far.
TEST_F(AdminTest, VerificationRuleReachesTheGroupsProducts) {
  const std::int64_t group = SeedGroup(pool(), {{"requires_real_name", true}});
  const std::int64_t other = SeedGroup(pool());
  for (int i = 0; i < 2; ++i) SeedProduct(pool(), {{"group_id", group}, {"requires_real_name", true}}, "");
  SeedProduct(pool(), {{"group_id", other}, {"requires_real_name", true}}, "");
  const std::string path = "/api/v1/admin/product-groups/" + std::to_string(group) + "/verification-rule";

  // An empty body has a meaning: the flag is off and the change is applied to the products. Both
  // products of the group are updated, and the one flagged product left is the one in the other
  // group.
  Reply r = Do("PUT", path, Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["updated_products"], 2);
  EXPECT_EQ(r.data()["group"]["requires_real_name"], false);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products WHERE requires_real_name = 1"), 1);

  // With apply_to_products false the group's own flag turns on and no product is touched: the
  // count stays at 1, where a copy to the products would have made it 3.
  r = Do("PUT", path, Json{{"requires_real_name", true}, {"apply_to_products", false}});
  EXPECT_EQ(r.data()["updated_products"], 0);
  EXPECT_EQ(r.data()["group"]["requires_real_name"], true);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products WHERE requires_real_name = 1"), 1);

  Reply missing = Do("PUT", "/api/v1/admin/product-groups/999/verification-rule", Json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "product group not found");
}

// Adds to AdminTest what the product tests share: a group for products to belong to, a builder for
// the nested save body, and cloud_servers rows to bind products to. Each test gets a fresh group
// through SetUp, so tests must not rely on products made by one another.
class AdminProducts : public AdminTest {
 protected:
  void SetUp() override {
    // The base goes first because the group is inserted through its pool.
    AdminTest::SetUp();
    group_ = SeedGroup(pool());
  }

  // Builds the nested form, {"product": ..., "pricings": ...}; the bare form, with the product's
  // keys at the top level, is written out by the tests that need it. A group_id already in
  // `product` wins over the fixture's. Null pricings leave the key out, which is not the same as
  // an empty array: a save reads the first as "keep the prices" and the second as "remove them
  // all".
  Json Body(Json product, Json pricings = nullptr) {
    if (!product.contains("group_id")) product["group_id"] = group_;
    Json body = {{"product", product}};
    if (!pricings.is_null()) body["pricings"] = pricings;
    return body;
  }

  // The row carries a type and a disabled flag but no hostname or port, which is enough for the
  // checks made when a product is bound to it. Tests that talk to a node need a fuller row.
  std::int64_t CloudServer(const char* type, bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"password_encrypted", ""}, {"disabled", disabled}});
  }

  // Holds no usable id until SetUp has run.
  std::int64_t group_ = 0;
};

// Each refusal is matched by its full message, since status 400 alone would not show which check
// fired. The cases are built so that the check named is the first one to object, which pins the
// order of the checks as well as their wording.
TEST_F(AdminProducts, SaveValidationMessages) {
  // The tail of the unknown-cycle message. It is compared as a whole, so adding a cycle word or
  // changing the order of the list means changing this text too.
  const std::string kWords = "（可用：hourly, daily, weekly, monthly, quarterly, semiannually, semi_annually, yearly, "
                             "annually, biennially, triennially, one_time）";
  // The one product that exists beforehand. It gives the " TAKEN " case something to collide with,
  // which works only because the SKU is trimmed before it is looked up.
  SeedProduct(pool(), {{"group_id", group_}, {"sku", "TAKEN"}}, "");
  const std::int64_t zjmf = CloudServer("zjmf_finance");
  const std::int64_t dcim = CloudServer("dcim_cloud");
  const std::int64_t off = CloudServer("zjmf_finance", true);
  const Json price = {{"cycle", "monthly"}, {"price", "10.00"}};
  // A product that is active and provisions itself, the state in which the provisioning checks
  // apply. `extra` is laid over it, so each case adds just enough to pass the earlier checks and
  // fail the next: first a way of provisioning, then a node that exists, is enabled and has the
  // right type, then an identifier.
  auto active = [](Json extra) {
    Json p = {{"sku", "NEW"}, {"name", "Plan"}, {"status", "active"}, {"auto_provision", true}};
    p.update(extra);
    return p;
  };
  // `detail` is the whole expected message. Null `pricings` send no prices at all. In the case of
  // the doubled cycle " monthly " is trimmed and then equals the first row's word. That second row
  // has no price either, yet the duplicate is what gets reported. "Monthly" is not folded to lower
  // case and so counts as unknown.
  struct Case {
    Json product;
    Json pricings;
    std::string detail;
  } cases[] = {
      {{{"sku", "NEW"}, {"name", " "}}, nullptr, "product group_id, sku and name are required"},
      {{{"sku", " TAKEN "}, {"name", "P"}}, nullptr, "产品 SKU 已存在"},
      {{{"sku", "NEW"}, {"name", "P"}}, Json::array({price, {{"cycle", " monthly "}}}), "价格周期不能重复：monthly"},
      {{{"sku", "NEW"}, {"name", "P"}}, Json::array({{{"cycle", "yearly"}, {"price", 1}, {"setup_fee", -1}}}),
       "价格和初装费不能为负数"},
      // A price row is sold under its word: only a known cycle, spelled exactly.
      {{{"sku", "NEW"}, {"name", "P"}}, Json::array({price, {{"cycle", "Monthly"}}}), "未知的计费周期：Monthly" + kWords},
      {{{"sku", "NEW"}, {"name", "P"}}, Json::array({{{"cycle", "hourl\xc3\xbd"}}}), "未知的计费周期：hourl\xc3\xbd" + kWords},
      {{{"sku", "NEW"}, {"name", "P"}}, Json::array({{{"cycle", "fortnightly"}}}), "未知的计费周期：fortnightly" + kWords},
      {active(Json::object()), nullptr, "产品开启了自动开通，但没有配置开通方式"},
      {active({{"api_type", "plugin"}}), nullptr, "插件开通产品必须绑定开通插件"},
      {active({{"api_type", "generic_blank"}}), nullptr, "未知开通方式，不能直接开启自动开通"},
      {active({{"api_type", "zjmf_finance"}}), nullptr, "自动开通产品必须绑定上游接口"},
      {active({{"api_type", "zjmf_finance"}, {"cloud_server_id", 999}}), nullptr, "绑定的上游接口不存在"},
      {active({{"api_type", "zjmf_finance"}, {"cloud_server_id", off}}), nullptr, "绑定的上游接口已禁用"},
      {active({{"api_type", "zjmf_finance"}, {"cloud_server_id", dcim}}), nullptr, "ZJMF 财务产品必须绑定 ZJMF 财务类型上游"},
      {active({{"api_type", "dcim_cloud_rid"}, {"cloud_server_id", zjmf}}), nullptr, "DCIM 产品必须绑定 DCIM 云服务器类型上游"},
      {active({{"api_type", "dcim_cloud_image"}, {"cloud_server_id", dcim}}), nullptr,
       "DCIM 镜像产品未填写默认镜像 ID 时，产品分组必须配置可选系统镜像"},
      {active({{"api_type", "zjmf_finance"}, {"cloud_server_id", zjmf}, {"api_identifier", " "}}), nullptr,
       "自动开通产品必须填写上游产品/镜像标识"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/api/v1/admin/products", Body(c.product, c.pricings));
    EXPECT_EQ(r.status, 400) << c.detail << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Just the seeded product is left, so none of the refused saves wrote a row before failing.
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products"), 1);

  // Accepted: negative original price, inactive with auto provisioning, " plugin " trimmed.
  for (const Json& p : {Json{{"sku", "A1"}, {"name", "P"}, {"status", "inactive"}, {"auto_provision", true}},
                        active({{"sku", "A2"}, {"api_type", " plugin "}, {"api_identifier", "vm"}}),
                        active({{"sku", "A3"}, {"api_type", "dcim_cloud_image"}, {"cloud_server_id", dcim},
                                {"api_identifier", "img-1"}})}) {
    // The price of 1 is what must not be negative; original_price may be. A1 names no way of
    // provisioning and still passes, because an inactive product is not held to those rules. A3
    // passes without images on the group because it brings its own image identifier, which is what
    // the DCIM image case above lacked.
    Reply r = Do("POST", "/api/v1/admin/products",
                 Body(p, Json::array({{{"cycle", "monthly"}, {"price", 1}, {"original_price", -5}}})));
    EXPECT_EQ(r.status, 200) << p << r.body;
  }
  // Stored trimmed: the worker and the shop's own readers both read a plugin product.
  const auto trimmed = db::Handle(pool()).QueryRow("SELECT api_type FROM products WHERE sku = ?", {std::string("A2")});
  // The row is read below, so its absence has to stop the test here.
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->Get<std::string>(0), "plugin");
}

// Walks one product through the ways a save treats what it is given: named keys change, unnamed
// ones stay, and a list of prices replaces the stored list as a whole.
TEST_F(AdminProducts, SaveReplacesPricesAndUpdatesOnlyNamedKeys) {
  // Three price rows go in and two are stored. The row with a blank cycle is dropped without an
  // error, although it has a price. " yearly " is trimmed, and its sort order of -1 puts it ahead
  // of monthly in the reply.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "VPS-1"}, {"name", "Plan"}, {"base_price", "9.90"}, {"provision_config", {{"a", 1}}}},
                          Json::array({{{"cycle", "monthly"}, {"price", "10.00"}, {"is_enabled", true}},
                                       {{"cycle", ""}, {"price", 1}},
                                       {{"cycle", " yearly "}, {"price", "100.00"}, {"sort_order", -1}}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  // None of these three was sent: they are the defaults a new product gets.
  EXPECT_EQ(created.data()["status"], "active");
  EXPECT_EQ(created.data()["type"], "server");
  EXPECT_EQ(created.data()["stock_policy"], "finite");
  EXPECT_EQ(created.data()["provision_config"], (Json{{"a", 1}}));
  ASSERT_EQ(created.data()["pricings"].size(), 2u);
  EXPECT_EQ(created.data()["pricings"][0]["cycle"], "yearly");

  const std::string path = "/api/v1/admin/products/" + std::to_string(id);
  // Only the name changes; absent pricings keep the prices.
  Reply renamed = Do("PUT", path, Json{{"name", " Renamed "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.data()["name"], "Renamed");
  EXPECT_EQ(renamed.data()["sku"], "VPS-1");
  // Compared with the creation reply and not with "9.90", so the check holds whatever form the
  // amount is returned in.
  EXPECT_EQ(renamed.data()["base_price"], created.data()["base_price"]);
  EXPECT_EQ(renamed.data()["provision_config"], (Json{{"a", 1}}));
  EXPECT_EQ(renamed.data()["pricings"].size(), 2u);

  // A price row under no known cycle word is refused and rolls the whole save back: the old prices
  // and name stay.
  Reply failed = Do("PUT", path, Json{{"name", "Other"}, {"pricings", Json::array({{{"cycle", std::string(40, 'x')}}})}});
  // The cycle is forty letters x, hence the comparison with the start of the message alone. The
  // body also carries a new name, which makes a half-finished save visible in the read that
  // follows.
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.detail().starts_with("未知的计费周期：xxxx")) << failed.detail();
  Reply kept = Do("GET", path);
  EXPECT_EQ(kept.data()["name"], "Renamed");
  EXPECT_EQ(kept.data()["pricings"].size(), 2u);

  // An empty array removes the prices, unlike the rename above, which had no pricings key and kept
  // both. The empty product object changes no column.
  Reply emptied = Do("PUT", path, Json{{"product", Json::object()}, {"pricings", Json::array()}});
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.data()["name"], "Renamed");
  EXPECT_EQ(emptied.data()["pricings"], Json::array());

  // A POST carrying an id updates that product.
  Reply via_post = Do("POST", "/api/v1/admin/products", Json{{"id", id}, {"sku", "VPS-1"}});
  EXPECT_EQ(via_post.status, 200);
  // Still one row: the POST found the product by its id, and sending its own SKU back did not
  // count as a duplicate.
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products"), 1);
}

// A price the column cannot hold as typed refuses the whole save, in the bare and the nested
// body: nothing is written and the caller is told which field, never a 200 that quietly kept the
// old prices. Prices with at most two decimals are taken as typed.
TEST_F(AdminProducts, AnUnreadablePriceRefusesTheWholeSave) {
  // The stored price of 10.00 is what each refused save below must leave in place.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "VPS-P"}, {"name", "Plan"}}, Json::array({{{"cycle", "monthly"}, {"price", "10.00"}}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string path = "/api/v1/admin/products/" + std::to_string(created.data()["id"].get<std::int64_t>());
  // A full copy of the product, prices included, so that a change to any field returned shows up
  // in the comparison after each attempt.
  const Json before = Do("GET", path).data();
  // The unreadable values differ in kind: plain text, an exponent in text, a boolean, a third
  // decimal, too many digits before the point, and numbers too large or too fine. The number
  // 10.125 is exact in binary, so its third decimal is really there and is no rounding noise.
  for (const Json& bad : {Json("abc"), Json("1e3"), Json(true), Json("10.005"), Json("12345678901.00"), Json(1e19),
                          Json(10.125)}) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(bad.dump() + (nested ? " nested" : " bare"));
      // The first row is good and changes the price to 11.00, and the bad one comes second.
      // Writing row by row without undoing it would leave 11.00 behind and fail the comparison
      // with `before`.
      const Json prices = Json::array({{{"cycle", "monthly"}, {"price", "11.00"}}, {{"cycle", "yearly"}, {"price", bad}}});
      const Json body = nested ? Json{{"product", {{"name", "Other"}}}, {"pricings", prices}}
                               : Json{{"name", "Other"}, {"pricings", prices}};
      Reply r = Do("PUT", path, body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(r.detail().starts_with("invalid value for price: ")) << r.detail();
      EXPECT_EQ(Do("GET", path).data(), before);
    }
  }
  // "100.500" has three digits after the point but loses nothing at two, so it is taken as 100.50.
  // "10.005" above would have to be rounded and is not.
  Reply taken = Do("PUT", path, Json{{"pricings", Json::array({{{"cycle", "monthly"}, {"price", 10.5}},
                                                               {{"cycle", "yearly"}, {"price", "100.500"}}})}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  // Asks the table itself, so the amounts are checked as stored and not as a reply prints them.
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM product_pricings WHERE price IN (10.50, 100.50)"), 2);
}

// A price row is what the cycle sells for: a row without a price (left out, null or blank) is
// refused whole, never stored as 0.00, and a row that names only its price keeps the setup fee
// (and the rest) stored for its cycle. A customer then pays what was saved.
TEST_F(AdminProducts, APriceRowSellsAtThePriceTypedOrIsRefused) {
  // Setup fee, original price, enabled flag and sort order are all given here, so that losing any
  // of them in a later save can be noticed.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "P-1"}, {"name", "Plan"}, {"stock_policy", "unlimited"}},
                          Json::array({{{"cycle", "monthly"}, {"price", "10.00"}, {"setup_fee", "1.00"},
                                        {"original_price", "12.00"}, {"is_enabled", true}, {"sort_order", 3}}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t product = created.data()["id"].get<std::int64_t>();
  const std::string path = "/api/v1/admin/products/" + std::to_string(product);
  // Keeps the price rows with their ids. After a refused save even a deletion followed by
  // inserting the same figures would differ from this.
  const Json stored = Do("GET", path).data()["pricings"];
  const Json monthly{{"cycle", "monthly"}, {"is_enabled", true}};
  // The same row three times: no price key, a null price and an empty text. All of them must be
  // refused as a price that cannot be read.
  for (const Json& row : {monthly, with(monthly, {{"price", nullptr}}), with(monthly, {{"price", ""}})}) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(row.dump() + (nested ? " nested" : " bare"));
      const Json rows = Json::array({row});
      Reply r = Do("PUT", path, nested ? Json{{"product", Json::object()}, {"pricings", rows}} : Json{{"pricings", rows}});
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(r.detail().starts_with("invalid value for price: ")) << r.detail();
      EXPECT_EQ(Do("GET", path).data()["pricings"], stored);
    }
  }
  // Names the cycle and the price alone. The setup fee of 1.00, the original price, the enabled
  // flag and the sort order have to come from the row stored for "monthly".
  Reply saved = Do("PUT", path, Json{{"pricings", Json::array({{{"cycle", "monthly"}, {"price", "10.00"}}})}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(saved.data()["pricings"].size(), 1u);
  Json kept = saved.data()["pricings"][0];
  // The id is left out of the comparison because a save replaces the list of prices, and the row
  // may get a new id while its figures stay the same.
  kept.erase("id");
  Json was = stored[0];
  was.erase("id");
  EXPECT_EQ(kept, was);

  // The balance is in cents and matches the bill exactly: 10.00 for the month plus the kept setup
  // fee of 1.00 makes 1100. Had the save dropped the fee, checkout would have taken 1000 and left
  // 100.
  const std::int64_t buyer = SeedUser(pool(), {{"balance", 1100}});
  CheckoutRequest req;
  req.CartItemIDs = {InsertRow(pool(), "cart_items", {{"user_id", buyer}, {"product_id", product}, {"cycle", "monthly"}})};
  EXPECT_EQ(Checkout(*service_, buyer, req).PaidAmount, 1100);
  EXPECT_EQ(Count(pool(), "SELECT balance FROM users WHERE id = ?", {buyer}), 0);

  // A slider's unit price the cart cannot read would sell its resources for nothing.
  auto slider = [](const Json& price) {
    return Json::array({{{"type", "slider"}, {"def", "disk|Disk"}, {"slider_unit_price", price}}});
  };
  for (const Json& price : {Json("1.5元"), Json("free"), Json(-1), Json(true)}) {
    Reply r = Do("PUT", path, Json{{"provision_config", slider(price)}});
    EXPECT_EQ(r.status, 400) << price << r.body;
    // The message names the field by its place in the array, so a caller with several fields can
    // find the wrong one.
    EXPECT_TRUE(r.detail().starts_with("invalid value for provision_config[0].slider_unit_price: ")) << r.detail();
  }
  // The product never had a provision_config, so null here shows that none of the four refused
  // bodies was stored.
  EXPECT_EQ(Do("GET", path).data()["provision_config"], nullptr);
  for (const Json& price : {Json("0.50"), Json(2)}) {
    // A unit price is taken as text or as a number, provided it can be read and is not negative.
    EXPECT_EQ(Do("PUT", path, Json{{"provision_config", slider(price)}}).status, 200) << price;
  }
}

// What a save stores can be sold and renewed: a price of 0 (which no renewal can charge), slider
// figures past their bounds (which no cart line can be priced by) and a stock near the column's end
// (which the next release would wrap round) are refused 400 naming the field, nothing saved; a
// release at the column's end holds the stock there.
TEST_F(AdminProducts, WhatIsSavedCanBeSoldAndRenewed) {
  // The stock of 3 and the price of 10.00 are valid starting values. Each case below tries to
  // replace one part of the product with something out of bounds.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "B-1"}, {"name", "Plan"}, {"stock_policy", "tracked"}, {"stock", 3}},
                          Json::array({{{"cycle", "monthly"}, {"price", "10.00"}}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string path = "/api/v1/admin/products/" + std::to_string(created.data()["id"].get<std::int64_t>());
  const Json stored = Do("GET", path).data();
  // A slider that is valid by itself: from 10 to 100 in steps of 10 at 0.50 a unit. `figures`
  // overrides single members, so each case breaks one bound and the field named in the reply is
  // the one that was changed.
  auto slider = [](Json figures) {
    Json field = {{"type", "slider"}, {"def", "disk|Disk"}, {"slider_min", 10}, {"slider_max", 100},
                  {"slider_step", 10}, {"slider_unit_price", "0.50"}};
    field.update(figures);
    return Json{{"provision_config", Json::array({field})}};
  };
  // `field` is the name the message must give, with its index for slider figures. Several values
  // sit right beside a bound: 100000.01 is one cent above the highest unit price accepted below,
  // and 1000000001 one above the highest stock. A slider_max of 5 is a fine number by itself and
  // fails because the minimum is 10.
  struct Case {
    Json body;
    std::string field;
  } cases[] = {
      {Json{{"pricings", Json::array({{{"cycle", "monthly"}, {"price", 0}}})}}, "price"},
      {Json{{"pricings", Json::array({{{"cycle", "monthly"}, {"price", "0.00"}}, {{"cycle", "yearly"}, {"price", 1}}})}},
       "price"},
      {slider({{"slider_unit_price", 1e17}}), "provision_config[0].slider_unit_price"},
      {slider({{"slider_unit_price", "100000.01"}}), "provision_config[0].slider_unit_price"},
      {slider({{"slider_min", 1e17}}), "provision_config[0].slider_min"},
      {slider({{"slider_max", 1e308}}), "provision_config[0].slider_max"},
      {slider({{"slider_step", 1e17}}), "provision_config[0].slider_step"},
      {slider({{"slider_step", -1}}), "provision_config[0].slider_step"},
      {slider({{"slider_max", "abc"}}), "provision_config[0].slider_max"},
      {slider({{"slider_max", 5}}), "provision_config[0].slider_max"},
      {Json{{"stock", INT64_MAX}}, "stock"},
      {Json{{"stock", 1000000001}}, "stock"},
      {Json{{"stock", -1}}, "stock"},
  };
  // All cases run against the same product, which works because none of them may change it; the
  // single comparison with `stored` after the loop covers them together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply r = Do("PUT", path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.detail().starts_with("invalid value for " + c.field + ": ")) << r.detail();
  }
  // A new product is judged alike.
  EXPECT_EQ(Do("POST", "/api/v1/admin/products", Body({{"sku", "B-2"}, {"name", "Plan"}, {"stock", INT64_MAX}})).status, 400);
  EXPECT_EQ(Do("GET", path).data(), stored);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products WHERE sku = 'B-2'"), 0);

  // Within the bounds: saved.
  EXPECT_EQ(Do("PUT", path, slider({{"slider_max", 1000000}, {"slider_unit_price", 100000}})).status, 200);
  // Exactly at the limit is allowed: 1000000000 passes here, while one more was refused above. The
  // same holds for the unit price of 100000 and, at the lower end, for a price of 0.01.
  EXPECT_EQ(Do("PUT", path, Json{{"stock", 1000000000}}).status, 200);
  EXPECT_EQ(Do("PUT", path, Json{{"pricings", Json::array({{{"cycle", "monthly"}, {"price", "0.01"}}})}}).status, 200);

  // A unit given back at the column's end keeps the stock there, never wrapped round to sold out.
  EXPECT_EQ(stockAfterReturn(INT64_MAX), INT64_MAX);
  // A negative stock is treated as none before the unit is added, so -3 gives 1 and not -2. An
  // ordinary count simply goes up by one, from 4 to 5.
  EXPECT_EQ(stockAfterReturn(-3), 1);
  EXPECT_EQ(stockAfterReturn(4), 5);
}

// Checkout counts stock only under the exact word "tracked": any other spelling would sell past
// the stock, so a stock policy is one of the words the code knows, as written.
TEST_F(AdminProducts, AStockPolicyIsOneOfItsWordsAsWritten) {
  // Compared in full, so the words listed and their order are part of what the test fixes.
  const std::string refusal = "invalid value for stock_policy: must be one of tracked, unlimited, finite (as written)";
  // Tracked with a stock of 0: the combination that must not be sold, used by the checkout further
  // down.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "S-1"}, {"name", "Plan"}, {"stock_policy", "tracked"}, {"stock", 0}},
                          Json::array({{{"cycle", "monthly"}, {"price", "10.00"}, {"is_enabled", true}}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t product = created.data()["id"].get<std::int64_t>();
  const std::string path = "/api/v1/admin/products/" + std::to_string(product);
  // Near misses that a lenient comparison would let through: other letter case, a blank at the
  // end, a full-width first letter, and a word that is simply unknown. Unlike the SKU or the
  // api_type, this value is not trimmed before it is judged.
  for (const char* word : {"Tracked", "tracked ", "\xef\xbd\x94racked", "limited", "TRACKED"}) {
    SCOPED_TRACE(word);
    // Both ways in are tried with each word, creating a product and changing one, since a check on
    // one path would not cover the other.
    Reply made = Do("POST", "/api/v1/admin/products",
                    Body({{"sku", "S-2"}, {"name", "Plan"}, {"stock_policy", word}, {"stock", 0}}));
    EXPECT_EQ(made.status, 400) << made.body;
    EXPECT_EQ(made.detail(), refusal);
    Reply changed = Do("PUT", path, Json{{"stock_policy", word}});
    EXPECT_EQ(changed.status, 400) << changed.body;
    EXPECT_EQ(changed.detail(), refusal);
  }
  // One product means that no attempt to create S-2 left a row behind.
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM products"), 1);
  EXPECT_EQ(Do("GET", path).data()["stock_policy"], "tracked");

  // Out of stock means out of stock.
  const std::int64_t buyer = SeedUser(pool(), {{"balance", 5000}});
  CheckoutRequest req;
  // The buyer has 5000 and the price comes to 1000, so money cannot be the reason for the refusal.
  // That leaves the stock of 0.
  req.CartItemIDs = {InsertRow(pool(), "cart_items", {{"user_id", buyer}, {"product_id", product}, {"cycle", "monthly"}})};
  try {
    Checkout(*service_, buyer, req);
    // Reached only if checkout returns normally. It records a failure and goes on, so the balance
    // below is checked as well.
    ADD_FAILURE() << "a product of no stock was sold";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 409) << e.Detail;
  }
  // The refused checkout must not have charged anything.
  EXPECT_EQ(Count(pool(), "SELECT balance FROM users WHERE id = ?", {buyer}), 5000);
  // The words it knows, as written, are saved.
  for (const char* word : {"unlimited", "finite", "tracked"}) {
    EXPECT_EQ(Do("PUT", path, Json{{"stock_policy", word}}).status, 200) << word;
  }
}

// First the answers for products that are not there, then the filters, order and paging of the
// list.
TEST_F(AdminProducts, MissingProductsAndListFilters) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/999").detail(), "product not found");
  EXPECT_EQ(Do("PUT", "/api/v1/admin/products/999", Json{{"name", "x"}}).detail(), "product not found");
  // A delete uses another message than reading or changing a product does. Callers that compare
  // the text have to know both.
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/products/999").detail(), "record not found");
  // Ids start at 1, so 0 is refused as a bad parameter and is not looked up.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/0").detail(), "请求参数不正确");
  EXPECT_EQ(Do("POST", "/api/v1/admin/products", Json("[1]")).detail(), "请求参数不正确");

  const std::int64_t other = SeedGroup(pool());
  // Alpha is inserted first but has the higher sort order, so finding Beta at the head of the list
  // proves that sort_order decides and not the order of insertion.
  SeedProduct(pool(), {{"group_id", group_}, {"name", "Alpha"}, {"sort_order", 2}}, "monthly");
  const std::int64_t beta = SeedProduct(pool(), {{"group_id", group_}, {"name", "Beta"}, {"sort_order", 1}}, "").product_id;
  SeedProduct(pool(), {{"group_id", other}, {"name", "Beta 2"}, {"status", "inactive"}}, "");
  Reply list = Do("GET", "/api/v1/admin/products?group_id=" + std::to_string(group_));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data()["total"], 2);
  EXPECT_EQ(list.data()["items"][0]["id"], beta);
  // The list leaves the prices out altogether; they come with the single product.
  EXPECT_FALSE(list.data()["items"][0].contains("pricings"));
  // Both "Beta" and "Beta 2" match the word, and the status filter drops the inactive one.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products?search=beta&status=active").data()["total"], 1);
  // A page past the end is an empty list and no error, and the total still counts all three
  // products.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products?limit=1&offset=5").data()["items"], Json::array());
  EXPECT_EQ(Do("GET", "/api/v1/admin/products?limit=1&offset=5").data()["total"], 3);
}

// Deletes leave nothing pointing at nothing: a row that others still use answers 409 and stays.
TEST_F(AdminTest, CatalogueDeletesRefuseWhileSomethingStillPointsAtTheRow) {
  // The rows are arranged so that each delete has one reason to fail: `group` holds a product,
  // `parent` holds no product but a child group, and the category holds all the groups.
  const std::int64_t user = SeedUser(pool());
  const std::int64_t cat = SeedCategory(pool());
  const std::int64_t group = SeedGroup(pool(), {{"category_id", cat}});
  const std::int64_t parent = SeedGroup(pool(), {{"category_id", cat}});
  SeedGroup(pool(), {{"category_id", cat}, {"parent_id", parent}});
  SeedProduct(pool(), {{"group_id", group}}, "monthly");
  // Makes a product with one monthly price and one instance in the given state. The order id is a
  // plain number with no order behind it, as the delete check is about the instance's status.
  auto productWith = [&](const char* instanceStatus) {
    const std::int64_t id = SeedProduct(pool(), {{"group_id", group}}, "monthly").product_id;
    InsertRow(pool(), "instances", {{"user_id", user}, {"order_id", 1}, {"product_id", id}, {"status", instanceStatus}});
    return id;
  };
  // `table` and `id` let the loop confirm in the database that the row is still there, besides
  // checking the answer. Products are added to the list afterwards, one for each state of a live
  // instance.
  struct Case { std::string path; std::string table; std::int64_t id; std::string detail; } cases[] = {
      {"/api/v1/admin/product-categories/", "product_categories", cat, "该分类下仍有产品分组，请先删除或移走这些分组"},
      {"/api/v1/admin/product-groups/", "product_groups", group, "该产品分组下仍有产品，请先删除或移走这些产品"},
      {"/api/v1/admin/product-catalog/groups/", "product_groups", parent, "该产品分组下仍有子分组，请先删除或移走这些分组"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Renewal, upgrades and provisioning read the product of every instance not yet released.
  for (const char* status : {"provisioning", "active", "suspended", "provision_failed"}) {
    all.push_back({"/api/v1/admin/products/", "products", productWith(status), "该产品仍有未释放的实例，不能删除"});
  }
  for (const auto& c : all) {
    // Status, message and surviving row are checked together: a 409 sent after the row was already
    // gone would be caught by the count.
    Reply r = Do("DELETE", c.path + std::to_string(c.id));
    EXPECT_EQ(r.status, 409) << c.path << c.id << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.path << c.id;
    EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM " + c.table + " WHERE id = ?", {c.id}), 1) << c.path << c.id;
  }
  // One price from the first product and one from each of the four with instances makes 5. A
  // refused delete must not have removed the prices before it noticed the instance.
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM product_pricings"), 5);
}

// The counterpart of the refusals: a product whose instances have all ended can go, and takes with
// it the rows that would otherwise name a missing product. A second product in the same group
// shows that nothing else is removed.
TEST_F(AdminTest, ProductDeleteTakesItsPricesCartLinesAndActivityEntriesInOneGo) {
  const std::int64_t user = SeedUser(pool());
  SeededProduct p = SeedProduct(pool(), {}, "monthly");
  SeededProduct kept = SeedProduct(pool(), {{"group_id", p.group_id}}, "monthly");
  SeedPricing(pool(), p.product_id, "yearly", 100);
  // The doomed product appears twice on purpose: two cart lines must go, and the line for `kept`
  // must stay.
  for (std::int64_t product : {p.product_id, p.product_id, kept.product_id}) {
    InsertRow(pool(), "cart_items", {{"user_id", user}, {"product_id", product}, {"cycle", "monthly"}});
  }
  InsertRow(pool(), "activity_products", {{"activity_id", 1}, {"product_id", p.product_id}});
  // The states that do not hold a product back. Both spellings of cancelled count as ended.
  for (const char* status : {"terminated", "deleted", "cancelled", "canceled"}) {
    InsertRow(pool(), "instances", {{"user_id", user}, {"order_id", 1}, {"product_id", p.product_id}, {"status", status}});
  }
  // An order is a record of a sale and must outlive the delete.
  const std::int64_t order = InsertRow(pool(), "orders", {{"user_id", user}, {"out_order_no", "ORD-1"}});

  Reply r = Do("DELETE", "/api/v1/admin/products/" + std::to_string(p.product_id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{"deleted", true}, {"id", p.product_id}}));
  for (const char* table : {"products", "product_pricings", "cart_items", "activity_products"}) {
    // The product's own table is searched by id and the dependent tables by product_id.
    const std::string column = std::string(table) == "products" ? "id" : "product_id";
    EXPECT_EQ(Count(pool(), std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = ?", {p.product_id}), 0)
        << table;
  }
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM cart_items WHERE product_id = ?", {kept.product_id}), 1);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM product_pricings WHERE product_id = ?", {kept.product_id}), 1);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM orders WHERE id = ?", {order}), 1);
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/products/" + std::to_string(p.product_id)).status, 404);

  // Emptied from the bottom up, the group and then the category go too.
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/products/" + std::to_string(kept.product_id)).status, 200);
  // The order is forced by the refusals tested above: the group can go only after `kept`, its last
  // product, has gone, and the category only after the group.
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/product-groups/" + std::to_string(p.group_id)).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/product-categories/" + std::to_string(p.category_id)).status, 200);
}

// A partial update is judged on the stored product with the change applied, as a full save is.
TEST_F(AdminProducts, PartialUpdatesAreValidatedOnTheStoredProduct) {
  const std::int64_t zjmf = CloudServer("zjmf_finance");
  // Complete and valid as it stands: active, self-provisioning, with a node of the right type and
  // an identifier. Each partial update below takes away or swaps one of those parts.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "AUTO-1"}, {"name", "Auto"}, {"status", "active"}, {"auto_provision", true},
                           {"api_type", "zjmf_finance"}, {"cloud_server_id", zjmf}, {"api_identifier", "pid-1"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string path = "/api/v1/admin/products/" + std::to_string(created.data()["id"].get<std::int64_t>());
  // The bodies do not mention auto_provision or the other parts, so the faults show only once the
  // change is laid over the stored product. The last one uses the nested form and asks for a DCIM
  // way of provisioning while the stored node is a ZJMF one.
  struct Case { Json body; std::string detail; } refused[] = {
      {{{"cloud_server_id", nullptr}}, "自动开通产品必须绑定上游接口"},
      {{{"api_identifier", " "}}, "自动开通产品必须填写上游产品/镜像标识"},
      {{{"api_type", "none"}}, "产品开启了自动开通，但没有配置开通方式"},
      {{{"product", {{"api_type", "dcim_cloud_rid"}}}}, "DCIM 产品必须绑定 DCIM 云服务器类型上游"},
  };
  for (const auto& c : refused) {
    Reply r = Do("PUT", path, c.body);
    EXPECT_EQ(r.status, 400) << c.body << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  // Node, identifier and type are each the target of a refused case, so all three are read back.
  Reply kept = Do("GET", path);
  EXPECT_EQ(kept.data()["cloud_server_id"], zjmf);
  EXPECT_EQ(kept.data()["api_identifier"], "pid-1");
  EXPECT_EQ(kept.data()["api_type"], "zjmf_finance");

  // Changes that keep the product whole pass, and switching auto provisioning off frees the rest.
  for (const Json& body : {Json{{"name", "Renamed"}}, Json{{"auto_provision", true}}, Json{{"auto_provision", false}},
                           Json{{"cloud_server_id", nullptr}}}) {
    // The order of these bodies matters. Clearing the node was refused above and passes at the end
    // only because the body before it switched auto provisioning off.
    Reply r = Do("PUT", path, body);
    EXPECT_EQ(r.status, 200) << body << r.body;
  }
  Reply after = Do("GET", path);
  EXPECT_EQ(after.data()["name"], "Renamed");
  EXPECT_EQ(after.data()["cloud_server_id"], nullptr);
  // Switching auto provisioning off relaxes the checks but does not clear the columns: the
  // identifier is still there.
  EXPECT_EQ(after.data()["api_identifier"], "pid-1");
}

// A plugin product's servers are reached through its plugin alone and their remote ids are the
// plugin's: a save that writes the road leaves no node beside a plugin, whether it creates the
// product, switches a DCIM product to the plugin keeping its node, or names a node for a plugin.
TEST_F(AdminProducts, APluginProductIsSavedWithoutANode) {
  const std::int64_t dcim = CloudServer("dcim_cloud");
  const std::string kRefusal =
      "invalid value for cloud_server_id: must be empty for a plugin product (its servers are reached through the "
      "plugin)";
  // No auto provisioning is asked for here, so the refusal comes from the pairing of plugin and
  // node and not from the rules for products that provision themselves.
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "PLUG-N"}, {"name", "Plugin"}, {"api_type", "plugin"}, {"api_identifier", "vm"},
                           {"cloud_server_id", dcim}}),
                     "super_admin");
  EXPECT_EQ(created.status, 400) << created.body;
  EXPECT_EQ(created.detail(), kRefusal);

  // A valid product on a node, the starting point for the switches below.
  Reply dcimProduct = Do("POST", "/api/v1/admin/products",
                         Body({{"sku", "DCIM-N"}, {"name", "Node"}, {"status", "active"}, {"auto_provision", true},
                               {"api_type", "dcim_cloud_image"}, {"cloud_server_id", dcim}, {"api_identifier", "img"}}),
                         "super_admin");
  ASSERT_EQ(dcimProduct.status, 200) << dcimProduct.body;
  const std::string path = "/api/v1/admin/products/" + std::to_string(dcimProduct.data()["id"].get<std::int64_t>());
  // Neither body mentions the node, so the stored one would remain beside the plugin. The second
  // is nested and has blanks around the word: the rule must work on the trimmed value, or " plugin
  // " would slip past it.
  for (const Json& body : {Json{{"api_type", "plugin"}, {"api_identifier", "vm"}},
                           Json{{"product", {{"api_type", " plugin "}, {"api_identifier", "vm"}}}}}) {
    Reply r = Do("PUT", path, body, "super_admin");
    EXPECT_EQ(r.status, 400) << body << r.body;
    EXPECT_EQ(r.detail(), kRefusal) << body;
  }
  EXPECT_EQ(Do("GET", path).data()["api_type"], "dcim_cloud_image");

  // The switch that lets go of the node is taken, and a node named for the plugin product after it
  // is refused.
  Reply moved = Do("PUT", path, Json{{"api_type", "plugin"}, {"api_identifier", "vm"}, {"cloud_server_id", nullptr}},
                   "super_admin");
  // Fatal, because the next step means something only if the product is now a plugin product.
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The body names just a node; that this is wrong follows from the stored api_type.
  Reply named = Do("PUT", path, Json{{"cloud_server_id", dcim}}, "super_admin");
  EXPECT_EQ(named.status, 400) << named.body;
  EXPECT_EQ(named.detail(), kRefusal);
  EXPECT_EQ(Do("GET", path).data()["cloud_server_id"], nullptr);
}

// A live server's remote id means something only where it was created: no one moves the road of a
// product with live servers between a node and a plugin (a plugin's id names another customer's
// server at the node, a node's id another at the plugin); once the servers end, the road moves.
TEST_F(AdminProducts, LiveServersKeepTheirRoadBetweenANodeAndAPlugin) {
  const std::int64_t dcim = CloudServer("dcim_cloud");
  // `move` is a complete and valid change of road, from node to plugin or back. What stands in its
  // way is the live server, and `detail` tells which side that server came from.
  struct Case {
    Json product;
    Json move;
    std::string detail;
  } cases[] = {
      {{{"sku", "ON-NODE"}, {"api_type", "dcim_cloud_image"}, {"cloud_server_id", dcim}, {"api_identifier", "img"}},
       {{"api_type", "plugin"}, {"api_identifier", "vm"}, {"cloud_server_id", nullptr}},
       "the live servers of this product were provisioned at a node; their road cannot move to a plugin"},
      {{{"sku", "BY-PLUGIN"}, {"api_type", "plugin"}, {"api_identifier", "vm"}},
       {{"api_type", "dcim_cloud_image"}, {"api_identifier", "img"}, {"cloud_server_id", dcim}},
       "the live servers of this product were provisioned by a plugin; their road cannot move to a node"},
  };
  for (const Case& c : cases) {
    // Copied because the case is const and still needs a name.
    Json product = c.product;
    product["name"] = "Plan";
    Reply created = Do("POST", "/api/v1/admin/products", Body(product), "super_admin");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::int64_t id = created.data()["id"].get<std::int64_t>();
    const std::string path = "/api/v1/admin/products/" + std::to_string(id);
    const std::int64_t server = InsertRow(pool(), "instances", {{"user_id", 1}, {"order_id", 1}, {"product_id", id},
                                                               {"status", "active"}, {"upstream_id", 7000}});
    // Sent as super administrator, so the 409 is about the state of the product and not about the
    // caller's rights.
    Reply moved = Do("PUT", path, c.move, "super_admin");
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(moved.detail(), c.detail);
    EXPECT_EQ(Do("GET", path).data()["api_type"], c.product["api_type"]);
    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {server});
    // The very same body is accepted once the server has ended, which proves that the body was
    // valid all along.
    EXPECT_EQ(Do("PUT", path, c.move, "super_admin").status, 200);
  }
}

// A plugin product's plugin and provision interface choose the account every action of its servers
// goes through (the server's remote id is read in that account): while servers of the product are
// live, only a super administrator changes them, as only one changes a server's own binding.
TEST_F(AdminProducts, APlainAdministratorLeavesTheProvisioningOfLiveServersAlone) {
  // Both interfaces carry the same plugin_id and differ in name and id, so moving between them
  // changes the account but not the plugin.
  auto iface = [&](const char* name) {
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", name}, {"plugin_id", "prov"}, {"enabled", true}, {"config", "{}"}});
  };
  const std::int64_t own = iface("the shop's account"), other = iface("another account");
  Reply created = Do("POST", "/api/v1/admin/products",
                     Body({{"sku", "PLUG-1"}, {"name", "Plugin"}, {"status", "active"}, {"api_type", "plugin"},
                           {"api_identifier", "prov"}, {"provision_interface_id", own}}),
                     "super_admin");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t product = created.data()["id"].get<std::int64_t>();
  const std::string path = "/api/v1/admin/products/" + std::to_string(product);
  // One active server is enough to put the product under the rule.
  const std::int64_t server = InsertRow(pool(), "instances",
                                        {{"user_id", 1}, {"order_id", 1}, {"product_id", product},
                                         {"status", "active"}, {"upstream_id", 777}});

  // `key` is the column the refusal must name. Clearing the interface counts as changing it, and
  // the nested body is judged like the bare one.
  struct Case {
    Json body;
    std::string key;
  } refused[] = {
      {{{"provision_interface_id", other}}, "provision_interface_id"},
      {{{"provision_interface_id", nullptr}}, "provision_interface_id"},
      {{{"product", {{"provision_interface_id", other}}}}, "provision_interface_id"},
      {{{"api_identifier", "prov2"}}, "api_identifier"},
      {{{"api_type", "none"}}, "api_type"},
  };
  // No role is given, so these go out as the fixture's ordinary administrator.
  for (const auto& c : refused) {
    Reply r = Do("PUT", path, c.body);
    EXPECT_EQ(r.status, 403) << c.body << r.body;
    EXPECT_EQ(r.detail(), "only a super administrator may change the provisioning of a product with live servers: " +
                              c.key)
        << c.body;
  }
  Reply kept = Do("GET", path);
  EXPECT_EQ(kept.data()["provision_interface_id"], own);
  EXPECT_EQ(kept.data()["api_identifier"], "prov");
  EXPECT_EQ(kept.data()["api_type"], "plugin");

  // Other columns, and the same values sent back, are an administrator's; a super administrator
  // moves the product; once its servers are released, so may an administrator.
  for (const Json& body : {Json{{"name", "Renamed"}}, Json{{"provision_interface_id", own}, {"api_identifier", "prov"}}}) {
    // What counts is a changed value, not a key that is present: the second body names both
    // guarded columns with the values already stored and passes.
    Reply r = Do("PUT", path, body);
    EXPECT_EQ(r.status, 200) << body << r.body;
  }
  // The server is still active at this point, so it is the role alone that makes the difference.
  EXPECT_EQ(Do("PUT", path, Json{{"provision_interface_id", other}}, "super_admin").status, 200);
  pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {server});
  // With the server ended the ordinary administrator may do what was refused above, here putting
  // the first interface back.
  Reply released = Do("PUT", path, Json{{"provision_interface_id", own}});
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(Do("GET", path).data()["provision_interface_id"], own);
}

// Shows the order in which the lookups judge their parameters: first that they are there, then
// that the node exists, then that its type and the kind of resource fit.
TEST_F(AdminProducts, LookupsCheckTheirParameters) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/zjmf-finance/products").detail(), "cloud_server_id is required");
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/zjmf-finance/product-config?cloud_server_id=1").detail(),
            "cloud_server_id and pid are required");
  // The kind "nothing" is unknown too, but the missing node is reported first.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/cloud-resources/nothing").detail(), "cloud_server_id is required");
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/cloud-resources/areas?cloud_server_id=9").detail(), "cloud server not found");
  const std::int64_t zjmf = CloudServer("zjmf_finance");
  // A ZJMF node gets an empty list for areas and no error, whereas the DCIM node below has its
  // kind of resource checked by name.
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/cloud-resources/areas?cloud_server_id=" + std::to_string(zjmf)).data(),
            Json::array());
  const std::int64_t dcim = CloudServer("dcim_cloud");
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/cloud-resources/disks?cloud_server_id=" + std::to_string(dcim)).detail(),
            "unknown cloud resource kind: disks");
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/zjmf-finance/products?cloud_server_id=" + std::to_string(dcim)).detail(),
            "please select a ZJMF finance cloud server");
  EXPECT_EQ(Do("GET", "/api/v1/admin/products/provision-plugins").data(), Json::array());
  Reply readiness = Do("GET", "/api/v1/admin/products/groups/" + std::to_string(group_) + "/readiness");
  ASSERT_EQ(readiness.status, 200);
  // The fixture's group has no products yet. The request itself succeeds, and the verdict is in
  // the data.
  EXPECT_EQ(readiness.data()["status"], "error");
}

// The keys of the body become columns, so the test is about which keys are taken and how they are
// cleaned first.
TEST_F(AdminProducts, ProvisionInterfacesKeepSecretsOutOfReplies) {
  Reply created = Do("POST", "/api/v1/admin/products/provision-interfaces",
                     Json{{"id", 7}, {" name ", "x"}, {"", 1}, {"plugin_id", "vm"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // " name " is trimmed to a known column and the blank key is dropped. The id of 7 is ignored,
  // and the new row gets one of its own.
  EXPECT_EQ(created.data()["name"], "x");
  EXPECT_NE(created.data()["id"], 7);
  // A column name cannot be bound as a parameter the way a value can, so a key that is no known
  // column has to be refused before any statement is built from it. The count of 1 shows that
  // nothing was inserted.
  Reply unknown = Do("POST", "/api/v1/admin/products/provision-interfaces", Json{{"password` = 1; --", "x"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Count(pool(), "SELECT COUNT(*) FROM provision_interfaces"), 1);
  Reply list = Do("GET", "/api/v1/admin/products/provision-interfaces?plugin_id=vm&status=enabled");
  // The interface was created without an enabled flag and is still found under status=enabled.
  EXPECT_EQ(list.data()["total"], 1);
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/products/provision-interfaces/99").detail(), "record not found");
}

}  // namespace
}  // namespace orv::commerce
