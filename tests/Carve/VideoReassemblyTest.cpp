// The MP4/MOV rebuild over plain data: sample matching and its limits, the cut between runs on
// the cluster grid, a moov in a run of its own, 64-bit mdat sizes, pieces that cannot make the
// file, and the grids of boot sectors.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "Carve/Scan/HitTable.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Video/VideoReassembly.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "VideoTestSupport.h"

using namespace video_test;

namespace {

constexpr uint64_t kCluster = 32768;
constexpr uint64_t kHeap = 8192;  // byte position of cluster 0 on the device

// A device of regions; bytes outside every region read as zeros.
struct FakeDevice {
  std::map<uint64_t, Bytes> regions;
  void Write(uint64_t at, const uint8_t* bytes, size_t n) { regions[at] = Bytes(bytes, bytes + n); }
  DeviceReader Reader() const {
    return [this](uint64_t position, uint8_t* out, uint32_t n) {
      std::fill(out, out + n, 0);
      for (const auto& [at, bytes] : regions) {
        const uint64_t end = at + bytes.size();
        for (uint32_t i = 0; i < n; ++i) {
          if (position + i >= at && position + i < end) out[i] = bytes[position + i - at];
        }
      }
      return true;
    };
  }
};

// ftyp, free, mdat of n NAL samples (random sizes 12-30 KB), moov; P = the sample offsets.
struct Clip {
  Bytes file;
  std::vector<uint64_t> p;
  uint64_t mdatAt = 0, moovAt = 0;
};

Clip MakeClip(uint32_t n, uint32_t seed, bool largeMdat = false) {
  std::mt19937 rng(seed);
  Clip c;
  Put(c.file, Ftyp());
  Put(c.file, Atom("free", {}));
  c.mdatAt = c.file.size();
  Bytes samples;
  std::vector<uint32_t> sizes;
  const uint64_t header = largeMdat ? 16 : 8;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = 12000 + rng() % 18000;
    c.p.push_back(c.mdatAt + header + samples.size());
    Be32(samples, size - 4);
    samples.push_back(0x65);
    for (uint32_t k = 5; k < size; ++k) samples.push_back(static_cast<uint8_t>(rng()));
    sizes.push_back(size);
  }
  if (largeMdat) {
    Be32(c.file, 1);
    c.file.insert(c.file.end(), {'m', 'd', 'a', 't'});
    Be64(c.file, 16 + samples.size());
  } else {
    Be32(c.file, static_cast<uint32_t>(8 + samples.size()));
    c.file.insert(c.file.end(), {'m', 'd', 'a', 't'});
  }
  Put(c.file, samples);
  c.moovAt = c.file.size();
  Put(c.file, Moov(kCreation2023, {Track("vide", Stsc({{1, 1}}), Stsz(sizes), ChunkOffsets(c.p))}));
  return c;
}

// The file offset of the first cluster boundary in (P[i], P[i + 1]] (the clip starts on a
// cluster); 0 when there is none.
uint64_t FirstBoundary(const Clip& c, size_t i) {
  const uint64_t first = (c.p[i] / kCluster + 1) * kCluster;
  return first <= c.p[i + 1] ? first : 0;
}

struct Laid {
  VideoLayout layout;
  std::vector<VideoPiece> pieces;  // the truth
  std::vector<uint64_t> r;         // device position of every sample
};

