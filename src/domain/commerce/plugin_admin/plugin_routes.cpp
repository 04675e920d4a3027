/*
 * Serves the administrators' plugin routes, from listing and installing to configuring, selecting,
 * testing and deleting. addNotificationPluginRoutes binds the handlers and puts a role check
 * around those reserved for super_admin. The handlers do their work inside adminAnswer or guarded,
 * so that a thrown error becomes a reply, and they share the plugin host and the database held by
 * the service. Checks that can refuse a request come before the step that changes something, and
 * configurations are redacted before they are answered. The functions at the end give the plugin
 * host the same selection and removal checks as callbacks.
 */
#include "domain/commerce/plugin_admin/plugin_routes.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <optional>

#include "domain/commerce/admin/settings.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/upload_policy.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/plugin_admin/plugin_config.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "domain/commerce/provision/interfaces.h"
#include "http/multipart.h"
#include "middleware/auth.h"
#include "plugins/admin_routes.h"
#include "plugins/errors.h"
#include "plugins/call_failure.h"
#include "plugins/config_mask.h"
#include "plugins/service.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

constexpr char kNoRuntime[] = "plugin runtime is not enabled";

// Runs `body`, which answers the request itself; an error goes to the admin mapping.
template <class Body>
void guarded(const AdminHandler& h, http::Response& res, Body&& body) {
  try {
    body();
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

// The plugin host, or NotFound ("plugin not found") when the service has none.
const plugins::Service& host(const AdminHandler& h) {
  if (!h.service->plugins) throw plugins::Error::Sentinel(plugins::Error::Kind::NotFound);
  return *h.service->plugins;
}

// Gives 0 when the request carries no principal; the id is used only for log lines here, not to
// decide a right.
std::int64_t operatorID(const http::Request& req) {
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  return p ? p->ID : 0;
}

// Makes paths in replies look alike on each platform: "plugins\a\1.0" becomes "plugins/a/1.0".
std::string forwardSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// This is not the opposite of falseyFlag: an empty or unknown text is neither true nor false. The
// caller picks the default by its choice of function, truthyFlag for "off unless asked" and
// falseyFlag for "on unless refused".
bool truthyFlag(std::string_view v) {
  v = TrimSpace(v);
  const std::string w = ToLowerASCII(v);
  return w == "1" || w == "true" || w == "yes" || w == "on";
}

bool falseyFlag(std::string_view v) {
  v = TrimSpace(v);
  const std::string w = ToLowerASCII(v);
  return w == "0" || w == "false" || w == "no" || w == "off";
}

// Changes only a to z, so the bytes of multi-byte characters stay as they are; "12x" becomes
// "12X".
std::string upperASCII(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lower-case hex SHA-256 of a file, read in pieces.
std::string fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A file that cannot be opened gives an empty digest instead of an error. The digest is only
  // logged, and openPackage reports the unreadable file itself.
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[1 << 16];
  // The last read usually falls short and fails, so gcount keeps the loop going for the remainder.
  // A file of 70000 bytes is hashed as 65536 and then 4464 bytes; the next read gets 0 and ends
  // the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, then low half: the byte 0xAF gives 10 and 15, so "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The uploaded package form; nullopt after a 400 reply (also when there is no plugin host).
std::optional<http::MultipartForm> packageForm(const AdminHandler& h, http::Response& res, const http::Request& req) {
  // Callers use h.service->plugins without testing it again, so this check has to stay ahead of a
  // returned form.
  if (!h.service->plugins) {
    response::Detail(res, 400, kNoRuntime);
    return std::nullopt;
  }
  http::MultipartForm form;
  try {
    form = http::ParseMultipartForm(req);
  } catch (const http::MultipartError&) {
    response::Detail(res, 400, "invalid multipart upload");
    return std::nullopt;
  }
  // Callers dereference File("file") at once and rely on this refusal.
  if (form.File("file") == nullptr) {
    response::Detail(res, 400, "missing plugin package file");
    return std::nullopt;
  }
  return form;
}

// Opened in binary mode, since a text stream may alter line ends on Windows and spoil the package.
std::ifstream openPackage(const http::FormFile& file) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) throw plugins::Error(plugins::Error::Kind::Other, "open uploaded package");
  return in;
}

// A member that must be a text when present; HTTPError 400 otherwise.
std::string bodyString(const Json& body, const char* name) {
  auto it = body.find(name);
  // An explicit null counts as absent, so both give an empty text.
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw HTTPError(400, kBadRequest);
  return it->get<std::string>();
}

// A member that must be an object when present; null when absent.
Json bodyObject(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw HTTPError(400, kBadRequest);
  return *it;
}

// The e-mail test's reply passes through here as well. A missing raw is left out instead of being
// sent as null.
Json sendReplyJSON(const plugins::SMSSendResponse& r) {
  Json out = {{"ok", r.OK}, {"message", r.Message}, {"provider", r.Provider}, {"message_id", r.MessageID}};
  if (!r.Raw.is_null()) out["raw"] = r.Raw;
  return out;
}

Json verificationReplyJSON(const plugins::VerificationResponse& r) {
  Json out = {{"passed", r.Passed},         {"status", r.Status}, {"reason", r.Reason},
              {"provider", r.Provider},     {"mode", r.Mode},     {"external_id", r.ExternalID},
              {"url", r.URL},               {"qr_payload", r.QRPayload}, {"expires_in", r.ExpiresIn}};
  // Left out when the plugin gave no score, because a 0 would read as a real result.
  if (r.Score) out["score"] = *r.Score;
  if (!r.Raw.is_null()) out["raw"] = r.Raw;
  return out;
}

// "该插件正被选用于 sms、payment" for the capabilities a plugin is selected for; "" for none.
std::string pluginInUseText(const std::vector<std::string>& capabilities) {
  if (capabilities.empty()) return "";
  std::string text = "该插件正被选用于 ";
  for (std::size_t i = 0; i < capabilities.size(); ++i) text += (i ? "、" : "") + capabilities[i];
  return text;
}

// effective holds the secrets in plain form, so it has to go through redactAdminPluginConfig
// before any of it is answered.
struct LoadedPlugin {
  plugins::Manifest manifest;
  Json effective;
};

// The addressed plugin and its effective configuration; nullopt after answering 400 itself.
// `asRouteKind`: the configuration is the one of the kind the path names (the test calls the
// plugin as that kind), else the one of its primary kind.
std::optional<LoadedPlugin> loadAdminPlugin(const AdminHandler& h, http::Request& req, http::Response& res,
                                            bool asRouteKind = false) {
  if (!h.service->plugins) {
    response::Detail(res, 400, kNoRuntime);
    return std::nullopt;
  }
  // An id the host does not know throws here instead of giving nullopt, so callers run this inside
  // guarded.
  LoadedPlugin out{h.service->plugins->Manifest(req.PathParam("plugin_id")), Json()};
  const std::string capability = pluginTypeCapability(req.PathParam("plugin_type"));
  // A plugin_type that maps to no capability skips this check, and the plugin is then loaded with
  // the configuration of its primary kind.
  if (!capability.empty() && !out.manifest.HasCapability(capability)) {
    response::Detail(res, 400, std::string_view("plugin does not provide " + capability));
    return std::nullopt;
  }
  out.effective = asRouteKind && !capability.empty()
                      ? effectiveAdminPluginConfigAs(*h.service, out.manifest, capability)
                      : effectiveAdminPluginConfig(*h.service, out.manifest);
  return out;
}

void notificationPlugins(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] {
    Json list = Json::array();
    const Service& s = *h.service;
    // Without a plugin host the list is empty, not an error, unlike the routes that address one
    // plugin.
    if (!s.plugins) return list;
    // The rescan comes first, because both the skipped manifests and the list below are read from
    // its result.
    s.plugins->Refresh();
    // A manifest the rescan could not read is answered, not hidden behind a shorter list.
    if (const std::vector<std::string> skipped = s.plugins->SkippedManifests(); !skipped.empty()) {
      throw plugins::Error(plugins::Error::Kind::InvalidManifest, skipped.front());
    }
    const std::string capability = pluginTypeCapability(req.Query("plugin_type"));
    const std::vector<plugins::Manifest> manifests = s.plugins->ListAll(capability);
    // Read once for the whole list, so that each entry is judged by the same selection.
    const AdminPluginSelection selection = adminPluginSelection(s);
    for (const plugins::Manifest& m : manifests) {
      // Applies only when no capability was asked for: a plugin with none of the six kinds is then
      // left out.
      if (capability.empty() && !isAdminListedPlugin(m)) continue;
      list.push_back(adminPluginManifestWithSelection(m, selection));
    }
    return list;
  });
}

void previewNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  std::optional<http::MultipartForm> form = packageForm(h, res, req);
  if (!form) return;
  // Points into form, which therefore has to live until the answer is written.
  const http::FormFile& file = *form->File("file");
  adminAnswer(h, res, [&] {
    const plugins::Service& svc = *h.service->plugins;
    std::ifstream package = openPackage(file);
    const plugins::Manifest m = svc.Preview(package, file.filename);
    const std::string path = svc.InstallPath(m.ID, m.Version);
    // Whether the id is installed is found by asking for its manifest, so another version of the
    // same plugin counts too. Only NotFound means no; any other error is passed on, since it does
    // not show that the id is free.
    bool exists = true;
    try {
      svc.Manifest(m.ID);
    } catch (const plugins::Error& e) {
      if (e.kind() != plugins::Error::Kind::NotFound) throw;
      exists = false;
    }
    Json out = adminPluginManifestMap(m);
    out["filename"] = file.filename;
    out["root_dir"] = "";
    out["exists"] = exists;
    out["install_path"] = forwardSlashes(path);
    return out;
  });
}

void installNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  std::optional<http::MultipartForm> form = packageForm(h, res, req);
  if (!form) return;
  const http::FormFile& file = *form->File("file");
  // A form value, else the query string's.
  auto formValue = [&](std::string_view name) -> std::string {
    if (auto v = form->Value(name)) return *v;
    return req.Query(name);
  };
  plugins::InstallOptions options;
  options.Filename = file.filename;
  // The query's overwrite is read separately because formValue lets a form field hide it:
  // "?overwrite=1" counts even when the form says overwrite=0. For replace the form field wins,
  // and the query is used only when the form has none.
  options.Replace = truthyFlag(req.Query("overwrite")) || truthyFlag(formValue("overwrite")) ||
                    truthyFlag(formValue("replace"));
  // Enabled unless refused: a missing field gives an empty text, which is not falsey, so the
  // package is installed switched on.
  options.Enable = !falseyFlag(formValue("enable"));
  // A package that would be served keeps what acts through the plugin, and switched off it meets
  // the checks of a disable: the same refusals as the plugin host's own upload route.
  options.Admit = [&](const plugins::Manifest& named) {
    const std::string why = plugins::InstallRefusal(*h.service->plugins, named, options.Enable,
                                                    PluginServedVersionChecks(h.service));
    if (!why.empty()) throw HTTPError(409, why);
  };
  adminAnswer(h, res, [&] {
    // The digest is taken through a stream of its own, so the package stream below still starts at
    // the first byte.
    const std::string digest = fileSHA256(file.path);
    std::ifstream package = openPackage(file);
    const plugins::InstallResult result = h.service->plugins->Install(package, options);
    if (h.logger) {
      h.logger->Info("plugin installed", {{"operator_id", operatorID(req)},
                                          {"plugin", result.Manifest.ID},
                                          {"version", result.Manifest.Version},
                                          {"sha256", digest},
                                          {"replaced", result.Replaced},
                                          {"enabled", result.Manifest.Enabled}});
    }
    Json out = adminPluginManifestMap(result.Manifest);
    out["path"] = forwardSlashes(result.Path);
    out["install_path"] = forwardSlashes(result.Path);
    out["replaced"] = result.Replaced;
    return out;
  });
}

