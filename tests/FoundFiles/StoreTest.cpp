/*
 * Tests the found-file store built over the fixture's store and its recorded messages. A rebuild
 * leaves four fixed slots: slots 0 to 2 hold the views and slot 3 the carved volume, and real
 * volumes are added from slot 4. The tests cover the captions of slots and views, the refusal of
 * empty volumes and of a full store, the messages sent to listeners and to the main window, filter
 * mode, the marks shown in captions, preview status with its store generation, fragment counts,
 * the heap summary, and adds that race with readers. Several tests replace process-wide hooks
 * (partition lister, carved record adder, scanned device, file filter) and put the old ones back
 * before they end.
 */
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/PickFiles.h"
#include "FoundFiles/ScannedDevice.h"
#include "StoreTestSupport.h"

namespace {

class StoreTest : public StoreTestBase {};

// FormatVolumeCaption returns 1 when it can caption the address. Every caller here passes an
// address that exists, so a 0 fails the test at the caller.
std::u16string Caption(const FoundFileStore& store, uint32_t a) {
  std::u16string text;
  EXPECT_EQ(FormatVolumeCaption(store, a, text), 1u);
  return text;
}

// A parsed volume with a folder and `files` files in it.
void FillVolume(TestVolume& t, uint32_t files, std::u16string_view prefix = u"f") {
  uint32_t folder = t.Folder(kRootFolderId, u"dir");
  // File i is named prefix + i + ".jpg" and has size 100 + i, so three files are f0.jpg to f2.jpg
  // with sizes 100 to 102. All of them get the same two dates.
  for (uint32_t i = 0; i < files; ++i)
    AddDatedFile(t, folder, std::u16string(prefix) + U16(std::to_string(i)) + u".jpg", 100 + i,
                 Date(2015, 3, 7), Date(2016, 1, 2));
}

TEST_F(StoreTest, RebuildLeavesTheFixedVolumesAndCaptionsNumberFromTheCarvedVolume) {
  // Set to a value other than folders, so the check below shows that the rebuild resets the view
  // mode.
  store.viewMode = 1;
  RebuildFileStore(store, nullptr, true);
  ASSERT_EQ(store.volumeCount, 4u);
  EXPECT_EQ(store.viewMode, kViewModeFolders);
  EXPECT_TRUE(store.viewsBuilt);
  // Only slot 3 is announced; the folder volumes are appended without notice.
  ASSERT_EQ(ListenerCodes(), std::vector<uint32_t>{WM_STORE_VOLUME_ADDED});
  EXPECT_EQ(ListenerSeen()[0].wParam, 3u);
  EXPECT_TRUE(ListenerSeen()[0].onUiThread);

  const VolumeRecord& carved = store.volumes[kCarvedVolumeIndex];
  EXPECT_EQ(carved.fsKind, kFsKindCarved);
  EXPECT_EQ(carved.label, u"Found Files");
  EXPECT_EQ(carved.nextId, kCarvedFirstRecordId);
  // The carved slot counts as 00 in the numbering, so slot 4 is captioned 01, slot 5 is 02, and so
  // on.
  EXPECT_EQ(Caption(store, 3), u"00 Found Files   (0 files)");
  // A root is named by its slot's caption.
  EXPECT_EQ(NameOf(FindFileRecord(carved, kRootFolderId)), Caption(store, 3));
  EXPECT_NE(FindFileRecord(carved, kLostFolderId), nullptr);

  // Slot 0 holds the type folders, slots 1 and 2 the date folders.
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[0], 46)), u"jpg");
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[0], 7)), u"Photos");
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[1], 15848)), u"07 Day");
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[2], 2462)), u"03 Month");
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[2], 2015)), u"2015 Year");
  // The date folders take ids up to kDateFolderIdEnd, so the date slot's next record id starts
  // there.
  EXPECT_EQ(store.volumes[1].nextId, kDateFolderIdEnd);

  TestVolume t;
  FillVolume(t, 3);
  t.v.label = u"DATA";
  t.v.fsKind = kFsKindNtfs;
  t.v.splitKind = kSplitDeleted;
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, true), 1u);
  // The split kind puts "Deleted" after the label, and the count is the three files that
  // FillVolume added.
  EXPECT_EQ(Caption(store, 4), u"01 DATA Deleted  (3 files)");
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[4], kRootFolderId)), Caption(store, 4));
  // With kViewAddressBit set, the number names a view rather than a volume slot. The views already
  // count the three files just added.
  EXPECT_EQ(Caption(store, kViewAddressBit | 0), u"00  By type     (3 files)");
  EXPECT_EQ(Caption(store, kViewAddressBit | 2), u"02  By change     (3 files)");
  ASSERT_NE(StoreVolume(store, 4), nullptr);
  EXPECT_EQ(StoreVolume(store, 4)->label, u"DATA");
  ASSERT_NE(StoreView(store, kViewAddressBit | 1), nullptr);
  EXPECT_EQ(StoreView(store, kViewAddressBit | 1)->label, u"Virtual");
  // There is no slot 5 yet, and there are only three views, so slot 5 and view 3 give null and a 0
  // from the caption call below.
  EXPECT_EQ(StoreVolume(store, 5), nullptr);
  EXPECT_TRUE(HasVisibleRoot(store, 4));
  EXPECT_TRUE(HasVisibleRoot(store, kViewAddressBit | 2));

  std::u16string text;
  EXPECT_EQ(FormatVolumeCaption(store, 5, text), 0u);
  EXPECT_EQ(FormatVolumeCaption(store, kViewAddressBit | 3, text), 0u);
}

