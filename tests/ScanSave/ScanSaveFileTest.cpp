// The scan-save file: its byte layout against committed golden files (with its trailer, and as
// earlier versions wrote it), the reader's refusal of damaged files (nothing installed), and how a
// loaded scan is fitted to the disk.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <tuple>

#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "ScanSaveFixture.h"

using namespace scansave_test;
namespace fs = std::filesystem;

namespace {

// Bytes each golden hit takes: the 18-byte form and its payload.
const size_t kGoldenHitSizes[] = {
    18 + 1 + 280,                      // 46 with its metadata texts
    18 + 1,                            // 44 without
    18 + 8,                            // 200: the size again
    18 + 56 + 4 + (4 + 3 * 4 + 5),     // 201 parsed: moov record, one array of 3
    18,                                // 201 not parsed
    18 + 16,                           // 202
    18 + 4 + (4 + 8 + 5) + (4 + 4 + 5),  // 204: two arrays
    18 + 96,                           // 207: the MTS item's second form
    18 + 512,                          // 221
    18 + 37 + 24 + 40,                 // 224: summary, 12-unit name, 40-byte run list
    18 + 4,                            // 225
    18 + 28,                           // 229
    18 + 352,                          // 231
    18,                                // 234
    18 + 1,                            // 46 in the chunk not done
};
constexpr size_t kGoldenHeaderSize = 4 + 4 + 20 + 4 + 4 + 24 + 4;  // through the hit count

std::vector<size_t> GoldenHitOffsets() {
  std::vector<size_t> offsets;
  size_t at = kGoldenHeaderSize;
  for (size_t size : kGoldenHitSizes) {
    offsets.push_back(at);
    at += size;
  }
  offsets.push_back(at);  // the end
  return offsets;
}

constexpr size_t kGoldenMtsHit = 7;

// The file as versions before the MTS item's second form wrote it (golden/scan.dat, and with the
// first trailer form golden/sealed-first-form.dat): the item's 68 bytes after its hit's own
// sub-code.
std::vector<uint8_t> WithFirstMtsForm(std::vector<uint8_t> bytes, uint8_t subCode) {
  const size_t at = GoldenHitOffsets()[kGoldenMtsHit];
  bytes[at + 1] = subCode;
  const auto item = bytes.begin() + static_cast<std::ptrdiff_t>(at + 18);
  bytes.erase(item + kMtsFragmentItemFileSize, item + kMtsFragmentItemSecondFormSize);
  return bytes;
}

// Reads a saved scan's bytes, which must read without fault.
void ReadWhole(const std::vector<uint8_t>& bytes, LoadedScanSave& loaded) {
  ScanSaveStream stream;
  ASSERT_TRUE(OpenBytesForReading(stream, bytes));
  ASSERT_EQ(ReadSavedScan(stream, nullptr, loaded), SavedScanFault::kNone);
}

class ScanSaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hits_ = GoldenHits();
    bytes_ = WriteToBytes(GoldenHeader(), GoldenHits(), folder_.path / "golden.dat");
    ASSERT_FALSE(bytes_.empty());
  }
  void TearDown() override {
    FreeScanHits(hits_);
    ClearHitTable();
    FreeChunkStateMap();
    SetCurrentVolume(VolumeRecord{});
  }

  // A disk of `sectors` sectors as the scanned device, with an empty hit table and a map whose
  // first chunk is marked, so that a refused load can be told from one that installed.
  static void PrepareDisk(uint64_t sectors) {
    VolumeRecord v;
    v.diskSectors = sectors;
    v.sectorCount = sectors;
    SetCurrentVolume(v);
    ASSERT_TRUE(AllocHitTable(sectors));
    AllocChunkStateMap(sectors);
    SetChunkState(0, kChunkTaken);
  }

  static std::vector<ScanHit> TableHits() {
    std::vector<ScanHit> out;
    CollectHits(out, false, false);
    return out;
  }

  TempDataFolder folder_;
  std::vector<ScanHit> hits_;
  std::vector<uint8_t> bytes_;
};

