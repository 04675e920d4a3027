// Cloud-server administration: the admin view, the list/read/save/delete operations over
// `cloud_servers`, the connectivity test and the admin route tree.

#include "domain/commerce/provision/cloud_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"
#include "http/router.h"
#include "settings/secret_keys.h"

namespace orv::commerce {

namespace {

constexpr char kNotFound[] = "cloud server not found";
constexpr char kTable[] = "cloud_servers";
constexpr auto kTestTimeout = std::chrono::seconds(8);

Json Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The trimmed text form of a member; "" when missing, null or the text "<nil>".
std::string MemberText(const Json& obj, std::string_view key) {
  std::string t(TrimSpace(plainText(Member(obj, key))));
  return t == "<nil>" ? std::string() : t;
}

// Columns a payload may not name as such: the key and the stamps belong to the server, and the
// cipher text is only ever made from `password`.
bool ServerOwnedColumn(std::string_view column) {
  return column == "id" || column == "created_at" || column == "updated_at";
}

// The node kinds the code tells apart (isDCIMServer takes the three DCIM spellings; the other
// readers compare bytes), each as the code spells it.
constexpr std::array<std::string_view, 4> kServerTypes = {"dcim_cloud", "zjmf_finance", "dcim", "dcimcloud"};

// A payload value as its column's value. The numbers and switches staff type are read strictly
// (staff_values.h) and the kind of node must be one the code knows, spelled as it spells it: a
// value the column would round or convert, or a kind the readers would read differently, is
// refused 400 "invalid value for <key>: ..." before anything is written.
db::Value CheckedColumnValue(std::string_view key, const Json& value) {
  if (key == "port") return db::Value(staffWholeNumberValue(value, key, IntRange{0, 65535}));
  if (key == "sort_order") return db::Value(staffWholeNumberValue(value, key, IntRange{}));
  if (key == "client_id") {
    if (value.is_null()) return db::Value();
    return db::Value(staffWholeNumberValue(value, key, IntRange{1, INT64_MAX}));
  }
  if (key == "secure" || key == "disabled") return db::Value(staffFlagValue(value, key));
  if (key == "server_type") {
    const bool known = value.is_string() && std::find(kServerTypes.begin(), kServerTypes.end(),
                                                      value.get_ref<const std::string&>()) != kServerTypes.end();
    if (!known) refuseStaffValue(key, "must be one of dcim_cloud, zjmf_finance, dcim, dcimcloud");
  }
  return bindRawValue(value);
}

constexpr char kBadHost[] =
    "cloud server hostname must be a host name or address with an optional port (no scheme, path, query, user or blanks)";

bool IsPortText(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Letters, digits, "-" and "_" in dot-separated labels of 1..63 bytes, 253 bytes at most; IPv4
// addresses are names of this form too.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// A node's host as the clients put it between the scheme and their own path: a host name, an
// IPv4 address or a bracketed IPv6 address, optionally ":port", trailing "/" allowed (the clients
// drop them). Anything else (a scheme, path, query, fragment, user information, blanks) would
// send the calls, login and password included, somewhere the name does not say.
bool IsNodeHost(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty()) return false;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string address(host.substr(1, close - 1));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    const std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPortText(rest.substr(1)));
  }
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return IsHostName(host);
  return IsHostName(host.substr(0, colon)) && IsPortText(host.substr(colon + 1));
}

// The trimmed host, or 400 when it is not one (IsNodeHost); "" stays "" for the caller's own
// "required" answer.
std::string CheckedHost(const std::string& trimmed) {
  if (!trimmed.empty() && !IsNodeHost(trimmed)) throw HTTPError(400, kBadHost);
  return trimmed;
}

// What a connection test says of a failed call: the stage that failed, never the peer's words
// (a login refusal carries the start of its body).
std::string FailureStage(std::string_view error) {
  for (std::string_view stage : {"上游节点密码解密失败", "upstream password decrypt failed", "上游登录失败", "上游调用失败",
                                 "魔方财务登录失败", "魔方财务调用失败"}) {
    if (error.starts_with(stage)) return std::string(stage);
  }
  return "上游调用失败";
}