// A mounted volume's caption names its mount by the device list's partition of the scanned disk
// that starts where the volume does.
TEST_F(StoreTest, MountedVolumesAreNamedByTheirPartitionOnTheScannedDisk) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  FillVolume(t, 1);
  t.v.label = u"DATA";
  t.v.fsKind = kFsKindNtfs;
  t.v.mounted = 1;
  t.v.startSector = 2048;
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  // The scanned device is process-wide. It is saved here and written back at the end, so later
  // tests see the old one.
  const VolumeRecord saved = ScannedDevice();
  VolumeRecord disk;
  disk.diskNumber = 2;
  disk.sectorCount = 1 << 20;
  WriteScannedDevice(disk);
  // Static because the lister lambda captures nothing, and it still needs to report the disk it
  // was asked about.
  static uint32_t askedDisk = 0;
  const PartitionsInRangeLister real = SetPartitionsInRangeLister(
      [](VolumeList& out, uint32_t diskNumber, uint64_t lba, uint64_t count) {
        askedDisk = diskNumber;
        // A partition is listed only when its start falls in [lba, lba + count). The lower bound
        // is checked first so that the unsigned start - lba cannot wrap.
        for (uint64_t start : {uint64_t{63}, uint64_t{2048}}) {
          if (start < lba || start - lba >= count) continue;
          VolumeRecord p;
          p.startSector = start;
          p.mountPoint = start == 2048 ? u"/media/data" : u"/boot";
          out.push_back(p);
        }
        return !out.empty();
      });
  VolumeRecord named;
  named.mountPoint = u"/media/data";
  // The expected caption uses VolumeShortName on a record with the matching mount point, so the
  // test does not depend on how that name is shortened.
  EXPECT_EQ(Caption(store, 4), u"01 DATA (" + VolumeShortName(named) + u")   (1 file)");
  // The lister must be asked about the scanned disk's number.
  EXPECT_EQ(askedDisk, 2u);
  SetPartitionsInRangeLister(real);
  WriteScannedDevice(saved);
}

