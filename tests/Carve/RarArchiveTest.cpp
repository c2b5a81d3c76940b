// The RAR block walk and listing on hand-built archives of RAR 1.5 to 4.x blocks and on the RAR
// sample of afl++-doc, whose entries bsdtar names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Formats/RarArchive.h"
#include "ArchiveTestBytes.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

// Blocks with zero CRCs: the walk and the listing do not check them.
struct RarBuilder {
  std::vector<uint8_t> bytes{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

  RarBuilder() {
    Put16(bytes, 0);
    bytes.push_back(0x73);
    Put16(bytes, 0);
    Put16(bytes, 13);
    Put16(bytes, 0);
    Put32(bytes, 0);
  }
  // A file header with its packed data; highPacked set adds flag 0x100 and the high size words.
  void File(const std::string& name, uint32_t packed, uint32_t unpacked, uint16_t date, uint16_t time,
            uint32_t highPacked = 0, bool large = false) {
    const uint16_t flags = static_cast<uint16_t>(0x8000 | (large ? 0x100 : 0));
    const size_t fixed = large ? 40 : 32;
    Put16(bytes, 0);
    bytes.push_back(0x74);
    Put16(bytes, flags);
    Put16(bytes, static_cast<uint16_t>(fixed + name.size()));
    Put32(bytes, packed);
    Put32(bytes, unpacked);
    bytes.push_back(2);  // host OS
    Put32(bytes, 0);     // file CRC
    Put16(bytes, time);
    Put16(bytes, date);
    bytes.push_back(29);  // version
    bytes.push_back(0x30);
    Put16(bytes, static_cast<uint16_t>(name.size()));
    Put32(bytes, 0x20);  // attributes
    if (large) {
      Put32(bytes, highPacked);
      Put32(bytes, 0);
    }
    bytes.insert(bytes.end(), name.begin(), name.end());
    if (!large) bytes.insert(bytes.end(), packed, 'd');
  }
  void Block(uint8_t type, uint16_t size) {
    Put16(bytes, 0);
    bytes.push_back(type);
    Put16(bytes, 0);
    Put16(bytes, size);
    bytes.insert(bytes.end(), size - 7u, 0);
  }
  void End() { Block(0x7B, 7); }
};

CarveItem CheckRar(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> block(kChunkBytes, 0);
  std::copy(file.begin(), file.end(), block.begin());
  CarveItem item;
  item.type = 62;
  ParseFileByType(block.data(), kChunkBytes, item, 0);
  return item;
}

constexpr uint16_t kDate = (44 << 9) | (5 << 5) | 1;  // 2024-05-01
constexpr uint16_t kTime = (13 << 11) | (45 << 5) | 3;  // 13:45:06

class RarArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    RegisterFileCheckers();
    ClearLanguageTable();
    AddLanguageLine(u"ZipDetail:Ratio Date Time Name");
    SetLanguageLoaded(true);
  }
  void TearDown() override { ClearLanguageTable(); }
};

TEST_F(RarArchiveTest, BlocksAreWalkedToTheEndBlock) {
  RarBuilder rar;
  rar.File("a.txt", 300, 1000, kDate, kTime);
  rar.End();
  const CarveItem item = CheckRar(rar.bytes);
  EXPECT_EQ(item.result, kCarveSizeKnown);
  EXPECT_EQ(item.size, 7u + 13u + (32u + 5u + 300u) + 7u);
  EXPECT_EQ(item.size, rar.bytes.size());

  // An old-style comment block (0x75) is not walked.
  RarBuilder comment;
  comment.Block(0x75, 20);
  comment.End();
  EXPECT_EQ(CheckRar(comment.bytes).result, kCarveFailed);

  // A sub-block and an end block of another size are stepped over.
  RarBuilder sub;
  sub.Block(0x7A, 30);
  sub.Block(0x7B, 13);
  sub.File("b", 10, 10, kDate, kTime);
  sub.End();
  EXPECT_EQ(CheckRar(sub.bytes).size, sub.bytes.size());
}

