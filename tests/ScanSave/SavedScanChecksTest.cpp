// A saved scan is trusted only as far as it holds. A real saved scan (the probe's deep scan of a FAT
// volume of photos) is damaged the ways a disk or a stray bit damages one, then loaded: each damage
// is either left out and counted to the user, or the whole file is refused; nothing damaged reaches
// the hit table, and what was not touched loads as it was. And a saved scan of an image file is
// offered only while the image holds what it held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "ProbeRun.h"
#include "ScanSaveFixture.h"
#include "support/FixtureCache.h"
#include "support/WholeFile.h"

using namespace scansave_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kVolumeSectors = 64 * 2048;

const SharedFixture& Volumes() {
  static const SharedFixture set = ScriptFixtureSet(
      "scansave-volumes", UNEARTH_SOURCE_DIR "/tests/fixtures/make-scansave-volumes.sh",
      {"dpkg-query -W dosfstools mtools faketime imagemagick"});
  return set;
}

std::string MissingTool() {
  for (const char* tool : {"mkfs.fat", "mcopy", "/usr/bin/convert", "faketime"}) {
    int code = -1;
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) return tool;
  }
  return {};
}

// Listing lines without the file counts of the volumes (in their captions and their lines).
std::set<std::string> WithoutFileCounts(const std::set<std::string>& lines) {
  static const std::regex caption(R"( +\(\d+ files?\))"), volume(R"(^(volume(\t[^\t]*){4})\t\d+)");
  std::set<std::string> out;
  for (const std::string& line : lines) {
    out.insert(std::regex_replace(std::regex_replace(line, caption, ""), volume, "$1\tN"));
  }
  return out;
}

using HitKey = std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>;  // type, sub-code, start, size
HitKey KeyOf(const ScanHit& h) { return {h.type, h.subCode, h.start, h.size}; }

std::vector<HitKey> TableKeys() {
  std::vector<ScanHit> hits;
  CollectHits(hits, false, false);
  std::vector<HitKey> keys;
  for (const ScanHit& h : hits) keys.push_back(KeyOf(h));
  return keys;
}

class SavedScanChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MissingTool().empty() || Volumes().dir.empty()) return;
    work_ = new fs::path(fs::temp_directory_path() / ("unearth-saved-checks-" + std::to_string(getpid())));
    fs::remove_all(*work_);
    fs::create_directories(*work_ / "data");
    full_ = new std::string(Probe("deep '" + PhotosImage() + "' --save '" + (*work_ / "data").string() + "'", *work_));
    const std::string file = Text(*full_, "saved");
    if (!file.empty()) real_ = new std::vector<uint8_t>(ReadBytes(file));
  }
  static void TearDownTestSuite() {
    if (work_) fs::remove_all(*work_);
    delete work_;
    delete real_;
    delete full_;
    work_ = nullptr;
    real_ = nullptr;
    full_ = nullptr;
  }

  void SetUp() override {
    if (const std::string tool = MissingTool(); !tool.empty()) GTEST_SKIP() << tool << " is missing";
    ASSERT_TRUE(Volumes().error.empty()) << Volumes().error;
    ASSERT_NE(real_, nullptr) << "the probe saved no scan";
    LoadEnglishTexts();
    bridge_.SetMessageAnswer(1);
    InstallUiBridge(&bridge_);
  }
  void TearDown() override {
    bridge_.Stop();
    InstallUiBridge(nullptr);
    ClearHitTable();
    FreeChunkStateMap();
    SetCurrentVolume(VolumeRecord{});
  }

  static std::string PhotosImage() { return Volumes().dir + "/photos.img"; }

  // The real save read into owned objects.
  static void ParseReal(LoadedScanSave& out) {
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, *real_));
    ASSERT_TRUE(ParseScanSave(stream, nullptr, out));
  }

  struct Outcome {
    bool loaded = false;
    std::vector<HitKey> table;
    std::vector<std::u16string> messages;
  };

  // Loads bytes as the scan of the photos volume does, onto a map whose first chunk is marked so
  // that a refused file can be told from one that installed.
  Outcome Load(const std::vector<uint8_t>& bytes) {
    VolumeRecord v;
    v.devicePath = Utf8ToUtf16(PhotosImage());
    v.diskSectors = v.sectorCount = kVolumeSectors;
    SetCurrentVolume(v);
    ClearHitTable();
    AllocHitTable(kVolumeSectors);
    AllocChunkStateMap(kVolumeSectors);
    SetChunkState(0, kChunkTaken);
    const fs::path file = *work_ / "load.dat";
    fs::remove(file);
    WriteBytes(file, bytes);
    const size_t seen = bridge_.ShownMessages().size();
    Outcome out;
    out.loaded = LoadScanSaveFile(nullptr, file.u16string());
    out.table = TableKeys();
    const auto shown = bridge_.ShownMessages();
    for (size_t i = seen; i < shown.size(); ++i) out.messages.push_back(shown[i].text);
    if (!out.loaded) {
      EXPECT_EQ(ChunkState(0), kChunkTaken) << "a refused file installed its map";
    }
    return out;
  }

  static fs::path* work_;
  static std::vector<uint8_t>* real_;  // the save
  static std::string* full_;           // what the scan that saved it listed
  HeadlessUiBridge bridge_;
};

