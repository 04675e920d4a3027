// Brand uploads, the front-end configuration and the public brand routes, on MariaDB, with the
// working directory in a temporary folder (brand files of older releases live under
// data/branding/; uploads are kept in the database).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <fstream>
#include <string>
#include <tuple>

#include "domain/commerce/admin/branding.h"
#include "domain/commerce/admin/settings.h"
#include "domain/commerce/admin/settings_routes.h"
#include "domain/commerce/core/package_tables.h"
#include "../admin_fixture.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

namespace fs = std::filesystem;

// The explicit length keeps exactly the eight signature bytes, so the readable tail starts at
// offset 8. The tail lets a test tell one stored body from another while the leading bytes still
// identify the format.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kJPEG = "\xFF\xD8\xFF\xE0jpeg-body";
// The length is given because the leading zero bytes would end a plain C string at once. The
// literal is also split before "ftyp": written in one piece, the hex escape would take the f as a
// further digit. The text "ftyp" therefore sits at offsets 4 to 7, which the range test relies on.
const std::string kMP4 = std::string("\0\0\0\x18", 4) + "ftypmp42 body";
const std::string kWebM = "\x1A\x45\xDF\xA3webm-body";
// The root element comes after a byte order mark, an XML declaration, a comment and a DOCTYPE
// whose internal subset holds a ">" of its own. A check that looks for the svg tag at the start,
// or ends the DOCTYPE at its first ">", would refuse this file. The script shows that markup is
// stored as sent.
const std::string kSVG = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg [ <!ENTITY a \"b\"> ]>\n"
                         "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";

// One file field of a multipart form. An empty type means the part is sent without a Content-Type
// header, which differs from declaring an unknown type.
struct Part {
  std::string filename, type, content;
};

// Fixture that sends requests through an in-memory router, with the admin upload routes and the
// public brand routes over one service and the test database. Uploads go in through Upload, public
// reads through Get, and Stored looks into the database past the routes, so a test can compare
// what was sent, kept and served. The working directory is part of the shared state, because files
// of older releases are found by a relative path.
class BrandAdminTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Remembered before the change below, since TearDown has to go back there.
    old_cwd_ = fs::current_path();
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("orv-brand-admin-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    admin_ = NewAdminHandler(service_, auth, logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/settings", admin_->SettingRoutes());
    v1->Get("/site-branding", SiteBrandingHandler(service_));
    v1->Get("/site-branding/logo", BrandLogoHandler(service_));
    v1->Get("/site-branding/assets/{name}", BrandAssetHandler(service_));
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override {
    // The process leaves the folder before it is deleted; otherwise the next test would start in a
    // directory that no longer exists, and reading the current path would throw.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Builds the multipart body by hand. The "note" field is sent in every case, so passing nullopt
  // gives a well-formed form that lacks a file, which is a different refusal from a body that is
  // no form. An empty response body comes back as a null Json instead of failing in the parser.
  Reply Upload(const std::string& what, const std::optional<Part>& part, const std::string& token = "admin") {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n";
    if (part) {
      body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + part->filename + "\"\r\n";
      if (!part->type.empty()) body += "Content-Type: " + part->type + "\r\n";
      body += "\r\n" + part->content + "\r\n";
    }
    body += "--B--\r\n";
    http::Request req = http::NewRequest("POST", "/api/v1/admin/settings/branding/" + what, body);
    req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
    req.headers.Set("Authorization", "Bearer " + token);
    http::Response res;
    tree_->Serve(req, res);
    return Reply{res.status, res.body.empty() ? Json() : Json::parse(res.body)};
  }

  // Sends no Authorization header, so whatever succeeds through it is reachable without signing
  // in.
  http::Response Get(const std::string& path) {
    http::Request req = http::NewRequest("GET", path);
    http::Response res;
    tree_->Serve(req, res);
    return res;
  }

  // The bytes the database holds under a stored name; nullopt when it holds none.
  static std::optional<std::string> Stored(const std::string& name) {
    const std::optional<StoredFile> f = FindStoredFile(db::Handle(pool()), name);
    if (!f) return std::nullopt;
    return ReadStoredFileBytes(db::Handle(pool()), *f);
  }
  // Takes the last path segment of the URL an upload returned and maps it to the name used in the
  // database, so "/api/v1/site-branding/assets/12345.webm" is looked up by way of "12345.webm".
  static std::optional<std::string> StoredAsset(const std::string& url) {
    return Stored(brandAssetName(url.substr(url.rfind('/') + 1)));
  }

  // The kind of the stored logo, as the extension of its type ({} when there is none).
  static std::vector<std::string> LogoFiles() {
    const std::optional<StoredFile> f = FindStoredFile(db::Handle(pool()), kBrandLogoName);
    if (!f) return {};
    // Works backwards from the stored type: the first extension whose content type equals it is
    // the answer. A type that matches none is returned as it is, so a failing comparison shows the
    // unexpected type.
    for (const char* ext : {"png", "jpg", "webp", "svg"}) {
      if (brandContentType(std::string("logo.") + ext) == f->ContentType) return {ext};
    }
    return {f->ContentType};
  }

  // A logo and the asset 12345.webm as an older release wrote them under data/branding, the logo
  // set as the site's.
  void WriteOlderReleaseFiles(const std::string& logoName, const std::string& logo) {
    // The path is relative, so it lands in the fixture's own folder, where the routes built in
    // SetUp look.
    fs::create_directories("data/branding/assets");
    std::ofstream("data/branding/" + logoName, std::ios::binary) << logo;
    std::ofstream("data/branding/assets/12345.webm", std::ios::binary) << kWebM;
    AdminSettingRequest req;
    req.Value = "/api/v1/site-branding/logo";
    AdminSetSetting(*service_, "platform.logo_url", req);
  }

  // Takes the router as an argument so that the same status, bytes and type can be demanded of the
  // fixture's own routes and of those from OtherProcess.
  static void ExpectServed(http::Router& tree, const std::string& path, const std::string& bytes,
                           const std::string& type) {
    http::Request req = http::NewRequest("GET", path);
    http::Response res;
    tree.Serve(req, res);
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    EXPECT_EQ(BodyText(res), bytes) << path;
    EXPECT_EQ(res.headers.Get("Content-Type"), type) << path;
  }

  // The public brand routes of another process over the same database, with an empty working
  // folder of its own.
  std::shared_ptr<http::Router> OtherProcess() {
    // The folder is passed to the handlers explicitly because both routers live in one real
    // process and share its working directory. With the default path the second one would find the
    // first one's files. What remains common to the two is the database.
    const fs::path otherDir = dir_ / "other-host";
    fs::create_directories(otherDir);
    auto other = http::Router::New();
    auto otherService = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    other->Get("/api/v1/site-branding/logo", BrandLogoHandler(otherService, (otherDir / "data/branding").string()));
    other->Get("/api/v1/site-branding/assets/{name}",
               BrandAssetHandler(otherService, (otherDir / "data/branding").string()));
    return other;
  }

  fs::path old_cwd_, dir_;
  std::shared_ptr<AdminHandler> admin_;
};

TEST_F(BrandAdminTest, LogoUploads) {
  const std::string kinds = "仅支持 PNG、JPG、WebP 或 SVG 格式";
  // Pads the PNG to exactly the permitted size, signature included, so adding a single byte in the
  // next case crosses the limit.
  const std::string big = kPNG + std::string(brandLogoMaxBytes - kPNG.size(), 'x');
  struct Case {
    std::string label;
    std::optional<Part> part;
    int status;
    std::string detail;
    std::vector<std::string> files;  // logo files afterwards
  } cases[] = {
      {"exactly 2 MiB", Part{"a.png", "image/png", big}, 200, "", {"png"}},
      {"one byte more", Part{"a.png", "image/png", big + "x"}, 400, "Logo 文件需小于 2MB", {"png"}},
      {"empty", Part{"a.png", "image/png", ""}, 400, "Logo 文件需小于 2MB", {"png"}},
      {"gif", Part{"a.gif", "image/gif", "GIF89a"}, 400, kinds, {"png"}},
      {"text declared png", Part{"a.png", "image/png", "hello"}, 400, kinds, {"png"}},
      {"html declared svg", Part{"a.svg", "image/svg+xml", "<html><svg></svg></html>"}, 400, kinds, {"png"}},
      {"jpeg type beats the name", Part{"a.png", "image/jpeg", kJPEG}, 200, "", {"jpg"}},
      {"JPEG name, unknown type", Part{"A.JPEG", "application/octet-stream", kJPEG}, 200, "", {"jpg"}},
      {"svg", Part{"logo.svg", "image/svg+xml", kSVG}, 200, "", {"svg"}},
      {"no file part", std::nullopt, 400, "请选择 Logo 文件", {"svg"}},
  };
  // The cases run in order against the same database, and the last column is the state after each.
  // A refused upload must leave the previous logo in place: the five refusals after the first case
  // still expect png, and the form without a file still expects the svg stored just before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Upload("logo", c.part);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (!c.detail.empty()) { EXPECT_EQ(r.detail(), c.detail); }
    EXPECT_EQ(LogoFiles(), c.files);
  }
  // The comparison is byte for byte, so the upload must not rewrite the SVG or strip its script.
  EXPECT_EQ(Stored(std::string(kBrandLogoName)), kSVG);
  // Nothing is written to the disk of the process that took the upload.
  EXPECT_FALSE(fs::exists("data"));
  // The file itself is acceptable, so the 403 can come from the role alone.
  EXPECT_EQ(Upload("logo", Part{"a.png", "image/png", kPNG}, "user").status, 403);

  // Without a multipart content type there is no form to read, and the message differs from the
  // one for a form that lacks its file.
  http::Request bad = http::NewRequest("POST", "/api/v1/admin/settings/branding/logo", "not a form");
  bad.headers.Set("Authorization", "Bearer admin");
  http::Response res;
  tree_->Serve(bad, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body)["detail"], "无效的上传请求");
}

