// The quick-parse dispatch and the recycle-bin scan location: the edition switch, which volumes
// are parsed, how they reach the found-file store and its windows, and how the worker ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Threads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Platform/HeadlessUiBridge.h"

namespace {

void SetParseFileSys(bool on) {
  ResetConfigStore();
  SetBaseCfgValue(u"Version", u"Standard");
  if (on) MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
  SetConfigLoaded(true);
}

// What the fake parser and the store's window saw, in order.
std::mutex EventsLock;
std::vector<std::string> Events;

void Note(const std::string& event) {
  std::lock_guard<std::mutex> lock(EventsLock);
  Events.push_back(event);
}

std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(EventsLock);
  return std::move(Events);
}

// Paths ending in 'x' hold nothing the parser can read; paths ending in 'e' hold an empty file
// system; the others one file.
uint32_t FakeParser(VolumeRecord& record, std::atomic<uint32_t>*) {
  Note("parse " + std::to_string(record.startSector) + " mode " + std::to_string(record.recoveryMode) +
       " small " + std::to_string(SmallReadMode.load()));
  const char16_t last = record.volumePath.empty() ? 0 : record.volumePath.back();
  if (last == u'x') return 0;
  AddRootAndLostFolders(record);
  if (last != u'e') {
    FileRecord file;
    InitFileRecord(file, kRootFolderId, u"deleted.txt", kKindDeletedFile);
    file.size = 1000;
    EXPECT_NE(AddRecord(record, file, true), 0u);
  }
  return 1;
}

VolumeRecord Disk(uint32_t number, uint32_t removable, uint32_t trim) {
  VolumeRecord d;
  d.deviceKind = kDeviceKindDisk;
  d.diskNumber = number;
  d.removable = removable;
  d.trimEnabled = trim;
  return d;
}

VolumeRecord Mounted(uint64_t start, uint32_t diskNumber, const char16_t* path, uint32_t removable = 0) {
  VolumeRecord v;
  v.deviceKind = kDeviceKindMounted;
  v.startSector = start;
  v.sectorCount = 204800;
  v.diskNumber = diskNumber;
  v.volumePath = path;
  v.removable = removable;
  v.fsKind = kFsKindNtfs;
  return v;
}

class VolumeDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeEvents();
    SetParseFileSys(true);
    SetQuickParserForTest(FakeParser);
    InstallUiBridge(&bridge_);
    window_ = bridge_.RegisterTarget([](uint32_t msg, uint64_t wParam, int64_t lParam) -> int64_t {
      if (msg == WM_STORE_RELOAD) Note("reload " + std::to_string(wParam) + "," + std::to_string(lParam));
      if (msg == WM_STORE_VOLUME_ADDED) Note("added " + std::to_string(wParam));
      return 0;
    });
    AddStoreListener(store_, window_);
    SetRecycleScanStore(&store_);
  }
  void TearDown() override {
    SetRecycleScanStore(nullptr);
    SetQuickParserForTest(nullptr);
    bridge_.UnregisterTarget(window_);
    bridge_.Stop();
    InstallUiBridge(nullptr);
    ClearFileStore(store_);
    ResetConfigStore();
  }
  uint32_t StoreVolumeCount() {
    StoreReadLock lock(store_.StoreLock);
    return store_.volumeCount;
  }

  HeadlessUiBridge bridge_;
  UiTargetId window_ = 0;
  FoundFileStore store_;
};

}  // namespace

TEST_F(VolumeDispatch, QuickParseNeedsTheEditionSwitch) {
  VolumeRecord v = Mounted(2048, 0, u"/dev/sda1");
  SetParseFileSys(false);
  EXPECT_EQ(QuickParseFileSys(v, nullptr), 0u);
  EXPECT_EQ(QuickParseFileSysOk(v, nullptr), 0u);
  EXPECT_TRUE(TakeEvents().empty());
  SetParseFileSys(true);
  EXPECT_EQ(QuickParseFileSysOk(v, nullptr), 1u);
  FreeVolumeRecords(v);
  // Kinds without a parser read nothing.
  SetQuickParserForTest(nullptr);
  for (uint32_t kind : {kFsKindNone, kFsKindViewTree, kFsKindCarved, kFsKindRebuiltFat}) {
    VolumeRecord other = Mounted(2048, 0, u"/dev/sda1");
    other.fsKind = kind;
    EXPECT_EQ(QuickParseFileSys(other, nullptr), 0u) << kind;
  }
}

TEST_F(VolumeDispatch, FirstPlainDiskIndex) {
  VolumeList disks;
  EXPECT_EQ(FindFirstPlainDiskIndex(disks), 0u);
  disks.push_back(Disk(0, 1, 0));
  disks.push_back(Disk(1, 0, 1));
  EXPECT_EQ(FindFirstPlainDiskIndex(disks), 0u);  // none qualifies
  disks.push_back(Disk(2, 0, 0));
  EXPECT_EQ(FindFirstPlainDiskIndex(disks), 2u);
}

