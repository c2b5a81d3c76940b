// The device filter of each recovery mode and the scan mode a chosen device is scanned in.
#include "DiskAccess/ScanModes.h"

#include <gtest/gtest.h>

#include "DiskAccess/Devices.h"
#include "FoundFiles/VolumeRecord.h"

namespace {

// Checks DeviceFilterForMode against a table. Without usbOnly, modes 1, 4, 6 and 7 each get their
// own filter, and every other mode, including 0 and 99, falls back to kSelectMounted. With usbOnly
// set, each listed mode gets kSelectRemovable.
TEST(ScanModes, FilterPerMode) {
  const struct {
    uint32_t mode;
    bool usbOnly;
    uint32_t filter;
  } cases[] = {
      {1, false, kSelectMountedAndDisks}, {4, false, kSelectRemovable}, {6, false, kSelectUnmountedAndDisks},
      {7, false, 0},                      {2, false, kSelectMounted},   {3, false, kSelectMounted},
      {5, false, kSelectMounted},         {0, false, kSelectMounted},   {99, false, kSelectMounted},
      {1, true, kSelectRemovable},        {7, true, kSelectRemovable},  {2, true, kSelectRemovable},
  };
  // The mode and flag are streamed because the rows carry no label to identify a failing case.
  for (const auto& c : cases) EXPECT_EQ(DeviceFilterForMode(c.mode, c.usbOnly), c.filter) << c.mode << " " << c.usbOnly;
}

// The default bytes 8 and 3 are nonzero, so a row can zero one of them. On FAT32 a zero byte 13
// drops mode 2 to 1; on exFAT only a zero byte 109 does.
VolumeRecord Volume(uint32_t deviceKind, uint32_t fsKind, uint8_t byte13 = 8, uint8_t byte109 = 3) {
  VolumeRecord v;
  v.deviceKind = deviceKind;
  v.fsKind = fsKind;
  v.bootSector[13] = byte13;
  v.bootSector[109] = byte109;
  return v;
}

// Mode 5 on a mounted kFsKindNone record settles to 1, while mode 3 on the same record stays 3.
TEST(ScanModes, SettledScanMode) {
  const struct {
    const char* name;
    VolumeRecord record;
    uint32_t mode;
    uint32_t settled;
  } cases[] = {
      {"mounted FAT32, deleted files", Volume(kDeviceKindMounted, kFsKindFat32), 2, 2},
      {"mounted FAT32 without cluster size", Volume(kDeviceKindMounted, kFsKindFat32, 0), 2, 1},
      {"mounted NTFS, recycle bin", Volume(kDeviceKindMounted, kFsKindNtfs), 5, 5},
      {"mounted exFAT without cluster shift", Volume(kDeviceKindMounted, kFsKindExfat, 8, 0), 5, 1},
      {"mounted exFAT", Volume(kDeviceKindMounted, kFsKindExfat, 0, 3), 2, 2},
      {"mounted ext4, recycle bin", Volume(kDeviceKindMounted, kFsKindNone), 5, 1},
      {"mounted ext4, deep recovery", Volume(kDeviceKindMounted, kFsKindNone), 3, 3},
      {"partition ext4, deleted files", Volume(kDeviceKindPartition, kFsKindNone), 2, 2},
      {"image file", Volume(kDeviceKindImageFile, kFsKindNone), 6, 1},
      {"disk", Volume(kDeviceKindDisk, kFsKindNone), 6, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(SettleScanMode(c.record, c.mode), c.settled) << c.name;

  // Kind 6 keeps the mode it carries.
  VolumeRecord own = Volume(kDeviceKindOwnScanMode, kFsKindNone);
  own.recoveryMode = 3;
  // The asked mode 1 is ignored here.
  EXPECT_EQ(SettleScanMode(own, 1), 3u);
}

}  // namespace
