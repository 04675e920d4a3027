#include <chrono>
#include <string>
#include <vector>

#include "domain/commerce/admin/branding.h"
#include "domain/commerce/admin/settings_routes.h"
#include "domain/commerce/plugin_admin/plugin_routes.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/notify/writer.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/host_sync.h"
#include "domain/identity/handler.h"
#include "domain/identity/oauth.h"
#include "domain/identity/service.h"
#include "http/api.h"
#include "http/multipart.h"
#include "jobs/task_executor.h"
#include "http/system_routes.h"
#include "middleware/auth.h"
#include "middleware/middleware.h"
#include "plugins/admin_routes.h"
#include "response/response.h"

namespace orv::http {
namespace {

bool IsMultipartForm(const Request& r) {
  auto type = ParseMediaType(r.headers.Get("Content-Type"));
  return type && type->type == "multipart/form-data";
}

Handler NotFoundReply(std::string message) {
  return [message](Request&, Response& res) { response::Error(res, 404, message); };
}

// The identity service as the impersonator of the admin user tree.
class IdentityImpersonator : public commerce::AdminImpersonator {
 public:
  explicit IdentityImpersonator(std::shared_ptr<identity::Service> identity) : identity_(std::move(identity)) {}
  nlohmann::ordered_json ImpersonateUser(std::int64_t operatorID, std::int64_t userID, const std::string& reason,
                                         const std::string& ipAddress, const std::string& userAgent) override {
    try {
      return identity_->ImpersonateUser(operatorID, userID, reason, ipAddress, userAgent).ToJSON();
    } catch (const identity::HTTPError& e) {
      // The identity refusal as the admin tree's own, so it keeps its status and detail.
      throw commerce::HTTPError(e.Status, e.Detail);
    }
  }

