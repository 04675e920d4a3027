#include "domain/identity/oauth.h"

#include <openssl/rand.h>

#include <chrono>

#include "db/error.h"
#include "db/exact_match.h"
#include "domain/identity/handler_helpers.h"
#include "domain/identity/validation.h"
#include "http/server.h"
#include "net/http_client.h"
#include "plugins/call_failure.h"
#include "plugins/reply_values.h"
#include "plugins/service.h"
#include "redis/redis.h"
#include "response/response.h"
#include "http/json_body.h"
#include "text/utf8.h"

namespace orv::identity {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kBadPluginID = "无效的 plugin_id";
constexpr const char* kNotEnabled = "OAuth 登录方式未启用";
constexpr const char* kBadState = "OAuth state 无效或已过期";
constexpr const char* kBadRedirect = "无效的 redirect_uri";
constexpr const char* kLastMethod = "无法解绑：账号没有密码且仅剩一种登录方式";
constexpr const char* kLinkedElsewhere = "该第三方账号已绑定其他用户";
constexpr const char* kCannotLogin = "账户当前不可登录";
constexpr const char* kPrivilegedByEmail = "管理员账号请登录后绑定第三方账号";
constexpr std::size_t kUsernameUIDBytes = 16;
constexpr int kUsernameAttempts = 8;
constexpr const char* kLoginPurpose = "login";
constexpr const char* kBindPurpose = "bind";
// Every failed auth plugin call (the plugin's own words go to the log only).
constexpr const char* kAuthPluginFailed = "第三方登录服务暂时不可用，请稍后重试";


// Throws `what: <cause>` with the cause nested, from inside a catch block.
[[noreturn]] void Rethrow(const std::string& what, const std::exception& cause) {
  std::throw_with_nested(std::runtime_error(what + ": " + cause.what()));
}

std::string StateKey(std::string_view state) { return redis::Key("oauth", "state", state); }

// The state record: which plugin, which redirect URI, and what the state may be used for. A bind
// state names the user who asked for it, so a provider account can only ever be linked to the
// account that started the flow.
Json StateRecord(std::string_view pluginID, std::string_view redirectURI, std::optional<std::int64_t> bindUserID) {
  Json record = {{"plugin_id", pluginID}, {"redirect_uri", redirectURI}};
  if (bindUserID) {
    record["purpose"] = kBindPurpose;
    record["user_id"] = *bindUserID;
  } else {
    record["purpose"] = kLoginPurpose;
  }
  return record;
}

bool StateServes(const Json& record, std::string_view pluginID, std::optional<std::int64_t> bindUserID) {
  if (!record.is_object() || record.value("plugin_id", Json()) != pluginID) return false;
  const Json purpose = record.value("purpose", Json());
  if (!bindUserID) return purpose == kLoginPurpose;
  const Json owner = record.value("user_id", Json());
  return purpose == kBindPurpose && owner.is_number_integer() && owner.get<std::int64_t>() == *bindUserID;
}

std::string RandomHex(std::size_t bytes) { return newOAuthState().substr(0, 2 * bytes); }

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A redirect URI lies under the front end when it is the front-end URL itself or continues it
// with a path, query or fragment; "https://shop.example.evil" does not lie under
// "https://shop.example".
bool UnderFrontend(std::string_view uri, const std::string& frontendURL) {
  const std::string base = TrimTrailingSlashes(trimSpace(frontendURL));
  if (base.empty() || uri.substr(0, base.size()) != base) return false;
  if (uri.size() == base.size()) return true;
  const char next = uri[base.size()];
  return next == '/' || next == '?' || next == '#';
}

void RequirePluginID(std::string_view pluginID) {
  if (!validatePluginID(pluginID)) throw HTTPError(400, kBadPluginID);
}

// One auth plugin call. A failure is logged scrubbed of the call's configuration and of the
// values in `tokens` (code, state), and answered with a fixed text: 503 busy when no process slot
// was free, else 503 kAuthPluginFailed.
Json CallAuthPlugin(Service& svc, plugins::Service& host, std::string_view pluginID, const std::string& method,
                    const Json& params, std::initializer_list<std::string_view> tokens) {
  Json result;
  try {
    host.Call(pluginID, "auth", method, params, &result);
  } catch (const std::exception& e) {
    plugins::FailureScrubber scrub(params.value("config", Json()));
    for (std::string_view token : tokens) scrub.Personal(token);
    plugins::LogCallFailure(svc.Logger().get(), "auth plugin call failed", pluginID, method, e, scrub);
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
    throw HTTPError(503, kAuthPluginFailed);
  }
  return result;
}

// The checks shared by the URL and the exchange: id, Redis, plugin host, the setting.
plugins::Service& RequireUsablePlugin(Service& svc, std::string_view pluginID) {
  RequirePluginID(pluginID);
  if (!svc.Redis()) throw ErrRedisDisabled();
  if (!svc.Plugins()) throw HTTPError(503, "插件服务未启用");
  if (!authPluginEnabled(svc, pluginID)) throw HTTPError(400, kNotEnabled);
  return *svc.Plugins();
}

// The plugin's stored configuration, null when it cannot be read.
Json PluginConfig(const plugins::Service& host, std::string_view pluginID) {
  try {
    return host.Config(pluginID);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("auth plugin profile: ") + key + " is not a text");
  return it->get<std::string>();
}

// The provider's account id: a text, or a whole number read as its digits (a provider whose ids are
// numbers, 12345, sends them as JSON numbers, often through an encoder that writes 12345.0).
std::string IdentifierField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  auto id = plugins::IdentifierText(*it);
  if (!id) throw std::runtime_error(std::string("auth plugin profile: ") + key + " is not an identifier");
  return *id;
}