TEST_F(ScanSaveFileTest, WriterReproducesTheGoldenBytes) {
  const fs::path golden = GoldenDir() / "sealed.dat";
  const fs::path older = GoldenDir() / "scan.dat";
  // golden/scan.dat stays as earlier versions wrote it.
  if (std::getenv("UNEARTH_WRITE_GOLDEN")) WriteBytes(golden, bytes_);
  EXPECT_EQ(bytes_, ReadBytes(golden));
  // Before its trailer the file is what earlier versions wrote, but for the MTS item's form.
  EXPECT_EQ(WithFirstMtsForm(WithoutTrailer(bytes_), 5), ReadBytes(older));
  EXPECT_EQ(bytes_[GoldenHitOffsets()[kGoldenMtsHit] + 1], kMtsItemSecondFormSubCode);
  // The layout by hand: magic, the 20-byte description, the 4-byte map, positions, hit count.
  ASSERT_EQ(bytes_.size(), GoldenHitOffsets().back() + kScanSaveTrailerSize);
  EXPECT_EQ(std::string(bytes_.begin(), bytes_.begin() + 4), "QVD2");
  EXPECT_EQ(bytes_[4], 20);
  EXPECT_EQ(bytes_[28], 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes_.begin() + 32, bytes_.begin() + 36), (std::vector<uint8_t>{2, 2, 1, 0}));
  EXPECT_EQ(bytes_[kGoldenHeaderSize - 4], std::size(kGoldenHitSizes));
  // The trailer: magic, its length, its version, the digest, the entry, the length before it, the
  // CRC-32 of everything before the CRC.
  const size_t t = GoldenHitOffsets().back();
  EXPECT_EQ(std::string(bytes_.begin() + t, bytes_.begin() + t + 4), "QVDT");
  EXPECT_EQ(LoadLe32(&bytes_[t + 4]), kScanSaveTrailerSize);
  EXPECT_EQ(LoadLe32(&bytes_[t + 8]), 2u);
  EXPECT_EQ(bytes_[t + 12], 0xA0);
  EXPECT_EQ(bytes_[t + 28 + 72], '2');  // the entry's save time
  EXPECT_EQ(LoadLe64(&bytes_[t + 2208]), t);
  EXPECT_EQ(LoadLe32(&bytes_[t + 2216]), crc32(0, bytes_.data(), static_cast<uInt>(t + 2216)));
}

// A save sealed by the first trailer form (no version word, a digest of another kind) still reads
// whole and tells its form; a copy of it keeps that form, so its digest is never taken for one of
// the present kind.
TEST_F(ScanSaveFileTest, FirstTrailerFormReadsAndKeepsItsForm) {
  const std::vector<uint8_t> first = ReadBytes(GoldenDir() / "sealed-first-form.dat");
  const std::vector<uint8_t> body = WithFirstMtsForm(WithoutTrailer(bytes_), 5);
  ASSERT_EQ(first.size(), body.size() + kScanSaveFirstTrailerSize);
  EXPECT_EQ(body, std::vector<uint8_t>(first.begin(), first.end() - kScanSaveFirstTrailerSize));
  ScanSaveStream stream;
  ASSERT_TRUE(OpenBytesForReading(stream, first));
  LoadedScanSave loaded;
  ASSERT_EQ(ReadSavedScan(stream, nullptr, loaded), SavedScanFault::kNone);
  EXPECT_TRUE(loaded.sealed);
  EXPECT_EQ(loaded.trailer.version, 1u);
  EXPECT_EQ(loaded.trailer.digest.bytes[0], 0xA0);
  EXPECT_EQ(EntryText(loaded.trailer.entry.datPath), EntryText(GoldenTrailer().entry.datPath));
  const fs::path source = folder_.path / "first.dat";
  WriteBytes(source, first);
  ASSERT_TRUE(EnsureScanSaveFolder());
  std::u16string written;
  ASSERT_TRUE(CopyScanSaveWithNewDesc(u"Model \U0001F600 X", source.u16string(),
                                      (folder_.ScanSave() / "Save_20260102_030405.dat").u16string(), written));
  EXPECT_EQ(ReadBytes(written), first);
}

