#include "Carve/Video/QuickTimeAtoms.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "Carve/Formats/CarvedFileBytes.h"
#include "Carve/Video/VideoPayload.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

constexpr uint32_t kKnownAtomTable[] = {
    FourCc("ftyp"), FourCc("moov"), FourCc("mvhd"), FourCc("trak"), FourCc("tkhd"), FourCc("edts"),
    FourCc("mdia"), FourCc("mdhd"), FourCc("hdlr"), FourCc("minf"), FourCc("vmhd"), FourCc("smhd"),
    FourCc("dinf"), FourCc("dref"), FourCc("stbl"), FourCc("stsd"), FourCc("stts"), FourCc("ctts"),
    FourCc("stsc"), FourCc("stsz"), FourCc("stco"), FourCc("stss"), FourCc("stsz"), FourCc("esds"),
    FourCc("mp4a"), FourCc("mp4v"), FourCc("avc1"), FourCc("avcC"), FourCc("wave"), FourCc("frma"),
    FourCc("cmov"), FourCc("free"), FourCc("wide"), FourCc("mdat"), FourCc("dcom"), FourCc("cmvd"),
    FourCc("udta"), FourCc("meta"), FourCc("skip"), FourCc("gmhd"), FourCc("tref"), FourCc("gmin"),
    FourCc("tmcd"), FourCc("CNTH"), FourCc("uuid"),
};

constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;
// Deeper nesting than any real moov holds; it keeps crafted input off the stack.
constexpr uint32_t kMaxAtomDepth = 16;
// More samples than any camera clip holds (over 60 hours at 60 frames a second): a table larger
// than this is damage.
constexpr uint64_t kMaxSamples = uint64_t{1} << 24;

// Checker state words of GetMp4FileSize and ParseMoovCandidate.
constexpr int kMoovCount = 0;
constexpr int kMdatCount = 1;
constexpr int kMoovPhase = 2;  // 1 once the moov's size is in `wanted`

bool IsAlnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct SampleToChunkRun {
  uint64_t firstChunk = 0;  // 0-based
  uint64_t samplesPerChunk = 0;
  uint64_t chunkCount = 0;
};

// The working state of one moov walk. The tables belong to the track being walked: they are
// cleared at every trak, so a sound or timecode track never mixes its entries into the video's.
struct MoovParseState {
  uint32_t handlerKind = 0;  // 0 other, 1 vide, 2 soun, 3 subp
  bool built = false;
  uint64_t creation = 0;     // seconds since 1904 of the last version-0 mvhd or mdhd
  uint32_t duration = 0;
  std::vector<SampleToChunkRun> runs;
  std::vector<uint32_t> sizes;
  uint32_t commonSize = 0;   // a common sample size stands for commonCount equal sizes
  uint64_t commonCount = 0;
  std::vector<uint64_t> chunkOffsets;
  std::vector<uint64_t> positions;
  std::vector<uint32_t> builtSizes;

  void ClearTrack() {
    handlerKind = 0;
    runs.clear();
    sizes.clear();
    commonSize = 0;
    commonCount = 0;
    chunkOffsets.clear();
  }
};

void ReadTimes(const uint8_t* atom, uint64_t size, MoovParseState& st) {
  if (size < 28 || atom[8] != 0) return;
  st.creation = LoadBe32(atom + 12);
  const uint32_t scale = LoadBe32(atom + 20);
  const uint32_t duration = LoadBe32(atom + 24);
  st.duration = scale == 0 || scale >= 0x80000000u ? 0 : duration / scale;
}

void ReadHandler(const uint8_t* atom, uint64_t size, MoovParseState& st) {
  if (size < 20) return;
  const uint32_t type = LoadBe32(atom + 16);
  if (type == FourCc("vide")) {
    st.handlerKind = 1;
  } else if (type == FourCc("soun")) {
    st.handlerKind = 2;
  } else if (type == FourCc("subp")) {
    st.handlerKind = 3;
  } else if (type != FourCc("alis") && type != FourCc("url ")) {
    st.handlerKind = 0;
  }
}

