// The scan the golden scan-save file holds: every payload kind once, and one hit in a chunk that
// was taken but not done.
#pragma once

#include <unistd.h>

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
  hits.push_back(MakeHit(207, 5, 16500, 0, mts));
  auto* sector = static_cast<uint8_t*>(AllocMem(512, 218));
  for (int i = 0; i < 512; ++i) sector[i] = static_cast<uint8_t>(i * 7);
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

// The golden scan written to bytes through the writer.
inline std::vector<uint8_t> WriteToBytes(const ScanSaveHeader& header, const std::vector<ScanHit>& hits,
                                         const std::filesystem::path& file) {
  std::filesystem::remove(file);
  {
    ScanSaveStream stream;
    if (!ScanFileOpen(stream, file.u16string(), false)) return {};
    if (!WriteScanSaveHeader(stream, header) || !WriteScanHits(stream, hits, nullptr)) return {};
    if (!ScanFileClose(stream)) return {};
  }
  return SlurpFile<std::vector<uint8_t>>(file);
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  return SlurpFile<std::vector<uint8_t>>(file);
}

inline void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path GoldenDir() { return std::filesystem::path(UNEARTH_SOURCE_DIR) / "tests/ScanSave/golden"; }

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
