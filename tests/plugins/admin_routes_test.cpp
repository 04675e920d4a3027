/*
 * Exercises the administrator's plugin routes over a real Service that works on two temporary
 * roots. Requests go straight into the router, except in the last test, which sends them to a
 * listening HTTP server. Call, Upload and Serve turn a request into a Reply of status and parsed
 * JSON, which the tests compare with what the Service reports and with the files on disk. Two
 * tests without the fixture check the rules that decide which configuration members are secret and
 * when a mask sent back is replaced by the stored value.
 */
#include "plugins/admin_routes.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <thread>

#include "domain/commerce/core/stored_secret.h"
#include "plugin_fixture.h"
#include "support/wait.h"
#include "zip_builder.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;

// The token picks the role: "user", "admin" and "super" give users 3, 1 and 2, the last with the
// role name "super_admin". An unknown token throws.
class FakeAuthenticator : public middleware::Authenticator {
 public:
  middleware::Principal Authenticate(const std::string& token) override {
    if (token == "admin") return {1, "admin", {}, std::nullopt};
    if (token == "super") return {2, "super_admin", {}, std::nullopt};
    if (token == "user") return {3, "user", {}, std::nullopt};
    throw std::runtime_error("bad token");
  }
};

// Must not occur inside a part's content, where it would end the part early. The same text goes
// into the Content-Type header of each upload.
const std::string kBoundary = "XyZ-boundary-42";

// Tests fill this by position as {name, value, filename}; leaving out the third makes an ordinary
// form field.
struct Part {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file part
};

// Each part is a delimiter line, its headers, a blank line and the value. The CRLF after the value
// belongs to the next delimiter, so the bytes of a package arrive unchanged. The final delimiter
// ends in two extra dashes; with no parts it is all there is.
std::string MultipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/zip";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// body stays a null Json when the response had no body, as with the plain 404 set up below.
struct Reply {
  int status = 0;
  Json body;
};

class AdminRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Secrets in saved configurations are sealed with this key, so it is set before the service
    // exists.
    commerce::SetStoredSecretKey("plugins-test-secret");
    // The order of the roots matters: uploads are installed in the first one, while plugins in the
    // second are listed but cannot be deleted through the routes.
    service_ = NewService({root().string(), later().string()}, testsupport::kCallDeadline, logger_);
    auto auth = middleware::NewAuth(std::make_shared<FakeAuthenticator>(), logger_);
    handler_ = NewHandler(service_, auth, logger_);
    tree_ = http::Router::New();
    tree_->Mount("/api/v1/admin/plugins", handler_->Routes());
    // Covers paths outside the mount. Unknown paths below it still meet the authorization first,
    // as the first test shows.
    tree_->NotFound([](http::Request&, http::Response& res) { res.status = 404; });
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path later() const { return dir_.path() / "later"; }

  // Sends as the super administrator unless told otherwise; an empty token leaves the
  // Authorization header out altogether. target is appended to the mount path, so "" is the list
  // and "?capability=..." filters it.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "super", const std::string& content_type = "") {
    http::Request req = http::NewRequest(method, "/api/v1/admin/plugins" + target, body);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    return Serve(req);
  }

  // Split from Call for requests that need more than a method, target and body, such as one with a
  // body_file. A body that is not JSON makes parse throw, which fails the test.
  Reply Serve(http::Request& req) {
    http::Response res;
    tree_->Serve(req, res);
    Reply r{res.status, Json()};
    if (!res.body.empty()) r.body = Json::parse(res.body);
    return r;
  }

  // query carries its own "?", being appended to the path as it is.
  Reply Upload(const std::vector<Part>& parts, const std::string& query = "", const std::string& token = "super") {
    return Call("POST", "/upload" + query, MultipartBody(parts), token, "multipart/form-data; boundary=" + kBoundary);
  }

  // Builds a package and returns its bytes. The zip is written under "pkg", beside the two roots,
  // so the service does not come across it. Its type is "sms" for each id, which the replacement
  // check test relies on, and its "token" field is not marked secret.
  std::string PackageBytes(const std::string& id = "demo", const std::string& version = "1.0.0") {
    fs::path p = dir_.path() / "pkg" / (id + "-" + version + ".zip");
    fs::create_directories(p.parent_path());
    WriteZip(p, {{.name = "plugin.json",
                  .content = Json{{"id", id},
                                  {"name", id},
                                  {"version", version},
                                  {"type", "sms"},
                                  {"endpoint", "run.sh"},
                                  {"config_schema", {{"fields", {{{"key", "token"}}}}}},
                                  {"author", {{"name", "x"}}}}
                                 .dump()},
                 {.name = "run.sh", .content = "#!/bin/sh\n", .mode = S_IFREG | 0755}});
    return ReadText(p);
  }

  // Declared first and so destroyed last: the directory outlives the service that works in it. In
  // the same way logs_ stands before logger_, which writes into it.
  TempDir dir_;
  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Debug);
  std::shared_ptr<Service> service_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<http::Router> tree_;
};

// A manifest whose config_schema marks `secrets` secret (and lists nothing else).
Json ManifestWithSecrets(const std::string& id, const std::string& type, const std::vector<std::string>& secrets) {
  Json manifest = BasicManifest(id, type);
  // An explicit array, so that an empty list of secrets gives "fields": [] and not null.
  Json fields = Json::array();
  // The braces of two pairs become one object, such as {"key": "password", "secret": true}.
  for (const auto& key : secrets) fields.push_back({{"key", key}, {"secret", true}});
  manifest["config_schema"] = {{"fields", fields}};
  return manifest;
}

// Authorization is settled before any lookup: neither the plugin "x" nor the last route exists,
// yet the answer is 401 without a token and 403 for a user, not 404. A caller without the role
// cannot find out what is there.
TEST_F(AdminRoutesTest, EveryRouteNeedsAnAdministrator) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", "/upload"}, {"GET", "/x"}, {"PUT", "/x/config"}, {"DELETE", "/x"},
           {"GET", "/no/such/route"}}) {
    SCOPED_TRACE(method + " " + target);
    Reply none = Call(method, target, "", "");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, (Json{{"detail", "Could not validate credentials"}}));
    Reply user = Call(method, target, "", "user");
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.body, (Json{{"detail", "Insufficient permissions"}}));
  }
  Reply super = Call("GET", "", "", "super");
  EXPECT_EQ(super.status, 200) << super.body;
}