void ReadSampleToChunk(const uint8_t* atom, uint64_t size, MoovParseState& st) {
  if (size < 16) return;
  const uint64_t count = LoadBe32(atom + 12);
  if (count == 0 || (size - 16) / 12 < count) return;
  st.runs.clear();
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t first = LoadBe32(atom + 16 + 12 * i);
    // First chunks count from 1 and rise; a 0 or a step back is damage: the table ends there.
    if (first == 0 || (!st.runs.empty() && first - 1 <= st.runs.back().firstChunk)) break;
    SampleToChunkRun run;
    run.firstChunk = first - 1;
    run.samplesPerChunk = LoadBe32(atom + 16 + 12 * i + 4);
    if (!st.runs.empty()) st.runs.back().chunkCount = run.firstChunk - st.runs.back().firstChunk;
    st.runs.push_back(run);
  }
}

void ReadSampleSizes(const uint8_t* atom, uint64_t size, MoovParseState& st) {
  if (size < 20) return;
  const uint32_t common = LoadBe32(atom + 12);
  const uint64_t count = LoadBe32(atom + 16);
  st.sizes.clear();
  st.commonSize = 0;
  st.commonCount = 0;
  if (common != 0) {
    // Expanded once the chunks say how many samples they hold.
    st.commonSize = common;
    st.commonCount = count;
    return;
  }
  const uint64_t whole = std::min<uint64_t>((size - 20) / 4, std::min(count, kMaxSamples));
  st.sizes.reserve(static_cast<size_t>(whole));
  for (uint64_t i = 0; i < whole; ++i) st.sizes.push_back(LoadBe32(atom + 20 + 4 * i));
}

void ReadChunkOffsets(const uint8_t* atom, uint64_t size, uint32_t width, MoovParseState& st) {
  if (size < 16) return;
  const uint64_t count = LoadBe32(atom + 12);
  st.chunkOffsets.clear();
  const uint64_t whole = std::min<uint64_t>((size - 16) / width, std::min(count, kMaxSamples));
  st.chunkOffsets.reserve(static_cast<size_t>(whole));
  for (uint64_t i = 0; i < whole; ++i) {
    const uint8_t* p = atom + 16 + width * i;
    st.chunkOffsets.push_back(width == 8 ? LoadBe64(p) : LoadBe32(p));
  }
}

void BuildSamplePositions(MoovParseState& st) {
  if (st.handlerKind != 1 || st.built) return;
  if (st.runs.empty() || st.chunkOffsets.empty()) return;
  const uint64_t chunks = st.chunkOffsets.size();
  if (chunks <= st.runs.back().firstChunk) return;
  st.runs.back().chunkCount = chunks - st.runs.back().firstChunk;
  // What the chunks hold bounds a common size's count.
  uint64_t held = 0;
  for (const SampleToChunkRun& run : st.runs) {
    const uint64_t inRun = std::min(run.chunkCount, chunks - std::min(chunks, run.firstChunk));
    if (run.samplesPerChunk && inRun > kMaxSamples / run.samplesPerChunk) {
      held = kMaxSamples;
      break;
    }
    held = std::min(kMaxSamples, held + inRun * run.samplesPerChunk);
  }
  std::vector<uint32_t> sizes = st.sizes;
  if (st.commonSize != 0) sizes.assign(static_cast<size_t>(std::min(st.commonCount, held)), st.commonSize);
  if (sizes.empty()) return;
  st.positions.clear();
  size_t s = 0;
  for (const SampleToChunkRun& run : st.runs) {
    for (uint64_t c = 0; c < run.chunkCount && s < sizes.size(); ++c) {
      const uint64_t j = run.firstChunk + c;
      if (j >= chunks) break;
      uint64_t position = st.chunkOffsets[j];
      for (uint64_t k = 0; k < run.samplesPerChunk && s < sizes.size(); ++k) {
        st.positions.push_back(position);
        position += sizes[s++];
      }
    }
  }
  st.builtSizes = std::move(sizes);
  st.built = true;
}

