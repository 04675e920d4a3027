#include "plugins/admin_routes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/json_body.h"
#include "http/multipart.h"
#include "plugins/internal.h"
#include "response/response.h"

namespace orv::plugins {
namespace {

using internal::EqualFold;
using internal::TrimSpace;

// "1", "true", "yes", "on" (any letter case), trimmed.
bool truthy(std::string_view value) {
  std::string_view v = TrimSpace(value);
  return v == "1" || EqualFold(v, "true") || EqualFold(v, "yes") || EqualFold(v, "on");
}

// Absent or empty: true; "0", "false", "no" (any letter case): false; anything else: true.
bool enabledFlag(std::string_view value) {
  std::string_view v = TrimSpace(value);
  return !(v == "0" || EqualFold(v, "false") || EqualFold(v, "no"));
}

// The served plugin's id when `version` (blank: the served one) addresses the served version;
// nullopt otherwise.
std::optional<std::string> servedAddressed(const Service& svc, std::string_view plugin_id, std::string_view version) {
  Manifest served;
  try {
    served = svc.Manifest(plugin_id);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::NotFound) return std::nullopt;  // the operation itself answers
    throw;
  }
  const std::string_view v = TrimSpace(version);
  if (!v.empty() && v != served.Version) return std::nullopt;  // another version is not the one in use
  return served.ID;
}

// Why the served plugin `served` may not be `action` ("disabled", "removed") while it is selected
// for a feature; "" when it is selected for none.
std::string selectionRefusal(const ServedVersionChecks& checks, const std::string& served, std::string_view action) {
  if (!checks.selected_for) return "";
  const std::vector<std::string> kinds = checks.selected_for(served);
  if (kinds.empty()) return "";
  std::string joined;
  for (const auto& k : kinds) joined += (joined.empty() ? "" : ", ") + k;
  return "plugin " + served + " is selected for " + joined + "; select another plugin or unselect it before it is " +
         std::string(action);
}

std::string removalRefusal(const ServedVersionChecks& checks, const std::string& served, std::string_view action) {
  return checks.removal ? checks.removal(served, action) : std::string();
}

}  // namespace

std::string InstallRefusal(const Service& svc, const Manifest& package, bool enable, const ServedVersionChecks& checks) {
  const std::optional<std::string> served = servedAddressed(svc, package.ID, "");
  // A lower version is not served: nothing that acts through the plugin meets it.
  if (!served || compareVersions(package.Version, svc.Manifest(*served).Version) < 0) return "";
  if (!enable) {
    if (std::string why = selectionRefusal(checks, *served, "disabled"); !why.empty()) return why;
    if (std::string why = removalRefusal(checks, *served, "disabled"); !why.empty()) return why;
  }
  return checks.replacement ? checks.replacement(package) : std::string();
}

Json publicManifest(const Manifest& m) {
  Json out = Json::object();
  out["schema_version"] = m.SchemaVersion;
  out["id"] = m.ID;
  out["type"] = m.Type;
  out["name"] = m.Name;
  out["version"] = m.Version;
  out["runtime"] = m.Runtime;
  out["capabilities"] = m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities);
  out["description"] = m.Description;
  out["config_schema"] = m.ConfigSchema;
  if (m.ConfigSchema.is_object() && m.ConfigSchema.contains("fields")) {
    out["config_fields"] = m.ConfigSchema["fields"];
  } else {
    out["config_fields"] = Json::array();
  }
  out["requirements"] = m.Requirements;
  out["permissions"] = m.Permissions;
  out["enabled"] = m.Enabled;
  out["status"] = m.Status;
  return out;
}

Handler::Handler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth, log::LoggerPtr logger)
    : service_(std::move(service)), auth_(std::move(auth)), logger_(std::move(logger)) {
  if (!auth_) throw std::invalid_argument("plugin admin routes need the authentication middleware");
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                    log::LoggerPtr logger) {
  return std::make_shared<Handler>(std::move(service), std::move(auth), std::move(logger));
}

const Service& Handler::service() const {
  if (!service_) throw Error::Sentinel(Error::Kind::NotFound);
  return *service_;
}

void Handler::writeError(http::Response& res, const std::exception& e) const {
  if (IsKind(e, Error::Kind::NotFound)) return response::Detail(res, 404, e.what());
  if (IsKind(e, Error::Kind::InvalidManifest)) return response::Detail(res, 400, e.what());
  if (logger_) logger_->Error("plugin handler error", {{"error", e.what()}});
  response::Detail(res, 500, "plugin operation failed");
}

