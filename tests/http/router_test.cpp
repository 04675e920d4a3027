#include "http/router.h"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

// A handler that answers its own name and the parameters it saw.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
    res.Write(body);
  };
}

Response Serve(Router& router, std::string method, std::string target) {
  Request req = NewRequest(std::move(method), std::move(target));
  Response res;
  router.Serve(req, res);
  return res;
}

TEST(RouterTest, PrecedenceIndependentOfRegistrationOrder) {
  auto sub = Router::New();
  sub->Get("/", Named("sub-root"));
  sub->Get("/x", Named("sub-x"));
  auto deep = Router::New();
  deep->Get("/y", Named("deep-y"));

  auto r = Router::New();
  r->Mount("/", sub);                       // registered first, least specific
  r->Get("/items/{id}", Named("param"));
  r->Get("/items/new", Named("static"));
  r->Mount("/admin", Router::New());
  r->Mount("/admin/deep", deep);            // longest prefix wins
  r->Get("/admin/special/{user_id}/v", Named("special"));
  r->NotFound([](Request&, Response& res) { res.status = 404; res.body = "nf"; });

  struct Case { std::string target; int status; std::string body; } cases[] = {
      {"/items/new", 200, "static"},
      {"/items/42", 200, "param id=42"},
      {"/items/a%20b", 200, "param id=a b"},
      {"/admin/deep/y", 200, "deep-y"},
      {"/admin/special/5/v", 200, "special user_id=5"},
      {"/x", 200, "sub-x"},
      {"/", 200, "sub-root"},
      {"/admin/other", 404, "nf"},            // /admin tree has no routes: parent's not-found
      {"/items/42/more", 404, "nf"},          // falls to mount "/", whose not-found is inherited
  };
  for (const auto& c : cases) {
    auto res = Serve(*r, "GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

TEST(RouterTest, MethodNotAllowedNamesAllowedMethods) {
  auto r = Router::New();
  r->Get("/health", Named("h"));
  r->Post("/health", Named("p"));
  auto res = Serve(*r, "DELETE", "/health");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.Get("Allow"), "GET, POST");
}

TEST(RouterTest, TreeMiddlewareRunsBeforeItsNotFound) {
  auto guarded = Router::New();
  guarded->Use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (req.headers.Get("Authorization").empty()) {
        res.status = 401;
        return;
      }
      next(req, res);
    };
  });
  guarded->Get("/known", Named("known"));
  auto r = Router::New();
  r->Mount("/admin", guarded);
  r->NotFound([](Request&, Response& res) { res.status = 404; });

  EXPECT_EQ(Serve(*r, "GET", "/admin/nothing").status, 401);
  Request req = NewRequest("GET", "/admin/nothing");
  req.headers.Set("Authorization", "x");
  Response res;
  r->Serve(req, res);
  EXPECT_EQ(res.status, 404);
}

TEST(RouterTest, MountSeesRestOfPathAndPrefixMustEndAtSegment) {
  auto sub = Router::New();
  sub->Get("/", Named("root"));
  sub->Get("/a/b", Named("ab"));
  auto r = Router::New();
  r->Mount("/api/v1", sub);
  r->NotFound([](Request&, Response& res) { res.status = 404; });
  EXPECT_EQ(Serve(*r, "GET", "/api/v1/a/b").body, "ab");
  EXPECT_EQ(Serve(*r, "GET", "/api/v1").body, "root");
  EXPECT_EQ(Serve(*r, "GET", "/api/v1/").body, "root");
  EXPECT_EQ(Serve(*r, "GET", "/api/v1x").status, 404);
  EXPECT_EQ(Serve(*r, "GET", "/api/v1/a/b/").status, 404);  // trailing slash is another path
}

TEST(RouterTest, QueryValuesAreDecodedFirstValueWins) {
  Request req = NewRequest("GET", "/p?limit=5&limit=6&q=a%20b+c&empty=");
  EXPECT_EQ(req.Query("limit"), "5");
  EXPECT_EQ(req.Query("q"), "a b c");
  EXPECT_EQ(req.QueryFind("empty").value_or("?"), "");
  EXPECT_FALSE(req.QueryFind("missing").has_value());
  EXPECT_EQ(req.QueryValues("limit").size(), 2u);
}

}  // namespace
}  // namespace orv::http
