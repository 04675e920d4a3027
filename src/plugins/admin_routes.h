#pragma once
// The admin plugin tree mounted at /api/v1/admin/plugins: list, upload, show, configure, enable,
// disable and uninstall, each a thin handler over the plugin Service, all behind
// RequireRole("admin", "super_admin"); upload, configuration save, enable, disable and uninstall
// additionally behind RequireRole("super_admin") (a plugin runs as the server).
//
//   GET    /                       {"items": [public view...], "total"}   (query "capability")
//   POST   /upload                 multipart "file", "enable", "replace" -> {"plugin", "path", "replaced"}
//   GET    /{plugin_id}            {"plugin", "config" (masked by ConfigSecrets of the manifest)}
//   GET    /{plugin_id}/config     {"config" (masked)}
//   PUT    /{plugin_id}/config     body {"config": {...}} (or {"values": {...}}, or the bare object,
//                                  as the settings tree's route reads it: configFromSaveBody)
//                                  -> {"config" (masked)}: the stored configuration replaced; a
//                                  secret left out or sent back as "***" keeps its stored value
//   PATCH  /{plugin_id}/config     the same body; only the members it names change (null removes one)
//   POST   /{plugin_id}/enable     public view                             (query "version")
//   POST   /{plugin_id}/disable    public view                             (query "version")
//   DELETE /{plugin_id}            {"deleted", "id", "version", "path"}   (query "version")
//
// Disabling or removing the served version of a plugin selected for a feature (SetSelectionCheck)
// is refused 409 "plugin <id> is selected for <kinds>; select another plugin or unselect it before
// it is disabled" (or "removed").
// Removing or disabling the served version of a plugin that something still acts through
// (SetRemovalCheck) is refused 409 with the check's text. An upload of the served version or a
// higher one is served from then on: with enable off it disables the plugin as well and meets both
// checks first; on or off, it must keep what acts through the plugin needs (SetReplacementCheck),
// else 409 with that check's text. Nothing is installed when refused (InstallRefusal).
//
// Errors: NotFound 404 and InvalidManifest 400 with the error text as detail; anything else is
// logged ("plugin handler error") and answered 500 "plugin operation failed".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "middleware/auth.h"
#include "plugins/config_mask.h"
#include "plugins/installer.h"
#include "plugins/service.h"

namespace orv::plugins {

// Request body limit of the upload route: the largest package plus room for the form around it.
// Bodies past it are refused 413 by the server without being read.
inline constexpr uint64_t kUploadFormOverhead = 1 << 20;
inline constexpr uint64_t kUploadBodyLimit = kMaxPackageBytes + kUploadFormOverhead;

// The 14 published members of a manifest, in order; entry, endpoint, provider, pages, docs,
// author and the directory are never shown.
Json publicManifest(const Manifest& m);

// The features (capability words) a plugin id is selected for; empty when it serves none.
using SelectionCheck = std::function<std::vector<std::string>(std::string_view plugin_id)>;
// Why a plugin may not be removed or switched off now (beside its selections); empty when nothing
// keeps it. `action` is the word of the refused change: "removed" or "disabled".
using RemovalCheck = std::function<std::string(std::string_view plugin_id, std::string_view action)>;
// Why a package may not be served in place of the version of its id served now: what acts through
// the plugin needs something the package lacks (a capability, a declared action). Empty when
// nothing keeps it.
using ReplacementCheck = std::function<std::string(const Manifest& package)>;

// What an install answers to before it may change the version served.
struct ServedVersionChecks {
  SelectionCheck selected_for;
  RemovalCheck removal;
  ReplacementCheck replacement;
};

// Why installing `package` (switched on or off as `enable` says) may not happen now, the text of a
// 409; "" when it may. Only a package that would be served is checked: one of the served version
// (replacing it) or a higher one. Switched off, it must pass what the disable route passes (the
// selection and removal checks); on or off, the replacement check. For every upload route, inside
// InstallOptions::Admit, so that nothing is installed when it answers a text.
std::string InstallRefusal(const Service& svc, const Manifest& package, bool enable, const ServedVersionChecks& checks);

class Handler {
 public:
  // `auth` is required: every route sits behind its role check.
  Handler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth, log::LoggerPtr logger);

  // Set before Routes(): a plugin this check names as selected is neither switched off nor
  // removed here (409). Without it nothing is refused on that ground.
  void SetSelectionCheck(SelectionCheck check) { checks_.selected_for = std::move(check); }
  // Set before Routes(): a plugin this check answers a text for is neither removed nor switched
  // off here (409): what still acts through it would find it gone.
  void SetRemovalCheck(RemovalCheck check) { checks_.removal = std::move(check); }
  // Set before Routes(): an upload this check answers a text for is not installed here (409).
  void SetReplacementCheck(ReplacementCheck check) { checks_.replacement = std::move(check); }

  // The route tree, relative to its mount prefix.
  std::shared_ptr<http::Router> Routes() const;

  // How the server reads the upload route's body: into a temporary file, up to
  // kUploadBodyLimit, after the super_admin role check has admitted the caller (a plain
  // administrator is refused 403 before any of the body is read).
  http::BodyPolicy UploadBodyPolicy() const;

 private:
  void list(http::Request& req, http::Response& res) const;
  void upload(http::Request& req, http::Response& res) const;
  void detail(http::Request& req, http::Response& res) const;
  void getConfig(http::Request& req, http::Response& res) const;
  void putConfig(http::Request& req, http::Response& res) const;
  void patchConfig(http::Request& req, http::Response& res) const;
  void saveConfig(http::Request& req, http::Response& res, bool patch) const;
  void setEnabled(http::Request& req, http::Response& res, bool enabled) const;
  void uninstall(http::Request& req, http::Response& res) const;

  const Service& service() const;
  void writeError(http::Response& res, const std::exception& e) const;
  http::Handler route(void (Handler::*fn)(http::Request&, http::Response&) const) const;
  // 409 when the served version of the plugin is addressed while it is selected for a feature.
  bool refuseSelected(http::Response& res, std::string_view plugin_id, std::string_view version,
                      std::string_view action) const;
  // 409 with the removal check's text when the served version is addressed while something acts
  // through it; `action` is "removed" or "disabled".
  bool refuseInUse(http::Response& res, std::string_view plugin_id, std::string_view version,
                   std::string_view action) const;

  std::shared_ptr<Service> service_;
  std::shared_ptr<middleware::Auth> auth_;
  log::LoggerPtr logger_;
  ServedVersionChecks checks_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                    log::LoggerPtr logger);

}  // namespace orv::plugins
