// A FAT (or NTFS) volume image quick-parsed into a found-file store, as a scan of the image adds
// it, and finding its files by name.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/StoreQueries.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/VolumeDispatch.h"

// The FAT or NTFS volume whose boot sector is the image's first sector, parsed and added to the
// store; the image is made the current volume (the device previews read). The volume's store
// index, or 0 with `error` set.
inline uint32_t AddVolumeImageToStore(const std::string& image, FoundFileStore& store, std::string& error) {
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  VolumeRecord volume;
  {
    OwnedDiskHandle handle;
    uint8_t boot[512];
    if (!OpenImageFile(Utf8ToUtf16(image), handle.Get()) || !ReadSectors(handle.Get(), boot, 0, 1)) {
      error = "cannot open " + image;
      return 0;
    }
    if (IsNtfsBootSector(boot)) {
      NtfsRecordFromBoot(volume, boot, handle.Get(), 0);
    } else {
      MakeFatVolumeFromBootSector(volume, boot, handle.Get(), 0);
    }
  }
  volume.devicePath = Utf8ToUtf16(image);
  volume.deviceKind = kDeviceKindImageFile;
  SetCurrentVolume(volume);
  std::atomic<uint32_t> state{0};
  if (!QuickParseFileSys(volume, &state)) {
    error = "the FAT volume of " + image + " was not parsed";
    return 0;
  }
  MakeTableOwner(volume);
  AddVolumeToStore(volume, store, nullptr, false);
  return store.volumeCount - 1;
}
inline uint32_t AddFatImageToStore(const std::string& image, FoundFileStore& store, std::string& error) {
  return AddVolumeImageToStore(image, store, error);
}

// The id of the file named `name` in volume `a` of the store; 0 when there is none.
inline uint32_t FileIdByName(FoundFileStore& store, uint32_t a, std::u16string_view name) {
  StoreReadLock lock(store.StoreLock);
  const VolumeRecord* v = StoreVolume(store, a);
  for (uint32_t id = 1; v && id < v->nextId; ++id) {
    const FileRecord* r = FindFileRecord(*v, id);
    if (r && RecordName(*r) == name) return id;
  }
  return 0;
}