void WalkMoovAtoms(const uint8_t* begin, const uint8_t* end, uint32_t depth, MoovParseState& st) {
  const uint8_t* p = begin;
  while (end - p >= 8) {
    const uint64_t size = LoadBe32(p);
    const uint32_t type = LoadBe32(p + 4);
    // 64-bit sizes do not occur inside a moov; an atom smaller than its header ends the walk.
    if (size < 8 || !IsKnownAtomType(type) || size > static_cast<uint64_t>(end - p)) return;
    const bool container = type == FourCc("moov") || type == FourCc("trak") || type == FourCc("mdia") ||
                           type == FourCc("minf") || type == FourCc("gmhd") || type == FourCc("tref") ||
                           type == FourCc("udta") || type == FourCc("CNTH");
    if (type == FourCc("trak")) st.ClearTrack();
    if (container) {
      if (depth < kMaxAtomDepth) WalkMoovAtoms(p + 8, p + size, depth + 1, st);
    } else if (type == FourCc("hdlr")) {
      ReadHandler(p, size, st);
    } else if (type == FourCc("mvhd") || type == FourCc("mdhd")) {
      ReadTimes(p, size, st);
    } else if (type == FourCc("stbl")) {
      if (!st.built) {
        if (depth < kMaxAtomDepth) WalkMoovAtoms(p + 8, p + size, depth + 1, st);
        BuildSamplePositions(st);
      }
    } else if (type == FourCc("stsc")) {
      ReadSampleToChunk(p, size, st);
    } else if (type == FourCc("stsz")) {
      ReadSampleSizes(p, size, st);
    } else if (type == FourCc("stco")) {
      ReadChunkOffsets(p, size, 4, st);
    } else if (type == FourCc("co64")) {
      ReadChunkOffsets(p, size, 8, st);
    }
    p += size;
  }
}

}  // namespace

bool IsKnownAtomType(uint32_t t) {
  for (uint32_t known : kKnownAtomTable) {
    if (known == t) return true;
  }
  const uint8_t c[4] = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                        static_cast<uint8_t>(t)};
  if (!IsAlnum(c[0]) || !IsAlnum(c[1]) || !IsAlnum(c[2]) || !IsAlnum(c[3])) return false;
  Trace(u"No hand QtAtom:type = " + std::u16string{c[0], c[1], c[2], c[3]});
  return true;
}

uint32_t QuickTimeToTimestamp(uint64_t secondsSince1904) {
  if (secondsSince1904 <= kSecondsFrom1904To1970) return 0;
  const auto wall = static_cast<time_t>(secondsSince1904 - kSecondsFrom1904To1970);
  std::tm tm{};
  if (!gmtime_r(&wall, &tm)) return 0;
  return PackTimestamp(static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_mon + 1),
                       static_cast<uint32_t>(tm.tm_mday), static_cast<uint32_t>(tm.tm_hour),
                       static_cast<uint32_t>(tm.tm_min), static_cast<uint32_t>(tm.tm_sec));
}

namespace {

// The type a brand names, 0 for none.
uint32_t TypeOfBrand(uint32_t brand) {
  static const uint32_t kMp4Brands[] = {
      FourCc("isom"), FourCc("iso2"), FourCc("iso3"), FourCc("iso4"), FourCc("iso5"), FourCc("iso6"),
      FourCc("iso7"), FourCc("iso8"), FourCc("iso9"), FourCc("mp41"), FourCc("mp42"), FourCc("mp71"),
      FourCc("avc1"), FourCc("mmp4"), FourCc("dash"), FourCc("MSNV"), FourCc("XAVC"), FourCc("f4v "),
      FourCc("NDAS"), FourCc("CAEP")};
  if (brand == FourCc("qt  ")) return kTypeMov;
  if ((brand >> 8) == (FourCc("3gp ") >> 8) || (brand >> 8) == (FourCc("3g2 ") >> 8)) return kType3gp;
  if (brand == FourCc("M4A ") || brand == FourCc("M4B ") || brand == FourCc("M4P ")) return kTypeM4a;
  if (brand == FourCc("M4V ") || brand == FourCc("M4VH") || brand == FourCc("M4VP")) return kTypeM4v;
  for (const uint32_t b : kMp4Brands) {
    if (b == brand) return kTypeMp4;
  }
  return 0;
}

}  // namespace

