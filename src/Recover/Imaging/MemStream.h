// A read-only stream over a block of memory that decoders read from without a copy. The stream
// does not own the block: its creator keeps it alive for as long as the stream is used. One stream
// serves one reader at a time (its position is not locked).
#pragma once

#include <cstdint>

enum class StreamResult : uint32_t {
  kOk = 0,
  kInvalidPointer,  // a null buffer
  kInvalidSeek,     // a position below 0
};

enum class SeekOrigin : uint32_t { kSet = 0, kCurrent = 1, kEnd = 2 };

class MemStream {
 public:
  MemStream(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  // Copies min(n, size - position) bytes (none at or past the end) and advances by that count.
  StreamResult Read(void* buffer, uint64_t n, uint64_t* read);
  // Set, current or end, plus the offset. A position below 0 is refused and the position kept;
  // one past the end is allowed (reads there give 0 bytes). An unknown origin changes nothing.
  StreamResult Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition);

  uint64_t Position() const { return position_; }
  uint64_t Size() const { return size_; }

 private:
  uint64_t Available() const { return position_ < size_ ? size_ - position_ : 0; }

  const uint8_t* data_;  // not owned
  uint64_t size_;
  uint64_t position_ = 0;
};
