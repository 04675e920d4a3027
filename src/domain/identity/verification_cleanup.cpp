// Removal of expired identity material: image links on records and users, the image files under
// <cwd>/media, and the name, ID number and hash of finished records.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "domain/identity/service.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"

namespace orv::identity {
namespace {

// Clears identity material whose keeping time has run out, first in the database and then on disk.
// One transaction locks a batch of expired records, collects their image links and blanks the
// columns on records and users; the files are unlinked after that call returns, so no row lock is
// held during disk work. Each link goes through verificationMaterialPath, which turns it into a
// resolved path inside the media folder or refuses it; a refused link is passed over without a log
// line.
constexpr std::int64_t kDefaultCleanupLimit = 200;

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// "a/./b//../c" -> "a/c"; ".." that climbs above the start is kept in front.
std::string CleanRelative(std::string_view rest) {
  // `parts` works as a stack: a name is pushed and `..` pops the last name, but a leading `..` is
  // not popped by the next one. So "a/../../x" ends as "../x", which lets the caller see the climb
  // and refuse it.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.emplace_back("..");
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::optional<std::string> verificationMaterialPath(std::string_view link) {
  // The system calls further down take C strings and stop at a NUL, so the path that was checked
  // and the path acted on could differ.
  if (link.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(link);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  text = trimSpace(text);
  constexpr std::string_view kPrefix = "/media/";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '/') return std::nullopt;  // an absolute path after the prefix
  std::string cleaned = CleanRelative(rest);
  if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) return std::nullopt;

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto root = RealPath((cwd / "media").string());
  if (!root) return std::nullopt;
  // The folder holding the file, with every link in it resolved, must still lie inside the root.
  std::filesystem::path file = std::filesystem::path(*root) / cleaned;
  auto parent = RealPath(file.parent_path().string());
  if (!parent) return std::nullopt;
  // The added slash keeps siblings out: with root "/srv/media", the folder "/srv/media2" begins
  // with the same letters but not with "/srv/media/".
  if (*parent != *root && parent->rfind(*root + "/", 0) != 0) return std::nullopt;
  std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The last component is left unresolved, so the lstat in the cleanup still sees a symbolic link
  // as a link. With root "/srv/media" and a plain folder 7, "/media/7/front.png" gives
  // "/srv/media/7/front.png".
  return *parent + "/" + name;
}

Json Service::CleanupExpiredVerificationMaterials(std::int64_t limit) {
  requireDB();
  if (limit <= 0) limit = kDefaultCleanupLimit;
  const Time now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::vector<std::string> links;
  std::int64_t cleaned = 0;

  db::Handle(db_).Transaction([&](db::Handle tx) {
    // FOR UPDATE holds the chosen rows until the transaction ends, so two cleanups at once cannot
    // both work on them. Lower ids go first when more than `limit` records have expired.
    auto rows = tx.Query(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                             " FROM user_verification_records WHERE material_cleaned = 0 AND material_expires_at IS "
                             "NOT NULL AND material_expires_at <= ? ORDER BY id ASC LIMIT ? FOR UPDATE",
                         {now, limit});
    for (const auto& row : rows) {
      UserVerificationRecord r = VerificationRecordFromRow(row);
      const std::pair<const char*, const std::optional<std::string>*> images[] = {
          {"id_card_front_image", &r.IDCardFrontImage},
          {"id_card_back_image", &r.IDCardBackImage},
          {"id_card_face_image", &r.IDCardFaceImage}};
      std::string userSet;
      for (const auto& [column, value] : images) {
        // A NULL column adds nothing, while a blank string still clears the user's column but
        // gives no link to delete.
        if (!*value) continue;
        std::string link = trimSpace(**value);
        if (!link.empty()) links.push_back(link);
        userSet += std::string(userSet.empty() ? "" : ", ") + column + " = NULL";
      }
      if (!userSet.empty()) {
        tx.Exec("UPDATE users SET " + userSet + ", updated_at = ? WHERE id = ?", {now, r.UserID});
      }
      // Only these two states lose the name, number and hash; a `failed` record, for one, loses
      // its images and keeps the rest.
      const bool finished = r.Status == "verified" || r.Status == "rejected";
      tx.Exec(std::string("UPDATE user_verification_records SET id_card_front_image = NULL, id_card_back_image = NULL, "
                          "id_card_face_image = NULL, material_cleaned = 1") +
                  (finished ? ", real_name = NULL, id_card_no = NULL, id_card_no_hash = NULL" : "") +
                  ", updated_at = ? WHERE id = ?",
              {now, r.ID});
      ++cleaned;
    }
  });

  std::int64_t deleted = 0;
  for (const auto& link : links) {
    auto path = verificationMaterialPath(link);
    if (!path) continue;
    struct stat st {};
    // ENOENT means the file is already gone, as when two records share a link; it counts neither
    // as an error nor as a deletion.
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno != ENOENT && logger_) {
        logger_->Warn("verification material cleanup failed", {{"path", *path}, {"error", std::strerror(errno)}});
      }
      continue;
    }
    // A link is never followed nor removed in place of a file.
    if (!S_ISREG(st.st_mode)) {
      if (logger_) logger_->Warn("verification material cleanup failed", {{"path", *path}, {"error", "not a regular file"}});
      continue;
    }
    if (::unlink(path->c_str()) == 0) {
      ++deleted;
    } else if (errno != ENOENT && logger_) {
      logger_->Warn("verification material cleanup failed", {{"path", *path}, {"error", std::strerror(errno)}});
    }
  }
  Json out;
  out["cleaned_records"] = cleaned;
  out["deleted_files"] = deleted;
  return out;
}

}  // namespace orv::identity
