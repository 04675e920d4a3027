#pragma once
// Look-ups that user-side operations start with, the cloud-server read of the administration,
// and the two visibility scopes of instance queries. Callers have checked requireDB(). A missing
// row becomes the HTTPError given below; every other database error propagates unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// One condition added to a query on instances: SQL with placeholders and their values.
//
//   QueryScope scope = publicVisibleInstanceScope();
//   db::Params params{user_id};
//   params.insert(params.end(), scope.params.begin(), scope.params.end());
//   db::Find<Instance>(s.db, "WHERE user_id = ? AND " + scope.sql + " ORDER BY id DESC", params);
struct QueryScope {
  std::string sql;
  db::Params params;
};

// "status NOT IN (...)" with publicHiddenInstanceStatuses: every user-side instance query.
QueryScope publicVisibleInstanceScope();
// "status IN (...)" with ticketAttachableInstanceStatuses: instances a ticket may refer to.
QueryScope ticketAttachableInstanceScope();

// The caller's visible instance; HTTPError 404 "实例不存在" when it is missing, another user's,
// or hidden by publicVisibleInstanceScope.
Instance userInstance(const Service& s, std::int64_t userID, std::int64_t instanceID);
// The caller's account; HTTPError 401 "Could not validate credentials" when missing.
UserAccount userAccount(const Service& s, std::int64_t userID);
// The product and its group; a missing product gives both absent, a missing group the product
// alone. A database error propagates (neither result is kept).
std::pair<std::optional<Product>, std::optional<ProductGroup>> productAndGroup(const Service& s,
                                                                                std::int64_t productID);
// The cloud_servers row; HTTPError 404 "cloud server not found" when missing.
CloudServer adminCloudServer(const Service& s, std::int64_t id);

}  // namespace orv::commerce