void reloadNotificationPlugins(const AdminHandler& h, http::Request& req, http::Response& res) {
  if (!h.service->plugins) return response::Detail(res, 400, kNoRuntime);
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] {
    bool restart = false;
    for (const char* flag : {"install_dependencies", "restart_backend"}) {
      // Both flags are checked before the rescan: a text such as "true" is a 400, while null
      // counts as absent.
      auto it = body.find(flag);
      if (it != body.end() && !it->is_null() && !it->is_boolean()) throw HTTPError(400, kBadRequest);
    }
    if (auto it = body.find("restart_backend"); it != body.end() && it->is_boolean()) restart = it->get<bool>();
    h.service->plugins->Refresh();
    Json dependencies = {{"result", nullptr},
                         {"installed", true},
                         {"packages", Json::array()},
                         {"pending_packages", Json::array()},
                         {"python", ""}};
    // Nothing in this function restarts a process. requested only repeats the flag, and reloaded
    // stands for the Refresh above.
    Json restartInfo = {{"requested", restart}, {"mode", "orv_registry_refresh"}, {"result", {{"reloaded", true}}}};
    return Json{{"dependencies", std::move(dependencies)}, {"restart", std::move(restartInfo)}};
  });
}

void notificationPluginConfig(const AdminHandler& h, http::Request& req, http::Response& res) {
  guarded(h, res, [&] {
    std::optional<LoadedPlugin> p = loadAdminPlugin(h, req, res);
    if (!p) return;
    // One redacted copy serves both names in the reply, so values and config cannot differ in what
    // they mask.
    const Json masked = redactAdminPluginConfig(p->manifest, p->effective);
    h.writeResult(res, Json{{"plugin", adminPluginManifestMap(p->manifest)},
                            {"values", masked},
                            {"config", masked},
                            {"schema", p->manifest.ConfigSchema}});
  });
}

