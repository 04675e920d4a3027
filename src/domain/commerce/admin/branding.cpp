#include "domain/commerce/admin/branding.h"

#include <array>
#include <chrono>
#include <map>
#include <regex>
#include <filesystem>
#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "response/response.h"

namespace orv::commerce {

namespace fs = std::filesystem;

namespace {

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

std::string brandAssetName(std::string_view base) { return "branding/assets/" + std::string(base); }

BrandFile BrandLogoFile(const Service& s, std::string_view dir) {
  if (!s.db) throw HTTPError(404, "未配置站点 Logo");
  if (!ReadSetting(s, "platform.logo_url")) throw HTTPError(404, "未配置站点 Logo");
  if (auto stored = FindStoredFile(s.db, kBrandLogoName)) return {"", stored->ContentType, std::move(stored)};
  // A logo an older release wrote to its own disk, stored as it is served so that every process
  // serves it from then on.
  for (const char* ext : {".png", ".jpg", ".webp", ".svg"}) {
    fs::path p = fs::path(dir) / (std::string("logo") + ext);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    KeepDiskFileForEveryProcess(s.db, kBrandLogoName, brandContentType(p.string()), p.string());
    return {p.string(), brandContentType(p.string()), std::nullopt};
  }
  throw HTTPError(404, "Logo 文件不存在");
}

BrandFile BrandAssetFile(const Service& s, std::string_view name, std::string_view dir) {
  std::string base(name);
  if (auto pos = base.find_last_of("/\\"); pos != std::string::npos) base = base.substr(pos + 1);
  if (base.empty() || base == "." || base == "..") throw HTTPError(400, "无效资源");
  // Only names the asset upload gives out are served.
  if (!std::regex_match(base, kAssetNameRE)) throw HTTPError(404, "资源不存在");
  if (s.db) {
    if (auto stored = FindStoredFile(s.db, brandAssetName(base))) return {"", stored->ContentType, std::move(stored)};
  }
  // An asset an older release wrote to its own disk.
  const fs::path folder = fs::path(dir) / "assets";
  const fs::path p = folder / base;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) throw HTTPError(404, "资源不存在");
  // A link inside the folder must not lead out of it.
  fs::path real = fs::weakly_canonical(p, ec);
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || real.parent_path() != root) throw HTTPError(404, "资源不存在");
  // Stored as it is served, so that every process serves it from then on.
  if (s.db) KeepDiskFileForEveryProcess(s.db, brandAssetName(base), brandContentType(p.string()), p.string());
  return {p.string(), brandContentType(p.string()), std::nullopt};
}

http::Handler SiteBrandingHandler(std::shared_ptr<const Service> s) {
  return [s](http::Request&, http::Response& res) {
    try {
      response::OK(res, SiteBranding(*s));
    } catch (const std::exception& e) {
      // Database texts stay in the log: the public reply is the generic one.
      if (db::IsUnreachable(e)) {
        if (s->logger) s->logger->Warn("site branding handler error", {{"error", e.what()}});
        response::Unavailable(res);
        return;
      }
      if (s->logger) s->logger->Error("site branding handler error", {{"error", e.what()}});
      response::Detail(res, 500, "服务异常，请稍后重试");
    }
  };
}

namespace {

// The file `find` names, or its refusal: 404 with the refusal's text for any name that is refused
// or missing, 503 while the database cannot be reached (database texts stay in the log).
template <class Fn>
void AnswerFile(const Service& s, http::Request& req, http::Response& res, Fn&& find) {
  setBrandFileSafetyHeaders(res, "");
  try {
    const BrandFile file = find();
    ServeBrandFile(req, res, file, s.db);
    res.headers.Set("Cache-Control", "public, max-age=3600");
  } catch (const HTTPError& e) {
    response::Detail(res, 404, e.what());
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Error("brand file not served", {{"path", req.path}, {"error", e.what()}});
    if (db::IsUnreachable(e)) {
      response::Unavailable(res);
    } else {
      response::Detail(res, 500, "服务异常，请稍后重试");
    }
  }
}

}  // namespace

http::Handler BrandLogoHandler(std::shared_ptr<const Service> s, std::string dir) {
  return [s, dir](http::Request& req, http::Response& res) {
    AnswerFile(*s, req, res, [&] { return BrandLogoFile(*s, dir); });
  };
}

http::Handler BrandAssetHandler(std::shared_ptr<const Service> s, std::string dir) {
  return [s, dir](http::Request& req, http::Response& res) {
    AnswerFile(*s, req, res, [&] { return BrandAssetFile(*s, req.PathParam("name"), dir); });
  };
}

}  // namespace orv::commerce
