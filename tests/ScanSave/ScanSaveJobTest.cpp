// Saving a scan, offering and loading it again, copying it with a new description and re-binding
// it: what reaches the ScanSave folder and the index, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <zlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/SizeText.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/ScannedDevice.h"
#include "Platform/HeadlessUiBridge.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSaveFixture.h"
#include "support/FailingImageMount.h"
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
    device_.devicePath = image_.u16string();  // a regular file: no identity, known by its path
    WriteImage(1);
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

  // The scanned image: 32 MiB, sparse, its first sector and one in the middle marked with `mark`,
  // and the start of a JPEG at the two sectors where the hits of the scan put a carved file.
  void WriteImage(uint8_t mark) const {
    std::vector<uint8_t> bytes(512, mark);
    fs::remove(image_);
    WriteBytes(image_, bytes);
    fs::resize_file(image_, kDiskSectors * 512);
    std::FILE* f = std::fopen(image_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 16384 * 512, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
    for (const long sector : {100L, 200L}) {
      std::fseek(f, sector * 512, SEEK_SET);
      std::fwrite(jpeg, 1, sizeof(jpeg), f);
    }
    std::fclose(f);
  }

  TempDataFolder folder_;
  fs::path image_ = folder_.path / "disk.img";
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
  EXPECT_TRUE(AskUseScanSave(ScannedDevice(), path));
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
  // The scan's start reads what the image holds, as a scan does before it is saved: the forked
  // child has no reader threads of its own to read it again.
  std::u16string offered;
  AskUseScanSave(ScannedDevice(), offered);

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
  // Everything after the description is the source's, but the trailer's length before it and the
  // checksum, made anew for the copy.
  const auto tail = static_cast<std::ptrdiff_t>(kScanSaveTrailerSize - 2208);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 8 + 16, copy.end() - tail),
            std::vector<uint8_t>(original.begin() + 8 + n, original.end() - tail));
  ScanSaveSummary summary;
  ASSERT_TRUE(SummariseScanSaveFile(target.u16string(), summary));
  EXPECT_TRUE(summary.sealed);
  EXPECT_EQ(summary.header.description, u"New Disk");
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
  std::vector<uint8_t> damaged = original;
  damaged[8 + n + 30] ^= 1;  // a bit of the range end: only the checksum tells
  for (const Row& row : {Row{"version 3", version3}, Row{"n over 512", longDescription}, Row{"cut description", cut},
                         Row{"checksum fails", damaged}}) {
    const fs::path bad = folder_.path / "bad.dat";
    WriteBytes(bad, row.bytes);
    EXPECT_FALSE(CopyScanSaveWithNewDesc(u"X", bad.u16string(), (folder_.ScanSave() / "Save_bad.dat").u16string(), written))
        << row.name;
  }
  // Stop pressed: the copy gives up and leaves nothing.
  const JobState stopped{kJobStopped};
  EXPECT_FALSE(CopyScanSaveWithNewDesc(u"X", source, (folder_.ScanSave() / "Save_stopped.dat").u16string(), written,
                                       nullptr, &stopped));
  EXPECT_EQ(FolderNames(folder_.ScanSave()), before);
}

