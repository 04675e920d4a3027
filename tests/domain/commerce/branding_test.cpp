// Brand files as the server sends them: streamed from the file (a range reads only its bytes) and
// with the headers that keep an uploaded file from running as a page of the site.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "domain/commerce/admin/branding.h"
#include "http/router.h"
#include "http/server.h"

namespace orv::commerce {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

class BrandFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orv-brand-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets");
    tree_ = http::Router::New();
    // Files an older release wrote to disk; no database.
    tree_->Get("/assets/{name}",
               BrandAssetHandler(std::make_shared<const Service>(NewService(db::Handle(), {}, nullptr)), dir_.string()));
    // Any file of the folder through the file responder (assets take upload names only).
    tree_->Get("/files/{name}", [dir = dir_](http::Request& req, http::Response& res) {
      const std::string path = (dir / "assets" / req.PathParam("name")).string();
      ServeBrandFile(req, res, {path, brandContentType(path)});
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteAsset(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / "assets" / name, std::ios::binary) << content;
  }

  http::Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req = http::NewRequest("GET", path);
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    http::Response res;
    tree_->Serve(req, res);
    return res;
  }

  fs::path dir_;
  std::shared_ptr<http::Router> tree_;
};

TEST_F(BrandFiles, EveryReplyForbidsSniffingAndSVGGetsAPolicy) {
  WriteAsset("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  WriteAsset("1700000000000000000.mp4", "0123456789");
  const std::string svg_time = Get("/files/logo.svg").headers.Get("Last-Modified");
  struct Case {
    std::string label, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool policy;
  } cases[] = {
      {"svg", "/files/logo.svg", {}, 200, true},
      {"svg range", "/files/logo.svg", {{"Range", "bytes=0-3"}}, 206, true},
      {"svg not modified", "/files/logo.svg", {{"If-Modified-Since", svg_time}}, 304, true},
      {"svg unsatisfiable range", "/files/logo.svg", {{"Range", "bytes=999-"}}, 416, true},
      {"video", "/assets/1700000000000000000.mp4", {}, 200, false},
      {"svg under an asset name", "/assets/logo.svg", {}, 404, false},
      {"missing file", "/assets/none.svg", {}, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), c.policy ? std::string(kSVGContentSecurityPolicy) : "");
  }
  EXPECT_NE(kSVGContentSecurityPolicy.find("default-src 'none'"), std::string_view::npos);
  EXPECT_NE(kSVGContentSecurityPolicy.find("sandbox"), std::string_view::npos);
}

// Bytes this process has read through read-like calls so far, or nothing where the kernel does not
// say (no /proc/self/io).
std::optional<uint64_t> BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Through the real server: a 5 MiB file asked for as 100 ranges of 1 KiB is read 1 KiB at a time,
// never whole per request, and every reply carries exactly its bytes.
TEST_F(BrandFiles, RangesReadOnlyTheirBytes) {
  constexpr size_t kSize = 5 << 20;
  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  WriteAsset("1700000000000000001.mp4", content);

  std::stringstream logs;
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.io_threads = 1;
  opts.workers = 2;
  http::Server server(opts, tree_->AsHandler(), std::make_shared<log::Logger>(logs, log::Level::Info));
  server.Listen();
  std::thread serving([&] { server.Serve(); });

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  beast::flat_buffer buf;
  auto fetch = [&](std::optional<std::string> range) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/assets/1700000000000000001.mp4", 11);
    req.set(bhttp::field::host, "x");
    if (range) req.set(bhttp::field::range, *range);
    bhttp::write(stream, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kSize + 1);
    bhttp::read(stream, buf, parser);
    return parser.release();
  };

  std::optional<uint64_t> before = BytesRead();
  for (size_t i = 0; i < 100; ++i) {
    size_t start = (i * 52429) % (kSize - 1024);
    auto res = fetch("bytes=" + std::to_string(start) + "-" + std::to_string(start + 1023));
    ASSERT_EQ(res.result_int(), 206u);
    ASSERT_EQ(res.body(), content.substr(start, 1024)) << "range at " << start;
    ASSERT_EQ(res[bhttp::field::content_range],
              "bytes " + std::to_string(start) + "-" + std::to_string(start + 1023) + "/" + std::to_string(kSize));
  }
  std::optional<uint64_t> after = BytesRead();
  if (before && after) {
    // Replies, requests and the file reads together: far below one file size for all 100.
    EXPECT_LT(*after - *before, kSize) << "read " << (*after - *before) << " bytes for 100 ranges of 1 KiB";
  }

  auto whole = fetch(std::nullopt);
  EXPECT_EQ(whole.result_int(), 200u);
  EXPECT_TRUE(whole.body() == content);

  server.Shutdown(std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace orv::commerce
