#pragma once
// Fakes of the two upstream platforms on 127.0.0.1: a DCIM cloud node and a ZJMF finance panel.
// Both check their logins and tokens like the real services, record every request with its form
// decoded, and answer from per-route scripts over sensible defaults.
//
//   FakeDCIMNode node;
//   node.Script("POST", "/clouds/12/on", {200, {}, R"({"taskid":55})"});
//   node.SetTask(55, {Json{{"status", "running"}}, Json{{"status", 2}}});   // advances per poll
//   ... callDCIMPath(server(node.port()), "/clouds/12/on", "POST", ...) ...
//   EXPECT_EQ(node.Calls("POST", "/clouds/12/on").size(), 1u);
//
//   FakeZJMFPanel panel;
//   panel.SetHost(12, {{"domainstatus", "Active"}});
//   panel.SetReinstallProgress(12, 40);

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fakes/fake_http_server.h"

namespace orv::testsupport {

using UpstreamJson = nlohmann::ordered_json;

// One request as the platform understood it: the route (without "/v1" or "index.php?path="),
// the decoded form (query for GET, body otherwise; DELETE bodies too), and the raw request.
struct UpstreamCall {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> form;
  FakeHttpRequest raw;

  // The first value of a form key; "" when absent.
  std::string Value(const std::string& key) const;
  bool Has(const std::string& key) const;
};

// Routes scripted by method and exact path; a script may be a fixed reply or a function.
class UpstreamScripts {
 public:
  using Responder = std::function<FakeHttpResponse(const UpstreamCall&)>;
  void Set(const std::string& method, const std::string& path, FakeHttpResponse reply);
  void Set(const std::string& method, const std::string& path, Responder responder);
  void Clear(const std::string& method, const std::string& path);
  std::optional<FakeHttpResponse> Find(const UpstreamCall& call) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Responder> routes_;
};

// Reply helpers.
FakeHttpResponse JsonReply(int status, const UpstreamJson& body);
FakeHttpResponse TextReply(int status, std::string body);  // text/html, for non-JSON bodies
FakeHttpResponse DroppedReply();
// The status line and headers of `reply`, then half its body, then the connection closes.
FakeHttpResponse CutReply(FakeHttpResponse reply);
FakeHttpResponse DelayedReply(FakeHttpResponse reply, std::chrono::milliseconds delay);
// Takes the request and never answers (the connection stays open until the fake stops): the peer
// of a deadline case, which meets its deadline however slow the machine is.
FakeHttpResponse SilentReply();
// Whether `reply` is a SilentReply(): a table of answers gives that case alone a short deadline.
bool IsSilent(const FakeHttpResponse& reply);

// What both platform fakes share: the server, scripts, and the record of logins and calls.
class RecordingUpstream {
 public:
  int port() const { return server_->port(); }
  std::string base_url() const { return server_->base_url(); }

  // Replaces the reply of one route (for DCIM nodes the path without "/v1"; agent paths alike).
  void Script(const std::string& method, const std::string& path, FakeHttpResponse reply);
  void Script(const std::string& method, const std::string& path, UpstreamScripts::Responder responder);
  // Back to the platform's own answer for that route.
  void Unscript(const std::string& method, const std::string& path) { scripts_.Clear(method, path); }
  // Logins answer 401 from now on (or again succeed).
  void Refuse(bool refuse = true) { refuse_ = refuse; }

  // Requests after login, in order; with a method and path only those.
  std::vector<UpstreamCall> Calls(const std::string& method = "", const std::string& path = "") const;
  std::vector<UpstreamCall> Logins() const;
  std::vector<FakeHttpRequest> requests() const { return server_->requests(); }

 protected:
  RecordingUpstream() = default;
  void Start(bool tls, FakeHttpServer::Handler handler);
  // Records a login and answers its script, if any.
  std::optional<FakeHttpResponse> Login(const UpstreamCall& call);
  // Records an authenticated call and answers its script, if any.
  std::optional<FakeHttpResponse> Call(const UpstreamCall& call);

  UpstreamScripts scripts_;
  mutable std::mutex mu_;
  std::vector<UpstreamCall> calls_;
  std::vector<UpstreamCall> logins_;
  std::atomic<bool> refuse_{false};
  std::unique_ptr<FakeHttpServer> server_;  // last: stopped first
};

class FakeDCIMNode : public RecordingUpstream {
 public:
  static constexpr const char* kToken = "dcim-token";

  explicit FakeDCIMNode(bool tls = false);
  ~FakeDCIMNode() { server_->Stop(); }

  // GET /tasks/<id> answers the states in turn, one per poll; the last one sticks.
  void SetTask(std::int64_t id, std::vector<UpstreamJson> states);

  // The state GET /clouds/<id> answers ("on" unless set). Once KeepSuspensions() was called, an
  // unscripted POST /clouds/<id>/suspend sets "suspend" and /unsuspend sets "on"; a /renew leaves
  // a suspension in place, or lifts it when `renewalLifts`.
  void SetCloudStatus(std::int64_t id, std::string status);
  std::string CloudStatus(std::int64_t id) const;
  void KeepSuspensions(bool renewalLifts = false);

