// The settings tree (/admin/settings) and the dashboard tree (/admin/dashboard), both behind
// RequireRole(admin, super_admin), in the order the routes are registered:
//
//   GET    /business-rules                 business rules
//   PUT    /business-rules                 {"values": {key: value}}
//   ...    /notification-plugins/...       plugin administration (plugin_admin/plugin_routes.h)
//   GET    /plugin-diagnostics             plugin diagnostics report (plugin_admin/diagnostics.h)
//   POST   /branding/logo                  multipart, part "file"
//   POST   /branding/assets                multipart, part "file"
//   GET    /frontend-config                the brand document
//   PUT    /frontend-config                {key: value}
//   GET    /                               ?prefix=
//   GET    /{setting_key}
//   PUT    /{setting_key}                  {"value", "label", "description"}
//   PATCH  /{setting_key}                  the same; an absent value keeps the stored one
//
// Every route that writes settings asks the one list of setting keys (settings/setting_rules.h)
// who may write each key: mail, SMS, verification, payment and sign-in settings and the addresses
// people and gateways are sent to are written by a super_admin only. The one-key and business-rule
// writes refuse a key nothing reads and a value that does not fit its rule (400, naming the key).
//
//   GET    /admin/dashboard/               the dashboard

#include "domain/commerce/admin/settings_routes.h"

#include "domain/commerce/admin/branding.h"
#include "domain/commerce/admin/dashboard.h"
#include "domain/commerce/admin/settings.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/upload_policy.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/plugin_admin/diagnostics.h"
#include "domain/commerce/plugin_admin/plugin_routes.h"
#include "http/multipart.h"
#include "http/router.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

constexpr std::uint64_t kFormOverhead = 64 << 10;

void listSettings(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListSettings(*h.service, TrimSpace(req.Query("prefix"))); });
}

void getSetting(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminGetSetting(*h.service, req.PathParam("setting_key")); });
}

// A text member, absent when missing or null; false after a 400 for any other kind.
bool optionalText(http::Response& res, const Json& body, const char* name, std::optional<std::string>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    response::Detail(res, 400, "请求参数不正确");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

void writeSetting(const AdminHandler& h, http::Request& req, http::Response& res, bool patch) {
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  AdminSettingRequest setting;
  setting.HasValue = body.contains("value");
  if (setting.HasValue) setting.Value = body["value"];
  setting.KeepValueWhenAbsent = patch;
  if (!optionalText(res, body, "label", setting.Label) || !optionalText(res, body, "description", setting.Description)) {
    return;
  }
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] { return AdminSetSetting(*h.service, req.PathParam("setting_key"), setting, *caller); });
}

void putSetting(const AdminHandler& h, http::Request& req, http::Response& res) { writeSetting(h, req, res, false); }
void patchSetting(const AdminHandler& h, http::Request& req, http::Response& res) { writeSetting(h, req, res, true); }

void businessRules(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminBusinessRules(*h.service); });
}

void updateBusinessRules(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // A body without an object `values` is refused by the update, never taken as "change nothing".
  Json values = body.value("values", Json());
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] { return AdminUpdateBusinessRules(*h.service, values, *caller); });
}

void frontendConfig(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminFrontendConfig(*h.service); });
}

void updateFrontendConfig(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    for (auto it = body.begin(); it != body.end(); ++it) requireSettingWritableBy(*caller, it.key());
    return AdminUpdateFrontendConfig(*h.service, body);
  });
}

using UploadOp = Json (*)(const Service&, const http::FormFile&);

// `settingKey`: the setting the upload writes (none: nullptr), checked for the caller first.
void upload(const AdminHandler& h, http::Request& req, http::Response& res, const char* missing, UploadOp op,
            const char* settingKey) {
  if (settingKey != nullptr) {
    auto caller = adminCaller(res, req);
    if (!caller) return;
    try {
      requireSettingWritableBy(*caller, settingKey);
    } catch (...) {
      return h.writeError(res, std::current_exception());
    }
  }
  http::MultipartForm form;
  try {
    form = http::ParseMultipartForm(req);
  } catch (const http::MultipartError&) {
    return response::Detail(res, 400, "无效的上传请求");
  }
  const http::FormFile* file = form.File("file");
  if (file == nullptr) return response::Detail(res, 400, missing);
  adminAnswer(h, res, [&] { return op(*h.service, *file); });
}

void uploadBrandLogo(const AdminHandler& h, http::Request& req, http::Response& res) {
  upload(h, req, res, "请选择 Logo 文件", UploadBrandLogo, "platform.logo_url");
}

void uploadBrandAsset(const AdminHandler& h, http::Request& req, http::Response& res) {
  upload(h, req, res, "请选择资源文件", UploadBrandAsset, nullptr);
}

void pluginDiagnostics(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminPluginDiagnostics(*h.service); });
}

void dashboard(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminDashboard(*h.service); });
}

}  // namespace

http::BodyPolicy BrandLogoBodyPolicy(const AdminHandler& h) {
  return AdminUploadBodyPolicy(h, brandLogoMaxBytes + kFormOverhead);
}
http::BodyPolicy BrandAssetBodyPolicy(const AdminHandler& h) {
  return AdminUploadBodyPolicy(h, brandAssetMaxBytes + kFormOverhead);
}

std::shared_ptr<http::Router> AdminHandler::SettingRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/business-rules", adminRoute(*this, businessRules));
  t->Put("/business-rules", adminRoute(*this, updateBusinessRules));
  addNotificationPluginRoutes(*this, *t);
  t->Get("/plugin-diagnostics", adminRoute(*this, pluginDiagnostics));
  t->Post("/branding/logo", adminRoute(*this, uploadBrandLogo));
  t->Post("/branding/assets", adminRoute(*this, uploadBrandAsset));
  t->Get("/frontend-config", adminRoute(*this, frontendConfig));
  t->Put("/frontend-config", adminRoute(*this, updateFrontendConfig));
  t->Get("/", adminRoute(*this, listSettings));
  t->Get("/{setting_key}", adminRoute(*this, getSetting));
  t->Put("/{setting_key}", adminRoute(*this, putSetting));
  t->Patch("/{setting_key}", adminRoute(*this, patchSetting));
  return t;
}

std::shared_ptr<http::Router> AdminHandler::DashboardRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/", adminRoute(*this, dashboard));
  return t;
}

}  // namespace orv::commerce
