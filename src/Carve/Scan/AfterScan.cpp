/*
 * Turns the deep scan's hits into the list of result volumes. HandFoundInfo gathers the hits,
 * drops those the settings exclude and fills in missing sizes, then hands them to
 * HandFileTagFinded. That function adds the mounted partitions, then (unless a folder was scanned)
 * the partitions found from boot and partition-table hits and the optional file-system rebuilds.
 * Last comes the carved-file volume built from the hits that are left. A stop request is checked
 * between the stages, and a stop frees every result volume and returns false.
 */
#include "Carve/Scan/AfterScan.h"

#include <algorithm>
#include <new>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Trace.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/PickFiles.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/UnsureFiles.h"
#include "ParseFileSystem/VolumeDispatch.h"

namespace {

// A null state never reads as stopped, so callers without a scan state run every stage.
bool Stopped(const ScanState* state) { return state && state->load() == kScanStopRequested; }

void SetOrganizeStage(std::u16string_view stageKey) {
  SetProgressTexts(GetLangText(u"PrepairRecoverFile"), GetLangText(stageKey), u"");
}

// A stopped organisation leaves nothing behind: no volume, no pending buffer.
bool AbandonOrganisation(VolumeList& out) {
  FreeResultVolumes(out);
  FlushPendingBuffers();
  return false;
}

// True only for a present record that carries the asked id and a non-empty name; callers rely on
// this before reading r->name.
bool IsNamed(const FileRecord* r, uint32_t id) { return r && r->id == id && r->name && r->name[0] != 0; }

}  // namespace

// ---- Entry ----

uint32_t HandFoundInfo(ScanState* state, VolumeList& out) {
  FreeResultVolumes(out);
  ProgressBlock progress{};
  progress.kind = kProgressParse;  // handed down to the exFAT rebuild
  SetOrganizeStage(u"HandFoundInfo");
  const VolumeRecord scanned = ScannedDevice();
  ScanHitList hits;
  // In allocation-map mode the hits come from the scanned volume itself; otherwise from the scan's
  // whole hit list.
  if (IsAllocationMapMode(scanned.recoveryMode)) {
    CollectVolumeHits(scanned, hits);
  } else {
    CollectHits(hits, false, true);
  }
  FilterHitsBySettings(hits);
  FillMissingHitSizes(hits, scanned);
  // Runs after FillMissingHitSizes, so only a last file hit that is still 0 bytes long is sized
  // here.
  SizeLastFileHit(hits, scanned);
  return HandFileTagFinded(progress, hits, state, scanned, out) ? 1 : 0;
}

bool HandFileTagFinded(ProgressBlock& progress, ScanHitList& hits, ScanState* state, const VolumeRecord& scanned,
                       VolumeList& out) {
  FreeResultVolumes(out);
  // Closed when the organisation returns; every copy handed down only borrows it.
  OwnedDiskHandle device;
  // An image that cannot be opened fails before any shared list is cleared or any volume is added.
  if (!OpenImageFile(scanned.devicePath, device.Get())) return false;
  // The parsers' shared lists start empty for this organisation.
  ClearMftGroups();
  ClearVisitedLbaList();
  ClearExfatDirLbaList();
  CollectPickedRealPartitions(out, state);
  if (Stopped(state)) return AbandonOrganisation(out);
  if (!IsFolderScanLocation(scanned)) {
    VolumeList found;
    // The copy carries the same fd without owning it; `device` alone closes it on return.
    OrganizePartitions(CopyDiskHandle(device.Get()), hits, scanned, found, state);
    TellCutShortVolumes(found, scanned.devicePath);
    // The found volumes are moved into `out`, so FreeVolumeList then frees only the emptied list.
    for (VolumeRecord& v : found) out.push_back(std::move(v));
    FreeVolumeList(found);
    if (Stopped(state)) return AbandonOrganisation(out);
    // The rebuilds read the hits that OrganizePartitions left after dropping those on live
    // structures.
    if (GetScanSettings().RebuildFileSystems != 0) {
      RebuildNtfsFromHits(hits, device.Get(), scanned, out);
      RebuildFatFromHits(device.Get(), hits, out);
      RebuildExfatFromHits(out, state, progress, device.Get(), hits);
      if (Stopped(state)) return AbandonOrganisation(out);
    }
  }
  // The rebuilds added files to the parsed volumes and volumes of their own: every file is judged
  // again with the allocation of the live volumes.
  MarkUnsureFilesOfVolumes(out);
  PruneSmallVolumes(out);
  SetOrganizeStage(u"HandFileTagFinded");
  BuildCarvedVolume(scanned.devicePath, out, hits);
  SplitLostFolders(out);
  FlushPendingBuffers();
  if (Stopped(state)) return AbandonOrganisation(out);
  return !out.empty();
}

