// Logo and asset uploads and the front-end configuration of the site branding.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/admin/branding.h"
#include "domain/commerce/admin/settings.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/stored_files.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kLogoKinds = "仅支持 PNG、JPG、WebP 或 SVG 格式";
constexpr std::string_view kAssetKinds = "仅支持 PNG、JPG、WebP、MP4 或 WebM";
// Bytes read to recognise a file: the signatures, and for SVG what comes before the root element.
constexpr std::size_t kHeadBytes = 64 << 10;
// How long a logo upload waits for another one to finish.
constexpr std::chrono::seconds kLogoLockWait{30};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string readHead(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throwErrno("open upload");
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(in.fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("read upload");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// The extension after the last dot of the last path element (/ or \), lower-cased; "" without one.
std::string nameExtension(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ToLowerASCII(name.substr(dot));
}

bool startsWithBytes(std::string_view data, std::string_view sig, std::size_t at = 0) {
  return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
}

// The first element of an XML text is <svg ...>: after an optional byte-order mark, white space,
// the XML declaration, processing instructions, comments and a document type.
bool hasSVGRoot(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto skipSpace = [&] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) text.remove_prefix(1);
  };
  auto skipPast = [&](std::string_view end) {
    auto at = text.find(end);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + end.size());
    return true;
  };
  for (;;) {
    skipSpace();
    if (text.starts_with("<?")) {
      if (!skipPast("?>")) return false;
    } else if (text.starts_with("<!--")) {
      if (!skipPast("-->")) return false;
    } else if (text.starts_with("<!DOCTYPE") || text.starts_with("<!doctype")) {
      auto open = text.find('['), close = text.find('>');
      if (open != std::string_view::npos && open < close) {
        if (!skipPast("]")) return false;
      }
      if (!skipPast(">")) return false;
    } else {
      break;
    }
  }
  if (!text.starts_with("<svg") || text.size() < 5) return false;
  const char next = text[4];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// Whether the bytes are of the kind their extension names.
bool contentMatches(std::string_view head, std::string_view ext) {
  if (ext == ".png") return startsWithBytes(head, "\x89PNG\r\n\x1a\n");
  if (ext == ".jpg" || ext == ".jpeg") return startsWithBytes(head, "\xFF\xD8\xFF");
  if (ext == ".webp") return startsWithBytes(head, "RIFF") && startsWithBytes(head, "WEBP", 8);
  if (ext == ".svg") return hasSVGRoot(head);
  if (ext == ".mp4") return startsWithBytes(head, "ftyp", 4);
  if (ext == ".webm") return startsWithBytes(head, "\x1A\x45\xDF\xA3");
  return false;
}

std::string logoExtension(const http::FormFile& file) {
  const std::string type = ToLowerASCII(TrimSpace(file.content_type));
  std::string ext;
  if (type == "image/png") ext = ".png";
  else if (type == "image/jpeg") ext = ".jpg";
  else if (type == "image/webp") ext = ".webp";
  else if (type == "image/svg+xml") ext = ".svg";
  else ext = nameExtension(file.filename);
  if (ext == ".jpeg") ext = ".jpg";
  if (ext != ".png" && ext != ".jpg" && ext != ".webp" && ext != ".svg") throw HTTPError(400, std::string(kLogoKinds));
  return ext;
}

std::string assetExtension(const http::FormFile& file) {
  std::string ext = nameExtension(file.filename);
  if (ext.empty()) {
    const std::string type = ToLowerASCII(file.content_type);
    if (type == "image/png") ext = ".png";
    else if (type == "image/jpeg") ext = ".jpg";
    else if (type == "image/webp") ext = ".webp";
    else if (type == "video/mp4") ext = ".mp4";
    else if (type == "video/webm") ext = ".webm";
  }
  for (std::string_view ok : {".png", ".jpg", ".jpeg", ".webp", ".mp4", ".webm"}) {
    if (ext == ok) return ext;
  }
  throw HTTPError(400, std::string(kAssetKinds));
}

}  // namespace