  // Security groups kept by the node, served on "/security_groups" and the paths under it,
  // "/security_group_rules/<id>" and "/security_group_rule_protocols". A group is an object as the
  // node answers it (id, name, description, uid, type, cloud_num, rule, ...). The list answers
  // {"data": [groups without their rules]}, filtered by `search` (a substring of the name or the
  // description), `user` (the uid) and `type`; a read sends the rules only for get_all_rule=1.
  // Unknown group or rule ids answer 404.
  //
  //   std::int64_t g = node.AddSecurityGroup({{"name", "web"}, {"description", "本地ID 7"}, {"uid", 3}});
  //   std::int64_t r = node.AddSecurityGroupRule(g, {{"protocol", "tcp"}, {"port", "22"}});
  std::int64_t AddSecurityGroup(UpstreamJson group);  // the id given, else the next free one
  std::int64_t AddSecurityGroupRule(std::int64_t groupID, UpstreamJson rule);
  std::vector<UpstreamJson> SecurityGroups() const;
  void SetSecurityGroupRuleProtocols(UpstreamJson protocols);
  // Runs before each group create is stored, outside the node's lock: it may block to hold a
  // create open.
  void OnSecurityGroupCreate(std::function<void(const UpstreamCall&)> hook);

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);
  FakeHttpResponse Default(const UpstreamCall& call);
  FakeHttpResponse SecurityGroupRoute(const UpstreamCall& call);
  UpstreamJson* FindSecurityGroup(std::int64_t id);  // under mu_

  std::map<std::int64_t, std::vector<UpstreamJson>> tasks_;
  std::map<std::int64_t, std::size_t> polls_;
  std::map<std::int64_t, std::string> cloud_status_;
  bool keep_suspensions_ = false;
  bool renewal_lifts_ = false;
  std::vector<UpstreamJson> security_groups_;
  std::int64_t next_security_group_ = 1;
  std::int64_t next_security_rule_ = 1;
  UpstreamJson rule_protocols_;
  std::function<void(const UpstreamCall&)> on_security_group_create_;
};

class FakeZJMFPanel : public RecordingUpstream {
 public:
  static constexpr const char* kJWT = "zjmf-jwt";

  explicit FakeZJMFPanel(bool tls = false);
  ~FakeZJMFPanel() { server_->Stop(); }

  // A host the panel knows: its detail (domainstatus etc.), answered by /host/header and
  // /v1/hosts/<id>. Unknown hosts answer 404.
  void SetHost(std::int64_t id, UpstreamJson detail);
  void RemoveHost(std::int64_t id);
  // The reinstall progress answered by the module status read; none: that read fails.
  void SetReinstallProgress(std::int64_t id, std::optional<int> progress);
  // Module functions ("/provision/default") fail for this host with that message.
  void FailFunctions(std::int64_t id, std::string message);
  // The purchase flow: /cart/settle opens invoice 900+n for a new Pending host 500+n;
  // /invoice_page answers the invoice total (default "10.00"); /apply_credit pays it (status
  // 1001); a paid host turns Active (with a dedicated ip and port 22) after `pollsToActive` reads
  // of its detail (default 1). /cart/clear names the order of an earlier settle with the same
  // downstream_id: unpaid {status 200, invoiceid, hostid}, paid {status 400, hostid}; for any
  // other id it finds nothing.
  void SetInvoiceTotal(std::string total);
  void SetPollsToActive(int polls);
  // A panel that pays at the settle: /cart/settle pays the new invoice from the account's credit
  // at once and answers status 1001 with the host.
  void PayAtSettle(bool pay = true);
  // Pushes a host state to a shop's call-back (POST <baseURL>/api/host/sync, JSON) signed with
  // `token`: signature = upper-case MD5 of {"id","rand_str","token"} as compact JSON with sorted
  // keys. `id` is sent (and signed) as given, a number or a text. Returns (status, body).
  std::pair<int, std::string> PushHostSync(const std::string& baseURL, const UpstreamJson& id, const std::string& token,
                                           UpstreamJson fields = UpstreamJson::object()) const;

  // The next request to the path is carried out as usual, but the connection is dropped instead
  // of answering (the panel acted, the caller cannot know).
  void DropReplyOnce(const std::string& path);
  // Every request to the path is carried out as usual (a purchase bought, an invoice paid, a host
  // cancelled), then answered with `reply` instead of the panel's own answer (an error body, a
  // 5xx, a cut or silent reply); nullopt: the panel's own answer again.
  void ActThenAnswer(const std::string& path, std::optional<FakeHttpResponse> reply);
  // Forgets the orders registered under downstream ids: /cart/clear finds nothing again.
  void ForgetOrders();
  // Hosts the panel created through /cart/settle, and of those the ones paid.
  int HostsBought() const;
  int HostsPaid() const;
  // A host's domainstatus ("Active" when it has none), "" for a host the panel does not have.
  std::string HostStatus(std::int64_t id) const;

  // How many requests reached a path (logins included).
  int Count(const std::string& path) const;

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);
  FakeHttpResponse Default(const UpstreamCall& call);

  std::map<std::int64_t, UpstreamJson> hosts_;
  std::map<std::int64_t, int> reinstall_;
  std::map<std::int64_t, std::string> failing_;
  std::map<std::int64_t, std::int64_t> invoices_;  // invoice id -> host id
  std::map<std::int64_t, int> pending_polls_;      // paid host -> detail reads left before Active
  std::string invoice_total_ = "10.00";
  int polls_to_active_ = 1;
  bool pay_at_settle_ = false;
  std::int64_t purchases_ = 0;
  std::map<std::string, int> counts_;
  std::map<std::string, std::int64_t> orders_;  // downstream_id -> invoice id
  std::map<std::int64_t, bool> paid_;           // invoice id -> paid
  std::map<std::string, int> drops_;
  std::map<std::string, FakeHttpResponse> after_acting_;
};

}  // namespace orv::testsupport
