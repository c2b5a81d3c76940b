// Lost exFAT volumes rebuilt by the deep scan from the directory runs it found, end to end through
// unearth-probe on the disk of make-exfat-rebuild-disk.sh: with the boot regions gone (b.img: the
// root survives, the folder-link vote places the heap), and formatted again over its FAT and root
// (ct.img, with typed files: the hit vote places it); and the same volume placed beyond sector
// 2^32 of a sparse image. Also a small Windows-made volume (512-byte clusters, its folders back to
// back and its root in pieces between them) whose boot regions were lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ParsedVolume.h"
#include "support/ProbeListing.h"
#include "support/Shell.h"

#if defined(UNEARTH_PROBE) && defined(UNEARTH_EXFAT_FIXTURE_GEN)
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolumeStart = 1157120;
constexpr uint64_t kHeapStart = 1161216;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExfatRebuildDisk {
 public:
  static const ExfatRebuildDisk& Get() {
    static ExfatRebuildDisk disk;
    return disk;
  }
  const std::string& Error() const { return error_; }
  // The shared disks and trees: read them, never change them.
  fs::path Dir() const { return dir_; }
  // This process's own temporary folder, for the probe's output and derived images.
  fs::path Scratch() const { return scratch_.Path(); }

 private:
  // Made once per build folder; the key holds the script, the generator program and the versions
  // of the tools the script runs.
  ExfatRebuildDisk() {
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-exfat-rebuild-disk.sh";
    const std::string key =
        FixtureKeyOfFiles({script, UNEARTH_EXFAT_FIXTURE_GEN}) +
        FixtureKeyOfTools({"PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -V", "PATH=$PATH:/usr/sbin:/sbin tune.exfat -V",
                           "PATH=$PATH:/usr/sbin:/sbin sfdisk -v", "/usr/bin/convert -version"});
    const SharedFixture set = SharedFixtureDir("exfat-rebuild", key, [&](const std::string& dir) {
      int code = -1;
      const std::string log =
          RunShellCommand(ShellQuote(script) + " " + ShellQuote(dir) + " " + ShellQuote(UNEARTH_EXFAT_FIXTURE_GEN) + " 2>&1",
                          &code);
      return code == 0 ? std::string() : "make-exfat-rebuild-disk.sh failed: " + log;
    });
    error_ = set.error;
    dir_ = set.dir;
  }
  fs::path dir_;
  TempFolder scratch_{"unearth-exfatrebuild"};
  std::string error_;
};

struct ManifestEntry {
  std::string path;
  uint64_t size = 0;
  std::string layout;
  bool deleted = false;
};

std::vector<ManifestEntry> Manifest(const fs::path& tree) {
  std::vector<ManifestEntry> out;
  std::ifstream in(tree / "MANIFEST");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    ManifestEntry e;
    std::string size, deleted;
    std::getline(f, e.path, '\t');
    std::getline(f, size, '\t');
    std::getline(f, e.layout, '\t');
    std::getline(f, deleted, '\t');
    e.size = std::stoull(size);
    e.deleted = deleted == "1";
    out.push_back(e);
  }
  return out;
}

struct DeepRun {
  std::string output;
  std::vector<std::string> exfatLines;
  std::map<uint64_t, std::string> captions;  // rebuilt exFAT volumes by start sector
  // The listing of every volume: caption -> path below it -> entry.
  std::map<std::string, std::map<std::u16string, ProbeEntry>> listing;
};

bool RunDeep(const std::string& args, DeepRun& run) {
  if (!RunProbe(UNEARTH_PROBE, "deep " + args + " --rebuild", run.output)) return false;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("exfat ", 0) == 0) run.exfatLines.push_back(line);
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[0] == "volume" && f[2] == "16") run.captions[std::stoull(f[4])] = f[6];
    if (f.size() == 4 && (f[0] == "d" || f[0] == "f") && f[3].size() > 1 && f[3][0] == '/') {
      const size_t end = f[3].find('/', 1);
      if (end == std::string::npos) continue;
      run.listing[f[3].substr(1, end - 1)][Utf8ToUtf16(f[3].substr(end + 1))] = {f[0] == "d", f[1] == "1",
                                                                                  std::stoull(f[2])};
    }
  }
  return true;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ProbeExfatRebuild, BootRegionsLostRootKept) {
  const ExfatRebuildDisk& disk = ExfatRebuildDisk::Get();
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  const fs::path out = disk.Scratch() / "out-b";
  DeepRun run;
  ASSERT_TRUE(RunDeep(ShellQuote((disk.Dir() / "b.img").string()) + " --out " + ShellQuote(out.string()), run))
      << run.output.substr(0, 3000);
  EXPECT_TRUE(HasLine(run.exfatLines, "exfat heap=1161216 spc=8 stage=2 how=links ")) << run.output.substr(0, 3000);
  ASSERT_TRUE(run.captions.count(kHeapStart)) << run.output.substr(0, 3000);
  const std::string caption = run.captions[kHeapStart];
  const auto& ours = run.listing[caption];
  // Every entry fls gives for the intact volume, with its path, deleted flag and size.
  const auto fls = FlsListing((disk.Dir() / "disk.img").string(), false, "-f exfat -o " + std::to_string(kVolumeStart));
  ASSERT_GT(fls.size(), 150u);
  for (const auto& [path, e] : fls) {
    const auto it = ours.find(path);
    EXPECT_NE(it, ours.end()) << "missing " << Utf16ToUtf8(path);
    if (it == ours.end()) continue;
    EXPECT_EQ(it->second.folder, e.directory) << Utf16ToUtf8(path);
    EXPECT_EQ(it->second.deleted, e.deleted) << Utf16ToUtf8(path);
    if (!e.directory) {
      EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
    }
  }
  // The live files' bytes, but for the fragmented ones: without a FAT they are read contiguously.
  for (const ManifestEntry& e : Manifest(disk.Dir() / "tree")) {
    if (e.deleted || e.layout == "fragmented") continue;
    EXPECT_EQ(ReadAll(out / caption / e.path), ReadAll(disk.Dir() / "tree" / e.path)) << e.path;
  }
}

