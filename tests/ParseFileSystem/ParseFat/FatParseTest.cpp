// The FAT quick parse on real images made by mkfs.fat + mtools: listings against fls, file bytes
// through the extents against the source files, FAT12 entries, deleted files and folders, a
// second parse, and damaged volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "Base/ConfigStore.h"
#include "Base/Md5.h"
#include "FatTestSupport.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"

namespace {

struct ImageCase {
  const char* image;
  uint32_t fsKind;
  uint32_t entryBits;
};
const ImageCase kImages[] = {
    {"fat12.img", kFsKindFat16, 12},
    {"fat16.img", kFsKindFat16, 16},
    {"fat32.img", kFsKindFat32, 32},
};

// Our path in fls's spelling: deleted 8.3 names carry the deleted-name character where fls
// shows '_'.
std::u16string AsFlsPath(std::u16string path) {
  for (char16_t& c : path) {
    if (c == GetDeletedNameChar()) c = u'_';
  }
  return FoldAscii(path);
}

class FatImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FatImageTest, ListingMatchesFlsAndFilesReadBackIdentical) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  const ImageCase& c = GetParam();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(fx.File(c.image), v));
  ASSERT_EQ(v.volume.fsKind, c.fsKind);
  FatGeometry g;
  ASSERT_TRUE(GetFatGeometry(v.volume, g));
  EXPECT_EQ(g.entryBits, c.entryBits);

  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);

  // Same paths, kinds and file sizes as fls.
  const auto fls = FlsListing(fx.File(c.image));
  ASSERT_FALSE(fls.empty()) << "fls gave nothing (sleuthkit missing?)";
  std::map<std::u16string, ListedRecord> ours;
  for (const auto& [path, rec] : ListVolume(v.volume, false)) ours[AsFlsPath(path)] = rec;
  std::set<std::u16string> matched;
  for (const auto& [path, e] : fls) {
    auto it = FindFlsPath(ours, path);
    ASSERT_NE(it, ours.end()) << "missing " << Utf16ToUtf8(path);
    matched.insert(it->first);
    const ListedRecord& r = it->second;
    EXPECT_EQ(r.kind, (e.directory ? 2u : 0u) | (e.deleted ? 0u : 1u)) << Utf16ToUtf8(path);
    if (!e.directory) {
      EXPECT_EQ(r.size, e.size) << Utf16ToUtf8(path);
    }
  }
  for (const auto& [path, rec] : ours) EXPECT_TRUE(matched.count(path)) << "extra " << Utf16ToUtf8(path);

  // Live files (the fragmented one included) and the freshly deleted contiguous files read back
  // byte for byte.
  const std::pair<const char16_t*, const char*> files[] = {
      {u"a.txt", "a.txt"},
      {u"c.txt", "c.txt"},
      {u"big.bin", "big.bin"},
      {u"Résumé café.txt", "Résumé café.txt"},
      {u"DIR1/Sub Dir Long/inner file.txt", "inner file.txt"},
      {u"Deleted long name.txt", "Deleted long name.txt"},
      {u"frag1.bin", "frag1.bin"},
      {u"frag3.bin", "frag3.bin"},
      // Deleted and fragmented: the clusters of frag3.bin between its pieces are passed over.
      {u"Fragmented deleted.bin", "Fragmented deleted.bin"},
      {u"!ELSHORT.TXT", "DELSHORT.TXT"},
      {u"!ELDIR/!one1.txt", "gone1.txt"},
      {u"!ELDIR/!one2.txt", "gone2.txt"},
  };
  for (const auto& [path, source] : files) {
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(path);
    EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *r), ReadFileBytes(fx.Source(source)))
        << Utf16ToUtf8(path);
  }
  // Names of 195 to 255 characters, live and deleted, in the root and in a folder.
  const auto longNamed = fx.LongNamedFiles();
  ASSERT_EQ(longNamed.size(), 16u);
  for (const auto& f : longNamed) {
    const FileRecord* r = FindByPath(v.volume, f.path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(f.path);
    EXPECT_EQ(GetRecordKind(*r), f.deleted ? kKindDeletedFile : kKindExistingFile) << Utf16ToUtf8(f.path);
    EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *r), ReadFileBytes(fx.Source(f.source)))
        << Utf16ToUtf8(f.path);
  }
  // big.bin really is in two runs.
  std::vector<FileExtent> extents;
  ASSERT_TRUE(GetFatFileExtents(v.volume, extents, *FindByPath(v.volume, u"big.bin")));
  EXPECT_EQ(extents.size(), 2u);
  for (const FileExtent& e : extents) {
    EXPECT_EQ(e.startCluster, 0u);
    EXPECT_EQ(e.clusterCount, 0u);
  }
  // The store's extent dispatch reaches the same producer.
  FileExtentList dispatched;
  ASSERT_TRUE(GetFileExtents(dispatched, v.volume, FindByPath(v.volume, u"big.bin")->id));
  ASSERT_EQ(dispatched.size(), extents.size());
  for (size_t i = 0; i < extents.size(); ++i) {
    EXPECT_EQ(dispatched[i].startSector, extents[i].startSector);
    EXPECT_EQ(dispatched[i].sectorCount, extents[i].sectorCount);
  }

  // Folders are typed, records summarised.
  EXPECT_EQ(FindByPath(v.volume, u"DIR1")->typeId, kFatDirTypeId);
  EXPECT_EQ(FindByPath(v.volume, u"!ELDIR")->typeId, kFatDirTypeId);
  EXPECT_NE(v.volume.earliestTime, 0u);
  EXPECT_EQ(v.volume.earliestTime, v.volume.latestTime);  // every file made at one faked time
  EXPECT_EQ(v.volume.summaryStart, 0u);
  if (c.fsKind == kFsKindFat32) {
    EXPECT_EQ(v.volume.summaryEnd, v.volume.sectorCount);
  } else {
    uint64_t highest = 0;
    for (const auto& [path, rec] : ListVolume(v.volume, false)) {
      if (rec.kind == kKindExistingFile) highest = std::max(highest, FindFileRecord(v.volume, rec.id)->location);
    }
    EXPECT_EQ(v.volume.summaryEnd, highest);
    EXPECT_GT(highest, 0u);
  }
}

