// Route trees of the admin catalogue: categories, groups, the product-catalog tree that serves
// both again, and products with their binding look-ups.

#include "domain/commerce/admin/catalog_admin.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/provision/interfaces.h"
#include "domain/commerce/upstream/catalog_lookups.h"
#include "domain/commerce/catalog/plugin_views.h"
#include "domain/commerce/catalog/readiness.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "http/router.h"
#include "plugins/service.h"

namespace orv::commerce {

namespace {

// ---- categories and groups ----

void listCategories(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListCategories(*h.service, adminQuery(req)); });
}

// Serves both the POST and the PUT route. The path tells them apart: with no category_id in it the
// record keeps the id from its body, and 0 there means a new row.
void saveCategory(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "category_id");
  if (!id) return;
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  adminAnswer(h, res, [&] {
    ProductCategory c = decodeRecord<ProductCategory>(body);
    // A path id wins over one in the body: PUT /7 with "id": 3 saves row 7. The test for above 0
    // leaves the decoded record alone when the path gave no id.
    if (*id > 0) c.ID = *id;
    return AdminSaveCategory(*h.service, c);
  });
}

// Unlike the save, the id must be in the path. An empty result from parseID ends the request
// before the service is called.
void deleteCategory(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("category_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteCategory(*h.service, *id); });
}

void listGroups(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListGroups(*h.service, adminQuery(req)); });
}

// Works as saveCategory does: one handler for create and update, with the path id deciding.
void saveGroup(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "group_id");
  if (!id) return;
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  adminAnswer(h, res, [&] {
    ProductGroup g = decodeRecord<ProductGroup>(body);
    // Set after decoding, because decodeRecord builds the whole record from the body and would
    // otherwise leave the body's id in place.
    if (*id > 0) g.ID = *id;
    return AdminSaveGroup(*h.service, g);
  });
}

void deleteGroup(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("group_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteGroup(*h.service, *id); });
}

void groupOSOptions(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("group_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGroupOSOptions(*h.service, *id); });
}

// The body is passed on as it came, since the service accepts more than one key for the list. Only
// its overall shape is checked here.
void saveGroupOSOptions(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("group_id"));
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminSaveGroupOSOptions(*h.service, *id, body); });
}

// Both flags are optional but have opposite defaults: requires_real_name falls back to false,
// apply_to_products to true. An empty object therefore switches the rule off and carries that to
// the products as well.
void saveGroupVerificationRule(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("group_id"));
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // value() with a null default makes a missing key and an explicit null look the same, so the
  // checks below need only one test for "not given". It works on objects only, which is why the
  // body is read with decodeAdminObject.
  const Json requires_rn = body.value("requires_real_name", Json(nullptr));
  const Json apply = body.value("apply_to_products", Json(nullptr));
  // Anything other than a boolean or null, such as 1 or "true", is refused rather than converted.
  // This has to come before the call below, where apply.get<bool>() would throw on another type.
  if ((!requires_rn.is_null() && !requires_rn.is_boolean()) || (!apply.is_null() && !apply.is_boolean())) {
    // Written directly through writeError, because this check runs outside adminAnswer.
    h.writeError(res, std::make_exception_ptr(HTTPError(400, "请求参数不正确")));
    return;
  }
  adminAnswer(h, res, [&] {
    // Worked cases: {} gives (false, true); {"requires_real_name": true} gives (true, true);
    // {"apply_to_products": false} gives (false, false).
    return AdminSaveGroupVerificationRule(*h.service, *id, requires_rn.is_boolean() && requires_rn.get<bool>(),
                                          apply.is_null() || apply.get<bool>());
  });
}

// The base lets one set of routes hang in two trees: empty at the root of the category tree,
// "/categories" in the shared catalogue tree.
void AddCategoryRoutes(http::Router& t, const AdminHandler& h, const std::string& base) {
  // An empty base needs "/" for the collection itself. The routes with an id simply append, so ""
  // gives "/{category_id}" and "/categories" gives "/categories/{category_id}".
  t.Get(base.empty() ? "/" : base, adminRoute(h, listCategories));
  t.Post(base.empty() ? "/" : base, adminRoute(h, saveCategory));
  t.Put(base + "/{category_id}", adminRoute(h, saveCategory));
  t.Delete(base + "/{category_id}", adminRoute(h, deleteCategory));
}

