// The deep scan with each block's sectors classified on several threads finds what the one-thread
// walk finds: the same hits and the same files in the same places, over the public test images and
// a seeded carving image (made large enough that the scan keeps its sector fill map).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/FixtureCache.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class ClassifyThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-classify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // `deep IMAGE --list-hits --places --threads N`: its listing (the probe's exit status checked).
  std::string Scan(const fs::path& image, int threads) {
    const std::string err = (dir_ / "stderr.txt").string();
    int code = -1;
    const std::string out = RunShellCommand(std::string("'") + UNEARTH_PROBE + "' deep " + ShellQuote(image.string()) +
                                                " --list-hits --places --threads " + std::to_string(threads) + " 2>" +
                                                ShellQuote(err),
                                            &code);
    std::ifstream in(err);
    const std::string errors{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(code, 0) << errors;
    EXPECT_NE(errors.find("classify threads: " + std::to_string(threads) + "\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("state: 3"), std::string::npos) << errors;
    return out;
  }

  // The one-thread walk and four threads give the same listing, and it holds hits.
  void ExpectSameScan(const fs::path& image) {
    const std::string alone = Scan(image, 1);
    EXPECT_NE(alone.find("\nhit\t"), std::string::npos) << image << "\n" << alone;
    EXPECT_EQ(Scan(image, 4), alone) << image;
  }

  fs::path dir_;
};

TEST_F(ClassifyThreadsTest, SeededCarvingImageGivesTheSameHitsAndFiles) {
  if (RunShellLine("command -v convert >/dev/null && command -v gs >/dev/null && echo ok") != "ok") {
    GTEST_SKIP() << "ImageMagick or ghostscript missing";
  }
  const std::string script = UNEARTH_SOURCE_DIR "/tests/fixtures/make-carving-image.py";
  const SharedFixture set = SharedFixtureDir(
      "carving-32m-11", FixtureKeyOfFiles({script}) + FixtureKeyOfTools({"convert -version", "gs --version"}),
      [&](const std::string& dir) {
        int code = -1;
        const std::string log = RunShellCommand("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir) + " 32 11 2>&1", &code);
        return code == 0 ? std::string() : "make-carving-image.py failed: " + log;
      });
  ASSERT_TRUE(set.error.empty()) << set.error;
  // Zeros behind the files (a hole) bring a copy of the image to the size from which the scan keeps
  // a fill map, which the file-end checks read. Sanitized builds scan the half-gigabyte for minutes:
  // they scan the files alone.
  const fs::path image = dir_ / "carve.img";
  ASSERT_TRUE(CopyFixtureFile((fs::path(set.dir) / "carve.img").string(), image.string()));
  if (!kSanitized) fs::resize_file(image, 520ull << 20);
  ExpectSameScan(image);
}

TEST_F(ClassifyThreadsTest, PublicImagesGiveTheSameHitsAndFiles) {
  const fs::path data = UNEARTH_TESTDATA_DIR;
  struct Image {
    const char* archive;  // below the test material
    const char* member;   // the image in a zip; empty for a gzipped image
  };
  const std::vector<Image> images = {
      {"dftt/6-undel-fat.zip", "6-undel-fat/6-fat-undel.dd"},
      {"dftt/7-undel-ntfs.zip", "7-undel-ntfs/7-ntfs-undel.dd"},
      {"dfir_ntfs/test_data/exfat_win.raw.gz", ""},
  };
  int scanned = 0;
  for (const Image& image : images) {
    // A sanitized probe takes long to start and to end: one image there (NTFS: records and index
    // blocks, the walk's own state).
    if (kSanitized && std::string(image.archive) != "dftt/7-undel-ntfs.zip") continue;
    const fs::path archive = data / image.archive;
    if (!fs::exists(archive)) continue;
    const fs::path folder = dir_ / std::to_string(scanned);
    fs::create_directories(folder);
    fs::path unpacked;
    int code = -1;
    if (*image.member) {
      unpacked = folder / image.member;
      RunShellCommand("unzip -q -o " + ShellQuote(archive.string()) + " -d " + ShellQuote(folder.string()), &code);
    } else {
      unpacked = folder / "image.raw";
      RunShellCommand("gzip -dc " + ShellQuote(archive.string()) + " > " + ShellQuote(unpacked.string()), &code);
    }
    ASSERT_EQ(code, 0) << archive;
    ExpectSameScan(unpacked);
    fs::remove_all(folder);
    ++scanned;
  }
  if (scanned == 0) GTEST_SKIP() << "test material not present: " << data;
}

}  // namespace
