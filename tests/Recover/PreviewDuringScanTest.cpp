// A preview asked for while a deep scan parses the partitions of the disk it scans: the request
// carries the scanned device, never a partition the scan happens to parse, and taking it does
// not race with the scan (the ThreadSanitizer build checks the second).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordTestSupport.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/PreviewQueue.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

// What the partition parse sees; the parse runs on the scan thread.
FoundFileStore* g_store = nullptr;
uint32_t g_index = 0, g_file = 0;
std::atomic<uint64_t> g_parsedStart{0};
std::atomic<uint64_t> g_deviceInParse{UINT64_MAX};

uint32_t SlowParse(VolumeRecord& partition, std::atomic<uint32_t>*) {
  g_parsedStart = partition.startSector;
  PreviewRequest request;
  if (FillPreviewRequest(*g_store, g_index, g_file, kRequestFullPreview, request))
    g_deviceInParse = request.device.startSector;
  // Long enough for the window's requests to meet the parse.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

TEST(PreviewDuringScan, RequestsCarryTheScannedDeviceWhileItsPartitionsAreParsed) {
  char pattern[] = "/tmp/unearth-scanpreview-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path image = dir / "disk.img";
  int code = -1;
  const std::string out = RunShellCommand(
      "( set -e; truncate -s 120M '" + image.string() + "'; "
      "printf 'label: dos\\nstart=2048, size=204800, type=c\\n' | sfdisk -q '" + image.string() + "'; "
      "mkfs.fat -F 32 -s 1 --offset 2048 -n PART '" + image.string() + "' 102400 >/dev/null ) 2>&1",
      &code);
  if (code != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no partitioned image (sfdisk, mkfs.fat): " << out;
  }
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  ClearLanguageTable();
  SetLanguageLoaded(true);
  HeadlessUiBridge bridge;
  bridge.SetMessageAnswer(0);
  InstallUiBridge(&bridge);
  const UiTargetId window = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 1; });
  // The scan fills a store of its own; the window's file lies in another one that the scan's
  // start does not empty.
  FoundFileStore store, shown;
  RebuildFileStore(shown, nullptr, false);
  {
    TestVolume t;
    g_file = t.Add(kRootFolderId, u"notes.txt", kKindExistingFile, 100, true, 0, 3000);
    ASSERT_EQ(AddVolumeToStore(t.v, shown, nullptr, false), 1u);
  }
  g_store = &shown;
  g_index = shown.volumeCount - 1;
  SetScanMainWindow(window);
  SetScanStore(&store);
  SetQuickParserForTest(SlowParse);

  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = Utf8ToUtf16(image.string());
  disk.name = disk.devicePath;
  disk.diskSectors = disk.sectorCount = fs::file_size(image) / 512;
  disk.recoveryMode = 1;
  SetScanDevice(disk);
  ScanSettings settings;
  DefaultScanSettings(1, settings, disk);
  settings.ShowWhileScanning = 1;
  SetScanSettings(settings);

  // The window asks for previews all the while the scan runs.
  std::atomic<bool> scanning{true};
  std::atomic<uint64_t> otherDevice{UINT64_MAX};
  std::thread windowThread([&] {
    while (scanning.load()) {
      PreviewRequest request;
      if (FillPreviewRequest(shown, g_index, g_file, kRequestFullPreview, request) &&
          request.device.startSector != disk.startSector) {
        otherDevice = request.device.startSector;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ScanState state{kScanRunning};
  StartDeepScanThreads(&state);
  JoinDeepScan();
  scanning = false;
  windowThread.join();

  EXPECT_EQ(g_parsedStart.load(), 2048u) << "the partition was not parsed";
  EXPECT_EQ(g_deviceInParse.load(), disk.startSector);
  EXPECT_EQ(otherDevice.load(), UINT64_MAX) << "a request carried the partition at " << otherDevice.load();
  EXPECT_EQ(ScannedDevice().devicePath, disk.devicePath);

  SetQuickParserForTest(nullptr);
  SetScanStore(nullptr);
  SetScanMainWindow(0);
  bridge.Stop();
  InstallUiBridge(nullptr);
  ClearFileStore(store);
  ClearFileStore(shown);
  ClearHitTable();
  ResetScanSettingsForTest();
  fs::remove_all(dir);
}

}  // namespace
