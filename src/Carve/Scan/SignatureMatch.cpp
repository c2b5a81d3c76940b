#include "Carve/Scan/SignatureMatch.h"

#include <array>
#include <atomic>

#include "Carve/Scan/ScanHit.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"

uint64_t LastExfatDirSector = 0;
bool LastExfatDirSectorEnded = false;

namespace {

thread_local int t_lastRow = 0;
// The offset of the last 32-byte exFAT directory entry of a sector.
constexpr int kLastExfatEntry = 512 - 32;

// A set of rows: bit n-1 for row n.
using RowSet = uint64_t;
static_assert(kSignatureRowCount <= 64, "a row set is one 64-bit word");
constexpr RowSet Row(int n) { return RowSet{1} << (n - 1); }

// Rows by order number (slots 0 to 2 unused: rows 1 and 2 are the matcher's own tests), and per
// key offset the rows each byte value there can start. Registration only sets bits and stores the
// same pointers again, so relaxed loads on the match path see a consistent table; a bit seen before
// its row's pointer is skipped (the row was being added).
std::array<std::atomic<SignatureRowTest>, kSignatureRowCount + 1> g_rows{};
std::array<std::array<std::atomic<RowSet>, 256>, kSignatureKeyOffsets> g_keyRows{};
// The key offsets some row uses beyond offset 0 (bit k for offset k).
std::atomic<uint32_t> g_moreKeyOffsets{0};

constexpr int kFirstTableRow = 3;
bool ValidTableRow(int order) { return order >= kFirstTableRow && order <= kSignatureRowCount; }

// Rows 1 and 2: a sector that starts with four zero bytes, or with eight 7F bytes, gives no hit
// whatever later rows would say. Tested before the table (no call: most sectors of a disk are
// zero-filled).
bool IsFillSector(const uint8_t* s) {
  constexpr uint32_t k7F = 0x7F7F7F7Fu;
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == 0 || (w0 == k7F && SectorWord(s, 4) == k7F);
}

// ---- The scan's own structure rows ----

SignatureRowResult Fat32FirstSectorRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return IsFat32FirstSector(s) ? SignatureFound(type, 228) : kRowNo;
}

bool IsExfatRootSector(const uint8_t* s) {
  return (s[0] == 0x83 || s[0] == 0x03) && s[32] == 0x81 && s[64] == 0x82 && IsExfatRootEntrySet(s);
}

bool IsExfatEntrySetSector(const uint8_t* s) {
  const uint8_t b = s[0];
  return (b == 0x85 || b == 0xC0 || b == 0xC1 || b == 0x05 || b == 0x40 || b == 0x41 || b == 0x83 || b == 0x03) &&
         IsExfatEntrySet(0, s);
}

SignatureRowResult ExfatRootRow(const uint8_t* s, uint8_t& type, uint64_t sectorNumber) {
  if (IsExfatRootSector(s)) {
    LastExfatDirSector = sectorNumber;
    LastExfatDirSectorEnded = s[kLastExfatEntry] == 0;
    return SignatureFound(type, 231);
  }
  return kRowNo;
}

SignatureRowResult ExfatEntrySetRow(const uint8_t* s, uint8_t& type, uint64_t sectorNumber) {
  if (!IsExfatEntrySetSector(s)) return kRowNo;
  // Only the first sector of a run of entry-set sectors starts a hit. A directory ends at its
  // end mark: the sector after one whose last entry is the end mark begins another folder
  // (small folders often lie back to back).
  const bool continues = sectorNumber != 0 && sectorNumber - 1 == LastExfatDirSector && !LastExfatDirSectorEnded;
  LastExfatDirSector = sectorNumber;
  LastExfatDirSectorEnded = s[kLastExfatEntry] == 0;
  return continues ? kRowStop : SignatureFound(type, 231);
}

}  // namespace

