#include "domain/commerce/catalog/plugin_views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "plugins/service.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

namespace fs = std::filesystem;

// Lexical clean of a slash-separated path: no "." elements, ".." resolved where it can be, no
// doubled or trailing separators ("" gives ".").
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The path with every symbolic link resolved, or "" when it does not exist.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Whole content of a regular file; nullopt when it cannot be opened or is not a regular file.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool PresentNotNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

bool AbsentOrNull(const Json& obj, const char* key) { return !PresentNotNull(obj, key); }

// Fills `html_key` from the file named under `file_key` when it is absent or null.
void FillFromFile(Json& obj, const char* html_key, const char* file_key, const std::string& pluginDir) {
  auto file = obj.find(file_key);
  if (file == obj.end() || !file->is_string() || !AbsentOrNull(obj, html_key)) return;
  obj[html_key] = readPluginText(pluginDir, file->get_ref<const std::string&>());
}

Json EmptyPage(bool with_layout) {
  Json page = Json::object();
  if (with_layout) page["layout"] = "tabs";
  page["tabs"] = Json::array();
  page["purchase_fields"] = Json::array();
  return page;
}

}  // namespace

bool safePluginID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string readPluginText(const std::string& pluginDir, std::string_view relative) {
  if (TrimSpace(relative).empty() || relative.front() == '/') return "";
  const std::string dir = CleanPath(pluginDir);
  const std::string full = CleanPath(pluginDir + "/" + std::string(relative));
  if (!HasPrefix(full, dir + "/")) return "";
  // The lexical check does not see symbolic links: the resolved file must stay inside the
  // resolved directory as well.
  const std::string real_dir = RealPath(dir);
  const std::string real_file = RealPath(full);
  if (real_dir.empty() || real_file.empty() || !HasPrefix(real_file, real_dir + "/")) return "";
  return ReadRegularFile(real_file).value_or("");
}

Json normalizePluginPage(const Json& manifest, std::string_view key, const std::string& pluginDir) {
  auto found = manifest.is_object() ? manifest.find(std::string(key)) : manifest.end();
  if (found == manifest.end() || !found->is_object()) return EmptyPage(true);
  Json page = cloneMap(*found);
  FillFromFile(page, "summary_html", "summary_html_file", pluginDir);
  FillFromFile(page, "empty_state_html", "empty_state_html_file", pluginDir);

  Json tabs = Json::array();
  for (const Json& entry : asSlice(page.contains("tabs") ? page["tabs"] : Json())) {
    if (!entry.is_object()) continue;
    Json tab = entry;
    FillFromFile(tab, "html", "html_file", pluginDir);
    if (AbsentOrNull(tab, "html")) tab["html"] = "";
    if (PresentNotNull(tab, "key") && PresentNotNull(tab, "label")) tabs.push_back(std::move(tab));
  }
  page["tabs"] = std::move(tabs);

  Json fields = Json::array();
  for (const Json& entry : asSlice(page.contains("purchase_fields") ? page["purchase_fields"] : Json())) {
    if (!entry.is_object() || !PresentNotNull(entry, "key") || !PresentNotNull(entry, "label")) continue;
    Json field = entry;
    if (AbsentOrNull(field, "type")) field["type"] = "text";
    if (AbsentOrNull(field, "required")) field["required"] = false;
    fields.push_back(std::move(field));
  }
  page["purchase_fields"] = std::move(fields);

  if (AbsentOrNull(page, "layout")) page["layout"] = "tabs";
  return page;
}

Json filterPluginPage(const Json& page) {
  Json out = Json::object();
  if (page.is_object()) {
    for (auto it = page.begin(); it != page.end(); ++it) {
      if (publicPageKeys.count(it.key())) out[it.key()] = it.value();
    }
  }
  if (AbsentOrNull(out, "tabs")) out["tabs"] = Json::array();
  if (AbsentOrNull(out, "purchase_fields")) out["purchase_fields"] = Json::array();
  return out;
}

