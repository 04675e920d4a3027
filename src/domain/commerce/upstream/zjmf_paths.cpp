// DCIM instance paths carried to a ZJMF finance panel: module functions, endpoint attempts and a
// task list made up from the panel's status reads.
#include <boost/url/params_view.hpp>

#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <string>

#include "db/record_json.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

// Handed to newUpstreamHTTPClient with the caller's own earlier deadline. callZJMFPath makes one
// client from it, and the login and the requests that follow share that client.
constexpr auto kZJMFPathTimeout = std::chrono::seconds(30);


// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char holds for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and lives no longer than it. A text of slashes alone
// becomes empty, so "/" counts as the instance itself.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The module function of a power, password, reinstall or console suffix.
const std::map<std::string, std::string, std::less<>>& functionTable() {
  // Several spellings lead to one function, as "/hardoff" and "/hard_off" both do. Keys are
  // compared with the whole suffix from zjmfCloudSuffix, so "/vnc/x" finds nothing here and goes
  // on to callZJMFAdvancedPath.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"/on", "on"},           {"/off", "off"},          {"/reboot", "reboot"},         {"/hardoff", "hard_off"},
      {"/hard_off", "hard_off"}, {"/password", "password"}, {"/repassword", "password"}, {"/reset-password", "password"},
      {"/reinstall", "reinstall"}, {"/vnc", "vnc"},
  };
  return table;
}

std::string nowRFC3339() { return db::FormatRFC3339(db::Now()); }

// UTC now as yyyymmddhhmmss.
std::string compactUTCNow() {
  // gmtime_r fills the local tm, so concurrent callers share no buffer. The 14 digits and the
  // closing null take 15 of the 16 bytes in buf.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The order of the keys is their rank. A key that is missing or blank is passed over, so {"msg": "
// ", "message": "ok"} read with msg before message gives "ok"; a payload that is no object gives
// "".
std::string firstPayloadText(const Json& payload, std::initializer_list<const char*> keys) {
  if (!payload.is_object()) return "";
  for (const char* key : keys) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    std::string text(TrimSpace(plainText(*it)));
    if (!text.empty()) return text;
  }
  return "";
}

// One read of the task list that fails softly: the result, or nullopt with `error` set.
std::optional<upstreamCallResult> tryRequest(const std::function<upstreamCallResult()>& call, std::exception_ptr& error) {
  try {
    return call();
  } catch (const HTTPError&) {
    // This handler must stand before the catch-all: an HTTPError leaves the caller at once instead
    // of being counted as a failed read.
    throw;
  } catch (...) {
    // `error` is written only on failure, so after a success it still holds what an earlier failed
    // read left in it.
    error = std::current_exception();
    return std::nullopt;
  }
}

// The panel answered that it does not offer this path: 404, or a 2xx body whose status refuses.
// Only then may another path be tried for the same action; after a timeout or a transport error
// the panel may have acted, and a second path could act twice.
bool answeredUnsupported(const upstreamCallResult& r) {
  if (r.StatusCode == 404) return true;
  // A 2xx body without a status member, or one that is no object, is not a refusal. Neither is a
  // 5xx answer, so both keep the callers from trying another path.
  return net::is2xx(r.StatusCode) && r.Body.is_object() && r.Body.contains("status") && !zjmfSuccess(r.Body);
}

// The label goes in as given, so nat_acl with a 502 reads "zjmf nat_acl returned HTTP 502: " and
// then a snippet of the reply text.
std::string httpFailure(std::string_view label, const upstreamCallResult& r) {
  return "zjmf " + std::string(label) + " returned HTTP " + std::to_string(r.StatusCode) + ": " +
         trimmedSnippet(r.Text, 200);
}

