// Where a found file's data lies: the runs of sectors that hold it, chosen by the record's flags
// and its volume's file-system kind. The preview, open and save workers call GetNodeExtents with a
// store address; the whole-file readers call GetFileExtents with a volume record. Each run is then
// read in order.
#pragma once

#include <cstdint>
#include <vector>

#include "FoundFiles/VolumeRecord.h"

struct FoundFileStore;

// One run of a file's data. The cluster fields are filled only by the NTFS producer (its run's
// logical cluster number and cluster count); every other producer leaves them 0.
struct FileExtent {
  uint64_t startCluster = 0;
  uint64_t clusterCount = 0;
  uint64_t startSector = 0;  // absolute, on the device the volume's devicePath names
  uint64_t sectorCount = 0;  // 512-byte sectors
  // A hole of a sparse NTFS file: no clusters behind it; it reads as zeros without any I/O.
  bool sparse = false;
};
using FileExtentList = std::vector<FileExtent>;

// The extents of record `id` of the volume. The list is emptied first; false (empty list) when
// the record is absent or its data cannot be located.
bool GetFileExtents(FileExtentList& out, const VolumeRecord& volume, uint32_t id);
// The same for a store address (a, n). The caller holds the store's lock (shared is enough).
bool GetNodeExtents(FileExtentList& out, const FoundFileStore& store, uint32_t a, uint32_t n);
// One run from the record's location, size rounded up to whole sectors (cluster fields 0). True.
bool GetContiguousExtent(FileExtentList& out, const FileRecord& record);
// One run per 16-byte piece of a fragmented video's `extra` (start sector, sector count), in piece
// order; the pieces are traced. True when at least one run resulted.
bool GetVideoFragmentExtents(const FileRecord& record, FileExtentList& out);

// The producers of the NTFS, FAT and exFAT parsers (the store does not depend on the parsers):
// installed by the program's start-up (InstallEngineSeams); without them an NTFS, FAT or exFAT file
// that is not resident has no extents.
using FileExtentProducer = bool (*)(FileExtentList& out, const VolumeRecord& volume, const FileRecord& record);
using VolumeKindTest = bool (*)(const VolumeRecord& volume);
// hasFat: whether the volume has a FAT chain to follow (FAT16, FAT32, a rebuilt FAT with a known
// FAT). Null arguments remove a producer. The NTFS and exFAT setters return the producer installed
// before.
void SetFatExtentProducer(VolumeKindTest hasFat, FileExtentProducer producer);
FileExtentProducer SetExfatExtentProducer(FileExtentProducer producer);
FileExtentProducer SetNtfsExtentProducer(FileExtentProducer producer);
