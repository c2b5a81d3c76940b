// Deleted FAT32 files whose entries lost the high word of their first cluster (as Windows deletes
// them), end to end through unearth-probe: a quick scan can only read the low word, a deep scan of
// the same image wins the high word back, and a deep scan of another image at the same sector
// numbers must change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeListing.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFiles = 80;

std::vector<uint8_t> ReadAll(const fs::path& p) {
  return SlurpFile<std::vector<uint8_t>>(p);
}

// The image of make-fat-startclusters.sh with every deleted short entry's high word zeroed; with
// spreadTimes each file's creation time lies a minute after the previous one's.
class StartClusterImage {
 public:
  explicit StartClusterImage(bool spreadTimes) {
    char pattern[] = "/tmp/unearth-startcl-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    fs::create_directories(dir_ / "src");
    std::mt19937 random(spreadTimes ? 11 : 7);
    for (uint32_t i = 0; i < kFiles; ++i) {
      std::vector<char> bytes((8 + (i * 7919) % 17) * 1024);
      for (char& b : bytes) b = static_cast<char>(random());
      std::ofstream(dir_ / "src" / Name('P', i), std::ios::binary).write(bytes.data(), bytes.size());
    }
    int code = -1;
    log_ = RunShellCommand(std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-startclusters.sh " +
                               ShellQuote(dir_.string()) + " 2>&1",
                           &code);
    if (code != 0) return;
    std::vector<uint8_t> image = ReadAll(Image());
    uint32_t patched = 0;
    for (size_t off = 0; off + 32 <= image.size(); off += 32) {
      uint8_t* e = image.data() + off;
      const bool ours = e[11] == 0x20 && std::memcmp(e + 8, "DAT", 3) == 0 && (e[0] == 0xE5 || e[0] == 'P') &&
                        std::memcmp(e + 1, "0", 1) == 0;
      if (!ours) continue;
      if (e[0] == 0xE5) {
        e[20] = e[21] = 0;
        ++patched;
      }
      if (spreadTimes) {
        const uint32_t n = std::stoi(std::string(reinterpret_cast<char*>(e + 1), 3));
        const uint16_t time = static_cast<uint16_t>(((5 + n / 60) << 11) | ((n % 60) << 5));
        // Creation time: 05:00 plus n minutes.
        e[14] = static_cast<uint8_t>(time);
        e[15] = static_cast<uint8_t>(time >> 8);
      }
    }
    if (patched != kFiles / 2) {
      log_ += "\npatched " + std::to_string(patched) + " entries";
      return;
    }
    std::ofstream(Image(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), image.size());
    ready_ = true;
  }
  ~StartClusterImage() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  static std::string Name(char first, uint32_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%03u.DAT", first, i);
    return name;
  }
  bool Ready() const { return ready_; }
  const std::string& Log() const { return log_; }
  fs::path Dir() const { return dir_; }
  fs::path Image() const { return dir_ / "startcl.img"; }

  // Deleted files under `out` (any depth) whose bytes equal their source.
  uint32_t ExactDeleted(const fs::path& out) const {
    uint32_t exact = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() != 8 || name[0] != '!') continue;
      if (ReadAll(entry.path()) == ReadAll(dir_ / "src" / ("P" + name.substr(1)))) ++exact;
    }
    return exact;
  }
  // What icat gives from the low word alone.
  uint32_t IcatExact() const {
    uint32_t exact = 0;
    std::istringstream lines(RunShellCommand("fls -r -p -d " + ShellQuote(Image().string()) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t star = line.find("* "), colon = line.find(':'), slash = line.rfind('_');
      if (star == std::string::npos || colon == std::string::npos || slash == std::string::npos) continue;
      const std::string inode = line.substr(star + 2, colon - star - 2);
      const std::string bytes = RunShellCommand("icat " + ShellQuote(Image().string()) + " " + inode);
      const std::vector<uint8_t> source = ReadAll(dir_ / "src" / ("P" + line.substr(slash + 1)));
      if (std::vector<uint8_t>(bytes.begin(), bytes.end()) == source) ++exact;
    }
    return exact;
  }

 private:
  fs::path dir_;
  std::string log_;
  bool ready_ = false;
};

class ProbeFatStartClusters : public ::testing::TestWithParam<bool> {};

TEST_P(ProbeFatStartClusters, DeepScanRestoresEveryDeletedFileOfItsOwnDevice) {
  StartClusterImage fx(GetParam());
  ASSERT_TRUE(fx.Ready()) << fx.Log();
  const std::string image = ShellQuote(fx.Image().string());
  std::string output;

  // Without a scan only the low word is known: what icat gives, and some files lie above 65,535.
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + image + " " + ShellQuote((fx.Dir() / "quick").string()) +
                                          " --deleted-only", output)) << output;
  const uint32_t quick = fx.ExactDeleted(fx.Dir() / "quick");
  EXPECT_EQ(quick, fx.IcatExact());
  EXPECT_LT(quick, kFiles / 2 - 5);

  // A deep scan of a copy of the image: same sector numbers, another file. The quick scan of the
  // original after it must not draw on the copy's hits.
  fs::copy_file(fx.Image(), fx.Dir() / "other.img");
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote((fx.Dir() / "other.img").string()) + " --then-recover " +
                                          image + " " + ShellQuote((fx.Dir() / "after-other").string()), output))
      << output;
  EXPECT_EQ(fx.ExactDeleted(fx.Dir() / "after-other"), quick);

  // The deep scan's own results, and a quick scan after it: every deleted file is whole.
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + image + " --out " + ShellQuote((fx.Dir() / "deep").string()) +
                                          " --then-recover " + image + " " +
                                          ShellQuote((fx.Dir() / "after-deep").string()), output))
      << output;
  EXPECT_EQ(fx.ExactDeleted(fx.Dir() / "deep"), kFiles / 2);
  EXPECT_EQ(fx.ExactDeleted(fx.Dir() / "after-deep"), kFiles / 2);
}

INSTANTIATE_TEST_SUITE_P(SameAndSpreadTimes, ProbeFatStartClusters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SpreadTimes" : "SameTime"; });

}  // namespace
#endif