fs::path* SavedScanChecksTest::work_ = nullptr;
std::vector<uint8_t>* SavedScanChecksTest::real_ = nullptr;
std::string* SavedScanChecksTest::full_ = nullptr;

// The hits of the real save are changed as a writer gone wrong would write them (the file's
// checksum then holds) and as an earlier version's file without a checksum carries them.
TEST_F(SavedScanChecksTest, HitsThatDoNotHoldAreLeftOutAndCountedOrTheFileRefused) {
  const Outcome whole = Load(*real_);
  ASSERT_TRUE(whole.loaded);
  ASSERT_EQ(whole.table.size(), 13u);
  EXPECT_TRUE(whole.messages.empty());
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  uint32_t spareType = kFirstFileType;
  while (spareType < types.size() && types[spareType].typeId == spareType) ++spareType;
  ASSERT_LT(spareType, kFileTypeLimit) << "the catalogue has no spare type id";

  // Changes one or more hits of the save; the hits it damaged are the ones changed.
  using Change = std::function<void(std::vector<ScanHit>&)>;
  const auto nth = [](std::vector<ScanHit>& hits, uint32_t type, size_t n) -> ScanHit& {
    for (ScanHit& h : hits) {
      if (h.type == type && n-- == 0) return h;
    }
    throw std::runtime_error("no such hit");
  };
  constexpr uint32_t kJpg = 46, kFatBoot32 = 227;
  struct Row {
    const char* name;
    Change change;
    std::vector<std::pair<uint32_t, size_t>> damaged;  // (type, n-th of that type) before the change
    bool refused;
  } rows[] = {
      {"size 2^63", [&](auto& h) { nth(h, kJpg, 2).size = uint64_t{1} << 63; }, {{kJpg, 2}}, false},
      {"start past the end", [&](auto& h) { nth(h, kJpg, 3).start = kVolumeSectors + 5; }, {{kJpg, 3}}, false},
      {"start + size past the end", [&](auto& h) { nth(h, kJpg, 0).size = (kVolumeSectors - 2052) * 512 + 1; },
       {{kJpg, 0}}, false},
      {"a type the catalogue does not know", [&](auto& h) { nth(h, kJpg, 5).type = static_cast<uint8_t>(spareType); },
       {{kJpg, 5}}, false},
      {"a FAT32 boot sector typed as FAT16's", [&](auto& h) { nth(h, kFatBoot32, 1).type = kStructureFat16Boot; },
       {{kFatBoot32, 1}}, false},
      {"a FAT32 boot sector typed as NTFS's", [&](auto& h) { nth(h, kFatBoot32, 0).type = kStructureNtfsBoot; },
       {{kFatBoot32, 0}}, false},
      {"four hits damaged", [&](auto& h) { for (size_t i = 0; i < 4; ++i) nth(h, kJpg, i).size = uint64_t{1} << 62; },
       {{kJpg, 0}, {kJpg, 1}, {kJpg, 2}, {kJpg, 3}}, false},
      {"five hits damaged: more than a few",
       [&](auto& h) { for (size_t i = 0; i < 5; ++i) nth(h, kJpg, i).size = uint64_t{1} << 62; }, {}, true},
  };
  for (const Row& row : rows) {
    LoadedScanSave save;
    ParseReal(save);
    std::vector<HitKey> kept = whole.table;
    for (const auto& [type, n] : row.damaged) std::erase(kept, KeyOf(nth(save.hits, type, n)));
    row.change(save.hits);
    std::vector<ScanHit> hits;
    hits.swap(save.hits);
    const std::vector<uint8_t> sealed = WriteToBytes(save.header, std::move(hits), *work_ / "changed.dat", save.trailer);
    for (const bool withTrailer : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (withTrailer ? ", checksum holding" : ", no checksum"));
      const Outcome got = Load(withTrailer ? sealed : WithoutTrailer(sealed));
      EXPECT_EQ(got.loaded, !row.refused);
      if (row.refused) {
        EXPECT_TRUE(got.table.empty());
        continue;
      }
      EXPECT_EQ(got.table, kept);
      const uint32_t dropped = static_cast<uint32_t>(row.damaged.size());
      const std::u16string said = FormatText(GetLangCountText(u"SaveDataHitsDropped", dropped), {FormatArg(dropped)});
      EXPECT_EQ(got.messages, std::vector<std::u16string>{said});
    }
  }
}

