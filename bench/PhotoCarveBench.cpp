// Photo carving speed: the deep scan's block pass (matcher, file-end checkers, pending list and tail
// buffer, hit table) over an in-memory image of sample photos laid out again and again, once with
// the JPEG and TIFF checkers and once without them (hits then sized by the gap rule); and the FF D9
// search against memmem.
//
// Usage: bench_PhotoCarveBench [MiB] [extra photo files...]
// The image holds the JPEGs of forensics-samples-files and the mimetype test data plus the files
// given, each at a sector boundary after a 4-sector gap, up to MiB mebibytes (default 1024).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CarveBenchPass.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "ScanSave/EngineSeams.h"

namespace {

using carvebench::BlockPass;
using carvebench::PassResult;

std::vector<carvebench::Sample> LoadSamples(int argc, char** argv) {
  std::vector<std::string> patterns;
  for (const char* folder : {"/usr/share/forensics-samples/original-files/pic1",
                             "/usr/share/forensics-samples/original-files/pic2"}) {
    patterns.push_back(std::string(folder) + "/*.jpg");
    patterns.push_back(std::string(folder) + "/*.JPG");
  }
  patterns.push_back("/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/jpg.jpg");
  for (int i = 2; i < argc; ++i) patterns.push_back(argv[i]);
  return carvebench::LoadSamples(patterns);
}

void FfD9Search() {
  std::vector<uint8_t> data(64u << 20);
  std::mt19937_64 random(7);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD9) data[i + 1] = 0;
  }
  const int rounds = 10;
  bool found = false;
  uint64_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) sink += FindJpegEnd(data.data(), data.size(), 0, found);
  auto t1 = std::chrono::steady_clock::now();
  static const uint8_t kEnd[2] = {0xFF, 0xD9};
  for (int r = 0; r < rounds; ++r) sink += memmem(data.data(), data.size(), kEnd, 2) != nullptr;
  auto t2 = std::chrono::steady_clock::now();
  const double bytes = static_cast<double>(data.size()) * rounds;
  std::printf("FF D9 search: FindJpegEnd %.2f GB/s, memmem %.2f GB/s (%llu)\n",
              bytes / std::chrono::duration<double>(t1 - t0).count() / 1e9,
              bytes / std::chrono::duration<double>(t2 - t1).count() / 1e9, static_cast<unsigned long long>(sink % 2));
}

// The walk through the scans against the plain FF D9 search, over the photos' own bytes laid end to
// end (each photo's end is found, and the next one's searched from its start of scan).
void ScanWalk(const std::vector<carvebench::Sample>& samples) {
  struct Photo {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t scanAt;
  };
  std::vector<Photo> photos;
  uint64_t total = 0;
  for (const auto& sample : samples) {
    uint64_t scanAt = 0;
    PhotoTexts texts;
    if (WalkJpegSegments(sample.data(), sample.size(), scanAt, texts) != 5) continue;
    photos.push_back({sample.data(), sample.size(), scanAt});
    total += sample.size() - scanAt;
  }
  // The fastest of many rounds of each: a busy machine slows some rounds, never speeds one.
  const int rounds = 200;
  uint64_t sink = 0;
  double plain = 1e9, walked = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Photo& p : photos) {
      bool found = false;
      sink += FindJpegEnd(p.bytes, p.size, p.scanAt, found);
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (const Photo& p : photos) {
      JpegScanWalk walk{p.scanAt - 1, false, 0};
      sink += static_cast<uint64_t>(FollowJpegScans(p.bytes, p.size, walk)) + walk.at;
    }
    const auto t2 = std::chrono::steady_clock::now();
    plain = std::min(plain, std::chrono::duration<double>(t1 - t0).count());
    walked = std::min(walked, std::chrono::duration<double>(t2 - t1).count());
  }
  const double bytes = static_cast<double>(total);
  std::printf("photos' scan data (%zu photos, %.1f MiB), fastest round: FF D9 search %.2f GB/s, walk through the "
              "scans %.2f GB/s (%llu)\n",
              photos.size(), bytes / (1 << 20), bytes / plain / 1e9, bytes / walked / 1e9,
              static_cast<unsigned long long>(sink % 2));
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const auto samples = LoadSamples(argc, argv);
  if (samples.empty()) {
    std::fprintf(stderr, "no sample photos (forensics-samples-files)\n");
    return 1;
  }
  uint64_t placed = 0;
  const std::vector<uint8_t> image = carvebench::LayImage(samples, mib << 20, carvebench::ImageLayout{}, placed);
  InitTypeNames();
  BlockPass(image);  // warm-up: page the image in
  const PassResult with = BlockPass(image);
  SetCarveChecker(kTypeJpeg, nullptr);
  SetCarveChecker(kTypeTiff, nullptr);
  const PassResult stubbed = BlockPass(image);
  const double gb = static_cast<double>(image.size()) / 1e9;
  std::printf("image %llu MiB, %llu photos placed\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(placed));
  std::printf("pending list and tail buffer: %.2f s of %.2f s\n", with.pendingSeconds, with.seconds);
  // The tail buffer copies the chunks that waiting items need; the checkers look at the block or
  // the tail buffer in place, and what they copy is counted too.
  std::printf("with photo checkers: %.2f GB/s, %llu hits, %llu sized; tail buffer: %llu chunks copied, "
              "checkers: %llu bytes (%.1f KiB per hit)\n",
              gb / with.seconds, static_cast<unsigned long long>(with.hits), static_cast<unsigned long long>(with.sized),
              static_cast<unsigned long long>(with.chunkCopies), static_cast<unsigned long long>(with.checkerCopied),
              carvebench::CopiedKiBPerHit(with));
  std::printf("without them:        %.2f GB/s, %llu hits (%.0f %% of this speed with them)\n", gb / stubbed.seconds,
              static_cast<unsigned long long>(stubbed.hits), 100.0 * stubbed.seconds / with.seconds);
  // The tail buffer's copy of every chunk alone.
  for (int pass = 0; pass < 2; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t c = 0; c < image.size() / kChunkBytes; ++c) AppendTailBuffer(image.data() + c * kChunkBytes, c * kChunkSectors);
    std::printf("tail buffer copies of every chunk: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  FreeTailBuffer();
  FfD9Search();
  ScanWalk(samples);
  return 0;
}
