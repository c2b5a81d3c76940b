// Cost of the signature matcher per sector, and of a whole block pass (matcher, carve items and
// pending list), on random data, zeros, text, and text full of markup (every sector a candidate).
// Usage: bench_MatcherBench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/SignatureMatch.h"
#include "ScanSave/EngineSeams.h"

namespace {

// One block is 16384 sectors of 512 bytes (8 MiB), the count the block pass walks per call of
// ProcessPendingForBlock.
constexpr size_t kBlockBytes = 16384 * 512;
constexpr size_t kBlocks = 8;  // 64 MiB of each kind

// Any kind other than "random", "text" or "markup" keeps the zero fill, which is how "zero" gets
// its data.
std::vector<uint8_t> MakeData(const std::string& kind) {
  std::vector<uint8_t> data(kBlocks * kBlockBytes, 0);
  if (kind == "random") {
    // A fixed seed gives the same random bytes on every run, so results compare across runs.
    std::mt19937_64 random(1);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t w = random();
      std::memcpy(data.data() + i, &w, 8);
    }
  } else if (kind == "text" || kind == "markup") {
    const std::string line = kind == "text" ? "The quick brown fox jumps over the lazy dog 0123456789.\r\n"
                                            : "<html><body><p>carved page</p></body></html>\n";
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(line[i % line.size()]);
    if (kind == "markup") {
      // Overwrites the first 6 bytes of every sector with "<html>", so each sector starts like a
      // candidate for the matcher.
      for (size_t s = 0; s < data.size(); s += 512) std::memcpy(data.data() + s, "<html>", 6);
    }
  }
  return data;
}

double NsPerSector(const std::vector<uint8_t>& data, int rounds) {
  const size_t sectors = data.size() / 512;
  uint64_t matches = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sectors; ++i) {
      uint8_t type = 0;
      // The sector index is passed as the sector's number.
      matches += MatchSectorSignature(data.data() + i * 512, type, i) ? 1 : 0;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (matches == 1) std::printf(" ");  // keeps the loop
  return ns / (static_cast<double>(sectors) * rounds);
}

// Holds the tail buffer only for this pass: allocated before the timer starts and freed after it
// stops.
double BlockPassNsPerSector(const std::vector<uint8_t>& data, int rounds) {
  AllocTailBuffer();
  DeepScanProgress progress{};
  ScanHitList hits;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t b = 0; b < kBlocks; ++b) {
      const uint8_t* block = data.data() + b * kBlockBytes;
      // Sector numbers keep rising across rounds instead of repeating: round 1, block 2 starts at
      // (1 * 8 + 2) * 16384 = 163840.
      const uint64_t first = (r * kBlocks + b) * 16384;
      hits.clear();
      for (uint32_t i = 0; i < 16384; ++i) CarveSignatureAt(block, i, first, hits, progress);
      // Runs only after every sector of the block has been matched, so pending items see the whole
      // 8 MiB block.
      ProcessPendingForBlock(block, first);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  FreeTailBuffer();
  return ns / (static_cast<double>(data.size() / 512) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
  // The block pass meets the file-end checkers and the carved-record adder as a deep scan does.
  InstallEngineSeams();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%-8s %14s %18s %12s\n", "data", "matcher ns/s", "block pass ns/s", "MB/s (pass)");
  for (const char* kind : {"random", "zero", "text", "markup"}) {
    const std::vector<uint8_t> data = MakeData(kind);
    NsPerSector(data, 1);  // warm-up
    const double matcher = NsPerSector(data, rounds);
    const double pass = BlockPassNsPerSector(data, rounds);
    // 512 bytes over ns per sector gives bytes per ns; times 1000 gives MB/s, e.g. 4 ns per sector
    // gives 128000 MB/s.
    std::printf("%-8s %14.2f %18.2f %12.0f\n", kind, matcher, pass, 512.0 / pass * 1000.0);
  }
  return 0;
}
