// Cloud-server administration through its route tree against a real database, and the
// connectivity test against fake DCIM nodes and ZJMF panels.

#include <optional>
#include <string>
#include <vector>

#include "../admin_fixture.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/provision/cloud_servers.h"
#include "support/fakes/fake_http_server.h"
#include "support/fakes/upstream_fakes.h"

namespace orv::commerce {
namespace {

using testing::Reply;
using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeDCIMNode;
using testsupport::FakeHttpServer;
using testsupport::FakeZJMFPanel;
using testsupport::TextReply;

// The path is the sum of the two mounts made in SetUp: /api/v1 and /admin/cloud-servers.
const std::string kBase = "/api/v1/admin/cloud-servers";

// Sends requests through the real route tree, with role checks and database included. The role
// passed to Do decides who is asking, so a test can switch between administrators without any
// login.
class CloudServersTest : public testing::AdminTest {
 protected:
  // The base fixture goes first, since the lines below use its pool() and logger_.
  void SetUp() override {
    AdminTest::SetUp();
    // The key is set through a free function and not handed to the service, so it has to be in
    // place before a test stores or decrypts a password.
    SetStoredSecretKey("cloud-servers-test-secret");
    auto service = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<testing::RoleAuthenticator>(), logger_);
    auto admin = NewAdminHandler(service, auth, logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/cloud-servers", admin->CloudServerRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override { SetStoredSecretKey(""); }

  // Returns the id of the new server, or 0 when the reply has none. It uses EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value; after a failure the test goes
  // on with id 0.
  std::int64_t Create(const Json& body) {
    Reply r = Do("POST", kBase, body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data().value("ID", std::int64_t{0});
  }

  // Reads the column straight from the table, because the API's views leave the cipher out. The
  // row must exist.
  std::string StoredCipher(std::int64_t id) {
    return db::Handle(pool())
        .QueryRow("SELECT password_encrypted FROM cloud_servers WHERE id = ?", {id})
        ->Get<std::string>(0);
  }
};

// A DCIM node (ordinary account: login at /v1/login?a=a answers the token) whose /v1/tasks
// answers `status` with `body`, and a ZJMF panel whose login and /host/header answer as given.

Json ServerBody(const std::string& name, int port, const std::string& type = "dcim_cloud") {
  // A complete connection to a node on this machine. Tests override single keys, so whatever
  // differs from this body is what the test is about.
  return Json{{"name", name},         {"server_type", type},  {"hostname", "127.0.0.1"},
              {"port", port},         {"username", "shop"},   {"password", "s3cret"}};
}

TEST(CloudServerPayload, UnsavedServerReadsLooseValues) {
  // This reader is more lenient than the save routes: it takes "8443" as a port and "yes" as a
  // switch, both of which a save refuses with 400. The host comes from base_url, because hostname
  // is missing and host is blank.
  CloudServer c = cloudServerFromPayload(Json{{"name", "  edge "},
                                              {"base_url", "panel.example"},
                                              {"host", "   "},
                                              {"port", "8443"},
                                              {"secure", "yes"},
                                              {"disabled", 0},
                                              {"server_type", nullptr}});
  EXPECT_EQ(c.Name, "edge");
  EXPECT_EQ(c.Hostname, "panel.example");
  EXPECT_EQ(c.Port, 8443);
  EXPECT_TRUE(c.Secure);
  EXPECT_FALSE(c.Disabled);
  // A null type counts as missing and gets the default kind.
  EXPECT_EQ(c.ServerType, "dcim_cloud");
  EXPECT_EQ(c.AccountType, "admin");
  EXPECT_EQ(c.PasswordEncrypted, "");
  // When both keys carry a value, hostname wins over host.
  EXPECT_EQ(cloudServerFromPayload(Json{{"hostname", "a"}, {"host", "b"}}).Hostname, "a");
}

TEST_F(CloudServersTest, PasswordIsStoredEncryptedAndKeptOnUpdate) {
  Reply created = Do("POST", kBase, ServerBody("edge-1", 8080, "zjmf_finance"));
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const Json& view = created.data();
  const std::int64_t id = view["ID"].get<std::int64_t>();
  EXPECT_EQ(view["Name"], "edge-1");
  EXPECT_EQ(view["Port"], 8080);
  EXPECT_TRUE(view["has_password"].get<bool>());
  // The cipher must not show under either spelling, the view's or the column's.
  EXPECT_FALSE(view.contains("PasswordEncrypted"));
  EXPECT_FALSE(view.contains("password_encrypted"));
  EXPECT_TRUE(view["LastCheckAt"].is_null());
  EXPECT_TRUE(view["UserPrefix"].is_null());
  EXPECT_EQ(view["CreatedAt"].get<std::string>().back(), 'Z');
  const std::string cipher = StoredCipher(id);
  EXPECT_EQ(decryptStoredSecret(cipher), "s3cret");
  // Searches the whole reply, so the cipher would be found under any key.
  EXPECT_EQ(created.body.dump().find(cipher), std::string::npos);

  // Without a password, or with an empty one, the stored cipher stays while the server stays
  // where it is (the host in another letter case or with blanks is the same host).
  for (const Json& pw : {Json(), Json(""), Json("   ")}) {
    Json body = {{"name", "edge-1b"}, {"hostname", " LOCALHOST "}, {"server_type", "zjmf_finance"}};
    // Every round starts from a save that sends the password, and the cipher is read after it,
    // because that save may write a new one. Both saves leave out the port, so the host's spelling
    // and the password are what differ between them.
    ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), Json{{"name", "edge-1b"}, {"hostname", "localhost"}, {"password", "s3cret"}, {"server_type", "zjmf_finance"}}).status, 200);
    const std::string kept = StoredCipher(id);
    // A null entry stands for leaving the key out, as opposed to sending an empty or blank text.
    if (!pw.is_null()) body["password"] = pw;
    Reply r = Do("PUT", kBase + "/" + std::to_string(id), body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_TRUE(r.data()["has_password"].get<bool>());
    // Comparing ciphers instead of decrypted text shows that the column kept its value exactly.
    EXPECT_EQ(StoredCipher(id), kept) << pw.dump();
  }
  // Another host, port, scheme or type without a password clears it; without server_type the
  // server becomes a DCIM node.
  for (const Json& move : {Json{{"hostname", "10.0.0.9"}}, Json{{"port", 9443}}, Json{{"secure", true}},
                           Json{{"server_type", "dcim_cloud"}}}) {
    // The password is stored again before every move. Otherwise the first move would have cleared
    // it already and the later ones would pass without proving anything.
    ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), Json{{"name", "edge-1b"}, {"hostname", "localhost"}, {"password", "s3cret"}, {"server_type", "zjmf_finance"}}).status, 200);
    Json body = {{"name", "edge-1b"}, {"hostname", "localhost"}, {"server_type", "zjmf_finance"}};
    // Overwrites or adds the one key that moves the server; the rest of the body equals what was
    // just saved.
    body.update(move);
    Reply r = Do("PUT", kBase + "/" + std::to_string(id), body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_FALSE(r.data()["has_password"].get<bool>()) << move.dump();
    EXPECT_EQ(StoredCipher(id), "") << move.dump();
  }
  // The host changes, and so does the kind, since server_type is left out. The password is kept
  // this time because it comes with the same save.
  Json moved = {{"name", "edge-1b"}, {"hostname", "10.0.0.9"}, {"password", "n3w"}};
  ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), moved).status, 200);
  EXPECT_EQ(Do("GET", kBase + "/" + std::to_string(id)).data()["ServerType"], "dcim_cloud");
  EXPECT_EQ(decryptStoredSecret(StoredCipher(id)), "n3w");

  // A password sent as a number is stored as its digits.
  ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), Json{{"name", "e"}, {"hostname", "h"}, {"password", 1234567}})
                .status,
            200);
  EXPECT_EQ(decryptStoredSecret(StoredCipher(id)), "1234567");

  Reply got = Do("GET", kBase + "/" + std::to_string(id));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.data()["Name"], "e");

  // A server created without a password has none to show.
  std::int64_t bare = Create(Json{{"name", "bare"}, {"hostname", "h"}});
  EXPECT_EQ(StoredCipher(bare), "");
  EXPECT_FALSE(Do("GET", kBase + "/" + std::to_string(bare)).data()["has_password"].get<bool>());
}