// The partitions of the scanned disk's table come back from the end of a scan marked as mounted,
// but an image's partitions are on no mount of the system: split into existing and deleted files,
// each part still carries its label, as the whole volume did while the scan ran; without a label
// the file system is named.
TEST_F(StoreTest, SplitPartsOfAnUnmountedPartitionKeepTheirLabel) {
  // A lister that finds nothing, so no partition of the host gives these volumes a name.
  const PartitionsInRangeLister real =
      SetPartitionsInRangeLister([](VolumeList&, uint32_t, uint64_t, uint64_t) { return false; });
  RebuildFileStore(store, nullptr, false);
  // Two rounds, with a label and without one. Each round adds an existing part and a deleted part,
  // which fill slots 4 to 7.
  for (const char16_t* label : {u"PHOTOS", u""}) {
    TestVolume live;
    live.v.label = label;
    live.v.fsKind = kFsKindFat32;
    live.v.startSector = 2048;
    const uint32_t dcim = live.Folder(kRootFolderId, u"DCIM");
    live.File(dcim, u"a.jpg", 10);
    live.File(dcim, u"b.jpg", 20);
    live.Add(dcim, u"photo3.jpg", kKindDeletedFile, 30);
    // Marked as mounted after the files are in, as a finished scan reports it. The label must
    // still win over any mount name.
    live.v.mounted = 1;
    VolumeRecord deleted;
    // Splits the three files into the two existing ones, left in live.v, and the one deleted file,
    // put in `deleted`.
    ASSERT_TRUE(SplitNormalDeleted(live.v, deleted));
    ASSERT_EQ(AddVolumeToStore(live.v, store, nullptr, false), 1u);
    ASSERT_EQ(AddVolumeToStore(deleted, store, nullptr, false), 1u);
  }
  // Without a label, the slot number is followed by the split word and then the file system name.
  const std::u16string expected[] = {u"01 PHOTOS Existing  (2 files)", u"02 PHOTOS Deleted  (1 file)",
                                     u"03  Existing FAT32  (2 files)", u"04  Deleted FAT32  (1 file)"};
  for (uint32_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(Caption(store, kFirstRealVolumeIndex + k), expected[k]);
    // The root carries the caption: the tree shows it and a recovery names its folder by it.
    EXPECT_EQ(NameOf(FindFileRecord(store.volumes[kFirstRealVolumeIndex + k], kRootFolderId)), expected[k]);
  }
  SetPartitionsInRangeLister(real);
}

TEST_F(StoreTest, CaptionsNameTheFileSystemOnlyWithoutALabel) {
  RebuildFileStore(store, nullptr, false);
  struct Case {
    uint32_t fsKind;
    uint32_t splitKind;
    std::u16string label;
    std::u16string expected;
  } cases[] = {
      {kFsKindNtfs, kSplitWhole, u"", u"01   NTFS  (1 file)"},
      {kFsKindFat16, kSplitExisting, u"", u"02  Existing FAT16  (1 file)"},
      {kFsKindFat32, kSplitDeleted, u"", u"03  Deleted FAT32  (1 file)"},
      {kFsKindExfat, kSplitWhole, u"", u"04   EXFAT  (1 file)"},
      {kFsKindRebuiltFat, kSplitWhole, u"", u"05   Fat32  (1 file)"},
      {kFsKindRebuiltExfat, kSplitWhole, u"", u"06   Exfat  (1 file)"},
      {kFsKindNone, kSplitWhole, u"", u"07    (1 file)"},
      {kFsKindFat32, kSplitWhole, u"USB", u"08 USB   (1 file)"},
  };
  // Each case adds a one-file volume, and volumeCount - 1 is the slot it just took.
  for (const Case& c : cases) {
    TestVolume t;
    t.File(kRootFolderId, u"a.txt", 1);
    t.v.fsKind = c.fsKind;
    t.v.splitKind = c.splitKind;
    t.v.label = c.label;
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
    EXPECT_EQ(Caption(store, store.volumeCount - 1), c.expected);
  }
}

TEST_F(StoreTest, AFullStoreRefusesReportsAndReleasesTheVolume) {
  ClassifyGate.store(0);  // 4096 volumes without views keep this quick
  RebuildFileStore(store, nullptr, false);
  // AppendVolume takes these fileless fillers, unlike AddVolumeToStore in the next test, so every
  // slot can be filled.
  while (store.volumeCount < kStoreVolumeSlots) {
    VolumeRecord v;  // no records: no table to allocate for each of the 4092 fillers
    v.label = u"filler";
    ASSERT_TRUE(AppendVolume(v, store, nullptr, false));
  }
  // Drops the fillers' messages, so the checks below show that the refused append posted nothing.
  ForgetMessages();
  // Measured after filling the store, so only the extra volume's allocations are counted.
  const uint64_t before = HeapTotalBytes();
  {
    TestVolume extra;
    FillVolume(extra, 50);
    EXPECT_GT(HeapTotalBytes(), before);
    EXPECT_FALSE(AppendVolume(extra.v, store, nullptr, true));
  }
  // Measured after both the refusal and the TestVolume's destructor, so no block of the refused
  // volume may remain.
  EXPECT_EQ(HeapTotalBytes(), before) << "the refused volume's records are released";
  EXPECT_EQ(store.volumeCount, kStoreVolumeSlots);
  // The refusal is counted rather than announced.
  EXPECT_EQ(store.refusedVolumeCount, 1u);
  // Drains first, so that any message the refusal posted would be visible before checking for
  // none.
  DrainUiThread();
  EXPECT_TRUE(ListenerSeen().empty());
  EXPECT_TRUE(MainSeen().empty());
}

