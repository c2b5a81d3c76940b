// The central directory and the members of a zip archive read in place from the bytes in memory:
// what the deep scan's document readers use on each Office document they name, without opening
// it through minizip (whose opening alone scans the archive's last 64 KiB byte by byte).
//
// It answers only where the reading holds no doubt, and then gives what minizip gives:
//   - one end record in the archive's last 64 KiB and no zip64 locator there; the end record on
//     disk 0, with equal entry counts of 1 to 65534 and the directory before it (bytes before the
//     archive's first record move every offset by the same amount, as minizip takes them);
//   - directory entries with their signature, inside the bytes, without extra fields and without
//     sizes or offsets of 0xFFFFFFFF;
//   - members stored (both sizes equal) or deflated, not encrypted, whose local header agrees with
//     the directory (name length, method, and CRC and sizes unless a data descriptor follows),
//     whose data lies inside the bytes and, deflated, inflates without an error.
// Anything else is "unsure": the caller reads that archive through minizip instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The zip records' layout (APPNOTE 4.3) that the carver and the in-place reader both read.
constexpr uint32_t kZipSigLocal = 0x04034B50;
constexpr uint32_t kZipSigCentral = 0x02014B50;
// Local file header (4.3.7): offsets from its signature.
constexpr size_t kZipLocalSize = 30;
constexpr size_t kZipLocalFlags = 6, kZipLocalMethod = 8, kZipLocalCrc = 14;
constexpr size_t kZipLocalCompressed = 18;
constexpr size_t kZipLocalUncompressed = 22;
constexpr size_t kZipLocalNameLength = 26;
constexpr size_t kZipLocalExtraLength = 28;
// Central directory header (4.3.12).
constexpr size_t kZipCentralSize = 46;
constexpr size_t kZipCentralFlags = 8, kZipCentralMethod = 10, kZipCentralCrc = 16, kZipCentralCompressed = 20;
constexpr size_t kZipCentralUncompressed = 24, kZipCentralNameLength = 28, kZipCentralExtraLength = 30;
constexpr size_t kZipCentralCommentLength = 32, kZipCentralDisk = 34, kZipCentralLocalOffset = 42;
// End of central directory (4.3.16).
constexpr size_t kZipEndSize = 22;
constexpr size_t kZipEndDisk = 4, kZipEndDirectoryDisk = 6, kZipEndEntriesHere = 8, kZipEndEntries = 10;
constexpr size_t kZipEndDirectorySize = 12, kZipEndDirectoryOffset = 16;
constexpr uint16_t kZipFlagDataDescriptor = 8;
// minizip compares at most this many bytes of an entry's name when it looks a name up.
constexpr size_t kZipLookupNameBytes = 256;

class ZipDirectory {
 public:
  enum class Read { kData, kNothing, kUnsure };

  // The bytes are only read and must outlive the object. False (unsure) unless the end record and
  // the directory's place are as above.
  bool Open(const uint8_t* data, uint64_t size);

  // Calls `visit(name, header)` for the directory's entries in order while it returns true: the
  // name as minizip's lookup by name compares it (its first 256 bytes, up to a NUL), `header` the
  // entry's place for ReadPrefix. False (unsure) when an entry is not as above.
  template <typename Visit>
  bool Walk(Visit visit) const {
    uint64_t at = first_;
    for (uint32_t i = 0; i < entries_; ++i) {
      std::string_view name;
      uint64_t next = 0;
      if (!EntryAt(at, name, next)) return false;
      if (!visit(name, at)) return true;
      at = next;
    }
    return true;
  }

  // At most `limit` bytes from the start of the member whose entry lies at `header`, as minizip
  // reads them: kData with the bytes, kNothing for a member that declares 0 bytes or whose stream
  // gives none, kUnsure for a member that is not as above.
  Read ReadPrefix(uint64_t header, uint32_t limit, std::vector<uint8_t>& out) const;

 private:
  bool EntryAt(uint64_t at, std::string_view& name, uint64_t& next) const;

  const uint8_t* data_ = nullptr;  // not owned
  uint64_t size_ = 0;
  uint64_t first_ = 0;     // the first directory entry
  uint64_t shift_ = 0;     // bytes before the archive's first record
  uint32_t entries_ = 0;
};
