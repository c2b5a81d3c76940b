// The steps of the after-scan organisation over hand-made hits and volumes: the settings filters,
// nested and duplicate hits, the carved-file volume's folders, pruning and splitting of result
// volumes, and the borrowed device handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "HitTestSupport.h"

namespace {

// Hit type ids used throughout; the tests only need them to be distinct known types, and kMov is
// the type whose hits the carved volume matches against LastCarvedMovStart.
constexpr uint8_t kJpg = 46;
constexpr uint8_t kPng = 44;
constexpr uint8_t kPdf = 40;
constexpr uint8_t kMov = 67;

// Keeps the hits' types in their list order, so a filter's result can be compared as an ordered
// vector and a reordering shows up as a failure.
std::vector<uint32_t> Types(const ScanHitList& hits) {
  std::vector<uint32_t> out;
  for (const ScanHit& h : hits) out.push_back(h.type);
  return out;
}

// A volume of `files` named files under the root (names from `prefix`), each at its own location.
VolumeRecord NamedVolume(uint32_t files, const std::u16string& prefix = u"f", uint64_t firstLocation = 1000,
                         uint8_t type = kJpg) {
  VolumeRecord v;
  AddRootAndLostFolders(v);
  for (uint32_t i = 0; i < files; ++i) {
    FileRecord r;
    // The name's last letter cycles through 'a' to 'z', so a volume of more than 26 files repeats
    // names: file 27 is named like file 1.
    InitFileRecord(r, kRootFolderId, prefix + std::u16string(1, char16_t(u'a' + i % 26)) + u".jpg", kKindExistingFile);
    // Locations step by 100 from firstLocation: twelve files from 1000 sit at 1000, 1100, ...,
    // 2100, which the duplicate tests rely on.
    r.location = firstLocation + i * 100;
    r.typeId = type;
    r.size = 512;
    AddRecord(v, r, true);
  }
  return v;
}

class AfterScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTypeNames();
    // Folders are named by the language texts: a folder without a name counts as absent.
    ClearLanguageTable();
    for (const char16_t* line : {u"PrepairRecoverFile:Preparing", u"OrganizePartKeyInfo:Partitions",
                                 u"FileLost:Lost Files", u"FindFile:Found Files", u"Document:Documents",
                                 u"Photo:Photos", u"Image:Images", u"Audio:Audio", u"Video:Videos",
                                 u"ZipFile:Archives", u"Other:Other Files"}) {
      AddLanguageLine(line);
    }
    SetLanguageLoaded(true);
    BuildFileTypeCatalogue();
    ResetScanSettingsForTest();
    // The heap total is taken after all setup allocations, so a later equality check shows the
    // test itself released everything it took.
    heapAtStart_ = HeapTotalBytes();
  }
  // Settings and the type catalogue are restored because tests change scan flags and deselect
  // types, and these live outside the fixture.
  void TearDown() override {
    ResetScanSettingsForTest();
    ClearLanguageTable();
    BuildFileTypeCatalogue();
  }
  // Reads the whole settings block, lets the caller change some fields and writes it back, so
  // untouched fields keep their values; the plain function pointer admits only captureless
  // lambdas.
  static void SetSettings(void (*edit)(ScanSettings&)) {
    ScanSettings s = GetScanSettings();
    edit(s);
    SetScanSettings(s);
  }
  uint64_t heapAtStart_ = 0;
};