uint32_t IsoMediaTypeOfFtyp(const uint8_t* atom, size_t size) {
  if (size < 12) return kTypeMov;
  if (const uint32_t type = TypeOfBrand(LoadBe32(atom + 8))) return type;
  // Compatible brands from 16 to the atom's end, as far as it can be read.
  const size_t end = std::min<size_t>(size, LoadBe32(atom));
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (const uint32_t type = TypeOfBrand(LoadBe32(atom + at))) return type;
  }
  return kTypeMov;
}

uint32_t GetMp4FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  item.wanted = 16;
  uint8_t header[16];
  for (;;) {
    const uint32_t read = ReadCarveItemBytes(header, item, data, length, firstSector);
    if (read != kCarveCopied) return read;
    uint64_t size = LoadBe32(header);
    const uint32_t type = LoadBe32(header + 4);
    if (size == 1) {
      size = LoadBe64(header + 8);
      if (size < 16) break;
    } else if (size < 8) {
      break;  // 0 and sizes smaller than the header itself
    }
    if (!IsKnownAtomType(type)) break;
    // A second moov or mdat belongs to the next file.
    if (type == FourCc("moov")) {
      if (item.state[kMoovCount]) break;
      item.state[kMoovCount] = 1;
    } else if (type == FourCc("mdat")) {
      if (item.state[kMdatCount]) break;
      item.state[kMdatCount] = 1;
    }
    if (item.offset > UINT64_MAX - size) break;
    item.offset += size;
  }
  if (!item.state[kMoovCount] || !item.state[kMdatCount]) return kCarveFailed;
  item.size = item.offset;
  if (!IsIsoMediaType(item.type)) item.type = kTypeMov;
  return kCarveSizeKnown;
}

bool ParseMoovAtom(const uint8_t* atom, size_t size, MoovSampleTable& out) {
  if (!atom || size < 8) return false;
  MoovParseState st;
  WalkMoovAtoms(atom, atom + size, 0, st);
  if (!st.built || st.positions.size() != st.builtSizes.size()) return false;
  out.positions = std::move(st.positions);
  out.sizes = std::move(st.builtSizes);
  out.creation = st.creation;
  out.duration = st.duration;
  return true;
}

