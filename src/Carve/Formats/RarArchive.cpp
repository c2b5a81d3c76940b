/*
 * Sizes and lists RAR 1.5-4.x archives by walking their chain of blocks, each a 7-byte head (type
 * at 2, flags at 3, header size at 5) plus optional added data. GetRarFileSize follows the chain
 * on the disk through ViewCarveItemBytes until the end block and takes the size from there.
 * BuildRarDetail walks the same chain over bytes already in memory, and FormatRarEntry adds one
 * listing line per file block. Both use AddedSize to step over a block's packed data. Registration
 * ties the marker-block signature to the size checker and the preview text.
 */
#include "Carve/Formats/RarArchive.h"

#include "Base/AnsiText.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Formats/ZipArchive.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

constexpr uint8_t kBlockMark = 0x72, kBlockArchive = 0x73, kBlockFile = 0x74, kBlockSub = 0x7A, kBlockEnd = 0x7B;
constexpr uint16_t kFlagAddedSize = 0x8000;
constexpr uint16_t kFlagLargeFile = 0x100;
constexpr size_t kBlockHeader = 7;
constexpr size_t kFileNameAt = 32;
constexpr size_t kHighPackedAt = 32;
constexpr uint64_t kMaxRarWalk = 0x1000000000;  // 64 GiB

bool IsWalkedBlock(uint8_t type) {
  return type == kBlockMark || type == kBlockArchive || type == kBlockFile || type == kBlockSub || type == kBlockEnd;
}

// The bytes after the header (the packed data of a file): the added size, with its high word for
// large files. `available` bytes of the block are at hand; 0 when the words are not.
uint64_t AddedSize(const uint8_t* block, size_t available) {
  const uint16_t flags = LoadLe16(block + 3);
  // Without the added-size flag the block is its header alone; with fewer than 11 bytes at hand
  // the low word at 7 cannot be read, so 0 is returned.
  if (!(flags & kFlagAddedSize) || available < 11) return 0;
  uint64_t added = LoadLe32(block + 7);
  // The high word at 32 counts only when the header is long enough to hold it (at least 40 bytes)
  // and those bytes are at hand.
  if (block[2] == kBlockFile && (flags & kFlagLargeFile) && LoadLe16(block + 5) >= kHighPackedAt + 8 &&
      available >= kHighPackedAt + 4) {
    added |= static_cast<uint64_t>(LoadLe32(block + kHighPackedAt)) << 32;
  }
  return added;
}

bool RarPreviewText(const uint8_t* data, uint32_t length, uint32_t /*type*/, std::u16string& text) {
  return BuildRarDetail(data, length, text);
}

}  // namespace

uint32_t GetRarFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  for (;;) {
    // 16 bytes cover the block head and the low added-size word; a large file block asks again for
    // 40 below.
    item.wanted = 16;
    const uint8_t* block = nullptr;
    uint32_t read = ViewCarveItemBytes(block, item, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint8_t type = block[2];
    const uint16_t flags = LoadLe16(block + 3);
    const uint16_t headerSize = LoadLe16(block + 5);
    // An end block of exactly 7 bytes closes the archive, and the file's size is the offset just
    // past it.
    if (type == kBlockEnd && headerSize == kBlockHeader) {
      item.offset += kBlockHeader;
      item.size = item.offset;
      return kCarveSizeKnown;
    }
    if (!IsWalkedBlock(type)) return kCarveFailed;
    // A zero header size would leave the offset in place and loop forever on the same block.
    if (headerSize == 0) return kCarveFailed;
    size_t available = 16;
    if (type == kBlockFile && (flags & kFlagLargeFile) && (flags & kFlagAddedSize) && headerSize >= kHighPackedAt + 8) {
      item.wanted = kHighPackedAt + 8;
      read = ViewCarveItemBytes(block, item, data, length, firstSector);
      if (read != kCarveCopied) return read;
      available = item.wanted;
    }
    const uint64_t step = AddedSize(block, available) + headerSize;
    // Each step keeps the offset within 64 GiB, and the check is written so that offset plus step
    // cannot overflow.
    if (item.offset > kMaxRarWalk || step > kMaxRarWalk - item.offset) return kCarveFailed;
    item.offset += step;
  }
}

