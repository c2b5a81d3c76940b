// What the carving benchmarks share: sample files laid again and again into an image in memory,
// and the deep scan's block pass over it (matcher, file-end checkers, pending list and tail buffer,
// hit table), timed, with its hits counted and the tail buffer's chunk copies counted. Each block
// is handled in a slot of the read ring, as the scan's handler gets it; putting it there stands for
// the disk read and is not timed.
#pragma once

#include <glob.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/BlockDocumentReading.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"

namespace carvebench {

using Sample = std::vector<uint8_t>;

// The non-empty files that match the patterns (glob patterns or plain paths), each once, in the
// order of the patterns and, within one, of their names.
inline std::vector<Sample> LoadSamples(const std::vector<std::string>& patterns) {
  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) {
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
      }
    }
    globfree(&found);
  }
  std::vector<Sample> samples;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    Sample bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) samples.push_back(std::move(bytes));
  }
  return samples;
}

// How the samples lie: each at a sector boundary after a gap of whole sectors, the gap either
// always `gapSectors` of zeros, or (varied) 1 to 16 sectors, of zeros and of random bytes in turn.
struct ImageLayout {
  uint32_t gapSectors = 4;
  bool variedGaps = false;
};

// An image of `bytes` bytes (whole chunks) holding the samples in turn until the next does not
// fit; `placed` counts the files laid.
inline std::vector<uint8_t> LayImage(const std::vector<Sample>& samples, uint64_t bytes, const ImageLayout& layout,
                                     uint64_t& placed) {
  std::vector<uint8_t> image(bytes / kChunkBytes * kChunkBytes, 0);
  placed = 0;
  if (samples.empty()) return image;
  std::mt19937_64 rng(7);
  uint64_t at = 0;
  for (size_t i = 0;; i = (i + 1) % samples.size()) {
    const Sample& sample = samples[i];
    const uint64_t gap = layout.variedGaps ? 1 + rng() % 16 : layout.gapSectors;
    const uint64_t start = at + gap * 512;
    if (start + sample.size() > image.size()) break;
    if (layout.variedGaps && placed % 2 == 1) {
      for (uint64_t b = at; b < start; ++b) image[b] = static_cast<uint8_t>(rng());
    }
    std::memcpy(image.data() + start, sample.data(), sample.size());
    at = (start + sample.size() + 511) / 512 * 512;
    ++placed;
  }
  return image;
}

struct PassResult {
  double seconds = 0;
  uint64_t hits = 0;
  uint64_t sized = 0;          // result 5
  uint64_t chunkCopies = 0;    // chunks copied into the tail buffer
  double pendingSeconds = 0;   // of which in the pending list and the tail buffer
  uint64_t checkerCopied = 0;  // bytes the checkers copied out of the data
  bool ringViewed = false;     // whether the read ring could be viewed (mirrored)
};

// The block pass of a deep scan over the image, as the scan's handler runs it: every sector
// through the matcher and its carve item, then the pending items, then the block's hits into the
// hit table; at the end the items still waiting are finished. Hits are counted from the table.
inline PassResult BlockPass(const std::vector<uint8_t>& image) {
  const uint64_t sectors = image.size() / 512;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.diskSectors = sectors;
  CurrentVolume.sectorCount = sectors;
  AllocHitTable(sectors);
  AllocTailBuffer();  // empties the list; the buffer is made once
  static const bool ringMade = (AllocReadRing(), true);  // made once, like the tail buffer
  (void)ringMade;
  DeepScanProgress progress{};
  PassResult r;
  r.ringViewed = IsReadRingMirrored();
  const std::atomic<uint32_t> running{0};
  const uint64_t copiedBefore = CarveBytesCopied();
  const uint64_t tailCopiedBefore = ScanTailBuffer.CopiedBytes();
  double readSeconds = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    const auto r0 = std::chrono::steady_clock::now();
    std::byte* slot = AcquireRingWriteSlot(running);
    if (!slot) break;
    std::memcpy(slot, image.data() + first * 512, kChunkBytes);
    SetRingWriteTrailer(first, true);
    CommitRingWriteSlot();
    const auto* block = reinterpret_cast<const uint8_t*>(AcquireRingReadSlot());
    readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    ScanHitList hits;
    BlockDocumentReading documents(block, kChunkBytes);
    for (uint32_t i = 0; i < kChunkSectors; ++i) CarveSignatureAt(block, i, first, hits, progress);
    documents.Finish(hits);
    const auto p0 = std::chrono::steady_clock::now();
    ProcessPendingForBlock(block, first);
    r.pendingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    if (!InsertBlockHits(first, hits)) FreeScanHits(hits);
    TailBufferBlockDone(block, first);
    ReleaseRingReadSlot();
  }
  FinishPendingItems(sectors);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - readSeconds;
  r.checkerCopied = CarveBytesCopied() - copiedBefore;
  r.chunkCopies = (ScanTailBuffer.CopiedBytes() - tailCopiedBefore) / kChunkBytes;
  ScanHitList all;
  CollectHits(all, false, false);
  for (const ScanHit& h : all) {
    ++r.hits;
    if (h.subCode == kCarveSizeKnown) ++r.sized;
  }
  // The tail buffer and the ring stay for the next pass, as they stay for the whole of a deep
  // scan: their pages are mapped in once.
  ScanTailBuffer.Empty();
  ClearHitTable();
  return r;
}

// Bytes copied per hit: the tail buffer's chunks and the checkers' own copies.
inline double CopiedKiBPerHit(const PassResult& r) {
  if (r.hits == 0) return 0;
  const double bytes = static_cast<double>(r.chunkCopies) * kChunkBytes + static_cast<double>(r.checkerCopied);
  return bytes / 1024.0 / static_cast<double>(r.hits);
}

}  // namespace carvebench