// A save made while reads of its disk's digest failed is sealed by the form that names them (the
// layout by hand), reads back whole, and keeps its form through a copy with a new description; sealed
// anew for a disk read whole, the same scan takes the present form. Cut short, or with the version
// word of another form, it is told so.
TEST_F(ScanSaveFileTest, TrailerThatNamesTheReadsThatFailed) {
  ScanSaveTrailer failed = GoldenTrailer();
  failed.notRead = (DigestReadSet{1} << 40) | 1;  // the head and one spread sector
  const std::vector<uint8_t> bytes = WriteToBytes(GoldenHeader(), GoldenHits(), folder_.path / "failed.dat", failed);
  const size_t t = GoldenHitOffsets().back();
  ASSERT_EQ(bytes.size(), t + kScanSaveNotReadTrailerSize);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(t), bytes_.begin()));
  EXPECT_EQ(std::string(bytes.begin() + t, bytes.begin() + t + 4), "QVDT");
  EXPECT_EQ(LoadLe32(&bytes[t + 4]), kScanSaveNotReadTrailerSize);
  EXPECT_EQ(LoadLe32(&bytes[t + 8]), 3u);
  EXPECT_EQ(bytes[t + 12], 0xA0);
  EXPECT_EQ(LoadLe64(&bytes[t + 28]), failed.notRead);
  EXPECT_EQ(bytes[t + 36 + 72], '2');  // the entry's save time
  EXPECT_EQ(LoadLe64(&bytes[t + 2216]), t);
  EXPECT_EQ(LoadLe32(&bytes[t + 2224]), crc32(0, bytes.data(), static_cast<uInt>(t + 2224)));

  ScanSaveStream stream;
  ASSERT_TRUE(OpenBytesForReading(stream, bytes));
  LoadedScanSave loaded;
  ASSERT_EQ(ReadSavedScan(stream, nullptr, loaded), SavedScanFault::kNone);
  EXPECT_TRUE(loaded.sealed);
  EXPECT_EQ(loaded.trailer.version, kScanSaveNotReadTrailerVersion);
  EXPECT_EQ(loaded.trailer.notRead, failed.notRead);
  EXPECT_TRUE(loaded.trailer.digest == failed.digest);
  EXPECT_EQ(EntryText(loaded.trailer.entry.datPath), EntryText(failed.entry.datPath));

  const fs::path source = folder_.path / "failed.dat";
  ASSERT_TRUE(EnsureScanSaveFolder());
  std::u16string kept, resealed;
  ASSERT_TRUE(CopyScanSaveWithNewDesc(u"Model \U0001F600 X", source.u16string(),
                                      (folder_.ScanSave() / "Save_20260102_030405.dat").u16string(), kept));
  EXPECT_EQ(ReadBytes(kept), bytes);
  const ScanSaveTrailer whole = GoldenTrailer();
  ASSERT_TRUE(CopyScanSaveWithNewDesc(u"Model \U0001F600 X", source.u16string(),
                                      (folder_.ScanSave() / "Save_20260102_030406.dat").u16string(), resealed, &whole));
  EXPECT_EQ(ReadBytes(resealed), bytes_);

  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1), otherVersion = bytes;
  StoreLe32(&otherVersion[t + 8], kScanSaveTrailerVersion);
  StoreLe32(&otherVersion[t + 2224], crc32(0, otherVersion.data(), static_cast<uInt>(t + 2224)));
  for (const auto& [name, damaged, fault] : {std::tuple{"cut inside the trailer", cut, SavedScanFault::kCutShort},
                                             std::tuple{"version 2 in this form", otherVersion, SavedScanFault::kOtherVersion}}) {
    SCOPED_TRACE(name);
    ScanSaveStream in;
    ASSERT_TRUE(OpenBytesForReading(in, damaged));
    LoadedScanSave none;
    EXPECT_EQ(ReadSavedScan(in, nullptr, none), fault);
  }
}

