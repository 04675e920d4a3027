#include "support/fakes/upstream_fakes.h"

#include <algorithm>
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace orv::testsupport {

namespace {

std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

// Digits of a path segment: "/clouds/12/on" with prefix "/clouds/" gives 12 and the rest "/on".
std::optional<std::int64_t> IDAfter(const std::string& path, const std::string& prefix, std::string* rest = nullptr) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::size_t end = path.find('/', prefix.size());
  std::string digits = path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  std::int64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (rest != nullptr) *rest = end == std::string::npos ? "" : path.substr(end);
  return id;
}

UpstreamCall Understand(const FakeHttpRequest& r, std::string path, std::vector<std::pair<std::string, std::string>> query) {
  UpstreamCall call;
  call.method = r.method;
  call.path = std::move(path);
  call.form = r.method == "GET" ? std::move(query) : ParseQuery(r.body, true);
  call.raw = r;
  return call;
}

std::vector<UpstreamCall> Filter(const std::vector<UpstreamCall>& calls, const std::string& method, const std::string& path) {
  std::vector<UpstreamCall> out;
  for (const auto& c : calls) {
    if ((method.empty() || c.method == method) && (path.empty() || c.path == path)) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string UpstreamCall::Value(const std::string& key) const {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

bool UpstreamCall::Has(const std::string& key) const {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == key; });
}

void UpstreamScripts::Set(const std::string& method, const std::string& path, FakeHttpResponse reply) {
  Set(method, path, [reply](const UpstreamCall&) { return reply; });
}

void UpstreamScripts::Set(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  routes_[Key(method, path)] = std::move(responder);
}

void UpstreamScripts::Clear(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  routes_.erase(Key(method, path));
}

std::optional<FakeHttpResponse> UpstreamScripts::Find(const UpstreamCall& call) const {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(Key(call.method, call.path));
    if (it == routes_.end()) return std::nullopt;
    responder = it->second;
  }
  return responder(call);
}

FakeHttpResponse JsonReply(int status, const UpstreamJson& body) { return FakeHttpResponse{status, {}, body.dump()}; }

FakeHttpResponse TextReply(int status, std::string body) {
  return FakeHttpResponse{status, {{"Content-Type", "text/html"}}, std::move(body)};
}

FakeHttpResponse DroppedReply() {
  FakeHttpResponse r;
  r.close_without_reply = true;
  return r;
}

FakeHttpResponse CutReply(FakeHttpResponse reply) {
  reply.cut_mid_body = true;
  return reply;
}

FakeHttpResponse DelayedReply(FakeHttpResponse reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

FakeHttpResponse SilentReply() {
  FakeHttpResponse r;
  r.delay = std::chrono::hours(24);  // cut short when the fake stops
  r.close_without_reply = true;
  return r;
}

bool IsSilent(const FakeHttpResponse& reply) {
  return reply.close_without_reply && reply.delay >= std::chrono::hours(1);
}

// ---- shared by both fakes ----

void RecordingUpstream::Start(bool tls, FakeHttpServer::Handler handler) {
  server_ = std::make_unique<FakeHttpServer>(std::move(handler), tls);
}

void RecordingUpstream::Script(const std::string& method, const std::string& path, FakeHttpResponse reply) {
  scripts_.Set(method, path, std::move(reply));
}
void RecordingUpstream::Script(const std::string& method, const std::string& path, UpstreamScripts::Responder responder) {
  scripts_.Set(method, path, std::move(responder));
}

std::vector<UpstreamCall> RecordingUpstream::Calls(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  return Filter(calls_, method, path);
}

std::vector<UpstreamCall> RecordingUpstream::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::optional<FakeHttpResponse> RecordingUpstream::Login(const UpstreamCall& call) {
  {
    std::lock_guard lock(mu_);
    logins_.push_back(call);
  }
  return scripts_.Find(call);
}

std::optional<FakeHttpResponse> RecordingUpstream::Call(const UpstreamCall& call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  return scripts_.Find(call);
}

// ---- DCIM cloud node ----

FakeDCIMNode::FakeDCIMNode(bool tls) { Start(tls, [this](const FakeHttpRequest& r) { return Handle(r); }); }

void FakeDCIMNode::SetTask(std::int64_t id, std::vector<UpstreamJson> states) {
  std::lock_guard lock(mu_);
  tasks_[id] = std::move(states);
  polls_[id] = 0;
}

FakeHttpResponse FakeDCIMNode::Handle(const FakeHttpRequest& r) {
  // Ordinary accounts use /v1/<path>; agent accounts /index.php?path=<path>&<query>.
  std::string path = r.path;
  auto query = ParseQuery(r.query, true);
  if (r.path == "/index.php") {
    path.clear();
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& kv : query) {
      if (kv.first == "path" && path.empty()) {
        path = "/" + kv.second;
      } else {
        rest.push_back(std::move(kv));
      }
    }
    query = std::move(rest);
  } else if (path.starts_with("/v1/")) {
    path = path.substr(3);
  }
  UpstreamCall call = Understand(r, path, std::move(query));

  if (call.path == "/login" || call.path == "/token") {
    if (auto scripted = Login(call)) return *scripted;
    if (refuse_) return JsonReply(401, {{"msg", "invalid credentials"}});
    if (call.path == "/token") return JsonReply(200, {{"data", {{"token", kToken}}}});
    return TextReply(200, std::string("\"") + kToken + "\"");
  }
  if (r.Header("access-token") != kToken) return JsonReply(401, {{"msg", "invalid access-token"}});
  if (auto scripted = Call(call)) return *scripted;
  return Default(call);
}

void FakeDCIMNode::SetCloudStatus(std::int64_t id, std::string status) {
  std::lock_guard lock(mu_);
  cloud_status_[id] = std::move(status);
}

std::string FakeDCIMNode::CloudStatus(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = cloud_status_.find(id);
  return it == cloud_status_.end() ? "on" : it->second;
}

void FakeDCIMNode::KeepSuspensions(bool renewalLifts) {
  std::lock_guard lock(mu_);
  keep_suspensions_ = true;
  renewal_lifts_ = renewalLifts;
}

FakeHttpResponse FakeDCIMNode::Default(const UpstreamCall& call) {
  const std::string& m = call.method;
  const std::string& p = call.path;
  if (m == "GET" && p.starts_with("/tasks/")) {
    auto id = IDAfter(p, "/tasks/");
    std::lock_guard lock(mu_);
    auto it = id ? tasks_.find(*id) : tasks_.end();
    if (it == tasks_.end() || it->second.empty()) return JsonReply(404, {{"msg", "task not found"}});
    std::size_t& n = polls_[*id];
    const UpstreamJson state = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return JsonReply(200, {{"status", 200}, {"data", state}});
  }
  if (m == "GET" && p == "/tasks") return JsonReply(200, {{"data", {{"list", UpstreamJson::array()}}}});
  if (m == "GET" && p == "/areas") {
    return JsonReply(200, {{"data", {{"data", {{{"id", 1}, {"name", "Default"}, {"country_code", "CN"}}}}}}});
  }
  if (m == "GET" && p == "/image") {
    return JsonReply(200, {{"data", {{{"id", 1}, {"status", 1}, {"group_name", "Debian"}, {"name", "12"}}}}});
  }
  if (p.starts_with("/security_group")) return SecurityGroupRoute(call);
  if (m == "GET" && p == "/clouds/real_data") return JsonReply(200, {{"data", {{"list", UpstreamJson::array()}}}});
  if (m == "POST" && p == "/clouds") return JsonReply(200, {{"data", {{"id", 100}, {"taskid", 500}}}});
  std::string rest;
  if (auto id = IDAfter(p, "/clouds/", &rest)) {
    if (m == "GET" && rest.empty()) return JsonReply(200, {{"data", {{"id", *id}, {"status", CloudStatus(*id)}}}});
    if (m == "POST") {
      std::lock_guard lock(mu_);
      if (keep_suspensions_ && rest == "/suspend") cloud_status_[*id] = "suspend";
      if (keep_suspensions_ && (rest == "/unsuspend" || (rest == "/renew" && renewal_lifts_))) cloud_status_[*id] = "on";
    }
    return JsonReply(200, {{"code", 0}, {"msg", "success"}});
  }
  if (p.starts_with("/nat_acl/") || p.starts_with("/snapshots/") || p.starts_with("/disks/")) {
    return JsonReply(200, {{"code", 0}, {"msg", "success"}});
  }
  return JsonReply(404, {{"msg", "not found"}});
}

// ---- security groups at the DCIM node ----

std::int64_t FakeDCIMNode::AddSecurityGroup(UpstreamJson group) {
  std::lock_guard lock(mu_);
  std::int64_t id = group.contains("id") && group["id"].is_number_integer() ? group["id"].get<std::int64_t>()
                                                                             : next_security_group_;
  next_security_group_ = std::max(next_security_group_, id + 1);
  group["id"] = id;
  if (!group.contains("rule")) group["rule"] = UpstreamJson::array();
  for (auto& rule : group["rule"]) {
    if (rule.contains("id") && rule["id"].is_number_integer()) {
      next_security_rule_ = std::max(next_security_rule_, rule["id"].get<std::int64_t>() + 1);
    }
  }
  security_groups_.push_back(std::move(group));
  return id;
}

std::int64_t FakeDCIMNode::AddSecurityGroupRule(std::int64_t groupID, UpstreamJson rule) {
  std::lock_guard lock(mu_);
  UpstreamJson* group = FindSecurityGroup(groupID);
  if (group == nullptr) throw std::runtime_error("no security group " + std::to_string(groupID));
  const std::int64_t id = next_security_rule_++;
  rule["id"] = id;
  (*group)["rule"].push_back(std::move(rule));
  return id;
}

std::vector<UpstreamJson> FakeDCIMNode::SecurityGroups() const {
  std::lock_guard lock(mu_);
  return security_groups_;
}

void FakeDCIMNode::SetSecurityGroupRuleProtocols(UpstreamJson protocols) {
  std::lock_guard lock(mu_);
  rule_protocols_ = std::move(protocols);
}

void FakeDCIMNode::OnSecurityGroupCreate(std::function<void(const UpstreamCall&)> hook) {
  std::lock_guard lock(mu_);
  on_security_group_create_ = std::move(hook);
}

UpstreamJson* FakeDCIMNode::FindSecurityGroup(std::int64_t id) {
  for (auto& g : security_groups_) {
    if (g["id"] == id) return &g;
  }
  return nullptr;
}

FakeHttpResponse FakeDCIMNode::SecurityGroupRoute(const UpstreamCall& call) {
  const std::string& m = call.method;
  const std::string& p = call.path;
  const auto ok = [](UpstreamJson data = nullptr) {
    UpstreamJson body{{"status", 200}, {"msg", "success"}};
    if (!data.is_null()) body["data"] = std::move(data);
    return JsonReply(200, body);
  };
  const auto missing = [] { return JsonReply(404, {{"status", 404}, {"msg", "not found"}}); };
  // Numbers in forms are kept as numbers, as the node stores them.
  const auto formValue = [&](const std::string& key) -> UpstreamJson {
    const std::string v = call.Value(key);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) return n;
    return v;
  };

  if (m == "POST" && p == "/security_groups") {
    std::function<void(const UpstreamCall&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_security_group_create_;
    }
    if (hook) hook(call);
    UpstreamJson group = UpstreamJson::object();
    for (const char* key : {"name", "description", "uid", "type", "create_default_rule", "hostid", "rid"}) {
      if (call.Has(key)) group[key] = formValue(key);
    }
    group["cloud_num"] = 0;
    return ok({{"id", AddSecurityGroup(std::move(group))}});
  }
  if (m == "GET" && p == "/security_groups") {
    std::lock_guard lock(mu_);
    UpstreamJson list = UpstreamJson::array();
    for (const auto& g : security_groups_) {
      const std::string search = call.Value("search");
      const auto text = [&](const char* key) { return g.contains(key) && g[key].is_string() ? g[key].get<std::string>() : ""; };
      if (!search.empty() && text("name").find(search) == std::string::npos &&
          text("description").find(search) == std::string::npos) {
        continue;
      }
      const UpstreamJson uid = g.value("uid", UpstreamJson());
      if (call.Has("user") && (uid.is_string() ? uid.get<std::string>() : uid.dump()) != call.Value("user")) continue;
      if (call.Has("type") && text("type") != call.Value("type")) continue;
      UpstreamJson item = g;
      item["rule_num"] = g["rule"].size();
      item.erase("rule");
      list.push_back(std::move(item));
    }
    return JsonReply(200, {{"status", 200}, {"data", list}});
  }
  if (m == "GET" && p == "/security_group_rule_protocols") {
    std::lock_guard lock(mu_);
    UpstreamJson protocols = rule_protocols_.is_null()
                                 ? UpstreamJson{{{"name", "TCP"}, {"value", "tcp"}, {"port", ""}},
                                                {{"name", "SSH"}, {"value", "ssh"}, {"port", "22"}}}
                                 : rule_protocols_;
    return ok(protocols);
  }

  std::string rest;
  if (auto id = IDAfter(p, "/security_groups/", &rest)) {
    std::lock_guard lock(mu_);
    UpstreamJson* group = FindSecurityGroup(*id);
    if (group == nullptr) return missing();
    if (m == "GET" && rest.empty()) {
      UpstreamJson view = *group;
      view["rule_num"] = (*group)["rule"].size();
      if (call.Value("get_all_rule") != "1") view["rule"] = UpstreamJson::array();
      return ok(view);
    }
    if (m == "PUT" && rest.empty()) {
      for (const char* key : {"name", "description"}) {
        if (call.Has(key)) (*group)[key] = call.Value(key);
      }
      return ok();
    }
    if (m == "DELETE" && rest.empty()) {
      security_groups_.erase(security_groups_.begin() + (group - security_groups_.data()));
      return ok();
    }
    if (m == "POST" && rest == "/links") {
      for (const auto& [key, value] : call.form) {
        if (key == "cloud[]") (*group)["links"].push_back(value);
      }
      (*group)["cloud_num"] = (*group)["links"].size();
      return ok();
    }
    if (m == "POST" && rest == "/rules") {
      UpstreamJson rule = UpstreamJson::object();
      for (const auto& [key, value] : call.form) rule[key] = formValue(key);
      rule["id"] = next_security_rule_++;
      (*group)["rule"].push_back(rule);
      return ok({{"id", rule["id"]}});
    }
    return missing();
  }
  if (auto id = IDAfter(p, "/security_group_rules/", &rest); id && rest.empty()) {
    std::lock_guard lock(mu_);
    for (auto& g : security_groups_) {
      auto& rules = g["rule"];
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i]["id"] != *id) continue;
        if (m == "DELETE") {
          rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (m == "PUT") {
          for (const auto& [key, value] : call.form) rules[i][key] = formValue(key);
        } else {
          return missing();
        }
        return ok();
      }
    }
    return missing();
  }
  return missing();
}

