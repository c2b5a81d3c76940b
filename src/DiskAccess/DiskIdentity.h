// Which disk stands behind a device node. When a disk vanishes during a scan (a USB cable pulled)
// and comes back, Linux may give it another node and give the old node to another disk. Reading
// goes on only after the disk behind the reopened node proves to be the same one: the same size,
// model and serial number (for a loop device, the same backing file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DiskAccess/SectorIo.h"

struct VolumeRecord;

struct DiskIdentity {
  uint64_t sizeBytes = 0;
  std::u16string model;  // empty when the disk names none
  std::string serial;    // serial number, WWID, or a loop device's backing file; may be empty
  bool operator==(const DiskIdentity&) const = default;
};

// The kernel name of the whole disk behind an open block device (a partition gives its disk);
// empty for a regular file or when sysfs does not know the device.
std::string WholeDiskNameOf(const DiskHandle& handle, std::u16string_view sysfsRoot = u"/sys");

// Identity of the disk with the given kernel name and size.
DiskIdentity ReadDiskIdentityByName(std::u16string_view sysfsRoot, std::string_view blockName,
                                    uint64_t sizeBytes);
// Identity of what an open handle reads: the whole disk behind a device node, or for an image file
// its size alone.
DiskIdentity ReadDiskIdentity(const DiskHandle& handle, std::u16string_view sysfsRoot = u"/sys");

// Opens the record's device path again by the rules of OpenVolumeDevice and keeps the handle only
// when the disk now behind it has the original identity; otherwise nothing stays open.
bool ReopenSameDisk(const VolumeRecord& record, const DiskIdentity& original, DiskHandle& out,
                    std::u16string_view sysfsRoot = u"/sys");