bool isFrontendConfigKey(std::string_view key) {
  for (std::string_view k : {"platform.site_name", "frontend.hero_video_url", "frontend.hero_title",
                             "frontend.hero_description", "frontend.hero_slides", "frontend.auth_background_type",
                             "frontend.auth_background_url"}) {
    if (key == k) return true;
  }
  return false;
}

Json UploadBrandLogo(const Service& s, const http::FormFile& file) {
  s.requireDB();
  if (file.size == 0 || file.size > brandLogoMaxBytes) throw HTTPError(400, "Logo 文件需小于 2MB");
  const std::string ext = logoExtension(file);
  if (!contentMatches(readHead(file.path), ext)) throw HTTPError(400, std::string(kLogoKinds));
  // One logo upload at a time, across every server process on the database: the setting's
  // version must come from the upload whose logo stays.
  TaskExecutionLock lock = acquireNamedLock(s.db, "vexa:brand_logo", kLogoLockWait);
  if (!lock.held()) throw HTTPError(409, "Logo 正在上传，请稍后重试");
  // The new logo and the setting that versions it replace the old ones together.
  s.db.Transaction([&](db::Handle tx) {
    RemoveStoredFile(tx, kBrandLogoName);
    StoreFileFromDisk(tx, kBrandLogoName, brandContentType("logo" + ext), file.path);
    AdminSettingRequest req;
    req.Value = "/api/v1/site-branding/logo";
    AdminSetSetting(s.withDB(tx), "platform.logo_url", req);
  });
  lock.Release();
  return SiteBranding(s);
}

Json UploadBrandAsset(const Service& s, const http::FormFile& file) {
  s.requireDB();
  if (file.size == 0 || file.size > brandAssetMaxBytes) throw HTTPError(400, "资源文件需小于 30MB");
  const std::string ext = assetExtension(file);
  if (!contentMatches(readHead(file.path), ext)) throw HTTPError(400, std::string(kAssetKinds));
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two uploads in the same nanosecond, on any process, must not overwrite each other: the later
  // takes the next free name.
  std::string name;
  for (auto n = nanos;; ++n) {
    name = std::to_string(n) + ext;
    try {
      StoreFileFromDisk(s.db, brandAssetName(name), brandContentType(name), file.path);
      break;
    } catch (const db::Error& e) {
      if (!e.IsDuplicateKey()) throw;
    }
  }
  return Json{{"url", "/api/v1/site-branding/assets/" + name}, {"kind", ext.substr(1)}};
}

Json AdminFrontendConfig(const Service& s) {
  if (s.db) {
    try {
      auto row = s.db.QueryRow("SELECT COUNT(*) FROM `system_settings` WHERE `key` = ?", {"frontend.hero_slides"});
      if (!row || row->Get<std::int64_t>(0) == 0) {
        AdminSettingRequest req;
        req.Value = defaultHeroSlides;
        AdminSetSetting(s, "frontend.hero_slides", req);
      }
    } catch (const std::exception&) {
      // The document shows the default slides either way.
    }
  }
  return SiteBranding(s);
}

Json AdminUpdateFrontendConfig(const Service& s, const Json& values) {
  if (values.is_object() && !values.empty()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (!isFrontendConfigKey(it.key())) throw HTTPError(400, "不支持的前端配置项");
    }
    // Every value fits its key's rule before anything is written.
    for (auto it = values.begin(); it != values.end(); ++it) requireSettingValueFits(s, it.key(), it.value());
    s.requireDB();
    s.db.Transaction([&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      for (auto it = values.begin(); it != values.end(); ++it) {
        AdminSettingRequest req;
        req.Value = it.value();
        AdminSetSetting(txs, it.key(), req);
      }
    });
  }
  return SiteBranding(s);
}

}  // namespace orv::commerce