struct Connection {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
};

template <class Q>
std::optional<Connection> FindConnection(Q& q, std::string_view pluginID, std::string_view providerUID) {
  // The provider's id is matched by bytes: "AbC" and "abc" are two accounts at most providers.
  static const std::string sql = "SELECT id, user_id FROM user_oauth_connections WHERE " +
                                 db::sameBytes("plugin_id") + " AND " + db::sameBytes("provider_uid") +
                                 " ORDER BY id LIMIT 1";
  auto row = q.QueryRow(sql, {pluginID, pluginID, providerUID, providerUID});
  if (!row) return std::nullopt;
  return Connection{row->template Get<std::int64_t>(0), row->template Get<std::int64_t>(1)};
}

template <class Q>
void InsertConnection(Q& q, std::int64_t userID, std::string_view pluginID, std::string_view providerUID) {
  const Time now = NowMillis();
  q.Exec(
      "INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {userID, pluginID, providerUID, now, now});
}

// Every new link between a provider account and a local user leaves one line; no token, code or
// profile value goes into it.
void LogLink(Service& svc, std::int64_t userID, std::string_view pluginID, std::string_view via) {
  if (svc.Logger()) svc.Logger()->Info("oauth account linked", {{"user_id", userID}, {"plugin", pluginID}, {"via", via}});
}

}  // namespace

// ---- profile and state ----

OAuthProfile OAuthProfile::FromJSON(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("auth plugin profile is not an object");
  OAuthProfile p;
  p.ProviderUserID = IdentifierField(j, "provider_user_id");
  p.Username = TextField(j, "username");
  p.Email = TextField(j, "email");
  p.Nickname = TextField(j, "nickname");
  p.AvatarURL = TextField(j, "avatar_url");
  if (auto it = j.find("email_verified"); it != j.end() && it->is_boolean()) p.EmailVerified = it->get<bool>();
  if (auto it = j.find("raw"); it != j.end()) p.Raw = *it;
  return p;
}

std::string newOAuthState() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// ---- enabled plugins ----

bool authPluginEnabled(Service& svc, std::string_view pluginID) {
  svc.requireDB();
  auto row = svc.DB().QueryRow("SELECT `value` FROM system_settings WHERE `key` = ? LIMIT 1",
                               {kEnabledAuthPluginsSetting});
  if (!row) return false;
  const std::string raw = row->Get<std::optional<std::string>>(0).value_or("");
  std::string list;
  Json decoded = http::ParseJSONOrDiscarded<Json>(raw);
  if (!decoded.is_discarded() && decoded.is_string()) {
    list = decoded.get<std::string>();
  } else {
    list = trimSpace(raw);
    while (!list.empty() && list.front() == '"') list.erase(list.begin());
    while (!list.empty() && list.back() == '"') list.pop_back();
  }
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (trimSpace(std::string_view(list).substr(start, comma - start)) == pluginID) return true;
    start = comma + 1;
  }
  return false;
}