TEST_F(BrandAdminTest, NewestLogoIsServedWithItsVersion) {
  ASSERT_EQ(Upload("logo", Part{"a.png", "image/png", kPNG}).status, 200);
  Reply r = Upload("logo", Part{"b.jpg", "image/jpeg", kJPEG});
  ASSERT_EQ(r.status, 200);
  auto row = pool().QueryRow("SELECT UNIX_TIMESTAMP(`updated_at`) FROM `system_settings` WHERE `key` = 'platform.logo_url'");
  // The value is read as text and cut to whole seconds, since the timestamp may carry a fraction:
  // 1700000000.75 becomes 1700000000, the form used in the URL.
  const auto secs = static_cast<std::int64_t>(std::stod(row->Get<std::string>(0)));
  EXPECT_EQ(r.data()["logo_url"], "/api/v1/site-branding/logo?v=" + std::to_string(secs));

  http::Response logo = Get("/api/v1/site-branding/logo");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.headers.Get("Content-Type"), "image/jpeg");
  // Clients may keep the logo for an hour, which is why the URL carries a version: a later change
  // of the setting row gives a different address instead of waiting for the cached copy to expire.
  EXPECT_EQ(logo.headers.Get("Cache-Control"), "public, max-age=3600");

  ASSERT_EQ(Upload("logo", Part{"c.svg", "image/svg+xml", kSVG}).status, 200);
  logo = Get("/api/v1/site-branding/logo");
  EXPECT_EQ(logo.headers.Get("Content-Type"), "image/svg+xml");
  // An SVG can carry script, so it goes out with a content security policy, and nosniff holds the
  // browser to the declared type.
  EXPECT_EQ(logo.headers.Get("Content-Security-Policy"), std::string(kSVGContentSecurityPolicy));
  EXPECT_EQ(logo.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Uploads of different kinds at once: each removes the logo files of the other kinds, so
// unserialised they delete each other's file and leave no logo at all.
TEST_F(BrandAdminTest, SimultaneousLogoUploadsLeaveExactlyOneLogo) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> contents(16);
    for (int i = 0; i < 16; ++i) {
      // Each body starts with a valid signature and ends in its round and index, such as "-2-5",
      // so the survivor can be matched to one particular upload and a mixture of two would match
      // none.
      contents[i] = (i % 2 == 0 ? kPNG : kJPEG) + "-" + std::to_string(round) + "-" + std::to_string(i);
    }
    const std::vector<std::string> out = testsupport::RunConcurrently(16, [&](int i) {
      const Part part = i % 2 == 0 ? Part{"a.png", "image/png", contents[i]} : Part{"b.jpg", "image/jpeg", contents[i]};
      Reply r = Upload("logo", part);
      // Throwing on any other status keeps that upload from being counted as "ok" below.
      if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.body.dump());
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    // One logo remains, whole, and it is the one the public route serves.
    const std::vector<std::string> files = LogoFiles();
    // LogoFiles returns at most one entry, so this proves that a logo is left. That there is no
    // second one is shown by the row count further down.
    ASSERT_EQ(files.size(), 1u);
    // A missing logo becomes an empty string, which is not among the uploaded contents, so the
    // next check fails instead of reading an empty optional.
    const std::string kept = Stored(std::string(kBrandLogoName)).value_or("");
    EXPECT_NE(std::find(contents.begin(), contents.end(), kept), contents.end());
    http::Response logo = Get("/api/v1/site-branding/logo");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.headers.Get("Content-Type"), files.front() == "png" ? "image/png" : "image/jpeg");
    EXPECT_EQ(BodyText(logo), kept);
    // One stored logo and one setting row.
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `stored_files` WHERE `name` LIKE 'branding/logo%'")
                  ->Get<std::int64_t>(0),
              1);
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `system_settings` WHERE `key` = 'platform.logo_url'")
                  ->Get<std::int64_t>(0),
              1);
  }
}

