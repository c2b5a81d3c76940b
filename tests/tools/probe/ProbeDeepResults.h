// What `unearth-probe deep` prints and copies once the scan has ended: the result volumes of the
// after-scan organisation as the found-file store holds them.
#pragma once

#include <cstdint>
#include <string>

#include "FoundFiles/FoundFileStore.h"

// One line per result volume, in the order the organisation made them (the store's volumes from
// index 4, then the carved-file volume):
//   volume TAB <nn> TAB <fsKind> TAB <splitKind> TAB <start sector> TAB <file count> TAB <caption>
// then, volume by volume in that order, the `list` lines of its files and folders (sorted within
// the volume). With outDir every file is copied to outDir/<caption>/<folders>/<name>; false when
// outDir cannot be made.
bool PrintDeepResults(FoundFileStore& store, const std::string& outDir, uint32_t& written, uint32_t& failed);
// With --places: where each file of the file-system volumes (not the carved one) reads its bytes,
// one line per file:
//   place TAB <fsKind> TAB <data area start> TAB <marks> TAB <extents> TAB /<caption>/<path>
// the data area start being the first sector of the volume's cluster 2 (FAT, exFAT) or its start,
// <marks> 0 when the bytes are sure, else 1 for kFlagPlaceGuessed plus 2 for kFlagOverwritten,
// <extents> "start+count" runs joined by ",", "-" for none
// (the holes of sparse files read no sectors and are left out).
void PrintFilePlaces(const FoundFileStore& store);
// The <marks> field of a `place` line: 1 for a guessed place, 2 for overwritten clusters, or both.
unsigned PlaceMarks(const FileRecord& r);
