// Saving a scan, offering and loading it again, copying it with a new description and re-binding
// it: what reaches the ScanSave folder and the index, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "Platform/HeadlessUiBridge.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSaveFixture.h"
#include "support/Waits.h"

using namespace scansave_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDiskSectors = 16384 * 4;

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScanSaveJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.name = u"Image (32 MB)";
    device_.diskModel = u"Test Model";
    device_.devicePath = (folder_.path / "disk.img").u16string();  // a regular file: no identity
    device_.diskSectors = kDiskSectors;
    device_.sectorCount = kDiskSectors;
    device_.deviceKind = kDeviceKindDisk;
    device_.recoveryMode = 1;
    SetCurrentVolume(device_);
    ASSERT_TRUE(AllocHitTable(kDiskSectors));
    AllocChunkStateMap(kDiskSectors);
    SetScanRange(device_);
    SetChunkState(0, kChunkDone);
    SetChunkState(1, kChunkDone);
    std::vector<ScanHit> hits = GoldenHits();
    hits.pop_back();  // the hit of the chunk not done
    ScanHitList first(hits.begin(), hits.begin() + 6), second(hits.begin() + 6, hits.end());
    ASSERT_TRUE(InsertBlockHits(0, first));
    ASSERT_TRUE(InsertBlockHits(16384, second));
  }
  void TearDown() override {
    ClearHitTable();
    FreeChunkStateMap();
    SetCurrentVolume(VolumeRecord{});
  }

  static std::vector<uint64_t> TableStarts() {
    std::vector<ScanHit> hits;
    CollectHits(hits, false, false);
    std::vector<uint64_t> starts;
    for (const ScanHit& h : hits) starts.push_back(h.start);
    return starts;
  }

  static uint32_t RunSave() {
    JobState job{kJobRunning};
    SaveDiskScanDataThread(job);
    return job.load();
  }
  // A save of many more hits than a disk that is full after `room` bytes takes.
  static uint32_t RunSaveOnAFullDisk(rlim_t room) {
    ScanHitList many;
    for (uint32_t i = 0; i < 8000; ++i) many.push_back(MakeHit(46, 0, 2 * 16384 + i, 512));
    EXPECT_TRUE(InsertBlockHits(2 * 16384, many));
    SetChunkState(2, kChunkDone);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = room;
    signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint32_t state = RunSave();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    return state;
  }

  TempDataFolder folder_;
  VolumeRecord device_;
};

TEST_F(ScanSaveJobTest, SaveOfferAndLoadRoundTrip) {
  const std::vector<uint64_t> starts = TableStarts();
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 1u);
  const ScanSaveIndexEntry& e = entries[0];
  const fs::path dat(EntryText(e.datPath));
  EXPECT_EQ(dat.parent_path(), folder_.ScanSave());
  EXPECT_TRUE(IsScanSaveDatPath(dat.u16string()));
  EXPECT_EQ(EntryText(e.description), u"Test Model");
  EXPECT_EQ(EntryText(e.scannedShare), u"50%");
  EXPECT_EQ(e.deviceSectors, kDiskSectors);
  EXPECT_EQ(e.rangeLength, 3u * 16384);
  EXPECT_EQ(FolderNames(folder_.ScanSave()), (std::vector<std::string>{dat.filename().string(), "ScanSave.idx"}));

  // A new scan of the device: the offer (answered Yes) gives the file, which loads the same hits.
  ClearHitTable();
  ASSERT_TRUE(AllocHitTable(kDiskSectors));
  AllocChunkStateMap(kDiskSectors);
  HeadlessUiBridge bridge;
  bridge.SetMessageAnswer(1);
  InstallUiBridge(&bridge);
  std::u16string path;
  EXPECT_TRUE(AskUseScanSave(path));
  EXPECT_EQ(path, dat.u16string());
  ASSERT_TRUE(LoadScanSaveFile(nullptr, path));
  EXPECT_EQ(TableStarts(), starts);
  EXPECT_EQ(ChunkState(1), kChunkDone);
  EXPECT_EQ(ChunkState(2), kChunkNotRead);

  // Another device gets no offer; a file named for it directly is refused.
  VolumeRecord other = device_;
  other.devicePath = u"/tmp/other.img";
  EXPECT_FALSE(AskUseScanSave(other, path));
  other.scanSavePath = dat.u16string();
  EXPECT_FALSE(AskUseScanSave(other, path));
  VolumeRecord same = device_;
  same.scanSavePath = dat.u16string();
  EXPECT_TRUE(AskUseScanSave(same, path));
  bridge.Stop();
  InstallUiBridge(nullptr);
  ASSERT_EQ(bridge.ShownMessages().size(), 2u);  // the question, then the refusal
}

