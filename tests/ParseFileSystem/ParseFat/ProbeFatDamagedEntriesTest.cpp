// One damaged entry in the root of a real FAT32 volume (make-fat-damaged-entries.sh), one kind of
// damage per row, through unearth-probe's quick scan against the manifest written before the
// damage: the volume is parsed and every undamaged entry is listed, as fls lists it too; the
// damaged entry is passed over with a line in the trace, or kept where only its date or its long
// name is wrong. The deep scan puts the subfolder's live file where it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DiskAccess/LeBytes.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ProbeListing.h"
#include "support/Shell.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

struct ManifestEntry {
  bool folder = false;
  uint64_t size = 0;
};

// "<d|f> TAB size TAB path", by folded path.
std::map<std::u16string, ManifestEntry> ReadManifest(const fs::path& file) {
  std::map<std::u16string, ManifestEntry> out;
  std::ifstream in(file);
  std::string kind, size, path;
  while (std::getline(in, kind, '\t') && std::getline(in, size, '\t') && std::getline(in, path)) {
    out[FoldAscii(Utf8ToUtf16(path))] = {kind == "d", std::stoull(size)};
  }
  return out;
}

// The root directory's first sector of a FAT32 image, read and written back whole.
class RootSector {
 public:
  explicit RootSector(const std::string& image) : image_(image) {
    std::fstream f(image_, std::ios::in | std::ios::binary);
    uint8_t boot[512];
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    FatGeometry g;
    GetFatGeometryOf(boot, 0, kFsKindFat32, g);
    offset_ = FatClusterSector(g, g.rootCluster) * 512;
    f.seekg(static_cast<std::streamoff>(offset_));
    f.read(reinterpret_cast<char*>(bytes_), sizeof bytes_);
    std::memcpy(original_, bytes_, sizeof bytes_);
  }
  // The entry whose 11 name bytes are these.
  uint8_t* Entry(const char* name11) {
    for (uint32_t i = 0; i < 16; ++i) {
      if (std::memcmp(bytes_ + 32 * i, name11, 11) == 0) return bytes_ + 32 * i;
    }
    ADD_FAILURE() << "no entry " << name11;
    static uint8_t none[32];
    return none;
  }
  void Write() const { Put(bytes_); }
  void Restore() {
    std::memcpy(bytes_, original_, sizeof bytes_);
    Put(original_);
  }

