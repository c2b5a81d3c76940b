// The after-scan organisation's work on the hits of a large scan, without the disk: the duplicate
// flagging (one merge of the found files' sorted locations with the hits), the removal of nested
// hits and the building of the carved-file volume.
//
//   bench_AfterScanBench [--records N] [--hits H]
//
// A volume of N found files (default 2,000,000, one every 16 sectors) and H carved hits (default
// 1,000,000, every other one at a found file's start, every fourth one holding the three after it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/ScanPlan.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "ScanSave/EngineSeams.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

constexpr uint8_t kJpg = 46;

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  uint32_t records = 2000000;
  uint32_t hitCount = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) records = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--hits") == 0) hitCount = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  InitTypeNames();
  ScanSettings settings = GetScanSettings();
  settings.RemoveDuplicates = 1;
  SetScanSettings(settings);

  auto begin = std::chrono::steady_clock::now();
  VolumeList volumes;
  {
    VolumeRecord v;
    AddRootAndLostFolders(v);
    for (uint32_t i = 0; i < records; ++i) {
      FileRecord r;
      InitFileRecord(r, kRootFolderId, u"f.jpg", kKindExistingFile);
      r.location = 1000 + uint64_t{i} * 16;
      r.typeId = kJpg;
      if (AddRecord(v, r, false) == 0) FreeFileRecord(&r);
    }
    volumes.push_back(std::move(v));
  }
  std::printf("found volume  %u records  %.3f s\n", records, Seconds(begin));

  ScanHitList hits;
  hits.reserve(hitCount);
  for (uint32_t i = 0; i < hitCount; ++i) {
    ScanHit h;
    h.type = kJpg;
    h.subCode = 5;
    // Even hits on a found file's start, odd ones between; every fourth hit is long enough to hold
    // the three after it.
    h.start = 1000 + uint64_t{i} * 16 + (i % 2 ? 8 : 0);
    h.size = i % 4 == 2 ? 64 * 512 : 4 * 512;
    hits.push_back(h);
  }

  ScanHitList copy = hits;
  begin = std::chrono::steady_clock::now();
  FlagDuplicatesOfFound(volumes, copy);
  uint32_t flagged = 0;
  for (const ScanHit& h : copy) flagged += h.subCode == 6;
  std::printf("duplicates    %u hits against %u records: %u flagged  %.3f s\n", hitCount, records, flagged,
              Seconds(begin));

  copy = hits;
  begin = std::chrono::steady_clock::now();
  RemoveNestedHits(copy);
  std::printf("nested hits   %u hits: %zu kept  %.3f s\n", hitCount, copy.size(), Seconds(begin));

  // Alone, so no hit is a duplicate: every hit left after the nested ones becomes a file.
  VolumeList carved;
  begin = std::chrono::steady_clock::now();
  BuildCarvedVolume(u"/dev/null", carved, hits);
  std::printf("carved volume %u hits: %u files  %.3f s\n", hitCount, carved[0].fileCount, Seconds(begin));
  FreeResultVolumes(carved);
  FreeResultVolumes(volumes);
  return 0;
}