// Same use of base as in AddCategoryRoutes. The path parameter must stay named group_id, as the
// handlers look it up by that name.
void AddGroupRoutes(http::Router& t, const AdminHandler& h, const std::string& base) {
  t.Get(base.empty() ? "/" : base, adminRoute(h, listGroups));
  t.Post(base.empty() ? "/" : base, adminRoute(h, saveGroup));
  t.Put(base + "/{group_id}", adminRoute(h, saveGroup));
  t.Delete(base + "/{group_id}", adminRoute(h, deleteGroup));
  t.Get(base + "/{group_id}/os-options", adminRoute(h, groupOSOptions));
  // The options are read at /os-options but written at /os-options/page, so a client can't reuse
  // the one path for both.
  t.Put(base + "/{group_id}/os-options/page", adminRoute(h, saveGroupOSOptions));
  t.Put(base + "/{group_id}/verification-rule", adminRoute(h, saveGroupVerificationRule));
}

// ---- products ----

void provisionPlugins(const AdminHandler& h, http::Request&, http::Response& res) {
  // Without a plugin service the answer is an empty list, not an error. Otherwise each manifest of
  // the "provision" kind goes through publicOrvanePluginManifest before it is sent.
  adminAnswer(h, res, [&] {
    Json out = Json::array();
    if (!h.service->plugins) return out;
    for (const auto& m : h.service->plugins->ListAll("provision")) out.push_back(publicOrvanePluginManifest(m));
    return out;
  });
}

void provisionInterfaces(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListProvisionInterfaces(*h.service, req.Query("plugin_id"), adminQuery(req)); });
}

// Create and update in one. The body is not decoded into a record here, so the path id travels as
// an argument of its own instead of being set on an object.
void saveProvisionInterface(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "interface_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // The role is passed to the service along with the change, so a request without a caller stops
  // here.
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] { return AdminSaveProvisionInterface(*h.service, caller->Role, *id, body); });
}

void deleteProvisionInterface(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("interface_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteProvisionInterface(*h.service, *id); });
}

// Tests a stored interface, found by its id; testProvisionPlugin below takes the values to test
// from the request body instead.
void testProvisionInterface(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("interface_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminTestProvisionInterface(*h.service, *id); });
}

void testProvisionPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body = Json::object();  // no body: test with no values
  // The order of the two tests matters: a body that is empty or only white space skips decoding
  // and keeps the empty object, while a body that is there but fails to decode ends the request.
  if (!TrimSpace(req.body).empty() && !decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminTestProvisionPlugin(*h.service, req.PathParam("plugin_id"), body); });
}

// Writes the 400 itself when there is no usable id, so a caller that gets an empty result must
// return without writing another answer.
std::optional<std::int64_t> CloudServerParam(const AdminHandler& h, http::Request& req, http::Response& res,
                                             const char* message) {
  auto id = queryInt64Ptr(req.Query("cloud_server_id"));
  if (!id) h.writeError(res, std::make_exception_ptr(HTTPError(400, message)));
  return id;
}

void zjmfFinanceProducts(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = CloudServerParam(h, req, res, "cloud_server_id is required");
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminZJMFFinanceProducts(*h.service, *id); });
}

// Checks both parameters together instead of using CloudServerParam, so that one message names
// both. The pid stays text, and one made only of spaces counts as missing.
void zjmfFinanceProductConfig(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = queryInt64Ptr(req.Query("cloud_server_id"));
  const std::string pid(TrimSpace(req.Query("pid")));
  if (!id || pid.empty()) {
    h.writeError(res, std::make_exception_ptr(HTTPError(400, "cloud_server_id and pid are required")));
    return;
  }
  adminAnswer(h, res, [&] { return AdminZJMFFinanceProductConfig(*h.service, *id, pid); });
}

