// A read-only stream over a block of memory that decoders read from without a copy. The stream
// does not own the block: its creator keeps it alive for as long as the stream is used. One stream
// serves one reader at a time (its position is not locked).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Results in the shape of the stream interface the windows' picture code expects.
enum class StreamResult : uint32_t {
  kOk = 0,
  kInvalidPointer,   // a null buffer or record
  kNotImplemented,   // writing, cloning
  kInvalidFunction,  // region locks
  kInvalidFlag,
  kInvalidSeek,      // a position below 0
};

enum class SeekOrigin : uint32_t { kSet = 0, kCurrent = 1, kEnd = 2 };

struct StreamStat {
  uint64_t size = 0;
  std::u16string name;  // "Memory IStream", unless asked without a name
};

class MemStream {
 public:
  MemStream(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  // Copies min(n, size - position) bytes (none at or past the end) and advances by that count.
  StreamResult Read(void* buffer, uint64_t n, uint64_t* read);
  StreamResult Write(const void* buffer, uint64_t n, uint64_t* written);
  // Set, current or end, plus the offset. A position below 0 is refused and the position kept;
  // one past the end is allowed (reads there give 0 bytes). An unknown origin changes nothing.
  StreamResult Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition);
  // Hands min(n, size - position) bytes from the position to `write`, which answers how many it
  // took; the position advances by the count read.
  StreamResult CopyTo(const std::function<uint64_t(const void*, uint64_t)>& write, uint64_t n, uint64_t* read,
                      uint64_t* written);
  // withName: the record carries the stream's name.
  StreamResult Stat(StreamStat* out, bool withName) const;
  StreamResult LockRegion() { return StreamResult::kInvalidFunction; }
  StreamResult UnlockRegion() { return StreamResult::kInvalidFunction; }
  StreamResult Clone() { return StreamResult::kNotImplemented; }
  StreamResult SetSize() { return StreamResult::kOk; }
  StreamResult Commit() { return StreamResult::kOk; }
  StreamResult Revert() { return StreamResult::kOk; }

  uint64_t Position() const { return position_; }
  uint64_t Size() const { return size_; }

 private:
  uint64_t Available() const { return position_ < size_ ? size_ - position_ : 0; }

  const uint8_t* data_;  // not owned
  uint64_t size_;
  uint64_t position_ = 0;
};
