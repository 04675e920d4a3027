#pragma once
// Look-ups of upstream cloud servers used while binding a product: DCIM areas and images, the
// ZJMF finance product list and product configuration. The server checks are done here; the
// upstream clients themselves come with the upstream area, and until then a call that passes
// the checks answers 501 "upstream client is not available".

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// 404 "cloud server not found"; 400 "cloud server is disabled"; a server that is not
// "dcim_cloud" or is an agent account gives []; 400 "unknown cloud resource kind: <kind>".
Json AdminCloudResources(const Service& s, std::int64_t cloudServerID, std::string_view kind);
// 404 / 400 "cloud server is disabled" / 400 "please select a ZJMF finance cloud server".
Json AdminZJMFFinanceProducts(const Service& s, std::int64_t cloudServerID);
Json AdminZJMFFinanceProductConfig(const Service& s, std::int64_t cloudServerID, std::string_view pid);

}  // namespace orv::commerce
