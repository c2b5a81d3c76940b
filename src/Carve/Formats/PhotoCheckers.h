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
// walks the segments to the start of scan and searches FF D9 from there. 5 with the size (and the
// make, model and date of its EXIF block as extra), 6, or 3 while it waits.
// State words: 0 where the end search resumes (0 while the segments are not walked yet).
uint32_t GetJpegFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// Texts an EXIF block gave.
struct PhotoTexts {
  std::u16string make;
  std::u16string model;
  std::u16string date;
};

// The segment walk over [jpeg, jpeg + size) from the start of the file: 5 with `scanAt` the offset
// of the start-of-scan code; 3 when the chain leads to the end of the data or less than 1 MiB
// beyond it; 6 when it is broken or points 1 MiB or more beyond. `texts` holds what the last EXIF
// APP1 before the stop gave (an APP1 without EXIF, such as XMP, leaves it as it was).
uint32_t WalkJpegSegments(const uint8_t* jpeg, uint64_t size, uint64_t& scanAt, PhotoTexts& texts);
// The first FF D9 whose FF lies in [from, size - 1): its offset, or size - 1 (where a later search
// goes on) when there is none; `found` tells which. Compares 32 bytes at a time.
uint64_t FindJpegEnd(const uint8_t* jpeg, uint64_t size, uint64_t from, bool& found);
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
