// The atom structure of QuickTime and ISO base media files (MOV, MP4, 3GP, M4A, M4V) as the deep
// scan reads it: the length of a file that starts with an ftyp atom (GetMp4FileSize), and the
// sample table of a moov atom found on its own (ParseMoovCandidate), which the MP4/MOV rebuild
// matches against the frame positions found on the device, and whether a file that begins inside
// a carved movie is its own (QuickTimeInnerStart).
//
// Atom fields are big-endian. Everything read comes from the disk: every size is checked against
// what is left before it is used, sums are made so they cannot wrap, and walks are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Scan/CarveItem.h"

constexpr uint32_t FourCc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// The checked-in atom types, else any four ASCII letters or digits (traced).
bool IsKnownAtomType(uint32_t fourcc);

// The catalogue type of an ISO media file by its ftyp atom (`size` bytes of it readable): the type
// its major brand names ("qt  " mov, "3gp*" and "3g2*" 3gp, "M4A " m4a, "M4V " m4v, "isom",
// "mp41", "mp42", "avc1" and the like mp4), else the first compatible brand that names one, else
// mov.
uint32_t IsoMediaTypeOfFtyp(const uint8_t* atom, size_t size);

// File-end checker of the MP4 family (types 67, 68, 69, 71, 72 and the video item 202): walks the
// top-level atoms from the item's start. 5 with the size when at least one moov and one mdat were
// met (the item keeps the type its brands gave it; an item of no family type becomes mov); 6
// otherwise; 3 while it waits for data.
uint32_t GetMp4FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// Checker of a moov candidate (201) at the item's start sector and byte offset: reads the whole
// atom and on success (5) leaves a MoovRecord (VideoPayload.h) in the item's extra pointer.
uint32_t ParseMoovCandidate(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// What a moov atom says about its video track.
struct MoovSampleTable {
  std::vector<uint64_t> positions;  // file offset of every video sample, in sample order
  std::vector<uint32_t> sizes;      // and its size in bytes
  uint64_t creation = 0;            // seconds since 1970 as the camera's clock read; 0 unknown
  uint32_t duration = 0;            // whole seconds
};
// Walks a whole moov atom held in [atom, atom + size). True when its first video track gave a
// sample table whose positions match its sample sizes one to one.
bool ParseMoovAtom(const uint8_t* atom, size_t size, MoovSampleTable& out);

// The packed local-clock time of a QuickTime creation time (seconds since 1904-01-01): cameras
// write their own wall-clock time there, so it is taken as it stands, in no time zone. Times
// before 1970 (0 among them) are unknown (0).
uint32_t QuickTimeToTimestamp(uint64_t secondsSince1904);

// The inner-start check of the MP4 family (CarveItem.h): a start inside the movie's media data is
// its own where a sample of its own tables (or a chunk of tiny equal samples) begins there; a
// start inside its other atoms is its own when its atoms and tables hold together; a movie that
// does not (or cannot be read within bounds) owns no start; a second movie's ftyp that its length
// took in cuts it there.
InnerStart QuickTimeInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner);

// Installs the video signature rows (MP4/MOV/3GP/M4A/M4V by their ftyp brand, MTS and M2T
// transport streams) in the deep scan's matcher, and the checkers of this file and of the video
// scan in the dispatcher.
void RegisterVideoCarveCheckers();
