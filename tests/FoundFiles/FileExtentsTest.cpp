// Where a found file's data lies: the choice by record flags and volume kind, and the store
// address form.
#include <gtest/gtest.h>

#include <cstring>

#include "Base/CheckedHeap.h"
#include "FoundFiles/FileExtents.h"
#include "StoreTestSupport.h"

namespace {

class FileExtentsTest : public StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    RebuildFileStore(store, nullptr, false);
  }
  void SetEdition(const char16_t* key) { SetEditionSwitch(u"Key", key); }
};

void SetPieces(FileRecord& r, std::initializer_list<std::pair<uint64_t, uint64_t>> pieces) {
  r.extra = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(pieces.size() * sizeof(VideoPiece)), 1));
  uint32_t i = 0;
  for (const auto& [start, count] : pieces) {
    const VideoPiece p{start, count};
    std::memcpy(r.extra + i++ * sizeof(VideoPiece), &p, sizeof p);
  }
  r.extraBytes = i;
  r.flags |= kFlagFragmentedVideo;
}

}  // namespace

TEST_F(FileExtentsTest, CarvedFilesAreContiguousAndRoundUpToSectors) {
  TestVolume t;
  t.v.fsKind = kFsKindCarved;
  struct Case {
    uint64_t size;
    uint64_t sectors;
  };
  for (const Case c : {Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{0, 0}, Case{UINT64_MAX, UINT64_MAX / 512 + 1}}) {
    const uint32_t id = t.Add(kRootFolderId, u"x.jpg", kKindExistingFile, c.size, true, 0, 7777);
    FileExtentList e;
    ASSERT_TRUE(GetFileExtents(e, t.v, id));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].startSector, 7777u);
    EXPECT_EQ(e[0].sectorCount, c.sectors) << c.size;
    EXPECT_EQ(e[0].startCluster, 0u);
  }
  // Rebuilt exFAT and rebuilt FAT without a FAT are read the same way.
  t.v.fsKind = kFsKindRebuiltExfat;
  const uint32_t id = t.Add(kRootFolderId, u"y.doc", kKindDeletedFile, 1000, true, 0, 99);
  FileExtentList e;
  ASSERT_TRUE(GetFileExtents(e, t.v, id));
  EXPECT_EQ(e[0].sectorCount, 2u);
  // An entry set without a cluster has no place: it never reads the disk's first sectors.
  const uint32_t placeless = t.Add(kRootFolderId, u"EFS0.TMP", kKindDeletedFile, 300, true, 0, 0);
  EXPECT_FALSE(GetFileExtents(e, t.v, placeless));
  EXPECT_TRUE(e.empty());
  // An absent record gives nothing.
  EXPECT_FALSE(GetFileExtents(e, t.v, 4321));
  EXPECT_TRUE(e.empty());
}

TEST_F(FileExtentsTest, NtfsResidentAndRunLists) {
  TestVolume t;
  t.v.fsKind = kFsKindNtfs;
  t.v.startSector = 2048;
  t.v.bootSector[0x0B] = 0x00;
  t.v.bootSector[0x0C] = 0x02;  // 512 bytes per sector
  t.v.bootSector[0x0D] = 8;
  const uint32_t resident = t.Add(kRootFolderId, u"small.txt", kKindExistingFile, 300, true, 0, 123456);
  t.At(resident)->flags |= kFlagResident;
  FileExtentList e;
  ASSERT_TRUE(GetFileExtents(e, t.v, resident));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].startSector, 123456u);
  EXPECT_EQ(e[0].sectorCount, 2u);

  // Two runs and a hole: clusters 0x100 (2), hole (3), 0x180 (1).
  const uint32_t runs = t.Add(kRootFolderId, u"big.bin", kKindExistingFile, 6 * 4096);
  const uint8_t list[] = {0x21, 0x02, 0x00, 0x01, 0x01, 0x03, 0x21, 0x01, 0x80, 0x00, 0x00};
  FileRecord* r = t.At(runs);
  r->extra = static_cast<uint8_t*>(AllocMem(sizeof list, 1));
  std::memcpy(r->extra, list, sizeof list);
  r->extraBytes = sizeof list;
  ASSERT_TRUE(GetFileExtents(e, t.v, runs));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].startSector, 2048u + 0x100 * 8);
  EXPECT_EQ(e[0].startCluster, 0x100u);
  EXPECT_EQ(e[0].sectorCount, 16u);
  EXPECT_TRUE(e[1].sparse);
  EXPECT_EQ(e[1].sectorCount, 24u);
  EXPECT_EQ(e[2].startSector, 2048u + 0x180 * 8);
  // A file without a run list has no extents.
  const uint32_t none = t.Add(kRootFolderId, u"none.bin", kKindDeletedFile, 10);
  EXPECT_FALSE(GetFileExtents(e, t.v, none));
  EXPECT_TRUE(e.empty());
}

