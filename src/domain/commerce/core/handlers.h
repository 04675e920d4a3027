#pragma once
// The HTTP handler records built around the shared commerce Service. Each holds a reference to
// the one Service (never a copy) and the process logger; the route builders come with their
// areas. Handlers answer with writeResult/writeError:
//
//   void OrderHandler::get(http::Request& req, http::Response& res) const {
//     try {
//       writeResult(res, loadOrder(*service, ...));
//     } catch (...) {
//       writeError(res, std::current_exception());
//     }
//   }
//
// writeError answers an HTTPError (or an error wrapping one) with its status and {"detail"},
// except a 502 (an upstream's reply), which is logged at warn level with the record's message and
// answered 502 {"detail": kCustomerUpstreamFailure} (customer_view.h); a deadlock victim (rolled
// back, nothing done) or a lock wait that ran out is logged at warn level and answered 503
// {"detail": "服务繁忙，请稍后重试"}; the database or Redis unreachable or not answering in time is
// logged at warn level and answered 503 {"detail": "服务暂时不可用，请稍后重试"};
// anything else is logged at error level with the record's message and answered 500
// {"detail": "服务异常，请稍后重试"}. The
// admin record keeps its own mapping, which shows upstream texts to administrators.

#include <exception>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/service.h"
#include "http/message.h"
#include "http/server.h"
#include "log/logger.h"
#include "middleware/auth.h"

namespace orv::http {
class Router;
}