Json ListAuthProviders(Service& svc) {
  Json out = Json::array();
  if (!svc.Plugins()) return out;
  std::vector<plugins::Manifest> manifests;
  try {
    manifests = svc.Plugins()->List("auth");
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& m : manifests) {
    if (authPluginEnabled(svc, m.ID)) out.push_back(Json{{"id", m.ID}, {"name", m.Name}});
  }
  return out;
}

// ---- the browser flow ----

Json GetOAuthURL(Service& svc, std::string_view pluginID, std::string_view redirectURI,
                 std::optional<std::int64_t> bindUserID) {
  plugins::Service& host = RequireUsablePlugin(svc, pluginID);
  // The provider sends the code wherever this points; only our own front end may receive it.
  if (!redirectURI.empty() && !UnderFrontend(redirectURI, svc.Config().FrontendURL)) {
    throw HTTPError(400, kBadRedirect);
  }
  std::string state;
  try {
    state = newOAuthState();
  } catch (const std::exception& e) {
    Rethrow("generate oauth state", e);
  }
  Json params = {{"mode", "get_url"},
                 {"state", state},
                 {"redirect_uri", redirectURI},
                 {"config", PluginConfig(host, pluginID)}};
  Json result = CallAuthPlugin(svc, host, pluginID, "auth.get_oauth_url", params, {state});

  try {
    svc.Redis().Set(StateKey(state), StateRecord(pluginID, redirectURI, bindUserID).dump(), kOAuthStateTTL);
  } catch (const std::exception& e) {
    Rethrow("store oauth state", e);
  }
  // Whatever the plugin answered, the client gets an object carrying the state.
  if (!result.is_object()) result = Json::object();
  result["state"] = state;
  return result;
}

OAuthProfile ExchangeOAuthCode(Service& svc, std::string_view pluginID, std::string_view code,
                               std::string_view state, std::string_view /*redirectURI*/,
                               std::optional<std::int64_t> bindUserID) {
  plugins::Service& host = RequireUsablePlugin(svc, pluginID);
  std::optional<std::string> stored;
  try {
    stored = svc.Redis().GetDel(StateKey(state));
  } catch (const std::exception&) {
    throw HTTPError(400, kBadState);
  }
  if (!stored) throw HTTPError(400, kBadState);
  Json record = http::ParseJSONOrDiscarded<Json>(*stored);
  if (!StateServes(record, pluginID, bindUserID)) throw HTTPError(400, kBadState);
  // The redirect URI must be the one the authorisation was issued for.
  const std::string redirectURI = record.value("redirect_uri", std::string());

  Json params = {{"mode", "exchange_code"},
                 {"code", code},
                 {"state", state},
                 {"redirect_uri", redirectURI},
                 {"config", PluginConfig(host, pluginID)}};
  Json result = CallAuthPlugin(svc, host, pluginID, "auth.exchange_code", params, {code, state});
  // An answer that is no usable profile is a failed call like any other.
  OAuthProfile profile;
  try {
    profile = OAuthProfile::FromJSON(result);
    if (trimSpace(profile.ProviderUserID).empty()) {
      throw std::runtime_error("auth plugin returned empty provider_user_id");
    }
  } catch (const std::exception& e) {
    if (svc.Logger()) {
      svc.Logger()->Warn("auth plugin answer unusable",
                         {{"plugin", pluginID}, {"method", "auth.exchange_code"}, {"error", e}});
    }
    throw HTTPError(503, kAuthPluginFailed);
  }
  return profile;
}

// ---- users and links ----

