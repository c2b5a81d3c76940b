// The MP4/MOV block scanner: atom hits, sample-start arrays, headers across block ends, frame
// chains (plain and padded), the frame-chain checker at the end of a range, and the names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

#include "Base/ConfigStore.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Video/VideoFragmentScan.h"
#include "Carve/Video/VideoPayload.h"
#include "VideoTestSupport.h"

using namespace video_test;

namespace {

constexpr uint32_t kBlock = 16384 * 512;

void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutType(std::vector<uint8_t>& b, size_t at, const char* type) { std::copy(type, type + 4, b.begin() + at); }

struct Scanned {
  ScanHitList hits, straddling;
  ~Scanned() {
    FreeScanHits(hits);
    FreeScanHits(straddling);
  }
  const ScanHit* Find(uint32_t type) const {
    for (const ScanHit& h : hits)
      if (h.type == type) return &h;
    for (const ScanHit& h : straddling)
      if (h.type == type) return &h;
    return nullptr;
  }
  size_t Count(uint32_t type) const {
    return std::count_if(hits.begin(), hits.end(), [type](const ScanHit& h) { return h.type == type; }) +
           std::count_if(straddling.begin(), straddling.end(), [type](const ScanHit& h) { return h.type == type; });
  }
};

// One block through both steps, as the scan's handler runs them.
void ScanOneBlock(VideoBlockScanner& scanner, const uint8_t* data, uint64_t firstSector, ScanHitList& hits,
                  ScanHitList& straddling) {
  VideoBlockCandidates candidates;
  scanner.FindCandidates(data, candidates);
  scanner.TakeCandidates(data, firstSector, candidates, hits, straddling);
}

const std::vector<uint64_t>& Values(const ScanHit* hit) {
  static const std::vector<uint64_t> none;
  if (!hit || !hit->extra) return none;
  return static_cast<const SampleArrayList*>(hit->extra)->arrays.at(0)->values;
}

class VideoScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    SetConfigLoaded(true);
    AllocTailBuffer();
    RegisterVideoCarveCheckers();
  }
  void TearDown() override {
    FreeTailBuffer();
    ResetConfigStore();
  }
};

}  // namespace

TEST_F(VideoScanTest, AtomHitsOfABlock) {
  VideoScanSwitches all;
  all.startCodes = all.lengthTwo = all.lengthTwenty = true;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> lay;
    uint32_t type;
    size_t count;
  };
  const Case cases[] = {
      {"zeros give nothing", [](std::vector<uint8_t>&) {}, kHitFtyp, 0},
      {"ftyp at a sector start", [](auto& b) { PutBe32(b, 1024, 32); PutType(b, 1028, "ftyp"); }, kHitFtyp, 1},
      {"ftyp of 511 bytes", [](auto& b) { PutBe32(b, 1024, 511); PutType(b, 1028, "ftyp"); }, kHitFtyp, 0},
      {"ftyp inside a sector", [](auto& b) { PutBe32(b, 1030, 32); PutType(b, 1034, "ftyp"); }, kHitFtyp, 0},
      {"moov of 32 MiB is ignored", [](auto& b) { PutBe32(b, 5000, 0x2000000); PutType(b, 5004, "moov"); }, kHitMoov, 0},
      {"moov candidate that fails", [](auto& b) { PutBe32(b, 5000, 64); PutType(b, 5004, "moov"); }, kHitMoov, 1},
      {"mdat anywhere", [](auto& b) { PutBe32(b, 7001, 1000); PutType(b, 7005, "mdat"); }, kHitMdat, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(kBlock, 0);
    c.lay(block);
    VideoBlockScanner scanner(all);
    Scanned s;
    ScanOneBlock(scanner, block.data(), 16384, s.hits, s.straddling);
    EXPECT_EQ(s.Count(c.type), c.count) << c.name;
    EXPECT_TRUE(s.straddling.empty()) << c.name;
  }

  // A failed moov keeps sub-code 6 and no record; an mdat keeps its 64-bit size and position.
  std::vector<uint8_t> block(kBlock, 0);
  PutBe32(block, 5000, 64);
  PutType(block, 5004, "moov");
  PutBe32(block, 7001, 1);
  PutType(block, 7005, "mdat");
  PutBe32(block, 7009, 1);  // largesize 0x100000000
  VideoBlockScanner scanner(all);
  Scanned s;
  ScanOneBlock(scanner, block.data(), 16384, s.hits, s.straddling);
  const ScanHit* moov = s.Find(kHitMoov);
  ASSERT_NE(moov, nullptr);
  EXPECT_EQ(moov->subCode, 6);
  EXPECT_EQ(moov->extra, nullptr);
  EXPECT_EQ(moov->start, 16384u + 5000 / 512);
  const ScanHit* mdat = s.Find(kHitMdat);
  ASSERT_NE(mdat, nullptr);
  EXPECT_EQ(static_cast<const MdatRecord*>(mdat->extra)->size, 0x100000000ull);
  EXPECT_EQ(static_cast<const MdatRecord*>(mdat->extra)->position, 16384ull * 512 + 7001);
}

