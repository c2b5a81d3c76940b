// The deep scan's signature matcher: the start of every sector is tested against an ordered table
// of file signatures and three file-system structure tests; the first row that holds gives the
// sector's type.
#pragma once

#include <cstdint>

// The last sector the matcher took for an exFAT directory entry set; a sector right after it
// continues that run and gives no new hit, unless that sector's last entry was the end mark (its
// folder ended there: the next sector begins another). 0 and false at program start; the scan
// plan may reset them.
extern uint64_t LastExfatDirSector;
extern bool LastExfatDirSectorEnded;

// 512 bytes of one sector, its sector number. True with the type of the first matching row;
// false with type 234 when none matches (or the sector starts with four zero bytes, or eight 7F).
bool MatchSectorSignature(const uint8_t* sector, uint8_t& type, uint64_t sectorNumber);

// The eight bytes are "AC1018", "AC1015", "AC1014", "AC1013", "AC1009", "AC1012", "AC1021",
// "AC1024" or "AC1027" followed by two zero bytes.
bool IsDwgVersion(const uint8_t* bytes);

// How many rows the table has, and the row a sector matched last (1-based; 0 when none). For the
// table's tests, which check the first-match order.
constexpr int kSignatureRowCount = 56;
int LastMatchedSignatureRow();