TEST_F(ScanSaveFileTest, EachHitTakesTheBytesOfItsKind) {
  for (size_t i = 0; i < hits_.size(); ++i) {
    std::vector<ScanHit> all = GoldenHits();
    const ScanHit one = all[i];
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    FreeScanHits(all);
    const std::vector<uint8_t> bytes = WriteToBytes(GoldenHeader(), {one}, folder_.path / "one.dat");
    EXPECT_EQ(bytes.size() - kGoldenHeaderSize - kScanSaveTrailerSize, kGoldenHitSizes[i])
        << "hit " << i << " type " << int(hits_[i].type);
  }
  // The pointer slots of the MFT summary are zero in the file.
  const size_t mft = GoldenHitOffsets()[9] + 18;
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(bytes_[mft + i], 0) << i;
}

TEST_F(ScanSaveFileTest, LoadThenWriteIsIdentical) {
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "as earlier versions wrote it");
    const std::vector<uint8_t> bytes = sealed ? bytes_ : WithoutTrailer(bytes_);
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, bytes));
    LoadedScanSave loaded;
    ASSERT_TRUE(ParseScanSave(stream, nullptr, loaded));
    EXPECT_EQ(loaded.sealed, sealed);
    EXPECT_EQ(loaded.header.description, GoldenHeader().description);
    if (sealed) {
      EXPECT_EQ(EntryText(loaded.trailer.entry.datPath), EntryText(GoldenTrailer().entry.datPath));
    }
    // The loaded name is terminated and the moov keeps its samples.
    const auto* mft = static_cast<const MftHitSummary*>(loaded.hits[9].extra);
    EXPECT_EQ(std::u16string(mft->name), u"holiday.jpeg");
    const auto* moov = static_cast<const MoovRecord*>(loaded.hits[3].extra);
    ASSERT_NE(moov->samples, nullptr);
    EXPECT_EQ(moov->samples->arrays.at(0)->values, (std::vector<uint64_t>{10, 20, 30}));
    std::vector<ScanHit> hits;
    hits.swap(loaded.hits);
    EXPECT_EQ(WriteToBytes(loaded.header, std::move(hits), folder_.path / "again.dat"), bytes_);
  }
}

// An MTS item of a save made before the item's second form reads whole, and says that nothing in
// it settles its run; one of the second form keeps its flags and its arrival times.
TEST_F(ScanSaveFileTest, MtsItemsOfEitherForm) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "first form" : "second form");
    std::vector<uint8_t> bytes = older ? ReadBytes(GoldenDir() / "scan.dat") : bytes_;
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, bytes));
    LoadedScanSave loaded;
    ASSERT_EQ(ReadSavedScan(stream, nullptr, loaded), SavedScanFault::kNone);
    const ScanHit& hit = loaded.hits.at(kGoldenMtsHit);
    ASSERT_EQ(hit.type, kHitMtsStart);
    EXPECT_EQ(hit.subCode, kCarveFailed);
    const auto& item = *static_cast<const MtsFragmentItem*>(hit.extra);
    const auto& golden = *static_cast<const MtsFragmentItem*>(hits_[kGoldenMtsHit].extra);
    EXPECT_EQ(item.startSector, golden.startSector);
    EXPECT_EQ(item.length, golden.length);
    EXPECT_EQ(item.lastCounters, golden.lastCounters);
    EXPECT_EQ(item.flags, older ? kMtsRunNoEvidence : golden.flags);
    EXPECT_EQ(item.lastArrival, older ? 0u : golden.lastArrival);
    EXPECT_EQ(item.trailingNulls, older ? 0u : golden.trailingNulls);
    // Nothing in an item of the first form settles its run.
    EXPECT_EQ(MtsRunSettled(item), older ? false : golden.flags == 0);
  }
}

