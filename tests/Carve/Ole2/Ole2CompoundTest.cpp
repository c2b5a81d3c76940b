// Compound files: sizing and typing by the deep scan's checker, the damaged forms it must refuse,
// version-4 files, and the checker waiting for later data; real documents from Debian packages
// where they are installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Formats/Ole2Compound.h"
#include "Carve/Ole2/Ole2Builder.h"
#include "support/Shell.h"

using namespace ole2_test;

namespace {

// Directories of packaged test documents. Tests that use them skip the cases whose files are
// missing.
const char* const kClamDir = "/usr/share/clamav-testfiles";
const char* const kMimeDir = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata";

// Calls the size checker and drops its `needed` output. The returned code is 5 when the file is
// accepted with a size, 6 when it is refused, and 3 when the checker waits for later data.
uint32_t SizeOf(const Bytes& file, uint64_t& size, uint32_t& type) {
  uint64_t needed = 0;
  return ole2::GetOle2Size(ole2::Bytes(file.data(), file.size()), size, type, needed);
}

Stream Filler(const char* name, size_t size, uint8_t value = 0x41) { return {name, Bytes(size, value)}; }

// Runs the checker the way the deep scan does: the file at sector `at` of one 8 MiB block.
uint32_t CarveAt(const Bytes& file, uint64_t at, CarveItem& item, Bytes& block) {
  // 16384 sectors of 512 bytes make the 8 MiB block. Only the part of the file that fits after
  // sector `at` is copied.
  block.assign(16384 * 512, 0);
  std::copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), block.size() - at * 512)),
            block.begin() + static_cast<std::ptrdiff_t>(at * 512));
  item = CarveItem{};
  // The checker may replace this starting type. The real-document cases expect 90 or 87 after the
  // call.
  item.type = 36;
  item.start = at;
  return ParseFileByType(block.data(), static_cast<uint32_t>(block.size()), item, 0);
}

class Ole2Checker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The carved names hold dates, so the time zone is fixed to keep them the same on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    RegisterFileCheckers();
  }
};

}  // namespace

TEST_F(Ole2Checker, SizeAndTypeFromTheStreamNames) {
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    uint32_t result;
    uint32_t type;
  };
  const Case cases[] = {
      {"Word", {Filler("WordDocument", 5000), Filler("1Table", 600)}, 5, 36},
      {"Excel", {Filler("\x05SummaryInformation", 200), Filler("Workbook", 3000)}, 5, 87},
      {"Excel 5", {Filler("Book", 100)}, 5, 87},
      {"PowerPoint", {Filler("Current User", 50), Filler("PowerPoint Document", 9000)}, 5, 90},
      {"pictures alone", {Filler("Pictures", 100)}, 5, 90},
      {"Project", {Filler("Props", 100)}, 5, 91},
      {"Visio", {Filler("VisioDocument", 100)}, 5, 96},
      {"the first known name decides", {Filler("Workbook", 100), Filler("WordDocument", 100)}, 5, 87},
      // Nothing to say what it is: not carved.
      {"only the summary", {Filler("\x05SummaryInformation", 300)}, 6, 0},
  };
  for (const Case& c : cases) {
    // The builder gives each stream a name that decides the type. The size must then match the
    // whole built file.
    const Image image = BuildOle2(c.streams);
    uint64_t size = 0;
    uint32_t type = 0;
    EXPECT_EQ(SizeOf(image.bytes, size, type), c.result) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    if (c.result == 5) {
      EXPECT_EQ(size, image.bytes.size()) << c.name;
    }
  }
}

TEST_F(Ole2Checker, DamagedTablesAndChainsAreRefused) {
  const Image good = BuildOle2({Filler("WordDocument", 5000), Filler("1Table", 600)});
  // The directory start and the first stream's start address the FAT entries that the cases
  // damage.
  const uint32_t dir = good.firstDirectory;
  const uint32_t word = good.streamStart[0];
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int width;
    uint32_t result;
  };
  const Case cases[] = {
      {"bad signature", 7, 0, 1, 6},
      {"sector shift neither 9 nor 12", 30, 10, 2, 6},
      {"a sector follows two others", good.FatEntryOffset(word + 3), word + 1, 4, 6},
      // Its only successor is itself: the table check passes, the walk does not.
      {"the directory chain comes back on itself", good.FatEntryOffset(dir), dir, 4, 6},
      {"successor beyond the table", good.FatEntryOffset(word), 100000, 4, 6},
      {"entry below -4", good.FatEntryOffset(word), 0xFFFFFFFA, 4, 6},
      {"FAT count disagrees with the DIFAT", 44, 2, 4, 6},
      {"a FAT sector listed twice", 80, good.fatSector, 4, 6},
      {"FAT sector beyond 128 MiB", 76, 0x00400000, 4, 6},
      {"DIFAT count beyond any file", 72, 0x7FFFFFFF, 4, 6},
      {"root entry renamed", good.EntryOffset(0), 'X', 2, 6},
      {"directory start beyond the table", 48, 5000, 4, 6},
      // A FAT sector past the data, inside the limits: wait for it.
      {"FAT sector later on the disk", 76, 3000, 4, 3},
  };
  for (const Case& c : cases) {
    Bytes file = good.bytes;
    // The width picks a 1-, 2- or 4-byte overwrite at `at`.
    if (c.width == 1) file[c.at] = static_cast<uint8_t>(c.value);
    if (c.width == 2) StoreLe16(&file[c.at], static_cast<uint16_t>(c.value));
    if (c.width == 4) StoreLe32(&file[c.at], c.value);
    uint64_t size = 0;
    uint32_t type = 0;
    EXPECT_EQ(SizeOf(file, size, type), c.result) << c.name;
  }
  // The cycle passes the table check: only following the chain finds it.
  std::vector<int32_t> table = {1, 0, -2};
  EXPECT_TRUE(ole2::ValidateOle2Chains(table));
  std::vector<uint32_t> chain;
  EXPECT_FALSE(ole2::FollowOle2Chain(0, table, 0, chain));
  EXPECT_TRUE(ole2::FollowOle2Chain(2, table, 0, chain));
}

