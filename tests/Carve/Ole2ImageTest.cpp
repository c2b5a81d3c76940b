// Office compound files laid into a raw image between zeros and random data, one across a chunk
// edge: the deep scan (through the probe) sizes each by its FAT, gives it its document type, and
// copies it out byte for byte under its metadata name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeListing.h"
#include "support/Shell.h"
#include "support/SparseImage.h"
#include "support/WholeFile.h"

#ifdef UNEARTH_PROBE
namespace {

struct Placed {
  std::filesystem::path path;
  uint64_t sector;
  uint32_t type;
  uint64_t size;     // what the FAT says: the copy holds this many of the file's bytes
  const char* ext;
};

std::string FileBytes(const std::filesystem::path& path) {
  return SlurpFile<std::string>(path);
}

}  // namespace

TEST(Ole2Image, DeepScanCarvesEveryCompoundFileWhole) {
  const std::filesystem::path clam = "/usr/share/clamav-testfiles";
  const std::filesystem::path mime = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata";
  if (!std::filesystem::exists(clam / "clam.ole.doc") || !std::filesystem::exists(mime / "xls.xls"))
    GTEST_SKIP() << "clamav-testfiles or the mimetype test data are not installed";
  if (RunShellLine("/usr/bin/python3 -c 'import xlwt, xlrd' 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "python3-xlwt or python3-xlrd is not installed";
  char pattern[] = "/tmp/unearth-ole2-XXXXXX";
  const char* made = mkdtemp(pattern);
  ASSERT_NE(made, nullptr);
  const std::filesystem::path dir = made;
  int rc = -1;
  RunShellCommand("/usr/bin/python3 " UNEARTH_SOURCE_DIR "/tests/fixtures/mkxls.py '" + (dir / "book.xls").string() +
                      "' '" + (dir / "book.txt").string() + "' && /usr/bin/python3 " UNEARTH_SOURCE_DIR
                      "/tests/fixtures/mkole4.py '" + (dir / "v4.doc").string() + "'",
                  &rc);
  ASSERT_EQ(rc, 0);

  constexpr uint64_t kSectors = 4 * 16384;
  const std::vector<Placed> files = {
      {clam / "clam.ole.doc", 100, 36, 16384, "doc"},
      {mime / "xls.xls", 2000, 87, 25088, "xls"},
      {mime / "ppt.ppt", 5000, 90, 43008, "ppt"},
      // 478 sectors from 100 before the first chunk's end.
      {dir / "book.xls", 16284, 87, 244736, "xls"},
      {mime / "doc.doc", 20000, 36, 8704, "doc"},
      {dir / "v4.doc", 30000, 36, 32768, "doc"},
      // One byte past its structure, which the copy leaves out.
      {clam / "clam.ppt", 40000, 90, 33792, "ppt"},
  };
  SparseImage image(kSectors);
  std::mt19937_64 random(77);
  std::vector<uint8_t> noise(4000 * 512);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  image.WriteBytes(45000 * 512, noise.data(), noise.size());
  image.WriteBytes(10000 * 512, noise.data(), noise.size());
  for (const Placed& f : files) image.WriteFileAt(f.sector, f.path.string());

  const std::string out = (dir / "out").string();
  std::string output;
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image.PathUtf8()) + " --list-hits --out " + ShellQuote(out),
                       output))
      << output;
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> hits;  // start -> type, size
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("hit\t", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint32_t type = 0, sub = 0;
    uint64_t start = 0, size = 0;
    fields >> type >> sub >> start >> size;
    hits[start] = {type, size};
  }
  for (const Placed& f : files) {
    SCOPED_TRACE(f.path.string());
    ASSERT_EQ(hits.count(f.sector), 1u) << output;
    EXPECT_EQ(hits[f.sector].first, f.type);
    EXPECT_EQ(hits[f.sector].second, f.size);
    // The copy: "<metadata>__<hex start>.<ext>" or "<hex start>.<ext>".
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx.%s", static_cast<unsigned long long>(f.sector), f.ext);
    std::string copied;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      if (name == hex || (name.size() > std::strlen(hex) + 2 && name.ends_with(std::string("__") + hex)))
        copied = entry.path().string();
    }
    ASSERT_FALSE(copied.empty()) << hex << "\n" << output;
    EXPECT_EQ(FileBytes(copied), FileBytes(f.path).substr(0, f.size));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
#endif
