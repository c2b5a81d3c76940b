/*
 * Tells whether an open device handle still reaches the same disk it did before. WholeDiskNameOf
 * turns the handle's device numbers into the kernel name of its whole disk, using the sysfs
 * block-device list. ReadDiskIdentity takes the whole disk's size from sysfs and leaves the model
 * and serial reads to ReadDiskIdentityByName. ReopenSameDisk reopens a record's node and keeps the
 * new handle only when its identity equals the one recorded earlier.
 */
#include "DiskAccess/DiskIdentity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "DiskAccess/BlockDevices.h"

std::string WholeDiskNameOf(const DiskHandle& handle, std::u16string_view sysfsRoot) {
  struct stat st {};
  // A closed handle, a failed fstat or a regular file (an image) gives an empty name.
  if (handle.fd < 0 || fstat(handle.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  const BlockDevNumber number{major(st.st_rdev), minor(st.st_rdev)};
  for (const BlockDeviceEntry& entry : ReadBlockDevices(sysfsRoot)) {
    // The first entry with the same major and minor numbers decides; a partition answers with its
    // parent disk's name.
    if (entry.number == number) return entry.isPartition ? entry.parentName : entry.name;
  }
  return {};
}

DiskIdentity ReadDiskIdentityByName(std::u16string_view sysfsRoot, std::string_view blockName,
                                    uint64_t sizeBytes) {
  DiskIdentity identity;
  identity.sizeBytes = sizeBytes;
  GetStorageModel(sysfsRoot, blockName, identity.model);
  // Buses keep the serial number in different places; a loop device is known by its file.
  for (std::string_view attribute : {"device/serial", "serial", "device/wwid", "wwid", "loop/backing_file"}) {
    std::string value;
    if (ReadBlockAttribute(sysfsRoot, blockName, attribute, value) && !value.empty()) {
      identity.serial = value;
      break;
    }
  }
  return identity;
}

DiskIdentity ReadDiskIdentity(const DiskHandle& handle, std::u16string_view sysfsRoot) {
  const uint64_t size = GetDeviceSize(handle);
  const std::string disk = WholeDiskNameOf(handle, sysfsRoot);
  // With no disk name, only the size identifies the handle; model and serial stay empty.
  if (disk.empty()) {
    DiskIdentity identity;
    identity.sizeBytes = size;
    return identity;
  }
  // The size that identifies a disk is the whole disk's, even when a partition was opened.
  std::string sectors;
  uint64_t diskBytes = size;
  uint64_t count = 0;
  // A sysfs size that does not parse, or whose byte count would overflow, keeps the handle's own
  // size. For example, "2048" gives 2048 × 512 = 1048576 bytes.
  if (ReadBlockAttribute(sysfsRoot, disk, "size", sectors) &&
      std::from_chars(sectors.data(), sectors.data() + sectors.size(), count).ec == std::errc() &&
      count <= UINT64_MAX / kSectorSize) {
    diskBytes = count * kSectorSize;
  }
  return ReadDiskIdentityByName(sysfsRoot, disk, diskBytes);
}

bool ReopenSameDisk(const VolumeRecord& record, const DiskIdentity& original, DiskHandle& out,
                    std::u16string_view sysfsRoot) {
  DiskHandle reopened;
  if (!OpenVolumeDevice(record, reopened)) {
    out.fd = -1;
    return false;
  }
  // The defaulted comparison needs size, model and serial all equal.
  if (!(ReadDiskIdentity(reopened, sysfsRoot) == original)) {
    CloseDiskHandle(reopened);
    out.fd = -1;
    return false;
  }
  out = std::move(reopened);
  return true;
}
