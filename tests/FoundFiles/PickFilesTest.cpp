/*
 * Tests splitting a volume's record tree into an existing part and a deleted part, and picking
 * parts by recovery mode, scan location or path. Most cases build the same sample tree, run a
 * picking call, and compare Tree listings, in which a leading "~" marks a deleted entry; each
 * resulting part is then recounted and checked for a sound structure. Location cases set
 * CurrentVolume's location path and mount point globally, and TearDown clears both. The last cases
 * cover path parsing and deep or cyclic child lists.
 */
#include <string>
#include <vector>

#include "DiskAccess/Devices.h"
#include "FoundFiles/PickFiles.h"
#include "PickTestSupport.h"

namespace {

class PickFilesTest : public PickTestBase {
 protected:
  void TearDown() override {
    // Clears the global location so that later tests do not pick under a path set here.
    CurrentVolume.locationPath.clear();
    CurrentVolume.mountPoint.clear();
    PickTestBase::TearDown();
  }
};

// root: Docs (a.txt, ~b.txt, Sub (c.txt)), ~Gone (d.txt, ~e.txt), top.txt, ~topdel.txt, and the
// lost-files folder with ~lost.dat.
void BuildSample(TestVolume& t) {
  uint32_t docs = t.Folder(kRootFolderId, u"Docs");
  t.File(docs, u"a.txt", 10);
  // Add gives an entry an explicit kind; File makes an existing file.
  t.Add(docs, u"b.txt", kKindDeletedFile, 20);
  uint32_t sub = t.Folder(docs, u"Sub");
  t.File(sub, u"c.txt", 30);
  uint32_t gone = t.Add(kRootFolderId, u"Gone", kKindDeletedFolder);
  t.File(gone, u"d.txt", 40);
  t.Add(gone, u"e.txt", kKindDeletedFile, 50);
  t.File(kRootFolderId, u"top.txt", 1);
  t.Add(kRootFolderId, u"topdel.txt", kKindDeletedFile, 2);
  t.Add(kLostFolderId, u"lost.dat", kKindDeletedFile, 7);
}

// Gone is absent although it holds the existing d.txt, because a deleted folder goes whole to the
// deleted part.
const Lines kExistingPart = Sorted({"Docs/", "Docs/Sub/", "Docs/Sub/c.txt", "Docs/a.txt", "top.txt"});
// A deleted folder stays whole, existing files included; Sub held only existing files and goes.
const Lines kDeletedPart = Sorted({"Docs/", "Docs/~b.txt", "~Gone/", "~Gone/d.txt", "~Gone/~e.txt",
                                   "~Lost Files/", "~Lost Files/~lost.dat", "~topdel.txt"});
// What remains of the deleted part when only the lost-files folder qualifies.
const Lines kLostOnly = Sorted({"~Lost Files/", "~Lost Files/~lost.dat"});

::testing::AssertionResult SoundAfterRecount(VolumeRecord& v) {
  // Picking leaves folder totals to the store's count; the structure must be sound already.
  RecountFolderTotals(v);
  // IsSound returns an AssertionResult, so its failure message reaches the EXPECT_TRUE at the call
  // site.
  return IsSound(v);
}

// --- The split ----------------------------------------------------------------------------------

TEST_F(PickFilesTest, SplitGivesAnExistingPartAndADeletedPart) {
  TestVolume t;
  BuildSample(t);
  VolumeRecord target;
  // The existing part stays in t.v and the deleted part goes to target, and each is marked with
  // its split kind.
  ASSERT_TRUE(SplitNormalDeleted(t.v, target));
  EXPECT_EQ(Tree(t.v), kExistingPart);
  EXPECT_EQ(Tree(target), kDeletedPart);
  EXPECT_EQ(t.v.splitKind, kSplitExisting);
  EXPECT_EQ(target.splitKind, kSplitDeleted);
  // Dropped records are freed, not merely unlinked.
  EXPECT_TRUE(SoundAfterRecount(t.v));
  EXPECT_TRUE(SoundAfterRecount(target));
  // target owns its own table and is freed explicitly at the end.
  EXPECT_NE(target.buckets[0], t.v.buckets[0]) << "the parts own separate tables";
  FreeVolumeRecords(target);
}

TEST_F(PickFilesTest, DeletedRootKeepsEverythingInTheDeletedPartOnly) {
  TestVolume t;
  BuildSample(t);
  // Marking the root deleted sends the whole tree to the deleted part; the root record itself
  // stays in the emptied source.
  SetRecordKind(*t.At(kRootFolderId), kKindDeletedFolder);
  const Lines whole = Tree(t.v);
  VolumeRecord target;
  ASSERT_TRUE(SplitNormalDeleted(t.v, target));
  EXPECT_TRUE(Tree(t.v).empty());
  EXPECT_NE(t.At(kRootFolderId), nullptr) << "the root is never freed";
  EXPECT_EQ(Tree(target), whole);
  EXPECT_TRUE(SoundAfterRecount(t.v));
  FreeVolumeRecords(target);
}

TEST_F(PickFilesTest, NoPickFileRefusesTheSplitAndPassesVolumesThrough) {
  // With NoPickFile set, the split is refused and target is left untouched, as the zero nextId
  // shows.
  SetBaseCfgValue(u"NoPickFile", u"1");
  TestVolume t;
  BuildSample(t);
  const Lines whole = Tree(t.v);
  VolumeRecord target;
  EXPECT_FALSE(SplitNormalDeleted(t.v, target));
  EXPECT_EQ(target.nextId, 0u);

  // The table pointer is taken before the call so that the check can tell a move from a copy.
  void* table = t.v.buckets[0];
  PickedList out;
  PickFilesOfVolumes(kRecoveryModeDeleted, t.v, out.list);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_EQ(out.list[0].buckets[0], table) << "the same volume, moved into the list";
  EXPECT_TRUE(out.list[0].tableOwnership.IsOwner());
  EXPECT_EQ(Tree(out.list[0]), whole);
}

// --- Picking by mode ----------------------------------------------------------------------------

TEST_F(PickFilesTest, PickFilesOfVolumesAppendsThePartsOfTheMode) {
  struct Row {
    uint32_t mode;
    std::vector<Lines> parts;
  };
  // The deleted mode gives only the deleted part; modes 0 and 7 give both parts, existing first;
  // the emptied-recycle-bin mode gives only lost files, as the sample has no recycle bin.
  const Row rows[] = {{kRecoveryModeDeleted, {kDeletedPart}},
                      {0, {kExistingPart, kDeletedPart}},
                      {7, {kExistingPart, kDeletedPart}},
                      {kRecoveryModeEmptiedRecycleBin, {kLostOnly}}};
  for (const Row& row : rows) {
    TestVolume t;
    BuildSample(t);
    PickedList out;
    PickFilesOfVolumes(row.mode, t.v, out.list);
    ASSERT_EQ(out.list.size(), row.parts.size()) << "mode " << row.mode;
    for (uint32_t i = 0; i < out.list.size(); ++i) {
      EXPECT_EQ(Tree(out.list[i]), row.parts[i]) << "mode " << row.mode << " part " << i;
      EXPECT_TRUE(out.list[i].tableOwnership.IsOwner());
      EXPECT_TRUE(SoundAfterRecount(out.list[i]));
    }
  }
}

TEST_F(PickFilesTest, EmptiedRecycleBinModeKeepsTheRecycleBinAndLostFiles) {
  TestVolume t;
  BuildSample(t);
  // The recycle bin is a deleted folder under the root; its user folder is an existing folder and
  // so shows without "~" in the listing.
  uint32_t bin = t.Add(kRootFolderId, u"Recycle Bin", kKindDeletedFolder);
  uint32_t user = t.Folder(bin, u"S-1-5-21-7");
  t.Add(user, u"$RAB12.jpg", kKindDeletedFile, 99);
  PickedList out;
  PickFilesOfVolumes(kRecoveryModeEmptiedRecycleBin, t.v, out.list);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_EQ(Tree(out.list[0]), Sorted({"~Lost Files/", "~Lost Files/~lost.dat", "~Recycle Bin/",
                                        "~Recycle Bin/S-1-5-21-7/", "~Recycle Bin/S-1-5-21-7/~$RAB12.jpg"}));

  // Without a recycle bin and with an empty lost-files folder nothing is appended, and the
  // volume is released (LeakSanitizer checks).
  TestVolume bare;
  bare.File(kRootFolderId, u"x.txt", 1);
  PickedList none;
  PickFilesOfVolumes(kRecoveryModeEmptiedRecycleBin, bare.v, none.list);
  EXPECT_TRUE(none.list.empty());
  // The null table shows that the volume was released even though nothing was appended.
  EXPECT_EQ(bare.v.buckets[0], nullptr);
}

TEST_F(PickFilesTest, EmptiedRecycleBinModeSurvivesRenumberingByCompaction) {
  // More than 2,000 ids with few left present: copying the volume compacts it and moves the
  // recycle bin to lower ids. The kept ids must be those of the compacted table.
  TestVolume t;
  uint32_t junk = t.Folder(kRootFolderId, u"junk");
  std::vector<uint32_t> junkFiles;
  // The 2,500 files push the bin's ids past 2,500 before they are all removed.
  for (int i = 0; i < 2500; ++i) junkFiles.push_back(t.File(junk, u"j.bin", 1));
  uint32_t bin = t.Add(kRootFolderId, u"Recycle Bin", kKindDeletedFolder);
  uint32_t kept = t.Add(bin, u"$Rkeep.jpg", kKindDeletedFile, 5);
  ASSERT_GT(kept, 2500u);
  for (uint32_t id : junkFiles) FreeFileRecord(t.At(id));
  // Emptying the junk folder's child list makes the folder itself stop resolving, as the next
  // assertion requires.
  ReplaceChildIds(*t.At(junk), {}, junkFiles);
  ASSERT_EQ(t.At(junk), nullptr);

  PickedList out;
  PickFilesOfVolumes(kRecoveryModeEmptiedRecycleBin, t.v, out.list);
  ASSERT_EQ(out.list.size(), 1u);
  // A nextId below 100 shows that the copy was renumbered; the listing then shows that the kept
  // bin entries were found under their new ids.
  EXPECT_LT(out.list[0].nextId, 100u) << "the copy was compacted";
  EXPECT_EQ(Tree(out.list[0]), Sorted({"~Lost Files/", "~Recycle Bin/", "~Recycle Bin/~$Rkeep.jpg"}));
}

// --- Picking under a scan location --------------------------------------------------------------

TEST_F(PickFilesTest, PickFilesOfVolumeKeepsWhatLiesUnderTheLocation) {
  struct Row {
    const char16_t* location;
    const char16_t* mount;
    uint32_t mode;
    std::vector<Lines> parts;
  };
  const Lines docsExisting = Sorted({"Docs/", "Docs/Sub/", "Docs/Sub/c.txt", "Docs/a.txt"});
  const Lines docsDeleted = Sorted({"Docs/", "Docs/~b.txt", "~Lost Files/", "~Lost Files/~lost.dat"});
  // Drive-letter paths are used as given, mount paths are made relative, and names match without
  // case; ancestors of the location are kept, and the deleted part always keeps the lost files.
  const Row rows[] = {
      {u"C:\\Docs", u"", 0, {docsExisting, docsDeleted}},
      {u"/media/usb/Docs", u"/media/usb", 0, {docsExisting, docsDeleted}},
      // Mounted FAT volumes show short names in lower case.
      {u"/media/usb/docs/", u"/media/usb", 0, {docsExisting, docsDeleted}},
      {u"/media/usb/Docs/Sub", u"/media/usb", 0, {Sorted({"Docs/", "Docs/Sub/", "Docs/Sub/c.txt"}), kLostOnly}},
      {u"/media/usb", u"/media/usb", 0, {kExistingPart, kDeletedPart}},
      {u"C:\\Docs", u"", kRecoveryModeDeleted, {docsDeleted}},
      {u"C:\\Docs", u"", kRecoveryModeEmptiedRecycleBin, {docsDeleted}},
      // A location that is not found leaves the existing part empty (freed); the deleted part
      // still has the lost files.
      {u"C:\\Nowhere", u"", 0, {kLostOnly}},
      {u"C:\\Nowhere", u"", kRecoveryModeDeleted, {kLostOnly}},
  };
  for (const Row& row : rows) {
    // The location is a global, set before each row's volume is built.
    CurrentVolume.locationPath = row.location;
    TestVolume t;
    t.v.mountPoint = row.mount;
    BuildSample(t);
    PickedList out;
    PickFilesOfVolume(row.mode, t.v, out.list);
    const std::string label = Utf16ToUtf8(row.location) + " mode " + std::to_string(row.mode);
    ASSERT_EQ(out.list.size(), row.parts.size()) << label;
    for (uint32_t i = 0; i < out.list.size(); ++i) {
      EXPECT_EQ(Tree(out.list[i]), row.parts[i]) << label << " part " << i;
      EXPECT_TRUE(SoundAfterRecount(out.list[i])) << label;
    }
  }
}

TEST_F(PickFilesTest, NothingUnderAnyPathLeavesTheVolumeAsItWas) {
  TestVolume t;
  BuildSample(t);
  const Lines whole = Tree(t.v);
  // No path resolves: one passes through a file and one is empty, so the call returns false and
  // changes nothing.
  EXPECT_FALSE(PickFilesUnderPaths(t.v, {u"C:\\Docs\\Missing", u"Gone\\d.txt\\x", u""}));
  EXPECT_EQ(Tree(t.v), whole);
}

TEST_F(PickFilesTest, CollectPathIdsFollowsTheComponents) {
  TestVolume t;
  BuildSample(t);
  const uint32_t docs = FindChildByName(kRootFolderId, t.v, u"Docs");
  const uint32_t sub = FindChildByName(docs, t.v, u"Sub");
  const uint32_t c = FindChildByName(sub, t.v, u"c.txt");
  ASSERT_NE(c, 0u);
  struct Row {
    const char16_t* path;
    bool found;
    std::vector<uint32_t> ids;
  };
  // The ids list the root, each component, then the subtree of the last one, which begins with
  // that record itself; so Sub appears twice, and c.txt twice when it is named. A drive prefix and
  // a trailing separator are dropped, and case is ignored.
  const Row rows[] = {
      {u"C:\\Docs\\Sub", true, {kRootFolderId, docs, sub, sub, c}},
      {u"Docs\\Sub", true, {kRootFolderId, docs, sub, sub, c}},
      {u"DOCS\\sub\\C.TXT", true, {kRootFolderId, docs, sub, c, c}},
      {u"Docs\\Sub\\", true, {kRootFolderId, docs, sub, sub, c}},
      {u"C:\\", false, {}},  // a bare drive root names no child
      {u"", false, {}},
      {u"Docs\\Missing", false, {}},
      {u"\\Docs", false, {}},  // a separator at the start makes the whole text one name
  };
  for (const Row& row : rows) {
    KeepList out;
    EXPECT_EQ(CollectPathIds(t.v, row.path, out), row.found) << Utf16ToUtf8(row.path);
    if (!row.found) continue;
    std::vector<uint32_t> ids;
    for (const KeepEntry& e : out) ids.push_back(e.id);
    EXPECT_EQ(ids, row.ids) << Utf16ToUtf8(row.path);
  }

  KeepList whole;
  EXPECT_TRUE(CollectPathIds(t.v, u"\\", whole));
  // A lone separator resolves to the root, so the list holds the root and then every present
  // record.
  EXPECT_EQ(whole.size(), 1 + CountPresentRecords(t.v)) << "the root itself, then its whole tree";
}

TEST_F(PickFilesTest, FindChildByNamePrefersTheExactName) {
  TestVolume t;
  // The upper-case folder is added first, so a caseless lookup finds it before the exact one.
  uint32_t upper = t.Folder(kRootFolderId, u"PHOTOS");
  uint32_t exact = t.Folder(kRootFolderId, u"Photos");
  EXPECT_EQ(FindChildByName(kRootFolderId, t.v, u"Photos"), exact);
  EXPECT_EQ(FindChildByName(kRootFolderId, t.v, u"photos"), upper) << "first caseless match";
  EXPECT_EQ(FindChildByName(kRootFolderId, t.v, u"Photo"), 0u);
  EXPECT_EQ(FindChildByName(exact, t.v, u"x"), 0u);
}

TEST_F(PickFilesTest, PathPartsAndVolumeRelativeLocations) {
  // Splitting happens at a single backslash; a second backslash starts the next part, a leading
  // one keeps the text whole, and empty text gives no parts.
  const std::pair<const char16_t*, std::vector<std::u16string>> splits[] = {
      {u"a\\b\\c", {u"a", u"b", u"c"}},
      {u"a\\\\b", {u"a", u"\\b"}},
      {u"\\a", {u"\\a"}},
      {u"abc", {u"abc"}},
      {u"", {}},
  };
  for (const auto& [text, expected] : splits) {
    std::u16string rest = text;
    std::u16string part;
    std::vector<std::u16string> parts;
    while (SplitFirstPathPart(part, rest)) parts.push_back(part);
    EXPECT_EQ(parts, expected) << Utf16ToUtf8(text);
  }

  // The mount prefix is removed with or without its trailing slash and the rest uses backslashes;
  // the mount point itself gives "\\", and /media/usbkey shares only text with /media/usb, so it
  // is not under it.
  const std::tuple<const char16_t*, const char16_t*, const char16_t*> locations[] = {
      {u"/media/usb/a/b", u"/media/usb", u"a\\b"},
      {u"/media/usb/a/b", u"/media/usb/", u"a\\b"},
      {u"/media/usb", u"/media/usb", u"\\"},
      {u"/media/usb/", u"/media/usb", u"\\"},
      {u"/media/usbkey/a", u"/media/usb", u"media\\usbkey\\a"},  // not under the mount point
      {u"/home/bob", u"/", u"home\\bob"},
      {u"/home/bob", u"", u"home\\bob"},
      {u"C:\\Docs", u"/media/usb", u"C:\\Docs"},
  };
  for (const auto& [location, mount, expected] : locations)
    EXPECT_EQ(VolumeRelativeLocation(location, mount), expected) << Utf16ToUtf8(location);
}

// --- Damaged trees ------------------------------------------------------------------------------

TEST_F(PickFilesTest, DeepAndCyclicTreesAreWalkedWithoutRecursion) {
  TestVolume t;
  constexpr uint32_t kDepth = 60000;
  uint32_t parent = kRootFolderId;
  uint32_t first = 0;
  for (uint32_t i = 0; i < kDepth; ++i) {
    // Records are added with the last argument false; RebuildChildLists builds the child lists
    // once the 60,000-deep chain exists.
    parent = t.Add(parent, u"d", kKindExistingFolder, 0, false);
    if (!first) first = parent;
  }
  uint32_t bottom = t.Add(parent, u"deep.txt", kKindDeletedFile, 1, false);
  RebuildChildLists(t.v, false);

  KeepList all;
  EXPECT_TRUE(CollectSubtreeIds(t.v, first, all));
  // 60,000 folders plus deep.txt, collected without overflowing the stack.
  EXPECT_EQ(all.size(), kDepth + 1);
  // The chain holds only a deleted file, so pruning to existing files keeps nothing and frees the
  // chain down to its bottom.
  EXPECT_FALSE(PruneByFileState(t.v, first, kPruneKeepExisting)) << "no existing file anywhere";
  EXPECT_EQ(t.At(first), nullptr);
  EXPECT_EQ(t.At(bottom), nullptr);

  // A child list that names an ancestor.
  TestVolume c;
  uint32_t a = c.Folder(kRootFolderId, u"a");
  uint32_t b = c.Folder(a, u"b");
  uint32_t f = c.Add(b, u"f.txt", kKindDeletedFile, 3);
  // b's child list now names its own parent a, forming a cycle.
  AppendChildId(*c.At(b), a);
  KeepList cyc;
  EXPECT_TRUE(CollectSubtreeIds(c.v, a, cyc));
  // a, b and f.txt are each counted once although the cycle leads back to a.
  EXPECT_EQ(cyc.size(), 3u);
  EXPECT_TRUE(PruneByFileState(c.v, a, kPruneKeepDeleted));
  EXPECT_NE(c.At(f), nullptr);
}

}  // namespace