// A plain administrator points a saved node at another host and tests it there: the capture
// server sees no stored password, whatever the node's kind.
TEST_F(CloudServersTest, HostChangeTestCarriesNoStoredPassword) {
  for (std::string type : {"dcim_cloud", "zjmf_finance"}) {
    SCOPED_TRACE(type);
    // Stands in for the host the node is moved to and records every request. Its answer does not
    // matter, only what reaches it.
    FakeHttpServer capture([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "{}"}; });
    Json body = ServerBody("edge", 1, type);
    body["password"] = "n0de-pa55word";
    // Names under .invalid are reserved and do not resolve, so the node's first address leads
    // nowhere.
    body["hostname"] = "nodes.invalid";
    const std::int64_t id = Create(body);
    // Host and port change and no password is sent, which must clear the stored one before the
    // test call is made.
    Json move = {{"name", "edge"}, {"hostname", "127.0.0.1"}, {"port", capture.port()}, {"server_type", type}};
    ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), move, "admin").status, 200);
    Reply r = Do("POST", kBase + "/" + std::to_string(id) + "/test", nullptr, "admin");
    // The route answers 200 even when the node cannot be used; the verdict is in the body.
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // A node left without a password may not be called at all. The loop then has nothing to check,
    // and that outcome is fine too.
    for (const auto& req : capture.requests()) {
      // Target, body and headers are searched together. The password consists of letters, digits
      // and a hyphen, which URL encoding leaves unchanged, so a plain text search finds it in a
      // form or query as well.
      std::string all = req.target + "\n" + req.body;
      for (const auto& [name, value] : req.headers) all += "\n" + name + ": " + value;
      EXPECT_EQ(all.find("n0de-pa55word"), std::string::npos) << all;
    }
  }
}

