#include "plugins/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <istream>
#include <optional>
#include <vector>

#include "plugins/internal.h"
#include "plugins/process_caller.h"

namespace orv::plugins {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 64 * 1024;

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool HasManifest(const std::string& dir) { return PathExists(dir + "/" + std::string(kManifestFile)); }

std::string ParentDir(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// Creates the directory and any missing parents with `mode` (less the umask).
void MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw internal::SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentDir(path);
  if (parent != path) MkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw internal::SysError("mkdir", path, errno);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Error(Error::Kind::Other, "remove " + path + ": " + ec.message());
}

// The names in a directory (no "." or ".."), sorted in byte order.
std::vector<std::string> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw internal::SysError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw internal::SysError("read", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Lexical clean of a slash-separated path: no empty, "." or inner ".." elements.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s.push_back('/');
    s.append(out[k]);
  }
  if (s.empty()) s = ".";
  return s;
}

void WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw internal::SysError("write", path, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Temporary package file and unpacking folder of one operation, removed when it ends.
class TempSpace {
 public:
  TempSpace(std::string_view file_prefix, std::string_view dir_prefix) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    base_ = ec ? std::string("/tmp") : tmp.string();
    file_prefix_ = file_prefix;
    dir_prefix_ = dir_prefix;
  }
  TempSpace(const TempSpace&) = delete;
  TempSpace& operator=(const TempSpace&) = delete;
  ~TempSpace() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Copies at most `limit` bytes of the upload into a new owner-only file; returns the count.
  uint64_t StorePackage(std::istream& reader, uint64_t limit) {
    std::string tmpl = base_ + "/" + file_prefix_ + "XXXXXX.vxpk";
    int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd < 0) throw internal::SysError("create temporary file in", base_, errno);
    file_ = tmpl;
    uint64_t total = 0;
    std::vector<char> buf(kCopyChunk);
    try {
      while (total < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
        reader.read(buf.data(), static_cast<std::streamsize>(want));
        auto got = static_cast<size_t>(reader.gcount());
        if (got > 0) WriteAll(fd, buf.data(), got, file_);
        total += got;
        if (reader.bad()) throw Error(Error::Kind::Other, "read package: stream error");
        if (got < want) break;
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw internal::SysError("close", file_, errno);
    return total;
  }

  const std::string& MakeDir() {
    std::string tmpl = base_ + "/" + dir_prefix_ + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw internal::SysError("create temporary directory in", base_, errno);
    dir_ = tmpl;
    return dir_;
  }

  const std::string& file() const { return file_; }

 private:
  std::string base_, file_prefix_, dir_prefix_, file_, dir_;
};

void CheckExtension(std::string_view filename) {
  std::string name(internal::TrimSpace(filename));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.ends_with(".vxpk") && !name.ends_with(".zip")) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "package must be .vxpk or .zip");
  }
}

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za != nullptr) zip_discard(za);  // opened read-only: nothing to write back
  }
};

struct ZipEntry {
  zip_file_t* zf = nullptr;
  ~ZipEntry() {
    if (zf != nullptr) zip_fclose(zf);
  }
};

// Creator systems whose external attributes carry a Unix mode, and those carrying MS-DOS bits.
bool IsUnixCreator(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }
bool IsDosCreator(zip_uint8_t opsys) {
  return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_MVS || opsys == ZIP_OPSYS_VFAT;
}

// The only permissions a written file gets: 0755 when the archive gives it any execute bit, else
// 0644. Set-id, sticky and group/world-write bits are never carried over.
mode_t FileMode(bool executable) { return executable ? 0755 : 0644; }
constexpr mode_t kDirMode = 0755;

// Opens `path` for writing with exactly `mode`: the mode of open() is bent by the umask and left
// alone for a file that already exists (an entry name present twice).
int CreateFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw internal::SysError("open", path, errno);
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    throw internal::SysError("chmod", path, err);
  }
  return fd;
}