TEST_F(ScanSaveJobTest, TwoSavesOfOneSecondGetTwoFiles) {
  std::u16string path, first, second;
  MakeScanSavePath(path);
  ASSERT_TRUE(WriteScanSaveFile(path, nullptr, first));
  ASSERT_TRUE(WriteScanSaveFile(path, nullptr, second));
  EXPECT_EQ(first, path);
  EXPECT_EQ(second, path.substr(0, path.size() - 4) + u"_1.dat");
  EXPECT_EQ(ReadBytes(first).size(), ReadBytes(second).size());
}

TEST_F(ScanSaveJobTest, FailedSavesLeaveNothing) {
  // An earlier save whose index must survive.
  ASSERT_EQ(RunSave(), kJobFinished);
  const fs::path idx = folder_.ScanSave() / "ScanSave.idx";
  const std::vector<uint8_t> index = ReadBytes(idx);
  const std::vector<std::string> names = FolderNames(folder_.ScanSave());

  // Stopped: the writer sees the word before its first hit.
  {
    JobState job{kJobStopped};
    std::u16string path, written;
    MakeScanSavePath(path);
    EXPECT_FALSE(WriteScanSaveFile(path, &job, written));
  }
  // A full disk: the file may not grow past 64 KiB.
  EXPECT_EQ(RunSaveOnAFullDisk(64 * 1024), kJobStopped);
  // No map: nothing to save is a failure, not a success with a dangling entry.
  FreeChunkStateMap();
  EXPECT_EQ(RunSave(), kJobStopped);
  EXPECT_EQ(ReadBytes(idx), index);
  EXPECT_EQ(FolderNames(folder_.ScanSave()), names);
}

// A save that fails is told with where it was to go and why (and, in the text, where saved scans
// can be kept instead).
TEST_F(ScanSaveJobTest, AFailedSaveIsToldWhereAndWhy) {
  ResetConfigStore();
  SetConfigFolder(u"");
  std::u16string error;
  ASSERT_TRUE(InitSoftCfg(error));
  auto told = [](const fs::path& where, const std::u16string& why) {
    return FormatText(GetLangText(u"SaveScanFailedAt"), {FormatArg(where.u16string()), FormatArg(why)});
  };
  // A data folder that cannot be made: a file stands where it would go.
  std::ofstream(folder_.path / "file") << "in the way";
  SetDataFolder((folder_.path / "file").u16string() + u"/");
  EXPECT_EQ(RunSave(), kJobStopped);
  EXPECT_EQ(ScanSaveFailureText(u"SaveScanErr"), told(folder_.path / "file" / "ScanSave", u"Not a directory"));
  SetDataFolder(folder_.path.u16string() + u"/");
  // The disk holding it is full.
  EXPECT_EQ(RunSaveOnAFullDisk(16 * 1024), kJobStopped);
  const std::u16string full = ScanSaveFailureText(u"SaveScanErr");
  EXPECT_NE(full.find(u"(File too large)"), std::u16string::npos) << Utf16ToUtf8(full);
  EXPECT_NE(full.find(folder_.ScanSave().u16string() + u"/Save_"), std::u16string::npos) << Utf16ToUtf8(full);
  // Nothing read yet.
  FreeChunkStateMap();
  EXPECT_EQ(RunSave(), kJobStopped);
  const std::u16string nothing = ScanSaveFailureText(u"SaveScanErr");
  EXPECT_NE(nothing.find(GetLangText(u"SaveScanNothingRead")), std::u16string::npos) << Utf16ToUtf8(nothing);
  ResetConfigStore();
}