// Asks /host/header first and turns to the /v1/hosts path only after a refusal. A failed answer is
// returned rather than thrown, unlike in natRuleList, so the caller has to look at its status.
upstreamCallResult instanceDetail(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                  const std::string& hostID) {
  upstreamCallResult first = zjmfRequest(client, server, jwt, "/host/header", "GET", Json{{"host_id", hostID}});
  if (net::is2xx(first.StatusCode) && zjmfSuccess(first.Body)) return first;
  if (!answeredUnsupported(first)) return first;
  return zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID, "GET", Json::object());
}

upstreamCallResult natRuleList(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                               const std::string& hostID, const Json& data) {
  // The header request gets a copy. The later attempts send `data` without nat and host_id,
  // because zjmfEndpoint places the host id itself.
  Json form = data;
  form["nat"] = 1;
  // Set after the copy, so a host_id in the request's own data is replaced by this instance's id.
  form["host_id"] = hostID;
  upstreamCallResult header = zjmfRequest(client, server, jwt, "/host/header", "GET", form);
  if (net::is2xx(header.StatusCode) && zjmfSuccess(header.Body)) return header;
  // Any failure but a refusal ends the call here, before the other endpoints are asked.
  if (!answeredUnsupported(header)) throw UpstreamError(httpFailure("nat_acl", header));
  return zjmfFirstEndpoint(client, server, jwt, hostID,
                           {{"custom", "nat_acl", "GET", data}, {"func", "listNatAcl", "POST", data},
                            {"module", "nat_acl", "GET", data}},
                           "nat_acl");
}

// A module function: the provisioning entry, and its module endpoint only when the entry
// answered that it does not offer the function.
upstreamCallResult moduleFunction(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                  const std::string& hostID, const std::string& function, const Json& data) {
  Json form = {{"id", hostID}, {"func", function}, {"is_api", 1}};
  for (const auto& [k, v] : data.items()) form[k] = v;
  const upstreamCallResult first = zjmfRequest(client, server, jwt, "/provision/default", "POST", form);
  if (net::is2xx(first.StatusCode) && zjmfSuccess(first.Body)) return first;
  if (answeredUnsupported(first)) {
    // Only `data` is sent as the form, since the host and the function are already part of the
    // address.
    const upstreamCallResult module =
        zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID + "/module/" + function, "PUT", data);
    if (net::is2xx(module.StatusCode) && zjmfSuccess(module.Body)) return module;
  }
  // The message quotes the provisioning entry's answer even when the module endpoint was tried
  // after it and failed too.
  throw UpstreamError("zjmf " + function + " failed: " + upstreamMessage(first.Body, first.Text));
}

upstreamCallResult createSnapshot(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                  const std::string& hostID, const std::string& clean, const Json& data) {
  // In "/disks/12/snapshots" segment 0 is "disks" and segment 1 is the disk id "12".
  const std::string diskID = pathSegment(clean, 1);
  const std::string kind(TrimSpace(plainText(data.value("type", Json()))));
  // Only the exact text "backup" makes a backup; any other type makes a snapshot.
  const std::string function = kind == "backup" ? "createBackup" : "createSnap";
  std::string name = firstPayloadText(data, {"remarks", "name"});
  // A request without remarks or name gets one from its type and the UTC time, for example
  // "backup-" followed by 14 digits.
  if (name.empty()) name = kind + "-" + compactUTCNow();
  // With a single attempt there is no other path to turn to, so a 2xx refusal by the panel comes
  // back to the caller as the result, while a 404 is thrown as an UpstreamError.
  return zjmfFirstEndpoint(client, server, jwt, hostID,
                           {{"func", function, "POST", Json{{"id", diskID}, {"name", name}}}}, function);
}

}  // namespace

