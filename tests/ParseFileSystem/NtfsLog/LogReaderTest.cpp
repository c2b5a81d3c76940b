// The $LogFile reader over logs built in memory: records cut from pages (one crossing a page),
// the checks that keep hostile lengths and offsets inside the log, and the derived records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "FoundFiles/VolumeRecord.h"
#include "LogFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"
#include "support/FuzzLength.h"
#include "support/WholeFile.h"

namespace {

constexpr uint32_t kCluster = 4096;

LogFixture::Record Sizes(uint32_t record, uint64_t size) {
  LogFixture::Record r;
  r.redoOp = r.undoOp = kLogOpSetNewAttributeSizes;
  r.redo.assign(24, 0);
  LogFixture::Put64(r.redo, 0, 0x10000);
  LogFixture::Put64(r.redo, 16, size);
  r.undo.assign(24, 0);
  r.targetVcn = record * 1024 / kCluster;
  r.clusterBlockOffset = static_cast<uint16_t>((record * 1024 % kCluster) / 512);
  return r;
}

// An index entry with a $FILE_NAME key.
std::vector<uint8_t> IndexEntry(uint32_t record, uint32_t parent, const std::u16string& name, uint64_t size,
                                bool folder, uint8_t nameSpace = 1) {
  std::vector<uint8_t> e(82 + 2 * name.size() + 6, 0);
  LogFixture::Put64(e, 0, record | (uint64_t{1} << 48));
  LogFixture::Put64(e, 16, parent | (uint64_t{1} << 48));
  LogFixture::Put64(e, 24, 132593079680000000ULL);
  LogFixture::Put64(e, 32, 133017450120000000ULL);
  LogFixture::Put64(e, 64, size);
  LogFixture::Put32(e, 72, folder ? 0x10000000 : 0x20);
  e[80] = static_cast<uint8_t>(name.size());
  e[81] = nameSpace;
  for (size_t i = 0; i < name.size(); ++i) LogFixture::Put16(e, 82 + 2 * i, name[i]);
  return e;
}

std::vector<uint8_t> Parse(std::vector<uint8_t> log, LogDerivedList& out, FileExtentList bitmap = {}) {
  ParseLogFileBuffer(log.size(), log.data(), kCluster, bitmap, out);
  return log;
}

std::string NameOf(const LogDerivedRecord& d) { return d.file.name ? Utf16ToUtf8(d.file.name) : std::string(); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  return SlurpFile<std::vector<uint8_t>>(path);
}

std::string TestData(const std::string& relative) {
  const std::string path = std::string(UNEARTH_TESTDATA_DIR) + "/" + relative;
  return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace

TEST(LogReader, RecordsBecomeDerivedRecordsAcrossAPageEdge) {
  LogFixture f;
  const uint64_t first = f.Add(Sizes(40, 0x5000));
  LogFixture::Record add;
  add.redoOp = kLogOpAddIndexEntryAllocation;
  add.undoOp = kLogOpDeleteIndexEntryAllocation;
  add.redo = IndexEntry(40, 5, u"report.docx", 0x5000, false);
  add.previousLsn = first;
  // Begins 104 bytes before the end of its page, so its bytes continue in the next page.
  const uint64_t crossing = f.Add(add, LogFixture::kPage - 104);
  LogFixture::Record del = add;
  del.redoOp = kLogOpDeleteIndexEntryRoot;
  del.undoOp = kLogOpAddIndexEntryRoot;
  del.undo = del.redo;
  del.redo.clear();
  f.Add(del);
  LogDerivedList out;
  Parse(f.Finish(), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, kLogKindSizes);
  EXPECT_EQ(out[0].recordNumber, 40u);
  EXPECT_EQ(out[0].file.size, 0x5000u);
  EXPECT_EQ(out[1].kind, kLogKindIndexAdd);
  EXPECT_EQ(out[1].lsn, crossing);
  // The offset points into the earlier page, where the record begins.
  EXPECT_EQ(out[1].logOffset, 4 * LogFixture::kPage + LogFixture::kPage - 104);
  EXPECT_EQ(NameOf(out[1]), "report.docx");
  EXPECT_EQ(out[1].parent, 5u);
  EXPECT_EQ(out[1].previousLsn, first);
  EXPECT_EQ(out[2].kind, kLogKindIndexDelete);
  EXPECT_EQ(NameOf(out[2]), "report.docx");
  FreeLogDerivedRecords(out);
}

TEST(LogReader, HostileRecordLengthsEndTheWalk) {
  // A record whose 32-bit client length wraps 48 + length to a small number, and one that claims
  // more than the page holds: the page walk must end, and nothing may be read past the page.
  for (uint32_t clientLength : {0xFFFFFFD0u, 0xFFFFFFF8u, 0x10000u, 0u}) {
    SCOPED_TRACE(clientLength);
    LogFixture f;
    f.Add(Sizes(40, 0x1000));
    f.Add(Sizes(41, 0x2000));
    std::vector<uint8_t> log = f.Finish();
    ApplyLogPageFixups(log.data(), log.size());
    LogFixture::Put32(log.data(), 4 * LogFixture::kPage + 64 + 24, clientLength);
    LogItemList items;
    ScanRcrdPage(4, log.data() + 4 * LogFixture::kPage, LogFixture::kPage, 0, items);
    EXPECT_LE(items.size(), 2u);
    FreeLogItems(items);
  }
}

TEST(LogReader, SanitiseCutsPartsThatLeaveTheCopy) {
  struct Case {
    uint16_t redoOffset, redoLength;
    uint32_t copyLength;
    bool redoKept;
  };
  // A 136-byte record (client length 88) copied in full or cut short.
  const Case cases[] = {
      {40, 24, 136, true},   // redo at 88..112
      {40, 48, 136, true},   // ends exactly at the record's end
      {80, 40, 136, false},  // inside client length + 48 but past the copy's end
      {40, 24, 100, false},  // the copy ends inside the redo data
      {200, 8, 136, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(136, 0);
    LogFixture::Put64(rec, 0, 0x1000);
    LogFixture::Put32(rec, 24, 88);
    LogFixture::Put16(rec, 52, c.redoOffset);
    LogFixture::Put16(rec, 54, c.redoLength);
    LogFixture::Put16(rec, 56, 40);
    std::vector<uint8_t> copy(rec.begin(), rec.begin() + c.copyLength);
    const bool usable = SanitiseLogRecord(c.copyLength, copy.data());
    if (c.copyLength < 136) {
      EXPECT_FALSE(usable);  // shorter than the record it holds
      continue;
    }
    ASSERT_TRUE(usable);
    EXPECT_EQ(copy[54] | (copy[55] << 8), c.redoKept ? c.redoLength : 0) << c.redoOffset << "+" << c.redoLength;
  }
  // Implausible LSNs become 0.
  std::vector<uint8_t> rec(136, 0);
  LogFixture::Put64(rec, 0, 0x0100000000000000ULL);
  LogFixture::Put64(rec, 8, 0xFFFFFFFFFFFFFFFFULL);
  LogFixture::Put32(rec, 24, 88);
  ASSERT_TRUE(SanitiseLogRecord(136, rec.data()));
  EXPECT_EQ(rec[7], 0);
  EXPECT_EQ(rec[15], 0);
}

TEST(LogReader, ShortFileRecordImageIsParsedFromAZeroedCopy) {
  // An InitializeFileRecordSegment whose redo data is a 200-byte FILE record image.
  std::vector<uint8_t> image(200, 0);
  std::memcpy(image.data(), "FILE", 4);
  LogFixture::Put16(image, 4, 0x30);
  LogFixture::Put16(image, 6, 3);
  LogFixture::Put16(image, 0x14, 0x38);
  LogFixture::Put16(image, 0x16, 1);
  LogFixture::Put32(image, 0x2C, 77);
  const std::u16string name = u"kept.txt";
  // $FILE_NAME, resident, value at 0x18.
  const uint32_t at = 0x38;
  const uint32_t valueLength = 0x42 + 2 * name.size();
  const uint32_t length = (0x18 + valueLength + 7) & ~7u;
  LogFixture::Put32(image, at, 0x30);
  LogFixture::Put32(image, at + 4, length);
  LogFixture::Put32(image, at + 0x10, valueLength);
  LogFixture::Put16(image, at + 0x14, 0x18);
  LogFixture::Put64(image, at + 0x18, 5 | (uint64_t{5} << 48));
  image[at + 0x18 + 0x40] = static_cast<uint8_t>(name.size());
  image[at + 0x18 + 0x41] = 1;
  for (size_t i = 0; i < name.size(); ++i) LogFixture::Put16(image, at + 0x18 + 0x42 + 2 * i, name[i]);
  LogFixture::Put32(image, at + length, 0xFFFFFFFF);
  LogFixture f;
  LogFixture::Record init;
  init.redoOp = kLogOpInitializeFileRecordSegment;
  init.undoOp = 0;
  init.redo = image;
  f.Add(init);
  LogDerivedList out;
  Parse(f.Finish(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, kLogKindInitRecord);
  EXPECT_EQ(out[0].recordNumber, 77u);
  EXPECT_EQ(out[0].parent, 5u);
  EXPECT_EQ(NameOf(out[0]), "kept.txt");
  FreeLogDerivedRecords(out);
}

TEST(LogReader, SortKeepsTheFirstOfEachLsn) {
  LogItemList items;
  for (uint64_t lsn : {5u, 3u, 5u, 0u, 4u}) {
    LogItem item;
    item.lsn = lsn;
    item.length = 8;
    item.bytes = static_cast<uint8_t*>(AllocMem(8, 1));
    item.bytes[0] = static_cast<uint8_t>(items.size());
    items.push_back(item);
  }
  SortLogItemsByLsn(items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].lsn, 3u);
  EXPECT_EQ(items[1].lsn, 4u);
  EXPECT_EQ(items[2].lsn, 5u);
  EXPECT_EQ(items[2].bytes[0], 0);  // the first record of LSN 5
  FreeLogItems(items);
}

TEST(LogReader, BitmapRangesMergeAndFreedClustersFindTheirRecord) {
  auto bits = [](uint16_t op, uint32_t first, uint32_t count, uint64_t vcn, uint64_t previous) {
    LogFixture::Record r;
    r.redoOp = op;
    r.undoOp = op == kLogOpSetBitsInNonresidentBitMap ? kLogOpClearBitsInNonresidentBitMap
                                                      : kLogOpSetBitsInNonresidentBitMap;
    r.redo.assign(8, 0);
    LogFixture::Put32(r.redo, 0, first);
    LogFixture::Put32(r.redo, 4, count);
    r.undo = r.redo;
    r.targetVcn = vcn;
    r.firstLcn = 0x2000 + vcn;
    r.previousLsn = previous;
    return r;
  };
  LogFixture f;
  // 0x7F00..0x7FFF of VCN 0 and 0..0xFF of VCN 1 (4096-byte clusters): one range of 512 bits.
  const uint64_t a = f.Add(bits(kLogOpSetBitsInNonresidentBitMap, 0x7F00, 0x100, 0, 0));
  f.Add(bits(kLogOpSetBitsInNonresidentBitMap, 0, 0x100, 1, a));
  // One bit outside $Bitmap (the MFT record bitmap): record 0x8000 x 0 + 93.
  const uint64_t c = f.Add(bits(kLogOpClearBitsInNonresidentBitMap, 93, 1, 0, 0));
  // A freed cluster range right after it takes its record number.
  f.Add(bits(kLogOpClearBitsInNonresidentBitMap, 0x300, 16, 2, c));
  // Records that claim no cluster range (freed file records).
  for (uint32_t i = 0; i < 4; ++i) {
    LogFixture::Record free = Sizes(200 + i, 0);
    free.redoOp = kLogOpDeallocateFileRecordSegment;
    free.undoOp = kLogOpInitializeFileRecordSegment;
    free.redo.clear();
    free.undo.clear();
    f.Add(free);
  }
  LogDerivedList out;
  Parse(f.Finish(), out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].kind, kLogKindClustersSet);
  EXPECT_EQ(out[0].bitCount, 512u);
  EXPECT_EQ(out[0].file.location, 0x7F00u * 8);
  EXPECT_EQ(out[1].kind, kLogKindMftBitCleared);
  EXPECT_EQ(out[1].recordNumber, 93u);
  EXPECT_EQ(out[2].kind, kLogKindClustersCleared);
  EXPECT_EQ(out[2].recordNumber, 93u);
  EXPECT_EQ(out[2].bitCount, 16u);
  FreeLogDerivedRecords(out);

  // Lists shorter than the five the pattern looks at are left alone.
  for (size_t n = 0; n < 5; ++n) {
    LogDerivedList small(n);
    for (LogDerivedRecord& d : small) d.kind = kLogKindClustersCleared;
    AssignBitmapRecordNumbers(small);
  }
}

// A few rounds in every run; UNEARTH_FUZZ_SECONDS=N mutates for N seconds (the long run of the
// sanitizer build), failing on any input that takes more than 5 seconds.
TEST(LogReader, FuzzedLogsAndJournalsStayInBounds) {
  // Mutations of a built log and, when present, of real Windows logs and journal data.
  std::vector<std::vector<uint8_t>> seeds;
  LogFixture f;
  uint64_t previous = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    LogFixture::Record r = Sizes(30 + i, 0x1000 * i);
    r.previousLsn = previous;
    previous = f.Add(r);
  }
  std::vector<uint8_t> built = f.Finish();
  built.resize(64 * 1024);
  seeds.push_back(built);
  for (const char* name : {"LogFile_7.bin", "LogFile_10.bin", "LogFile_10_large.bin"}) {
    const std::string path = TestData(std::string("dfir_ntfs/test_data/") + name);
    if (!path.empty()) seeds.push_back(ReadFile(path));
  }
  std::vector<uint8_t> journal;
  const std::string usn = TestData("dfir_ntfs/test_data/usnjrnlj.bin");
  journal = usn.empty() ? LogFixture::UsnRecord(40, 5, 100, 0x200, u"seed.txt") : ReadFile(usn);

  const FuzzLength length(40, 40);
  std::mt19937 random(length.ByHand() ? static_cast<uint32_t>(std::random_device()()) : 1234);
  uint64_t rounds = 0;
  for (; length.More(rounds); ++rounds) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<uint8_t> log = seeds[rounds % seeds.size()];
    const uint32_t flips = 1 + random() % 64;
    for (uint32_t k = 0; k < flips; ++k) log[random() % log.size()] = static_cast<uint8_t>(random());
    if (rounds % 5 == 0) log.resize(random() % log.size());
    LogDerivedList out;
    ParseLogFileBuffer(log.size(), log.data(), 512u << (rounds % 5), {}, out);
    FreeLogDerivedRecords(out);
    std::vector<uint8_t> j = journal;
    for (uint32_t k = 0; k < flips; ++k) j[random() % j.size()] = static_cast<uint8_t>(random());
    j.resize(random() % j.size() + 1);
    UsnItemList items;
    ParseUsnJournalChunk(j.data(), j.size(), items);
    FreeUsnItems(items);
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "round " << rounds;
  }
  if (length.ByHand()) std::printf("fuzzed %llu inputs\n", static_cast<unsigned long long>(rounds));
}
