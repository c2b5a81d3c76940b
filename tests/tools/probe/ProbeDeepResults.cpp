#include "ProbeDeepResults.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileExtents.h"
#include "ProbeStore.h"

namespace {

// The where line of a file, or nothing when its data cannot be located.
std::string WhereLine(const FoundFileStore& store, const ProbeItem& item, const std::string& line) {
  FileExtentList extents;
  {
    StoreReadLock lock(store.StoreLock);
    if (!GetNodeExtents(extents, store, item.volumeIndex, item.id)) return {};
  }
  uint64_t first = UINT64_MAX, end = 0;
  for (const FileExtent& e : extents) {
    if (e.sparse || e.sectorCount == 0) continue;
    first = std::min(first, e.startSector);
    end = std::max(end, e.startSector > UINT64_MAX - e.sectorCount ? UINT64_MAX : e.startSector + e.sectorCount);
  }
  if (end == 0) return {};
  char head[96];
  std::snprintf(head, sizeof head, "where\t%02u\t%llu\t%llu\t", item.volumeIndex - kCarvedVolumeIndex,
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(end));
  return head + line.substr(line.find('/'));
}

}  // namespace

void PrintDeepResults(FoundFileStore& store, const std::string& outDir, bool where, uint32_t& written,
                      uint32_t& failed) {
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
  // Each line with the where line that follows it (empty when none).
  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> lines;
  for (const ProbeItem& item : items) {
    std::string line = ProbeItemLine(item);
    std::string whereLine;
    if (where && !item.folder && item.volumeIndex != kCarvedVolumeIndex) whereLine = WhereLine(store, item, line);
    lines[item.volumeIndex].emplace_back(std::move(line), std::move(whereLine));
  }
  for (uint32_t index : order) {
    auto& of = lines[index];
    std::sort(of.begin(), of.end());
    for (const auto& [line, whereLine] : of) {
      std::printf("%s\n", line.c_str());
      if (!whereLine.empty()) std::printf("%s\n", whereLine.c_str());
    }
  }
  if (outDir.empty()) return;
  // The copier reads through CurrentVolume, which CopyProbeItems sets file by file.
  const VolumeRecord scanned = CurrentVolume;
  CopyProbeItems(store, items, outDir, false, 0, written, failed);
  SetCurrentVolume(scanned);
}
