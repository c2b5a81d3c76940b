#include <cstring>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "RecordTestSupport.h"

namespace {

class VolumeRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadRecordTestTexts(); }
};

TEST_F(VolumeRecordTest, IdsMapToBucketsAndSlotsUpToTheLastBucket) {
  struct Row {
    uint32_t id;
    bool mapped;
    uint32_t bucket;
    uint32_t slot;
  };
  const Row rows[] = {
      {0, true, 0, 0},           {1999, true, 0, 1999},      {2000, true, 1, 0},
      {9999, true, 1, 7999},     {10000, true, 2, 0},        {49999, true, 2, 39999},
      {50000, true, 3, 0},       {149999, true, 3, 99999},   {150000, true, 4, 0},
      {1999999, true, 22, 49999}, {2000000, true, 22, 50000}, {6149999, true, 63, 99999},
      {6150000, false, 0, 0},    {UINT32_MAX, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    uint32_t bucket = 77;
    uint32_t slot = 77;
    ASSERT_EQ(RecordIdToSlot(row.id, bucket, slot), row.mapped);
    if (!row.mapped) continue;
    EXPECT_EQ(bucket, row.bucket);
    EXPECT_EQ(slot, row.slot);
    EXPECT_LT(slot, RecordBucketElements(bucket));
  }

  // Slots can be made for every id of the table, bucket 63 included; not for 0 or past the end.
  TestVolume t(false);
  EXPECT_EQ(GetOrCreateFileRecordSlot(0, t.v), nullptr);
  EXPECT_EQ(GetOrCreateFileRecordSlot(kRecordIdLimit, t.v), nullptr);
  FileRecord* last = GetOrCreateFileRecordSlot(kRecordIdLimit - 1, t.v);
  ASSERT_NE(last, nullptr);
  ASSERT_NE(t.v.buckets[63], nullptr);
  EXPECT_EQ(CheckedBlockSize(t.v.buckets[63]), 100000 * sizeof(FileRecord));
  EXPECT_EQ(last, static_cast<FileRecord*>(t.v.buckets[63]) + 99999);
  EXPECT_EQ(t.v.nextId, 0u) << "making a slot does not move nextId";
  ASSERT_NE(GetOrCreateFileRecordSlot(1999, t.v), nullptr);
  EXPECT_EQ(CheckedBlockSize(t.v.buckets[0]), 2000 * sizeof(FileRecord));
}

TEST_F(VolumeRecordTest, PresenceNeedsTheSlotIdAndForFilesAName) {
  TestVolume t(false);
  FileRecord* slot = GetOrCreateFileRecordSlot(7, t.v);
  slot->id = 7;  // a slot with its id but no name
  EXPECT_EQ(FindFileRecord(t.v, 7), nullptr) << "nextId is still 0";
  t.v.nextId = 10;
  EXPECT_EQ(FindFileRecord(t.v, 7), nullptr) << "no name: absent";
  slot->name = CopyNameToHeap(u"a.txt", 1);
  EXPECT_EQ(FindFileRecord(t.v, 7), slot);
  EXPECT_EQ(FindFileRecord(t.v, 0), nullptr);
  EXPECT_EQ(FindFileRecord(t.v, 8), nullptr) << "slot 8 holds id 0";
  t.v.nextId = 5000;
  EXPECT_EQ(FindFileRecord(t.v, 4000), nullptr) << "bucket 1 was never made";

  // The same slot content in a view tree: nodes need no name.
  VolumeRecord view{};
  view.fsKind = kFsKindViewTree;
  ViewNode* node = GetOrCreateViewNodeSlot(7, view);
  node->id = 7;
  view.nextId = 10;
  EXPECT_EQ(FindViewNode(view, 7), node);
  EXPECT_EQ(FindViewNode(view, 8), nullptr);
  EXPECT_EQ(FindViewNode(view, 10), nullptr);
  EXPECT_TRUE(FreeViewTree(view));
  EXPECT_EQ(view.buckets[0], nullptr);
}

TEST_F(VolumeRecordTest, LargeIdsAreKeptAndRefusedIdsAreCounted) {
  TestVolume t;
  // Ids past two million belong to large NTFS volumes and are stored like any other.
  ASSERT_EQ(t.File(kRootFolderId, u"a.jpg", 10, true, 2000000), 2000000u);
  ASSERT_EQ(t.File(kRootFolderId, u"b.jpg", 10, true, kRecordIdLimit - 1), kRecordIdLimit - 1);
  EXPECT_EQ(NameOf(t.At(kRecordIdLimit - 1)), u"b.jpg");
  EXPECT_EQ(t.v.nextId, kRecordIdLimit);

  FileRecord r;
  InitFileRecord(r, kRootFolderId, u"c.jpg", kKindExistingFile);
  r.id = 0;  // the next id is past the table now
  EXPECT_EQ(AddRecord(t.v, r, true), 0u);
  ASSERT_NE(r.name, nullptr) << "a refused record stays the caller's";
  FreeFileRecord(&r);
  EXPECT_EQ(t.v.refusedIdCount, 1u);
  EXPECT_SOUND(t.v);
}

TEST_F(VolumeRecordTest, ANewVolumeRecordIsEmptyAndOwnsItsTable) {
  VolumeRecord v{};
  EXPECT_TRUE(v.name.empty() && v.volumePath.empty() && v.mountPoint.empty() && v.label.empty());
  EXPECT_EQ(v.driveLetter, 0);
  EXPECT_EQ(v.nextId, 0u);
  EXPECT_EQ(v.fatCopy, nullptr);
  for (void* b : v.buckets) EXPECT_EQ(b, nullptr);
  uint8_t zeros[512] = {};
  EXPECT_EQ(std::memcmp(v.bootSector, zeros, sizeof zeros), 0);
  EXPECT_TRUE(v.tableOwnership.IsOwner());
}

TEST_F(VolumeRecordTest, CopiesAreViewsAndOnlyTheOwnerFrees) {
  auto owner = std::make_unique<TestVolume>();
  uint32_t file = owner->File(kRootFolderId, u"kept.txt", 5);
  owner->v.fatCopy = static_cast<uint8_t*>(AllocMem(64, 1));
  owner->v.fatCopyBytes = 64;
  {
    VolumeRecord copy = owner->v;
    EXPECT_FALSE(copy.tableOwnership.IsOwner());
    EXPECT_EQ(copy.buckets[0], owner->v.buckets[0]) << "copies share the table";
    EXPECT_FALSE(FreeVolumeRecords(copy)) << "a view never releases the shared table";
    EXPECT_NE(copy.buckets[0], nullptr);
  }
  // The copy is gone; the table it shared is intact.
  EXPECT_EQ(NameOf(owner->At(file)), u"kept.txt");

  // Ownership moves explicitly to a view (a store slot), or with the record when it is moved.
  VolumeRecord slot = owner->v;
  ASSERT_TRUE(TakeTableOwnership(slot, owner->v));
  EXPECT_FALSE(owner->v.tableOwnership.IsOwner());
  EXPECT_FALSE(TakeTableOwnership(slot, owner->v)) << "the old owner has nothing to give";
  VolumeRecord other{};
  EXPECT_FALSE(TakeTableOwnership(other, slot)) << "other does not share slot's table";
  VolumeRecord moved = std::move(slot);
  EXPECT_TRUE(moved.tableOwnership.IsOwner());
  EXPECT_FALSE(slot.tableOwnership.IsOwner());
  owner.reset();  // frees nothing: no longer the owner
  EXPECT_EQ(NameOf(FindFileRecord(moved, file)), u"kept.txt");
  EXPECT_TRUE(FreeVolumeRecords(moved));
  EXPECT_EQ(moved.fatCopy, nullptr);
  EXPECT_EQ(FindFileRecord(moved, file), nullptr);
}

// A release reads only the slots that were ever handed out, yet every block a slot owns goes:
// slots above a lowered nextId, slots a copy added to the shared table, buckets whose block the
// marks cannot vouch for, view nodes alike.
TEST_F(VolumeRecordTest, ReleaseFreesEverySlotEverHandedOut) {
  const uint64_t before = HeapTotalBytes();
  {
    VolumeRecord volume{};
    for (const uint32_t id : {7u, 12345u, 30000u}) {
      FileRecord* slot = GetOrCreateFileRecordSlot(id, volume);
      ASSERT_NE(slot, nullptr);
      slot->id = id;
      slot->name = CopyNameToHeap(u"x", 1);
      slot->extra = static_cast<uint8_t*>(AllocMem(16, 1));
    }
    volume.nextId = 8;  // as a renumbering leaves it: the high slots still own blocks
    VolumeRecord copy = volume;
    FileRecord* added = GetOrCreateFileRecordSlot(39999 + 10000, copy);  // the bucket's last slot
    ASSERT_NE(added, nullptr);
    added->children = static_cast<uint32_t*>(AllocMem(8, 1));
    EXPECT_EQ(RecordSlotsInUse(volume, 2), 40000u) << "the copy's slot counts for the owner";
    // A record moved away from still shares the marks: a slot it adds counts for the owner too.
    VolumeRecord moved = std::move(copy);
    FileRecord* late = GetOrCreateFileRecordSlot(1500, copy);
    ASSERT_NE(late, nullptr);
    late->extra = static_cast<uint8_t*>(AllocMem(16, 1));
    EXPECT_EQ(RecordSlotsInUse(volume, 0), 1501u);
    // A record sharing the marks that builds a bucket of its own: the marks no longer vouch for
    // the owner's block of that bucket, whose release reads all of it again.
    VolumeRecord own = volume;
    own.buckets[0] = nullptr;
    MakeTableOwner(own);
    FileRecord* mine = GetOrCreateFileRecordSlot(3, own);
    ASSERT_NE(mine, nullptr);
    mine->extra = static_cast<uint8_t*>(AllocMem(16, 1));
    EXPECT_EQ(RecordSlotsInUse(own, 0), 4u);
    EXPECT_EQ(RecordSlotsInUse(volume, 0), 2000u);
    own.buckets[2] = nullptr;  // the rest of the table is the first record's
    EXPECT_TRUE(FreeVolumeRecords(own));
    EXPECT_TRUE(FreeVolumeRecords(volume));

    VolumeRecord view{};
    view.fsKind = kFsKindViewTree;
    ViewNode* node = GetOrCreateViewNodeSlot(20000, view);
    ASSERT_NE(node, nullptr);
    node->children = static_cast<uint32_t*>(AllocMem(8, 1));
    EXPECT_TRUE(FreeViewTree(view));
  }
  EXPECT_EQ(HeapTotalBytes(), before);
}

// Pooled names (the carved files of a deep scan) never move while the pool grows, leave with
// their record without being released alone (the pool's first name sits where a heap block would
// have its header), become heap names when renamed or copied, and go with the owner's table.
TEST_F(VolumeRecordTest, PooledNamesStayPutAndGoWithTheTable) {
  const uint64_t before = HeapTotalBytes();
  {
    TestVolume t;
    const uint32_t first = 100;
    const uint32_t count = 6000;  // several blocks
    const std::u16string longName(40000, u'n');  // larger than any block
    auto text = [&](uint32_t i) { return i == 3000 ? longName : Utf8ToUtf16(std::to_string(i) + ".mid"); };
    for (uint32_t i = 0; i < count; ++i) {
      FileRecord r;
      r.id = first + i;
      r.parent = kRootFolderId;
      r.name = t.v.namePool.Add(text(i));
      r.flags = kFlagPooledName;
      ASSERT_EQ(AddRecord(t.v, r, true), first + i);
    }
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(NameOf(t.At(first + i)), text(i)) << i;

    // A copy shares the pool: what it adds is released with the owner's table.
    VolumeRecord view = t.v;
    EXPECT_EQ(std::u16string_view(view.namePool.Add(u"shared.bin")), u"shared.bin");

    FreeFileRecord(t.At(first));  // the very first name of the pool
    SetRecordName(*t.At(first + 1), u"renamed.mid");
    EXPECT_FALSE(t.At(first + 1)->flags & kFlagPooledName);
    FileRecord replacing;
    InitFileRecord(replacing, kRootFolderId, u"again.mid", kKindExistingFile);
    replacing.id = first + 2;
    ASSERT_EQ(AddRecord(t.v, replacing, true), first + 2);

    VolumeRecord copy;
    ASSERT_EQ(DuplicateVolume(t.v, copy), 1u);
    ASSERT_TRUE(FreeVolumeRecords(t.v));
    // The duplicate's names are its own, readable after the source's pool is gone.
    uint32_t checked = 0;
    for (uint32_t id = kRootFolderId + 1; id < copy.nextId; ++id) {
      const FileRecord* r = FindFileRecord(copy, id);
      if (!r || IsFolderRecord(*r)) continue;
      EXPECT_FALSE(r->flags & kFlagPooledName);
      EXPECT_EQ(CheckedBlockSize(r->name), (RecordName(*r).size() + 1) * sizeof(char16_t));
      ++checked;
    }
    EXPECT_EQ(checked, count - 1);
    EXPECT_TRUE(FreeVolumeRecords(copy));
  }
  EXPECT_EQ(HeapTotalBytes(), before);
}

TEST_F(VolumeRecordTest, VolumeListsGrowByHalfAndKeepOwnership) {
  VolumeList list;
  std::vector<uint32_t> capacities;
  TestVolume source;
  uint32_t file = source.File(kRootFolderId, u"x.doc", 1);
  list.push_back(std::move(source.v));  // the list's element owns the table now
  for (uint32_t i = 1; i < 10; ++i) {
    VolumeRecord r{};
    r.name = u"volume " + U16(std::to_string(i));
    list.push_back(r);
    capacities.push_back(list.capacity());
  }
  EXPECT_EQ(capacities, Ids({2, 3, 4, 6, 6, 9, 9, 9, 13}));
  ASSERT_EQ(list.size(), 10u);
  EXPECT_TRUE(list[0].tableOwnership.IsOwner()) << "growth moves records, ownership included";
  EXPECT_EQ(NameOf(FindFileRecord(list[0], file)), u"x.doc");
  EXPECT_EQ(list[9].name, u"volume 9");

  list.erase(1);
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(list[1].name, u"volume 2");
  VolumeList copy = list;  // copies are views
  EXPECT_FALSE(copy[0].tableOwnership.IsOwner());
  FreeVolumeList(copy);
  EXPECT_TRUE(FreeVolumeRecords(list[0]));
  FreeVolumeList(list);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.capacity(), 0u);
}

TEST_F(VolumeRecordTest, ShortNameIsTheMountPointElseTheDeviceName) {
  VolumeRecord v{};
  v.devicePath = u"/dev/sdb";
  EXPECT_EQ(VolumeShortName(v), u"sdb");
  v.volumePath = u"/dev/sdb1";
  EXPECT_EQ(VolumeShortName(v), u"sdb1");
  v.mountPoint = u"/media/usb";
  EXPECT_EQ(VolumeShortName(v), u"/media/usb");
}

}  // namespace
