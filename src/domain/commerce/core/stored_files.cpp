#include "domain/commerce/core/stored_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orv::commerce {

namespace {

// Inserts the file's row and returns it with its id; the pieces follow.
StoredFile insertFileRow(const db::Handle& tx, std::string_view name, std::string_view contentType,
                         std::uint64_t size) {
  StoredFile f;
  f.Name = std::string(name);
  f.ContentType = std::string(contentType);
  f.Size = size;
  f.ID = tx.Exec("INSERT INTO `stored_files` (`name`, `content_type`, `size`, `created_at`) "
                 "VALUES (?, ?, ?, UTC_TIMESTAMP(3))",
                 {f.Name, f.ContentType, size})
             .last_insert_id;
  auto row = tx.QueryRow("SELECT `created_at` FROM `stored_files` WHERE `id` = ?", {f.ID});
  if (row) f.CreatedAt = row->Get<db::Time>(0);
  return f;
}

void insertChunk(const db::Handle& tx, std::int64_t fileID, std::uint64_t seq, std::string_view bytes) {
  tx.Exec("INSERT INTO `stored_file_chunks` (`file_id`, `seq`, `bytes`) VALUES (?, ?, ?)", {fileID, seq, bytes});
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `size` bytes, fewer only at the end of the file.
std::size_t readFull(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read upload");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

StoredFile StoreFile(const db::Handle& h, std::string_view name, std::string_view contentType, std::string_view bytes) {
  return h.Transaction([&](db::Handle tx) {
    StoredFile f = insertFileRow(tx, name, contentType, bytes.size());
    for (std::uint64_t seq = 0; seq * kStoredFileChunkBytes < bytes.size(); ++seq) {
      insertChunk(tx, f.ID, seq, bytes.substr(seq * kStoredFileChunkBytes, kStoredFileChunkBytes));
    }
    return f;
  });
}

StoredFile StoreFileFromDisk(const db::Handle& h, std::string_view name, std::string_view contentType,
                             const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw std::system_error(errno, std::generic_category(), "open upload");
  return h.Transaction([&](db::Handle tx) {
    ::lseek(in.fd, 0, SEEK_SET);
    StoredFile f = insertFileRow(tx, name, contentType, 0);
    std::string piece(kStoredFileChunkBytes, '\0');
    std::uint64_t size = 0;
    for (std::uint64_t seq = 0;; ++seq) {
      const std::size_t n = readFull(in.fd, piece.data(), piece.size());
      if (n == 0) break;
      insertChunk(tx, f.ID, seq, std::string_view(piece.data(), n));
      size += n;
      if (n < piece.size()) break;
    }
    tx.Exec("UPDATE `stored_files` SET `size` = ? WHERE `id` = ?", {size, f.ID});
    f.Size = size;
    return f;
  });
}

void KeepDiskFileForEveryProcess(const db::Handle& h, std::string_view name, std::string_view contentType,
                                 const std::string& path) {
  try {
    StoreFileFromDisk(h, name, contentType, path);
  } catch (const db::Error& e) {
    if (!e.IsDuplicateKey()) throw;
  }
}

void RemoveStoredFile(const db::Handle& h, std::string_view name) {
  h.Transaction([&](db::Handle tx) {
    const std::optional<StoredFile> f = FindStoredFile(tx, name);
    if (!f) return;
    tx.Exec("DELETE FROM `stored_file_chunks` WHERE `file_id` = ?", {f->ID});
    tx.Exec("DELETE FROM `stored_files` WHERE `id` = ?", {f->ID});
  });
}

std::optional<StoredFile> FindStoredFile(const db::Handle& h, std::string_view name) {
  auto row = h.QueryRow("SELECT `id`, `name`, `content_type`, `size`, `created_at` FROM `stored_files` WHERE `name` = ?",
                        {std::string(name)});
  if (!row) return std::nullopt;
  StoredFile f;
  f.ID = row->Get<std::int64_t>(0);
  f.Name = row->Get<std::string>(1);
  f.ContentType = row->Get<std::string>(2);
  f.Size = static_cast<std::uint64_t>(row->Get<std::int64_t>(3));
  f.CreatedAt = row->Get<db::Time>(4);
  return f;
}

std::string ReadStoredFileBytes(const db::Handle& h, const StoredFile& file) {
  std::string out;
  out.reserve(file.Size);
  ReadStoredFile(h, file, 0, file.Size, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string ReadStoredFileChunk(const db::Handle& h, std::int64_t fileID, std::uint64_t seq) {
  auto row = h.QueryRow("SELECT `bytes` FROM `stored_file_chunks` WHERE `file_id` = ? AND `seq` = ?", {fileID, seq});
  if (!row) throw db::Error("stored file " + std::to_string(fileID) + " lacks piece " + std::to_string(seq));
  return row->Get<std::string>(0);
}

}  // namespace orv::commerce
