// The heap-start votes of lost exFAT volumes and the rebuilt volumes: typed hits matched with
// summary entries, folder links within their window, the resolution into geometry runs, folder-size
// ranges, the runs' adjustment, stage 3 on known geometries; then the whole rebuild on the fixture
// volume (stage 1 into the known volume, stage 2 from its runs alone by folder links).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "ExfatEntryBytes.h"
#include "ExfatTestSupport.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Rebuild/ExfatGeometryVote.h"
#include "Rebuild/ExfatRebuiltVolumes.h"
#include "Rebuild/ExfatSummary.h"
#include "support/FuzzLength.h"
#include "support/WholeFile.h"

namespace {

ExfatDirSummary Summary(uint64_t firstSector, uint32_t dirSize = 0, uint32_t dirCount = 0) {
  ExfatDirSummary s;
  s.kind = kExfatRunEntrySet;
  s.firstSector = firstSector;
  s.sectorsUsed = 1;
  s.dirSize = dirSize;
  s.dirCount = dirCount;
  return s;
}

void AddEntry(ExfatDirSummary& s, uint8_t kind, uint32_t cluster, uint32_t size, uint32_t created = 0) {
  s.entries[s.entryCount++] = {kind, cluster, size, created};
}

ScanHit TypedHit(uint8_t type, uint64_t start, uint64_t size) {
  ScanHit h;
  h.type = type;
  h.subCode = kHitSizeKnown;
  h.start = start;
  h.size = size;
  return h;
}

TEST(ExfatHitVote, EntriesMatchHitsOfTheirTypeAndSize) {
  std::vector<ExfatDirSummary> range = {Summary(1000), Summary(2000)};
  AddEntry(range[0], 46, 10, 1000000);
  AddEntry(range[1], 46, 30, 1000000);
  AddEntry(range[1], 53, 40, 1000000);   // another type of that size: no vote
  AddEntry(range[1], 46, 5000, 777);     // its cluster lies beyond the hit: no vote
  const ScanHitList hits = {TypedHit(46, 5000, 1000000), TypedHit(46, 900, 777), TypedHit(61, 7000, 1000000),
                            TypedHit(44, 10, 5)};
  SizedEntryList typed, entries;
  ASSERT_TRUE(LoadKnownTypeHits(hits, typed));
  EXPECT_EQ(typed.size(), 3u);  // type 44 is not a summary type
  ASSERT_TRUE(CollectSummaryEntries(range, entries));
  HeapVoteTally votes;
  ASSERT_TRUE(MatchEntriesToHits(entries, typed, 8, votes));
  ASSERT_EQ(votes.Votes().size(), 2u);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const HeapVote& v : votes.Votes()) got.push_back({v.summaryIndex, v.origin});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 5000 - 80}, {1, 5000 - 240}}));
}

struct ResolveCase {
  const char* name;
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> votes;  // per summary: (origin, count)
  std::vector<std::pair<uint32_t, uint32_t>> runs;                 // (first, last)
  std::vector<uint64_t> heaps;
};

TEST(ExfatHeapVotes, ResolutionIntoGeometryRuns) {
  const uint64_t A = 100000, B = 900000;
  const ResolveCase cases[] = {
      {"AAABBBA", {{{A, 1}}, {{A, 1}}, {{A, 1}}, {{B, 1}}, {{B, 1}}, {{B, 1}}, {{A, 1}}}, {{0, 2}, {3, 6}}, {A + 16, B + 16}},
      {"ABAB", {{{A, 1}}, {{B, 1}}, {{A, 1}}, {{B, 1}}}, {{0, 3}}, {A + 16}},
      {"two votes", {{{B, 1}}, {}, {{B, 1}}}, {{0, 2}}, {B + 16}},
      // 7:A and 7:B for one summary: both kept, and A ranks first by the other summaries' votes.
      {"7A 7B", {{{A, 7}, {B, 7}, {B + 8, 2}}, {{A, 1}}, {{A, 1}}}, {{0, 2}}, {A + 16}},
  };
  for (const ResolveCase& c : cases) {
    std::vector<HeapVote> votes;
    for (uint32_t i = 0; i < c.votes.size(); ++i) {
      for (auto [origin, count] : c.votes[i]) votes.push_back({i, origin, count});
    }
    GeometryRunList runs;
    ASSERT_TRUE(ResolveHeapVotes(runs, static_cast<uint32_t>(c.votes.size()), votes, 8)) << c.name;
    ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
    for (size_t r = 0; r < runs.size(); ++r) {
      EXPECT_EQ(runs[r].first, c.runs[r].first) << c.name;
      EXPECT_EQ(runs[r].last, c.runs[r].second) << c.name;
      EXPECT_EQ(runs[r].heapStart, c.heaps[r]) << c.name;
      EXPECT_EQ(runs[r].sectorsPerCluster, 8u) << c.name;
    }
  }
  GeometryRunList none;
  EXPECT_FALSE(ResolveHeapVotes(none, 3, {}, 8));
  EXPECT_FALSE(ResolveHeapVotes(none, 3, {{0, A, 1}}, 0));
  // Equal counts of one summary are both kept, in count order per summary.
  std::vector<HeapVote> tie = {{0, A, 7}, {0, B, 7}, {0, B + 8, 2}, {1, A, 1}};
  KeepBestVotes(tie);
  EXPECT_EQ(tie.size(), 3u);
}

