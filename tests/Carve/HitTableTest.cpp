#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "HitTestSupport.h"
#include "ParseFileSystem/DeepScanHits.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "support/HandPdf.h"
#include "support/ScratchFolder.h"

namespace {

class HitTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTypeNames();
    saved_ = CurrentVolume;
    CurrentVolume = VolumeRecord{};
    CurrentVolume.diskSectors = 10 * kChunkSectors + 5;  // 11 buckets
    CurrentVolume.startSector = 0;
    CurrentVolume.sectorCount = CurrentVolume.diskSectors;
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
  }
  void TearDown() override {
    ClearHitTable();
    CurrentVolume = saved_;
  }
  VolumeRecord saved_;
};

TEST_F(HitTableTest, BucketsByChunkAndMergesIntoHeldBuckets) {
  Insert(16384, {Hit(46, 16400), Hit(40, 20000)});
  // A resumed scan or a finished structure item may already have filled a bucket: nothing is lost.
  Insert(16384, {Hit(61, 16390), Hit(44, 18000), Hit(44, 30000)});
  EXPECT_FALSE(Insert(11 * 16384, {Hit(46, 11 * 16384)}));  // outside the table
  std::vector<ScanHit> all;
  CollectHits(all, false, false);
  EXPECT_EQ(Starts(all), (std::vector<uint64_t>{16390, 16400, 18000, 20000, 30000}));

  ScanHit found;
  EXPECT_TRUE(FindHitByStart(found, 18000));
  EXPECT_EQ(found.type, 44);
  EXPECT_FALSE(FindHitByStart(found, 18001));
  EXPECT_FALSE(FindHitByStart(found, 20 * 16384));
  EXPECT_TRUE(FindLastHitBefore(found, 9));
  EXPECT_EQ(found.start, 30000u);
  EXPECT_FALSE(FindLastHitBefore(found, 0));
  EXPECT_TRUE(FindFirstHitFrom(0, found));
  EXPECT_EQ(found.start, 16390u);
  EXPECT_FALSE(FindFirstHitFrom(2, found));
}