TEST_F(StoreTest, AVolumeWithoutFilesIsNotAddedAndIsReleased) {
  RebuildFileStore(store, nullptr, false);
  const uint64_t before = HeapTotalBytes();
  {
    TestVolume empty;
    uint32_t folder = empty.Folder(kRootFolderId, u"nothing here");
    empty.Folder(folder, u"nor here");
    // Folders alone hold no files, so the volume is refused and released, and only the four fixed
    // slots remain.
    EXPECT_EQ(AddVolumeToStore(empty.v, store, nullptr, true), 0u);
  }
  EXPECT_EQ(HeapTotalBytes(), before);
  EXPECT_EQ(store.volumeCount, 4u);
}

TEST_F(StoreTest, SendsReturnAfterTheWindowHandledThemOnTheUiThread) {
  RebuildFileStore(store, nullptr, false);
  ForgetMessages();
  std::thread worker([&] {
    FileRecord r;
    // Parent 46 is the type folder that holds this type, named jpg inside Photos in the carved
    // volume, as checked after the join.
    InitFileRecord(r, 46, u"00001000.jpg", kKindExistingFile);
    r.typeId = 46;
    r.size = 5000;
    // The send returns only after the UI thread has handled it, so the worker can read what the
    // listener saw without draining.
    EXPECT_NE(AddRecordToRawVolume(store, r), 0u);
    // The send has returned: the window has already handled it.
    std::vector<SeenMessage> seen = ListenerSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, WM_STORE_CARVED_ADDED);
    EXPECT_TRUE(seen[0].onUiThread);
    EXPECT_EQ(seen[0].carvedFiles, 1u) << "the record is in volume 3 before it is announced";
  });
  worker.join();
  const VolumeRecord& carved = store.volumes[kCarvedVolumeIndex];
  EXPECT_EQ(NameOf(FindFileRecord(carved, 46)), u"jpg");
  EXPECT_EQ(NameOf(FindFileRecord(carved, 7)), u"Photos");
}