// Lays the clip in pieces cut at the file offsets `cuts` (cluster multiples), the second piece
// first, with gaps of noise; the moov may be cut off into a piece of its own.
Laid Lay(const Clip& c, const std::vector<uint64_t>& cuts, FakeDevice& device, uint64_t firstCluster = 40) {
  std::vector<uint64_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(c.file.size());
  std::vector<uint64_t> clusterOf(bounds.size() - 1);
  uint64_t next = firstCluster;
  std::vector<size_t> order;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) order.push_back(k);
  if (order.size() > 1) std::swap(order[0], order[1]);
  std::mt19937 rng(5);
  for (size_t k : order) {
    clusterOf[k] = next;
    next += (bounds[k + 1] - bounds[k] + kCluster - 1) / kCluster + 3;
    Bytes noise(3 * kCluster);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    device.Write(kHeap + (next - 3) * kCluster, noise.data(), noise.size());
  }
  Laid laid;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    const uint64_t at = kHeap + clusterOf[k] * kCluster;
    device.Write(at, c.file.data() + bounds[k], bounds[k + 1] - bounds[k]);
    laid.pieces.push_back(VideoPiece{at / 512, (bounds[k + 1] - bounds[k] + 511) / 512});
  }
  auto position = [&](uint64_t fileOffset) {
    size_t k = 0;
    while (fileOffset >= bounds[k + 1]) ++k;
    return kHeap + clusterOf[k] * kCluster + (fileOffset - bounds[k]);
  };
  for (uint64_t p : c.p) laid.r.push_back(position(p));
  laid.layout.ftypStart = laid.pieces[0].startSector;
  laid.layout.ftypSize = 32;
  laid.layout.mdatStart = laid.pieces[0].startSector;
  laid.layout.mdatPosition = position(c.mdatAt);
  laid.layout.mdatSize = c.moovAt - c.mdatAt;
  laid.layout.moovPosition = position(c.moovAt);
  laid.layout.moovStart = laid.layout.moovPosition / 512;
  laid.layout.moovSize = c.file.size() - c.moovAt;
  return laid;
}

bool SamePieces(const std::vector<VideoPiece>& a, const std::vector<VideoPiece>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].startSector != b[i].startSector || a[i].sectorCount != b[i].sectorCount) return false;
  }
  return true;
}

// Matching as the rebuild runs it: anchors and their runs, then the ends and the gaps.
bool MatchAll(const std::vector<uint64_t>& p, const CandidateSet& set, std::vector<uint64_t>& r,
              std::vector<uint8_t>& matched) {
  if (!MatchSamples(p, set, r, matched) || !FillMatchEnds(p, r)) return false;
  FillMatchGaps(r, p);
  return true;
}

}  // namespace

TEST(VideoRebuild, CutsOnTheClusterGrid) {
  const Clip clip = MakeClip(60, 11);
  size_t breakAt = 0;
  for (size_t i = 25; i < 45 && !breakAt; ++i)
    if (FirstBoundary(clip, i)) breakAt = i;
  ASSERT_NE(breakAt, 0u);
  const uint64_t cut = FirstBoundary(clip, breakAt);
  struct Case {
    const char* name;
    int missingBefore, missingAfter;  // candidates missing around the break
    uint64_t firstCluster = 40;
  };
  // Frame chains miss the last two units before a break; a stepped anchor finds the new run a
  // few samples late, so samples after the break get the old run's offsets from gap filling. A
  // second piece laid in the card's first clusters lies before its own file offset.
  for (const Case c : {Case{"chain ends two before the break", 2, 0}, Case{"new run found late", 2, 4},
                       Case{"every sample a candidate", 0, 0}, Case{"second piece below its file offset", 2, 0, 1}}) {
    FakeDevice device;
    const Laid laid = Lay(clip, {cut}, device, c.firstCluster);
    ASSERT_EQ(c.firstCluster < 40, kHeap + c.firstCluster * kCluster < cut) << c.name;
    std::vector<uint64_t> v;
    for (size_t i = 0; i < clip.p.size(); ++i) {
      const bool missing = (i + c.missingBefore > breakAt && i <= breakAt) ||
                           (i > breakAt && i <= breakAt + static_cast<size_t>(c.missingAfter));
      if (!missing) v.push_back(laid.r[i]);
    }
    const CandidateSet set(v);
    std::vector<uint64_t> r;
    std::vector<uint8_t> matched;
    ASSERT_TRUE(MatchAll(clip.p, set, r, matched)) << c.name;
    VideoPieces built;
    ASSERT_TRUE(BuildVideoFragments(laid.layout, clip.p, r, matched, ClusterGrid{kHeap, kCluster}, 1 << 20,
                                    device.Reader(), built))
        << c.name;
    EXPECT_TRUE(SamePieces(built.pieces, laid.pieces)) << c.name;
    EXPECT_EQ(built.size, clip.file.size()) << c.name;
  }
}

