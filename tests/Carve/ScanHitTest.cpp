/*
 * Checks the fixed byte layouts that scan hits and carved-file info records are written in and
 * read back from, and that freeing a hit's extra data releases its memory. Each layout is compared
 * byte for byte with a hand-built expected buffer, then read back, with a buffer one byte short
 * refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/ScanHit.h"

namespace {

TEST(ScanHitForms, GoldenBytes) {
  ScanHit hit;
  hit.type = 46;
  hit.subCode = 5;
  hit.start = 0x0102030405060708ull;
  hit.size = 0x1122334455667788ull;
  int marker = 0;
  hit.extra = &marker;  // a pointer never reaches a file
  // Short form: type, subCode, then start and size as 8 little-endian bytes each, 18 bytes in all;
  // start 0x0102030405060708 is written 08 07 … 01.
  const std::vector<uint8_t> common = {46,   5,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                                       0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  const ScanHitShortBytes shortForm = WriteScanHitShortBytes(hit);
  EXPECT_EQ(std::vector<uint8_t>(shortForm.begin(), shortForm.end()), common);

  ScanHit back;
  ASSERT_TRUE(ReadScanHitShortBytes(shortForm.data(), shortForm.size(), back));
  EXPECT_EQ(back.type, 46);
  EXPECT_EQ(back.subCode, 5);
  EXPECT_EQ(back.start, hit.start);
  EXPECT_EQ(back.size, hit.size);
  EXPECT_EQ(back.extra, nullptr);
  // One byte short of 18 is rejected.
  EXPECT_FALSE(ReadScanHitShortBytes(shortForm.data(), 17, back));
}

TEST(ScanHitForms, CarvedFileInfoGoldenBytesAndReadBack) {
  CarvedFileInfo* info = MakeCarvedFileInfo(u"Ann", u"", u"Hi", u"2024-05-06T10:00:00Z");
  ASSERT_NE(info, nullptr);
  const CarvedFileInfoBytes bytes = WriteCarvedFileInfo(*info);
  // A zero-filled 280-byte record of UTF-16LE text: "Hi" lands at byte 128, and the timestamp at
  // 256 keeps only its 10-unit date.
  std::vector<uint8_t> expected(280, 0);
  auto put = [&](size_t at, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      expected[at + 2 * i] = static_cast<uint8_t>(text[i]);
      expected[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
  };
  put(0, u"Ann");
  put(128, u"Hi");
  put(256, u"2024-05-06");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

  CarvedFileInfo* back = ReadCarvedFileInfo(bytes.data(), bytes.size());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::u16string(back->t1), u"Ann");
  EXPECT_EQ(std::u16string(back->t4), u"2024-05-06");
  EXPECT_EQ(ReadCarvedFileInfo(bytes.data(), 279), nullptr);
  FreeMem(back);
  FreeMem(info);
}

TEST(ScanHitForms, FreeHitExtraReleasesOwnedDataAndZeroesTheHit) {
  // Comparing heap totals shows the sector copy was freed, and that freeing the INDX hit releases
  // nothing else.
  const uint64_t before = HeapTotalBytes();
  ScanHit sector;
  sector.type = 223;
  sector.start = 63;
  sector.extra = AllocMem(512, kTagHitSectorCopy);
  FreeHitExtra(sector);
  EXPECT_EQ(sector.type, 0);
  EXPECT_EQ(sector.start, 0u);
  EXPECT_EQ(sector.extra, nullptr);
  ScanHit indx;  // an INDX hit keeps a number, not a block
  indx.type = 225;
  indx.size = 77;
  FreeHitExtra(indx);
  EXPECT_EQ(HeapTotalBytes(), before);
}

}  // namespace