// Everything a capture server received, in one text: targets, headers and bodies.
std::string Received(const FakeHttpServer& capture) {
  std::string all;
  for (const auto& req : capture.requests()) {
    all += req.target + "\n" + req.body + "\n";
    for (const auto& [name, value] : req.headers) all += name + ": " + value + "\n";
  }
  return all;
}

// A plain administrator changes one value the node's calls are made with and tests the node:
// the stored password goes out only when the save sent it anew, whatever the value was.
TEST_F(CloudServersTest, SaveThenTestCarriesTheStoredPasswordOnlyWithItsValues) {
  // Starting and stopping a server yields a port number on which nothing listens any more.
  FakeHttpServer closed([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
  const int closedPort = closed.port();
  closed.Stop();
  // One value that is changed by the save. The node is created with start laid over the usual
  // body, and change is then laid over the save.
  struct Change {
    std::string label;
    Json start;   // over the node at the capture
    Json change;  // what the save changes
  };
  const std::vector<Change> changes = {
      {"host name", Json::object(), {{"hostname", "localhost"}}},
      {"port", {{"port", closedPort}}, {{"port", 0}}},  // 0: filled in with the capture's port below
      {"user name", Json::object(), {{"username", "someone-else"}}},
      {"account kind", Json::object(), {{"account_type", "agent"}}},
      {"user id", Json::object(), {{"client_id", 7}}},
      {"user prefix", Json::object(), {{"user_prefix", "x-"}}},
  };
  // One way of treating the password in the save; anew marks the case in which a real new password
  // is sent.
  struct Sent {
    std::string label;
    Json password;  // null: left out
    bool anew;
  };
  const std::vector<Sent> sent = {
      {"sent anew", "n3w-pa55", true}, {"mask", "***", false}, {"blank", "", false}, {"left out", nullptr, false}};
  // Six changes times four ways to send the password make 24 rounds, each with its own capture
  // server and node, so no request can be counted in the wrong round.
  for (const auto& c : changes) {
    for (const auto& p : sent) {
      SCOPED_TRACE(c.label + " / " + p.label);
      FakeHttpServer capture([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "tok"}; });
      Json body = ServerBody("edge", capture.port());
      body["password"] = "st0red-pa55";
      body.update(c.start);
      const std::int64_t id = Create(body);
      // The kind may be left out, because it falls back to dcim_cloud, which is what ServerBody
      // created.
      Json save = {{"name", "edge"}, {"hostname", "127.0.0.1"}, {"port", capture.port()}};
      for (auto it = c.change.begin(); it != c.change.end(); ++it) {
        // The port in the table is a placeholder, as the capture's port is not known until the
        // round starts.
        save[it.key()] = it.key() == "port" ? Json(capture.port()) : it.value();
      }
      if (!p.password.is_null()) save["password"] = p.password;
      ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), save, "admin").status, 200);
      ASSERT_EQ(Do("POST", kBase + "/" + std::to_string(id) + "/test", nullptr, "admin").status, 200);
      const std::string received = Received(capture);
      // The old password must be absent in all four cases, including the mask: sending "***" keeps
      // a password only while the connection stays the same.
      EXPECT_EQ(received.find("st0red-pa55"), std::string::npos) << received;
      // Finding the new password also proves that the test call really reached the capture server.
      if (p.anew) EXPECT_NE(received.find("n3w-pa55"), std::string::npos) << received;
    }
  }
  // Nothing the calls are made with changed (a new name, remark or order): the password stays.
  FakeHttpServer capture([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "tok"}; });
  // This is the counterpart to the rounds above. It shows that a kept password does reach the
  // capture server, so its absence there is not just a node that was never logged in to.
  Json body = ServerBody("edge", capture.port());
  body["password"] = "st0red-pa55";
  const std::int64_t id = Create(body);
  // The user name is sent but equals the stored one. What counts is a changed value, not a key
  // that is present.
  Json save = {{"name", "renamed"}, {"hostname", "127.0.0.1"}, {"port", capture.port()}, {"remark", "r"},
               {"sort_order", 3}, {"username", "shop"}};
  ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), save, "admin").status, 200);
  ASSERT_EQ(Do("POST", kBase + "/" + std::to_string(id) + "/test", nullptr, "admin").status, 200);
  EXPECT_NE(Received(capture).find("st0red-pa55"), std::string::npos);
}

