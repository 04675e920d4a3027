#include "domain/commerce/admin/branding.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <regex>
#include <filesystem>
#include <sstream>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "response/response.h"

namespace orv::commerce {

namespace fs = std::filesystem;

namespace {

using Seconds = date::sys_time<std::chrono::seconds>;

struct SettingRow {
  db::JSONRaw value;
  db::Time updated{};
};

// The eight settings behind the brand document.
constexpr std::array<std::string_view, 8> kBrandSettingKeys = {
    "platform.site_name",     "platform.logo_url",   "frontend.hero_video_url",       "frontend.hero_title",
    "frontend.hero_description", "frontend.hero_slides", "frontend.auth_background_type", "frontend.auth_background_url"};

// The rows of the brand settings in one query, by lower-cased key (keys compare without regard to
// letter case, as the column does); the lowest id wins.
std::map<std::string, SettingRow, std::less<>> ReadBrandSettings(const Service& s) {
  std::string sql = "SELECT `key`, `value`, `updated_at` FROM `system_settings` WHERE `key` IN (";
  db::Params params;
  for (std::string_view key : kBrandSettingKeys) {
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(std::string(key));
  }
  sql += ") ORDER BY `id`";
  std::map<std::string, SettingRow, std::less<>> out;
  for (const auto& row : s.db.Query(sql, params)) {
    SettingRow r;
    if (!row.IsNull(1)) r.value = db::JSONRaw(row.Get<std::string>(1));
    r.updated = row.Get<db::Time>(2);
    out.emplace(ToLowerASCII(row.Get<std::string>(0)), std::move(r));
  }
  return out;
}

std::optional<SettingRow> ReadSetting(const Service& s, std::string_view key) {
  auto row = s.db.QueryRow("SELECT `value`, `updated_at` FROM `system_settings` WHERE `key` = ? ORDER BY id LIMIT 1",
                           {std::string(key)});
  if (!row) return std::nullopt;
  SettingRow out;
  if (!row->IsNull(0)) out.value = db::JSONRaw(row->Get<std::string>(0));
  out.updated = row->Get<db::Time>(1);
  return out;
}

std::string SettingText(const SettingRow* row) {
  if (!row) return {};
  return std::string(TrimSpace(settingStringCommerce(row->value, "")));
}

// Stored asset names: upload time in nanoseconds and a known extension.
const std::regex kAssetNameRE("^[0-9]{1,20}\\.(png|jpg|jpeg|webp|mp4|webm)$");

// A read-only descriptor, closed unless a reply body took it over.
struct OpenFile {
  int fd;
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string HTTPDate(Seconds t) { return date::format("%a, %d %b %Y %H:%M:%S GMT", t); }

std::optional<Seconds> ParseHTTPDate(const std::string& text) {
  std::istringstream in(text);
  Seconds t;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", t);
  if (in.fail()) return std::nullopt;
  return t;
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size`; nullopt when the header
// is malformed or names several ranges (the whole file is sent), {size, size} when unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a(TrimSpace(spec.substr(0, dash))), b(TrimSpace(spec.substr(dash + 1)));
  auto num = [](const std::string& t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return std::nullopt;
    return std::stoull(t);
  };
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::make_pair(size, size);
    return std::make_pair(size - std::min(*n, size), size - 1);
  }
  auto start = num(a);
  if (!start) return std::nullopt;
  if (*start >= size) return std::make_pair(size, size);
  std::uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = num(b);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return std::make_pair(*start, end);
}

}  // namespace

std::string brandContentType(std::string_view path) {
  std::string ext = ToLowerASCII(fs::path(path).extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  return {};
}

Json SiteBranding(const Service& s) {
  Json out = {{"site_name", "网站"}, {"logo_url", ""}};
  if (!s.db) return out;
  const auto rows = ReadBrandSettings(s);
  auto row = [&](std::string_view key) -> const SettingRow* {
    auto it = rows.find(key);
    return it == rows.end() ? nullptr : &it->second;
  };
  if (auto name = SettingText(row("platform.site_name")); !name.empty()) out["site_name"] = name;
  if (const SettingRow* logo = row("platform.logo_url")) {
    if (auto url = SettingText(logo); !url.empty()) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(logo->updated.time_since_epoch()).count();
      out["logo_url"] = url + "?v=" + std::to_string(secs);
    }
  }
  for (const char* key : {"hero_video_url", "hero_title", "hero_description"}) {
    out[key] = SettingText(row(std::string("frontend.") + key));
  }
  out["hero_slides"] = defaultHeroSlides;
  if (const SettingRow* slides = row("frontend.hero_slides")) {
    Json v = jsonAnyValue(slides->value);
    if (v.is_string()) v = jsonAnyValue(db::JSONRaw(v.get<std::string>()));
    if (v.is_array() && !v.empty()) out["hero_slides"] = v;
  }
  std::string type = SettingText(row("frontend.auth_background_type"));
  out["auth_background_type"] = (type == "image" || type == "video") ? type : "video";
  std::string url = SettingText(row("frontend.auth_background_url"));
  out["auth_background_url"] = url.empty() ? "/bg.mp4" : url;
  return out;
}

BrandFile BrandLogoFile(const Service& s, std::string_view dir) {
  if (!s.db) throw HTTPError(404, "未配置站点 Logo");
  if (!ReadSetting(s, "platform.logo_url")) throw HTTPError(404, "未配置站点 Logo");
  for (const char* ext : {".png", ".jpg", ".webp", ".svg"}) {
    fs::path p = fs::path(dir) / (std::string("logo") + ext);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return {p.string(), brandContentType(p.string())};
  }
  throw HTTPError(404, "Logo 文件不存在");
}

BrandFile BrandAssetFile(std::string_view name, std::string_view dir) {
  std::string base(name);
  if (auto pos = base.find_last_of("/\\"); pos != std::string::npos) base = base.substr(pos + 1);
  if (base.empty() || base == "." || base == "..") throw HTTPError(400, "无效资源");
  // Only names the asset upload gives out are served.
  if (!std::regex_match(base, kAssetNameRE)) throw HTTPError(404, "资源不存在");
  const fs::path folder = fs::path(dir) / "assets";
  const fs::path p = folder / base;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) throw HTTPError(404, "资源不存在");
  // A link inside the folder must not lead out of it.
  fs::path real = fs::weakly_canonical(p, ec);
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || real.parent_path() != root) throw HTTPError(404, "资源不存在");
  return {p.string(), brandContentType(p.string())};
}

void setBrandFileSafetyHeaders(http::Response& res, std::string_view contentType) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  if (contentType == "image/svg+xml") res.headers.Set("Content-Security-Policy", kSVGContentSecurityPolicy);
}

void ServeBrandFile(const http::Request& req, http::Response& res, const BrandFile& file) {
  setBrandFileSafetyHeaders(res, file.contentType);
  // One open file answers the whole request: its size and time are those of the bytes sent.
  OpenFile opened(file.path);
  struct stat st {};
  if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    response::Detail(res, 404, "资源不存在");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const Seconds modified{std::chrono::seconds(st.st_mtim.tv_sec)};
  // The reply body reads only these bytes, while the server writes them.
  auto sendSlice = [&](std::uint64_t offset, std::uint64_t length) {
    res.file = std::make_shared<const http::FileBody>(opened.release(), offset, length);
  };
  if (!file.contentType.empty()) res.headers.Set("Content-Type", file.contentType);
  res.headers.Set("Last-Modified", HTTPDate(modified));
  res.headers.Set("Accept-Ranges", "bytes");
  if (auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since")); ims && modified <= *ims) {
    res.headers.Del("Content-Type");
    res.WriteHeader(304);
    return;
  }
  if (auto range = ParseRange(req.headers.Get("Range"), size); range) {
    if (range->first >= size) {
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      res.WriteHeader(416);
      return;
    }
    res.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                         "/" + std::to_string(size));
    res.WriteHeader(206);
    sendSlice(range->first, range->second - range->first + 1);
    return;
  }
  res.WriteHeader(200);
  sendSlice(0, size);
}

http::Handler SiteBrandingHandler(std::shared_ptr<const Service> s) {
  return [s](http::Request&, http::Response& res) {
    try {
      response::OK(res, SiteBranding(*s));
    } catch (const std::exception& e) {
      // Database texts stay in the log: the public reply is the generic one.
      if (s->logger) s->logger->Error("site branding handler error", {{"error", e.what()}});
      response::Detail(res, 500, "服务异常，请稍后重试");
    }
  };
}

namespace {

template <class Fn>
void AnswerFile(http::Request& req, http::Response& res, Fn&& find) {
  setBrandFileSafetyHeaders(res, "");
  BrandFile file;
  try {
    file = find();
  } catch (const std::exception& e) {
    response::Detail(res, 404, e.what());
    return;
  }
  res.headers.Set("Cache-Control", "public, max-age=3600");
  ServeBrandFile(req, res, file);
}

}  // namespace

http::Handler BrandLogoHandler(std::shared_ptr<const Service> s, std::string dir) {
  return [s, dir](http::Request& req, http::Response& res) {
    AnswerFile(req, res, [&] { return BrandLogoFile(*s, dir); });
  };
}

http::Handler BrandAssetHandler(std::string dir) {
  return [dir](http::Request& req, http::Response& res) {
    AnswerFile(req, res, [&] { return BrandAssetFile(req.PathParam("name"), dir); });
  };
}

}  // namespace orv::commerce