TEST_F(StoreTest, FirstResultsGoToTheMainWindowOnceResultsArrive) {
  // Start without the carving code's record maker (start-up installs it); it is put back below.
  const CarvedRecordAdder real = SetCarvedRecordAdder(nullptr);
  RebuildFileStore(store, nullptr, true);
  ForgetMessages();
  auto firstResults = [&] {
    uint32_t n = 0;
    for (const SeenMessage& m : MainSeen()) n += m.msg == WM_FIRST_RESULTS;
    return n;
  };

  // No carved record maker yet: nothing arrives, the change is announced, no first results.
  AddCarvedFileAndNotify(46, nullptr, store, 100, 4096, 0);
  EXPECT_EQ(ListenerCodes(), std::vector<uint32_t>{WM_STORE_CARVED_ADDED});
  EXPECT_EQ(firstResults(), 0u);
  // Nothing grew: the hit-based add stays silent.
  EXPECT_EQ(EditCarvedVolume(store, [](VolumeRecord&) {}, CarvedNotice::kWhenGrown), 0u);
  EXPECT_EQ(ListenerSeen().size(), 1u);

  // A test adder that names the file by its first value and makes sure the type folder exists. It
  // frees the record if the volume refuses it.
  SetCarvedRecordAdder([](uint32_t type, VolumeRecord& volume, uint64_t first, uint64_t size, void*, uint16_t) {
    FileRecord r;
    InitFileRecord(r, type, U16(std::to_string(first)) + u".jpg", kKindExistingFile);
    r.typeId = static_cast<uint8_t>(type);
    r.location = first;
    r.size = size;
    EnsureTypeFolder(volume, type);
    if (!AddRecord(volume, r, true)) FreeFileRecord(&r);
  });
  AddCarvedFileAndNotify(46, nullptr, store, 200, 4096, 0);
  AddCarvedFileAndNotify(178, nullptr, store, 300, 4096, 0);  // beyond the catalogue: not added
  AddCarvedFileAndNotify(46, nullptr, store, 400, 4096, 0);
  SetCarvedRecordAdder(real);
  EXPECT_EQ(store.volumes[kCarvedVolumeIndex].fileCount, 2u);
  // The first add found the carved volume empty and sent first results. The next add found a file
  // there and sent nothing more.
  EXPECT_EQ(firstResults(), 1u) << "only when volume 3 had no files before";

  // The first real volume counts as first results only while volume 3 is empty.
  TestVolume t;
  FillVolume(t, 2);
  AddVolumeToStore(t.v, store, nullptr, true);
  // The carved volume already holds files, so adding a real volume sends no further first results.
  EXPECT_EQ(firstResults(), 1u);

  // A fresh rebuild empties the carved volume again, so only the first real volume added
  // afterwards counts as first results.
  RebuildFileStore(store, nullptr, false);
  ForgetMessages();
  TestVolume first;
  FillVolume(first, 2);
  AddVolumeToStore(first.v, store, nullptr, true);
  TestVolume second;
  FillVolume(second, 2);
  AddVolumeToStore(second.v, store, nullptr, true);
  EXPECT_EQ(firstResults(), 1u) << "the first real volume (index 4) while volume 3 is empty";
  std::vector<SeenMessage> seen = ListenerSeen();
  ASSERT_EQ(seen.size(), 2u);
  // Each added volume is announced with its slot index as wParam.
  EXPECT_EQ(seen[0].wParam, 4u);
  EXPECT_EQ(seen[1].wParam, 5u);
}

TEST_F(StoreTest, RebuildWithVolumesReplacesTheCarvedVolumeAndReloads) {
  const uint64_t baseline = HeapTotalBytes();
  {
    VolumeList list;
    {
      // A carved volume built by hand with one jpg record. The rebuild must put it in slot 3 in
      // place of the store's own.
      VolumeRecord carved;
      carved.fsKind = kFsKindCarved;
      carved.label = u"Carved";
      AddRootAndLostFolders(carved);
      carved.nextId = kCarvedFirstRecordId;
      FileRecord r;
      InitFileRecord(r, 46, u"a.jpg", kKindExistingFile);
      r.typeId = 46;
      EnsureTypeFolder(carved, 46);
      ASSERT_NE(AddRecord(carved, r, true), 0u);
      list.push_back(std::move(carved));
    }
    {
      TestVolume parsed;
      FillVolume(parsed, 4);
      list.push_back(std::move(parsed.v));
    }
    {
      TestVolume empty;  // no files: not added
      list.push_back(std::move(empty.v));
    }
    // The carved volume takes slot 3, the parsed one slot 4, and the empty one is dropped, which
    // leaves five slots.
    RebuildStoreWithVolumes(store, nullptr, list);
    ASSERT_EQ(store.volumeCount, 5u);
    EXPECT_EQ(store.volumes[kCarvedVolumeIndex].label, u"Carved");
    EXPECT_EQ(store.volumes[kCarvedVolumeIndex].fileCount, 1u);
    EXPECT_EQ(store.volumes[4].fileCount, 4u);
    EXPECT_EQ(ListenerCodes(), std::vector<uint32_t>{WM_STORE_RELOAD});
    EXPECT_EQ(ListenerSeen()[0].wParam, 4u);
    FreeVolumeList(list);
  }
  ClearFileStore(store);
  EXPECT_EQ(HeapTotalBytes(), baseline) << "the replaced carved volume and the empty one are released";
}

