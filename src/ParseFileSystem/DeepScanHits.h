// What the parsers read of the last deep scan: whether it ran to its end, the hits it left in the
// hit table, and the FILE-record hits that the NTFS parse takes back as records of a live MFT.
// The hit table belongs to the carving code above the parsers: the program's start-up installs its
// readers here (InstallEngineSeams). Until then no scan has ended and there are no hits.
#pragma once

#include <cstdint>
#include <functional>

#include "DiskAccess/DeepScanHit.h"

using DeepScanHitVisitor = std::function<void(const ScanHit&)>;

struct DeepScanHitAccess {
  // The last deep scan ran to its end, and no scan has started since.
  bool (*scanEnded)() = nullptr;
  // Visits the hits whose start lies in [first, last], in table order (by start, and in the order
  // they were added at equal starts).
  void (*visitHits)(uint64_t first, uint64_t last, const DeepScanHitVisitor& visit) = nullptr;
  // A copy of the first file or structure hit with this start (it borrows the table's extra data).
  bool (*findHitByStart)(ScanHit& out, uint64_t start) = nullptr;
  // Drops (and releases) the FILE-record hits whose start lies in [start, start + count).
  void (*removeMftHits)(uint64_t start, uint64_t count) = nullptr;
};

// Installs the readers (null uninstalls); returns the ones installed before.
const DeepScanHitAccess* SetDeepScanHitAccess(const DeepScanHitAccess* access);

bool HasDeepScanEnded();
void VisitDeepScanHits(uint64_t first, uint64_t last, const DeepScanHitVisitor& visit);
bool FindDeepScanHit(ScanHit& out, uint64_t start);
void RemoveDeepScanMftHits(uint64_t start, uint64_t count);