// Asset names are unique even for uploads of the same instant: none overwrites another.
TEST_F(BrandAdminTest, SimultaneousAssetUploadsKeepEveryFile) {
  // Sized beforehand so that each worker writes to its own element and no lock is needed.
  std::vector<std::string> urls(16);
  const std::vector<std::string> out = testsupport::RunConcurrently(16, [&](int i) {
    Reply r = Upload("assets", Part{"a.png", "image/png", kPNG + std::to_string(i)});
    if (r.status != 200) throw std::runtime_error(r.body.dump());
    urls[i] = r.data()["url"].get<std::string>();
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // Distinct URLs alone would not show that each one leads to its own upload, so the numbered
    // content is compared as well.
    EXPECT_EQ(StoredAsset(urls[i]), kPNG + std::to_string(i));
  }
}

TEST_F(BrandAdminTest, AssetUploadsAndNames) {
  const std::string kinds = "仅支持 PNG、JPG、WebP、MP4 或 WebM";
  struct Case {
    std::string label;
    Part part;
    int status;
    // Holds the expected kind for an accepted upload and the expected error message for a refused
    // one; the status decides which.
    std::string kindOrDetail;
  } cases[] = {
      {"name beats the type", {"clip.MP4", "video/quicktime", kMP4}, 200, "mp4"},
      {"type when the name has none", {"noext", "video/webm", kWebM}, 200, "webm"},
      {"jpeg keeps its name", {"x.jpeg", "", kJPEG}, 200, "jpeg"},
      {"bytes of another kind", {"a.png", "image/png", kJPEG}, 400, kinds},
      {"gif", {"a.gif", "image/gif", "GIF89a"}, 400, kinds},
      {"svg is not an asset", {"a.svg", "image/svg+xml", kSVG}, 400, kinds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Upload("assets", c.part);
    // A fatal check, because the lines after it read fields that exist only in the reply of the
    // expected status.
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.kindOrDetail);
      continue;
    }
    EXPECT_EQ(r.data()["kind"], c.kindOrDetail);
    const std::string url = r.data()["url"].get<std::string>();
    const std::string name = url.substr(url.rfind('/') + 1);
    // The name is cut at its first dot and must be completed by the kind alone: "123.mp4" passes,
    // while a name such as "123.x.mp4" fails. The uploaded file name thus adds nothing but its
    // extension, in lower case.
    EXPECT_EQ(name, name.substr(0, name.find('.')) + "." + c.kindOrDetail);
    EXPECT_EQ(StoredAsset(url), c.part.content);
    http::Response served = Get(url);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(BodyText(served), c.part.content);
  }
  EXPECT_EQ(Upload("assets", std::nullopt).detail(), "请选择资源文件");
  EXPECT_EQ(Upload("assets", Part{"a.png", "image/png", ""}).detail(), "资源文件需小于 30MB");

  // Only names the upload gives out are served, whatever lies in the folder of older releases.
  fs::create_directories("data/branding/assets");
  // The files really exist on disk, so the 404 comes from the name and not from a missing file.
  // One has a kind that assets exclude, one a letter instead of a number, and one a further
  // extension after a valid one.
  for (const char* name : {"1.svg", "a.png", "1.png.exe"}) {
    std::ofstream(fs::path("data/branding/assets") / name) << "x";
    EXPECT_EQ(Get(std::string("/api/v1/site-branding/assets/") + name).status, 404) << name;
  }
}