// A plugin runs as the server: a plain administrator sees plugins but cannot install, switch,
// configure or remove them.
TEST_F(AdminRoutesTest, ChangingPluginsNeedsSuperAdmin) {
  // The plugin has to exist: otherwise a route that let the administrator through could answer 404
  // and change nothing for the checks at the end to notice.
  ASSERT_EQ(Upload({{"file", PackageBytes(), "demo.zip"}}).status, 200);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/upload"}, {"DELETE", "/demo"}, {"DELETE", "/upload"}, {"PUT", "/demo/config"},
           {"PATCH", "/demo/config"}, {"POST", "/demo/enable"}, {"POST", "/demo/disable"}}) {
    SCOPED_TRACE(method + " " + target);
    // One body serves all the routes. It is a valid configuration, so the PUT and PATCH are
    // refused for the role and not for their content.
    Reply admin = Call(method, target, R"({"config": {"token": "x"}})", "admin");
    EXPECT_EQ(admin.status, 403);
    EXPECT_EQ(admin.body, (Json{{"detail", "Insufficient permissions"}}));
  }
  Reply refused = Upload({{"file", PackageBytes("other"), "other.zip"}}, "", "admin");
  EXPECT_EQ(refused.status, 403);
  // The status alone would not show whether the package was unpacked before the refusal.
  EXPECT_FALSE(fs::exists(root() / "other"));
  for (const std::string target : {"", "/demo", "/demo/config"}) {
    EXPECT_EQ(Call("GET", target, "", "admin").status, 200) << target;
  }
  // After all the refused calls the plugin is still on and no configuration was written.
  EXPECT_TRUE(service_->Manifest("demo").Enabled);
  EXPECT_EQ(service_->Config("demo"), Json::object());
}

