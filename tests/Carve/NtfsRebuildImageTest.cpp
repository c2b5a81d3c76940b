// Lost NTFS volumes rebuilt from the FILE records and index blocks a deep scan finds, on real
// images (mkntfs, the libntfs-3g generator with 24 more folders of 20 files, sfdisk), through
// `unearth-probe deep --rebuild`, cross-checked with sleuthkit's view of the intact volume:
//   - b.img: the table, the boot sector and its backup wiped: the start and cluster size are voted;
//   - c.img: b.img quick-formatted again: the old records past the new small $MFT come back;
//   - cluster sizes from 512 bytes to 64 KiB;
//   - MFT records alone, without index blocks, at sector P + 0x600000: the default start;
// and in process: the 256-hit bound of the rebuild while scanning, two scans in one process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/HitTable.h"
#include "Rebuild/NtfsRebuild.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "Platform/HeadlessUiBridge.h"
#include "support/NtfsFixtures.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultMft = 0x600000;

// The disks of tests/fixtures/make-ntfs-rebuild-disk.sh for one cluster size, made on first use.
struct RebuildDisk {
  fs::path dir;
  std::string error;
  std::string File(const std::string& name) const { return (dir / name).string(); }
  // The partition's sectors (n.img, laid at sector 2048).
  uint64_t VolumeSectors() const { return fs::file_size(dir / "n.img") / 512; }

  static const RebuildDisk& Get(uint32_t cluster, const std::string& size, bool quick) {
    static std::map<uint32_t, std::unique_ptr<RebuildDisk>> made;
    std::unique_ptr<RebuildDisk>& disk = made[cluster];
    if (!disk) disk = std::make_unique<RebuildDisk>(cluster, size, quick);
    return *disk;
  }

  RebuildDisk(uint32_t cluster, const std::string& size, bool quick) {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    (void)cluster, (void)size, (void)quick;
    error = "the NTFS fixture generator was not built";
#else
    for (const char* tool : {"mkntfs", "sfdisk", "fls", "icat"}) {
      if (!NtfsFixtures::HaveTool(tool)) {
        error = std::string(tool) + " is not installed";
        return;
      }
    }
    dir = fs::temp_directory_path() / ("unearth-ntfsrb-" + std::to_string(getpid()) + "-" + std::to_string(cluster));
    fs::create_directories(dir);
    int code = -1;
    const std::string log =
        RunShellCommand(std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-ntfs-rebuild-disk.sh '" + dir.string() +
                            "' '" UNEARTH_NTFS_FIXTURE_GEN "' " + std::to_string(cluster) + " " + size +
                            (quick ? " quick" : "") + " 2>&1",
                        &code);
    if (code != 0) error = "make-ntfs-rebuild-disk.sh failed: " + log;
#endif
  }
  ~RebuildDisk() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

std::string Probe(const std::string& args, int& code) {
  return RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>/dev/null", &code);
}

// The "ntfs ..." lines of the probe's output.
std::vector<std::string> NtfsLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ntfs ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The entries of the probe's volumes of fsKind 12 as "<d|f> TAB <deleted> TAB <size> TAB /<path
// below the caption>" (folders without their size).
std::set<std::string> NtfsListing(const std::string& output) {
  std::set<std::string> captions, entries;
  static const std::regex volume(R"(^volume\t\d+\t12\t\d+\t\d+\t\d+\t(.*)$)");
  static const std::regex item(R"(^([df])\t(\d)\t(\d+)\t/([^/]*)(/.*)$)");
  std::istringstream in(output);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, volume)) captions.insert(m[1]);
    lines.push_back(line);
  }
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, item) || !captions.count(m[4])) continue;
    const std::string size = m[1] == "d" ? "" : m[3].str();
    entries.insert(m[1].str() + "\t" + m[2].str() + "\t" + size + "\t" + m[5].str());
  }
  return entries;
}

std::string Entry(const NtfsFixtures::FlsEntry& e) {
  const std::string size = e.kind == 'd' ? "" : std::to_string(e.size);
  return std::string(1, e.kind) + "\t" + (e.deleted ? "1" : "0") + "\t" + size + "\t/" + e.path;
}

// sleuthkit's entries of the intact volume, without system files and named streams.
std::vector<NtfsFixtures::FlsEntry> UserEntries(const std::string& volume) {
  std::vector<NtfsFixtures::FlsEntry> out;
  for (const NtfsFixtures::FlsEntry& e : NtfsFixtures::Fls(volume)) {
    if (e.stream || e.path.empty() || e.path[0] == '$') continue;
    out.push_back(e);
  }
  return out;
}