TEST_F(HitTableTest, TheParsersVisitTheHitsStartingInAClosedRange) {
  Insert(0, {Hit(46, 5), Hit(40, 16383)});
  Insert(16384, {Hit(61, 16384), Hit(44, 16390)});
  Insert(10 * 16384, {Hit(46, 10 * 16384 + 4)});
  struct Case {
    uint64_t first;
    uint64_t last;
    std::vector<uint64_t> starts;
  };
  const Case cases[] = {
      {0, UINT64_MAX, {5, 16383, 16384, 16390, 10 * 16384 + 4}},
      {5, 16384, {5, 16383, 16384}},  // both ends belong to the range, across a bucket edge
      {6, 16383, {16383}},
      {16385, 10 * 16384 + 3, {16390}},
      {10 * 16384 + 4, 40 * 16384, {10 * 16384 + 4}},  // a range past the table's end
      {11 * 16384, UINT64_MAX, {}},
      {17, 16, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> starts;
    VisitDeepScanHits(c.first, c.last, [&](const ScanHit& hit) { starts.push_back(hit.start); });
    EXPECT_EQ(starts, c.starts) << c.first << ".." << c.last;
  }
}

TEST_F(HitTableTest, QueriesFilterStructuresAndTheScannedVolume) {
  Insert(0, {Hit(221, 0), Hit(46, 100), Hit(227, 2048)});
  Insert(3 * 16384, {Hit(223, 3 * 16384 + 63), Hit(224, 3 * 16384 + 100)});
  CurrentVolume.startSector = 2048;
  CurrentVolume.sectorCount = 3 * 16384;
  std::vector<ScanHit> out;
  CollectHits(out, true, false);
  EXPECT_EQ(Starts(out), (std::vector<uint64_t>{0, 2048, 3 * 16384 + 63, 3 * 16384 + 100}));
  CollectHits(out, false, true);
  EXPECT_EQ(Starts(out), (std::vector<uint64_t>{2048, 3 * 16384 + 63, 3 * 16384 + 100}));
  ScanHitList list;
  HitsToList(list, false);
  EXPECT_EQ(list.size(), 5u);
}

TEST_F(HitTableTest, MftHitsInALiveMftAreDropped) {
  auto mft = [](uint64_t start) {
    ScanHit h = Hit(224, start);
    h.extra = AllocMem(sizeof(MftHitSummary), kTagHitMftSummary);
    new (h.extra) MftHitSummary{};
    return h;
  };
  const uint64_t before = HeapTotalBytes();
  Insert(0, {mft(10), Hit(46, 12), mft(16383)});
  Insert(16384, {mft(16384), mft(16500)});
  // A parsed volume's live $MFT: the FILE-record hits inside it are its records, not lost ones.
  FileExtentList live(1);
  live[0].startSector = 11;
  live[0].sectorCount = 16384;  // [11, 16395)
  AddLiveMftExtents(live);
  std::vector<ScanHit> out;
  CollectHits(out, false, false);
  EXPECT_EQ(Starts(out), (std::vector<uint64_t>{10, 12, 16500}));
  RemoveMftHitsInRange(16500, 1);
  ScanHit none;
  EXPECT_FALSE(FindFirstHitFrom(1, none));  // the emptied bucket is gone
  RemoveMftHitsInRange(0, 100);
  EXPECT_EQ(HeapTotalBytes(), before);  // every summary dropped was released
  ClearMftGroups();
}

TEST_F(HitTableTest, FinishedItemsUpdateTheirHitOrInsertAStructureOnceInOrder) {
  Insert(0, {Hit(46, 10, 0, 3), Hit(61, 40)});
  CarveItem jpg;
  jpg.type = 46;
  jpg.start = 10;
  jpg.result = 5;
  jpg.size = 123456;
  jpg.cut = true;  // its structure broke off there: the hit keeps that
  UpdateOrInsertHit(jpg);
  ScanHit found;
  ASSERT_TRUE(FindHitByStart(found, 10));
  EXPECT_EQ(found.subCode, 5);
  EXPECT_EQ(found.size, 123456u);
  EXPECT_TRUE(found.cut);
  EXPECT_EQ(CarvedRecordMarks(found), kFlagPlaceGuessed);

  CarveItem fat;
  fat.type = 228;
  fat.start = 20;
  fat.result = 5;
  fat.size = 4096;
  UpdateOrInsertHit(fat);
  UpdateOrInsertHit(fat);  // the second time it updates the one it made
  CarveItem lonely = fat;  // a chunk without any other hit
  lonely.start = 5 * 16384 + 7;
  UpdateOrInsertHit(lonely);
  CarveItem file = jpg;  // a file type without its hit makes none
  file.start = 30;
  UpdateOrInsertHit(file);
  std::vector<ScanHit> out;
  CollectHits(out, false, false);
  EXPECT_EQ(Starts(out), (std::vector<uint64_t>{10, 20, 40, 5 * 16384 + 7}));
}

TEST_F(HitTableTest, VideoItemsAndFilesOfOneSectorStayApart) {
  // The MP4/MOV edition keeps its video items beside the carved files and structures: a moov and
  // an ftyp in the sector of a carved MP4, a frame-chain item at the start of a chunk that holds
  // a FAT directory, and video items alone at the ends of the chunks around them.
  Insert(0, {Hit(72, 100, 0, 3), Hit(200, 100, 32), Hit(201, 100, 0, 3), Hit(205, 16000)});
  Insert(16384, {Hit(203, 16384, 0, 6), Hit(229, 16384), Hit(202, 20000)});
  Insert(2 * 16384, {Hit(205, 2 * 16384)});
  ScanHit found;
  ASSERT_TRUE(FindHitByStart(found, 100));
  EXPECT_EQ(found.type, 72);
  ASSERT_TRUE(FindHitByStart(found, 16384));
  EXPECT_EQ(found.type, 229);
  EXPECT_FALSE(FindHitByStart(found, 16000));
  ASSERT_TRUE(FindLastHitBefore(found, 2));
  EXPECT_EQ(found.type, 229);
  ASSERT_TRUE(FindFirstHitFrom(1, found));
  EXPECT_EQ(found.type, 229);
  EXPECT_FALSE(FindFirstHitFrom(2, found));

  // A finished moov item updates the moov hit, a finished MP4 item the carved file's hit.
  CarveItem moov;
  moov.type = 201;
  moov.start = 100;
  moov.result = 6;
  UpdateOrInsertHit(moov);
  CarveItem mp4;
  mp4.type = 67;  // the checker's type for the whole family
  mp4.start = 100;
  mp4.result = 5;
  mp4.size = 5000;
  UpdateOrInsertHit(mp4);
  const ScanHit* ftyp = FindTableHit(100, 200);
  ASSERT_NE(ftyp, nullptr);
  EXPECT_EQ(ftyp->size, 32u);
  EXPECT_EQ(ftyp->subCode, 0);
  const ScanHit* moovHit = FindTableHit(100, 201);
  ASSERT_NE(moovHit, nullptr);
  EXPECT_EQ(moovHit->subCode, 6);
  const ScanHit* file = FindTableHit(100, 67);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->subCode, 5);
  EXPECT_EQ(file->size, 5000u);
}

