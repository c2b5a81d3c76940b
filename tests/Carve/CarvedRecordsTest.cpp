/*
 * Tests that carved files get names built from their type, start sector and metadata, and that
 * scan hits become records of the carved volume. The naming tests call BuildCarvedName with
 * metadata made by MakeCarvedFileInfo and check CleanNameText directly. The fixture gives the
 * volume eight chunks and a hit table, rebuilds the store and installs the carved record adder.
 * The tests then drive AddCarvedFilesFromHits, InsertBlockHits with ShowBlockHits,
 * ShowRemainingHits and ShowCompletedItem, and read names, sizes, marks and parents back from the
 * carved volume under a read lock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/RecordBuild.h"
#include "Carve/Scan/ScanThreads.h"
#include "FoundFiles/StoreTestSupport.h"
#include "HitTestSupport.h"
#include "support/HandPdf.h"
#include "support/ScratchFolder.h"

namespace {

// The info objects are released with FreeMem rather than delete, so unique_ptr takes this deleter.
struct InfoDeleter {
  void operator()(CarvedFileInfo* p) const { FreeMem(p); }
};
using Info = std::unique_ptr<CarvedFileInfo, InfoDeleter>;

TEST(CarvedNames, ByTypeAndMetadata) {
  InitTypeNames();
  Info doc(MakeCarvedFileInfo(u"  Ann Lee", u"", u"Quarterly: plan/2024", u"2024-05-06T10:00:00Z"));
  // The explicit length 12 keeps the embedded NUL, so only "Bob" reaches the name.
  Info nul(MakeCarvedFileInfo(std::u16string(u"Bob\0trailing", 12), u"", u"", u""));
  Info firstFromSecond(MakeCarvedFileInfo(u"", u"Canon", u"", u""));
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t start;
    const CarvedFileInfo* info;
    std::u16string expected;
  };
  // A plain name is the start sector in lower-case hex plus the type's extension: 0x1F40 gives
  // "1f40.jpg". With metadata, the texts and the date's day come first, each followed by a double
  // underscore. Leading spaces are trimmed, and ':' and '/' become '_'.
  const Case cases[] = {
      {"plain", 46, 0x1F40, nullptr, u"1f40.jpg"},
      {"document metadata", 36, 0xABC, doc.get(), u"Ann Lee__2024-05-06__Quarterly_ plan_2024__abc.doc"},
      {"metadata ignored for a type without it", 40, 0xABC, doc.get(), u"abc.pdf"},
      {"a text ends at its NUL", 54, 1, nul.get(), u"Bob__1.mp3"},
      {"an empty first text takes the second", 46, 2, firstFromSecond.get(), u"Canon__Canon__2.jpg"},
      {"other RIFF forms get an extension of their own", 147, 0x10, nullptr, u"10.riff"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_TRUE(BuildCarvedName(c.type, out, c.start, c.info)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // Type 74 builds no name: the call returns false and leaves the output string as it was.
  std::u16string out = u"unchanged";
  EXPECT_FALSE(BuildCarvedName(74, out, 5, nullptr));
  EXPECT_EQ(out, u"unchanged");
  // Both texts are empty once blanks are trimmed and the NUL is honoured, so no info object is
  // made at all.
  EXPECT_EQ(MakeCarvedFileInfo(u"  ", u"", std::u16string(u"\0x", 2), u""), nullptr);
}

TEST(CarvedNames, LongMetadataIsCutSoTheTailStays) {
  InitTypeNames();
  // 31 CJK ideographs (3 UTF-8 bytes each) in each of T1 and T2 and 63 in T3: far beyond 255 bytes.
  const std::u16string cjk31(31, u'\u4E2D');
  Info info(MakeCarvedFileInfo(cjk31, cjk31, std::u16string(63, u'\u6587'), u"2020-01-01"));
  std::u16string name;
  // Start 0xFFFFFFFFFF gives ten hex digits, so the tail "ffffffffff.jpg" is 14 units long. The
  // name must fit in 255 UTF-8 bytes and still begin with the whole first text.
  ASSERT_TRUE(BuildCarvedName(46, name, 0xFFFFFFFFFFull, info.get()));
  const std::string utf8 = Utf16ToUtf8(name);
  EXPECT_LE(utf8.size(), 255u);
  EXPECT_GT(utf8.size(), 240u);
  EXPECT_EQ(name.substr(name.size() - 14), u"ffffffffff.jpg");
  EXPECT_EQ(name.substr(0, 31), cjk31);
}

TEST(CarvedNames, CleanNameTextKeepsAShortLegalText) {
  // Runs of spaces shrink to one space, while the tab and the '<' and '>' each become '_'.
  EXPECT_EQ(CleanNameText(u"Hello   world\t<x>"), u"Hello world__x_");
  // A long text is capped at 48 units.
  EXPECT_EQ(CleanNameText(std::u16string(100, u'a')).size(), 48u);
  EXPECT_EQ(CleanNameText(std::u16string(u"ab\0cd", 5)), u"ab");
}

class CarvedVolumeTest : public StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    InitTypeNames();
    saved_ = CurrentVolume;
    CurrentVolume = VolumeRecord{};
    // Eight chunks, so a hit in the last chunk can be sized up to the disk's end.
    CurrentVolume.diskSectors = 8 * kChunkSectors;
    CurrentVolume.sectorCount = CurrentVolume.diskSectors;
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    RebuildFileStore(store, nullptr, false);
    // Records reach the store through the installed adder and the scan store. LastCarvedMovStart
    // is reset so the MOV repeat check starts fresh in each test.
    InstallCarvedRecordAdder();
    SetScanStore(&store);
    LastCarvedMovStart = 0;
  }
  void TearDown() override {
    SetScanStore(nullptr);
    ClearHitTable();
    CurrentVolume = saved_;
    StoreTestBase::TearDown();
  }
  std::vector<std::u16string> CarvedNames() {
    StoreReadLock lock(store.StoreLock);
    std::vector<std::u16string> names;
    const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex);
    // Ids run from kCarvedFirstRecordId up to nextId. Missing ids, unnamed records and folders are
    // skipped.
    for (uint32_t id = kCarvedFirstRecordId; id < carved->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*carved, id);
      if (r && r->name && !IsFolderRecord(*r)) names.push_back(r->name);
    }
    return names;
  }
  // The record of that name: its size and whether it carries the mark of uncertain bytes.
  std::pair<uint64_t, bool> SizeAndMark(std::u16string_view name) {
    StoreReadLock lock(store.StoreLock);
    const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex);
    for (uint32_t id = kCarvedFirstRecordId; id < carved->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*carved, id);
      if (r && r->name && name == r->name) return {r->size, (r->flags & kFlagPlaceGuessed) != 0};
    }
    return {0, false};
  }
  uint32_t ParentOf(std::u16string_view name) {
    StoreReadLock lock(store.StoreLock);
    const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex);
    for (uint32_t id = kCarvedFirstRecordId; id < carved->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*carved, id);
      if (r && r->name && name == r->name) return r->parent;
    }
    return 0;
  }
  VolumeRecord saved_;
};

TEST_F(CarvedVolumeTest, HitsBecomeRecordsUnderTheirTypeFolders) {
  // Starts 100, 200, 300, 400, 500 and 900 become hex names 64, c8, 12c, 190, 1f4 and 384. The two
  // type 44 hits and the hits of types 74 and 227 produce no record in this list.
  const std::vector<ScanHit> hits = {Hit(67, 100, 10), Hit(67, 100, 10), Hit(46, 200, 5),
                                     Hit(67, 300, 1),  Hit(67, 100, 10), Hit(36, 400, 9),
                                     Hit(38, 500, 9),  Hit(44, 600, 1, 3), Hit(44, 700, 1, 6),
                                     Hit(74, 800, 9),  Hit(147, 900, 9), Hit(227, 1000, 0)};
  AddCarvedFilesFromHits(hits, store);
  // The second MOV of one start is not added again; after another MOV start it is.
  EXPECT_EQ(CarvedNames(), (std::vector<std::u16string>{u"64.mov", u"c8.jpg", u"12c.mov", u"64.mov", u"190.doc",
                                                        u"1f4.xlsx", u"384.riff"}));
  // Each record's parent follows its type: the DOC record is under 172, the XLSX under 173, the
  // JPEG under 46, and the RIFF under kCategoryOther.
  EXPECT_EQ(ParentOf(u"190.doc"), 172u);
  EXPECT_EQ(ParentOf(u"1f4.xlsx"), 173u);
  EXPECT_EQ(ParentOf(u"c8.jpg"), 46u);
  EXPECT_EQ(ParentOf(u"384.riff"), kCategoryOther);
}

TEST_F(CarvedVolumeTest, ShowingBlocksListsEachHitOnce) {
  // The hits enter the table before they are shown, so ShowBlockHits can see their neighbours in
  // other chunks.
  auto block = [&](uint64_t chunk, ScanHitList hits) {
    InsertBlockHits(chunk * kChunkSectors, hits);
    ShowBlockHits(hits, chunk * kChunkSectors);
  };
  // Chunks out of order (priority scanning): chunk 2's previous hit was already shown by chunk 3.
  block(1, {Hit(40, 16384 + 5), Hit(44, 16384 + 9)});
  block(3, {Hit(46, 3 * 16384 + 10)});
  block(2, {Hit(61, 2 * 16384 + 1)});
  // Chunk 4's GIF is the last hit in the table, so it is not listed yet.
  block(4, {Hit(45, 4 * 16384 + 2)});
  std::vector<std::u16string> names = CarvedNames();
  std::sort(names.begin(), names.end());
  // Every hit but the last, still waiting for its neighbour, is listed, none twice.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"4005.pdf", u"4009.png", u"8001.zip", u"c00a.jpg"}));
}

TEST_F(CarvedVolumeTest, AtTheRangeEndTheWaitingLastHitIsShownSizedToTheEnd) {
  ScanHitList first = {Hit(40, 16384 + 5), Hit(44, 16384 + 9)};
  InsertBlockHits(16384, first);
  ShowBlockHits(first, 16384);
  ScanHitList last = {Hit(46, 7 * 16384 + 100)};  // in the last 8 MiB of the disk
  InsertBlockHits(7 * 16384, last);
  ShowBlockHits(last, 7 * 16384);
  // The remaining hit is listed with a size that runs to the end of the disk.
  ShowRemainingHits(CurrentVolume);
  ShowRemainingHits(CurrentVolume);  // a second time lists nothing new
  std::vector<std::u16string> names = CarvedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"1c064.jpg", u"4005.pdf", u"4009.png"}));
  ScanHitList sized;
  CollectSizedHits(CurrentVolume, sized);
  ASSERT_EQ(sized.size(), 3u);
  // The PNG is sized up to the next hit: 114788 − 16393 = 98395 sectors. The JPEG at 114788
  // (0x1C064) gets 131072 − 114788 = 16284 sectors.
  EXPECT_EQ(sized[1].size, (7 * 16384 + 100 - (16384 + 9)) * 512ull);
  EXPECT_EQ(sized[2].size, (16384 - 100) * 512ull);
}

TEST_F(CarvedVolumeTest, AFinishedPendingItemIsShownOnceAndUpdatesItsHit) {
  Insert(0, {Hit(46, 10, 0, 3)});
  CarveItem item;
  item.type = 46;
  item.start = 10;
  item.result = 5;
  item.size = 4096;
  // The item is listed as "a.jpg" because its start is 10. UpdateOrInsertHit then stores its
  // result in the table, so later blocks do not list it again.
  ShowCompletedItem(item);
  UpdateOrInsertHit(item);
  // A later block shows its neighbours again: the finished JPEG is not listed twice.
  Insert(16384, {Hit(44, 16384 + 3)});
  ShowBlockHits({Hit(44, 16384 + 3)}, 16384);
  Insert(2 * 16384, {Hit(44, 2 * 16384 + 3)});
  // This PNG is now the last hit and still waiting, so only the one at 0x4003 appears.
  ShowBlockHits({Hit(44, 2 * 16384 + 3)}, 2 * 16384);
  std::vector<std::u16string> names = CarvedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"4003.png", u"a.jpg"}));
}

TEST_F(CarvedVolumeTest, AFinishedPdfIsShownWeighedAgainstTheFilesFoundInsideIt) {
  // Three documents whose search for the end went on over a later block: the table holds what that
  // search passed. A photo inside the first: its own end, marked; only a program's "MZ" inside the
  // second: its own end, unmarked; a photo inside the third, whose "startxref" names no section:
  // cut where the photo begins, marked.
  ScratchFolder dir;
  const HandPdf pdf = MakeHandPdf(std::string(40 * 512, 'x'));
  const std::string foreign = WithStartXref(pdf, "0");
  std::string bytes(7000 * 512, '\0');
  for (const auto& [sector, document] : {std::pair{100, pdf.bytes}, {2000, pdf.bytes}, {4000, foreign}}) {
    bytes.replace(sector * 512, document.size(), document);
  }
  const std::string image = (dir.Path() / "d.img").string();
  // The image is written to a file and set as the device path, so ShowCompletedItem can read the
  // documents' bytes.
  std::ofstream(image, std::ios::binary) << bytes;
  CurrentVolume.devicePath = Utf8ToUtf16(image);
  Insert(0, {Hit(40, 100, 0, 3), Hit(46, 110, 4096, 5), Hit(40, 2000, 0, 3), Hit(74, 2010), Hit(40, 4000, 0, 3),
             Hit(46, 4010, 4096, 5)});
  for (const uint64_t start : {100, 2000, 4000}) {
    CarveItem item;
    item.type = 40;
    item.start = start;
    item.result = 5;
    item.size = start == 4000 ? foreign.size() : pdf.bytes.size();
    ShowCompletedItem(item);
  }
  EXPECT_EQ(SizeAndMark(u"64.pdf"), std::pair(uint64_t{pdf.bytes.size()}, true));
  EXPECT_EQ(SizeAndMark(u"7d0.pdf"), std::pair(uint64_t{pdf.bytes.size()}, false));
  // The third document starts at 4000 (0xfa0) and its photo at 4010, so it is cut to 10 sectors.
  EXPECT_EQ(SizeAndMark(u"fa0.pdf"), std::pair(uint64_t{10 * 512}, true));
}

}  // namespace
