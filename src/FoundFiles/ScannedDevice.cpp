#include "FoundFiles/ScannedDevice.h"

#include <mutex>

VolumeRecord CurrentVolume;

namespace {
// Held while the scanned device is written and while another thread takes its copy.
std::mutex g_scannedDeviceLock;
}  // namespace

VolumeRecord ScannedDevice() {
  std::lock_guard lock(g_scannedDeviceLock);
  return CurrentVolume;
}

void WriteScannedDevice(const VolumeRecord& record) {
  std::lock_guard lock(g_scannedDeviceLock);
  CurrentVolume = record;
}