namespace orv::commerce {

using ServicePtr = std::shared_ptr<const Service>;
using AuthPtr = std::shared_ptr<middleware::Auth>;

// 200 {"code":200,"message":"success","data":data}.
void WriteResult(http::Response& res, const Json& data);
// The reply for an error on a customer or public route, logging `message` with the error first
// when it is not an HTTPError or is a 502 (see above).
void WriteError(http::Response& res, const std::exception_ptr& err, const log::LoggerPtr& logger,
                std::string_view message);

// writeResult/writeError of a handler record `Self` (which has a `logger`), logging its 500s as
// `Message`. A record may declare its own writeError (the admin mapping); writeResult uses it.
template <class Self, const char* Message>
struct ResultWriter {
  void writeResult(http::Response& res, const Json& data) const { WriteResult(res, data); }
  // An error goes to writeError, else the success envelope.
  void writeResult(http::Response& res, const Json& data, const std::exception_ptr& err) const {
    if (err) self().writeError(res, err);
    else WriteResult(res, data);
  }
  void writeError(http::Response& res, const std::exception_ptr& err) const {
    WriteError(res, err, self().logger, Message);
  }
  // Runs `op` and answers its result, or its error through writeError.
  template <class Op>
  void answer(http::Response& res, Op&& op) const {
    try {
      WriteResult(res, op());
    } catch (...) {
      self().writeError(res, std::current_exception());
    }
  }
  // A route handler that calls `fn` with a copy of this record.
  using RouteFn = void (*)(const Self&, http::Request&, http::Response&);
  http::Handler route(RouteFn fn) const {
    return [record = self(), fn](http::Request& req, http::Response& res) { fn(record, req, res); };
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

namespace messages {
inline constexpr char kHandler[] = "commerce handler error";
inline constexpr char kCart[] = "cart handler error";
inline constexpr char kOrder[] = "order handler error";
inline constexpr char kInstance[] = "instance handler error";
inline constexpr char kSecurityGroup[] = "security group handler error";
inline constexpr char kUserOps[] = "user ops handler error";
inline constexpr char kNotification[] = "notification handler error";
inline constexpr char kRecharge[] = "recharge handler error";
inline constexpr char kTicket[] = "ticket handler error";
inline constexpr char kAdmin[] = "admin commerce handler error";
}  // namespace messages

// Public storefront and public activities.
struct Handler : ResultWriter<Handler, messages::kHandler> {
  ServicePtr service;
  log::LoggerPtr logger;

  // The storefront tree mounted at /api/v1/store (catalog/storefront.cpp).
  std::shared_ptr<http::Router> Routes() const;
  // The public activity pages at /api/v1/activities (activities/activity_routes.cpp).
  std::shared_ptr<http::Router> ActivityRoutes() const;
};

// Every admin route builder of the commerce areas. `impersonator` may be absent; the admin
// impersonation route then answers 503 "impersonation is not configured".
struct AdminHandler : ResultWriter<AdminHandler, messages::kAdmin> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;
  std::shared_ptr<AdminImpersonator> impersonator;

  // The admin mapping of errors (admin_frame/frame.cpp): plugin-host errors 404/400, upstream and
  // network failures 502, besides the HTTPError/500 rule of every record.
  void writeError(http::Response& res, const std::exception_ptr& err) const;

  // Admin catalogue trees (admin/catalog_routes.cpp), each behind RequireRole(admin, super_admin):
  // /admin/product-categories, /admin/product-groups, /admin/product-catalog, /admin/products.
  std::shared_ptr<http::Router> CategoryRoutes() const;
  std::shared_ptr<http::Router> GroupRoutes() const;
  std::shared_ptr<http::Router> ProductCatalogRoutes() const;
  std::shared_ptr<http::Router> ProductRoutes() const;
  // /admin/cloud-servers (provision/cloud_servers.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> CloudServerRoutes() const;
  // /admin/instances (instances/admin_instance_routes.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> InstanceRoutes() const;
  // /admin/upstream-actions (upstream/action_routes.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> UpstreamActionRoutes() const;
  // /admin/announcements (notify/announcement_admin.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> AnnouncementRoutes() const;
  // /admin/activities (activities/activity_routes.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> ActivityRoutes() const;
  // /admin (admin/tasks.cpp): the named-task routes and the agent administration
  // (membership/agent_routes.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> TaskRoutes() const;
  // /admin/membership (membership/level_admin_routes.cpp): member levels, spend event kinds and the
  // spend recalculation, behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> MembershipRoutes() const;
  // /admin/settings (admin/settings_routes.cpp): the settings editor, business rules, brand uploads
  // and front-end configuration, behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> SettingRoutes() const;
  // /admin/dashboard (admin/settings_routes.cpp), behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> DashboardRoutes() const;
  // /admin/mall and /admin/promo-codes (membership/mall_admin_routes.cpp), behind
  // RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> MallRoutes() const;
  std::shared_ptr<http::Router> PromoCodeRoutes() const;
  // /admin/orders and /admin/service-orders (orders/admin_order_routes.cpp), behind
  // RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> OrderRoutes() const;
  std::shared_ptr<http::Router> ServiceOrderRoutes() const;
  // /admin/users (admin/user_routes.cpp): the user list, detail, profile update, ban, password
  // reset and impersonation, behind RequireRole(admin, super_admin); impersonation also behind
  // RequireRole(super_admin).
  std::shared_ptr<http::Router> UserRoutes() const;
  // /admin/finance (admin/finance.cpp): recharge orders, their figures and the balance logs,
  // behind RequireRole(admin, super_admin).
  std::shared_ptr<http::Router> FinanceRoutes() const;
};

struct CartHandler : ResultWriter<CartHandler, messages::kCart> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /cart (orders/cart_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> Routes() const;
};

struct OrderHandler : ResultWriter<OrderHandler, messages::kOrder> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /orders (orders/order_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> Routes() const;
};

struct InstanceHandler : ResultWriter<InstanceHandler, messages::kInstance> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /instances (instances/instance_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> Routes() const;
};

struct SecurityGroupHandler : ResultWriter<SecurityGroupHandler, messages::kSecurityGroup> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /security-groups, /security-group-rules and /security-group-rule-protocols
  // (instances/security_group_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> Routes() const;
  std::shared_ptr<http::Router> RuleRoutes() const;
  std::shared_ptr<http::Router> ProtocolRoutes() const;
};

struct UserOpsHandler : ResultWriter<UserOpsHandler, messages::kUserOps> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /membership (membership/user_ops_routes.cpp): /levels public, the rest behind RequireUser.
  std::shared_ptr<http::Router> MembershipRoutes() const;
  // /points (membership/user_ops_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> PointsRoutes() const;
  // /promotion (membership/promotion_routes.cpp): /aff-info and /aff-click public, the rest
  // behind RequireUser.
  std::shared_ptr<http::Router> PromotionRoutes() const;
  // /agent (membership/agent_routes.cpp): /aff-info, /aff-click and /tiers public, the rest
  // behind RequireUser.
  std::shared_ptr<http::Router> AgentRoutes() const;
};

