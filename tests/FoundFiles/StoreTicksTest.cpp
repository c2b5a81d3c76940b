// The ticks the user made while a deep scan ran, kept when the store is rebuilt with the organised
// results: a volume read while the scan ran comes back split into its existing and deleted files
// and with files found later, and the carved files come back renamed by their metadata.
#include <gtest/gtest.h>

#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/PickFiles.h"
#include "FoundFiles/StoreTicks.h"
#include "StoreTestSupport.h"

namespace {

class StoreTicks : public StoreTestBase {
 protected:
  // A FAT32 volume at sector 2048 as the scan reads it; `later` adds what the organisation finds
  // besides. Split 0 is the whole volume, 1 its existing files, 2 its deleted ones.
  static void FillFat(TestVolume& t, uint32_t split, bool later) {
    t.v.fsKind = kFsKindFat32;
    t.v.startSector = 2048;
    t.v.splitKind = split;
    if (split != 2) {
      const uint32_t dcim = t.Folder(kRootFolderId, u"DCIM");
      t.Add(dcim, u"a.jpg", kKindExistingFile, 10, true, 0, 100);
      t.Add(dcim, u"b.jpg", kKindExistingFile, 20, true, 0, 200);
      if (later) t.Add(dcim, u"c.jpg", kKindExistingFile, 30, true, 0, 300);
    }
    const uint32_t docs = t.Add(kRootFolderId, u"Docs", split == 2 ? kKindDeletedFolder : kKindExistingFolder);
    if (split != 2) {
      t.Add(docs, u"x.doc", kKindExistingFile, 40, true, 0, 400);
      t.Add(docs, u"z.doc", kKindExistingFile, 50, true, 0, 500);
    }
    if (split != 1) t.Add(docs, u"x.doc", kKindDeletedFile, 45, true, 0, 450);  // an older x.doc, deleted
  }
  static void AddCarved(VolumeRecord& carved, uint64_t location, const char16_t* name) {
    FileRecord r;
    InitFileRecord(r, kTypeJpeg, name, kKindExistingFile);
    r.typeId = kTypeJpeg;
    r.location = location;
    r.size = 1000;
    EnsureTypeFolder(carved, kTypeJpeg);
    if (AddRecord(carved, r, true) == 0) FreeFileRecord(&r);
  }
  // The file of that path (names below the root) in volume a, or 0.
  uint32_t Find(uint32_t a, std::initializer_list<std::u16string_view> path, uint64_t location = 0) {
    const VolumeRecord& v = store.volumes[a];
    uint32_t at = kRootFolderId;
    size_t depth = 0;
    for (std::u16string_view name : path) {
      ++depth;
      uint32_t next = 0;
      for (uint32_t child : ChildrenOf(FindFileRecord(v, at))) {
        const FileRecord* r = FindFileRecord(v, child);
        if (r && RecordName(*r) == name && (depth < path.size() || location == 0 || r->location == location)) next = child;
      }
      if (next == 0) return 0;
      at = next;
    }
    return at;
  }
  // The carved file that starts at that sector, or 0.
  uint32_t FindCarved(uint64_t location, std::u16string_view name) {
    const VolumeRecord& v = store.volumes[kCarvedVolumeIndex];
    for (uint32_t id = kRootFolderId + 1; id < v.nextId; ++id) {
      const FileRecord* r = FindFileRecord(v, id);
      if (r && !IsFolderRecord(*r) && r->location == location && RecordName(*r) == name) return id;
    }
    return 0;
  }
  uint32_t Tick(uint32_t a, uint32_t id) {
    uint32_t state = 0;
    EXPECT_TRUE(GetCheckState(store, a, id, state));
    return state;
  }
};

TEST_F(StoreTicks, TicksMadeWhileTheScanRanStayOnTheOrganisedResults) {
  RebuildFileStore(store, nullptr, false);
  {
    TestVolume whole;
    FillFat(whole, 0, false);
    ASSERT_EQ(AddVolumeToStore(whole.v, store, nullptr, false), 1u);
  }
  for (const auto& [location, name] : {std::pair{5000ull, u"5000.jpg"}, std::pair{6000ull, u"6000.jpg"}}) {
    StoreWriteLock lock(store.StoreLock);
    AddCarved(store.volumes[kCarvedVolumeIndex], location, name);
  }
  // The user ticks the folder DCIM (two pictures), the deleted x.doc and the carved file at 6000.
  const uint32_t whole = kFirstRealVolumeIndex;
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, whole, Find(whole, {u"DCIM"})));
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, whole, Find(whole, {u"Docs", u"x.doc"}, 450)));
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kCarvedVolumeIndex, FindCarved(6000, u"6000.jpg")));
  uint32_t count = 0;
  uint64_t bytes = 0;
  SumCheckedAllVolumes(store, count, bytes);
  ASSERT_EQ(count, 4u);

  // The organised results: the volume split, with a file found later; the carved files renamed.
  VolumeList list;
  {
    VolumeRecord carved;
    carved.fsKind = kFsKindCarved;
    AddRootAndLostFolders(carved);
    carved.nextId = kCarvedFirstRecordId;
    AddCarved(carved, 5000, u"5000.jpg");
    AddCarved(carved, 6000, u"Holiday.jpg");
    AddCarved(carved, 7000, u"7000.jpg");
    list.push_back(std::move(carved));
    TestVolume existing, deleted;
    FillFat(existing, 1, true);
    FillFat(deleted, 2, true);
    list.push_back(std::move(existing.v));
    list.push_back(std::move(deleted.v));
  }
  // As the scan ends: the ticks kept, the store emptied, then rebuilt with the results.
  KeepStoreTicks(store);
  ClearFileStore(store);
  RebuildStoreWithVolumes(store, nullptr, list);
  FreeVolumeList(list);
  ASSERT_EQ(store.volumeCount, 6u);
  const uint32_t existing = 4, deleted = 5;
  ASSERT_EQ(store.volumes[existing].splitKind, 1u);

  // The folder ticked whole, with the file found after the tick.
  EXPECT_EQ(Tick(existing, Find(existing, {u"DCIM"})), kCheckFull);
  for (const char16_t* name : {u"a.jpg", u"b.jpg", u"c.jpg"}) EXPECT_EQ(Tick(existing, Find(existing, {u"DCIM", name})), kCheckFull);
  // The deleted x.doc, not the live one of the same name; their folders follow their files.
  EXPECT_EQ(Tick(deleted, Find(deleted, {u"Docs", u"x.doc"})), kCheckFull);
  EXPECT_EQ(Tick(deleted, Find(deleted, {u"Docs"})), kCheckFull);
  EXPECT_EQ(Tick(existing, Find(existing, {u"Docs", u"x.doc"})), kCheckNone);
  EXPECT_EQ(Tick(existing, Find(existing, {u"Docs"})), kCheckNone);
  EXPECT_EQ(Tick(existing, kRootFolderId), kCheckPartial);
  // The carved file where it starts, under its new name.
  EXPECT_EQ(Tick(kCarvedVolumeIndex, FindCarved(6000, u"Holiday.jpg")), kCheckFull);
  EXPECT_EQ(Tick(kCarvedVolumeIndex, FindCarved(5000, u"5000.jpg")), kCheckNone);
  SumCheckedAllVolumes(store, count, bytes);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(bytes, 10u + 20 + 30 + 45 + 1000);
}