// ---- Hits ----

void FilterHitsBySettings(ScanHitList& hits) {
  const ScanSettings settings = GetScanSettings();
  const bool ntfs = IsOptionOn(settings.ScanNtfs);
  const bool fat = IsOptionOn(settings.ScanFat);
  const bool exfat = IsOptionOn(settings.ScanExfat);
  const bool allTypes = AreAllTypesSelected();
  // With every file system and every type on, no hit could be dropped.
  if (allTypes && ntfs && fat && exfat) return;
  auto dropped = [&](const ScanHit& hit) {
    const uint32_t t = hit.type;
    // Structure hits go with their file system's switch; file hits are dropped by type only when
    // not all types are selected.
    if (t >= kStructureNtfsBoot && t <= kStructureIndx) return !ntfs;
    if (t >= kStructureFat16Boot && t <= kStructureFatDir) return !fat;
    if (t == kStructureExfatBoot || t == kStructureExfatDir) return !exfat;
    if (!allTypes && t >= kFirstFileType && t <= kLastFileType) return IsTypeSelected(t) == 0;
    return false;
  };
  hits.erase(std::remove_if(hits.begin(), hits.end(), dropped), hits.end());
}

void SizeLastFileHit(ScanHitList& hits, const VolumeRecord& scanned) {
  if (hits.empty()) return;
  const ScanHit& last = hits.back();
  if (IsFileHitType(last.type) && last.size == 0) SizeHitByGap(hits, hits.size() - 1, scanned);
}

// ---- Real partitions ----

bool IsFolderScanLocation(const VolumeRecord& scanned) {
  // A location path of 3 units or fewer does not count as a folder scan, even for a folder device
  // kind.
  return (scanned.deviceKind == kDeviceKindFolder || scanned.deviceKind == kDeviceKindDesktop) &&
         scanned.locationPath.size() > 3;
}

void CollectPickedRealPartitions(VolumeList& out, ScanState* state) {
  VolumeList parsed;
  CollectRealPartitions(state, parsed);
  for (VolumeRecord& p : parsed) {
    // After a stop, the remaining parsed volumes are freed rather than added; the loop goes on so
    // that each one is freed.
    if (Stopped(state)) {
      FreeVolumeRecords(p);
      continue;
    }
    p.mounted = 1;
    PickAndAddVolume(out, p);
  }
  FreeVolumeList(parsed);
}

void PickAndAddVolume(VolumeList& out, VolumeRecord& p) {
  // With picking off, the volume is moved into the results whole.
  if (IsPickFileOff()) {
    out.push_back(std::move(p));
    return;
  }
  const VolumeRecord scanned = ScannedDevice();
  if (IsFolderScanLocation(scanned)) {
    PickFilesOfVolume(scanned.recoveryMode, p, out);
  } else {
    PickFilesOfVolumes(scanned.recoveryMode, p, out);
  }
}

// ---- Partitions from hits ----

void KeyStructureHits(const ScanHitList& hits, ScanHitList& out) {
  out.clear();
  for (const ScanHit& hit : hits) {
    // File-record and FAT directory hits are left out; the rest feed the partition-table and
    // boot-sector searches.
    if (IsStructureHitType(hit.type) && hit.type != kStructureFileRecord && hit.type != kStructureFatDir) {
      out.push_back(hit);
    }
  }
}

