// Real FAT volumes of the public test material with their boot sectors wiped, rebuilt by the deep
// scan end to end through unearth-probe and held against the intact image: the geometry against
// its boot sector, the listing against fls, the bytes against icat or the published MD5s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Md5.h"
#include "ProbeFatRebuildSupport.h"
#include "support/ProbeListing.h"
#include "support/Shell.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

// One image of the test material unpacked into a private temporary folder (removed again however
// the test ends), with a copy whose boot sectors are zeroed.
class WipedImage {
 public:
  // archive: below the test material; member: the image inside a zip, empty for a gzipped image.
  WipedImage(const std::string& archive, const std::string& member) {
    archive_ = std::string(UNEARTH_TESTDATA_DIR) + "/" + archive;
    present_ = fs::exists(archive_);
    if (!present_) return;
    char pattern[] = "/tmp/unearth-fatreal-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    int code = -1;
    if (member.empty()) {
      intact_ = dir_ / "intact.raw";
      RunShellCommand("gzip -dc " + ShellQuote(archive_) + " > " + ShellQuote(intact_.string()), &code);
    } else {
      intact_ = dir_ / member;
      RunShellCommand("unzip -q -o " + ShellQuote(archive_) + " -d " + ShellQuote(dir_.string()), &code);
    }
    if (code != 0 || !fs::exists(intact_)) return;
    std::string bytes = ReadFileText(intact_);
    if (bytes.size() < 512 * 16) return;
    // FAT32 keeps a backup of its boot and FSInfo sectors at 6 and 7: wipe the first 12 sectors
    // (the reserved area is at least 32 sectors there). FAT12/16 has only sector 0.
    const bool fat32 = std::memcmp(bytes.data() + 82, "FAT32", 5) == 0;
    std::memset(bytes.data(), 0, fat32 ? 12 * 512 : 512);
    wiped_ = dir_ / "wiped.raw";
    std::ofstream(wiped_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ready_ = true;
  }
  ~WipedImage() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  bool Present() const { return present_; }
  bool Ready() const { return ready_; }
  const std::string& Archive() const { return archive_; }
  const fs::path& Dir() const { return dir_; }
  const fs::path& Intact() const { return intact_; }
  const fs::path& Wiped() const { return wiped_; }

 private:
  std::string archive_;
  fs::path dir_, intact_, wiped_;
  bool present_ = false;
  bool ready_ = false;
};

// The "fat" line the rebuild must print for the intact boot sector: the first sector of cluster
// 2, the cluster size, and for FAT32 the first FAT.
std::string ExpectedFatLine(const fs::path& intact) {
  const std::string b = ReadFileText(intact).substr(0, 512);
  auto u16 = [&](size_t o) { return static_cast<uint32_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  const uint32_t bytesPerSector = u16(11), reserved = u16(14), rootEntries = u16(17);
  const uint32_t spc = static_cast<uint8_t>(b[13]), fats = static_cast<uint8_t>(b[16]);
  const uint32_t fatSectors = u16(22) != 0 ? u16(22) : u32(36);
  const uint32_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t dataStart = reserved + static_cast<uint64_t>(fats) * fatSectors + rootSectors;
  const std::string table = rootEntries == 0 ? std::to_string(reserved) : "none";
  return "fat start=" + std::to_string(dataStart) + " spc=" + std::to_string(spc) + " table=" + table + " ";
}

struct RebuiltVolume {
  std::string output;
  std::vector<std::string> fatLines;
  bool rootFound = false;                       // a FAT12/16 root region before the data start
  std::string caption;                          // of the volume rebuilt at the data start
  std::map<std::u16string, ProbeEntry> listing;  // its paths below the caption, ASCII case folded
  std::map<std::u16string, std::string> written;  // folded path -> the file the probe wrote
};

// `unearth-probe deep IMAGE --rebuild --out OUT`, and the rebuilt FAT volume whose data starts at
// dataStart (it starts at its root region when a FAT12/16 root was found).
bool DeepRebuild(const fs::path& image, const fs::path& out, uint64_t dataStart, RebuiltVolume& v) {
  if (!RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image.string()) + " --rebuild --out " + ShellQuote(out.string()),
                v.output)) {
    return false;
  }
  std::vector<std::vector<std::string>> rows;
  uint64_t volumeStart = dataStart;
  std::istringstream lines(v.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fat ", 0) == 0) {
      v.fatLines.push_back(line);
      const size_t root = line.find(" root=");
      if (line.rfind("fat start=" + std::to_string(dataStart) + " ", 0) == 0 && root != std::string::npos) {
        volumeStart = std::stoull(line.substr(root + 6));
        v.rootFound = true;
      }
    }
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[0] == "volume" && f[2] == "15" && std::stoull(f[4]) == volumeStart) v.caption = f[6];
    if (f.size() == 4 && (f[0] == "d" || f[0] == "f")) rows.push_back(f);
  }
  if (v.caption.empty()) return true;
  const std::string prefix = "/" + v.caption + "/";
  for (const auto& f : rows) {
    if (f[3].rfind(prefix, 0) != 0) continue;
    const std::u16string folded = FoldAscii(Utf8ToUtf16(f[3].substr(prefix.size())));
    v.listing[folded] = {f[0] == "d", f[1] == "1", std::stoull(f[2])};
    v.written[folded] = (out / f[3].substr(1)).string();
  }
  return true;
}