// A node saved back with its password as the view shows it ("***") keeps the stored password,
// whoever saves it: the next call logs in with it, and the mask is never stored as a password.
TEST_F(CloudServersTest, AMaskedPasswordSavedBackKeepsTheStoredOne) {
  FakeHttpServer capture([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "tok"}; });
  Json body = ServerBody("edge", capture.port());
  body["password"] = "st0red-pa55";
  const std::int64_t id = Create(body);
  for (const std::string role : {"admin", "super_admin"}) {
    // The mask is recognised with blanks around it too.
    for (const Json& mask : {Json("***"), Json(" *** ")}) {
      SCOPED_TRACE(role + " " + mask.dump());
      // Copies the whole original body, so host, port and user name stay the same. Had one of them
      // changed, the stored password would be cleared instead of kept.
      Json save = body;
      save["password"] = mask;
      save["remark"] = "saved by " + role;
      ASSERT_EQ(Do("PUT", kBase + "/" + std::to_string(id), save, role).status, 200);
      // Checks the stored value as well as the call below, since a mask saved as a password would
      // show up here first.
      EXPECT_EQ(decryptStoredSecret(StoredCipher(id)), "st0red-pa55");
      // One capture server serves all four rounds. Requests from this index on belong to the
      // current one; without it, an earlier round's login could satisfy the check.
      const std::size_t seen = capture.requests().size();
      ASSERT_EQ(Do("POST", kBase + "/" + std::to_string(id) + "/test", nullptr, role).status, 200);
      std::string sent;
      const auto requests = capture.requests();
      for (std::size_t i = seen; i < requests.size(); ++i) {
        sent += requests[i].target + "\n" + requests[i].body + "\n";
        for (const auto& [name, value] : requests[i].headers) sent += name + ": " + value + "\n";
      }
      EXPECT_NE(sent.find("st0red-pa55"), std::string::npos) << sent;
    }
  }
}

// A node's host is a host name or an address with an optional port, on every writer and test.
TEST_F(CloudServersTest, HostsAreHostNamesOrAddressesOnly) {
  // The list covers a path, query or fragment, user info, a scheme, blanks and control characters,
  // and broken ports and brackets. The ports 0 and 70000 lie just outside and well outside 1 to
  // 65535, "node.example:" has a colon without a number, and "a..b" has an empty label.
  const std::string bad[] = {"127.0.0.1/internal?x=1", "127.0.0.1/latest/meta-data", "node.example?x=1",
                             "node.example#top",       "user:pw@node.example",      "user@node.example",
                             "http://node.example",    "node .example",             "node.example:80x",
                             "node.example:0",         "node.example:70000",        "[::1",
                             "[zz::1]",                "a..b",                      "node.example:",
                             "\\node",                 "node.exa\tmple"};
  for (const auto& host : bad) {
    SCOPED_TRACE(host);
    // Saving and testing an unsaved server are separate ways in, so each has to refuse the host
    // itself.
    Reply created = Do("POST", kBase, Json{{"name", "n"}, {"hostname", host}, {"password", "p"}});
    EXPECT_EQ(created.status, 400) << created.body.dump();
    Reply tested = Do("POST", kBase + "/test", Json{{"hostname", host}, {"password", "p"}});
    EXPECT_EQ(tested.status, 400) << tested.body.dump();
  }
  // None of the refused saves left a row behind.
  EXPECT_EQ(Do("GET", kBase).data()["total"], 0);
  const std::int64_t id = Create(Json{{"name", "n"}, {"hostname", "node.example"}});
  EXPECT_EQ(Do("PUT", kBase + "/" + std::to_string(id), Json{{"name", "n"}, {"hostname", "h/x"}}).status, 400);
  EXPECT_EQ(Do("GET", kBase + "/" + std::to_string(id)).data()["Hostname"], "node.example");
  // A row written before the check is not tested where it points.
  db::Handle(pool()).Exec("UPDATE cloud_servers SET hostname = '127.0.0.1/x?y' WHERE id = ?", {id});
  EXPECT_EQ(Do("POST", kBase + "/" + std::to_string(id) + "/test").status, 400);

  // Pairs of the host as sent and as stored. Surrounding blanks are trimmed, while letter case, an
  // underscore and one trailing slash are kept as written.
  const std::pair<std::string, std::string> good[] = {
      {"node.example", "node.example"}, {"10.0.0.1", "10.0.0.1"},   {"[::1]", "[::1]"},
      {"[::1]:8443", "[::1]:8443"},     {"node.example:8443", "node.example:8443"},
      {"node-1.example/", "node-1.example/"}, {" Node_1.Example ", "Node_1.Example"}};
  for (const auto& [host, stored] : good) {
    SCOPED_TRACE(host);
    Reply r = Do("POST", kBase, Json{{"name", "n"}, {"hostname", host}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["Hostname"], stored);
  }
}

// A test tells whether the node answered and how, never what it said, and follows no redirect.
TEST_F(CloudServersTest, TestReadsNothingAndFollowsNoRedirect) {
  // Enough for either kind to log in when it answers 200; everything else of it is the peer's.
  const std::string body = R"({"status":200,"jwt":"J","msg":"INTERNAL-MSG","data":"INTERNAL-BODY"})";
  // ok is the expected verdict. The status is what the peer answers to every request, the login
  // included, so a 401 here means the login failed and the node does not pass.
  struct Case {
    std::string type;
    int status;
    bool ok;
  } cases[] = {
      {"dcim_cloud", 200, true},    {"dcim_cloud", 302, false},   {"dcim_cloud", 401, false},
      {"dcim_cloud", 503, false},   {"zjmf_finance", 200, true},  {"zjmf_finance", 302, false},
      {"zjmf_finance", 404, false}, {"zjmf_finance", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    FakeHttpServer capture([&](const FakeHttpRequest&) {
      FakeHttpResponse r{c.status, {}, body};
      // The redirect points back at the same server, so following it would show up among the
      // captured requests.
      if (c.status == 302) r.headers = {{"Location", "/latest/meta-data"}};
      return r;
    });
    Json payload = ServerBody("t", capture.port(), c.type);
    // Id 0 selects the route for an unsaved server and the other id the saved one, so both run
    // against the same peer. The list is built before the loop starts, so the node is already
    // saved during the first pass.
    for (std::int64_t id : {std::int64_t{0}, Create(payload)}) {
      // Both passes share one capture server, so each looks only at the requests made after this
      // count.
      const std::size_t before = capture.requests().size();
      Reply r = Do("POST", kBase + (id ? "/" + std::to_string(id) : std::string()) + "/test", payload);
      ASSERT_EQ(r.status, 200) << r.body.dump();
      EXPECT_EQ(r.data()["ok"], c.ok) << r.body.dump();
      // The marker is in both the msg and the data of the peer's answer, so any quoting of that
      // answer in the reply would be noticed.
      EXPECT_EQ(r.body.dump().find("INTERNAL"), std::string::npos) << r.body.dump();
      for (std::size_t i = before; i < capture.requests().size(); ++i) {
        EXPECT_NE(capture.requests()[i].path, "/latest/meta-data");
      }
      // A redirect on the login is its answer: no second request.
      if (c.status == 302) EXPECT_EQ(capture.requests().size() - before, 1u);
    }
  }
}

TEST_F(CloudServersTest, SaveRefusals) {
  const std::string required = "cloud server name and hostname are required";
  // Null and blank values count as missing for the two required fields. Keys are matched with
  // their letter case, so "Name" is unknown although "name" is valid. An id that is no positive
  // number gives 400, a well-formed id without a row 404.
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", kBase, Json::object(), 400, required},
      {"POST", kBase, Json{{"name", nullptr}, {"hostname", "h"}}, 400, required},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "  "}}, 400, required},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "h"}, {"nope`; DROP", 1}}, 400, "unknown field: nope`; DROP"},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "h"}, {"Name", "x"}}, 400, "unknown field: Name"},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "h"}, {"password_encrypted", "plain"}}, 400,
       "password_encrypted cannot be set; send password"},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "h"}, {"port", Json::array({1})}}, 400,
       "invalid value for port: must be a whole number from 0 to 65535"},
      {"POST", kBase, Json{{"name", "n"}, {"hostname", "h"}, {"remark", Json::array({1})}}, 400, "请求参数不正确"},
      {"POST", kBase, Json("[1]"), 400, "请求参数不正确"},
      {"POST", kBase, Json("{bad"), 400, "请求参数不正确"},
      {"PUT", kBase + "/abc", Json{{"name", "n"}, {"hostname", "h"}}, 400, "请求参数不正确"},
      {"PUT", kBase + "/0", Json{{"name", "n"}, {"hostname", "h"}}, 400, "请求参数不正确"},
      {"PUT", kBase + "/99", Json{{"name", "n"}, {"hostname", "h"}}, 404, "cloud server not found"},
      {"GET", kBase + "/99", nullptr, 404, "cloud server not found"},
  };
  for (const auto& c : cases) {
    // Status and message are both compared, because many of the cases share the status 400 and
    // differ only in the reason.
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.method << " " << c.body.dump();
  }
  EXPECT_EQ(Do("GET", kBase).data()["total"], 0);
}

