// unearth-probe carve FILE [--type N]
//
// Reads FILE as a disk from sector 0 (its last sector zero-padded) in 8 MiB blocks through the deep
// scan's own carving calls: the signature matcher and the file-end checkers of every sector
// (CarveSignatureAt), the pending list and tail buffer after each block (ProcessPendingForBlock),
// the hit table, and the end of the range (FinishCarvingAtRangeEnd). No structure tests, no
// organisation after the scan.
//
// Prints one line per file hit in start order, tab-separated:
//   START_SECTOR RESULT SIZE TYPE T1 T2 T3 T4 NAME
// RESULT is the checker's sub-code (0 no checker or end unknown, 5 size known, 6 failed, 3 still
// waiting), SIZE the size the checker found (0 when it found none), TYPE the hit's type after the
// checker, T1..T4 the texts of its CarvedFileInfo (empty without one), NAME the carved file name
// BuildCarvedName gives. With --type N only hits of type N are printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/VolumeRecord.h"
#include "Probe.h"

namespace {

constexpr uint32_t kAnyType = ~0u;

std::string Text(const char16_t* units) { return Utf16ToUtf8(std::u16string(units)); }

// Whole blocks of the file; the part past its end reads as zeros.
bool ReadBlock(int fd, uint64_t firstSector, uint64_t fileBytes, std::vector<uint8_t>& block) {
  std::memset(block.data(), 0, block.size());
  const uint64_t from = firstSector * 512;
  if (from >= fileBytes) return true;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), fileBytes - from));
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd, block.data() + got, want - got, static_cast<off_t>(from + got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ProbeCarve(const ProbeArgs& args) {
  std::string path;
  uint32_t onlyType = kAnyType;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      onlyType = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (path.empty()) {
      path = args[i];
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: unearth-probe carve FILE [--type N]\n");
    return 2;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "unearth-probe: cannot open %s\n", path.c_str());
    if (fd >= 0) close(fd);
    return 1;
  }
  const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
  const uint64_t sectors = (fileBytes + 511) / 512;
  if (sectors == 0) {
    std::fprintf(stderr, "unearth-probe: %s is empty\n", path.c_str());
    close(fd);
    return 1;
  }

  InitTypeNames();
  RegisterFileCheckers();
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.diskSectors = sectors;
  disk.sectorCount = sectors;
  CurrentVolume = disk;
  if (!AllocHitTable(sectors)) {
    close(fd);
    return 1;
  }
  AllocTailBuffer();
  // The zeros that pad the last block are not the image's: no checker reads them.
  SetCarveDataEnd(sectors);
  ResetSignatureMatcher();

  std::vector<uint8_t> block(kChunkBytes);
  DeepScanProgress progress{};
  int exitCode = 0;
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    if (!ReadBlock(fd, first, fileBytes, block)) {
      std::fprintf(stderr, "unearth-probe: read failed at sector %llu\n", static_cast<unsigned long long>(first));
      exitCode = 1;
      break;
    }
    ScanHitList hits;
    for (uint32_t i = 0; i < kChunkSectors; ++i) CarveSignatureAt(block.data(), i, first, hits, progress);
    ProcessPendingForBlock(block.data(), first);
    if (!InsertBlockHits(first, hits)) FreeScanHits(hits);
  }
  close(fd);
  if (exitCode == 0) FinishCarvingAtRangeEnd(disk, false);

  ScanHitList hits;
  CollectHits(hits, false, false);
  for (const ScanHit& hit : hits) {
    if (!IsFileHitType(hit.type) || (onlyType != kAnyType && hit.type != onlyType)) continue;
    const auto* info = static_cast<const CarvedFileInfo*>(hit.extra);
    std::u16string name;
    BuildCarvedName(hit.type, name, hit.start, info);
    std::printf("%llu\t%u\t%llu\t%u\t%s\t%s\t%s\t%s\t%s\n", static_cast<unsigned long long>(hit.start), hit.subCode,
                static_cast<unsigned long long>(hit.size), hit.type, info ? Text(info->t1).c_str() : "",
                info ? Text(info->t2).c_str() : "", info ? Text(info->t3).c_str() : "",
                info ? Text(info->t4).c_str() : "", Utf16ToUtf8(name).c_str());
  }
  FreeTailBuffer();
  ClearHitTable();
  return exitCode;
}
