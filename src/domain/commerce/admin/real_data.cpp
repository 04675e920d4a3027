#include "domain/commerce/admin/real_data.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "db/record.h"
#include "domain/commerce/admin/maintenance.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

using namespace std::chrono_literals;

constexpr auto kDCIMExchangeTimeout = 12s;
constexpr auto kZJMFRequestTimeout = 20s;
constexpr auto kSnapshotRetention = 72h;
constexpr double kBytesPerMiB = 1048576.0;

// A failure of one instance; the caller has counted it as checked.
void markRealDataFailureWithoutCheck(Json& summary, std::int64_t instanceID, std::string_view message) {
  addSummaryCount(summary, "failed");
  if (summary["failures"].size() < kMaintenanceListLimit) {
    summary["failures"].push_back(Json{{"instance_id", instanceID}, {"error", std::string(TrimSpace(message))}});
  }
}

void failGroup(Json& summary, const std::vector<Instance>& group, std::string_view message) {
  for (const Instance& instance : group) {
    addSummaryCount(summary, "checked");
    markRealDataFailureWithoutCheck(summary, instance.ID, message);
  }
}

// Instances by node id (ascending), each group in input order; instances without a node are left out.
std::map<std::int64_t, std::vector<Instance>> groupRealDataInstances(const std::vector<Instance>& instances) {
  std::map<std::int64_t, std::vector<Instance>> groups;
  for (const Instance& instance : instances) {
    if (instance.CloudServerID) groups[*instance.CloudServerID].push_back(instance);
  }
  return groups;
}

db::Value nullableFloatValue(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return db::Value();
  auto v = nullableFloatAny(*it);
  return v ? db::Value(*v) : db::Value();
}

db::Value nullableTextValue(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return db::Value();
  auto v = nullStringAny(*it);
  return v ? db::Value(*v) : db::Value();
}

void writeRealDataSnapshot(const Service& s, const Json& payload, const Instance& instance, db::Time now) {
  s.db.Exec(
      "INSERT INTO `instance_real_data_snapshots` (`instance_id`, `upstream_id`, `kvm`, `cpu_usage`, `memory_usage`,"
      " `memory_total`, `memory_usable`, `current_in_bw`, `current_out_bw`, `current_read_byte`,"
      " `current_write_byte`, `collected_at`, `raw_json`, `created_at`, `updated_at`)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {instance.ID, instance.UpstreamID, nullableTextValue(payload, "kvm"), nullableFloatValue(payload, "cpu_usage"),
       nullableFloatValue(payload, "memory_usage"), nullableTextValue(payload, "memory_total"),
       nullableTextValue(payload, "memory_usable"), nullableTextValue(payload, "current_in_bw"),
       nullableTextValue(payload, "current_out_bw"), nullableFloatValue(payload, "current_read_byte"),
       nullableFloatValue(payload, "current_write_byte"), now,
       payload.dump(-1, ' ', false, Json::error_handler_t::replace), now, now});
}

// Writes the snapshot and counts it, or records the insert's failure.
void storeSnapshot(const Service& s, Json& summary, const Json& payload, const Instance& instance, db::Time now) {
  try {
    writeRealDataSnapshot(s, payload, instance, now);
    addSummaryCount(summary, "collected");
  } catch (...) {
    markRealDataFailureWithoutCheck(summary, instance.ID, ErrorText(std::current_exception()));
  }
}

void collectDCIMRealDataGroup(const Service& s, const std::vector<Instance>& group, Json& summary,
                              const CloudServer& node, db::Time now) {
  std::vector<std::string> ids;
  for (const Instance& instance : group) ids.push_back(std::to_string(*instance.UpstreamID));
  upstreamCallResult reply;
  try {
    // Each exchange (the login, the batch read) has its own time limit.
    const std::string password = upstreamPassword(node, "上游节点密码解密失败：");
    const std::string token = dcimLogin(newUpstreamHTTPClient(kDCIMExchangeTimeout), node, password);
    reply = dcimRequest(newUpstreamHTTPClient(kDCIMExchangeTimeout), node, token, "/clouds/real_data", "POST",
                        FormValues{{"id", ids}});
  } catch (...) {
    failGroup(summary, group, ErrorText(std::current_exception()));
    return;
  }
  if (reply.StatusCode < 200 || reply.StatusCode > 299) {
    failGroup(summary, group, "HTTP " + std::to_string(reply.StatusCode) + ": " + trimmedSnippet(reply.Text, 200));
    return;
  }
  std::map<std::string, Json> byID;
  Json body = reply.Body;
  if (reply.Body.empty()) {
    // A reply that is a bare list of items.
    body = http::ParseJSONOrDiscarded<Json>(reply.Text);
  }
  for (Json& item : extractRealDataItems(body)) {
    const std::string key(TrimSpace(plainText(item.value("id", Json()))));
    if (key.empty() || key == "<nil>") continue;
    byID[key] = std::move(item);
  }
  for (const Instance& instance : group) {
    addSummaryCount(summary, "checked");
    auto it = byID.find(std::to_string(*instance.UpstreamID));
    if (it == byID.end()) {
      markRealDataFailureWithoutCheck(summary, instance.ID, "上游批量监控响应未包含该实例");
      continue;
    }
    storeSnapshot(s, summary, it->second, instance, now);
  }
}

