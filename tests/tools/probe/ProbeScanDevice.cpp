// The device record of a deep scan or disk image run from the command line.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Probe.h"

void PrintOpenFailure(const std::string& path) {
  const uint32_t error = LastReadError.load();
  // The engine's own words, as the window shows them: the language texts come from the package
  // beside the probe, which a subcommand that reads no other text has not loaded yet.
  if (GetLangText(u"ScanSourceOpenFailed").empty()) {
    std::u16string configError;
    if (ReadBaseCfg(configError)) GetSoftCfgFromFile(configError);
  }
  std::fprintf(stderr, "unearth-probe: %s\n", Utf16ToUtf8(ScanSourceRefusalText(Utf8ToUtf16(path), error)).c_str());
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

int MakeProbeScanDevice(const std::string& given, uint64_t start, uint64_t count, VolumeRecord& device) {
  // A saved scan is matched to its device by the path: the same image named from another folder is
  // the same device.
  const std::string path = AbsolutePath(given);
  OwnedDiskHandle image;
  if (!OpenImageFile(Utf8ToUtf16(path), image.Get())) {
    PrintOpenFailure(given);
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