TEST_F(ScanSaveJobTest, KilledSaveLeavesOldIndexAndNoFile) {
  ASSERT_EQ(RunSave(), kJobFinished);
  const fs::path idx = folder_.ScanSave() / "ScanSave.idx";
  const std::vector<uint8_t> index = ReadBytes(idx);
  const std::vector<std::string> names = FolderNames(folder_.ScanSave());
  // Enough hits that the writing takes a while.
  ScanHitList many;
  for (uint32_t i = 0; i < 16384; ++i) many.push_back(MakeHit(221, 0, 3 * 16384 + i, 0, AllocMem(512, 218)));
  ASSERT_TRUE(InsertBlockHits(3 * 16384, many));
  for (uint64_t c = 0; c < 4; ++c) SetChunkState(c, kChunkDone);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) RunSave();
  }
  bool sawTemp = false;
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!sawTemp && std::chrono::steady_clock::now() < until) {
    for (const std::string& name : FolderNames(folder_.ScanSave())) sawTemp = sawTemp || name.rfind(".SaveTemp-", 0) == 0;
    if (!sawTemp) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(sawTemp);
  EXPECT_EQ(ReadBytes(idx), index);
  std::vector<std::string> after = FolderNames(folder_.ScanSave());
  std::erase_if(after, [](const std::string& n) { return n.rfind(".SaveTemp-", 0) == 0; });
  EXPECT_EQ(after, names);
  // The next save clears what the killed one left.
  ASSERT_EQ(RunSave(), kJobFinished);
  for (const std::string& name : FolderNames(folder_.ScanSave())) EXPECT_NE(name.rfind(".SaveTemp-", 0), 0u) << name;
}

TEST_F(ScanSaveJobTest, CopyWithNewDescription) {
  std::u16string path, source;
  MakeScanSavePath(path);
  ASSERT_TRUE(WriteScanSaveFile(path, nullptr, source));
  const std::vector<uint8_t> original = ReadBytes(source);
  const fs::path target = folder_.ScanSave() / "Save_copy.dat";
  std::u16string written;
  ASSERT_TRUE(CopyScanSaveWithNewDesc(u"New Disk", source, target.u16string(), written));
  EXPECT_EQ(written, target.u16string());
  const std::vector<uint8_t> copy = ReadBytes(target);
  const uint32_t n = LoadLe32(&original[4]);
  ASSERT_EQ(LoadLe32(&copy[4]), 16u);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 8 + 16, copy.end()), std::vector<uint8_t>(original.begin() + 8 + n, original.end()));
  // The target exists: the copy goes beside it.
  ASSERT_TRUE(CopyScanSaveWithNewDesc(u"New Disk", source, target.u16string(), written));
  EXPECT_EQ(fs::path(written).filename(), "Save_copy_1.dat");

  // Sources that do not qualify: nothing is made.
  const std::vector<std::string> before = FolderNames(folder_.ScanSave());
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> version3 = original;
  version3[3] = '3';
  std::vector<uint8_t> longDescription = original;
  StoreLe32(&longDescription[4], 514);
  std::vector<uint8_t> cut(original.begin(), original.begin() + 8 + n - 1);
  for (const Row& row : {Row{"version 3", version3}, Row{"n over 512", longDescription}, Row{"cut description", cut}}) {
    const fs::path bad = folder_.path / "bad.dat";
    WriteBytes(bad, row.bytes);
    EXPECT_FALSE(CopyScanSaveWithNewDesc(u"X", bad.u16string(), (folder_.ScanSave() / "Save_bad.dat").u16string(), written))
        << row.name;
  }
  EXPECT_EQ(FolderNames(folder_.ScanSave()), before);
}

TEST_F(ScanSaveJobTest, RebindCopiesThenRewritesTheEntry) {
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  const std::u16string oldDat = EntryText(entries[0].datPath);
  VolumeRecord target = device_;
  target.name = u"Other (32 MB)";
  target.diskModel = u"Other Model";
  target.devicePath = u"/dev/sdz";
  ASSERT_TRUE(RebindScanSave(0, target, 0x1234));
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(EntryMatchesDevice(entries[0], target, 0x1234));
  EXPECT_EQ(EntryText(entries[0].description), u"Other Model");
  EXPECT_EQ(EntryText(entries[0].scannedShare), u"50%");  // kept
  const std::u16string newDat = EntryText(entries[0].datPath);
  EXPECT_NE(newDat, oldDat);
  EXPECT_TRUE(fs::exists(fs::path(oldDat)));  // the old file stays
  ScanSaveSummary summary;
  ASSERT_TRUE(SummariseScanSaveFile(newDat, summary));
  EXPECT_EQ(summary.header.description, u"Other Model");

  // The file is gone: the copy fails and the index stays as it was.
  fs::remove(fs::path(newDat));
  const std::vector<uint8_t> index = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  EXPECT_FALSE(RebindScanSave(0, device_, 0));
  EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index);
}

}  // namespace