TEST_P(FatImageTest, SecondParseInOneRunFindsTheFilesAgain) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  size_t first = 0;
  for (int pass = 0; pass < 2; ++pass) {
    OpenedFatVolume v;
    ASSERT_TRUE(OpenFatImage(fx.File(GetParam().image), v));
    ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
    const size_t count = ListVolume(v.volume, false).size();
    if (pass == 0) first = count;
    EXPECT_GT(count, 10u);
    EXPECT_EQ(count, first);
  }
}

TEST_P(FatImageTest, LabelEqualsFatlabel) {
  REQUIRE_FAT_FIXTURES();
  const std::string image = FatFixtures::Get().File(GetParam().image);
  std::string expected = RunCommand("PATH=$PATH:/usr/sbin:/sbin fatlabel '" + image + "' 2>/dev/null");
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  ASSERT_FALSE(expected.empty()) << "fatlabel gave nothing";
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(image, v));
  EXPECT_EQ(Utf16ToUtf8(v.volume.label), expected);
}

TEST_P(FatImageTest, RecordsHoldTheWholeVolumeAndFreeSpaceAsFsckCountsIt) {
  REQUIRE_FAT_FIXTURES();
  const std::string image = FatFixtures::Get().File(GetParam().image);
  // fsck.fat -n -v ends with "<files> files, <used>/<all> clusters".
  const std::string report = RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n -v '" + image + "' 2>&1");
  std::smatch clusters, clusterBytes;
  ASSERT_TRUE(std::regex_search(report, clusters, std::regex(R"((\d+)/(\d+) clusters)"))) << report;
  ASSERT_TRUE(std::regex_search(report, clusterBytes, std::regex(R"((\d+) bytes per cluster)"))) << report;
  const uint64_t freeClusters = std::stoull(clusters[2]) - std::stoull(clusters[1]);
  const uint64_t imageSectors = std::filesystem::file_size(image) / 512;

  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image), handle.Get()));
  uint8_t boot[512];
  ASSERT_TRUE(ReadSectors(handle.Get(), boot, 0, 1));
  VolumeRecord disk;
  VolumeRecord partition;
  ASSERT_EQ(MakeFatPartitionRecord(partition, boot, disk, handle.Get(), 0, 2 * imageSectors), 1u);
  EXPECT_EQ(partition.sectorCount, imageSectors);
  EXPECT_EQ(partition.freeSectors, freeClusters * std::stoull(clusterBytes[1]) / 512);

  // The record of the boot sector alone opens its device and parses; FAT12 keeps only the 16-bit
  // sector count.
  VolumeRecord volume;
  MakeFatVolumeFromBootSector(volume, boot, handle.Get(), 0);
  EXPECT_EQ(volume.sectorCount, imageSectors);
  volume.devicePath = Utf8ToUtf16(image);
  ResetConfigStore();
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  SetConfigLoaded(true);
  EXPECT_EQ(FatParseFileSys(volume, nullptr), 1u);
  EXPECT_NE(FindByPath(volume, u"DIR1/Sub Dir Long/inner file.txt"), nullptr);
  FreeVolumeRecords(volume);
  ResetConfigStore();
}