uint32_t ParseMoovCandidate(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  if (item.state[kMoovPhase] == 0) {
    item.wanted = 4;
    uint8_t word[4];
    const uint32_t read = ReadCarveItemBytes(word, item, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t size = LoadBe32(word);
    if (size < 8) return kCarveFailed;
    item.wanted = size;
    item.state[kMoovPhase] = 1;
  }
  if (item.wanted > kMaxCarveRead) return kCarveFailed;
  std::vector<uint8_t> buffer(item.wanted);
  const uint32_t read = ReadCarveItemBytes(buffer.data(), item, data, length, firstSector);
  if (read != kCarveCopied) return read;
  MoovSampleTable table;
  if (!ParseMoovAtom(buffer.data(), buffer.size(), table)) return kCarveFailed;
  auto array = MakeCountedArray(table.positions, 5);
  if (!array) return kCarveFailed;
  auto record = std::make_unique<MoovRecord>();
  record->position = item.start * 512 + item.offset;
  record->atomSize = LoadBe32(buffer.data());
  record->creation = QuickTimeToTimestamp(table.creation);
  record->duration = table.duration;
  AppendSampleArray(record->samples, std::move(array));
  item.extra = record.release();
  return kCarveSizeKnown;
}

// ---- Starts inside a movie ----
//
// A file whose start lies inside a movie's media data is the movie's own only where one of its
// tracks' samples (or, for tracks of tiny equal samples such as PCM sound, one of their chunks)
// begins: an MJPEG frame, a cover picture kept as a sample. A start inside the movie's other atoms
// is its own when the movie's atoms hold together: the top-level atoms fill the file to its end,
// the moov's containers are filled exactly by their children, and every track's tables agree with
// each other and place every sample inside the media data. A movie that does not hold together
// (a moov that another file's bytes lie over, tables that point outside the media data) owns no
// start. A second movie's ftyp that the file's walk took into its length ends the movie's own
// bytes there.

namespace {

constexpr uint32_t kMaxTopAtoms = 4096;
// The size walk takes one mdat in; a few more are allowed, every sample is looked for in each.
constexpr uint32_t kMaxMediaData = 16;
constexpr uint32_t kMaxMoovAtoms = 1 << 20;
// What is read of a moov; a larger one (days of video) is not checked and owns no start.
constexpr uint64_t kMaxCheckedMoov = kMaxCarveRead;
// Sample starts walked in one movie, and those kept (the ones on a sector start, where another
// file's start can lie).
constexpr uint64_t kMaxWalkedSamples = uint64_t{1} << 26;
constexpr size_t kMaxKeptStarts = size_t{1} << 22;
// Below this common sample size, samples are counted by their chunks.
constexpr uint64_t kChunkedSampleSize = 512;

struct TopAtom {
  uint64_t at = 0;
  uint64_t size = 0;
  uint64_t payload = 0;  // offset of its payload from `at`
  uint32_t type = 0;
};

// The sample tables of one trak, pointing into the moov buffer.
struct TrackTables {
  const uint8_t* stsc = nullptr;
  uint64_t stscSize = 0;
  const uint8_t* stsz = nullptr;
  uint64_t stszSize = 0;
  const uint8_t* offsets = nullptr;
  uint64_t offsetsSize = 0;
  uint32_t width = 0;  // 4 for stco, 8 for co64
  bool other = false;  // a table form not read here (stz2)

  // Keeps a table atom of the track; false for a second one of its kind.
  bool Take(uint32_t type, const uint8_t* atom, uint64_t size) {
    if (type == FourCc("stz2")) {
      other = true;
      return true;
    }
    const bool chunkTable = type == FourCc("stco") || type == FourCc("co64");
    const uint8_t*& at = type == FourCc("stsc") ? stsc : type == FourCc("stsz") ? stsz : offsets;
    uint64_t& atSize = type == FourCc("stsc") ? stscSize : type == FourCc("stsz") ? stszSize : offsetsSize;
    if (at) return false;
    at = atom;
    atSize = size;
    if (chunkTable) width = type == FourCc("co64") ? 8 : 4;
    return true;
  }
};

struct MovieWalk {
  std::vector<TopAtom> mdats;
  uint32_t atomCount = 0;
  uint64_t walkedSamples = 0;
  TrackTables* track = nullptr;  // of the trak being walked
  std::vector<uint64_t> starts;
};

// What one thread learnt of the last movie it was asked about.
struct MovieRead {
  CarvedFileKey key;
  bool valid = false;
  bool whole = false;
  std::vector<TopAtom> atoms;
  std::vector<uint64_t> starts;  // sorted
};

thread_local MovieRead t_movie;

// Whether [at, at + length) lies inside the payload of one mdat.
bool InsideMediaData(const std::vector<TopAtom>& mdats, uint64_t at, uint64_t length) {
  for (const TopAtom& a : mdats) {
    const uint64_t first = a.at + a.payload;
    const uint64_t end = a.at + a.size;
    if (at >= first && at <= end && end - at >= length) return true;
  }
  return false;
}

bool KeepStart(MovieWalk& w, uint64_t at) {
  if (at % 512 != 0) return true;
  if (w.starts.size() >= kMaxKeptStarts) return false;
  w.starts.push_back(at);
  return true;
}

// Every sample of the track from its tables. False when the tables disagree (counts beyond their
// atoms, chunks that do not rise, sample counts that differ), place a chunk outside the media
// data, or exceed the bounds above.
bool WalkTrackSamples(const TrackTables& t, MovieWalk& w) {
  const bool any = t.stsc || t.stsz || t.offsets;
  if (!any) return !t.other;
  if (!t.stsc || !t.stsz || !t.offsets || t.other) return false;
  if (t.stscSize < 16 || t.stszSize < 20 || t.offsetsSize < 16) return false;
  const uint64_t runs = LoadBe32(t.stsc + 12);
  const uint64_t chunks = LoadBe32(t.offsets + 12);
  const uint64_t common = LoadBe32(t.stsz + 12);
  const uint64_t samples = LoadBe32(t.stsz + 16);
  if ((t.stscSize - 16) / 12 < runs || (t.offsetsSize - 16) / t.width < chunks) return false;
  if (common == 0 && (t.stszSize - 20) / 4 < samples) return false;
  if (runs == 0 || chunks == 0) return samples == 0 && chunks == 0;
  const auto chunkOffset = [&](uint64_t j) {
    const uint8_t* p = t.offsets + 16 + t.width * j;
    return t.width == 8 ? LoadBe64(p) : uint64_t{LoadBe32(p)};
  };
  uint64_t s = 0;
  for (uint64_t r = 0; r < runs; ++r) {
    const uint8_t* e = t.stsc + 16 + 12 * r;
    const uint64_t first = LoadBe32(e);
    const uint64_t perChunk = LoadBe32(e + 4);
    const uint64_t next = r + 1 < runs ? LoadBe32(e + 12) : chunks + 1;
    // Runs begin at chunk 1 and rise; each names at least one sample per chunk.
    if ((r == 0 && first != 1) || next <= first || next > chunks + 1 || perChunk == 0) return false;
    for (uint64_t j = first - 1; j < next - 1; ++j) {
      if (perChunk > samples - s) return false;
      const uint64_t at = chunkOffset(j);
      // Tiny equal samples are counted by their chunk; any other sample by itself.
      w.walkedSamples += common != 0 && common < kChunkedSampleSize ? 1 : perChunk;
      if (w.walkedSamples > kMaxWalkedSamples) return false;
      uint64_t length = 0;
      if (common != 0) {
        if (perChunk > UINT64_MAX / common) return false;
        length = perChunk * common;
        if (!InsideMediaData(w.mdats, at, length)) return false;
        if (common < kChunkedSampleSize) {
          if (!KeepStart(w, at)) return false;
        } else {
          for (uint64_t k = 0; k < perChunk; ++k)
            if (!KeepStart(w, at + k * common)) return false;
        }
      } else {
        uint64_t position = at;
        for (uint64_t k = 0; k < perChunk; ++k) {
          const uint64_t size = LoadBe32(t.stsz + 20 + 4 * (s + k));
          if (!InsideMediaData(w.mdats, position, size) || !KeepStart(w, position)) return false;
          position += size;
        }
      }
      s += perChunk;
    }
  }
  return s == samples;
}

// Walks the atoms of [begin, end) and every container below them; false when one is not filled
// exactly by its children (up to zero bytes at its end), nests deeper than
// kMaxAtomDepth, or a track's tables do not hold.
bool WalkWholeAtoms(const uint8_t* begin, const uint8_t* end, uint32_t depth, uint32_t parent, MovieWalk& w) {
  if (depth > kMaxAtomDepth) return false;
  const uint8_t* p = begin;
  while (end - p >= 8) {
    uint64_t size = LoadBe32(p);
    const uint32_t type = LoadBe32(p + 4);
    uint64_t header = 8;
    if (size == 1) {
      if (end - p < 16) return false;
      size = LoadBe64(p + 8);
      header = 16;
    }
    // Zeros to the container's end are padding.
    if (size == 0 && std::all_of(p, end, [](uint8_t b) { return b == 0; })) return true;
    if (size < header || size > static_cast<uint64_t>(end - p) || ++w.atomCount > kMaxMoovAtoms) return false;
    const uint8_t* payload = p + header;
    const uint8_t* next = p + size;
    bool ok = true;
    if (type == FourCc("trak")) {
      if (w.track) return false;
      TrackTables tables;
      w.track = &tables;
      ok = WalkWholeAtoms(payload, next, depth + 1, type, w) && WalkTrackSamples(tables, w);
      w.track = nullptr;
    } else if (type == FourCc("moov") || type == FourCc("mdia") || type == FourCc("minf") || type == FourCc("stbl") ||
               type == FourCc("edts") || type == FourCc("dinf") || type == FourCc("udta") || type == FourCc("mvex") ||
               type == FourCc("ilst") || parent == FourCc("ilst")) {
      ok = WalkWholeAtoms(payload, next, depth + 1, type, w);
    } else if (type == FourCc("meta")) {
      // ISO's meta has a version and flags word before its children; QuickTime's has none.
      const bool full = next - payload >= 4 && LoadBe32(payload) == 0;
      ok = WalkWholeAtoms(full ? payload + 4 : payload, next, depth + 1, type, w);
    } else if (type == FourCc("stsc") || type == FourCc("stsz") || type == FourCc("stco") || type == FourCc("co64") ||
               type == FourCc("stz2")) {
      ok = w.track && w.track->Take(type, p, size);
    }
    if (!ok) return false;
    p = next;
  }
  for (; p < end; ++p)
    if (*p != 0) return false;
  return true;
}

// The top-level atoms from the file's start; false unless they fill the file exactly, with one
// moov and at least one mdat.
bool ReadTopAtoms(CarvedFileBytes& file, std::vector<TopAtom>& atoms) {
  atoms.clear();
  uint32_t moovs = 0;
  uint32_t mdats = 0;
  for (uint64_t at = 0; at < file.Size();) {
    uint8_t header[16];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof header, file.Size() - at));
    if (n < 8 || atoms.size() >= kMaxTopAtoms || !file.Read(at, header, n)) return false;
    TopAtom a;
    a.at = at;
    a.size = LoadBe32(header);
    a.type = LoadBe32(header + 4);
    a.payload = 8;
    if (a.size == 1) {
      if (n < 16) return false;
      a.size = LoadBe64(header + 8);
      a.payload = 16;
    }
    if (a.size < a.payload || a.size > file.Size() - at) return false;
    moovs += a.type == FourCc("moov");
    mdats += a.type == FourCc("mdat");
    atoms.push_back(a);
    at += a.size;
  }
  return moovs == 1 && mdats >= 1 && mdats <= kMaxMediaData;
}