void OrganizePartKeyInfo(const DiskHandle& device, const ScanHitList& hits, VolumeList& out) {
  SetOrganizeStage(u"OrganizePartKeyInfo");
  ScanHitList key;
  KeyStructureHits(hits, key);
  VolumeList partitions;
  FindPartitionsFromMbrHits(partitions, key, device);
  FindPartitionsFromBootHits(partitions, key, device);
  for (VolumeRecord& p : partitions) {
    // A partition for which TestAndAddPartitionStart returns true is freed; the others move into
    // `out`.
    if (TestAndAddPartitionStart(p.startSector)) {
      FreeVolumeRecords(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  FreeVolumeList(partitions);
}

void FilterVolumesBySettings(VolumeList& volumes, const VolumeRecord& scanned) {
  const ScanSettings settings = GetScanSettings();
  // Ranges starting at sector 0x400000 or below keep volumes from sector 0: start 100 gives lo 0,
  // start 0x500000 gives lo 0x500000.
  const uint64_t lo = scanned.startSector > 0x400000 ? scanned.startSector : 0;
  // The last sector of the scanned range, saturating: start 2048 with 1000 sectors gives 3047; 0
  // sectors gives the start itself.
  const uint64_t hi = scanned.sectorCount == 0 ? scanned.startSector
                      : scanned.startSector > UINT64_MAX - (scanned.sectorCount - 1)
                          ? UINT64_MAX
                          : scanned.startSector + scanned.sectorCount - 1;
  // Walking backwards keeps erase(i) from shifting entries not yet visited.
  for (uint32_t i = volumes.size(); i-- > 0;) {
    const VolumeRecord& v = volumes[i];
    bool keep = v.startSector >= lo && v.startSector <= hi;
    if (v.fsKind == kFsKindNtfs && !IsOptionOn(settings.ScanNtfs)) keep = false;
    if ((v.fsKind == kFsKindFat16 || v.fsKind == kFsKindFat32) && !IsOptionOn(settings.ScanFat)) keep = false;
    if (v.fsKind == kFsKindExfat && !IsOptionOn(settings.ScanExfat)) keep = false;
    if (keep) continue;
    FreeVolumeRecords(volumes[i]);
    volumes.erase(i);
  }
}

void OrganizePartitions(const DiskHandle& device, ScanHitList& hits, const VolumeRecord& scanned, VolumeList& V,
                        ScanState* state) {
  OrganizePartKeyInfo(device, hits, V);
  for (VolumeRecord& v : V) v.devicePath = scanned.devicePath;
  FilterVolumesBySettings(V, scanned);
  for (VolumeRecord& v : V) {
    if (Stopped(state)) break;
    QuickParseFileSysOk(v, state);  // a volume that does not parse stays, without files
    MakeTableOwner(v);
  }
  // A stop leaves the hits as they were and skips the split.
  if (Stopped(state)) return;
  DropHitsOnLiveStructures(hits);
  if (IsPickFileOff()) return;
  VolumeList parts;
  for (VolumeRecord& v : V) {
    VolumeRecord deleted;
    // A volume that splits is followed directly by its deleted part in the new list.
    const bool split = SplitNormalDeleted(v, deleted);
    parts.push_back(std::move(v));
    if (split) parts.push_back(std::move(deleted));
  }
  // The moved-from records of V are freed before V takes the split list.
  FreeVolumeList(V);
  V = std::move(parts);
}

// ---- Result volumes ----

bool HasEnoughRecords(const VolumeRecord& volume) {
  uint32_t named = 0;
  // Ids start at 2 and stay below both nextId and kRecordIdLimit; names that begin with '$' do not
  // count, and the walk ends as soon as kMinNamedRecords is reached.
  for (uint32_t id = 2; id < volume.nextId && id < kRecordIdLimit; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!IsNamed(r, id) || r->name[0] == u'$') continue;
    if (++named >= kMinNamedRecords) return true;
  }
  return false;
}

void PruneSmallVolumes(VolumeList& volumes) {
  // Below kPruneVolumeCount volumes nothing is pruned; otherwise each volume without enough named
  // records is freed and erased, walking backwards.
  if (volumes.size() < kPruneVolumeCount) return;
  for (uint32_t i = volumes.size(); i-- > 0;) {
    if (HasEnoughRecords(volumes[i])) continue;
    FreeVolumeRecords(volumes[i]);
    volumes.erase(i);
  }
}

void SplitLostFolders(VolumeList& volumes) {
  for (VolumeRecord& v : volumes) {
    // A volume whose nextId does not pass kLostFolderId cannot hold the lost folder.
    if (v.nextId <= kLostFolderId) continue;
    const FileRecord* lost = FindFileRecord(v, kLostFolderId);
    if (!IsNamed(lost, kLostFolderId)) continue;
    std::vector<uint32_t> children;
    GetChildIds(v, lost, children, false);
    // Split only when the lost folder has more than kSplitLostChildren children and the volume's
    // ids stay below kSplitLostIdBound.
    if (children.size() > kSplitLostChildren && v.nextId < kSplitLostIdBound) SplitLostFolder(v);
  }
}

void FreeResultVolumes(VolumeList& volumes) {
  for (VolumeRecord& v : volumes) FreeVolumeRecords(v);
  FreeVolumeList(volumes);
}

DiskHandle CopyDiskHandle(const DiskHandle& handle) {
  DiskHandle copy;
  copy.fd = handle.fd;
  copy.name = handle.name;
  copy.path = handle.path;
  copy.lastLba = handle.lastLba;
  copy.imageSize = handle.imageSize;
  return copy;
}

// ---- The carved-file volume ----

void RemoveNestedHits(ScanHitList& hits) {
  auto endOf = [](const ScanHit& h) {
    // Bytes are rounded up to whole 512-byte sectors: start 10 with 1000 bytes ends at sector 12;
    // the end saturates at UINT64_MAX.
    const uint64_t sectors = h.size / 512 + (h.size % 512 != 0 ? 1 : 0);
    return h.start > UINT64_MAX - sectors ? UINT64_MAX : h.start + sectors;
  };
  std::vector<bool> nested(hits.size(), false);
  bool any = false;
  for (size_t i = 0; i < hits.size(); ++i) {
    // A file marked unsure may hold another's bytes: a file of its type that begins inside it may
    // be a whole one written there, not a part of it.
    if (hits[i].subCode != kHitSizeKnown || hits[i].unsure) continue;
    const uint64_t end = endOf(hits[i]);
    // The inner walk ends at the first start past `end`, so the hits must be in start order.
    // Example: a hit at 100 of 4096 bytes ends at 108, and a hit of its type at 104 of 1024 bytes
    // ends at 106, so it is dropped.
    for (size_t j = i + 1; j < hits.size() && hits[j].start <= end; ++j) {
      // Only known-size hits of the same type that end inside count; a hit that runs past the end
      // stays.
      if (hits[j].subCode == kHitSizeKnown && hits[j].type == hits[i].type && endOf(hits[j]) <= end) {
        hits[j].subCode = kHitFailed;
        nested[j] = true;
        any = true;
      }
    }
  }
  if (!any) return;
  // Compacts in place, keeping the order of the hits that stay.
  size_t kept = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!nested[i]) hits[kept++] = hits[i];
  }
  hits.resize(kept);
}

