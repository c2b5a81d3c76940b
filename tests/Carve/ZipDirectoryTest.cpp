// The zip directory read in place against minizip: wherever the reading in place answers, it gives
// the entries and member bytes minizip gives; on the sample archives, on archives with bytes before
// them, a comment, data descriptors or zip64 records, and on every sample with single bytes changed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Base/ZipMemory.h"
#include "Carve/Formats/ZipDirectory.h"
#include "support/CrashTestFiles.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

namespace fs = std::filesystem;
using Read = ZipDirectory::Read;

std::vector<uint8_t> ReadArchive(const fs::path& path) {
  return SlurpFile<std::vector<uint8_t>>(path);
}

// What a comparison of one archive saw.
struct Seen {
  bool opened = false;   // the reading in place answered for the directory
  int membersRead = 0;   // members it answered for
};

// minizip's walk: each entry's name (as its lookup compares it) and position.
struct MinizipEntry {
  std::string name;
  unz64_file_pos at{};
};

std::vector<MinizipEntry> MinizipEntries(unzFile zip) {
  std::vector<MinizipEntry> entries;
  for (int err = unzGoToFirstFile(zip); err == UNZ_OK; err = unzGoToNextFile(zip)) {
    char name[257] = {};
    if (unzGetCurrentFileInfo64(zip, nullptr, name, 256, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    MinizipEntry e;
    e.name.assign(name, strnlen(name, 256));
    if (unzGetFilePos64(zip, &e.at) != UNZ_OK) break;
    entries.push_back(e);
  }
  return entries;
}

// Every answer of the reading in place equals minizip's, for two limits (one that cuts members).
Seen CompareWithMinizip(const std::vector<uint8_t>& bytes, const std::string& label) {
  Seen seen;
  ZipDirectory directory;
  if (!directory.Open(bytes.data(), bytes.size())) return seen;
  std::vector<std::pair<std::string, uint64_t>> walked;
  const bool whole = directory.Walk([&](std::string_view name, uint64_t header) {
    walked.emplace_back(std::string(name), header);
    return true;
  });
  MemZipArchive archive(bytes.data(), bytes.size());
  EXPECT_NE(archive.File(), nullptr) << label << ": opened in place, not by minizip";
  if (!archive.File()) return seen;
  seen.opened = true;
  const std::vector<MinizipEntry> entries = MinizipEntries(archive.File());
  if (whole) {
    EXPECT_EQ(walked.size(), entries.size()) << label;
  } else {
    EXPECT_LE(walked.size(), entries.size()) << label;
  }
  for (size_t i = 0; i < walked.size() && i < entries.size(); ++i) {
    EXPECT_EQ(walked[i].first, entries[i].name) << label << " entry " << i;
    for (uint32_t limit : {uint32_t{100}, uint32_t{163840}}) {
      std::vector<uint8_t> inPlace;
      const Read r = directory.ReadPrefix(walked[i].second, limit, inPlace);
      if (r == Read::kUnsure) continue;
      ++seen.membersRead;
      std::vector<uint8_t> expected;
      const bool read = unzGoToFilePos64(archive.File(), &entries[i].at) == UNZ_OK &&
                        ReadCurrentZipEntryPrefix(archive.File(), limit, expected);
      EXPECT_EQ(r == Read::kData, read) << label << " entry " << i << " limit " << limit;
      EXPECT_TRUE(inPlace == expected) << label << " entry " << entries[i].name << " limit " << limit;
    }
  }
  return seen;
}

std::vector<fs::path> SampleArchives() {
  const std::string m = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";
  std::vector<fs::path> paths;
  for (const std::string& p :
       {m + "docx.docx", m + "docx.1.docx", m + "pptx.pptx", m + "xlsx.xlsx", m + "xlsx.1.xlsx", m + "xlsx.2.xlsx",
        m + "zip.zip", m + "odt.odt", std::string("/usr/share/forensics-samples/original-files/text1/a-text.docx"),
        std::string("/usr/share/doc/afl++-doc/afl/testcases/archives/common/zip/small_archive.zip"),
        std::string("/usr/share/clamav-testfiles/clam.zip")}) {
    if (fs::exists(p)) paths.push_back(p);
  }
  return paths;
}

// The samples are read in place exactly as minizip reads them, and so are they with bytes before
// them (a carved start that is not the archive's own). The Office documents are read in place
// (zip's own archives carry extra fields in their directory and are left to minizip).
TEST(ZipDirectory, SamplesReadInPlaceAsMinizipReadsThem) {
  const std::vector<fs::path> samples = SampleArchives();
  if (samples.empty()) GTEST_SKIP() << "no sample packages installed";
  for (const fs::path& path : samples) {
    std::vector<uint8_t> bytes = ReadArchive(path);
    const Seen plain = CompareWithMinizip(bytes, path.string());
    EXPECT_TRUE(plain.opened) << path;
    bytes.insert(bytes.begin(), 1000, 'x');
    const Seen shifted = CompareWithMinizip(bytes, path.string() + " shifted");
    EXPECT_TRUE(shifted.opened) << path;
    const std::string kind = path.extension().string();
    if (kind == ".docx" || kind == ".xlsx" || kind == ".pptx" || kind == ".odt") {
      EXPECT_GT(plain.membersRead, 0) << path;
      EXPECT_EQ(shifted.membersRead, plain.membersRead) << path;
    }
  }
}

// Archives of the forms writers make: a comment, stored members, data descriptors from a stream,
// zip64 records; the reading in place either answers as minizip does or leaves them to it.
TEST(ZipDirectory, WrittenArchivesAgreeWithMinizip) {
  TempFolder dir("unearth-zipdir");
  int code = -1;
  RunShellCommand("cd '" + dir.Path().string() +
                      "' && seq 1 20000 > s.txt && head -c 5000 /dev/urandom > r.bin && "
                      "zip -q -X -z c.zip s.txt r.bin < s.txt && zip -q -X -0 st.zip s.txt r.bin && "
                      "zip -q -X - s.txt r.bin | cat > dd.zip && zip -q -X -fz z64.zip s.txt r.bin",
                  &code);
  if (code != 0) GTEST_SKIP() << "no zip";
  int opened = 0;
  for (const char* name : {"c.zip", "st.zip", "dd.zip", "z64.zip"}) {
    const std::vector<uint8_t> bytes = ReadArchive(dir.Path() / name);
    opened += CompareWithMinizip(bytes, name).opened ? 1 : 0;
  }
  EXPECT_GE(opened, 2);  // the plain and stored archives at least
  ZipDirectory directory;
  const std::vector<uint8_t> z64 = ReadArchive(dir.Path() / "z64.zip");
  EXPECT_FALSE(directory.Open(z64.data(), z64.size())) << "zip64 records are left to minizip";
}

// Every sample with one byte changed, at places in its directory, headers and data: wherever the
// reading in place still answers, minizip gives the same.
TEST(ZipDirectory, DamagedSamplesAgreeWithMinizip) {
  const std::vector<fs::path> samples = SampleArchives();
  if (samples.empty()) GTEST_SKIP() << "no sample packages installed";
  std::mt19937 rng(11);
  int answered = 0;
  for (const fs::path& path : samples) {
    const std::vector<uint8_t> original = ReadArchive(path);
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bytes = original;
      // Half of the changes in the last 2 KiB, where the directory and end record lie.
      const size_t tail = std::min<size_t>(bytes.size(), 2048);
      const size_t at = round % 2 ? bytes.size() - 1 - rng() % tail : rng() % bytes.size();
      bytes[at] = static_cast<uint8_t>(round % 3 == 0 ? 0xFF : bytes[at] ^ (1u << (rng() % 8)));
      answered += CompareWithMinizip(bytes, path.string() + " byte " + std::to_string(at)).membersRead;
    }
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