// ---- ZJMF finance panel ----

FakeZJMFPanel::FakeZJMFPanel(bool tls) { Start(tls, [this](const FakeHttpRequest& r) { return Handle(r); }); }

void FakeZJMFPanel::SetHost(std::int64_t id, UpstreamJson detail) {
  std::lock_guard lock(mu_);
  hosts_[id] = std::move(detail);
}

void FakeZJMFPanel::RemoveHost(std::int64_t id) {
  std::lock_guard lock(mu_);
  hosts_.erase(id);
}

void FakeZJMFPanel::SetReinstallProgress(std::int64_t id, std::optional<int> progress) {
  std::lock_guard lock(mu_);
  if (progress) {
    reinstall_[id] = *progress;
  } else {
    reinstall_.erase(id);
  }
}

void FakeZJMFPanel::FailFunctions(std::int64_t id, std::string message) {
  std::lock_guard lock(mu_);
  failing_[id] = std::move(message);
}

void FakeZJMFPanel::SetInvoiceTotal(std::string total) {
  std::lock_guard lock(mu_);
  invoice_total_ = std::move(total);
}

void FakeZJMFPanel::SetPollsToActive(int polls) {
  std::lock_guard lock(mu_);
  polls_to_active_ = polls;
}

void FakeZJMFPanel::PayAtSettle(bool pay) {
  std::lock_guard lock(mu_);
  pay_at_settle_ = pay;
}

