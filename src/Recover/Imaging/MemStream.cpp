/*
 * Read copies bytes out of the borrowed block at the current position and moves past them. Seek
 * may set any position from 0 upward, including past the end, where Read then copies nothing.
 */
#include "Recover/Imaging/MemStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

StreamResult MemStream::Read(void* buffer, uint64_t n, uint64_t* read) {
  if (!buffer) return StreamResult::kInvalidPointer;
  const uint64_t count = std::min(n, Available());
  if (count) std::memcpy(buffer, data_ + position_, count);
  position_ += count;
  if (read) *read = count;
  return StreamResult::kOk;
}

StreamResult MemStream::Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition) {
  uint64_t base = 0;
  switch (origin) {
    case SeekOrigin::kSet: base = 0; break;
    case SeekOrigin::kCurrent: base = position_; break;
    case SeekOrigin::kEnd: base = size_; break;
    // An origin outside the three known ones leaves the position as it was and still returns kOk.
    default:
      if (newPosition) *newPosition = position_;
      return StreamResult::kOk;
  }
  // The target as a signed sum that cannot overflow: base is at most the block's size.
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) {
    if (newPosition) *newPosition = position_;
    return StreamResult::kInvalidSeek;
  }
  // A large positive offset saturates at the largest uint64_t instead of wrapping around to a
  // small position.
  const uint64_t target = offset < 0 ? base - (static_cast<uint64_t>(-(offset + 1)) + 1)
                                     : (static_cast<uint64_t>(offset) > std::numeric_limits<uint64_t>::max() - base
                                            ? std::numeric_limits<uint64_t>::max()
                                            : base + static_cast<uint64_t>(offset));
  position_ = target;
  if (newPosition) *newPosition = position_;
  return StreamResult::kOk;
}