// Unpacks every entry of the archive below `dir`. Entry names that leave the folder are refused;
// links are written as ordinary files holding their target text, so nothing written can point
// outside. The entry count and the bytes actually written are held to `limits`.
void Unzip(const std::string& package, const std::string& dir, const UnpackLimits& limits) {
  ZipArchive archive;
  int code = 0;
  archive.za = zip_open(package.c_str(), ZIP_RDONLY, &code);
  if (archive.za == nullptr) throw Error(Error::Kind::Other, "open package: " + ZipErrorText(code));
  zip_int64_t count = zip_get_num_entries(archive.za, 0);
  if (count > 0 && static_cast<uint64_t>(count) > limits.Entries) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "package has too many entries");
  }
  uint64_t unpacked = 0;  // bytes written for the whole package
  std::vector<char> buf(kCopyChunk);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw Error(Error::Kind::Other, std::string("read package: ") + zip_strerror(archive.za));
    std::string name = raw;
    std::string clean = CleanPath(name);
    if (clean == "." || clean.starts_with("..") || clean.front() == '/') {
      throw Error::Wrap(Error::Kind::InvalidManifest, "unsafe path " + name);
    }
    std::string path = internal::JoinPath(dir, clean);
    ensureWithin(dir, path);

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(archive.za, index, 0, &opsys, &attr) != 0) {
      throw Error(Error::Kind::Other, "read entry " + name + ": " + zip_strerror(archive.za));
    }
    // Only a Unix mode can mark a file executable; a link's bits mean nothing for the plain
    // file it becomes.
    bool executable = false;
    bool is_dir = name.ends_with("/");
    if (IsUnixCreator(opsys)) {
      auto recorded = static_cast<mode_t>(attr >> 16);
      is_dir = is_dir || S_ISDIR(recorded);
      executable = !S_ISLNK(recorded) && (recorded & 0111) != 0;
    } else if (IsDosCreator(opsys)) {
      is_dir = is_dir || (attr & 0x10) != 0;
    }
    if (is_dir) {
      MkdirAll(path, kDirMode);
      continue;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.za, index, 0, &st) != 0) {
      throw Error(Error::Kind::Other, "read entry " + name + ": " + zip_strerror(archive.za));
    }
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxEntryBytes) {
      throw Error::Wrap(Error::Kind::InvalidManifest, "file too large " + name);
    }

    MkdirAll(ParentDir(path), kDirMode);
    ZipEntry entry;
    entry.zf = zip_fopen_index(archive.za, index, 0);
    if (entry.zf == nullptr) throw Error(Error::Kind::Other, "open entry " + name + ": " + zip_strerror(archive.za));
    int fd = CreateFile(path, FileMode(executable));
    uint64_t total = 0;
    try {
      for (;;) {
        zip_int64_t got = zip_fread(entry.zf, buf.data(), buf.size());
        if (got < 0) throw Error(Error::Kind::Other, "read entry " + name + ": " + zip_file_strerror(entry.zf));
        if (got == 0) break;
        total += static_cast<uint64_t>(got);
        // The declared size can lie; the data itself is held to the same limit.
        if (total > kMaxEntryBytes) throw Error::Wrap(Error::Kind::InvalidManifest, "file too large " + name);
        unpacked += static_cast<uint64_t>(got);
        if (unpacked > limits.TotalBytes) {
          throw Error::Wrap(Error::Kind::InvalidManifest, "package too large when unpacked");
        }
        WriteAll(fd, buf.data(), static_cast<size_t>(got), path);
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    int entry_err = zip_fclose(entry.zf);
    entry.zf = nullptr;
    int close_rc = ::close(fd);
    int close_errno = errno;
    if (entry_err != 0) throw Error(Error::Kind::Other, "read entry " + name + ": " + ZipErrorText(entry_err));
    if (close_rc != 0) throw internal::SysError("close", path, close_errno);
  }
}

// plugin.json at the top of the package, else the one plugin.json of a first-level folder.
std::string FindPackageManifest(const std::string& dir) {
  std::string top = dir + "/" + std::string(kManifestFile);
  if (PathExists(top)) return top;
  std::vector<std::string> subdirs;
  if (int err = internal::ListSubdirs(dir, subdirs); err != 0) throw internal::SysError("open", dir, err);
  std::string found;
  for (const auto& sub : subdirs) {
    std::string candidate = sub + "/" + std::string(kManifestFile);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!found.empty()) throw Error::Wrap(Error::Kind::InvalidManifest, "package contains multiple plugin.json files");
    found = candidate;
  }
  if (found.empty()) throw Error::Wrap(Error::Kind::InvalidManifest, "missing plugin.json");
  return found;
}

