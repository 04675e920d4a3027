#pragma once
// The admin instance tree mounted as the router mounts it, over the instances fixture, with a DCIM
// node fake and one active instance bound to it (upstream id 42).

#include <functional>
#include <utility>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/upstream/action_log.h"
#include "instances_fixture.h"

namespace orv::commerce::testing {

using testsupport::FakeDCIMNode;

class AdminInstances : public InstancesTest {
 protected:
  void SetUp() override {
    InstancesTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/instances", NewAdminHandler(service_, auth, logger_)->InstanceRoutes());
    admin_ = http::Router::New();
    admin_->Mount("/api/v1", v1);
    node_ = Node("dcim", dcim_.port());
    id_ = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{42}}, {"hostname", "web-1"}});
  }
  Reply Admin(const std::string& method, const std::string& rest, const Json& body = nullptr,
              const std::string& token = "admin") {
    return Serve(*admin_, method, "/api/v1/admin/instances" + rest, body, token);
  }
  static std::string At(std::int64_t id, const std::string& rest = "") { return "/" + std::to_string(id) + rest; }
  static std::vector<UpstreamActionLog> Rows(std::int64_t instance) {
    return db::Find<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? ORDER BY id", {instance});
  }
  const Service& S() const { return *service_; }
  // The HTTPError a call throws: {status, detail text}; {0, ""} when it returns.
  static std::pair<int, std::string> Refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const HTTPError& e) {
      return {e.Status, e.Error()};
    }
    return {0, ""};
  }

  FakeDCIMNode dcim_;
  std::shared_ptr<http::Router> admin_;
  std::int64_t node_ = 0, id_ = 0;
};

}  // namespace orv::commerce::testing
