// The NTFS quick parse against `fls -r` on the same volume image, both from the page cache.
// Usage: bench_NtfsParseBench IMAGE
// Make a volume of 200,000 files with the fixture generator (no mount needed):
//   truncate -s 1G v.img && mkntfs -F -f -q v.img && ntfs_fixture_gen v.img gen --many 200000
// Prints the records parsed and files per second of each.
#include <chrono>
#include <cstdio>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ScanSave/EngineSeams.h"

namespace {
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_NtfsParseBench IMAGE\n");
    return 2;
  }
  const std::string path = argv[1];
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  VolumeRecord volume;
  {
    OwnedDiskHandle handle;
    if (!OpenImageFile(Utf8ToUtf16(path), handle.Get())) {
      std::perror("open");
      return 1;
    }
    uint8_t boot[512];
    if (!ReadSectors(handle.Get(), boot, 0, 1)) return 1;
    NtfsRecordFromBoot(volume, boot, handle.Get(), 0);
  }
  volume.devicePath = Utf8ToUtf16(path);
  SetCurrentVolume(volume);

  // One warm-up pass of each fills the page cache.
  std::string ignored = "fls -r '" + path + "' > /dev/null";
  if (std::system(ignored.c_str()) != 0) std::fprintf(stderr, "fls failed\n");

  auto start = std::chrono::steady_clock::now();
  if (!NtfsParseFileSys(nullptr, volume)) {
    std::fprintf(stderr, "parse failed\n");
    return 1;
  }
  const double ours = Seconds(start);
  const uint32_t records = CountPresentRecords(volume);
  FreeVolumeRecords(volume);

  start = std::chrono::steady_clock::now();
  FILE* pipe = popen(("fls -r '" + path + "'").c_str(), "r");
  uint64_t lines = 0;
  if (pipe) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) ++lines;
    pclose(pipe);
  }
  const double theirs = Seconds(start);
  std::printf("NtfsParseFileSys: %u records in %.3f s (%.0f files/s)\n", records, ours, records / ours);
  std::printf("fls -r:           %llu entries in %.3f s (%.0f files/s)\n", static_cast<unsigned long long>(lines),
              theirs, lines / theirs);
  return 0;
}
