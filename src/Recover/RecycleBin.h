// The recycle-bin repair of a found volume.
//
// Windows keeps recycled files in the root folder "$RECYCLE.BIN", one sub-folder per user. Each
// recycled file or folder becomes a data entry "$R<id><ext>" and gets an index file
// "$I<id><ext>" that holds its former path. The repair names the recycle-bin folder by the
// language text "RecycleBin", marks it deleted, and puts a deleted copy of every recycled entry
// under its former name and folders, both inside the recycle-bin folder and below the root. The
// "$R" records stay where they are.
//
// The installation setting "NoFixRecycle" equal to "1" keeps the folder's name and state; the
// former names are restored all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Base/TimeStamp.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// Index files larger than this are not index files.
constexpr uint64_t kMaxRecycleIndexBytes = 10240;
// The longest former name taken from an index file.
constexpr size_t kMaxRecycleNameUnits = 260;

// --- The index file ("$I") ----------------------------------------------------------------------

// The fixed fields of an index file. Both versions start with u64 version, u64 size of the
// recycled entry, u64 deletion time (FILETIME, UTC). Version 1 (Vista to 8.1) follows with a
// 260-unit UTF-16 path field (544 bytes in all); version 2 (Windows 10 on) with u32 path length
// in units (NUL included) and the path itself.
constexpr size_t kRecycleIndexVersionOffset = 0;
constexpr size_t kRecycleIndexSizeOffset = 8;
constexpr size_t kRecycleIndexTimeOffset = 16;
constexpr size_t kRecycleIndexV1PathOffset = 24;
constexpr size_t kRecycleIndexV1PathUnits = 260;
constexpr size_t kRecycleIndexV2LengthOffset = 24;
constexpr size_t kRecycleIndexV2PathOffset = 28;

struct RecycleIndexHeader {
  uint64_t version = 0;       // 1 or 2
  uint64_t originalSize = 0;  // bytes of the recycled entry
  FileTime deletedTime = 0;
  size_t pathOffset = 0;      // bytes from the start of the file
  size_t pathUnits = 0;       // units of the path field that lie inside the file
};

// Reads the fixed fields of a version 1 or version 2 index file. False for another version, a
// file too short for its fields, or a version 2 path length that runs past the end of the file.
bool DecodeRecycleIndexHeader(std::span<const std::byte> bytes, RecycleIndexHeader& header);

// The former name and path in an index file's bytes. The bytes are read as UTF-16 units; within
// the path field of a recognised header (else the whole file) the last ":\" marks the path, which
// starts at its backslash and runs to the first NUL; the name is what follows its last backslash.
// False for fewer than 2 units, no ":\", or a name that is empty or longer than 260 units.
bool ParseRecycleIndex(std::span<const std::byte> bytes, std::u16string& name, std::u16string& path);

// --- The repair ---------------------------------------------------------------------------------

// One recycled entry to restore: its "$R" record and its former path ("\Users\Bob\a.txt").
struct RecyclePair {
  uint32_t dataId = 0;
  std::u16string path;
};

// Repairs the recycle-bin folder of an NTFS, FAT32, exFAT or rebuilt FAT / exFAT volume in place.
void FixRecycleBin(VolumeRecord& volume);

// The former name and path of index file `indexId`: its content is read from the device through
// its extents (resident NTFS data from its MFT record) and parsed. False when the record is absent, is not 4 to 10,240 bytes long, cannot be read, or
// holds no path.
bool ReadRecycleIndex(uint32_t indexId, const DiskHandle& device, const VolumeRecord& volume,
                      std::u16string& name, std::u16string& path);

// Pairs every "$R" entry among `children` with the index files whose names equal it from the
// third character on, reading each index from the volume's device. Empty when the device cannot
// be opened.
std::vector<RecyclePair> MatchRecycleIndexFiles(const VolumeRecord& volume,
                                                const std::vector<uint32_t>& children);

// Restores the entries lying in `source` into `target` and below the root.
void RestoreRecycleFolder(VolumeRecord& volume, uint32_t target, uint32_t source);

// Copies each pair's "$R" record, under the last component of its path, into the path's folders
// below `target` and below the root. Path components pass the name repair first.
void PlaceRecycledFiles(const std::vector<RecyclePair>& pairs, VolumeRecord& volume, uint32_t target);

// Walks (and makes, as deleted folders) the folders of every component but the last, starting at
// `folder`, which ends at the last folder. False when there are no components or a folder could
// not be made.
bool EnsureFolderChain(VolumeRecord& volume, uint32_t& folder, const std::vector<std::u16string>& components);