TEST_F(ScanSaveJobTest, RebindCopiesThenRewritesTheEntry) {
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  // Saved well before the move, so the move's own time could not pass for it.
  SetEntryText(entries[0].saveTime, u"2021-03-04 05:06:07");
  ASSERT_TRUE(WriteScanSaveIndex(entries));
  const std::u16string oldDat = EntryText(entries[0].datPath);
  VolumeRecord target = device_;
  target.name = u"Other (32 MB)";
  target.diskModel = u"Other Model";
  target.devicePath = (folder_.path / "other.img").u16string();
  fs::copy_file(image_, folder_.path / "other.img");
  std::u16string why = u"untouched";
  ASSERT_TRUE(RebindScanSave(0, target, 0x1234, nullptr, &why));
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(EntryMatchesDevice(entries[0], target, 0x1234));
  EXPECT_EQ(EntryText(entries[0].description), u"Other Model");
  EXPECT_EQ(EntryText(entries[0].scannedShare), u"50%");  // kept
  EXPECT_EQ(EntryText(entries[0].saveTime), u"2021-03-04 05:06:07");  // kept: when the scan was saved
  EXPECT_EQ(EntryText(entries[0].readSuccess), u"100%");
  const std::u16string newDat = EntryText(entries[0].datPath);
  EXPECT_NE(newDat, oldDat);
  EXPECT_TRUE(fs::exists(fs::path(oldDat)));  // the old file stays
  ScanSaveSummary summary;
  ASSERT_TRUE(SummariseScanSaveFile(newDat, summary));
  EXPECT_EQ(summary.header.description, u"Other Model");

  // Stop pressed: nothing is copied and the index stays as it was.
  const std::vector<uint8_t> index = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  const std::vector<std::string> files = FolderNames(folder_.ScanSave());
  const JobState stopped{kJobStopped};
  EXPECT_FALSE(RebindScanSave(0, device_, 0, &stopped, &why));
  EXPECT_EQ(why, GetLangText(u"RebindStopped"));
  EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index);
  EXPECT_EQ(FolderNames(folder_.ScanSave()), files);

  // The file is gone: the copy fails, says which file, and the index stays as it was.
  fs::remove(fs::path(newDat));
  EXPECT_FALSE(RebindScanSave(0, device_, 0, nullptr, &why));
  EXPECT_EQ(why, FormatText(GetLangText(u"RebindSourceUnreadable"), {FormatArg(newDat)}));
  EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index);
  EXPECT_FALSE(RebindScanSave(7, device_, 0, nullptr, &why));
  EXPECT_EQ(why, GetLangText(u"RebindNotListed"));
}

// A saved scan is moved only onto a device that holds the range it covered: a smaller one is
// refused from its record, with both sizes, before anything is read or copied; one as large or
// larger takes it.
TEST_F(ScanSaveJobTest, RebindOntoASmallerDeviceIsRefusedBeforeTheCopy) {
  ASSERT_EQ(RunSave(), kJobFinished);
  const std::vector<uint8_t> index = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  const std::vector<std::string> files = FolderNames(folder_.ScanSave());
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  struct Row {
    const char* name;
    uint64_t sectors;
    bool taken;
  };
  for (const Row& row : {Row{"a chunk less", kDiskSectors - 16384, false}, Row{"one chunk", 16384, false},
                         Row{"a sector less", kDiskSectors - 1, true}, Row{"the same", kDiskSectors, true},
                         Row{"twice as large", 2 * kDiskSectors, true}}) {
    const fs::path smaller = folder_.path / "other.img";
    fs::remove(smaller);
    WriteBytes(smaller, {});
    fs::resize_file(smaller, row.sectors * 512);
    VolumeRecord target = device_;
    target.name = u"Other disk";
    target.devicePath = smaller.u16string();
    target.sectorCount = row.sectors;
    target.diskSectors = row.sectors;
    EXPECT_EQ(DeviceHoldsScannedRange(entries[0], target), row.taken) << row.name;
    if (row.taken) continue;
    std::u16string why;
    EXPECT_FALSE(RebindScanSave(0, target, 0, nullptr, &why)) << row.name;
    EXPECT_EQ(why, FormatText(GetLangText(u"RebindDeviceTooSmall"),
                              {FormatArg(u"Other disk"), FormatArg(FormatSectorsSize(row.sectors)),
                               FormatArg(FormatSectorsSize(kDiskSectors))}))
        << row.name;
    EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index) << row.name;
    EXPECT_EQ(FolderNames(folder_.ScanSave()), files) << row.name;
  }
  // A larger disk that holds what was scanned.
  fs::remove(folder_.path / "other.img");
  fs::copy_file(image_, folder_.path / "other.img");
  fs::resize_file(folder_.path / "other.img", 2 * kDiskSectors * 512);
  VolumeRecord larger = device_;
  larger.sectorCount = larger.diskSectors = 2 * kDiskSectors;
  larger.devicePath = (folder_.path / "other.img").u16string();
  EXPECT_TRUE(RebindScanSave(0, larger, 0));
}

