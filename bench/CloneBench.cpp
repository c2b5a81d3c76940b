// Disk-image throughput next to `dd bs=8M` of the same file to the same place.
//
//   bench_CloneBench [SOURCE] [--size-mib N] [--to FOLDER]
//
// Without SOURCE a file of N MiB (default 2048) of random bytes is made in FOLDER (default
// /dev/shm, else $TMPDIR) and removed at the end. The source is read once into the page cache;
// then `dd if=SOURCE of=FOLDER/... bs=8M` and the deep-scan reader with the clone handler each
// copy it into FOLDER, and the figures are printed with the ratio image / dd. The image is checked
// against the source before it is removed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/ScanPlan.h"
#include "Carve/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/DiskImage.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/EngineSeams.h"

namespace {

double Since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double Run(const std::string& command) {
  const auto begin = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Since(begin);
}

// Whether the two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  std::string source;
  std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  uint64_t mib = 2048;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--to" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      source = a;
    }
  }
  const std::string tag = std::to_string(getpid());
  bool made = false;
  if (source.empty()) {
    source = folder + "/unearth-clone-bench-" + tag + ".img";
    if (std::system(("head -c " + std::to_string(mib << 20) + " /dev/urandom > '" + source + "'").c_str()) != 0) {
      std::fprintf(stderr, "cannot make %s\n", source.c_str());
      return 1;
    }
    made = true;
  }
  Run("cat '" + source + "' > /dev/null");  // into the page cache
  const std::string ddTarget = folder + "/unearth-clone-bench-" + tag + ".dd";
  const double dd = Run("dd if='" + source + "' of='" + ddTarget + "' bs=8M status=none");
  unlink(ddTarget.c_str());

  SetConfigLoaded(true);
  SetBaseCfgValue(u"Version", u"DiskClone");
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  VolumeRecord device;
  {
    OwnedDiskHandle image;
    if (!OpenImageFile(Utf8ToUtf16(source), image.Get())) return 1;
    device.diskSectors = device.sectorCount = GetDeviceSize(image.Get()) / kSectorSize;
  }
  device.deviceKind = kDeviceKindDisk;
  device.devicePath = device.name = Utf8ToUtf16(source);
  device.recoveryMode = 1;
  const std::string target = folder + "/unearth-clone-bench-" + tag + ".qvd";
  SetClonePath(Utf8ToUtf16(target), false);
  SetScanDevice(device);
  ShowDeepScanSettings();
  ScanState state{kScanRunning};
  const auto begin = std::chrono::steady_clock::now();
  StartDeepScanThreads(&state);
  JoinDeepScan();
  const double image = Since(begin);
  bridge.Stop();
  InstallUiBridge(nullptr);
  const CloneResult result = LastCloneResult();
  const bool same = result.complete && SameBytes(source, target);
  unlink(target.c_str());

  const double bytes = static_cast<double>(device.sectorCount) * kSectorSize;
  std::printf("source      %s (%.0f MiB), copies into %s\n", source.c_str(), bytes / 1048576, folder.c_str());
  std::printf("dd bs=8M    %.3f s  %.0f MB/s\n", dd, bytes / 1e6 / dd);
  std::printf("image       %.3f s  %.0f MB/s  (blocks %u ok, %u failed of %u; %s)\n", image, bytes / 1e6 / image,
              result.blocksGood, result.blocksFailed, result.blocksTotal,
              same ? "identical to the source" : "NOT identical to the source");
  std::printf("ratio       %.2f of dd\n", dd / image);
  if (made) unlink(source.c_str());
  return same ? 0 : 1;
}