std::string Md5Hex(const std::string& bytes) {
  CMd5 md5;
  std::string digest = md5.Digest(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  for (char& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return digest;
}

// ---- Volumes made by mkfs.fat (the dfir test data) ----

struct RealCase {
  const char* image;
  // The rebuild finds the volume. Without enough folders that start with "." entries the
  // directory sectors cast too few votes for a geometry, and nothing may be made up.
  bool rebuilt;
};

class ProbeFatRealRebuild : public ::testing::TestWithParam<RealCase> {};

TEST_P(ProbeFatRealRebuild, WipedBootSectorGivesTheIntactTree) {
  const RealCase& c = GetParam();
  const WipedImage img(std::string("dfir_ntfs/test_data/") + c.image + ".raw.gz", "");
  if (!img.Present()) GTEST_SKIP() << "test material not present: " << img.Archive();
  ASSERT_TRUE(img.Ready());
  const std::string fatLine = ExpectedFatLine(img.Intact());
  const uint64_t dataStart = std::stoull(fatLine.substr(std::strlen("fat start=")));
  RebuiltVolume v;
  // A folder chain that loops back must end: the probe's own exit bounds the run.
  ASSERT_TRUE(DeepRebuild(img.Wiped(), img.Dir() / "out", dataStart, v)) << v.output.substr(0, 3000);
  // Whatever is rebuilt has the geometry of the intact boot sector.
  for (const std::string& line : v.fatLines) EXPECT_EQ(line.rfind(fatLine, 0), 0u) << line << " wanted " << fatLine;
  if (!c.rebuilt) {
    EXPECT_TRUE(v.fatLines.empty());
    return;
  }
  EXPECT_TRUE(HasLinePrefix(v.fatLines, fatLine)) << fatLine << "\n" << v.output.substr(0, 3000);
  ASSERT_FALSE(v.caption.empty()) << v.output.substr(0, 3000);
  // The FAT12/16 root lies in the fixed region before the data area, which the wipe left: it is
  // found, and with it the top folders' names.
  EXPECT_TRUE(v.rootFound) << v.output.substr(0, 3000);

  const auto fls = FlsListing(img.Intact().string(), true);
  ASSERT_FALSE(fls.empty()) << "fls gave nothing (sleuthkit missing?)";
  uint32_t files = 0, compared = 0;
  for (const auto& [path, e] : fls) {
    const auto it = v.listing.find(path);
    EXPECT_NE(it, v.listing.end()) << "missing " << Utf16ToUtf8(path);
    if (it == v.listing.end()) continue;
    const ProbeEntry& got = it->second;
    EXPECT_EQ(got.folder, e.directory) << Utf16ToUtf8(path);
    EXPECT_EQ(got.deleted, e.deleted) << Utf16ToUtf8(path);
    if (e.directory) continue;
    EXPECT_EQ(got.size, e.size) << Utf16ToUtf8(path);
    // icat takes a tenth of a second per file: the bytes of every eighth file and of every
    // deleted one.
    if (files++ % 8 != 0 && !e.deleted) continue;
    const std::string want = RunShellCommand("icat " + ShellQuote(img.Intact().string()) + " " + e.inode);
    EXPECT_EQ(ReadFileText(v.written[it->first]), want) << Utf16ToUtf8(path);
    ++compared;
  }
  for (const auto& [path, entry] : v.listing) EXPECT_TRUE(fls.count(path)) << "extra " << Utf16ToUtf8(path);
  EXPECT_GE(compared, files / 8);
  EXPECT_GT(compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ProbeFatRealRebuild,
    ::testing::Values(
        // 513 folders of one file each.
        RealCase{"fat16", true}, RealCase{"fat12", true},
        // Two deleted folders of deleted entries in the root: two groups, too few votes.
        RealCase{"fat_deleted_dir", false},
        // The folder that holds all others names itself as its parent (its sector is no directory
        // hit), and the forty folders below it are empty: no folder votes, and the scan ends.
        RealCase{"fat32_loop", false}),
    [](const auto& info) { return std::string(info.param.image); });

// ---- DFTT #6: a FAT16 volume made and emptied by Windows XP ----

// Its root lies in the fixed region before the data area, which the wipe leaves: the deleted
// folder "dir1" is named by its deleted entry there, and what stood in it keeps its names, sizes
// and bytes (frag3.dat's freed chain is read as contiguous clusters, which gives the "incorrect"
// digest the ground truth lists for it).
TEST(ProbeFatRealRebuild, Dftt6DeletedFolderBelowTheLostRoot) {
  const WipedImage img("dftt/6-undel-fat.zip", "6-undel-fat/6-fat-undel.dd");
  if (!img.Present()) GTEST_SKIP() << "test material not present: " << img.Archive();
  ASSERT_TRUE(img.Ready());
  const std::string html = ReadFileText(img.Dir() / "6-undel-fat" / "index.html");
  std::map<std::string, std::pair<uint64_t, std::string>> truth;  // name -> size, MD5
  const std::regex row(R"(<tt>\\([^<]+)</tt></td><td>(\d+)</td><td><tt>([0-9a-f]{32})</tt>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
    truth[(*it)[1]] = {std::stoull((*it)[2]), (*it)[3]};
  std::map<std::string, std::string> contiguous;  // last name part -> the digest of a contiguous read
  const std::regex wrong(R"(<tt>\\([^<]+)</tt></td><td><tt>([0-9a-f]{32})</tt>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), wrong); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    contiguous[name.substr(name.rfind('\\') + 1)] = (*it)[2];
  }
  ASSERT_EQ(truth.size(), 6u);
  ASSERT_EQ(contiguous.count("frag3.dat"), 1u);

  const std::string fatLine = ExpectedFatLine(img.Intact());
  ASSERT_EQ(fatLine, "fat start=88 spc=2 table=none ");
  RebuiltVolume v;
  ASSERT_TRUE(DeepRebuild(img.Wiped(), img.Dir() / "out", 88, v)) << v.output.substr(0, 3000);
  EXPECT_TRUE(HasLinePrefix(v.fatLines, fatLine)) << v.output.substr(0, 3000);
  EXPECT_TRUE(v.rootFound) << v.output.substr(0, 3000);
  ASSERT_FALSE(v.caption.empty()) << v.output.substr(0, 3000);

  const char16_t tag = FoldAscii(std::u16string(1, GetDeletedNameChar()))[0];
  for (const std::string name : {"dir1\\mult2.dat", "dir1\\dir2\\frag3.dat"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(truth.count(name), 1u);
    // Below dir1: each part's first letter may be the deleted-name character.
    std::u16string below = FoldAscii(Utf8ToUtf16(name.substr(name.find('\\') + 1)));
    std::replace(below.begin(), below.end(), u'\\', u'/');
    const std::u16string* found = nullptr;
    for (const auto& [path, e] : v.listing) {
      const size_t slash = path.find(u'/');
      if (slash == std::u16string::npos || path.size() - slash - 1 != below.size()) continue;
      bool same = true;
      for (size_t i = 0; i < below.size() && same; ++i) {
        const bool partStart = i == 0 || below[i - 1] == u'/';
        same = path[slash + 1 + i] == below[i] || (partStart && path[slash + 1 + i] == tag);
      }
      if (same) found = &path;
    }
    ASSERT_NE(found, nullptr) << v.output.substr(0, 6000);
    const ProbeEntry& e = v.listing.at(*found);
    // Windows marked only dir1's own entry in the root: the entries in its cluster are live.
    EXPECT_FALSE(e.deleted);
    EXPECT_EQ(e.size, truth[name].first);
    const std::string lastPart = name.substr(name.rfind('\\') + 1);
    const std::string want = contiguous.count(lastPart) ? contiguous[lastPart] : truth[name].second;
    const std::string bytes = ReadFileText(v.written.at(*found));
    EXPECT_EQ(bytes.size(), truth[name].first);
    EXPECT_EQ(Md5Hex(bytes), want);
  }
}

}  // namespace
#endif
