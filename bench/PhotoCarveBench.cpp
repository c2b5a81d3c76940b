// Photo carving speed: the deep scan's block pass (matcher, file-end checkers, pending list and tail
// buffer, hit table) over an in-memory image of sample photos laid out again and again, once with
// the JPEG and TIFF checkers and once without them (hits then sized by the gap rule); and the FF D9
// search against memmem.
//
// Usage: bench_PhotoCarveBench [MiB] [extra photo files...]
// The image holds the JPEGs of forensics-samples-files and the mimetype test data plus the files
// given, each at a sector boundary after a 4-sector gap, up to MiB mebibytes (default 1024).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/FileCheckers.h"
#include "Carve/FileEndDriver.h"
#include "Carve/HitTable.h"
#include "Carve/PhotoCheckers.h"
#include "Carve/ScanTypes.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"

namespace {

std::vector<std::vector<uint8_t>> LoadSamples(int argc, char** argv) {
  std::vector<std::string> paths;
  for (const char* folder : {"/usr/share/forensics-samples/original-files/pic1",
                             "/usr/share/forensics-samples/original-files/pic2"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".jpg" || ext == ".JPG") paths.push_back(e.path().string());
    }
  }
  paths.push_back("/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/jpg.jpg");
  for (int i = 2; i < argc; ++i) paths.push_back(argv[i]);
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) files.push_back(std::move(bytes));
  }
  return files;
}

struct PassResult {
  double seconds = 0;
  uint64_t hits = 0;
  uint64_t sized = 0;         // result 5
  uint64_t chunkCopies = 0;   // chunks copied into the tail buffer
  double pendingSeconds = 0;  // of which in the pending list and the tail buffer
};

PassResult BlockPass(const std::vector<uint8_t>& image) {
  const uint64_t sectors = image.size() / 512;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.diskSectors = sectors;
  CurrentVolume.sectorCount = sectors;
  AllocHitTable(sectors);
  AllocTailBuffer();  // empties the list; the buffer is made once
  DeepScanProgress progress{};
  PassResult r;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    const uint8_t* block = image.data() + first * 512;
    ScanHitList hits;
    for (uint32_t i = 0; i < kChunkSectors; ++i) CarveSignatureAt(block, i, first, hits, progress);
    // ProcessPendingForBlock, with the tail buffer's copies counted.
    const auto p0 = std::chrono::steady_clock::now();
    if (PendingNeedsChunk(first)) {
      ++r.chunkCopies;
      ProcessPendingItems(block, first);
    }
    r.pendingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    if (!InsertBlockHits(first, hits)) FreeScanHits(hits);
  }
  FinishPendingItems(sectors);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ScanHitList all;
  CollectHits(all, false, false);
  for (const ScanHit& h : all) {
    ++r.hits;
    if (h.subCode == kCarveSizeKnown) ++r.sized;
  }
  // The tail buffer stays for the next pass, as it stays for the whole of a deep scan: its pages
  // are mapped in once.
  ClearHitTable();
  return r;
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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const auto samples = LoadSamples(argc, argv);
  if (samples.empty()) {
    std::fprintf(stderr, "no sample photos (forensics-samples-files)\n");
    return 1;
  }
  std::vector<uint8_t> image(mib << 20, 0);
  uint64_t at = 0, placed = 0;
  for (size_t i = 0;; i = (i + 1) % samples.size()) {
    const auto& f = samples[i];
    const uint64_t sector = at / 512 + 4;
    if (sector * 512 + f.size() > image.size()) break;
    std::memcpy(image.data() + sector * 512, f.data(), f.size());
    at = (sector * 512 + f.size() + 511) / 512 * 512;
    ++placed;
  }
  InitTypeNames();
  RegisterFileCheckers();
  BlockPass(image);  // warm-up: page the image in
  const PassResult with = BlockPass(image);
  SetCarveChecker(kTypeJpeg, nullptr);
  SetCarveChecker(kTypeTiff, nullptr);
  const PassResult stubbed = BlockPass(image);
  const double gb = static_cast<double>(image.size()) / 1e9;
  std::printf("image %llu MiB, %llu photos placed\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(placed));
  std::printf("pending list and tail buffer: %.2f s of %.2f s\n", with.pendingSeconds, with.seconds);
  // The checkers look at the block or the tail buffer in place and copy nothing themselves; the
  // tail buffer copies the chunks that waiting items need.
  std::printf("with photo checkers: %.2f GB/s, %llu hits, %llu sized; tail buffer: %llu chunks copied "
              "(%.1f KiB per hit)\n",
              gb / with.seconds, static_cast<unsigned long long>(with.hits), static_cast<unsigned long long>(with.sized),
              static_cast<unsigned long long>(with.chunkCopies),
              with.hits ? static_cast<double>(with.chunkCopies) * 8192.0 / static_cast<double>(with.hits) : 0.0);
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
  return 0;
}
