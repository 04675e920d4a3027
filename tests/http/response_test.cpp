#include "response/response.h"

#include <gtest/gtest.h>

#include "response/json_text.h"

namespace orv::response {
namespace {

TEST(ResponseTest, EnvelopesAndReasonPhrases) {
  struct Case {
    std::function<void(http::Response&)> write;
    int status;
    std::string body;
  } cases[] = {
      {[](auto& r) { OK(r, Json{{"status", "ok"}}); }, 200, R"({"code":200,"message":"success","data":{"status":"ok"}})"},
      {[](auto& r) { Error(r, 503, ""); }, 503, R"({"code":503,"message":"Service Unavailable","data":null})"},
      {[](auto& r) { Error(r, 500, "internal server error"); }, 500,
       R"({"code":500,"message":"internal server error","data":null})"},
      {[](auto& r) { Detail(r, 404, ""); }, 404, R"({"detail":"Not Found"})"},
      {[](auto& r) { Detail(r, 400, Json{{"field", "x"}}); }, 400, R"({"detail":{"field":"x"}})"},
  };
  for (const auto& c : cases) {
    http::Response res;
    c.write(res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body + "\n");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ResponseTest, EscapesHtmlCharactersInsideStrings) {
  EXPECT_EQ(EncodeJSON(Json{{"a<b>", "x & y"}}), "{\"a\\u003cb\\u003e\":\"x \\u0026 y\"}\n");
  EXPECT_EQ(EncodeJSON(Json("\xe2\x80\xa8")), "\"\\u2028\"\n");
}

// The envelope is written as text around the data: the same bytes as dumping the whole tree.
TEST(ResponseTest, EnvelopeBytesMatchTheDumpOfTheWholeTree) {
  struct Case {
    int code;
    std::string message;
    Json data;
  } cases[] = {
      {200, "success", Json{{"name", "<b>A & B</b>"}, {"list", Json::array({1, -2.5, nullptr, true})}}},
      {409, "quote \" backslash \\ and \u2028 line", Json("tail \xe2\x80\xa9")},
      {500, "bad utf-8 \xff\xfe", Json{{"k\xc3", "v\xff"}, {"e", Json::object()}}},
      {201, "", nullptr},
  };
  for (const Case& c : cases) {
    Json env;
    env["code"] = c.code;
    env["message"] = c.message;
    env["data"] = c.data;
    http::Response res;
    Write(res, 200, c.code, c.message, c.data);
    EXPECT_EQ(res.body, EncodeJSON(env));
    EXPECT_EQ(res.body, response::EscapeHTMLInJSON(env.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n");
  }
}

TEST(ResponseTest, PlainMapDataIsWrittenInKeyOrder) {
  nlohmann::json map = {{"zeta", 1}, {"alpha", 2}};
  http::Response res;
  OK(res, map);
  EXPECT_EQ(res.body, "{\"code\":200,\"message\":\"success\",\"data\":{\"alpha\":2,\"zeta\":1}}\n");
}

}  // namespace
}  // namespace orv::response