// A value staff type is read as typed or refused naming the field (a date or a fraction in a
// number column, which it would convert or round, a text, null in a column without null, a
// switch other than true/false/1/0, a kind of node the code would read differently): 400, nothing
// stored, on a new server and on a saved one alike.
TEST_F(CloudServersTest, ValuesTheColumnsCannotTakeAreRefusedWith400) {
  // A valid server that each refused update below is aimed at; its values are read again after the
  // loop.
  const std::int64_t id = Create(ServerBody("kept", 8443));
  const std::string port = "must be a whole number from 0 to 65535", flag = "must be true or false (or 1 or 0)";
  struct Case {
    std::string key;
    Json value;
    std::string problem;
  };
  // The type counts as much as the value: the text "8443" is refused as a port and "7" as a client
  // id. 65536 and -1 are the nearest numbers outside the port range, and the kind must match
  // exactly, without another letter case or a trailing blank.
  const Case cases[] = {
      {"port", "9999-12-31", port},
      {"port", "9999-12-31T00:00:00Z", port},
      {"port", nullptr, port},
      {"port", 1.5, port},
      {"port", "1e3", port},
      {"port", "8443", port},
      {"port", 65536, port},
      {"port", -1, port},
      {"sort_order", "abc", "must be a whole number"},
      {"sort_order", nullptr, "must be a whole number"},
      {"sort_order", 1.5, "must be a whole number"},
      {"sort_order", "1e3", "must be a whole number"},
      {"client_id", "2026-01-01", "must be a whole number of at least 1"},
      {"client_id", 1.5, "must be a whole number of at least 1"},
      {"client_id", "7", "must be a whole number of at least 1"},
      {"client_id", 0, "must be a whole number of at least 1"},
      {"secure", nullptr, flag},
      {"secure", "yes", flag},
      {"secure", 2, flag},
      {"disabled", nullptr, flag},
      {"disabled", 0.5, flag},
      {"disabled", "true", flag},
      {"server_type", "ZJMF_finance", "must be one of dcim_cloud, zjmf_finance, dcim, dcimcloud"},
      {"server_type", "DCIM", "must be one of dcim_cloud, zjmf_finance, dcim, dcimcloud"},
      {"server_type", "zjmf_finance ", "must be one of dcim_cloud, zjmf_finance, dcim, dcimcloud"},
  };
  for (const Case& c : cases) {
    const std::string detail = "invalid value for " + c.key + ": " + c.problem;
    // Apart from the key under test the body is valid, so the refusal can come only from that key.
    Json body{{"name", "n"}, {"hostname", "h.example"}};
    body[c.key] = c.value;
    Reply created = Do("POST", kBase, body);
    EXPECT_EQ(created.status, 400) << c.key << " " << c.value.dump() << " " << created.body.dump();
    EXPECT_EQ(created.detail(), detail) << c.key << " " << c.value.dump();
    // Starts from the values already stored, so an update that slipped through would change just
    // the field under test.
    Json update = ServerBody("kept", 8443);
    update[c.key] = c.value;
    Reply saved = Do("PUT", kBase + "/" + std::to_string(id), update);
    EXPECT_EQ(saved.status, 400) << c.key << " " << c.value.dump() << " " << saved.body.dump();
    EXPECT_EQ(saved.detail(), detail) << c.key << " " << c.value.dump();
  }
  // Only the server made at the start exists, so no refused create was stored.
  EXPECT_EQ(Do("GET", kBase).data()["total"], 1);
  const Json kept = Do("GET", kBase + "/" + std::to_string(id)).data();
  EXPECT_EQ(kept["Port"], 8443);
  EXPECT_EQ(kept["SortOrder"], 0);
  EXPECT_EQ(kept["Secure"], false);

  // What callers send is taken: whole numbers (1e3 is one), true/false or 1/0, null to clear the
  // client id, the kinds as the code spells them.
  Json update = ServerBody("kept", 8443);
  // 1e3 is a floating-point number in the JSON, yet it is whole and is stored as 1000. The text
  // "1e3" is refused in the table above.
  update.update(Json{{"sort_order", -3}, {"client_id", 1e3}, {"secure", 1}, {"disabled", false},
                     {"server_type", "dcim"}});
  Reply saved = Do("PUT", kBase + "/" + std::to_string(id), update);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.data()["SortOrder"], -3);
  EXPECT_EQ(saved.data()["ClientID"], 1000);
  EXPECT_EQ(saved.data()["Secure"], true);
  EXPECT_EQ(saved.data()["ServerType"], "dcim");
  // Among the numbers and switches tried here, client_id is the one that accepts null, which
  // clears it.
  update["client_id"] = nullptr;
  EXPECT_TRUE(Do("PUT", kBase + "/" + std::to_string(id), update).data()["ClientID"].is_null());
}