// Cuts a cloud path down to the part after the instance. With upstream id 42,
// "/clouds/42/snapshots/?type=backup" gives "/snapshots" and "/clouds/42" gives "". An instance
// without an upstream id also gives "", so callers must test for the id separately.
std::string zjmfCloudSuffix(const Instance& instance, std::string_view path) {
  if (!instance.UpstreamID) return "";
  const std::string prefix = "/clouds/" + std::to_string(*instance.UpstreamID);
  std::string_view clean = trimTrailingSlashes(path.substr(0, path.find('?')));
  if (clean == prefix) return "";
  // The slash after the prefix keeps ids apart: with id 42 the path "/clouds/421/vnc" does not
  // match.
  if (clean.starts_with(prefix + "/")) return std::string(clean.substr(prefix.size()));
  // A path without this instance's prefix comes back whole, query included. A short path such as
  // "/tasks" therefore already serves as a suffix, and callZJMFAdvancedPath has to cut the query
  // once more.
  return std::string(trimTrailingSlashes(path));
}

// Turns the query into an object of decoded texts. Values stay texts, so "page=2" gives "2", and a
// repeated key collects its values: "a=1&a=2&a=3" ends as a list of three.
Json queryPayload(std::string_view path) {
  Json out = Json::object();
  auto q = path.find('?');
  if (q == std::string_view::npos) return out;
  try {
    boost::urls::params_view params(path.substr(q + 1));
    for (auto p : params) {
      // A key without "=" is kept with an empty text instead of being dropped.
      std::string value = p.has_value ? std::string(p.value) : std::string();
      auto it = out.find(p.key);
      if (it == out.end()) {
        // The first value is stored as a plain text; the second turns it into a list of two, and
        // later ones are appended to that list.
        out[p.key] = value;
      } else if (it->is_array()) {
        it->push_back(value);
      } else {
        *it = Json::array({*it, value});
      }
    }
  } catch (const std::exception&) {
    // A malformed query, such as one with a broken percent escape, throws in params_view. The
    // whole query then counts as empty, so no partly read set of parameters goes on.
    return Json::object();
  }
  return out;
}

// Segments count from 0 after the leading slashes, so index 1 of "/snapshots/7/restore" is "7". An
// index past the last segment gives "", and so does an empty segment between two slashes.
std::string pathSegment(std::string_view path, std::size_t index) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = trimTrailingSlashes(path);
  std::size_t i = 0;
  while (true) {
    auto slash = path.find('/');
    // Without a further slash the length is npos, which takes the rest of the path as the last
    // segment.
    if (i == index) return std::string(path.substr(0, slash));
    if (slash == std::string_view::npos) return "";
    path.remove_prefix(slash + 1);
    ++i;
  }
}

upstreamCallResult zjmfEndpoint(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                const std::string& hostID, const zjmfEndpointAttempt& attempt) {
  // The keys below can only be set on an object or null, so data of another kind, such as a list,
  // is replaced by an empty object first.
  Json form = attempt.Data.is_object() ? attempt.Data : Json::object();
  const std::string method = attempt.Method.empty() ? "GET" : attempt.Method;
  if (attempt.Kind == "func") {
    form["func"] = attempt.Name;
    // This kind is sent as POST whatever Method says. The host id goes into the address, which
    // leaves the form's "id" free for the snapshot, disk or rule the function works on.
    return zjmfRequest(client, server, jwt, "/provision/custom/" + hostID, "POST", form);
  }
  if (attempt.Kind == "custom") {
    // Here the form's "id" is the host, and it replaces an "id" that came with the data.
    form["id"] = hostID;
    form["key"] = attempt.Name;
    return zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID + "/module/custom", method, form);
  }
  // Every other kind lands here. Name is appended to the address as it stands, so it may hold a
  // further segment, as "cron_snap/5" does.
  return zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID + "/module/" + attempt.Name, method, form);
}