bool ReadWholeMovie(CarvedFileBytes& file, MovieRead& read) {
  if (!ReadTopAtoms(file, read.atoms)) return false;
  const auto moov = std::find_if(read.atoms.begin(), read.atoms.end(),
                                 [](const TopAtom& a) { return a.type == FourCc("moov"); });
  if (moov->size > kMaxCheckedMoov) return false;
  std::vector<uint8_t> bytes;
  if (!file.Read(moov->at, static_cast<size_t>(moov->size), bytes)) return false;
  MovieWalk w;
  for (const TopAtom& a : read.atoms)
    if (a.type == FourCc("mdat")) w.mdats.push_back(a);
  if (!WalkWholeAtoms(bytes.data() + moov->payload, bytes.data() + bytes.size(), 1, FourCc("moov"), w)) return false;
  std::sort(w.starts.begin(), w.starts.end());
  w.starts.erase(std::unique(w.starts.begin(), w.starts.end()), w.starts.end());
  read.starts = std::move(w.starts);
  return true;
}

}  // namespace

InnerStart QuickTimeInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner) {
  if (size == 0 || inner.start <= start || inner.start - start > (size - 1) / 512) return InnerStart::kForeign;
  CarvedFileBytes file(device, start, size);
  CarvedFileKey key;
  if (!MakeCarvedFileKey(device, start, file, key)) return InnerStart::kForeign;
  MovieRead& read = t_movie;
  if (!read.valid || !(read.key == key)) {
    read.valid = false;
    read.key = key;
    read.starts.clear();
    read.whole = ReadWholeMovie(file, read);
    if (!read.whole) read.starts = {};
    read.valid = true;
  }
  if (!read.whole) return InnerStart::kForeign;
  const uint64_t offset = (inner.start - start) * 512;
  const auto after = std::upper_bound(read.atoms.begin(), read.atoms.end(), offset,
                                      [](uint64_t at, const TopAtom& a) { return at < a.at; });
  const TopAtom& atom = *(after - 1);  // the first atom begins at 0
  if (atom.type == FourCc("ftyp") && atom.at != 0) return InnerStart::kForeignCut;
  if (atom.type != FourCc("mdat")) return InnerStart::kOwn;
  return std::binary_search(read.starts.begin(), read.starts.end(), offset) ? InnerStart::kOwn : InnerStart::kForeign;
}
