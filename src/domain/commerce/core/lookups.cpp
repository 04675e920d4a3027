#include "domain/commerce/core/lookups.h"

#include "domain/commerce/core/package_tables.h"

namespace orv::commerce {

namespace {

QueryScope StatusScope(std::string_view op, const WordList& statuses) {
  QueryScope scope;
  scope.sql = "`status` ";
  scope.sql += op;
  scope.sql += " (";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    scope.sql += i == 0 ? "?" : ", ?";
    scope.params.emplace_back(statuses[i]);
  }
  scope.sql += ")";
  return scope;
}

}  // namespace

QueryScope publicVisibleInstanceScope() { return StatusScope("NOT IN", publicHiddenInstanceStatuses); }

QueryScope ticketAttachableInstanceScope() { return StatusScope("IN", ticketAttachableInstanceStatuses); }

Instance userInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  QueryScope scope = publicVisibleInstanceScope();
  db::Params params{instanceID, userID};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto row = db::FindOne<Instance>(s.db, "WHERE `id` = ? AND `user_id` = ? AND " + scope.sql + " ORDER BY `id`",
                                   params);
  if (!row) throw HTTPError(404, "实例不存在");
  return std::move(*row);
}

UserAccount userAccount(const Service& s, std::int64_t userID) {
  auto row = db::FindOne<UserAccount>(s.db, "WHERE `id` = ? ORDER BY `id`", {userID});
  if (!row) throw HTTPError(401, "Could not validate credentials");
  return std::move(*row);
}

std::pair<std::optional<Product>, std::optional<ProductGroup>> productAndGroup(const Service& s,
                                                                                std::int64_t productID) {
  std::optional<Product> product = db::FindOne<Product>(s.db, "WHERE `id` = ? ORDER BY `id`", {productID});
  if (!product) return {std::nullopt, std::nullopt};
  std::optional<ProductGroup> group =
      db::FindOne<ProductGroup>(s.db, "WHERE `id` = ? ORDER BY `id`", {product->GroupID});
  return {std::move(product), std::move(group)};
}

CloudServer adminCloudServer(const Service& s, std::int64_t id) {
  auto row = db::FindOne<CloudServer>(s.db, "WHERE `id` = ? ORDER BY `id`", {id});
  if (!row) throw HTTPError(404, "cloud server not found");
  return std::move(*row);
}

}  // namespace orv::commerce