 private:
  std::shared_ptr<identity::Service> identity_;
};

}  // namespace

std::shared_ptr<Router> NewRouter(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger, ServerOptions* server) {
  const auto started_at = std::chrono::system_clock::now();
  // The routes built now serve upstream steps again, whatever an earlier server of this process
  // stopped (one process runs one server; tests build several).
  commerce::resetUpstreamStop();

  auto root = Router::New();
  root->Use(middleware::RequestID);
  root->Use(middleware::RealIP);
  root->Use(middleware::Recover(logger));
  root->Use(middleware::AccessLog(logger));
  root->Get("/health", HealthHandler(app));

  // The identity service resolves bearer tokens for every guard.
  auto identity_service = identity::NewService(app->DB, app->Redis, app->Config, logger, app->Plugins);
  auto auth = middleware::NewAuth(identity_service, logger);
  auto identity_handler = identity::NewHandler(identity_service, auth, logger);
  Middleware admin_only = auth->RequireRole({"admin", "super_admin"});
  auto task_executor = jobs::NewTaskExecutor(app, logger, identity_service);

  // One commerce service record for every commerce handler. Stored secrets are keyed by the same
  // signing secret as the tokens.
  commerce::SetStoredSecretKey(app->Config.JWTSecretKey);
  commerce::SetDownstreamTokenKey(app->Config.JWTSecretKey);
  commerce::SetUpstreamCAFile(app->Config.UpstreamCAFile);
  auto commerce_service = std::make_shared<const commerce::Service>(commerce::NewService(app->DB, app->Redis, logger,
                                                                                         app->Plugins)
                                                                        .WithIdentity(identity_service)
                                                                        .WithTaskExecutor(task_executor));
  // What the accounts side tells an owner goes through the shop's in-app notices. Held weakly: the
  // commerce service holds the identity service, and a strong hold back would keep both alive.
  identity_service->SetAccountNotifier(
      [notices = std::weak_ptr<const commerce::Service>(commerce_service)](
          std::int64_t userID, std::string_view title, std::string_view content) {
        if (auto service = notices.lock()) commerce::safeNotify(*service, userID, "system", title, content, "", "warning");
      });

  auto api_not_found = std::make_shared<Handler>(NotFoundReply("Orvane route not implemented"));
  auto v1 = Router::New();
  v1->NotFound(*api_not_found);
  v1->Get("/health", HealthHandler(app));
  v1->Get("/system/bootstrap", BootstrapHandler(app));
  v1->Get("/admin/system-info", admin_only(SystemInfoHandler(app, started_at)));
  v1->Get("/site-branding", commerce::SiteBrandingHandler(commerce_service));
  v1->Get("/site-branding/logo", commerce::BrandLogoHandler(commerce_service));
  v1->Get("/site-branding/assets/{name}", commerce::BrandAssetHandler(commerce_service));

  // The upstream call-back lies outside /api/v1 and applies its own checks.
  root->Post("/api/host/sync", commerce::SyncHostHandler(commerce::NewDownstreamHandler(commerce_service, logger)));

  auto admin_handler = commerce::NewAdminHandler(commerce_service, auth, logger,
                                                 std::make_shared<IdentityImpersonator>(identity_service));

  auto public_handler = commerce::NewHandler(commerce_service, logger);
  v1->Mount("/store", public_handler->Routes());
  v1->Mount("/activities", public_handler->ActivityRoutes());
  v1->Mount("/auth/oauth",
            identity::NewOAuthHandler(identity_service, auth, app->Config.FrontendURL, logger)->Routes());
  auto plugin_handler = plugins::NewHandler(app->Plugins, auth, logger);
  plugin_handler->SetSelectionCheck(commerce::PluginSelectionCheck(commerce_service));
  plugin_handler->SetRemovalCheck(commerce::PluginRemovalCheck(commerce_service));
  plugin_handler->SetReplacementCheck(commerce::PluginReplacementCheck(commerce_service));
  v1->Mount("/admin/plugins", plugin_handler->Routes());
  auto ticket_handler = commerce::NewTicketHandler(commerce_service, auth, logger);
  if (server != nullptr) {
    // Package uploads: the body goes to a temporary file, up to the package limit, and is only
    // read once the caller is known to be an administrator.
    struct UploadRoute {
      std::string method, path;
      BodyPolicy policy;
    };
    std::vector<UploadRoute> uploads = {
        {"POST", "/api/v1/admin/plugins/upload", plugin_handler->UploadBodyPolicy()},
        {"POST", "/api/v1/me/verification/face-api", identity_handler->FaceUploadBodyPolicy()},
        {"POST", "/api/v1/tickets/attachments/images", ticket_handler->UploadBodyPolicy()},
        {"POST", "/api/v1/admin/tickets/attachments/images", ticket_handler->AdminUploadBodyPolicy()},
        {"POST", "/api/v1/admin/settings/branding/logo", commerce::BrandLogoBodyPolicy(*admin_handler)},
        {"POST", "/api/v1/admin/settings/branding/assets", commerce::BrandAssetBodyPolicy(*admin_handler)},
        {"POST", "/api/v1/admin/settings/notification-plugins/preview",
         commerce::NotificationPluginUploadBodyPolicy(*admin_handler)},
        {"POST", "/api/v1/admin/settings/notification-plugins/install",
         commerce::NotificationPluginUploadBodyPolicy(*admin_handler)},
    };
    // The large limits are for the files of a multipart form. Any other body of these routes (the
    // JSON form of the face check, a mislabelled upload) is read as every other body is.
    server->body_limit_for = [uploads = std::move(uploads)](const Request& r) -> BodyPolicy {
      for (const auto& u : uploads) {
        if (r.method == u.method && r.path == u.path) return IsMultipartForm(r) ? u.policy : BodyPolicy{};
      }
      if (identity::Handler::IsVerificationNotifyPath(r.path)) return identity::Handler::NotifyBodyPolicy();
      return {};
    };
    // The health routes never block (the root tree's middlewares neither): answered on the I/O
    // thread without the hand-off to a worker and back.
    server->answers_inline = [](const Request& r) {
      return r.method == "GET" && (r.raw_path == "/health" || r.raw_path == "/api/v1/health");
    };
  }
  v1->Mount("/admin/auth", identity_handler->AdminAuthRoutes());

  // The account tree serves "/" and, ahead of the /admin trees, the two verification routes
  // of the administration.
  auto account = identity_handler->Routes();
  v1->Mount("/", account);
  Handler to_account = [account, api_not_found](Request& req, Response& res) {
    req.fallback_not_found = api_not_found.get();
    account->Serve(req, res);
  };
  v1->Get("/admin/verification-records", to_account);
  v1->Post("/admin/users/{user_id}/verification", to_account);

  v1->Mount("/cart", commerce::NewCartHandler(commerce_service, auth, logger)->Routes());
  v1->Mount("/orders", commerce::NewOrderHandler(commerce_service, auth, logger)->Routes());
  v1->Mount("/instances", commerce::NewInstanceHandler(commerce_service, auth, logger)->Routes());
  // The console bridge: its ticket is its only credential, so no bearer check.
  auto vnc_bridge = commerce::NewVNCBridgeHandler(commerce_service, logger);
  vnc_bridge->frontendURL = app->Config.FrontendURL;
  vnc_bridge->idleTimeout = bootstrap::TuningFromEnv().console_idle_timeout;
  v1->Get("/vnc/{ticket}", [vnc_bridge](Request& req, Response& res) { vnc_bridge->ServeHTTP(req, res); });
  v1->Mount("/tickets", ticket_handler->Routes());
  auto security_group_handler = commerce::NewSecurityGroupHandler(commerce_service, auth, logger);
  v1->Mount("/security-groups", security_group_handler->Routes());
  v1->Mount("/security-group-rules", security_group_handler->RuleRoutes());
  v1->Mount("/security-group-rule-protocols", security_group_handler->ProtocolRoutes());
  auto user_ops_handler = commerce::NewUserOpsHandler(commerce_service, auth, logger);
  v1->Mount("/membership", user_ops_handler->MembershipRoutes());
  v1->Mount("/points", user_ops_handler->PointsRoutes());
  v1->Mount("/promotion", user_ops_handler->PromotionRoutes());
  v1->Mount("/recharge", commerce::NewRechargeHandler(commerce_service, auth, logger)->Routes());
  v1->Mount("/agent", user_ops_handler->AgentRoutes());
  v1->Mount("/notifications", commerce::NewNotificationHandler(commerce_service, auth, logger)->Routes());
  v1->Mount("/admin/product-categories", admin_handler->CategoryRoutes());
  v1->Mount("/admin/product-groups", admin_handler->GroupRoutes());
  v1->Mount("/admin/product-catalog", admin_handler->ProductCatalogRoutes());
  v1->Mount("/admin/products", admin_handler->ProductRoutes());
  v1->Mount("/admin/users", admin_handler->UserRoutes());
  v1->Mount("/admin/cloud-servers", admin_handler->CloudServerRoutes());
  v1->Mount("/admin/instances", admin_handler->InstanceRoutes());
  v1->Mount("/admin/announcements", admin_handler->AnnouncementRoutes());
  v1->Mount("/admin/activities", admin_handler->ActivityRoutes());
  v1->Mount("/admin/membership", admin_handler->MembershipRoutes());
  v1->Mount("/admin/settings", admin_handler->SettingRoutes());
  v1->Mount("/admin/dashboard", admin_handler->DashboardRoutes());
  v1->Mount("/admin/promo-codes", admin_handler->PromoCodeRoutes());
  v1->Mount("/admin/mall", admin_handler->MallRoutes());
  // The staff ticket desk and its image routes.
  v1->Mount("/admin/tickets", ticket_handler->AdminRoutes());
  v1->Mount("/admin/orders", admin_handler->OrderRoutes());
  v1->Mount("/admin/service-orders", admin_handler->ServiceOrderRoutes());
  v1->Mount("/admin/finance", admin_handler->FinanceRoutes());
  v1->Mount("/admin/upstream-actions", admin_handler->UpstreamActionRoutes());
  // The named-task routes and the agent administration.
  v1->Mount("/admin", admin_handler->TaskRoutes());

  root->Mount("/api/v1", v1);
  root->NotFound(NotFoundReply("not found"));
  return root;
}

std::unique_ptr<Server> NewServer(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger) {
  auto tuning = bootstrap::TuningFromEnv();
  ServerOptions opts;
  opts.addr = app->Config.HTTPAddr;
  opts.workers = tuning.http_workers;
  opts.queue_limit = tuning.http_queue_limit;
  opts.body_limit = tuning.http_body_limit;
  // Plugin calls still running when the server stops are ended with it, not left to their own
  // deadline.
  opts.on_stop = [plugins = app->Plugins] {
    if (plugins) plugins->StopCalls();
  };
  // The requests still running are answered before the deadline: no new upstream step goes out,
  // and the exchanges still out are cut in time (what was cut is settled by the upstream_actions
  // task after the restart).
  opts.on_stopping = commerce::stopUpstreamWorkBy;
  auto router = NewRouter(app, logger, &opts);
  return std::make_unique<Server>(opts, router->AsHandler(), logger);
}

}  // namespace orv::http