TEST(VideoRebuild, SampleFitsItsSize) {
  // Units of 2, 9 and 17 bytes (with their length words): a sample of 40 bytes.
  Bytes sample;
  for (const uint32_t unit : {2u, 9u, 17u}) {
    Be32(sample, unit);
    sample.push_back(unit == 2 ? 0x09 : 0x41);
    sample.resize(sample.size() + unit - 1, 0x5A);
  }
  ASSERT_EQ(sample.size(), 40u);
  FakeDevice device;
  device.Write(1000, sample.data(), sample.size());
  Bytes startCode = {0, 0, 1, 0xB6, 0x10};
  device.Write(2000, startCode.data(), startCode.size());
  struct Case {
    const char* name;
    uint64_t position, size, readable;
    SampleFit fit;
  };
  const Case cases[] = {
      {"units add up to the size", 1000, 40, 512, SampleFit::kSure},
      {"and on past the cluster", 1000, 40, 8, SampleFit::kSure},
      {"a larger sample, broken in the cluster", 1000, 44, 512, SampleFit::kNo},
      {"a smaller one", 1000, 30, 512, SampleFit::kNo},
      {"broken past the cluster: maybe the run's end", 1000, 44, 12, SampleFit::kWeak},
      {"zeros", 5000, 40, 512, SampleFit::kNo},
      {"a start code", 2000, 40, 512, SampleFit::kWeak},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleFitsAt(device.Reader(), c.position, c.size, c.readable), c.fit) << c.name;
}

TEST(VideoRebuild, TakenSpansPassOverTheirOwner) {
  TakenSpans taken;
  taken.Add(1000, 2000, 1);
  taken.Add(1500, 3000, kNoVideo);
  taken.Add(4000, 5000, 2);
  taken.Seal();
  EXPECT_TRUE(taken.Overlaps(1999, 2001, 1));  // the other file's range
  EXPECT_FALSE(taken.Overlaps(1000, 1500, 1));
  EXPECT_FALSE(taken.Overlaps(3000, 4000, 7));
  EXPECT_TRUE(taken.Overlaps(3999, 4001, 7));
  EXPECT_EQ(taken.FirstTaken(1000, 6000, 1), 1500u);
  EXPECT_EQ(taken.FirstTaken(3000, 4000, 1), 4000u);
  EXPECT_EQ(taken.NextFree(1200, 1), 1200u);  // its own range
  EXPECT_EQ(taken.NextFree(1600, 1), 3000u);
  EXPECT_EQ(taken.NextFree(1200, kNoVideo), 3000u);
  EXPECT_TRUE(taken.Overlaps(1000, 1100, kNoVideo));  // no video of its own: every range counts
  EXPECT_EQ(taken.NextFree(4500, 1), 5000u);
}

// Two runs of a clip whose break two places of a finer grid allow: the samples leave the cut open.
// What other files hold around the break settles it; without that it is a guess, and said so.
TEST(VideoRebuild, CutsThatOtherFilesSettle) {
  const Clip clip = MakeClip(60, 21);
  constexpr uint64_t kFine = 4096;
  size_t breakAt = 0;
  uint64_t cut = 0;
  for (size_t i = 25; i < 45 && !breakAt; ++i) {
    const uint64_t boundary = FirstBoundary(clip, i);
    // A cluster boundary with another 4 KiB boundary between the two samples.
    if (boundary && (boundary - clip.p[i] > kFine || clip.p[i + 1] - boundary >= kFine)) {
      breakAt = i;
      cut = boundary;
    }
  }
  ASSERT_NE(breakAt, 0u);
  FakeDevice device;
  const Laid laid = Lay(clip, {cut}, device);
  std::vector<uint8_t> matched(clip.p.size(), 1);
  const ClusterGrid grid{kHeap, kFine};
  VideoPieces built;
  ASSERT_TRUE(BuildVideoFragments(laid.layout, clip.p, laid.r, matched, grid, 1 << 20, device.Reader(), built));
  EXPECT_TRUE(built.guessed);
  // The cluster after the first piece and the one before the second hold another file.
  TakenSpans taken;
  const uint64_t firstEnd = (laid.pieces[0].startSector + laid.pieces[0].sectorCount) * 512;
  const uint64_t secondStart = laid.pieces[1].startSector * 512;
  taken.Add(firstEnd, firstEnd + kCluster, kNoVideo);
  taken.Add(secondStart - kCluster, secondStart, kNoVideo);
  taken.Seal();
  CutEvidence evidence;
  evidence.taken = &taken;
  ASSERT_TRUE(
      BuildVideoFragments(laid.layout, clip.p, laid.r, matched, grid, 1 << 20, device.Reader(), built, evidence));
  EXPECT_TRUE(SamePieces(built.pieces, laid.pieces));
  EXPECT_FALSE(built.guessed);
}

