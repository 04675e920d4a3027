#include "plugins/manifest.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "plugins/internal.h"
#include "plugins/json_read.h"
#include "http/json_body.h"

namespace orv::plugins {
namespace {

using internal::TrimSpace;

#if defined(__linux__)
#define ORV_PLUGIN_OS "linux"
#elif defined(__APPLE__)
#define ORV_PLUGIN_OS "darwin"
#else
#define ORV_PLUGIN_OS "unknown"
#endif

#if defined(__x86_64__)
#define ORV_PLUGIN_ARCH "amd64"
#elif defined(__aarch64__)
#define ORV_PLUGIN_ARCH "arm64"
#elif defined(__i386__)
#define ORV_PLUGIN_ARCH "386"
#else
#define ORV_PLUGIN_ARCH "unknown"
#endif

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c); }
bool IsSafeChar(char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; }

// The text up to the next dot, removed from `rest` with the dot.
std::string_view NextPart(std::string_view& rest) {
  size_t dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return part;
}

std::string_view DigitPrefix(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && IsDigit(part[n])) ++n;
  return part.substr(0, n);
}

// Two runs of digits as numbers of any length; no digits at all is below every number.
int CompareDigits(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// plugin.json into a fresh manifest; only the listed keys are read, each with its JSON type.
Manifest DecodeManifest(const Json& doc) {
  Manifest m;
  if (doc.is_null()) return m;
  internal::RequireObject(doc, "manifest object", false);
  using namespace internal;
  ReadInt(doc, "schema_version", m.SchemaVersion);
  ReadString(doc, "id", m.ID);
  ReadString(doc, "type", m.Type);
  ReadString(doc, "name", m.Name);
  ReadString(doc, "version", m.Version);
  ReadString(doc, "runtime", m.Runtime);
  ReadString(doc, "endpoint", m.Endpoint);
  ReadStringMap(doc, "entry", m.Entry);
  ReadString(doc, "provider", m.Provider);
  ReadStringList(doc, "capabilities", m.Capabilities);
  ReadString(doc, "description", m.Description);
  ReadObject(doc, "config_schema", m.ConfigSchema);
  ReadObjectList(doc, "manage_actions", m.ManageActions);
  ReadObjectList(doc, "test_links", m.TestLinks);
  ReadObject(doc, "product_page", m.ProductPage);
  ReadObject(doc, "manage_page", m.ManagePage);
  ReadObjectList(doc, "upstream_param_fields", m.UpstreamParamFields);
  ReadObject(doc, "requirements", m.Requirements);
  ReadStringListJson(doc, "permissions", m.Permissions);
  ReadString(doc, "docs", m.Docs);
  ReadObject(doc, "author", m.Author);
  // Present for type checking only: both are set from the state file afterwards.
  bool enabled = false;
  std::string status;
  ReadBool(doc, "enabled", enabled);
  ReadString(doc, "status", status);
  return m;
}

// plugin.state.json of the manifest's directory; anything unreadable leaves the plugin enabled.
void ApplyState(Manifest& m) {
  std::string text;
  if (internal::ReadFile((std::filesystem::path(m.Dir) / kStateFile).string(), text) != 0) return;
  bool enabled = false;
  std::string status;
  try {
    Json doc = http::ParseJSON<Json>(text);
    if (!doc.is_null()) {
      internal::RequireObject(doc, "state object", false);
      internal::ReadBool(doc, "enabled", enabled);
      internal::ReadString(doc, "status", status);
    }
  } catch (const std::exception&) {
    return;
  }
  m.Enabled = enabled;
  m.Status = !status.empty() ? status : (enabled ? "enabled" : "disabled");
}

}  // namespace

bool SafeID(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsSafeChar(c)) return false;
  }
  return text.find_first_not_of('.') != std::string_view::npos;
}