TEST_F(FileExtentsTest, VideoPiecesWinInEveryEdition) {
  TestVolume t;
  t.v.fsKind = kFsKindCarved;
  const uint32_t id = t.Add(kRootFolderId, u"v.mp4", kKindExistingFile, 100000, true, 0, 500);
  SetPieces(*t.At(id), {{900, 10}, {100, 20}, {5000, 30}});
  FileExtentList e;
  SetEdition(u"104");
  ASSERT_TRUE(GetFileExtents(e, t.v, id));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].startSector, 900u);
  EXPECT_EQ(e[1].startSector, 100u);
  EXPECT_EQ(e[2].sectorCount, 30u);
  // Other editions read the same pieces: one run from the location (0 for a rebuilt video) would
  // copy the wrong sectors.
  SetEdition(u"3");
  ASSERT_TRUE(GetFileExtents(e, t.v, id));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].startSector, 100u);
  // Without pieces a carved file stays one run.
  t.At(id)->flags &= ~kFlagFragmentedVideo;
  ASSERT_TRUE(GetFileExtents(e, t.v, id));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].startSector, 500u);
  t.At(id)->flags |= kFlagFragmentedVideo;
  // A piece count beyond the block is cut to the block.
  t.At(id)->extraBytes = 1000;
  EXPECT_TRUE(GetVideoFragmentExtents(*t.At(id), e));
  EXPECT_EQ(e.size(), 1u + 3u);

  // On exFAT the same flag means "clusters follow the FAT": never pieces, always the exFAT producer.
  TestVolume x;
  x.v.fsKind = kFsKindExfat;
  const uint32_t chained = x.Add(kRootFolderId, u"c.mov", kKindExistingFile, 100);
  x.At(chained)->flags |= kFlagFragmentedVideo;
  SetEdition(u"104");
  EXPECT_FALSE(GetFileExtents(e, x.v, chained));
  const FileExtentProducer real = SetExfatExtentProducer([](FileExtentList& out, const VolumeRecord&, const FileRecord& r) {
    out.push_back(FileExtent{0, 0, r.size, 1, false});
    return true;
  });
  ASSERT_TRUE(GetFileExtents(e, x.v, chained));
  EXPECT_EQ(e[0].startSector, 100u);
  SetExfatExtentProducer(real);
}

TEST_F(FileExtentsTest, StoreAddresses) {
  TestVolume t;
  t.v.fsKind = kFsKindRebuiltFat;
  t.v.name = u"vol";
  const uint32_t dir = t.Folder(kRootFolderId, u"dir");
  const uint32_t id = t.Add(dir, u"a.txt", kKindExistingFile, 700, true, 0, 64);
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  StoreReadLock lock(store.StoreLock);
  const uint32_t index = store.volumeCount - 1;
  FileExtentList e;
  ASSERT_TRUE(GetNodeExtents(e, store, index, id));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].startSector, 64u);
  EXPECT_EQ(e[0].sectorCount, 2u);
  EXPECT_FALSE(GetNodeExtents(e, store, index, 9999));
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(GetNodeExtents(e, store, store.volumeCount, id));
  EXPECT_FALSE(GetNodeExtents(e, store, kViewAddressBit | 7, id));
}