TEST_F(StoreTest, FilterModeHidesRecordsFromEveryOperation) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  uint32_t folder = t.Folder(kRootFolderId, u"dir");
  uint32_t shown = t.File(folder, u"shown.jpg", 10);
  uint32_t hidden = t.File(folder, u"hidden.jpg", 10);
  AddVolumeToStore(t.v, store, nullptr, false);
  FileFilter filter;
  // The filter is process-wide. The current one is saved, a pattern that matches only shown.jpg is
  // applied to the store, and the old filter is restored at once. Hidden records stay hidden after
  // the restore, so the store keeps the applied result.
  GetFileFilter(filter);
  FileFilter wanted = filter;
  wanted.pattern = u"shown";
  SetFileFilter(wanted);
  ASSERT_TRUE(ApplyFilterToStore(store));
  SetFileFilter(filter);
  // Unmatched records are hidden only in filter mode.
  SetStoreViewMode(store, kViewModeFilter);
  ForgetMessages();

  std::u16string text;
  // On the hidden record every call reports 0 and posts nothing, and SetRecordStatus leaves its
  // preview status unchanged.
  EXPECT_EQ(FormatNodeCaption(store, 4, hidden, text), 0u);
  EXPECT_EQ(RenameRecordNotify(store, 4, hidden, u"x"), 0u);
  EXPECT_EQ(SelectDirectoryNotify(store, 4, hidden), 0u);
  SetRecordStatus(store, 4, hidden, kPreviewReady);
  EXPECT_EQ(GetPreviewStatus(*FindFileRecord(store.volumes[4], hidden)), 0u);
  DrainUiThread();
  EXPECT_TRUE(ListenerSeen().empty());

  EXPECT_EQ(SelectDirectoryNotify(store, 4, folder), 1u);
  EXPECT_EQ(SelectDirectoryNotify(store, 4, shown), 0u) << "a file is not a folder to show";
  // An empty name is refused.
  EXPECT_EQ(RenameRecordNotify(store, 4, shown, u""), 0u);
  EXPECT_EQ(RenameRecordNotify(store, 4, shown, u"renamed.jpg"), 1u);
  EXPECT_EQ(NameOf(FindFileRecord(store.volumes[4], shown)), u"renamed.jpg");
  uint32_t check = 9;
  // Starts at 9 so the test sees FormatNodeCaption write 0 into it.
  EXPECT_EQ(FormatNodeCaption(store, 4, folder, text, &check), 1u);
  // The search's results count what matched: the folder's one file, and the volume's row too. The
  // volume's caption keeps its whole count (it names the folder of a recovery).
  EXPECT_EQ(text, u"dir     (1 file)");
  EXPECT_EQ(check, 0u);
  ASSERT_EQ(FormatVolumeCaption(store, 4, text), 1u);
  EXPECT_TRUE(text.ends_with(u"  (2 files)")) << Utf16ToUtf8(text);
  std::u16string row;
  ASSERT_EQ(FormatVolumeRowCaption(store, 4, row), 1u);
  // The row caption is the volume caption with the matched count put in place of the whole count.
  EXPECT_EQ(row, text.substr(0, text.size() - std::u16string_view(u"  (2 files)").size()) + u"  (1 file)")
      << Utf16ToUtf8(row);
  std::vector<SeenMessage> seen = ListenerSeen();
  ASSERT_EQ(seen.size(), 2u);
  // Only the successful select and rename posted. The refused calls added nothing.
  EXPECT_EQ(seen[0].msg, WM_STORE_SHOW_FOLDER);
  EXPECT_EQ(seen[0].lParam, folder);
  EXPECT_EQ(seen[1].msg, WM_STORE_RENAMED);
  EXPECT_EQ(seen[1].wParam, 4u);
  // The folders' view counts every file again.
  SetStoreViewMode(store, kViewModeFolders);
  ASSERT_EQ(FormatNodeCaption(store, 4, folder, text), 1u);
  EXPECT_EQ(text, u"dir     (2 files)");
  ASSERT_EQ(FormatVolumeRowCaption(store, 4, row), 1u);
  EXPECT_TRUE(row.ends_with(u"  (2 files)")) << Utf16ToUtf8(row);
}