TEST(ProbeExfatRebuild, FormattedAgainOverItsRootTypedFilesPlaceTheHeap) {
  const ExfatRebuildDisk& disk = ExfatRebuildDisk::Get();
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  const fs::path out = disk.Scratch() / "out-c";
  DeepRun run;
  ASSERT_TRUE(RunDeep(ShellQuote((disk.Dir() / "ct.img").string()) + " --out " + ShellQuote(out.string()), run))
      << run.output.substr(0, 3000);
  EXPECT_TRUE(HasLine(run.exfatLines, "exfat heap=1161216 spc=8 stage=2 how=hits ")) << run.output.substr(0, 3000);
  ASSERT_TRUE(run.captions.count(kHeapStart)) << run.output.substr(0, 3000);
  const fs::path rebuilt = out / run.captions[kHeapStart];
  // The folders' own entries were in the old root: every file is found by name and bytes below a
  // "DirNNNNNNNN" placeholder (or below its own folder, for the files of "Album 1/Inner").
  std::multimap<std::string, fs::path> found;
  for (auto it = fs::recursive_directory_iterator(rebuilt); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) found.emplace(it->path().filename().string(), it->path());
  }
  uint32_t checked = 0;
  for (const ManifestEntry& e : Manifest(disk.Dir() / "ttree")) {
    if (e.deleted || e.layout == "fragmented") continue;
    const fs::path rel(e.path);
    if (rel.parent_path().empty()) continue;  // the root's own files went with the root
    const std::string bytes = ReadAll(disk.Dir() / "ttree" / e.path);
    bool same = false;
    auto range = found.equal_range(rel.filename().string());
    for (auto it = range.first; it != range.second && !same; ++it) same = ReadAll(it->second) == bytes;
    EXPECT_TRUE(same) << e.path;
    ++checked;
  }
  EXPECT_GT(checked, 150u);
  bool placeholder = false;
  for (const auto& entry : fs::directory_iterator(rebuilt)) placeholder |= entry.path().filename().string().rfind("Dir", 0) == 0;
  EXPECT_TRUE(placeholder);
}

TEST(ProbeExfatRebuild, LostVolumePastSector2To32ReadsAsPlacedLow) {
  const ExfatRebuildDisk& disk = ExfatRebuildDisk::Get();
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  // The damaged volume of b.img placed at sector 2^32 + 2048 of a sparse 2200 GiB image.
  const fs::path big = disk.Scratch() / "big.img";
  const uint64_t at = (uint64_t{1} << 32) + 2048;
  int code = -1;
  const std::string log = RunShellCommand(
      "truncate -s 2200G " + ShellQuote(big.string()) + " && dd if=" + ShellQuote((disk.Dir() / "b.img").string()) +
          " of=" + ShellQuote(big.string()) + " bs=512 skip=" + std::to_string(kVolumeStart) +
          " count=262144 seek=" + std::to_string(at) + " conv=notrunc,sparse status=none 2>&1",
      &code);
  if (code != 0) GTEST_SKIP() << "no sparse 2200 GiB file here: " << log;
  DeepRun low, high;
  const fs::path lowOut = disk.Scratch() / "out-low", highOut = disk.Scratch() / "out-high";
  ASSERT_TRUE(RunDeep(ShellQuote((disk.Dir() / "b.img").string()) + " --out " + ShellQuote(lowOut.string()), low));
  ASSERT_TRUE(RunDeep(ShellQuote(big.string()) + " --start " + std::to_string(uint64_t{1} << 32) +
                          " --count 300000 --out " + ShellQuote(highOut.string()),
                      high))
      << high.output.substr(0, 3000);
  fs::remove(big);
  const uint64_t heap = at + (kHeapStart - kVolumeStart);
  EXPECT_TRUE(HasLine(high.exfatLines, "exfat heap=" + std::to_string(heap) + " spc=8 stage=2 ")) << high.output.substr(0, 3000);
  ASSERT_TRUE(high.captions.count(heap) && low.captions.count(kHeapStart));
  const std::string lowCaption = low.captions[kHeapStart], highCaption = high.captions[heap];
  const auto& lowList = low.listing[lowCaption];
  const auto& highList = high.listing[highCaption];
  EXPECT_GT(lowList.size(), 150u);
  EXPECT_EQ(highList.size(), lowList.size());
  for (const auto& [path, e] : lowList) {
    const auto it = highList.find(path);
    ASSERT_NE(it, highList.end()) << Utf16ToUtf8(path);
    EXPECT_EQ(it->second.folder, e.folder);
    EXPECT_EQ(it->second.deleted, e.deleted);
    EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
  }
  // The same bytes in every file copied.
  uint32_t compared = 0;
  for (auto it = fs::recursive_directory_iterator(lowOut / lowCaption); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), lowOut / lowCaption);
    EXPECT_EQ(ReadAll(highOut / highCaption / rel), ReadAll(it->path())) << rel;
    ++compared;
  }
  EXPECT_GT(compared, 150u);
}

