// The deep scan's signature matcher: the start of every sector is tested against an ordered table
// of rows; the first row that holds gives the sector's type.
//
// The matcher knows no file format. Each format adds its own rows (its file in Carve/Formats or
// Carve/Video, called from RegisterFileCheckers) under fixed order numbers, each row keyed by the
// bytes it can hold for at one offset: mostly its first bytes; for a row that looks elsewhere first
// (an "ftyp" at 4) the bytes there. The matcher keeps the rows by number and an index of them by
// key, and calls only the rows whose key holds. Only the scan's own rows live here: 1 and 2,
// tested before the table, which end the test of a zero sector and of a sector of 7F, and 53 to 55
// (RegisterScanSignatureRows), the FAT32 first table sector and the exFAT directory entry sets the
// rebuilds need.
//
// Registration may run again while other threads match (each deep scan registers, and in tests
// several scans run side by side): rows and index words are atomics that registration only ever
// sets to the same values; a row whose key a match sees before its test is skipped, as before it
// was added.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// The last sector the matcher took for an exFAT directory entry set; a sector right after it
// continues that run and gives no new hit, unless that sector's last entry was the end mark (its
// folder ended there: the next sector begins another). 0 and false at program start; the scan
// plan may reset them.
extern uint64_t LastExfatDirSector;
extern bool LastExfatDirSectorEnded;

// 512 bytes of one sector, its sector number. True with the type of the first matching row;
// false with type 234 when none matches (or the sector starts with four zero bytes, or eight 7F).
bool MatchSectorSignature(const uint8_t* sector, uint8_t& type, uint64_t sectorNumber);

// Whether any row can hold for the sector (it is no fill sector and some row's key holds), without
// touching the matcher's state: MatchSectorSignature finds nothing in a sector where this is false.
// Pure in the sector's bytes, so it may be asked ahead, on any thread.
bool SignatureRowMayHold(const uint8_t* sector);

// Whether the sector would start a hit, as MatchSectorSignature tells, without touching the
// matcher's state: a sector of exFAT directory entries counts whether or not it continues a run.
// For checkers that look ahead (a text ends where another file begins).
bool SectorStartsHit(const uint8_t* sector, uint64_t sectorNumber);

// Whether the sector starts a carved file (a row of a file type holds, not one of a structure),
// without touching the matcher's state: a saved scan's file hits are checked against what their
// sectors hold now. A checker may give the file another type than its row did (a ZIP becomes a
// document, a TIFF a camera RAW), so the row's type is not compared with the hit's.
bool SectorStartsFileHit(const uint8_t* sector, uint64_t sectorNumber);

// How many rows the table has, and the row a sector matched last (1-based; 0 when none). For the
// table's tests, which check the first-match order.
constexpr int kSignatureRowCount = 56;
int LastMatchedSignatureRow();

// ---- Rows ----

// What a row says of a sector: not this row (later rows are tried); this row, with `type` set; or
// no hit for this sector at all, whatever later rows would say.
enum SignatureRowResult : uint8_t { kRowNo, kRowYes, kRowStop };
// A row's test: the 512 bytes of the sector, the type to set, the sector's number.
using SignatureRowTest = SignatureRowResult (*)(const uint8_t* sector, uint8_t& type, uint64_t sectorNumber);

// The byte offsets rows can be keyed by.
constexpr int kSignatureKeyOffsets = 8;

// Adds row `order` (3..kSignatureRowCount; the lower number is tried first) that can hold only for
// a sector whose byte 0 is one of `firstBytes`. Adding the same row again changes nothing.
void AddSignatureRow(int order, std::initializer_list<uint8_t> firstBytes, SignatureRowTest test);
// The same with the key at byte `keyOffset` (below kSignatureKeyOffsets), for a row that does not
// look at byte 0 first. A row added under several keys is tried when any of them holds: the keys
// together must cover every sector the row's test can hold for.
void AddSignatureRowAt(int order, int keyOffset, std::initializer_list<uint8_t> keyBytes, SignatureRowTest test);
// Adds rows 53 to 55 (RegisterFileCheckers calls it with the formats' registrations).
void RegisterScanSignatureRows();

// Helpers of the rows' tests. SectorWord reads four bytes in host order, to be compared with a
// SignatureWord built the same way.
inline uint32_t SectorWord(const uint8_t* sector, int at) {
  uint32_t v;
  std::memcpy(&v, sector + at, 4);
  return v;
}

constexpr uint32_t SignatureWord(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if constexpr (std::endian::native == std::endian::little) {
    return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
  } else {
    return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
  }
}

inline bool SectorBytesAre(const uint8_t* sector, int at, const char* text, size_t n) {
  return std::memcmp(sector + at, text, n) == 0;
}

// A row's "yes": sets the type and answers kRowYes.
inline SignatureRowResult SignatureFound(uint8_t& type, uint32_t found) {
  type = static_cast<uint8_t>(found);
  return kRowYes;
}
