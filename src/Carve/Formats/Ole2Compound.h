// OLE2 compound files, the container of the binary Word, Excel, PowerPoint, Project and Visio
// documents, read in place from the bytes handed in: the file-end checker of the deep scan
// (GetOle2FileSize) and the readers of the documents' text and summary properties.
//
// Layout (all values little-endian): a header sector, then sectors of 512 bytes (version 3) or
// 4096 bytes (version 4, sector shift 12 at byte 30); sector n lies at sectorSize x (n + 1). The
// FAT chains sectors, the DIFAT lists the FAT's sectors, the miniFAT chains the 64-byte mini
// sectors of the mini stream (the root entry's stream) that holds every stream under 4096 bytes.
//
// Everything comes from the disk: every sector number is checked against the data before it is
// read, every chain is bounded by its table with a visited bit, no size read from the file decides
// an allocation on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Carve/Scan/CarveItem.h"

namespace ole2 {

using Bytes = std::span<const uint8_t>;

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr int32_t kFreeSector = -1;
constexpr int32_t kEndOfChain = -2;
constexpr uint32_t kMaxTableEntries = 1024000;       // FAT or miniFAT (4096000 bytes)
constexpr uint32_t kMaxChainSectors = 4095999;
constexpr uint64_t kMaxSectorOffset = 0x8000000;     // 128 MiB
constexpr uint32_t kMaxWorkingBlock = 4096000;       // directory and mini stream
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kDirEntrySize = 128;

// Results as the carving code knows them: 5 good, 3 a sector lies beyond the data, 6 damaged.
constexpr uint32_t kOk = kCarveSizeKnown;
constexpr uint32_t kNeedsData = kCarveNeedsData;
constexpr uint32_t kDamaged = kCarveFailed;

// The working set of an opened compound file. The data is not owned and must outlive it.
struct Ole2File {
  Bytes data;
  uint32_t sectorSize = 512;
  std::vector<uint32_t> fatSectors;       // from the DIFAT, in order
  std::vector<int32_t> fat;
  std::vector<int32_t> miniFat;
  std::vector<uint32_t> directorySectors; // the directory's chain
  std::vector<uint32_t> miniStreamSectors;// the root entry's chain
  uint64_t miniStreamSize = 0;
  // With a result of 3: the byte end (from the file start) of the first sector found beyond the
  // data, so a caller knows how much to wait for.
  uint64_t neededEnd = 0;
};

// A directory entry's decoded fields.
struct DirEntry {
  std::u16string name;  // without its terminator
  bool validName = false;
  uint32_t startSector = 0;
  uint64_t size = 0;
};

// Sector size from the header (512, or 4096 for version 4); 0 when the header is neither.
uint32_t Ole2SectorSize(Bytes header);

// The inner steps, each 5, 3 or 6.
uint32_t ReadOle2Difat(Ole2File& file);
uint32_t ReadOle2Fat(Ole2File& file);
uint32_t ReadOle2MiniFat(Ole2File& file);
// Every entry at least -4; every successor below the entry count and the successor of one sector
// at most.
bool ValidateOle2Chains(const std::vector<int32_t>& table);
// The chain from `start` through `table`, at most `limit` sectors (0: to its end). False when it
// leaves the table, comes back to a sector it passed, or exceeds kMaxChainSectors.
bool FollowOle2Chain(uint32_t start, const std::vector<int32_t>& table, uint32_t limit,
                     std::vector<uint32_t>& chain);
// The bytes of sector n (sectorSize bytes, or 64 for a mini sector): 5 with `out` pointing at them,
// 3 beyond the data, 6 beyond the 128 MiB any compound file may use.
uint32_t Ole2SectorBytes(Ole2File& file, uint32_t sector, const uint8_t*& out);
uint32_t Ole2MiniSectorBytes(Ole2File& file, uint32_t miniSector, const uint8_t*& out);
// Copies the sectors of a chain (sectorSize or 64 bytes each) into `out`, at most `bytes` bytes.
uint32_t CopyOle2Sectors(Ole2File& file, const std::vector<uint32_t>& chain, bool mini, uint64_t bytes,
                         std::vector<uint8_t>& out);

// Entry i of the directory: 5, 3 when its sector is not in the data yet, 6 beyond the directory.
uint32_t ReadDirEntry(Ole2File& file, uint32_t index, DirEntry& entry);
uint32_t DirEntryCount(const Ole2File& file);
bool IsValidOle2EntryName(const uint8_t* entry);
// The type of a stream name that tells the document kind (doc 36, xls 87, mpp 91, vsd 96,
// ppt 90); 0 for any other name.
uint32_t Ole2TypeFromStreamName(std::u16string_view name);

// Header, DIFAT, FAT and the directory's chain: the file's length (the header plus every sector up
// to the last one in use) and, through FindOle2DirectoryType, its document type. 6 for a compound
// file without a known stream.
uint32_t GetOle2Size(Bytes data, uint64_t& size, uint32_t& type, uint64_t& neededEnd);
uint32_t FindOle2DirectoryType(Ole2File& file, uint32_t& type);

// Header, DIFAT, FAT, miniFAT, directory and mini stream chains; false on any failure.
bool OpenOle2(Bytes data, Ole2File& file);
// The stream of that exact name (names compare without regard to ASCII case), its length bounded
// by its chain and the document. False when there is none or it cannot be read.
bool FindOle2Stream(Ole2File& file, std::u16string_view name, std::vector<uint8_t>& stream);
// The same stream left in place: its chain, checked readable sector by sector, and its length.
struct Ole2Stream {
  std::vector<uint32_t> chain;
  bool mini = false;
  uint64_t size = 0;
};
bool LocateOle2Stream(Ole2File& file, std::u16string_view name, Ole2Stream& stream);
// Copies `count` bytes from `offset` of a located stream; false when they are not all inside it.
bool ReadOle2StreamBytes(Ole2File& file, const Ole2Stream& stream, uint64_t offset, uint64_t count, uint8_t* out);

}  // namespace ole2

// File-end checker of type 36 (every compound file): sizes the file from its FAT and gives it the
// type of its document stream; documents get their author, date and first words attached.
uint32_t GetOle2FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// The text of a Word document for its preview: runs of carriage returns (paragraph ends) become
// one CR LF, a table's cells end with a tab and its rows with CR LF, other control characters but
// tab and line feed become a blank. False below 1024 bytes, without the signature or text.
bool ReadWordText(const uint8_t* data, uint32_t length, std::u16string& text);
// The worksheets of an Excel workbook for its preview, until the text is longer than `limit`
// characters: a line per row, its cells in their columns separated by tabs (text cells, numbers,
// booleans and formula results), a blank line between sheets; a workbook without cells shows its
// sheet names. False without either.
// (Carved workbooks are named by their sheet names and text cells, " | " between them.)
bool ReadExcelText(const uint8_t* data, uint32_t length, uint32_t limit, std::u16string& text);
