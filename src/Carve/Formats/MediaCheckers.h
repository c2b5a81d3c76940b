// File-end checkers of the deep scan for media and drawing formats: FLV, Matroska, MPEG program
// streams, RIFF containers, RealMedia, ASF, CHM, WinHelp, BMP, DWG, EPS, MP3 and PDF. Each finds the
// length of a file from its own structure; the MP3 checker also reads artist and title for the
// carved file's name.
//
// Every checker follows the convention of CarveItem.h and looks at the bytes in place
// (ViewCarveItemBytes): it asks only for the bytes the next structure field needs, so a file that
// ends just before the end of the data is still measured. Everything read comes from the disk:
// sizes are checked before they are used, sums are 64-bit and cannot wrap, and every walk moves
// forward by at least one byte per step, so the data (and the 64 GiB wait bound) ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Carve/Scan/CarveItem.h"

// The checkers, by type: 64 FLV, 86 Matroska, 82 MPEG program stream, 147 RIFF (which may change
// the type to 53 WAV, 73 AVI, 85 ANI or 118 CDR), 66 RealMedia, 108 ASF, 39 CHM, 41 WinHelp,
// 48 BMP, 75 DWG, 146 EPS, 54 MP3, 40 PDF.
uint32_t GetFlvFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetMkvFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetMpegPsFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetRiffFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetRealMediaFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetAsfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetChmFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetHlpFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetBmpFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetDwgFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetEpsFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetMp3FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// The MPEG audio frames, APE and ID3v1 tags from the item's offset on (state words 0, the phase:
// 0 or 1 before the first APE tag, 2 after it; 1, the units walked): 5 at the first bytes that are
// none of them when more than 10 units were walked, else 6. The MP3 checker calls it after the
// ID3v2 tag; files without one (type 59) are walked from their first frame.
uint32_t WalkMpegAudioUnits(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// 40 PDF: answers kCarveNoChecker (the gap rule sizes it) when no end is in reach.
uint32_t GetPdfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// An EBML variable-length number at bytes[0..available): lengths 1, 2, 4 and 8 are read (3, 5, 6
// and 7 are refused, as is a first byte 0). Unless raw, the length marker bit is masked off.
// `unknown` is set when every value bit is 1 (the "size not known" form of element sizes).
bool ReadEbmlNumber(const uint8_t* bytes, size_t available, uint32_t& numberLength, uint64_t& value,
                    bool raw, bool* unknown = nullptr);

// The end of an AC1012-AC1015 drawing from its header in d[0..length): the section locator that
// starts last, plus its size; 0 when the header or the preview sentinel does not hold.
uint32_t MeasureDwgSections(const uint8_t* d, size_t length);

// The four bytes of an MPEG audio frame header (MPEG-1, MPEG-2 and MPEG-2.5, layers I-III): true
// with the frame's length in bytes, false for no sync, reserved fields, free format or a bad index.
bool ParseMpegAudioHeader(const uint8_t* b, uint32_t& frameLength);

// Artist (TPE1/TP1) and title (TIT2/TT2) from the ID3v2 tag in d[0..n) (d starts at the tag's
// 10-byte header; tagSize is the header's size, header not counted). True when either was found.
bool ReadId3Tags(std::u16string& artist, std::u16string& title, const uint8_t* d, size_t n, uint64_t tagSize);
// One text frame's body: ISO-8859-1/ANSI (0), UTF-16 with a little-endian byte-order mark (1) or
// UTF-8 (3); the text ends at its first NUL. Sizes outside 2-259 give no text.
bool ReadId3TextFrame(uint32_t frameSize, const uint8_t* body, std::u16string& text);

// ViewCarveItemBytes of `count` bytes at the item's offset.
inline uint32_t ViewItemWindow(const uint8_t*& view, CarveItem& item, uint32_t count, const uint8_t* data,
                               uint32_t length, uint64_t firstSector) {
  item.wanted = count;
  return ViewCarveItemBytes(view, item, data, length, firstSector);
}