// A saved scan is moved only onto a device where the files it found begin where it found them: on
// one of other content (a blank disk of the same size) the load would refuse it, so the move is
// refused, saying so, and the index and the saved scans stay as they were.
TEST_F(ScanSaveJobTest, RebindOntoADiskTheScanDoesNotMatchIsRefused) {
  ASSERT_EQ(RunSave(), kJobFinished);
  const std::vector<uint8_t> index = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  const std::vector<std::string> files = FolderNames(folder_.ScanSave());
  const fs::path blank = folder_.path / "blank.img";
  WriteBytes(blank, {});
  fs::resize_file(blank, kDiskSectors * 512);
  VolumeRecord target = device_;
  target.name = u"Blank disk";
  target.devicePath = blank.u16string();
  std::u16string why;
  EXPECT_FALSE(RebindScanSave(0, target, 0, nullptr, &why));
  EXPECT_EQ(why, FormatText(GetLangText(u"RebindNotMatching"), {FormatArg(u"Blank disk"), FormatArg(blank.u16string())}));
  EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index);
  EXPECT_EQ(FolderNames(folder_.ScanSave()), files);
}

}  // namespace

namespace {

// The messages the bridge showed since the last call, and the answer to the next question.
class Answers {
 public:
  Answers() {
    LoadEnglishTexts();
    bridge_.SetMessageAnswer(1);
    InstallUiBridge(&bridge_);
  }
  ~Answers() {
    bridge_.Stop();
    InstallUiBridge(nullptr);
  }
  std::vector<std::u16string> Take() {
    std::vector<std::u16string> texts;
    const auto shown = bridge_.ShownMessages();
    for (size_t i = seen_; i < shown.size(); ++i) texts.push_back(shown[i].text);
    seen_ = shown.size();
    return texts;
  }

 private:
  HeadlessUiBridge bridge_;
  size_t seen_ = 0;
};

}  // namespace

