// File-end checkers of photos: JPEG (type 46) and TIFF-structured camera RAW (type 51, which
// becomes the RAW type its make names). Both look at the data in place (ViewCarveItemBytes) and
// name the file by the camera's make, model and date (a CarvedFileInfo in the item's extra).
//
// Everything read comes from the disk: every walk is bounded by the data it may read, every offset
// is checked before use, and directory walks visit each offset once and nest at most 8 deep.
#pragma once

#include <cstdint>
#include <string>

#include "Carve/Scan/CarveItem.h"
#include "FoundFiles/FileTypeIds.h"

// ---- JPEG ----

// Reads the file from its start to the end of its chunk, then 8 MiB more per round while it waits;
// walks the segments to the start of scan and follows the scans from there (FollowJpegScans) to FF
// D9. 5 with the size (and the make, model and date of its EXIF block as extra), 6, or 3 while it
// waits. Where a marker that cannot belong to the photo breaks its scans, 5 with the size up to that
// marker and `cut` set; 6 when the break comes before any of the first scan's data. A JPEG-LS
// frame, whose entropy-coded data stuffs FF differently, is searched for FF D9 alone.
// State words: 0 where the walk resumes (0 while the segments are not walked yet), 1 inside
// entropy-coded data, 2 where the first scan's data begins, 3 a JPEG-LS frame.
uint32_t GetJpegFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// Texts an EXIF block gave.
struct PhotoTexts {
  std::u16string make;
  std::u16string model;
  std::u16string date;
};

// The segment walk over [jpeg, jpeg + size) from the start of the file: 5 with `scanAt` the offset
// of the start-of-scan code; 3 when the chain leads to the end of the data or less than 1 MiB
// beyond it; 6 when it is broken, holds a marker that cannot stand before a scan (another FF D8
// after the first segment, FF D9, a restart or reserved code), or points 1 MiB or more beyond.
// `texts` holds what the last EXIF APP1 before the stop gave (an APP1 without EXIF, such as XMP,
// leaves it as it was); `frame`, when given, the code of the last frame header (SOFn) passed.
uint32_t WalkJpegSegments(const uint8_t* jpeg, uint64_t size, uint64_t& scanAt, PhotoTexts& texts,
                          uint8_t* frame = nullptr);

// Where the walk through a JPEG's scans stands: `at` a byte offset from the file's start, inside
// entropy-coded data or where a marker is due, and where the first scan's data began (0 before).
struct JpegScanWalk {
  uint64_t at = 0;
  bool inEntropy = false;
  uint64_t dataAt = 0;
};
enum class JpegScanStop : uint8_t { kEnd, kBreak, kNeedsData };
// Follows the scans over [jpeg, jpeg + size) from `walk` (a start: `at` on the FF of the first start
// of scan): FF in entropy-coded data must be followed by 00, a restart code or fill, and between
// scans only the segments the standard allows may stand. kEnd with `at` just after FF D9; kBreak
// with `at` on the FF of the marker that cannot stand there (or the byte where a marker was due);
// kNeedsData with `at` where the walk resumes on more data (an FF in the last byte is looked at
// again).
JpegScanStop FollowJpegScans(const uint8_t* jpeg, uint64_t size, JpegScanWalk& walk);
// The first FF D9 whose FF lies in [from, size - 1): its offset, or size - 1 (where a later search
// goes on) when there is none; `found` tells which. Compares 32 bytes at a time.
uint64_t FindJpegEnd(const uint8_t* jpeg, uint64_t size, uint64_t from, bool& found);
// Whether a file that begins inside the photo of `size` bytes from sector `start` is its own: a start
// in the segments before the first scan (an EXIF thumbnail, a profile or preview in an application
// segment) is; one from the start of scan on lies in entropy-coded data, which holds no other file
// (kForeignCut), as does one after a break in the chain of segments. Reads the segments' heads from
// the device (at most 4096 segments, 16 MiB); what cannot be read is kForeign.
InnerStart JpegInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner);
// "Exif" 00 00 and a TIFF header with IFD0 at 8 in the 14 bytes at p; its byte order.
bool IsExifHeader(const uint8_t* p, uint64_t available, bool& bigEndian);
// The make, model and date of the EXIF IFD at `ifd` of `tiff` (the TIFF header of the block), and
// of its Exif sub-IFD; nothing outside [0, readable) is read. The model is the Software text only
// when no Model was read.
void ReadExifIfd(const uint8_t* tiff, uint64_t readable, uint64_t ifd, bool bigEndian, PhotoTexts& texts);

// ---- TIFF and camera RAW ----

// Looks at 56 MiB from the item's start (3 until they are read), walks the IFDs and takes the
// file's length as the farthest byte a directory, value, strip, tile or embedded JPEG reaches.
// 5 with that size and the RAW type of the make; 6 when it is below 2 MiB.
// State words: 0 the byte order of the last data seen (1 big-endian).
uint32_t GetTiffRawFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

struct TiffWalk {
  PhotoTexts texts;
  uint64_t farEnd = 0;
};
// From the IFD at `offset` of [tiff, tiff + size): every IFD of the chain, its sub-IFDs and Exif
// IFD, each offset once, at most 8 levels deep.
void WalkTiffIfds(const uint8_t* tiff, uint64_t size, uint64_t offset, bool bigEndian, TiffWalk& walk);
// The RAW type of a make text: cr2 49, nef 92, pef 98, sr2 101, orf 104, dng 52, mef 102, else 50.
uint32_t MakerToRawType(std::u16string_view make);
