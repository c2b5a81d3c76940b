// The reader and handler threads of the deep scan over real image files: every planned chunk is
// handled once, stops end promptly, read errors, lost devices and pauses end the scan cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/VolumeRecord.h"
#include "Platform/HeadlessUiBridge.h"
#include "support/HandPdf.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace fs = std::filesystem;

namespace {

// What the test's hooks see and do; the hooks run on the scan threads.
std::mutex g_hookLock;
std::map<uint64_t, int> g_handled;                  // chunk index -> times handled
std::function<void(const ScanBlock&)> g_onBlock;    // extra work per handled block
std::atomic<uint64_t> g_badFrom{0}, g_badTo{0};     // bytes that fail to read
std::atomic<int> g_badErrno{EIO};
std::atomic<int> g_badReadsLeft{-1};                // -1: for ever
std::atomic<bool> g_markerMismatch{false};

void ObserveBlock(const ScanBlock& block) {
  uint64_t marker = 0;
  std::memcpy(&marker, block.data, sizeof marker);
  if (marker != 0 && marker != block.firstSector + 1) g_markerMismatch = true;
  std::function<void(const ScanBlock&)> extra;
  {
    std::lock_guard lock(g_hookLock);
    ++g_handled[block.firstSector / kChunkSectors];
    extra = g_onBlock;
  }
  if (extra) extra(block);
}

// More bytes that fail, one range of sectors each (guarded by g_hookLock).
std::vector<SectorRun> g_badRuns;

bool TouchesBadRun(uint64_t offset, size_t bytes) {
  std::lock_guard lock(g_hookLock);
  return std::any_of(g_badRuns.begin(), g_badRuns.end(), [&](const SectorRun& r) {
    return offset < (r.first + r.count) * 512 && offset + bytes > r.first * 512;
  });
}

ssize_t FlakyRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const uint64_t from = g_badFrom.load(), to = g_badTo.load();
  if (((offset < to && offset + bytes > from) || TouchesBadRun(offset, bytes)) && g_badReadsLeft.load() != 0) {
    if (g_badReadsLeft.load() > 0) --g_badReadsLeft;
    errno = g_badErrno.load();
    return -1;
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

class ScanPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("unearth-scan-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    image_ = dir_ / "disk.img";
    ClearLanguageTable();
    for (const char16_t* line : {u"ScanUnreadableSectors:%llu sectors (%s) unreadable: %s", u"ScanUnreadableInLog:%u more in %s",
                                 u"ScanUnreadableNotShown:%u more", u"MaybeUsbPoorContact:usb",
                                 u"DevSizeErr:no size", u"ScanOpenDevFailed:cannot open %s", u"ScanSourceIsFolder:%s is a folder",
                                 u"ScanSourceEmpty:%s is empty"}) {
      AddLanguageLine(line);
    }
    SetLanguageLoaded(true);
    bridge_.SetMessageAnswer(0);
    InstallUiBridge(&bridge_);
    mainWindow_ = bridge_.RegisterTarget([this](uint32_t msg, uint64_t, int64_t) -> int64_t {
      std::function<void()> retry;
      {
        std::lock_guard lock(g_hookLock);
        messages_.push_back(msg);
        retry = onRetry_;
      }
      if (msg == WM_USB_NEED_RETRY) {
        if (retry) {
          retry();
        } else {
          SetScanState(state_, kScanStopRequested);
        }
      }
      return 1;
    });
    SetScanMainWindow(mainWindow_);
    SetScanStore(&store_);
    SetBlockObserverForTest(ObserveBlock);
    ResetScanSettingsForTest();
    {
      std::lock_guard lock(g_hookLock);
      g_handled.clear();
      g_onBlock = nullptr;
    }
    g_badFrom = g_badTo = 0;
    {
      std::lock_guard lock(g_hookLock);
      g_badRuns.clear();
    }
    SetDataFolder(Utf8ToUtf16(dir_.string()));  // the scan log
    g_badReadsLeft = -1;
    g_badErrno = EIO;
    g_markerMismatch = false;
  }

  void TearDown() override {
    JoinDeepScan();
    SetPieceReaderForTest(nullptr);
    SetBlockObserverForTest(nullptr);
    SetScanStore(nullptr);
    SetScanMainWindow(0);
    bridge_.Stop();
    InstallUiBridge(nullptr);
    ClearFileStore(store_);
    ClearHitTable();
    ResetScanSettingsForTest();
    ClearLanguageTable();
    SetDataFolder(u"");
    {
      std::lock_guard lock(g_hookLock);
      g_onBlock = nullptr;
      g_badRuns.clear();
    }
    fs::remove_all(dir_);
  }

  // A sparse image whose chunks start with their first sector + 1 (so a block handed over in the
  // wrong slot shows), plus `extraSectors` past the last whole chunk.
  void MakeImage(uint64_t chunks, uint64_t extraSectors = 0, const fs::path& path = {}) {
    const fs::path target = path.empty() ? image_ : path;
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>((chunks * kChunkSectors + extraSectors) * 512)), 0);
    for (uint64_t c = 0; c < chunks; ++c) {
      const uint64_t marker = c * kChunkSectors + 1;
      ASSERT_EQ(pwrite(fd, &marker, sizeof marker, static_cast<off_t>(c * kChunkSectors * 512)), 8);
    }
    close(fd);
  }

  VolumeRecord Device(bool usb = false) {
    VolumeRecord v;
    v.deviceKind = kDeviceKindDisk;
    v.devicePath = Utf8ToUtf16(image_.string());
    v.name = v.devicePath;
    const uint64_t sectors = fs::exists(image_) ? fs::file_size(image_) / 512 : 0;
    v.diskSectors = sectors;
    v.sectorCount = sectors;
    v.removable = usb ? 1 : 0;
    v.recoveryMode = 1;
    return v;
  }

  void Start(const VolumeRecord& device, bool rereadFailed = false, bool showWhileScanning = false) {
    SetScanDevice(device);
    ScanSettings settings;
    DefaultScanSettings(1, settings, device);
    settings.ShowWhileScanning = showWhileScanning ? 1 : 0;
    settings.RereadFailedReads = rereadFailed ? 1 : 0;
    SetScanSettings(settings);
    state_.store(kScanRunning);
    {
      std::lock_guard lock(g_hookLock);
      messages_.clear();
    }
    StartDeepScanThreads(&state_);
  }

  // Joins the scan; the time it took from now.
  double JoinSeconds() {
    const auto begin = std::chrono::steady_clock::now();
    JoinDeepScan();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }

  int Handled(uint64_t chunk) {
    std::lock_guard lock(g_hookLock);
    auto it = g_handled.find(chunk);
    return it == g_handled.end() ? 0 : it->second;
  }
  int MessageCount(uint32_t msg) {
    std::lock_guard lock(g_hookLock);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), msg));
  }
  std::vector<std::u16string> Shown() {
    std::vector<std::u16string> texts;
    for (const auto& m : bridge_.ShownMessages()) texts.push_back(m.text);
    return texts;
  }

  fs::path dir_, image_;
  HeadlessUiBridge bridge_;
  UiTargetId mainWindow_ = 0;
  FoundFileStore store_;
  ScanState state_{kScanRunning};
  std::vector<uint32_t> messages_;     // guarded by g_hookLock
  std::function<void()> onRetry_;      // guarded by g_hookLock
};