TEST_F(AdminRoutesTest, UploadInstallsAndRefusesTheSameVersionUnlessReplaced) {
  std::string pkg = PackageBytes();
  Reply first = Upload({{"file", pkg, "demo.zip"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["code"], 200);
  EXPECT_EQ(first.body["message"], "success");
  // A reference into first.body, so first has to stay as it is while data is in use.
  const Json& data = first.body["data"];
  // Installed as <root>/<id>/<version>, which lets several versions of one plugin lie side by
  // side.
  EXPECT_EQ(data["path"], (root() / "demo" / "1.0.0").string());
  EXPECT_EQ(data["replaced"], false);
  EXPECT_EQ(data["plugin"]["id"], "demo");
  EXPECT_EQ(data["plugin"]["enabled"], true);

  Reply again = Upload({{"file", pkg, "demo.zip"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, (Json{{"detail", "invalid plugin manifest: plugin demo 1.0.0 already installed"}}));

  // The flag comes before the file here and after it in no test, but it stands as a form field of
  // its own beside the package.
  Reply replaced = Upload({{"replace", "on"}, {"file", pkg, "demo.zip"}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.body["data"]["replaced"], true);
  // The registry was refreshed: the list shows it.
  EXPECT_EQ(Call("GET", "").body["data"]["total"], 1);
}

// Only some words switch a plugin off: "no", "0" and "false", in any case and with blanks around
// them. "off" is not among them and leaves it on. An empty value in the query counts as given, so
// it hides the form's "no" and the plugin stays on.
TEST_F(AdminRoutesTest, UploadFlagsFromFormAndQuery) {
  struct Case {
    std::vector<Part> fields;
    std::string query;
    bool enabled;
  } cases[] = {
      {{}, "", true},
      {{{"enable", "off"}}, "", true},
      {{{"enable", "NO"}}, "", false},
      {{{"enable", " 0 "}}, "", false},
      {{{"enable", "False"}}, "", false},
      {{{"enable", "1"}}, "?enable=no", false},  // the query string wins
      {{{"enable", "no"}}, "?enable=", true},    // even when empty
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::vector<Part> parts = c.fields;
    // n++ gives the cases the ids p0 to p6, so none of them meets a version already installed. The
    // name ends in .vxpk to have that extension accepted as well.
    parts.push_back({"file", PackageBytes("p" + std::to_string(n++)), "x.vxpk"});
    Reply r = Upload(parts, c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["data"]["plugin"]["enabled"], c.enabled);
    EXPECT_EQ(r.body["data"]["plugin"]["status"], c.enabled ? "enabled" : "disabled");
  }
  // replace from the query string.
  Reply r = Upload({{"file", PackageBytes("p0"), "x.zip"}}, "?replace=YES");
  // p0 was installed by the first case, so this upload has something to replace.
  EXPECT_EQ(r.body["data"]["replaced"], true);
}

TEST_F(AdminRoutesTest, UploadFailures) {
  std::string ct = "multipart/form-data; boundary=" + kBoundary;
  // The content type is checked as well as the body: JSON sent to this route gets the same answer
  // as a multipart body that breaks off.
  EXPECT_EQ(Call("POST", "/upload", "{}", "super", "application/json").body,
            (Json{{"detail", "invalid multipart upload"}}));
  // Ends inside the headers of the first part, with neither a blank line nor a closing delimiter.
  EXPECT_EQ(Call("POST", "/upload", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"", "super", ct)
                .body,
            (Json{{"detail", "invalid multipart upload"}}));  // truncated
  // The part has the right name but no filename, so it counts as a form field and not as the
  // package.
  Reply missing = Upload({{"enable", "1"}, {"file", "not a file part"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, (Json{{"detail", "missing plugin package file"}}));
  Reply ext = Upload({{"file", PackageBytes(), "demo.tar.gz"}});
  EXPECT_EQ(ext.status, 400);
  EXPECT_EQ(ext.body, (Json{{"detail", "invalid plugin manifest: package must be .vxpk or .zip"}}));

  // The name passes the extension check and the content then fails to open. That is answered with
  // a general 500 text, while the log gets an entry for the maintainer.
  Reply broken = Upload({{"file", "PK definitely not an archive", "demo.zip"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, (Json{{"detail", "plugin operation failed"}}));
  EXPECT_NE(logs_.str().find("plugin handler error"), std::string::npos);
}

TEST_F(AdminRoutesTest, UploadReadsAFileBackedBody) {
  fs::path body = dir_.path() / "body.bin";
  WriteText(body, MultipartBody({{"file", PackageBytes(), "demo.zip"}}));
  http::Request req = http::NewRequest("POST", "/api/v1/admin/plugins/upload");
  req.headers.Set("Authorization", "Bearer super");
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
  // The body member stays empty and the content lies in this file, the form in which a streamed
  // upload arrives. The request is built by hand because Call can only pass a body in memory.
  req.body_file = body.string();
  Reply r = Serve(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["data"]["plugin"]["id"], "demo");
}

TEST_F(AdminRoutesTest, ListShowsPublicViewsOfAllPlugins) {
  // Has "entry", "provider" and "docs", which the public view must leave out, and no
  // "capabilities", so its type is what the filter matches.
  WritePlugin(root() / "b_sms", Json{{"id", "b_sms"}, {"name", "B"}, {"type", "sms"}, {"entry", {{"default", "x"}}},
                                    {"provider", "p"}, {"docs", "d"}, {"config_schema", {{"title", "t"}}}});
  WritePlugin(root() / "a_sms", BasicManifest("a_sms", "sms"));
  // The switch is kept in a file beside the manifest. A plugin that is off still appears in the
  // list.
  WriteText(root() / "a_sms" / "plugin.state.json", R"({"enabled": false})");
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));

  // The filter is percent-decoded and trimmed: "%20sms%20" finds "sms". The mail plugin drops out,
  // which leaves a total of 2.
  Reply r = Call("GET", "?capability=%20sms%20");
  ASSERT_EQ(r.status, 200);
  const Json& items = r.body["data"]["items"];
  EXPECT_EQ(r.body["data"]["total"], 2);
  ASSERT_EQ(items.size(), 2u);
  // b_sms was written first, but the list is ordered by id.
  EXPECT_EQ(items[0]["id"], "a_sms");
  EXPECT_EQ(items[0]["enabled"], false);
  std::vector<std::string> keys;
  for (auto it = items[1].begin(); it != items[1].end(); ++it) keys.push_back(it.key());
  // Compares the names and their order. A new member of the public view has to be added here on
  // purpose, which keeps internal manifest members from slipping into the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "type", "name", "version", "runtime",
                                            "capabilities", "description", "config_schema", "config_fields",
                                            "requirements", "permissions", "enabled", "status"}));
  EXPECT_EQ(items[1]["config_fields"], Json::array());  // config_schema without "fields"
  // A manifest without requirements shows null; the member is not dropped.
  EXPECT_EQ(items[1]["requirements"], nullptr);

  // A filter that matches nothing is an empty list with total 0, not a 404.
  EXPECT_EQ(Call("GET", "?capability=nothing").body["data"], (Json{{"items", Json::array()}, {"total", 0}}));
}

// What the schema marks (and the SMTP password an e-mail plugin is filled with from the settings)
// is masked; every other member is a value shown as it is, whatever its name.
TEST_F(AdminRoutesTest, ConfigurationIsMaskedOnTheWayOut) {
  WritePlugin(root() / "mail", ManifestWithSecrets("mail", "email", {"client_secret", "password", "token", "x_token"}));
  // Written straight to disk in plain text, so the routes must also read a configuration that was
  // never sealed.
  WriteText(root() / "mail" / "plugin.config.json",
            R"({"client_secret": "s3", "password": "", "timeout": 30, "token": 5, "api_key": "k", "KEY": "v", "x_token": "  ",
                "access_key_id": "LTAI", "appcode": "c", "smtp_password": "pw", "token_url": "https://t"})");
  // The schema marks four members. Of these client_secret and the number in token are masked,
  // while the empty password and the blank x_token are shown, as there is nothing to hide.
  // smtp_password is masked because the plugin is of type "email". api_key and token_url stay
  // readable despite their names.
  Json masked = {{"client_secret", "***"}, {"password", ""},    {"timeout", 30},        {"token", "***"},
                 {"api_key", "k"},         {"KEY", "v"},        {"x_token", "  "},      {"access_key_id", "LTAI"},
                 {"appcode", "c"},         {"smtp_password", "***"}, {"token_url", "https://t"}};

  Reply detail = Call("GET", "/mail");
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["data"]["plugin"]["id"], "mail");
  EXPECT_EQ(detail.body["data"]["config"], masked);
  EXPECT_EQ(Call("GET", "/mail/config").body["data"]["config"], masked);

  // A broken file: the detail shows an empty configuration, the config route fails.
  WriteText(root() / "mail" / "plugin.config.json", "{broken");
  EXPECT_EQ(Call("GET", "/mail").body["data"]["config"], Json::object());
  EXPECT_EQ(Call("GET", "/mail/config").status, 500);

  EXPECT_EQ(Call("GET", "/ghost").body, (Json{{"detail", "plugin not found"}}));
  EXPECT_EQ(Call("GET", "/ghost/config").status, 404);
  // GET on the static upload path is the plugin "upload".
  EXPECT_EQ(Call("GET", "/upload").body, (Json{{"detail", "plugin not found"}}));
}

TEST_F(AdminRoutesTest, ConfigurationIsReplacedWhole) {
  WritePlugin(root() / "mail", ManifestWithSecrets("mail", "email", {"password"}));
  fs::path file = root() / "mail" / "plugin.config.json";

  // Reading stops at the end of the first JSON value, so " trailing" is ignored, and so is a
  // member beside "config".
  Reply put = Call("PUT", "/mail/config", R"({"config": {"password": "p", "port": 465}, "other": 1} trailing)");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body["data"]["config"], (Json{{"password", "***"}, {"port", 465}}));
  // The service hands out the secret in clear to code that uses the plugin; the routes alone mask
  // it.
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", "p"}, {"port", 465}}));
  EXPECT_EQ(ReadText(file).find("\"p\""), std::string::npos);  // sealed at rest

  // A value left out of a whole save is gone, a secret left out stays; clearing it takes an
  // explicit empty value.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"port": 25}})").status, 200);
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", "p"}, {"port", 25}}));
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"password": ""}})").status, 200);
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", ""}}));

  // The password was blanked by the save before, so no secret is left to keep and the file ends up
  // as an empty object.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {}})").status, 200);
  EXPECT_EQ(ReadText(file), "{}");
  // A null configuration is taken as an empty one, unlike the lists and strings below.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": null})").body["data"]["config"], Json::object());

  // An empty body, text that is not JSON, a configuration that is no object and a bare list are
  // all refused with one message.
  for (std::string bad : {"", "not json", R"({"config": [1]})", R"({"config": "x"})", "[1]"}) {
    SCOPED_TRACE(bad);
    Reply r = Call("PUT", "/mail/config", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"detail", "invalid config payload"}}));
  }
  // "{}" is a valid payload, so the 404 is about the plugin.
  EXPECT_EQ(Call("PUT", "/ghost/config", "{}").status, 404);
}

