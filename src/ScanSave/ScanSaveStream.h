// The buffered file of the scan-save code: one 8 MiB buffer from the checked heap through which a
// scan-save file is written or read. Writes gather in the buffer and go out in pieces of at least
// 4 MiB (larger requests are written through); reads are read ahead into it. Every write, the final
// flush, fsync and close are checked: a stream that failed once stays failed.
//
// A read stream knows how many bytes are left, so counts from the file can be checked against them
// before anything is allocated.
//
// Every stream keeps the CRC-32 of the bytes it took (write mode) or handed out and skipped (read
// mode), in order, so a file can end with the checksum of what came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kScanStreamBufferBytes = 0x800000;
constexpr size_t kScanStreamFlushBytes = 0x400000;

struct ScanSaveStream {
  ScanSaveStream() = default;
  ScanSaveStream(const ScanSaveStream&) = delete;
  ScanSaveStream& operator=(const ScanSaveStream&) = delete;
  // Closes without flushing (a stream closed by ScanFileClose has nothing left).
  ~ScanSaveStream();

  int fd = -1;
  bool reading = false;
  bool failed = false;
  bool ranOut = false;        // read mode: something was asked for that lay past the end
  uint8_t* buffer = nullptr;  // checked heap, kScanStreamBufferBytes
  size_t held = 0;            // bytes in the buffer
  size_t position = 0;        // read position in the buffer
  uint64_t fileSize = 0;      // read mode: the length of the file
  uint64_t consumed = 0;      // bytes handed out or skipped so far (read mode), or taken (write mode)
  // CRC-32 of the bytes taken, or handed out and skipped, up to crcMark (a buffer offset). Brought
  // up to date in bulk (ScanFileChecksum).
  uint32_t crc = 0;
  uint64_t crcMark = 0;
};

// Opens a file that a user, a saved scan's index entry or the index itself names, for reading,
// without ever waiting on it: a pipe, a device or a link there is refused at once. -1 (errno set)
// unless it is a regular file; its length goes to size.
int OpenNamedFileForReading(const std::string& path, uint64_t& size);

// Opens path for reading (OpenNamedFileForReading: regular files only), or creates it for
// writing (O_EXCL: an existing file is never truncated). False when the file does not open.
bool ScanFileOpen(ScanSaveStream& stream, const std::u16string& path, bool read);
// A write stream over a descriptor the caller created (the stream closes it).
bool ScanFileOpenDescriptor(ScanSaveStream& stream, int fd);

// 1 when the bytes were taken, 0 when the stream failed (or is a read stream).
uint32_t ScanFileWrite(ScanSaveStream& stream, const void* data, size_t count);
// u32 byte length and the characters.
uint32_t ScanFileWriteText(ScanSaveStream& stream, std::u16string_view text);
// 1 with count bytes copied to destination; 0 when they lie past the end of the file, the request
// is over 8 MiB or reading fails.
uint32_t ScanFileRead(size_t count, ScanSaveStream& stream, void* destination);
// Reads past count bytes; 0 when they lie past the end.
uint32_t ScanFileSkip(ScanSaveStream& stream, uint64_t count);
// Read mode: bytes between the read position and the end of the file.
uint64_t ScanFileRemaining(const ScanSaveStream& stream);
// Read mode: whether count more bytes lie before the end; when not, the stream notes that it ran
// out (a file cut short is told from one damaged by it).
bool ScanFileHolds(ScanSaveStream& stream, uint64_t count);
// CRC-32 of every byte taken (write mode), or handed out and skipped (read mode), so far.
uint32_t ScanFileChecksum(ScanSaveStream& stream);
// Bytes handed out or skipped so far (read mode), or taken (write mode).
inline uint64_t ScanFileConsumed(const ScanSaveStream& stream) { return stream.consumed; }
// Write mode: writes out what is held, fsync, close; read mode: close. Frees the buffer. 1 when
// everything written reached the file.
uint32_t ScanFileClose(ScanSaveStream& stream);
