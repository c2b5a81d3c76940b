// Resident memory per found file: a store with the three classification views holding one volume
// of 1,000,000 files (1,000 folders of 1,000 files, camera-style names, dates over 20 years).
// Usage: bench_StoreMemoryBench [files]   (target: under 400 bytes per file, views included)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ScanSave/EngineSeams.h"

namespace {

// Reads the second field of /proc/self/statm (resident pages) and turns it into bytes with the
// page size; if the file can't be read both fields stay 0 and the result is 0.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Packs a date as the year's offset from 1980 at bit 26, the month at bit 22, the day at bit 17
// and a constant 12 at bit 12; for 2004-03-05 that is (24 << 26) | (3 << 22) | (5 << 17) | (12 <<
// 12). A year before 1980 wraps the unsigned subtraction.
PackedTimestamp Packed(uint32_t year, uint32_t month, uint32_t day) {
  return ((year - 1980) << 26) | (month << 22) | (day << 17) | (12u << 12);
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const uint32_t perFolder = 1000;

  // The configuration and language lines are added and marked loaded before InitTypeNames runs, so
  // it sees these entries.
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ClassifyFile:1", u"Standard", u"ClassifyFile:");
  for (const char16_t* line : {u"FileLost:Lost Files", u"FindFile:Found Files", u"Files:files", u"Year:Year",
                               u"Month:Month", u"Day:Day", u"Photo:Photos", u"Video:Videos", u"Document:Documents"})
    AddLanguageLine(line);
  SetLanguageLoaded(true);
  InitTypeNames();

  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  // The baselines are taken after the empty store is rebuilt, so the per-file figures leave out
  // the store's fixed cost.
  const uint64_t fixedResident = ResidentBytes();
  const uint64_t fixedHeap = HeapTotalBytes();

  auto start = std::chrono::steady_clock::now();
  {
    VolumeRecord volume;
    volume.fsKind = kFsKindNtfs;
    AddRootAndLostFolders(volume);
    const char16_t* extensions[] = {u".JPG", u".jpg", u".MOV", u".png", u".docx", u".mp4", u".CR2", u".pdf"};
    uint32_t folder = 0;
    for (uint32_t i = 0; i < files; ++i) {
      // A new folder opens every perFolder files: i = 0 opens DCIM_0, i = 1000 opens DCIM_1, and
      // the files that follow go into it.
      if (i % perFolder == 0) {
        folder = AddFolderRecord(kRootFolderId, 0, U16("DCIM_" + std::to_string(i / perFolder)), true,
                                 kKindExistingFolder, volume);
      }
      char digits[16];
      std::snprintf(digits, sizeof digits, "IMG_%06u", i);
      FileRecord r;
      // The extension cycles through the eight entries, and every fifth file (i % 5 == 0) is
      // deleted; i = 10 gives IMG_000010.MOV, deleted.
      InitFileRecord(r, folder, U16(digits) + extensions[i % 8], i % 5 ? kKindExistingFile : kKindDeletedFile);
      r.size = 100000 + (i % 7919) * 1024;
      r.created = Packed(2004 + i % 20, 1 + i % 12, 1 + i % 28);
      r.modified = Packed(2004 + (i / 7) % 20, 1 + (i / 3) % 12, 1 + (i / 5) % 28);
      r.location = uint64_t{i} * 64;
      // When AddRecord refuses the record, the record's own allocations are freed here.
      if (!AddRecord(volume, r, true)) FreeFileRecord(&r);
    }
    const double buildSeconds = Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!AddVolumeToStore(volume, store, nullptr, false)) {
      std::fprintf(stderr, "the volume was not added\n");
      return 1;
    }
    std::printf("built %u files in %.2f s, added with views in %.2f s\n", files, buildSeconds, Seconds(start));
  }

  StoreReadLock lock(store.StoreLock);
  const uint64_t resident = ResidentBytes() - fixedResident;
  const uint64_t heap = HeapTotalBytes() - fixedHeap;
  std::printf("view files: type %u, created %u, modified %u\n", store.views[0].fileCount,
              store.views[1].fileCount, store.views[2].fileCount);
  std::printf("resident memory: %.1f bytes per file (checked heap %.1f bytes per file); target < 400\n",
              static_cast<double>(resident) / files, static_cast<double>(heap) / files);
  return 0;
}