// Behind a load balancer the logo and an asset are asked for from another process, with a working
// folder of its own: it serves what the first one stored.
TEST_F(BrandAdminTest, AnotherProcessServesTheLogoAndAssetsOneStored) {
  ASSERT_EQ(Upload("logo", Part{"a.png", "image/png", kPNG}).status, 200);
  const std::string asset = Upload("assets", Part{"clip.mp4", "video/mp4", kMP4}).data()["url"].get<std::string>();
  auto other = OtherProcess();
  for (const auto& [path, bytes, type] : {std::tuple{std::string("/api/v1/site-branding/logo"), kPNG, "image/png"},
                                          std::tuple{asset, kMP4, "video/mp4"}}) {
    ExpectServed(*other, path, bytes, type);
  }
  // A range reads only the pieces it sends.
  http::Request range = http::NewRequest("GET", asset);
  // Both ends of a byte range are inclusive, so 4-7 asks for four bytes: the "ftyp" that follows
  // the four leading bytes of the sample.
  range.headers.Set("Range", "bytes=4-7");
  http::Response part;
  other->Serve(range, part);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(BodyText(part), "ftyp");
}

// A video larger than a stored piece: kept in pieces, served whole and by ranges that cross a
// piece's end, from the pieces alone.
TEST_F(BrandAdminTest, LargeAssetsAreKeptInPiecesAndServedByRange) {
  // The loop fills the video with letters that repeat after 26 bytes, each differing from its
  // neighbours, so a range cut one byte off its place yields different text. It stops at two full
  // pieces plus 1000 bytes, hence the three rows expected below.
  std::string video = kMP4;
  while (video.size() < 2 * kStoredFileChunkBytes + 1000) video += static_cast<char>('a' + video.size() * 7 % 26);
  const std::string url = Upload("assets", Part{"big.mp4", "video/mp4", video}).data()["url"].get<std::string>();
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `stored_file_chunks` c JOIN `stored_files` f ON f.id = c.file_id "
                            "WHERE f.name = ?",
                            {brandAssetName(url.substr(url.rfind('/') + 1))})
                ->Get<std::int64_t>(0),
            3);
  EXPECT_EQ(BodyText(Get(url)), video);
  const std::uint64_t edge = kStoredFileChunkBytes;
  // The first range takes three bytes from the end of one piece and four from the next, the second
  // a whole piece plus one byte, and the third just the short last piece. Writing 0ul keeps the
  // pairs of one type, which the braced list needs.
  for (const auto& [from, to] : {std::pair{edge - 3, edge + 3}, std::pair{0ul, edge}, std::pair{2 * edge, video.size() - 1}}) {
    http::Request req = http::NewRequest("GET", url);
    req.headers.Set("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
    http::Response res;
    tree_->Serve(req, res);
    EXPECT_EQ(res.status, 206);
    // The header names the last byte itself, so the length is to - from + 1.
    EXPECT_EQ(BodyText(res), video.substr(from, to - from + 1)) << from;
  }
}

