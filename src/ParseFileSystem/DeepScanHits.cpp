/*
 * Forwards each deep-scan query to the reader table held in a process-wide seam. Every forwarder
 * checks both the table and the one function it needs, so with nothing installed, or that field
 * left null, scans read as not ended, lookups fail, and visits and removals do nothing.
 */
#include "ParseFileSystem/DeepScanHits.h"

#include "Base/Seams.h"

namespace {

Seam<const DeepScanHitAccess*> g_access{"DeepScanHitAccess", SeamSide::kEngine};

}  // namespace

const DeepScanHitAccess* SetDeepScanHitAccess(const DeepScanHitAccess* access) { return g_access.Set(access); }

bool HasDeepScanEnded() {
  const DeepScanHitAccess* access = g_access.Get();
  return access && access->scanEnded && access->scanEnded();
}

void VisitDeepScanHits(uint64_t first, uint64_t last, const DeepScanHitVisitor& visit) {
  const DeepScanHitAccess* access = g_access.Get();
  if (access && access->visitHits) access->visitHits(first, last, visit);
}

bool FindDeepScanHit(ScanHit& out, uint64_t start) {
  const DeepScanHitAccess* access = g_access.Get();
  return access && access->findHitByStart && access->findHitByStart(out, start);
}

void RemoveDeepScanMftHits(uint64_t start, uint64_t count) {
  const DeepScanHitAccess* access = g_access.Get();
  if (access && access->removeMftHits) access->removeMftHits(start, count);
}
