/*
 * Finds plugins through a registry, runs their methods through a caller, and keeps each plugin's
 * configuration in a file in its manifest's directory. A typed call turns its request into JSON,
 * has the plugin looked up and checked for the capability, decodes the result in a callback and
 * then logs the members that were dropped. Stored secrets are sealed on write and opened on read,
 * and the merge operations lay stored values over a caller's base. Package changes go through an
 * Installer built on the install root for that one operation, and the registry is refreshed only
 * after the change succeeds.
 */
#include "plugins/service.h"

#include <cerrno>

#include "domain/commerce/core/stored_secret.h"
#include "plugins/config_mask.h"
#include "plugins/installer.h"
#include "plugins/internal.h"
#include "http/json_body.h"

namespace orv::plugins {
namespace {

std::string ConfigPath(const plugins::Manifest& m) {
  return m.Dir + "/" + std::string(kConfigFile);
}

// The side members an answer carried that could not be read were dropped from it (types.h): the
// answer stands, and the log says what was left out (the names only: the values are the plugin's).
template <class Response>
void LogDroppedMembers(const log::LoggerPtr& logger, std::string_view plugin_id, std::string_view method,
                       const Response& response) {
  // The requires check lets TypedCall serve response types that have no Dropped member; for those
  // the function does nothing.
  if constexpr (requires { response.Dropped; }) {
    if (response.Dropped.empty() || !logger) return;
    std::string members;
    // Dropped holding trade_no and raw is logged as "trade_no,raw".
    for (const std::string& key : response.Dropped) members += (members.empty() ? "" : ",") + key;
    logger->Warn("plugin reply member dropped",
                 {{"plugin", std::string(plugin_id)}, {"method", std::string(method)}, {"members", members}});
  }
}

template <class Response, class Request>
Response TypedCall(const Service& s, const log::LoggerPtr& logger, std::string_view plugin_id,
                   std::string_view capability, const std::string& method, const Request& request) {
  // Filled by reference from inside the decoder. If the decoder is not run, or is given null, the
  // caller receives these defaults.
  Response response;
  s.Call(plugin_id, capability, method, ToJson(request),
         [&response](const Json& result) { FromJson(result, response); });
  LogDroppedMembers(logger, plugin_id, method, response);
  return response;
}

}  // namespace

// Members are initialised in declaration order, so logger_ comes last and can take the logger by
// move once the registry and the caller have been given it.
Service::Service(const std::vector<std::string>& roots, std::chrono::nanoseconds call_timeout, log::LoggerPtr logger,
                 ProcessLimits limits)
    : registry_(NewDirectoryRegistry(roots, logger)),
      caller_(std::make_shared<ProcessCaller>(call_timeout, logger, std::move(limits))),
      logger_(std::move(logger)) {}

// Either pointer may be null: operations that need the missing one throw NotFound, StopCalls and
// refreshAfterChange do nothing, and InstallRoot falls back to the default root.
Service::Service(std::shared_ptr<Registry> registry, std::shared_ptr<Caller> caller, log::LoggerPtr logger)
    : registry_(std::move(registry)), caller_(std::move(caller)), logger_(std::move(logger)) {}

std::shared_ptr<Service> NewService(const std::vector<std::string>& roots, std::chrono::nanoseconds call_timeout,
                                    log::LoggerPtr logger, ProcessLimits limits) {
  return std::make_shared<Service>(roots, call_timeout, std::move(logger), std::move(limits));
}

Registry& Service::registry_or_throw() const {
  if (!registry_) throw Error::Sentinel(Error::Kind::NotFound);
  return *registry_;
}

void Service::Refresh() const {
  registry_or_throw().Refresh();
}

void Service::StopCalls() const {
  if (caller_) caller_->Stop();
}

std::vector<std::string> Service::SkippedManifests() const {
  return registry_or_throw().SkippedManifests();
}

std::vector<plugins::Manifest> Service::List(std::string_view capability) const {
  return registry_or_throw().List(capability);
}

std::vector<plugins::Manifest> Service::ListAll(std::string_view capability) const {
  return registry_or_throw().ListAll(capability);
}

plugins::Manifest Service::Manifest(std::string_view plugin_id) const {
  return registry_or_throw().Get(plugin_id);
}

Json Service::Config(std::string_view plugin_id) const {
  // The manifest supplies the directory of the file, so an unknown id throws NotFound before any
  // file is opened.
  plugins::Manifest m = Manifest(plugin_id);
  std::string path = ConfigPath(m);
  std::string text;
  if (int err = internal::ReadFile(path, text); err != 0) {
    // Only a file that does not exist counts as an empty configuration. Any other error, such as a
    // denied permission, is thrown, so that an unreadable configuration is not mistaken for a
    // blank one.
    if (err == ENOENT) return Json::object();
    throw internal::SysError("open", path, err);
  }
  Json doc;
  try {
    doc = http::ParseJSON<Json>(text);
  } catch (const std::exception& e) {
    throw Error(Error::Kind::Other, "decode " + path + ": " + internal::JsonErrorText(e));
  }
  if (doc.is_null()) return Json::object();
  if (!doc.is_object()) {
    throw Error(Error::Kind::Other, "decode " + path + ": configuration is not a JSON object");
  }
  // Secrets are sealed at rest; a file written before sealing holds them in clear and reads the
  // same, and a value sealed under an earlier list of secrets opens as well.
  return commerce::unsealSecretMembers(std::move(doc));
}

Json Service::SetConfig(std::string_view plugin_id, const Json& config) const {
  // Looked up first because it gives both the path and the secret keys; an unknown id throws
  // before anything is written.
  plugins::Manifest m = Manifest(plugin_id);
  Json value = config.is_null() ? Json::object() : config;
  if (!value.is_object()) throw Error(Error::Kind::Other, "plugin configuration must be a JSON object");
  // Secret members are written sealed with the stored-secret cipher; no key, no write.
  nlohmann::json sorted;
  try {
    // Assigning to a plain nlohmann::json, whose objects are ordered by key, is what sorts the
    // members. Sealing happens before the file is touched, so a failure here leaves the old
    // configuration in place.
    sorted = commerce::sealSecretMembers(value, ConfigSecrets(m).Keys());
  } catch (const commerce::StoredSecretError& e) {
    throw Error(Error::Kind::Other, std::string("seal plugin configuration: ") + e.what());
  }
  // Written with keys in ascending order at every level.
  internal::WriteFileAtomic(ConfigPath(m), sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
  // This is the configuration as the caller passed it, not the sealed copy in `sorted`.
  return value;
}

// The merge is shallow: a stored member replaces the base's whole member of that name. Base {"a":
// {"x": 1, "y": 2}} with stored {"a": {"x": 3}} gives {"a": {"x": 3}}, without y.
Json Service::MergeConfig(std::string_view plugin_id, const Json& base) const noexcept {
  Json merged = Json::object();
  // Iterator key() throws on the elements of a list, and this loop is outside the try of a
  // noexcept function, where an exception ends the process. A base that is no object therefore
  // counts as empty.
  if (base.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) merged[it.key()] = it.value();
  }
  try {
    // Config returns the whole object or throws before the first member is merged, so a read or
    // decode failure cannot leave a half-merged result.
    Json stored = Config(plugin_id);
    for (auto it = stored.begin(); it != stored.end(); ++it) merged[it.key()] = it.value();
  } catch (const std::exception&) {
    // No usable stored configuration: the caller's base alone.
  }
  return merged;
}

Json Service::MergeConfigWithoutSecrets(std::string_view plugin_id, const Json& base) const noexcept {
  Json merged = Json::object();
  if (base.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) merged[it.key()] = it.value();
  }
  try {
    // Needed for the secret keys. If it cannot be had, nothing stored is merged at all.
    const plugins::Manifest m = Manifest(plugin_id);
    Json stored = Config(plugin_id);
    // Secrets are blanked, not erased, so they still override the base: with a secret "k" stored,
    // a base of {"k": "x"} merges to {"k": ""}. A secret that the file does not hold leaves the
    // base's own value standing.
    settings::forEachSecretMember(stored, ConfigSecrets(m).Keys(),
                                  [](Json& v) { v = std::string(); });
    for (auto it = stored.begin(); it != stored.end(); ++it) merged[it.key()] = it.value();
  } catch (const std::exception&) {
    // No usable stored configuration: the caller's base alone.
  }
  return merged;
}

