/*
 * Checks how a volume's record table is built and repaired. This covers ids, types and folder
 * totals on adding, replacing records at an occupied id, cutting parent cycles, child arrays,
 * adopting orphans, splitting the lost folder, merging duplicate folders, resolving orphan
 * placeholders, pruning, compacting, duplicating volumes and view trees. Most tests build a
 * TestVolume, act on it and end with EXPECT_SOUND, which checks that the table still keeps its
 * invariants. The fixture loads the texts. A test that switches to the photo edition resets the
 * config store, and TearDown resets and reloads it so later tests see the default edition.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "RecordTestSupport.h"

namespace {

class RecordBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadRecordTestTexts(); }
  void TearDown() override {
    // Resets only when a test changed the edition; otherwise the config stays as SetUp left it.
    if (editionChanged_) {
      ResetConfigStore();
      LoadRecordTestTexts();
    }
  }
  // The photo edition (variant number ending in 05), optionally with "ShowAllFile".
  void UsePhotoEdition(bool showAll) {
    editionChanged_ = true;
    // Clears earlier lines first, so the edition depends only on the lines matched below.
    ResetConfigStore();
    SetConfigLoaded(true);
    ASSERT_TRUE(MatchCfgLine(u"Default-Key:105", u"Standard", u"Key:"));
    if (showAll) {
      ASSERT_TRUE(MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:"));
    }
  }

 private:
  bool editionChanged_ = false;
};

// For example, Name("f", 12) gives u"f12".
std::u16string Name(const char* prefix, uint32_t i) { return U16(prefix + std::to_string(i)); }

// --- Adding and totals --------------------------------------------------------------------------

TEST_F(RecordBuildTest, AddRecordAssignsIdsTypesAndNextId) {
  TestVolume t;
  // A fresh TestVolume hands out ids from 6 upward.
  ASSERT_EQ(t.v.nextId, 6u);
  uint32_t photo = t.File(kRootFolderId, u"Photo.JPG", 100);
  EXPECT_EQ(photo, 6u);
  EXPECT_EQ(t.v.nextId, 7u);
  // The .JPG extension gives type 46, the type that the type-folder test shows named "jpg", so
  // letter case does not matter.
  EXPECT_EQ(t.At(photo)->typeId, 46);
  // An explicit id of 20 moves nextId to 21 and leaves ids 7 to 19 empty.
  EXPECT_EQ(t.File(kRootFolderId, u"notes", 1, true, 20), 20u);
  EXPECT_EQ(t.v.nextId, 21u);
  EXPECT_EQ(t.At(20)->typeId, 234) << "no extension: unknown type";
  for (uint32_t id = 7; id < 20; ++id) EXPECT_EQ(t.At(id), nullptr);
  // A folder is not typed even when its name ends in .jpg.
  uint32_t folder = t.Folder(kRootFolderId, u"dir.jpg");
  EXPECT_EQ(t.At(folder)->typeId, 0) << "folders are not typed";
  EXPECT_SOUND(t.v);

  // Carved records already carry the type of their hit.
  TestVolume carved;
  carved.v.fsKind = kFsKindCarved;
  FileRecord r;
  InitFileRecord(r, kRootFolderId, u"0001F000.jpg", kKindExistingFile);
  r.typeId = 67;
  // On a carved volume the typeId given to AddRecord is kept rather than taken from the name.
  ASSERT_NE(AddRecord(carved.v, r, true), 0u);
  EXPECT_EQ(FindFileRecord(carved.v, r.id)->typeId, 67);
}

TEST_F(RecordBuildTest, LinkedFilesRaiseTheTotalsOfEveryFolderButTheRoot) {
  TestVolume t;
  uint32_t a = t.Folder(kRootFolderId, u"a");
  uint32_t b = t.Folder(a, u"b");
  t.File(b, u"c.txt", 1000);
  t.File(a, u"d.txt", 10);
  t.File(b, u"e.txt", 5, false);  // unlinked: counts nowhere
  // Folder a counts c (1000 bytes) and d (10 bytes): 2 files, 1010 bytes. Folder b counts only c.
  // The root stays at 0, and the unlinked e.txt counts nowhere.
  EXPECT_EQ(t.At(a)->filesBelow, 2u);
  EXPECT_EQ(t.At(a)->size, 1010u);
  EXPECT_EQ(t.At(b)->filesBelow, 1u);
  EXPECT_EQ(t.At(b)->size, 1000u);
  EXPECT_EQ(t.At(kRootFolderId)->filesBelow, 0u);
  EXPECT_EQ(t.At(kRootFolderId)->size, 0u);
  EXPECT_EQ(t.v.fileCount, 2u);
  // Rebuilding links e.txt as well, so b's file count rises to 2.
  RebuildChildLists(t.v, false);
  EXPECT_SOUND(t.v);
  EXPECT_EQ(t.At(b)->filesBelow, 2u) << "relinking recounts";
}

TEST_F(RecordBuildTest, AddingOverAnOccupiedIdReplacesTheRecord) {
  TestVolume t;
  uint32_t a = t.Folder(kRootFolderId, u"a");
  uint32_t b = t.Folder(kRootFolderId, u"b");
  t.File(a, u"old.txt", 100, true, 50);
  // The new record takes id 50. The old one is taken out of a's list and a's total, so fileCount
  // stays at 1.
  ASSERT_EQ(t.File(b, u"new.txt", 7, true, 50), 50u);
  EXPECT_EQ(NameOf(t.At(50)), u"new.txt");
  EXPECT_TRUE((ChildrenOf(t.At(a))).empty()) << "the old record left its folder";
  EXPECT_EQ(t.At(a)->size, 0u);
  EXPECT_EQ(ChildrenOf(t.At(b)), Ids({50u}));
  EXPECT_EQ(t.v.fileCount, 1u);
  EXPECT_SOUND(t.v);

  // A folder replaced by a folder keeps its children (they name the id as their parent).
  t.Folder(a, u"sub", true, 60);
  uint32_t x = t.File(60, u"x.txt", 5);
  uint32_t y = t.File(60, u"y.txt", 6);
  // Folder 60 is replaced under b and keeps x and y. b now holds new.txt, x and y: 3 files, 7 + 5
  // + 6 = 18 bytes. a drops back to 0.
  ASSERT_EQ(t.Folder(b, u"sub2", true, 60), 60u);
  EXPECT_EQ(ChildrenOf(t.At(60)), Ids({x, y}));
  EXPECT_EQ(t.At(b)->filesBelow, 3u);
  EXPECT_EQ(t.At(b)->size, 18u);
  EXPECT_EQ(t.At(a)->filesBelow, 0u);
  EXPECT_SOUND(t.v);

  // A folder replaced by a file: its children become lost files.
  ASSERT_EQ(t.File(a, u"plain.bin", 3, true, 60), 60u);
  EXPECT_EQ(ChildrenOf(t.At(kLostFolderId)), Ids({x, y}));
  EXPECT_EQ(t.At(x)->parent, kLostFolderId);
  EXPECT_EQ(t.At(kLostFolderId)->size, 11u);
  EXPECT_SOUND(t.v);
}

// A folder the volume refuses leaves no heap copy of its name behind, and a pooled name is never
// freed on its own: it goes with the pool.
TEST_F(RecordBuildTest, ARefusedFolderFreesItsHeapNameAndLeavesAPooledOneInThePool) {
  using AddFolder = uint32_t (*)(uint32_t, uint32_t, std::u16string_view, bool, uint32_t, VolumeRecord&);
  // Runs the same checks with the heap-name adder and with the pooled-name adder.
  for (AddFolder add : {AddFolderRecord, AddPooledFolderRecord}) {
    const bool pooled = add == AddPooledFolderRecord;
    SCOPED_TRACE(pooled ? "pooled name" : "heap name");
    // Taken before the volume is built. Once the volume is destroyed the total must be back to
    // this value, so the refused name left nothing on the heap.
    const uint64_t before = HeapTotalBytes();
    {
      TestVolume t;
      ASSERT_EQ(add(kRootFolderId, 100, u"kept", true, kKindExistingFolder, t.v), 100u);
      // An id equal to kRecordIdLimit is refused and 0 is returned.
      EXPECT_EQ(add(kRootFolderId, kRecordIdLimit, u"refused", true, kKindExistingFolder, t.v), 0u);
      EXPECT_EQ(NameOf(t.At(100)), u"kept");
      EXPECT_EQ((t.At(100)->flags & kFlagPooledName) != 0, pooled);
      EXPECT_TRUE(IsFolderRecord(*t.At(100)));
      // The root lists the lost folder first and then folder 100.
      EXPECT_EQ(ChildrenOf(t.At(kRootFolderId)), Ids({kLostFolderId, 100u}));
      EXPECT_SOUND(t.v);
    }
    EXPECT_EQ(HeapTotalBytes(), before);
  }
}

TEST_F(RecordBuildTest, RootAndLostFoldersJoinTheTreeWhenListsAreRebuilt) {
  TestVolume t(false);
  // Called directly on a volume that TestVolume(false) set up.
  AddRootAndLostFolders(t.v);
  EXPECT_EQ(NameOf(t.At(kRootFolderId)), u".");
  // The root is its own parent.
  EXPECT_EQ(t.At(kRootFolderId)->parent, kRootFolderId);
  EXPECT_EQ(GetRecordKind(*t.At(kRootFolderId)), kKindExistingFolder);
  EXPECT_EQ(NameOf(t.At(kLostFolderId)), u"Lost Files");
  EXPECT_EQ(GetRecordKind(*t.At(kLostFolderId)), kKindDeletedFolder);
  // The two folders exist but are not listed until the child lists are rebuilt.
  EXPECT_TRUE((ChildrenOf(t.At(kRootFolderId))).empty());
  RebuildChildLists(t.v, true);
  EXPECT_EQ(ChildrenOf(t.At(kRootFolderId)), Ids({kLostFolderId}));
  EXPECT_SOUND(t.v);

  uint32_t dir = AddOrphanDirectory(t.v, 42, 777);
  EXPECT_EQ(NameOf(t.At(dir)), u"Dir00000042");
  EXPECT_EQ(t.At(dir)->location, 777u);
  EXPECT_EQ(GetRecordKind(*t.At(dir)), kKindDeletedFolder);
  EXPECT_EQ(NameOf(t.At(AddOrphanDirectory(t.v, 123456789, 1))), u"Dir123456789");
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, TypeFoldersAreMadeOnceUnderTheirCategory) {
  TestVolume t;
  t.v.fsKind = kFsKindCarved;
  t.v.nextId = 233;  // the carved-file volume keeps the low ids for its type folders
  EnsureTypeFolder(t.v, 46);
  EnsureTypeFolder(t.v, 51);
  EnsureTypeFolder(t.v, 46);
  for (uint32_t none : {0u, 115u, 234u}) EnsureTypeFolder(t.v, none);
  EXPECT_EQ(NameOf(t.At(kCategoryPhoto)), u"Photos");
  EXPECT_EQ(NameOf(t.At(46)), u"jpg");
  EXPECT_EQ(NameOf(t.At(51)), u"tif");
  // The Photos category is made once, under the root after the lost folder. It holds both type
  // folders.
  EXPECT_EQ(ChildrenOf(t.At(kRootFolderId)), Ids({kLostFolderId, kCategoryPhoto}));
  EXPECT_EQ(ChildrenOf(t.At(kCategoryPhoto)), Ids({46u, 51u}));
  EXPECT_EQ(t.At(115), nullptr);
  // The present records are root, lost folder, Photos, jpg and tif: 5.
  EXPECT_EQ(CountPresentRecords(t.v), 5u);
  t.Add(46, u"00012000.jpg", kKindExistingFile, 4096);
  // A file added in type folder 46 raises the total of its category.
  EXPECT_EQ(t.At(kCategoryPhoto)->filesBelow, 1u);
  EXPECT_SOUND(t.v);
}

// --- Cycles -------------------------------------------------------------------------------------

TEST_F(RecordBuildTest, ParentCyclesEndUnderTheLostFilesFolder) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> folders;  // id, parent
    uint32_t lostParent;                                 // parent given to the lost folder
  };
  const Case cases[] = {
      {"two folders", {{10, 11}, {11, 10}}, kRootFolderId},
      {"own parent", {{10, 10}}, kRootFolderId},
      {"three folders and a chain", {{10, 11}, {11, 12}, {12, 10}, {13, 10}}, kRootFolderId},
      {"through the lost folder", {{10, kLostFolderId}, {11, 10}}, 11},
  };
  for (const Case& c : cases) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", linked adds" : ", unlinked adds"));
      TestVolume t;
      for (auto [id, parent] : c.folders) t.Add(parent, u"folder", kKindDeletedFolder, 0, linked, id);
      // Set after the folders are added, so the cycle is in place before the file's upward walk.
      t.At(kLostFolderId)->parent = c.lostParent;
      // A linked file walks the cycle to add its totals: the walk must end.
      uint32_t file = t.File(c.folders.back().first, u"f.txt", 42, linked);
      RebuildChildLists(t.v, true);
      EXPECT_SOUND(t.v);
      uint32_t top = 0;
      // The file's top ancestor is the lost folder, so the cycle was cut and hung beneath it.
      ASSERT_TRUE(FindTopAncestor(t.At(file), t.v, top));
      EXPECT_EQ(top, kLostFolderId);
      // The lost folder is back under the root, whatever parent the case gave it.
      EXPECT_EQ(t.At(kLostFolderId)->parent, kRootFolderId);
      // The file is counted once, even though its walk met a cycle.
      EXPECT_EQ(t.At(kLostFolderId)->filesBelow, 1u);
    }
  }
}

TEST_F(RecordBuildTest, UpwardWalksCutACycleTheyMeet) {
  TestVolume t;
  // Added unlinked: A (10) and B (11) are each other's parent.
  t.Add(11, u"A", kKindExistingFolder, 0, false, 10);
  t.Add(10, u"B", kKindExistingFolder, 0, false, 11);
  t.Add(10, u"f.txt", kKindExistingFile, 9, false, 12);
  uint32_t top = 0;
  ASSERT_TRUE(FindTopAncestor(t.At(12), t.v, top));
  EXPECT_EQ(top, kLostFolderId);
  EXPECT_TRUE(IsAtOrBelow(t.v, 12, kLostFolderId));
  EXPECT_FALSE(BreakParentCycle(t.v, 12)) << "already cut";
  RebuildChildLists(t.v, true);
  EXPECT_SOUND(t.v);
}

// --- Single records and child arrays ------------------------------------------------------------

TEST_F(RecordBuildTest, CopyFileRecordCopiesExtraByItsTrueLength) {
  FileRecord video;
  InitFileRecord(video, 67, u"clip.mov", kKindExistingFile);
  video.extraBytes = 3;  // a piece count, not a byte length
  // The block is as long as three pieces, while extraBytes holds only 3.
  video.extra = static_cast<uint8_t*>(AllocMem(3 * sizeof(VideoPiece), 1));
  for (uint32_t i = 0; i < 3 * sizeof(VideoPiece); ++i) video.extra[i] = static_cast<uint8_t>(i + 1);
  video.filesBelow = 188;  // an MTS video's packet offset
  int cache = 0;
  video.thumbnail = &cache;
  FileRecord copy;
  CopyFileRecord(video, copy);
  ASSERT_NE(copy.extra, nullptr);
  EXPECT_NE(copy.extra, video.extra);
  // The copy's block is 3 × sizeof(VideoPiece) long, the length the pieces take, not 3 bytes.
  ASSERT_EQ(CheckedBlockSize(copy.extra), 3 * sizeof(VideoPiece));
  EXPECT_EQ(std::memcmp(copy.extra, video.extra, 3 * sizeof(VideoPiece)), 0);
  EXPECT_EQ(copy.extraBytes, 3u);
  // A file's filesBelow is copied as it is.
  EXPECT_EQ(copy.filesBelow, 188u);
  // The thumbnail pointer is not carried over: the copy starts without one.
  EXPECT_EQ(copy.thumbnail, nullptr);
  // The name is a separate copy with the same text.
  EXPECT_NE(copy.name, video.name);
  EXPECT_EQ(RecordName(copy), u"clip.mov");

  FileRecord fat;  // FAT keeps the first cluster in extraBytes and has no extra
  InitFileRecord(fat, 5, u"a.txt", kKindDeletedFile);
  fat.extraBytes = 1234;
  FileRecord fatCopy;
  CopyFileRecord(fat, fatCopy);
  // With no extra block only the number is copied, and no block is made.
  EXPECT_EQ(fatCopy.extra, nullptr);
  EXPECT_EQ(fatCopy.extraBytes, 1234u);

  FileRecord folder;
  InitFileRecord(folder, 5, u"dir", kKindExistingFolder);
  AppendChildId(folder, 9);
  folder.filesBelow = 3;
  folder.size = 500;
  FileRecord folderCopy;
  CopyFileRecord(folder, folderCopy);
  // A folder's copy starts with no children and zero totals.
  EXPECT_EQ(folderCopy.children, nullptr);
  EXPECT_EQ(folderCopy.childCount, 0u);
  EXPECT_EQ(folderCopy.filesBelow, 0u);
  EXPECT_EQ(folderCopy.size, 0u);

  FileRecord nameless;
  FileRecord untouched;
  untouched.size = 9;
  // Copying from a record without a name leaves the target untouched, so its size stays at 9.
  CopyFileRecord(nameless, untouched);
  EXPECT_EQ(untouched.size, 9u);
  for (FileRecord* r : {&video, &copy, &fat, &fatCopy, &folder, &folderCopy}) FreeFileRecord(r);
  // Freeing a record sets its name pointer to null.
  EXPECT_EQ(video.name, nullptr);
}

TEST_F(RecordBuildTest, ChildArraysGrowAndShrink) {
  FileRecord owner;
  std::vector<uint32_t> capacities;
  for (uint32_t i = 0; i < 13; ++i) {
    // AppendChildId returns the index of the new entry.
    EXPECT_EQ(AppendChildId(owner, 100 + i), i);
    capacities.push_back(owner.childCapacity);
  }
  // Capacity starts at 8 on the first append and then steps to 12 and 18, each step adding half
  // the old capacity.
  EXPECT_EQ(capacities, Ids({8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12, 12, 18}));
  ViewNode small;
  small.children = static_cast<uint32_t*>(AllocMem(2 * sizeof(uint32_t), 1));
  small.childCapacity = 2;
  capacities.clear();
  for (uint32_t i = 0; i < 7; ++i) {
    AppendChildId(small, i);
    capacities.push_back(small.childCapacity);
  }
  // From a capacity of 2 the steps are 4, 6 and 9.
  EXPECT_EQ(capacities, Ids({2, 2, 4, 4, 6, 6, 9}));
  // Removing 105 shifts 106 into slot 5. A second removal finds nothing and returns false.
  EXPECT_TRUE(RemoveChildId(owner, 105));
  EXPECT_FALSE(RemoveChildId(owner, 105));
  EXPECT_EQ(owner.childCount, 12u);
  EXPECT_EQ(owner.children[5], 106u);
  FreeFileRecord(&owner);
  FreeViewNode(&small);

  TestVolume t;
  uint32_t dir = t.Folder(kRootFolderId, u"dir");
  uint32_t sub = t.Folder(dir, u"sub");
  uint32_t file = t.File(dir, u"f.txt", 1);
  // Lists the root and the absent id 999 in dir, to test how the listing treats them.
  AppendChildId(*t.At(dir), kRootFolderId);
  AppendChildId(*t.At(dir), 999);
  std::vector<uint32_t> ids{1, 2, 3};
  EXPECT_TRUE(GetChildIds(t.v, t.At(dir), ids, false));
  // The root is skipped but the absent 999 stays in the list.
  EXPECT_EQ(ids, Ids({sub, file, 999u})) << "root skipped, absent ids listed";
  EXPECT_TRUE(GetChildIds(t.v, t.At(dir), ids, true));
  // With folders only, the file and the absent 999 drop out.
  EXPECT_EQ(ids, Ids({sub}));
  // A file has no child list: the call fails and clears the output.
  EXPECT_FALSE(GetChildIds(t.v, t.At(file), ids, false));
  EXPECT_TRUE((ids).empty());

  EXPECT_TRUE(ReplaceChildIds(*t.At(dir), {sub, file}, {kRootFolderId, 999}));
  EXPECT_EQ(ChildrenOf(t.At(dir)), Ids({sub, file}));
  // The list becomes exactly the given ids, and its capacity is trimmed to match: 2.
  EXPECT_EQ(t.At(dir)->childCapacity, 2u);
  EXPECT_SOUND(t.v);
  // A non-root folder left with no children is freed, and the call returns false.
  EXPECT_FALSE(ReplaceChildIds(*t.At(sub), {}, {})) << "an empty folder is freed";
  EXPECT_EQ(t.At(sub), nullptr);
  // The root is kept even with its list emptied, and the call returns true.
  EXPECT_TRUE(ReplaceChildIds(*t.At(kRootFolderId), {}, {kLostFolderId, dir}));
  EXPECT_NE(t.At(kRootFolderId), nullptr) << "the root is never freed";
}

TEST_F(RecordBuildTest, RecycleBinNamesIgnoreOnlyCase) {
  // Only the exact name $RECYCLE.BIN matches, in any letter case. Suffixes, a missing $, a changed
  // letter and the empty name do not.
  const std::pair<const char16_t*, bool> rows[] = {{u"$RECYCLE.BIN", true}, {u"$Recycle.Bin", true},
                                                   {u"$RECYCLE.BIN1", false}, {u"RECYCLE.BIN", false},
                                                   {u"$RECYCLE.BIX", false}, {u"", false}};
  for (auto [name, expected] : rows) {
    FileRecord r;
    InitFileRecord(r, 5, name, kKindExistingFolder);
    EXPECT_EQ(IsRecycleBinName(r), expected) << Utf16ToUtf8(name);
    FreeFileRecord(&r);
  }
}

// --- Repairs ------------------------------------------------------------------------------------

TEST_F(RecordBuildTest, RebuildingListsAdoptsOrphansOnlyWhenAsked) {
  for (bool adopt : {false, true}) {
    SCOPED_TRACE(adopt);
    TestVolume t;
    uint32_t file = t.File(kRootFolderId, u"host.txt", 1, false);
    // Parent 900 is absent, and u.txt's parent is a file. All three records are added unlinked.
    uint32_t orphan = t.File(900, u"o.txt", 5, false);
    uint32_t underFile = t.File(file, u"u.txt", 7, false);
    RebuildChildLists(t.v, adopt);
    if (adopt) {
      // When adopting, the orphan and the child of a file move to the lost folder, which then
      // holds 5 + 7 = 12 bytes.
      EXPECT_EQ(ChildrenOf(t.At(kLostFolderId)), Ids({orphan, underFile}));
      EXPECT_EQ(t.At(orphan)->parent, kLostFolderId);
      EXPECT_EQ(t.At(kLostFolderId)->size, 12u);
      EXPECT_SOUND(t.v);
    } else {
      EXPECT_EQ(t.At(orphan)->parent, 900u);
      EXPECT_EQ(ChildrenOf(t.At(file)), Ids({underFile}));
      // Without adopting, the tree is left broken, and the checker reports each problem in this
      // wording and order.
      EXPECT_EQ(CheckRecordInvariants(t.v),
                  Lines({"file " + std::to_string(file) + " has 1 children",
                              "record " + std::to_string(orphan) + ": parent 900 is absent",
                              "record " + std::to_string(orphan) + " is listed 0 times",
                              "record " + std::to_string(orphan) + " does not reach the root"}));
    }
  }
}

TEST_F(RecordBuildTest, TheInvariantCheckerCatchesBrokenTrees) {
  TestVolume t;
  uint32_t a = t.Folder(kRootFolderId, u"a");
  uint32_t f = t.File(a, u"f.txt", 10);
  ASSERT_TRUE((CheckRecordInvariants(t.v)).empty());
  // Listing f a second time is reported as 2 listings.
  AppendChildId(*t.At(a), f);
  EXPECT_EQ(CheckRecordInvariants(t.v), Lines({"record " + std::to_string(f) + " is listed 2 times"}));
  RemoveChildId(*t.At(a), f);
  // The stored size of 11 disagrees with the recount of 10.
  t.At(a)->size = 11;
  EXPECT_EQ(CheckRecordInvariants(t.v),
            Lines({"folder " + std::to_string(a) + " holds 1 files / 11 bytes, recount gives 1 / 10"}));
  t.At(a)->size = 10;
  uint32_t b = t.Folder(a, u"b");
  // b lies under a, so making b the parent of a forms a loop that does not reach the root.
  t.At(a)->parent = b;
  Lines problems = CheckRecordInvariants(t.v);
  EXPECT_NE(std::find(problems.begin(), problems.end(), "record " + std::to_string(a) + " does not reach the root"),
            problems.end());
}

TEST_F(RecordBuildTest, TheLostFolderSplitsIntoFoldersOf300) {
  struct Case {
    uint32_t children;
    std::vector<uint32_t> parts;  // children per sub-folder; empty: no split
  };
  // 300 children stay whole, 301 split into 300 and 1, and 601 into 300, 300 and 1.
  for (const Case& c : {Case{300, {}}, Case{301, {300, 1}}, Case{601, {300, 300, 1}}}) {
    SCOPED_TRACE(c.children);
    TestVolume t;
    // The sizes run from 1 to n, so the total is n(n+1)/2; for 301 children that is 45451 bytes.
    for (uint32_t i = 0; i < c.children; ++i) t.File(kLostFolderId, Name("f", i) + u".dat", i + 1);
    uint64_t bytes = uint64_t{c.children} * (c.children + 1) / 2;
    EXPECT_EQ(SplitLostFolder(t.v), !c.parts.empty());
    EXPECT_SOUND(t.v);
    const FileRecord* lost = t.At(kLostFolderId);
    // After the split the lost folder's totals are unchanged.
    EXPECT_EQ(lost->filesBelow, c.children);
    EXPECT_EQ(lost->size, bytes);
    if (c.parts.empty()) {
      EXPECT_EQ(lost->childCount, c.children);
      continue;
    }
    std::vector<uint32_t> subs = ChildrenOf(lost);
    ASSERT_EQ(subs.size(), c.parts.size());
    for (size_t k = 0; k < subs.size(); ++k) {
      const FileRecord* sub = t.At(subs[k]);
      // Sub-folders are named by index with three digits, so index 0 gives "000" and index 2 gives
      // "002".
      EXPECT_EQ(NameOf(sub), Name(k < 10 ? "00" : "0", static_cast<uint32_t>(k)));
      EXPECT_EQ(GetRecordKind(*sub), kKindDeletedFolder);
      EXPECT_EQ(sub->childCount, c.parts[k]);
      // Children move in order: sub-folder k starts with file 300k.
      EXPECT_EQ(NameOf(t.At(sub->children[0])), Name("f", static_cast<uint32_t>(300 * k)) + u".dat");
    }
  }
}

TEST_F(RecordBuildTest, TheLostFolderStaysWholeWhenTooFewIdsAreLeft) {
  {
    TestVolume t;  // 301 children need 2 ids, but fewer than 100 are left
    for (uint32_t i = 0; i < 301; ++i) t.File(kLostFolderId, Name("f", i), 1);
    // The id kRecordIdLimit - 100 makes nextId kRecordIdLimit - 99, so 99 ids are left.
    t.File(kRootFolderId, u"far", 1, true, kRecordIdLimit - 100);
    EXPECT_FALSE(SplitLostFolder(t.v));
    EXPECT_EQ(t.At(kLostFolderId)->childCount, 301u);
  }
  TestVolume t;  // 100 ids are left, but 30,001 children need 101 sub-folders
  for (uint32_t i = 0; i < 30001; ++i) t.File(kLostFolderId, Name("f", i), 1);
  // This leaves exactly 100 ids, while 30001 children at 300 per folder need 101 sub-folders.
  t.File(kRootFolderId, u"far", 1, true, kRecordIdLimit - 101);
  const uint32_t nextId = t.v.nextId;
  ASSERT_EQ(kRecordIdLimit - nextId, 100u);
  EXPECT_FALSE(SplitLostFolder(t.v));
  // A refused split allocates nothing and moves no child: id 6, the first file, is still in the
  // lost folder.
  EXPECT_EQ(t.v.nextId, nextId) << "no sub-folder was made";
  EXPECT_EQ(t.At(kLostFolderId)->childCount, 30001u);
  EXPECT_EQ(t.At(6)->parent, kLostFolderId);
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, ExistingFoldersMoveToTheFrontOfTheirDirectory) {
  TestVolume t;
  uint32_t dir = t.Folder(kRootFolderId, u"dir");
  // The first id of the block that is reordered.
  uint32_t first = t.v.nextId;
  t.File(dir, u"a.txt", 1, false);
  t.File(dir, u"b.txt", 2, false);
  t.Folder(dir, u"c", false);
  t.Folder(dir, u"d", false);
  MoveDirectoriesFirst(t.v, first, t.v.nextId);
  EXPECT_EQ(NameOf(t.At(first)), u"c");
  EXPECT_EQ(NameOf(t.At(first + 1)), u"d");
  EXPECT_EQ(NameOf(t.At(first + 2)), u"a.txt");
  EXPECT_EQ(NameOf(t.At(first + 3)), u"b.txt");
  EXPECT_EQ(t.At(first + 3)->id, first + 3);
  // The records were added unlinked, so the rebuild is what lists them under dir.
  RebuildChildLists(t.v, false);
  EXPECT_SOUND(t.v);

  // Deleted folders and holes count with the files; holes end up at the end of the range.
  t.File(dir, u"e.txt", 1, false, 100);
  t.Add(dir, u"old", kKindDeletedFolder, 0, false, 102);
  t.Folder(dir, u"f", false, 103);
  // In 100..103, with a hole at 101, f moves to 100, then e.txt and old follow in order, and the
  // hole ends up at 103.
  MoveDirectoriesFirst(t.v, 100, 104);
  EXPECT_EQ(NameOf(t.At(100)), u"f");
  EXPECT_EQ(NameOf(t.At(101)), u"e.txt");
  EXPECT_EQ(NameOf(t.At(102)), u"old");
  EXPECT_EQ(t.At(103), nullptr);
  RebuildChildLists(t.v, false);
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, DuplicateFoldersHandTheirChildrenToTheNewerOne) {
  struct Case {
    const char* what;
    uint32_t firstCreated, secondCreated;
    bool firstHasChildren;
    // Reading the cases: children move from an older folder to a newer empty folder with the same
    // location, and equal times move nothing.
    int expectedHolder;  // 0 first, 1 second
  };
  const Case cases[] = {
      {"older first, with children", 100, 200, true, 1},
      {"newer first, older second with children", 200, 100, false, 0},
      {"newer has the children", 100, 200, false, 1},
      {"equal times", 100, 100, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestVolume t;
    // The last three arguments are id (0 for the next free id), location and creation time. Both
    // folders share location 777.
    uint32_t first = t.Add(kRootFolderId, u"first", kKindExistingFolder, 0, true, 0, 777, c.firstCreated);
    uint32_t second = t.Add(kRootFolderId, u"second", kKindExistingFolder, 0, true, 0, 777, c.secondCreated);
    // Location 778 shares a location with no other folder, so it is never part of a merge.
    t.Add(kRootFolderId, u"elsewhere", kKindExistingFolder, 0, true, 0, 778, 50);
    uint32_t holderBefore = c.firstHasChildren ? first : second;
    uint32_t a = t.File(holderBefore, u"a.txt", 3);
    uint32_t b = t.File(holderBefore, u"b.txt", 4);
    MergeDuplicateDirectories(t.v);
    uint32_t holder = c.expectedHolder == 0 ? first : second;
    EXPECT_EQ(ChildrenOf(t.At(holder)), Ids({a, b}));
    EXPECT_EQ(t.At(holder)->size, 7u);
    EXPECT_EQ(t.At(a)->parent, holder);
    if (holder != holderBefore) {
      // An existing folder that receives children becomes a deleted folder.
      EXPECT_EQ(GetRecordKind(*t.At(holder)), kKindDeletedFolder) << "an existing folder that receives becomes deleted";
      EXPECT_TRUE((ChildrenOf(t.At(holderBefore))).empty());
    }
    EXPECT_SOUND(t.v);
  }
}

// The pass over every pair of folders, as plain as it reads: the merge must act exactly like it.
void MergeByEveryPair(VolumeRecord& v) {
  // Ids start at 6, so the root and the lost folder are never compared.
  for (uint32_t d = 6; d < v.nextId; ++d) {
    if (!FindFileRecord(v, d) || !IsFolderRecord(*FindFileRecord(v, d))) continue;
    for (uint32_t p = 6; p < v.nextId; ++p) {
      FileRecord* folder = FindFileRecord(v, d);
      FileRecord* other = FindFileRecord(v, p);
      if (p == d || !other || !IsFolderRecord(*other) || other->location != folder->location) continue;
      // Children move only from the older folder that has them into the newer empty one. Ties and
      // pairs where both or neither have children are left alone.
      if (folder->created < other->created && folder->childCount && !other->childCount)
        MoveChildren(d, v, p);
      else if (other->created < folder->created && !folder->childCount && other->childCount)
        MoveChildren(p, v, d);
    }
  }
}

TEST_F(RecordBuildTest, MergingByLocationActsLikeThePassOverEveryPair) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    TestVolume fast;
    TestVolume plain;
    for (TestVolume* t : {&fast, &plain}) {
      // The same seed for both volumes makes them identical before the merge.
      std::mt19937 random(seed);
      std::vector<uint32_t> folders{kRootFolderId};
      for (uint32_t i = 0; i < 300; ++i) {
        // Few locations and few distinct times: large groups, ties, nested duplicates.
        uint32_t parent = folders[random() % folders.size()];
        // Locations 0 to 2 and times 0 to 19 force large groups, ties and duplicates nested inside
        // one another.
        uint32_t id = t->Add(parent, u"d", kKindExistingFolder, 0, true, 0, random() % 3, random() % 20);
        folders.push_back(id);
        if (random() % 3 == 0) t->File(id, u"f.bin", random() % 1000 + 1);
      }
    }
    MergeDuplicateDirectories(fast.v);
    MergeByEveryPair(plain.v);
    // After the merge every record must match the plain pass: parent, children, flags and size.
    ASSERT_EQ(fast.v.nextId, plain.v.nextId);
    for (uint32_t id = 1; id < fast.v.nextId; ++id) {
      const FileRecord* a = fast.At(id);
      const FileRecord* b = plain.At(id);
      ASSERT_EQ(a == nullptr, b == nullptr) << id;
      if (!a) continue;
      EXPECT_EQ(a->parent, b->parent) << id;
      EXPECT_EQ(ChildrenOf(a), ChildrenOf(b)) << id;
      EXPECT_EQ(a->flags, b->flags) << id;
      EXPECT_EQ(a->size, b->size) << id;
    }
    EXPECT_SOUND(fast.v);
  }
}

TEST_F(RecordBuildTest, DollarFoldersAreCopiedIntoTheNewestEmptyDuplicate) {
  TestVolume t;
  uint32_t users = t.Folder(kRootFolderId, u"Users");
  uint32_t data = t.Add(users, u"$Data", kKindExistingFolder, 0, true, 0, 900, 50);
  uint32_t file = t.File(data, u"keep.doc", 10);
  uint32_t inner = t.Add(data, u"inner", kKindExistingFolder, 0, true, 0, 901, 50);
  t.File(inner, u"deep.txt", 5);
  // Among equally new duplicates the first found wins, unless it lies in the recycle bin.
  uint32_t bin = t.Folder(kRootFolderId, u"$RECYCLE.BIN");
  // Three duplicates of location 900: one in the recycle bin at time 30, copyA at time 10 and
  // copyB at time 30.
  uint32_t binCopy = t.Add(bin, u"x", kKindDeletedFolder, 0, true, 0, 900, 30);
  uint32_t oldCopy = t.Add(kRootFolderId, u"copyA", kKindDeletedFolder, 0, true, 0, 900, 10);
  uint32_t newCopy = t.Add(kRootFolderId, u"copyB", kKindDeletedFolder, 0, true, 0, 900, 30);
  // The source's children are copied, not moved, into copyB, the newest empty duplicate outside
  // the recycle bin.
  MergeDuplicateDirectories(t.v);

  EXPECT_EQ(ChildrenOf(t.At(data)), Ids({file, inner})) << "the source keeps its children";
  EXPECT_TRUE((ChildrenOf(t.At(oldCopy))).empty());
  EXPECT_TRUE((ChildrenOf(t.At(binCopy))).empty()) << "duplicates in the recycle bin are skipped";
  std::vector<uint32_t> copies = ChildrenOf(t.At(newCopy));
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(NameOf(t.At(copies[0])), u"keep.doc");
  // The copies are made as deleted records, files and folders alike.
  EXPECT_EQ(GetRecordKind(*t.At(copies[0])), kKindDeletedFile);
  EXPECT_EQ(NameOf(t.At(copies[1])), u"inner");
  EXPECT_EQ(GetRecordKind(*t.At(copies[1])), kKindDeletedFolder);
  EXPECT_EQ(t.At(newCopy)->filesBelow, 2u);
  // The totals of 2 files and 15 bytes show that deep.txt came along under the copy of inner.
  EXPECT_EQ(t.At(newCopy)->size, 15u);
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, ChildrenNeverMoveIntoAFolderBelowThem) {
  TestVolume t;
  uint32_t a = t.Folder(kRootFolderId, u"a");
  uint32_t below = t.Folder(a, u"below");
  uint32_t f = t.File(a, u"f.txt", 4);
  uint32_t other = t.Folder(kRootFolderId, u"other");
  // Moving into a folder below the source, or into the source itself, is refused, and the tree is
  // left unchanged.
  EXPECT_FALSE(MoveChildren(a, t.v, below));
  EXPECT_FALSE(MoveChildren(a, t.v, a));
  EXPECT_SOUND(t.v);
  EXPECT_TRUE(MoveChildren(a, t.v, other));
  // The children keep their order in the new folder, and the totals follow them: other gains 4
  // bytes and a drops to 0.
  EXPECT_EQ(ChildrenOf(t.At(other)), Ids({below, f}));
  EXPECT_EQ(t.At(other)->size, 4u);
  EXPECT_EQ(t.At(a)->size, 0u);
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, OrphanPlaceholdersGiveTheirChildrenToTheRealFolder) {
  TestVolume t;
  // A placeholder for number 42 at location 5000.
  uint32_t placeholder = AddOrphanDirectory(t.v, 42, 5000);
  uint32_t x = t.File(placeholder, u"x.txt", 10);
  uint32_t y = t.File(placeholder, u"y.txt", 20);
  uint32_t parent = t.Folder(kRootFolderId, u"parent");
  uint32_t real = t.Add(parent, u"found", kKindDeletedFolder, 0, true, 0, 5000);
  // A folder below a placeholder never receives that placeholder's children (itself included).
  uint32_t other = AddOrphanDirectory(t.v, 43, 6000);
  uint32_t inside = t.Add(other, u"inside", kKindDeletedFolder, 0, true, 0, 6000);
  EXPECT_SOUND(t.v);
  // Maps each location to its placeholder. Placeholder 42 gives x and y to the real folder found
  // at 5000 and is freed.
  ResolveOrphanDirs(t.v, {{5000, placeholder}, {6000, other}});
  EXPECT_EQ(t.At(placeholder), nullptr);
  EXPECT_EQ(ChildrenOf(t.At(real)), Ids({x, y}));
  // The real folder's parent gains x and y's 10 + 20 = 30 bytes.
  EXPECT_EQ(t.At(parent)->size, 30u);
  EXPECT_EQ(ChildrenOf(t.At(kRootFolderId)), Ids({kLostFolderId, parent, other}));
  // The only other folder at 6000 lies below its placeholder, so nothing moves and the placeholder
  // stays under the root.
  EXPECT_EQ(t.At(inside)->parent, other);
  EXPECT_SOUND(t.v);
}

TEST_F(RecordBuildTest, CountingPrunesHiddenTypesAndEmptyFolders) {
  auto build = [](TestVolume& t) {
    uint32_t docs = t.Folder(kRootFolderId, u"docs");
    t.File(docs, u"a.doc", 100);
    uint32_t pics = t.Folder(kRootFolderId, u"pics");
    uint32_t jpg = t.File(pics, u"b.jpg", 50);
    t.Folder(kRootFolderId, u"empty");
    // Listing b.jpg twice tests that it is counted once.
    AppendChildId(*t.At(pics), jpg);  // listed twice: counted once
  };
  struct Case {
    const char* what;
    bool photoEdition;
    bool showAll;
    uint32_t count;
    uint32_t present;  // records left
  };
  const Case cases[] = {
      {"every type shown", false, false, 2, 5},  // root, docs, a.doc, pics, b.jpg
      {"photo edition", true, false, 1, 3},      // root, pics, b.jpg
      {"photo edition showing all files", true, true, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.photoEdition) UsePhotoEdition(c.showAll);
    TestVolume t;
    build(t);
    uint32_t count = 0;
    uint64_t bytes = 0;
    EXPECT_TRUE(CountAndPruneFiles(t.v, t.At(kRootFolderId), count, bytes));
    EXPECT_EQ(count, c.count);
    // 150 bytes is a.doc (100) plus b.jpg (50); 50 bytes is b.jpg alone.
    EXPECT_EQ(bytes, c.count == 2 ? 150u : 50u);
    EXPECT_EQ(t.At(kRootFolderId)->filesBelow, c.count);
    EXPECT_EQ(CountPresentRecords(t.v), c.present);
    EXPECT_SOUND(t.v);
  }

  UsePhotoEdition(false);
  TestVolume onlyDocs;
  onlyDocs.File(onlyDocs.Folder(kRootFolderId, u"docs"), u"a.doc", 100);
  uint32_t count = 0;
  uint64_t bytes = 0;
  // When no file is left the call returns false, and only the root remains.
  EXPECT_FALSE(CountAndPruneFiles(onlyDocs.v, onlyDocs.At(kRootFolderId), count, bytes));
  EXPECT_EQ(CountPresentRecords(onlyDocs.v), 1u) << "only the root is left";
  EXPECT_SOUND(onlyDocs.v);
}

// --- Whole volumes ------------------------------------------------------------------------------

TEST_F(RecordBuildTest, CompactionRenumbersSparseVolumesAndGivesBucketsBack) {
  {
    TestVolume t;
    t.File(kRootFolderId, u"a.txt", 1, true, 1999);
    CompactVolume(t.v);
    // The id 1999 makes nextId 2000, which is below the size at which compaction renumbers.
    EXPECT_EQ(NameOf(t.At(1999)), u"a.txt") << "volumes of 2,000 ids are never compacted";
  }
  TestVolume t;
  // Files f0 to f3 take ids 6 to 9; the folder at 3000 and the file at 150000 leave the volume
  // sparse.
  for (uint32_t i = 0; i < 4; ++i) t.File(kRootFolderId, Name("f", i), i + 1);
  uint32_t folder = t.Folder(kRootFolderId, u"far", true, 3000);
  t.File(folder, u"farthest.txt", 77, true, 150000);
  // The record at 150000 puts a table in bucket 4 before compaction.
  ASSERT_NE(t.v.buckets[4], nullptr);
  CompactVolume(t.v);
  // The two far records are renumbered 10 and 11, with their links rewritten, and every bucket
  // past the first is freed.
  EXPECT_EQ(t.v.nextId, 12u);
  EXPECT_EQ(NameOf(t.At(10)), u"farthest.txt");
  EXPECT_EQ(NameOf(t.At(11)), u"far");
  EXPECT_EQ(t.At(10)->parent, 11u);
  EXPECT_EQ(ChildrenOf(t.At(11)), Ids({10u}));
  for (uint32_t b = 1; b < kRecordBucketCount; ++b) EXPECT_EQ(t.v.buckets[b], nullptr) << b;
  EXPECT_SOUND(t.v);

  TestVolume fat;  // the deleted-files part of FAT32 keeps its order and its nextId
  fat.v.fsKind = kFsKindFat32;
  fat.v.splitKind = kSplitDeleted;
  fat.File(kRootFolderId, u"a", 1);
  fat.File(kRootFolderId, u"b", 1, true, 3000);
  fat.File(kRootFolderId, u"c", 1, true, 3001);
  // b and c move down to 7 and 8 in order, while nextId stays at 3002.
  CompactVolume(fat.v);
  EXPECT_EQ(fat.v.nextId, 3002u);
  EXPECT_EQ(NameOf(fat.At(7)), u"b");
  EXPECT_EQ(NameOf(fat.At(8)), u"c");
  EXPECT_EQ(fat.At(3000), nullptr);
  EXPECT_SOUND(fat.v);
}

TEST_F(RecordBuildTest, ADuplicateOutlivesItsSource) {
  // Held on the heap so the source can be destroyed before the copy is read.
  auto source = std::make_unique<TestVolume>();
  VolumeRecord& s = source->v;
  s.fsKind = kFsKindNtfs;
  s.name = u"Data volume";
  uint32_t dir = source->Folder(kRootFolderId, u"dir");
  FileRecord runs;
  InitFileRecord(runs, dir, u"runs.bin", kKindExistingFile);
  runs.extraBytes = 7;
  runs.extra = static_cast<uint8_t*>(AllocMem(7, 1));
  // Seven raw bytes of extra on an NTFS record, copied back by length and compared below.
  std::memcpy(runs.extra, "\x31\x08\x00\x10\x20\x00\x00", 7);
  AddRecord(s, runs, true);
  FileRecord video;
  InitFileRecord(video, dir, u"clip.mts", kKindDeletedFile);
  // On this video record extraBytes counts 2 pieces, and the block holds the bytes of both.
  video.extraBytes = 2;
  video.extra = static_cast<uint8_t*>(AllocMem(2 * sizeof(VideoPiece), 1));
  std::memset(video.extra, 0xAB, 2 * sizeof(VideoPiece));
  AddRecord(s, video, true);
  // Enough records for a second bucket that compaction cannot give back.
  for (uint32_t i = 0; i < 2100; ++i) source->File(dir, Name("n", i), i);
  s.fatCopy = static_cast<uint8_t*>(AllocMem(100, 1));
  s.fatCopyBytes = 100;
  std::memset(s.fatCopy, 0x5A, 100);
  s.bitmapCopy = static_cast<uint8_t*>(AllocMem(10, 1));
  s.bitmapCopyBytes = 10;

  struct Snapshot {
    std::u16string name;
    std::vector<uint32_t> children;
    std::vector<uint8_t> extra;
    uint64_t size;
  };
  std::vector<std::pair<uint32_t, Snapshot>> expected;
  // Takes a snapshot of every record before duplicating, so the comparison does not depend on the
  // source later.
  for (uint32_t id = 1; id < s.nextId; ++id) {
    const FileRecord* r = FindFileRecord(s, id);
    if (!r) continue;
    std::vector<uint8_t> extra;
    if (r->extra) extra.assign(r->extra, r->extra + CheckedBlockSize(r->extra));
    expected.push_back({id, {NameOf(r), ChildrenOf(r), extra, r->size}});
  }

  VolumeRecord copy{};
  // Returns 1 on success, and the copy owns its table.
  ASSERT_EQ(DuplicateVolume(s, copy), 1u);
  EXPECT_TRUE(copy.tableOwnership.IsOwner());
  source.reset();  // every block of the source is released: the copy must not read any of them

  EXPECT_EQ(copy.name, u"Data volume");
  EXPECT_EQ(CountPresentRecords(copy), expected.size());
  for (const auto& [id, snap] : expected) {
    SCOPED_TRACE(id);
    const FileRecord* r = FindFileRecord(copy, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(NameOf(r), snap.name);
    EXPECT_EQ(ChildrenOf(r), snap.children);
    std::vector<uint8_t> extra;
    if (r->extra) extra.assign(r->extra, r->extra + CheckedBlockSize(r->extra));
    EXPECT_EQ(extra, snap.extra);
    EXPECT_EQ(r->size, snap.size);
  }
  ASSERT_EQ(CheckedBlockSize(copy.fatCopy), 100u);
  EXPECT_EQ(copy.fatCopy[99], 0x5A);
  EXPECT_EQ(CheckedBlockSize(copy.bitmapCopy), 10u);
  EXPECT_SOUND(copy);
  // The copy frees on its own, since it shares no block with the source.
  EXPECT_TRUE(FreeVolumeRecords(copy));

  VolumeRecord empty{};
  VolumeRecord target{};
  // Duplicating an empty volume gives 0.
  EXPECT_EQ(DuplicateVolume(empty, target), 0u);
}

TEST_F(RecordBuildTest, ViewNodesLinkToTheirParentAndTheTreeIsFreedWhole) {
  VolumeRecord view{};
  view.fsKind = kFsKindViewTree;
  view.label = u"Virtual";
  ViewNode root;
  root.id = kRootFolderId;
  root.parent = kRootFolderId;
  // The root node is stored under its own id.
  ASSERT_EQ(AddViewNode(view, root), kRootFolderId);
  ViewNode category;
  category.id = kCategoryPhoto;
  category.parent = kRootFolderId;
  AddViewNode(view, category);
  ViewNode file;
  file.parent = kCategoryPhoto;
  file.volumeIndex = 4;
  file.recordId = 99;
  uint32_t fileId = AddViewNode(view, file);
  // A node given no id takes the next free one, which here is 8.
  EXPECT_EQ(fileId, 8u);
  const ViewNode* r = FindViewNode(view, kRootFolderId);
  // The root's list holds the root itself along with the category.
  EXPECT_EQ(Ids(r->children, r->children + r->childCount), Ids({kRootFolderId, kCategoryPhoto}))
      << "the root lists itself";
  EXPECT_EQ(FindViewNode(view, fileId)->recordId, 99u);
  ViewNode replacement;
  replacement.id = kCategoryPhoto;
  replacement.parent = kRootFolderId;
  // The replacement takes over the id kCategoryPhoto.
  AddViewNode(view, replacement);  // the old node's child array is released
  ViewNode far;
  far.id = kRecordIdLimit;
  // An id equal to kRecordIdLimit is refused, and the refusal is counted in refusedIdCount.
  EXPECT_EQ(AddViewNode(view, far), 0u);
  EXPECT_EQ(view.refusedIdCount, 1u);
  // Freeing the tree also clears the label, nextId and the first bucket.
  EXPECT_TRUE(FreeViewTree(view));
  EXPECT_TRUE(view.label.empty());
  EXPECT_EQ(view.nextId, 0u);
  EXPECT_EQ(view.buckets[0], nullptr);
}

}  // namespace