TEST(ExfatHeapVotes, FolderLinksLookAtTheNextSevenSummaries) {
  // Summary 0 holds a folder at cluster 20; the other summaries lie off the cluster grid (no vote)
  // but for the one moved to where the origin 50000 puts the folder's content.
  const uint64_t origin = 50000;
  std::vector<ExfatDirSummary> range;
  range.push_back(Summary(origin + 16 + 8 * 3));
  AddEntry(range[0], kExfatSummaryFolder, 20, 4096, 5);
  for (int i = 1; i < 12; ++i) range.push_back(Summary(origin + 16 + 8 * (100 + i) + 3));
  for (ExfatDirSummary& s : range) s.minTime = 9;
  auto vote = [&](GeometryRunList& runs) { return VoteHeapStartByDirLinks(0, 12, range, 8, runs); };
  const uint64_t content = origin + 20 * 8;
  GeometryRunList runs;
  range[7].firstSector = content;  // the last summary of the window
  ASSERT_TRUE(vote(runs));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].heapStart, origin + 16);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].last, 11u);
  // Beyond the window, a run that does not begin with an entry set, or a folder made after the
  // content's earliest file: no vote.
  range[7].firstSector += 3;
  range[8].firstSector = content;
  EXPECT_FALSE(vote(runs));
  range[8].firstSector += 3;
  range[4].firstSector = content;
  range[4].kind = kExfatRunOther;
  EXPECT_FALSE(vote(runs));
  range[4].kind = kExfatRunEntrySet;
  range[4].minTime = 4;
  EXPECT_FALSE(vote(runs));
  range[4].minTime = 5;
  EXPECT_TRUE(vote(runs));
}

TEST(ExfatSizeRanges, FolderSizesSplitThePool) {
  // 30 summaries voting 4096, then 15 voting 32768 (a lone 16384 among them).
  ExfatSummaryPool pool;
  for (int i = 0; i < 30; ++i) pool.push_back(Summary(1000 + i * 8, 4096, 1));
  for (int i = 0; i < 15; ++i) pool.push_back(Summary(5000 + i * 64, i == 4 ? 16384 : 32768, 1));
  pool.push_back(Summary(9000));  // no folder size
  SizeRangeList ranges;
  ASSERT_TRUE(SplitSummariesBySize(pool, ranges));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 0u);
  EXPECT_EQ(ranges[0].last, 29u);
  EXPECT_EQ(ranges[0].sectorsPerCluster, 8u);
  EXPECT_EQ(ranges[1].first, 30u);
  EXPECT_EQ(ranges[1].last, 44u);
  EXPECT_EQ(ranges[1].sectorsPerCluster, 64u);
  EXPECT_EQ(ranges[1].votes, 14u);  // the lone 16384 summary counts for no range

  // All 4096 below ten in total: one range all the same.
  ExfatSummaryPool few = {Summary(10, 4096, 2), Summary(20, 4096, 3)};
  ASSERT_TRUE(SplitSummariesBySize(few, ranges));
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].sectorsPerCluster, 8u);
  EXPECT_EQ(ranges[0].last, 1u);
  ExfatSummaryPool sizeless = {Summary(10)};
  EXPECT_FALSE(SplitSummariesBySize(sizeless, ranges));
}

