// `unearth-probe deep --out` on an image of the media sample files laid at sector offsets with zero
// and random gaps: every file comes out byte for byte, also the one that crosses the first chunk
// boundary and the one that ends in the image's last MiB. RealMedia that ends with its DATA chunk
// is not carved, and an AC1018 drawing is sized by the gap rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/Shell.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const fs::path& path) {
  return SlurpFile<Bytes>(path);
}

const std::string kImageForensics = "/usr/share/forensics-samples/original-files/";
const std::string kImageMimetype = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";

}  // namespace

TEST(MediaImage, DeepScanCarvesEverySampleExactly) {
  struct Sample {
    std::string path;
    enum { kExact, kNotCarved, kGapSized } expect;
  };
  const Sample all[] = {
      {kImageForensics + "audio2/deleted.mp3", Sample::kExact},
      {kImageForensics + "audio1/debian.wav", Sample::kExact},
      {kImageForensics + "movie2/movie-hello.avi", Sample::kExact},
      {kImageForensics + "movie2/movie-hello.mpeg", Sample::kExact},
      {kImageMimetype + "flv.flv", Sample::kExact},
      {kImageMimetype + "webm.webm", Sample::kExact},
      {kImageMimetype + "rmvb.rmvb", Sample::kNotCarved},
      {"/usr/share/clamav-testfiles/clam.chm", Sample::kExact},
      {"/usr/share/z88/b16step1.dwg", Sample::kExact},
      {"/usr/share/z88/b16_n.dwg", Sample::kGapSized},
      {"/usr/share/doc/afl++-doc/afl/testcases/images/bmp/not_kitty.bmp", Sample::kExact},
      {kImageMimetype + "mkv.mkv", Sample::kExact},  // laid across the first chunk boundary
      {kImageMimetype + "asf.asf", Sample::kExact},
      {kImageForensics + "audio1/debian.mp3", Sample::kExact},  // ends in the image's last MiB
  };
  std::vector<Sample> samples;
  for (const Sample& s : all) {
    if (fs::exists(s.path)) samples.push_back(s);
  }
  if (samples.size() < 2) GTEST_SKIP() << "no sample packages installed";

  const fs::path dir = fs::temp_directory_path() / ("unearth-media-image-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 random(11);
  Bytes image(2048 * 512, 0);
  std::map<uint64_t, const Sample*> starts;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Bytes file = ReadAll(samples[i].path);
    if (samples[i].path.find("mkv.mkv") != std::string::npos && image.size() < 16384 * 512) {
      image.resize(16384 * 512 - 100 * 512, 0);  // 50 KiB before the chunk boundary
    }
    starts[image.size() / 512] = &samples[i];
    image.insert(image.end(), file.begin(), file.end());
    // Zero gaps and random gaps in turn, each ending on a sector boundary.
    const size_t gap = (512 - image.size() % 512) % 512 + 512 * (1 + random() % 16);
    const size_t from = image.size();
    image.resize(from + gap, 0);
    if (i % 2 == 1 && i + 1 < samples.size()) {
      for (size_t k = from; k < image.size(); ++k) image[k] = static_cast<uint8_t>(random());
    }
  }
  {
    std::ofstream out(dir / "img.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  int code = -1;
  const std::string listing = RunShellCommand(std::string("'") + UNEARTH_PROBE + "' deep '" + (dir / "img.bin").string() +
                                                  "' --out '" + (dir / "out").string() + "' 2>/dev/null",
                                              &code);
  ASSERT_EQ(code, 0) << listing;

  // Carved names end in "<hex start sector>.<extension>".
  std::map<uint64_t, fs::path> carved;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().stem().string();
    const size_t cut = name.rfind("__");
    carved[std::stoull(cut == std::string::npos ? name : name.substr(cut + 2), nullptr, 16)] = entry.path();
  }
  for (const auto& [start, sample] : starts) {
    const Bytes original = ReadAll(sample->path);
    const auto found = carved.find(start);
    if (sample->expect == Sample::kNotCarved) {
      EXPECT_EQ(found, carved.end()) << sample->path;
      continue;
    }
    ASSERT_NE(found, carved.end()) << sample->path;
    const Bytes copy = ReadAll(found->second);
    if (sample->expect == Sample::kGapSized) {
      ASSERT_GT(copy.size(), original.size()) << sample->path;
      EXPECT_TRUE(std::equal(original.begin(), original.end(), copy.begin())) << sample->path;
    } else {
      EXPECT_TRUE(copy == original) << sample->path << ": " << copy.size() << " bytes for " << original.size();
    }
  }
  fs::remove_all(dir);
}
