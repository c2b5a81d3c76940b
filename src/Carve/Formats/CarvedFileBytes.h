// A carved file's bytes read back from the device, for the checks that weigh a sized file against
// the files that begin inside it: the walks there look at a few bytes here and there (a segment's
// or a chunk's head) or stream through a unit, so the bytes come a window of whole sectors at a
// time, and never from past the file's sized end.
#pragma once

#include <cstdint>
#include <vector>

struct DiskHandle;

class CarvedFileBytes {
 public:
  static constexpr uint32_t kWindowBytes = 0x10000;  // 64 KiB a read
  // The file of `size` bytes from sector `start` of the device (not owned; it outlives this).
  CarvedFileBytes(const DiskHandle& device, uint64_t start, uint64_t size);

  // The `count` bytes at byte `at` of the file (count at most half a window), valid until the next
  // call; null when they reach past the file's end or their sectors cannot be read.
  const uint8_t* At(uint64_t at, uint32_t count);
  uint64_t size() const { return size_; }

 private:
  const DiskHandle& device_;
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  uint64_t windowAt_ = 0;      // byte offset of the window's first sector
  uint64_t windowBytes_ = 0;   // bytes read into it (0: nothing yet)
  std::vector<uint8_t> window_;
};
