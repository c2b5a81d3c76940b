/*
 * Reads a compound file in place from a byte span, in two ways that share the Ole2File working
 * set. The carving checker GetOle2FileSize calls GetOle2Size, which reads the DIFAT and then the
 * FAT it lists. It sizes the file from the last FAT entry in use and types it from the first
 * directory entry with a known stream name. The document readers call OpenOle2, which also reads
 * the miniFAT and the mini stream chain, and then LocateOle2Stream, ReadOle2StreamBytes or
 * FindOle2Stream. Each step needs the fields the one before filled (fatSectors before fat, fat
 * before every chain), and any sector read past the data records neededEnd and returns kNeedsData,
 * so the checker can wait for more bytes.
 */
#include "Carve/Formats/Ole2Compound.h"

#include <algorithm>
#include <cstring>

#include "Carve/Scan/BlockDocumentReading.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"

namespace ole2 {

namespace {

// Header fields (offsets in the first sector).
constexpr size_t kHeaderSectorShift = 30;
constexpr size_t kHeaderFatCount = 44;
constexpr size_t kHeaderFirstDirectory = 48;
constexpr size_t kHeaderFirstMiniFat = 60;
constexpr size_t kHeaderMiniFatCount = 64;
constexpr size_t kHeaderFirstDifat = 68;
constexpr size_t kHeaderDifatCount = 72;
constexpr size_t kHeaderDifat = 76;
// The 109 header DIFAT slots run from byte 76 to byte 512 (76 + 109 × 4), which is why the header
// must hold at least 512 bytes.
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr size_t kHeaderMinimum = 512;

// Directory entry fields.
constexpr size_t kEntryNameLength = 64;
constexpr size_t kEntryStart = 116;
constexpr size_t kEntrySize = 120;

// Checking the length first keeps the memcmp and every later HeaderWord read, all below byte 512,
// inside the span.
bool HasSignature(Bytes data) {
  return data.size() >= kHeaderMinimum && std::memcmp(data.data(), kSignature, sizeof kSignature) == 0;
}

uint32_t HeaderWord(const Ole2File& file, size_t offset) { return LoadLe32(file.data.data() + offset); }

// Only a to z are folded; every other character, ASCII or not, is compared as it stands.
char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// Reads the entries of one table (FAT or miniFAT) from the sectors that hold it.
uint32_t CopyTable(Ole2File& file, const std::vector<uint32_t>& sectors, std::vector<int32_t>& table) {
  // This gives 128 entries for 512-byte sectors and 1024 for 4096. The count is bounded before
  // assign: with 4096-byte sectors, 1000 sectors pass (1024000 entries) and 1001 fail.
  const uint32_t perSector = file.sectorSize / 4;
  if (sectors.size() > kMaxTableEntries / perSector) return kDamaged;
  table.assign(sectors.size() * perSector, kFreeSector);
  for (size_t i = 0; i < sectors.size(); ++i) {
    const uint8_t* bytes = nullptr;
    const uint32_t r = Ole2SectorBytes(file, sectors[i], bytes);
    if (r != kOk) return r;
    for (uint32_t k = 0; k < perSector; ++k)
      table[i * perSector + k] = static_cast<int32_t>(LoadLe32(bytes + 4 * k));
  }
  // A table is kept only when its links pass ValidateOle2Chains; the sector bytes themselves were
  // copied unchecked.
  return ValidateOle2Chains(table) ? kOk : kDamaged;
}

uint32_t ReadDirectoryChain(Ole2File& file) {
  file.directorySectors.clear();
  // The chain is cut at 4096000 bytes of sectors (8000 of 512 bytes or 1000 of 4096); a longer
  // chain is truncated, not refused.
  const uint32_t first = HeaderWord(file, kHeaderFirstDirectory);
  return FollowOle2Chain(first, file.fat, kMaxWorkingBlock / file.sectorSize, file.directorySectors) ? kOk
                                                                                                     : kDamaged;
}

// The first directory entry must be the root ("Root Entry", name length 22).
uint32_t CheckRootEntry(Ole2File& file, DirEntry& root) {
  // Unlike stream lookups, the root name is compared with case.
  const uint32_t r = ReadDirEntry(file, 0, root);
  if (r != kOk) return r;
  return root.validName && root.name == u"Root Entry" ? kOk : kDamaged;
}

// Rounds up, so a partly used last unit is still counted: CeilDiv(4097, 4096) is 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

uint32_t Ole2SectorSize(Bytes header) {
  if (!HasSignature(header)) return 0;
  const uint16_t shift = LoadLe16(header.data() + kHeaderSectorShift);
  // Only shifts 9 and 12 are accepted; any other value gives 0, which GetOle2Size and OpenOle2
  // treat as no compound file.
  return shift == 9 ? 512 : shift == 12 ? 4096 : 0;
}

uint32_t Ole2SectorBytes(Ole2File& file, uint32_t sector, const uint8_t*& out) {
  out = nullptr;
  const uint64_t size = file.sectorSize;
  // With 512-byte sectors, sector 262144 still passes (exactly 0x8000000) and 262145 is damage.
  if (uint64_t{sector} * size > kMaxSectorOffset) return kDamaged;
  // The +1 skips the header, which takes a whole sector: sector 3 of 512 bytes lies from 2048 to
  // 2560.
  const uint64_t offset = (uint64_t{sector} + 1) * size;
  if (offset > file.data.size() || file.data.size() - offset < size) {
    // Keeping the largest end lets a caller wait once for every miss so far.
    file.neededEnd = std::max(file.neededEnd, offset + size);
    return kNeedsData;
  }
  out = file.data.data() + offset;
  return kOk;
}

uint32_t Ole2MiniSectorBytes(Ole2File& file, uint32_t miniSector, const uint8_t*& out) {
  out = nullptr;
  const uint64_t position = uint64_t{miniSector} * kMiniSectorSize;
  // Mini sector n starts at n × 64 in the mini stream and must lie wholly inside miniStreamSize,
  // so a mini stream OpenOle2 never set (size 0) rejects every mini sector.
  if (position >= file.miniStreamSize || file.miniStreamSize - position < kMiniSectorSize) return kDamaged;
  const uint64_t index = position / file.sectorSize;
  if (index >= file.miniStreamSectors.size()) return kDamaged;
  const uint8_t* sector = nullptr;
  const uint32_t r = Ole2SectorBytes(file, file.miniStreamSectors[index], sector);
  if (r != kOk) return r;
  // 64 divides both sector sizes, so a mini sector never straddles two sectors: mini sector 9 with
  // 512-byte sectors is 64 bytes into the stream's second sector.
  out = sector + position % file.sectorSize;
  return kOk;
}

uint32_t CopyOle2Sectors(Ole2File& file, const std::vector<uint32_t>& chain, bool mini, uint64_t bytes,
                         std::vector<uint8_t>& out) {
  const uint64_t unit = mini ? kMiniSectorSize : file.sectorSize;
  out.clear();
  // The reservation is bounded by the chain, so a large `bytes` alone does not decide the
  // allocation.
  out.reserve(std::min<uint64_t>(bytes, chain.size() * unit));
  for (uint32_t sector : chain) {
    if (out.size() >= bytes) break;
    const uint8_t* p = nullptr;
    const uint32_t r = mini ? Ole2MiniSectorBytes(file, sector, p) : Ole2SectorBytes(file, sector, p);
    if (r != kOk) return r;
    // The last sector is cut to what is still wanted: 1000 bytes of 512-byte sectors copies 512
    // and then 488. A chain shorter than `bytes` leaves `out` shorter and still returns kOk.
    out.insert(out.end(), p, p + std::min<uint64_t>(unit, bytes - out.size()));
  }
  return kOk;
}

bool ValidateOle2Chains(const std::vector<int32_t>& table) {
  std::vector<bool> isSuccessor(table.size());
  for (int32_t entry : table) {
    // Values from -4 to 0 are passed over; -1 is kFreeSector and -2 is kEndOfChain.
    if (entry < -4) return false;
    if (entry < 1) continue;
    const auto next = static_cast<size_t>(entry);
    // Each positive value must index the table and appear only once, so no two sectors link to the
    // same successor.
    if (next >= table.size() || isSuccessor[next]) return false;
    isSuccessor[next] = true;
  }
  return true;
}

bool FollowOle2Chain(uint32_t start, const std::vector<int32_t>& table, uint32_t limit,
                     std::vector<uint32_t>& chain) {
  chain.clear();
  if (start >= table.size()) return false;
  // A chain can pass each sector once: one that comes back (a -> b -> a) is damage, even though
  // every sector in it is the successor of only one other.
  std::vector<bool> visited(table.size());
  uint32_t current = start;
  for (;;) {
    // This is checked before the push, so a chain never holds more than kMaxChainSectors sectors.
    if (visited[current] || chain.size() >= kMaxChainSectors) return false;
    visited[current] = true;
    chain.push_back(current);
    // A chain cut at its limit holds exactly `limit` sectors and still counts as good.
    if (limit != 0 && chain.size() >= limit) return true;
    const int32_t next = table[current];
    // Any negative successor ends the chain, the free marker included, not only kEndOfChain.
    if (next < 0) return true;
    if (static_cast<uint32_t>(next) >= table.size()) return false;
    current = static_cast<uint32_t>(next);
  }
}

uint32_t ReadOle2Difat(Ole2File& file) {
  file.fatSectors.clear();
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    const auto entry = static_cast<int32_t>(HeaderWord(file, kHeaderDifat + 4 * i));
    // Header slots are read up to the first negative one; later slots are ignored.
    if (entry < 0) break;
    file.fatSectors.push_back(static_cast<uint32_t>(entry));
  }
  // The last word of each DIFAT sector links to the next, which leaves 127 entries in a 512-byte
  // sector.
  const uint32_t perSector = file.sectorSize / 4 - 1;
  const uint32_t count = HeaderWord(file, kHeaderDifatCount);
  // No file has more DIFAT sectors than fit in the 128 MiB its sectors may use.
  if (count > kMaxSectorOffset / file.sectorSize + 1) return kDamaged;
  uint32_t next = HeaderWord(file, kHeaderFirstDifat);
  for (uint32_t i = 0; i < count; ++i) {
    // A DIFAT chain that ends before `count` sectors were read is damage.
    if (static_cast<int32_t>(next) < 0) return kDamaged;
    const uint8_t* bytes = nullptr;
    const uint32_t r = Ole2SectorBytes(file, next, bytes);
    if (r != kOk) return r;
    for (uint32_t k = 0; k < perSector; ++k) {
      const uint32_t entry = LoadLe32(bytes + 4 * k);
      // Free slots are skipped wherever they appear; any other value, negative ones included, is
      // taken as a FAT sector.
      if (static_cast<int32_t>(entry) == kFreeSector) continue;
      file.fatSectors.push_back(entry);
      if (file.fatSectors.size() >= kMaxTableEntries) return kDamaged;
    }
    next = LoadLe32(bytes + 4 * perSector);
  }
  // Sorting a copy finds duplicates while fatSectors keeps the DIFAT order, which is the order of
  // the FAT itself.
  std::vector<uint32_t> sorted = file.fatSectors;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() ? kOk : kDamaged;
}

uint32_t ReadOle2Fat(Ole2File& file) {
  // The DIFAT must list exactly as many FAT sectors as the header counts.
  if (file.fatSectors.size() != HeaderWord(file, kHeaderFatCount)) return kDamaged;
  return CopyTable(file, file.fatSectors, file.fat);
}

uint32_t ReadOle2MiniFat(Ole2File& file) {
  file.miniFat.clear();
  const uint32_t count = HeaderWord(file, kHeaderMiniFatCount);
  // With no miniFAT the table stays empty, so FollowOle2Chain later refuses every mini stream
  // chain.
  if (count == 0) return kOk;
  // The count is bounded before the chain is followed (8000 sectors of 512 bytes), and the chain
  // is cut at `count` sectors.
  if (count > kMaxTableEntries / (file.sectorSize / 4)) return kDamaged;
  std::vector<uint32_t> sectors;
  if (!FollowOle2Chain(HeaderWord(file, kHeaderFirstMiniFat), file.fat, count, sectors)) return kDamaged;
  return CopyTable(file, sectors, file.miniFat);
}

uint32_t DirEntryCount(const Ole2File& file) {
  // Four entries fit in a 512-byte sector and 32 in a 4096-byte sector.
  return static_cast<uint32_t>(file.directorySectors.size() * (file.sectorSize / kDirEntrySize));
}

bool IsValidOle2EntryName(const uint8_t* entry) {
  // The stored length counts bytes, including the terminator: Root Entry is 10 characters and 22
  // bytes.
  const uint16_t length = LoadLe16(entry + kEntryNameLength);
  if (length < 1 || length > 64) return false;
  uint32_t characters = 0;
  // The 32nd character is the terminator's place whatever the entry holds there.
  while (characters < 31 && LoadLe16(entry + 2 * characters) != 0) ++characters;
  // The length must match the characters before the first zero, so an odd length or a length for a
  // different name fails.
  if (length != (characters + 1) * 2) return false;
  for (uint32_t i = 0; i < characters; ++i) {
    const uint16_t c = LoadLe16(entry + 2 * i);
    // Only printable ASCII and character 5 are allowed.
    if (c != 5 && (c < 32 || c > 126)) return false;
  }
  return true;
}

uint32_t ReadDirEntry(Ole2File& file, uint32_t index, DirEntry& entry) {
  entry = DirEntry{};
  // An index past the directory chain's sectors is damage, not missing data.
  if (index >= DirEntryCount(file)) return kDamaged;
  const uint32_t perSector = file.sectorSize / kDirEntrySize;
  const uint8_t* sector = nullptr;
  const uint32_t r = Ole2SectorBytes(file, file.directorySectors[index / perSector], sector);
  if (r != kOk) return r;
  const uint8_t* bytes = sector + (index % perSector) * kDirEntrySize;
  entry.validName = IsValidOle2EntryName(bytes);
  if (entry.validName) {
    // The name is decoded only after IsValidOle2EntryName passed, so the length is even and at
    // least 2.
    const uint32_t characters = LoadLe16(bytes + kEntryNameLength) / 2 - 1;
    for (uint32_t i = 0; i < characters; ++i) entry.name += static_cast<char16_t>(LoadLe16(bytes + 2 * i));
  }
  entry.startSector = LoadLe32(bytes + kEntryStart);
  entry.size = LoadLe32(bytes + kEntrySize);
  // Version 3 writers leave the high word undefined; version 4 sizes use it.
  if (file.sectorSize == 4096) entry.size |= uint64_t{LoadLe32(bytes + kEntrySize + 4)} << 32;
  return kOk;
}

uint32_t Ole2TypeFromStreamName(std::u16string_view name) {
  static constexpr struct {
    std::u16string_view name;
    uint32_t type;
  } kStreamTypes[] = {
      {u"WordDocument", 36}, {u"Workbook", 87}, {u"Book", 87}, {u"Props", 91},
      {u"VisioDocument", 96}, {u"PowerPoint Document", 90}, {u"Pictures", 90},
  };
  // The first matching row wins, ignoring ASCII case; Workbook and Book both give 87, and Pictures
  // gives 90, the same as PowerPoint Document.
  for (const auto& row : kStreamTypes)
    if (SameName(name, row.name)) return row.type;
  return 0;
}

uint32_t FindOle2DirectoryType(Ole2File& file, uint32_t& type) {
  type = 0;
  uint32_t r = ReadDirectoryChain(file);
  if (r != kOk) return r;
  DirEntry entry;
  r = CheckRootEntry(file, entry);
  if (r != kOk) return r;
  const uint32_t count = DirEntryCount(file);
  // Entry 0 is the root, so the search starts at 1 and stops at the first valid name in the table;
  // any read failure, kNeedsData included, ends it.
  for (uint32_t i = 1; i < count; ++i) {
    r = ReadDirEntry(file, i, entry);
    if (r != kOk) return r;
    if (!entry.validName) continue;
    type = Ole2TypeFromStreamName(entry.name);
    if (type != 0) return kOk;
  }
  // A directory without such a name is damage, so other compound files are not carved.
  return kDamaged;
}

uint32_t GetOle2Size(Bytes data, uint64_t& size, uint32_t& type, uint64_t& neededEnd) {
  size = 0;
  type = 0;
  neededEnd = 0;
  Ole2File file;
  file.data = data;
  file.sectorSize = Ole2SectorSize(data);
  if (file.sectorSize == 0) return kDamaged;
  uint32_t r = ReadOle2Difat(file);
  if (r == kOk) r = ReadOle2Fat(file);
  if (r == kOk) {
    // The file is taken to end at the last FAT entry that is not free; a FAT with only free
    // entries is damage.
    auto lastUsed = std::find_if(file.fat.rbegin(), file.fat.rend(), [](int32_t e) { return e != kFreeSector; });
    if (lastUsed == file.fat.rend()) return kDamaged;
    const uint64_t index = static_cast<uint64_t>(file.fat.rend() - lastUsed) - 1;
    // One sector is added for the header and one to turn the index into a count: last used sector
    // 9 with 512-byte sectors gives 5632 bytes.
    size = (index + 2) * file.sectorSize;
    r = FindOle2DirectoryType(file, type);
  }
  // size is set even when the directory search fails, but GetOle2FileSize uses it only with kOk.
  if (r == kNeedsData) neededEnd = file.neededEnd;
  return r;
}

bool OpenOle2(Bytes data, Ole2File& file) {
  file = Ole2File{};
  file.data = data;
  file.sectorSize = Ole2SectorSize(data);
  if (file.sectorSize == 0) return false;
  // On any failure the working set is cleared, so a caller never keeps a partial file.
  if (ReadOle2Difat(file) != kOk || ReadOle2Fat(file) != kOk || ReadOle2MiniFat(file) != kOk ||
      ReadDirectoryChain(file) != kOk) {
    file = Ole2File{};
    return false;
  }
  DirEntry root;
  // With no valid root, or an empty root stream, the file still opens, only without a mini stream;
  // every mini read then fails.
  if (CheckRootEntry(file, root) == kOk && root.startSector != 0 && root.size != 0 &&
      static_cast<int32_t>(root.startSector) >= 0) {
    // The mini stream is cut at 4096000 bytes; a root size of 10000 with 512-byte sectors follows
    // 20 sectors.
    const uint64_t bytes = std::min<uint64_t>(root.size, kMaxWorkingBlock);
    const auto sectors = static_cast<uint32_t>(CeilDiv(bytes, file.sectorSize));
    if (!FollowOle2Chain(root.startSector, file.fat, sectors, file.miniStreamSectors)) {
      file = Ole2File{};
      return false;
    }
    // If the chain ends early, the mini stream is only what its sectors hold: 15 sectors give 7680
    // bytes.
    file.miniStreamSize = std::min<uint64_t>(bytes, file.miniStreamSectors.size() * uint64_t{file.sectorSize});
  }
  return true;
}

bool LocateOle2Stream(Ole2File& file, std::u16string_view name, Ole2Stream& stream) {
  stream = Ole2Stream{};
  DirEntry entry;
  if (CheckRootEntry(file, entry) != kOk) return false;
  const uint32_t count = DirEntryCount(file);
  for (uint32_t i = 1; i < count; ++i) {
    if (ReadDirEntry(file, i, entry) != kOk) return false;
    // The first valid entry whose name matches without regard to ASCII case is taken; later
    // entries with the same name are never reached.
    if (!entry.validName || !SameName(entry.name, name)) continue;
    // An empty stream is found with no chain and a size of 0.
    if (entry.size == 0) return true;
    // The directory's size is only a claim: the stream is what its chain holds, and never more
    // than the document itself.
    const uint64_t claimed = std::min<uint64_t>(entry.size, file.data.size());
    // The table is chosen by the stored size, not the capped one; a 3000-byte stream follows 47
    // mini sectors.
    stream.mini = entry.size < kMiniStreamCutoff;
    const uint64_t unit = stream.mini ? kMiniSectorSize : file.sectorSize;
    const std::vector<int32_t>& table = stream.mini ? file.miniFat : file.fat;
    if (!FollowOle2Chain(entry.startSector, table, static_cast<uint32_t>(CeilDiv(claimed, unit)), stream.chain))
      return false;
    stream.size = std::min<uint64_t>(claimed, stream.chain.size() * unit);
    // Every sector of the chain must be readable, whatever part of the stream is read later.
    for (uint32_t sector : stream.chain) {
      const uint8_t* p = nullptr;
      const uint32_t r = stream.mini ? Ole2MiniSectorBytes(file, sector, p) : Ole2SectorBytes(file, sector, p);
      if (r != kOk) return false;
    }
    return true;
  }
  return false;
}

bool ReadOle2StreamBytes(Ole2File& file, const Ole2Stream& stream, uint64_t offset, uint64_t count, uint8_t* out) {
  // Written as a subtraction so that offset + count cannot overflow.
  if (offset > stream.size || stream.size - offset < count) return false;
  const uint64_t unit = stream.mini ? kMiniSectorSize : file.sectorSize;
  while (count > 0) {
    const uint8_t* p = nullptr;
    const uint32_t sector = stream.chain[offset / unit];
    const uint32_t r = stream.mini ? Ole2MiniSectorBytes(file, sector, p) : Ole2SectorBytes(file, sector, p);
    if (r != kOk) return false;
    const uint64_t within = offset % unit;
    // Each pass copies at most the rest of the current unit: with 64-byte units, offset 100 and
    // count 50 take 28 bytes from chain[1] at 36, then 22 bytes from chain[2].
    const uint64_t take = std::min(count, unit - within);
    std::memcpy(out, p + within, take);
    out += take;
    offset += take;
    count -= take;
  }
  return true;
}

bool FindOle2Stream(Ole2File& file, std::u16string_view name, std::vector<uint8_t>& stream) {
  stream.clear();
  Ole2Stream located;
  if (!LocateOle2Stream(file, name, located)) return false;
  // The located size bounds the copy, so it stays within the chain that LocateOle2Stream checked.
  return CopyOle2Sectors(file, located.chain, located.mini, located.size, stream) == kOk;
}

}  // namespace ole2

