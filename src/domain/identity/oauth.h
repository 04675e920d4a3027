#pragma once
// Sign-in and account linking through auth plugins. The system never talks to a provider
// itself: the plugin ("auth.get_oauth_url", "auth.exchange_code") builds the authorisation URL
// and turns the provider's code into a profile. Here live the one-time state in Redis, the
// choice of the local user a provider account belongs to, the links in user_oauth_connections,
// and the routes under /api/v1/auth/oauth.
//
// Refusals are HTTPError; plugin, database and Redis failures propagate as they came.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/identity/models.h"
#include "domain/identity/service.h"
#include "http/message.h"
#include "http/router.h"
#include "log/logger.h"
#include "middleware/auth.h"

namespace orv::identity {

inline constexpr std::string_view kEnabledAuthPluginsSetting = "auth.enabled_plugins";
inline constexpr auto kOAuthStateTTL = std::chrono::seconds(300);

// The result of "auth.exchange_code".
struct OAuthProfile {
  std::string ProviderUserID;  // "provider_user_id"
  std::string Username;        // "username"
  std::string Email;           // "email"
  bool EmailVerified = false;  // "email_verified": the provider vouches for the address
  std::string Nickname;        // "nickname"
  std::string AvatarURL;       // "avatar_url"
  Json Raw;                    // "raw"

  // Lenient: absent or null keys stay empty; a key of the wrong type throws std::runtime_error.
  static OAuthProfile FromJSON(const Json& j);
};

// 48 lower-case hexadecimal characters from 24 cryptographically random bytes.
std::string newOAuthState();

// True when `pluginID` is named in the setting auth.enabled_plugins (a JSON text of ids
// separated by commas). HTTPError 503 without database.
bool authPluginEnabled(Service& svc, std::string_view pluginID);

// Enabled plugins with the capability "auth" that the setting names: [{"id", "name"}, ...].
Json ListAuthProviders(Service& svc);

// The plugin's URL object with "state" set; the state is kept 300 s with the redirect URI.
// A non-empty redirect URI must lie under the configured front-end URL. With `bindUserID` the
// state serves only that user's bind; without, only a sign-in callback.
Json GetOAuthURL(Service& svc, std::string_view pluginID, std::string_view redirectURI,
                 std::optional<std::int64_t> bindUserID = std::nullopt);

// Uses up the state (whatever happens next) and exchanges the code with the redirect URI that
// was stored with the state. `redirectURI` of the request is not trusted. A sign-in
// (`bindUserID` empty) takes only a sign-in state, a bind only a bind state of that same user;
// anything else is HTTPError 400 "OAuth state 无效或已过期".
OAuthProfile ExchangeOAuthCode(Service& svc, std::string_view pluginID, std::string_view code,
                               std::string_view state, std::string_view redirectURI,
                               std::optional<std::int64_t> bindUserID = std::nullopt);

// The linked user, else the account holding the profile's e-mail when the provider says it is
// verified and the account's role is "user" (linked now; an administrator's account is refused
// with HTTPError 403 and nothing is linked), else a new account (linked now) named
// "<plugin>_<first 16 bytes of the provider id, whole characters>", with a random suffix when
// that name is taken. Each new link is logged ("oauth account linked").
// With `platform.registration_enabled` off, a provider account that would become a new account
// is refused (HTTPError 403 "当前暂停新用户注册") and nothing is written; linked accounts and
// accounts found by their vouched-for address still sign in.
User FindOrCreateOAuthUser(Service& svc, std::string_view pluginID, const OAuthProfile& profile);

// {"access_token", "refresh_token", "token_type": "Bearer"}; the refresh token is registered.
// Accounts that are not active get none (HTTPError 403).
Json IssueOAuthTokenPair(Service& svc, const User& user);

// Links the provider account to the user. Already linked to this user: nothing to do; linked to
// another user: HTTPError 409.
void BindOAuth(Service& svc, std::int64_t userID, std::string_view pluginID, const OAuthProfile& profile);

// Removes the user's links of that plugin. The last sign-in method of an account without a
// password is kept (HTTPError 400).
void UnbindOAuth(Service& svc, std::int64_t userID, std::string_view pluginID);

// [{"plugin_id", "created_at"}, ...] of the user.
Json ListOAuthConnections(Service& svc, std::int64_t userID);

// An HTTPError (not one nested in another error) as its status and {"detail"}; anything else as
// the envelope 500 "内部错误".
void writeOAuthError(http::Response& res, const std::exception& err);

class OAuthHandler : public std::enable_shared_from_this<OAuthHandler> {
 public:
  OAuthHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth, std::string frontendURL,
               log::LoggerPtr logger)
      : service_(std::move(service)),
        auth_(std::move(auth)),
        frontendURL_(std::move(frontendURL)),
        logger_(std::move(logger)) {}

  // GET /providers, GET /{plugin_id}/url, GET /{plugin_id}/callback (no guard; every failure
  // redirects to "<front end>/login?oauth_error=1", a sign-up refused while registration is
  // closed with "&detail=" and that refusal's text, percent-encoded);
  // POST /{plugin_id}/bind, DELETE /{plugin_id}/unbind (RequireUser).
  std::shared_ptr<http::Router> Routes();

  void providers(http::Request& req, http::Response& res);
  void getURL(http::Request& req, http::Response& res);
  void callback(http::Request& req, http::Response& res);
  void bind(http::Request& req, http::Response& res);
  void unbind(http::Request& req, http::Response& res);

 private:
  http::Handler route(void (OAuthHandler::*op)(http::Request&, http::Response&));
  // The front-end URL without trailing "/".
  std::string frontend() const;
  // The user a valid bearer token names; nothing without one or when it is refused.
  std::optional<std::int64_t> signedInCaller(const http::Request& req) const;

  std::shared_ptr<Service> service_;
  std::shared_ptr<middleware::Auth> auth_;
  std::string frontendURL_;
  log::LoggerPtr logger_;
};

std::shared_ptr<OAuthHandler> NewOAuthHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                              std::string frontendURL, log::LoggerPtr logger);

}  // namespace orv::identity
