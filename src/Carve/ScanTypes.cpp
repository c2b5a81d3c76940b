/*
 * Releases the extra data of scan hits, choosing how by hit type: video payloads, MFT record
 * summaries, file hits through a registered releaser, and FreeMem for the rest. Every path leaves
 * extra null.
 */
#include "Carve/ScanTypes.h"

#include <atomic>

#include "Base/CheckedHeap.h"
#include "Carve/VideoPayload.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {
std::atomic<FileHitExtraReleaser> g_fileReleaser{nullptr};
}

void SetFileHitExtraReleaser(FileHitExtraReleaser releaser) { g_fileReleaser.store(releaser); }

void FreeScanHitExtra(ScanHit& hit) {
  if (!hit.extra) return;
  if (IsVideoPayloadType(hit.type)) {
    FreeVideoPayload(hit.type, hit.extra);
    hit.extra = nullptr;
    return;
  }
  if (hit.type == kStructureFileRecord) {
    // The summary's own parts are freed here, and its block then goes through FreeMem below.
    FreeMftHitSummary(*static_cast<MftHitSummary*>(hit.extra));
  } else if (hit.type < kStructureMbr) {
    // Without a registered releaser, a file hit's extra falls through to FreeMem like a structure
    // hit's.
    if (FileHitExtraReleaser releaser = g_fileReleaser.load()) {
      releaser(hit);
      hit.extra = nullptr;
      return;
    }
  }
  FreeMem(hit.extra);
  hit.extra = nullptr;
}

void FreeScanHits(ScanHitList& hits) {
  for (ScanHit& hit : hits) FreeScanHitExtra(hit);
  hits.clear();
}