std::tm DosDateTimeToTime(uint16_t date, uint16_t time) {
  std::tm t{};
  // DOS dates count years from 1980 in bits 9-15, the month in 5-8 and the day in 0-4; times keep
  // two-second units.
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = 2 * (time & 31);
  t.tm_isdst = -1;
  // mktime folds out-of-range fields into the next unit, such as day 31 of a 30-day month; when it
  // fails, the raw fields stand.
  std::tm normalised = t;
  if (std::mktime(&normalised) == static_cast<std::time_t>(-1)) return t;
  return normalised;
}

void FormatRarEntry(const uint8_t* header, size_t available, std::u16string& text) {
  if (available < kFileNameAt) return;
  const uint16_t flags = LoadLe16(header + 3);
  const uint32_t packed = LoadLe32(header + 7);
  const uint32_t unpacked = LoadLe32(header + 11);
  const size_t nameSize = LoadLe16(header + 26);
  // Large files are skipped because their name moves behind the 8-byte high words at 32, and a
  // zero unpacked size would divide by zero.
  if ((flags & kFlagLargeFile) || unpacked == 0 || nameSize > 260) return;
  if (nameSize > available - kFileNameAt) return;
  const uint64_t percent = uint64_t{packed} * 100 / unpacked;
  const std::tm t = DosDateTimeToTime(LoadLe16(header + 22), LoadLe16(header + 20));
  // Fewer digits get more spaces, so the columns line up: packed 250 of 1000 unpacked gives 25,
  // which takes the two-digit form.
  const char* format = percent < 10    ? "%u%%      %04u-%02u-%02u %02u:%02u   "
                       : percent < 100 ? "%u%%     %04u-%02u-%02u %02u:%02u   "
                                       : "%u%%    %04u-%02u-%02u %02u:%02u   ";
  text += FormatText(format, {percent, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min});
  // Unicode names keep an 8-bit form before their NUL.
  text += DecodeAnsiText(header + kFileNameAt, nameSize);
  text += u"\r\n";
}

bool BuildRarDetail(const uint8_t* bytes, uint32_t length, std::u16string& text) {
  text = GetLangText(u"ZipDetail") + u"\r\n";
  uint64_t position = 0;
  // The walk stops once the listing exceeds its limit, so a long archive shows only its first
  // entries.
  while (bytes && length - position >= kBlockHeader && text.size() <= kListingUnits) {
    const uint8_t* block = bytes + position;
    const size_t available = length - position;
    const uint8_t type = block[2];
    const uint16_t flags = LoadLe16(block + 3);
    const uint16_t headerSize = LoadLe16(block + 5);
    if (!IsWalkedBlock(type)) break;
    if (type == kBlockFile && headerSize <= available) FormatRarEntry(block, headerSize, text);
    if (type == kBlockEnd && headerSize == kBlockHeader) break;
    if ((flags & kFlagAddedSize) && available < 11) break;
    const uint64_t step = AddedSize(block, available) + headerSize;
    // A zero step would repeat the same block, and a step past the buffer leaves no head to read.
    if (step == 0 || step > length - position) break;
    position += step;
  }
  CutListing(text);
  return true;
}

namespace {

// The RAR 1.5-4.x marker block.
SignatureRowResult RarRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "Rar!\x1A\x07\x00", 7) ? SignatureFound(type, kTypeRar) : kRowNo;
}

}  // namespace

void RegisterRarFormat() {
  AddSignatureRow(35, {0x52}, RarRow);
  SetCarveChecker(kTypeRar, GetRarFileSize);
  SetPreviewTextReader(kTypeRar, RarPreviewText);
}
