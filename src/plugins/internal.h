#pragma once
// Helpers shared by the plugin host's sources; not part of its interface.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugins/errors.h"

namespace orv::plugins::internal {

// Strips ASCII and Unicode white space from both ends (UTF-8 text).
std::string_view TrimSpace(std::string_view s);

// Case-insensitive equality: ASCII letters fold, every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The text of errno `err`, e.g. "No such file or directory".
std::string ErrnoText(int err);

// Error(Other, "<op> <path>: <errno text>").
Error SysError(std::string_view op, std::string_view path, int err);

// A nlohmann exception's message without its "[json.exception....] " prefix.
std::string JsonErrorText(const std::exception& e);

// Reads a whole file. Returns 0, or the errno of the failure (ENOENT for a missing file).
int ReadFile(const std::string& path, std::string& out);

// Writes `data` to a temporary file beside `path` with `mode`, flushes it and renames it over
// `path`, so readers see the old content or the new, never a part. Throws Error(Other).
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The path made absolute against the working directory and cleaned, without a trailing slash.
// Throws Error(Other) when the working directory cannot be read.
std::string AbsPath(std::string_view path);

// Joins a relative path to a directory ("dir/rel"); an absolute `rel` is returned unchanged.
std::string JoinPath(std::string_view dir, std::string_view rel);

// The full paths of the entries of `dir` that are directories (links not followed), sorted by
// name in byte order. Returns 0, or the errno of a failed listing.
int ListSubdirs(const std::string& dir, std::vector<std::string>& out);

}  // namespace orv::plugins::internal