TEST_F(VideoScanTest, SampleStarts) {
  std::vector<uint8_t> block(kBlock, 0x55);
  // 00 00 00 02 at 101: a length word of 2 (no alignment needed); 00 00 02 at 102 is no start code.
  PutBe32(block, 101, 2);
  // Start codes, and words of 32/36/40 only where 4-aligned.
  block[2000] = 0, block[2001] = 0, block[2002] = 1;
  PutBe32(block, 3000, 36);
  PutBe32(block, 3005, 40);
  // A zero run ending in a length word must still be seen.
  std::fill(block.begin() + 10000, block.begin() + 20000, 0);
  block[20000] = 2;  // 00 00 00 02 at 19997
  VideoScanSwitches all;
  all.startCodes = all.lengthTwo = all.lengthTwenty = true;
  VideoBlockScanner scanner(all);
  Scanned s;
  ScanOneBlock(scanner, block.data(), 0, s.hits, s.straddling);
  EXPECT_EQ(Values(s.Find(kHitLength2)), (std::vector<uint64_t>{101, 19997}));
  EXPECT_EQ(Values(s.Find(kHitStartCode)), (std::vector<uint64_t>{2000}));
  EXPECT_EQ(Values(s.Find(kHitLength20)), (std::vector<uint64_t>{3000}));
  // Switched off, nothing is gathered.
  VideoBlockScanner none{VideoScanSwitches{}};
  Scanned t;
  ScanOneBlock(none, block.data(), 0, t.hits, t.straddling);
  EXPECT_EQ(t.Count(kHitLength2) + t.Count(kHitStartCode) + t.Count(kHitLength20), 0u);
}

TEST_F(VideoScanTest, AccessUnitStartsWithoutSwitches) {
  // Length-prefixed NAL units that may open a sample go to the 205 list whatever the switches say;
  // other length words do not.
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t header;
    bool found;
  };
  const Case cases[] = {
      {"delimiter", 2, 0x09, true},          {"delimiter of 3 bytes", 3, 0x09, false},
      {"slice", 1500, 0x41, true},           {"slice, not a reference", 700, 0x01, true},
      {"IDR slice", 30000, 0x65, true},      {"SEI", 700, 0x06, true},
      {"sequence parameter set", 25, 0x67, true},
      {"forbidden bit set", 1500, 0xC1, false}, {"SEI with a reference", 700, 0x26, false},
      {"picture parameter set", 6, 0x68, false}, {"IDR without a reference", 3000, 0x05, false},
      {"length of 1", 1, 0x41, false},       {"length of 2 MiB", 0x200000, 0x41, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(kBlock, 0x55);
    PutBe32(block, 4001, c.length);
    block[4005] = c.header;
    VideoBlockScanner scanner{VideoScanSwitches{}};
    Scanned s;
    ScanOneBlock(scanner, block.data(), 0, s.hits, s.straddling);
    EXPECT_EQ(Values(s.Find(kHitLength2)), c.found ? std::vector<uint64_t>{4001} : std::vector<uint64_t>{}) << c.name;
  }
}