Json publicOrvanePluginManifest(const plugins::Manifest& m) {
  Json view = Json::object();
  view["schema_version"] = m.SchemaVersion;
  view["id"] = m.ID;
  view["type"] = "provision";
  view["name"] = m.Name;
  view["version"] = m.Version;
  view["status"] = m.Enabled ? "active" : "disabled";
  view["description"] = m.Description;
  view["capabilities"] = m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities);
  view["runtime"] = m.Runtime;
  std::string provider(TrimSpace(m.Provider));
  view["provider"] = provider.empty() ? "plugin:" + m.ID : provider;
  view["manage_actions"] = m.ManageActions;
  view["test_links"] = m.TestLinks;
  view["manage_page"] = m.ManagePage;
  view["requirements"] = m.Requirements;
  view["docs"] = m.Docs;
  view["author"] = m.Author;
  view["enabled"] = m.Enabled;
  if (!m.ConfigSchema.is_null()) {
    view["config_schema"] = m.ConfigSchema;
    view["config_fields"] = pluginConfigFields(m.ConfigSchema);
  }
  view["upstream_param_fields"] = m.UpstreamParamFields.is_null() ? Json::array() : m.UpstreamParamFields;
  if (m.ProductPage.is_object()) {
    Json wrapped = Json::object();
    wrapped["product_page"] = m.ProductPage;
    view["product_page"] = filterPluginPage(normalizePluginPage(wrapped, "product_page", m.Dir));
  } else {
    view["product_page"] = EmptyPage(false);
  }
  return view;
}

std::string provisionPluginManifestPath(std::string_view pluginID) {
  const fs::path relative = fs::path("backend") / "mode" / "provision" / std::string(pluginID) / "plugin.json";
  for (const fs::path& root : {fs::path(".."), fs::path("."), fs::path("..") / ".."}) {
    std::error_code ec;
    fs::path candidate = fs::absolute(root / relative, ec);
    if (ec) continue;
    std::string path = CleanPath(candidate.string());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  throw std::runtime_error("provision plugin " + std::string(pluginID) + " not found");
}

Json publicProvisionManifest(std::string_view pluginID) {
  const std::string id(TrimSpace(pluginID));
  if (!safePluginID(id)) throw std::runtime_error("invalid plugin id");
  const std::string path = provisionPluginManifestPath(id);
  std::optional<std::string> text = ReadRegularFile(path);
  if (!text) throw std::runtime_error("open " + path + ": " + std::strerror(errno ? errno : EIO));
  Json doc = http::ParseJSON<Json>(*text);  // a decode error propagates as it is
  if (!doc.is_object()) throw std::runtime_error("read " + path + ": plugin manifest is not a JSON object");

  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "provision") {
    throw std::runtime_error("plugin " + id + " is not a provision plugin");
  }
  doc["id"] = id;
  if (!doc.contains("name")) doc["name"] = id;
  if (!doc.contains("version")) doc["version"] = "1.0.0";
  if (!doc.contains("capabilities")) doc["capabilities"] = Json::array();
  doc["product_page"] = normalizePluginPage(doc, "product_page", fs::path(path).parent_path().string());

  Json view = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (publicPluginKeys.count(it.key())) view[it.key()] = it.value();
  }
  view["product_page"] = filterPluginPage(view["product_page"]);
  return view;
}

std::optional<Json> publicPluginForProduct(const Service& s, const Product& product) {
  // The plugin of the product's road, as the actions and provisioning name it.
  const ProvisionRoad road = instanceRoad(product, std::nullopt);
  if (!road.viaPlugin() || road.plugin.empty()) return std::nullopt;
  const std::string& id = road.plugin;
  if (s.plugins) {
    try {
      plugins::Manifest m = s.plugins->Manifest(id);
      if (m.HasCapability("provision")) return publicOrvanePluginManifest(m);
    } catch (const std::exception&) {
      // Not installed: the stand-alone manifest may describe it.
    }
  }
  try {
    return publicProvisionManifest(id);
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("provision plugin manifest unavailable", {{"plugin", id}, {"error", e.what()}});
    return std::nullopt;
  }
}

Json userVisiblePluginManageActions(const Json& view) {
  Json out = Json::array();
  if (!view.is_object() || !view.contains("manage_actions")) return out;
  for (const Json& action : asSlice(view["manage_actions"])) {
    if (!action.is_object()) continue;
    auto audience = action.find("audience");
    if (audience != action.end() && ToLowerASCII(TrimSpace(textForm(*audience))) == "admin") continue;
    out.push_back(action);
  }
  return out;
}

}  // namespace orv::commerce