// Counts that do not match what follows, and bits flipped anywhere in the sealed file: refused.
TEST_F(SavedScanChecksTest, CountsOffAndFlippedBitsRefuseTheFile) {
  LoadedScanSave save;
  ParseReal(save);
  const size_t hitCount = 8 + save.header.description.size() * 2 + 4 + save.header.map.size() + 24;
  ASSERT_EQ(LoadLe32(&(*real_)[hitCount]), 13u);
  for (const bool withTrailer : {true, false}) {
    for (const uint32_t count : {12u, 14u}) {
      SCOPED_TRACE("hit count " + std::to_string(count) + (withTrailer ? "" : ", no checksum"));
      std::vector<uint8_t> bytes = withTrailer ? *real_ : WithoutTrailer(*real_);
      StoreLe32(&bytes[hitCount], count);
      const Outcome got = Load(bytes);
      EXPECT_FALSE(got.loaded);
      EXPECT_TRUE(got.table.empty());
    }
  }
  // Three bits at random in each of 25 copies, as the damage was first seen.
  std::mt19937_64 random(61);
  for (int copy = 0; copy < 25; ++copy) {
    std::vector<uint8_t> bytes = *real_;
    std::string flipped;
    for (int bit = 0; bit < 3; ++bit) {
      const size_t at = random() % bytes.size();
      bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
      flipped += " " + std::to_string(at);
    }
    if (bytes == *real_) continue;  // two flips of one bit undid each other
    SCOPED_TRACE("bits flipped at" + flipped);
    const Outcome got = Load(bytes);
    EXPECT_FALSE(got.loaded);
    EXPECT_TRUE(got.table.empty());
  }
}

// The whole way through the probe: a resumed scan shows no file of a hit that did not hold, says so,
// and keeps every other finding; a file refused whole is scanned again from the beginning.
TEST_F(SavedScanChecksTest, ResumedScanShowsOnlyWhatHolds) {
  const fs::path data = *work_ / "data";
  const std::string image = "'" + PhotosImage() + "'";
  const std::string& full = *full_;
  ASSERT_EQ(Field(full, "chunks read"), 8);
  std::vector<ScanSaveIndexEntry> entries;
  SetDataFolder(data.u16string());
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  SetDataFolder(u"");
  ASSERT_EQ(entries.size(), 1u);
  const fs::path dat(EntryText(entries[0].datPath));

  for (const size_t damaged : {1, 5}) {
    SCOPED_TRACE(std::to_string(damaged) + " photo hits of size 2^63");
    LoadedScanSave save;
    ParseReal(save);
    size_t n = 0;
    for (ScanHit& h : save.hits) {
      if (h.type == 46 && n++ < damaged) h.size = uint64_t{1} << 63;
    }
    std::vector<ScanHit> hits;
    hits.swap(save.hits);
    fs::remove(dat);
    WriteToBytes(save.header, std::move(hits), dat, save.trailer);
    const std::string resumed = Probe("deep " + image + " --resume '" + dat.string() + "'", *work_);
    const std::string said = SlurpFile<std::string>(*work_ / "stderr.txt");
    EXPECT_EQ(resumed.find("9223372036854775808"), std::string::npos);
    if (damaged == 1) {
      // The first photo's carved file is gone; everything else is as one scan finds it.
      EXPECT_EQ(Field(resumed, "chunks read"), 0);
      EXPECT_NE(said.find("loaded without 1 of its findings"), std::string::npos) << said;
      std::set<std::string> expected = WithoutFileCounts(Findings(full));
      std::erase_if(expected, [](const std::string& line) { return line.find("/804.jpg") != std::string::npos; });
      EXPECT_EQ(WithoutFileCounts(Findings(resumed)), expected);
    } else {
      EXPECT_EQ(Field(resumed, "chunks read"), 8);
      EXPECT_NE(said.find(Utf16ToUtf8(GetLangText(u"LoadSaveDataFailed"))), std::string::npos) << said;
      EXPECT_EQ(Findings(resumed), Findings(full));
    }
  }
}

