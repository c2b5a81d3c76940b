// What the player reads when it plays a found file: the file's runs of sectors on the scanned
// device, its byte size and a copy of the volume record whose device holds the runs. The player
// owns its MediaSource for as long as it may read: the pane may re-resolve or regrow its own runs
// meanwhile without touching what a running player reads.
#pragma once

#include <cstdint>
#include <string>

#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"

struct MediaSource {
  // The media name the player reports under ("img.img" from the preview pane).
  std::u16string name;
  // The file's data in file order; holes of sparse files are kept and read as zeros.
  FileExtentList extents;
  // Bytes of the file: reads never go past it, even when the last run holds more sectors.
  uint64_t size = 0;
  // Bytes of the first sector that are not the file's (a rebuilt MTS video begins inside it).
  uint32_t headSkip = 0;
  // The runs hold an NTFS file stored compressed: they are read unit by unit and decoded.
  bool compressed = false;
  // The volume whose device the runs are on (a copy of the scanned volume; the stream opens it
  // read-only with OpenVolumeDevice).
  VolumeRecord device;
};

struct FoundFileStore;

// The media of the found file at store address (a, n) on `device` (the scanned volume), taken
// under the store's shared lock. False when the item is absent or a folder, or when its bytes
// cannot be read from its runs (resident, encrypted or unlocated data, or no runs at all);
// compressed NTFS data is read decoded.
bool MakeMediaSource(const FoundFileStore& store, uint32_t a, uint32_t n, const VolumeRecord& device,
                     MediaSource& out);
// The same for `record`, the item at (a, n) that the caller resolved under the store's lock,
// which it still holds.
bool MediaSourceFromRecord(const FoundFileStore& store, uint32_t a, uint32_t n, const FileRecord& record,
                           const VolumeRecord& device, MediaSource& out);
