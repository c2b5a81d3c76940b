// Members of a zip archive held in memory: the plain configuration package, and archives and
// Office documents found on a disk (their parts, texts and listings).
#pragma once

#include <unzip.h>

#include <cstdint>
#include <string_view>
#include <vector>

// The largest member we inflate unless the caller names another limit.
constexpr uint32_t kMaxZipEntryBytes = 0x8000000;  // 128 MiB

// Finds the member whose name equals `entryName` without regard to ASCII case and inflates it whole
// into a new checked-heap block (tag 60) that the caller owns and releases with FreeMem. True with
// the block and its size. False, with no block left, when the archive cannot be opened, the member
// is missing, declares 0 bytes or more than `maxSize`, cannot be read, or inflates to another
// length or checksum than it declares. The zip bytes are only read.
bool ExtractZipEntryToMemory(const void* zip, uint32_t zipSize, std::u16string_view entryName,
                             void*& buffer, uint32_t& size, uint32_t maxSize = kMaxZipEntryBytes);

// The read-only byte source that minizip walks through our callbacks instead of a file.
struct MemZipSource {
  const unsigned char* data = nullptr;  // not owned
  uint64_t size = 0;
  uint64_t pos = 0;
};

// An archive opened by minizip over bytes in memory, closed on destruction. The bytes are only
// read and must outlive the object. Not copyable: minizip keeps a pointer to the source.
class MemZipArchive {
 public:
  MemZipArchive(const void* zip, uint64_t zipSize);
  ~MemZipArchive();
  MemZipArchive(const MemZipArchive&) = delete;
  MemZipArchive& operator=(const MemZipArchive&) = delete;
  // Null when the bytes do not hold a readable end record and central directory.
  unzFile File() const { return file_; }

 private:
  MemZipSource source_;
  zlib_filefunc64_def funcs_{};
  unzFile file_ = nullptr;
};

// Reads the member whose name equals `entryName` without regard to ASCII case, at most `limit`
// bytes of it (the member's start when it is longer). The buffer grows with what was really
// inflated, never from the size the archive declares, so a damaged size cannot ask for memory.
// False when the member is missing, declares 0 bytes, cannot be opened, or nothing could be read.
bool ReadZipEntryPrefix(unzFile zip, std::string_view entryName, uint32_t limit, std::vector<uint8_t>& out);
// The same for the member minizip stands on (after unzGoToFilePos64, say).
bool ReadCurrentZipEntryPrefix(unzFile zip, uint32_t limit, std::vector<uint8_t>& out);
