// The map of clusters in use that the marks and the walks of deleted files read: its answers against
// a plain walk over every cluster, and the FAT and exFAT readers giving the same runs with it as
// without it on the cards of make-marks-cards.sh. Then the marks on public images whose ground
// truth says which deleted files a copy gets right.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Md5.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseShared.h"
#include "ParseFileSystem/UnsureFiles.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"

namespace {

// Clusters 2 .. 2 + count - 1: short runs, a run of 9,000 (more than two coarse words), single
// clusters, and the last cluster of the map.
std::vector<bool> SamplePattern(uint64_t count) {
  std::vector<bool> used(count, false);
  auto run = [&](uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < from + n && i < count; ++i) used[i] = true;
  };
  run(0, 1);
  run(10, 54);     // ends on a word's last bit
  run(64, 64);     // a whole word
  run(200, 9000);  // whole coarse words
  for (uint64_t i = 9300; i < 9500; i += 3) used[i] = true;
  run(count - 70, 70);  // to the map's end
  return used;
}

TEST(ClusterUseMap, AnswersAsAWalkOverEveryCluster) {
  constexpr uint64_t kFirst = 2;
  const uint64_t count = 3 * 4096 + 77;
  const std::vector<bool> used = SamplePattern(count);
  ClusterUseMap bySet;
  bySet.Reset(kFirst, count);
  std::vector<uint8_t> bytes((count + 7) / 8, 0);
  for (uint64_t i = 0; i < count; ++i) {
    if (!used[i]) continue;
    bySet.SetUsed(kFirst + i);
    bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  bySet.Finish();
  ClusterUseMap byBits;
  byBits.Assign(kFirst, bytes.data(), count);

  auto isUsed = [&](uint64_t c) { return c >= kFirst && c - kFirst < count && used[c - kFirst]; };
  for (const ClusterUseMap* map : {&bySet, &byBits}) {
    for (uint64_t c = 0; c < kFirst + count + 3; ++c) {
      ASSERT_EQ(map->IsUsed(c), isUsed(c)) << c;
      uint64_t free = c;
      while (isUsed(free)) ++free;
      ASSERT_EQ(map->NextFree(c), free) << c;
    }
    // Ranges over a run's edges, whole words, the map's two ends and beyond them.
    const std::pair<uint64_t, uint64_t> ranges[] = {{0, 3},     {2, 1},    {3, 9},      {12, 54},  {11, 54},
                                                    {66, 64},   {65, 66},  {202, 9000}, {201, 9002}, {9302, 2},
                                                    {9302, 1},  {9303, 2}, {kFirst + count - 70, 70},
                                                    {kFirst + count - 70, 71}, {kFirst + count, 5}};
    for (const auto& [from, n] : ranges) {
      bool any = false;
      bool all = true;
      for (uint64_t c = from; c < from + n; ++c) {
        any = any || isUsed(c);
        all = all && isUsed(c);
      }
      EXPECT_EQ(map->AnyUsed(from, n), any) << from << "+" << n;
      EXPECT_EQ(map->AllUsed(from, n), all) << from << "+" << n;
    }
  }
}

struct Card {
  VolumeRecord volume;
  OwnedDiskHandle device;
  ~Card() { FreeVolumeRecords(volume); }
};

// A card of make-marks-cards.sh parsed as the quick scan parses it (empty when not made here).
bool ParseCard(const std::string& image, Card& card) {
  if (!OpenImageFile(Utf8ToUtf16(image), card.device.Get())) return false;
  uint8_t boot[512];
  if (!ReadSectors(card.device.Get(), boot, 0, 1)) return false;
  if (IsExfatBootSector(boot)) {
    MakeExfatVolumeRecord(card.volume, boot, card.device.Get(), 0);
    card.volume.devicePath = Utf8ToUtf16(image);
    ClearExfatDirLbaRange(0, card.volume.sectorCount);
    AddRootAndLostFolders(card.volume);
    ParseExfatVolume(nullptr, card.volume, card.device.Get());
    return true;
  }
  MakeFatVolumeFromBootSector(card.volume, boot, card.device.Get(), 0);
  card.volume.devicePath = Utf8ToUtf16(image);
  return WalkFatVolume(card.volume, nullptr, card.device.Get()) != 0;
}

// The walks of deleted files over clusters in use give the same runs whether they step through
// them one by one or pass them with the map.
TEST(ClusterUseMap, FatAndExfatReadersGiveTheSameRunsWithIt) {
  const SharedFixture cards = ScriptFixtureSet(
      "marks-cards", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-marks-cards.sh",
      {"dpkg-query -W exfat-fuse fusefat exfatprogs dosfstools mtools ntfs-3g faketime imagemagick"});
  if (cards.error.find("status 77") != std::string::npos) GTEST_SKIP() << cards.error;
  ASSERT_TRUE(cards.error.empty()) << cards.error;
  uint32_t deleted = 0;
  for (const char* image : {"fat32-reused.img", "fat32-interleaved.img", "exfat-reused.img", "exfat-interleaved.img"}) {
    SCOPED_TRACE(image);
    Card card;
    ASSERT_TRUE(ParseCard((std::filesystem::path(cards.dir) / image).string(), card));
    VolumeRecord& v = card.volume;
    ClusterUseMap map;
    if (v.fsKind == kFsKindExfat) {
      ExfatGeometry g;
      ASSERT_TRUE(GetExfatGeometry(v, g));
      ASSERT_NE(v.bitmapCopy, nullptr);
      map.Assign(2, v.bitmapCopy, std::min<uint64_t>(uint64_t{v.bitmapCopyBytes} * 8, g.clusterCount));
    } else {
      ASSERT_TRUE(FatClustersInUse(v, map));
    }
    for (uint32_t id = 6; id < v.nextId; ++id) {
      const FileRecord* r = FindFileRecord(v, id);
      if (!r || IsFolderRecord(*r)) continue;
      FileExtentList plain, passed;
      if (v.fsKind == kFsKindExfat) {
        GetExfatFileExtents(plain, v, *r);
        GetExfatFileExtents(passed, v, *r, &map);
      } else {
        GetFatFileExtents(v, plain, *r);
        GetFatFileExtents(v, passed, *r, &map);
      }
      ASSERT_EQ(plain.size(), passed.size()) << Utf16ToUtf8(RecordName(*r));
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].startSector, passed[i].startSector) << Utf16ToUtf8(RecordName(*r));
        EXPECT_EQ(plain[i].sectorCount, passed[i].sectorCount) << Utf16ToUtf8(RecordName(*r));
      }
      deleted += GetRecordKind(*r) == kKindDeletedFile;
    }
  }
  EXPECT_GE(deleted, 8u);
}

}  // namespace