bool SafeVersion(std::string_view text) {
  if (text.empty() || text.size() > 64 || !IsAlnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::string_view ra = a, rb = b;
  while (!ra.empty() && !rb.empty()) {
    std::string_view pa = NextPart(ra), pb = NextPart(rb);
    std::string_view na = DigitPrefix(pa), nb = DigitPrefix(pb);
    if (int c = CompareDigits(na, nb); c != 0) return c;
    if (int c = pa.substr(na.size()).compare(pb.substr(nb.size())); c != 0) return c;
  }
  if (ra.empty() != rb.empty()) return ra.empty() ? -1 : 1;
  return a.compare(b);
}

std::string PluginIDFromProvider(std::string_view value) {
  std::string_view v = TrimSpace(value);
  for (std::string_view prefix : {"plugin:", "vxpk:", "process:", "stdio:"}) {
    if (v.starts_with(prefix)) {
      std::string_view id = TrimSpace(v.substr(prefix.size()));
      return SafeID(id) ? std::string(id) : std::string();
    }
  }
  return {};
}

std::string_view CurrentPlatformKey() {
  return ORV_PLUGIN_OS "-" ORV_PLUGIN_ARCH;
}
std::string_view CurrentOSKey() {
  return ORV_PLUGIN_OS;
}

bool Manifest::HasCapability(std::string_view capability) const {
  std::string_view want = TrimSpace(capability);
  if (want.empty()) return true;
  for (const auto& c : Capabilities) {
    if (internal::EqualFold(TrimSpace(c), want)) return true;
  }
  return internal::EqualFold(TrimSpace(Type), want);
}

std::string Manifest::EntryForCurrentPlatform() const {
  for (std::string_view key : {CurrentPlatformKey(), CurrentOSKey(), std::string_view("default")}) {
    auto it = Entry.find(std::string(key));
    if (it == Entry.end()) continue;
    std::string_view path = TrimSpace(it->second);
    if (!path.empty()) return std::string(path);
  }
  std::string_view endpoint = TrimSpace(Endpoint);
  if (!endpoint.empty()) return std::string(endpoint);
  throw Error::Wrap(Error::Kind::InvalidManifest, "entry for " + std::string(CurrentPlatformKey()));
}

void Manifest::Validate() const {
  if (TrimSpace(ID).empty() || !SafeID(ID)) throw Error::Wrap(Error::Kind::InvalidManifest, "id");
  if (TrimSpace(Name).empty()) throw Error::Wrap(Error::Kind::InvalidManifest, "name");
  if (TrimSpace(Version).empty() || !SafeVersion(Version)) throw Error::Wrap(Error::Kind::InvalidManifest, "version");
  if (Runtime.empty()) throw Error::Wrap(Error::Kind::InvalidManifest, "runtime");
}

Manifest readManifest(const std::string& path) {
  std::string text;
  if (int err = internal::ReadFile(path, text); err != 0) throw internal::SysError("open", path, err);

  Manifest m;
  try {
    m = DecodeManifest(http::ParseJSON<Json>(text));
  } catch (const std::exception& e) {
    throw Error::Wrap(Error::Kind::InvalidManifest, path + ": " + internal::JsonErrorText(e));
  }

  if (m.SchemaVersion == 0) m.SchemaVersion = 1;
  if (m.Runtime.empty()) m.Runtime = kDefaultRuntime;
  m.Enabled = true;
  m.Status = "enabled";
  if (m.Name.empty()) m.Name = m.ID;
  if (m.Version.empty()) m.Version = "0.0.0";
  m.Dir = std::filesystem::path(path).parent_path().string();
  if (m.Dir.empty()) m.Dir = ".";

  ApplyState(m);

  try {
    m.Validate();
  } catch (const Error& e) {
    throw Error(e.kind(), std::string(e.what()) + ": " + path);
  }

  if (m.Capabilities.empty() && !TrimSpace(m.Type).empty()) m.Capabilities = {m.Type};
  return m;
}

}  // namespace orv::plugins