// Tries the attempts in order until one gives an answer to keep. Only a 404 or a refusing 2xx body
// moves on to the next; another status, an empty reply or an exception ends the call, so an action
// the panel may have carried out is not sent again by another path.
upstreamCallResult zjmfFirstEndpoint(const upstreamHTTPClient& client, const CloudServer& server,
                                     const std::string& jwt, const std::string& hostID,
                                     const std::vector<zjmfEndpointAttempt>& attempts, std::string_view label) {
  const std::string name(label);
  // Set beforehand so that an empty list of attempts still has an error to throw; rethrowing a
  // null exception_ptr is undefined.
  std::exception_ptr last = std::make_exception_ptr(UpstreamError("zjmf " + name + " unsupported"));
  std::optional<upstreamCallResult> refused;  // the first refusal body, answered when nothing else offers it
  for (std::size_t n = 0; n < attempts.size(); ++n) {
    // A transport error or timeout ends the list: the panel may have acted on this path.
    upstreamCallResult result = zjmfEndpoint(client, server, jwt, hostID, attempts[n]);
    if (result.StatusCode == 404) {
      last = std::make_exception_ptr(UpstreamError(httpFailure(name, result)));
      continue;
    }
    if (!net::is2xx(result.StatusCode)) throw UpstreamError(httpFailure(name, result));
    if (!result.Body.empty()) {
      // The last attempt's refusal is not held back but returned as it is. One kept in `refused`
      // is therefore answered only when the attempts after it end in a 404: refusal, 404 gives the
      // first body, while refusal, refusal gives the second.
      if (answeredUnsupported(result) && n + 1 < attempts.size()) {
        if (!refused) refused = std::move(result);
        continue;
      }
      return result;
    }
    // Reached when the body is null or an empty object or list. Text that is not blank is wrapped
    // under "html", in Body and Payload alike, so callers still receive an object.
    if (!TrimSpace(result.Text).empty()) {
      result.Body = Json{{"html", result.Text}};
      result.Payload = result.Body;
      return result;
    }
    throw UpstreamError("zjmf " + name + " returned empty payload");
  }
  // A refusal is preferred to the stored 404 error, because it carries the panel's own words.
  if (refused) return *refused;
  std::rethrow_exception(last);
}

upstreamCallResult zjmfTaskList(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                const std::string& hostID) {
  // Taken once, so both entries carry the same times.
  const std::string now = nowRFC3339();
  Json tasks = Json::array();
  std::exception_ptr ignored;

  auto status = tryRequest([&] { return zjmfProvisionDefault(client, server, jwt, hostID, "status", Json::object()); },
                           ignored);
  // The second path is tried only when the first read threw. An answer that reports failure is
  // kept and simply adds no entry below.
  if (!status) {
    status = tryRequest(
        [&] { return zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID + "/module/status", "GET", Json{{"type", "host"}}); },
        ignored);
  }
  if (status && zjmfSuccess(status->Body)) {
    std::string msg = firstPayloadText(status->Payload, {"msg", "message", "des", "status"});
    tasks.push_back(Json{{"id", 1}, {"task_type", "status"}, {"status", 2}, {"progress", 100},
                         {"msg", msg.empty() ? "zjmf status synced" : msg}, {"hostid", hostID},
                         {"rel_type", "zjmf_finance"}, {"provider", "zjmf_finance"}, {"create_time", now},
                         {"start_time", now}, {"end_time", now}});
  }

  // Read separately from the power status: if either read fails softly, the other can still add
  // its entry. The ids are fixed, so a reinstall entry has id 2 even when it stands alone.
  auto reinstall = tryRequest(
      [&] { return zjmfRequest(client, server, jwt, "/v1/hosts/" + hostID + "/module/status", "GET", Json{{"type", "reinstall"}}); },
      ignored);
  if (reinstall && zjmfSuccess(reinstall->Body)) {
    // Progress that is missing or does not read as a number counts as finished. A value of 40
    // gives status 1 and an empty end_time, while 100 gives status 2 and an end_time of now.
    std::int64_t progress = 100;
    if (auto it = reinstall->Payload.find("progress"); it != reinstall->Payload.end()) {
      progress = int64FromAny(*it).value_or(100);
    }
    std::string msg = firstPayloadText(reinstall->Payload, {"msg", "message", "des"});
    tasks.push_back(Json{{"id", 2}, {"task_type", "reinstall"}, {"status", progress < 100 ? 1 : 2}, {"progress", progress},
                         {"msg", msg.empty() ? "zjmf reinstall status synced" : msg}, {"hostid", hostID},
                         {"rel_type", "zjmf_finance"}, {"provider", "zjmf_finance"}, {"create_time", now},
                         {"start_time", now}, {"end_time", progress >= 100 ? now : ""}});
  }

  // The page is as long as the list, so everything is on page 1. When both reads fail the answer
  // is still a 200, with an empty list and a total of 0.
  const auto n = static_cast<std::int64_t>(tasks.size());
  upstreamCallResult out;
  out.StatusCode = 200;
  Json data = {{"list", tasks}, {"provider", "zjmf_finance"}, {"meta", {{"total", n}, {"page", 1}, {"per_page", n}}}};
  // Body carries the whole envelope with its status, and Payload only the inner data.
  out.Body = Json{{"status", 200}, {"data", data}};
  out.Payload = data;
  return out;
}