namespace {

// A FAT volume rebuilt without its FAT, clusters of one sector from sector 1000: its files of one
// cluster have an exact place, and every one of them is weighed against the others.
struct RebuiltFat {
  TestVolume t;
  RebuiltFat() {
    t.v.fsKind = kFsKindRebuiltFat;
    t.v.startSector = 1000;
    t.v.sectorCount = 100000;
    t.v.bootSector[11] = 0x00;
    t.v.bootSector[12] = 0x02;  // 512 bytes per sector
    t.v.bootSector[13] = 1;     // sectors per cluster
    t.v.bootSector[32] = 0xA0;  // 100,000 sectors (TotSec32)
    t.v.bootSector[33] = 0x86;
    t.v.bootSector[34] = 0x01;
    t.v.bootSector[44] = 2;  // root cluster
  }
  uint32_t File(uint32_t kind, uint32_t cluster, uint32_t created) {
    const uint32_t id = t.Add(kRootFolderId, u"f" + Utf8ToUtf16(std::to_string(t.v.nextId)), kind, 300, true, 0,
                              1000 + cluster - 2, created);
    t.At(id)->extraBytes = cluster;
    return id;
  }
  uint16_t Marks(uint32_t id) { return t.At(id)->flags & (kFlagPlaceGuessed | kFlagOverwritten); }
};

// Who is marked when two files read one cluster: of two files of exact place, the one written
// earlier (the other was written over it); a deleted file against one the volume held; both when
// nothing tells them apart; and a crowd over one cluster, too large to compare pair by pair, all.
TEST(UnsureFilesRebuilt, OverlapsMarkTheOneWrittenOverOrBoth) {
  RebuiltFat f;
  const uint32_t older = f.File(kKindExistingFile, 10, PackTimestamp(2020, 1, 1, 0, 0, 0));
  const uint32_t newer = f.File(kKindExistingFile, 10, PackTimestamp(2021, 1, 1, 0, 0, 0));
  const uint32_t gone = f.File(kKindDeletedFile, 20, PackTimestamp(2022, 1, 1, 0, 0, 0));
  const uint32_t held = f.File(kKindExistingFile, 20, PackTimestamp(2019, 1, 1, 0, 0, 0));
  const uint32_t twinA = f.File(kKindExistingFile, 30, 0);
  const uint32_t twinB = f.File(kKindExistingFile, 30, 0);
  std::vector<uint32_t> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(f.File(kKindDeletedFile, 40, PackTimestamp(2020, 1, 1, 0, 0, i % 60)));
  const uint32_t alone = f.File(kKindDeletedFile, 50, 0);
  MarkUnsureFiles(f.t.v);
  EXPECT_EQ(f.Marks(older), kFlagOverwritten);
  EXPECT_EQ(f.Marks(newer), 0);
  EXPECT_EQ(f.Marks(gone), kFlagOverwritten);
  EXPECT_EQ(f.Marks(held), 0);
  EXPECT_EQ(f.Marks(twinA), kFlagPlaceGuessed);
  EXPECT_EQ(f.Marks(twinB), kFlagPlaceGuessed);
  for (uint32_t id : crowd) EXPECT_TRUE(f.Marks(id) & kFlagPlaceGuessed) << id;
  EXPECT_EQ(f.Marks(alone), 0);
}

// The MD5 of a record's bytes as a copy reads them (lower-case hex), empty when it has no runs.
std::string CopyDigest(const VolumeRecord& v, const DiskHandle& device, const FileRecord& r) {
  FileExtentList extents;
  if (!GetFileExtents(extents, v, r.id)) return {};
  std::vector<uint8_t> bytes;
  for (const FileExtent& e : extents) {
    std::vector<uint8_t> run(static_cast<size_t>(e.sectorCount) * 512);
    if (!ReadSectors(device, run.data(), e.startSector, static_cast<uint32_t>(e.sectorCount))) return {};
    bytes.insert(bytes.end(), run.begin(), run.end());
  }
  if (bytes.size() < r.size) return {};
  CMd5 md5;
  std::string digest = md5.Digest(bytes.data(), static_cast<uint32_t>(r.size));
  for (char& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return digest;
}

const FileRecord* ByName(const VolumeRecord& v, std::u16string_view name) {
  for (uint32_t id = 6; id < v.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v, id);
    if (r && !IsFolderRecord(*r) && RecordName(*r) == name) return r;
  }
  return nullptr;
}

// An image of the public test material, unzipped into a folder of its own.
struct Unzipped {
  TempFolder dir{"unearth-marks-dftt"};
  std::string image;
  bool Open(const std::string& zip, const std::string& member) {
    const std::string path = std::string(UNEARTH_TESTDATA_DIR) + "/" + zip;
    if (!std::filesystem::exists(path)) return false;
    image = (dir.Path() / "image.dd").string();
    return std::system(("unzip -p " + ShellQuote(path) + " " + ShellQuote(member) + " > " + ShellQuote(image)).c_str()) == 0;
  }
};

// DFTT #6, a FAT16 volume emptied by Windows XP: the fragmented files, read as the free clusters
// from their starts, give the wrong digests the ground truth lists, and each overlaps another
// deleted file: they say so. The contiguous ones come back whole; a freed chain gives nothing but
// its start, so one of more than one cluster carries the mark too.
TEST(UnsureFilesRealImages, Dftt6FragmentedDeletedFilesAreMarked) {
  Unzipped zip;
  if (!zip.Open("dftt/6-undel-fat.zip", "6-undel-fat/6-fat-undel.dd")) GTEST_SKIP() << "test material not present";
  Card card;
  ASSERT_TRUE(ParseCard(zip.image, card));
  MarkUnsureFiles(card.volume);
  const struct {
    const char16_t* name;  // the deleted entry's name, its first letter lost
    const char* md5;       // the ground truth's digest
    bool fragmented;
    bool marked;  // more than one cluster: its place is guessed
  } files[] = {{u"!ing.dat", "59b20779f69ff9f0ac5fcd2c38835a79", false, false},
               {u"!ult1.dat", "ffd27bd782bdce67750b6b9ee069d2ef", false, true},
               {u"!rag1.dat", "7a3bc5b763bef201202108f4ba128149", true, true},
               {u"!rag2.dat", "0e80ab84ef0087e60dfc67b88a1cf13e", true, true},
               {u"frag3.dat", "21121699487f3fbbdb9a4b3391b6d3e0", true, true}};
  for (const auto& f : files) {
    SCOPED_TRACE(Utf16ToUtf8(f.name));
    const FileRecord* r = ByName(card.volume, f.name);
    ASSERT_NE(r, nullptr);
    const bool exact = CopyDigest(card.volume, card.device.Get(), *r) == f.md5;
    EXPECT_EQ(exact, !f.fragmented);
    EXPECT_EQ(HasUnsureBytes(*r), f.marked);
  }
}

// DFTT #7, an NTFS volume emptied by Windows XP: every deleted file keeps its run list and comes
// back whole, unmarked, although an older deleted log file's runs cover theirs: that one was
// written over (by them), and says so.
TEST(UnsureFilesRealImages, Dftt7NewerDeletedFilesKeepTheirClusters) {
  Unzipped zip;
  if (!zip.Open("dftt/7-undel-ntfs.zip", "7-undel-ntfs/7-ntfs-undel.dd")) GTEST_SKIP() << "test material not present";
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  Card card;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(zip.image), card.device.Get()));
  uint8_t boot[512];
  ASSERT_TRUE(ReadSectors(card.device.Get(), boot, 0, 1));
  NtfsRecordFromBoot(card.volume, boot, card.device.Get(), 0);
  card.volume.devicePath = Utf8ToUtf16(zip.image);
  ASSERT_EQ(NtfsParseFileSys(nullptr, card.volume), 1u);
  MarkUnsureFiles(card.volume);
  const std::pair<const char16_t*, const char*> files[] = {
      {u"sing1.dat", "59b20779f69ff9f0ac5fcd2c38835a79"}, {u"mult1.dat", "ffd27bd782bdce67750b6b9ee069d2ef"},
      {u"frag1.dat", "7a3bc5b763bef201202108f4ba128149"}, {u"frag2.dat", "0e80ab84ef0087e60dfc67b88a1cf13e"},
      {u"mult2.dat", "59cf0e9cd107bc1e75afb7374f6e05bb"}, {u"frag3.dat", "21121699487f3fbbdb9a4b3391b6d3e0"}};
  for (const auto& [name, md5] : files) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const FileRecord* r = ByName(card.volume, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetRecordKind(*r), kKindDeletedFile);
    EXPECT_EQ(CopyDigest(card.volume, card.device.Get(), *r), md5);
    EXPECT_FALSE(HasUnsureBytes(*r));
  }
  const FileRecord* log = ByName(card.volume, u"tracking.log.tmp");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->flags & kFlagOverwritten);
}

}  // namespace