std::string mbpsText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fMbps", value);
  return buf;
}

// One instance's metrics from the four charts of its ZJMF host; none when no chart gave a metric.
std::optional<Json> collectZJMFRealData(const std::string& jwt, const CloudServer& node, const Instance& instance) {
  if (!instance.UpstreamID) throw std::runtime_error("实例缺少上游 ID");
  const std::string hostID = std::to_string(*instance.UpstreamID);
  Json payload{{"id", *instance.UpstreamID}, {"provider", "zjmf_finance"}};
  Json charts = Json::object();
  bool anyMetric = false;
  for (const char* type : {"cpu", "memory", "flow", "disk"}) {
    upstreamCallResult reply;
    try {
      reply = zjmfRequest(newUpstreamHTTPClient(kZJMFRequestTimeout), node, jwt, "/v1/hosts/" + hostID + "/module/charts",
                          "GET", Json{{"type", type}});
    } catch (const std::exception&) {
      continue;  // a chart that cannot be read is left out
    }
    if (reply.StatusCode < 200 || reply.StatusCode > 299 || !zjmfSuccess(reply.Body)) continue;
    charts[type] = reply.Body;
    const auto values = chartLastValues(reply.Body);
    const Json& unitSource = reply.Body.contains("data") && reply.Body["data"].is_object() ? reply.Body["data"] : reply.Body;
    const double scale = unitScale(textForm(unitSource.value("unit", Json())));
    const std::string_view t = type;
    if (t == "cpu") {
      if (!values.empty() && values[0]) {
        payload["cpu_usage"] = *values[0];
        anyMetric = true;
      }
    } else if (t == "memory") {
      if (values.size() >= 2 && values[0] && values[1] && *values[0] > 0) {
        const double total = *values[0];
        const double used = *values[1];
        payload["memory_total"] = formatFloat(total);
        payload["memory_usable"] = formatFloat(std::max(0.0, total - used));
        payload["memory_usage"] = used / total * 100;
        anyMetric = true;
      }
    } else {
      const bool flow = t == "flow";
      const char* keys[2] = {flow ? "current_in_bw" : "current_read_byte", flow ? "current_out_bw" : "current_write_byte"};
      for (std::size_t i = 0; i < 2 && i < values.size(); ++i) {
        if (!values[i]) continue;
        const double perSecond = *values[i] * scale / kBytesPerMiB;
        payload[keys[i]] = flow ? Json(mbpsText(perSecond)) : Json(perSecond);
        anyMetric = true;
      }
    }
  }
  if (!anyMetric) return std::nullopt;
  payload["charts"] = std::move(charts);
  return payload;
}

void collectZJMFRealDataGroup(const Service& s, const std::vector<Instance>& group, Json& summary,
                              const CloudServer& node, db::Time now) {
  std::string jwt;
  try {
    const std::string password = upstreamPassword(node, "上游节点密码解密失败：");
    jwt = zjmfLogin(newUpstreamHTTPClient(kZJMFRequestTimeout), node, password);
  } catch (...) {
    failGroup(summary, group, ErrorText(std::current_exception()));
    return;
  }
  for (const Instance& instance : group) {
    addSummaryCount(summary, "checked");
    std::optional<Json> payload;
    try {
      payload = collectZJMFRealData(jwt, node, instance);
    } catch (...) {
      markRealDataFailureWithoutCheck(summary, instance.ID, ErrorText(std::current_exception()));
      continue;
    }
    if (!payload) {
      markRealDataFailureWithoutCheck(summary, instance.ID, "魔方财务未返回有效监控指标");
      continue;
    }
    storeSnapshot(s, summary, *payload, instance, now);
  }
}

}  // namespace

