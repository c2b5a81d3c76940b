// The scan the golden scan-save files hold: every payload kind once, and one hit in a chunk that
// was taken but not done. golden/sealed.dat is it as the writer writes it, with its trailer;
// golden/scan.dat the same without one, as earlier versions wrote it (the MTS item in its first
// form, before its flags and arrival times were kept).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/DataFolder.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Video/MtsFragmentItem.h"
#include "Carve/Video/VideoPayload.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "ScanSave/ScanSaveFile.h"
#include "support/WholeFile.h"

namespace scansave_test {

inline ScanHit MakeHit(uint8_t type, uint8_t sub, uint64_t start, uint64_t size, void* extra = nullptr) {
  ScanHit h;
  h.type = type;
  h.subCode = sub;
  h.start = start;
  h.size = size;
  h.extra = extra;
  return h;
}

inline std::unique_ptr<SampleArrayList> MakeList(std::vector<std::vector<uint64_t>> arrays) {
  auto list = std::make_unique<SampleArrayList>();
  uint8_t spare = 1;
  for (auto& values : arrays) {
    auto a = std::make_unique<CountedArray>();
    a->values = std::move(values);
    for (uint8_t& b : a->spare) b = spare++;
    list->arrays.push_back(std::move(a));
  }
  return list;
}

inline ScanSaveHeader GoldenHeader() {
  ScanSaveHeader h;
  h.description = u"Model \U0001F600 X";
  h.map = {2, 2, 1, 0};
  h.mapBytes = 4;
  h.cursor = 3 * 16384;
  h.rangeStart = 0;
  h.rangeEnd = 3 * 16384;
  return h;
}

// Hits in start order, owning their extra data (the caller releases them with FreeScanHits).
inline std::vector<ScanHit> GoldenHits() {
  std::vector<ScanHit> hits;
  hits.push_back(MakeHit(46, 5, 100, 4096, MakeCarvedFileInfo(u"Author", u"", u"Title text", u"2021:03:04")));
  hits.push_back(MakeHit(44, 0, 200, 0));
  hits.push_back(MakeHit(200, 5, 300, 1234));
  auto* moov = new MoovRecord;
  moov->position = 400 * 512 + 16;
  moov->atomSize = 0x1000;
  moov->creation = 0x12345678;
  moov->reserved[0] = 0xAA;
  moov->duration = 61;
  moov->samples = MakeList({{10, 20, 30}});
  hits.push_back(MakeHit(201, 5, 400, 0, moov));
  hits.push_back(MakeHit(201, 3, 410, 0));
  auto* mdat = new MdatRecord;
  mdat->position = 500 * 512;
  mdat->size = 0x100000000;
  hits.push_back(MakeHit(202, 5, 500, 0, mdat));
  hits.push_back(MakeHit(204, 5, 16384, 0, MakeList({{7, 8}, {9}}).release()));
  MtsFragmentItem* mts = NewMtsFragmentItem();
  mts->state = 1;
  mts->startSector = 16500;
  mts->packetOffset = 64;
  mts->length = 1000000;
  mts->firstCounters = {0, -1, 3, 4};
  mts->endSector = 16500 + 1953;
  mts->lastReadBytes = 0x5000;
  mts->lastCounters = {15, -1, 2, 1};
  mts->flags = kMtsRunStartContested;
  mts->firstArrival = 0x1234;
  mts->lastArrival = 0x3ABCDEF0;
  mts->arrivalStepLow = 900;
  mts->arrivalStepHigh = 1800;
  mts->leadingNulls = 1;
  mts->trailingNulls = 2;
  hits.push_back(MakeHit(207, 5, 16500, 0, mts));
  auto* sector = static_cast<uint8_t*>(AllocMem(512, 218));
  for (int i = 0; i < 512; ++i) sector[i] = static_cast<uint8_t>(i * 7);
  // A partition table: one accepted entry (active, NTFS, 204800 sectors at 2048), the rest empty.
  std::memset(sector + 446, 0, 64);
  const uint8_t entry[16] = {0x80, 0, 0, 0, 0x07, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x20, 0x03, 0};
  std::memcpy(sector + 446, entry, sizeof(entry));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  hits.push_back(MakeHit(221, 0, 16600, 0, sector));
  auto* mft = new (AllocMem(sizeof(MftHitSummary), 225)) MftHitSummary{};
  mft->parent = 5;
  mft->recordNumber = 41;
  const std::u16string name = u"holiday.jpeg";  // 12 units
  mft->name = static_cast<char16_t*>(AllocMem(26, 574));
  std::memcpy(mft->name, name.data(), 24);
  mft->nameLength = 12;
  mft->runList = static_cast<uint8_t*>(AllocMem(40, 226));
  for (int i = 0; i < 40; ++i) mft->runList[i] = static_cast<uint8_t>(0x31 + i);
  mft->runListLength = 40;
  mft->dataSize = 123456;
  mft->allocatedSize = 126976;
  mft->flags = 0x01;
  hits.push_back(MakeHit(224, 0, 16700, 0, mft));
  hits.push_back(MakeHit(225, 0, 16800, 77));
  FatDirSummary fat;
  fat.kind = 2;
  fat.time = 0x52B3A001;
  fat.ownCluster = 9;
  fat.parentCluster = 2;
  fat.lowestCluster = 10;
  fat.highestCluster = 30;
  fat.entryCount = 4;
  fat.longNameCount = 2;
  fat.dirCount = 1;
  hits.push_back(MakeHit(229, 0, 16900, 0, new (AllocMem(sizeof(FatDirSummary), 229)) FatDirSummary(fat)));
  auto* exfat = static_cast<uint8_t*>(AllocMem(352, 231));
  for (int i = 0; i < 352; ++i) exfat[i] = static_cast<uint8_t>(255 - i);
  hits.push_back(MakeHit(231, 0, 17000, 0, exfat));
  hits.push_back(MakeHit(234, 0, 17100, 0));
  // A hit of chunk 2, taken but not done when the scan was saved.
  hits.push_back(MakeHit(46, 5, 2 * 16384 + 5, 100));
  return hits;
}

// The trailer of the golden file: a fixed entry and digest.
inline ScanSaveTrailer GoldenTrailer() {
  ScanSaveTrailer t;
  for (uint8_t i = 0; i < 16; ++i) t.digest.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  t.entry.scanMode = 1;
  t.entry.rangeLength = 3 * 16384;
  t.entry.deviceSectors = 4 * 16384;
  SetEntryText(t.entry.readSuccess, u"100%");
  SetEntryText(t.entry.scannedShare, u"50%");
  SetEntryText(t.entry.saveTime, u"2026-01-02 03:04:05");
  SetEntryText(t.entry.deviceName, u"Image (32 MB)");
  SetEntryText(t.entry.description, u"Model \U0001F600 X");
  SetEntryText(t.entry.devicePath, u"/images/disk.img");
  t.entry.deviceKind = 4;
  SetEntryText(t.entry.datPath, u"/data/ScanSave/Save_20260102_030405.dat");
  return t;
}

// Hits as a deep scan leaves them: in a fresh hit table of four chunks at least (more when the hits
// lie further), each chunk's hits in the order given. The table takes their extra data.
inline void PutInHitTable(std::vector<ScanHit> hits) {
  ClearHitTable();
  uint64_t sectors = 4 * 16384;
  for (const ScanHit& hit : hits) sectors = std::max(sectors, ChunkStartOf(hit.start) + 16384);
  AllocHitTable(sectors);
  std::vector<std::pair<uint64_t, ScanHitList>> chunks;
  for (const ScanHit& hit : hits) {
    const uint64_t chunk = ChunkStartOf(hit.start);
    auto at = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.first == chunk; });
    if (at == chunks.end()) at = chunks.insert(chunks.end(), {chunk, {}});
    at->second.push_back(hit);
  }
  for (auto& [chunk, list] : chunks) InsertBlockHits(chunk, list);
}