// The sample offsets of a moov of a file beyond 4 GiB stand in the file (its arrays in the wide
// form), so a resumed scan rebuilds that video as the whole scan does.
TEST_F(ScanSaveFileTest, MoovOfAFileBeyond4GiB) {
  auto* moov = new MoovRecord;
  moov->position = 600 * 512;
  moov->atomSize = 0x2000;
  moov->samples = MakeList({{0x30, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ull}});
  std::vector<ScanHit> hits;
  hits.push_back(MakeHit(201, 5, 600, 0, moov));
  const std::vector<uint8_t> bytes = WriteToBytes(GoldenHeader(), std::move(hits), folder_.path / "wide.dat");
  ASSERT_EQ(bytes.size(), kGoldenHeaderSize + 18 + 56 + 4 + (4 + 4 * 8 + 5) + kScanSaveTrailerSize);
  EXPECT_EQ(bytes[kGoldenHeaderSize + 1], kMoovWideFormSubCode);
  LoadedScanSave loaded;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(bytes, loaded));
  ASSERT_EQ(loaded.hits.size(), 1u);
  EXPECT_EQ(loaded.hits[0].subCode, kHitSizeKnown);
  const auto* back = static_cast<const MoovRecord*>(loaded.hits[0].extra);
  ASSERT_NE(back->samples, nullptr);
  EXPECT_EQ(back->samples->arrays.at(0)->values,
            (std::vector<uint64_t>{0x30, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ull}));
}

// A file its checker cut where its structure broke off stays cut in a saved scan, so a resumed
// scan marks it as the whole scan does; the file form tells it by the sub-code byte alone, and a
// whole file's hit keeps the form earlier versions wrote (as the golden files show).
TEST_F(ScanSaveFileTest, AFileCutByItsCheckerStaysCut) {
  std::vector<ScanHit> hits;
  hits.push_back(MakeHit(46, 5, 600, 99840));
  hits.back().cut = true;
  hits.push_back(MakeHit(46, 5, 700, 4096));
  hits.push_back(MakeHit(46, 6, 800, 0));
  hits.back().cut = true;  // a failed hit has no size to be cut at: written as it is
  const std::vector<uint8_t> bytes = WriteToBytes(GoldenHeader(), std::move(hits), folder_.path / "cut.dat");
  ASSERT_EQ(bytes.size(), kGoldenHeaderSize + 3 * (18 + 1) + kScanSaveTrailerSize);
  EXPECT_EQ(bytes[kGoldenHeaderSize + 1], kCutFileSubCode);
  EXPECT_EQ(bytes[kGoldenHeaderSize + 19 + 1], kHitSizeKnown);
  EXPECT_EQ(bytes[kGoldenHeaderSize + 38 + 1], kHitFailed);
  LoadedScanSave loaded;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(bytes, loaded));
  ASSERT_EQ(loaded.hits.size(), 3u);
  EXPECT_EQ(loaded.hits[0].subCode, kHitSizeKnown);
  EXPECT_EQ(loaded.hits[0].size, 99840u);
  EXPECT_TRUE(loaded.hits[0].cut);
  EXPECT_EQ(loaded.hits[1].subCode, kHitSizeKnown);
  EXPECT_FALSE(loaded.hits[1].cut);
  EXPECT_EQ(loaded.hits[2].subCode, kHitFailed);
  EXPECT_FALSE(loaded.hits[2].cut);
  // Into the table and out again as a resumed scan lists it: marked.
  PrepareDisk(3 * 16384);
  ASSERT_EQ(LoadHitsIntoTable(loaded.hits, nullptr), 1u);
  const std::vector<ScanHit> table = TableHits();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(table[0].cut);
  EXPECT_EQ(CarvedRecordMarks(table[0]), kFlagPlaceGuessed);
  EXPECT_EQ(CarvedRecordMarks(table[1]), 0);
}

