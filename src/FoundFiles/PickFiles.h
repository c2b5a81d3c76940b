// Picking and splitting a freshly parsed or rebuilt volume before it is shown.
//
// By the recovery mode the user chose, a volume is reduced to its deleted files, to its recycle
// bin and lost files, or to the records under the folder chosen as scan location; and a volume is
// split into an existing-files part (splitKind 1) and a deleted-files part (splitKind 2).
//
// The installation setting "NoPickFile" equal to "1" turns all of this off: volumes pass through
// unchanged and the split refuses.
//
// Ownership: the volume handed to PickFilesOfVolumes / PickFilesOfVolume is consumed. It is either
// moved into `out` or its table is released; the caller must not use it afterwards. Volumes are
// not yet in the store, and everything runs on the thread that owns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FoundFiles/VolumeRecord.h"

// Recovery modes that picking tells apart; every other value is treated alike.
constexpr uint32_t kRecoveryModeDeleted = 2;
constexpr uint32_t kRecoveryModeEmptiedRecycleBin = 5;

// File-state modes of PruneByFileState.
constexpr uint32_t kPruneKeepNothing = 0;
constexpr uint32_t kPruneKeepDeleted = 1;
constexpr uint32_t kPruneKeepExisting = 2;

// One entry of a keep list: {record id, 0}. Eight bytes so it sorts as one u64.
struct KeepEntry {
  uint32_t id = 0;
  uint32_t zero = 0;
};
static_assert(sizeof(KeepEntry) == 8);
using KeepList = std::vector<KeepEntry>;

// True when the installation setting "NoPickFile" is "1".
bool IsPickFileOff();

// Picks a found volume by mode and appends what is kept: mode 2 the deleted-files part only,
// mode 5 the recycle bin and the lost files only, any other mode the existing-files part and then
// the deleted-files part (or the whole volume when it cannot be split).
void PickFilesOfVolumes(uint32_t mode, VolumeRecord& volume, VolumeList& out);

// The same for a scan location that is a folder or the desktop (the scanned device's locationPath):
// the existing-files part keeps what lies under the location, the deleted-files part also the
// recycle bin and the lost files; modes 2 and 5 append the deleted-files part only. A Linux
// location is taken relative to the volume's mount point (else the scanned device's).
void PickFilesOfVolume(uint32_t mode, VolumeRecord& volume, VolumeList& out);

// Duplicates source into target, then prunes source to its existing files (splitKind 1) and
// target to its deleted files (splitKind 2). False, with target untouched, when "NoPickFile" is
// "1" or the source is empty.
bool SplitNormalDeleted(VolumeRecord& source, VolumeRecord& target);

// Prunes the tree under folder to the files of one state: kPruneKeepDeleted keeps deleted files
// (a deleted folder is kept whole), kPruneKeepExisting existing files (a deleted folder is emptied
// of everything), kPruneKeepNothing nothing. Dropped files and folders are freed. False when the
// folder itself was freed because nothing was left in it (never the root).
bool PruneByFileState(VolumeRecord& volume, uint32_t folder, uint32_t mode);

// The first present child of folder named `name`: an exact match first, else the first whose
// name differs only in the case of ASCII letters. 0 when none, or when folder is not a present
// folder.
uint32_t FindChildByName(uint32_t folder, const VolumeRecord& volume, std::u16string_view name);

// Appends id and every record below it, in tree order. Nothing for id 0, ids at or above nextId
// and absent records. True when `out` then holds at least two entries.
bool CollectSubtreeIds(const VolumeRecord& volume, uint32_t id, KeepList& out);

// Releases every present record from id 4 up that the list does not name (the root is always
// kept), then relinks what is left (orphans into the lost-files folder) with RebuildChildLists,
// which also repairs the recycle bin.
void KeepOnlyIds(KeepList keep, VolumeRecord& volume);

// Mode 5: a copy of volume in target that holds only the recycle-bin folder (named by the
// language text "RecycleBin") and the lost-files folder with what lies under them. False when
// they hold no file, or the volume is empty.
bool PickRecycleAndLost(VolumeRecord& volume, VolumeRecord& target);

// Keeps, in place, only the records on and under each of the paths (the path's folders
// included). False, with the volume unchanged, when no path leads to a file.
bool PickFilesUnderPaths(VolumeRecord& volume, const std::vector<std::u16string>& paths);

// The ids on a path from the root ({5} first, then each component's folder) followed by the
// subtree at its end. Paths are Windows-form: "X:\a\b" (the drive part is dropped), "a\b" or a
// single name; "\" alone names the root (a Linux scan location that is the volume's mount point).
// False for an empty path, a missing component, or a volume without a root folder.
bool CollectPathIds(const VolumeRecord& volume, std::u16string_view path, KeepList& out);

// Takes the first component of rest (up to the first '\') into part. A '\' at index 0, or none
// at all, makes the whole rest the part. False when rest is empty.
bool SplitFirstPathPart(std::u16string& part, std::u16string& rest);

// A scan location as a path on the volume: a Linux path ("/media/usb/photos") lying under the
// mount point loses it and its '/' become '\' ("photos"); the mount point itself gives "\"; a
// path under no given mount point only loses its leading '/'. Windows-form paths are returned
// unchanged.
std::u16string VolumeRelativeLocation(std::u16string_view location, std::u16string_view mountPoint);