// The scan written to bytes by the save's writer (WriteScanSaveStream), the hits taken from the
// hit table they were put in (which is cleared afterwards, releasing their extra data).
inline std::vector<uint8_t> WriteToBytes(const ScanSaveHeader& header, std::vector<ScanHit> hits,
                                         const std::filesystem::path& file,
                                         const ScanSaveTrailer& trailer = GoldenTrailer()) {
  std::filesystem::remove(file);
  PutInHitTable(std::move(hits));
  bool ok = false;
  {
    ScanSaveStream stream;
    ok = ScanFileOpen(stream, file.u16string(), false) && WriteScanSaveStream(stream, header, trailer, nullptr) &&
         ScanFileClose(stream);
  }
  ClearHitTable();
  if (!ok) return {};
  return SlurpFile<std::vector<uint8_t>>(file);
}

// A sealed file as earlier versions wrote it: without its trailer.
inline std::vector<uint8_t> WithoutTrailer(const std::vector<uint8_t>& sealed) {
  if (sealed.size() < kScanSaveTrailerSize) return {};
  return std::vector<uint8_t>(sealed.begin(), sealed.end() - kScanSaveTrailerSize);
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  return SlurpFile<std::vector<uint8_t>>(file);
}

inline void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A read stream over the bytes as the reader meets a saved scan: a file, opened and then unlinked
// (the stream keeps it open).
inline bool OpenBytesForReading(ScanSaveStream& stream, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("unearth-scansave-" + std::to_string(getpid()) + ".dat");
  std::filesystem::remove(file);
  WriteBytes(file, bytes);
  const bool opened = ScanFileOpen(stream, file.u16string(), true);
  std::filesystem::remove(file);
  return opened;
}

inline std::filesystem::path GoldenDir() { return std::filesystem::path(UNEARTH_SOURCE_DIR) / "tests/ScanSave/golden"; }

// The English texts the system shows, as the package carries them.
inline void LoadEnglishTexts() {
  std::ifstream in(std::filesystem::path(UNEARTH_SOURCE_DIR) / "package/Lang/EN.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("//", 0) != 0) AddLanguageLine(Utf8ToUtf16(line));
  }
  SetLanguageLoaded(true);
}

// A fresh data folder for one test, removed at its end.
struct TempDataFolder {
  TempDataFolder() {
    static int serial = 0;
    path = std::filesystem::temp_directory_path() /
           ("unearth-scansave-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    SetDataFolder(path.u16string());
  }
  ~TempDataFolder() {
    SetDataFolder(u"");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path ScanSave() const { return path / "ScanSave"; }
  std::filesystem::path path;
};

}  // namespace scansave_test