// The configuration is a super administrator's to write, secrets included: one who changes an
// address with the secret masked keeps the stored secret, and the plugin is called with it there.
TEST_F(AdminRoutesTest, TheSuperAdminMovesAnAddressAndTheStoredSecretStays) {
  WritePlugin(root() / "mail", ManifestWithSecrets("mail", "email", {"password"}));
  ASSERT_EQ(Call("PUT", "/mail/config", R"({"config": {"smtp_host": "a.example", "password": "p"}})").status, 200);
  Reply r = Call("PUT", "/mail/config", R"({"config": {"smtp_host": "b.example", "password": "***"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Converting to nlohmann::json sorts the members by name, so the comparison does not depend on
  // the order in which they were sent.
  EXPECT_EQ(nlohmann::json(r.body["data"]["config"]), nlohmann::json({{"password", "***"}, {"smtp_host", "b.example"}}));
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", "p"}, {"smtp_host", "b.example"}}));
  // A new secret typed with the move replaces it.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"smtp_host": "c.example", "password": "q"}})").status, 200);
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", "q"}, {"smtp_host", "c.example"}}));
  // A plain administrator does not reach the save at all.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"smtp_host": "d.example", "password": "***"}})", "admin").status,
            403);
  // The refused save changed neither the address nor the secret.
  EXPECT_EQ(service_->Config("mail"), (Json{{"password", "q"}, {"smtp_host", "c.example"}}));
}