TEST_F(Ole2Checker, VersionFourUsesItsSectorSize) {
  // With 4096-byte sectors, the 9000-byte stream lies in regular sectors and the 700-byte one in
  // the mini stream.
  const Image image = BuildOle2({Filler("WordDocument", 9000), Filler("1Table", 700)}, 4096);
  uint64_t size = 0;
  uint32_t type = 0;
  ASSERT_EQ(SizeOf(image.bytes, size, type), 5u);
  EXPECT_EQ(size, image.bytes.size());
  EXPECT_EQ(type, 36u);
  ole2::Ole2File file;
  ASSERT_TRUE(ole2::OpenOle2(ole2::Bytes(image.bytes.data(), image.bytes.size()), file));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(ole2::FindOle2Stream(file, u"WordDocument", stream));
  EXPECT_EQ(stream, Bytes(9000, 0x41));
  ASSERT_TRUE(ole2::FindOle2Stream(file, u"1table", stream));  // names compare without case
  EXPECT_EQ(stream, Bytes(700, 0x41));
}

TEST_F(Ole2Checker, VersionFourFileOfTheGenerator) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no python3";
  // The process id in the name keeps parallel runs apart. The directory is removed once the file
  // is read.
  const auto dir = std::filesystem::temp_directory_path() / ("ole2-v4-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "v4.doc").string();
  const std::string command = std::string(python) + " " UNEARTH_SOURCE_DIR "/tests/fixtures/mkole4.py " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes file = ReadFile(out);
  // The peer reader sees the same streams, when it is installed.
  int code = -1;
  // Errors go to /dev/null, and a nonzero code (olefile missing) skips the comparison.
  const std::string peer = RunShellLine(std::string(python) + " -c \"import olefile; o = olefile.OleFileIO('" + out +
                                            "'); print(o.sector_size, len(o.openstream('WordDocument').read()), "
                                            "len(o.openstream('1Table').read()))\" 2>/dev/null",
                                        &code);
  if (code == 0) {
    // Sector size, then the lengths of the two streams.
    EXPECT_EQ(peer, "4096 16384 4096");
  }
  std::filesystem::remove_all(dir);
  // Eight 4096-byte sectors, the header counted as one.
  ASSERT_EQ(file.size(), 32768u);
  uint64_t size = 0;
  uint32_t type = 0;
  ASSERT_EQ(SizeOf(file, size, type), 5u);
  EXPECT_EQ(size, 32768u);
  EXPECT_EQ(type, 36u);
}

TEST_F(Ole2Checker, StreamsUnderTheCutoffComeFromTheMiniStream) {
  // 4096 is exactly the cutoff, so the first stream uses regular sectors and the 4095-byte one
  // uses mini sectors. Each stream gets its own byte pattern so a mix-up shows.
  Bytes big(4096), small(4095);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 13 + 1);
  const Image image = BuildOle2({{"WordDocument", big}, {"1Table", small}});
  ole2::Ole2File file;
  ASSERT_TRUE(ole2::OpenOle2(ole2::Bytes(image.bytes.data(), image.bytes.size()), file));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(ole2::FindOle2Stream(file, u"WordDocument", stream));
  EXPECT_EQ(stream, big);
  ASSERT_TRUE(ole2::FindOle2Stream(file, u"1Table", stream));
  EXPECT_EQ(stream, small);
  EXPECT_FALSE(ole2::FindOle2Stream(file, u"Word", stream));  // whole names only
  // Left in place, the same bytes come out of any range, across sector and mini-sector ends.
  for (const auto& [name, bytes] : {std::pair{u"WordDocument", big}, std::pair{u"1Table", small}}) {
    ole2::Ole2Stream located;
    ASSERT_TRUE(ole2::LocateOle2Stream(file, name, located));
    EXPECT_EQ(located.size, bytes.size());
    // The ranges cover single bytes, spans across 64-byte and 512-byte ends, and the whole stream.
    for (const auto& [offset, count] : {std::pair<uint64_t, uint64_t>{0, 1}, {60, 10}, {500, 30}, {1, 4000}, {0, bytes.size()}}) {
      Bytes part(count);
      ASSERT_TRUE(ole2::ReadOle2StreamBytes(file, located, offset, count, part.data()));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
          << offset << "+" << count;
    }
    uint8_t past[2];
    // Reaches one byte past the end, so the read must fail.
    EXPECT_FALSE(ole2::ReadOle2StreamBytes(file, located, bytes.size() - 1, 2, past));
  }
}