namespace {

// Checker state word: the bytes from the item's start the checker waits for (0 before the first
// call, when it reads to the end of the chunk).
constexpr int kWantedBytes = 0;

// Only Word, Excel and PowerPoint files get author, date and first words attached.
bool HasDocumentInfo(uint32_t type) { return type == kTypeDoc || type == kTypeXls || type == kTypePpt; }

}  // namespace

uint32_t GetOle2FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint64_t wanted = item.state[kWantedBytes];
  // A first call asks for every byte to the end of the current chunk: an item at sector 5 of a
  // chunk waits for (kChunkSectors - 5) × 512 bytes.
  if (wanted == 0) wanted = (kChunkSectors - item.start % kChunkSectors) * 512;
  // The view always starts at the item's first byte, because each call reads the file again from
  // its header.
  item.offset = 0;
  item.wanted = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxCarveRead));
  const uint8_t* view = nullptr;
  uint32_t r = ViewCarveItemBytes(view, item, data, length, firstSector);
  if (r != kCarveCopied) return r;
  // Everything from the file's start to the end of the data is read in place.
  const ole2::Bytes file(view, length - static_cast<size_t>(view - data));
  uint64_t size = 0;
  uint64_t neededEnd = 0;
  uint32_t type = 0;
  r = ole2::GetOle2Size(file, size, type, neededEnd);
  // The whole file lies in the data, so its type and any document info are set now.
  if (r == kCarveSizeKnown && size <= file.size()) {
    item.size = size;
    item.type = type;
    item.state[kWantedBytes] = 0;
    // When the document info cannot be deferred, it is read at once from the bytes in view.
    if (HasDocumentInfo(type) && !ReadDocumentInfoLater(view, item, static_cast<uint32_t>(size)))
      AttachDocumentInfo(view, item, static_cast<uint32_t>(size), true);
    return kCarveSizeKnown;
  }
  if (r == kCarveSizeKnown && size > kMaxCarveRead) {
    // Sized by its FAT, but too large to hold whole for the document readers: carved without
    // its metadata rather than not at all.
    item.size = size;
    item.type = type;
    item.state[kWantedBytes] = 0;
    return kCarveSizeKnown;
  }
  // The file is sized but not yet all in the data, so the checker waits for the whole file to read
  // its document info.
  if (r == kCarveSizeKnown) {
    neededEnd = size;
  } else if (r != kCarveNeedsData) {
    return r;
  }
  // A file that needs more than kMaxCarveRead bytes cannot be held for this checker and is given
  // up.
  if (neededEnd > kMaxCarveRead) return kCarveFailed;
  // Stored so that the next call asks for these bytes instead of the chunk's end again.
  item.state[kWantedBytes] = static_cast<uint32_t>(neededEnd);
  item.wanted = static_cast<uint32_t>(neededEnd);
  // The bytes asked for lie beyond the data, so this sets the needed range (3) or fails (6).
  r = ViewCarveItemBytes(view, item, data, length, firstSector);
  // A copy here would mean the bytes were in the data after all, against what GetOle2Size found,
  // so it is taken as failure.
  return r == kCarveCopied ? kCarveFailed : r;
}