// An image is known by its path: what the path holds must be what the scan was saved of, and the
// file must be whole and of this version. Each cause of a refusal says its own message, once for
// the device's saves in the index and once for the file named directly; the file is then neither
// offered nor loaded.
TEST_F(ScanSaveJobTest, SavedScanOfAnImageIsRefusedWithItsOwnCause) {
  Answers answers;
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  const std::u16string dat = EntryText(entries.at(0).datPath);
  const fs::path datFile(dat);
  VolumeRecord named = device_;
  named.scanSavePath = dat;
  std::u16string path;
  EXPECT_TRUE(AskUseScanSave(device_, path));
  EXPECT_EQ(path, dat);
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{GetLangText(u"UseSaveData")});

  const std::vector<uint8_t> sealed = ReadBytes(datFile);
  const auto writeDat = [&](const std::vector<uint8_t>& bytes) {
    fs::remove(datFile);
    WriteBytes(datFile, bytes);
  };
  // The same file sealed anew: by the first trailer form, or with a later version word (its
  // checksum then holds).
  const auto resealFirstForm = [&] {
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, sealed));
    LoadedScanSave loaded;
    ASSERT_EQ(ReadSavedScan(stream, nullptr, loaded), SavedScanFault::kNone);
    ScanSaveTrailer first = loaded.trailer;
    first.version = 1;
    fs::remove(datFile);
    ScanSaveStream out;
    ASSERT_TRUE(ScanFileOpen(out, dat, false));
    const std::vector<uint8_t> body = WithoutTrailer(sealed);
    ASSERT_TRUE(ScanFileWrite(out, body.data(), body.size()) && WriteScanSaveTrailer(out, first) && ScanFileClose(out));
    ASSERT_EQ(fs::file_size(datFile), body.size() + kScanSaveFirstTrailerSize);
  };
  // Written anew with its checksum made to hold.
  const auto writeResealed = [&](std::vector<uint8_t> bytes) {
    StoreLe32(&bytes[bytes.size() - 4], static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size() - 4))));
    writeDat(bytes);
  };
  const auto laterVersion = [&] {
    std::vector<uint8_t> bytes = sealed;
    const size_t t = bytes.size() - kScanSaveTrailerSize;
    StoreLe32(&bytes[t + 8], kScanSaveTrailerVersion + 1);
    writeResealed(bytes);
  };
  // The hit count after the description, the chunk map and the three sector numbers.
  const auto moreHitsThanTheFileHolds = [&] {
    std::vector<uint8_t> bytes = sealed;
    const uint32_t n = LoadLe32(&bytes[4]);
    const size_t count = 8 + n + 4 + LoadLe32(&bytes[8 + n]) + 24;
    StoreLe32(&bytes[count], LoadLe32(&bytes[count]) + 1000000);
    writeResealed(bytes);
  };
  const auto overwriteSector = [&](uint64_t sector) {
    std::FILE* f = std::fopen(image_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> other(512, 0x5A);
    std::fseek(f, static_cast<long>(sector * 512), SEEK_SET);
    std::fwrite(other.data(), 1, other.size(), f);
    std::fclose(f);
  };
  struct Row {
    const char* name;
    std::function<void()> change;
    const char16_t* said;
  } rows[] = {
      {"other content of the same size at the path", [&] { WriteImage(2); }, u"SaveDataOtherContent"},
      // Sector 200 lies outside the head and the digest's samples: only the hit check sees it.
      {"a carved file's first sector overwritten", [&] { overwriteSector(200); }, u"SaveDataOtherContent"},
      {"the image cannot be read", [&] { fs::remove(image_); }, u"SaveDataUnchecked"},
      {"cut inside the hits", [&] { writeDat({sealed.begin(), sealed.begin() + 400}); }, u"SaveDataCutShort"},
      {"cut inside the trailer", [&] { writeDat({sealed.begin(), sealed.end() - 1000}); }, u"SaveDataCutShort"},
      {"one byte flipped", [&] {
         std::vector<uint8_t> bytes = sealed;
         bytes[bytes.size() / 2] ^= 0x20;
         writeDat(bytes);
       }, u"SaveDataDamaged"},
      {"more hits than the file holds, its checksum holding", moreHitsThanTheFileHolds, u"SaveDataImpossible"},
      {"saved without a trailer", [&] { writeDat(WithoutTrailer(sealed)); }, u"SaveDataOtherVersion"},
      {"sealed by the first trailer form", resealFirstForm, u"SaveDataOtherVersion"},
      {"a later trailer version", laterVersion, u"SaveDataOtherVersion"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteImage(1);
    writeDat(sealed);
    row.change();
    path.clear();
    EXPECT_FALSE(AskUseScanSave(device_, path));
    EXPECT_FALSE(AskUseScanSave(named, path));
    EXPECT_TRUE(path.empty());
    const std::u16string said = FormatText(GetLangText(row.said), {FormatArg(device_.devicePath)});
    EXPECT_EQ(answers.Take(), (std::vector<std::u16string>{said, said}));
  }
  // Everything back as it was: offered again, nothing said.
  WriteImage(1);
  writeDat(sealed);
  EXPECT_TRUE(AskUseScanSave(named, path));
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{});
}

