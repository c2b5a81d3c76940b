// Fake machines for the device enumeration: a sysfs tree with its mount table and device nodes in a
// temporary folder, made empty or from one of the committed samples under tests/DiskAccess/sysfs
// (a SATA disk, a USB stick, an NVMe disk, an SD card, loop devices). The nodes are sparse image
// files of the sizes sysfs gives, with the sample's first sectors in place.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/Devices.h"
#include "support/WholeFile.h"

namespace fake_sysfs {

namespace fs = std::filesystem;

inline const fs::path kSamples = fs::path(UNEARTH_SOURCE_DIR) / "tests" / "DiskAccess" / "sysfs";

inline std::string ReadText(const fs::path& path) {
  return SlurpFile<std::string>(path);
}

inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A sysfs tree with its mount table and device nodes in a temporary folder: <root>/sys,
// <root>/mountinfo, <root>/dev.
class FakeMachine {
 public:
  FakeMachine() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("unearth-devices-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys" / "block");
    fs::create_directories(root_ / "sys" / "class" / "block");
    fs::create_directories(root_ / "dev");
    WriteText(root_ / "mountinfo", "");
  }
  // A copy of a committed sample, its device nodes made.
  explicit FakeMachine(const std::string& sample) : FakeMachine() {
    fs::remove_all(root_);
    fs::copy(kSamples / sample, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    MakeDeviceNodes();
  }
  ~FakeMachine() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const fs::path& Root() const { return root_; }
  std::u16string Dev(const std::string& name) const { return Utf8ToUtf16((root_ / "dev" / name).string()); }
  DeviceSources Sources() const {
    DeviceSources sources;
    sources.sysfsRoot = Utf8ToUtf16((root_ / "sys").string());
    sources.mountInfoPath = Utf8ToUtf16((root_ / "mountinfo").string());
    sources.devRoot = Utf8ToUtf16((root_ / "dev").string());
    return sources;
  }

  // A whole disk below `parent` (a device path such as devices/pci0000:00/.../0:0:0:0, whose
  // own attributes go into deviceAttributes) and its node.
  void AddDisk(const std::string& name, const std::string& number, uint64_t sectors, const std::string& parent,
               const std::map<std::string, std::string>& deviceAttributes = {},
               const std::map<std::string, std::string>& attributes = {}) {
    const fs::path dir = root_ / "sys" / parent / "block" / name;
    WriteText(dir / "dev", number + "\n");
    WriteText(dir / "size", std::to_string(sectors) + "\n");
    for (const auto& [key, value] : attributes) WriteText(dir / key, value + "\n");
    if (!deviceAttributes.empty()) {
      for (const auto& [key, value] : deviceAttributes) WriteText(root_ / "sys" / parent / key, value + "\n");
      fs::create_directory_symlink("../..", dir / "device");
    }
    fs::create_directory_symlink(fs::path("..") / parent / "block" / name, root_ / "sys" / "block" / name);
    fs::create_directory_symlink(fs::path("../..") / parent / "block" / name,
                                 root_ / "sys" / "class" / "block" / name);
    diskDirs_[name] = parent + "/block/" + name;
  }
  void AddPartition(const std::string& disk, const std::string& name, const std::string& number,
                    uint64_t start, uint64_t sectors) {
    const std::string rel = diskDirs_.at(disk) + "/" + name;
    const fs::path dir = root_ / "sys" / rel;
    WriteText(dir / "dev", number + "\n");
    WriteText(dir / "partition", "1\n");
    WriteText(dir / "start", std::to_string(start) + "\n");
    WriteText(dir / "size", std::to_string(sectors) + "\n");
    fs::create_directory_symlink(fs::path("../..") / rel, root_ / "sys" / "class" / "block" / name);
  }
  void SetMountInfo(const std::string& text) { WriteText(root_ / "mountinfo", text); }

  // Makes every node an image file of its sysfs size, keeping the first sectors the sample
  // holds; a partition's first sector is also put where the partition starts on its disk.
  void MakeDeviceNodes() {
    std::vector<BlockDeviceEntry> devices = ReadBlockDevices(Sources().sysfsRoot);
    for (const BlockDeviceEntry& device : devices) {
      const fs::path node = root_ / "dev" / device.name;
      if (!fs::exists(node)) std::ofstream(node, std::ios::binary);
      if (device.sectorCount > 0) fs::resize_file(node, device.sectorCount * kSectorSize);
    }
    for (const BlockDeviceEntry& device : devices) {
      if (!device.isPartition) continue;
      std::string first(kSectorSize, '\0');
      std::ifstream(root_ / "dev" / device.name, std::ios::binary).read(first.data(), kSectorSize);
      if (first.find_first_not_of('\0') == std::string::npos) continue;
      std::fstream disk(root_ / "dev" / device.parentName, std::ios::in | std::ios::out | std::ios::binary);
      disk.seekp(static_cast<std::streamoff>(device.startSector * kSectorSize));
      disk.write(first.data(), static_cast<std::streamsize>(first.size()));
    }
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> diskDirs_;
};

inline const std::string kAtaPath = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
inline const std::string kUsbPath = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

// Runs one enumeration on the worker body, as the device page's job does.
inline uint32_t Enumerate(const FakeMachine& machine) {
  SetDeviceSources(machine.Sources());
  JobState state{kJobRunning};
  GetAllPartInfoThread(state);
  return state.load();
}

}  // namespace fake_sysfs
