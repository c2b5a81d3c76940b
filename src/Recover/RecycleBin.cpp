#include "Recover/RecycleBin.h"

#include <algorithm>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "DiskAccess/HeapBytes.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"
#include "Recover/Copier.h"

namespace {

constexpr uint16_t kTagRecycleIndex = 104;

uint64_t LoadLe(std::span<const std::byte> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint64_t>(std::to_integer<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

char16_t UnitAt(std::span<const std::byte> bytes, size_t unit) {
  return static_cast<char16_t>(LoadLe(bytes, unit * 2, 2));
}

bool IsRepairedKind(uint32_t fsKind) {
  return fsKind == kFsKindNtfs || fsKind == kFsKindFat32 || fsKind == kFsKindRebuiltFat ||
         fsKind == kFsKindExfat || fsKind == kFsKindRebuiltExfat;
}

// Whether `folder` already holds what copying record `dataId` under `name` would make: a child
// of that name and of the same folder-ness at the same location (and, for a file, of the same
// size). A volume repaired twice (the folder keeps its name when "NoFixRecycle" is set, so the
// second repair finds it again) then gets no second set of copies.
bool AlreadyRestored(const VolumeRecord& volume, uint32_t folder, uint32_t dataId, std::u16string_view name) {
  const FileRecord* data = FindFileRecord(volume, dataId);
  const FileRecord* parent = FindFileRecord(volume, folder);
  if (!data || !parent) return false;
  for (uint32_t i = 0; i < parent->childCount; ++i) {
    const FileRecord* child = FindFileRecord(volume, parent->children[i]);
    if (!child || parent->children[i] == dataId || RecordName(*child) != name) continue;
    if (IsFolderRecord(*child) != IsFolderRecord(*data) || child->location != data->location) continue;
    if (IsFolderRecord(*child) || child->size == data->size) return true;
  }
  return false;
}

void CopyRecycledInto(VolumeRecord& volume, uint32_t folder, uint32_t dataId, std::u16string_view name) {
  // A former path that leads through the recycled folder itself would copy it into its own
  // subtree.
  if (IsAtOrBelow(volume, folder, dataId)) return;
  if (AlreadyRestored(volume, folder, dataId, name)) return;
  CopyRecordInto(volume, folder, dataId, name);
}

}  // namespace

// --- The index file -----------------------------------------------------------------------------

bool DecodeRecycleIndexHeader(std::span<const std::byte> bytes, RecycleIndexHeader& header) {
  if (bytes.size() < kRecycleIndexV1PathOffset) return false;
  RecycleIndexHeader h;
  h.version = LoadLe(bytes, kRecycleIndexVersionOffset, 8);
  h.originalSize = LoadLe(bytes, kRecycleIndexSizeOffset, 8);
  h.deletedTime = LoadLe(bytes, kRecycleIndexTimeOffset, 8);
  if (h.version == 1) {
    h.pathOffset = kRecycleIndexV1PathOffset;
    h.pathUnits = std::min(kRecycleIndexV1PathUnits, (bytes.size() - h.pathOffset) / 2);
  } else if (h.version == 2) {
    if (bytes.size() < kRecycleIndexV2PathOffset) return false;
    const uint64_t declared = LoadLe(bytes, kRecycleIndexV2LengthOffset, 4);
    // The declared length must fit in what follows the fields: compared against the room left,
    // never multiplied, so no length can wrap.
    if (declared > (bytes.size() - kRecycleIndexV2PathOffset) / 2) return false;
    h.pathOffset = kRecycleIndexV2PathOffset;
    h.pathUnits = static_cast<size_t>(declared);
  } else {
    return false;
  }
  header = h;
  return true;
}

bool ParseRecycleIndex(std::span<const std::byte> bytes, std::u16string& name, std::u16string& path) {
  const size_t n = bytes.size() / 2;
  if (n < 2) return false;
  // The path field when the layout is known; otherwise the path is looked for anywhere.
  size_t lo = 0;
  size_t hi = n;
  RecycleIndexHeader header;
  if (DecodeRecycleIndexHeader(bytes, header)) {
    lo = header.pathOffset / 2;
    hi = lo + header.pathUnits;
  }
  if (hi - lo < 2) return false;

  // The last ":\" gives the path, from its backslash up to the first NUL.
  size_t colon = hi;
  for (size_t j = hi - 1; j-- > lo;) {
    if (UnitAt(bytes, j) == u':' && UnitAt(bytes, j + 1) == u'\\') {
      colon = j;
      break;
    }
  }
  if (colon == hi) return false;
  std::u16string found;
  for (size_t j = colon + 1; j < hi; ++j) {
    const char16_t c = UnitAt(bytes, j);
    if (c == 0) break;
    found.push_back(c);
  }
  // The name is the path's last component (the path starts with a backslash, so there is one).
  const size_t slash = found.rfind(u'\\');
  const size_t nameUnits = found.size() - slash - 1;
  if (nameUnits == 0 || nameUnits > kMaxRecycleNameUnits) return false;
  name = found.substr(slash + 1);
  path = std::move(found);
  return true;
}

// --- The repair ---------------------------------------------------------------------------------

bool ReadRecycleIndex(uint32_t indexId, const DiskHandle& device, const VolumeRecord& volume,
                      std::u16string& name, std::u16string& path) {
  const FileRecord* record = FindFileRecord(volume, indexId);
  // Fewer than two units cannot hold a path; the bound also keeps the unit count from wrapping.
  if (!record || record->size < 4 || record->size > kMaxRecycleIndexBytes) return false;
  FileExtentList extents;
  if (!GetFileExtents(extents, volume, indexId)) return false;
  const auto size = static_cast<uint32_t>(record->size);
  HeapBytes buffer = AllocHeapBytes(size, kTagRecycleIndex);
  if (ReadFoundFileBytes(buffer.get(), *record, device, extents, 0, size) < size) return false;
  return ParseRecycleIndex(std::as_bytes(std::span<const uint8_t>(buffer.get(), size)), name, path);
}

std::vector<RecyclePair> MatchRecycleIndexFiles(const VolumeRecord& volume,
                                                const std::vector<uint32_t>& children) {
  std::vector<RecyclePair> pairs;
  DiskHandle opened;
  if (!OpenVolumeDevice(volume, opened)) return pairs;
  OwnedDiskHandle device(std::move(opened));

  std::vector<uint32_t> data;
  std::vector<uint32_t> others;
  for (uint32_t id : children) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    const std::u16string_view name = RecordName(*r);
    (name.size() > 2 && name[0] == u'$' && name[1] == u'R' ? data : others).push_back(id);
  }
  for (uint32_t d : data) {
    const std::u16string_view dataTail = RecordName(*FindFileRecord(volume, d)).substr(2);
    for (uint32_t o : others) {
      const std::u16string_view otherName = RecordName(*FindFileRecord(volume, o));
      if (otherName.size() < 2 || otherName.substr(2) != dataTail) continue;
      std::u16string name;
      std::u16string path;
      if (ReadRecycleIndex(o, device.Get(), volume, name, path)) pairs.push_back({d, std::move(path)});
    }
  }
  return pairs;
}

bool EnsureFolderChain(VolumeRecord& volume, uint32_t& folder, const std::vector<std::u16string>& components) {
  if (components.empty()) return false;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    if (uint32_t existing = FindChildFolderByName(volume, folder, components[i])) {
      folder = existing;
      continue;
    }
    FileRecord made;
    InitFileRecord(made, folder, components[i], kKindDeletedFolder);
    const uint32_t id = AddRecord(volume, made, true);
    if (!id) {
      FreeFileRecord(&made);
      return false;
    }
    folder = id;
  }
  return true;
}