TEST_F(ScanSaveFileTest, DamagedFilesFailAndInstallNothing) {
  const std::vector<size_t> at = GoldenHitOffsets();
  const size_t moovList = at[3] + 18 + 56;
  auto set32 = [](std::vector<uint8_t>& b, size_t off, uint32_t v) { StoreLe32(&b[off], v); };
  struct Row {
    std::string name;
    std::vector<uint8_t> bytes;
    std::optional<SavedScanFault> fault;  // how the reader tells it, where one cause is plain
  };
  std::vector<Row> rows;
  // The same damage to the file with its trailer and to one as earlier versions wrote it.
  for (const bool sealed : {true, false}) {
    const std::vector<uint8_t> base = sealed ? bytes_ : WithoutTrailer(bytes_);
    const std::string form = sealed ? "" : ", no trailer";
    for (size_t i = 0; i + 1 < at.size(); ++i) {
      rows.push_back({"cut before hit " + std::to_string(i) + form,
                      std::vector<uint8_t>(base.begin(), base.begin() + at[i]), SavedScanFault::kCutShort});
      rows.push_back({"cut inside hit " + std::to_string(i) + form,
                      std::vector<uint8_t>(base.begin(), base.begin() + at[i] + kGoldenHitSizes[i] - 1),
                      SavedScanFault::kCutShort});
    }
    for (size_t cut : {0, 3, 7, 30, 40, 60}) {
      rows.push_back({"cut header at " + std::to_string(cut) + form,
                      std::vector<uint8_t>(base.begin(), base.begin() + cut), SavedScanFault::kCutShort});
    }
    auto mutate = [&](std::string name, auto change) {
      std::vector<uint8_t> b = base;
      change(b);
      rows.push_back({std::move(name) + form, std::move(b), std::nullopt});
    };
    mutate("magic", [](auto& b) { b[2] = 'X'; });
    mutate("n = 600", [&](auto& b) { set32(b, 4, 600); });
    mutate("n odd", [&](auto& b) { set32(b, 4, 19); });
    mutate("m = 0xFFFFFFFF", [&](auto& b) { set32(b, 28, 0xFFFFFFFF); });
    mutate("m past the end", [&](auto& b) { set32(b, 28, 0x7FFFFF); });
    mutate("h = 0xFFFFFFFF", [&](auto& b) { set32(b, kGoldenHeaderSize - 4, 0xFFFFFFFF); });
    mutate("h one more", [&](auto& b) { set32(b, kGoldenHeaderSize - 4, std::size(kGoldenHitSizes) + 1); });
    mutate("h one less", [&](auto& b) { set32(b, kGoldenHeaderSize - 4, std::size(kGoldenHitSizes) - 1); });
    mutate("c = 0xFFFFFFFF", [&](auto& b) { set32(b, moovList, 0xFFFFFFFF); });
    mutate("k = 3,000,000", [&](auto& b) { set32(b, moovList + 4, 3000000); });
    mutate("k = 1,500,000", [&](auto& b) { set32(b, moovList + 4, 1500000); });
    mutate("type 180", [&](auto& b) { b[at[0]] = 180; });
    mutate("type 209", [&](auto& b) { b[at[2]] = 209; });
    mutate("type 233", [&](auto& b) { b[at[13]] = 233; });
    mutate("flag 2", [&](auto& b) { b[at[0] + 18] = 2; });
    mutate("name length 0xFFFF", [&](auto& b) { StoreLe16(&b[at[9] + 18 + 16], 0xFFFF); });
    mutate("ftyp sizes disagree", [&](auto& b) { b[at[2] + 18] ^= 1; });
    mutate("byte after the end", [](auto& b) { b.push_back(0); });
  }
  // Damage that only the checksum sees, and the trailer's own.
  auto sealedMutate = [&](std::string name, auto change, SavedScanFault fault = SavedScanFault::kDamaged) {
    std::vector<uint8_t> b = bytes_;
    change(b);
    rows.push_back({std::move(name), std::move(b), fault});
  };
  const size_t t = at.back();
  sealedMutate("one bit of a hit's size", [&](auto& b) { b[at[0] + 10] ^= 0x10; });
  sealedMutate("one bit of a hit's type", [&](auto& b) { b[at[0]] ^= 0x08; });
  sealedMutate("one bit of the map", [&](auto& b) { b[34] ^= 0x02; });
  sealedMutate("trailer magic", [&](auto& b) { b[t + 3] = 'X'; });
  sealedMutate("trailer length", [&](auto& b) { set32(b, t + 4, kScanSaveTrailerSize - 1); });
  sealedMutate("trailer version", [&](auto& b) { set32(b, t + 8, 3); });
  sealedMutate("one bit of the digest", [&](auto& b) { b[t + 12] ^= 1; });
  sealedMutate("length before the trailer", [&](auto& b) { StoreLe64(&b[t + 2208], t - 1); });
  sealedMutate("checksum", [&](auto& b) { b[t + 2216] ^= 1; });
  sealedMutate("cut inside the trailer", [&](auto& b) { b.resize(b.size() - 1); }, SavedScanFault::kCutShort);
  sealedMutate("cut inside the trailer's magic", [&](auto& b) { b.resize(t + 2); }, SavedScanFault::kCutShort);
  // A count made larger runs out of bytes, but the trailer at the end shows the length is whole.
  sealedMutate("h one more, sealed", [&](auto& b) { set32(b, kGoldenHeaderSize - 4, std::size(kGoldenHitSizes) + 1); });
  const auto resealed = [](std::vector<uint8_t>& b) {
    StoreLe32(&b[b.size() - 4], static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size() - 4))));
  };
  // Values no save holds, written so: the checksum holds, and the damage is told for what it is.
  sealedMutate("h one more, the checksum made to hold", [&](auto& b) {
    set32(b, kGoldenHeaderSize - 4, std::size(kGoldenHitSizes) + 1);
    resealed(b);
  }, SavedScanFault::kImpossible);
  sealedMutate("type 209, the checksum made to hold", [&](auto& b) {
    b[at[2]] = 209;
    resealed(b);
  }, SavedScanFault::kImpossible);
  // Trailers of another form whose checksum holds.
  sealedMutate("a later trailer version", [&](auto& b) {
    set32(b, t + 8, kScanSaveTrailerVersion + 1);
    resealed(b);
  }, SavedScanFault::kOtherVersion);
  sealedMutate("a longer trailer form", [&](auto& b) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(t + 28), 16, 0);
    set32(b, t + 4, kScanSaveTrailerSize + 16);
    resealed(b);
  }, SavedScanFault::kOtherVersion);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, row.bytes));
    LoadedScanSave loaded;
    const SavedScanFault fault = ReadSavedScan(stream, nullptr, loaded);
    EXPECT_NE(fault, SavedScanFault::kNone);
    if (row.fault) {
      EXPECT_EQ(fault, *row.fault);
    }
    EXPECT_TRUE(loaded.hits.empty());
    // Through the file: the map and the table stay as they were.
    PrepareDisk(16384 * 4);
    const fs::path file = folder_.path / "damaged.dat";
    WriteBytes(file, row.bytes);
    EXPECT_FALSE(LoadScanSaveFile(nullptr, file.u16string()));
    EXPECT_EQ(ChunkState(0), kChunkTaken);
    EXPECT_TRUE(TableHits().empty());
  }
}

