#include "domain/commerce/catalog/readiness.h"

#include <set>

#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "http/json_body.h"
#include "plugins/service.h"

namespace orv::commerce {

namespace {

constexpr char kError[] = "error";
constexpr char kWarning[] = "warning";

bool UpstreamAPIType(std::string_view t) { return t == "zjmf_finance" || t == "dcim_cloud_rid" || t == "dcim_cloud_image"; }

bool Blank(const std::optional<std::string>& s) { return !s || TrimSpace(*s).empty(); }

// The manifest of a trimmed plugin id, looked up once per set of facts.
const plugins::Manifest* CachedManifest(const Service& s, const std::string& id, ReadinessFacts& facts) {
  auto it = facts.manifests.find(id);
  if (it == facts.manifests.end()) {
    std::optional<plugins::Manifest> m;
    try {
      m = s.plugins->Manifest(id);
    } catch (const std::exception&) {
    }
    it = facts.manifests.emplace(id, std::move(m)).first;
  }
  return it->second ? &*it->second : nullptr;
}

void CheckPlugin(const Service& s, const Product& p, ReadinessFacts& facts, ReadinessIssues& out) {
  if (Blank(p.APIIdentifier)) {
    out.push_back(readinessIssue(kError, "provision", "插件开通产品未选择开通插件"));
    return;
  }
  if (!s.plugins) {
    out.push_back(readinessIssue(kError, "provision", "插件运行时未启用"));
    return;
  }
  const plugins::Manifest* m = CachedManifest(s, std::string(TrimSpace(*p.APIIdentifier)), facts);
  if (m == nullptr || !m->HasCapability("provision")) {
    out.push_back(readinessIssue(kError, "provision", "绑定的开通插件不存在或不支持开通能力"));
    return;
  }
  if (!m->Enabled) out.push_back(readinessIssue(kError, "provision", "绑定的开通插件未启用"));
}

void CheckUpstream(const Product& p, const ReadinessFacts& facts, ReadinessIssues& out) {
  if (!p.CloudServerID) {
    out.push_back(readinessIssue(kError, "upstream", "产品未绑定上游接口"));
    return;
  }
  auto it = facts.cloudServers.find(*p.CloudServerID);
  if (it == facts.cloudServers.end() || it->second.Disabled) {
    out.push_back(readinessIssue(kError, "upstream", "绑定的上游接口不存在或已禁用"));
    return;
  }
  const CloudServer& server = it->second;
  if (p.APIType == "zjmf_finance" && server.ServerType != "zjmf_finance") {
    out.push_back(readinessIssue(kError, "upstream", "产品开通方式是 ZJMF 财务，但绑定的上游不是 ZJMF 财务类型"));
  }
  if (p.APIType.starts_with("dcim_cloud") && !isDCIMServer(server)) {
    out.push_back(readinessIssue(kError, "upstream", "产品开通方式是 DCIM 云服务器，但绑定的上游不是 DCIM 类型"));
  }
  if (p.APIType == "dcim_cloud_image" && Blank(p.APIIdentifier)) {
    out.push_back(readinessIssue(kWarning, "upstream", "镜像开通产品未填写默认镜像 ID；购买时必须选择系统镜像"));
  }
}

// Enabled pricing rows of every product of a group, in one statement; nullopt when it fails.
std::optional<std::unordered_map<std::int64_t, std::int64_t>> EnabledPricingsOfGroup(const Service& s,
                                                                                      std::int64_t groupID) {
  try {
    std::unordered_map<std::int64_t, std::int64_t> counts;
    for (const db::Row& row : s.db.Query("SELECT `product_id`, COUNT(*) FROM `product_pricings` WHERE `product_id` IN "
                                         "(SELECT `id` FROM `products` WHERE `group_id` = ?) AND `is_enabled` = ? "
                                         "GROUP BY `product_id`",
                                         {groupID, true})) {
      counts[row.Get<std::int64_t>(0)] = row.Get<std::int64_t>(1);
    }
    return counts;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("readiness pricing count failed", {{"error", e.what()}});
    return std::nullopt;
  }
}

Json GroupSummary(const ProductGroup& g) {
  Json out = Json::object();
  out["id"] = g.ID;
  out["name"] = g.Name;
  out["slug"] = g.Slug;
  out["requires_real_name"] = g.RequiresRealName;
  out["area"] = g.Area ? Json(*g.Area) : Json(nullptr);
  out["node"] = g.Node ? Json(*g.Node) : Json(nullptr);
  out["os_count"] = readinessOSCount(g.OSOptions.bytes());
  return out;
}

}  // namespace

void to_json(Json& j, const ReadinessIssue& issue) {
  j = Json::object();
  j["level"] = issue.level;
  j["scope"] = issue.scope;
  j["message"] = issue.message;
}

ReadinessIssue readinessIssue(std::string level, std::string scope, std::string message) {
  return {std::move(level), std::move(scope), std::move(message)};
}

std::string readinessStatus(const ReadinessIssues& issues) {
  if (readinessCount(issues, kError) > 0) return kError;
  if (readinessCount(issues, kWarning) > 0) return kWarning;
  return "pass";
}

std::int64_t readinessCount(const ReadinessIssues& issues, std::string_view level) {
  std::int64_t n = 0;
  for (const auto& issue : issues) {
    if (issue.level == level) ++n;
  }
  return n;
}

std::int64_t readinessOSCount(std::string_view raw) {
  if (raw.empty()) return 0;
  Json v = http::ParseJSONOrDiscarded<Json>(raw);
  if (v.is_array() || v.is_object()) return static_cast<std::int64_t>(v.size());
  return 0;
}

void loadReadinessCloudServers(const Service& s, const std::vector<const Product*>& products, ReadinessFacts& facts) {
  std::set<std::int64_t> ids;
  for (const Product* p : products) {
    if (UpstreamAPIType(p->APIType) && p->CloudServerID && !facts.cloudServers.count(*p->CloudServerID)) {
      ids.insert(*p->CloudServerID);
    }
  }
  if (ids.empty()) return;
  std::string tail = "WHERE `id` IN (";
  db::Params params;
  for (std::int64_t id : ids) {
    tail += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  tail += ")";
  try {
    for (CloudServer& server : db::Find<CloudServer>(s.db, tail, params)) {
      facts.cloudServers.emplace(server.ID, std::move(server));
    }
  } catch (const std::exception& e) {
    // The products bound to these servers then report them as missing.
    if (s.logger) s.logger->Warn("readiness cloud server lookup failed", {{"error", e.what()}});
  }
}

ReadinessIssues productReadinessIssues(const Service& s, const Product& p, ReadinessFacts& facts) {
  ReadinessIssues out;
  if (TrimSpace(p.SKU).empty() || TrimSpace(p.Name).empty()) {
    out.push_back(readinessIssue(kError, "product", "产品名称或 SKU 不完整"));
  }
  std::int64_t enabled = 0;
  if (facts.enabledPricings) {
    auto it = facts.enabledPricings->find(p.ID);
    if (it != facts.enabledPricings->end()) enabled = it->second;
  }
  if (enabled <= 0) out.push_back(readinessIssue(kError, "pricing", "产品没有启用的价格周期"));

  const std::string& t = p.APIType;
  if (t.empty() || t == "none") {
    if (p.AutoProvision) {
      out.push_back(readinessIssue(kError, "provision", "产品开启了自动开通，但没有配置开通方式"));
    } else {
      out.push_back(readinessIssue(kWarning, "provision", "产品没有配置自动开通方式，需要人工开通"));
    }
  } else if (t == "plugin") {
    CheckPlugin(s, p, facts, out);
  } else if (t == "generic_blank") {
    out.push_back(readinessIssue(kError, "provision", "通用空白产品应使用 plugin + generic_blank 配置"));
  } else if (UpstreamAPIType(t)) {
    CheckUpstream(p, facts, out);
  } else {
    out.push_back(readinessIssue(kWarning, "provision", "未知开通方式，实际开通时会尝试走插件兜底"));
  }
  return out;
}

ReadinessIssues productReadinessIssues(const Service& s, const Product& p) {
  ReadinessFacts facts;
  try {
    auto row = s.db.QueryRow("SELECT COUNT(*) FROM `product_pricings` WHERE `product_id` = ? AND `is_enabled` = ?",
                             {p.ID, true});
    facts.enabledPricings.emplace();
    (*facts.enabledPricings)[p.ID] = row ? row->Get<std::int64_t>(0) : 0;
  } catch (const std::exception&) {
    facts.enabledPricings.reset();
  }
  if (UpstreamAPIType(p.APIType) && p.CloudServerID) {
    try {
      facts.cloudServers.emplace(*p.CloudServerID, adminCloudServer(s, *p.CloudServerID));
    } catch (const std::exception&) {
      // Reported as a missing server.
    }
  }
  return productReadinessIssues(s, p, facts);
}

Json AdminGroupReadiness(const Service& s, std::int64_t groupID) {
  s.requireDB();
  auto group = db::FindOne<ProductGroup>(s.db, "WHERE `id` = ? ORDER BY `id`", {groupID});
  if (!group) throw HTTPError(404, "product group not found");
  std::vector<Product> products =
      db::Find<Product>(s.db, "WHERE `group_id` = ? ORDER BY `sort_order` ASC, `id` ASC", {groupID});

  ReadinessFacts facts;
  if (!products.empty()) {
    facts.enabledPricings = EnabledPricingsOfGroup(s, groupID);
    std::vector<const Product*> all;
    for (const auto& p : products) all.push_back(&p);
    loadReadinessCloudServers(s, all, facts);
  }

  ReadinessIssues group_issues;
  if (!group->Area && !group->Node) {
    group_issues.push_back(readinessIssue(kWarning, "group", "产品组未绑定区域或节点"));
  }
  ReadinessIssues active_issues;
  std::int64_t active = 0;
  Json entries = Json::array();
  for (const Product& p : products) {
    ReadinessIssues issues = productReadinessIssues(s, p, facts);
    if (p.Status == "active") {
      ++active;
      active_issues.insert(active_issues.end(), issues.begin(), issues.end());
    }
    Json entry = Json::object();
    entry["product_id"] = p.ID;
    entry["sku"] = p.SKU;
    entry["name"] = p.Name;
    entry["status"] = readinessStatus(issues);
    entry["error_count"] = readinessCount(issues, kError);
    entry["warning_count"] = readinessCount(issues, kWarning);
    entry["issues"] = issues;
    entries.push_back(std::move(entry));
  }
  if (active == 0) group_issues.push_back(readinessIssue(kError, "group", "产品组下没有已上架的产品"));

  ReadinessIssues combined = group_issues;
  combined.insert(combined.end(), active_issues.begin(), active_issues.end());

  Json summary = Json::object();
  summary["product_count"] = static_cast<std::int64_t>(products.size());
  summary["active_server_count"] = active;
  summary["error_count"] = readinessCount(combined, kError);
  summary["warning_count"] = readinessCount(combined, kWarning);

  Json report = Json::object();
  report["group"] = GroupSummary(*group);
  report["status"] = readinessStatus(combined);
  report["summary"] = std::move(summary);
  report["products_total"] = static_cast<std::int64_t>(products.size());
  report["products_active"] = active;
  report["issues"] = group_issues;
  report["group_issues"] = group_issues;
  report["products"] = std::move(entries);
  return report;
}

}  // namespace orv::commerce