TEST_F(AfterScanTest, FilterHitsBySettingsDropsWhatIsSwitchedOff) {
  const ScanHitList all = {Hit(kStructureMbr, 0),        Hit(kStructureEbr, 10),      Hit(kStructureNtfsBoot, 20),
                           Hit(kStructureFileRecord, 30), Hit(kStructureIndx, 40),     Hit(kStructureFat16Boot, 50),
                           Hit(kStructureFat32Boot, 60),  Hit(kStructureFat32Table, 70), Hit(kStructureFatDir, 80),
                           Hit(kStructureExfatBoot, 90),  Hit(kStructureExfatDir, 100), Hit(kStructureGptHeader, 110),
                           Hit(kJpg, 120),                Hit(kPng, 130),              Hit(201, 140),
                           Hit(kHitTypeNone, 150)};
  struct Case {
    const char* name;
    uint8_t fat, ntfs, exfat;
    bool jpgOff;
    // Hit types this case expects FilterHitsBySettings to remove; every other hit must survive.
    std::vector<uint32_t> dropped;
  };
  const Case cases[] = {
      {"everything on", 1, 1, 1, false, {}},
      {"FAT off", 0, 1, 1, false, {226, 227, 228, 229}},
      {"FAT fixed off by the mode (2)", 2, 1, 1, false, {226, 227, 228, 229}},
      {"NTFS off", 1, 0, 1, false, {223, 224, 225}},
      {"exFAT off", 1, 1, 0, false, {230, 231}},
      {"jpg not selected", 1, 1, 1, true, {kJpg}},
      {"all off", 0, 0, 0, true, {223, 224, 225, 226, 227, 228, 229, 230, 231, kJpg}},
  };
  // The catalogue is rebuilt per case so a jpg deselected in one case is selected again in the
  // next.
  for (const Case& c : cases) {
    BuildFileTypeCatalogue();
    if (c.jpgOff) {
      std::vector<FileCategoryRecord> categories;
      std::vector<FileTypeRecord> types;
      GetFileCategories(categories, 1);
      GetFileTypes(types, 1);
      // The type list is indexed by type id here, so this entry is the jpg type.
      types[kJpg].selected = 0;
      // The test requires a nonzero return before going on; otherwise the jpg case would test
      // nothing.
      ASSERT_NE(SetFileTypeChoices(categories, types), 0u);
    }
    ScanSettings s = GetScanSettings();
    s.ScanFat = c.fat;
    s.ScanNtfs = c.ntfs;
    s.ScanExfat = c.exfat;
    SetScanSettings(s);
    ScanHitList hits = all;
    FilterHitsBySettings(hits);
    std::vector<uint32_t> expected;
    // Expected survivors come from the full list in its order, so the filter must keep order; type
    // 201 and kHitTypeNone are in no dropped list and so must always survive.
    for (const ScanHit& h : all) {
      if (std::find(c.dropped.begin(), c.dropped.end(), h.type) == c.dropped.end()) expected.push_back(h.type);
    }
    EXPECT_EQ(Types(hits), expected) << c.name;
  }
}

TEST_F(AfterScanTest, NestedHitsOfTheSameTypeAreRemoved) {
  // A JPEG of 20 sectors at 100 holds a JPEG (its thumbnail), a PNG and a JPEG running past its end;
  // a JPEG without a known size inside it stays too.
  ScanHitList hits = {Hit(kJpg, 100, 20 * 512, kHitSizeKnown), Hit(kJpg, 104, 4 * 512, kHitSizeKnown),
                      Hit(kPng, 105, 512, kHitSizeKnown),       Hit(kJpg, 106, 512, kCarveNoChecker),
                      Hit(kJpg, 110, 10 * 512 + 1, kHitSizeKnown),  // ends one sector past the first
                      Hit(kJpg, 119, 512, kHitSizeKnown),       // ends exactly where the first ends
                      Hit(kJpg, 120, 2 * 512, kHitSizeKnown)};  // starts at the first one's end, runs past 110's
  // Traced: 100 covers sectors 100 to 119; 104 (to 107) and 119 lie inside and go; 105 is another
  // type and 106 has no known size, so both stay; 110 needs 10 sectors and one byte, ending in
  // sector 120, past the first; 120 starts after it.
  RemoveNestedHits(hits);
  EXPECT_EQ(Starts(hits), (std::vector<uint64_t>{100, 105, 106, 110, 120}));
  // A size near the top of the range does not wrap.
  ScanHitList huge = {Hit(kJpg, 10, UINT64_MAX, kHitSizeKnown), Hit(kJpg, 11, 512, kHitSizeKnown)};
  // Start plus size would pass the top of 64 bits here; the outer hit must still be seen to cover
  // sector 11.
  RemoveNestedHits(huge);
  EXPECT_EQ(Starts(huge), (std::vector<uint64_t>{10}));
  // A video marked unsure by a whole one written over its media data: both stay.
  ScanHitList over = {Hit(kMov, 200, 50 * 512, kHitSizeKnown), Hit(kMov, 210, 10 * 512, kHitSizeKnown)};
  over[0].unsure = true;
  // An unsure outer hit removes nothing, even a whole same-type hit inside it.
  RemoveNestedHits(over);
  EXPECT_EQ(Starts(over), (std::vector<uint64_t>{200, 210}));
}

