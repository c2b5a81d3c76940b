// The in-flight record of one carved file whose end is still to be found, the dispatcher that
// hands it to the file-end checker of its type, and the one way checkers read data.
//
// Checker convention: a checker is called with (item, data, data length, first sector of the
// data) and answers kCarveSizeKnown (size set), kCarveFailed, or kCarveNeedsData (needed range
// set); it keeps in the item everything it needs to go on with a later call, and reads only
// through ReadCarveItemBytes, or ViewCarveItemBytes where it looks at the bytes in place.
#pragma once

#include <cstdint>
#include <string>

#include "Carve/Scan/ScanHit.h"

struct DiskHandle;

struct CarveItem {
  uint32_t type = 0;         // a checker may change it (RIFF forms)
  uint32_t result = 0;       // the last checker result
  uint64_t start = 0;        // first sector of the file on the disk
  uint64_t size = 0;         // bytes, once known (while it waits: the end found so far, if any)
  uint64_t offset = 0;       // byte position from the start sector where the checker reads next
  uint32_t wanted = 0;       // bytes the checker reads at offset
  uint64_t neededFirst = 0;  // the sector range the item waits for (set when a read answers 3)
  uint64_t neededLast = 0;
  uint32_t state[11] = {};   // the checker's own words; word 1 is mostly its phase
  // With result kCarveSizeKnown: the file's own structure broke off at `size` (a marker that cannot
  // stand there, a chunk whose check fails, the device's end): the bytes up to it are the file's,
  // but not all of it. Its hit and record carry the mark of uncertain bytes.
  bool cut = false;
  void* extra = nullptr;     // made by the checker for the hit (passes to it)
};

// Largest read a checker may ask for, and how far beyond the data it may wait.
constexpr uint32_t kMaxCarveRead = 0x4000000;          // 64 MiB
constexpr uint64_t kMaxCarveWaitSectors = 0x8000000;   // 64 GiB

using CarveChecker = uint32_t (*)(CarveItem& item, const uint8_t* data, uint32_t length,
                                  uint64_t firstSector);
// Installs (or with null removes) the file-end checker of a type. The checkers of the formats
// register here; a type without one gives result 0.
void SetCarveChecker(uint32_t type, CarveChecker checker);
bool HasCarveChecker(uint32_t type);
// Calls the checker of the item's type; the result is stored in the item and returned.
uint32_t ParseFileByType(const uint8_t* data, uint32_t length, CarveItem& item, uint64_t firstSector);

// Some checkers find a file's end by searching on for its end marker (a PDF's "%%EOF"), over the
// first sectors of other files, so the end they find may lie past files that begin inside the one
// they measure, and may even be the end of another file's remains. The witness of such a type
// reads the file's own structure from the device and answers whether the end found is the one of
// the file that starts at sector `start` and has `size` bytes. A type with a witness is sized
// against the hits that begin inside it (FillMissingHitSizes); its checker's result 0 means it
// found no end. The formats install their witnesses with their checkers.
using CarvedEndWitness = bool (*)(const DiskHandle& device, uint64_t start, uint64_t size);
void SetCarvedEndWitness(uint32_t type, CarvedEndWitness witness);
// Null for a type whose checker reads its end from the file's own structure, or that has none.
CarvedEndWitness CarvedEndWitnessOf(uint32_t type);

// What a carved file's own structure says of another file's signature that begins inside the
// bytes its checker sized: a part of the file itself (a stored member of an archive, a document's
// image stream, a photo's thumbnail, a video's frame or cover art), or a file that is not its own
// and lies over or between its parts. A foreign start either only marks the file (its structure
// goes on past the other file, whose bytes it then holds: an archive, a video) or also cuts it
// there (its own bytes end where the other file begins: a photo's entropy-coded data).
enum class InnerStart : uint8_t { kOwn, kForeign, kForeignCut };
// The check of a type: reads the file that starts at sector `start` and has `size` bytes from the
// device and answers for the file hit `inner` (a start inside it, of another type or of its own).
// Bounded reads only; what cannot be read is foreign.
using CarvedInnerStartCheck = InnerStart (*)(const DiskHandle& device, uint64_t start, uint64_t size,
                                             const ScanHit& inner);
void SetCarvedInnerStartCheck(uint32_t type, CarvedInnerStartCheck check);
// Null for a type whose files are not weighed against the starts inside them.
CarvedInnerStartCheck CarvedInnerStartCheckOf(uint32_t type);
// Whether a file of the hit's type really begins at its start sector, where a signature alone does
// not tell (a program's "MZ" that heads no program). A type without a check counts every start as
// a file's head, its own check failed or not: a foreign file cut elsewhere still began there.
using CarvedHeadCheck = bool (*)(const DiskHandle& device, uint64_t start);
void SetCarvedHeadCheck(uint32_t type, CarvedHeadCheck check);
CarvedHeadCheck CarvedHeadCheckOf(uint32_t type);

// Serves the item's `wanted` bytes at its `offset` from the data [data, data + length) that starts
// at firstSector: 1 copied to destination; 3 not all inside the data (the needed range is set);
// 6 nothing to read, more than 64 MiB, wholly before the data or more than 64 GiB beyond it.
uint32_t ReadCarveItemBytes(void* destination, CarveItem& item, const uint8_t* data, uint32_t length,
                            uint64_t firstSector);
uint32_t CopyItemBytes(void* destination, CarveItem& item, const uint8_t* data, uint32_t length,
                       uint64_t firstSector);
// The bytes the checkers have had copied out of the data (CopyItemBytes) since the program began.
uint64_t CarveBytesCopied();
// The same range test without a copy: on 1 `view` points at the item's `wanted` bytes inside the
// data (the block or the tail buffer, valid for this call only); otherwise it is null.
uint32_t ViewCarveItemBytes(const uint8_t*& view, CarveItem& item, const uint8_t* data, uint32_t length,
                            uint64_t firstSector);

// A text for the preview of containers and documents: false below 1024 bytes and for types
// without a text reader.
using PreviewTextReader = bool (*)(const uint8_t* data, uint32_t length, uint32_t type,
                                   std::u16string& text);
void SetPreviewTextReader(uint32_t type, PreviewTextReader reader);
bool ExtractPreviewText(const uint8_t* data, uint32_t length, uint32_t type, std::u16string& text);
bool HasPreviewTextReader(uint32_t type);