bool CompareFoundLocations(const FoundLocation& a, const FoundLocation& b) { return a.location < b.location; }

bool CollectFoundLocations(const VolumeList& volumes, FoundLocation*& entries, uint64_t& count) {
  entries = nullptr;
  count = 0;
  if (volumes.empty()) return false;
  uint64_t capacity = 0;
  for (const VolumeRecord& v : volumes) capacity += v.nextId;
  // The capacity is the sum of every volume's nextId; outside [kMinFoundLocations,
  // kMaxFoundLocations] there is no list and no hit is flagged.
  if (capacity < kMinFoundLocations || capacity > kMaxFoundLocations) return false;
  entries = static_cast<FoundLocation*>(
      AllocMem(static_cast<uint32_t>(capacity * sizeof(FoundLocation)), kTagFoundLocations));
  for (const VolumeRecord& v : volumes) {
    // `count < capacity` keeps the writes inside the buffer sized above.
    for (uint32_t id = 1; id < v.nextId && id < kRecordIdLimit && count < capacity; ++id) {
      const FileRecord* r = FindFileRecord(v, id);
      if (!IsNamed(r, id) || r->location == 0) continue;
      new (&entries[count++]) FoundLocation{r->location, r->typeId};
    }
  }
  // Sorting by location lets FlagDuplicatesOfFound merge this list with the hits in one pass.
  std::sort(entries, entries + count, CompareFoundLocations);
  return true;
}

