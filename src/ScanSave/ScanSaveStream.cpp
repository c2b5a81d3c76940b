/*
 * Writes and reads scan-save files through one buffered stream per file while keeping a running
 * CRC-32 of the bytes in order. StartStream resets a stream and takes its buffer. ScanFileWrite
 * gathers bytes and hands them to Flush, which writes them out with WriteAll. ScanFileRead and
 * ScanFileSkip top the buffer up through FillFor. CatchUpCrc adds the buffered bytes between
 * crcMark and the current end to the checksum, so it must run before any step that empties or
 * shifts the buffer. ScanFileClose flushes, syncs and closes a write stream, and Release frees
 * whatever a stream holds.
 */
#include "ScanSave/ScanSaveStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"

namespace {

constexpr uint16_t kTagScanStreamBuffer = 560;

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  // Each call writes at most 0x40000000 bytes, so one huge count becomes several calls. A short
  // write just advances the pointer and loops for the rest.
  while (count > 0) {
    const ssize_t n = write(fd, data, std::min<size_t>(count, 0x40000000));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing counts as a failure, so the loop can never spin without making
    // progress.
    if (n == 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void AddToCrc(ScanSaveStream& s, const void* data, size_t count) {
  s.crc = static_cast<uint32_t>(crc32_z(s.crc, static_cast<const Bytef*>(data), count));
}

// Adds what the stream took or handed out since the mark to its checksum, in one piece.
void CatchUpCrc(ScanSaveStream& s) {
  // A write stream has checksummed nothing past held, and a read stream has checksummed nothing
  // past position, because bytes held beyond the read position have not been handed out yet.
  const size_t end = s.reading ? s.position : s.held;
  if (!s.buffer || end < s.crcMark) return;
  AddToCrc(s, s.buffer + s.crcMark, end - static_cast<size_t>(s.crcMark));
  s.crcMark = end;
}

bool Flush(ScanSaveStream& s) {
  if (s.held == 0) return !s.failed;
  // The checksum must take the held bytes before held and crcMark go back to zero, or those bytes
  // would never be counted.
  CatchUpCrc(s);
  // After one failure nothing more is written, but the buffer is still emptied, so later writes do
  // not pile up behind it.
  if (!s.failed && !WriteAll(s.fd, s.buffer, s.held)) s.failed = true;
  s.held = 0;
  s.crcMark = 0;
  return !s.failed;
}

void Release(ScanSaveStream& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  FreeMem(s.buffer);
  s.buffer = nullptr;
  s.held = s.position = 0;
}

void StartStream(ScanSaveStream& s, int fd, bool read) {
  // The stream's old descriptor and buffer are released first, so reopening a stream never leaks
  // them. The stream is reset even when fd is -1, and every later call then sees no file and
  // returns 0.
  Release(s);
  s.fd = fd;
  s.reading = read;
  s.failed = false;
  s.buffer = static_cast<uint8_t*>(AllocMem(kScanStreamBufferBytes, kTagScanStreamBuffer));
  s.held = s.position = 0;
  s.fileSize = s.consumed = 0;
  s.crc = 0;
  s.crcMark = 0;
}

// Tops the buffer up so that at least `count` unread bytes are held.
bool FillFor(ScanSaveStream& s, size_t count) {
  if (s.held - s.position >= count) return true;
  // Compaction moves the unread bytes to the front. The bytes already handed out must be
  // checksummed before the memmove overwrites them, and crcMark then restarts at 0.
  if (s.position > 0) {
    CatchUpCrc(s);
    std::memmove(s.buffer, s.buffer + s.position, s.held - s.position);
    s.held -= s.position;
    s.position = 0;
    s.crcMark = 0;
  }
  while (s.held < count) {
    // count is at most the buffer size (callers check this), so after compaction there is always
    // room for the bytes still missing. End of file or a read error gives false.
    const ssize_t n = read(s.fd, s.buffer + s.held, kScanStreamBufferBytes - s.held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.held += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ScanSaveStream::~ScanSaveStream() { Release(*this); }

int OpenNamedFileForReading(const std::string& path, uint64_t& size) {
  size = 0;
  // Non-blocking, so a pipe put in a saved scan's place cannot hold the caller in open(); the
  // kind is checked on what was opened, not on the name.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat checks the object that was actually opened: a FIFO, device or directory is closed and
  // reported as EINVAL.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Blocking mode is restored once the file is known to be a regular file, so later reads wait
  // normally instead of returning EAGAIN.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool ScanFileOpen(ScanSaveStream& stream, const std::u16string& path, bool read) {
  const std::string os = Utf16NameToUtf8(path);
  uint64_t size = 0;
  const int fd = read ? OpenNamedFileForReading(os, size)
                      : open(os.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  StartStream(stream, fd, read);
  if (fd < 0) return false;
  stream.fileSize = size;
  return true;
}

bool ScanFileOpenDescriptor(ScanSaveStream& stream, int fd) {
  StartStream(stream, fd, false);
  return fd >= 0;
}

uint32_t ScanFileWrite(ScanSaveStream& s, const void* data, size_t count) {
  if (s.reading || s.fd < 0 || s.failed) return 0;
  if (count == 0) return 1;
  s.consumed += count;
  // Example: with 3 MiB held, a 2 MiB write fits in 8 MiB and is copied, and the 5 MiB held then
  // passes the 4 MiB mark and is flushed. With 7 MiB held, the same write flushes first.
  if (s.held + count > kScanStreamBufferBytes && !Flush(s)) return 0;
  if (count > kScanStreamBufferBytes) {
    // Larger than the buffer: straight to the file (the buffer is empty).
    AddToCrc(s, data, count);
    if (!WriteAll(s.fd, static_cast<const uint8_t*>(data), count)) s.failed = true;
    return s.failed ? 0 : 1;
  }
  std::memcpy(s.buffer + s.held, data, count);
  s.held += count;
  if (s.held > kScanStreamFlushBytes - 1 && !Flush(s)) return 0;
  return 1;
}

uint32_t ScanFileWriteText(ScanSaveStream& s, std::u16string_view text) {
  // The length is in bytes, little-endian, and each unit is written low byte first: "ab" becomes
  // 04 00 00 00 61 00 62 00.
  const uint64_t bytes = uint64_t{text.size()} * 2;
  if (bytes > UINT32_MAX) return 0;
  uint8_t length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(bytes >> (8 * i));
  if (!ScanFileWrite(s, length, 4)) return 0;
  for (char16_t c : text) {
    const uint8_t unit[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    if (!ScanFileWrite(s, unit, 2)) return 0;
  }
  return 1;
}

uint32_t ScanFileChecksum(ScanSaveStream& s) {
  CatchUpCrc(s);
  return s.crc;
}

uint64_t ScanFileRemaining(const ScanSaveStream& s) {
  return s.consumed < s.fileSize ? s.fileSize - s.consumed : 0;
}

bool ScanFileHolds(ScanSaveStream& s, uint64_t count) {
  if (count <= ScanFileRemaining(s)) return true;
  s.ranOut = true;
  return false;
}

uint32_t ScanFileRead(size_t count, ScanSaveStream& s, void* destination) {
  // FillFor can only gather as many bytes as the buffer holds, so larger requests are refused
  // before anything is read.
  if (!s.reading || s.failed || count > kScanStreamBufferBytes) return 0;
  if (!ScanFileHolds(s, count)) return 0;
  if (count == 0) return 1;
  if (s.fd < 0 || !FillFor(s, count)) {
    s.failed = true;
    return 0;
  }
  std::memcpy(destination, s.buffer + s.position, count);
  s.position += count;
  s.consumed += count;
  return 1;
}

uint32_t ScanFileSkip(ScanSaveStream& s, uint64_t count) {
  if (!s.reading || s.failed || !ScanFileHolds(s, count)) return 0;
  // Skipped bytes are read all the same: the checksum covers them.
  while (count > 0) {
    // Skipping goes in pieces no larger than the buffer because every skipped byte is still read
    // in and checksummed.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, kScanStreamBufferBytes));
    if (s.fd < 0 || !FillFor(s, piece)) {
      s.failed = true;
      return 0;
    }
    s.position += piece;
    s.consumed += piece;
    count -= piece;
  }
  return 1;
}

uint32_t ScanFileClose(ScanSaveStream& s) {
  bool ok = !s.failed;
  if (!s.reading && s.fd >= 0) {
    // Each step runs even when an earlier one failed, so the descriptor is always closed, and a
    // failure at any step makes the result 0.
    ok = Flush(s) && ok;
    ok = fsync(s.fd) == 0 && ok;
    ok = close(s.fd) == 0 && ok;
    s.fd = -1;
  }
  Release(s);
  return ok ? 1 : 0;
}
