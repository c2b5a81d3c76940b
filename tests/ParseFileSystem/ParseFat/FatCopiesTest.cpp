// The choice between a volume's two FAT copies on tables built in memory: which block is taken
// where the copies differ, and which entries a chain is followed by where neither copy alone holds
// it whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "Base/ScanState.h"
#include "ParseFileSystem/ParseFat/FatCopies.h"

namespace fat_copies_test {

constexpr uint8_t kMedia = 0xF8;

// A FAT16 geometry of 1,000 clusters and a table of two blocks (512 entries).
FatGeometry Fat16Geometry() {
  FatGeometry g;
  g.sectorsPerCluster = 1;
  g.clusterCount = 1000;
  g.entryBits = 16;
  return g;
}

std::vector<uint8_t> EmptyTable16() {
  std::vector<uint8_t> t(1024, 0);
  WriteFatTableEntry(t.data(), t.size(), 16, 0, 0xFF00 | kMedia);
  WriteFatTableEntry(t.data(), t.size(), 16, 1, 0xFFFF);
  return t;
}

// Chains as cluster lists, each ending in the end-of-chain mark.
void Chain(std::vector<uint8_t>& t, const std::vector<uint32_t>& clusters) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    WriteFatTableEntry(t.data(), t.size(), 16, clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFF);
  }
}

// The blocks of `second` that differ from `first`.
FatCopyDifferences Differences(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
  FatCopyDifferences d;
  d.blockBytes = FatCopyBlockBytes(16);
  for (uint32_t b = 0; b * d.blockBytes < first.size(); ++b) {
    if (std::memcmp(first.data() + b * d.blockBytes, second.data() + b * d.blockBytes, d.blockBytes) == 0) continue;
    d.blocks.push_back(b);
    d.bytes.insert(d.bytes.end(), second.begin() + b * d.blockBytes, second.begin() + (b + 1) * d.blockBytes);
  }
  return d;
}

uint32_t Entry(const std::vector<uint8_t>& t, uint32_t c) {
  uint32_t v = 0;
  ReadFatTableEntry(t.data(), t.size(), 16, c, v);
  return v;
}

const std::function<bool(uint32_t)> kAnyCluster = [](uint32_t) { return true; };

