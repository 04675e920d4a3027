#pragma once
// Writes zip packages for the installer tests with libzip, including entries that a normal
// archiver refuses to make (names with "..", absolute names, links). Large entries are read by
// libzip from sparse files, so no test holds them in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::plugins::testing {

struct ZipEntrySpec {
  std::string name;
  std::string content;
  uint64_t zeros = 0;              // > 0: that many zero bytes instead of `content`
  std::optional<uint32_t> mode;    // st_mode recorded for a Unix creator (S_IFREG | 0755, S_IFLNK | 0777)
  bool dir = false;
  bool store = false;              // no compression (sizes in the archive are then exact)
};

inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  std::list<std::string> sparse;  // files libzip reads when the archive is closed
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    for (const auto& f : sparse) ::unlink(f.c_str());
    throw std::runtime_error(msg);
  };
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src;
      if (e.zeros > 0) {
        std::string tmpl = (std::filesystem::path(path).parent_path() / ".zeros-XXXXXX").string();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(e.zeros)) != 0) fail("sparse file");
        ::close(fd);
        sparse.push_back(tmpl);
        src = zip_source_file(za, tmpl.c_str(), 0, 0);
      } else {
        src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      }
      if (src == nullptr) fail("source " + e.name);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) {
        zip_source_free(src);
        fail("add " + e.name);
      }
      if (e.store && zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0) {
        fail("store " + e.name);
      }
    }
    if (idx < 0) fail("add " + e.name);
    if (e.mode && zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                   static_cast<zip_uint32_t>(*e.mode) << 16) != 0) {
      fail("mode " + e.name);
    }
  }
  if (zip_close(za) != 0) fail("close");
  for (const auto& f : sparse) ::unlink(f.c_str());
}

}  // namespace orv::plugins::testing