void setNotificationPluginConfig(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // Read as the plugin host's own configuration route reads it, so either body fits either route.
  const std::optional<Json> named = plugins::configFromSaveBody(body);
  if (!named) return response::Detail(res, 400, kBadRequest);
  const Json& values = *named;
  // Without a caller the reply has already been written, so there is nothing left to do here.
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    const plugins::Service& svc = host(h);
    const plugins::Manifest m = svc.Manifest(req.PathParam("plugin_id"));
    // Has to be read before the save: it supplies the values behind sent-back masks and is the
    // "before" side of the secret check.
    const Json effective = effectiveAdminPluginConfig(*h.service, m);
    // A secret the stored configuration holds and the save leaves out stays; clearing one takes
    // an explicit empty value. A file that cannot be read holds nothing to keep.
    Json storedFile = Json::object();
    try {
      storedFile = svc.Config(m.ID);
    } catch (const plugins::Error&) {
    }
    // Works from the inside out: masks become the hidden values, then stored secrets that were
    // left out are put back, and last the echoed shop members go. If key is a secret and the file
    // holds {"key": "k", "region": "a"}, sending {"region": "b"} gives {"key": "k", "region":
    // "b"}.
    const Json toStore = withoutEchoedShopMembers(
        *h.service, m,
        plugins::ConfigSecrets(m).KeepLeftOutSecrets(adminPluginConfigToStore(m, values, effective), storedFile),
        storedFile);
    // What is in force after the save: left-out keys may still come from the older settings rows.
    Json after = effective.is_object() ? effective : Json::object();
    for (auto it = toStore.begin(); it != toStore.end(); ++it) after[it.key()] = it.value();
    // Runs before SetConfig, so a refused save leaves the stored configuration alone. It is given
    // values as sent, not toStore, because toStore also holds secrets the caller did not supply.
    requireSecretsForChangedValues(m, *caller, effective, after, values);
    const Json saved = svc.SetConfig(m.ID, toStore);
    if (h.logger) {
      std::string keys;
      // Only the names of the saved keys are gathered for the log; their values may be secret.
      for (auto it = saved.begin(); it != saved.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
      h.logger->Info("plugin configured",
                     {{"operator_id", operatorID(req)}, {"plugin", m.ID}, {"version", m.Version}, {"keys", keys}});
    }
    // Built from what SetConfig returned, so the administrator sees the saved state and not the
    // request.
    const Json masked = redactAdminPluginConfig(m, saved);
    return Json{{"plugin", adminPluginManifestMap(m)}, {"values", masked}, {"config", masked}};
  });
}