std::vector<std::string> Service::SecretValues(std::string_view plugin_id, const Json& sent) const noexcept {
  std::vector<std::string> out;
  try {
    const std::vector<std::string> keys = ConfigSecrets(Manifest(plugin_id)).Keys();
    // Assigned before the stored configuration is read, so that a failure in Config still returns
    // the secrets of `sent`. Duplicates are not removed: a text found in both configurations is
    // listed twice.
    out = settings::secretMemberTexts(sent, keys);
    std::vector<std::string> stored = settings::secretMemberTexts(Config(plugin_id), keys);
    out.insert(out.end(), stored.begin(), stored.end());
  } catch (const std::exception&) {
    // No manifest or no readable configuration: what was found so far.
  }
  return out;
}

std::string Service::InstallRoot() const {
  // Only a DirectoryRegistry has roots to offer. A null registry, another kind of registry or an
  // empty root list all take the default below.
  if (auto* dr = dynamic_cast<DirectoryRegistry*>(registry_.get()); dr != nullptr && !dr->Roots().empty()) {
    return NewInstaller(dr->Roots().front()).root();
  }
  return NewInstaller(kDefaultInstallRoot).root();
}

// Runs when the change is already made, so an exception here would report a finished operation as
// failed. After a failed refresh, lookups may answer from the earlier catalogue until a later
// refresh succeeds.
void Service::refreshAfterChange() const noexcept {
  if (!registry_) return;
  try {
    registry_->Refresh();
  } catch (const std::exception& e) {
    if (logger_) logger_->Warn("plugin registry refresh failed", {{"error", e.what()}});
  }
}