CloudServer LoadServer(const Service& s, std::int64_t id) {
  auto server = db::FindByID<CloudServer>(s.db, id);
  if (!server) throw HTTPError(404, kNotFound);
  return *server;
}

// The values the node's calls are made with (the clients' and callers' columns) and its stored
// password: a save that changes any of them keeps the password only when it sends one anew. The
// host compares without letter case, blanks and trailing "/", as the clients read it.
Json ConnectionValues(const CloudServer& c) {
  std::string host = ToLowerASCII(TrimSpace(c.Hostname));
  while (!host.empty() && host.back() == '/') host.pop_back();
  return Json{{"server_type", c.ServerType}, {"account_type", c.AccountType}, {"hostname", host},
              {"port", c.Port},              {"secure", c.Secure},            {"username", c.Username},
              {"user_prefix", c.UserPrefix ? Json(*c.UserPrefix) : Json()},
              {"client_id", c.ClientID ? Json(*c.ClientID) : Json()},
              {"password", c.PasswordEncrypted}};
}

// A node's connection values (ConnectionValues without the password) say which host and which
// account there every call of its servers reaches; a server's upstream id means something only in
// that account. While servers bound to the node are live, changing them is a super
// administrator's act, as binding a server is (403 naming the value, nothing written). The
// password alone may change: it signs in to the same account.
void RequireConnectionWriter(const db::Handle& tx, std::string_view callerRole, const CloudServer& before,
                             const CloudServer& after) {
  if (callerRole == "super_admin") return;
  Json was = ConnectionValues(before), will = ConnectionValues(after);
  std::string changed;
  for (const auto& [key, value] : was.items()) {
    if (key != "password" && will[key] != value) {
      changed = key;
      break;
    }
  }
  if (changed.empty()) return;
  db::Params params{before.ID};
  const std::string live = liveInstanceStatusCondition("`status`", params);
  if (tx.QueryRow("SELECT 1 FROM `instances` WHERE `cloud_server_id` = ? AND " + live + " LIMIT 1", params)) {
    throw HTTPError(403, "only a super administrator may change where a node with live servers is reached: " + changed);
  }
}

// "INSERT INTO `cloud_servers` (...) VALUES (...)" of checked columns.
std::int64_t InsertColumns(const db::Handle& h, const db::Assignments& set) {
  std::string cols, marks;
  db::Params params;
  for (const auto& [column, value] : set) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += db::QuoteIdentifier(column);
    marks += "?";
    params.push_back(value);
  }
  const std::string sql = "INSERT INTO " + db::QuoteIdentifier(kTable) + " (" + cols + ") VALUES (" + marks + ")";
  return h.Exec(sql, params).last_insert_id;
}

}  // namespace

// ---- views ----

Json cloudServerMap(const CloudServer& server) {
  Json out = db::ToJSON(server);
  out.erase("PasswordEncrypted");
  out["has_password"] = !TrimSpace(server.PasswordEncrypted).empty();
  return out;
}

CloudServer cloudServerFromPayload(const Json& payload) {
  CloudServer c;
  c.Name = MemberText(payload, "name");
  c.ServerType = MemberText(payload, "server_type");
  if (c.ServerType.empty()) c.ServerType = "dcim_cloud";
  c.AccountType = MemberText(payload, "account_type");
  if (c.AccountType.empty()) c.AccountType = "admin";
  c.Username = MemberText(payload, "username");
  c.Status = MemberText(payload, "status");
  for (const char* key : {"hostname", "host", "base_url"}) {
    c.Hostname = MemberText(payload, key);
    if (!c.Hostname.empty()) break;
  }
  if (auto port = int64FromAny(Member(payload, "port"))) c.Port = *port;
  c.Secure = truthyAny(Member(payload, "secure"));
  c.Disabled = truthyAny(Member(payload, "disabled"));
  const Json cipher = Member(payload, "password_encrypted");
  if (!TrimSpace(plainText(cipher)).empty()) c.PasswordEncrypted = plainText(cipher);
  return c;
}

