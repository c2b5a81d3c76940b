// The hit table of a deep scan: every ScanHit of the scan, bucketed by the 16384-sector chunk of
// its start sector, in start order inside a bucket. It is made when a scan starts and kept after
// the scan for the organisation, the scan-save file and the saved-scan views, until the next scan
// starts or the application ends.
//
// Threads: no lock. While a scan runs only its handler thread changes or reads the table; windows
// read it only after the scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Carve/Scan/ScanHit.h"
#include "FoundFiles/VolumeRecord.h"

struct CarveItem;

struct HitTable {
  // One bucket per chunk of the disk; null while the chunk has no hit.
  std::vector<std::unique_ptr<std::vector<ScanHit>>> buckets;
};
extern HitTable ScanHitTable;

// ClearHitTable, then one empty bucket per chunk of a disk of diskSectors sectors. False for a
// size of 0 (the table stays empty; the scan start tells the user).
bool AllocHitTable(uint64_t diskSectors);
// Releases every hit's extra data and every bucket.
void ClearHitTable();

// Hands the hits of the chunk starting at chunkStart to the table, which takes over their extra
// data (true; the vector still shows them until its owner clears it). They are merged into the
// bucket in start order (a bucket may already hold hits of a resumed scan or of finished pending
// items; at equal starts the held hits come first). False, with the extra data left to the caller,
// when the chunk lies outside the table.
bool InsertBlockHits(uint64_t chunkStart, ScanHitList& hits);
// A finished pending item updates the hit with its start (where a video item is one of the two,
// only a hit of the item's own type); a finished structure item without a hit gets one, in start
// order.
void UpdateOrInsertHit(const CarveItem& item);
// Drops (and releases) the FILE-record hits (224) whose start lies in [start, start + count).
void RemoveMftHitsInRange(uint64_t start, uint64_t count);
// The hits come in ascending start order and are handed over chunk by chunk. A state word of 2
// ends the load after the hits collected so far: the result is then 0 and the hits not handed
// over are released. Else 1.
uint32_t LoadHitsIntoTable(std::vector<ScanHit>& hits, const std::atomic<uint32_t>* state);

// ---- Queries: copies of the table's hits, which borrow their extra data ----

// Every hit in bucket order; with structuresOnly only types above 219, with volumeOnly only starts
// inside the scanned device's range.
void CollectHits(std::vector<ScanHit>& out, bool structuresOnly, bool volumeOnly);
void HitsToList(ScanHitList& out, bool volumeOnly);
// Hits of v's range [start, start + count] whose type is above 176 or whose start is cluster
// aligned in v.
void CollectVolumeHits(const VolumeRecord& v, std::vector<ScanHit>& out);
// Hands every hit whose start lies in [first, last] to visit, in bucket order; only the buckets of
// the range are read.
void VisitHitsStartingIn(uint64_t first, uint64_t last, const std::function<void(const ScanHit&)>& visit);
// The first file or structure hit with this start (video items are passed over).
bool FindHitByStart(ScanHit& out, uint64_t start);
// The table's own hit with this start (and type), or null. For the handler thread's updates.
ScanHit* FindTableHit(uint64_t start, uint32_t type);
// From bucket b down: the last file or structure hit (video items are passed over).
bool FindLastHitBefore(ScanHit& out, uint64_t bucket);
// From bucket b up: the first file or structure hit (video items are passed over).
bool FindFirstHitFrom(uint64_t bucket, ScanHit& out);

// ---- Sizing hits whose end is unknown ----

constexpr uint64_t kMaxGapSectors = 0x384000;  // 1800 MiB

// The gap from hit i to the next file or structure hit (video items passed over), or to the end of
// the volume's range when none follows; at most 1800 MiB; 0 when nothing lies beyond.
uint64_t GapToNextHit(const std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume);
// Hit i gets its gap. A file whose checker could not find its end (result 0 of a type with a checker
// or an end witness, CarveItem.h: the data ran out first, or an end marker was not found) is marked
// unsure: the gap is not known to hold all of it, nor only it.
void SizeHitByGap(std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume);
// Every file hit but the last with size 0 gets its gap (SizeHitByGap). A sized file whose format
// weighs the starts inside it (CarveItem.h: an inner-start check, an end witness) is weighed
// against the hits that begin inside it, in the list or in the scan's table. A file whose checker
// found its end by searching on keeps that end only where its witness, reading the device, finds
// it its own (else it gets the gap to the next hit other than its own parts, marked unsure). Then
// each file hit inside that stands where a file begins (its type's head check, where it has one)
// is asked of the format in start order until one is foreign: that marks the file unsure, and cuts
// it at that start where the format says its own bytes end there; a structure inside a file with a
// witness marks it. A hit its checker cut (ScanHit::cut) is always unsure. In allocation-map mode
// every file hit but the last is then clamped to its free run. The last hit only serves as its
// neighbour.
void FillMissingHitSizes(std::vector<ScanHit>& hits, const VolumeRecord& volume);
// A file hit its checker has just finished with a size (a pending item), weighed as
// FillMissingHitSizes weighs it against the hits of the scan's table that begin inside it. The
// device is opened only when a format must read it.
void SizeFinishedFileHit(ScanHit& hit, const VolumeRecord& volume);