struct NotificationHandler : ResultWriter<NotificationHandler, messages::kNotification> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /notifications (notify/centre_routes.cpp), every route behind RequireUser.
  std::shared_ptr<http::Router> Routes() const;
};

struct RechargeHandler : ResultWriter<RechargeHandler, messages::kRecharge> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // /recharge (wallet/recharge_routes.cpp): the payment call-backs public, the rest behind
  // RequireUser.
  std::shared_ptr<http::Router> Routes() const;
};

struct TicketHandler : ResultWriter<TicketHandler, messages::kTicket> {
  ServicePtr service;
  AuthPtr auth;
  log::LoggerPtr logger;

  // Where ticket images are stored (relative to the working directory unless absolute).
  std::string attachmentRoot = "data/ticket-attachments";

  // /tickets (tickets/ticket_routes.cpp), every route behind RequireUser; images uploaded as
  // "user", served under the customer's access rule.
  std::shared_ptr<http::Router> Routes() const;
  // /admin/tickets, behind RequireRole(admin, super_admin): the image routes (images uploaded as
  // "admin", every image served) and the staff desk (tickets/ticket_admin_routes.cpp).
  std::shared_ptr<http::Router> AdminRoutes() const;
  // POST .../attachments/images: a file-backed body of at most 5 MiB + 64 KiB, read only once
  // the caller passed the tree's check.
  http::BodyPolicy UploadBodyPolicy() const;
  http::BodyPolicy AdminUploadBodyPolicy() const;
};

// The console WebSocket; writes its own replies.
struct VNCBridgeHandler {
  ServicePtr service;
  log::LoggerPtr logger;
  // The configured front end (Config.FrontendURL): its origin may open the console, besides the
  // API's own host and the origin of the `platform.frontend_url` setting.
  std::string frontendURL;
  // A bridge with no message either way for this long is closed on both sides.
  std::chrono::nanoseconds idleTimeout = std::chrono::minutes(10);

  // GET /api/v1/vnc/{ticket} (instances/vnc_bridge.cpp), outside any bearer check: consumes the
  // ticket, then takes the connection over and bridges it to the upstream console.
  void ServeHTTP(http::Request& req, http::Response& res) const;
};

// The upstream host-sync call-back; writes its own replies.
struct DownstreamHandler {
  ServicePtr service;
  log::LoggerPtr logger;
};

std::shared_ptr<Handler> NewHandler(ServicePtr service, log::LoggerPtr logger);
std::shared_ptr<AdminHandler> NewAdminHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger,
                                              std::shared_ptr<AdminImpersonator> impersonator = nullptr);
std::shared_ptr<CartHandler> NewCartHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<OrderHandler> NewOrderHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<InstanceHandler> NewInstanceHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<SecurityGroupHandler> NewSecurityGroupHandler(ServicePtr service, AuthPtr auth,
                                                              log::LoggerPtr logger);
std::shared_ptr<UserOpsHandler> NewUserOpsHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<NotificationHandler> NewNotificationHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<RechargeHandler> NewRechargeHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<TicketHandler> NewTicketHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger);
std::shared_ptr<VNCBridgeHandler> NewVNCBridgeHandler(ServicePtr service, log::LoggerPtr logger);
std::shared_ptr<DownstreamHandler> NewDownstreamHandler(ServicePtr service, log::LoggerPtr logger);

}  // namespace orv::commerce
