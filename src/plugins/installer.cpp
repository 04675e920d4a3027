#include "plugins/installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "plugins/internal.h"
#include "plugins/process_caller.h"

namespace orv::plugins {
namespace {

bool HasManifest(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/" + std::string(kManifestFile)).c_str(), &st) == 0;
}

}  // namespace

Installer NewInstaller(std::string_view root) {
  std::string_view trimmed = internal::TrimSpace(root);
  if (trimmed.empty()) trimmed = kDefaultInstallRoot;
  return Installer(internal::AbsPath(trimmed));
}

std::string Installer::targetDir(std::string_view id, std::string_view version) const {
  std::string_view v = internal::TrimSpace(version);
  if (!SafeID(id) || v.empty() || v.find("..") != std::string_view::npos || v.find('/') != std::string_view::npos ||
      v.find('\\') != std::string_view::npos) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "plugin id/version");
  }
  std::string target = root_ + "/" + std::string(id) + "/" + std::string(version);
  ensureWithin(root_, target);
  return target;
}

std::string Installer::resolveInstalledDir(std::string_view id, std::string_view version) const {
  if (!internal::TrimSpace(version).empty()) {
    std::string dir = targetDir(id, version);
    if (!HasManifest(dir)) throw Error::Sentinel(Error::Kind::NotFound);
    return dir;
  }
  std::string id_dir = root_ + "/" + std::string(id);
  std::vector<std::string> subdirs;
  if (int err = internal::ListSubdirs(id_dir, subdirs); err != 0) {
    if (err == ENOENT) throw Error::Sentinel(Error::Kind::NotFound);
    throw internal::SysError("open", id_dir, err);
  }
  // Byte order, as the registry picks within one root: 1.9.0 over 1.10.0.
  std::vector<std::string> candidates;
  for (const auto& d : subdirs) {
    if (HasManifest(d)) candidates.push_back(d.substr(id_dir.size() + 1));
  }
  if (candidates.empty()) throw Error::Sentinel(Error::Kind::NotFound);
  std::sort(candidates.begin(), candidates.end());
  return targetDir(id, candidates.back());
}

Manifest Installer::SetEnabled(std::string_view id, std::string_view version, bool enabled) const {
  if (!SafeID(id)) throw Error::Wrap(Error::Kind::InvalidManifest, "id");
  std::string dir = resolveInstalledDir(id, version);
  Json state = Json::object();
  state["enabled"] = enabled;
  state["status"] = enabled ? "enabled" : "disabled";
  internal::WriteFileAtomic(dir + "/" + std::string(kStateFile), state.dump(2), 0644);
  return readManifest(dir + "/" + std::string(kManifestFile));
}

}  // namespace orv::plugins