TEST_F(HitTableTest, LoadingStopsWithTheHitsBeforeTheStop) {
  std::vector<ScanHit> hits = {Hit(46, 1), Hit(46, 2), Hit(46, 16384 + 1), Hit(46, 2 * 16384)};
  std::atomic<uint32_t> state{0};
  EXPECT_EQ(LoadHitsIntoTable(hits, &state), 1u);
  std::vector<ScanHit> out;
  CollectHits(out, false, false);
  EXPECT_EQ(out.size(), 4u);

  ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
  std::vector<ScanHit> more = {Hit(46, 1), Hit(46, 2)};
  state = 2;
  EXPECT_EQ(LoadHitsIntoTable(more, &state), 0u);
  CollectHits(out, false, false);
  EXPECT_TRUE(out.empty());
}

TEST_F(HitTableTest, ADiskWithoutSizeGetsNoTable) {
  EXPECT_FALSE(AllocHitTable(0));
  ScanHitList hits = {Hit(46, 1)};
  EXPECT_FALSE(InsertBlockHits(0, hits));  // refused: the extra data stays the caller's
  ScanHit none;
  EXPECT_FALSE(FindLastHitBefore(none, 5));
}

TEST(GapToNextHit, SizesByTheNextFileOrStructureHit) {
  VolumeRecord volume;
  volume.startSector = 0;
  volume.sectorCount = 0x1000000;  // 8 GiB
  struct Case {
    const char* name;
    std::vector<ScanHit> hits;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {"next hit", {Hit(46, 100), Hit(44, 300)}, {200 * 512, 0}},
      {"2 GiB away is capped at 1800 MiB", {Hit(46, 0), Hit(44, 0x400000)}, {1887436800, 0}},
      {"video items are passed over", {Hit(46, 100), Hit(202, 150), Hit(227, 400)}, {300 * 512, 0, 0}},
      {"only video items follow: up to the volume end",
       {Hit(46, 0x1000000 - 1000), Hit(202, 0x1000000 - 10)},
       {1000 * 512, 0}},
      {"a known size stays; the last hit keeps its own", {Hit(46, 1, 777), Hit(40, 5, 99)}, {777, 99}},
      {"the same start gives 0", {Hit(46, 9), Hit(44, 9)}, {0, 0}},
      // A PDF's end marker found past the next file: the PDF keeps the gap; one before it stays.
      {"a PDF ending past the next hit gets the gap", {Hit(40, 100, 300 * 512), Hit(46, 200)}, {100 * 512, 0}},
      {"a PDF ending before the next hit keeps its end", {Hit(40, 100, 5000), Hit(46, 200)}, {5000, 0}},
      {"other files keep what their checker found", {Hit(46, 100, 300 * 512), Hit(46, 200)}, {300 * 512, 0}},
      // A PDF hit before the end found is the header of the document's own update.
      {"a PDF ending past its own update's header keeps its end",
       {Hit(40, 100, 300 * 512), Hit(40, 200), Hit(46, 500)},
       {300 * 512, 300 * 512, 0}},
      {"a photo after the update's header still gives the gap",
       {Hit(40, 100, 300 * 512), Hit(40, 200), Hit(46, 250)},
       {150 * 512, 50 * 512, 0}},
  };
  for (const Case& c : cases) {
    std::vector<ScanHit> hits = c.hits;
    FillMissingHitSizes(hits, volume);
    std::vector<uint64_t> sizes;
    for (const ScanHit& h : hits) sizes.push_back(h.size);
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  std::vector<ScanHit> beyond = {Hit(46, 0x1000000 + 5)};
  EXPECT_EQ(GapToNextHit(beyond, 0, volume), 0u);
}

// A PDF's end is found by searching on for "%%EOF" past the first sectors of other files. Where a
// hit begins before that end, the end stays only when the document's own "startxref" names a
// cross-reference section (a table or a stream), read from the device; the document is then marked
// unless no hit inside begins a file (a program's "MZ" that heads no program), in the list or only
// in the scan's table. A signature whose own check failed still begins a file (its rest lies
// elsewhere): it marks the document. An end not borne out gives the
// gap to the hit, marked; so does a search that found no end. Nothing inside, or only the header
// of the document's own update: it stays as it was.
TEST_F(HitTableTest, APdfKeepsAnEndPastAHitOnlyWhereItsOwnStructureBearsItOut) {
  ScratchFolder dir;
  const HandPdf table = MakeHandPdf(std::string(40 * 512, 'x'));
  const HandPdf stream = MakeHandPdf(std::string(40 * 512, 'x'), true);
  const HandPdf commented = MakeHandPdf(std::string(40 * 512, 'x'), false, "% saved by hand\n");
  constexpr uint64_t kAt = 100;
  constexpr uint64_t kInside = kAt + 10;  // a sector start in the content stream
  ASSERT_GT(kInside * 512, kAt * 512 + table.streamAt);
  const uint64_t gap = (kInside - kAt) * 512;
  constexpr uint64_t whole = 0;  // the document's own size
  struct Case {
    const char* name;
    std::string document;
    std::vector<ScanHit> inside;       // in the list, between the PDF and a hit far after it
    std::vector<ScanHit> tableOnly;    // only in the scan's table
    uint64_t size;  // `whole` or the gap
    bool unsure;
  };
  const Case cases[] = {
      {"a program's MZ", table.bytes, {Hit(74, kInside)}, {}, whole, false},
      {"a photo signature whose check failed", table.bytes, {Hit(46, kInside, 0, 6)}, {}, whole, true},
      {"a ZIP local header whose check failed", table.bytes, {Hit(61, kInside, 0, 6)}, {}, whole, true},
      {"a photo whose check passed", table.bytes, {Hit(46, kInside, 4096, 5)}, {}, whole, true},
      {"a photo without a checker's word", table.bytes, {Hit(46, kInside)}, {}, whole, true},
      {"a file-system structure", table.bytes, {Hit(229, kInside)}, {}, whole, true},
      {"a photo after an MZ", table.bytes, {Hit(74, kInside), Hit(46, kInside + 5, 4096, 5)}, {}, whole, true},
      {"a photo only in the table", table.bytes, {Hit(74, kInside)}, {Hit(46, kInside + 5, 4096, 5)}, whole, true},
      {"a cross-reference stream", stream.bytes, {Hit(74, kInside)}, {}, whole, false},
      {"comment lines before the end", commented.bytes, {Hit(74, kInside)}, {}, whole, false},
      {"its own update's header", table.bytes, {Hit(40, kInside, 0, 6)}, {}, whole, false},
      {"startxref naming a place in the stream", WithStartXref(table, std::to_string(table.streamAt + 512)),
       {Hit(74, kInside)}, {}, gap, true},
      {"startxref naming the header", WithStartXref(table, "0"), {Hit(74, kInside)}, {}, gap, true},
      {"startxref past the end", WithStartXref(table, std::to_string(table.bytes.size() + 100)), {Hit(74, kInside)}, {}, gap, true},
      {"startxref beyond 32 bits", WithStartXref(table, "99999999999"), {Hit(74, kInside)}, {}, gap, true},
      {"no startxref", WithStartXref(table, "x"), {Hit(74, kInside)}, {}, gap, true},
      {"an end not borne out, nothing inside", WithStartXref(table, "0"), {}, {}, whole, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    for (const ScanHit& h : c.tableOnly) Insert(0, {h});
    const std::string image = (dir.Path() / "d.img").string();
    std::string bytes(kAt * 512, '\0');
    bytes += c.document;
    bytes.resize(400 * 512, '\0');
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    VolumeRecord device = CurrentVolume;
    device.devicePath = Utf8ToUtf16(image);
    std::vector<ScanHit> hits = {Hit(40, kAt, c.document.size(), 5)};
    hits.insert(hits.end(), c.inside.begin(), c.inside.end());
    hits.push_back(Hit(46, 390));
    FillMissingHitSizes(hits, device);
    EXPECT_EQ(hits[0].size, c.size == whole ? c.document.size() : c.size) << c.name;
    EXPECT_EQ(hits[0].unsure, c.unsure) << c.name;
  }
  // A search that found no end (result 0) gives the gap, marked, also as the last hit of the list;
  // so does a file whose checker ran out of data before its end (result 0 of a type with a checker).
  // A file of a type without a checker gets the gap and no mark, and one sized by its checker keeps
  // its size past the next hit.
  constexpr uint8_t kChecked = 150;  // a type with a checker of the test's own
  constexpr uint8_t kUnchecked = 151;
  SetCarveChecker(kChecked, [](CarveItem&, const uint8_t*, uint32_t, uint64_t) { return kCarveFailed; });
  SetCarveChecker(kUnchecked, nullptr);
  std::vector<ScanHit> hits = {Hit(40, kAt), Hit(kUnchecked, kInside), Hit(46, kInside + 5, 9000, 5),
                               Hit(kChecked, 150), Hit(40, 200)};
  FillMissingHitSizes(hits, CurrentVolume);
  SizeHitByGap(hits, 4, CurrentVolume);
  SetCarveChecker(kChecked, nullptr);
  EXPECT_EQ(hits[0].size, gap);
  EXPECT_TRUE(hits[0].unsure);
  EXPECT_EQ(hits[1].size, 5 * 512u);
  EXPECT_FALSE(hits[1].unsure);
  EXPECT_EQ(hits[2].size, 9000u);
  EXPECT_FALSE(hits[2].unsure);
  EXPECT_EQ(hits[3].size, 50 * 512u);
  EXPECT_TRUE(hits[3].unsure);
  EXPECT_EQ(hits[4].size, (CurrentVolume.sectorCount - 200) * 512);
  EXPECT_TRUE(hits[4].unsure);
}

// A file written into a scratch image at sector `at`, as the scanned device of a volume over the
// whole image.
VolumeRecord ImageDevice(const ScratchFolder& dir, const std::string& bytes) {
  const std::string image = (dir.Path() / "d.img").string();
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
  VolumeRecord device = CurrentVolume;
  device.devicePath = Utf8ToUtf16(image);
  return device;
}

// A format's answer for the starts inside its files, read from the device: the byte at the inner
// start says own ('O'), foreign and cutting ('C'), or foreign. The starts asked are kept.
std::vector<uint64_t> g_asked;
InnerStart AnswerByFirstByte(const DiskHandle& device, uint64_t, uint64_t, const ScanHit& inner) {
  g_asked.push_back(inner.start);
  uint8_t sector[512];
  if (!ReadSectors(device, sector, inner.start, 1)) return InnerStart::kForeign;
  return sector[0] == 'O' ? InnerStart::kOwn : sector[0] == 'C' ? InnerStart::kForeignCut : InnerStart::kForeign;
}

// A sized file of a type whose format weighs the starts inside it, against the file hits that
// begin inside it (in the list or only in the scan's table), in start order: its own parts pass, a
// foreign file marks it and ends the walk, and one the format's bytes end at cuts it there too. A
// hit whose own check failed still begins a file; a program's "MZ" begins one only where its head
// check finds a program header; structures are not asked of. A hit its checker cut is marked.
TEST_F(HitTableTest, AFileIsMarkedOrCutByTheFirstForeignStartInsideIt) {
  constexpr uint32_t kOuter = kType7z;
  const CarvedInnerStartCheck before = CarvedInnerStartCheckOf(kOuter);
  SetCarvedInnerStartCheck(kOuter, AnswerByFirstByte);
  ScratchFolder dir;
  constexpr uint64_t kAt = 100;
  constexpr uint64_t kSize = 50 * 512 - 100;
  std::string program("MZ\x90\x00\x03\x00", 6);
  program.resize(0x80, '\0');
  program[0x3C] = '\x80';
  const std::string noProgram = program;
  program += std::string("PE\0\0", 4);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> bytes;  // laid at sectors
    std::vector<ScanHit> inside;                            // in the list
    std::vector<ScanHit> tableOnly;
    uint64_t size;
    bool unsure;
    std::vector<uint64_t> asked;
  };
  const Case cases[] = {
      {"nothing inside", {}, {}, {}, kSize, false, {}},
      {"its own part", {{110, "O"}}, {Hit(46, 110, 4096, 5)}, {}, kSize, false, {110}},
      {"a foreign file", {{110, "F"}}, {Hit(46, 110, 4096, 5)}, {}, kSize, true, {110}},
      {"a foreign file its bytes end at", {{110, "C"}}, {Hit(46, 110, 4096, 5)}, {}, 10 * 512, true, {110}},
      {"own, then cut, then foreign: the first foreign one decides",
       {{110, "O"}, {120, "C"}, {130, "F"}},
       {Hit(46, 110), Hit(44, 120), Hit(61, 130)}, {}, 20 * 512, true, {110, 120}},
      {"a ZIP local header whose check failed", {{110, "C"}}, {Hit(61, 110, 0, 6)}, {}, 10 * 512, true, {110}},
      {"an MZ that heads no program", {{110, noProgram}}, {Hit(74, 110)}, {}, kSize, false, {}},
      {"a program's header", {{110, program}}, {Hit(74, 110)}, {}, kSize, true, {110}},
      {"only in the scan's table", {{120, "C"}}, {}, {Hit(46, 120)}, 20 * 512, true, {120}},
      {"in the list and the table: asked once", {{120, "O"}}, {Hit(46, 120)}, {Hit(46, 120)}, kSize, false, {120}},
      {"a structure", {{110, "F"}}, {Hit(229, 110)}, {}, kSize, false, {}},
      {"a start on its last sector", {{149, "C"}}, {Hit(46, 149)}, {}, 49 * 512, true, {149}},
      {"past its end", {{150, "F"}}, {Hit(46, 150)}, {}, kSize, false, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    for (const ScanHit& h : c.tableOnly) Insert(0, {h});
    std::string bytes(400 * 512, 'z');
    for (const auto& [sector, laid] : c.bytes) bytes.replace(sector * 512, laid.size(), laid);
    const VolumeRecord device = ImageDevice(dir, bytes);
    std::vector<ScanHit> hits = {Hit(kOuter, kAt, kSize, 5)};
    hits.insert(hits.end(), c.inside.begin(), c.inside.end());
    hits.push_back(Hit(46, 390));
    g_asked.clear();
    FillMissingHitSizes(hits, device);
    EXPECT_EQ(hits[0].size, c.size) << c.name;
    EXPECT_EQ(hits[0].unsure, c.unsure) << c.name;
    EXPECT_EQ(g_asked, c.asked) << c.name;
    // A pending item's hit finished by its checker is weighed the same against the table.
    if (!c.inside.empty() || !c.tableOnly.empty()) {
      for (const ScanHit& h : c.inside) Insert(0, {h});
      ScanHit finished = Hit(kOuter, kAt, kSize, 5);
      SizeFinishedFileHit(finished, device);
      EXPECT_EQ(finished.size, c.size) << c.name;
      EXPECT_EQ(finished.unsure, c.unsure) << c.name;
    }
  }
  // A device that cannot be read answers nothing: a start inside is foreign, and cuts nothing.
  ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
  VolumeRecord gone = CurrentVolume;
  gone.devicePath = Utf8ToUtf16((dir.Path() / "none.img").string());
  std::vector<ScanHit> hits = {Hit(kOuter, kAt, kSize, 5), Hit(46, 110), Hit(46, 390)};
  g_asked.clear();
  FillMissingHitSizes(hits, gone);
  EXPECT_EQ(hits[0].size, kSize);
  EXPECT_TRUE(hits[0].unsure);
  EXPECT_TRUE(g_asked.empty());
  // A file its checker cut is marked, with nothing inside it and whatever its type.
  std::vector<ScanHit> cut = {Hit(46, 10, 4000, 5), Hit(46, 20)};
  cut[0].cut = true;
  FillMissingHitSizes(cut, gone);
  EXPECT_EQ(cut[0].size, 4000u);
  EXPECT_TRUE(cut[0].unsure);
  ScanHit finished = cut[0];
  finished.unsure = false;
  SizeFinishedFileHit(finished, gone);
  EXPECT_TRUE(finished.unsure);
  SetCarvedInnerStartCheck(kOuter, before);
}

// A PDF's photo in an image stream of its own, whose data begins on a sector start, is a part of
// it: the document stays exact and unmarked. A photo there whose stream another filter decodes
// first, or one a sector past where a stream's data begins, is not: the document is marked.
TEST_F(HitTableTest, APdfsOwnImageStreamLeavesItExact) {
  ScratchFolder dir;
  const std::string photo = "\xFF\xD8\xFF\xE0" + std::string(4000, 'p');
  const HandImagePdf own = MakeHandImagePdf(photo, 64, 48);
  const HandImagePdf array = MakeHandImagePdf(photo, 64, 48, "[/DCTDecode]");
  const HandImagePdf flate = MakeHandImagePdf(photo, 64, 48, "[/FlateDecode /DCTDecode]");
  const HandImagePdf jpx = MakeHandImagePdf(photo, 64, 48, "/JPXDecode");
  ASSERT_EQ(own.photoAt % 512, 0u);
  constexpr uint64_t kAt = 100;
  struct Case {
    const char* name;
    const HandImagePdf& pdf;
    uint64_t sectorsPast;  // where the photo's hit is, from the stream's data
    bool unsure;
  };
  const Case cases[] = {
      {"its own image stream", own, 0, false},
      {"its own image stream, the filter in an array", array, 0, false},
      {"a stream another filter decodes first", flate, 0, true},
      {"a stream of another format", jpx, 0, true},
      {"a sector past the stream's data", own, 1, true},
  };
  for (const Case& c : cases) {
    std::string bytes(kAt * 512, '\0');
    bytes += c.pdf.bytes;
    bytes.resize(400 * 512, '\0');
    const VolumeRecord device = ImageDevice(dir, bytes);
    std::vector<ScanHit> hits = {Hit(40, kAt, c.pdf.bytes.size(), 5), Hit(46, kAt + c.pdf.photoAt / 512 + c.sectorsPast),
                                 Hit(46, 390)};
    FillMissingHitSizes(hits, device);
    EXPECT_EQ(hits[0].size, c.pdf.bytes.size()) << c.name;
    EXPECT_EQ(hits[0].unsure, c.unsure) << c.name;
  }
}

}  // namespace
