/*
 * Keeps one window of whole sectors from the device; requests inside it are served from memory,
 * others refill it from the sector holding the request.
 */
#include "Carve/Formats/CarvedFileBytes.h"

#include <algorithm>

#include "DiskAccess/SectorIo.h"

CarvedFileBytes::CarvedFileBytes(const DiskHandle& device, uint64_t start, uint64_t size)
    : device_(device), start_(start), size_(size) {}

const uint8_t* CarvedFileBytes::At(uint64_t at, uint32_t count) {
  if (count > kWindowBytes / 2 || at > size_ || size_ - at < count) return nullptr;
  // Served from the window when all `count` bytes lie inside it.
  if (windowBytes_ != 0 && at >= windowAt_ && at - windowAt_ <= windowBytes_ - count) {
    return window_.data() + (at - windowAt_);
  }
  const uint64_t first = at / kSectorSize;
  const uint64_t fileSectors = (size_ + kSectorSize - 1) / kSectorSize;
  // No more than a window, and nothing past the file's last sector.
  const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes / kSectorSize, fileSectors - first));
  if (start_ > UINT64_MAX - fileSectors) return nullptr;
  window_.resize(kWindowBytes);
  // Cleared first so a failed read leaves no stale window.
  windowBytes_ = 0;
  if (!ReadSectors(device_, window_.data(), start_ + first, sectors)) return nullptr;
  windowAt_ = first * kSectorSize;
  windowBytes_ = uint64_t{sectors} * kSectorSize;
  if (at - windowAt_ > windowBytes_ || windowBytes_ - (at - windowAt_) < count) return nullptr;
  return window_.data() + (at - windowAt_);
}
