// The engine's start-up: every engine seam of the program's table is installed by
// InstallEngineSeams, with every entry of the scan's seams, and the document readers, the
// rebuilds' checkers and the formats' checks of the hit sizing are there before any deep scan.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Base/Seams.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarveSeams.h"
#include "DiskAccess/FileSystemOpener.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeIds.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "ScanSave/EngineSeams.h"

namespace {

TEST(EngineSeams, StartUpInstallsEveryEngineSeamOfTheTable) {
  InstallEngineSeams();
  std::set<std::string> listed;
  for (const SeamEntry* seam : ListSeams()) {
    listed.insert(seam->Name());
    if (seam->Side() == SeamSide::kEngine) {
      EXPECT_TRUE(seam->Installed()) << seam->Name();
    }
  }
  // The table is the one the seams build themselves: these must be in it.
  for (const char* name : {"PreviewTextExtractor", "CarvedRecordAdder", "FatChainTest", "FatExtentProducer",
                           "ExfatExtentProducer", "NtfsExtentProducer", "PartitionsInRangeLister", "FileSystemOpeners",
                           "DeepScanHitAccess", "RecycleBinRepair", "ScanRebuilders",
                           "ScanRecovery", "ScanSaves", "ScanClock", "RecoverEndHold",
                           "UnfinishedCopyStep"}) {
    EXPECT_TRUE(listed.count(name)) << name;
  }
  // Word, Word and Excel OOXML, zip, RAR, Excel and PowerPoint OOXML: their previews have text
  // readers from the start, not only once a deep scan has begun.
  for (uint32_t type : {36u, 37u, 38u, 61u, 62u, 87u, 89u}) EXPECT_TRUE(HasPreviewTextReader(type)) << type;
  // The rebuilds' checkers of FAT tables and exFAT directories are in the checker table.
  for (StructureCode type : {kStructureFat32Table, kStructureExfatDir}) EXPECT_TRUE(HasCarveChecker(type)) << type;
  // A PDF's end, found by searching past other files' first sectors, has its witness; the PDF says
  // which starts inside it are its own, and a program's "MZ" is asked whether a program begins there.
  EXPECT_NE(CarvedEndWitnessOf(kTypePdf), nullptr);
  EXPECT_NE(CarvedInnerStartCheckOf(kTypePdf), nullptr);
  EXPECT_NE(CarvedHeadCheckOf(kTypeExe), nullptr);
  // The scan reaches every entry of the rebuilds, the copier and the saved scans.
  const ScanRebuilders* rebuilders = SetScanRebuilders(nullptr);
  const ScanRecovery* recovery = SetScanRecovery(nullptr);
  const ScanSaves* saves = SetScanSaves(nullptr);
  SetScanRebuilders(rebuilders);
  SetScanRecovery(recovery);
  SetScanSaves(saves);
  ASSERT_TRUE(rebuilders && recovery && saves);
  EXPECT_TRUE(rebuilders->registerCheckers && rebuilders->processMftHitChunk &&
              rebuilders->addNtfsPartitionsFromMftHits && rebuilders->recoverFromLooseFileHits &&
              rebuilders->clearMftChunkList && rebuilders->findNtfsVolumes && rebuilders->findFatVolumes &&
              rebuilders->findExfatVolumes);
  EXPECT_TRUE(recovery->diskCloneHandThread && recovery->isTargetOnScannedDevice && recovery->clearThumbnailCache &&
              recovery->cancelPreviewRequests);
  EXPECT_TRUE(saves->askUseScanSave && saves->loadScanSaveFile && saves->startSaveDiskScanData);
  // The reads wait the standard time for a piece; metafiles are drawn by the drawer beside the
  // program, within the standard time.
  const uint32_t wait = SetPieceWait(kPieceWaitMs);
  EXPECT_EQ(wait, kPieceWaitMs);
  EXPECT_EQ(MetafileDrawerPath(), StandardMetafileDrawerPath());
  EXPECT_FALSE(MetafileDrawerPath().empty());
  const auto bound = SetMetafileWallBound(kMetafileWallBound);
  EXPECT_EQ(bound, kMetafileWallBound);
  // The partition tables and the device list recognise every file system the parsers read.
  for (uint32_t kind : {kFsKindNtfs, kFsKindFat16, kFsKindFat32, kFsKindExfat}) {
    const FileSystemOpener* row = OpenerOfKind(kind);
    ASSERT_NE(row, nullptr) << kind;
    EXPECT_TRUE(row->namedBootKind && row->foundBootHitType && row->sectorBytesOfBoot && row->fileSystemSectors &&
                row->isVolumeAt && row->makeFoundVolume && row->makePartition && row->readLabel && row->serialOfBoot)
        << kind;
  }
}

}  // namespace