// Nothing ticked stays nothing ticked; a ticked item the results no longer hold is dropped, and
// ticks kept by a scan whose results never came do not reach the next scan's.
TEST_F(StoreTicks, AnItemTheResultsDoNotHoldStaysUnticked) {
  RebuildFileStore(store, nullptr, false);
  {
    TestVolume whole;
    FillFat(whole, 0, false);
    ASSERT_EQ(AddVolumeToStore(whole.v, store, nullptr, false), 1u);
  }
  EXPECT_TRUE(TakeStoreTicks(store).empty());
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kFirstRealVolumeIndex, Find(kFirstRealVolumeIndex, {u"Docs", u"z.doc"})));
  VolumeList list;
  {
    TestVolume deleted;
    FillFat(deleted, 2, true);  // only the deleted files: z.doc is not among them
    list.push_back(std::move(deleted.v));
  }
  KeepStoreTicks(store);
  ClearFileStore(store);
  RebuildStoreWithVolumes(store, nullptr, list);
  uint32_t count = 0;
  uint64_t bytes = 0;
  SumCheckedAllVolumes(store, count, bytes);
  EXPECT_EQ(count, 0u);

  RebuildFileStore(store, nullptr, false);
  {
    TestVolume whole;
    FillFat(whole, 0, false);
    ASSERT_EQ(AddVolumeToStore(whole.v, store, nullptr, false), 1u);
  }
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kFirstRealVolumeIndex, Find(kFirstRealVolumeIndex, {u"DCIM"})));
  KeepStoreTicks(store);
  ClearFileStore(store);
  RebuildFileStore(store, nullptr, false);  // the next scan starts
  list = VolumeList();
  {
    TestVolume again;
    FillFat(again, 0, true);
    list.push_back(std::move(again.v));
  }
  RebuildStoreWithVolumes(store, nullptr, list);
  FreeVolumeList(list);
  SumCheckedAllVolumes(store, count, bytes);
  EXPECT_EQ(count, 0u);
}