// Where a node is reached (host, port, scheme, kind, account) decides which remote server the
// upstream ids of its servers name: while a server bound to the node is live, only a super
// administrator changes it, even with the password sent anew. The name and the password alone
// stay an administrator's; a node without live servers is anyone's to move.
TEST_F(CloudServersTest, APlainAdministratorLeavesTheConnectionOfANodeWithLiveServersAlone) {
  const std::int64_t id = Create(ServerBody("node", 8443));
  const std::string path = kBase + "/" + std::to_string(id);
  // The row is written directly to the table. What ties it to the node is cloud_server_id, and its
  // status makes it live.
  const std::int64_t server = testsupport::InsertRow(
      pool(), "instances",
      {{"user_id", 1}, {"order_id", 1}, {"product_id", 1}, {"status", "active"}, {"cloud_server_id", id},
       {"upstream_id", 4242}});
  // Remembered so that the refused saves can be shown to leave the password alone.
  const std::string cipher = StoredCipher(id);
  const std::vector<std::pair<std::string, Json>> cases = {
      {"hostname", "other.example"}, {"port", 9443},           {"secure", true},     {"server_type", "zjmf_finance"},
      {"account_type", "user"},      {"username", "someone"}, {"client_id", 7},     {"user_prefix", "p"},
  };
  for (const auto& [key, value] : cases) {
    // Each body repeats the stored connection and changes a single key, so the key named in the
    // refusal is known beforehand.
    Json body = ServerBody("node", 8443);
    body[key] = value;
    // A password sent anew would otherwise allow a connection to change, so sending it here shows
    // that the rule for live servers stands on its own.
    body["password"] = "their-own";
    Reply r = Do("PUT", path, body);
    EXPECT_EQ(r.status, 403) << key << " " << r.body.dump();
    // The message ends with the key that was changed.
    EXPECT_EQ(r.detail(), "only a super administrator may change where a node with live servers is reached: " + key);
  }
  Reply kept = Do("GET", path);
  EXPECT_EQ(kept.data()["Hostname"], "127.0.0.1");
  EXPECT_EQ(kept.data()["Username"], "shop");
  EXPECT_EQ(kept.data()["Port"], 8443);
  // The refusal covers the whole save: the new password sent along with the forbidden change was
  // not written either.
  EXPECT_EQ(StoredCipher(id), cipher);

  Json renamed = ServerBody("renamed", 8443);
  // A trailing slash does not make it another host, so this save counts as a change of name and
  // password only and is allowed.
  renamed["hostname"] = "127.0.0.1/";
  renamed["password"] = "rotated";
  EXPECT_EQ(Do("PUT", path, renamed).status, 200);
  // The cipher differs because this save did write the new password.
  EXPECT_NE(StoredCipher(id), cipher);
  Json moved = ServerBody("node", 8443);
  moved["hostname"] = "other.example";
  // The same host change that was refused above goes through for a super administrator while the
  // server is still live.
  EXPECT_EQ(Do("PUT", path, moved, "super_admin").status, 200);
  // Only the status changes and the row keeps pointing at the node, so it is the status that ends
  // the protection.
  db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {server});
  Json back = ServerBody("node", 8443);
  // The default role may now move the node back, which it could not do while the server was
  // active.
  EXPECT_EQ(Do("PUT", path, back).status, 200);
  EXPECT_EQ(Do("GET", path).data()["Hostname"], "127.0.0.1");
}