TEST_F(ScanSaveFileTest, LongArraysAreLeftOutOrSkipped) {
  // 3,000,000 values do not fit the 8 MiB block and are not written; 1,500,000 are written and
  // skipped when read.
  std::vector<ScanHit> one{MakeHit(
      205, 5, 10, 0, MakeList({std::vector<uint64_t>(3000000, 1), std::vector<uint64_t>(1500000, 2), {4, 5}}).release())};
  const std::vector<uint8_t> bytes = WriteToBytes(GoldenHeader(), std::move(one), folder_.path / "long.dat");
  EXPECT_EQ(bytes.size(), kGoldenHeaderSize + 18 + 4 + (4 + 6000000 + 5) + (4 + 8 + 5) + kScanSaveTrailerSize);
  EXPECT_EQ(LoadLe32(&bytes[kGoldenHeaderSize + 18]), 2u);
  ScanSaveStream stream;
  ASSERT_TRUE(OpenBytesForReading(stream, bytes));
  LoadedScanSave loaded;
  ASSERT_TRUE(ParseScanSave(stream, nullptr, loaded));
  const auto* list = static_cast<const SampleArrayList*>(loaded.hits.at(0).extra);
  ASSERT_EQ(list->arrays.size(), 1u);
  EXPECT_EQ(list->arrays[0]->values, (std::vector<uint64_t>{4, 5}));

  // A parsed moov without a list is written with a count of 0 and loads with an empty list.
  auto* bareMoov = new MoovRecord;
  bareMoov->position = 10 * 512;
  const std::vector<uint8_t> moovBytes =
      WriteToBytes(GoldenHeader(), {MakeHit(201, 5, 10, 0, bareMoov)}, folder_.path / "moov.dat");
  ScanSaveStream moovStream;
  ASSERT_TRUE(OpenBytesForReading(moovStream, moovBytes));
  LoadedScanSave moov;
  ASSERT_TRUE(ParseScanSave(moovStream, nullptr, moov));
  const auto* record = static_cast<const MoovRecord*>(moov.hits.at(0).extra);
  ASSERT_NE(record->samples, nullptr);
  EXPECT_TRUE(record->samples->arrays.empty());
}

