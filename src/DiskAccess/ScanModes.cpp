#include "DiskAccess/ScanModes.h"

#include "DiskAccess/Devices.h"
#include "FoundFiles/VolumeRecord.h"

uint32_t DeviceFilterForMode(uint32_t recoveryMode, bool showUsbDevices) {
  if (showUsbDevices) return kSelectRemovable;
  switch (recoveryMode) {
    case kModeDeepRecovery: return kSelectMountedAndDisks;
    case kModeUsbDevices: return kSelectRemovable;
    case kModeLostPartitions: return kSelectUnmountedAndDisks;
    case kModeEverything: return 0;
    default: return kSelectMounted;
  }
}

namespace {

// Whether the volume's file system is read by the file-system parsers with its boot-sector copy
// intact (the cluster size byte: 13 for NTFS and FAT, the cluster shift at 109 for exFAT).
bool ParsableVolume(const VolumeRecord& record) {
  switch (record.fsKind) {
    case kFsKindNtfs:
    case kFsKindFat16:
    case kFsKindFat32: return record.bootSector[13] != 0;
    case kFsKindExfat: return record.bootSector[109] != 0;
    default: return false;
  }
}

}  // namespace

uint32_t SettleScanMode(const VolumeRecord& record, uint32_t recoveryMode) {
  uint32_t mode = record.deviceKind == kDeviceKindOwnScanMode ? record.recoveryMode : recoveryMode;
  if (record.deviceKind == kDeviceKindMounted && (mode == kModeDeletedFiles || mode == kModeRecycleBin) &&
      !ParsableVolume(record))
    mode = kModeDeepRecovery;
  if (record.deviceKind == kDeviceKindImageFile) mode = kModeDeepRecovery;
  return mode;
}
