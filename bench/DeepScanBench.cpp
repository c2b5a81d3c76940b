// Deep-scan pipeline throughput next to `cat` of the same file.
//
//   bench_DeepScanBench [IMAGE] [--size-mib N]
//
// Without IMAGE a file of N MiB (default 2048) of random bytes is made in $TMPDIR and removed at
// the end. The file is read once to bring it into the page cache, then `cat FILE > /dev/null` and
// the deep scan's reader and handler threads (no show-while-scanning, carving as built) each run
// over it; the figures are printed with the ratio scan / cat.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/TextConvert.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "Platform/HeadlessUiBridge.h"
#include "BenchImage.h"
#include "ScanSave/EngineSeams.h"

int main(int argc, char** argv) {
  InstallEngineSeams();
  std::string path;
  uint64_t mib = 2048;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      path = a;
    }
  }
  const BenchImage image(path, "deepscan-bench", mib);
  if (!image.Ok()) return 1;
  path = image.Path();
  const double cat = CatSeconds(path);

  HeadlessUiBridge bridge;
  bridge.SetMessageAnswer(0);
  InstallUiBridge(&bridge);
  FoundFileStore store;
  SetScanStore(&store);
  VolumeRecord device;
  {
    OwnedDiskHandle image;
    if (!OpenImageFile(Utf8ToUtf16(path), image.Get())) return 1;
    device.diskSectors = device.sectorCount = GetDeviceSize(image.Get()) / kSectorSize;
  }
  device.deviceKind = kDeviceKindDisk;
  device.devicePath = device.name = Utf8ToUtf16(path);
  device.recoveryMode = 1;
  SetScanDevice(device);
  ScanSettings settings;
  DefaultScanSettings(1, settings, device);
  settings.ShowWhileScanning = 0;
  SetScanSettings(settings);
  ScanState state{kScanRunning};
  // The scan's reading ends when the handler announces the organisation of its results.
  std::atomic<double> scan{0};
  const auto begin = std::chrono::steady_clock::now();
  const UiTargetId mainWindow = bridge.RegisterTarget([&](uint32_t msg, uint64_t, int64_t) -> int64_t {
    if (msg == WM_SCAN_ORGANIZING) scan = SecondsSince(begin);
    return 1;
  });
  SetScanMainWindow(mainWindow);
  StartDeepScanThreads(&state);
  JoinDeepScan();
  SetScanMainWindow(0);
  bridge.Stop();
  InstallUiBridge(nullptr);
  SetScanStore(nullptr);
  ClearFileStore(store);
  ClearHitTable();  // as the application does at its end

  const double bytes = static_cast<double>(device.sectorCount) * kSectorSize;
  const double scanSeconds = scan.load();
  std::printf("file        %s (%.0f MiB)\n", path.c_str(), bytes / 1048576);
  std::printf("cat         %.3f s  %.0f MB/s\n", cat, bytes / 1e6 / cat);
  std::printf("deep scan   %.3f s  %.0f MB/s  (blocks read %u, failed %u, end state %u)\n", scanSeconds,
              bytes / 1e6 / scanSeconds, BlockReadCount.load(), BlockReadFailures.load(), state.load());
  std::printf("ratio       %.2f of cat\n", cat / scanSeconds);
  return 0;
}
