// Carved files as records of the found-file store: their metadata texts (CarvedFileInfo), their
// names, and how hits become records of the carved-file volume while a scan runs and after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Carve/Scan/ScanHit.h"
#include "FoundFiles/VolumeRecord.h"

struct CarveItem;
struct FoundFileStore;

// Metadata texts of a carved file (document author and date, photo or audio tags), each UTF-16 and
// zero-terminated, empty when missing. A checked-heap block (tag 48) owned by its hit or item.
struct CarvedFileInfo {
  char16_t t1[32];  // at most 31 units
  char16_t t2[32];  // at most 31
  char16_t t3[64];  // at most 63
  char16_t t4[12];  // its first 10 units
};
static_assert(sizeof(CarvedFileInfo) == 280);
constexpr uint16_t kTagCarvedFileInfo = 48;
constexpr uint16_t kTagCarvedName = 259;

// The fixed file form: the four texts' units, little-endian, at 0, 64, 128 and 256.
constexpr size_t kCarvedFileInfoFileSize = 280;
using CarvedFileInfoBytes = std::array<uint8_t, kCarvedFileInfoFileSize>;
CarvedFileInfoBytes WriteCarvedFileInfo(const CarvedFileInfo& info);
// A new block read from the file form (every text terminated); null when fewer bytes are given.
CarvedFileInfo* ReadCarvedFileInfo(const uint8_t* bytes, size_t size);

// Leading blanks go, each text ends at its first NUL; null when all four are empty. An empty T1
// takes T2's text. T1, T2, T3 are cut to 31, 31, 63 units, T4 to its first 10.
CarvedFileInfo* MakeCarvedFileInfo(std::u16string_view t1, std::u16string_view t2, std::u16string_view t3,
                                   std::u16string_view t4);

// The name of a carved file: "<hex start>.<ext>", after "T1__T2__T4__T3__" (empty texts left out,
// characters illegal in names replaced by '_') for Office documents, photos and mp3 with
// metadata. At most 255 UTF-8 bytes; the metadata part is cut so the "<hex>.<ext>" tail stays.
// False for exe (74), which is never carved.
bool BuildCarvedName(uint32_t type, std::u16string& out, uint64_t start, const CarvedFileInfo* info);

// Of a document's first 128 characters: illegal characters become '_', runs of blanks one blank,
// at most 48 kept.
std::u16string CleanNameText(std::u16string_view text);

// Files one carved record under its type's folder in the carved-file volume. Nothing for exe, or
// for a MOV whose start equals LastCarvedMovStart (two MOV hits of one start give one record).
// `marks`: the record flags of uncertain bytes it carries (kFlagPlaceGuessed), or 0.
void AddCarvedRecord(VolumeRecord& volume, uint32_t type, uint64_t start, uint64_t size, void* info,
                     uint16_t marks = 0);
// The marks a carved record of the hit carries: kFlagPlaceGuessed when its sizing found its end
// unsure (ScanHit::unsure) or its checker found its structure broken off (ScanHit::cut), else 0.
uint16_t CarvedRecordMarks(const ScanHit& hit);
// AddCarvedRecord for every file hit whose sub-code is neither 3 nor 6, with its marks.
void AddCarvedRecordsFromHits(const std::vector<ScanHit>& hits, VolumeRecord& volume);
// The hits whose type the edition shows; true when any.
bool FilterEnabledHits(const std::vector<ScanHit>& hits, std::vector<ScanHit>& out);
// [locks] The hits' carved records join the store's carved-file volume (all types when
// "ShowAllFile" is "1", else the enabled ones); listeners and the main window are told.
void AddCarvedFilesFromHits(const std::vector<ScanHit>& hits, FoundFileStore& store);

// Installs AddCarvedRecord as the store's carved-record maker (done at start-up).
void InstallCarvedRecordAdder();

// Show while scanning, into the scan's store: the block's hits (already in the table), with the last
// hit before the chunk and the first one after it as neighbours, are sized and shown; the last one
// waits for its neighbour and is shown with a later block. A hit already shown is not shown again.
void ShowBlockHits(const ScanHitList& hits, uint64_t chunkStart);
// At the end of a scan read to its end: the file hits of the volume that were never shown (the last
// one waits for a neighbour that never comes) are shown, sized by the gap rule, the last one to the
// volume's end.
void ShowRemainingHits(const VolumeRecord& volume);
// The table's hits of the volume in start order, as they are carved: file hits without a size get
// the gap rule, the last one the gap to the volume's end.
void CollectSizedHits(const VolumeRecord& volume, ScanHitList& out);
// A pending item finished with a known size is shown at once (and its hit marked shown).
void ShowCompletedItem(const CarveItem& item);

// The metadata of an Office document, read by the document readers.
struct DocumentFacts {
  std::u16string author;
  std::u16string lastModifiedBy;
  std::u16string created;
  std::u16string modified;
};
// One reading of a document by its type's reader: what is asked for, and what was found. The
// reader opens the document once for both its first words and its metadata.
struct DocumentReading {
  bool wantText = false;  // the first words are asked for
  // The bytes are exactly the document its checker sized, from its start to its end record: a
  // reader need not test again that they are whole.
  bool sized = false;
  bool hasText = false;  // `text` holds the first words
  std::u16string text;
  DocumentFacts facts;
};
// The document reader of a type (null: the type gets no metadata).
using DocumentReader = void (*)(const uint8_t* data, uint32_t size, uint32_t type, DocumentReading& reading);
void SetDocumentReader(uint32_t type, DocumentReader reader);
bool HasDocumentReaders(uint32_t type);
// A document read by its type's reader (nothing without one): its metadata, and its first words
// when it has 1024 bytes or more. `sized`: the bytes are the document as its checker sized it.
void ReadDocument(const uint8_t* data, uint32_t type, uint32_t size, bool sized, DocumentReading& reading);
// A document's last author, date and first words (first words of documents of 1024 bytes and
// more) through its type's reader, as a new CarvedFileInfo (null when there is nothing). `sized`:
// the bytes are the document as its checker sized it. Safe on any thread.
CarvedFileInfo* ReadDocumentInfo(const uint8_t* data, uint32_t type, uint32_t size, bool sized);
// Names a document by ReadDocumentInfo: sets the item's extra to it.
void AttachDocumentInfo(const uint8_t* data, CarveItem& item, uint32_t size, bool sized = false);