// While the scan runs a volume shows its deleted files among the live ones; the organised results
// split it in two, and what was ticked stays ticked in the part that holds it: a folder ticked
// whole in both parts, a deleted file in the deleted part, even where a live file shares its name
// and size and its start was settled only when the scan ended.
TEST_F(StoreTicks, TicksFollowTheSplitIntoExistingAndDeletedFiles) {
  // DCIM: two live pictures, a deleted one, and a deleted older a.jpg of the live one's size.
  auto fill = [](TestVolume& t, uint64_t oldCopyAt) {
    t.v.fsKind = kFsKindFat32;
    t.v.startSector = 2048;
    t.v.label = u"PHOTOS";
    const uint32_t dcim = t.Folder(kRootFolderId, u"DCIM");
    t.Add(dcim, u"a.jpg", kKindExistingFile, 10, true, 0, 100);
    t.Add(dcim, u"b.jpg", kKindExistingFile, 20, true, 0, 200);
    t.Add(dcim, u"photo3.jpg", kKindDeletedFile, 30, true, 0, 300);
    t.Add(dcim, u"a.jpg", kKindDeletedFile, 10, true, 0, oldCopyAt);
    t.Add(t.Folder(kRootFolderId, u"Docs"), u"x.doc", kKindExistingFile, 40, true, 0, 400);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string_view, uint64_t>> ticked;  // names in DCIM and where they start; "" the folder
    uint32_t existingFiles, deletedFiles;
  };
  const Case cases[] = {
      {"the folder", {{u"", 0}}, 2, 2},
      {"the deleted files", {{u"photo3.jpg", 300}, {u"a.jpg", 150}}, 0, 2},
      {"the live a.jpg", {{u"a.jpg", 100}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RebuildFileStore(store, nullptr, false);
    {
      TestVolume whole;
      fill(whole, 150);
      ASSERT_EQ(AddVolumeToStore(whole.v, store, nullptr, false), 1u);
    }
    const uint32_t whole = kFirstRealVolumeIndex;
    for (const auto& [name, location] : c.ticked) {
      const uint32_t id = name.empty() ? Find(whole, {u"DCIM"}) : Find(whole, {u"DCIM", name}, location);
      ASSERT_NE(id, 0u);
      ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, whole, id));
    }
    uint32_t asked = 0, count = 0;
    uint64_t askedBytes = 0, bytes = 0;
    SumCheckedAllVolumes(store, asked, askedBytes);
    ASSERT_EQ(asked, c.existingFiles + c.deletedFiles);

    VolumeList list;
    {
      TestVolume existing;
      VolumeRecord deleted;  // the split makes it whole
      fill(existing, 0x9000);  // the deleted a.jpg's start, settled as the scan ended
      ASSERT_TRUE(SplitNormalDeleted(existing.v, deleted));
      list.push_back(std::move(existing.v));
      list.push_back(std::move(deleted));
    }
    KeepStoreTicks(store);
    ClearFileStore(store);
    RebuildStoreWithVolumes(store, nullptr, list);
    FreeVolumeList(list);
    ASSERT_EQ(store.volumeCount, 6u);
    const uint32_t existing = 4, deleted = 5;
    ASSERT_EQ(store.volumes[deleted].splitKind, kSplitDeleted);

    uint32_t inExisting = 0, inDeleted = 0;
    uint64_t unused = 0;
    SumCheckedFiles(store, existing, kRootFolderId, inExisting, unused);
    SumCheckedFiles(store, deleted, kRootFolderId, inDeleted, unused);
    EXPECT_EQ(inExisting, c.existingFiles);
    EXPECT_EQ(inDeleted, c.deletedFiles);
    SumCheckedAllVolumes(store, count, bytes);
    EXPECT_EQ(count, asked);
    EXPECT_EQ(bytes, askedBytes);
    if (c.deletedFiles != 0) {
      EXPECT_EQ(Tick(deleted, Find(deleted, {u"DCIM", u"photo3.jpg"})), kCheckFull);
      EXPECT_EQ(Tick(deleted, Find(deleted, {u"DCIM", u"a.jpg"})), kCheckFull);
    }
    if (c.existingFiles == 0) {
      EXPECT_EQ(Tick(existing, Find(existing, {u"DCIM", u"a.jpg"})), kCheckNone);
    }
    EXPECT_EQ(Tick(existing, Find(existing, {u"Docs"})), kCheckNone);
    ClearFileStore(store);
  }
}

}  // namespace
