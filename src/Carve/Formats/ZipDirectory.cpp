#include "Carve/Formats/ZipDirectory.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Carve/Scan/BytePairSearch.h"
#include "DiskAccess/LeBytes.h"

namespace {

constexpr uint8_t kEndMark[4] = {'P', 'K', 5, 6};
constexpr uint8_t kZip64LocatorMark[4] = {'P', 'K', 6, 7};


constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint32_t kUnset32 = 0xFFFFFFFF;

// The tail that minizip searches for its end records (64 KiB back from the end), with a margin:
// a mark found anywhere in it makes the reading unsure unless it is the one end record.
constexpr uint64_t kSearchedTail = 0x10400;
// The end record is taken only this far from the end, well inside the tail minizip searches.
constexpr uint64_t kEndWithin = 0xF000;

// Calls found(at, third byte, fourth byte) for each "PK" followed by two more bytes in [from, to).
template <typename Found>
void FindPkMarks(const uint8_t* data, uint64_t from, uint64_t to, Found found) {
  if (to < from + 4) return;
  const uint64_t end = to - 2;
  for (uint64_t at = FindBytePair(data, from, end, 'P', 'K'); at < end; at = FindBytePair(data, at + 1, end, 'P', 'K'))
    found(at, data[at + 2], data[at + 3]);
}

}  // namespace

bool ZipDirectory::Open(const uint8_t* data, uint64_t size) {
  data_ = data;
  size_ = size;
  entries_ = 0;
  if (!data || size < kZipEndSize) return false;
  const uint64_t tail = size > kSearchedTail ? size - kSearchedTail : 0;
  bool locator = false;
  uint32_t marks = 0;
  uint64_t end = 0;
  FindPkMarks(data, tail, size, [&](uint64_t at, uint8_t third, uint8_t fourth) {
    if (third == kZip64LocatorMark[2] && fourth == kZip64LocatorMark[3]) locator = true;
    if (third == kEndMark[2] && fourth == kEndMark[3]) {
      ++marks;
      end = at;
    }
  });
  if (locator || marks != 1 || end == 0 || size - end < kZipEndSize || size - end > kEndWithin) return false;
  const uint8_t* p = data + end;
  const uint16_t entries = LoadLe16(p + kZipEndEntries);
  const uint32_t directorySize = LoadLe32(p + kZipEndDirectorySize);
  const uint32_t directoryOffset = LoadLe32(p + kZipEndDirectoryOffset);
  if (LoadLe16(p + kZipEndDisk) != 0 || LoadLe16(p + kZipEndDirectoryDisk) != 0 ||
      LoadLe16(p + kZipEndEntriesHere) != entries)
    return false;
  if (entries == 0 || entries == 0xFFFF || directorySize == kUnset32 || directoryOffset == kUnset32) return false;
  if (end < uint64_t{directoryOffset} + directorySize) return false;
  shift_ = end - directoryOffset - directorySize;
  first_ = end - directorySize;
  entries_ = entries;
  return true;
}

bool ZipDirectory::EntryAt(uint64_t at, std::string_view& name, uint64_t& next) const {
  if (at > size_ || size_ - at < kZipCentralSize) return false;
  const uint8_t* p = data_ + at;
  if (LoadLe32(p) != kZipSigCentral || LoadLe16(p + kZipCentralExtraLength) != 0) return false;
  for (size_t field : {kZipCentralCompressed, kZipCentralUncompressed, kZipCentralLocalOffset})
    if (LoadLe32(p + field) == kUnset32) return false;
  const uint16_t nameLength = LoadLe16(p + kZipCentralNameLength);
  const size_t compared = std::min<size_t>(nameLength, kZipLookupNameBytes);
  if (size_ - at - kZipCentralSize < compared) return false;
  const auto* text = reinterpret_cast<const char*>(p + kZipCentralSize);
  name = std::string_view(text, strnlen(text, compared));
  next = at + kZipCentralSize + nameLength + LoadLe16(p + kZipCentralCommentLength);
  return true;
}

ZipDirectory::Read ZipDirectory::ReadPrefix(uint64_t header, uint32_t limit, std::vector<uint8_t>& out) const {
  out.clear();
  if (header > size_ || size_ - header < kZipCentralSize || limit == 0) return Read::kUnsure;
  const uint8_t* c = data_ + header;
  const uint16_t flags = LoadLe16(c + kZipCentralFlags);
  const uint16_t method = LoadLe16(c + kZipCentralMethod);
  const uint32_t crc = LoadLe32(c + kZipCentralCrc);
  const uint32_t compressed = LoadLe32(c + kZipCentralCompressed);
  const uint32_t uncompressed = LoadLe32(c + kZipCentralUncompressed);
  if (uncompressed == 0) return Read::kNothing;
  const uint64_t local = uint64_t{LoadLe32(c + kZipCentralLocalOffset)} + shift_;
  if (local > size_ || size_ - local < kZipLocalSize) return Read::kUnsure;
  const uint8_t* l = data_ + local;
  const uint16_t localFlags = LoadLe16(l + kZipLocalFlags);
  if (LoadLe32(l) != kZipSigLocal || LoadLe16(l + kZipLocalMethod) != method ||
      LoadLe16(l + kZipLocalNameLength) != LoadLe16(c + kZipCentralNameLength))
    return Read::kUnsure;
  if ((method != kStored && method != kDeflated) || ((flags | localFlags) & kFlagEncrypted)) return Read::kUnsure;
  if (!(localFlags & kZipFlagDataDescriptor) &&
      (LoadLe32(l + kZipLocalCrc) != crc || LoadLe32(l + kZipLocalCompressed) != compressed ||
       LoadLe32(l + kZipLocalUncompressed) != uncompressed))
    return Read::kUnsure;
  const uint64_t start = local + kZipLocalSize + LoadLe16(l + kZipLocalNameLength) + LoadLe16(l + kZipLocalExtraLength);
  if (start > size_ || size_ - start < compressed) return Read::kUnsure;
  const uint32_t want = std::min(uncompressed, limit);
  if (method == kStored) {
    if (compressed != uncompressed) return Read::kUnsure;
    out.assign(data_ + start, data_ + start + want);
    return Read::kData;
  }
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Read::kUnsure;
  out.resize(want);
  zs.next_in = const_cast<Bytef*>(data_ + start);
  zs.avail_in = compressed;
  zs.next_out = out.data();
  zs.avail_out = want;
  // All the input and all the room are given at once, so zlib keeps no window of its own. The
  // stream is clean when it ends, or fills the room, without an error; input that runs out before
  // either is damage as much as a bad code is.
  const int rc = inflate(&zs, Z_FINISH);
  const bool clean = zs.msg == nullptr && (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && zs.avail_out == 0));
  const size_t produced = want - zs.avail_out;
  inflateEnd(&zs);
  if (!clean) {
    out.clear();
    return Read::kUnsure;
  }
  out.resize(produced);
  return produced == 0 ? Read::kNothing : Read::kData;
}