INSTANTIATE_TEST_SUITE_P(Images, FatImageTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.image).substr(0, 5); });

TEST(FatParse, WindowsDeletedEntryKeepsOnlyTheLowWordOfItsCluster) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  OpenedFatVolume plain, windel;
  ASSERT_TRUE(OpenFatImage(fx.File("fat32.img"), plain));
  ASSERT_TRUE(OpenFatImage(fx.File("fat32-windel.img"), windel));
  ASSERT_EQ(WalkFatVolume(plain.volume, nullptr, plain.device.Get()), 1u);
  ASSERT_EQ(WalkFatVolume(windel.volume, nullptr, windel.device.Get()), 1u);
  const FileRecord* a = FindByPath(plain.volume, u"!ELSHORT.TXT");
  const FileRecord* b = FindByPath(windel.volume, u"!ELSHORT.TXT");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // mtools keeps both words; the fixture puts the file above cluster 65535.
  ASSERT_GT(a->extraBytes, 0xFFFFu);
  EXPECT_EQ(b->extraBytes, a->extraBytes & 0xFFFF);
  EXPECT_EQ(b->size, a->size);
  EXPECT_EQ(GetRecordKind(*b), kKindDeletedFile);
  // The walk alone reads the low-word cluster, as fls does; restoring the high word is the work of
  // the deleted-entry recovery that runs after a deep scan.
  EXPECT_NE(ReadRecordBytes(windel.volume, windel.device.Get(), *b), ReadFileBytes(fx.Source("DELSHORT.TXT")));
  std::vector<FileExtent> extents;
  ASSERT_TRUE(GetFatFileExtents(windel.volume, extents, *b));
  const auto fls = FlsListing(fx.File("fat32-windel.img"));
  ASSERT_TRUE(fls.count(u"_ELSHORT.TXT"));
  const std::string istat =
      RunCommand("istat '" + fx.File("fat32-windel.img") + "' " + fls.at(u"_ELSHORT.TXT").inode);
  EXPECT_NE(istat.find("\n" + std::to_string(extents[0].startSector) + " "), std::string::npos) << istat;
}

TEST(FatParse, QuickParseNeedsTheSwitchAndAnOpenableDevice) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat16.img"), v));
  // Before the configuration is loaded "ParseFileSys" reads empty: nothing is touched.
  ConfigLoaded.store(0);
  EXPECT_EQ(FatParseFileSys(v.volume, nullptr), 0u);
  EXPECT_EQ(v.volume.nextId, 0u);
  EXPECT_EQ(v.volume.fatCopy, nullptr);
}

TEST(FatParse, StopWordEndsTheParseBeforeTheWalk) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat32.img"), v));
  std::atomic<uint32_t> stop{2};
  EXPECT_EQ(WalkFatVolume(v.volume, &stop, v.device.Get()), 0u);
  EXPECT_EQ(FindFileRecord(v.volume, kRootFolderId), nullptr);
}

