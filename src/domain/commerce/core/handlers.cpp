#include "domain/commerce/core/handlers.h"

#include "db/error.h"
#include "redis/redis.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/transaction.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

template <class H>
std::shared_ptr<H> WithAuth(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  auto h = std::make_shared<H>();
  h->service = std::move(service);
  h->auth = std::move(auth);
  h->logger = std::move(logger);
  return h;
}

template <class H>
std::shared_ptr<H> WithoutAuth(ServicePtr service, log::LoggerPtr logger) {
  auto h = std::make_shared<H>();
  h->service = std::move(service);
  h->logger = std::move(logger);
  return h;
}

}  // namespace

void WriteResult(http::Response& res, const Json& data) { response::OK(res, data); }

void WriteError(http::Response& res, const std::exception_ptr& err, const log::LoggerPtr& logger,
                std::string_view message) {
  if (auto h = FindHTTPError(err)) {
    if (h->Status == 502) {
      // An upstream's reply: its words (a body cut, a panel message) stay in the log.
      if (logger) logger->Warn(message, {{"status", h->Status}, {"error", h->Error()}});
      response::Detail(res, 502, kCustomerUpstreamFailure);
      return;
    }
    response::Detail(res, h->Status, h->Detail);
    return;
  }
  if (db::IsCommitUnknown(err)) {
    if (logger) logger->Error(message, {{"error", ErrorText(err)}, {"outcome", "unknown"}});
    response::OutcomeUnknown(res);
    return;
  }
  if (isLockContention(err)) {
    // A deadlock victim that ran outside retryOnDeadlock, or a lock wait that ran out: the
    // transaction was rolled back and nothing was written, so it is busy.
    if (logger) logger->Warn(message, {{"error", ErrorText(err)}});
    response::Detail(res, 503, http::kServerBusyDetail);
    return;
  }
  if (db::IsUnreachable(err) || redis::IsUnreachable(err)) {
    // A store that cannot be reached now (down, or no answer within the read timeout).
    if (logger) logger->Warn(message, {{"error", ErrorText(err)}, {"outcome", "unavailable"}});
    response::Unavailable(res);
    return;
  }
  if (IsRefusedColumnValue(err)) {
    if (logger) logger->Warn(message, {{"error", ErrorText(err)}});
    response::Detail(res, 400, "请求参数不正确");
    return;
  }
  if (logger) logger->Error(message, {{"error", ErrorText(err)}});
  response::Detail(res, 500, "服务异常，请稍后重试");
}

std::shared_ptr<Handler> NewHandler(ServicePtr service, log::LoggerPtr logger) {
  return WithoutAuth<Handler>(std::move(service), std::move(logger));
}

std::shared_ptr<AdminHandler> NewAdminHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger,
                                              std::shared_ptr<AdminImpersonator> impersonator) {
  auto h = WithAuth<AdminHandler>(std::move(service), std::move(auth), std::move(logger));
  h->impersonator = std::move(impersonator);
  return h;
}

std::shared_ptr<CartHandler> NewCartHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<CartHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<OrderHandler> NewOrderHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<OrderHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<InstanceHandler> NewInstanceHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<InstanceHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<SecurityGroupHandler> NewSecurityGroupHandler(ServicePtr service, AuthPtr auth,
                                                              log::LoggerPtr logger) {
  return WithAuth<SecurityGroupHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<UserOpsHandler> NewUserOpsHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<UserOpsHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<NotificationHandler> NewNotificationHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<NotificationHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<RechargeHandler> NewRechargeHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<RechargeHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<TicketHandler> NewTicketHandler(ServicePtr service, AuthPtr auth, log::LoggerPtr logger) {
  return WithAuth<TicketHandler>(std::move(service), std::move(auth), std::move(logger));
}

std::shared_ptr<VNCBridgeHandler> NewVNCBridgeHandler(ServicePtr service, log::LoggerPtr logger) {
  return WithoutAuth<VNCBridgeHandler>(std::move(service), std::move(logger));
}

std::shared_ptr<DownstreamHandler> NewDownstreamHandler(ServicePtr service, log::LoggerPtr logger) {
  return WithoutAuth<DownstreamHandler>(std::move(service), std::move(logger));
}

}  // namespace orv::commerce