TEST(ExfatSizeRanges, AdjustedRunsShareNoSummary) {
  ExfatSummaryPool pool;
  for (int i = 0; i < 10; ++i) pool.push_back(Summary(1000 + 100 * i));
  // A second run found from summary 7 on, whose heap starts at 1450: summaries 5 and 6 lie beyond it.
  GeometryRunList runs = {{2, 4, 8, 900, true}, {7, 8, 8, 1450, true}};
  AdjustGeometryRuns(runs, pool);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[1].first, 5u);
  EXPECT_EQ(runs[0].last, 4u);
  EXPECT_EQ(runs[1].last, 9u);
}

// The fixture volume's directory runs as the deep scan summarises them.
ExfatSummaryPool SummariesOfImage(const std::string& path, std::vector<uint8_t>& image) {
  image = SlurpFile<std::vector<uint8_t>>(path);
  ExfatSummaryPool pool;
  ResetSignatureMatcher();
  for (uint64_t s = 0; s < image.size() / 512; ++s) {
    uint8_t type = 0;
    if (!MatchSectorSignature(image.data() + s * 512, type, s) || type != 231) continue;
    CarveItem item;
    item.type = 231;
    item.start = s;
    if (CarveExfatDirCluster(item, image.data(), static_cast<uint32_t>(image.size()), 0) != kCarveSizeKnown) continue;
    ExfatDirSummary summary;
    ReadExfatDirSummary(static_cast<const uint8_t*>(item.extra), kExfatDirSummaryFileSize, summary);
    FreeMem(item.extra);
    pool.push_back(summary);
  }
  return pool;
}

// Path -> record of a volume's files.
std::map<std::u16string, const FileRecord*> FilesByPath(const VolumeRecord& v) {
  std::map<std::u16string, const FileRecord*> out;
  for (uint32_t id = 6; id < v.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v, id);
    if (!r || !r->name) continue;
    std::u16string path = r->name;
    for (const FileRecord* p = FindFileRecord(v, r->parent); p && p->id > kRootFolderId && path.size() < 4096;
         p = FindFileRecord(v, p->parent)) {
      path = std::u16string(p->name ? p->name : u"") + u"/" + path;
    }
    out[path] = r;
  }
  return out;
}

// The read-back of the folder-link origins on a small disk of our own: origin 100 (one-sector
// clusters) puts the folders 10, 20 and 30 of summary 0 on sectors that begin an entry set.
class ExfatReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-exfat-readback-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    disk_.assign(512 * 512, 0);
    range_ = {Summary(50)};
    for (uint32_t c : {10u, 20u, 30u}) AddEntry(range_[0], kExfatSummaryFolder, c, 512);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void PutEntrySet(uint64_t sector) {
    uint8_t* s = disk_.data() + sector * 512;
    s[0] = 0x85;
    s[1] = 2;
    s[32] = 0xC0;
    s[35] = 1;
    s[64] = 0xC1;
    s[66] = 'a';
  }
  // The votes left after the read-back.
  std::vector<HeapVote> Check(std::vector<HeapVote> votes) {
    const std::string path = dir_ + "/disk.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(disk_.data()), disk_.size());
    OwnedDiskHandle device;
    EXPECT_TRUE(OpenImageFile(Utf8ToUtf16(path), device.Get()));
    CheckOriginsByReadBack(votes, range_, 1, device.Get());
    return votes;
  }
  static std::vector<uint64_t> Origins(const std::vector<HeapVote>& votes) {
    std::vector<uint64_t> out;
    for (const HeapVote& v : votes) out.push_back(v.origin);
    return out;
  }
  std::string dir_;
  std::vector<uint8_t> disk_;
  std::vector<ExfatDirSummary> range_;
};

TEST_F(ExfatReadBack, FolderLinksDecideBetweenOrigins) {
  for (uint64_t folder : {110, 120, 130}) PutEntrySet(folder);
  // A cluster further on: file bytes where the folders would lie.
  for (uint64_t other : {111, 121, 131}) disk_[other * 512] = 'X';
  const std::vector<HeapVote> votes = {{0, 101, 5}, {0, 100, 1}, {0, 102, 2}};
  // 101 leads to file bytes and loses its votes; 102 leads to empty sectors (no folder either).
  EXPECT_EQ(Origins(Check(votes)), (std::vector<uint64_t>{100}));
  // No origin leads to a folder: nothing is decided, the votes stay.
  for (uint64_t folder : {110, 120, 130}) disk_[folder * 512] = 0;
  EXPECT_EQ(Origins(Check(votes)), (std::vector<uint64_t>{101, 100, 102}));
}