// Matches the suffix and method against the known paths from top to bottom and sends the first
// match on. callZJMFPath has looked in functionTable before this, so power, password, reinstall
// and console suffixes do not get here.
upstreamCallResult callZJMFAdvancedPath(const upstreamHTTPClient& client, const CloudServer& server,
                                        const std::string& jwt, const std::string& hostID, std::string_view suffix,
                                        std::string_view rawPath, std::string_view method, const Json& payload) {
  Json data = mergeMapsAny(queryPayload(rawPath), payload);
  // The query is cut here because zjmfCloudSuffix leaves it on a path without the instance's
  // prefix; its values are already in `data`.
  const std::string clean(trimTrailingSlashes(suffix.substr(0, suffix.find('?'))));
  const std::string m = upper(method);
  auto attempts = [&](std::vector<zjmfEndpointAttempt> list, std::string_view label) {
    return zjmfFirstEndpoint(client, server, jwt, hostID, list, label);
  };
  // A lambda, so that segment 1 is read only in the branches where it is a snapshot id:
  // "/snapshots/7/restore" gives {"id": "7"}.
  auto idForm = [&] { return Json{{"id", pathSegment(clean, 1)}}; };

  if (clean.empty() && m == "GET") return instanceDetail(client, server, jwt, hostID);
  if (clean == "/nat_acl" && m == "GET") return natRuleList(client, server, jwt, hostID, data);
  if (clean == "/nat_acl" && m == "POST") return attempts({{"func", "addNatAcl", "POST", data}}, "addNatAcl");
  if (clean.starts_with("/nat_acl/") && m == "DELETE") {
    // "/nat_acl/" is 9 characters long, so "/nat_acl/15" leaves "15".
    return attempts({{"func", "delNatAcl", "POST", Json{{"id", clean.substr(9)}}}}, "delNatAcl");
  }
  if (clean == "/snapshots" && m == "GET") {
    return attempts({{"func", "listSnapBackup", "POST", data}, {"module", "snapshot", "GET", data},
                     {"custom", "snapshot", "GET", data}, {"module", "snapshots", "GET", data}},
                    "snapshot");
  }
  if (clean.starts_with("/disks/") && clean.ends_with("/snapshots") && m == "POST") {
    return createSnapshot(client, server, jwt, hostID, clean, data);
  }
  // Snapshots and backups are numbered apart at the panel: the id names one of the kind asked
  // for (type "backup", else a snapshot), never the other kind's object of the same number.
  const bool backup = TrimSpace(plainText(data.value("type", Json()))) == "backup";
  if (clean.starts_with("/snapshots/") && clean.ends_with("/restore") && m == "POST") {
    return attempts({{"func", backup ? "restoreBackup" : "restoreSnap", "POST", idForm()}}, "restore snapshot");
  }
  if (clean.starts_with("/snapshots/") && m == "DELETE") {
    return attempts({{"func", backup ? "deleteBackup" : "deleteSnap", "POST", idForm()}}, "delete snapshot");
  }
  if (clean == "/cron_snap" && m == "GET") {
    return attempts({{"module", "cron_snap", "GET", data}, {"module", "cron_snapshot", "GET", data},
                     {"custom", "cron_snap", "GET", data}, {"custom", "cron_snapshot", "GET", data}},
                    "cron snapshot");
  }
  if (clean == "/cron_snap" && m == "POST") {
    // The second name is used only after the panel refused the first, so one request does not set
    // up two schedules.
    return attempts({{"module", "cron_snap", "POST", data}, {"module", "cron_snapshot", "POST", data}},
                    "create cron snapshot");
  }
  if (clean.starts_with("/cron_snap/") && m == "DELETE") {
    // The id travels in the endpoint name, which zjmfEndpoint appends to the address: id 5 becomes
    // module/cron_snap/5.
    const std::string x = pathSegment(clean, 1);
    return attempts({{"module", "cron_snap/" + x, "DELETE", data}, {"module", "cron_snapshot/" + x, "DELETE", data}},
                    "delete cron snapshot");
  }
  if (clean == "/firewall" && m == "GET") {
    return attempts({{"module", "security_groups", "GET", data}, {"custom", "security_groups", "GET", data},
                     {"module", "firewall", "GET", data}, {"custom", "firewall", "GET", data}},
                    "firewall");
  }
  if (clean == "/charts" && m == "GET") {
    // A missing or blank type would leave the chart unnamed, so it becomes "cpu"; any other type
    // is passed on unchanged.
    if (TrimSpace(plainText(data.value("type", Json()))).empty()) data["type"] = "cpu";
    return attempts({{"module", "charts", "GET", data}}, "charts");
  }
  if (clean == "/tasks" && m == "GET") return zjmfTaskList(client, server, jwt, hostID);
  // A known path with a method not listed above, such as PUT on /firewall, ends here as well.
  throw HTTPError(400, "魔方财务实例暂不支持该上游接口：" + std::string(rawPath));
}