// A logo and an asset an older release wrote under data/branding are served from there until a
// logo is uploaded, which then wins.
TEST_F(BrandAdminTest, BrandFilesAnOlderReleaseWroteAreStillServed) {
  WriteOlderReleaseFiles("logo.jpg", kJPEG);
  http::Response logo = Get("/api/v1/site-branding/logo");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(BodyText(logo), kJPEG);
  http::Response asset = Get("/api/v1/site-branding/assets/12345.webm");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(BodyText(asset), kWebM);
  // The old logo.jpg is still on disk at this point, and the upload has to win over it.
  ASSERT_EQ(Upload("logo", Part{"a.png", "image/png", kPNG}).status, 200);
  EXPECT_EQ(BodyText(Get("/api/v1/site-branding/logo")), kPNG);
}

// A logo and an asset an older release wrote to one process's disk are stored as that process
// serves them: from then on another process, whose folder holds neither, serves them too.
TEST_F(BrandAdminTest, BrandFilesOnOneProcessDiskReachEveryProcessOnceServed) {
  WriteOlderReleaseFiles("logo.svg", kSVG);
  auto other = OtherProcess();
  const std::tuple<std::string, std::string, std::string> files[] = {
      {"/api/v1/site-branding/logo", kSVG, "image/svg+xml"}, {"/api/v1/site-branding/assets/12345.webm", kWebM, "video/webm"}};
  for (const auto& [path, bytes, type] : files) {
    // The order matters: the first process has the file on its disk and stores it while serving.
    // Asked first, the other one would find neither a file nor a row.
    ExpectServed(*tree_, path, bytes, type);
    ExpectServed(*other, path, bytes, type);
  }
  // Served again by the first process, or stored again by one that raced it, the file is not
  // stored twice.
  EXPECT_EQ(Get("/api/v1/site-branding/logo").status, 200);
  // Calling the function directly stands in for a process that found the logo unstored and lost
  // the race. The name is already taken by now, and that must not surface as an error.
  EXPECT_NO_THROW(KeepDiskFileForEveryProcess(db::Handle(pool()), kBrandLogoName, "image/svg+xml",
                                              "data/branding/logo.svg"));
  // Counts the whole table, one row for the logo and one for the asset, so nothing else may be
  // stored in this test.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `stored_files`")->Get<std::int64_t>(0), 2);
}