TEST_F(ExfatReadBack, ARootsUpcaseTableConfirmsItsOrigin) {
  // A root run at sector 40 whose up-case entry puts a 1000-byte table at cluster 200, with its
  // checksum: origin 100 finds the table at sector 300.
  range_.insert(range_.begin(), Summary(40));
  range_[0].kind = kExfatRunRoot;
  uint8_t* root = disk_.data() + 40 * 512;
  root[0] = 0x83;
  root[32] = 0x81;
  root[64] = 0x82;
  std::vector<uint8_t> table(1000);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7);
  uint32_t sum = 0;
  for (uint8_t b : table) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  StoreLe32(root + 64 + 4, sum);
  StoreLe32(root + 64 + 20, 200);
  StoreLe64(root + 64 + 24, table.size());
  std::memcpy(disk_.data() + 300 * 512, table.data(), table.size());
  // Origin 100's folders lead nowhere, 101's to folders: the up-case table still decides.
  for (uint64_t folder : {111, 121, 131}) PutEntrySet(folder);
  const std::vector<HeapVote> votes = {{1, 101, 5}, {1, 100, 1}};
  EXPECT_EQ(Origins(Check(votes)), (std::vector<uint64_t>{100}));
  // A table whose checksum does not hold confirms nothing.
  disk_[300 * 512] ^= 1;
  EXPECT_EQ(Origins(Check(votes)), (std::vector<uint64_t>{101}));
}

class ExfatRebuildOnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTypeNames();
    REQUIRE_EXFAT_FIXTURES();
    path_ = exfat_test::ExfatFixtures::Get().File("exfat.img");
    pool_ = SummariesOfImage(path_, image_);
    ASSERT_GE(pool_.size(), 4u);
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path_), device_.Get()));
    uint8_t boot[512];
    std::memcpy(boot, image_.data(), 512);
    MakeExfatVolumeRecord(known_, boot, device_.Get(), 0);
    known_.devicePath = Utf8ToUtf16(path_);
    ClearExfatDirLbaList();
    ClearExfatRebuildNotes();
  }
  void TearDown() override {
    for (uint32_t i = 0; i < volumes_.size(); ++i) FreeVolumeRecords(volumes_[i]);
    FreeVolumeList(volumes_);
    FreeVolumeRecords(known_);
    ClearExfatDirLbaList();
  }
  // The live contiguous files of the fixture found with their bytes (by path, or anywhere by name).
  void ExpectContiguousFiles(const VolumeRecord& v, bool byPath) {
    const auto files = FilesByPath(v);
    uint32_t checked = 0;
    for (const std::u16string name : {u"Docs/Report 2021.txt", u"Docs/n7.txt", u"Docs/n44.txt", u"contig.bin"}) {
      const auto& bytes = exfat_test::ExfatFixtures::Get().Files().at(name);
      bool found = false;
      for (const auto& [path, record] : files) {
        const std::u16string tail = name.substr(name.rfind(u'/') == std::u16string::npos ? 0 : name.rfind(u'/') + 1);
        if (byPath ? path != name : path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
          continue;
        FileExtentList extents;
        if (!GetFileExtents(extents, v, record->id)) continue;
        found |= ReadExtentBytes(device_.Get(), extents, record->size) == bytes;
      }
      EXPECT_TRUE(found) << Utf16ToUtf8(name);
      ++checked;
    }
    EXPECT_EQ(checked, 4u);
  }
  std::string path_;
  std::vector<uint8_t> image_;
  ExfatSummaryPool pool_;
  OwnedDiskHandle device_;
  VolumeRecord known_;
  VolumeList volumes_;
};

TEST_F(ExfatRebuildOnFixture, StageOneWalksRunsIntoTheKnownVolume) {
  known_.volumePath = u"/mnt/x";  // mounted: any time fits
  AddRootAndLostFolders(known_);
  volumes_.push_back(std::move(known_));
  ExfatSummaryPool pool = pool_;
  AttachExfatSummaries(volumes_, nullptr, device_.Get(), pool);
  EXPECT_TRUE(pool.empty());
  ExpectContiguousFiles(volumes_[0], false);
  // Not mounted and never parsed: only runs without times fit.
  VolumeRecord unmounted;
  MakeExfatVolumeRecord(unmounted, image_.data(), device_.Get(), 0);
  ExfatSummaryPool selection, again = pool_;
  EXPECT_FALSE(SelectSummariesForVolume(again, unmounted, false, selection));
  EXPECT_EQ(again.size(), pool_.size());
}