 private:
  void Put(const uint8_t* sector) const {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset_));
    f.write(reinterpret_cast<const char*>(sector), 512);
  }
  std::string image_;
  uint64_t offset_ = 0;
  uint8_t bytes_[512] = {};
  uint8_t original_[512] = {};
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProbeFatDamagedEntries, OneOddEntryLosesNothingElse) {
  const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-damaged-entries.sh";
  const SharedFixture set =
      ScriptFixtureSet("fat-damaged-entries", script, {"dpkg-query -W dosfstools mtools faketime"});
  ASSERT_TRUE(set.error.empty()) << set.error;
  const std::map<std::u16string, ManifestEntry> manifest = ReadManifest(fs::path(set.dir) / "manifest.txt");
  ASSERT_EQ(manifest.size(), 5u);
  TempFolder scratch("unearth-fatdamaged");
  const std::string image = (scratch.Path() / "damaged.img").string();
  RunShellCommand("cp --sparse=always " + ShellQuote(set.dir + "/base.img") + " " + ShellQuote(image));
  const std::string trace = (scratch.Path() / "trace.txt").string();
  RootSector root(image);

  struct Row {
    const char* name;
    std::function<void(RootSector&)> damage;
    const char16_t* damaged;   // the manifest path whose entry is changed, or null
    const char16_t* listedAs;  // what the quick scan lists for it: null when it is passed over
  };
  const Row rows[] = {
      {"a bad character in an 8.3 name", [](RootSector& r) { r.Entry("ALPHA   TXT")[1] = '?'; }, u"ALPHA.TXT",
       nullptr},
      {"a label of bad characters", [](RootSector& r) { std::memcpy(r.Entry("DAMAGED    "), "A/B", 3); }, nullptr,
       nullptr},
      {"an impossible date", [](RootSector& r) { StoreLe16(r.Entry("CHARLIE BIN") + 24, (41 << 9) | (13 << 5) | 4); },
       u"CHARLIE.BIN", u"CHARLIE.BIN"},
      {"a start cluster past the end", [](RootSector& r) { StoreLe16(r.Entry("CHARLIE BIN") + 20, 0x0FFF); },
       u"CHARLIE.BIN", nullptr},
      {"a size past the volume", [](RootSector& r) { StoreLe32(r.Entry("CHARLIE BIN") + 28, 0xF0000000); },
       u"CHARLIE.BIN", nullptr},
      {"a bad long-name checksum", [](RootSector& r) { (r.Entry("BRAVOL~1BIN") - 32)[13] ^= 0xFF; },
       u"Bravo long name.bin", u"BRAVOL~1.BIN"},
      {"stale bytes after the end mark",
       [](RootSector& r) {
         // An old entry whose first byte was zeroed, right after the last one.
         uint8_t* last = r.Entry("CHARLIE BIN");
         std::memcpy(last + 32, last, 32);
         std::memcpy(last + 32, "\0LDFILE BIN", 11);
       },
       nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    root.Restore();
    row.damage(root);
    root.Write();
    fs::remove(trace);
    ::setenv("UNEARTH_TRACE", trace.c_str(), 1);
    std::map<std::u16string, ProbeEntry> listed;
    std::string output;
    const bool parsed = ProbeListing(UNEARTH_PROBE, image, "", listed, output);
    ::unsetenv("UNEARTH_TRACE");
    if (!parsed) {
      ADD_FAILURE() << "the volume was not parsed: " << output;
      continue;
    }

    std::map<std::u16string, ManifestEntry> expected = manifest;
    if (row.damaged) {
      const ManifestEntry entry = expected.at(FoldAscii(row.damaged));
      expected.erase(FoldAscii(row.damaged));
      if (row.listedAs) expected[FoldAscii(row.listedAs)] = entry;
    }
    std::set<std::u16string> paths;
    for (const auto& [path, e] : listed) paths.insert(path);
    std::set<std::u16string> wanted;
    for (const auto& [path, e] : expected) wanted.insert(path);
    EXPECT_EQ(paths, wanted) << output;
    for (const auto& [path, e] : expected) {
      const auto it = listed.find(path);
      if (it == listed.end()) continue;
      EXPECT_EQ(it->second.folder, e.folder) << Utf16ToUtf8(path);
      EXPECT_FALSE(it->second.deleted) << Utf16ToUtf8(path);
      if (!e.folder) {
        EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
      }
    }
    // A peer reads every undamaged entry the same.
    const auto fls = FlsListing(image, true);
    for (const auto& [path, e] : manifest) {
      if (row.damaged && path == FoldAscii(row.damaged)) continue;
      const auto it = fls.find(path);
      ASSERT_NE(it, fls.end()) << "fls misses " << Utf16ToUtf8(path);
      if (!e.folder) {
        EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
      }
    }
    // An entry passed over leaves its trace.
    const bool skipped = row.damaged && !row.listedAs;
    EXPECT_EQ(ReadText(trace).find("FAT directory entry skipped") != std::string::npos, skipped) << ReadText(trace);

    if (std::strcmp(row.name, "a bad character in an 8.3 name") == 0) {
      // The deep scan too walks the root: the subfolder's live file stays live, in its folder.
      ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image), output)) << output;
      std::istringstream lines(output);
      std::string line;
      uint32_t inner = 0;
      while (std::getline(lines, line)) {
        if (line.find("INNER.TXT") == std::string::npos) continue;
        ++inner;
        EXPECT_EQ(line.rfind("f\t0\t505\t/", 0), 0u) << line;
        EXPECT_TRUE(line.size() > 15 && line.substr(line.size() - 15) == ")/SUB/INNER.TXT") << line;
      }
      EXPECT_EQ(inner, 1u) << output;
    }
  }
}

}  // namespace
#endif
