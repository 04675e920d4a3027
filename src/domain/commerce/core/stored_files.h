#pragma once
// Files that every server process serves (ticket images and their thumbnails, the brand logo and
// assets), kept in the database beside the rows that name them: whichever process took the upload,
// every other one reads the same bytes, and a dump of the database keeps them.
//
//   stored_files        one row per file: its name (unique, compared by bytes), type, size, time
//   stored_file_chunks  its bytes in pieces of kStoredFileChunkBytes, numbered from 0
//
// A file is written whole in one transaction (a reader never sees part of one) and never changed
// afterwards; a new version is a new file, or the old one removed and the new one stored in the
// same transaction. The pieces are small enough for any max_allowed_packet a MariaDB keeps by
// default, in a statement and in a dump line alike, and a reply reads only the pieces it sends.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.h"
#include "db/handle.h"
#include "db/value.h"

namespace orv::commerce {

inline constexpr std::size_t kStoredFileChunkBytes = 512 * 1024;

struct StoredFile {
  std::int64_t ID = 0;
  std::string Name;
  std::string ContentType;
  std::uint64_t Size = 0;
  db::Time CreatedAt{};
};

// Stores `bytes` as the new file `name`, in a transaction of its own or inside the caller's.
// Throws db::Error (IsDuplicateKey) when the name is taken.
StoredFile StoreFile(const db::Handle& h, std::string_view name, std::string_view contentType, std::string_view bytes);
// The same, the bytes read from the file at `path` one piece at a time (an upload spooled to disk).
StoredFile StoreFileFromDisk(const db::Handle& h, std::string_view name, std::string_view contentType,
                             const std::string& path);
// The file at `path`, one an older release wrote to a process's own disk, stored as `name` so that
// every process finds it; when another process stored that name first, its file stands.
void KeepDiskFileForEveryProcess(const db::Handle& h, std::string_view name, std::string_view contentType,
                                 const std::string& path);
// Removes the file of that name, if there is one.
void RemoveStoredFile(const db::Handle& h, std::string_view name);
std::optional<StoredFile> FindStoredFile(const db::Handle& h, std::string_view name);

// Calls `out(piece)` with the bytes [offset, offset + length) of the file, in order, one piece read
// at a time. Throws db::Error when a piece is missing or shorter than the file says.
template <class Out>
void ReadStoredFile(const db::Handle& h, const StoredFile& file, std::uint64_t offset, std::uint64_t length, Out&& out);
// The whole file (tests and small files).
std::string ReadStoredFileBytes(const db::Handle& h, const StoredFile& file);

// Piece `seq` of the file; throws db::Error when it is missing.
std::string ReadStoredFileChunk(const db::Handle& h, std::int64_t fileID, std::uint64_t seq);

template <class Out>
void ReadStoredFile(const db::Handle& h, const StoredFile& file, std::uint64_t offset, std::uint64_t length, Out&& out) {
  const std::uint64_t end = offset + length;
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t seq = at / kStoredFileChunkBytes;
    const std::uint64_t chunkStart = seq * kStoredFileChunkBytes;
    const std::string piece = ReadStoredFileChunk(h, file.ID, seq);
    const std::uint64_t from = at - chunkStart;
    const std::uint64_t upto = std::min<std::uint64_t>(piece.size(), end - chunkStart);
    if (upto <= from) throw db::Error("stored file " + file.Name + " is shorter than its size");
    out(std::string_view(piece).substr(from, upto - from));
    at = chunkStart + upto;
  }
}

}  // namespace orv::commerce