TEST_F(ExfatRebuildOnFixture, StageTwoFindsTheHeapByFolderLinksWithoutTypedHits) {
  ExfatSummaryPool pool = pool_;
  RebuildLostExfatVolumes(pool, nullptr, device_.Get(), ScanHitList{}, volumes_);
  ASSERT_EQ(volumes_.size(), 1u);
  const VolumeRecord& v = volumes_[0];
  EXPECT_EQ(v.fsKind, kFsKindRebuiltExfat);
  EXPECT_EQ(v.startSector, DecodeExfatBoot(image_.data()).clusterHeapOffset);
  const auto notes = ExfatRebuildNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].how, ExfatRebuildNote::kByLinks);
  EXPECT_EQ(notes[0].sectorsPerCluster, 8u);
  EXPECT_TRUE(pool.empty());
  // The root's run lands under the rebuilt root, and the two-cluster "Docs" is read whole without
  // a FAT (its stream says NoFatChain).
  ExpectContiguousFiles(v, true);
}

TEST_F(ExfatRebuildOnFixture, StageThreeBuildsOneVolumePerKnownGeometry) {
  // The same volume listed twice (the halves of a split pair listed as two volumes).
  VolumeRecord copy;
  MakeExfatVolumeRecord(copy, image_.data(), device_.Get(), 0);
  volumes_.push_back(std::move(known_));
  volumes_.push_back(std::move(copy));
  ExfatSummaryPool pool = pool_;
  RebuildExfatWithKnownGeometry(pool, nullptr, device_.Get(), volumes_);
  ASSERT_EQ(volumes_.size(), 3u);
  EXPECT_EQ(volumes_[2].fsKind, kFsKindRebuiltExfat);
  EXPECT_EQ(volumes_[2].startSector, 0u);
  EXPECT_TRUE(pool.empty());
  ExpectContiguousFiles(volumes_[2], false);
  std::vector<KnownExfatGeometry> known;
  EXPECT_TRUE(IsNewExfatGeometry(known, volumes_[0]));
  EXPECT_FALSE(IsNewExfatGeometry(known, volumes_[1]));
}

}  // namespace