// A disk whose reads fail part-way through (sectors 32000-32300 of the image, where the content
// digest samples one, served through FUSE) and one that does not open. The digest is never taken
// over the zeros a failed read leaves: the failing disk is not the healthy one that holds zeros
// there, and fails alike each time. A saved scan is not moved onto either disk, says which and why,
// and stays as it was, offered for its own disk. When its own disk fails so, it is said to be
// unreadable, not another disk's, and kept: it is offered again once the disk reads, and a save made
// while the disk fails at those places names the reads that failed and is offered while it fails at
// them and again once it reads whole; it is refused, and kept, for other content where it read, and
// while the disk fails at other places.
TEST_F(ScanSaveJobTest, ReadsThatFailNeitherSealAMoveNorMakeTheDiskAnother) {
  if (geteuid() != 0 || !CanServeFailingImage()) GTEST_SKIP() << "needs root, FUSE and python3-fusepy";
  Answers answers;
  ASSERT_EQ(RunSave(), kJobFinished);
  const fs::path served = folder_.path / "served.img";
  fs::copy_file(image_, served);
  FailingImageMount failing(served, folder_.path / "mnt", "32000-32300", folder_.path / "fuse.log");
  if (!failing.Mounted())
    GTEST_SKIP() << "the failing disk could not be served: " << SlurpFile<std::string>(folder_.path / "fuse.log");

  const auto digestOf = [](const fs::path& path, DigestReads& how, DigestReadSet taken = 0) {
    OwnedDiskHandle handle;
    EXPECT_TRUE(OpenImageFile(path.u16string(), handle.Get()));
    return ReadContentDigest(handle.Get(), GetDeviceSize(handle.Get()), nullptr, &how, taken);
  };
  DigestReads healthyReads, failingReads, againReads;
  const ContentDigest healthy = digestOf(image_, healthyReads);
  const ContentDigest failed = digestOf(failing.Disk(), failingReads);
  EXPECT_FALSE(healthyReads.failed);
  EXPECT_TRUE(failingReads.failed);
  EXPECT_EQ(failingReads.error, static_cast<uint32_t>(EIO));
  EXPECT_TRUE(failed.Read());
  EXPECT_FALSE(failed == healthy);
  EXPECT_TRUE(digestOf(failing.Disk(), againReads) == failed);
  // The reads that failed are named: the healthy disk with them taken as not read digests as the
  // failing one does, without a failed read. Taken so, every read leaves a digest of nothing.
  EXPECT_NE(failingReads.notRead, 0u);
  EXPECT_EQ(againReads.notRead, failingReads.notRead);
  DigestReads takenReads;
  EXPECT_TRUE(digestOf(image_, takenReads, failingReads.notRead) == failed);
  EXPECT_FALSE(takenReads.failed);
  EXPECT_FALSE(digestOf(image_, takenReads, ~DigestReadSet{0}).Read());

  const std::vector<uint8_t> index = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  const std::vector<std::string> files = FolderNames(folder_.ScanSave());
  struct Row {
    const char* name;
    fs::path device;
    int error;
  } rows[] = {{"reads fail part-way", failing.Disk(), EIO}, {"does not open", folder_.path / "gone.img", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VolumeRecord target = device_;
    target.name = u"Failing (32 MB)";
    target.devicePath = row.device.u16string();
    std::u16string why;
    EXPECT_FALSE(RebindScanSave(0, target, 0, nullptr, &why));
    const std::u16string error = Utf8ToUtf16(std::strerror(row.error));
    EXPECT_EQ(why, FormatText(GetLangText(u"RebindDeviceUnreadable"),
                              {FormatArg(target.name), FormatArg(target.devicePath), FormatArg(error)}));
    EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), index);
    EXPECT_EQ(FolderNames(folder_.ScanSave()), files);
  }
  std::u16string path;
  EXPECT_TRUE(AskUseScanSave(device_, path));
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{GetLangText(u"UseSaveData")});

  // Its own disk's reads fail the same way: the image's path leads to the failing copy.
  const fs::path kept = folder_.path / "kept.img";
  fs::rename(image_, kept);
  fs::create_symlink(failing.Disk(), image_);
  VolumeRecord named = device_;
  named.scanSavePath = path;
  path.clear();
  EXPECT_FALSE(AskUseScanSave(device_, path));
  EXPECT_FALSE(AskUseScanSave(named, path));
  const std::u16string unreadable = FormatText(GetLangText(u"SaveDataUnchecked"), {FormatArg(device_.devicePath)});
  EXPECT_EQ(answers.Take(), (std::vector<std::u16string>{unreadable, unreadable}));
  EXPECT_EQ(FolderNames(folder_.ScanSave()), files);
  // A scan saved now seals what the disk gives, its unreadable places marked as such.
  ASSERT_EQ(RunSave(), kJobFinished);
  EXPECT_TRUE(AskUseScanSave(device_, path));
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{GetLangText(u"UseSaveData")});
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(path, EntryText(entries[1].datPath));
  ScanSaveTrailer seal;
  ASSERT_TRUE(PeekScanSaveTrailer(path, seal));
  EXPECT_EQ(seal.version, kScanSaveNotReadTrailerVersion);
  EXPECT_TRUE(seal.digest == failed);
  EXPECT_EQ(seal.notRead, failingReads.notRead);

  // The disk reads again: the first save is offered as it was, and so is the one made while its
  // reads failed.
  fs::remove(image_);
  fs::rename(kept, image_);
  VolumeRecord failingSave = device_;
  failingSave.scanSavePath = EntryText(entries[1].datPath);
  for (const VolumeRecord* save : {&named, &failingSave}) {
    path.clear();
    EXPECT_TRUE(AskUseScanSave(*save, path));
    EXPECT_EQ(path, save->scanSavePath);
    EXPECT_EQ(answers.Take(), std::vector<std::u16string>{});
  }

  // It is never taken for another disk's: not for other content where it read, nor while its disk
  // fails at other places (the head, served through FUSE), which tells nothing of what it holds.
  const fs::path copy = folder_.path / "copy.img";
  fs::copy_file(image_, copy);
  FailingImageMount headFails(copy, folder_.path / "mnt2", "0", folder_.path / "fuse2.log");
  ASSERT_TRUE(headFails.Mounted()) << SlurpFile<std::string>(folder_.path / "fuse2.log");
  const std::vector<std::string> both = FolderNames(folder_.ScanSave());
  const std::vector<uint8_t> twoEntries = ReadBytes(folder_.ScanSave() / "ScanSave.idx");
  struct Other {
    const char* name;
    std::function<void()> change, undo;
    const char16_t* said;
  } others[] = {
      {"other content where it read", [&] { WriteImage(2); }, [&] { WriteImage(1); }, u"SaveDataOtherContent"},
      {"its reads failing at other places",
       [&] {
         fs::rename(image_, kept);
         fs::create_symlink(headFails.Disk(), image_);
       },
       [&] {
         fs::remove(image_);
         fs::rename(kept, image_);
       },
       u"SaveDataUnchecked"},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    other.change();
    path.clear();
    EXPECT_FALSE(AskUseScanSave(failingSave, path));
    EXPECT_EQ(answers.Take(), std::vector<std::u16string>{FormatText(GetLangText(other.said), {FormatArg(device_.devicePath)})});
    other.undo();
    EXPECT_EQ(FolderNames(folder_.ScanSave()), both);
    EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx"), twoEntries);
  }
  EXPECT_TRUE(AskUseScanSave(failingSave, path));
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{});
}