User FindOrCreateOAuthUser(Service& svc, std::string_view pluginID, const OAuthProfile& profile) {
  svc.requireDB();
  std::optional<Connection> link;
  try {
    link = FindConnection(svc.DB(), pluginID, profile.ProviderUserID);
  } catch (const std::exception& e) {
    Rethrow("lookup oauth connection", e);
  }
  if (link) {
    try {
      return svc.findUserByID(link->UserID);
    } catch (const std::exception& e) {
      Rethrow("load oauth user", e);
    }
  }

  // Only an address the provider vouches for may sign in to the account that holds it;
  // otherwise anyone could claim that address at a provider and take the account over. Even a
  // vouched-for address never opens an administrator's account: a provider's word is not enough
  // for that, so administrators link their providers while signed in.
  // An address without one canonical spelling (a non-ASCII domain, an invisible character) links
  // nothing and is not stored.
  const std::string email = canonicalEmail(profile.Email).value_or(std::string());
  if (!email.empty() && profile.EmailVerified) {
    std::optional<User> owner;
    try {
      owner = svc.findUserByEmail(email);
    } catch (const std::exception&) {
    }
    if (owner) {
      if (owner->Role != "user") throw HTTPError(403, kPrivilegedByEmail);
      try {
        InsertConnection(svc.DB(), owner->ID, pluginID, profile.ProviderUserID);
      } catch (const std::exception& e) {
        Rethrow("create oauth connection", e);
      }
      LogLink(svc, owner->ID, pluginID, "email");
      return *owner;
    }
  }

  // Only an unknown provider account is left, and it would become a new account: with
  // registration closed it is refused like every other road to one.
  if (!svc.registrationEnabled()) throw ErrRegistrationClosed();

  // A new account and its link, together or not at all. An unverified address is not stored:
  // it would block the address's owner from registering with it.
  std::optional<std::string> storedEmail;
  if (!email.empty() && profile.EmailVerified) storedEmail = email;
  // An address the unique key takes for one already held (another spelling of it: accents,
  // full-width letters) is not stored either: the new account goes without it.
  if (storedEmail) {
    try {
      if (svc.DB().QueryRow("SELECT 1 FROM users WHERE email = ? LIMIT 1", {*storedEmail})) storedEmail.reset();
    } catch (const std::exception& e) {
      Rethrow("lookup oauth email", e);
    }
  }
  // The name is made from the provider id; when another account already holds it (two ids
  // sharing a prefix, or a user who registered that name), a random suffix keeps it apart.
  const std::string base =
      std::string(pluginID) + "_" + std::string(text::utf8BytePrefix(profile.ProviderUserID, kUsernameUIDBytes));
  std::int64_t userID = 0;
  {
    db::Tx tx = svc.DB().Begin();
    const Time now = NowMillis();
    for (int attempt = 0; userID == 0; ++attempt) {
      const std::string username = attempt == 0 ? base : base + "_" + RandomHex(4);
      try {
        if (tx.QueryRow("SELECT 1 FROM users WHERE username = ? LIMIT 1", {username})) {
          if (attempt + 1 < kUsernameAttempts) continue;
          throw std::runtime_error("no free user name for " + base);
        }
        userID = tx.Exec(
                       "INSERT INTO users (username, email, role, status, created_at, updated_at) "
                       "VALUES (?, ?, 'user', 'active', ?, ?)",
                       {username, storedEmail, now, now})
                     .last_insert_id;
      } catch (const db::Error& e) {
        // A concurrent sign-in took the name between the look-up and the insert: another name.
        if (e.IsDuplicateKey() && attempt + 1 < kUsernameAttempts) continue;
        Rethrow("create oauth user", e);
      } catch (const std::exception& e) {
        Rethrow("create oauth user", e);
      }
    }
    try {
      InsertConnection(tx, userID, pluginID, profile.ProviderUserID);
    } catch (const std::exception& e) {
      Rethrow("create oauth connection", e);
    }
    tx.Commit();
  }
  LogLink(svc, userID, pluginID, "new_account");
  return svc.findUserByID(userID);
}

Json IssueOAuthTokenPair(Service& svc, const User& user) {
  if (user.Status != "active") throw HTTPError(403, kCannotLogin);
  if (!svc.Redis()) throw ErrRedisDisabled();
  const std::string sub = std::to_string(user.ID);
  auth::IssuedToken access = svc.Tokens().Create(sub, user.Role, "access");
  auth::IssuedToken refresh = svc.Tokens().Create(sub, user.Role, "refresh");
  svc.addRefresh(user.ID, refresh.JTI);
  return Json{{"access_token", access.Token}, {"refresh_token", refresh.Token}, {"token_type", "Bearer"}};
}