TEST_F(VolumeDispatch, ParsesTheFixedMountedVolumesOfTheFirstPlainDisk) {
  // The first plain disk is the second of the list, whose number is 7: volumes are chosen by that
  // number, not by the disk's place in the list.
  VolumeList disks;
  disks.push_back(Disk(3, 1, 0));
  disks.push_back(Disk(7, 0, 0));
  VolumeList partitions;
  partitions.push_back(Mounted(100, 1, u"/dev/sdb1"));    // disk number 1 = the list index
  partitions.push_back(Mounted(200, 7, u"/dev/sdc1"));
  partitions.push_back(Mounted(300, 7, u""));             // not mounted
  partitions.push_back(Mounted(400, 7, u"/dev/sdc4", 1)); // removable
  partitions.push_back(Mounted(500, 7, u"/dev/sdx"));     // the parse finds nothing
  partitions.push_back(Mounted(600, 7, u"/dev/sdc6"));
  VolumeRecord current;
  SmallReadMode.store(1);
  std::atomic<uint32_t> state{0};
  ParseVolumesOfDiskIn(disks, partitions, current, &state);
  const std::vector<std::string> expected = {"parse 200 mode 8 small 0", "added 4", "reload 4,0",
                                             "parse 500 mode 8 small 0", "parse 600 mode 8 small 0",
                                             "added 5"};
  EXPECT_EQ(TakeEvents(), expected);
  ASSERT_EQ(StoreVolumeCount(), 6u);  // the four fixed volumes and the two parsed ones
  {
    StoreReadLock lock(store_.StoreLock);
    for (uint32_t i : {4u, 5u}) {
      EXPECT_EQ(store_.volumes[i].splitKind, kSplitDeleted) << i;  // only the deleted files
      EXPECT_EQ(store_.volumes[i].mounted, 1u) << i;
      EXPECT_EQ(store_.volumes[i].recoveryMode, 8u) << i;
    }
  }
  EXPECT_EQ(current.startSector, 600u);
  EXPECT_EQ(current.recoveryMode, 8u);
  EXPECT_EQ(partitions[1].recoveryMode, 0u);  // the shared list is left as it was
}

TEST_F(VolumeDispatch, ReloadOnlyAfterTheFirstVolumeAndOnlyAboveFourVolumes) {
  // With picking off, volumes reach the store whole. The first one has no file to show, so the
  // store refuses it and keeps its four fixed volumes: no reload then, and none after the second
  // volume, which is not the first of the run.
  SetBaseCfgValue(u"NoPickFile", u"1");
  VolumeList disks;
  disks.push_back(Disk(0, 0, 0));
  VolumeList partitions;
  partitions.push_back(Mounted(100, 0, u"/dev/sdae"));
  partitions.push_back(Mounted(200, 0, u"/dev/sda2"));
  VolumeRecord current;
  ParseVolumesOfDiskIn(disks, partitions, current, nullptr);
  const std::vector<std::string> expected = {"parse 100 mode 8 small 0", "parse 200 mode 8 small 0",
                                             "added 4"};
  EXPECT_EQ(TakeEvents(), expected);
  EXPECT_EQ(StoreVolumeCount(), 5u);
}

TEST_F(VolumeDispatch, NothingWithoutDisksOrWithoutTheSwitch) {
  VolumeList noDisks;
  VolumeList partitions;
  partitions.push_back(Mounted(100, 0, u"/dev/sda1"));
  VolumeRecord current;
  ParseVolumesOfDiskIn(noDisks, partitions, current, nullptr);
  EXPECT_TRUE(TakeEvents().empty());

  VolumeList disks;
  disks.push_back(Disk(0, 0, 0));
  SetParseFileSys(false);
  ParseVolumesOfDiskIn(disks, partitions, current, nullptr);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(StoreVolumeCount(), 0u);
}

TEST_F(VolumeDispatch, ScanDevThreadIsCountedAndFinishesBeforeItsMessage) {
  std::atomic<uint32_t> state{0};
  std::atomic<int> messages{0};
  std::atomic<uint32_t> stateSeen{0};
  std::atomic<int32_t> liveSeen{0};
  const UiTargetId mainWindow =
      bridge_.RegisterTarget([&](uint32_t msg, uint64_t wParam, int64_t lParam) -> int64_t {
        if (msg == WM_SCAN_FINISHED && wParam == 0 && lParam == 0) {
          stateSeen = state.load();
          liveSeen = LiveThreadCount.load();
          ++messages;
        }
        return 0;
      });
  SetStoreMainWindow(store_, mainWindow);
  const int32_t liveBefore = LiveThreadCount.load();
  std::thread worker([&] { ScanDevThread(&state); });
  worker.join();
  EXPECT_EQ(messages.load(), 1);
  EXPECT_EQ(stateSeen.load(), 3u);
  EXPECT_EQ(liveSeen.load(), liveBefore + 1);  // still counted while the window handles it
  EXPECT_EQ(LiveThreadCount.load(), liveBefore);
  bridge_.UnregisterTarget(mainWindow);
}
