#pragma once
// The public site branding: the brand document and the logo and asset files, stored in the
// database (core/stored_files.h: "branding/logo", "branding/assets/<name>") so that every server
// process serves what any of them took, and sent with Last-Modified, conditional requests (304)
// and single byte ranges (206). Files an older release wrote under data/branding/ (relative to
// the working directory) are still served from there while the database holds none.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "domain/commerce/core/file_serving.h"
#include "domain/commerce/core/service.h"
#include "http/message.h"
#include "http/multipart.h"

namespace orv::commerce {

// {"site_name", "logo_url", ...}: the brand settings with their defaults.
Json SiteBranding(const Service& s);
// Stored names of the logo and of an asset.
inline constexpr std::string_view kBrandLogoName = "branding/logo";
std::string brandAssetName(std::string_view base);

// The stored logo, else <dir>/logo.{png,jpg,webp,svg} of an older release; HTTPError 404
// "未配置站点 Logo" without a database or a platform.logo_url row, 404 "Logo 文件不存在" without a file.
BrandFile BrandLogoFile(const Service& s, std::string_view dir = "data/branding");
// The stored asset of the last element of `name`, else <dir>/assets/<it> of an older release; 400
// "无效资源" for an empty, "." or ".." name, 404 "资源不存在" for a name the upload does not give
// out or a missing file. A file on disk is never taken from outside the assets folder.
BrandFile BrandAssetFile(const Service& s, std::string_view name, std::string_view dir = "data/branding");
// Media type by extension; empty for others.
std::string brandContentType(std::string_view path);

// ---- administration: uploads and the front-end configuration ----

inline constexpr std::uint64_t brandLogoMaxBytes = 2097152;   // 2 MiB
inline constexpr std::uint64_t brandAssetMaxBytes = 31457280; // 30 MiB

// The settings keys the front-end configuration write accepts.
bool isFrontendConfigKey(std::string_view key);

// Stores an uploaded logo in place of the one before, and points platform.logo_url at the logo
// route, in one transaction; answers the brand document. The kind comes from the part's content
// type (image/png, image/jpeg, image/webp, image/svg+xml), else from the file name's extension
// (.jpeg is .jpg), and the bytes must be of that kind (an SVG needs an <svg> root element).
// 503 without a database; 400 "Logo 文件需小于 2MB" when empty or over 2 MiB; 400 "仅支持 PNG、JPG、
// WebP 或 SVG 格式" for any other kind.
Json UploadBrandLogo(const Service& s, const http::FormFile& file);
// Stores an uploaded image or video as the asset <unix nanoseconds>.<ext>; answers {"url",
// "kind"}. The extension comes from the file name (lower-cased), else from the content type, and
// the bytes must be of that kind. 503 without a database; 400 "资源文件需小于 30MB" when empty or
// over 30 MiB; 400 "仅支持 PNG、JPG、WebP、MP4 或 WebM" for any other kind.
Json UploadBrandAsset(const Service& s, const http::FormFile& file);
// The brand document, after creating frontend.hero_slides with the default slides when it has no
// row (failures of that step are ignored).
Json AdminFrontendConfig(const Service& s);
// Writes every entry of the object (null: none) through the settings write, in one transaction,
// after checking every key: one outside isFrontendConfigKey answers 400 "不支持的前端配置项" and
// nothing is written. Answers the brand document.
Json AdminUpdateFrontendConfig(const Service& s, const Json& values);

// GET /site-branding, /site-branding/logo, /site-branding/assets/{name}.
http::Handler SiteBrandingHandler(std::shared_ptr<const Service> s);
http::Handler BrandLogoHandler(std::shared_ptr<const Service> s, std::string dir = "data/branding");
http::Handler BrandAssetHandler(std::shared_ptr<const Service> s, std::string dir = "data/branding");

}  // namespace orv::commerce