void PlaceRecycledFiles(const std::vector<RecyclePair>& pairs, VolumeRecord& volume, uint32_t target) {
  for (const RecyclePair& pair : pairs) {
    std::vector<std::u16string> components;
    if (!SplitPathComponents(pair.path, components) || components.empty()) continue;
    // Index files are data from disk: ".." or a '/' in a component must not steer the copy.
    for (std::u16string& c : components) c = SanitizeDiskName(c);
    const std::u16string& name = components.back();
    for (uint32_t start : {target, kRootFolderId}) {
      uint32_t folder = start;
      if (EnsureFolderChain(volume, folder, components)) CopyRecycledInto(volume, folder, pair.dataId, name);
    }
  }
}

void RestoreRecycleFolder(VolumeRecord& volume, uint32_t target, uint32_t source) {
  std::vector<uint32_t> children;
  if (!GetChildIds(volume, FindFileRecord(volume, source), children, false)) return;
  PlaceRecycledFiles(MatchRecycleIndexFiles(volume, children), volume, target);
}

void FixRecycleBin(VolumeRecord& volume) {
  if (!IsRepairedKind(volume.fsKind) || volume.nextId <= kRootFolderId) return;
  std::vector<uint32_t> rootFolders;
  if (!GetChildIds(volume, FindFileRecord(volume, kRootFolderId), rootFolders, true)) return;
  const bool keepFolder = GetBaseCfg(u"NoFixRecycle") == u"1";
  for (uint32_t id : rootFolders) {
    FileRecord* bin = FindFileRecord(volume, id);
    if (!bin || !IsRecycleBinName(*bin)) continue;
    if (!keepFolder) {
      SetRecordName(*bin, GetLangText(u"RecycleBin"));
      SetRecordKind(*bin, kKindDeletedFolder);
    }
    std::vector<uint32_t> userFolders;
    if (!GetChildIds(volume, bin, userFolders, true)) return;
    RestoreRecycleFolder(volume, id, id);
    for (uint32_t user : userFolders) RestoreRecycleFolder(volume, id, user);
  }
}