// Serves both enable and disable. With wish false only the selection is changed here; the plugin
// host's own switch is not touched, so the plugin stays available to be selected again.
void setNotificationPluginEnabled(const AdminHandler& h, http::Request& req, http::Response& res, bool wish) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    const Service& s = *h.service;
    const plugins::Service& svc = host(h);
    plugins::Manifest m = svc.Manifest(req.PathParam("plugin_id"));
    const std::string capability = pluginTypeCapability(req.PathParam("plugin_type"));
    if (capability.empty() || !m.HasCapability(capability)) {
      throw HTTPError(400, "plugin type does not match its capability");
    }
    // Refused before the plugin is touched, so a refused request leaves it as it was.
    if (!selectablePluginCapability(capability)) throw HTTPError(400, "unsupported single-select plugin capability");
    // The selection rows are settings: the one list of setting keys says who writes them.
    for (std::string_view key : pluginSelectionSettingKeys(capability)) requireSettingWritableBy(*caller, key);
    // Tested before SetEnabled, as the selection could not be stored afterwards and the plugin
    // would have been switched on for nothing.
    if (!s.db) throw HTTPError(503, "database is required to select a plugin");
    // Remembers that this very request switched the plugin on. A plugin that was already on must
    // stay on when the selection fails.
    bool switchedOn = false;
    if (wish && !m.Enabled) {
      // m takes the returned manifest, so the selection, the log lines and a switch-off after a
      // failure all name the version that was switched on.
      m = svc.SetEnabled(m.ID, req.Query("version"), true);
      switchedOn = true;
      if (h.logger) {
        h.logger->Info("plugin switched on", {{"operator_id", operatorID(req)}, {"plugin", m.ID}, {"version", m.Version}});
      }
    }
    try {
      setAdminPluginSelection(s, m, capability, wish);
    } catch (...) {
      // The selection did not land: the plugin goes back off, so a failed request changes nothing.
      if (switchedOn) {
        try {
          svc.SetEnabled(m.ID, m.Version, false);
        } catch (const std::exception& e) {
          // A failed switch-off is logged and goes no further, so the throw below passes on the
          // original selection error.
          if (h.logger) h.logger->Error("plugin switch-off after failed selection", {{"plugin", m.ID}, {"error", e.what()}});
        }
      }
      throw;
    }
    if (h.logger) {
      h.logger->Info(wish ? "plugin selected" : "plugin unselected", {{"operator_id", operatorID(req)},
                                                                      {"plugin", m.ID},
                                                                      {"version", m.Version},
                                                                      {"capability", capability}});
    }
    // The selection is read again after the write, so the reply shows what was stored.
    return adminPluginManifestWithSelection(m, adminPluginSelection(s));
  });
}

void enableNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  setNotificationPluginEnabled(h, req, res, true);
}

void disableNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  setNotificationPluginEnabled(h, req, res, false);
}

Json runPluginTestCall(const Service& s, const plugins::Manifest& m, std::string_view capability, const Json& body,
                       const Json& config);

// A test call's failure: the plugin's words to the log (scrubbed of the configuration and of the
// test's own values), a fixed text of the same kind to the administrator. Its answer comes to the
// administrator cleared of the plugin's secrets, which the administrator's views mask too.
Json runPluginTest(const Service& s, const plugins::Manifest& m, std::string_view capability, const Json& body,
                   const Json& config) {
  try {
    plugins::FailureScrubber secrets;
    // Collected from the configuration used for this call, which may hold values typed in for the
    // test and not saved.
    for (const std::string& value : s.plugins->SecretValues(m.ID, config)) secrets.Secret(value);
    return secrets.ScrubKnownIn(runPluginTestCall(s, m, capability, body, config));
  } catch (const plugins::Error& e) {
    plugins::FailureScrubber scrub(config);
    for (const char* key : {"target", "real_name", "id_card_no", "phone"}) scrub.Personal(bodyString(body, key));
    const std::string method = std::string(capability) + " test";
    // Logged before the rethrow, because only the fixed text goes on from there.
    plugins::LogCallFailure(s.logger.get(), "plugin test call failed", m.ID, method, e, scrub);
    plugins::RethrowWithFixedText(e, m.ID, method);
  }
}

