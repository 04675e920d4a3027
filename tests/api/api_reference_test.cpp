// docs/api.md lists every route of the composed router with the role it needs, and this test
// keeps it so: it builds the list from the router and fails when the file differs. The role is
// what the router itself answers: each route is called once as an anonymous caller, as a customer
// and as an administrator (role admin), and the guards' refusals (401, 403 "Insufficient
// permissions") say which callers it admits.
//
// Regenerate the list after adding or changing routes (the services must be running):
//   eval "$(scripts/services env)" && cmake --build build --target api-doc
// which runs DocsListEveryRouteWithItsRole with ORV_WRITE_API_DOC=1: it then rewrites the generated part of
// docs/api.md instead of comparing it. The text outside the markers is kept as written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token_maker.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::http::reference_doc {

constexpr const char* kReferenceSecret = "api-reference-secret-of-32-bytes!";
constexpr const char* kBegin = "<!-- BEGIN ROUTES: generated from the router, do not edit by hand -->";
constexpr const char* kEnd = "<!-- END ROUTES -->";

struct ListedRoute {
  std::string area;
  std::string method;
  std::string path;
  std::string role;
};

// The area a path belongs to: the first segment under /api/v1, the first two under /api/v1/admin.
std::string AreaOf(const std::string& path) {
  const std::string v1 = "/api/v1";
  if (path.rfind(v1 + "/", 0) != 0) return "Outside /api/v1";
  std::vector<std::string> segs;
  std::stringstream in(path.substr(v1.size() + 1));
  for (std::string seg; std::getline(in, seg, '/');) segs.push_back(seg);
  if (segs.empty() || segs[0].empty()) return "/api/v1";
  auto part = [](const std::string& s) { return s.starts_with("{") ? std::string("{id}") : s; };
  if (segs[0] == "admin" && segs.size() > 1) return "/api/v1/admin/" + part(segs[1]);
  return "/api/v1/" + part(segs[0]);
}

int MethodRank(const std::string& m) {
  static const std::map<std::string, int> rank = {{"GET", 0}, {"POST", 1}, {"PUT", 2}, {"PATCH", 3}, {"DELETE", 4}};
  auto it = rank.find(m);
  return it == rank.end() ? 9 : it->second;
}

// The generated part: one table per area, areas and paths in order.
std::string Render(std::vector<ListedRoute> routes) {
  std::sort(routes.begin(), routes.end(), [](const ListedRoute& a, const ListedRoute& b) {
    if (a.area != b.area) return a.area < b.area;
    if (a.path != b.path) return a.path < b.path;
    return MethodRank(a.method) < MethodRank(b.method);
  });
  std::ostringstream out;
  out << kBegin << "\n";
  std::string area;
  for (const auto& r : routes) {
    if (r.area != area) {
      area = r.area;
      out << "\n### " << area << "\n\n| Method | Path | Role |\n|---|---|---|\n";
    }
    out << "| " << r.method << " | `" << r.path << "` | " << r.role << " |\n";
  }
  out << "\n" << kEnd << "\n";
  return out.str();
}

std::filesystem::path ReferencePath() {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "docs" / "api.md";
}

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The generated part of the file text, markers included; empty when the markers are missing.
std::string GeneratedPart(const std::string& text) {
  auto b = text.find(kBegin);
  auto e = text.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  return text.substr(b, e + std::string(kEnd).size() + 1 - b);
}

// "METHOD path role" lines of a generated part, for a readable difference.
std::set<std::string> RouteLines(const std::string& part) {
  std::set<std::string> lines;
  std::stringstream in(part);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| ") && !line.starts_with("| Method")) lines.insert(line);
  }
  return lines;
}

class ApiReferenceTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    plugin_dir_ = std::filesystem::temp_directory_path() / ("orv-api-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(plugin_dir_);
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kReferenceSecret;
    app->Config.PluginDirs = {plugin_dir_.string()};
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService(app->Config.PluginDirs, testsupport::kCallDeadline, logger_);
    app_ = app;
    router_ = NewRouter(app, logger_);
    customer_ = testsupport::SeedUser(pool(), {});
    admin_ = testsupport::SeedUser(pool(), {{"role", "admin"}});
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(plugin_dir_, ec);
  }

  int Status(const Router::RouteInfo& r, const std::string& token, std::string* detail) {
    // Every path parameter is "0": no row has it, so a route that admits the caller refuses
    // the request on its own terms, after the guards had their say.
    std::string target;
    for (size_t i = 0; i < r.pattern.size();) {
      if (r.pattern[i] == '{') {
        target += "0";
        i = r.pattern.find('}', i) + 1;
      } else {
        target += r.pattern[i++];
      }
    }
    Request req = NewRequest(r.method, target, "");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.remote_addr = "127.0.0.1:40000";
    Response res;
    router_->Serve(req, res);
    *detail = res.body;
    // Whatever the route did, the callers stay as seeded.
    pool().Exec("UPDATE users SET status = 'active', role = 'user' WHERE id = ?", {customer_});
    pool().Exec("UPDATE users SET status = 'active', role = 'admin' WHERE id = ?", {admin_});
    return res.status;
  }

  // "none", "user" (any signed-in account), "admin" (admin or super_admin) or "super_admin".
  std::string RoleOf(const Router::RouteInfo& r) {
    auto maker = auth::NewTokenMaker(kReferenceSecret, 30, 7);
    const std::string customer = maker.Create(std::to_string(customer_), "user", "access").Token;
    const std::string admin = maker.Create(std::to_string(admin_), "admin", "access").Token;
    std::string detail;
    if (Status(r, "", &detail) != 401) return "none";
    auto refusedByGuard = [&](int status) {
      return status == 403 && detail.find("Insufficient permissions") != std::string::npos;
    };
    if (!refusedByGuard(Status(r, customer, &detail))) return "user";
    if (!refusedByGuard(Status(r, admin, &detail))) return "admin";
    return "super_admin";
  }

  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Error);
  std::filesystem::path plugin_dir_;
  std::shared_ptr<bootstrap::App> app_;
  std::shared_ptr<Router> router_;
  std::int64_t customer_ = 0;
  std::int64_t admin_ = 0;
};

TEST(ApiReferenceAreas, PathsGroupByTheirFirstSegments) {
  EXPECT_EQ(AreaOf("/health"), "Outside /api/v1");
  EXPECT_EQ(AreaOf("/api/host/sync"), "Outside /api/v1");
  EXPECT_EQ(AreaOf("/api/v1/cart/{id}"), "/api/v1/cart");
  EXPECT_EQ(AreaOf("/api/v1/admin/users/{user_id}/adjust-balance"), "/api/v1/admin/users");
  EXPECT_EQ(AreaOf("/api/v1/admin"), "/api/v1/admin");
}

// Why the documented part differs from the generated one; empty when they are the same.
std::string Difference(const std::string& generated, const std::string& documented) {
  if (documented == generated) return "";
  std::set<std::string> want = RouteLines(generated), have = RouteLines(documented);
  std::ostringstream why;
  why << ReferencePath() << " differs from the router. Regenerate it with\n"
      << "  eval \"$(scripts/services env)\" && cmake --build build --target api-doc\n";
  for (const auto& l : want) {
    if (!have.contains(l)) why << "  missing from the file: " << l << "\n";
  }
  for (const auto& l : have) {
    if (!want.contains(l)) why << "  not in the router:     " << l << "\n";
  }
  return why.str();
}

TEST_F(ApiReferenceTest, DocsListEveryRouteWithItsRole) {
  std::vector<ListedRoute> listed;
  for (const auto& r : router_->Routes()) listed.push_back({AreaOf(r.pattern), r.method, r.pattern, RoleOf(r)});
  ASSERT_GT(listed.size(), 300u);
  const std::string generated = Render(listed);

  const auto path = ReferencePath();
  std::string text = ReadWhole(path);
  if (const char* write = std::getenv("ORV_WRITE_API_DOC"); write != nullptr && std::string(write) == "1") {
    std::string current = GeneratedPart(text);
    if (current.empty()) {
      text += (text.empty() ? "" : "\n") + generated;
    } else {
      text.replace(text.find(current), current.size(), generated);
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::cout << "wrote " << listed.size() << " routes to " << path << "\n";
    return;
  }
  EXPECT_EQ(Difference(generated, GeneratedPart(text)), "");
}

// A route the router gains is reported as missing from the file, with its role.
TEST_F(ApiReferenceTest, ARouteAddedToTheRouterIsMissingFromTheFile) {
  router_->Post("/api/v1/added-by-test", [](Request&, Response& res) { res.status = 204; });
  std::vector<ListedRoute> listed;
  for (const auto& r : router_->Routes()) listed.push_back({AreaOf(r.pattern), r.method, r.pattern, RoleOf(r)});
  std::string why = Difference(Render(listed), GeneratedPart(ReadWhole(ReferencePath())));
  EXPECT_NE(why.find("missing from the file: | POST | `/api/v1/added-by-test` | none |"), std::string::npos) << why;
}

}  // namespace orv::http::reference_doc
