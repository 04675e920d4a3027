#include "domain/commerce/admin/upstream_lookups.h"

#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

HTTPError ClientMissing() { return HTTPError(501, "upstream client is not available"); }

CloudServer EnabledServer(const Service& s, std::int64_t id) {
  s.requireDB();
  CloudServer server = adminCloudServer(s, id);
  if (server.Disabled) throw HTTPError(400, "cloud server is disabled");
  return server;
}

CloudServer ZJMFServer(const Service& s, std::int64_t id) {
  CloudServer server = EnabledServer(s, id);
  if (server.ServerType != "zjmf_finance") throw HTTPError(400, "please select a ZJMF finance cloud server");
  return server;
}

}  // namespace

Json AdminCloudResources(const Service& s, std::int64_t cloudServerID, std::string_view kind) {
  CloudServer server = EnabledServer(s, cloudServerID);
  if (server.ServerType != "dcim_cloud" || server.AccountType == "agent") return Json::array();
  const std::string k = ToLowerASCII(TrimSpace(kind));
  if (k != "area" && k != "areas" && k != "image" && k != "images") {
    throw HTTPError(400, "unknown cloud resource kind: " + std::string(kind));
  }
  throw ClientMissing();
}

Json AdminZJMFFinanceProducts(const Service& s, std::int64_t cloudServerID) {
  ZJMFServer(s, cloudServerID);
  throw ClientMissing();
}

Json AdminZJMFFinanceProductConfig(const Service& s, std::int64_t cloudServerID, std::string_view) {
  ZJMFServer(s, cloudServerID);
  throw ClientMissing();
}

}  // namespace orv::commerce