std::pair<int, std::string> FakeZJMFPanel::PushHostSync(const std::string& baseURL, const UpstreamJson& id,
                                                        const std::string& token, UpstreamJson fields) const {
  const std::string rand = "r" + std::to_string(std::rand());
  // Compact JSON of the three keys in byte order, with <, > and & escaped as the shop expects.
  std::string signedText = nlohmann::json{{"id", id}, {"rand_str", rand}, {"token", token}}.dump();
  for (auto [from, to] : {std::pair<std::string, std::string>{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
    for (std::size_t at = signedText.find(from); at != std::string::npos; at = signedText.find(from, at + to.size())) {
      signedText.replace(at, from.size(), to);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(signedText.data(), signedText.size(), digest, &len, EVP_md5(), nullptr);
  std::string signature;
  for (unsigned int i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    signature += hex;
  }
  fields["id"] = id;
  fields["rand_str"] = rand;
  fields["signature"] = signature;

  namespace http = boost::beast::http;
  namespace asio = boost::asio;
  const std::string rest = baseURL.substr(baseURL.find("://") + 3);
  const std::string hostPort = rest.substr(0, rest.find('/'));
  const std::string prefix = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/'));
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  const std::string port = hostPort.find(':') == std::string::npos ? "80" : hostPort.substr(hostPort.rfind(':') + 1);
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  asio::ip::tcp::socket sock(ioc);
  asio::connect(sock, resolver.resolve(host, port));
  http::request<http::string_body> req(http::verb::post, prefix + "/api/host/sync", 11);
  req.set(http::field::host, hostPort);
  req.set(http::field::content_type, "application/json");
  req.body() = fields.dump();
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(sock, buffer, res);
  boost::system::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return {static_cast<int>(res.result_int()), res.body()};
}

void FakeZJMFPanel::DropReplyOnce(const std::string& path) {
  std::lock_guard lock(mu_);
  ++drops_[path];
}

void FakeZJMFPanel::ActThenAnswer(const std::string& path, std::optional<FakeHttpResponse> reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    after_acting_[path] = std::move(*reply);
  } else {
    after_acting_.erase(path);
  }
}

int FakeZJMFPanel::HostsBought() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(purchases_);
}

int FakeZJMFPanel::HostsPaid() const {
  std::lock_guard lock(mu_);
  int paid = 0;
  for (const auto& [invoice, done] : paid_) paid += done ? 1 : 0;
  return paid;
}

std::string FakeZJMFPanel::HostStatus(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? "" : it->second.value("domainstatus", std::string("Active"));
}

void FakeZJMFPanel::ForgetOrders() {
  std::lock_guard lock(mu_);
  orders_.clear();
}

int FakeZJMFPanel::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

FakeHttpResponse FakeZJMFPanel::Handle(const FakeHttpRequest& r) {
  UpstreamCall call = Understand(r, r.path, ParseQuery(r.query, true));
  {
    std::lock_guard lock(mu_);
    ++counts_[call.path];
  }
  if (call.path == "/zjmf_api_login" || call.path == "/resource_login" || call.path == "/resource_login_supplier") {
    if (auto scripted = Login(call)) return *scripted;
    if (refuse_) return JsonReply(401, {{"status", 401}, {"msg", "invalid credentials"}});
    return JsonReply(200, {{"status", 200}, {"jwt", kJWT}});
  }
  if (r.Header("Authorization") != std::string("Bearer ") + kJWT) {
    return JsonReply(401, {{"status", 401}, {"msg", "unauthorized"}});
  }
  FakeHttpResponse reply;
  if (auto scripted = Call(call)) {
    reply = *scripted;
  } else {
    reply = Default(call);
  }
  std::lock_guard lock(mu_);
  if (auto after = after_acting_.find(call.path); after != after_acting_.end()) reply = after->second;
  if (auto drop = drops_.find(call.path); drop != drops_.end() && drop->second > 0) {
    --drop->second;
    return DroppedReply();
  }
  return reply;
}

FakeHttpResponse FakeZJMFPanel::Default(const UpstreamCall& call) {
  const std::string& m = call.method;
  const std::string& p = call.path;
  std::lock_guard lock(mu_);
  auto hostStatus = [&](std::int64_t id) { return hosts_[id].value("domainstatus", std::string("Active")); };
  auto function = [&](std::int64_t id, const std::string& func) {
    if (!hosts_.contains(id)) return JsonReply(200, {{"status", 400}, {"msg", "host not found"}});
    if (auto f = failing_.find(id); f != failing_.end()) return JsonReply(200, {{"status", 400}, {"msg", f->second}});
    if (func == "status") return JsonReply(200, {{"status", 200}, {"data", {{"status", hostStatus(id)}}}});
    return JsonReply(200, {{"status", 200}, {"msg", func + " ok"}});
  };
  auto detail = [&](std::optional<std::int64_t> id) {
    if (!id || !hosts_.contains(*id)) return JsonReply(404, {{"status", 404}, {"msg", "host not found"}});
    if (auto left = pending_polls_.find(*id); left != pending_polls_.end() && --left->second <= 0) {
      // A host cancelled meanwhile stays cancelled.
      if (hostStatus(*id) == "Pending") hosts_[*id]["domainstatus"] = "Active";
      hosts_[*id]["dedicatedip"] = "203.0.113." + std::to_string(*id % 250);
      hosts_[*id]["port"] = 22;
      pending_polls_.erase(left);
    }
    return JsonReply(200, {{"status", 200}, {"data", {{"host_data", hosts_[*id]}}}});
  };

  std::string rest;
  if (m == "POST" && p == "/cart/clear") {
    auto order = orders_.find(call.Value("downstream_id"));
    if (call.Value("downstream_id").empty() || order == orders_.end()) {
      return JsonReply(200, {{"status", 200}, {"msg", "no duplicate order"}});
    }
    const std::int64_t invoice = order->second, host = invoices_[invoice];
    if (paid_[invoice]) return JsonReply(200, {{"status", 400}, {"msg", "already paid"}, {"hostid", {host}}});
    return JsonReply(200, {{"status", 200}, {"invoiceid", invoice}, {"hostid", {host}}});
  }
  if (m == "POST" && p == "/cart/settle") {
    ++purchases_;
    const std::int64_t host = 500 + purchases_, invoice = 900 + purchases_;
    hosts_[host] = {{"domainstatus", "Pending"}, {"domain", call.Value("cart_data[host]")}};
    invoices_[invoice] = host;
    if (!call.Value("downstream_id").empty()) orders_[call.Value("downstream_id")] = invoice;
    if (pay_at_settle_) {
      pending_polls_[host] = polls_to_active_;
      paid_[invoice] = true;
      return JsonReply(200, {{"status", 1001}, {"msg", "paid"}, {"hostid", {host}}});
    }
    return JsonReply(200, {{"status", 200}, {"invoiceid", invoice}, {"hostid", {host}}});
  }
  if (m == "POST" && (p == "/invoice_page" || p == "/apply_credit")) {
    auto invoice = IDAfter("/" + call.Value("invoiceid"), "/");
    auto it = invoice ? invoices_.find(*invoice) : invoices_.end();
    if (it == invoices_.end()) return JsonReply(200, {{"status", 400}, {"msg", "invoice not found"}});
    if (p == "/invoice_page") {
      return JsonReply(200, {{"status", 200}, {"data", {{"invoice_total", invoice_total_}, {"invoice_subtotal", invoice_total_}}}});
    }
    pending_polls_[it->second] = polls_to_active_;
    paid_[it->first] = true;
    return JsonReply(200, {{"status", 1001}, {"msg", "paid"}, {"hostid", {it->second}}});
  }
  if (m == "POST" && p == "/provision/default") {
    auto id = IDAfter("/" + call.Value("id"), "/");
    return id ? function(*id, call.Value("func")) : JsonReply(200, {{"status", 400}, {"msg", "missing id"}});
  }
  if (m == "GET" && p == "/host/header") return detail(IDAfter("/" + call.Value("host_id"), "/"));
  if (m == "POST" && p == "/host/cancel") {
    auto id = IDAfter("/" + call.Value("id"), "/");
    if (!id || !hosts_.contains(*id)) return JsonReply(200, {{"status", 400}, {"msg", "host not found"}});
    hosts_[*id]["domainstatus"] = "Cancelled";
    return JsonReply(200, {{"status", 200}, {"msg", "cancel requested"}});
  }
  if (auto id = IDAfter(p, "/v1/hosts/", &rest)) {
    if (m == "GET" && rest.empty()) return detail(id);
    if (!hosts_.contains(*id)) return JsonReply(404, {{"status", 404}, {"msg", "host not found"}});
    if (m == "POST" && rest == "/renew") return JsonReply(200, {{"status", 200}, {"msg", "renewed"}});
    if (m == "GET" && rest == "/module/status") {
      if (call.Value("type") == "reinstall") {
        auto it = reinstall_.find(*id);
        if (it == reinstall_.end()) return JsonReply(200, {{"status", 400}, {"msg", "no reinstall"}});
        return JsonReply(200, {{"status", 200}, {"data", {{"progress", it->second}}}});
      }
      return JsonReply(200, {{"status", 200}, {"data", {{"status", hostStatus(*id)}}}});
    }
    if (m == "PUT" && rest.starts_with("/module/")) return function(*id, rest.substr(8));
    return JsonReply(404, {{"status", 404}, {"msg", "not found"}});
  }
  if (m == "POST" && p.starts_with("/provision/custom/")) {
    return JsonReply(200, {{"status", 200}, {"data", {{"list", UpstreamJson::array()}}}});
  }
  return JsonReply(404, {{"status", 404}, {"msg", "not found"}});
}

}  // namespace orv::testsupport