void cloudResources(const AdminHandler& h, http::Request& req, http::Response& res) {
  std::string kind(TrimSpace(req.PathParam("kind")));
  // A blank kind is not refused here; it goes to the service as "unknown", which then decides the
  // answer.
  if (kind.empty()) kind = "unknown";
  auto id = CloudServerParam(h, req, res, "cloud_server_id is required");
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminCloudResources(*h.service, *id, kind); });
}

// Takes a group id but belongs to the product tree, at /groups/{group_id}/readiness, not to the
// routes of AddGroupRoutes.
void groupReadiness(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("group_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGroupReadiness(*h.service, *id); });
}

void listProducts(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListProducts(*h.service, adminQuery(req)); });
}

void getProduct(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("product_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetProduct(*h.service, *id); });
}

// The caller is settled before the path and body are read, because the save depends on the role.
void saveProduct(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto id = optionalPathID(res, req, "product_id");
  if (!id) return;
  auto payload = decodeProductPayload(res, req);
  if (!payload) return;
  adminAnswer(h, res, [&] {
    // A payload without a product part starts from a default Product, which the path id then
    // points at a stored row.
    Product p = payload->Product.value_or(Product{});
    if (*id > 0) p.ID = *id;
    // Pricings and ProductFields are handed over still optional. Replacing an absent value with an
    // empty one here would turn "keep the stored prices" into "remove them".
    return AdminSaveProduct(*h.service, caller->Role, p, payload->Pricings, payload->ProductFields);
  });
}

void deleteProduct(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("product_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteProduct(*h.service, *id); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::CategoryRoutes() const {
  auto t = adminGuardedTree(*this);
  AddCategoryRoutes(*t, *this, "");
  return t;
}

std::shared_ptr<http::Router> AdminHandler::GroupRoutes() const {
  auto t = adminGuardedTree(*this);
  AddGroupRoutes(*t, *this, "");
  return t;
}

// Both sets share one tree, so each needs its prefix: with empty bases the two would claim the
// same root and id paths.
std::shared_ptr<http::Router> AdminHandler::ProductCatalogRoutes() const {
  auto t = adminGuardedTree(*this);
  AddCategoryRoutes(*t, *this, "/categories");
  AddGroupRoutes(*t, *this, "/groups");
  return t;
}

// Holds the products and the look-ups an editor needs for binding them. GET /provision-plugins has
// the same shape as GET /{product_id}, and the fixed paths are registered ahead of the id pattern;
// keep that order when adding a one-segment path.
std::shared_ptr<http::Router> AdminHandler::ProductRoutes() const {
  auto t = adminGuardedTree(*this);
  const AdminHandler& h = *this;
  t->Get("/provision-plugins", adminRoute(h, provisionPlugins));
  t->Get("/provision-interfaces", adminRoute(h, provisionInterfaces));
  t->Post("/provision-interfaces", adminRoute(h, saveProvisionInterface));
  t->Put("/provision-interfaces/{interface_id}", adminRoute(h, saveProvisionInterface));
  t->Delete("/provision-interfaces/{interface_id}", adminRoute(h, deleteProvisionInterface));
  t->Post("/provision-interfaces/{interface_id}/test", adminRoute(h, testProvisionInterface));
  t->Post("/provision-plugins/{plugin_id}/test", adminRoute(h, testProvisionPlugin));
  t->Get("/zjmf-finance/products", adminRoute(h, zjmfFinanceProducts));
  t->Get("/zjmf-finance/product-config", adminRoute(h, zjmfFinanceProductConfig));
  t->Get("/groups/{group_id}/readiness", adminRoute(h, groupReadiness));
  t->Get("/cloud-resources/{kind}", adminRoute(h, cloudResources));
  t->Get("/", adminRoute(h, listProducts));
  // POST and PUT share saveProduct, which tells them apart by the path id.
  t->Post("/", adminRoute(h, saveProduct));
  t->Get("/{product_id}", adminRoute(h, getProduct));
  t->Put("/{product_id}", adminRoute(h, saveProduct));
  t->Delete("/{product_id}", adminRoute(h, deleteProduct));
  return t;
}

}  // namespace orv::commerce