// ---- operations ----

Json AdminListCloudServers(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = db::QuoteIdentifier(kTable);
  if (!lq.Status.empty()) {
    q.where.push_back("`status` = ?");
    q.params.emplace_back(lq.Status);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(`name` LIKE ? OR `hostname` LIKE ? OR `server_type` LIKE ?)");
    const std::string like = "%" + lq.Search + "%";
    for (int i = 0; i < 3; ++i) q.params.emplace_back(like);
  }
  q.order = "`sort_order` ASC, `id` DESC";
  return adminPage<CloudServer>(s.db, q, lq, cloudServerMap);
}

Json AdminGetCloudServer(const Service& s, std::int64_t id) {
  s.requireDB();
  return cloudServerMap(LoadServer(s, id));
}

Json AdminSaveCloudServer(const Service& s, std::string_view callerRole, std::int64_t id, const Json& payload) {
  s.requireDB();
  Json clean = cleanRawPayload(payload);

  // The password is only ever kept as cipher text; without one, or with the view's mask sent
  // back, the stored cipher stays.
  std::optional<std::string> cipher;
  if (clean.contains("password")) {
    const std::string password = MemberText(clean, "password");
    if (!password.empty() && !settings::isEchoedMask(clean["password"])) cipher = EncryptStoredSecret(password);
    clean.erase("password");
  }

  if (MemberText(clean, "name").empty() || MemberText(clean, "hostname").empty()) {
    throw HTTPError(400, "cloud server name and hostname are required");
  }
  clean["hostname"] = CheckedHost(MemberText(clean, "hostname"));
  if (MemberText(clean, "server_type").empty()) clean["server_type"] = "dcim_cloud";

  // Keys become column names: each must be a writable column of the record.
  const db::RecordInfo& info = db::Info<CloudServer>();
  db::Assignments set;
  for (const auto& [key, value] : clean.items()) {
    if (info.Find(key) == db::RecordInfo::npos) throw HTTPError(400, "unknown field: " + key);
    if (key == "password_encrypted") throw HTTPError(400, "password_encrypted cannot be set; send password");
    if (ServerOwnedColumn(key)) continue;
    set.emplace_back(key, CheckedColumnValue(key, value));
  }
  if (cipher) set.emplace_back("password_encrypted", db::Value(*cipher));

  const db::Time now = db::Now();
  if (id > 0) {
    set.emplace_back("updated_at", db::Value(now));
    // The row is compared before and after under its lock, so the password never stays with a
    // destination it was not entered for, also when two saves meet.
    s.db.Transaction([&](db::Handle tx) {
      auto before = db::Find<CloudServer>(tx, "WHERE `id` = ? FOR UPDATE", {id});
      if (before.empty()) throw HTTPError(404, kNotFound);
      db::UpdateColumns<CloudServer>(tx, id, set);
      auto after = db::FindByID<CloudServer>(tx, id);
      if (after) RequireConnectionWriter(tx, callerRole, before.front(), *after);
      if (!cipher && after &&
          !settings::secretsNotSentAnew(ConnectionValues(before.front()), ConnectionValues(*after), Json::object(),
                                        {"password"})
               .empty()) {
        db::UpdateColumns<CloudServer>(tx, id, {{"password_encrypted", db::Value(std::string())}});
        if (s.logger) s.logger->Info("cloud server password cleared: connection values changed", {{"id", id}});
      }
    });
    return AdminGetCloudServer(s, id);
  }

  // The column has no default, and a server may be created before its password is known.
  if (!cipher) set.emplace_back("password_encrypted", db::Value(std::string()));
  set.emplace_back("created_at", db::Value(now));
  set.emplace_back("updated_at", db::Value(now));
  const std::int64_t newID = InsertColumns(s.db, set);
  if (newID > 0) return AdminGetCloudServer(s, newID);
  Json saved = clean;
  saved["created_at"] = db::FormatRFC3339(now);
  saved["updated_at"] = db::FormatRFC3339(now);
  saved["has_password"] = cipher.has_value();
  return saved;
}