void BindOAuth(Service& svc, std::int64_t userID, std::string_view pluginID, const OAuthProfile& profile) {
  RequirePluginID(pluginID);
  svc.requireDB();
  auto link = FindConnection(svc.DB(), pluginID, profile.ProviderUserID);
  if (link) {
    if (link->UserID != userID) throw HTTPError(409, kLinkedElsewhere);
    return;
  }
  try {
    InsertConnection(svc.DB(), userID, pluginID, profile.ProviderUserID);
  } catch (const db::Error& e) {
    // Another request linked the same provider account meanwhile.
    if (e.code() == db::Error::kDuplicateKey) {
      link = FindConnection(svc.DB(), pluginID, profile.ProviderUserID);
      if (link && link->UserID == userID) return;
      throw HTTPError(409, kLinkedElsewhere);
    }
    throw;
  }
  LogLink(svc, userID, pluginID, "bind");
}

void UnbindOAuth(Service& svc, std::int64_t userID, std::string_view pluginID) {
  RequirePluginID(pluginID);
  svc.requireDB();
  User user = svc.findUserByID(userID);
  if (!user.HashedPassword) {
    std::int64_t links = 0;
    try {
      auto row = svc.DB().QueryRow("SELECT COUNT(*) FROM user_oauth_connections WHERE user_id = ?", {userID});
      if (row) links = row->Get<std::int64_t>(0);
    } catch (const std::exception&) {
    }
    if (links < 2) throw HTTPError(400, kLastMethod);
  }
  svc.DB().Exec("DELETE FROM user_oauth_connections WHERE user_id = ? AND plugin_id = ?", {userID, pluginID});
}

Json ListOAuthConnections(Service& svc, std::int64_t userID) {
  svc.requireDB();
  Json out = Json::array();
  for (const auto& row :
       svc.DB().Query("SELECT plugin_id, created_at FROM user_oauth_connections WHERE user_id = ? ORDER BY id",
                      {userID})) {
    out.push_back(Json{{"plugin_id", row.Get<std::string>(0)}, {"created_at", FormatTime(row.Get<Time>(1))}});
  }
  return out;
}

void writeOAuthError(http::Response& res, const std::exception& err) {
  if (const auto* h = dynamic_cast<const HTTPError*>(&err)) {
    response::Detail(res, h->Status, h->Detail);
    return;
  }
  if (db::IsCommitUnknown(err)) {
    response::OutcomeUnknown(res);
    return;
  }
  if (db::IsUnreachable(err) || redis::IsUnreachable(err)) {
    response::Unavailable(res);
    return;
  }
  response::Error(res, 500, "内部错误");
}

// ---- routes ----

std::shared_ptr<OAuthHandler> NewOAuthHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                              std::string frontendURL, log::LoggerPtr logger) {
  return std::make_shared<OAuthHandler>(std::move(service), std::move(auth), std::move(frontendURL),
                                        std::move(logger));
}

http::Handler OAuthHandler::route(void (OAuthHandler::*op)(http::Request&, http::Response&)) {
  return [self = shared_from_this(), op](http::Request& req, http::Response& res) { ((*self).*op)(req, res); };
}

std::shared_ptr<http::Router> OAuthHandler::Routes() {
  auto tree = http::Router::New();
  tree->Get("/providers", route(&OAuthHandler::providers));
  tree->Get("/{plugin_id}/url", route(&OAuthHandler::getURL));
  tree->Get("/{plugin_id}/callback", route(&OAuthHandler::callback));
  tree->Post("/{plugin_id}/bind", auth_->RequireUser(route(&OAuthHandler::bind)));
  tree->Delete("/{plugin_id}/unbind", auth_->RequireUser(route(&OAuthHandler::unbind)));
  return tree;
}

std::string OAuthHandler::frontend() const { return TrimTrailingSlashes(frontendURL_); }