TEST_F(VideoScanTest, HeadersAcrossBlockEnds) {
  // An mdat whose largesize lies in the next block, and one in the last bytes of the range.
  std::vector<uint8_t> first(kBlock, 0), second(kBlock, 0);
  const size_t at = kBlock - 6;
  PutBe32(first, at, 1);
  first[at + 4] = 'm';  // "md" here, "at" and the largesize in the next block
  first[at + 5] = 'd';
  second[0] = 'a';
  second[1] = 't';
  PutBe32(second, 2, 0x2);
  PutBe32(second, 6, 0x10);  // largesize 0x200000010
  VideoBlockScanner scanner{VideoScanSwitches{}};
  Scanned a, b, c;
  ScanOneBlock(scanner, first.data(), 0, a.hits, a.straddling);
  EXPECT_EQ(a.Count(kHitMdat), 0u);
  ScanOneBlock(scanner, second.data(), 16384, b.hits, b.straddling);
  ASSERT_EQ(b.straddling.size(), 1u);
  EXPECT_EQ(b.straddling[0].start, (kBlock - 6) / 512);
  EXPECT_EQ(static_cast<const MdatRecord*>(b.straddling[0].extra)->size, 0x200000010ull);

  std::vector<uint8_t> last(kBlock, 0);
  PutBe32(last, kBlock - 12, 100);
  PutType(last, kBlock - 8, "mdat");
  ScanOneBlock(scanner, last.data(), 32768, c.hits, c.straddling);
  ScanHitList end;
  scanner.FinishRange(end);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(static_cast<const MdatRecord*>(end[0].extra)->position, 32768ull * 512 + kBlock - 12);
  FreeScanHits(end);
}

TEST_F(VideoScanTest, FrameChains) {
  // 200 units of 9000 bytes back to back (length words of 8996), then noise.
  std::vector<uint8_t> buffer(4 << 20, 0x7F);
  size_t p = 1000;
  std::vector<uint64_t> starts;
  for (int i = 0; i < 200; ++i) {
    PutBe32(buffer, p, 8996);
    starts.push_back(p);
    p += 9000;
  }
  std::vector<std::vector<uint64_t>> chains;
  FindFrameChains(buffer.data(), static_cast<uint32_t>(buffer.size()), false, chains);
  // Every unit but the last two, in one chain; no second chain starts inside it.
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0], std::vector<uint64_t>(starts.begin(), starts.end() - 2));

  // Units padded to multiples of 8: only the padded search chains them.
  std::vector<uint8_t> padded(4 << 20, 0x7F);
  p = 1000;
  for (int i = 0; i < 50; ++i) {
    PutBe32(padded, p, 8993);  // 8997 bytes, padded to 9000
    p += 9000;
  }
  chains.clear();
  FindFrameChains(padded.data(), static_cast<uint32_t>(padded.size()), false, chains);
  EXPECT_TRUE(chains.empty());
  FindFrameChains(padded.data(), static_cast<uint32_t>(padded.size()), true, chains);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].size(), 48u);

  // A chain whose third unit's length word would lie in the last three bytes of the buffer stops
  // before it, and a buffer shorter than 4 bytes is no trouble.
  std::vector<uint8_t> tight(3 * 9000 + 1000 + 3, 0x7F);
  p = 1000;
  for (int i = 0; i < 3; ++i) {
    PutBe32(tight, p, 8996);
    p += 9000;
  }
  chains.clear();
  FindFrameChains(tight.data(), static_cast<uint32_t>(tight.size()), true, chains);
  EXPECT_TRUE(chains.empty());
  FindFrameChains(tight.data(), 3, true, chains);
  EXPECT_TRUE(chains.empty());
}

TEST_F(VideoScanTest, FrameChainItemAtTheRangeEnd) {
  // The range ends 3 MiB after the item's start: the item is cut to what is there and served.
  std::vector<uint8_t> data(3 << 20, 0x7F);
  size_t p = 512;
  for (int i = 0; i < 100; ++i) {
    PutBe32(data, p, 20000);
    p += 20004;
  }
  CarveItem item;
  item.type = kHitFrameChains;
  item.start = 100;
  item.wanted = 0x1FFFE00;
  AddPendingItem(item);
  EXPECT_EQ(ParseFrameChainCandidate(item, data.data(), static_cast<uint32_t>(data.size()), 100), 3u);
  CutFrameChainItemsAtRangeEnd(100 + data.size() / 512);
  ASSERT_EQ(PendingItems.size(), 1u);
  CarveItem cut = PendingItems.front();
  EXPECT_EQ(cut.wanted, data.size());
  ASSERT_EQ(ParseFrameChainCandidate(cut, data.data(), static_cast<uint32_t>(data.size()), 100), 5u);
  const auto* list = static_cast<const SampleArrayList*>(cut.extra);
  ASSERT_EQ(list->arrays.size(), 1u);
  EXPECT_EQ(list->arrays[0]->values.front(), 512u);
  FreeVideoPayload(kHitFrameChains, cut.extra);
}