// The index one byte short: it is set aside, a new one is made from the saved scan files (their
// own entries, the damaged index's whole entries for files saved without one, or their headers),
// saves work again, and the user is told once.
TEST_F(ScanSaveJobTest, DamagedIndexIsSetAsideAndRebuiltFromTheSavedScans) {
  Answers answers;
  const fs::path ss = folder_.ScanSave();
  const fs::path idx = ss / "ScanSave.idx";
  // An earlier version's save with its index entry, first in the index...
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  const fs::path olderDat = ss / "Save_20200101_101010.dat";
  WriteBytes(olderDat, WithoutTrailer(ReadBytes(fs::path(EntryText(entries[0].datPath)))));
  fs::remove(fs::path(EntryText(entries[0].datPath)));
  SetEntryText(entries[0].datPath, olderDat.u16string());
  SetEntryText(entries[0].saveTime, u"2020-01-01 10:10:10");
  ASSERT_TRUE(WriteScanSaveIndex(entries));
  // ... two saves of this version, one of an earlier version the index never listed, and a file
  // that only looks like a save.
  ASSERT_EQ(RunSave(), kJobFinished);
  ASSERT_EQ(RunSave(), kJobFinished);
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 3u);
  const fs::path unlisted = ss / "Save_20190203_040506.dat";
  WriteBytes(unlisted, ReadBytes(olderDat));
  WriteBytes(ss / "Save_junk.dat", {1, 2, 3});
  std::vector<uint8_t> damaged = ReadBytes(idx);
  damaged.pop_back();
  WriteBytes(idx, damaged);
  EXPECT_TRUE(answers.Take().empty());

  ASSERT_EQ(RunSave(), kJobFinished);
  EXPECT_EQ(ReadBytes(ss / "ScanSave.idx.damaged"), damaged);
  std::vector<ScanSaveIndexEntry> rebuilt;
  ASSERT_TRUE(LoadScanSaveIndex(rebuilt));
  ASSERT_EQ(rebuilt.size(), 5u);
  // Oldest first: the unlisted file from its header, then the three entries as they were, then
  // the new save (whose file the repair found already there).
  EXPECT_EQ(EntryText(rebuilt[0].datPath), unlisted.u16string());
  EXPECT_EQ(EntryText(rebuilt[0].saveTime), u"2019-02-03 04:05:06");
  EXPECT_EQ(EntryText(rebuilt[0].description), u"Test Model");
  EXPECT_EQ(EntryText(rebuilt[0].scannedShare), u"50%");
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> was(kScanSaveIndexEntrySize), is(kScanSaveIndexEntrySize);
    EncodeScanSaveIndexEntry(entries[i], was.data());
    EncodeScanSaveIndexEntry(rebuilt[i + 1], is.data());
    EXPECT_EQ(is, was) << i;
  }
  const std::vector<std::u16string> told = answers.Take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], FormatText(GetLangText(u"ScanSaveIndexRepaired"),
                                {FormatArg((ss / "ScanSave.idx.damaged").u16string()), FormatArg(5u)}));
  // The saved scans are offered again, and nothing more is said.
  std::u16string path;
  EXPECT_TRUE(AskUseScanSave(device_, path));
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{GetLangText(u"UseSaveData")});
}