TEST(ProbeExfatRebuild, WindowsVolumeWithFoldersBackToBack) {
  const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/dfir_ntfs/test_data/exfat_win.raw.gz";
  if (!fs::exists(archive)) GTEST_SKIP() << "test material not present: " << archive;
  char pattern[] = "/tmp/unearth-exfatwin-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string volume = (dir / "vol.raw").string(), image = (dir / "win.img").string();
  // The volume at sector 2048 of a 64 MiB image, its sectors 0-23 (both boot regions) zeroed.
  int code = -1;
  const std::string log = RunShellCommand(
      "gzip -dc " + ShellQuote(archive) + " > " + ShellQuote(volume) + " && truncate -s 64M " + ShellQuote(image) +
          " && dd if=" + ShellQuote(volume) + " of=" + ShellQuote(image) +
          " bs=512 seek=2048 conv=notrunc status=none && dd if=/dev/zero of=" + ShellQuote(image) +
          " bs=512 seek=2048 count=24 conv=notrunc status=none 2>&1",
      &code);
  ASSERT_EQ(code, 0) << log;
  DeepRun run;
  const fs::path out = dir / "out";
  ASSERT_TRUE(RunDeep(ShellQuote(image) + " --out " + ShellQuote(out.string()), run)) << run.output.substr(0, 3000);
  // Heap at 2048 + 256, found by the folder links alone (the volume holds no typed file).
  EXPECT_TRUE(HasLine(run.exfatLines, "exfat heap=2304 spc=1 stage=2 how=links ")) << run.output.substr(0, 3000);
  ASSERT_TRUE(run.captions.count(2304)) << run.output.substr(0, 3000);
  const std::string caption = run.captions[2304];
  const auto& ours = run.listing[caption];
  // fls's entries with the same path, deleted flag and size. The listing shows a folder through
  // the files it holds: folders without a file below them are left out of the count.
  const auto fls = FlsListing(volume, false);
  ASSERT_GT(fls.size(), 600u);
  auto holdsFile = [&](const std::u16string& folder) {
    for (auto it = fls.lower_bound(folder + u"/"); it != fls.end() && it->first.starts_with(folder + u"/"); ++it) {
      if (!it->second.directory) return true;
    }
    return false;
  };
  // The live files as the same tools read them, all in one run (an icat per file costs minutes on
  // a loaded machine).
  const fs::path peer = dir / "peer";
  const std::string recovered = RunShellCommand("tsk_recover -a -f exfat " + ShellQuote(volume) + " " +
                                                ShellQuote(peer.string()) + " 2>&1", &code);
  ASSERT_EQ(code, 0) << recovered;
  uint32_t counted = 0, exact = 0, bytesChecked = 0;
  for (const auto& [path, e] : fls) {
    if (e.directory && !holdsFile(path)) continue;
    ++counted;
    const auto it = ours.find(path);
    if (it == ours.end() || it->second.folder != e.directory || it->second.deleted != e.deleted ||
        (!e.directory && it->second.size != e.size)) {
      ADD_FAILURE() << "not as fls has it: " << Utf16ToUtf8(path);
      continue;
    }
    ++exact;
    if (e.directory || e.deleted) continue;
    // The live files' bytes (the fragmented one too: its FAT survived the boot regions).
    const fs::path peerFile = peer / fs::path(Utf16ToUtf8(path));
    EXPECT_TRUE(fs::is_regular_file(peerFile)) << Utf16ToUtf8(path);
    EXPECT_TRUE(ReadAll(out / caption / fs::path(Utf16ToUtf8(path))) == ReadAll(peerFile)) << Utf16ToUtf8(path);
    ++bytesChecked;
  }
  EXPECT_GT(counted, 400u);
  EXPECT_GE(exact * 100, counted * 95u);
  EXPECT_GT(bytesChecked, 390u);
  // Nothing walked twice: no placeholder folder for a piece of the root or of a folder's chain.
  for (const auto& [path, e] : ours) EXPECT_FALSE(path.starts_with(u"Dir")) << Utf16ToUtf8(path);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
#endif