TEST_F(StoreTest, AFileWhosePlaceIsAGuessOrOverwrittenOrWhoseRecordIsTornSaysSoInItsCaption) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  const uint32_t sure = t.File(kRootFolderId, u"sure.jpg", 10);
  const uint32_t guessed = t.File(kRootFolderId, u"guessed.mp4", 10);
  FindFileRecord(t.v, guessed)->flags |= kFlagPlaceGuessed;
  const uint32_t torn = t.File(kRootFolderId, u"torn.doc", 10);
  FindFileRecord(t.v, torn)->flags |= kFlagTornRecord;
  // Both marks: the stronger one is shown.
  const uint32_t overwritten = t.File(kRootFolderId, u"old.jpg", 10);
  FindFileRecord(t.v, overwritten)->flags |= kFlagOverwritten | kFlagPlaceGuessed;
  AddVolumeToStore(t.v, store, nullptr, false);
  std::u16string text;
  ASSERT_EQ(FormatNodeCaption(store, 4, sure, text), 1u);
  EXPECT_EQ(text, u"sure.jpg");
  ASSERT_EQ(FormatNodeCaption(store, 4, guessed, text), 1u);
  // The mark's text comes from the language table by its key, in parentheses after the name and
  // five spaces.
  EXPECT_EQ(text, u"guessed.mp4     (" + GetLangText(u"PlaceGuessed") + u")");
  ASSERT_EQ(FormatNodeCaption(store, 4, torn, text), 1u);
  EXPECT_EQ(text, u"torn.doc     (" + GetLangText(u"RecordTorn") + u")");
  ASSERT_EQ(FormatNodeCaption(store, 4, overwritten, text), 1u);
  EXPECT_EQ(text, u"old.jpg     (" + GetLangText(u"Overwritten") + u")");
  // The place-guessed and overwritten marks make the bytes unsure. A torn record alone does not.
  EXPECT_TRUE(HasUnsureBytes(*FindFileRecord(t.v, guessed)));
  EXPECT_TRUE(HasUnsureBytes(*FindFileRecord(t.v, overwritten)));
  EXPECT_FALSE(HasUnsureBytes(*FindFileRecord(t.v, sure)));
  EXPECT_FALSE(HasUnsureBytes(*FindFileRecord(t.v, torn)));
}

TEST_F(StoreTest, PreviewReadyCarriesTheStoreGenerationAndGoesStaleOnRebuild) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  uint32_t id = t.File(kRootFolderId, u"a.jpg", 10);
  AddVolumeToStore(t.v, store, nullptr, false);
  ForgetMessages();

  SetRecordStatus(store, 4, id, kPreviewQueued);
  // An unknown status is ignored, so the record stays queued.
  SetRecordStatus(store, 4, id, 7);  // no such status
  EXPECT_EQ(GetPreviewStatus(*FindFileRecord(store.volumes[4], id)), kPreviewQueued);
  SetRecordStatus(store, 4, id, kPreviewReady);
  DrainUiThread();
  std::vector<SeenMessage> seen = ListenerSeen();
  // Only the ready status posts: queuing the preview sent nothing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg, WM_STORE_PREVIEW_READY);
  EXPECT_EQ(seen[0].wParam, 4u);
  // lParam carries both the record id and the store's generation. PreviewReadyRecordId gives back
  // the id.
  EXPECT_EQ(PreviewReadyRecordId(seen[0].lParam), id);
  EXPECT_TRUE(IsCurrentPreviewReady(store, seen[0].lParam));
  EXPECT_EQ(GetPreviewStatus(*FindFileRecord(store.volumes[4], id)), kPreviewReady);
  EXPECT_TRUE(seen[0].onUiThread);

  // A rebuild moves the generation on, so the same lParam no longer counts as current.
  RebuildFileStore(store, nullptr, false);
  EXPECT_FALSE(IsCurrentPreviewReady(store, seen[0].lParam));
}

