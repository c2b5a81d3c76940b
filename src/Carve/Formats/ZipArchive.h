// Zip archives and the zip-based documents (docx, xlsx, pptx, CorelDraw) as the deep scan meets
// them: the file-end checker that walks an archive's records to its end record and tells Office
// documents and drawings from plain zips by their entry names, the completeness test, the text
// and core properties of Office documents, the content listing that the preview shows, and the
// check of files that begin inside a carved archive (its own stored or packed members, or foreign
// bytes), which RegisterZipFormat installs.
//
// Record fields are little-endian. Everything comes from the disk: every length is checked
// against what is left before it is used, sums cannot wrap, and every walk is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Carve/Scan/CarveItem.h"

// The zip checker's words of CarveItem::state.
enum ZipCheckerState : uint32_t {
  // 1 while the walk looks for the record that follows an entry whose sizes come after its data.
  kZipSearching = 0,
  kZipEntryCounter = 7,     // local headers looked at by ClassifyZipEntry
  kZipRiffDataSeen = 8,     // "content/riffData.cdr"
  kZipDataFileListSeen = 9, // "content/dataFileList.dat"
  kZipLinksSeen = 10,       // "links.xml" or "META-INF/links.xml"
};

constexpr uint32_t kZipWindow = 4096;
// How much XML the text readers look at, and how long a joined pptx text may grow.
constexpr uint32_t kXmlTextLimit = 163840;
constexpr uint32_t kSlideTextLimit = 0x4000;
// Texts and listings are cut to this many UTF-16 units.
constexpr uint32_t kPreviewTextUnits = 0x4000;
constexpr uint32_t kListingUnits = 0x4000 / 2;

// One record of a zip archive, read at its first byte.
struct ZipRecordStep {
  enum Kind { kNotZip, kTruncated, kRecord, kEnd } kind = kNotZip;
  // kRecord: bytes to the next record; kEnd: the end record's own length; kTruncated: the bytes
  // the record needs from its first byte.
  uint64_t length = 0;
  bool localHeader = false;
  // The entry's data ends at a data descriptor that the walk has to find.
  bool searchAfter = false;
};
// Reads the record at p, of which `available` bytes are at hand. Local headers step over their
// data (zip64 sizes taken from the extra field), data descriptors over their 16 or 24 bytes, zip64
// end records and locators over themselves; any other bytes step to the first "PK" within 4095
// bytes (4 when it is at p itself), or are no zip.
ZipRecordStep ReadZipRecord(const uint8_t* p, size_t available);
// The position of the first record signature (PK 07 08, 03 04, 01 02, 06 06, 05 06) that lies
// wholly inside [p, p + n), or n when there is none.
size_t FindZipRecordSignature(const uint8_t* p, size_t n);

// Retypes a plain zip (61) by one local header's entry name: 37, 38, 89 for the Office documents,
// 118 when a CorelDraw content entry and a links entry were both seen. Only the first 129 local
// headers count.
void ClassifyZipEntry(const uint8_t* header, size_t available, CarveItem& item);

// The walk of GetZipFileSize: 5 with the size at the end record, 6, or 3 waiting for data.
uint32_t GetZipSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// File-end checker of 37, 38, 61, 89 and 118. An Office document that lies wholly inside the data
// gets its document info. While it waits, the item asks for the sectors from the archive's start
// when those and the next window fit the tail buffer, else for the next window only, so archives of
// any size are carved.
uint32_t GetZipFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// 5: the records run from the start to an end record; 3: the data ends too early; 6: no zip.
uint32_t IsCompleteZip(const uint8_t* bytes, size_t length);

// The texts between a '>' and the next '<' that are at least 2 bytes long, joined, of the first
// 163840 bytes. False when nothing was collected.
bool CollectXmlText(const uint8_t* bytes, size_t n, std::string& out);
// A part of a zip in memory, at most kXmlTextLimit bytes of it. "ppt/slides/slide1.xml" stands
// for the slides 0 to 127 joined in number order while they fit below 0x4000 bytes.
bool ReadZipPart(const uint8_t* bytes, size_t length, std::string_view name, std::vector<uint8_t>& out);
// The preview text of a complete docx (37), xlsx (38) or pptx (89), laid out as the document lays
// it out (OoxmlText.h): at most 0x4000 units, leading line breaks removed. A workbook shows its
// sheets in number order, a blank line between them; one without sheets its shared strings, one
// a line. False when the document is not a complete zip or holds none of its text parts.
bool ReadOoxmlText(const uint8_t* bytes, uint32_t length, uint32_t type, std::u16string& text);

// The content listing of a zip: the "ZipDetail" title, then one line per entry with data
// ("100%    2024-05-01 13:45   name"), at most 8192 units. False when the archive cannot be
// opened.
bool BuildZipDetail(const uint8_t* bytes, uint32_t length, std::u16string& text);

// Cuts a listing to kListingUnits units, never inside a surrogate pair.
void CutListing(std::u16string& text);