TEST_F(Ole2Checker, StreamSizeIsBoundedByItsChain) {
  // A directory size of almost 4 GiB: the stream is what its chain holds.
  Image image = BuildOle2({Filler("WordDocument", 5000), Filler("1Table", 600)});
  // Offset 120 of entry 1 is the WordDocument stream's size field.
  StoreLe32(&image.bytes[image.EntryOffset(1) + 120], 0xFFFFFFF0);
  ole2::Ole2File file;
  ASSERT_TRUE(ole2::OpenOle2(ole2::Bytes(image.bytes.data(), image.bytes.size()), file));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(ole2::FindOle2Stream(file, u"WordDocument", stream));
  // 5000 bytes take ceil(5000/512) = 10 sectors, so 5120 bytes.
  EXPECT_EQ(stream.size(), 5120u);  // ten sectors
}

TEST_F(Ole2Checker, CheckerWaitsForTheRestOfTheFile) {
  // The file starts 4 sectors before the end of its block: the first call asks for the rest.
  const Image image = BuildOle2({Filler("\x05SummaryInformation", 200), Filler("Workbook", 20000)});
  // Sector 16380. The 20000-byte workbook alone needs far more than the 4 sectors left in the
  // block.
  const uint64_t at = 16384 - 4;
  CarveItem item;
  Bytes block;
  ASSERT_EQ(CarveAt(image.bytes, at, item, block), 3u);
  // The requested range starts at the file and reaches past the block's last sector (16383), but
  // no further than the file's last sector.
  EXPECT_EQ(item.neededFirst, at);
  EXPECT_GT(item.neededLast, 16383u);
  EXPECT_LE(item.neededLast, at + image.bytes.size() / 512 - 1);
  // The tail buffer then holds both chunks from sector 0.
  Bytes two(2 * 16384 * 512, 0);
  std::copy(image.bytes.begin(), image.bytes.end(), two.begin() + static_cast<std::ptrdiff_t>(at * 512));
  // Repeated calls continue from the item's state. At most 8 rounds are allowed while the result
  // stays 3.
  for (int round = 0; round < 8 && item.result == 3; ++round)
    ParseFileByType(two.data(), static_cast<uint32_t>(two.size()), item, 0);
  ASSERT_EQ(item.result, 5u);
  EXPECT_EQ(item.size, image.bytes.size());
  EXPECT_EQ(item.type, 87u);
  // The checker leaves an allocation in `extra` when it succeeds, and the test frees it.
  FreeMem(item.extra);
}

TEST_F(Ole2Checker, RealDocuments) {
  struct Case {
    std::filesystem::path path;
    uint64_t size;
    uint32_t type;
    const char16_t* namePrefix;  // of the carved name, from the summary and the text
  };
  const Case cases[] = {
      {std::filesystem::path(kClamDir) / "clam.ole.doc", 16384, 36, u"acab__2008-08-03__"},
      // One byte past its structure: the FAT's size.
      {std::filesystem::path(kClamDir) / "clam.ppt", 33792, 90, u"2008-06-03__"},
      // No summary information: named by its first words.
      {std::filesystem::path(kMimeDir) / "doc.doc", 8704, 36, u"Simple doc f"},
      {std::filesystem::path(kMimeDir) / "xls.xls", 25088, 87, u"Microsoft Office User__2018-08-17__"},
      {std::filesystem::path(kMimeDir) / "ppt.ppt", 43008, 90, u"Microsoft Office User__2018-08-17__"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    ++seen;
    const Bytes file = ReadFile(c.path);
    CarveItem item;
    Bytes block;
    // Each file is carved at sector 100 of a block, as the deep scan would find it.
    ASSERT_EQ(CarveAt(file, 100, item, block), 5u) << c.path;
    EXPECT_EQ(item.size, c.size) << c.path;
    EXPECT_EQ(item.type, c.type) << c.path;
    std::u16string name;
    // The name comes from the facts the checker stored in `extra`. Only its prefix is compared.
    ASSERT_TRUE(BuildCarvedName(item.type, name, 100, static_cast<CarvedFileInfo*>(item.extra)));
    EXPECT_EQ(name.substr(0, std::u16string_view(c.namePrefix).size()), c.namePrefix) << c.path;
    FreeMem(item.extra);
  }
  // Skips only when none of the documents are installed. Any one present runs its checks.
  if (seen == 0) GTEST_SKIP() << "clamav-testfiles and the mimetype test data are not installed";
}