// Other content put at the image's path (another FAT volume of the same size): its saved scan is
// not offered, the user is told why, and the scan finds what the path holds now.
TEST_F(SavedScanChecksTest, SavedScanOfAnImageIsNotOfferedForOtherContentAtItsPath) {
  const fs::path image = *work_ / "card.img";
  const fs::path data = *work_ / "swap";
  fs::create_directories(data);
  ASSERT_TRUE(CopyFixtureFile(PhotosImage(), image.string()));
  const std::string quoted = "'" + image.string() + "'", folder = "'" + data.string() + "'";
  const std::string saved = Probe("deep " + quoted + " --save " + folder, *work_);
  ASSERT_FALSE(Text(saved, "saved").empty()) << saved;
  ASSERT_TRUE(CopyFixtureFile(Volumes().dir + "/other.img", image.string()));

  const std::string offered = Probe("deep " + quoted + " --offer " + folder, *work_);
  const std::string said = SlurpFile<std::string>(*work_ / "stderr.txt");
  EXPECT_EQ(Field(offered, "chunks read"), 8);
  EXPECT_NE(said.find("does not hold what it held when its scan was saved"), std::string::npos) << said;
  EXPECT_EQ(offered.find(".jpg"), std::string::npos) << "photos of the old content are shown";
  EXPECT_NE(offered.find("NOTES/n1.txt"), std::string::npos) << offered;
}

// The identity of an image covers sectors spread over all of it, and the first sectors of its
// carved files: another image with the same first and last 128 sectors and other content between
// is not offered, and the check of the untouched image, which passes, reads at most 64 + 256
// sectors.
TEST_F(SavedScanChecksTest, ImageWithTheSameEndsAndOtherContentBetweenIsNotOffered) {
  const fs::path image = *work_ / "ends.img";
  const fs::path data = *work_ / "ends";
  fs::create_directories(data);
  ASSERT_TRUE(CopyFixtureFile(PhotosImage(), image.string()));
  const std::string quoted = "'" + image.string() + "'", folder = "'" + data.string() + "'";
  const std::string saved = Probe("deep " + quoted + " --save " + folder, *work_);
  const std::string dat = Text(saved, "saved");
  ASSERT_FALSE(dat.empty()) << saved;

  VolumeRecord device;
  device.devicePath = image.u16string();
  device.diskSectors = device.sectorCount = kVolumeSectors;
  const uint32_t before = OtherReadCount.load();
  const ScanSourceFacts facts = ReadScanSourceFacts(device);
  EXPECT_LE(OtherReadCount.load() - before, kContentDigestReads);
  LoadedScanSave untouched;
  EXPECT_EQ(CheckSavedScan(Utf8ToUtf16(dat), device, facts, untouched), SavedScanVerdict::kUsable);
  EXPECT_LE(OtherReadCount.load() - before, kContentDigestReads + kCheckedHitSectors);

  int code = -1;
  RunShellCommand("dd if='" + Volumes().dir + "/other.img' of='" + image.string() + "' bs=512 skip=128 seek=128 count=" +
                      std::to_string(kVolumeSectors - 256) + " conv=notrunc status=none",
                  &code);
  ASSERT_EQ(code, 0);
  const std::vector<uint8_t> now = ReadBytes(image), was = ReadBytes(PhotosImage());
  ASSERT_EQ(now.size(), was.size());
  ASSERT_TRUE(std::equal(now.begin(), now.begin() + 128 * 512, was.begin()));
  ASSERT_TRUE(std::equal(now.end() - 128 * 512, now.end(), was.end() - 128 * 512));
  EXPECT_FALSE(ReadScanSourceFacts(device).digest == facts.digest);

  const std::string offered = Probe("deep " + quoted + " --offer " + folder, *work_);
  const std::string said = SlurpFile<std::string>(*work_ / "stderr.txt");
  EXPECT_EQ(Field(offered, "chunks read"), 8);
  const std::u16string otherContent = FormatText(GetLangText(u"SaveDataOtherContent"), {FormatArg(image.u16string())});
  EXPECT_NE(said.find(Utf16ToUtf8(otherContent)), std::string::npos) << said;
  EXPECT_EQ(offered.find(".jpg"), std::string::npos) << "photos of the old content are shown";
}