// A run too short for four samples in a row is not found by matching; its samples fit only where
// they lie, and are looked for there among the candidates.
TEST(VideoRebuild, ShortRunsArePlacedBySampleSizes) {
  const Clip clip = MakeClip(80, 22);
  std::vector<uint32_t> sizes;
  for (size_t i = 0; i + 1 < clip.p.size(); ++i) sizes.push_back(static_cast<uint32_t>(clip.p[i + 1] - clip.p[i]));
  sizes.push_back(static_cast<uint32_t>(clip.moovAt - clip.p.back()));
  // Cut at cluster boundaries around sample 40, so that one cluster holds one or two samples.
  const uint64_t a = (clip.p[40] / kCluster) * kCluster, b = a + kCluster;
  ASSERT_GT(a, clip.p[36]);
  FakeDevice device;
  const Laid laid = Lay(clip, {a, b}, device);
  const CandidateSet set(laid.r);
  std::vector<uint64_t> r;
  std::vector<uint8_t> matched;
  ASSERT_TRUE(MatchAll(clip.p, set, r, matched));
  ASSERT_NE(r, laid.r);  // gap filling put the short run's samples in a neighbour's run
  const ClusterGrid grid{kHeap, kCluster};
  EXPECT_TRUE(PlaceUnfitSamples(clip.p, sizes, set, {}, grid, device.Reader(), r, matched));
  EXPECT_EQ(r, laid.r);
  VideoPieces built;
  ASSERT_TRUE(BuildVideoFragments(laid.layout, clip.p, r, matched, grid, 1 << 20, device.Reader(), built, {}, sizes));
  EXPECT_TRUE(SamePieces(built.pieces, laid.pieces));
  EXPECT_FALSE(built.guessed);
}

TEST(VideoRebuild, MoovInARunOfItsOwn) {
  const Clip clip = MakeClip(40, 12);
  // The moov's piece starts at the cluster boundary after the last sample's start.
  const uint64_t cut = (clip.p.back() / kCluster + 1) * kCluster;
  ASSERT_LT(cut, clip.moovAt);
  FakeDevice device;
  const Laid laid = Lay(clip, {cut}, device);
  const CandidateSet set(laid.r);
  std::vector<uint64_t> r;
  std::vector<uint8_t> matched;
  ASSERT_TRUE(MatchAll(clip.p, set, r, matched));
  VideoPieces built;
  ASSERT_TRUE(BuildVideoFragments(laid.layout, clip.p, r, matched, ClusterGrid{kHeap, kCluster}, 1 << 20,
                                  device.Reader(), built));
  EXPECT_TRUE(SamePieces(built.pieces, laid.pieces));
  EXPECT_EQ(built.size, clip.file.size());
}

TEST(VideoRebuild, SixtyFourBitMdat) {
  // An mdat with a largesize: the walk adds the whole 64-bit size, so the moov is found after it.
  const Clip clip = MakeClip(30, 13, true);
  FakeDevice device;
  const Laid laid = Lay(clip, {}, device);
  std::vector<uint8_t> matched(clip.p.size(), 1);
  VideoPieces built;
  ASSERT_TRUE(BuildVideoFragments(laid.layout, clip.p, laid.r, matched, ClusterGrid{kHeap, kCluster}, 1 << 20,
                                  device.Reader(), built));
  EXPECT_EQ(built.size, clip.file.size());
  ASSERT_EQ(built.pieces.size(), 1u);
}

TEST(VideoRebuild, PiecesThatCannotMakeTheFile) {
  const Clip clip = MakeClip(30, 14);
  FakeDevice device;
  const Laid laid = Lay(clip, {}, device);
  std::vector<uint8_t> matched(clip.p.size(), 1);
  VideoPieces built;
  const ClusterGrid grid{kHeap, kCluster};
  // The device ends before the file does.
  EXPECT_FALSE(BuildVideoFragments(laid.layout, clip.p, laid.r, matched, grid, laid.pieces[0].startSector + 10,
                                   device.Reader(), built));
  // A sample position before its file offset would put the file before the device's start.
  std::vector<uint64_t> r = laid.r;
  r[0] = 10;
  EXPECT_FALSE(BuildVideoFragments(laid.layout, clip.p, r, matched, grid, 1 << 20, device.Reader(), built));
  // Runs out of step with each other (a break that no sector boundary can hold).
  r = laid.r;
  for (size_t i = 15; i < r.size(); ++i) r[i] += 100;
  EXPECT_FALSE(BuildVideoFragments(laid.layout, clip.p, r, matched, grid, 1 << 20, device.Reader(), built));
  // No atoms where the file should begin.
  VideoLayout shifted = laid.layout;
  shifted.ftypStart += 1;
  shifted.mdatStart += 1;
  EXPECT_FALSE(BuildVideoFragments(shifted, clip.p, laid.r, matched, grid, 1 << 20, device.Reader(), built));
}