TEST_F(ScanPipelineTest, EveryPlannedChunkIsHandledOnceInItsOwnSlot) {
  MakeImage(24, 100);  // 25 chunks, the last one partial
  Start(Device());
  JoinDeepScan();
  for (uint64_t c = 0; c < 25; ++c) EXPECT_EQ(Handled(c), 1) << "chunk " << c;
  EXPECT_EQ(Handled(25), 0);
  EXPECT_FALSE(g_markerMismatch.load());
  EXPECT_EQ(state_.load(), kScanFinished);
  EXPECT_EQ(MessageCount(WM_SCAN_ORGANIZING), 1);
  EXPECT_EQ(MessageCount(WM_SCAN_FINISHED), 1);
  EXPECT_EQ(DeepScanEnded.load(), 1u);
  EXPECT_EQ(ScanCompleted.load(), 1u);
}

// The sanitizer builds run the checks of every sector many times slower: fewer runs.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStopRuns = 25;
#else
constexpr int kStopRuns = 100;
#endif

// Every stop ends the scan, woken or not (how soon is a matter of speed, not of this test).
TEST_F(ScanPipelineTest, StopsAtRandomMomentsEndTheScan) {
  MakeImage(64);
  std::mt19937 random(1234);
  for (int run = 0; run < kStopRuns; ++run) {
    // Every tenth run the handler holds on to its first block, so the ring fills up.
    const bool ringFull = run % 10 == 0;
    {
      std::lock_guard lock(g_hookLock);
      g_onBlock = ringFull ? std::function<void(const ScanBlock&)>([this](const ScanBlock&) {
        while (state_.load() != kScanStopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      })
                           : nullptr;
    }
    Start(Device());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (ringFull ? 60000 : 15000)));
    if (ringFull) {
      // The reader fills the ring and then waits for a free slot.
      WaitUntil([] { return ReadRingCount() >= kRingSlots; });
      EXPECT_EQ(ReadRingCount(), kRingSlots) << "run " << run;
    }
    // Half of the stops do not wake the ring: the bounded waits must still see them.
    if (run % 2) {
      SetScanState(state_, kScanStopRequested);
    } else {
      state_.store(kScanStopRequested);
    }
    const double seconds = JoinSeconds();
    EXPECT_LT(seconds, kHangBound.count()) << "run " << run << " ended " << state_.load() << " handled " << g_handled.size();
    const uint32_t end = state_.load();
    // A stop that came after the plan was read ends as finished; otherwise no organisation.
    if (end == kScanStopRequested) {
      EXPECT_EQ(MessageCount(WM_SCAN_ORGANIZING), 0) << "run " << run;
    }
  }
}

