#include "FoundFiles/FileExtents.h"

#include <atomic>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"

namespace {

Seam<VolumeKindTest> FatTest{"FatChainTest", SeamSide::kEngine};
Seam<FileExtentProducer> FatProducer{"FatExtentProducer", SeamSide::kEngine};
Seam<FileExtentProducer> ExfatProducer{"ExfatExtentProducer", SeamSide::kEngine};
Seam<FileExtentProducer> NtfsProducer{"NtfsExtentProducer", SeamSide::kEngine};

// A resident file's data lies in its FILE record (1024 bytes).
constexpr uint64_t kResidentRecordSectors = 2;

bool HasVideoPieces(const FileRecord& record) {
  return (record.flags & kFlagFragmentedVideo) != 0 && record.extra && record.extraBytes != 0;
}

}  // namespace

bool GetContiguousExtent(FileExtentList& out, const FileRecord& record) {
  FileExtent e;
  e.startSector = record.location;
  // Sizes near 2^64 would wrap when rounded up.
  e.sectorCount = record.size / 512 + (record.size % 512 != 0 ? 1 : 0);
  out.push_back(e);
  return true;
}

bool GetVideoFragmentExtents(const FileRecord& record, FileExtentList& out) {
  if (!record.extra) return false;
  // The piece count is what extraBytes says, but never more than the block holds.
  const uint32_t held = CheckedBlockSize(record.extra) / sizeof(VideoPiece);
  const uint32_t pieces = record.extraBytes < held ? record.extraBytes : held;
  std::string trace;
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint8_t* p = record.extra + static_cast<size_t>(i) * sizeof(VideoPiece);
    uint64_t start = 0;
    uint64_t count = 0;
    for (int b = 0; b < 8; ++b) {
      start |= uint64_t{p[b]} << (8 * b);
      count |= uint64_t{p[8 + b]} << (8 * b);
    }
    FileExtent e;
    e.startSector = start;
    e.sectorCount = count;
    out.push_back(e);
    trace.append("[").append(std::to_string(start)).append(",").append(std::to_string(count)).append("] ");
  }
  if (!trace.empty()) Trace(U16(trace));
  return pieces != 0;
}

bool GetFileExtents(FileExtentList& out, const VolumeRecord& volume, uint32_t id) {
  out.clear();
  const FileRecord* record = FindFileRecord(volume, id);
  if (!record) return false;
  if (record->flags & kFlagResident) {
    FileExtent e;
    e.startSector = record->location;
    e.sectorCount = kResidentRecordSectors;
    out.push_back(e);
    return true;
  }
  // A rebuilt video is read from its pieces in every edition: its location is 0, so read as one
  // run it would copy the device's first sectors. (On exFAT the flag means "clusters follow the
  // FAT chain" and there are no pieces.)
  if (volume.fsKind != kFsKindExfat && HasVideoPieces(*record)) return GetVideoFragmentExtents(*record, out);

  bool produced = false;
  const VolumeKindTest hasFat = FatTest.Get();
  if (volume.fsKind == kFsKindNtfs) {
    const FileExtentProducer ntfs = NtfsProducer.Get();
    produced = ntfs && ntfs(out, volume, *record);
  } else if (hasFat && hasFat(volume)) {
    const FileExtentProducer fat = FatProducer.Get();
    produced = fat && fat(out, volume, *record);
  } else if (volume.fsKind == kFsKindExfat || (volume.fsKind == kFsKindRebuiltExfat && volume.fatCopy)) {
    // A rebuilt volume whose FAT was found follows its chains as a known volume does.
    const FileExtentProducer exfat = ExfatProducer.Get();
    produced = exfat && exfat(out, volume, *record);
  } else if (volume.fsKind == kFsKindRebuiltExfat) {
    // exFAT records keep their location relative to the volume's start (a rebuilt volume starts at
    // its cluster heap, anywhere on the disk). A set without a cluster has location 0: it has no
    // place, and reading from 0 would give it the disk's first sectors.
    produced = record->location != 0 && record->location <= UINT64_MAX - volume.startSector &&
               GetContiguousExtent(out, *record);
    if (produced) out.back().startSector += volume.startSector;
  } else if (volume.fsKind == kFsKindCarved || volume.fsKind == kFsKindRebuiltFat) {
    produced = GetContiguousExtent(out, *record);
  } else if (HasVideoPieces(*record)) {
    produced = GetVideoFragmentExtents(*record, out);
  }
  if (!produced) out.clear();
  return produced;
}

bool GetNodeExtents(FileExtentList& out, const FoundFileStore& store, uint32_t a, uint32_t n) {
  out.clear();
  const VolumeRecord* volume = nullptr;
  if (IsViewAddress(a)) {
    const ViewNode* node = GetVisibleViewNode(store, a, n, false);
    if (!node) return false;
    volume = StoreVolume(store, node->volumeIndex);
  } else {
    volume = StoreVolume(store, a);
  }
  const FileRecord* record = ResolveNode(store, a, n);
  if (!volume || !record) return false;
  return GetFileExtents(out, *volume, record->id);
}

void SetFatExtentProducer(VolumeKindTest hasFat, FileExtentProducer producer) {
  FatTest.Set(hasFat);
  FatProducer.Set(producer);
}

FileExtentProducer SetExfatExtentProducer(FileExtentProducer producer) { return ExfatProducer.Set(producer); }

FileExtentProducer SetNtfsExtentProducer(FileExtentProducer producer) { return NtfsProducer.Set(producer); }