namespace {

// Runs fn on a thread and waits for it with a bound that only catches a hang; a call stuck in
// opening the pipe is let go by opening its other end.
bool EndsWithoutWaiting(const fs::path& fifo, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread call([&] {
    fn();
    done.store(true);
  });
  const bool ended = WaitUntil([&] { return done.load(); });
  if (!ended) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  call.join();
  return ended;
}

}  // namespace

// A pipe (or a link) where a saved scan or the index should be is refused at once: nothing waits
// for a writer that never comes.
TEST_F(ScanSaveJobTest, PipesInPlaceOfSavedScansFailAtOnce) {
  Answers answers;
  ASSERT_TRUE(EnsureScanSaveFolder());
  const fs::path fifo = folder_.ScanSave() / "Save_20200101_000000.dat";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ScanSaveIndexEntry entry;
  BuildScanSaveIndexEntry(fifo.u16string(), entry);
  ASSERT_TRUE(AppendBuiltIndexEntry(entry));
  VolumeRecord named = device_;
  named.scanSavePath = fifo.u16string();
  uint32_t asked = 1;
  bool loaded = true;
  ScanSaveSummary summary;
  EXPECT_TRUE(EndsWithoutWaiting(fifo, [&] { loaded = LoadScanSaveFile(nullptr, fifo.u16string()); }));
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(EndsWithoutWaiting(fifo, [&] { loaded = SummariseScanSaveFile(fifo.u16string(), summary); }));
  EXPECT_FALSE(loaded);
  std::u16string path;
  EXPECT_TRUE(EndsWithoutWaiting(fifo, [&] { asked = AskUseScanSave(named, path); }));
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(answers.Take(), std::vector<std::u16string>{GetLangText(u"LoadSaveDataFailed")});

  // A link to a saved scan is not followed.
  ASSERT_EQ(RunSave(), kJobFinished);
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  const fs::path link = folder_.path / "link.dat";
  fs::create_symlink(fs::path(EntryText(entries.back().datPath)), link);
  EXPECT_FALSE(LoadScanSaveFile(nullptr, link.u16string()));

  // The index as a pipe: set aside like any damaged index, and made anew.
  const fs::path idx = folder_.ScanSave() / "ScanSave.idx";
  fs::remove(idx);
  ASSERT_EQ(mkfifo(idx.c_str(), 0600), 0);
  EXPECT_TRUE(EndsWithoutWaiting(idx, [&] { loaded = LoadScanSaveIndex(entries); }));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(idx));
  EXPECT_TRUE(fs::is_fifo(folder_.ScanSave() / "ScanSave.idx.damaged"));
}
