#pragma once
// The catalogue of plugin manifests found under the plugin roots.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/logger.h"
#include "plugins/manifest.h"

namespace orv::plugins {

// How the plugin service reaches the catalogue. Every operation throws plugins::Error.
class Registry {
 public:
  virtual ~Registry() = default;
  // The manifest of the trimmed id, enabled or not; NotFound ("plugin not found") when absent.
  virtual Manifest Get(std::string_view id) = 0;
  // Enabled manifests with the capability (empty: all), sorted by id then version.
  virtual std::vector<Manifest> List(std::string_view capability) = 0;
  // The same with disabled manifests included.
  virtual std::vector<Manifest> ListAll(std::string_view capability) = 0;
  // Rescans every root and swaps the new catalogue in.
  virtual void Refresh() = 0;
  // Get, then CapabilityMissing "<id> does not provide <capability>", then Disabled "<id>".
  virtual Manifest Resolve(std::string_view id, std::string_view capability) = 0;
  // The manifests the last Refresh could not read, each as its InvalidManifest (or read) error
  // text, in scan order; empty when every manifest was read.
  virtual std::vector<std::string> SkippedManifests() { return {}; }
};

// Scans the roots two levels deep for plugin.json files. The catalogue is rebuilt without a lock
// and swapped in under the writer lock; lookups copy manifests out under the reader lock.
// A manifest that cannot be read is logged and skipped, so one broken plugin never hides the
// others. One manifest per id is served: the highest version (compareVersions) within a root, and
// a later root over an earlier one.
class DirectoryRegistry final : public Registry {
 public:
  // Roots are trimmed, blank ones dropped, made absolute and de-duplicated, order kept.
  explicit DirectoryRegistry(const std::vector<std::string>& roots, log::LoggerPtr logger = nullptr);

  const std::vector<std::string>& Roots() const { return roots_; }

  Manifest Get(std::string_view id) override;
  std::vector<Manifest> List(std::string_view capability) override;
  std::vector<Manifest> ListAll(std::string_view capability) override;
  void Refresh() override;
  Manifest Resolve(std::string_view id, std::string_view capability) override;
  std::vector<std::string> SkippedManifests() override;

 private:
  std::vector<Manifest> list(std::string_view capability, bool include_disabled);
  void ensureLoaded();
  // The manifests of one root in scan order, and the error texts of those that could not be
  // read; false when the root does not exist.
  bool scanRoot(const std::string& root, std::vector<Manifest>& out, std::vector<std::string>& skipped) const;

  std::vector<std::string> roots_;
  log::LoggerPtr logger_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Manifest> items_;
  std::vector<std::string> skipped_;
};

std::shared_ptr<DirectoryRegistry> NewDirectoryRegistry(const std::vector<std::string>& roots,
                                                        log::LoggerPtr logger = nullptr);

}  // namespace orv::plugins
