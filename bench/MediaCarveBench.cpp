// Throughput of the deep scan's block pass (matcher, carve items, pending list and tail buffer) over
// an in-memory image of media sample files laid one after another, with the media file-end
// checkers installed and with them removed (hits then wait for the gap rule). The checkers look at
// the data in place: no bytes are copied per hit.
// Usage: bench_MediaCarveBench [MiB of image, default 512] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "Carve/FileCheckers.h"
#include "Carve/FileEndDriver.h"
#include "Carve/MediaCheckers.h"

namespace {

constexpr size_t kBlockBytes = 16384 * 512;
const uint32_t kMediaTypes[] = {39, 41, 48, 54, 64, 66, 75, 82, 86, 108, 146, 147};

std::vector<uint8_t> MakeImage(size_t bytes, size_t& files) {
  const std::string f = "/usr/share/forensics-samples/original-files/";
  const std::string g = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";
  const std::string paths[] = {f + "audio1/debian.mp3", f + "audio2/deleted.mp3", f + "audio1/debian.wav",
                               f + "movie2/movie-hello.avi", f + "movie2/movie-hello.mpeg", g + "flv.flv",
                               g + "mkv.mkv", g + "webm.webm", g + "asf.asf", "/usr/share/clamav-testfiles/clam.chm",
                               "/usr/share/z88/b16step1.dwg",
                               "/usr/share/doc/afl++-doc/afl/testcases/images/bmp/not_kitty.bmp"};
  std::vector<std::vector<uint8_t>> samples;
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!b.empty()) samples.push_back(std::move(b));
  }
  std::vector<uint8_t> image(bytes, 0);
  files = 0;
  if (samples.empty()) return image;
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    const std::vector<uint8_t>& s = samples[i % samples.size()];
    if (image.size() - at < s.size() + 4096) break;
    std::memcpy(image.data() + at, s.data(), s.size());
    at = (at + s.size() + 4096 + 511) / 512 * 512;  // a few zero sectors between files
    ++files;
  }
  return image;
}

struct PassResult {
  double seconds = 0;
  uint64_t hits = 0;
  uint64_t sized = 0;  // hits sized within their own block (the others finish from the pending list)
};

PassResult BlockPass(const std::vector<uint8_t>& image, int rounds) {
  AllocTailBuffer();  // empties the list; the buffer is made once
  DeepScanProgress progress{};
  ScanHitList hits;
  PassResult r;
  const size_t blocks = image.size() / kBlockBytes;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (size_t b = 0; b < blocks; ++b) {
      const uint8_t* block = image.data() + b * kBlockBytes;
      const uint64_t first = (uint64_t{static_cast<uint64_t>(round)} * blocks + b) * 16384;
      hits.clear();
      for (uint32_t i = 0; i < 16384; ++i) CarveSignatureAt(block, i, first, hits, progress);
      ProcessPendingForBlock(block, first);
      for (ScanHit& hit : hits) {
        ++r.hits;
        if (hit.subCode == 5) ++r.sized;
        if (hit.extra) FreeMem(hit.extra);
      }
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The tail buffer stays for the next pass, as it stays for the whole of a deep scan: its pages
  // are mapped in once, not in every timed pass.
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::max(8, std::atoi(argv[1])) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  size_t files = 0;
  const std::vector<uint8_t> image = MakeImage(mib / 8 * kBlockBytes, files);
  if (files == 0) {
    std::printf("no sample files installed (scripts/install-deps)\n");
    return 1;
  }
  RegisterFileCheckers();
  BlockPass(image, 1);  // warm-up
  const PassResult with = BlockPass(image, rounds);
  for (uint32_t type : kMediaTypes) SetCarveChecker(type, nullptr);
  const PassResult without = BlockPass(image, rounds);
  const double bytes = static_cast<double>(image.size()) * rounds;
  std::printf("image %zu MiB, %zu sample files, %d rounds\n", image.size() >> 20, files, rounds);
  std::printf("%-18s %10s %10s %14s\n", "checkers", "MB/s", "hits", "sized at once");
  std::printf("%-18s %10.0f %10llu %14llu\n", "installed", bytes / with.seconds / 1e6,
              static_cast<unsigned long long>(with.hits), static_cast<unsigned long long>(with.sized));
  std::printf("%-18s %10.0f %10llu %14llu\n", "removed", bytes / without.seconds / 1e6,
              static_cast<unsigned long long>(without.hits), static_cast<unsigned long long>(without.sized));
  std::printf("with checkers: %.0f %% of the run without them\n", 100.0 * without.seconds / with.seconds);
  FreeTailBuffer();
  return 0;
}