// A "***" sent back keeps the stored value exactly where Redact would have masked it.
TEST(KeepMaskedSecrets, RestoresOnlyWhatWasMasked) {
  const ConfigSecrets secrets(std::vector<std::string>{"client_secret", "key", "api_token", "password", "token",
                                                       "secret", "api_key", "appcode", "secret_key"});
  struct Case {
    std::string label;
    // What the client sent, what is on disk, and what should be saved.
    Json submitted, stored, want;
  };
  // A value comes back only when its key is marked, the submitted value is exactly "***" and the
  // stored one is something that gets masked: a number does, a blank or null does not. Otherwise
  // the text counts as typed. List items are matched by position, so an item past the end of the
  // stored list has nothing to come back from.
  std::vector<Case> cases = {
      {"masked secret comes back", {{"client_secret", "***"}, {"port", 465}}, {{"client_secret", "s3"}},
       {{"client_secret", "s3"}, {"port", 465}}},
      {"marked key matched in any letter case", {{"KEY", "***"}, {"Api_Token", "***"}},
       {{"KEY", "v"}, {"Api_Token", "t"}}, {{"KEY", "v"}, {"Api_Token", "t"}}},
      {"new secret replaces the old", {{"password", "new"}}, {{"password", "old"}}, {{"password", "new"}}},
      {"nothing stored: kept as typed", {{"password", "***"}}, Json::object(), {{"password", "***"}}},
      {"stored blank was never masked", {{"password", "***"}}, {{"password", "  "}}, {{"password", "***"}}},
      {"stored number was masked too", {{"token", "***"}}, {{"token", 5}}, {{"token", 5}}},
      {"stored null was never masked", {{"token", "***"}}, {{"token", nullptr}}, {{"token", "***"}}},
      {"marked api_key and appcode", {{"api_key", "***"}, {"appcode", "***"}}, {{"api_key", "k"}, {"appcode", "c"}},
       {{"api_key", "k"}, {"appcode", "c"}}},
      // Unmarked members are values, whatever they are called: "***" is what was typed.
      {"not a secret key", {{"access_key_id", "***"}, {"region", "***"}, {"token_url", "***"}},
       {{"access_key_id", "id"}, {"region", "cn"}, {"token_url", "https://t"}},
       {{"access_key_id", "***"}, {"region", "***"}, {"token_url", "***"}}},
      {"only the exact mask", {{"password", " *** "}, {"secret", "****"}}, {{"password", "p"}, {"secret", "s"}},
       {{"password", " *** "}, {"secret", "****"}}},
      {"members left out stay out", {{"port", 25}}, {{"password", "p"}, {"port", 465}}, {{"port", 25}}},
      // Redact masks nested members too, so a nested "***" is the mask sent back.
      {"nested secrets come back", {{"smtp", {{"password", "***"}, {"host", "h"}}}},
       {{"smtp", {{"password", "p"}, {"host", "g"}}}}, {{"smtp", {{"password", "p"}, {"host", "h"}}}}},
      // ... and inside lists, item by item as it masked them.
      {"secrets in list items come back",
       {{"accounts", Json::array({{{"id", "a"}, {"secret_key", "***"}}, {{"id", "b"}, {"secret_key", "new"}}})}},
       {{"accounts", Json::array({{{"id", "a"}, {"secret_key", "s1"}}, {{"id", "b"}, {"secret_key", "s2"}}})}},
       {{"accounts", Json::array({{{"id", "a"}, {"secret_key", "s1"}}, {{"id", "b"}, {"secret_key", "new"}}})}}},
      {"lists in lists, and items past the stored ones kept as typed",
       {{"pools", Json::array({Json::array({{{"token", "***"}}}), Json::array({{{"token", "***"}}})})}},
       {{"pools", Json::array({Json::array({{{"token", "t"}}})})}},
       {{"pools", Json::array({Json::array({{{"token", "t"}}}), Json::array({{{"token", "***"}}})})}}},
      {"stored not an object", {{"password", "***"}}, nullptr, {{"password", "***"}}},
      {"submitted not an object", Json::array({1}), {{"password", "p"}}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Deals with masks alone and adds nothing that was left out. That a save also keeps an omitted
    // secret is a separate rule, covered by the route tests.
    EXPECT_EQ(secrets.KeepMaskedSecrets(c.submitted, c.stored), c.want);
  }
}

// Secret by schema: the fields a plugin's config_schema marks "secret", and the members the shop
// fills from a secret setting for a plugin of that kind. A name decides nothing.
TEST(ConfigSecretsTest, WhichKeysAreSecret) {
  // Keys are trimmed. A "secret" of true, "yes" or 1 marks the field, while false or no such
  // member does not. The entry that is no object is skipped and does not spoil the rest.
  Json schema = {{"fields",
                  {{{"key", " sign_name "}, {"secret", true}},
                   {{"key", "endpoint"}, {"secret", "yes"}},
                   {{"key", "region"}, {"secret", false}},
                   {{"key", "bucket"}},
                   {{"key", "pin"}, {"secret", 1}},
                   "not a field"}}};
  Manifest sms;
  sms.ID = "any_sms";
  sms.Type = "sms";
  sms.ConfigSchema = schema;
  // Built from the manifest, so it joins the keys the schema marks with those that belong to the
  // plugin's type.
  const ConfigSecrets bySchema(sms);
  struct Case {
    std::string key;
    bool secret;
  };
  // Lookup ignores case. access_key_secret is secret through the type "sms", though the schema
  // never names it; api_key and private_key are not, since neither source does.
  for (const Case& c : std::vector<Case>{{"sign_name", true},
                                         {"SIGN_NAME", true},
                                         {"endpoint", true},
                                         {"pin", true},
                                         {"access_key_secret", true},  // filled from the SMS secret row
                                         {"region", false},
                                         {"bucket", false},
                                         {"api_key", false},
                                         {"private_key", false},
                                         {"client_secret", false},
                                         {"token_url", false},
                                         {"access_key_id", false}}) {
    EXPECT_EQ(bySchema.IsSecretKey(c.key), c.secret) << c.key;
  }
  // The schema's part alone: trimmed, in the order of the fields and without access_key_secret.
  EXPECT_EQ(configSchemaSecretKeys(schema), (std::vector<std::string>{"sign_name", "endpoint", "pin"}));
  // A schema that is absent or of the wrong shape marks nothing and must not throw.
  for (const Json& none : {Json(), Json::object(), Json{{"fields", "x"}}, Json::array()}) {
    EXPECT_TRUE(configSchemaSecretKeys(none).empty()) << none;
  }
  // The members a plugin of each kind is filled with from secret settings rows.
  struct Kind {
    std::string id, type;
    std::vector<std::string> want;
  };
  // For "email" the type is enough. For "verification" and "payment" the id decides too:
  // tencent_wechat_h5 and epay_alipay have such members, other_check and stripe have none. These
  // manifests carry no schema, so nothing else can add to the lists.
  for (const Kind& k : std::vector<Kind>{{"m", "email", {"smtp_password"}},
                                         {"tencent_wechat_h5", "verification", {"secret_id", "secret_key"}},
                                         {"other_check", "verification", {}},
                                         {"epay_alipay", "payment", {"key"}},
                                         {"stripe", "payment", {}},
                                         {"p", "provision", {}}}) {
    Manifest m;
    m.ID = k.id;
    m.Type = k.type;
    EXPECT_EQ(configSecretKeys(m), k.want) << k.id;
  }
}

// The plugin's own schema decides too: a field it marks secret is masked in every view and a
// "***" sent back for it keeps the stored value.
TEST_F(AdminRoutesTest, FieldsTheSchemaMarksSecretAreMasked) {
  Json manifest = BasicManifest("sms", "sms");
  // region is declared without a mark and so stays readable, while access_key_id is not declared
  // at all and is shown as well.
  manifest["config_schema"] = {{"fields", {{{"key", "sign_name"}, {"secret", true}}, {{"key", "region"}}}}};
  WritePlugin(root() / "sms", manifest);
  fs::path file = root() / "sms" / "plugin.config.json";
  WriteText(file, R"({"sign_name": "Shop", "region": "cn", "access_key_id": "LTAI", "access_key_secret": "s"})");
  Json shown = {{"sign_name", "***"}, {"region", "cn"}, {"access_key_id", "LTAI"}, {"access_key_secret", "***"}};
  EXPECT_EQ(Call("GET", "/sms").body["data"]["config"], shown);
  EXPECT_EQ(Call("GET", "/sms/config").body["data"]["config"], shown);

  // Sends the masked view back unchanged, as a form does when it is saved without an edit. Both
  // masks must turn into the stored values again.
  Reply saved = Call("PUT", "/sms/config", Json{{"config", shown}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body["data"]["config"], shown);
  EXPECT_EQ(service_->Config("sms"),
            (Json{{"access_key_id", "LTAI"}, {"access_key_secret", "s"}, {"region", "cn"}, {"sign_name", "Shop"}}));
  // The file began in plain text; saving it through the route sealed the value.
  EXPECT_EQ(ReadText(file).find("Shop"), std::string::npos);  // sealed as the schema says
  // A changed value beside the masks: the secrets the schema marks stay as well.
  shown["region"] = "hk";
  Reply changed = Call("PUT", "/sms/config", Json{{"config", shown}}.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(service_->Config("sms"),
            (Json{{"access_key_id", "LTAI"}, {"access_key_secret", "s"}, {"region", "hk"}, {"sign_name", "Shop"}}));
}

TEST_F(AdminRoutesTest, SavingAMaskedReplyKeepsTheSecrets) {
  // Being of type "email" is what makes smtp_password a secret here.
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));
  fs::path file = root() / "mail" / "plugin.config.json";
  WriteText(file, R"({"smtp_password": "s3", "token": "t0", "host": "a", "nested": {"secret": "n"}})");

  // What the admin reads sent back whole, and with a field changed beside the masks: the super
  // administrator may write the secrets, so the stored ones stay with the change.
  Json shown = Call("GET", "/mail/config").body["data"]["config"];
  ASSERT_EQ(shown["smtp_password"], "***");
  // PUT and PATCH have to give the same result when the whole view is sent back, with and without
  // an added member.
  for (std::string method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    Reply r = Call(method, "/mail/config", Json{{"config", shown}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["data"]["config"], shown);
    EXPECT_EQ(nlohmann::json(service_->Config("mail")),
              nlohmann::json({{"host", "a"}, {"nested", {{"secret", "n"}}}, {"smtp_password", "s3"}, {"token", "t0"}}));
    Json changed = shown;
    changed["region"] = "eu";
    Reply saved = Call(method, "/mail/config", Json{{"config", changed}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(nlohmann::json(saved.body["data"]["config"]), nlohmann::json(changed));
    EXPECT_EQ(nlohmann::json(service_->Config("mail")),
              nlohmann::json({{"host", "a"},
                              {"nested", {{"secret", "n"}}},
                              {"region", "eu"},
                              {"smtp_password", "s3"},
                              {"token", "t0"}}));
    // Puts the first state back, so that PATCH does not start with the region PUT has added.
    WriteText(file, R"({"smtp_password": "s3", "token": "t0", "host": "a", "nested": {"secret": "n"}})");
  }

  // Whatever cannot be read back is not overwritten with the mask.
  WriteText(file, "{broken");
  // A mask can only be resolved against what is stored. With an unreadable file the save fails and
  // leaves the file as it was; writing on would have replaced the secret with three asterisks.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"smtp_password": "***"}})").status, 500);
  // A PATCH needs the stored members even when it carries no mask, since it keeps all those it
  // does not name.
  EXPECT_EQ(Call("PATCH", "/mail/config", R"({"config": {"host": "b"}})").status, 500);
  EXPECT_EQ(ReadText(file), "{broken");
  // This save brings the secret itself, so nothing has to be taken from the broken file and it can
  // be overwritten. That is the way to repair one through the route.
  EXPECT_EQ(Call("PUT", "/mail/config", R"({"config": {"smtp_password": "p"}})").status, 200);
  EXPECT_EQ(service_->Config("mail"), (Json{{"smtp_password", "p"}}));
  EXPECT_EQ(Call("PUT", "/ghost/config", R"({"config": {"smtp_password": "***"}})").status, 404);
}

// A save keeps what it does not name: a PATCH changes the members it carries (null removes one),
// a PUT without a stored secret keeps it, and the body shapes of both configuration routes
// ({"config": ...}, {"values": ...} or the bare object) are read alike, never as "nothing".
TEST_F(AdminRoutesTest, SavesKeepWhatTheyDoNotName) {
  WritePlugin(root() / "pay", ManifestWithSecrets("pay", "payment", {"merchant_key"}));
  const Json stored = {{"api_url", "https://api.example"}, {"merchant_key", "mk-1"}, {"pid", "1001"}};
  struct Case {
    // An empty body stands for the view that GET returns at that moment, fetched inside the loop.
    std::string label, method, body;
    Json want;
  } cases[] = {
      {"patch of one other field", "PATCH", R"({"config": {"pid": "1002"}})",
       {{"api_url", "https://api.example"}, {"merchant_key", "mk-1"}, {"pid", "1002"}}},
      {"patch removing a member", "PATCH", R"({"config": {"pid": null}})",
       {{"api_url", "https://api.example"}, {"merchant_key", "mk-1"}}},
      {"put without the key", "PUT", R"({"config": {"api_url": "https://api.example", "pid": "1001"}})", stored},
      {"the settings tree's shape", "PUT", R"({"values": {"api_url": "https://api.example", "pid": "1001"}})", stored},
      {"the bare object", "PUT", R"({"api_url": "https://api.example", "pid": "1001"})", stored},
      {"patch in the settings tree's shape", "PATCH", R"({"values": {"pid": "7"}})",
       {{"api_url", "https://api.example"}, {"merchant_key", "mk-1"}, {"pid", "7"}}},
      {"the masked view sent back", "PUT", "", stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from the same stored configuration. The secret is given in full, so
    // whatever the case before left behind is replaced.
    ASSERT_EQ(Call("PUT", "/pay/config", Json{{"config", stored}}.dump()).status, 200);
    // The "data" member of the reply already has the shape {"config": ...}, so it can be sent back
    // as it is.
    const std::string body = c.body.empty() ? Call("GET", "/pay/config").body["data"].dump() : c.body;
    Reply r = Call(c.method, "/pay/config", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json(service_->Config("pay")), nlohmann::json(c.want));
  }
  // Once "values" is there its content has to be an object. The body is not taken for a bare
  // configuration that happens to have a member of that name.
  for (std::string bad : {R"({"values": [1]})", R"({"values": "x"})"}) {
    EXPECT_EQ(Call("PUT", "/pay/config", bad).body, (Json{{"detail", "invalid config payload"}})) << bad;
  }
}

// A secret inside an object member is kept when a save carries that object without it, by a PATCH
// as by a PUT; clearing it takes an explicit empty value.
TEST_F(AdminRoutesTest, SavesKeepTheSecretsOfAnObjectTheyCarry) {
  WritePlugin(root() / "pay", ManifestWithSecrets("pay", "payment", {"private_key"}));
  // The schema marks private_key by name alone, and the mark holds inside the alipay object too.
  const Json stored = {{"alipay", {{"app_id", "a1"}, {"private_key", "pk"}}}, {"pid", "1"}};
  struct Case {
    std::string method, body;
    // Each case sends alipay with app_id changed from "a1" to "a2". Where private_key is left out
    // "pk" stays, and only the last case, which sends it empty, clears it.
    Json want;
  } cases[] = {
      {"PUT", R"({"config": {"alipay": {"app_id": "a2"}, "pid": "1"}})",
       {{"alipay", {{"app_id", "a2"}, {"private_key", "pk"}}}, {"pid", "1"}}},
      {"PATCH", R"({"config": {"alipay": {"app_id": "a2"}}})",
       {{"alipay", {{"app_id", "a2"}, {"private_key", "pk"}}}, {"pid", "1"}}},
      {"PATCH", R"({"config": {"alipay": {"app_id": "a2", "private_key": ""}}})",
       {{"alipay", {{"app_id", "a2"}, {"private_key", ""}}}, {"pid", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    ASSERT_EQ(Call("PUT", "/pay/config", Json{{"config", stored}}.dump()).status, 200);
    Reply r = Call(c.method, "/pay/config", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json(service_->Config("pay")), nlohmann::json(c.want));
  }
}

// Versions are compared number by number: 1.10.0 is above 1.2.0 although it sorts below it as
// text. Without a version the switch acts on the higher one, and ?version= picks another.
TEST_F(AdminRoutesTest, EnableDisableAndDelete) {
  ASSERT_EQ(Upload({{"file", PackageBytes("demo", "1.2.0"), "a.zip"}}).status, 200);
  ASSERT_EQ(Upload({{"file", PackageBytes("demo", "1.10.0"), "b.zip"}}).status, 200);

  Reply off = Call("POST", "/demo/disable");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body["data"]["enabled"], false);
  EXPECT_EQ(off.body["data"]["version"], "1.10.0");
  EXPECT_EQ(Call("POST", "/demo/enable?version=1.10.0").body["data"]["version"], "1.10.0");
  EXPECT_EQ(Call("POST", "/demo/disable?version=1.2.0").body["data"]["version"], "1.2.0");

  // A well-formed id that is not installed is a 404. One with a blank in it, "a b" once decoded,
  // is refused as invalid before any lookup.
  EXPECT_EQ(Call("POST", "/never/enable").body, (Json{{"detail", "plugin not found"}}));
  EXPECT_EQ(Call("POST", "/a%20b/enable").body, (Json{{"detail", "invalid plugin manifest: id"}}));
  // The version becomes a folder name, so one that would climb out of the plugin's folder is
  // refused.
  EXPECT_EQ(Call("POST", "/demo/enable?version=../x").status, 400);

  Reply del = Call("DELETE", "/demo?version=1.10.0");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body["data"], (Json{{"deleted", true}, {"id", "demo"}, {"version", "1.10.0"},
                                    {"path", (root() / "demo" / "1.10.0").string()}}));

  // Placed by hand in a later root: listed, but not removable here.
  WritePlugin(later() / "late", BasicManifest("late"));
  // Files placed by hand are not noticed until a refresh; an upload does this by itself.
  service_->Refresh();
  EXPECT_EQ(Call("GET", "/late").status, 200);
  EXPECT_EQ(Call("DELETE", "/late").body, (Json{{"detail", "plugin not found"}}));
  // The static upload path takes POST. With DELETE "upload" is read as a plugin id.
  EXPECT_EQ(Call("DELETE", "/upload").body, (Json{{"detail", "plugin not found"}}));
}

// A disabled package of the served version (replacing it) or of a higher one (served from then
// on) switches the plugin off: while something acts through it, refused like the disable route
// and nothing installed. A lower version is not served and installs.
TEST_F(AdminRoutesTest, ADisabledUploadOverAPluginInUseIsRefused) {
  const std::string inUse = "plugin demo carries the actions of 2 live instances; it is disabled once none does";
  // An empty string lets the change through; any other text becomes the detail of a 409. The
  // action is passed as a word that fits the sentence, "disabled" here.
  handler_->SetRemovalCheck([&](std::string_view id, std::string_view action) {
    return id == "demo" ? "plugin demo carries the actions of 2 live instances; it is " + std::string(action) +
                              " once none does"
                        : std::string();
  });
  // The router from SetUp was built before the check was set. Mounting the routes again makes sure
  // they are built with it.
  tree_ = http::Router::New();
  tree_->Mount("/api/v1/admin/plugins", handler_->Routes());
  ASSERT_EQ(Upload({{"file", PackageBytes("demo", "1.2.0"), "a.zip"}}).status, 200);

  // The cases share one installed plugin and run in order. The refused 1.3.0 must leave nothing
  // behind, or 1.2.0 would no longer be the served version in the cases after it.
  struct Case {
    std::string version;
    std::vector<Part> fields;
    int status;
  } cases[] = {
      {"1.2.0", {{"enable", "false"}, {"replace", "true"}}, 409},
      {"1.3.0", {{"enable", "no"}}, 409},
      {"1.2.0", {{"replace", "true"}}, 200},  // stays on
      {"1.0.0", {{"enable", "false"}}, 200},  // not the served version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<Part> parts = c.fields;
    parts.push_back({"file", PackageBytes("demo", c.version), "x.zip"});
    Reply r = Upload(parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.body, (Json{{"detail", inUse}}));
    }
  }
  // Refused before unpacking or cleaned up after it: either way no folder may be left, since the
  // next scan would serve it.
  EXPECT_FALSE(fs::exists(root() / "demo" / "1.3.0"));
  Reply served = Call("GET", "/demo");
  EXPECT_EQ(served.body["data"]["plugin"]["version"], "1.2.0");
  EXPECT_EQ(served.body["data"]["plugin"]["enabled"], true);
}

// A package that would be served (a higher version, or the served one replaced), switched on or
// off, meets the replacement check with its own manifest: refused 409 with its text and nothing
// installed; a lower version is never served and is not asked about.
TEST_F(AdminRoutesTest, AnUploadThatWouldBeServedMeetsTheReplacementCheck) {
  std::vector<std::string> asked;
  handler_->SetReplacementCheck([&](const Manifest& package) {
    asked.push_back(package.Version);
    // Each package built here is of type "sms", so this refuses whatever it is asked about.
    return package.Type == "sms" ? "plugin demo 9 is no provision plugin" : std::string();
  });
  tree_ = http::Router::New();
  tree_->Mount("/api/v1/admin/plugins", handler_->Routes());
  // The first install replaces nothing and passes, although the check would refuse the package.
  ASSERT_EQ(Upload({{"file", PackageBytes("demo", "1.2.0"), "a.zip"}}).status, 200);
  asked.clear();

  // 1.3.0 would be served as the higher version and 1.2.0 would replace the served one. Switching
  // the package off does not get it past the check. 1.0.0 lies below the served version and is
  // installed.
  struct Case {
    std::string version;
    std::vector<Part> fields;
    int status;
    bool asked;
  } cases[] = {
      {"1.3.0", {}, 409, true},
      {"1.2.0", {{"replace", "on"}}, 409, true},
      {"1.3.0", {{"enable", "no"}}, 409, true},
      {"1.0.0", {}, 200, false},  // not the served version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    asked.clear();
    std::vector<Part> parts = c.fields;
    parts.push_back({"file", PackageBytes("demo", c.version), "x.zip"});
    Reply r = Upload(parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) EXPECT_EQ(r.body, (Json{{"detail", "plugin demo 9 is no provision plugin"}}));
    // Asked exactly once with the version of the uploaded package, or not at all.
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{c.version} : std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(root() / "demo" / "1.3.0"));
  EXPECT_EQ(Call("GET", "/demo").body["data"]["plugin"]["version"], "1.2.0");
}

// An id of dots alone would name the install root itself, so that the version became a folder
// directly under it: a plugin placed there by hand is never switched or removed through such ids.
TEST_F(AdminRoutesTest, DotIdsNeverReachFoldersOfTheRoot) {
  WritePlugin(root() / "hand", BasicManifest("hand"));
  // "%2e" decodes to ".", so that <root>/./hand would be the plugin's own folder; ".." with
  // version "root" would lead back to the root itself. Plain and encoded forms, in either case of
  // the hex digits, must all be refused.
  for (const std::string target : {"/%2e/disable?version=hand", "/./disable?version=hand", "/%2E%2E/enable?version=root"}) {
    SCOPED_TRACE(target);
    Reply r = Call("POST", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"detail", "invalid plugin manifest: id"}}));
  }
  EXPECT_EQ(Call("DELETE", "/%2e?version=hand").body, (Json{{"detail", "invalid plugin manifest: id"}}));
  EXPECT_TRUE(fs::exists(root() / "hand" / "plugin.json"));
  // Switching a plugin writes this file, so its absence shows that the disable calls never got
  // that far.
  EXPECT_FALSE(fs::exists(root() / "hand" / "plugin.state.json"));
  EXPECT_TRUE(service_->Manifest("hand").Enabled);
}

// The whole path through the HTTP server: the upload body is streamed to a file, an unknown
// caller is refused before any of it is read, an oversized body is refused by its length.
TEST_F(AdminRoutesTest, UploadThroughTheServer) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  http::ServerOptions opts;
  // Port 0 lets the system choose; the tests read the result from server.Port().
  opts.addr = "127.0.0.1:0";
  opts.io_threads = 1;
  opts.workers = 2;
  opts.body_limit = 1024;  // far below a package: only the upload route's own limit lets it in
  auto upload = handler_->UploadBodyPolicy();
  opts.body_limit_for = [upload](const http::Request& r) -> http::BodyPolicy {
    if (r.method == "POST" && r.path == "/api/v1/admin/plugins/upload") return upload;
    // An empty policy leaves the general limit in force for the other requests.
    return {};
  };
  http::Server server(opts, tree_->AsHandler(), logger_);
  // Listening comes before the thread starts, so the port is known and connections are accepted
  // from the first send on.
  server.Listen();
  std::thread serving([&] { server.Serve(); });

  // Opens a new connection for each call. Without a length it sends the whole request; with one it
  // announces that many bytes and sends only the header.
  auto send = [&](const std::string& token, std::string body, std::optional<uint64_t> length = std::nullopt) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/v1/admin/plugins/upload", 11);
    req.set(bhttp::field::host, "x");
    req.set(bhttp::field::content_type, "multipart/form-data; boundary=" + kBoundary);
    if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
    bhttp::response<bhttp::string_body> res;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    if (length) {
      // Only the header: the server must answer without waiting for the body.
      req.set(bhttp::field::content_length, std::to_string(*length));
      // Writing the header apart from the body takes a serializer; bhttp::write would send the
      // message whole.
      bhttp::request_serializer<bhttp::string_body> sr(req);
      bhttp::write_header(stream, sr, ec);
    } else {
      req.body() = std::move(body);
      req.prepare_payload();
      bhttp::write(stream, req, ec);
    }
    bhttp::read(stream, buf, res, ec);
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
  };

  auto ok = send("super", MultipartBody({{"file", PackageBytes(), "demo.zip"}}));
  EXPECT_EQ(ok.first, 200) << ok.second;
  EXPECT_EQ(Json::parse(ok.second)["data"]["path"], (root() / "demo" / "1.0.0").string());

  EXPECT_EQ(send("", "", 50'000'000).first, 401);
  EXPECT_EQ(send("user", "", 50'000'000).first, 403);
  // A plain administrator is refused on the header alone, before any of the body is read.
  auto admin = send("admin", "", 50'000'000);
  EXPECT_EQ(admin.first, 403);
  EXPECT_EQ(Json::parse(admin.second), (Json{{"detail", "Insufficient permissions"}}));
  // One byte above the limit, from a caller who may upload: what is refused is the length alone.
  EXPECT_EQ(send("super", "", kUploadBodyLimit + 1).first, 413);

  // Serve runs until the server is shut down, so this has to come before the join. The join in
  // turn has to come before the test ends, because the thread uses the local server and a
  // std::thread destroyed while joinable ends the process.
  server.Shutdown(std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace orv::plugins