// The hits' check alone: a carved file whose first sector no longer starts a file makes the saved
// scan other content, whatever the digest says.
TEST_F(SavedScanChecksTest, CarvedHitWhoseFirstSectorChangedRefusesTheSave) {
  LoadedScanSave save;
  ParseReal(save);
  const fs::path image = *work_ / "hits.img";
  ASSERT_TRUE(CopyFixtureFile(PhotosImage(), image.string()));
  VolumeRecord device;
  device.devicePath = image.u16string();
  RegisterFileCheckers();
  ASSERT_EQ(FileHitsHoldSignatures(device, save.hits), SavedScanVerdict::kUsable);
  const ScanHit* photo = nullptr;
  for (const ScanHit& h : save.hits) {
    if (h.type == 46) photo = &h;
  }
  ASSERT_NE(photo, nullptr);
  std::vector<uint8_t> bytes = ReadBytes(image);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(photo->start * 512), 512, 0x20);
  fs::remove(image);
  WriteBytes(image, bytes);
  EXPECT_EQ(FileHitsHoldSignatures(device, save.hits), SavedScanVerdict::kOtherContent);
}

// A disk known by its serial (a card in a USB reader, which may report its own serial for every
// card): another card of the same size is no longer taken for it. Its digest, read whole, and then
// its carved hits say so; the same card, some of whose found files were written over since, is
// still itself; and what a disk does not let read in time, or at all, refuses nothing.
TEST_F(SavedScanChecksTest, DiskKnownBySerialIsLookedAtToo) {
  const fs::path data = *work_ / "data";
  std::vector<ScanSaveIndexEntry> entries;
  SetDataFolder(data.u16string());
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  SetDataFolder(u"");
  ASSERT_FALSE(entries.empty());
  const std::u16string dat = EntryText(entries[0].datPath);
  const fs::path card = *work_ / "card.img";
  const auto factsOf = [&](bool digestInTime) {
    OwnedDiskHandle handle;
    EXPECT_TRUE(OpenImageFile(card.u16string(), handle.Get()));
    ScanSourceFacts facts;
    facts.knownByPath = false;
    facts.identity = 0x5e41a1;
    const auto deadline = std::chrono::steady_clock::now() + (digestInTime ? std::chrono::hours(1) : -std::chrono::hours(1));
    facts.digest = ReadContentDigest(handle.Get(), GetDeviceSize(handle.Get()), &deadline);
    EXPECT_EQ(facts.digest.Read(), digestInTime);
    return facts;
  };
  VolumeRecord device;
  device.devicePath = card.u16string();
  device.diskSectors = device.sectorCount = kVolumeSectors;
  LoadedScanSave save;
  ParseReal(save);
  std::vector<uint64_t> photos;
  for (const ScanHit& h : save.hits) {
    if (h.type == 46) photos.push_back(h.start);
  }
  ASSERT_GE(photos.size(), 3u);
  const auto overwrite = [&](size_t count) {
    std::vector<uint8_t> bytes = ReadBytes(card);
    for (size_t i = 0; i < count; ++i) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(photos[i] * 512), 512, 0x20);
    fs::remove(card);
    WriteBytes(card, bytes);
  };
  struct Row {
    const char* what;
    std::function<void()> make;
    bool digestInTime;
    SavedScanVerdict verdict;
  } rows[] = {
      {"the same card", [&] { ASSERT_TRUE(CopyFixtureFile(PhotosImage(), card.string())); }, true, SavedScanVerdict::kUsable},
      {"another card of the same size", [&] { ASSERT_TRUE(CopyFixtureFile(Volumes().dir + "/other.img", card.string())); },
       true, SavedScanVerdict::kOtherContent},
      {"another card whose digest did not read in time: its hits tell",
       [&] { ASSERT_TRUE(CopyFixtureFile(Volumes().dir + "/other.img", card.string())); }, false,
       SavedScanVerdict::kOtherContent},
      {"the same card with one found file written over, digest not read in time",
       [&] {
         ASSERT_TRUE(CopyFixtureFile(PhotosImage(), card.string()));
         overwrite(1);
       },
       false, SavedScanVerdict::kUsable},
      {"the same card with every found photo written over, digest not read in time",
       [&] {
         ASSERT_TRUE(CopyFixtureFile(PhotosImage(), card.string()));
         overwrite(photos.size());
       },
       false, SavedScanVerdict::kOtherContent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(card);
    row.make();
    const ScanSourceFacts facts = factsOf(row.digestInTime);
    LoadedScanSave checked;
    EXPECT_EQ(CheckSavedScan(dat, device, facts, checked), row.verdict);
  }
}

}  // namespace
