// The bytes of one carved file read back from the scanned device, for the checks that prove a file
// whole by its own structure (a photo's segments, a picture's chunks, an archive's members, a
// video's sample tables) when another file's start lies inside it. The file begins at a sector and
// has a known size; nothing outside it is read, and every read is bounded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct DiskHandle;

class CarvedFileBytes {
 public:
  static constexpr uint32_t kWindowBytes = 0x10000;  // 64 KiB a windowed read
  // The device is not owned and must stay open while the reader is used.
  CarvedFileBytes(const DiskHandle& device, uint64_t start, uint64_t size);

  uint64_t Size() const { return size_; }
  // The `count` bytes at byte `at` of the file (count at most half a window), in place and valid
  // until the next call: the walks that look at a few bytes here and there (a segment's or a
  // chunk's head) read a window of whole sectors at a time. Null when they reach past the file's
  // end or their sectors cannot be read.
  const uint8_t* At(uint64_t at, uint32_t count);
  // The n bytes at `offset` of the file into out. False when they do not lie wholly inside the
  // file, or the device did not give them.
  bool Read(uint64_t offset, void* out, size_t n);
  bool Read(uint64_t offset, size_t n, std::vector<uint8_t>& out);

 private:
  const DiskHandle& device_;
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  uint64_t windowAt_ = 0;      // byte offset of the window's first sector
  uint64_t windowBytes_ = 0;   // bytes read into it (0: nothing yet)
  std::vector<uint8_t> window_;
  std::vector<uint8_t> sectors_;  // a piece of whole sectors, reused between reads
};

// What tells one carved file's bytes from another's for a check that keeps what it learnt between
// questions (the weighing asks again for every start inside a file, and sizing runs again for every
// block that shows it): the device's node or image file as the system knows it (its last change
// included), the file's place, and its first and last sectors. The device does not change under a
// scan; a rewritten image file changes its time and, mostly, its ends.
struct CarvedFileKey {
  dev_t device = 0;
  ino_t inode = 0;
  dev_t node = 0;
  int64_t deviceBytes = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  uint8_t head[512] = {};
  uint8_t tail[512] = {};

  bool operator==(const CarvedFileKey&) const = default;
};
// False when the device cannot be asked or the file's ends cannot be read.
bool MakeCarvedFileKey(const DiskHandle& device, uint64_t start, CarvedFileBytes& file, CarvedFileKey& key);