std::vector<Json> extractRealDataItems(const Json& value) {
  std::vector<Json> items;
  if (value.is_object()) {
    for (const char* key : {"data", "list"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      items = extractRealDataItems(*it);
      if (!items.empty()) return items;
    }
    if (auto id = value.find("id"); id != value.end() && !id->is_null()) items.push_back(value);
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (element.is_object()) items.push_back(element);
    }
  }
  return items;
}

std::vector<std::optional<double>> chartLastValues(const Json& body) {
  const Json& source = body.is_object() && body.contains("data") && body["data"].is_object() ? body["data"] : body;
  std::vector<std::optional<double>> out;
  if (!source.is_object()) return out;
  auto list = source.find("list");
  if (list == source.end() || !list->is_array()) return out;
  for (const Json& series : *list) {
    std::optional<double> last;
    if (series.is_array()) {
      for (const Json& point : series) {
        const Json& value = point.is_object() ? point.value("value", Json()) : point;
        if (auto number = nullableFloatAny(value)) last = number;
      }
    }
    out.push_back(last);
  }
  return out;
}

double unitScale(std::string_view unit) {
  const std::string u = ToLowerASCII(TrimSpace(unit));
  if (u.empty() || u == "<nil>") return 1;
  switch (u.front()) {
    case 'k': return 1024.0;
    case 'm': return 1048576.0;
    case 'g': return 1073741824.0;
    case 't': return 1099511627776.0;
    default: return 1;
  }
}

std::optional<double> nullableFloatAny(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text(TrimSpace(textForm(value)));
  // The longest leading decimal number: sign, digits with an optional point, optional exponent.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digitsStart = i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  double out = 0;
  const char* first = text.data() + digitsStart;
  const auto [end, ec] = std::from_chars(first, text.data() + i, out);
  if (ec != std::errc() || end != text.data() + i) return std::nullopt;
  return text[0] == '-' ? -out : out;
}

Json CollectInstanceRealData(const Service& s, std::int64_t limit, std::optional<db::Time> nowOpt) {
  s.requireDB();
  if (limit <= 0) limit = 500;
  auto instances = db::Find<Instance>(
      s.db,
      "WHERE `status` IN ('active', 'suspended') AND `upstream_id` IS NOT NULL AND `cloud_server_id` IS NOT NULL"
      " ORDER BY `cloud_server_id` ASC, `id` ASC LIMIT ?",
      {limit});
  // A plugin server is read from no node, whatever node id it stores: at the node its remote id
  // names another customer's server.
  std::map<std::int64_t, bool> pluginProducts;
  std::erase_if(instances, [&](const Instance& instance) {
    auto [known, fresh] = pluginProducts.try_emplace(instance.ProductID, false);
    if (fresh) known->second = pluginRoadProduct(s.db, instance).has_value();
    return known->second;
  });
  Json summary{{"checked", 0}, {"collected", 0}, {"failed", 0}, {"cleaned", 0}, {"failures", Json::array()}};

  const auto groups = groupRealDataInstances(instances);
  std::map<std::int64_t, CloudServer> nodes;
  if (!groups.empty()) {
    std::string marks;
    std::vector<db::Value> ids;
    for (const auto& entry : groups) {
      marks += marks.empty() ? "?" : ", ?";
      ids.emplace_back(entry.first);
    }
    for (CloudServer& node : db::Find<CloudServer>(s.db, "WHERE `id` IN (" + marks + ") AND `disabled` = 0", ids)) {
      nodes.emplace(node.ID, std::move(node));
    }
  }

  const db::Time now = nowOpt ? *nowOpt : db::Now();
  for (const auto& [nodeID, group] : groups) {
    auto node = nodes.find(nodeID);
    if (node == nodes.end()) {
      failGroup(summary, group, "云节点不存在或已禁用");
    } else if (isZJMFServer(node->second)) {
      collectZJMFRealDataGroup(s, group, summary, node->second, now);
    } else {
      collectDCIMRealDataGroup(s, group, summary, node->second, now);
    }
  }

  summary["cleaned"] = s.db.Exec("DELETE FROM `instance_real_data_snapshots` WHERE `collected_at` < ?",
                                 {now - kSnapshotRetention})
                           .affected_rows;
  return summary;
}

}  // namespace orv::commerce
