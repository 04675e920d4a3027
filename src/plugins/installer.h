#pragma once
// The plugin install root: packages (zip archives, ".vxpk" or ".zip") are checked, unpacked into
// a staging folder inside the root and renamed to root/id/version in one step; installed versions
// are switched on and off through their plugin.state.json and removed. Only this root is ever
// changed; plugins placed by hand in other roots are listed and called, never touched here.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "plugins/manifest.h"

namespace orv::plugins {

inline constexpr std::string_view kDefaultInstallRoot = "data/plugins";
// A package may hold exactly this many bytes (100 MiB); one more is "package too large".
inline constexpr uint64_t kMaxPackageBytes = 104857600;
// One unpacked file may declare at most this many bytes (80 MiB).
inline constexpr uint64_t kMaxEntryBytes = 83886080;
// All files of one package may unpack to at most this many bytes, counted as they are written
// (400 MiB), and an archive may hold at most this many entries: bounds against zip bombs.
inline constexpr uint64_t kMaxUnpackedBytes = 4 * kMaxPackageBytes;
inline constexpr uint64_t kMaxPackageEntries = 10000;

// Whole-package bounds applied while unpacking; the defaults are the production limits.
struct UnpackLimits {
  uint64_t TotalBytes = kMaxUnpackedBytes;  // one more written byte: "package too large when unpacked"
  uint64_t Entries = kMaxPackageEntries;    // one more entry: "package has too many entries"
};

struct InstallOptions {
  std::string Filename;  // the uploaded file's name; only its extension matters
  bool Replace = false;  // an installed id and version may be overwritten
  bool Enable = false;   // the state written for the new installation
  // Called with the package's checked manifest before anything in the root changes; whatever it
  // throws ends the install with the installed versions as they were (an upload that would change
  // the version served under what acts through it is refused there).
  std::function<void(const plugins::Manifest& package)> Admit;
};

struct InstallResult {
  plugins::Manifest Manifest;  // read back from the new directory
  std::string Path;            // the directory it was installed to
  bool Replaced = false;       // an installation of the same id and version was overwritten
};

// Every operation throws plugins::Error: InvalidManifest for package, path, manifest, id and
// version rules ("invalid plugin manifest: package too large", ...), NotFound when no installed
// version is found, Other for archive and file-system failures. Temporary and staging files are
// removed on every return. An install either puts the complete new version in place or leaves
// the installed one as it was.
//
// Unpacked and installed files are 0755 when the archive gives the entry any execute bit and
// 0644 otherwise, directories 0755: set-id, sticky and group/world-writable bits of the archive
// never reach the disk.
class Installer {
 public:
  // `root` must already be absolute (see NewInstaller).
  explicit Installer(std::string root, UnpackLimits limits = {}) : root_(std::move(root)), limits_(limits) {}

  const std::string& root() const { return root_; }

  // Reads the package from `reader` (at most kMaxPackageBytes + 1 bytes), unpacks it into a
  // staging folder of the root, finds its plugin.json (at the top, or in exactly one first-level
  // folder), validates it, requires an entry for this platform, writes a fresh plugin.state.json
  // beside it and renames the folder holding the plugin.json to root/id/version. With Replace an
  // installed version is swapped out by that rename (its files, plugin.config.json included, are
  // removed afterwards); until then it stays in place.
  InstallResult Install(std::istream& reader, const InstallOptions& options) const;

  // The same checks without installing anything. When only the platform entry is missing,
  // `*partial` (if given) receives the manifest before the error is thrown.
  plugins::Manifest Preview(std::istream& reader, std::string_view filename,
                            plugins::Manifest* partial = nullptr) const;

  // root/id/version. The id (untrimmed) must be a safe id, the version non-blank without "..",
  // "/" or "\": else InvalidManifest "plugin id/version"; the result must lie within the root.
  std::string targetDir(std::string_view id, std::string_view version) const;

  // The installed version's directory: the given version (blank: the highest version directory
  // holding a plugin.json, by compareVersions, as the registry serves). NotFound when nothing is
  // installed.
  std::string resolveInstalledDir(std::string_view id, std::string_view version) const;

  // Writes plugin.state.json ({"enabled", "status"}, 0644) of the installed version and returns
  // its manifest read back. A bad id is InvalidManifest "id".
  plugins::Manifest SetEnabled(std::string_view id, std::string_view version, bool enabled) const;

  // Removes the installed version (and root/id when it is left empty). Returns
  // {"deleted": true, "id", "version" (of the removed manifest; empty when unreadable), "path"}.
  Json Uninstall(std::string_view id, std::string_view version) const;

 private:
  std::string root_;
  UnpackLimits limits_;
};

// The root trimmed (blank: "data/plugins") and made absolute against the working directory.
Installer NewInstaller(std::string_view root);

}  // namespace orv::plugins
