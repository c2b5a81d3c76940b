#include "ProbeDeepResults.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "ProbeStore.h"

void PrintDeepResults(FoundFileStore& store, const std::string& outDir, uint32_t& written, uint32_t& failed) {
  std::vector<uint32_t> order;
  {
    StoreReadLock lock(store.StoreLock);
    for (uint32_t index = kFirstRealVolumeIndex; index < store.volumeCount; ++index) order.push_back(index);
    if (store.volumeCount > kCarvedVolumeIndex) order.push_back(kCarvedVolumeIndex);
    for (uint32_t index : order) {
      const VolumeRecord* v = StoreVolume(store, index);
      std::u16string caption;
      FormatVolumeCaption(store, index, caption);
      std::printf("volume\t%02u\t%u\t%u\t%llu\t%u\t%s\n", index - kCarvedVolumeIndex, v->fsKind, v->splitKind,
                  static_cast<unsigned long long>(v->startSector), v->fileCount, Utf16ToUtf8(caption).c_str());
    }
  }
  const std::vector<ProbeItem> items = CollectItems(store);
  std::map<uint32_t, std::vector<std::string>> lines;
  for (const ProbeItem& item : items) lines[item.volumeIndex].push_back(ProbeItemLine(item));
  for (uint32_t index : order) {
    std::vector<std::string>& of = lines[index];
    std::sort(of.begin(), of.end());
    for (const std::string& line : of) std::printf("%s\n", line.c_str());
  }
  if (outDir.empty()) return;
  // The copier reads through CurrentVolume, which CopyProbeItems sets file by file.
  const VolumeRecord scanned = CurrentVolume;
  CopyProbeItems(store, items, outDir, false, 0, written, failed);
  SetCurrentVolume(scanned);
}