// ---- Damaged volumes: partial results, no crash, bounded memory ----

TEST(FatParseDamaged, TruncatedImageGivesWhatItHolds) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  const std::string cut = fx.Scratch("fat16-cut.img");
  ASSERT_TRUE(CopyFixtureFile(fx.File("fat16.img"), cut)) << cut;
  {
    // Cut where the data clusters begin: the FATs and the root region stay.
    OpenedFatVolume whole;
    ASSERT_TRUE(OpenFatImage(fx.File("fat16.img"), whole));
    FatGeometry g;
    ASSERT_TRUE(GetFatGeometry(whole.volume, g));
    std::filesystem::resize_file(cut, g.dataStart * 512);
  }
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(cut, v));
  EXPECT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  // The root region lies inside the cut image: its entries are there, the folders below are not.
  EXPECT_NE(FindByPath(v.volume, u"a.txt"), nullptr);
  EXPECT_NE(FindByPath(v.volume, u"DIR1"), nullptr);
  EXPECT_EQ(FindByPath(v.volume, u"DIR1/Sub Dir Long"), nullptr);
  // Their data lies beyond the end: the extents are there, the reads give nothing.
  std::vector<FileExtent> extents;
  EXPECT_TRUE(GetFatFileExtents(v.volume, extents, *FindByPath(v.volume, u"a.txt")));
  std::filesystem::remove(cut);
}

TEST(FatParseDamaged, FolderWhoseFirstClusterIsNoiseKeepsItsOtherClusters) {
  REQUIRE_FAT_FIXTURES();
  const std::string image = FatFixtures::Get().File("fat16-damaged.img");
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(image, v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  std::map<std::u16string, ListedRecord> ours;
  for (const auto& [path, rec] : ListVolume(v.volume, false)) ours[AsFlsPath(path)] = rec;
  // fls also reads the noise as a few entries; every real one it lists is ours too.
  uint32_t real = 0;
  for (const auto& [path, e] : FlsListing(image)) {
    const std::u16string folder = path.substr(0, path.find(u'/'));
    if (folder == path || path.rfind(folder + u"/" + folder, 0) != 0) continue;
    ++real;
    EXPECT_TRUE(ours.count(path)) << "missing " << Utf16ToUtf8(path);
  }
  EXPECT_GE(real, 3 * 20u);
}

TEST(FatParseDamaged, NoiseInTheFixedRootGivesNothingLargerThanTheVolume) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat16-noiseroot.img"), v));
  WalkFatVolume(v.volume, nullptr, v.device.Get());
  FatGeometry g;
  ASSERT_TRUE(GetFatGeometry(v.volume, g));
  for (uint32_t id = 6; id < v.volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v.volume, id);
    if (!r) continue;
    EXPECT_LE(r->size, v.volume.sectorCount * 512) << Utf16ToUtf8(RecordName(*r));
    EXPECT_TRUE(r->extraBytes == 0 || FatClusterInRange(g, r->extraBytes)) << Utf16ToUtf8(RecordName(*r));
  }
}

TEST(FatParseDamaged, BootSectorFaults) {
  REQUIRE_FAT_FIXTURES();
  struct Case {
    const char* name;
    const char* image;
    void (*patch)(uint8_t* boot);
    bool walks;
  };
  const Case cases[] = {
      {"sectors per cluster 0", "fat16.img", [](uint8_t* b) { b[13] = 0; }, false},
      {"FAT32 size far beyond the volume", "fat32.img",
       [](uint8_t* b) { std::memcpy(b + 36, "\xFF\xFF\xFF\x7F", 4); }, true},
      {"FAT16 size beyond the volume", "fat16.img", [](uint8_t* b) { b[22] = 0xFF; b[23] = 0xFF; }, true},
      {"no FAT at all", "fat16.img", [](uint8_t* b) { b[16] = 0; }, true},
      {"root cluster out of range", "fat32.img", [](uint8_t* b) { std::memcpy(b + 44, "\xFF\xFF\xFF\x0F", 4); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedFatVolume v;
    ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File(c.image), v));
    c.patch(v.volume.bootSector);
    EXPECT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()) != 0, c.walks);
    // The FAT copy never outgrows what the volume's clusters need.
    EXPECT_LE(v.volume.fatCopyBytes, (v.volume.sectorCount / 2 + 1) * 512);
    for (uint32_t id = 6; id < v.volume.nextId; ++id) {
      if (const FileRecord* r = FindFileRecord(v.volume, id)) {
        std::vector<FileExtent> extents;
        GetFatFileExtents(v.volume, extents, *r);
        for (const FileExtent& e : extents) EXPECT_LT(e.startSector, uint64_t{1} << 40);
      }
    }
  }
}