TEST_F(VideoScanTest, BlockPassAgreesWithEveryOffsetRule) {
  // Noise rich in zeros, 'm', 'o' and 'd', with zero runs of every length ending at every
  // position in 32 bytes, and headers and length words planted near the block's end, where the
  // pass over whole groups gives way to single bytes. Every offset's rule, applied here one
  // offset at a time, must give the same starts, units and atoms as the scanner.
  std::mt19937 rng(20);
  std::vector<uint8_t> block(kBlock);
  const uint8_t alphabet[] = {0, 0, 0, 1, 2, 0x1F, 0x20, 0x24, 'm', 'o', 'd', 'a', 't', 'v', 0x7F, 0xFF};
  for (uint8_t& b : block) b = alphabet[rng() % sizeof alphabet];
  for (uint32_t run = 1; run < 40; ++run) {
    const size_t at = 100000 + run * 1000 + run % 32;
    std::fill(block.begin() + at, block.begin() + at + run * 7, 0);
    block[at + run * 7] = 2;
  }
  for (uint32_t back = 4; back < 40; ++back) {
    if (back % 3 == 0) PutBe32(block, kBlock - back, 9000 + back);  // unit lengths
    if (back % 5 == 1) PutBe32(block, kBlock - back, 2);
  }
  PutBe32(block, kBlock - 40, 64);
  PutType(block, kBlock - 36, "mdat");
  PutBe32(block, kBlock - 16, 64);  // the last header that is whole in the block
  PutType(block, kBlock - 12, "mdat");
  std::fill(block.end() - 4096, block.end() - 2048, 0);

  std::vector<uint64_t> startCodes, lengthTwo, lengthTwenty, mdats;
  std::vector<uint32_t> units;
  for (uint32_t o = 0; o + 4 <= kBlock; ++o) {
    const uint8_t* p = block.data() + o;
    const uint32_t w = LoadBe32(p);
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) startCodes.push_back(o);
    // The 205 list: length words of 2, and the starts of NAL units that open access units.
    const bool opens = o + 5 <= kBlock && w >= 2 && w < 0x200000 &&
                       (p[4] == 0x09 ? w == 2
                                     : std::string_view("\x06\x27\x47\x67\x01\x21\x41\x61\x25\x45\x65").find(
                                           static_cast<char>(p[4])) != std::string_view::npos);
    if (w == 2 || opens) lengthTwo.push_back(o);
    if (o % 4 == 0 && (w == 32 || w == 36 || w == 40)) lengthTwenty.push_back(o);
    if (w > 8192 && w < 0x200000) units.push_back(o);
    if (o + 16 <= kBlock && w != 0 && std::equal(p + 4, p + 8, "mdat")) mdats.push_back(o);
  }
  ASSERT_FALSE(startCodes.empty() || lengthTwo.empty() || lengthTwenty.empty() || units.empty() || mdats.empty());

  VideoScanSwitches all;
  all.frameChains = all.startCodes = all.lengthTwo = all.lengthTwenty = true;
  // The pass looks 16 bytes at a time, or 32 where the processor can.
  for (const bool wide : {false, true}) {
    if (!UseWideCandidateScanForTest(wide)) continue;
    VideoBlockScanner scanner(all);
    Scanned s;
    UnitStartCache().clear();
    ScanOneBlock(scanner, block.data(), 0, s.hits, s.straddling);
    EXPECT_EQ(Values(s.Find(kHitStartCode)), startCodes) << wide;
    EXPECT_EQ(Values(s.Find(kHitLength2)), lengthTwo) << wide;
    EXPECT_EQ(Values(s.Find(kHitLength20)), lengthTwenty) << wide;
    EXPECT_EQ(UnitStartCache()[0], units) << wide;
    std::vector<uint64_t> found;
    for (const ScanHit& h : s.hits)
      if (h.type == kHitMdat) found.push_back(static_cast<const MdatRecord*>(h.extra)->position);
    EXPECT_EQ(found, mdats) << wide;
    UnitStartCache().clear();
  }
  UseWideCandidateScanForTest(true);
}