TEST_F(StoreTest, FragmentCounts) {
  RebuildFileStore(store, nullptr, false);
  uint32_t total = 0, count = 0;
  // A store with no candidates returns false.
  EXPECT_FALSE(CountFragmentCandidates(store, total, count));

  // Four unflagged carved movs of type 67 go into the carved volume. They count toward the total
  // only.
  for (uint64_t size : {40u, 10u, 30u, 20u}) {
    FileRecord r;
    InitFileRecord(r, 67, u"v.mov", kKindExistingFile);
    r.typeId = 67;
    r.size = size;
    ASSERT_NE(AddRecordToRawVolume(store, r), 0u);
  }

  {
    // A direct edit of the carved volume holds the store's write lock, as readers of the store
    // expect.
    StoreWriteLock lock(store.StoreLock);
    VolumeRecord& carved = store.volumes[kCarvedVolumeIndex];
    // Folder 201 gets three movs, and the first two are flagged as fragmented video.
    AddFolderRecord(kRootFolderId, 201, u"fragments", true, kKindExistingFolder, carved);
    for (int i = 0; i < 3; ++i) {
      FileRecord r;
      InitFileRecord(r, 201, u"fragment.mov", kKindExistingFile);
      r.typeId = 67;
      uint32_t id = AddRecord(carved, r, true);
      if (i < 2) FindFileRecord(carved, id)->flags |= kFlagFragmentedVideo;
    }
  }
  ASSERT_TRUE(CountFragmentCandidates(store, total, count));
  // The count covers the three files of folder 201.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(total, 7u) << "plus the four files of folder 67";
  ASSERT_TRUE(CountFragmentedVideos(store, 201, count));
  EXPECT_EQ(count, 2u);
  // A folder that does not exist returns false and sets the count to 0.
  EXPECT_FALSE(CountFragmentedVideos(store, 202, count));
  EXPECT_EQ(count, 0u);
}

TEST_F(StoreTest, HeapReportsCarryTheStoreSummaryWithoutTheStoreLock) {
  InstallStoreHeapSummary(store);
  // Before any rebuild the summary is empty.
  EXPECT_EQ(HeapUsageDetail(), u"");
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  FillVolume(t, 3);
  AddVolumeToStore(t.v, store, nullptr, false);
  // The second pair carries slot 4's next record id, so the expected text follows the volume that
  // was added.
  EXPECT_EQ(HeapUsageDetail(), u"RealPartNum: 2  [0,233] [1," +
                                   U16(std::to_string(store.volumes[4].nextId)) + u"] ");
  // Read while a writer holds the lock: the summary never waits for it.
  StoreWriteLock lock(store.StoreLock);
  EXPECT_FALSE(HeapUsageDetail().empty());
}

TEST_F(StoreTest, WorkerAddsVolumesWhileReadersWalkTheViews) {
  RebuildFileStore(store, nullptr, true);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> walks{0};
  // Each pass walks every view and the roots of slot 3 onward under a read lock, and counts itself
  // in walks.
  std::thread reader([&] {
    std::vector<uint32_t> years, files;
    while (!done.load()) {
      StoreReadLock lock(store.StoreLock);
      for (uint32_t v = 0; v < kViewCount; ++v) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        SumVisibleFilesInView(store, kViewAddressBit | v, kRootFolderId, count, bytes);
        GetViewChildren(store, kViewAddressBit | v, kRootFolderId, years, true);
        for (uint32_t y : years) GetViewChildren(store, kViewAddressBit | v, y, files, false);
      }
      // Only store reads here: a call that takes some other process-wide lock would order this
      // thread after the worker and hide a missing StoreLock from the race detector.
      std::vector<uint32_t> children;
      for (uint32_t i = 3; i < store.volumeCount; ++i) GetRecordChildren(store, i, kRootFolderId, children, false);
      walks.fetch_add(1);
    }
  });
  // Keeps setting a preview status for record 7 of slot 4, which may not exist yet, so the status
  // path races the adds.
  std::thread preview([&] {
    while (!done.load()) {
      SetRecordStatus(store, 4, 7, kPreviewReady);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread worker([&] {
    StoreStateWord state{0};
    // Twelve 40-file volumes and twelve carved jpgs are added while the other threads run.
    for (int i = 0; i < 12; ++i) {
      TestVolume t;
      FillVolume(t, 40);
      AddVolumeToStore(t.v, store, &state, true);
      FileRecord r;
      InitFileRecord(r, 46, u"carved.jpg", kKindExistingFile);
      r.typeId = 46;
      AddRecordToRawVolume(store, r);
    }
  });
  worker.join();
  while (walks.load() < 3) std::this_thread::yield();
  done.store(true);
  reader.join();
  preview.join();
  DrainUiThread();

  StoreReadLock lock(store.StoreLock);
  // Four fixed slots plus twelve volumes. View 0 counts all 480 real files, and the carved volume
  // holds the twelve jpgs.
  EXPECT_EQ(store.volumeCount, 16u);
  EXPECT_EQ(store.views[0].fileCount, 12u * 40u);
  EXPECT_EQ(store.volumes[kCarvedVolumeIndex].fileCount, 12u);
}

}  // namespace