// The handler records are copied into their routes (three shared pointers), so the tree never
// depends on the lifetime of the record that built it.
http::Handler Handler::route(void (Handler::*fn)(http::Request&, http::Response&) const) const {
  return [self = *this, fn](http::Request& req, http::Response& res) {
    try {
      (self.*fn)(req, res);
    } catch (const std::exception& e) {
      self.writeError(res, e);
    }
  };
}

std::shared_ptr<http::Router> Handler::Routes() const {
  auto tree = http::Router::New();
  tree->Use(auth_->RequireRole({"admin", "super_admin"}));
  // A plugin runs as the server and reads its keys: whatever installs, switches, configures or
  // removes plugin code is for super_admin; plain administrators keep the read-only views.
  http::Middleware installer = auth_->RequireRole({"super_admin"});
  tree->Get("/", route(&Handler::list));
  tree->Post("/upload", installer(route(&Handler::upload)));
  tree->Get("/{plugin_id}", route(&Handler::detail));
  tree->Delete("/{plugin_id}", installer(route(&Handler::uninstall)));
  tree->Get("/{plugin_id}/config", route(&Handler::getConfig));
  tree->Put("/{plugin_id}/config", installer(route(&Handler::putConfig)));
  tree->Patch("/{plugin_id}/config", installer(route(&Handler::patchConfig)));
  tree->Post("/{plugin_id}/enable", installer([self = *this](http::Request& req, http::Response& res) {
    try {
      self.setEnabled(req, res, true);
    } catch (const std::exception& e) {
      self.writeError(res, e);
    }
  }));
  tree->Post("/{plugin_id}/disable", installer([self = *this](http::Request& req, http::Response& res) {
    try {
      self.setEnabled(req, res, false);
    } catch (const std::exception& e) {
      self.writeError(res, e);
    }
  }));
  // "/upload" is a static segment and wins over "{plugin_id}" for every method; GET and DELETE
  // there mean the plugin whose id is "upload".
  auto as_plugin_upload = [](http::Handler h) {
    return [h = std::move(h)](http::Request& req, http::Response& res) {
      req.path_params["plugin_id"] = "upload";
      h(req, res);
    };
  };
  tree->Get("/upload", as_plugin_upload(route(&Handler::detail)));
  tree->Delete("/upload", installer(as_plugin_upload(route(&Handler::uninstall))));
  return tree;
}

http::BodyPolicy Handler::UploadBodyPolicy() const {
  http::Handler admitted = [](http::Request&, http::Response&) {};
  return http::BodyPolicy(kUploadBodyLimit, true, auth_->RequireRole({"super_admin"})(admitted));
}

void Handler::list(http::Request& req, http::Response& res) const {
  std::string capability(TrimSpace(req.Query("capability")));
  Json items = Json::array();
  for (const auto& m : service().ListAll(capability)) items.push_back(publicManifest(m));
  Json data = Json::object();
  size_t total = items.size();
  data["items"] = std::move(items);
  data["total"] = total;
  response::OK(res, data);
}

void Handler::upload(http::Request& req, http::Response& res) const {
  const Service& svc = service();
  http::MultipartForm form;
  try {
    form = http::ParseMultipartForm(req);
  } catch (const http::MultipartError&) {
    return response::Detail(res, 400, "invalid multipart upload");
  }
  const http::FormFile* file = form.File("file");
  if (file == nullptr) return response::Detail(res, 400, "missing plugin package file");

  // The query string and the form together; a key present in the query string wins.
  auto field = [&](std::string_view name) -> std::string {
    if (auto q = req.QueryFind(name)) return *q;
    return form.Value(name).value_or("");
  };
  InstallOptions options;
  options.Filename = file->filename;
  options.Enable = enabledFlag(field("enable"));
  options.Replace = truthy(field("replace"));

  std::ifstream package(file->path, std::ios::binary);
  if (!package) throw Error(Error::Kind::Other, "open uploaded package " + file->path);
  // A package of the served version (replacing it) or of a higher one is served from then on: it
  // keeps what acts through the plugin, and switched off it meets the disable route's checks.
  std::string refusal;
  struct Refused {};
  options.Admit = [&](const Manifest& named) {
    refusal = InstallRefusal(svc, named, options.Enable, checks_);
    if (!refusal.empty()) throw Refused{};
  };
  InstallResult result;
  try {
    result = svc.Install(package, options);
  } catch (const Refused&) {
    return response::Detail(res, 409, std::string_view(refusal));
  }

  Json data = Json::object();
  data["plugin"] = publicManifest(result.Manifest);
  data["path"] = result.Path;
  data["replaced"] = result.Replaced;
  response::OK(res, data);
}