// The folder under outDir that holds the copy of the path (the rebuilt volume's caption folder).
fs::path CopyRootOf(const fs::path& outDir, const std::string& path) {
  for (const auto& entry : fs::directory_iterator(outDir)) {
    if (fs::exists(entry.path() / path)) return entry.path();
  }
  return {};
}

// Copies `records` MFT records of the volume n.img (64 KiB clusters), from record `from` on, to
// sector `at` of a new sparse image of `sectors` sectors.
bool CopyMftRecords(const RebuildDisk& disk, const std::string& image, uint64_t sectors, uint64_t at, uint32_t from,
                    uint32_t records) {
  std::ifstream in(disk.File("n.img"), std::ios::binary);
  char boot[512];
  if (!in.read(boot, sizeof boot)) return false;
  uint64_t mftCluster = 0;
  for (int i = 7; i >= 0; --i) mftCluster = (mftCluster << 8) | static_cast<uint8_t>(boot[0x30 + i]);
  const uint64_t mftLba = mftCluster * 128 + 2ull * from;
  int code = -1;
  RunShellCommand("rm -f '" + image + "' && truncate -s " + std::to_string(sectors * 512) + " '" + image +
                      "' && dd if='" + disk.File("n.img") + "' of='" + image +
                      "' bs=512 skip=" + std::to_string(mftLba) + " seek=" + std::to_string(at) +
                      " count=" + std::to_string(2ull * records) + " conv=notrunc status=none",
                  &code);
  return code == 0;
}

class NtfsRebuildImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  }
  static const RebuildDisk& Disk(uint32_t cluster, const std::string& size = "200M", bool quick = false) {
    const RebuildDisk& disk = RebuildDisk::Get(cluster, size, quick);
    EXPECT_TRUE(disk.error.empty()) << disk.error;
    return disk;
  }
};

TEST_F(NtfsRebuildImageTest, AWipedVolumeIsRebuiltByVoteWithEveryFileAndItsBytes) {
  const RebuildDisk& disk = Disk(4096, "200M", true);
  ASSERT_TRUE(disk.error.empty());
  const fs::path out = disk.dir / "out-b";
  int code = -1;
  const std::string output =
      Probe("deep '" + disk.File("b.img") + "' --rebuild --places --out '" + out.string() + "'", code);
  ASSERT_EQ(code, 0) << output.substr(0, 2000);
  const std::vector<std::string> lines = NtfsLines(output);
  ASSERT_EQ(lines.size(), 1u) << output.substr(0, 2000);
  const std::regex voted("ntfs start=2048 spc=8 hits=\\d+ first=2080 how=vote");
  EXPECT_TRUE(std::regex_match(lines[0], voted)) << lines[0];
  EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(output), {{"NTFS", 2048, disk.VolumeSectors()}}, {kFsKindNtfs}),
            0u);

  const std::set<std::string> listed = NtfsListing(output);
  const std::vector<NtfsFixtures::FlsEntry> reference = UserEntries(disk.File("n.img"));
  ASSERT_GT(reference.size(), 500u);
  size_t deleted = 0;
  for (const NtfsFixtures::FlsEntry& e : reference) {
    EXPECT_TRUE(listed.count(Entry(e))) << "missing: " << Entry(e);
    deleted += e.deleted;
  }
  EXPECT_GE(deleted, 8u);

  // The copies hold the files' bytes, fragmented, sparse and resident files included: the
  // generator's sources for live files, what sleuthkit reads from the intact volume for deleted
  // ones.
  const fs::path root = CopyRootOf(out, "Docs/readme.txt");
  ASSERT_FALSE(root.empty());
  size_t compared = 0;
  for (const NtfsFixtures::FlsEntry& e : reference) {
    if (e.kind != 'f') continue;
    std::string expected;
    if (e.deleted) {
      if (!fs::exists(root / e.path)) continue;
      ASSERT_TRUE(NtfsFixtures::Icat(disk.File("n.img"), e.inode, expected)) << e.path;
    } else {
      expected = NtfsFixtures::ReadFile((disk.dir / "out" / "source" / e.path).string());
    }
    EXPECT_EQ(NtfsFixtures::ReadFile((root / e.path).string()), expected) << e.path;
    ++compared;
  }
  EXPECT_GT(compared, 500u);
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