Json runPluginTestCall(const Service& s, const plugins::Manifest& m, std::string_view capability, const Json& body,
                       const Json& config) {
  const plugins::Service& svc = *s.plugins;
  // Read for each kind of test, so a target that is not a text is a 400 even where it is not used.
  const std::string target = bodyString(body, "target");
  if (capability == "email") {
    // Trimming serves the check alone: a target of spaces is refused, any other goes to the plugin
    // as typed.
    if (TrimSpace(target).empty()) throw HTTPError(400, "test email is required");
    plugins::EmailSendRequest request;
    request.To = target;
    request.Subject = "VEXA plugin test";
    request.TextBody = "This is a VEXA plugin test email.";
    request.Config = config;
    return sendReplyJSON(svc.SendEmail(m.ID, request));
  }
  if (capability == "sms") {
    if (TrimSpace(target).empty()) throw HTTPError(400, "test phone number is required");
    plugins::SMSSendRequest request;
    request.Phone = target;
    // A fixed code will do, since nothing in this test checks it afterwards.
    request.Code = "123456";
    request.Purpose = "admin_test";
    request.TemplateCode = firstString(bodyString(body, "template_code"), bodyString(body, "template"));
    request.Config = config;
    return sendReplyJSON(svc.SendSMS(m.ID, request));
  }
  if (capability == "verification") {
    plugins::VerificationRequest request;
    const std::string mode(TrimSpace(bodyString(body, "mode")));
    request.Mode = mode.empty() ? "two_factor" : mode;
    request.RealName = bodyString(body, "real_name");
    request.IDCardNo = upperASCII(TrimSpace(bodyString(body, "id_card_no")));
    request.Phone = bodyString(body, "phone");
    request.ReturnURL = bodyString(body, "return_url");
    request.Config = config;
    // Both redirect names start a session; any other mode is answered in a single call. A request
    // without a mode becomes "two_factor" and so goes to VerifyIdentity, while "face_redirect"
    // goes to StartVerificationSession.
    const bool redirect = request.Mode == "face_redirect" || request.Mode == "redirect";
    return verificationReplyJSON(redirect ? svc.StartVerificationSession(m.ID, request)
                                          : svc.VerifyIdentity(m.ID, request));
  }
  // The remaining kinds get no test call to the plugin: the reply only shows that manifest and
  // configuration could be loaded. It lists key names without values, so no secret leaves with it.
  Json keys = Json::array();
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  return Json{{"ok", true},
              {"message", "plugin manifest and config loaded"},
              {"plugin", adminPluginManifestMap(m)},
              {"config_keys", std::move(keys)}};
}

void testNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  guarded(h, res, [&] {
    std::optional<LoadedPlugin> p = loadAdminPlugin(h, req, res, true);
    if (!p) return;
    Json body;
    if (!decodeAdminObject(res, req, body)) return;
    auto caller = adminCaller(res, req);
    if (!caller) return;
    // A working copy for this one call: the merged values reach the plugin but are not saved.
    Json config = p->effective.is_object() ? p->effective : Json::object();
    Json supplied = Json::object();
    // The layers are applied in this order, so config wins over values: {"a": 1, "b": 2} and then
    // {"b": 3} give a = 1 and b = 3. A mask in the second layer stands for the value the first one
    // left. supplied keeps the members as sent.
    for (const char* layer : {"values", "config"}) {
      const Json extra = bodyObject(body, layer);
      if (!extra.is_object()) continue;
      config = mergeAdminPluginConfig(p->manifest, config, extra);
      for (auto it = extra.begin(); it != extra.end(); ++it) supplied[it.key()] = it.value();
    }
    // Must come before the test call, which hands the stored secrets to the plugin together with
    // the changed values. Plain administrators can reach this route, so the check matters here as
    // much as on a save.
    requireSecretsForChangedValues(p->manifest, *caller, p->effective, config, supplied);
    const std::string capability = pluginTypeCapability(req.PathParam("plugin_type"));
    h.writeResult(res, runPluginTest(*h.service, p->manifest, capability, body, config));
  });
}