// Folders made while unpacking got their mode less the umask; every folder of the staged plugin
// is set to exactly 0755 before it goes live. Files were created with their final mode.
void NormaliseDirs(const std::string& dir) {
  if (::chmod(dir.c_str(), kDirMode) != 0) throw internal::SysError("chmod", dir, errno);
  std::vector<std::string> subdirs;
  if (int err = internal::ListSubdirs(dir, subdirs); err != 0) throw internal::SysError("open", dir, err);
  for (const auto& sub : subdirs) NormaliseDirs(sub);
}

// Where an install is unpacked: a fresh folder inside the install root, so that the plugin
// folder can be renamed into place on the same file system. The unpacked files lie three levels
// below the root (root/.vexa-staging-XXXXXX/unpacked/files), deeper than the registry scans, so
// a refresh never serves a half-written plugin. Everything left in it, a partial unpack or the
// replaced version, is removed when the install ends.
class StagingDir {
 public:
  explicit StagingDir(const std::string& root) {
    std::string tmpl = root + "/.vexa-staging-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw internal::SysError("create staging directory in", root, errno);
    dir_ = tmpl;
    unpack_ = dir_ + "/unpacked/files";
    MkdirAll(unpack_, kDirMode);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& unpackDir() const { return unpack_; }
  // A free path inside the staging folder at the same depth, for the version being replaced.
  std::string asidePath() const { return dir_ + "/replaced/version"; }

 private:
  std::string dir_, unpack_;
};

bool RenameUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Renames the staged plugin folder to `target`, which must not exist yet. Throws "already
// installed" when another install got there first.
void MoveIntoPlace(const std::string& staged, const std::string& target, const Manifest& m) {
  int rc = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && RenameUnsupported(errno)) rc = ::rename(staged.c_str(), target.c_str());
  if (rc == 0) return;
  if (errno == EEXIST || errno == ENOTEMPTY) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "plugin " + m.ID + " " + m.Version + " already installed");
  }
  throw internal::SysError("rename into", target, errno);
}

// Puts the staged plugin folder at `target` in place of the installed one. Both folders are
// swapped in one step where the file system can; otherwise the old one is moved aside first and
// moved back when the new one cannot take its place. The old version ends up inside the staging
// folder either way.
void SwapIntoPlace(const std::string& staged, const std::string& target, const std::string& aside) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  if (!RenameUnsupported(errno)) throw internal::SysError("replace", target, errno);
  MkdirAll(ParentDir(aside), kDirMode);
  if (::rename(target.c_str(), aside.c_str()) != 0) throw internal::SysError("move aside", target, errno);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::rename(aside.c_str(), target.c_str());
    throw internal::SysError("rename into", target, err);
  }
}

void WriteState(const std::string& dir, bool enabled) {
  Json state = Json::object();
  state["enabled"] = enabled;
  state["status"] = enabled ? "enabled" : "disabled";
  internal::WriteFileAtomic(dir + "/" + std::string(kStateFile), state.dump(2), 0644);
}

// Steps shared by install and preview: the package stored in temporary space, unpacked into
// `unpack_dir` (made by `make_unpack_dir` once the package is stored) and its manifest read.
// Returns the manifest found in the package (its Dir inside the unpacking folder).
template <class MakeDir>
Manifest ReadPackage(TempSpace& space, std::istream& reader, std::string_view filename, const UnpackLimits& limits,
                     MakeDir&& make_unpack_dir) {
  CheckExtension(filename);
  if (space.StorePackage(reader, kMaxPackageBytes + 1) > kMaxPackageBytes) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "package too large");
  }
  std::string dir = make_unpack_dir();
  Unzip(space.file(), dir, limits);
  return readManifest(FindPackageManifest(dir));
}

}  // namespace

