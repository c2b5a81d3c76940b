// What the user ticked, kept across a rebuild of the store: the end of a deep scan empties the
// store and fills it again with the organised results, whose records are new, so the ticks made
// while the scan ran are taken from the old records first (KeepStoreTicks, as the scan ends) and
// put on the new ones after (RebuildStoreWithVolumes).
//
// A ticked item is known by what stays the same from one reading of a volume to the next: its
// volume's kind of file system and first sector, and its path of names from the root with, for a
// file, its size (where its data starts, then its being deleted, tell apart files that share name
// and size: the start of a deleted FAT32 file may be settled only at the end of the scan); a
// carved file by where it starts and its type. A folder ticked whole is kept as the folder, so the
// files the organisation adds to it are ticked with it, in each part of a volume split into its
// existing and deleted files; below a folder ticked in part, each ticked file is kept, and ticked
// where the split put it. An item the new store no longer holds stays unticked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FoundFileStore;

struct TickedItem {
  uint32_t family = 0;        // the file system (NTFS, FAT, exFAT) or the carved files
  uint64_t volumeStart = 0;   // the volume's first sector
  std::vector<std::u16string> path;  // names below the root, the item's own last; empty: the root
  bool folder = false;
  uint64_t location = 0;      // files only
  uint64_t size = 0;          // files only
  uint8_t typeId = 0;         // files only
  bool deleted = false;       // files only
};

// [locks] The ticked items of the volumes from index 3, folders' states first brought up to date
// with their files.
std::vector<TickedItem> TakeStoreTicks(FoundFileStore& store);
// [locks] Keeps them in the store (its keptTicks) for the rebuild that follows; the rebuild of a
// new scan (RebuildFileStore) forgets them.
void KeepStoreTicks(FoundFileStore& store);
// [locks] Ticks the items of the store that are the given ones (a folder with everything below
// it), then brings the folders of the volumes and of the built view trees up to date. Sends
// nothing. How many items were found.
uint32_t PutBackStoreTicks(FoundFileStore& store, const std::vector<TickedItem>& items);