TEST_F(NtfsRebuildImageTest, AQuickFormatLeavesTheOldRecordsPastTheNewMftToRebuild) {
  const RebuildDisk& disk = Disk(4096, "200M", true);
  ASSERT_TRUE(disk.error.empty());
  int code = -1;
  const std::string output = Probe("deep '" + disk.File("c.img") + "' --rebuild --places", code);
  ASSERT_EQ(code, 0);
  const std::vector<std::string> lines = NtfsLines(output);
  ASSERT_EQ(lines.size(), 1u) << output.substr(0, 2000);
  // The new volume is found from its boot sector; the old records lie at its MFT's place, past
  // what the new $MFT uses, and are rebuilt on its sectors.
  const std::regex formatted("ntfs start=2048 spc=8 hits=\\d+ first=\\d+ how=formatted");
  EXPECT_TRUE(std::regex_match(lines[0], formatted)) << lines[0];
  EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(output), {{"NTFS", 2048, disk.VolumeSectors()}}, {kFsKindNtfs}),
            0u);
  // Every old entry of record 64 on, with its path: those under the old root sit in the rebuilt
  // root.
  const std::set<std::string> listed = NtfsListing(output);
  size_t checked = 0;
  for (const NtfsFixtures::FlsEntry& e : UserEntries(disk.File("n.img"))) {
    if (e.inode < 64) continue;
    EXPECT_TRUE(listed.count(Entry(e))) << "missing: " << Entry(e);
    ++checked;
  }
  EXPECT_GT(checked, 500u);
}

TEST_F(NtfsRebuildImageTest, EveryClusterSizeIsVotedWithTheStart) {
  for (uint32_t cluster : {512u, 1024u, 2048u, 65536u}) {
    const RebuildDisk& disk = Disk(cluster, "64M");
    if (!disk.error.empty()) continue;
    int code = -1;
    const std::string output = Probe("deep '" + disk.File("b.img") + "' --rebuild --places", code);
    ASSERT_EQ(code, 0) << cluster;
    const std::vector<std::string> lines = NtfsLines(output);
    ASSERT_EQ(lines.size(), 1u) << cluster << "\n" << output.substr(0, 2000);
    const std::string expected =
        "ntfs start=2048 spc=" + std::to_string(cluster / 512) + " hits=\\d+ first=\\d+ how=vote";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected))) << lines[0];
    EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(output), {{"NTFS", 2048, disk.VolumeSectors()}}, {kFsKindNtfs}),
              0u);
  }
}

TEST_F(NtfsRebuildImageTest, MftRecordsWithoutIndexBlocksTakeTheDefaultStartAndTheVotedClusterSize) {
  const RebuildDisk& disk = Disk(65536, "64M");
  ASSERT_TRUE(disk.error.empty());
  struct Case {
    uint64_t partition;  // where the volume would start
    int64_t shift;       // added to the default place of the first record
    uint32_t from;       // first record copied
    bool rebuilt;
  };
  const Case cases[] = {
      {0, 0, 0, true},      // the volume starts at sector 0
      {40960, 0, 0, true},  //
      {0, -1, 0, false},    // the first record at 0x5FFFFF
      {0, 0, 16, false},    // record 16 at 0x600000: the start would lie before sector 0
  };
  for (const Case& c : cases) {
    const std::string image = disk.File("default.img");
    const uint64_t at = c.partition + kDefaultMft + static_cast<uint64_t>(c.shift);
    ASSERT_TRUE(CopyMftRecords(disk, image, at + 4 * 16384, at, c.from, 600));
    // Only the chunks around the records are scanned.
    const uint64_t first = (at / 16384) * 16384;
    int code = -1;
    const std::string output = Probe("deep '" + image + "' --start " + std::to_string(first) + " --count " +
                                         std::to_string(at + 4 * 16384 - first) + " --rebuild",
                                     code);
    ASSERT_EQ(code, 0);
    const std::vector<std::string> lines = NtfsLines(output);
    if (!c.rebuilt) {
      EXPECT_TRUE(lines.empty()) << at << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    // Built twice: while the scan ran (the block after the records closed their group) and after
    // it, both with the default start.
    ASSERT_EQ(lines.size(), 2u) << at << "\n" << output.substr(0, 2000);
    const std::string expected =
        "ntfs start=" + std::to_string(c.partition) + " spc=128 hits=\\d+ first=" + std::to_string(at) + " how=";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected + "mft"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(expected + "default"))) << lines[1];
  }
}

