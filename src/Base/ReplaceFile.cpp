/*
 * Writes the bytes to a uniquely named temporary file beside the target, flushes it, renames it
 * over the target, then flushes the folder so that the rename itself survives a crash.
 */
#include "Base/ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "Base/CheckedHeap.h"

bool ReplaceFile(const std::string& folder, const std::string& path, const void* bytes, size_t n) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  // Written in pieces that fit the guarded writer's 32-bit count.
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; ok && done < n;) {
    // Each piece is at most 2^30 bytes, so a 3 GiB buffer takes three writes.
    const size_t piece = std::min<size_t>(n - done, 0x40000000);
    ok = WriteFileGuarded(fd, p + done, static_cast<uint32_t>(piece));
    done += piece;
  }
  ok = ok && fsync(fd) == 0;
  // Close runs even after a failed write, so the descriptor never leaks.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // The rename has not happened, so the old file is untouched.
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
