#include "http/multipart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace orv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string B = "b0undary";
const std::string kContentType = "multipart/form-data; boundary=" + B;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Temporary files of each test go to a folder of its own, so leftovers show.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-multipart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  size_t FilesInTmp() const {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }

  static Request Req(std::string body, const std::string& content_type = kContentType) {
    Request req = NewRequest("POST", "/upload", std::move(body));
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    return req;
  }

  std::string dir_;
  std::optional<std::string> old_;
};

TEST_F(MultipartTest, ValuesAndFiles) {
  // File content that contains boundary look-alikes and line breaks.
  std::string content = "PK\r\n--" + B + "x\r\n\r\n--" + B + "-y\n\0bin"s;
  std::string body = "preamble line\r\n--" + B + "\r\n" +
                     "Content-Disposition: form-data; name=\"enable\"\r\n\r\n" + "off\r\n--" + B + "\r\n" +
                     "Content-Disposition: form-data; name=\"file\"; filename=\"dir/sub/Plugin.ZIP\"\r\n" +
                     "Content-Type: application/zip\r\n\r\n" + content + "\r\n--" + B + "\r\n" +
                     "Content-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--" + B + "\r\n" +
                     "Content-Disposition: attachment; name=\"skipped\"\r\n\r\nx\r\n--" + B + "\r\n" +
                     "Content-Disposition: form-data; name=\"blankname\"; filename=\"\"\r\n\r\nv\r\n--" + B +
                     "--\r\nepilogue";
  std::string path;
  {
    MultipartForm form = ParseMultipartForm(Req(body));
    EXPECT_EQ(form.Value("enable"), "off");
    EXPECT_EQ(form.Value("empty"), "");
    EXPECT_EQ(form.Value("blankname"), "v");  // an empty filename is a plain field
    EXPECT_EQ(form.Value("skipped"), std::nullopt);
    const FormFile* f = form.File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "Plugin.ZIP");
    EXPECT_EQ(f->content_type, "application/zip");
    EXPECT_EQ(f->size, content.size());
    EXPECT_EQ(ReadFile(f->path), content);
    EXPECT_EQ(fs::status(f->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    path = f->path;
  }
  EXPECT_FALSE(fs::exists(path));  // removed with the form
}

TEST_F(MultipartTest, LenientFormsThatClientsSend) {
  // Bare line feeds, an empty part with the boundary right after its headers, a final boundary
  // without a line break at the very end.
  std::string lf = "--" + B + "\nContent-Disposition: form-data; name=a\n\nA\n--" + B +
                   "\nContent-Disposition: form-data; name=\"b\"\n\n--" + B + "--";
  MultipartForm form = ParseMultipartForm(Req(lf));
  EXPECT_EQ(form.Value("a"), "A");
  EXPECT_EQ(form.Value("b"), "");

  // RFC 2231 file name; header names in any case; folded header line.
  std::string ext = "--" + B + "\r\ncontent-disposition: form-data; name=\"file\";\r\n filename*=UTF-8''%E6%8F%92%E4%BB%B6.vxpk\r\n\r\nZ\r\n--" +
                    B + "--\r\n";
  MultipartForm f2 = ParseMultipartForm(Req(ext));
  ASSERT_NE(f2.File("file"), nullptr);
  EXPECT_EQ(f2.File("file")->filename, "\xE6\x8F\x92\xE4\xBB\xB6.vxpk");

  // Only the final boundary: an empty form.
  MultipartForm empty = ParseMultipartForm(Req("--" + B + "--\r\n"));
  EXPECT_TRUE(empty.Values().empty());
  EXPECT_TRUE(empty.Files().empty());
}

TEST_F(MultipartTest, StreamsALargeFileBodyAcrossReadChunks) {
  std::mt19937 rng(7);
  std::string content(300 * 1024, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  // Near-boundaries around the 64 KiB read size.
  for (size_t at : {65536 - 3, 131072 - 10, 196608 + 1}) content.replace(at, 4 + B.size(), "\r\n--" + B);
  content.replace(100, 4 + B.size(), "\r\n--" + B);
  content[100 + 4 + B.size()] = 'X';  // not followed by a blank, line end or "--"
  for (size_t at : {65536 - 3, 131072 - 10, 196608 + 1}) content[at + 4 + B.size()] = 'Q';

  std::string body = "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\n" +
                     content + "\r\n--" + B + "--\r\n";
  fs::path file = fs::path(dir_) / "body";
  std::ofstream(file, std::ios::binary) << body;
  Request req = Req("");
  req.body_file = file.string();
  MultipartForm form = ParseMultipartForm(req);
  ASSERT_NE(form.File("file"), nullptr);
  EXPECT_EQ(ReadFile(form.File("file")->path), content);
}

TEST_F(MultipartTest, RefusedRequestsLeaveNoFiles) {
  std::string file_part = "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\ndata";
  struct Case {
    std::string label, content_type, body;
    MultipartLimits limits;
  } cases[] = {
      {"no content type", "", "--" + B + "--", {}},
      {"not multipart", "application/json", "{}", {}},
      {"mixed is not a form", "multipart/mixed; boundary=" + B, "--" + B + "--", {}},
      {"no boundary", "multipart/form-data", "--" + B + "--", {}},
      {"bad media type", "multipart/form-data; boundary", "", {}},
      {"empty body", kContentType, "", {}},
      {"no boundary line", kContentType, "just text\r\n", {}},
      {"truncated file part", kContentType, file_part, {}},
      {"header without colon", kContentType, "--" + B + "\r\nbroken header\r\n\r\nx\r\n--" + B + "--", {}},
      {"garbage after a part", kContentType, file_part + "\r\n--" + B + "junk\r\n", {}},
      {"too many parts", kContentType,
       "--" + B + "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" + B +
           "\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--" + B + "--",
       {.max_parts = 1}},
      {"values over budget", kContentType,
       "--" + B + "\r\nContent-Disposition: form-data; name=a\r\n\r\n12345\r\n--" + B + "--", {.max_value_bytes = 4}},
      {"header block too long", kContentType,
       "--" + B + "\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n1\r\n--" +
           B + "--",
       {.max_header_bytes = 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(ParseMultipartForm(Req(c.body, c.content_type), c.limits), MultipartError);
    EXPECT_EQ(FilesInTmp(), 0u);
  }
}

TEST(MediaTypeTest, Parameters) {
  auto mt = ParseMediaType(R"(Form-Data; Name="fi\"le"; filename="C:\dir\x.zip"; size=3;)");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->params["name"], "fi\"le");
  EXPECT_EQ(mt->params["filename"], "C:\\dir\\x.zip");  // a backslash escapes only special characters
  EXPECT_EQ(mt->params["size"], "3");

  auto cont = ParseMediaType("form-data; filename*0=\"a\"; filename*1*=%62c; filename*2=\".zip\"");
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->params["filename"], "abc.zip");

  EXPECT_FALSE(ParseMediaType(""));
  EXPECT_FALSE(ParseMediaType("form-data; name=\"open"));
  EXPECT_FALSE(ParseMediaType("form-data; name=a; name=b"));  // duplicate with another value
  EXPECT_TRUE(ParseMediaType("form-data; name=a; name=a"));
  EXPECT_FALSE(ParseMediaType("text/"));
}

}  // namespace
}  // namespace orv::http