// The hits of the FILE records at [lba, lba + 2 x records) of an image, as a scan would take them.
MftHitInfos HitsOfImage(const std::string& image, uint64_t lba, uint32_t records) {
  MftHitInfos hits;
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * 512));
  for (uint32_t i = 0; i < records; ++i) {
    uint8_t record[1024];
    if (!in.read(reinterpret_cast<char*>(record), sizeof record)) break;
    MftHitSummary summary;
    if (!ApplyMftFixups(record) || !FillMftHitSummary(summary, record)) continue;
    MftHitInfo h;
    h.lba = lba + 2ull * i;
    h.parent = summary.parent;
    h.record = summary.recordNumber;
    h.dataSize = summary.dataSize;
    h.allocatedSize = summary.allocatedSize;
    h.runListLength = summary.runListLength;
    h.flags = summary.flags;
    h.summary = true;
    hits.push_back(h);
    FreeMftHitSummary(summary);
  }
  return hits;
}

// $MFT (record 0) and $AttrDef (record 4) keep their own entries under fresh ids, while id 4 stays
// the lost-files folder; a file's location is its data's first sector (a resident file's: its
// record's), as for a parsed volume, so carved duplicates of it are recognised.
void CheckRebuiltRecords(const VolumeRecord& volume, uint64_t mftLba, uint64_t mftSectors) {
  const FileRecord* lost = FindFileRecord(volume, kLostFolderId);
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(IsFolderRecord(*lost));
  std::set<std::u16string> systemNames;
  size_t nonResident = 0;
  for (uint32_t id = 0; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r || !r->name) continue;
    const std::u16string name(r->name);
    if (name == u"$MFT" || name == u"$AttrDef") systemNames.insert(name);
    if (IsFolderRecord(*r)) continue;
    if (r->flags & kFlagResident) {
      EXPECT_TRUE(r->location >= mftLba && r->location < mftLba + mftSectors) << Utf16ToUtf8(name);
    } else if (r->extra) {
      FileExtentList extents;
      if (!RunsToExtents(r->extraBytes, extents, r->extra) || extents.front().sparse) continue;
      ExtentsToSectors(extents, volume);
      EXPECT_EQ(r->location, extents.front().startSector) << Utf16ToUtf8(name);
      ++nonResident;
    }
  }
  EXPECT_EQ(systemNames.size(), 2u);
  EXPECT_GT(nonResident, 100u);
}

TEST_F(NtfsRebuildImageTest, TheScanRebuildsRunsOf256HitsAndNotShorterOnes) {
  const RebuildDisk& disk = Disk(65536, "64M");
  ASSERT_TRUE(disk.error.empty());
  const std::string image = disk.File("short.img");
  ASSERT_TRUE(CopyMftRecords(disk, image, kDefaultMft + 16384, kDefaultMft, 0, 600));
  const MftHitInfos all = HitsOfImage(image, kDefaultMft, 600);
  ASSERT_GE(all.size(), 300u);
  for (size_t count : {255u, 256u}) {
    MftHitInfos hits(all.begin(), all.begin() + static_cast<long>(count));
    VolumeList out;
    const bool built = BuildNtfsVolumesFromHits(hits, Utf8ToUtf16(image), 50, out);
    EXPECT_EQ(built, count == 256) << count;
    if (built) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].startSector, 0u);
      EXPECT_EQ(out[0].bootSector[0x0D], 128);
      EXPECT_EQ(out[0].fsKind, kFsKindNtfs);
      EXPECT_EQ(out[0].tableEntryKind, 3u);
      CheckRebuiltRecords(out[0], kDefaultMft, 1200);
    }
    for (VolumeRecord& v : out) FreeVolumeRecords(v);
  }
}