InstallResult Service::Install(std::istream& reader, const InstallOptions& options) const {
  // An exception from the installer leaves before the refresh, so a failed install does not cause
  // a rescan.
  InstallResult result = Installer(InstallRoot()).Install(reader, options);
  refreshAfterChange();
  return result;
}

// Installs nothing, hence no refresh, unlike the operations around it.
plugins::Manifest Service::Preview(std::istream& reader, std::string_view filename, plugins::Manifest* partial) const {
  return Installer(InstallRoot()).Preview(reader, filename, partial);
}

plugins::Manifest Service::SetEnabled(std::string_view plugin_id, std::string_view version, bool enabled) const {
  // The manifest returned is the installer's, not one looked up in the registry, so it does not
  // depend on the refresh succeeding.
  plugins::Manifest m = Installer(InstallRoot()).SetEnabled(plugin_id, version, enabled);
  refreshAfterChange();
  return m;
}

Json Service::Uninstall(std::string_view plugin_id, std::string_view version) const {
  Json out = Installer(InstallRoot()).Uninstall(plugin_id, version);
  refreshAfterChange();
  return out;
}

std::string Service::InstallPath(std::string_view plugin_id, std::string_view version) const {
  return Installer(InstallRoot()).targetDir(plugin_id, version);
}

void Service::Call(std::string_view plugin_id, std::string_view capability, const std::string& method,
                   const std::optional<Json>& params, const ResultDecoder& result) const {
  Registry& registry = registry_or_throw();
  // Checked before Resolve, so a missing caller is reported as NotFound even when the plugin is
  // absent or disabled too.
  if (!caller_) throw Error::Sentinel(Error::Kind::NotFound);
  // Held by value for the length of the call, so a Refresh running meanwhile does not change the
  // manifest in use.
  plugins::Manifest m = registry.Resolve(plugin_id, capability);
  caller_->Call(m, method, params, result);
}