namespace {

// Mutated directory runs through the summary builder, and random votes through the resolution:
// every run found stays inside the range. By hand (UNEARTH_FUZZ_SECONDS, tests/support/FuzzLength.h)
// from a random seed.
TEST(ExfatFuzz, MutatedRunsAndRandomVotesStayInBounds) {
  InitTypeNames();
  exfat_test::EntryRun run;
  run.Root();
  run.Set(u"folder", true, false, 40, 4096);
  run.FillFiles(200, 4096, u"jpg");
  run.Set(u"gone.zip", false, true, 90, 123456);
  run.bytes.resize(64 * 1024, 0);
  const FuzzLength length(300, 300);
  std::mt19937 random(length.ByHand() ? static_cast<uint32_t>(std::random_device()()) : 99);
  for (uint64_t round = 0; length.More(round); ++round) {
    std::vector<uint8_t> bytes = run.bytes;
    const uint32_t flips = 1 + random() % 200;
    for (uint32_t k = 0; k < flips; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // A run byte of every kind of entry now and then, so long names and sets cross the steps.
    if (random() % 4 == 0) bytes[(random() % (bytes.size() / 32)) * 32] = 0xC1;
    CarveItem carved;
    carved.start = 0;
    // The summary, or the work of an item still waiting for more than the data holds.
    if (CarveExfatDirCluster(carved, bytes.data(), static_cast<uint32_t>(bytes.size()), 0) == kCarveSizeKnown) {
      ExfatDirSummary s;
      ASSERT_TRUE(ReadExfatDirSummary(static_cast<const uint8_t*>(carved.extra), kExfatDirSummaryFileSize, s));
      ASSERT_LE(s.entryCount, 24u);
      ASSERT_LE(s.sectorsUsed, bytes.size() / 512);
    }
    FreeMem(carved.extra);

    const uint32_t n = 1 + random() % 40;
    std::vector<HeapVote> votes;
    const uint32_t count = random() % 200;
    for (uint32_t v = 0; v < count; ++v) {
      votes.push_back({static_cast<uint32_t>(random() % n), uint64_t{random() % 6} * 1000,
                       static_cast<uint32_t>(1 + random() % 9)});
    }
    GeometryRunList runs;
    ResolveHeapVotes(runs, n, votes, 1u << (random() % 15));
    for (const GeometryRun& r : runs) {
      ASSERT_LE(r.first, r.last);
      ASSERT_LT(r.last, n);
    }
    for (size_t r = 1; r < runs.size(); ++r) ASSERT_GT(runs[r].first, runs[r - 1].first);
  }
}

// Random disks with FAT starts, entry sets and up-case entries strewn over them, random summaries
// and votes: the read-back and the lost volumes built from it (a FAT found before the heap, the
// root chain followed) stay within their bounds. Two disks in the test suite, four and more by hand
// from a random seed.
TEST(ExfatFuzz, ReadBackOnRandomDisksStaysInBounds) {
  InitTypeNames();
  char pattern[] = "/tmp/unearth-exfat-readfuzz-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/disk.img";
  const FuzzLength length(2, 4);
  std::mt19937 random(length.ByHand() ? static_cast<uint32_t>(std::random_device()()) : 7);
  constexpr uint32_t kSectors = 2048;
  for (uint64_t round = 0; length.More(round); ++round) {
    std::vector<uint8_t> disk(size_t{kSectors} * 512);
    for (uint32_t k = 0; k < 3000; ++k) disk[random() % disk.size()] = static_cast<uint8_t>(random());
    ExfatSummaryPool pool;
    const uint32_t n = 1 + random() % 12;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = random() % kSectors;
      uint8_t* s = disk.data() + at * 512;
      const bool root = random() % 3 == 0;
      s[0] = root ? 0x83 : 0x85;
      s[1] = 2;
      s[32] = root ? 0x81 : 0xC0;
      s[64] = root ? 0x82 : 0xC1;
      if (root) {
        StoreLe32(s + 64 + 20, random());
        StoreLe64(s + 64 + 24, random() % 3 == 0 ? random() : random() % 4096);
      }
      ExfatDirSummary summary = Summary(at, 512 << (random() % 4), 1 + random() % 20);
      summary.kind = root ? kExfatRunRoot : kExfatRunEntrySet;
      summary.sectorsUsed = random() % 3 == 0 ? random() : random() % 80;
      for (uint32_t e = random() % 10; e > 0; --e) {
        AddEntry(summary, kExfatSummaryFolder, random() % 3 == 0 ? random() : random() % kSectors, 512);
      }
      pool.push_back(summary);
    }
    // FAT starts, some right before where a heap may be voted.
    for (uint32_t k = random() % 6; k > 0; --k) {
      uint8_t* s = disk.data() + size_t{random() % kSectors} * 512;
      StoreLe32(s, 0xFFFFFFF8);
      StoreLe32(s + 4, 0xFFFFFFFF);
    }
    std::sort(pool.begin(), pool.end(),
              [](const ExfatDirSummary& a, const ExfatDirSummary& b) { return a.firstSector < b.firstSector; });
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(disk.data()), disk.size());
    OwnedDiskHandle device;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path), device.Get()));
    std::vector<HeapVote> votes;
    for (uint32_t v = random() % 100; v > 0; --v) {
      votes.push_back({static_cast<uint32_t>(random() % n), random() % 3 == 0 ? uint64_t{random()} << 20 : random() % kSectors,
                       static_cast<uint32_t>(1 + random() % 9)});
    }
    const uint32_t spc = 1u << (random() % 4);
    CheckOriginsByReadBack(votes, pool, spc, device.Get());
    for (const HeapVote& v : votes) ASSERT_LT(v.summaryIndex, n);
    GeometryRunList runs;
    VoteHeapStartByDirLinks(0, n, pool, spc, runs, &device.Get());
    for (const GeometryRun& r : runs) ASSERT_LT(r.last, n);
    ClearExfatDirLbaList();
    VolumeList volumes;
    ExfatSummaryPool left = pool;
    RebuildLostExfatVolumes(left, nullptr, device.Get(), ScanHitList{}, volumes);
    for (uint32_t i = 0; i < volumes.size(); ++i) FreeVolumeRecords(volumes[i]);
    FreeVolumeList(volumes);
  }
  ClearExfatDirLbaList();
  ClearExfatRebuildNotes();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