void FlagDuplicatesOfFound(const VolumeList& out, ScanHitList& hits) {
  FoundLocation* entries = nullptr;
  uint64_t count = 0;
  if (!CollectFoundLocations(out, entries, count)) return;
  // One merge of the two sorted lists. Several records may share a location (a folder and its
  // first file, or a file listed by two volumes): a hit is compared with every one of them.
  uint64_t e = 0;
  for (ScanHit& hit : hits) {
    while (e < count && entries[e].location < hit.start) ++e;
    if (e == count) break;
    for (uint64_t k = e; k < count && entries[k].location == hit.start; ++k) {
      if (entries[k].type == hit.type) {
        // A hit on a found record of its own type is marked failed but stays in the list.
        hit.subCode = kHitFailed;
        break;
      }
    }
  }
  FreeMem(entries);
}

void TidyCarvedFolders(VolumeRecord& volume) {
  std::vector<FileTypeRecord> types;
  // A type folder's record id is its type id; ids at or past nextId have no folder.
  GetFileTypes(types, 0);
  for (const FileTypeRecord& type : types) {
    const uint32_t id = type.typeId;
    if (id == 0 || id >= volume.nextId) continue;
    FileRecord* folder = FindFileRecord(volume, id);
    if (!IsNamed(folder, id)) continue;
    if (folder->childCount == 0) {
      // The empty type folder goes, and with it its place in its category's list.
      if (FileRecord* category = FindFileRecord(volume, folder->parent); category && folder->parent != id) {
        RemoveChildId(*category, id);
      }
      FreeFileRecord(folder);
      continue;
    }
    const std::u16string_view name = RecordName(*folder);
    // An overlong name is traced and left as it is.
    if (name.size() > kLongFolderName) {
      Trace(FormatText(u"File name len: %u", {FormatArg(static_cast<uint32_t>(name.size()))}));
      continue;
    }
    // The folder gets a heap copy of its name of its own, and the old buffer is freed.
    char16_t* own = CopyNameToHeap(name, kTagTidiedFolderName);
    FreeMem(folder->name);
    folder->name = own;
  }
  std::vector<FileCategoryRecord> categories;
  GetFileCategories(categories, 0);
  for (const FileCategoryRecord& category : categories) {
    FileRecord* folder = FindFileRecord(volume, category.id);
    if (!IsNamed(folder, category.id)) continue;
    bool holdsExisting = false;
    // Stops at the first child that is an existing file or folder.
    for (uint32_t c = 0; c < folder->childCount && !holdsExisting; ++c) {
      const FileRecord* child = FindFileRecord(volume, folder->children[c]);
      if (!child) continue;
      const uint32_t kind = GetRecordKind(*child);
      holdsExisting = kind == kKindExistingFile || kind == kKindExistingFolder;
    }
    // A category holding no existing file or folder is shown as a deleted folder.
    if (!holdsExisting) SetRecordKind(*folder, kKindDeletedFolder);
  }
}

uint32_t BuildCarvedVolume(const std::u16string& devicePath, VolumeList& out, ScanHitList& hits) {
  VolumeRecord carved;
  carved.name = GetLangText(u"FindFile");
  carved.label = carved.name;  // the caption, as the store's own carved-file volume shows it
  carved.devicePath = devicePath;
  carved.fsKind = kFsKindCarved;
  AddRootAndLostFolders(carved);
  // Carved records get ids from kCarvedVolumeFirstId on, even when the root and lost folders used
  // fewer.
  carved.nextId = std::max(carved.nextId, kCarvedVolumeFirstId);
  // Nested hits go before the duplicate check, so only the outer hit is compared with the found
  // records.
  RemoveNestedHits(hits);
  if (IsOptionOn(GetScanSettings().RemoveDuplicates)) FlagDuplicatesOfFound(out, hits);
  // Two MOV hits of one start give one record; a MOV shown while the scan ran is not one of them.
  LastCarvedMovStart.store(~uint64_t{0});
  AddCarvedRecordsFromHits(hits, carved);
  TidyCarvedFolders(carved);
  out.push_back(std::move(carved));
  // Always 1; the carved volume is added even when no hit is left.
  return 1;
}