// After every scan the user is told which sectors could not be read, whatever their share; event
// 23 goes to the report server only when at least 5 % of the block reads failed.
TEST_F(ScanPipelineTest, UnreadableSectorsAreToldAfterEveryScanAndReportedFromFivePercent) {
  struct Case {
    uint64_t chunks;
    bool usb;
  } cases[] = {{21, false}, {20, false}, {20, true}};
  // The event goes to the report server: here a sink on the loopback interface.
  ReportSink sink;
  ASSERT_NE(sink.Port(), 0);
  SetMachineIdentityText("scan-test");
  SetOptedIn(true);
  SetReportEndpoints("127.0.0.1", "127.0.0.1");
  SetReportPort(sink.Port());
  StartReportSendThread();
  SetPieceReaderForTest(FlakyRead);
  for (const Case& c : cases) {
    MakeImage(c.chunks);
    const uint64_t bad = 3 * kChunkSectors + 8;
    g_badFrom = bad * 512;
    g_badTo = g_badFrom + 512;
    const size_t before = Shown().size();
    Start(Device(c.usb));
    JoinDeepScan();
    EXPECT_EQ(Handled(3), 1);  // read around its bad sector
    EXPECT_EQ(BlockReadFailures.load(), 1u);
    EXPECT_EQ(BlockReadCount.load(), c.chunks);
    const std::vector<std::u16string> shown = Shown();
    ASSERT_EQ(shown.size(), before + 1) << c.chunks;
    const std::u16string expected = u"1 sectors (" + FormatByteSize(512) + u") unreadable: " + U16(std::to_string(bad)) +
                                    (c.usb ? u"\nusb" : u"");
    EXPECT_EQ(shown.back(), expected);
    std::lock_guard lock(g_hookLock);
    g_handled.clear();
  }
  // One event per scan of 5 % failed block reads or more: 1 failure in 21 blocks sends none.
  auto scanErrorEvents = [&sink] {
    std::vector<std::string> texts;
    for (const ReceivedReport& r : sink.Packets()) {
      if (r.isEvent && r.event.code == 23) texts.push_back(r.event.text);
    }
    return texts;
  };
  WaitUntil([&] { return scanErrorEvents().size() >= 2; });
  EXPECT_EQ(scanErrorEvents(), std::vector<std::string>(2, "Disk scan error: 1 / 20 --7.3.6"));
  SetMachineIdentityText("");
  SetOptedIn(false);
  SetReportPort(0);
}

