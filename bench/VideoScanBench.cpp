// MP4/MOV edition throughput: the deep scan's reader, the MOV fragment handler and the rebuild over
// a cached image, next to a plain read of the same file in 8 MiB preads.
//
//   bench_VideoScanBench CARD_IMG [--size-mib N] [--mts] [--set KEY=VALUE]...
//
// CARD_IMG is a card made by tests/fixtures/make_video_card.py. The image is the card followed by
// random bytes up to N MiB (default 1024); it is made once as $TMPDIR/unearth-video-bench-N.img
// and kept. The image is read once into the page cache, then read with 8 MiB preads, then scanned
// in the MovVideo edition of package/VerCfg.txt (with the --set values); the figures are printed
// with the ratio scan / read. With --mts the card is one made by `make_video_card.py mts`, the scan
// runs in the MtsVideo edition, and the time to chain 100,000 synthetic runs is printed as well.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsReassembly.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/HeadlessUiBridge.h"
#include "ScanSave/EngineSeams.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

bool MakeImage(const std::string& card, const std::string& path, uint64_t mib) {
  const int in = open(card.c_str(), O_RDONLY);
  const std::string temp = path + ".part";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return false;
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t written = 0;
  ssize_t n;
  while (written < mib << 20 && (n = read(in, buffer.data(), buffer.size())) > 0) {
    if (write(out, buffer.data(), static_cast<size_t>(n)) != n) return false;
    written += static_cast<uint64_t>(n);
  }
  close(in);
  std::mt19937_64 random(42);
  auto* words = reinterpret_cast<uint64_t*>(buffer.data());
  while (written < mib << 20) {
    for (size_t i = 0; i < buffer.size() / 8; ++i) words[i] = random();
    if (write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) return false;
    written += buffer.size();
  }
  return close(out) == 0 && rename(temp.c_str(), path.c_str()) == 0;
}

double PreadSeconds(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<uint8_t> buffer(kRingBlockDataBytes);
  const auto begin = std::chrono::steady_clock::now();
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buffer.data(), buffer.size(), at)) > 0) at += n;
  const double seconds = Seconds(begin);
  close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  std::string card;
  uint64_t mib = 1024;
  std::vector<std::string> sets;
  bool mts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mts") {
      mts = true;
    } else if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--set" && i + 1 < argc) {
      sets.push_back(argv[++i]);
    } else {
      card = a;
    }
  }
  if (card.empty()) {
    std::fprintf(stderr, "usage: bench_VideoScanBench CARD_IMG [--size-mib N] [--mts] [--set KEY=VALUE]...\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + (mts ? "/unearth-mts-bench-" : "/unearth-video-bench-") +
                           std::to_string(mib) + ".img";
  if (access(path.c_str(), R_OK) != 0 && !MakeImage(card, path, mib)) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    return 1;
  }
  PreadSeconds(path);  // into the page cache
  const double plain = PreadSeconds(path);

  SetConfigLoaded(true);
  const std::u16string edition = mts ? u"MtsVideo" : u"MovVideo";
  SetBaseCfgValue(u"Version", edition);
  const std::vector<std::u16string> lines =
      mts ? std::vector<std::u16string>{u"MtsVideo-Key:15", u"MtsVideo-MtsFragRecovery:1",
                                        u"MtsVideo-LocalName:Unearth MTS Video"}
          : std::vector<std::u16string>{u"MovVideo-Key:14", u"MovVideo-MovFragRecovery:1",
                                        u"MovVideo-VideoSampleSize:1", u"MovVideo-LocalName:Unearth MP4 Video"};
  for (const std::u16string& text : lines) {
    const size_t dash = text.find(u'-'), colon = text.find(u':');
    MatchCfgLine(text, edition, text.substr(dash + 1, colon - dash));
  }
  for (const std::string& kv : sets) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::u16string key = Utf8ToUtf16(kv.substr(0, eq)) + u":";
    MatchCfgLine(edition + u"-" + key + Utf8ToUtf16(kv.substr(eq + 1)), edition, key);
  }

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
  std::atomic<double> scan{0}, finished{0};
  const auto begin = std::chrono::steady_clock::now();
  const UiTargetId mainWindow = bridge.RegisterTarget([&](uint32_t msg, uint64_t, int64_t) -> int64_t {
    if (msg == WM_SCAN_ORGANIZING) scan = Seconds(begin);
    if (msg == WM_SCAN_FINISHED) finished = Seconds(begin);
    return 1;
  });
  SetScanMainWindow(mainWindow);
  StartDeepScanThreads(&state);
  JoinDeepScan();
  SetScanMainWindow(0);
  bridge.Stop();
  InstallUiBridge(nullptr);
  SetScanStore(nullptr);
  uint32_t videos = 0;
  if (const VolumeRecord* volume = StoreVolume(store, kCarvedVolumeIndex)) {
    for (uint32_t id = 1; id < volume->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*volume, id);
      if (r && (r->flags & kFlagFragmentedVideo)) ++videos;
    }
  }
  ClearFileStore(store);
  ClearHitTable();

  const double bytes = static_cast<double>(device.sectorCount) * kSectorSize;
  // The handler waits 500 ms before it organises, as the application does: not counted.
  const double rebuild = finished.load() - scan.load() - 0.5;
  const double total = scan.load() + rebuild;
  std::printf("image       %s (%.0f MiB)\n", path.c_str(), bytes / 1048576);
  std::printf("pread 8 MiB %.3f s  %.0f MB/s\n", plain, bytes / 1e6 / plain);
  std::printf("%s scan    %.3f s  %.0f MB/s  (blocks read %u, failed %u)\n", mts ? "MTS" : "MOV", scan.load(),
              bytes / 1e6 / scan.load(), BlockReadCount.load(), BlockReadFailures.load());
  std::printf("rebuild     %.3f s  (%u videos, end state %u)\n", rebuild, videos, state.load());
  std::printf("scan+rebuild %.0f MB/s, %.0f %% of the plain read\n", bytes / 1e6 / total, 100 * plain / total);
  if (mts) {
    // 100,000 runs of 1,000 recordings in scrambled order.
    std::vector<MtsFragmentItem> runs;
    std::mt19937 random(7);
    for (uint32_t recording = 0; recording < 1000; ++recording) {
      std::array<int32_t, 4> next{};
      for (uint32_t k = 0; k < 100; ++k) {
        MtsFragmentItem f;
        f.state = k == 0 ? 1 : 2;
        f.startSector = uint64_t{recording} * 1000000 + k * 5000;
        f.endSector = f.startSector + 2000;
        f.firstCounters = next;
        for (size_t i = 0; i < 4; ++i) {
          f.lastCounters[i] = static_cast<int32_t>((next[i] + random() % 16) & 15);
          next[i] = (f.lastCounters[i] + 1) & 15;
        }
        runs.push_back(f);
      }
    }
    std::shuffle(runs.begin(), runs.end(), random);
    const auto joinBegin = std::chrono::steady_clock::now();
    const auto chains = ChainMtsFragments(runs);
    std::printf("chain 100,000 runs %.3f s  (%zu chains)\n", Seconds(joinBegin), chains.size());
  }
  return 0;
}
