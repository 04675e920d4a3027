/*
 * Finds plugin manifests under a list of root directories and answers lookups by id and capability
 * from memory. Refresh scans without holding the lock, then swaps the new map and skip list in
 * together, so readers see either the old set or the new one. Lookups load on demand and hand out
 * copies, which stay valid after a later Refresh. Disabled plugins are kept in the map and
 * filtered or refused at lookup.
 */
#include "plugins/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "plugins/internal.h"

namespace orv::plugins {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  // Any stat failure counts as absent, a permission error included.
  return ::stat(path.c_str(), &st) == 0;
}

std::string ManifestPath(const std::string& dir) {
  return dir + "/" + std::string(kManifestFile);
}

}  // namespace

DirectoryRegistry::DirectoryRegistry(const std::vector<std::string>& roots, log::LoggerPtr logger)
    : logger_(std::move(logger)) {
  // Order matters because later roots win in Refresh. A repeated root keeps its first place: "a,
  // b, a" becomes a, b, so b outranks a.
  for (const auto& raw : roots) {
    std::string_view trimmed = internal::TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::string root;
    try {
      root = internal::AbsPath(trimmed);
    } catch (const Error&) {
      root = std::string(trimmed);
    }
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
  }
}

std::shared_ptr<DirectoryRegistry> NewDirectoryRegistry(const std::vector<std::string>& roots, log::LoggerPtr logger) {
  return std::make_shared<DirectoryRegistry>(roots, std::move(logger));
}

bool DirectoryRegistry::scanRoot(const std::string& root, std::vector<Manifest>& out,
                                 std::vector<std::string>& skipped) const {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // A root that doesn't exist is reported as false and passed over; any other stat failure
    // throws and ends the whole refresh.
    if (errno == ENOENT) return false;
    throw internal::SysError("stat", root, errno);
  }
  if (!S_ISDIR(st.st_mode)) throw Error(Error::Kind::Other, "plugin root is not a directory: " + root);

  // A root may itself be one plugin; below it, a directory holding plugin.json hides what lies
  // deeper, else its subdirectories are looked at (root/id/version). Never deeper than that.
  std::vector<std::string> candidates;
  if (Exists(ManifestPath(root))) candidates.push_back(ManifestPath(root));
  std::vector<std::string> first;
  if (int err = internal::ListSubdirs(root, first); err != 0) throw internal::SysError("open", root, err);
  for (const auto& dir : first) {
    if (Exists(ManifestPath(dir))) {
      candidates.push_back(ManifestPath(dir));
      // The mere presence of the file hides the deeper level, even if the manifest later proves
      // unreadable.
      continue;
    }
    std::vector<std::string> second;
    // Unlike the root, a subdirectory that can't be listed is passed over silently.
    if (internal::ListSubdirs(dir, second) != 0) continue;
    for (const auto& sub : second) {
      if (Exists(ManifestPath(sub))) candidates.push_back(ManifestPath(sub));
    }
  }

  for (const auto& path : candidates) {
    // A bad manifest costs only itself: its error text is kept for SkippedManifests and the scan
    // goes on.
    try {
      out.push_back(readManifest(path));
    } catch (const std::exception& e) {
      if (logger_) logger_->Warn("plugin manifest skipped", {{"path", path}, {"error", e.what()}});
      skipped.emplace_back(e.what());
    }
  }
  return true;
}

// Everything is built in locals, so an exception from one root leaves the served set untouched.
void DirectoryRegistry::Refresh() {
  std::unordered_map<std::string, Manifest> next;
  std::vector<std::string> skipped;
  for (const auto& root : roots_) {
    std::vector<Manifest> found;
    if (!scanRoot(root, found, skipped)) continue;
    // Within a root the highest version of an id is served; a later root wins over an earlier
    // one whatever its version, so a plugin placed by hand there overrides an installed one.
    std::unordered_map<std::string, Manifest> highest;
    for (auto& m : found) {
      // try_emplace gets a copy, so m is still intact for the move on the next line. On equal
      // versions the first one found stays.
      auto [it, added] = highest.try_emplace(m.ID, m);
      if (!added && compareVersions(m.Version, it->second.Version) > 0) it->second = std::move(m);
    }
    for (auto& [id, m] : highest) next.insert_or_assign(id, std::move(m));
  }
  std::unique_lock lock(mu_);
  // The old contents end up in the locals and are freed after the lock is released.
  items_.swap(next);
  skipped_.swap(skipped);
}

std::vector<std::string> DirectoryRegistry::SkippedManifests() {
  std::shared_lock lock(mu_);
  return skipped_;
}

// An empty map means not loaded yet or nothing found, so lookups rescan until a plugin turns up.
// The shared lock must be gone before Refresh takes the same mutex exclusively, or the thread
// would block itself.
void DirectoryRegistry::ensureLoaded() {
  bool empty;
  {
    std::shared_lock lock(mu_);
    empty = items_.empty();
  }
  if (empty) Refresh();
}

std::vector<Manifest> DirectoryRegistry::list(std::string_view capability, bool include_disabled) {
  ensureLoaded();
  std::vector<Manifest> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, m] : items_) {
    if ((include_disabled || m.Enabled) && m.HasCapability(capability)) out.push_back(m);
  }
  // The map has no fixed order; sorting gives callers a repeatable one.
  std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) {
    if (a.ID != b.ID) return a.ID < b.ID;
    return compareVersions(a.Version, b.Version) < 0;
  });
  return out;
}

std::vector<Manifest> DirectoryRegistry::List(std::string_view capability) {
  return list(capability, false);
}

std::vector<Manifest> DirectoryRegistry::ListAll(std::string_view capability) {
  return list(capability, true);
}

Manifest DirectoryRegistry::Get(std::string_view id) {
  ensureLoaded();
  std::string key(internal::TrimSpace(id));
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) throw Error::Sentinel(Error::Kind::NotFound);
  return it->second;
}

Manifest DirectoryRegistry::Resolve(std::string_view id, std::string_view capability) {
  Manifest m = Get(id);
  // Capability is checked before Enabled, so a disabled plugin that also lacks the capability
  // reports CapabilityMissing.
  if (!m.HasCapability(capability)) {
    throw Error::Wrap(Error::Kind::CapabilityMissing, std::string(id) + " does not provide " + std::string(capability));
  }
  if (!m.Enabled) throw Error::Wrap(Error::Kind::Disabled, std::string(id));
  return m;
}

}  // namespace orv::plugins
