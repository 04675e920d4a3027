#pragma once
// The plugin install root: where installed versions live (root/id/version) and how they are
// switched on and off through their plugin.state.json.

#include <string>
#include <string_view>

#include "plugins/manifest.h"

namespace orv::plugins {

inline constexpr std::string_view kDefaultInstallRoot = "data/plugins";

class Installer {
 public:
  // `root` must already be absolute (see NewInstaller).
  explicit Installer(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // root/id/version. The id (untrimmed) must be a safe id, the version non-blank without "..",
  // "/" or "\": else InvalidManifest "plugin id/version"; the result must lie within the root.
  std::string targetDir(std::string_view id, std::string_view version) const;

  // The installed version's directory: the given version (blank: the greatest version directory
  // name holding a plugin.json, in byte order). NotFound when nothing is installed.
  std::string resolveInstalledDir(std::string_view id, std::string_view version) const;

  // Writes plugin.state.json ({"enabled", "status"}, 0644) of the installed version and returns
  // its manifest read back. A bad id is InvalidManifest "id".
  Manifest SetEnabled(std::string_view id, std::string_view version, bool enabled) const;

 private:
  std::string root_;
};

// The root trimmed (blank: "data/plugins") and made absolute against the working directory.
Installer NewInstaller(std::string_view root);

}  // namespace orv::plugins