TEST_F(AfterScanTest, DuplicatesOfFoundFilesAreFlaggedByStartAndType) {
  VolumeList out;
  out.push_back(NamedVolume(12, u"a", 1000, kJpg));  // jpg files at 1000, 1100, ..., 2100
  // A folder sharing its location with the file at 1500, under a lower id: it comes first among
  // the equal locations, and the file behind it still counts.
  FileRecord folder;
  InitFileRecord(folder, kRootFolderId, u"dir", kKindExistingFolder);
  folder.id = 3;
  folder.location = 1500;
  // AddRecord must return the given id 3, placing the folder below the files' ids.
  ASSERT_EQ(AddRecord(out[0], folder, true), 3u);
  ScanHitList hits = {Hit(kJpg, 900, 512, kHitSizeKnown), Hit(kJpg, 1000, 512, kHitSizeKnown),
                      Hit(kPng, 1100, 512, kHitSizeKnown), Hit(kJpg, 1500, 512, kHitSizeKnown),
                      Hit(kJpg, 2100, 512, kHitSizeKnown), Hit(kJpg, 5000, 512, kHitSizeKnown)};
  FlagDuplicatesOfFound(out, hits);
  std::vector<uint32_t> sub;
  for (const ScanHit& h : hits) sub.push_back(h.subCode);
  // Hits at 1000, 1500 and 2100 match a jpg file's location and type and get 6; 1100 matches the
  // location but is a png; 900 and 5000 match nothing; the three unmatched keep the subcode they
  // were made with.
  EXPECT_EQ(sub, (std::vector<uint32_t>{5, 6, 5, 6, 6, 5}));

  // Too few ids to be worth a list: nothing is flagged.
  VolumeList small;
  small.push_back(NamedVolume(1, u"s", 1000, kJpg));
  // One file plus the root and lost folders leaves nextId under the threshold, which is what
  // switches the lookup off.
  ASSERT_LT(small[0].nextId, kMinFoundLocations);
  ScanHitList one = {Hit(kJpg, 1000, 512, kHitSizeKnown)};
  FlagDuplicatesOfFound(small, one);
  EXPECT_EQ(one[0].subCode, kHitSizeKnown);
  FoundLocation* entries = nullptr;
  // Count starts nonzero so the test proves a failed collection resets it to 0 and leaves the
  // pointer null.
  uint64_t count = 7;
  EXPECT_FALSE(CollectFoundLocations(small, entries, count));
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0u);
  FreeResultVolumes(small);
  FreeResultVolumes(out);
  EXPECT_EQ(HeapTotalBytes(), heapAtStart_);
}

