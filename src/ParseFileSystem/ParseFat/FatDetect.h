// FAT structure tests for the deep scan and the rebuild of lost FAT volumes: the first-sector test
// of a FAT32 table, the plausibility test and the classifier of FAT directory sectors, the
// directory-sector summary a scan hit carries (and its fixed 28-byte file form), the free-cluster
// test of a sector window, and the check of carved FAT32 tables against directory hits.
//
// All tests are pure functions of the bytes they are given unless they say otherwise; damaged or
// foreign bytes give "no", never a read outside the bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// ---- FAT tables ----

// The first sector of a FAT32 table (128 entries): the media mark 0x?FFFFFF8 in entry 0, entry 1
// with all 28 bits set, and entries 2..127 free, end-of-chain or links that no other entry of the
// sector repeats; the value 1 and values above 28 bits fail.
bool IsFat32FirstSector(const void* sector);

// ---- Directory sectors ----

// How the directory entries of count bytes weigh (a multiple of 32 is read; a tail is ignored):
// the entries that look as a FAT directory holds them (short entries with sane names, dates and
// clusters, long-name runs with their checksum and ordinals, label entries) against those that do
// not. One odd entry does not make its neighbours garbage, so sectors and clusters are judged by
// these counts, never by a single entry. Past the end mark a directory holds zeros or the stale
// entries of an earlier state (an old entry whose first byte was zeroed, or whole old entries):
// those are counted apart.
struct FatDirWeight {
  uint32_t plausible = 0;
  uint32_t implausible = 0;
  uint32_t stalePlausible = 0;    // after the end mark: old entries
  uint32_t staleImplausible = 0;  // after the end mark: neither zeros nor old entries
};
// A sector found anywhere on a disk (the deep scan, the rebuild of lost volumes): its entries, the
// stale ones after the end mark included, are at least three quarters plausible. A quarter keeps a
// sector with one or two damaged entries, while text and other data, whose chunks now and then
// pass for an entry, stay far below it.
bool IsPlausibleDirSector(const void* bytes, uint32_t count);
// What every 512-byte sector that IsPlausibleDirSector takes has, told from the attribute and
// extension bytes alone: entries that could count as plausible (a long-name or label attribute, or
// no reserved attribute bit and extension bytes a name may hold) are at least one, and at least
// three times the others that are not all zeros, less one (the end mark counts nothing), unless
// they are 15 or more. False rules the sector out; the deep scan asks the full weighing only of the
// few sectors that pass.
bool MayBeFatDirSector(const uint8_t* sector);
// A cluster that the volume itself names as a directory (its FAT chain or boot sector): its entries
// up to the end mark are at least as many plausible as not. What lies after the end mark is not
// read as entries and does not count.
bool IsPlausibleDirCluster(const void* bytes, uint32_t count);
// A short entry with sane dates and times, and the shape of a file entry: a name of characters an
// 8.3 name may hold (0x05 standing for a first 0xE5), no reserved attribute, and for a live entry a
// start cluster when it has a size (a folder has none).
bool IsPlausibleShortEntry(const uint8_t* entry);
// The same without the dates: the directory walk keeps a file whose only damage is an impossible
// date, as other tools list it.
bool IsFatFileEntryShape(const uint8_t* entry);
bool IsPlausibleLabelEntry(const uint8_t* entry);
bool AreFatEntryDatesPlausible(const uint8_t* entry);
// 0, or below 0xC000 with minutes below 60 and the two-second field below 30.
bool IsPlausibleFatTime(uint16_t time);

// While 0 the classifier reports no FAT directory sectors (large disks that hold no FAT volume).
extern std::atomic<uint32_t> FatDirScanEnabled;
// FatDirScanEnabled for a scan of `scanned`: 1 for a FAT32 volume, a mounted volume under 40 GiB,
// or a disk under 200 GiB (0 counts as under).
void UpdateFatDirScanFlag(const VolumeRecord& scanned);
// True with code 229 for a FAT directory sector; false otherwise (code 234 when the sector was
// examined, untouched while the scan flag is off).
bool MatchFatDirStructure(const void* sector, uint8_t& code);

// ---- Directory-sector summary (the extra data of a FAT directory hit) ----

constexpr uint32_t kFatDirKindPlain = 3;
constexpr uint32_t kFatDirKindLabelFirst = 1;  // a root directory
constexpr uint32_t kFatDirKindDotEntries = 2;  // starts with "." and ".."

struct FatDirSummary {
  uint32_t kind = kFatDirKindPlain;
  uint32_t time = 0;            // PackedTimestamp: creation of the last regular entry checked
  uint32_t ownCluster = 0;      // "." (kind 2)
  uint32_t parentCluster = 0;   // ".." (kind 2)
  uint32_t lowestCluster = 0;   // lowest start cluster seen; 0 when none
  uint32_t highestCluster = 0;  // highest start cluster seen
  uint8_t entryCount = 0;       // regular entries checked
  uint8_t longNameCount = 0;
  uint8_t dirCount = 0;
};

// The file form (scan-save files): 28 bytes, little-endian, fields in the order above, then one
// reserved zero byte.
constexpr size_t kFatDirSummaryFileSize = 28;
using FatDirSummaryBytes = std::array<uint8_t, kFatDirSummaryFileSize>;
FatDirSummaryBytes WriteFatDirSummary(const FatDirSummary& summary);
// False when fewer than 28 bytes are given.
bool ReadFatDirSummary(const uint8_t* bytes, size_t size, FatDirSummary& summary);

// Classifies one 512-byte sector of 16 entries as a FAT directory sector and summarises it. False
// for a sector with no plausible regular entry, a label out of place, or two entries that claim one
// start cluster. An implausible regular entry counts among the entries checked (the sector is still
// full) but gives no cluster, time or folder. The deep scan keeps the summary as the hit's extra
// data, or retypes the hit to 234.
bool IsFatDirectoryCluster(const void* sector, FatDirSummary& summary);

// ---- Allocation-map windows ----

// Whether the sector window [w0, w1] of the volume may hold free space: true when the window
// starts at or before the data start or reaches the volume's last sector, when there is no FAT to
// ask (fat null: a rebuilt FAT volume's own copy is used when it has one), or when any of its
// clusters is free in the FAT; false when the window lies outside the volume or every cluster is
// used. fat holds length bytes of the volume's first FAT.
bool FatWindowHasFreeCluster(const VolumeRecord& volume, const uint8_t* fat, uint32_t length, uint64_t w0,
                             uint64_t w1);

// ---- Carved FAT32 tables against directory hits ----

// A FAT32 table the rebuild carved from the disk.
struct FatTableCandidate {
  uint64_t firstSector = 0;
  uint32_t sectorCount = 0;
  const uint8_t* entries = nullptr;  // not owned: sectorCount x 512 bytes of 32-bit entries
};

// dirHitStarts are the first sectors of FAT directory hits; the first stands for cluster 2. From
// candidate index on, the first candidate that lies less than 0x23000 sectors before the first
// hit decides: true (index set) when at least 32 directory entries agree with its chains, false
// when one contradicts them. Reads the directory clusters through handle.
bool MatchFatTable(const DiskHandle& handle, const std::vector<uint64_t>& dirHitStarts,
                   uint32_t sectorsPerCluster, const std::vector<FatTableCandidate>& candidates,
                   uint32_t& index);
