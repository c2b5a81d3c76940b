/*
 * Connects libmpv's stream callbacks to FoundFileStream. StreamOpen is called by the core for each
 * open of the registered protocol: it makes a stream over the shared media, opens it and hands it
 * to libmpv as the cookie, which every later read, seek, size, close and cancel callback casts
 * back to the stream. Read serves bytes from a 1 MiB buffer that Fill refills from the file's
 * runs. A short read sets failed_ and the shared readFailed flag. A cancel, or the shared released
 * flag, stops the next Fill.
 */
#include "Player/FoundFileStream.h"

#include <algorithm>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Player/MpvLibrary.h"
#include "Recover/Copier.h"

namespace {
constexpr uint16_t kTagPlayerStreamBuffer = 1401;

// The callbacks of libmpv's stream API; the cookie is the FoundFileStream.
int64_t StreamRead(void* cookie, char* buffer, uint64_t count) {
  return static_cast<FoundFileStream*>(cookie)->Read(buffer, count);
}
int64_t StreamSeek(void* cookie, int64_t offset) {
  const int64_t at = static_cast<FoundFileStream*>(cookie)->Seek(offset);
  // Seek's -1 for an out-of-range position becomes libmpv's generic error; any other result is the
  // new position.
  return at < 0 ? int64_t{MPV_ERROR_GENERIC} : at;
}
int64_t StreamSize(void* cookie) { return static_cast<FoundFileStream*>(cookie)->Size(); }
void StreamClose(void* cookie) { delete static_cast<FoundFileStream*>(cookie); }
void StreamCancel(void* cookie) { static_cast<FoundFileStream*>(cookie)->Cancel(); }

int StreamOpen(void* userData, char*, mpv_stream_cb_info* info) {
  auto* shared = static_cast<FoundFileStreamShared*>(userData);
  // A plain (non-owning) reference: the core, and with it every stream, ends before the player's
  // core state lets the shared part go.
  auto stream = std::make_unique<FoundFileStream>(std::shared_ptr<FoundFileStreamShared>(
      std::shared_ptr<FoundFileStreamShared>{}, shared));
  // On failure the unique_ptr deletes the stream; Open has already set readFailed.
  if (!stream->Open()) return MPV_ERROR_LOADING_FAILED;
  // From here libmpv owns the stream, and StreamClose deletes it.
  info->cookie = stream.release();
  info->read_fn = StreamRead;
  info->seek_fn = StreamSeek;
  info->size_fn = StreamSize;
  info->close_fn = StreamClose;
  info->cancel_fn = StreamCancel;
  return 0;
}
}  // namespace

FoundFileStream::FoundFileStream(std::shared_ptr<FoundFileStreamShared> shared) : shared_(std::move(shared)) {}

FoundFileStream::~FoundFileStream() {
  if (buffer_) FreeMem(buffer_);
}

bool FoundFileStream::Open() {
  {
    std::lock_guard lock(shared_->sourceMutex);
    // The source is copied under the lock. A later Open of the player replaces shared->source, but
    // this stream keeps reading the media it opened with.
    source_ = shared_->source;
  }
  const MediaSource* source = source_.get();
  DiskHandle handle;
  if (!source || shared_->released.load() || !OpenVolumeDevice(source->device, handle)) {
    shared_->readFailed.store(true);
    return false;
  }
  device_ = OwnedDiskHandle(std::move(handle));
  size_ = source->size;
  // bufferBytes_ stays 0, so the first Read always calls Fill.
  buffer_ = AllocMem(kBufferBytes, kTagPlayerStreamBuffer);
  return true;
}

bool FoundFileStream::Fill(uint64_t at) {
  if (cancelled_.load() || shared_->released.load()) return false;
  // Read only calls this with at < size_. For example, with a size of 2.5 MiB and at = 2 MiB,
  // wanted is 0.5 MiB.
  const uint64_t wanted = std::min<uint64_t>(kBufferBytes, size_ - at);
  // Compressed data is read by file offset. Plain runs add headSkip, so that offset 0 is the
  // file's first byte inside its first sector.
  const uint64_t got = source_->compressed
                           ? ReadCompressedToMemory(device_.Get(), source_->extents, at, buffer_, wanted)
                           : ReadExtentsToMemory(device_.Get(), source_->extents, at + source_->headSkip, buffer_, wanted);
  bufferStart_ = at;
  bufferBytes_ = got;
  // The got bytes that did arrive are still served (true when got > 0). Once they run out, Read
  // sees failed_ and answers -1.
  if (got < wanted) {
    failed_ = true;
    shared_->readFailed.store(true);
  }
  return got > 0;
}

int64_t FoundFileStream::Read(void* out, uint64_t count) {
  if (!buffer_) return -1;
  if (position_ >= size_) return 0;
  count = std::min(count, size_ - position_);
  // The buffer is refilled only when the position is outside the buffered window, so a seek within
  // it reuses the bytes already read.
  if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferBytes_) {
    // After a failed piece nothing more is read: the player reports the failure.
    if (failed_ || !Fill(position_)) return -1;
  }
  // For example, with bufferStart_ = 1 MiB, bufferBytes_ = 1 MiB and position_ = 1.5 MiB, inBuffer
  // is 0.5 MiB. A larger count gets only that much, and libmpv reads again for the rest.
  const uint64_t inBuffer = bufferStart_ + bufferBytes_ - position_;
  const uint64_t n = std::min(count, inBuffer);
  const auto* from = static_cast<const uint8_t*>(buffer_) + (position_ - bufferStart_);
  std::memcpy(out, from, static_cast<size_t>(n));
  if (shared_->onRead) shared_->onRead(position_, from, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

int64_t FoundFileStream::Seek(int64_t offset) {
  // Seeking to exactly size_ is allowed: the next Read then answers 0, the end of the file.
  if (offset < 0 || static_cast<uint64_t>(offset) > size_) return -1;
  position_ = static_cast<uint64_t>(offset);
  return offset;
}

bool FoundFileStream::RegisterProtocol(mpv_handle* core, FoundFileStreamShared* shared) {
  const MpvLibrary* mpv = LoadMpvLibrary();
  // When libmpv cannot be loaded, no protocol is registered and the answer is false.
  return mpv && mpv->mpv_stream_cb_add_ro(core, "unearth", shared, StreamOpen) >= 0;
}