TEST_F(CloudServersTest, ListFiltersByStatusAndSearchInOrder) {
  // The rows are saved in this order, so edge-a gets the lowest id and edge-c the highest. Three
  // of them share the sort value 2, which makes the order among equals visible.
  struct Row {
    const char* name;
    const char* hostname;
    const char* type;
    const char* status;
    int sort;
  } rows[] = {
      {"edge-a", "10.0.0.1", "dcim_cloud", "offline", 2},  {"core", "edge.example", "dcim_cloud", "offline", 1},
      {"edge-b", "10.0.0.2", "dcim_cloud", "online", 0},   {"panel", "10.0.0.3", "zjmf_finance", "offline", 2},
      {"edge-c", "10.0.0.4", "dcim_cloud", "offline", 2},
  };
  for (const auto& r : rows) {
    Create(Json{{"name", r.name}, {"hostname", r.hostname}, {"server_type", r.type}, {"status", r.status},
                {"sort_order", r.sort}});
  }
  // Reduces a reply to the names of its items, in the order received.
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& item : r.data()["items"]) out.push_back(item["Name"].get<std::string>());
    return out;
  };
  Reply filtered = Do("GET", kBase + "?status=offline&search=edge");
  ASSERT_EQ(filtered.status, 200);
  // The search looks at names and hosts: core matches through edge.example, while edge-b is left
  // out for being online. Lower sort values come first and, among equals, the newer row, so core
  // (1) precedes edge-c and edge-a (both 2).
  EXPECT_EQ(names(filtered), (std::vector<std::string>{"core", "edge-c", "edge-a"}));
  EXPECT_EQ(filtered.data()["total"], 3);

  // keyword works as a second name for search, and the kind is searched too: "zjmf" occurs only in
  // the panel's type.
  EXPECT_EQ(names(Do("GET", kBase + "?keyword=zjmf")), (std::vector<std::string>{"panel"}));
  // The full order is edge-b (0), core (1), then edge-c, panel and edge-a (2, newest first).
  // Skipping one and taking two gives core and edge-c.
  Reply page = Do("GET", kBase + "?limit=2&offset=1");
  EXPECT_EQ(names(page), (std::vector<std::string>{"core", "edge-c"}));
  // The total counts the matching rows before paging, not the two returned.
  EXPECT_EQ(page.data()["total"], 5);
  EXPECT_EQ(page.data()["limit"], 2);
  EXPECT_EQ(page.data()["offset"], 1);
}

TEST_F(CloudServersTest, DeleteTwiceThenNotFound) {
  std::int64_t id = Create(Json{{"name", "gone"}, {"hostname", "h"}});
  Reply first = Do("DELETE", kBase + "/" + std::to_string(id));
  ASSERT_EQ(first.status, 200);
  // The reply is compared as a whole, so an extra key would fail the test as well.
  EXPECT_EQ(first.data(), (Json{{"deleted", true}, {"id", id}}));
  Reply second = Do("DELETE", kBase + "/" + std::to_string(id));
  // A repeated delete is reported as missing and does not count as a success.
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.detail(), "cloud server not found");
  EXPECT_EQ(Do("GET", kBase + "/" + std::to_string(id)).status, 404);
}

TEST_F(CloudServersTest, EveryRouteNeedsAnAdminRole) {
  // No server is created here, yet the routes with id 1 answer 403 and 401 rather than 404. The
  // role is therefore checked before the row is looked up. A wrong role gives 403, no role 401.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", kBase}, {"POST", kBase}, {"POST", kBase + "/test"}, {"GET", kBase + "/1"},
           {"PUT", kBase + "/1"}, {"DELETE", kBase + "/1"}, {"POST", kBase + "/1/test"}}) {
    Reply user = Do(method, path, Json::object(), "user");
    EXPECT_EQ(user.status, 403) << method << " " << path;
    EXPECT_EQ(user.detail(), "Insufficient permissions");
    EXPECT_EQ(Do(method, path, Json::object(), "").status, 401) << method << " " << path;
  }
  // Shows that the stronger role is let in too, so the refusals above are not simply a closed
  // route.
  EXPECT_EQ(Do("GET", kBase, nullptr, "super_admin").status, 200);
}