void deleteNotificationPlugin(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] {
    const plugins::Service& svc = host(h);
    const plugins::Manifest m = svc.Manifest(req.PathParam("plugin_id"));
    // Both refusals stand before Uninstall, so a 409 leaves the plugin in place. This one names
    // the capabilities the plugin is selected for; the next asks the provisioning side and passes
    // its text on.
    if (const std::string inUse = pluginInUseText(adminPluginSelectedFor(adminPluginSelection(*h.service), m.ID));
        !inUse.empty()) {
      throw HTTPError(409, inUse + "，请先选用其他插件或取消选择后再删除");
    }
    if (const std::string road = provisionPluginRemovalRefusal(h.service->db, m.ID); !road.empty()) {
      throw HTTPError(409, road);
    }
    // The log line below takes the version from this result, not from the query, and writes an
    // empty one when the result has none.
    Json removed = svc.Uninstall(m.ID, req.Query("version"));
    if (h.logger) {
      h.logger->Info("plugin uninstalled", {{"operator_id", operatorID(req)},
                                            {"plugin", m.ID},
                                            {"version", removed.value("version", std::string())}});
    }
    return removed;
  });
}

}  // namespace

void addNotificationPluginRoutes(const AdminHandler& h, http::Router& tree) {
  // A plugin runs as the server and reads its keys: installing, switching, configuring and
  // removing plugins is for super_admin; plain administrators keep the views, rescan and test.
  auto installer = [&h](AdminRouteFn fn) {
    // The role check is wrapped around the finished route, so where it applies a caller without
    // the role is turned away before fn runs.
    http::Handler route = adminRoute(h, fn);
    return h.auth ? h.auth->RequireRole({"super_admin"})(std::move(route)) : route;
  };
  tree.Get("/notification-plugins", adminRoute(h, notificationPlugins));
  tree.Post("/notification-plugins/preview", installer(previewNotificationPlugin));
  tree.Post("/notification-plugins/install", installer(installNotificationPlugin));
  tree.Post("/notification-plugins/reload", adminRoute(h, reloadNotificationPlugins));
  tree.Get("/notification-plugins/{plugin_type}/{plugin_id}/config", adminRoute(h, notificationPluginConfig));
  tree.Put("/notification-plugins/{plugin_type}/{plugin_id}/config", installer(setNotificationPluginConfig));
  tree.Post("/notification-plugins/{plugin_type}/{plugin_id}/enable", installer(enableNotificationPlugin));
  tree.Post("/notification-plugins/{plugin_type}/{plugin_id}/disable", installer(disableNotificationPlugin));
  tree.Post("/notification-plugins/{plugin_type}/{plugin_id}/test", adminRoute(h, testNotificationPlugin));
  tree.Delete("/notification-plugins/{plugin_type}/{plugin_id}", installer(deleteNotificationPlugin));
}

// The callback shares ownership of the service, so it can be called after the caller's pointer is
// gone. It reads the selection at each call and so does not answer from an old one.
plugins::SelectionCheck PluginSelectionCheck(std::shared_ptr<const Service> service) {
  return [service = std::move(service)](std::string_view pluginID) {
    return adminPluginSelectedFor(adminPluginSelection(*service), pluginID);
  };
}

// Asks the same question as the delete route, but passes on the action the host names, so the
// refusal can fit a step other than deletion.
plugins::RemovalCheck PluginRemovalCheck(std::shared_ptr<const Service> service) {
  return [service = std::move(service)](std::string_view pluginID, std::string_view action) {
    return provisionPluginRemovalRefusal(service->db, pluginID, action);
  };
}

// Judges the manifest of the incoming package, whereas the removal check goes by the id alone.
plugins::ReplacementCheck PluginReplacementCheck(std::shared_ptr<const Service> service) {
  return [service = std::move(service)](const plugins::Manifest& package) {
    return provisionPluginReplacementRefusal(service->db, package);
  };
}

// The three callbacks are placed by position: selection, removal, replacement. Each takes its own
// copy of the shared pointer.
plugins::ServedVersionChecks PluginServedVersionChecks(const std::shared_ptr<const Service>& service) {
  return {PluginSelectionCheck(service), PluginRemovalCheck(service), PluginReplacementCheck(service)};
}

// Uses the plugin host's own upload limit, so both ways of uploading a package follow one number.
http::BodyPolicy NotificationPluginUploadBodyPolicy(const AdminHandler& h) {
  return SuperAdminUploadBodyPolicy(h, plugins::kUploadBodyLimit);
}

}  // namespace orv::commerce
