// A found file as a read-only byte stream for libmpv (mpv_stream_cb_add_ro): the bytes come from
// the file's runs on the scanned device, 1 MiB at a time, never from a temporary copy.
//
// Reads never go past the file's size; holes read as zeros; an NTFS file stored compressed is
// decoded unit by unit on the way. A read that fails (or runs off the
// runs the file has) is remembered: libmpv sees only an end of data, and the player reports the
// failure as its own error. A cancel (libmpv's, or the player being released) is seen before the
// next 1 MiB piece is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "DiskAccess/SectorIo.h"
#include "Player/MediaSource.h"

struct mpv_handle;

// What a player's streams share with it: the media, and the words the streams set and the player
// reads. Kept alive by whoever holds it (the player, and its core's end on the reaper thread).
struct FoundFileStreamShared {
  // The media of the last Open; a stream takes its own reference when it opens.
  std::mutex sourceMutex;
  std::shared_ptr<const MediaSource> source;
  // The player is being released: every stream read ends.
  std::atomic<bool> released{false};
  // A stream could not open the device or read the file's bytes.
  std::atomic<bool> readFailed{false};
  // Test and probe hook: what each read hands to libmpv (file offset, bytes). Set before playing.
  std::function<void(uint64_t offset, const void* bytes, uint64_t count)> onRead;
};

class FoundFileStream {
 public:
  static constexpr uint32_t kBufferBytes = 1u << 20;

  explicit FoundFileStream(std::shared_ptr<FoundFileStreamShared> shared);
  ~FoundFileStream();
  FoundFileStream(const FoundFileStream&) = delete;
  FoundFileStream& operator=(const FoundFileStream&) = delete;

  // Opens the device read-only; false (recorded as a read failure) when it cannot be opened.
  bool Open();
  // Bytes copied into out (0 at the end of the file), -1 on a failure or after a cancel.
  int64_t Read(void* out, uint64_t count);
  // The new position, or -1 for a position past the file's end.
  int64_t Seek(int64_t offset);
  int64_t Size() const { return static_cast<int64_t>(size_); }
  void Cancel() { cancelled_.store(true); }

  // Registers the "unearth" protocol with the core: "unearth://" opens a stream over shared's
  // media. The core must end before shared does (it holds a reference to it for the callbacks).
  static bool RegisterProtocol(mpv_handle* core, FoundFileStreamShared* shared);
  static constexpr const char* kUri = "unearth://media";

 private:
  bool Fill(uint64_t at);

  std::shared_ptr<FoundFileStreamShared> shared_;
  std::shared_ptr<const MediaSource> source_;
  OwnedDiskHandle device_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  void* buffer_ = nullptr;    // checked heap, kBufferBytes
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  uint64_t bufferBytes_ = 0;  // valid bytes in buffer_
  bool failed_ = false;
  std::atomic<bool> cancelled_{false};
};