// A failed block loses only the sectors that fail: the rest of it is read around them and
// scanned, and the message and the scan log name them.
TEST_F(ScanPipelineTest, AFailedBlockLosesOnlyItsUnreadableSectors) {
  MakeImage(4);
  {
    // Chunk 2 holds data in every sector.
    const int fd = open(image_.c_str(), O_RDWR);
    std::vector<uint8_t> fill(kChunkSectors * 512, 0xAB);
    const uint64_t marker = 2 * kChunkSectors + 1;
    std::memcpy(fill.data(), &marker, sizeof marker);
    ASSERT_EQ(pwrite(fd, fill.data(), fill.size(), 2 * kChunkSectors * 512), static_cast<ssize_t>(fill.size()));
    close(fd);
  }
  const uint64_t b = 2 * kChunkSectors;
  {
    std::lock_guard lock(g_hookLock);
    g_badRuns = {{b + 100, 8}, {b + 5000, 1}, {b + 9000, 1}, {b + 9002, 1}, {b + 12000, 2}, {b + 16383, 1}};
  }
  SetPieceReaderForTest(FlakyRead);
  std::vector<uint8_t> seen;
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [&seen](const ScanBlock& block) {
      if (block.firstSector == 2 * kChunkSectors) seen.assign(block.data, block.data + kChunkSectors * 512);
    };
  }
  Start(Device());
  JoinDeepScan();
  ASSERT_EQ(seen.size(), kChunkSectors * 512u);
  const std::set<uint32_t> bad = {100, 101, 102, 103, 104, 105, 106, 107, 5000, 9000, 9002, 12000, 12001, 16383};
  for (uint32_t s = 1; s < kChunkSectors; ++s) {
    ASSERT_EQ(seen[s * 512 + 100], bad.count(s) ? 0 : 0xAB) << s;
  }
  const UnreadableSectors unreadable = GetUnreadableSectors();
  EXPECT_EQ(unreadable.sectors, bad.size());
  EXPECT_EQ(unreadable.ranges, (std::vector<SectorRun>{{b + 100, 8}, {b + 5000, 1}, {b + 9000, 1}, {b + 9002, 1},
                                                      {b + 12000, 2}, {b + 16383, 1}}));
  // The first five ranges in the message, all of them in the scan log.
  const std::u16string log = Utf8ToUtf16((dir_ / "ScanLog.txt").string());
  ASSERT_FALSE(Shown().empty());
  EXPECT_EQ(Shown().back(), u"14 sectors (" + FormatByteSize(14 * 512) + u") unreadable: 32868-32875, 37768, 41768, 41770, "
                            u"44768-44769 1 more in " + log);
  std::ifstream in(dir_ / "ScanLog.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line : {"\n  32868-32875\n", "\n  37768\n", "\n  44768-44769\n", "\n  49151\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(text.find(": 14 sectors could not be read\n"), std::string::npos) << text;
}

// Bad sectors spread over a whole block cost more failed reads than the first pass may spend; the
// second pass (option 7) reads what it left one sector at a time, and only the bad ones are lost.
TEST_F(ScanPipelineTest, TheSecondPassReadsWhatTheFirstLeft) {
  MakeImage(3);
  std::vector<SectorRun> spread;
  for (uint64_t s = kChunkSectors + 10; s < 2 * kChunkSectors; s += 300) spread.push_back({s, 1});
  {
    std::lock_guard lock(g_hookLock);
    g_badRuns = spread;
  }
  SetPieceReaderForTest(FlakyRead);
  for (const bool second : {false, true}) {
    Start(Device(), second);
    JoinDeepScan();
    EXPECT_EQ(Handled(1), second ? 1 : 0) << second;
    const UnreadableSectors unreadable = GetUnreadableSectors();
    if (second) {
      EXPECT_EQ(unreadable.ranges, spread);
    } else {
      EXPECT_EQ(unreadable.ranges, (std::vector<SectorRun>{{kChunkSectors, kChunkSectors}}));
    }
  }
}