void Handler::detail(http::Request& req, http::Response& res) const {
  const Service& svc = service();
  Manifest m = svc.Manifest(req.PathParam("plugin_id"));
  Json config;
  try {
    config = svc.Config(m.ID);
  } catch (const std::exception&) {
    config = Json::object();  // an unreadable configuration shows as empty here
  }
  Json data = Json::object();
  data["plugin"] = publicManifest(m);
  data["config"] = ConfigSecrets(m).Redact(config);
  response::OK(res, data);
}

void Handler::getConfig(http::Request& req, http::Response& res) const {
  const Service& svc = service();
  Manifest m = svc.Manifest(req.PathParam("plugin_id"));
  Json data = Json::object();
  data["config"] = ConfigSecrets(m).Redact(svc.Config(m.ID));
  response::OK(res, data);
}

void Handler::putConfig(http::Request& req, http::Response& res) const { saveConfig(req, res, false); }

void Handler::patchConfig(http::Request& req, http::Response& res) const { saveConfig(req, res, true); }

void Handler::saveConfig(http::Request& req, http::Response& res, bool patch) const {
  const Service& svc = service();
  // One JSON value; whatever follows it is not read.
  Json body;
  try {
    body = http::ParseLeadingJSON<Json>(req.body);
  } catch (const std::exception&) {
    return response::Detail(res, 400, "invalid config payload");
  }
  std::optional<Json> named = configFromSaveBody(body);
  if (!named) return response::Detail(res, 400, "invalid config payload");
  const Json sent = *named;
  Manifest m = svc.Manifest(req.PathParam("plugin_id"));
  ConfigSecrets secrets(m);
  // What a save keeps comes from the stored file. When it cannot be read, a save that needs it (a
  // patch, a "***" sent back) fails rather than lose or mistake a secret; a whole new
  // configuration without masks is written over it.
  Json stored = Json::object();
  try {
    stored = svc.Config(m.ID);
  } catch (const Error&) {
    if (patch || secrets.EchoesMask(sent)) throw;
  }
  // A secret left out of an object the save carries stays, for a PATCH as for a PUT.
  Json config = secrets.KeepLeftOutSecrets(secrets.KeepMaskedSecrets(sent, stored), stored);
  if (patch) config = patchedConfig(stored, config);
  // A stored secret is used with changed values only when the one who changes them may write the
  // secrets: a super_admin (whom this route admits) keeps them with any other change.
  const middleware::Principal* who = middleware::PrincipalFromContext(req);
  const settings::SecretRight right = who != nullptr && who->Role == "super_admin"
                                          ? settings::SecretRight::mayWrite
                                          : settings::SecretRight::mayNotWrite;
  if (auto missing = settings::secretsNotSentAnew(right, stored, config, sent, secrets.Keys()); !missing.empty()) {
    return response::Detail(res, 400, std::string_view(settings::secretsNotSentAnewText(missing)));
  }
  Json saved = svc.SetConfig(m.ID, config);
  Json data = Json::object();
  data["config"] = secrets.Redact(saved);
  response::OK(res, data);
}

bool Handler::refuseSelected(http::Response& res, std::string_view plugin_id, std::string_view version,
                             std::string_view action) const {
  if (!checks_.selected_for) return false;
  const std::optional<std::string> served = servedAddressed(service(), plugin_id, version);
  if (!served) return false;
  const std::string why = selectionRefusal(checks_, *served, action);
  if (why.empty()) return false;
  response::Detail(res, 409, std::string_view(why));
  return true;
}

bool Handler::refuseInUse(http::Response& res, std::string_view plugin_id, std::string_view version,
                          std::string_view action) const {
  if (!checks_.removal) return false;
  const std::optional<std::string> served = servedAddressed(service(), plugin_id, version);
  if (!served) return false;
  const std::string why = removalRefusal(checks_, *served, action);
  if (why.empty()) return false;
  response::Detail(res, 409, std::string_view(why));
  return true;
}

void Handler::setEnabled(http::Request& req, http::Response& res, bool enabled) const {
  if (!enabled && refuseSelected(res, req.PathParam("plugin_id"), req.Query("version"), "disabled")) return;
  // A plugin that live servers act through stays on: switched off, every action and release of
  // theirs would be refused with no call.
  if (!enabled && refuseInUse(res, req.PathParam("plugin_id"), req.Query("version"), "disabled")) return;
  Manifest m = service().SetEnabled(req.PathParam("plugin_id"), req.Query("version"), enabled);
  response::OK(res, publicManifest(m));
}

void Handler::uninstall(http::Request& req, http::Response& res) const {
  if (refuseSelected(res, req.PathParam("plugin_id"), req.Query("version"), "removed")) return;
  if (refuseInUse(res, req.PathParam("plugin_id"), req.Query("version"), "removed")) return;
  response::OK(res, service().Uninstall(req.PathParam("plugin_id"), req.Query("version")));
}

}  // namespace orv::plugins