// Entry point for one instance path: it checks the request, logs in to the panel and hands the
// rest to moduleFunction or callZJMFAdvancedPath. The checks come first, so a request refused by
// them costs no login.
upstreamCallResult callZJMFPath(const CloudServer& server, const Instance& instance, std::string_view path,
                                std::string_view method, const Json& payload, UpstreamDeadline earlier) {
  const std::string suffix = zjmfCloudSuffix(instance, path);
  // An empty suffix is the instance itself, so only its own deletion is refused; DELETE on a
  // snapshot or a NAT rule goes on.
  if (suffix.empty() && upper(method) == "DELETE") {
    throw HTTPError(400, "魔方财务实例不支持通过本站直接销毁或改配，请使用魔方财务取消/升降级流程");
  }
  // Must come before hostID is made, which dereferences the id. zjmfCloudSuffix gives "" for a
  // missing id and so does not report it.
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  // Replacing a payload that is no object lets the functions below read members by key without
  // testing for it.
  const Json data = payload.is_object() ? payload : Json::object();
  const std::string password = upstreamPassword(server, "上游节点密码解密失败：");
  const upstreamHTTPClient client = newUpstreamHTTPClient(kZJMFPathTimeout, earlier);
  const std::string jwt = zjmfLogin(client, server, password);
  const std::string hostID = std::to_string(*instance.UpstreamID);

  const auto& table = functionTable();
  if (auto fn = table.find(suffix); fn != table.end()) return moduleFunction(client, server, jwt, hostID, fn->second, data);
  return callZJMFAdvancedPath(client, server, jwt, hostID, suffix, path, method, data);
}

}  // namespace orv::commerce
