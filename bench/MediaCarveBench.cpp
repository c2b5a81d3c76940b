// Throughput of the deep scan's block pass (matcher, carve items, pending list and tail buffer, hit
// table) over an in-memory image of media sample files laid one after another, with the media
// file-end checkers installed and with them removed (hits then wait for the gap rule). The
// checkers look at the data in place: what they and the tail buffer copy is counted per hit.
// Usage: bench_MediaCarveBench [MiB of image, default 512] [rounds, default 3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CarveBenchPass.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Formats/MediaCheckers.h"
#include "ScanSave/EngineSeams.h"

namespace {

const uint32_t kMediaTypes[] = {39, 41, 48, 54, 64, 66, 75, 82, 86, 108, 146, 147};

std::vector<uint8_t> MakeImage(uint64_t bytes, uint64_t& files) {
  const std::string f = "/usr/share/forensics-samples/original-files/";
  const std::string g = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";
  const std::vector<std::string> paths = {
      f + "audio1/debian.mp3", f + "audio2/deleted.mp3", f + "audio1/debian.wav", f + "movie2/movie-hello.avi",
      f + "movie2/movie-hello.mpeg", g + "flv.flv", g + "mkv.mkv", g + "webm.webm", g + "asf.asf",
      "/usr/share/clamav-testfiles/clam.chm", "/usr/share/z88/b16step1.dwg",
      "/usr/share/doc/afl++-doc/afl/testcases/images/bmp/not_kitty.bmp"};
  carvebench::ImageLayout layout;
  layout.gapSectors = 8;  // a few zero sectors between files
  return carvebench::LayImage(carvebench::LoadSamples(paths), bytes, layout, files);
}

// The block pass run `rounds` times: the time summed, the counts of one pass.
carvebench::PassResult Passes(const std::vector<uint8_t>& image, int rounds) {
  carvebench::PassResult total;
  for (int round = 0; round < rounds; ++round) {
    const carvebench::PassResult one = carvebench::BlockPass(image);
    total.hits = one.hits;
    total.sized = one.sized;
    total.chunkCopies = one.chunkCopies;
    total.checkerCopied = one.checkerCopied;
    total.seconds += one.seconds;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint64_t mib = argc > 1 ? std::max(8, std::atoi(argv[1])) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  uint64_t files = 0;
  const std::vector<uint8_t> image = MakeImage(mib << 20, files);
  if (files == 0) {
    std::printf("no sample files installed (scripts/install-deps)\n");
    return 1;
  }
  carvebench::BlockPass(image);  // warm-up
  const carvebench::PassResult with = Passes(image, rounds);
  for (uint32_t type : kMediaTypes) SetCarveChecker(type, nullptr);
  const carvebench::PassResult without = Passes(image, rounds);
  FreeTailBuffer();
  const double bytes = static_cast<double>(image.size()) * rounds;
  std::printf("image %zu MiB, %llu sample files, %d rounds\n", image.size() >> 20,
              static_cast<unsigned long long>(files), rounds);
  std::printf("%-18s %10s %10s %10s %14s\n", "checkers", "MB/s", "hits", "sized", "KiB copied/hit");
  std::printf("%-18s %10.0f %10llu %10llu %14.1f\n", "installed", bytes / with.seconds / 1e6,
              static_cast<unsigned long long>(with.hits), static_cast<unsigned long long>(with.sized),
              carvebench::CopiedKiBPerHit(with));
  std::printf("%-18s %10.0f %10llu %10llu %14.1f\n", "removed", bytes / without.seconds / 1e6,
              static_cast<unsigned long long>(without.hits), static_cast<unsigned long long>(without.sized),
              carvebench::CopiedKiBPerHit(without));
  std::printf("with checkers: %.0f %% of the run without them\n", 100.0 * without.seconds / with.seconds);
  return 0;
}
