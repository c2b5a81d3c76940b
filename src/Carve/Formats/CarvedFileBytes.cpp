#include "Carve/Formats/CarvedFileBytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "DiskAccess/SectorIo.h"

namespace {

constexpr uint64_t kFileSector = 512;
// Larger reads go in pieces of this many sectors, so the reader never holds more than 1 MiB.
constexpr uint32_t kReadPieceSectors = 2048;

}  // namespace

CarvedFileBytes::CarvedFileBytes(const DiskHandle& device, uint64_t start, uint64_t size)
    : device_(device), start_(start), size_(size) {}

const uint8_t* CarvedFileBytes::At(uint64_t at, uint32_t count) {
  if (count > kWindowBytes / 2 || at > size_ || size_ - at < count) return nullptr;
  if (windowBytes_ != 0 && at >= windowAt_ && at - windowAt_ <= windowBytes_ - count) {
    return window_.data() + (at - windowAt_);
  }
  const uint64_t first = at / kFileSector;
  const uint64_t fileSectors = (size_ + kFileSector - 1) / kFileSector;
  const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes / kFileSector, fileSectors - first));
  if (start_ > UINT64_MAX - fileSectors) return nullptr;
  window_.resize(kWindowBytes);
  windowBytes_ = 0;
  if (!ReadSectors(device_, window_.data(), start_ + first, sectors)) return nullptr;
  windowAt_ = first * kFileSector;
  windowBytes_ = uint64_t{sectors} * kFileSector;
  if (at - windowAt_ > windowBytes_ || windowBytes_ - (at - windowAt_) < count) return nullptr;
  return window_.data() + (at - windowAt_);
}

bool CarvedFileBytes::Read(uint64_t offset, void* out, size_t n) {
  if (offset > size_ || size_ - offset < n) return false;
  if (n == 0) return true;
  auto* to = static_cast<uint8_t*>(out);
  uint64_t at = offset;
  size_t left = n;
  while (left > 0) {
    const uint64_t first = at / kFileSector;
    const size_t within = static_cast<size_t>(at % kFileSector);
    const uint64_t wantedSectors = (within + left + kFileSector - 1) / kFileSector;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(wantedSectors, kReadPieceSectors));
    if (start_ > UINT64_MAX - first - count) return false;
    sectors_.resize(size_t{count} * kFileSector);
    if (!ReadSectors(device_, sectors_.data(), start_ + first, count)) return false;
    const size_t take = std::min(left, size_t{count} * kFileSector - within);
    std::memcpy(to, sectors_.data() + within, take);
    to += take;
    at += take;
    left -= take;
  }
  return true;
}

bool CarvedFileBytes::Read(uint64_t offset, size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  if (Read(offset, out.data(), n)) return true;
  out.clear();
  return false;
}

bool MakeCarvedFileKey(const DiskHandle& device, uint64_t start, CarvedFileBytes& file, CarvedFileKey& key) {
  key = CarvedFileKey{};
  struct stat st {};
  if (!device.IsOpen() || fstat(device.fd, &st) != 0) return false;
  key.device = st.st_dev;
  key.inode = st.st_ino;
  key.node = st.st_rdev;
  key.deviceBytes = st.st_size;
  key.changedSeconds = st.st_mtim.tv_sec;
  key.changedNanoseconds = st.st_mtim.tv_nsec;
  key.start = start;
  key.size = file.Size();
  const size_t head = static_cast<size_t>(std::min<uint64_t>(file.Size(), sizeof key.head));
  return file.Read(0, key.head, head) && file.Read(file.Size() - head, key.tail, head);
}
