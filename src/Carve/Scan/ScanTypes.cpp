#include "Carve/Scan/ScanTypes.h"

#include "Base/CheckedHeap.h"
#include "Carve/Video/VideoPayload.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

void FreeScanHitExtra(ScanHit& hit) {
  if (!hit.extra) return;
  if (IsVideoPayloadType(hit.type)) {
    FreeVideoPayload(hit.type, hit.extra);
    hit.extra = nullptr;
    return;
  }
  // The MFT-record summary owns two buffers besides its own block. Every other extra is one
  // checked-heap block: the carver's information on a file (a CarvedFileInfo), an MTS item, a copy
  // of a sector, a FAT or exFAT directory summary.
  if (hit.type == kStructureFileRecord) FreeMftHitSummary(*static_cast<MftHitSummary*>(hit.extra));
  FreeMem(hit.extra);
  hit.extra = nullptr;
}

void FreeScanHits(ScanHitList& hits) {
  for (ScanHit& hit : hits) FreeScanHitExtra(hit);
  hits.clear();
}