TEST(VideoRebuild, MatchLimits) {
  std::vector<uint64_t> r;
  std::vector<uint8_t> matched;
  // Six samples never match: the loop needs a + 6 < |P|.
  const std::vector<uint64_t> six = {0, 100, 250, 400, 600, 700};
  const CandidateSet sixSet({5000, 5100, 5250, 5400, 5600, 5700});
  ASSERT_TRUE(MatchSamples(six, sixSet, r, matched));
  EXPECT_FALSE(FillMatchEnds(six, r));
  // 51 anchors in a row not found: the set fails.
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 300; ++i) many.push_back(i * 1000 + (i * i) % 7);
  const CandidateSet unrelated({1, 2, 3, 4, 5});
  EXPECT_FALSE(MatchSamples(many, unrelated, r, matched));
  // Fewer than a quarter found, or the first found beyond sample 50.
  std::vector<uint64_t> sparse(100, 0);
  for (size_t i = 1; i < 20; ++i) sparse[i] = 1000000 + many[i];
  EXPECT_FALSE(FillMatchEnds(many, sparse));
  std::vector<uint64_t> late(300, 0);
  for (size_t i = 51; i < 300; ++i) late[i] = 1000000 + many[i];
  EXPECT_FALSE(FillMatchEnds(many, late));
  // Positions taken by one moov are gone for the next.
  std::vector<uint64_t> positions;
  for (uint64_t p : many) positions.push_back(p + 4096);
  CandidateSet set(positions);
  ASSERT_TRUE(MatchSamples(many, set, r, matched));
  ASSERT_TRUE(FillMatchEnds(many, r));
  set.Remove(r);
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(MatchSamples(many, set, r, matched) && FillMatchEnds(many, r));
}

TEST(VideoRebuild, GridsOfBootSectors) {
  auto boot = [] {
    Bytes s(512, 0);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  };
  Bytes fat = boot();
  fat[0] = 0xEB;
  fat[11] = 0x00, fat[12] = 0x02;  // 512 bytes a sector
  fat[13] = 64;
  fat[14] = 4;                      // reserved
  fat[16] = 2;                      // FATs
  fat[17] = 0x00, fat[18] = 0x02;   // 512 root entries
  fat[22] = 32;                     // sectors a FAT
  Bytes exfat = boot();
  std::copy_n("EXFAT   ", 8, exfat.begin() + 3);
  exfat[88] = 0x00, exfat[89] = 0x08;  // heap at sector 2048
  exfat[108] = 9;
  exfat[109] = 7;
  Bytes ntfs = boot();
  std::copy_n("NTFS    ", 8, ntfs.begin() + 3);
  ntfs[11] = 0x00, ntfs[12] = 0x02;
  ntfs[13] = 8;
  Bytes noCluster = fat;
  noCluster[13] = 0;
  struct Case {
    const char* name;
    Bytes sector;
    bool ok;
    uint64_t heap, cluster;
  };
  const Case cases[] = {
      {"FAT16", fat, true, 1000 * 512 + (4 + 64 + 32) * 512, 32768},
      {"exFAT", exfat, true, 1000 * 512 + 2048 * 512, 65536},
      {"NTFS", ntfs, true, 1000 * 512, 4096},
      {"no sectors a cluster", noCluster, false, 0, 0},
      {"not a boot sector", boot(), false, 0, 0},
  };
  for (const Case& c : cases) {
    ClusterGrid grid;
    EXPECT_EQ(GridFromBootSector(c.sector.data(), 1000, grid), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(grid.heapByte, c.heap) << c.name;
    EXPECT_EQ(grid.clusterBytes, c.cluster) << c.name;
  }
}