Json AdminDeleteCloudServer(const Service& s, std::int64_t id) {
  s.requireDB();
  return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    // The node's row is the turn of its binders (requireUnheldUpstreamBinding) and its deleters;
    // the servers bound to it are then counted as they stand.
    if (!tx.QueryRow("SELECT `id` FROM `cloud_servers` WHERE `id` = ? FOR UPDATE", {id})) {
      throw HTTPError(404, kNotFound);
    }
    db::Params params{id};
    const std::string live = liveInstanceStatusCondition("`status`", params);
    auto row = tx.QueryRow("SELECT COUNT(*) FROM `instances` WHERE `cloud_server_id` = ? AND " + live, params);
    if (const std::int64_t bound = row ? row->Get<std::int64_t>(0) : 0; bound > 0) {
      throw HTTPError(409, "cloud server is used by " + std::to_string(bound) + " live instances");
    }
    db::DeleteByID<CloudServer>(tx, id);
    return Json{{"deleted", true}, {"id", id}};
  });
}

Json AdminTestCloudServer(const Service& s, std::int64_t id, const Json& payload) {
  CloudServer server;
  if (id > 0) {
    s.requireDB();
    server = LoadServer(s, id);
  } else {
    server = cloudServerFromPayload(payload);
    const std::string password = MemberText(payload, "password");
    if (!password.empty()) server.PasswordEncrypted = EncryptStoredSecret(password);
  }
  if (TrimSpace(server.Hostname).empty()) throw HTTPError(400, "cloud server hostname is required");
  server.Hostname = CheckedHost(std::string(TrimSpace(server.Hostname)));

  // The answer says whether the node answered and with which status; what it said stays out, so
  // a test pointed at some other service reads nothing of it.
  const bool zjmf = server.ServerType == "zjmf_finance";
  upstreamCallResult r;
  try {
    if (zjmf) {
      r = CallZJMFAPI(server, "/host/header", "GET", Json{{"host_id", 0}}, kTestTimeout);
    } else {
      r = callDCIMPath(server, "/tasks", "GET", std::monostate{}, kTestTimeout);
    }
  } catch (const std::exception& e) {
    // The whole text (a login refusal carries the start of the peer's answer) is for the log.
    if (s.logger) s.logger->Warn("cloud server test failed", {{"id", id}, {"error", e.what()}});
    return Json{{"ok", false}, {"message", FailureStage(e.what())}};
  }
  const bool ok = r.StatusCode >= 200 && r.StatusCode < 500;
  return Json{{"ok", ok},
              {"status_code", r.StatusCode},
              {"message", ok ? "上游节点可达" : "上游节点响应异常（HTTP " + std::to_string(r.StatusCode) + "）"}};
}

// ---- routes ----

namespace {

void listCloudServers(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListCloudServers(*h.service, adminQuery(req)); });
}

void getCloudServer(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("server_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetCloudServer(*h.service, *id); });
}

void saveCloudServer(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto id = optionalPathID(res, req, "server_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminSaveCloudServer(*h.service, caller->Role, *id, body); });
}

void deleteCloudServer(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("server_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteCloudServer(*h.service, *id); });
}

void testCloudServer(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "server_id");
  if (!id) return;
  // A request without a body tests an empty description.
  Json body = Json::object();
  if (!req.body.empty() && !decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminTestCloudServer(*h.service, *id, body); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::CloudServerRoutes() const {
  auto tree = adminGuardedTree(*this);
  tree->Get("/", adminRoute(*this, listCloudServers));
  tree->Post("/", adminRoute(*this, saveCloudServer));
  tree->Post("/test", adminRoute(*this, testCloudServer));
  tree->Get("/{server_id}", adminRoute(*this, getCloudServer));
  tree->Put("/{server_id}", adminRoute(*this, saveCloudServer));
  tree->Delete("/{server_id}", adminRoute(*this, deleteCloudServer));
  tree->Post("/{server_id}/test", adminRoute(*this, testCloudServer));
  return tree;
}

}  // namespace orv::commerce