TEST(FatParseDamaged, LoopsInTheFatEndChainsAndDirectoryWalks) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat32.img"), v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  const FileRecord* big = FindByPath(v.volume, u"big.bin");
  ASSERT_NE(big, nullptr);
  // Point big.bin's first cluster at itself: the extents stay bounded by the size.
  const uint32_t c = big->extraBytes;
  std::memcpy(v.volume.fatCopy + 4 * c, &c, 4);
  std::vector<FileExtent> extents;
  ASSERT_TRUE(GetFatFileExtents(v.volume, extents, *big));
  uint64_t sectors = 0;
  for (const FileExtent& e : extents) sectors += e.sectorCount;
  EXPECT_EQ(sectors, (big->size + 511) / 512);

  // A directory chain that loops back to its first cluster is read once.
  const FileRecord* dir = FindByPath(v.volume, u"DIR1");
  ASSERT_NE(dir, nullptr);
  const uint32_t d = dir->extraBytes;
  std::memcpy(v.volume.fatCopy + 4 * d, &d, 4);
  ClearVisitedLbaList();
  HeapBytes buffer;
  std::vector<uint64_t> lbas;
  FatGeometry g;
  GetFatGeometry(v.volume, g);
  EXPECT_EQ(ReadFatDirectory(nullptr, v.device.Get(), v.volume, buffer, d, lbas), g.sectorsPerCluster * 512u);
  EXPECT_EQ(lbas.size(), 1u);
  // The cluster is now visited: a second directory naming it reads nothing.
  EXPECT_EQ(ReadFatDirectory(nullptr, v.device.Get(), v.volume, buffer, d, lbas), 0u);
}

TEST(FatParseDamaged, DirectoryChainStopsAt2MiB) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat32.img"), v));
  FatGeometry g;
  ASSERT_TRUE(GetFatGeometry(v.volume, g));
  // The most clusters a directory of 65,536 entries takes.
  const uint32_t clusterBytes = g.sectorsPerCluster * 512;
  const uint32_t most = kMaxFatDirBytes / clusterBytes;
  // A hand-made FAT whose chain from the root runs on for longer than that.
  const uint32_t chain = std::min<uint32_t>(most + 1000, g.clusterCount - 1);
  ASSERT_GT(chain, most) << "the volume is too small for the case";
  v.volume.fatCopyBytes = 4 * (chain + 3);
  v.volume.fatCopy = static_cast<uint8_t*>(AllocMem(v.volume.fatCopyBytes, kTagFatCopy));
  for (uint32_t k = 2; k < chain + 2; ++k) {
    const uint32_t next = k + 1;
    std::memcpy(v.volume.fatCopy + 4 * k, &next, 4);
  }
  ClearVisitedLbaList();
  HeapBytes buffer;
  std::vector<uint64_t> lbas;
  const uint32_t bytes = ReadFatDirectory(nullptr, v.device.Get(), v.volume, buffer, g.rootCluster, lbas);
  EXPECT_EQ(lbas.size(), most);
  // The chain runs into file data: only the clusters that look like a directory are kept.
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, kMaxFatDirBytes);
}

// ---- Real material: DFTT #6, a FAT16 volume made and emptied by Windows XP ----

