// Rewriting a whole file so that a crash or a full disk never leaves it half written: the bytes go
// to a temporary file beside it, which is flushed and then renamed over it.
#pragma once

#include <cstddef>
#include <string>

// Replaces `path` (in `folder`, UTF-8) with the bytes: a temporary file beside it, fsync, rename,
// then fsync of the folder. False, with the old file untouched and the temporary file removed,
// when any step fails.
bool ReplaceFile(const std::string& folder, const std::string& path, const void* bytes, size_t n);
inline bool ReplaceFile(const std::string& folder, const std::string& path, const std::string& bytes) {
  return ReplaceFile(folder, path, bytes.data(), bytes.size());
}