void Service::Call(std::string_view plugin_id, std::string_view capability, const std::string& method,
                   const std::optional<Json>& params, Json* result) const {
  ResultDecoder decode;
  // With a null `result` the decoder stays empty and is passed on that way. Passing a
  // ResultDecoder also selects the other overload instead of calling this one again.
  if (result != nullptr) decode = [result](const Json& value) { *result = value; };
  Call(plugin_id, capability, method, params, decode);
}

SMSSendResponse Service::SendSMS(std::string_view id, const SMSSendRequest& r) const {
  return TypedCall<SMSSendResponse>(*this, logger_, id, "sms", "sms.send", r);
}
EmailSendResponse Service::SendEmail(std::string_view id, const EmailSendRequest& r) const {
  return TypedCall<EmailSendResponse>(*this, logger_, id, "email", "email.send", r);
}
// The four verification calls share one capability, so the check in Resolve cannot tell them
// apart; only the method name says which step is meant.
VerificationResponse Service::VerifyIdentity(std::string_view id, const VerificationRequest& r) const {
  return TypedCall<VerificationResponse>(*this, logger_, id, "verification", "verification.verify", r);
}
VerificationResponse Service::StartVerificationSession(std::string_view id, const VerificationRequest& r) const {
  return TypedCall<VerificationResponse>(*this, logger_, id, "verification", "verification.start_session", r);
}
VerificationResponse Service::QueryVerificationResult(std::string_view id, const VerificationRequest& r) const {
  return TypedCall<VerificationResponse>(*this, logger_, id, "verification", "verification.query_result", r);
}
VerificationResponse Service::HandleVerificationNotify(std::string_view id, const VerificationRequest& r) const {
  return TypedCall<VerificationResponse>(*this, logger_, id, "verification", "verification.handle_notify", r);
}
// Creating and managing likewise share the "provision" capability and differ by method name, with
// the request's action giving the detail.
ProvisionResponse Service::Provision(std::string_view id, const ProvisionRequest& r) const {
  return TypedCall<ProvisionResponse>(*this, logger_, id, "provision", "provision.create", r);
}
ProvisionResponse Service::ManageProvision(std::string_view id, const ProvisionRequest& r) const {
  return TypedCall<ProvisionResponse>(*this, logger_, id, "provision", "provision.manage", r);
}
PaymentCreateResponse Service::CreatePayment(std::string_view id, const PaymentCreateRequest& r) const {
  return TypedCall<PaymentCreateResponse>(*this, logger_, id, "payment", "payment.create", r);
}
PaymentNotifyResponse Service::HandlePaymentNotify(std::string_view id, const PaymentNotifyRequest& r) const {
  // A call-back finishes a payment the plugin already took, so a disabled plugin still judges it.
  Registry& registry = registry_or_throw();
  if (!caller_) throw Error::Sentinel(Error::Kind::NotFound);
  // Get returns disabled plugins, where Resolve would throw Disabled. Since Get does not look at
  // capabilities, the check that Resolve would have made follows by hand, with the same wording.
  const plugins::Manifest m = registry.Get(id);
  if (!m.HasCapability("payment")) {
    throw Error::Wrap(Error::Kind::CapabilityMissing, std::string(id) + " does not provide payment");
  }
  PaymentNotifyResponse response;
  // Goes straight to the caller, because Service::Call would resolve the plugin and refuse a
  // disabled one. The decoding and the logging of dropped members repeat what TypedCall does.
  caller_->Call(m, "payment.notify", ToJson(r), [&response](const Json& result) { FromJson(result, response); });
  LogDroppedMembers(logger_, id, "payment.notify", response);
  return response;
}

}  // namespace orv::plugins