TEST_F(BrandAdminTest, FrontendConfig) {
  Reply read = Do("GET", "/api/v1/admin/settings/frontend-config");
  ASSERT_EQ(read.status, 200);
  // Stored values come back with their keys in canonical (sorted) order.
  EXPECT_EQ(nlohmann::json(read.data()["hero_slides"]), nlohmann::json(defaultHeroSlides));
  // After the read the slides are held as a row of the table, not merely filled into the reply.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `system_settings` WHERE `key` = 'frontend.hero_slides'")
                ->Get<std::int64_t>(0),
            1);

  // One key outside the permitted set refuses the request as a whole. The title sent with it is
  // valid by itself, and the read below shows that it was not saved either.
  Reply refused = Do("PUT", "/api/v1/admin/settings/frontend-config",
                     {{"frontend.hero_title", "T"}, {"platform.logo_url", "https://x"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "不支持的前端配置项");
  EXPECT_EQ(Do("GET", "/api/v1/site-branding").data()["hero_title"], "");

  Reply written = Do("PUT", "/api/v1/admin/settings/frontend-config",
                     {{"frontend.hero_title", "T"}, {"frontend.auth_background_type", "image"},
                      {"frontend.hero_slides", Json::array()}, {"platform.site_name", " 店 "}});
  ASSERT_EQ(written.status, 200);
  EXPECT_EQ(written.data()["hero_title"], "T");
  EXPECT_EQ(written.data()["auth_background_type"], "image");
  // An empty list of slides does not clear them: the reply falls back to the defaults.
  EXPECT_EQ(nlohmann::json(written.data()["hero_slides"]), nlohmann::json(defaultHeroSlides));
  // The blanks around the name are trimmed before it is returned.
  EXPECT_EQ(written.data()["site_name"], "店");
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/frontend-config", Json("null")).status, 200);
}

TEST_F(BrandAdminTest, PublicDocumentHidesDatabaseErrors) {
  // Moving the table away makes the handler's query fail with a genuine database error.
  pool().Exec("RENAME TABLE `system_settings` TO `system_settings_away`");
  http::Response res = Get("/api/v1/site-branding");
  // The table is put back before anything is checked, so a failed expectation cannot leave later
  // tests without it.
  pool().Exec("RENAME TABLE `system_settings_away` TO `system_settings`");
  EXPECT_EQ(res.status, 500);
  // The whole body is compared, so any extra field giving away the database error would fail here.
  // The cause is looked for in the log instead.
  EXPECT_EQ(Json::parse(res.body), Json({{"detail", "服务异常，请稍后重试"}}));
  EXPECT_NE(log_.str().find("site branding handler error"), std::string::npos);
}

TEST_F(BrandAdminTest, UploadBodiesWaitForTheRoleCheck) {
  struct Case {
    http::BodyPolicy policy;
    // The limit lies above the largest permitted file because it covers the entire request body,
    // including the multipart headers and boundaries around the file.
    std::uint64_t limit;
  } cases[] = {{BrandLogoBodyPolicy(*admin_), brandLogoMaxBytes + 65536},
               {BrandAssetBodyPolicy(*admin_), brandAssetMaxBytes + 65536}};
  for (auto& c : cases) {
    EXPECT_EQ(c.policy.limit, c.limit);
    EXPECT_TRUE(c.policy.to_file);
    for (const auto& [token, refused] : std::vector<std::pair<std::string, bool>>{{"user", true}, {"admin", false}}) {
      // The request carries no body, so admit has to reach its decision from the headers alone,
      // before any upload is read.
      http::Request req = http::NewRequest("POST", "/api/v1/admin/settings/branding/logo");
      req.headers.Set("Authorization", "Bearer " + token);
      http::Response res;
      c.policy.admit(req, res);
      // Checks both directions: the plain user must get 403, and the admin must not.
      EXPECT_EQ(res.status == 403, refused) << token;
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
