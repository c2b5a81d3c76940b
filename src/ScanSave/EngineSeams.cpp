#include "ScanSave/EngineSeams.h"

#include <algorithm>

#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Formats/FileCheckers.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/DeepScanHits.h"
#include "ParseFileSystem/FileSystemOpeners.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "Rebuild/ExfatSummary.h"
#include "Rebuild/FatRebuild.h"
#include "Rebuild/NtfsRebuild.h"
#include "Recover/Copier.h"
#include "Recover/DiskImage.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/PreviewMakers.h"
#include "Recover/PreviewQueue.h"
#include "Recover/RecoverJobs.h"
#include "Recover/RecycleBin.h"
#include "Recover/TargetLayers.h"
#include "Recover/UnfinishedCopies.h"
#include "ScanSave/ScanSaveFile.h"

namespace {

bool CarvedDocumentText(uint32_t type, const uint8_t* bytes, size_t length, std::u16string& text) {
  // Previews never hand over more than 32 MiB.
  const auto clamped = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  return ExtractPreviewText(bytes, clamped, type, text);
}

bool HasFatChain(const VolumeRecord& volume) { return PartitionKindHasFat(volume) != 0; }

bool FatExtents(FileExtentList& out, const VolumeRecord& volume, const FileRecord& record) {
  return GetFatFileExtents(volume, out, record);
}

bool DeepScanHasEnded() { return DeepScanEnded.load() == 1; }

// A recovery's end is not held: it names its last batch at once.
void NoEndHold() {}

// The parsers read the hit table of the carving code through these.
const DeepScanHitAccess kHitTableAccess{DeepScanHasEnded, VisitHitsStartingIn, FindHitByStart, RemoveMftHitsInRange};

void RegisterStructureCheckers() {
  RegisterFatTableChecker();
  RegisterExfatDirChecker();
}

// The deep scan runs the rebuilds through these.
const ScanRebuilders kRebuilders{.registerCheckers = RegisterStructureCheckers,
                                 .processMftHitChunk = ProcessMftHitChunk,
                                 .addNtfsPartitionsFromMftHits = AddNtfsPartitionsFromMftHits,
                                 .recoverFromLooseFileHits = RecoverFromLooseFileHits,
                                 .clearMftChunkList = ClearMftChunkList,
                                 .findNtfsVolumes = FindFileByFragFileSys,
                                 .findFatVolumes = FindFatFileByFragFileSys,
                                 .findExfatVolumes = RecoverExfatFromHits};

// The deep scan's disk image, copy-target check and preview clean-up.
const ScanRecovery kRecovery{.diskCloneHandThread = DiskCloneHandThread,
                             .isTargetOnScannedDevice = IsTargetOnScannedDevice,
                             .clearThumbnailCache = ClearThumbnailCache,
                             .cancelPreviewRequests = CancelPreviewRequests};

// The deep scan offers, loads and starts saved scans through these.
const ScanSaves kSaves{.askUseScanSave = AskUseScanSave,
                       .loadScanSaveFile = LoadScanSaveFile,
                       .startSaveDiskScanData = StartSaveDiskScanData,
                       .saveDiskScanDataJob = SaveDiskScanDataThread};

}  // namespace

void InstallEngineSeams() {
  // The document readers serve previews and thumbnails from the start, not only once a deep
  // scan has begun; the checker table takes the rebuilds' checkers from their entries.
  SetScanRebuilders(&kRebuilders);
  SetScanRecovery(&kRecovery);
  SetScanSaves(&kSaves);
  RegisterFileCheckers();
  SetPreviewTextExtractor(CarvedDocumentText);
  InstallCarvedRecordAdder();
  SetFatExtentProducer(HasFatChain, FatExtents);
  SetExfatExtentProducer(GetExfatFileExtents);
  SetNtfsExtentProducer(GetNtfsFileExtents);
  SetRecycleBinRepair(FixRecycleBin);
  SetPartitionsInRangeLister(GetPartitionsInRange);
  InstallFileSystemOpeners();
  SetDeepScanHitAccess(&kHitTableAccess);
  SetScanClock(SteadyClockSeconds);
  SetPieceWait(kPieceWaitMs);
  SetMetafileDrawerPath(StandardMetafileDrawerPath());
  SetMetafileWallBound(kMetafileWallBound);
  SetRecoverEndHold(NoEndHold);
  InstallUnfinishedStepHook();
  InstallCopyStepHook();
  // A batch of copies holds each small one open until the batch is flushed (UnnamedCopyBound).
  RaiseDescriptorLimit();
}