TEST_F(VideoScanTest, FrameChainItemsInTurnFindWhatTheirWindowsHold) {
  // Five blocks of noise with chains of 9000-byte units: one running from the first block into
  // the second (its units there belong to the first item's chain and must start the second
  // item's), one inside the second block, and one at the second block's end.
  // Items served in turn from the scanner's notes find what a search of their whole windows finds.
  std::mt19937_64 rng(5);
  std::vector<uint8_t> device(5 * size_t{kBlock});
  for (size_t i = 0; i < device.size(); i += 8) {
    uint64_t word = rng();
    for (size_t k = 0; k < 8; ++k, word >>= 8) device[i + k] = word % 5 == 0 ? 0 : static_cast<uint8_t>(word);
  }
  auto lay = [&](size_t at, int count) {
    for (int i = 0; i < count; ++i, at += 9000) PutBe32(device, at, 8996);
  };
  lay(kBlock - 20000, 100);
  lay(kBlock + 3000000, 40);
  lay(2 * size_t{kBlock} - 50000, 30);
  VideoScanSwitches switches;
  switches.frameChains = true;
  VideoBlockScanner scanner(switches);
  UnitStartCache().clear();
  for (uint32_t b = 0; b < 5; ++b) {
    Scanned s;
    ScanOneBlock(scanner, device.data() + size_t{b} * kBlock, uint64_t{b} * 16384, s.hits, s.straddling);
  }
  for (uint32_t b = 0; b < 2; ++b) {
    CarveItem item;
    item.type = kHitFrameChains;
    item.start = uint64_t{b} * 16384;
    item.wanted = 0x1FFFE00;
    ASSERT_EQ(ParseFrameChainCandidate(item, device.data(), static_cast<uint32_t>(device.size()), 0), 5u) << b;
    std::vector<std::vector<uint64_t>> whole;
    FindFrameChains(device.data() + size_t{b} * kBlock, item.wanted, false, whole);
    const auto* list = static_cast<const SampleArrayList*>(item.extra);
    ASSERT_EQ(list->arrays.size(), whole.size()) << b;
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(list->arrays[i]->values, whole[i]) << b;
    FreeVideoPayload(kHitFrameChains, item.extra);
  }
  UnitStartCache().clear();
}

TEST_F(VideoScanTest, NamesAndExtension) {
  struct Case {
    const char16_t* localName;
    const char16_t* extension;
  };
  for (const Case c : {Case{u"MP4 Video", u"mov"}, Case{u"Unearth MP4 Video", u"mp4"}, Case{u"Video", u"mov"}}) {
    ASSERT_TRUE(MatchCfgLine(std::u16string(u"Default-LocalName:") + c.localName, u"Standard", u"LocalName:"));
    EXPECT_EQ(GetVideoExtension(), c.extension) << std::string(c.localName, c.localName + 3);
  }
  const uint32_t t = (43u << 26) | (5u << 22) | (6u << 17) | (7u << 12) | (8u << 6) | 9u;
  EXPECT_EQ(MakeVideoName(0x123456789ull, t), u"2023-05-06_0708_6789.mov");
  EXPECT_EQ(MakeVideoName(0x123456B40ull, 0), u"123456b40.mov");  // no recording time: where it lies
}

TEST_F(VideoScanTest, FrameChainFuzzAtBufferEnds) {
  std::vector<uint8_t> buffer(1 << 20);
  RunFuzzLoop(FuzzBudget(std::chrono::milliseconds(400)), [&](std::mt19937& rng) {
    // Length words that point at or just past the end, in buffers of every size.
    const uint32_t size = 1 + rng() % buffer.size();
    for (uint32_t i = 0; i < size; ++i) buffer[i] = (rng() % 3 == 0) ? 0 : static_cast<uint8_t>(rng());
    for (int k = 0; k < 8; ++k) {
      const uint32_t at = size > 8 ? size - 8 + rng() % 8 : 0;
      if (at + 4 <= size) PutBe32(buffer, at, 8193 + rng() % 100000);
    }
    std::vector<std::vector<uint64_t>> chains;
    FindFrameChains(buffer.data(), size, true, chains);
    for (const auto& chain : chains)
      for (uint64_t o : chain) ASSERT_LT(o + 4, size);
  });
}
