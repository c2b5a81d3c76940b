// unearth-probe devices [--sysfs DIR] [--mountinfo FILE] [--dev DIR] [--mode N [--show-usb]]
//
// Runs the device enumeration as the device page does and prints DiskList, then PartitionList,
// one record a line, fields separated by tabs:
//   kind  device-path  start  count  file-system  caption  flags
// Empty texts print as "-". Flags: "usb" (a disk on USB) or "removable" (a volume on removable
// media), "trim", "mounted"; "-" when none. Disks that may not be read are told on stderr as
// "denied<TAB>path".
//
// With --mode N the device page's view of recovery mode N instead: "filter<TAB>F" (the device
// filter of the mode; --show-usb as the edition's "ShowUsbDev"), then the records the page
// offers, each line followed by <TAB>"mode"<TAB> and the mode a scan of it would use.
//
// The device nodes are looked for in the "dev" folder beside the sysfs root (/dev for /sys), so a
// fake tree <sample>/sys comes with its nodes (image files) in <sample>/dev.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/ScanModes.h"
#include "Probe.h"

namespace {

int DevicesUsage() {
  std::fprintf(stderr, "usage: unearth-probe devices [--sysfs DIR] [--mountinfo FILE] [--dev DIR] [--mode N [--show-usb]]\n");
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

void PrintRecord(const VolumeRecord& record, const char* end = "\n") {
  std::printf("%u\t%s\t%llu\t%llu\t%s\t%s\t%s%s", record.deviceKind, Field(record.devicePath).c_str(),
              static_cast<unsigned long long>(record.startSector),
              static_cast<unsigned long long>(record.sectorCount), Field(record.fsName).c_str(),
              Field(record.name).c_str(), Flags(record).c_str(), end);
}

}  // namespace

int ProbeDevices(const ProbeArgs& args) {
  DeviceSources sources;
  bool devGiven = false;
  bool showUsb = false;
  long mode = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--show-usb") {
      showUsb = true;
      continue;
    }
    if (i + 1 >= args.size()) return DevicesUsage();
    const std::u16string value = Utf8ToUtf16(args[i + 1]);
    if (args[i] == "--sysfs") {
      sources.sysfsRoot = value;
    } else if (args[i] == "--mountinfo") {
      sources.mountInfoPath = value;
    } else if (args[i] == "--dev") {
      sources.devRoot = value;
      devGiven = true;
    } else if (args[i] == "--mode") {
      char* end = nullptr;
      mode = std::strtol(args[i + 1].c_str(), &end, 10);
      if (end == args[i + 1].c_str() || *end != '\0' || mode < 0 || mode > 99) return DevicesUsage();
    } else {
      return DevicesUsage();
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
  if (mode >= 0) {
    const auto recoveryMode = static_cast<uint32_t>(mode);
    const uint32_t filter = DeviceFilterForMode(recoveryMode, showUsb || GetSoftCfg(u"ShowUsbDev") == u"1");
    std::printf("filter\t%u\n", filter);
    VolumeList offered;
    const uint32_t any = RefreshDeviceList(offered, filter);
    for (const VolumeRecord& record : offered) {
      if (!record.selected) continue;
      PrintRecord(record, "");
      std::printf("\tmode\t%u\n", SettleScanMode(record, recoveryMode));
    }
    std::fflush(stdout);
    WaitForDeviceEnumeration(10000);
    return any ? 0 : 1;
  }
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