TEST(FatCopies, ChainIsTakenFromTheEntriesThatMakeItWhole) {
  const FatGeometry g = Fat16Geometry();
  // The file's chain: 10 -> 11 -> 12 -> 300 -> 301 -> 302 (six clusters), the jump into the second block.
  const std::vector<uint32_t> file = {10, 11, 12, 300, 301, 302};
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& ours, std::vector<uint8_t>& theirs)> damage;
    bool whole;
    std::map<uint32_t, uint32_t> after;  // entries of our table after the choice
  };
  const Case cases[] = {
      {"our link zeroed", [](auto& o, auto&) { WriteFatTableEntry(o.data(), o.size(), 16, 11, 0); }, true, {{11, 12}}},
      {"our link and a later one of theirs zeroed: whole in neither",
       [](auto& o, auto& t) {
         WriteFatTableEntry(o.data(), o.size(), 16, 11, 0);
         WriteFatTableEntry(t.data(), t.size(), 16, 301, 0);
       },
       true,
       {{11, 12}, {301, 302}}},
      {"our link runs into another chain that ends too late", [](auto& o, auto&) { WriteFatTableEntry(o.data(), o.size(), 16, 12, 500); },
       true, {{12, 300}}},
      {"our end-of-chain mark too early", [](auto& o, auto&) { WriteFatTableEntry(o.data(), o.size(), 16, 301, 0xFFFF); }, true,
       {{301, 302}}},
      {"their link loops back and ours is zeroed: no whole chain",
       [](auto& o, auto& t) {
         WriteFatTableEntry(o.data(), o.size(), 16, 302, 0);
         WriteFatTableEntry(t.data(), t.size(), 16, 302, 300);
       },
       false, {{302, 0}}},
      {"both whole, in other places: ours is kept", [](auto&, auto& t) { Chain(t, {10, 11, 12, 300, 301, 303}); }, true,
       {{301, 302}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> ours = EmptyTable16();
    Chain(ours, file);
    Chain(ours, {500, 501, 502, 503, 504, 505, 506});  // another file
    std::vector<uint8_t> theirs = ours;
    c.damage(ours, theirs);
    const std::vector<uint8_t> before = ours;
    const FatCopyDifferences other = Differences(ours, theirs);
    FatChainSearch search;
    EXPECT_EQ(ChooseFatChain(g, ours.data(), ours.size(), other, 10, file.size(), 0, kAnyCluster, search), c.whole);
    for (const auto& [cluster, value] : c.after) EXPECT_EQ(Entry(ours, cluster), value) << cluster;
    if (!c.whole) {
      EXPECT_EQ(ours, before);
    }
  }
}

// A search whose way is cut (the steps left used up, the stop word set, more forks than it keeps
// track of) gives up and leaves the table as it was, having walked no further than it may.
TEST(FatCopies, SearchThatRunsOutLeavesTheTableAsItWas) {
  // FAT32, 250,000 clusters: our chain 2 -> 3 -> ... -> 200,001 ends there; the other copy differs
  // at every entry (c -> c + 2), so every cluster forks. The file claims more than either holds.
  FatGeometry g;
  g.sectorsPerCluster = 1;
  g.clusterCount = 250000;
  g.entryBits = 32;
  constexpr uint32_t kChainEnd = 200001;
  const size_t tableBytes = (size_t{g.clusterCount} + 2) * 4;
  std::vector<uint8_t> ours(tableBytes, 0), theirs(tableBytes, 0);
  for (uint32_t c = 2; c <= g.clusterCount + 1; ++c) {
    if (c <= kChainEnd) WriteFatTableEntry(ours.data(), tableBytes, 32, c, c < kChainEnd ? c + 1 : 0x0FFFFFFF);
    WriteFatTableEntry(theirs.data(), tableBytes, 32, c, c + 2 <= g.clusterCount + 1 ? c + 2 : 0x0FFFFFFF);
  }
  FatCopyDifferences other;
  other.blockBytes = FatCopyBlockBytes(32);
  for (uint32_t b = 0; size_t{b} * other.blockBytes < tableBytes; ++b) {
    const size_t at = size_t{b} * other.blockBytes, length = std::min<size_t>(other.blockBytes, tableBytes - at);
    if (std::memcmp(ours.data() + at, theirs.data() + at, length) == 0) continue;
    other.blocks.push_back(b);
    other.bytes.insert(other.bytes.end(), theirs.begin() + at, theirs.begin() + at + length);
    other.bytes.resize(other.blocks.size() * other.blockBytes, 0);
  }
  const uint64_t want = kChainEnd + 1000;
  std::atomic<uint32_t> stopped{kScanStopRequested};
  struct Case {
    const char* what;
    const std::atomic<uint32_t>* stop;
    uint64_t stepsLeft;
    uint64_t mostSteps;  // walked at most
  };
  const Case cases[] = {
      // Else it could walk four times the claimed length.
      {"forks all along a chain longer than a search keeps track of", nullptr, UINT64_MAX, kChainEnd / 2},
      {"the steps left used up", nullptr, 1000, 1000},
      {"the stop word set", &stopped, UINT64_MAX, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> table = ours;
    FatChainSearch search{c.stop, c.stepsLeft};
    EXPECT_FALSE(ChooseFatChain(g, table.data(), tableBytes, other, 2, want, 0, kAnyCluster, search));
    EXPECT_TRUE(table == ours);
    EXPECT_LE(c.stepsLeft - search.stepsLeft, c.mostSteps);
    EXPECT_GT(c.stepsLeft - search.stepsLeft, 0u);
  }
}

TEST(FatCopies, FolderChainFollowsOnlyFolderClustersWhereTheCopiesDiffer) {
  const FatGeometry g = Fat16Geometry();
  std::vector<uint8_t> theirs = EmptyTable16();
  Chain(theirs, {20, 21, 400});
  const auto folderUnless400 = [](uint32_t c) { return c != 400; };
  struct Case {
    uint32_t our21;  // our entry of cluster 21
    bool clusterIsFolder;
    bool whole;
    uint32_t after;
  };
  const Case cases[] = {
      {0, true, true, 400},           // ours zeroed: their way is taken
      {0, false, false, 0},           // their way leads to a cluster that holds no folder entries
      {0xFFFF, true, true, 0xFFFF},   // our own end is tried first, and it is whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.our21);
    std::vector<uint8_t> ours = theirs;
    WriteFatTableEntry(ours.data(), ours.size(), 16, 21, c.our21);
    const FatCopyDifferences other = Differences(ours, theirs);
    FatChainSearch search;
    EXPECT_EQ(ChooseFatChain(g, ours.data(), ours.size(), other, 20, 0, 64,
                             c.clusterIsFolder ? kAnyCluster : std::function<bool(uint32_t)>(folderUnless400), search),
              c.whole);
    EXPECT_EQ(Entry(ours, 21), c.after);
  }
}

// The other way at the end of a folder's chain (20 -> 21 as the table reads it, 21 full): the
// copies differ on 21's entry, one ending the folder there.
TEST(FatCopies, FolderGoesOnWhereOneCopyEndsItAtAFullCluster) {
  const FatGeometry g = Fat16Geometry();
  struct Case {
    const char* what;
    std::vector<std::vector<uint32_t>> ours, theirs;  // chains of each copy
    std::map<uint32_t, FatFolderClusterLook> looks;    // folder clusters, full, unless named here
    std::vector<uint32_t> added;
    std::vector<uint32_t> theirsFree = {};  // entries free in the other copy
  };
  const FatFolderClusterLook ends{true, false}, noEntries{false, false}, opens{true, true, true};
  const Case cases[] = {
      {"the other copy goes on, its next entry free where the table goes on",
       {{20, 21}, {300, 301, 302}}, {{20, 21, 300}}, {{302, ends}}, {300, 301, 302}, {300}},
      {"the table goes on, the other copy ends it", {{20, 21, 300, 301}}, {{20, 21}, {300, 301}}, {{301, ends}},
       {300, 301}},
      {"the folder's entries end in its last cluster", {{20, 21}, {300}}, {{20, 21, 300}}, {{21, ends}}, {}},
      {"the other way leads to a cluster of no folder entries", {{20, 21}}, {{20, 21, 300}}, {{300, noEntries}}, {}},
      {"the other way leads back into the chain", {{20, 21}}, {{21, 20}}, {}, {}},
      {"the other way leads to the first cluster of a folder or file", {{20, 21}, {300}}, {{20, 21, 300}},
       {{300, opens}}, {}},
      {"both go on, the table's way into the first cluster of a folder or file", {{20, 21, 400, 401}},
       {{20, 21, 300, 301}}, {{401, opens}, {301, ends}}, {300, 301}},
      {"both go on: the way of more folder clusters", {{20, 21, 400}}, {{20, 21, 300, 301, 302}}, {{400, ends}, {302, ends}},
       {300, 301, 302}},
      {"both go on, the other's way through a cluster of no entries", {{20, 21, 400, 401}},
       {{20, 21, 300, 301, 302}}, {{401, ends}, {301, noEntries}}, {400, 401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> ours = EmptyTable16(), theirs = EmptyTable16();
    for (const auto& chain : c.ours) Chain(ours, chain);
    for (const auto& chain : c.theirs) Chain(theirs, chain);
    for (uint32_t free : c.theirsFree) WriteFatTableEntry(theirs.data(), theirs.size(), 16, free, 0);
    const FatCopyDifferences other = Differences(ours, theirs);
    const std::vector<uint8_t> before = ours;
    const auto look = [&](uint32_t cluster) {
      const auto it = c.looks.find(cluster);
      return it != c.looks.end() ? it->second : FatFolderClusterLook{true, true};
    };
    FatChainSearch search;
    EXPECT_EQ(ExtendFolderChain(g, ours.data(), ours.size(), other, {20, 21}, 64, look, search), c.added);
    EXPECT_EQ(ours, before);
  }
  // A way cut by the steps left or the stop word (heeded every few thousand steps) gives nothing.
  // FAT32 of 10,000 clusters: the other copy leads on from 21 to 22, where a chain of both copies
  // runs to 9,000.
  FatGeometry g32 = g;
  g32.clusterCount = 10000;
  g32.entryBits = 32;
  std::vector<uint8_t> ours(size_t{g32.clusterCount + 2} * 4, 0);
  for (uint32_t c = 22; c <= 9000; ++c) WriteFatTableEntry(ours.data(), ours.size(), 32, c, c < 9000 ? c + 1 : 0x0FFFFFFF);
  WriteFatTableEntry(ours.data(), ours.size(), 32, 20, 21);
  WriteFatTableEntry(ours.data(), ours.size(), 32, 21, 0x0FFFFFFF);
  std::vector<uint8_t> theirs = ours;
  WriteFatTableEntry(theirs.data(), theirs.size(), 32, 21, 22);
  FatCopyDifferences other;
  other.blockBytes = FatCopyBlockBytes(32);
  other.blocks = {0};
  other.bytes.assign(theirs.begin(), theirs.begin() + other.blockBytes);
  const auto full = [](uint32_t) { return FatFolderClusterLook{true, true}; };
  std::atomic<uint32_t> stopped{kScanStopRequested};
  struct Cut {
    FatChainSearch search;
    size_t added;
  };
  for (Cut cut : {Cut{{nullptr, UINT64_MAX}, 8979}, Cut{{nullptr, 1000}, 0}, Cut{{&stopped, UINT64_MAX}, 0}}) {
    EXPECT_EQ(ExtendFolderChain(g32, ours.data(), ours.size(), other, {20, 21}, 20000, full, cut.search).size(),
              cut.added);
  }
}

TEST(FatCopies, BlockThatReadsMoreLikeAFatIsTaken) {
  const FatGeometry g = Fat16Geometry();
  std::vector<uint8_t> good = EmptyTable16();
  Chain(good, {2, 3, 4, 5});
  Chain(good, {300, 301, 302, 303});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;  // made to the first copy
    bool firstKept;
  };
  const Case cases[] = {
      {"zeroed: the head and the chains gone", [](auto& t) { std::fill(t.begin(), t.begin() + 512, 0); }, false},
      {"links to free clusters",
       [](auto& t) {
         for (uint32_t c = 2; c < 6; ++c) WriteFatTableEntry(t.data(), t.size(), 16, c, 700 + c);
       },
       false},
      {"a link beyond the volume", [](auto& t) { WriteFatTableEntry(t.data(), t.size(), 16, 3, 2000); }, false},
      {"the media byte", [](auto& t) { WriteFatTableEntry(t.data(), t.size(), 16, 0, 0xFFF0); }, false},
      {"a volume not put away cleanly (entry 1's flag) and one more chain", [](auto& t) {
         WriteFatTableEntry(t.data(), t.size(), 16, 1, 0x7FFF);
         Chain(t, {8, 9});
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> first = good;
    c.damage(first);
    FatCopyDifferences other = Differences(first, good);
    ASSERT_EQ(other.blocks, std::vector<uint32_t>{0});
    std::vector<uint8_t> table = first;
    ChooseFatBlocks(g, kMedia, table.data(), table.size(), other);
    EXPECT_EQ(table, c.firstKept ? first : good);
    // The block not taken stays beside the table.
    EXPECT_EQ(std::memcmp(other.Block(0), (c.firstKept ? good : first).data(), 512), 0);
  }
  // Blocks that both read like a FAT: the named copy's is kept, however many more entries the other
  // holds in use (a stale copy keeps the chains of files deleted since); where the named copy's
  // head is wiped, its blocks all free are wiped too.
  std::vector<uint8_t> named = good, stale = good;
  Chain(named, {310, 311});
  Chain(stale, {320, 321, 322, 323, 324, 325, 326, 327});
  FatCopyDifferences other = Differences(named, stale);
  std::vector<uint8_t> table = named;
  EXPECT_EQ(ChooseFatBlocks(g, kMedia, table.data(), table.size(), other), 0u);
  EXPECT_EQ(table, named);
  std::vector<uint8_t> wiped(good.size(), 0);
  other = Differences(wiped, good);
  table = wiped;
  EXPECT_EQ(ChooseFatBlocks(g, kMedia, table.data(), table.size(), other), 2u);
  EXPECT_EQ(table, good);
}

TEST(FatCopies, TwelveBitEntriesAreWrittenWithoutTouchingTheirNeighbours) {
  std::vector<uint8_t> t(1536, 0xAB);
  for (uint32_t c : {0u, 1u, 2u, 3u, 682u, 1023u}) {
    std::vector<uint8_t> before = t;
    ASSERT_TRUE(WriteFatTableEntry(t.data(), t.size(), 12, c, 0xF5A));
    uint32_t v = 0;
    ASSERT_TRUE(ReadFatTableEntry(t.data(), t.size(), 12, c, v));
    EXPECT_EQ(v, 0xF5Au) << c;
    for (uint32_t k : {c - 1, c + 1}) {
      uint32_t was = 0, now = 0;
      if (k > 1023 || !ReadFatTableEntry(before.data(), before.size(), 12, k, was)) continue;
      ReadFatTableEntry(t.data(), t.size(), 12, k, now);
      EXPECT_EQ(now, was) << c << " beside " << k;
    }
  }
  EXPECT_FALSE(WriteFatTableEntry(t.data(), t.size(), 12, 1024, 1));
  EXPECT_TRUE(FatTableHeadHolds(std::vector<uint8_t>{0xF0, 0xFF, 0xFF}.data(), 3, 12, 0xF0));
  EXPECT_FALSE(FatTableHeadHolds(std::vector<uint8_t>{0xF8, 0xFF, 0xFF}.data(), 3, 12, 0xF0));
}

}  // namespace fat_copies_test