TEST_F(AfterScanTest, CarvedVolumeHoldsTheHitsItShould) {
  // RemoveDuplicates on makes the carved volume drop the jpg hit that matches a found file at
  // 1000.
  SetSettings([](ScanSettings& s) { s.RemoveDuplicates = 1; });
  VolumeList out;
  out.push_back(NamedVolume(12, u"a", 1000, kJpg));
  // A MOV shown while the scan ran is still a record of the result.
  LastCarvedMovStart.store(3000);
  ScanHitList hits = {Hit(kJpg, 1000, 512, kHitSizeKnown),  // duplicate of a found file
                      Hit(kPng, 1000, 512, kHitSizeKnown),  // same start, another type
                      Hit(kPdf, 2500, 4 * 512, kHitSizeKnown), Hit(kPdf, 2501, 512, kHitSizeKnown),  // nested
                      Hit(kJpg, 2600, 0, kHitNeedsData),    Hit(kJpg, 2700, 512, kHitFailed),
                      Hit(kMov, 3000, 1 << 20, kHitSizeKnown), Hit(kStructureNtfsBoot, 4000)};
  // One volume is added to the list, after the found one.
  ASSERT_EQ(BuildCarvedVolume(u"/dev/null", out, hits), 1u);
  ASSERT_EQ(out.size(), 2u);
  const VolumeRecord& carved = out[1];
  EXPECT_EQ(carved.fsKind, kFsKindCarved);
  EXPECT_EQ(carved.devicePath, u"/dev/null");
  EXPECT_GE(carved.nextId, kCarvedVolumeFirstId);
  std::vector<std::pair<uint64_t, uint32_t>> files;
  // Carved files take ids from kCarvedVolumeFirstId on; lower ids are the folders, which is why
  // type and category ids below can be looked up directly.
  for (uint32_t id = kCarvedVolumeFirstId; id < carved.nextId; ++id) {
    if (const FileRecord* r = FindFileRecord(carved, id)) files.emplace_back(r->location, r->typeId);
  }
  // The png at 1000 differs in type from the duplicate; the PDF at 2501 sits inside the one at
  // 2500; the needs-data and failed hits and the NTFS boot hit leave no file.
  EXPECT_EQ(files, (std::vector<std::pair<uint64_t, uint32_t>>{{1000, kPng}, {2500, kPdf}, {3000, kMov}}));
  EXPECT_EQ(carved.fileCount, 3u);
  // Each file sits in its type's folder, under its category, under the root.
  const FileRecord* png = FindFileRecord(carved, kPng);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(RecordName(*png), u"png");
  EXPECT_EQ(png->parent, static_cast<uint32_t>(kCategoryImage));
  // No jpg folder exists because the jpg's only hit was dropped as a duplicate.
  EXPECT_EQ(FindFileRecord(carved, kJpg), nullptr);  // its only hit was a duplicate
  FreeResultVolumes(out);
  EXPECT_EQ(HeapTotalBytes(), heapAtStart_);
}

TEST_F(AfterScanTest, TidyRemovesEmptyTypeFoldersAndMarksEmptiedCategories) {
  VolumeRecord carved;
  AddRootAndLostFolders(carved);
  // Set so the carved records below take file ids and do not collide with the type and category
  // folder ids.
  carved.nextId = kCarvedVolumeFirstId;
  // AddCarvedRecord creates the type and category folders as needed, as the lookups below show.
  AddCarvedRecord(carved, kJpg, 100, 512, nullptr);
  AddCarvedRecord(carved, kPdf, 200, 512, nullptr);
  // The PDF's folder loses its only file: the folder goes, and the documents folder is left empty.
  FileRecord* pdfFolder = FindFileRecord(carved, kPdf);
  ASSERT_NE(pdfFolder, nullptr);
  ASSERT_EQ(pdfFolder->childCount, 1u);
  const uint32_t pdfFile = pdfFolder->children[0];
  // The file is detached from its folder and freed by hand, leaving the PDF folder with no
  // children for the tidy step to find.
  RemoveChildId(*pdfFolder, pdfFile);
  FreeFileRecord(FindFileRecord(carved, pdfFile));
  TidyCarvedFolders(carved);
  EXPECT_EQ(FindFileRecord(carved, kPdf), nullptr);
  const FileRecord* documents = FindFileRecord(carved, kCategoryDocument);
  ASSERT_NE(documents, nullptr);
  // An emptied category stays in place but is marked as a deleted folder, while photos, still
  // holding the jpg, stays an existing folder.
  EXPECT_EQ(GetRecordKind(*documents), kKindDeletedFolder);
  EXPECT_EQ(documents->childCount, 0u);
  const FileRecord* photos = FindFileRecord(carved, kCategoryPhoto);
  ASSERT_NE(photos, nullptr);
  EXPECT_EQ(GetRecordKind(*photos), kKindExistingFolder);
  const FileRecord* jpg = FindFileRecord(carved, kJpg);
  ASSERT_NE(jpg, nullptr);
  EXPECT_EQ(RecordName(*jpg), u"jpg");
  // Three characters plus a terminator: the name block is sized to the name, not padded.
  EXPECT_EQ(CheckedBlockSize(jpg->name), 4 * sizeof(char16_t));
  FreeVolumeRecords(carved);
  EXPECT_EQ(HeapTotalBytes(), heapAtStart_);
}

