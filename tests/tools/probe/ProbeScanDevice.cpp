// The device record of a deep scan or disk image run from the command line.
#include <algorithm>
#include <cstdio>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Probe.h"

int MakeProbeScanDevice(const std::string& path, uint64_t start, uint64_t count, VolumeRecord& device) {
  OwnedDiskHandle image;
  if (!OpenImageFile(Utf8ToUtf16(path), image.Get())) {
    // The engine's own words, as the window shows them.
    std::fprintf(stderr, "unearth-probe: %s\n",
                 Utf16ToUtf8(ScanSourceRefusalText(Utf8ToUtf16(path), LastReadError.load())).c_str());
    return 1;
  }
  const uint64_t sectors = GetDeviceSize(image.Get()) / kSectorSize;
  if (start >= sectors) {
    std::fprintf(stderr, "unearth-probe: --start lies past the end (%llu sectors)\n",
                 static_cast<unsigned long long>(sectors));
    return 2;
  }
  device.deviceKind = kDeviceKindDisk;
  device.name = Utf8ToUtf16(path);
  device.diskModel = device.name;
  device.devicePath = device.name;
  device.diskSectors = sectors;
  device.startSector = start;
  const uint64_t rest = sectors - start;
  device.sectorCount = count == 0 ? rest : std::min(count, rest);
  device.recoveryMode = 1;
  return 0;
}
