// Which devices a recovery mode offers and in which mode a chosen device is scanned.
#pragma once

#include <cstdint>

struct VolumeRecord;

// Recovery modes (the mode menu's choices; 7 is the start without the menu).
constexpr uint32_t kModeDeepRecovery = 1;
constexpr uint32_t kModeDeletedFiles = 2;
constexpr uint32_t kModeUsbDevices = 4;
constexpr uint32_t kModeRecycleBin = 5;
constexpr uint32_t kModeLostPartitions = 6;
constexpr uint32_t kModeEverything = 7;

// A device of this kind keeps the scan mode it already carries.
constexpr uint32_t kDeviceKindOwnScanMode = 6;

// The device filter (kSelect*) of a recovery mode: 1 -> mounted volumes and disks, 4 -> USB
// devices, 6 -> unmounted partitions and disks, 7 -> everything, else mounted volumes. With
// showUsbDevices (the edition's "ShowUsbDev") only USB devices, whatever the mode.
uint32_t DeviceFilterForMode(uint32_t recoveryMode, bool showUsbDevices);

// The scan mode of a chosen record: the recovery mode, except that a record of kind 6 keeps its
// own; deleted-file and recycle-bin scans of a mounted volume whose file system cannot be read
// that way (not NTFS, FAT16, FAT32 or exFAT, or a boot-sector copy without its cluster size)
// become deep recoveries, and image files are always scanned in deep recovery.
uint32_t SettleScanMode(const VolumeRecord& record, uint32_t recoveryMode);
