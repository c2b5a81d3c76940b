// Cost of summarising an exFAT directory run as the deep scan reads it: CarveExfatDirCluster over a
// 64 MiB run of entry sets fed chunk by chunk (8 MiB at a time, the way the scan's pending items
// are served), against one pass of the summary builder over the same 64 MiB. The handler must stay
// linear: at most twice that pass, where reading the whole run again for every 4096 bytes added
// would take hours. The signature matcher's directory test over the same sectors is shown for
// scale.
// Usage: bench_ExfatRunBench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "Rebuild/ExfatSummary.h"
#include "ScanSave/EngineSeams.h"

namespace {

constexpr size_t kChunk = 16384 * 512;
constexpr size_t kRunBytes = 8 * kChunk;

void Put(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets of four entries (File, Stream Extension, two names) with ascending clusters.
std::vector<uint8_t> MakeRun() {
  // The run, then a chunk without entries that ends it.
  std::vector<uint8_t> run(kRunBytes + kChunk, 0);
  for (size_t at = 0, n = 0; at + 128 <= kRunBytes; at += 128, ++n) {
    uint8_t* e = run.data() + at;
    e[0] = 0x85;
    e[1] = 3;
    Put(e + 4, 0x20, 2);
    Put(e + 8, 0x52645000, 4);
    e[32] = 0xC0;
    e[33] = 3;
    Put(e + 32 + 8, 5000 + n % 1000, 8);
    Put(e + 32 + 20, 10 + n, 4);
    e[64] = 0xC1;
    e[96] = 0xC1;
    const std::string name = "entry number " + std::to_string(n) + ".jpg";
    for (size_t i = 0; i < name.size() && i < 30; ++i) Put(e + (i < 15 ? 66 + 2 * i : 98 + 2 * (i - 15)), name[i], 2);
  }
  return run;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<uint8_t> run = MakeRun();
  double bestPass = 1e9, bestHandler = 1e9, bestTest = 1e9;
  uint64_t sectorsUsed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    uint32_t accepted = 0;
    for (size_t s = 0; s < kRunBytes; s += 512) accepted += IsExfatEntrySet(0, run.data() + s);
    bestTest = std::min(bestTest, Seconds(t));
    if (accepted == 0) std::printf("(no sector accepted)\n");

    t = std::chrono::steady_clock::now();
    auto* builder = new ExfatSummaryBuilder;
    StartExfatSummary(*builder, 0);
    FeedExfatSummary(*builder, run.data(), kRunBytes);
    const uint32_t passSectors = FinishExfatSummary(*builder).sectorsUsed;
    delete builder;
    bestPass = std::min(bestPass, Seconds(t));
    if (passSectors == 0) std::printf("(nothing read)\n");

    t = std::chrono::steady_clock::now();
    CarveItem item;
    item.type = 231;
    item.start = 0;
    uint32_t result = kCarveNeedsData;
    // The tail buffer holds the chunks read so far; the handler is called as each one arrives.
    for (size_t chunks = 1; chunks <= 9 && result == kCarveNeedsData; ++chunks) {
      result = CarveExfatDirCluster(item, run.data(), static_cast<uint32_t>(chunks * kChunk), 0);
    }
    bestHandler = std::min(bestHandler, Seconds(t));
    ExfatDirSummary summary;
    if (item.extra) {
      ReadExfatDirSummary(static_cast<const uint8_t*>(item.extra), kExfatDirSummaryFileSize, summary);
      FreeMem(item.extra);
    }
    sectorsUsed = summary.sectorsUsed;
  }
  std::printf("directory test over 64 MiB:       %8.1f ms\n", bestTest * 1e3);
  std::printf("one summary pass over 64 MiB:     %8.1f ms\n", bestPass * 1e3);
  std::printf("CarveExfatDirCluster over 64 MiB: %8.1f ms (%llu sectors summarised)\n", bestHandler * 1e3,
              static_cast<unsigned long long>(sectorsUsed));
  std::printf("ratio: %.2f (target at most 2)\n", bestHandler / bestPass);
  return 0;
}