TEST_F(AfterScanTest, SmallVolumesArePrunedOnlyFromNineOn) {
  // The root and the lost-files folder count as named records: one file makes three.
  auto build = [](uint32_t count) {
    VolumeList list;
    for (uint32_t i = 0; i + 2 < count; ++i) list.push_back(NamedVolume(1));
    list.push_back(NamedVolume(0));            // two named records
    list.push_back(NamedVolume(3, u"$Meta"));  // the files' names start with '$'
    return list;
  };
  VolumeList eight = build(8);
  PruneSmallVolumes(eight);
  // Eight volumes are left as they are, short ones included.
  EXPECT_EQ(eight.size(), 8u);
  VolumeList nine = build(9);
  PruneSmallVolumes(nine);
  // Nine volumes drop their two short ones, leaving 7, each with enough records.
  ASSERT_EQ(nine.size(), 7u);
  for (const VolumeRecord& v : nine) EXPECT_TRUE(HasEnoughRecords(v));
  FreeResultVolumes(eight);
  FreeResultVolumes(nine);
  EXPECT_EQ(HeapTotalBytes(), heapAtStart_);
}

TEST_F(AfterScanTest, LostFoldersOfMoreThan300AreSplit) {
  VolumeList volumes;
  for (uint32_t children : {300u, 301u}) {
    VolumeRecord v;
    AddRootAndLostFolders(v);
    for (uint32_t i = 0; i < children; ++i) {
      FileRecord r;
      InitFileRecord(r, kLostFolderId, u"lost" + std::u16string(1, char16_t(u'a' + i % 26)), kKindDeletedFile);
      AddRecord(v, r, true);
    }
    volumes.push_back(std::move(v));
  }
  SplitLostFolders(volumes);
  // Exactly 300 children stay in one folder; one more turns the lost folder into subfolders.
  EXPECT_EQ(FindFileRecord(volumes[0], kLostFolderId)->childCount, 300u);
  const FileRecord* split = FindFileRecord(volumes[1], kLostFolderId);
  ASSERT_EQ(split->childCount, 2u);  // "000" and "001"
  EXPECT_TRUE(IsFolderRecord(*FindFileRecord(volumes[1], split->children[0])));
  FreeResultVolumes(volumes);
}

TEST_F(AfterScanTest, VolumesOutsideTheRangeOrSwitchedOffAreDropped) {
  auto partition = [](uint64_t start, uint32_t kind) {
    VolumeRecord v;
    v.startSector = start;
    // Each partition covers 204800 sectors, so each one's start decides where it lies against the
    // scanned range.
    v.sectorCount = 204800;
    v.fsKind = kind;
    return v;
  };
  struct Case {
    const char* name;
    uint64_t scanStart, scanCount;
    uint8_t fat;
    std::vector<uint64_t> kept;
  };
  // Partitions at 2048 (FAT32), 0x500000 (NTFS), 0x600000 (exFAT) and 0x700000 (FAT16).
  const Case cases[] = {
      {"whole disk", 0, 0x800000, 1, {2048, 0x500000, 0x600000, 0x700000}},
      {"a range from below 2 GiB keeps what lies before it", 0x100000, 0x580000, 1, {2048, 0x500000, 0x600000}},
      {"a range from above 2 GiB drops what lies before it", 0x500000, 0x100001, 1, {0x500000, 0x600000}},
      {"FAT off", 0, 0x800000, 0, {0x500000, 0x600000}},
  };
  for (const Case& c : cases) {
    ScanSettings s = GetScanSettings();
    s.ScanFat = c.fat;
    SetScanSettings(s);
    VolumeList v;
    v.push_back(partition(2048, kFsKindFat32));
    v.push_back(partition(0x500000, kFsKindNtfs));
    v.push_back(partition(0x600000, kFsKindExfat));
    v.push_back(partition(0x700000, kFsKindFat16));
    VolumeRecord scanned;
    scanned.startSector = c.scanStart;
    scanned.sectorCount = c.scanCount;
    FilterVolumesBySettings(v, scanned);
    std::vector<uint64_t> kept;
    for (const VolumeRecord& r : v) kept.push_back(r.startSector);
    EXPECT_EQ(kept, c.kept) << c.name;
    FreeResultVolumes(v);
  }
}

