/*
 * Builds the media a player reads for a found file. MakeMediaSource resolves the item under the
 * store's shared lock and hands it to MediaSourceFromRecord. That function rejects folders and
 * data not held in runs, then fetches the runs and copies the name, size, head skip, compression
 * flag and volume record into out.
 */
#include "Player/MediaSource.h"

#include <mutex>
#include <shared_mutex>

#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Recover/Copier.h"

bool MakeMediaSource(const FoundFileStore& store, uint32_t a, uint32_t n, const VolumeRecord& device,
                     MediaSource& out) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* record = ResolveNode(store, a, n);
  return record && MediaSourceFromRecord(store, a, n, *record, device, out);
}

bool MediaSourceFromRecord(const FoundFileStore& store, uint32_t a, uint32_t n, const FileRecord& record,
                           const VolumeRecord& device, MediaSource& out) {
  if (IsFolderRecord(record)) return false;
  // Encrypted data, data inside the MFT record or data that cannot be located are not the file's
  // bytes in its runs.
  if (record.flags & (kFlagResident | kFlagUndecodedData | kFlagDataUnlocated)) return false;
  FileExtentList extents;
  // On every false answer, out is left as it was: it is written only after all the checks have
  // passed.
  if (!GetNodeExtents(extents, store, a, n) || extents.empty()) return false;
  out.name = std::u16string(RecordName(record));
  out.extents = std::move(extents);
  out.size = record.size;
  out.headSkip = FileHeadSkip(record);
  out.compressed = (record.flags & kFlagCompressedData) != 0;
  out.device = device;
  return true;
}