// A resumed scan's FILE hits, already in the hit table when the scan starts, become a volume in
// the store; hits inside a parsed volume's MFT do not.
TEST_F(NtfsRebuildImageTest, LooseHitsOfAResumedScanAreRebuiltIntoTheStore) {
  const RebuildDisk& disk = Disk(65536, "64M");
  ASSERT_TRUE(disk.error.empty());
  const std::string image = disk.File("loose.img");
  ASSERT_TRUE(CopyMftRecords(disk, image, kDefaultMft + 16384, kDefaultMft, 0, 600));
  const MftHitInfos infos = HitsOfImage(image, kDefaultMft, 600);
  ASSERT_GE(infos.size(), 300u);
  for (bool live : {false, true}) {
    ASSERT_TRUE(AllocHitTable(kDefaultMft + 16384));
    ScanHitList hits;
    for (const MftHitInfo& info : infos) {
      ScanHit h;
      h.type = kStructureFileRecord;
      h.subCode = 5;
      h.start = info.lba;
      auto* summary = new (AllocMem(sizeof(MftHitSummary), kTagHitMftSummary)) MftHitSummary{};
      summary->recordNumber = info.record;
      summary->parent = info.parent;
      summary->flags = info.flags;
      summary->dataSize = info.dataSize;
      summary->allocatedSize = info.allocatedSize;
      h.extra = summary;
      hits.push_back(h);
    }
    ASSERT_TRUE(InsertBlockHits(kDefaultMft, hits));
    VolumeRecord device;
    device.deviceKind = kDeviceKindDisk;
    device.name = device.devicePath = Utf8ToUtf16(image);
    device.diskSectors = device.sectorCount = kDefaultMft + 16384;
    SetCurrentVolume(device);
    ClearMftGroups();
    if (live) {
      FileExtentList extents(1);
      extents[0].startSector = kDefaultMft;
      extents[0].sectorCount = 1200;
      AddLiveMftExtents(extents);
    }
    FoundFileStore store;
    std::atomic<uint32_t> state{kScanRunning};
    RebuildFileStore(store, &state, false);
    SetScanStore(&store);
    ClearNtfsRebuildNotes();
    RecoverFromLooseFileHits(&state);
    SetScanStore(nullptr);
    {
      StoreReadLock lock(store.StoreLock);
      ASSERT_EQ(store.volumeCount, live ? kFirstRealVolumeIndex : kFirstRealVolumeIndex + 1) << live;
      if (!live) {
        EXPECT_EQ(store.volumes[kFirstRealVolumeIndex].startSector, 0u);
      }
    }
    ClearFileStore(store);
    ClearHitTable();
    ClearMftGroups();
  }
}

// Two deep scans in one process, as the application runs them.
class NtfsRebuildTwoScans : public NtfsRebuildImageTest {
 protected:
  void SetUp() override {
    NtfsRebuildImageTest::SetUp();
    if (IsSkipped()) return;
    InitTypeNames();
    SetConfigLoaded(true);
    MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
    ResetScanSettingsForTest();
    bridge_.SetMessageAnswer(0);
    InstallUiBridge(&bridge_);
    window_ = bridge_.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 1; });
    SetStoreMainWindow(store_, window_);
    SetScanMainWindow(window_);
    SetScanStore(&store_);
  }
  void TearDown() override {
    SetScanStore(nullptr);
    SetScanMainWindow(0);
    bridge_.Stop();
    InstallUiBridge(nullptr);
    ClearFileStore(store_);
    ClearHitTable();
    ResetScanSettingsForTest();
    ClearMftGroups();
    ClearNtfsRebuildNotes();
  }
  void Scan(const std::string& image, uint64_t count) {
    VolumeRecord device;
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image), handle.Get()));
    device.deviceKind = kDeviceKindDisk;
    device.name = device.devicePath = device.diskModel = Utf8ToUtf16(image);
    device.diskSectors = GetDeviceSize(handle.Get()) / kSectorSize;
    device.sectorCount = count ? count : device.diskSectors;
    device.recoveryMode = 1;
    SetScanDevice(device);
    ShowDeepScanSettings();
    std::atomic<uint32_t> state{kScanRunning};
    StartDeepScanThreads(&state);
    JoinDeepScan();
    ASSERT_EQ(state.load(), kScanFinished);
  }
  HeadlessUiBridge bridge_;
  UiTargetId window_ = 0;
  FoundFileStore store_;
};

TEST_F(NtfsRebuildTwoScans, ASecondDiskIsRebuiltAsIfScannedAlone) {
  const RebuildDisk& disk = Disk(4096, "200M", true);
  ASSERT_TRUE(disk.error.empty());
  // Disk A: only the first chunk, which ends inside the MFT's group of blocks, so the group never
  // closes while that scan runs; nothing of it is left once the scan ended.
  Scan(disk.File("b.img"), 16384);
  ClearNtfsRebuildNotes();
  Scan(disk.File("b.img"), 0);
  const std::vector<NtfsRebuildNote> notes = NtfsRebuildNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].start, 2048u);
  EXPECT_EQ(notes[0].spc, 8u);
  EXPECT_EQ(notes[0].first, 2080u);
  EXPECT_EQ(notes[0].how, NtfsRebuildHow::Vote);
}

}  // namespace
