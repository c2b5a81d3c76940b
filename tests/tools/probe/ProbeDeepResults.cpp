/*
 * Prints and copies what a deep scan left in the found-file store: a line per result volume, then
 * each volume's sorted listing, copying every file when a folder is given. PrintFilePlaces
 * separately lists the sectors each file-system file reads. Volume records are read under the
 * store's read lock, and the volume order is fixed once for both outputs.
 */
#include "ProbeDeepResults.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileExtents.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ProbeStore.h"

namespace {

// The first sector of cluster 2: FAT geometry when it parses, else for exFAT the volume start plus
// the boot sector's cluster heap offset; any other volume gives its own start.
uint64_t DataAreaStart(const VolumeRecord& v) {
  FatGeometry g;
  if (GetFatGeometry(v, g)) return g.dataStart;
  if (v.fsKind == kFsKindExfat || v.fsKind == kFsKindRebuiltExfat) {
    return v.startSector + LoadLe32(v.bootSector + kExfatClusterHeapOffset);
  }
  return v.startSector;
}

}  // namespace

bool PrintDeepResults(FoundFileStore& store, const std::string& outDir, uint32_t& written, uint32_t& failed) {
  std::vector<uint32_t> order;
  {
    StoreReadLock lock(store.StoreLock);
    // Real volumes by index, then the carved-file volume last when the store holds it; the
    // listings below reuse this order.
    for (uint32_t index = kFirstRealVolumeIndex; index < store.volumeCount; ++index) order.push_back(index);
    if (store.volumeCount > kCarvedVolumeIndex) order.push_back(kCarvedVolumeIndex);
    for (uint32_t index : order) {
      const VolumeRecord* v = StoreVolume(store, index);
      std::u16string caption;
      FormatVolumeCaption(store, index, caption);
      // The number counts from the carved volume's index, so the carved volume prints as 00.
      std::printf("volume\t%02u\t%u\t%u\t%llu\t%u\t%s\n", index - kCarvedVolumeIndex, v->fsKind, v->splitKind,
                  static_cast<unsigned long long>(v->startSector), v->fileCount, Utf16ToUtf8(caption).c_str());
    }
  }
  std::map<uint32_t, ListingLines> lines;
  if (outDir.empty()) {
    // Only the listing: its lines come straight from the walk, without a copy of every path (a deep
    // scan may have found millions of files).
    WalkItems(store, [&](const ItemVisit& item) { lines[item.volumeIndex].Add(item); });
    for (uint32_t index : order) lines[index].PrintSorted();
    return true;
  }
  // Copying needs each item again after the listing, so here the items are gathered first.
  const std::vector<ProbeItem> items = CollectItems(store);
  for (const ProbeItem& item : items) lines[item.volumeIndex].Add(item);
  for (uint32_t index : order) lines[index].PrintSorted();
  // The copier reads through CurrentVolume, which CopyProbeItems sets file by file.
  const VolumeRecord scanned = CurrentVolume;
  const bool made = CopyProbeItems(store, items, outDir, false, 0, written, failed);
  // Puts back whatever volume the copy left current.
  SetCurrentVolume(scanned);
  return made;
}

unsigned PlaceMarks(const FileRecord& r) {
  // A guessed place on overwritten clusters gives 1 | 2 = 3.
  return ((r.flags & kFlagPlaceGuessed) ? 1u : 0u) | ((r.flags & kFlagOverwritten) ? 2u : 0u);
}

void PrintFilePlaces(const FoundFileStore& store) {
  const std::vector<ProbeItem> items = CollectItems(store);
  StoreReadLock lock(store.StoreLock);
  for (const ProbeItem& item : items) {
    // Folders, carved files and items without a file record print no line.
    if (item.folder || item.volumeIndex == kCarvedVolumeIndex) continue;
    const VolumeRecord* v = StoreVolume(store, item.volumeIndex);
    const FileRecord* r = v ? FindFileRecord(*v, item.id) : nullptr;
    if (!r) continue;
    FileExtentList extents;
    std::string runs;
    if (GetFileExtents(extents, *v, item.id)) {
      for (const FileExtent& e : extents) {
        if (e.sparse) continue;
        if (!runs.empty()) runs += ",";
        // Extents (100, 8) and (200, 4) print as "100+8,200+4"; unreadable extents print "-".
        runs += std::to_string(e.startSector) + "+" + std::to_string(e.sectorCount);
      }
    }
    std::string path;
    for (const std::u16string& part : item.path) {
      path += '/';
      path += Utf16ToUtf8(part);
    }
    std::printf("place\t%u\t%llu\t%u\t%s\t%s\n", v->fsKind, static_cast<unsigned long long>(DataAreaStart(*v)),
                PlaceMarks(*r), runs.empty() ? "-" : runs.c_str(), path.c_str());
  }
}