void OAuthHandler::providers(http::Request&, http::Response& res) {
  Json data;
  try {
    data = ListAuthProviders(*service_);
  } catch (const std::exception& e) {
    if (logger_) logger_->Warn("list oauth providers failed", {{"error", e.what()}});
    data = nullptr;
  }
  writeResult(res, data);
}

std::optional<std::int64_t> OAuthHandler::signedInCaller(const http::Request& req) const {
  auto token = middleware::bearerToken(req.headers.Get("Authorization"));
  if (!token) return std::nullopt;
  try {
    return service_->Authenticate(*token).ID;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void OAuthHandler::getURL(http::Request& req, http::Response& res) {
  try {
    // A signed-in caller asks to link an account; anyone else to sign in.
    writeResult(res, GetOAuthURL(*service_, req.PathParam("plugin_id"), req.Query("redirect_uri"),
                                 signedInCaller(req)));
  } catch (const std::exception& e) {
    writeOAuthError(res, e);
  }
}

void OAuthHandler::callback(http::Request& req, http::Response& res) {
  const std::string pluginID = req.PathParam("plugin_id");
  const std::string base = frontend();
  auto redirect = [&res](const std::string& location) {
    res.headers.Set("Location", location);
    res.WriteHeader(302);
  };
  const std::string failure = base + "/login?oauth_error=1";

  OAuthProfile profile;
  try {
    profile = ExchangeOAuthCode(*service_, pluginID, req.Query("code"), req.Query("state"), req.Query("redirect_uri"));
  } catch (const std::exception& e) {
    if (logger_) logger_->Warn("oauth exchange failed", {{"plugin", pluginID}, {"error", e.what()}});
    return redirect(failure);
  }
  User user;
  try {
    user = FindOrCreateOAuthUser(*service_, pluginID, profile);
  } catch (const HTTPError& e) {
    // Closed registration is no fault: the login page is told why, as the other registration
    // roads tell their callers.
    if (e.Status == 403 && e.Detail == kRegistrationClosed) {
      if (logger_) logger_->Info("oauth sign-up refused", {{"plugin", pluginID}, {"reason", "registration closed"}});
      return redirect(failure + "&detail=" + net::QueryEscape(kRegistrationClosed));
    }
    if (logger_) logger_->Error("oauth find/create user failed", {{"plugin", pluginID}, {"error", e.what()}});
    return redirect(failure);
  } catch (const std::exception& e) {
    if (logger_) logger_->Error("oauth find/create user failed", {{"plugin", pluginID}, {"error", e.what()}});
    return redirect(failure);
  }
  Json tokens;
  try {
    tokens = IssueOAuthTokenPair(*service_, user);
  } catch (const std::exception& e) {
    if (logger_) logger_->Error("oauth issue token failed", {{"error", e.what()}});
    return redirect(failure);
  }
  redirect(base + "/oauth/callback#access_token=" + tokens["access_token"].get<std::string>() +
           "&refresh_token=" + tokens["refresh_token"].get<std::string>());
}

void OAuthHandler::bind(http::Request& req, http::Response& res) {
  const middleware::Principal* caller = middleware::PrincipalFromContext(req);
  if (!caller) {
    response::Detail(res, 401, "Could not validate credentials");
    return;
  }
  try {
    const std::string pluginID = req.PathParam("plugin_id");
    OAuthProfile profile = ExchangeOAuthCode(*service_, pluginID, req.Query("code"), req.Query("state"),
                                             req.Query("redirect_uri"), caller->ID);
    BindOAuth(*service_, caller->ID, pluginID, profile);
    writeResult(res, Json{{"ok", true}});
  } catch (const std::exception& e) {
    writeOAuthError(res, e);
  }
}

void OAuthHandler::unbind(http::Request& req, http::Response& res) {
  const middleware::Principal* caller = middleware::PrincipalFromContext(req);
  if (!caller) {
    response::Detail(res, 401, "Could not validate credentials");
    return;
  }
  try {
    UnbindOAuth(*service_, caller->ID, req.PathParam("plugin_id"));
    writeResult(res, Json{{"ok", true}});
  } catch (const std::exception& e) {
    writeOAuthError(res, e);
  }
}

}  // namespace orv::identity
