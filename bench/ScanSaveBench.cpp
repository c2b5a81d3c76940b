// Saving and loading a scan next to `cp` of the written file.
//
//   bench_ScanSaveBench [HITS]
//
// A hit table of HITS hits (default 2,000,000) over a 4 TiB disk, mixed as a deep scan finds them:
// carved files with and without metadata texts, FAT directory summaries, partition-table and boot
// sector copies, index blocks and FILE-record summaries with names and run lists. The scan is
// saved into a data folder under $TMPDIR (WriteScanSaveFile), the file is copied with `cp` (both
// from the page cache), then loaded back (LoadScanSaveFile). Prints each throughput in MB/s and
// the ratios save / cp and load / cp.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/DataFolder.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "ScanSave/EngineSeams.h"
#include "ScanSave/ScanSaveFile.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The file types of the catalogue: a loaded hit of any other type is left out.
const std::vector<uint32_t>& CatalogueTypes() {
  static const std::vector<uint32_t> ids = [] {
    InitTypeNames();
    std::vector<FileTypeRecord> types;
    GetFileTypes(types, 0);
    std::vector<uint32_t> out;
    for (const FileTypeRecord& t : types) {
      if (t.typeId != 0) out.push_back(t.typeId);
    }
    return out;
  }();
  return ids;
}

ScanHit MixedHit(uint64_t i, uint64_t start) {
  ScanHit h;
  h.start = start;
  switch (i % 10) {
    case 0: {
      h.type = 46;
      h.subCode = 5;
      h.size = 100000 + i;
      h.extra = MakeCarvedFileInfo(u"Camera", u"", u"Holiday", u"2021:03:04");
      break;
    }
    case 1: {
      h.type = 229;
      FatDirSummary fat;
      fat.lowestCluster = static_cast<uint32_t>(i);
      h.extra = new (AllocMem(sizeof(FatDirSummary), 229)) FatDirSummary(fat);
      break;
    }
    case 2: {
      h.type = 224;
      auto* m = new (AllocMem(sizeof(MftHitSummary), 225)) MftHitSummary{};
      m->recordNumber = static_cast<uint32_t>(i);
      m->name = static_cast<char16_t*>(AllocMem(2 * 13, 574));
      std::memcpy(m->name, u"document.docx", 26);
      m->nameLength = 13;
      m->runList = static_cast<uint8_t*>(AllocMem(16, 226));
      m->runListLength = 16;
      h.extra = m;
      break;
    }
    case 3:
      h.type = 225;
      h.size = i;
      break;
    case 4:
      if (i % 1000 == 4) {  // boot sectors and tables are rare
        h.type = 223;
        auto* sector = static_cast<uint8_t*>(AllocMem(512, 218));
        std::memcpy(sector + 3, "NTFS    ", 8);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        h.extra = sector;
        break;
      }
      [[fallthrough]];
    default:
      h.type = static_cast<uint8_t>(CatalogueTypes()[i % CatalogueTypes().size()]);
      h.subCode = 5;
      h.size = 4096 * (1 + i % 50);
      break;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const uint64_t diskSectors = uint64_t{8} << 30;  // 4 TiB
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("unearth-scansave-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SetDataFolder(dir.u16string());

  VolumeRecord v;
  v.diskSectors = v.sectorCount = diskSectors;
  v.diskModel = u"Bench Disk";
  v.devicePath = (dir / "disk.img").u16string();
  SetCurrentVolume(v);
  AllocHitTable(diskSectors);
  AllocChunkStateMap(diskSectors);
  SetScanRange(v);
  const uint64_t chunks = diskSectors / kChunkSectors;
  for (uint64_t c = 0; c < chunks; ++c) SetChunkState(c, kChunkDone);
  // The hits spread over the disk, a block's worth at a time.
  const uint64_t perChunk = count / chunks + 1;
  ScanHitList block;
  uint64_t made = 0;
  for (uint64_t c = 0; c < chunks && made < count; ++c) {
    block.clear();
    for (uint64_t k = 0; k < perChunk && made < count; ++k, ++made) block.push_back(MixedHit(made, c * kChunkSectors + k * 8));
    InsertBlockHits(c * kChunkSectors, block);
  }

  std::u16string path, written;
  MakeScanSavePath(path);
  auto t0 = Clock::now();
  if (!WriteScanSaveFile(path, nullptr, written)) {
    std::fprintf(stderr, "save failed\n");
    return 1;
  }
  const double save = Seconds(t0);
  const uint64_t bytes = std::filesystem::file_size(std::filesystem::path(written));
  const std::string copy = (dir / "copy.dat").string();
  t0 = Clock::now();
  const std::string command = "cp '" + std::filesystem::path(written).string() + "' '" + copy + "' && sync -f '" + copy + "'";
  if (std::system(command.c_str()) != 0) return 1;
  const double cp = Seconds(t0);
  ClearHitTable();
  AllocHitTable(diskSectors);
  t0 = Clock::now();
  const bool loaded = LoadScanSaveFile(nullptr, written);
  const double load = Seconds(t0);

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("hits %llu, file %.1f MB\n", static_cast<unsigned long long>(made), mb);
  std::printf("save %.3f s  %.0f MB/s\ncp   %.3f s  %.0f MB/s\nload %.3f s  %.0f MB/s%s\n", save, mb / save, cp, mb / cp, load,
              mb / load, loaded ? "" : "  (failed)");
  std::printf("save / cp %.2f, load / cp %.2f\n", cp / save, cp / load);
  ClearHitTable();
  FreeChunkStateMap();
  std::filesystem::remove_all(dir);
  return loaded ? 0 : 1;
}