TEST_F(CloudServersTest, StoredServerTestJudgesTheUpstreamStatus) {
  // replyStatus and replyBody script the read made after a successful login; the other fields are
  // the expected verdict. Here 401 counts as reachable because the node did answer, whereas a
  // failed login would not pass. From 500 on the node is reported as faulty.
  struct Case {
    std::string type;
    int replyStatus;
    std::string replyBody;
    bool ok;
    long status;
    std::string message;
  } cases[] = {
      {"dcim_cloud", 401, "  unauthorized\n", true, 401, "上游节点可达"},
      {"dcim_cloud", 503, "busy", false, 503, "上游节点响应异常（HTTP 503）"},
      {"dcim_cloud", 200, std::string(300, 'x'), true, 200, "上游节点可达"},
      // Login works; whatever the panel says about host 0, an answer below 500 is reachable.
      {"zjmf_finance", 200, R"({"status":400,"msg":"host not found"})", true, 200, "上游节点可达"},
      {"zjmf_finance", 500, "oops", false, 500, "上游节点响应异常（HTTP 500）"},
  };
  for (auto& c : cases) {
    // Both fakes run in every round, but only the one matching the kind is scripted and called.
    const bool zjmf = c.type == "zjmf_finance";
    FakeDCIMNode node;
    FakeZJMFPanel panel;
    if (zjmf) {
      panel.Script("GET", "/host/header", TextReply(c.replyStatus, c.replyBody));
    } else {
      node.Script("GET", "/tasks", TextReply(c.replyStatus, c.replyBody));
    }
    Json body = ServerBody("t", zjmf ? panel.port() : node.port(), c.type);
    body["disabled"] = true;  // a disabled server is tested all the same
    std::int64_t id = Create(body);
    // The saved server is tested with its stored host. The host in this body is ignored, or the
    // call would not reach the fake.
    Reply r = Do("POST", kBase + "/" + std::to_string(id) + "/test", Json{{"hostname", "ignored.invalid"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // Equality of the whole object shows that the reply holds these three keys and nothing of the
    // peer's text, not even for the answer of 300 characters.
    EXPECT_EQ(r.data(), (Json{{"ok", c.ok}, {"status_code", c.status}, {"message", c.message}})) << c.type;
    if (zjmf) {
      EXPECT_EQ(panel.Logins().size(), 1u);
      auto reads = panel.Calls("GET", "/host/header");
      ASSERT_EQ(reads.size(), 1u);
      // The panel is asked about host 0, so the check needs no real host on it.
      EXPECT_EQ(reads[0].raw.query, "host_id=0");
    } else {
      EXPECT_EQ(node.Calls("GET", "/tasks").size(), 1u);
    }
  }
}

TEST_F(CloudServersTest, UnsavedServerTestAndItsFailures) {
  FakeDCIMNode node;
  node.Script("GET", "/tasks", TextReply(200, "[]"));
  FakeHttpServer closed([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
  // The number is taken before the server stops, and the port then refuses connections, which
  // makes the login fail below.
  const int closedPort = closed.port();
  closed.Stop();

  // With a password the unsaved server logs in; without one the client cannot decrypt it.
  Reply ok = Do("POST", kBase + "/test", Json{{"host", "127.0.0.1"}, {"port", node.port()}, {"password", "pw"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.data(), (Json{{"ok", true}, {"status_code", 200}, {"message", "上游节点可达"}}));

  // In both cases the attempt ends before the node's tasks are read. The expected text is compared
  // in full, although the field is called messagePart.
  struct Case {
    Json body;
    std::string messagePart;
  } failures[] = {
      {Json{{"hostname", "127.0.0.1"}, {"port", node.port()}}, "上游节点密码解密失败"},
      {Json{{"hostname", "127.0.0.1"}, {"port", closedPort}, {"password", "pw"}}, "上游登录失败"},
  };
  for (const auto& c : failures) {
    Reply r = Do("POST", kBase + "/test", c.body);
    // A failed attempt is a result and not an error of the request, so the status stays 200 and ok
    // carries the verdict.
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["ok"], false);
    // No answer came from the read itself, so there is no status code to report and the key is
    // left out.
    EXPECT_FALSE(r.data().contains("status_code"));
    EXPECT_EQ(r.data()["message"], c.messagePart) << r.body.dump();
  }

  // A request without a body counts as one without a host and is refused, unlike the failures
  // above, which have a host to try.
  Reply empty = Do("POST", kBase + "/test");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.detail(), "cloud server hostname is required");
  EXPECT_EQ(Do("POST", kBase + "/test", Json("{bad")).status, 400);
  Reply missing = Do("POST", kBase + "/77/test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "cloud server not found");
  EXPECT_EQ(Do("GET", kBase).data()["total"], 0);  // the test stores nothing
}

}  // namespace
}  // namespace orv::commerce
