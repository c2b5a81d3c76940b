// The quick-parse dispatch by file-system kind and the recycle-bin scan location, which
// quick-parses the mounted volumes of the first plain disk instead of running a deep scan.
#include "ParseFileSystem/VolumeDispatch.h"

#include <atomic>

#include "Base/ConfigStore.h"
#include "Base/ScanState.h"
#include "Base/Threads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/PickFiles.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/UnsureFiles.h"

namespace {

constexpr uint32_t kRecoveryModeRecycleBin = 8;
constexpr uint32_t kPickDeletedFiles = 2;
// A rebuilt store holds its four fixed volumes; more means parsed volumes were added.
constexpr uint32_t kStoreReloadVolumeCount = 4;

std::atomic<QuickParser> TestParser{nullptr};

std::atomic<FoundFileStore*> RecycleStore{nullptr};  // not owned

}  // namespace

uint32_t QuickParseFileSys(VolumeRecord& record, std::atomic<uint32_t>* state) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  if (QuickParser parser = TestParser.load()) return parser(record, state);
  uint32_t parsed = 0;
  switch (record.fsKind) {
    case kFsKindNtfs:
      parsed = NtfsParseFileSys(state, record);
      break;
    case kFsKindFat16:
    case kFsKindFat32:
      parsed = FatParseFileSys(record, state);
      break;
    case kFsKindExfat:
      parsed = ExfatParseFileSys(state, record);
      break;
    default:
      return 0;
  }
  // Before anything splits or picks the volume: the whole of it says what its files hold now.
  if (parsed != 0) MarkUnsureFiles(record);
  return parsed;
}

uint32_t QuickParseFileSysOk(VolumeRecord& record, std::atomic<uint32_t>* state) {
  return QuickParseFileSys(record, state) != 0 ? 1 : 0;
}

void SetQuickParserForTest(QuickParser parser) { TestParser.store(parser); }

uint32_t FindFirstPlainDiskIndex(const VolumeList& disks) {
  for (uint32_t i = 0; i < disks.size(); ++i) {
    if (disks[i].removable == 0 && disks[i].trimEnabled == 0) return i;
  }
  return 0;
}

void SetRecycleScanStore(FoundFileStore* store) { RecycleStore.store(store); }

void ParseVolumesOfDiskIn(const VolumeList& disks, const VolumeList& partitions,
                          VolumeRecord& parsing, std::atomic<uint32_t>* state) {
  if (disks.empty()) return;
  // Volumes carry the disk's number, not its place in the disk list.
  const uint32_t diskNumber = disks[FindFirstPlainDiskIndex(disks)].diskNumber;
  FoundFileStore* const store = RecycleStore.load();
  VolumeList volumes = partitions;
  bool addedAny = false;
  for (VolumeRecord& volume : volumes) {
    if (volume.diskNumber != diskNumber || volume.removable != 0 || volume.volumePath.empty()) continue;
    volume.recoveryMode = kRecoveryModeRecycleBin;
    parsing = volume;
    SmallReadMode.store(0);
    const uint32_t parsed = QuickParseFileSys(volume, state);
    // Device-list records carry no table: whatever table the copy holds now, the parse built it
    // in place, so the copy owns it.
    MakeTableOwner(volume);
    if (parsed == 0 || store == nullptr) {
      FreeVolumeRecords(volume);
      continue;
    }
    volume.mounted = 1;
    // Only the deleted files are kept; the picker consumes the volume.
    VolumeList picked;
    PickFilesOfVolumes(kPickDeletedFiles, volume, picked);
    for (VolumeRecord& kept : picked) {
      if (!addedAny) RebuildFileStore(*store, state, false);
      AddVolumeToStore(kept, *store, state, true);
      if (!addedAny) {
        uint32_t count = 0;
        {
          StoreReadLock lock(store->StoreLock);
          count = store->volumeCount;
        }
        if (count > kStoreReloadVolumeCount) {
          NotifyStoreListeners(*store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
        }
      }
      addedAny = true;
      // Whatever the store did not take over is released here.
      FreeVolumeRecords(kept);
    }
  }
}

void ParseVolumesOfDisk(std::atomic<uint32_t>* state) {
  VolumeList disks;
  VolumeList partitions;
  GetDiskList(disks);
  GetPartitionList(partitions);
  VolumeRecord parsing;
  ParseVolumesOfDiskIn(disks, partitions, parsing, state);
}

uint32_t ScanDevThread(std::atomic<uint32_t>* state) {
  ThreadBegin(u"ScanDevThread");
  ParseVolumesOfDisk(state);
  // Finished before the window hears of it, so the window never sees a running state after the
  // message.
  if (state) state->store(kScanFinished);
  if (FoundFileStore* store = RecycleStore.load()) {
    StoreMessage finished;
    finished.msg = WM_SCAN_FINISHED;
    finished.toMainWindow = true;
    DeliverStoreMessages(*store, {finished});
  }
  ThreadEnd(u"ScanDevThread");
  return 0;
}