std::atomic<bool> g_stallArmed{false}, g_stallReleased{false}, g_stallLanded{false};
// The first piece of chunk 2 stalls until released, then writes 0xEE over what it was given.
ssize_t StallingChunkRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (offset == 2 * kChunkSectors * 512 && g_stallArmed.exchange(false)) {
    while (!g_stallReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::memset(buffer, 0xEE, bytes);
    g_stallLanded = true;
    return static_cast<ssize_t>(bytes);
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

// Long enough that no ordinary piece of a loaded machine (or a sanitizer build) runs out of time:
// only the stalled one may be abandoned.
constexpr uint32_t kStallWaitMs = 3000;

TEST_F(ScanPipelineTest, AStalledReadNeverLandsInAReusedSlot) {
  MakeImage(16);
  g_stallArmed = true;
  g_stallReleased = g_stallLanded = false;
  const uint32_t installedWait = SetPieceWait(kStallWaitMs);
  SetPieceReaderForTest(StallingChunkRead);
  std::atomic<bool> intact{false};
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [&intact](const ScanBlock& block) {
      // Chunk 10 is read into the ring slot that chunk 2 had: the stalled read of chunk 2 returns
      // now, while chunk 10 is handled.
      if (block.firstSector != 10 * kChunkSectors) return;
      g_stallReleased = true;
      WaitUntil([] { return g_stallLanded.load(); });
      uint64_t marker = 0;
      std::memcpy(&marker, block.data, sizeof marker);
      intact = g_stallLanded.load() && marker == block.firstSector + 1 && block.data[4096] == 0;
    };
  }
  Start(Device());
  JoinDeepScan();
  g_stallReleased = true;
  WaitUntil([] { return g_stallLanded.load(); });
  SetPieceWait(installedWait);
  EXPECT_TRUE(intact.load());
  // Chunk 2 timed out: it is skipped like any failed block.
  for (uint64_t c = 0; c < 16; ++c) EXPECT_EQ(Handled(c), c == 2 ? 0 : 1) << c;
  EXPECT_FALSE(g_markerMismatch.load());
  EXPECT_EQ(BlockReadFailures.load(), 1u);
  EXPECT_EQ(state_.load(), kScanFinished);
}

TEST_F(ScanPipelineTest, LostDeviceThatReturnsCompletesTheScan) {
  MakeImage(8);
  g_badFrom = 5 * kChunkSectors * 512;
  g_badTo = g_badFrom + 512;
  g_badErrno = ENODEV;
  g_badReadsLeft = 1;  // gone once, then back
  SetPieceReaderForTest(FlakyRead);
  {
    std::lock_guard lock(g_hookLock);
    onRetry_ = [] {};  // the user answers "retry"
  }
  Start(Device());
  JoinDeepScan();
  EXPECT_EQ(MessageCount(WM_USB_NEED_RETRY), 1);
  for (uint64_t c = 0; c < 8; ++c) EXPECT_EQ(Handled(c), 1) << c;
  EXPECT_EQ(state_.load(), kScanFinished);
}

TEST_F(ScanPipelineTest, ReturnedDeviceWithAnotherIdentityIsRefused) {
  MakeImage(8);
  g_badFrom = 5 * kChunkSectors * 512;
  g_badTo = g_badFrom + 512;
  g_badErrno = ENODEV;
  g_badReadsLeft = 1;
  SetPieceReaderForTest(FlakyRead);
  const fs::path other = dir_ / "other.img";
  MakeImage(9, 0, other);
  std::atomic<int> asked{0};
  {
    std::lock_guard lock(g_hookLock);
    onRetry_ = [&] {
      // Another disk now stands behind the node; the second question is answered "cancel".
      if (asked++ == 0) {
        fs::rename(other, image_);
      } else {
        SetScanState(state_, kScanStopRequested);
      }
    };
  }
  Start(Device());
  EXPECT_LT(JoinSeconds(), kHangBound.count());  // no endless retry
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(Handled(5), 0);
  EXPECT_EQ(Handled(6), 0);
  EXPECT_EQ(state_.load(), kScanStopRequested);
  EXPECT_EQ(MessageCount(WM_SCAN_ORGANIZING), 0);
}

TEST_F(ScanPipelineTest, PauseAtTheLastBlockStillEnds) {
  MakeImage(2);
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [this](const ScanBlock& block) {
      if (block.firstSector == kChunkSectors) {
        state_.store(kScanPaused);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
  }
  Start(Device());
  EXPECT_LT(JoinSeconds(), kHangBound.count());  // no endless wait
  EXPECT_EQ(Handled(1), 1);
  EXPECT_EQ(state_.load(), kScanFinished);
  EXPECT_EQ(MessageCount(WM_SCAN_FINISHED), 1);
}

TEST_F(ScanPipelineTest, PausedReaderWaitsAndContinues) {
  MakeImage(24);
  std::atomic<bool> paused{false};
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [this, &paused](const ScanBlock& block) {
      if (block.firstSector == 0) {
        state_.store(kScanPaused);
        paused.store(true);
      }
    };
  }
  Start(Device());
  // On a slow (sanitizer) build the first block may take a while: resume only after the pause
  // really happened, or the late pause would hold the scan for ever.
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t handledWhilePaused = 0;
  {
    std::lock_guard lock(g_hookLock);
    handledWhilePaused = g_handled.size();
  }
  // Only what the reader had read before it saw the pause: the chunk it held and the ring.
  EXPECT_LE(handledWhilePaused, 2u + kRingSlots);
  EXPECT_EQ(state_.load(), kScanPaused);
  SetScanState(state_, kScanRunning);
  JoinDeepScan();
  for (uint64_t c = 0; c < 24; ++c) EXPECT_EQ(Handled(c), 1) << c;
  EXPECT_EQ(state_.load(), kScanFinished);
}

// A folder, or an empty file, is refused before anything is sized from the record: the folder's
// record here claims 2^60 sectors, whose hit table alone would take 512 TiB.
TEST_F(ScanPipelineTest, DeviceThatCannotBeReadEndsBothThreads) {
  const fs::path empty = dir_ / "empty.img";
  std::ofstream(empty).close();
  struct Case {
    fs::path path;
    const char16_t* message;
  } cases[] = {{"/nonexistent", u"no size"}, {dir_ / "missing.img", u"cannot open"},
               {dir_, u"is a folder"}, {empty, u"is empty"}};
  for (const Case& c : cases) {
    VolumeRecord v;
    if (c.path != "/nonexistent") {
      MakeImage(2);
      v = Device();
      v.devicePath = Utf8ToUtf16(c.path.string());
      if (c.path == dir_) v.diskSectors = v.sectorCount = uint64_t{1} << 60;
    } else {
      v.devicePath = u"/nonexistent";
    }
    Start(v);
    EXPECT_LT(JoinSeconds(), 30.0);  // no endless wait
    EXPECT_EQ(state_.load(), kScanStopRequested);
    bool shown = false;
    for (const std::u16string& text : Shown()) shown |= text.find(c.message) != std::u16string::npos;
    EXPECT_TRUE(shown) << Utf16ToUtf8(c.message);
    EXPECT_TRUE(IsReaderFinished());
    // The window hears that the scan did not start, and of nothing else.
    EXPECT_EQ(MessageCount(WM_SCAN_NOT_STARTED), 1);
    EXPECT_EQ(MessageCount(WM_SCAN_ORGANIZING) + MessageCount(WM_SCAN_FINISHED), 0);
  }
}

// The window's thread joins the last scan's threads when it starts the next one. A reader that
// tells, on its way out, why it stopped waits for that thread to show the message: the join
// shows it meanwhile, and so ends.
TEST_F(ScanPipelineTest, AJoinOnTheUiThreadShowsTheMessageTheReaderLeavesWith) {
  MakeImage(2);
  VolumeRecord v = Device();
  v.devicePath = Utf8ToUtf16((dir_ / "missing.img").string());
  std::atomic<bool> joined{false}, hung{false};
  std::thread watchdog([&] {
    if (!WaitUntil([&] { return joined.load(); })) {
      hung = true;
      bridge_.Close();  // releases the reader, so a hang fails the test instead of blocking it
    }
  });
  bridge_.RunOnUiThread([&] {
    Start(v);
    JoinDeepScan();
  });
  joined = true;
  watchdog.join();
  ASSERT_FALSE(hung);
  bool shown = false;
  for (const std::u16string& text : Shown()) shown |= text.find(u"cannot open") != std::u16string::npos;
  EXPECT_TRUE(shown);
}

// A save of the running scan that cannot be made says why, and only what happened: the scan was
// stopped or had ended before its quiet point came, or the wait ran out; a save the user stopped
// notes nothing. Here the handler sits on its first block, so the quiet point never comes.
TEST_F(ScanPipelineTest, ASaveThatCannotBeMadeTellsTheTrueReason) {
  for (const char16_t* line : {u"SaveScanNotMade:not saved: %s", u"SaveScanStoppedFirst:stopped first",
                               u"SaveScanEndedFirst:ended first", u"SaveScanErr:plain"})
    AddLanguageLine(line);
  MakeImage(24);
  // Shared with the hook, which may run until the fixture takes it away; let go however the test ends.
  auto holding = std::make_shared<std::atomic<bool>>(false), release = std::make_shared<std::atomic<bool>>(false);
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> release;
    ~LetGo() { release->store(true); }
  } letGo{release};
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [holding, release](const ScanBlock&) {
      holding->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  Start(Device());
  ASSERT_TRUE(WaitUntil([&] { return holding->load(); }));
  EXPECT_EQ(HoldScanQuietPoint(&state_, 30), QuietPoint::kTimedOut);
  ReleaseScanQuietPoint();

  // Stopped by the user: nothing noted.
  std::thread stopper([] { WaitUntil([] { return PressProgressStop(); }); });
  EXPECT_FALSE(SaveRunningScan(&state_));
  stopper.join();
  EXPECT_EQ(ScanSaveFailureText(u"SaveScanErr"), u"plain");

  // The scan stopped meanwhile.
  std::thread back([this] {
    WaitUntil([] { return ActiveProgressJobStamp() != 0; });
    SetScanState(state_, kScanStopRequested);
  });
  EXPECT_FALSE(SaveRunningScan(&state_));
  back.join();
  EXPECT_EQ(ScanSaveFailureText(u"SaveScanErr"), u"not saved: stopped first");
  release->store(true);
  JoinDeepScan();

  // The scan had ended.
  ScanState ended{kScanFinished};
  EXPECT_FALSE(SaveRunningScan(&ended));
  EXPECT_EQ(ScanSaveFailureText(u"SaveScanErr"), u"not saved: ended first");
}

// While the scan runs, a document whose search for its end went on into the next block is shown
// when that block is handled, weighed against the files found in that block too: a photo written
// over its middle there leaves it its own end (its "startxref" names its section) and marks it.
TEST_F(ScanPipelineTest, ADocumentFinishedInALaterBlockIsShownWeighedAgainstThatBlocksFiles) {
  InitTypeNames();
  MakeImage(3);
  const HandPdf pdf = MakeHandPdf(std::string(128 * 512, 'x'));
  constexpr uint64_t kStart = kChunkSectors - 8;
  constexpr uint64_t kPhoto = kChunkSectors + 16;
  std::string photo = "\xFF\xD8\xFF\xE0" + std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16) +
                      std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + std::string(1000, '\x55') +
                      "\xFF\xD9";
  {
    const int fd = open(image_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, pdf.bytes.data(), pdf.bytes.size(), kStart * 512), static_cast<ssize_t>(pdf.bytes.size()));
    ASSERT_EQ(pwrite(fd, photo.data(), photo.size(), kPhoto * 512), static_cast<ssize_t>(photo.size()));
    close(fd);
  }
  ASSERT_GT(kPhoto * 512, kStart * 512 + pdf.streamAt);
  // What the results show of it when the third block arrives, the second handled.
  std::optional<std::pair<uint64_t, bool>> shown;
  {
    std::lock_guard lock(g_hookLock);
    g_onBlock = [&](const ScanBlock& block) {
      if (block.firstSector != 2 * kChunkSectors) return;
      StoreReadLock read(store_.StoreLock);
      const VolumeRecord* carved = StoreVolume(store_, kCarvedVolumeIndex);
      for (uint32_t id = kCarvedFirstRecordId; carved && id < carved->nextId; ++id) {
        const FileRecord* r = FindFileRecord(*carved, id);
        if (r && r->name && r->location == kStart) shown = std::pair(r->size, (r->flags & kFlagPlaceGuessed) != 0);
      }
    };
  }
  Start(Device(), false, true);
  JoinDeepScan();
  EXPECT_EQ(state_.load(), kScanFinished);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, std::pair(uint64_t{pdf.bytes.size()}, true));
}

}  // namespace