// A file of 4 GiB or more keeps the high word of its packed size at offset 32: the walk goes on
// 4 GiB further instead of taking the end block after the header.
TEST_F(RarArchiveTest, LargeFileEntriesAddTheHighSizeWord) {
  RarBuilder rar;
  rar.File("big.iso", 0x200, 0x200, kDate, kTime, 1, true);
  const uint64_t headerEnd = rar.bytes.size();
  rar.End();
  const CarveItem item = CheckRar(rar.bytes);
  EXPECT_EQ(item.result, kCarveNeedsData);
  const uint64_t next = headerEnd + 0x100000200ull;
  EXPECT_EQ(item.offset, next);
  EXPECT_EQ(item.neededFirst, next / 512);
}

TEST_F(RarArchiveTest, ListingLinesAndWhatIsLeftOut) {
  RarBuilder rar;
  rar.File("stored.bin", 1000, 1000, kDate, kTime);
  rar.File("packed.txt", 57, 100, kDate, kTime);
  rar.File("tiny.txt", 1, 1000, kDate, kTime);    // below 1 %: still listed
  rar.File("empty.txt", 0, 0, kDate, kTime);      // 0 bytes: not listed
  rar.File("huge.iso", 0, 0x10, kDate, kTime, 0, true);  // flag 0x100: not listed
  rar.End();
  std::u16string text;
  ASSERT_TRUE(BuildRarDetail(rar.bytes.data(), static_cast<uint32_t>(rar.bytes.size()), text));
  EXPECT_EQ(text,
            u"Ratio Date Time Name\r\n"
            u"100%    2024-05-01 13:45   stored.bin\r\n"
            u"57%     2024-05-01 13:45   packed.txt\r\n"
            u"0%      2024-05-01 13:45   tiny.txt\r\n");
  // A header cut by the end of the data ends the listing without reading past it.
  for (size_t cut = 0; cut < rar.bytes.size(); cut += 7) {
    BuildRarDetail(rar.bytes.data(), static_cast<uint32_t>(cut), text);
    EXPECT_EQ(text.rfind(u"Ratio Date Time Name\r\n", 0), 0u);
  }
}

TEST_F(RarArchiveTest, DosTimesAreNormalised) {
  const std::tm t = DosDateTimeToTime(static_cast<uint16_t>((44 << 9) | (3 << 5) | 0), 0);  // 2024-03-00
  EXPECT_EQ(t.tm_year + 1900, 2024);
  EXPECT_EQ(t.tm_mon + 1, 2);
  EXPECT_EQ(t.tm_mday, 29);
  const std::tm u = DosDateTimeToTime(kDate, kTime);
  EXPECT_EQ(u.tm_hour, 13);
  EXPECT_EQ(u.tm_min, 45);
  EXPECT_EQ(u.tm_sec, 6);
}

TEST_F(RarArchiveTest, SampleArchiveIsSizedAndListedLikeBsdtar) {
  const std::filesystem::path sample = "/usr/share/doc/afl++-doc/afl/testcases/archives/common/rar/small_archive.rar";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "afl++-doc missing";
  const std::vector<uint8_t> file = SlurpFile<std::vector<uint8_t>>(sample);
  const CarveItem item = CheckRar(file);
  EXPECT_EQ(item.result, kCarveSizeKnown);
  EXPECT_EQ(item.size, file.size());
  std::u16string text;
  ASSERT_TRUE(BuildRarDetail(file.data(), static_cast<uint32_t>(file.size()), text));
  int code = -1;
  const std::string listed = RunShellLine("bsdtar -tf '" + sample.string() + "'", &code);
  if (code != 0) GTEST_SKIP() << "bsdtar missing";
  EXPECT_NE(text.find(U16("   " + listed + "\r\n")), std::u16string::npos) << Utf16ToUtf8(text);
}

}  // namespace