void AddSignatureRowAt(int order, int keyOffset, std::initializer_list<uint8_t> keyBytes, SignatureRowTest test) {
  if (!ValidTableRow(order) || keyOffset < 0 || keyOffset >= kSignatureKeyOffsets || !test) return;
  // The test first: a matcher that sees the key bit finds the row.
  g_rows[order].store(test, std::memory_order_release);
  for (uint8_t b : keyBytes) g_keyRows[keyOffset][b].fetch_or(Row(order), std::memory_order_release);
  if (keyOffset != 0) g_moreKeyOffsets.fetch_or(1u << keyOffset, std::memory_order_release);
}

void AddSignatureRow(int order, std::initializer_list<uint8_t> firstBytes, SignatureRowTest test) {
  AddSignatureRowAt(order, 0, firstBytes, test);
}

void RegisterScanSignatureRows() {
  AddSignatureRow(53, {0xF8}, Fat32FirstSectorRow);
  AddSignatureRow(54, {0x83, 0x03}, ExfatRootRow);
  AddSignatureRow(55, {0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x83, 0x03}, ExfatEntrySetRow);
}

namespace {

// The candidate rows in order: the first that holds (or stops) decides. Kept out of line so a
// sector without candidates, most of a disk, returns without saving the registers this walk needs.
[[gnu::noinline]] bool TestRows(RowSet rows, const uint8_t* sector, uint8_t& type, uint64_t sectorNumber) {
  while (rows) {
    const int row = std::countr_zero(rows) + 1;
    rows &= rows - 1;
    const SignatureRowTest test = g_rows[row].load(std::memory_order_relaxed);
    if (!test) continue;
    const SignatureRowResult r = test(sector, type, sectorNumber);
    if (r == kRowStop) {
      type = kHitTypeNone;
      return false;
    }
    if (r == kRowYes) {
      t_lastRow = row;
      return true;
    }
  }
  return false;
}

// The rows whose key holds for the sector.
RowSet KeyedRows(const uint8_t* sector) {
  RowSet rows = g_keyRows[0][sector[0]].load(std::memory_order_relaxed);
  for (uint32_t more = g_moreKeyOffsets.load(std::memory_order_relaxed); more; more &= more - 1) {
    const int at = std::countr_zero(more);
    rows |= g_keyRows[at][sector[at]].load(std::memory_order_relaxed);
  }
  return rows;
}

}  // namespace

bool MatchSectorSignature(const uint8_t* sector, uint8_t& type, uint64_t sectorNumber) {
  type = kHitTypeNone;
  t_lastRow = 0;
  if (IsFillSector(sector)) return false;
  const RowSet rows = KeyedRows(sector);
  return rows != 0 && TestRows(rows, sector, type, sectorNumber);
}

bool SignatureRowMayHold(const uint8_t* sector) { return !IsFillSector(sector) && KeyedRows(sector) != 0; }

bool SectorStartsHit(const uint8_t* sector, uint64_t sectorNumber) {
  if (IsFillSector(sector)) return false;
  // The exFAT rows keep the run they are in: their sectors are tested here without it.
  constexpr RowSet kExfatRows = Row(54) | Row(55);
  const RowSet rows = KeyedRows(sector);
  uint8_t type = kHitTypeNone;
  if ((rows & ~kExfatRows) != 0 && TestRows(rows & ~kExfatRows, sector, type, sectorNumber)) return true;
  return (rows & kExfatRows) != 0 && (IsExfatRootSector(sector) || IsExfatEntrySetSector(sector));
}

bool SectorStartsFileHit(const uint8_t* sector, uint64_t sectorNumber) {
  if (IsFillSector(sector)) return false;
  constexpr RowSet kExfatRows = Row(54) | Row(55);
  const RowSet rows = KeyedRows(sector) & ~kExfatRows;
  uint8_t type = kHitTypeNone;
  return rows != 0 && TestRows(rows, sector, type, sectorNumber) && IsFileHitType(type);
}

int LastMatchedSignatureRow() { return t_lastRow; }