TEST_F(ScanSaveFileTest, LoadFitsTheMapAndHitsToTheDisk) {
  const fs::path file = folder_.path / "scan.dat";
  // Hits of each chunk in reverse order: the table still gets them by start.
  std::vector<ScanHit> reversed = GoldenHits();
  std::reverse(reversed.begin(), reversed.end());
  WriteBytes(file, WriteToBytes(GoldenHeader(), std::move(reversed), file));

  // A larger disk: the missing chunks are to be read; the state-1 chunk is read again, so its hit
  // goes.
  PrepareDisk(16384 * 6);
  ASSERT_TRUE(LoadScanSaveFile(nullptr, file.u16string()));
  ASSERT_EQ(ChunkStateCount(), 6u);
  EXPECT_EQ(ChunkState(0), kChunkDone);
  EXPECT_EQ(ChunkState(1), kChunkDone);
  for (uint64_t c = 2; c < 6; ++c) EXPECT_EQ(ChunkState(c), kChunkNotRead) << c;
  std::vector<ScanHit> table = TableHits();
  ASSERT_EQ(table.size(), hits_.size() - 1);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].start, hits_[i].start) << i;
  ClearHitTable();

  // A smaller disk: the map is cut to it and hits past its end go.
  PrepareDisk(16384 + 100);
  ASSERT_TRUE(LoadScanSaveFile(nullptr, file.u16string()));
  EXPECT_EQ(ChunkStateCount(), 2u);
  table = TableHits();
  std::vector<uint64_t> starts;
  for (const ScanHit& h : table) starts.push_back(h.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{100, 200, 300, 400, 410, 500, 16384}));
}

TEST_F(ScanSaveFileTest, AStoppedLoadInstallsNothing) {
  const fs::path file = folder_.path / "scan.dat";
  WriteBytes(file, bytes_);
  PrepareDisk(16384 * 4);
  ScanState stopped{kScanStopRequested};
  EXPECT_FALSE(LoadScanSaveFile(&stopped, file.u16string()));
  EXPECT_EQ(ChunkState(0), kChunkTaken);
  EXPECT_TRUE(TableHits().empty());
  // A scan without hits loads into an empty table.
  WriteBytes(file, WriteToBytes(GoldenHeader(), {}, file));
  EXPECT_TRUE(LoadScanSaveFile(nullptr, file.u16string()));
  EXPECT_EQ(ChunkState(0), kChunkDone);
  EXPECT_TRUE(TableHits().empty());
}

}  // namespace