Installer NewInstaller(std::string_view root) {
  std::string_view trimmed = internal::TrimSpace(root);
  if (trimmed.empty()) trimmed = kDefaultInstallRoot;
  return Installer(internal::AbsPath(trimmed));
}

InstallResult Installer::Install(std::istream& reader, const InstallOptions& options) const {
  CheckExtension(options.Filename);
  MkdirAll(root_, 0755);
  TempSpace space("vexa-plugin-", "vexa-plugin-install-");
  std::optional<StagingDir> staging;
  Manifest found = ReadPackage(space, reader, options.Filename, limits_, [&] {
    staging.emplace(root_);
    return staging->unpackDir();
  });
  found.EntryForCurrentPlatform();

  std::string target = targetDir(found.ID, found.Version);
  bool existed = PathExists(target);
  if (existed && !options.Replace) {
    throw Error::Wrap(Error::Kind::InvalidManifest, "plugin " + found.ID + " " + found.Version + " already installed");
  }
  if (options.Admit) options.Admit(found);
  // The new version is made complete where it was unpacked, then goes live in one rename; the
  // installed version stays untouched until that rename succeeded.
  const std::string staged = found.Dir;
  NormaliseDirs(staged);
  WriteState(staged, options.Enable);
  InstallResult result;
  result.Manifest = readManifest(staged + "/" + std::string(kManifestFile));
  result.Manifest.Dir = target;
  result.Path = target;
  result.Replaced = existed;

  MkdirAll(ParentDir(target), 0755);
  ensureWithin(root_, target);
  if (existed) {
    SwapIntoPlace(staged, target, staging->asidePath());
  } else {
    MoveIntoPlace(staged, target, found);
  }
  return result;
}

Manifest Installer::Preview(std::istream& reader, std::string_view filename, Manifest* partial) const {
  TempSpace space("vexa-plugin-preview-", "vexa-plugin-preview-");
  Manifest found = ReadPackage(space, reader, filename, limits_, [&] { return space.MakeDir(); });
  try {
    found.EntryForCurrentPlatform();
  } catch (const Error&) {
    if (partial != nullptr) *partial = found;
    throw;
  }
  return found;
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
    // An id too long for a directory name can never have been installed.
    if (err == ENOENT || err == ENAMETOOLONG || err == ENOTDIR) throw Error::Sentinel(Error::Kind::NotFound);
    throw internal::SysError("open", id_dir, err);
  }
  // The highest version, as the registry picks within one root: 1.10.0 over 1.9.0.
  std::vector<std::string> candidates;
  for (const auto& d : subdirs) {
    if (HasManifest(d)) candidates.push_back(d.substr(id_dir.size() + 1));
  }
  if (candidates.empty()) throw Error::Sentinel(Error::Kind::NotFound);
  auto highest = std::max_element(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    return compareVersions(a, b) < 0;
  });
  return targetDir(id, *highest);
}

Manifest Installer::SetEnabled(std::string_view id, std::string_view version, bool enabled) const {
  if (!SafeID(id)) throw Error::Wrap(Error::Kind::InvalidManifest, "id");
  std::string dir = resolveInstalledDir(id, version);
  WriteState(dir, enabled);
  return readManifest(dir + "/" + std::string(kManifestFile));
}

Json Installer::Uninstall(std::string_view id, std::string_view version) const {
  if (!SafeID(id)) throw Error::Wrap(Error::Kind::InvalidManifest, "id");
  std::string dir = resolveInstalledDir(id, version);
  std::string removed_version;
  try {
    removed_version = readManifest(dir + "/" + std::string(kManifestFile)).Version;
  } catch (const std::exception&) {
    // An unreadable manifest does not keep the files; the reply then carries no version.
  }
  ensureWithin(root_, dir);
  RemoveAll(dir);
  std::string id_dir = root_ + "/" + std::string(id);
  try {
    if (ListNames(id_dir).empty()) ::rmdir(id_dir.c_str());
  } catch (const std::exception&) {
  }

  Json out = Json::object();
  out["deleted"] = true;
  out["id"] = std::string(id);
  out["version"] = removed_version;
  out["path"] = dir;
  return out;
}

}  // namespace orv::plugins
