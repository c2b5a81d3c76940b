// unearth-probe devices [--sysfs DIR] [--mountinfo FILE] [--dev DIR]
//
// Runs the device enumeration as the device page does and prints DiskList, then PartitionList,
// one record a line, fields separated by tabs:
//   kind  device-path  start  count  file-system  caption  flags
// Empty texts print as "-". Flags: "usb" (a disk on USB) or "removable" (a volume on removable
// media), "trim", "mounted"; "-" when none. Disks that may not be read are told on stderr as
// "denied<TAB>path".
//
// The device nodes are looked for in the "dev" folder beside the sysfs root (/dev for /sys), so a
// fake tree <sample>/sys comes with its nodes (image files) in <sample>/dev.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "Probe.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: unearth-probe devices [--sysfs DIR] [--mountinfo FILE] [--dev DIR]\n");
  return 2;
}

std::string Field(const std::u16string& text) { return text.empty() ? "-" : Utf16ToUtf8(text); }

std::string Flags(const VolumeRecord& record) {
  std::string flags;
  auto add = [&](const char* flag) {
    if (!flags.empty()) flags += ',';
    flags += flag;
  };
  if (record.removable) add(record.deviceKind == kDeviceKindDisk ? "usb" : "removable");
  if (record.trimEnabled) add("trim");
  if (record.mounted) add("mounted");
  return flags.empty() ? "-" : flags;
}

void PrintRecord(const VolumeRecord& record) {
  std::printf("%u\t%s\t%llu\t%llu\t%s\t%s\t%s\n", record.deviceKind, Field(record.devicePath).c_str(),
              static_cast<unsigned long long>(record.startSector),
              static_cast<unsigned long long>(record.sectorCount), Field(record.fsName).c_str(),
              Field(record.name).c_str(), Flags(record).c_str());
}

}  // namespace

int ProbeDevices(const ProbeArgs& args) {
  DeviceSources sources;
  bool devGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage();
    const std::u16string value = Utf8ToUtf16(args[i + 1]);
    if (args[i] == "--sysfs") {
      sources.sysfsRoot = value;
    } else if (args[i] == "--mountinfo") {
      sources.mountInfoPath = value;
    } else if (args[i] == "--dev") {
      sources.devRoot = value;
      devGiven = true;
    } else {
      return Usage();
    }
    ++i;
  }
  if (!devGiven) {
    std::filesystem::path sysfs(Utf16ToUtf8(sources.sysfsRoot));
    std::filesystem::path parent = sysfs.lexically_normal().parent_path();
    if (sysfs.lexically_normal().filename().empty()) parent = parent.parent_path();  // "dir/"
    sources.devRoot = Utf8ToUtf16((parent / "dev").string());
  }

  // The texts of the captions ("Local Disk") come from the language table of the configuration
  // package beside the probe; without it they are left empty.
  std::u16string errorText;
  if (ReadBaseCfg(errorText)) GetSoftCfgFromFile(errorText);

  SetDeviceSources(sources);
  VolumeList all;
  RefreshDeviceList(all, 0);
  for (const std::u16string& path : GetDeniedDiskPaths()) {
    std::fprintf(stderr, "denied\t%s\n", Utf16ToUtf8(path).c_str());
  }
  VolumeList disks, partitions;
  GetDiskList(disks);
  GetPartitionList(partitions);
  for (const VolumeRecord& record : disks) PrintRecord(record);
  for (const VolumeRecord& record : partitions) PrintRecord(record);
  std::fflush(stdout);
  WaitForDeviceEnumeration(10000);
  if (disks.empty()) {
    std::fprintf(stderr, "no disk could be read\n");
    return 1;
  }
  return 0;
}