TEST_F(AfterScanTest, KeyStructureHitsLeaveRecordsAndDirectoriesOut) {
  const ScanHitList hits = {Hit(kJpg, 1),         Hit(kStructureMbr, 2),    Hit(kStructureNtfsBoot, 3),
                            Hit(kStructureFileRecord, 4), Hit(kStructureIndx, 5), Hit(kStructureFatDir, 6),
                            Hit(kStructureGptHeader, 7), Hit(kHitTypeNone, 8)};
  ScanHitList key;
  KeyStructureHits(hits, key);
  // Kept: MBR, NTFS boot, INDX and GPT header hits; the jpg, the file record, the FAT directory
  // and the typeless hit are left out.
  EXPECT_EQ(Starts(key), (std::vector<uint64_t>{2, 3, 5, 7}));
}

TEST_F(AfterScanTest, BorrowedHandleStaysOpen) {
  char path[] = "/tmp/unearth-afterscan-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A 1 MiB file of zeros gives an image readable as a device, with nothing on it to organise.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  {
    OwnedDiskHandle owner;
    ASSERT_TRUE(OpenImageFile(std::u16string(path, path + std::strlen(path)), owner.Get()));
    VolumeRecord scanned;
    scanned.devicePath = owner.Get().path;
    scanned.sectorCount = 2048;
    {
      // The copy shares the owner's descriptor; it must not close it when it goes out of scope.
      const DiskHandle copy = CopyDiskHandle(owner.Get());
      EXPECT_EQ(copy.fd, owner.Get().fd);
      EXPECT_EQ(copy.lastLba, owner.Get().lastLba);
      ScanHitList hits;
      VolumeList found;
      // A zeroed image holds no partition structures and there are no hits, so nothing is found.
      OrganizePartitions(copy, hits, scanned, found, nullptr);
      EXPECT_TRUE(found.empty());
    }
    // F_GETFD returns -1 on a closed descriptor, so this shows the owner's descriptor outlived the
    // copy and the organise call.
    EXPECT_NE(fcntl(owner.Get().fd, F_GETFD), -1) << "a borrowed copy closed the device";
  }
  // The file is removed only after the owner's scope has closed the device.
  unlink(path);
}

TEST_F(AfterScanTest, StagesReachTheProgressMailboxAndAnUnopenableDeviceGivesNothing) {
  ProgressBlock taken;
  // The first take empties anything a previous test left, so the next take sees only this call's
  // block.
  TakeProgressBlock(taken);
  ScanHitList hits = {Hit(kJpg, 100, 512, kHitSizeKnown)};
  VolumeList out;
  // A default handle opens nothing, yet the stage still posts its progress texts before giving up.
  OrganizePartKeyInfo(DiskHandle{}, hits, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.kind, kProgressTexts);
  // Both texts come from the language lines loaded in SetUp.
  EXPECT_EQ(std::u16string(taken.texts.text1), u"Preparing");
  EXPECT_EQ(std::u16string(taken.texts.text2), u"Partitions");

  VolumeRecord scanned;
  scanned.devicePath = u"/nonexistent/unearth-disk.img";
  scanned.sectorCount = 204800;
  ProgressBlock progress{};
  ScanState state{kScanRunning};
  // The list is filled first to show the failing call releases and empties what it held, which the
  // heap check confirms.
  out.push_back(NamedVolume(3));  // whatever the list held before is released
  EXPECT_FALSE(HandFileTagFinded(progress, hits, &state, scanned, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(HeapTotalBytes(), heapAtStart_);
}

}  // namespace