TEST(FatParseRealImages, Dftt6UndeleteMatchesTheGroundTruth) {
  const std::string zip = std::string(UNEARTH_TESTDATA_DIR) + "/dftt/6-undel-fat.zip";
  if (!std::filesystem::exists(zip)) GTEST_SKIP() << "test material not present: " << zip;
  char pattern[] = "/tmp/unearth-dftt6-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(std::system(("unzip -q -o '" + zip + "' -d '" + dir + "'").c_str()), 0);
  const std::string image = dir + "/6-undel-fat/6-fat-undel.dd";
  std::ifstream htmlIn(dir + "/6-undel-fat/index.html");
  const std::string html((std::istreambuf_iterator<char>(htmlIn)), std::istreambuf_iterator<char>());

  // Ground truth: name, size, MD5; and the "incorrect" MD5 of each fragmented file that a tool
  // reading deleted files as contiguous gets.
  struct Truth {
    uint64_t size = 0;
    std::string md5;
    std::string contiguousMd5;
  };
  std::map<std::string, Truth> truth;
  const std::regex row(R"(<tt>\\([^<]+)</tt></td><td>(\d+)</td><td><tt>([0-9a-f]{32})</tt>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
    truth[(*it)[1]] = {std::stoull((*it)[2]), (*it)[3], ""};
  const std::regex wrong(R"(<tt>\\([^<]+)</tt></td><td><tt>([0-9a-f]{32})</tt>)");
  auto lastPart = [](const std::string& name) { return name.substr(name.rfind('\\') + 1); };
  for (auto it = std::sregex_iterator(html.begin(), html.end(), wrong); it != std::sregex_iterator(); ++it) {
    for (auto& [name, t] : truth) {
      if (lastPart(name) == lastPart((*it)[1])) t.contiguousMd5 = (*it)[2];
    }
  }
  ASSERT_EQ(truth.size(), 6u);

  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(image, v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  EXPECT_EQ(Utf16ToUtf8(v.volume.label), "FAT_REC_1");
  for (const auto& [name, t] : truth) {
    SCOPED_TRACE(name);
    // Windows names them in lower case with 8.3 entries only; a deleted entry has lost its first
    // letter, which the deleted-name character stands for.
    const FileRecord* r = nullptr;
    for (const auto& [path, listed] : ListVolume(v.volume, true)) {
      const std::u16string want = FoldAscii(Utf8ToUtf16(name));
      if (path.size() != want.size()) continue;
      bool same = true;
      for (size_t i = 0; i < path.size() && same; ++i) {
        const bool partStart = i == 0 || want[i - 1] == u'\\';
        same = path[i] == (want[i] == u'\\' ? u'/' : want[i]) || (partStart && path[i] == GetDeletedNameChar());
      }
      if (same) r = FindFileRecord(v.volume, listed.id);
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, t.size);
    const std::vector<uint8_t> bytes = ReadRecordBytes(v.volume, v.device.Get(), *r);
    ASSERT_EQ(bytes.size(), t.size);
    CMd5 md5;
    std::string digest = md5.Digest(bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (char& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The freed chain of a deleted file is read as contiguous clusters: contiguous files come back
    // whole; for the fragmented ones this gives exactly the "incorrect" digest the ground truth
    // lists.
    EXPECT_EQ(digest, t.contiguousMd5.empty() ? t.md5 : t.contiguousMd5);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// ---- Real material: FAT images of the dfir_ntfs test data (loops, deleted folders, long names,
// 4096-byte sectors, a folder moved away from a deleted entry) ----

// The listing against fls, except for the paths a case names as known differences.
struct DfirCase {
  const char* image;
  std::vector<std::u16string> onlyFls;   // fls lists them, the walk does not
  std::vector<std::u16string> onlyOurs;  // the walk lists them, fls does not
};

// A dfir FAT sample unpacked into a private temporary folder, removed again however the test ends.
struct DfirImage {
  explicit DfirImage(const std::string& name) {
    archive = std::string(UNEARTH_TESTDATA_DIR) + "/dfir_ntfs/test_data/" + name + ".raw.gz";
    present = std::filesystem::exists(archive);
    if (!present) return;
    char pattern[] = "/tmp/unearth-dfir-fat-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    path = dir + "/volume.raw";
    unpacked = std::system(("gzip -dc '" + archive + "' > '" + path + "'").c_str()) == 0;
  }
  ~DfirImage() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string archive, dir, path;
  bool present = false;
  bool unpacked = false;
};

class DfirFatImageTest : public ::testing::TestWithParam<DfirCase> {};

TEST_P(DfirFatImageTest, ListingMatchesFls) {
  const DfirCase& c = GetParam();
  const DfirImage sample(c.image);
  if (!sample.present) GTEST_SKIP() << "test material not present: " << sample.archive;
  ASSERT_TRUE(sample.unpacked);
  const std::string& image = sample.path;
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(image, v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  auto fls = FlsListing(image);
  std::map<std::u16string, ListedRecord> ours;
  for (const auto& [path, rec] : ListVolume(v.volume, false)) ours[AsFlsPath(path)] = rec;
  for (const std::u16string& path : c.onlyFls) {
    EXPECT_EQ(fls.erase(path), 1u) << Utf16ToUtf8(path);
    EXPECT_EQ(ours.count(path), 0u) << Utf16ToUtf8(path);
  }
  for (const std::u16string& path : c.onlyOurs) {
    EXPECT_EQ(ours.erase(path), 1u) << Utf16ToUtf8(path);
    EXPECT_EQ(fls.count(path), 0u) << Utf16ToUtf8(path);
  }
  for (const auto& [path, e] : fls) {
    if (path.rfind(u"$ORPHANFILES", 0) == 0) continue;  // the peer tool's virtual folder
    auto it = ours.find(path);
    EXPECT_NE(it, ours.end()) << "missing " << Utf16ToUtf8(path);
    if (it == ours.end()) continue;
    EXPECT_EQ(it->second.kind, (e.directory ? 2u : 0u) | (e.deleted ? 0u : 1u)) << Utf16ToUtf8(path);
    if (!e.directory) {
      EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
    }
  }
  for (const auto& [path, rec] : ours) EXPECT_TRUE(fls.count(path)) << "extra " << Utf16ToUtf8(path);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DfirFatImageTest,
    ::testing::Values(
        DfirCase{"fat12", {}, {}}, DfirCase{"fat16", {}, {}}, DfirCase{"fat_deleted_dir", {}, {}},
        DfirCase{"fat_deleted_dir_2", {}, {}}, DfirCase{"fat_noloop", {}, {}}, DfirCase{"fat_unusual_label", {}, {}},
        // 4096-byte sectors, 512 KiB clusters.
        DfirCase{"fat_unusual_cluster", {}, {}},
        // Folder 11 moved from 1 to 2: the live folder is read, the deleted entry in 1 finds its
        // cluster taken.
        DfirCase{"fat16_moved", {}, {}},
        // A long name whose checksum does not match its short entry: the file keeps its 8.3 name
        // (fls takes the long name regardless).
        DfirCase{"fat_lfn_test", {u"LONG_NAME_TEST.TXT"}, {u"SHORT.TXT"}},
        // A folder whose cluster another folder's chain holds: each cluster is read once, so the
        // loop's second view is not listed.
        DfirCase{"fat32_loop", {u"TEST_DIR/N40/4/T1", u"TEST_DIR/N40/4/T1/4"}, {}}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(FatParseRealImages, DeletedFolderOfDeletedEntriesIsWalked) {
  const DfirImage sample("fat_dir");
  if (!sample.present) GTEST_SKIP() << "test material not present: " << sample.archive;
  ASSERT_TRUE(sample.unpacked);
  const std::string& image = sample.path;
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(image, v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  // fls lists the deleted folder "test" (its deleted long name kept) alone; its cluster still holds
  // deleted 8.3 entries, which the walk lists as deleted files.
  const FileRecord* test = FindByPath(v.volume, u"test");
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(GetRecordKind(*test), kKindDeletedFolder);
  uint32_t below = 0;
  for (const auto& [path, rec] : ListVolume(v.volume, false)) {
    if (path.rfind(u"test/", 0) == 0) {
      ++below;
      EXPECT_EQ(rec.kind, kKindDeletedFile) << Utf16ToUtf8(path);
    }
  }
  EXPECT_GT(below, 100u);
}

}  // namespace
