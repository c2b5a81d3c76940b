// The scan-save index: the entry's byte layout, validity of the file, which device an entry
// belongs to, the scanned share, and the delete rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "Base/Format.h"
#include "DiskAccess/LeBytes.h"
#include "Platform/HeadlessUiBridge.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSaveFixture.h"

using namespace scansave_test;
namespace fs = std::filesystem;

namespace {

ScanSaveIndexEntry SampleEntry(const std::u16string& time, const std::u16string& dat) {
  ScanSaveIndexEntry e;
  e.scanMode = 1;
  e.identity = 0x11223344;
  e.rangeStart = 16384;
  e.rangeLength = 32768;
  e.deviceSectors = 1000000;
  SetEntryText(e.readSuccess, u"98%");
  SetEntryText(e.scannedShare, u"40%");
  SetEntryText(e.saveTime, time);
  SetEntryText(e.deviceName, u"USB Disk (488 MB)");
  SetEntryText(e.description, u"Vendor Model");
  SetEntryText(e.devicePath, u"/dev/sdb");
  e.deviceKind = 4;
  SetEntryText(e.datPath, dat);
  return e;
}

// An index in its present form: each entry followed by the CRC-32 of its bytes.
std::vector<uint8_t> EncodedIndex(const std::vector<ScanSaveIndexEntry>& entries) {
  std::vector<uint8_t> bytes(8 + entries.size() * kScanSaveIndexRecordSize);
  std::memcpy(bytes.data(), "QVIDX3\0\0", 8);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* record = bytes.data() + 8 + i * kScanSaveIndexRecordSize;
    EncodeScanSaveIndexEntry(entries[i], record);
    StoreLe32(record + kScanSaveIndexEntrySize, static_cast<uint32_t>(crc32(0, record, kScanSaveIndexEntrySize)));
  }
  return bytes;
}

// An index as earlier versions wrote it: bare entries.
std::vector<uint8_t> EncodedFirstFormIndex(const std::vector<ScanSaveIndexEntry>& entries) {
  std::vector<uint8_t> bytes(8 + entries.size() * kScanSaveIndexEntrySize);
  std::memcpy(bytes.data(), "QVIDX2\0\0", 8);
  for (size_t i = 0; i < entries.size(); ++i) EncodeScanSaveIndexEntry(entries[i], bytes.data() + 8 + i * kScanSaveIndexEntrySize);
  return bytes;
}

TEST(ScanSaveIndex, EntryLayoutMatchesTheGoldenBytes) {
  const ScanSaveIndexEntry e = SampleEntry(u"2026-12-13 01:02:03", u"/home/u/.local/share/unearth/ScanSave/Save_20261213_010203.dat");
  std::vector<uint8_t> bytes(kScanSaveIndexEntrySize);
  EncodeScanSaveIndexEntry(e, bytes.data());
  const fs::path golden = GoldenDir() / "entry.bin";
  if (std::getenv("UNEARTH_WRITE_GOLDEN")) WriteBytes(golden, bytes);
  EXPECT_EQ(bytes, ReadBytes(golden));
  // Fields by hand: the identity word at 4, the time text at 72, the .dat path at 1660.
  EXPECT_EQ(LoadLe32(&bytes[4]), 0x11223344u);
  EXPECT_EQ(LoadLe64(&bytes[16]), 32768u);
  EXPECT_EQ(bytes[72], '2');
  EXPECT_EQ(bytes[1136], 4);
  EXPECT_EQ(bytes[1660], '/');
  ScanSaveIndexEntry back;
  DecodeScanSaveIndexEntry(bytes.data(), back);
  std::vector<uint8_t> again(kScanSaveIndexEntrySize);
  EncodeScanSaveIndexEntry(back, again.data());
  EXPECT_EQ(again, bytes);
  // A field without a terminator ends at its last unit.
  std::fill(bytes.begin() + 112, bytes.begin() + 368, 'A');
  DecodeScanSaveIndexEntry(bytes.data(), back);
  EXPECT_EQ(EntryText(back.deviceName).size(), 127u);
}

TEST(ScanSaveIndex, TextsAreCutOnCodePoints) {
  std::u16string text(126, u'a');
  text += u"\U0001F600";  // units 126 and 127: the pair does not fit in 127
  ScanSaveIndexEntry e;
  SetEntryText(e.deviceName, text);
  EXPECT_EQ(EntryText(e.deviceName), std::u16string(126, u'a'));
  EXPECT_EQ(CutToCodePoints(u"ab\U0001F600", 3), u"ab");
  EXPECT_EQ(CutToCodePoints(u"ab\U0001F600", 4), u"ab\U0001F600");
}

TEST(ScanSaveIndex, FileValidity) {
  TempDataFolder folder;
  ASSERT_TRUE(EnsureScanSaveFolder());
  const fs::path idx = folder.ScanSave() / "ScanSave.idx";
  std::vector<ScanSaveIndexEntry> entries;
  EXPECT_FALSE(LoadScanSaveIndex(entries));  // missing

  WriteBytes(idx, EncodedIndex({}));  // the header alone: valid, empty
  EXPECT_TRUE(LoadScanSaveIndex(entries));
  EXPECT_TRUE(entries.empty());

  std::vector<uint8_t> bytes = EncodedIndex({SampleEntry(u"2026-01-01 00:00:00", u"x")});
  bytes.pop_back();  // 8 + 2183
  WriteBytes(idx, bytes);
  // A malformed index is set aside and made anew from the saved scans in the folder: none here.
  EXPECT_TRUE(LoadScanSaveIndex(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx.damaged"), bytes);
  EXPECT_EQ(ReadBytes(idx), EncodedIndex({}));

  // More entries than the index may hold: set aside without being read (a sparse file) and made
  // anew.
  ASSERT_EQ(truncate(idx.c_str(), 8 + (kScanSaveIndexMaxEntries + 1) * kScanSaveIndexRecordSize), 0);
  EXPECT_TRUE(LoadScanSaveIndex(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ReadBytes(idx), EncodedIndex({}));
  // Three records of zeros fit the grid but fail their checksums: damage, set aside.
  ASSERT_EQ(truncate(idx.c_str(), 8 + 3 * kScanSaveIndexRecordSize), 0);
  EXPECT_TRUE(LoadScanSaveIndex(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx.damaged.2").size(), 8 + 3 * kScanSaveIndexRecordSize);
  // An index of the earlier form, of bare entries, is read as it stands.
  WriteBytes(idx, EncodedFirstFormIndex({SampleEntry(u"1", u"a"), SampleEntry(u"2", u"b")}));
  EXPECT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(EntryText(entries[1].datPath), u"b");
}

TEST(ScanSaveIndex, FirstAppendMakesTheFolderAndTheIndex) {
  TempDataFolder folder;
  fs::remove_all(folder.path);  // a new installation: not even the data folder
  EXPECT_TRUE(AppendBuiltIndexEntry(SampleEntry(u"2026-01-01 00:00:00", u"a")));
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), EncodedIndex({SampleEntry(u"2026-01-01 00:00:00", u"a")}));
  EXPECT_TRUE(AppendBuiltIndexEntry(SampleEntry(u"2026-01-02 00:00:00", u"b")));
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 2u);
  SortIndexNewestFirst(entries);
  EXPECT_EQ(EntryText(entries[0].datPath), u"b");
  // Nothing of the replace stays beside the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.ScanSave()), fs::directory_iterator()), 1);
}

// Saved scans whose files carry their own entries, listed in an index; one entry is then overwritten
// in the middle (seven bytes across its mode, identity and range) or, in an index of the earlier
// form, has no checksum to fail.
class IndexEntryDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadEnglishTexts();
    InstallUiBridge(&bridge_);
    ASSERT_TRUE(EnsureScanSaveFolder());
    for (int i = 0; i < 3; ++i) {
      const fs::path dat = folder_.ScanSave() / ("Save_2026010" + std::to_string(i + 1) + "_030405.dat");
      ScanSaveTrailer trailer = GoldenTrailer();
      trailer.entry.scanMode = static_cast<uint32_t>(i + 1);
      trailer.entry.identity = 0x1000u + static_cast<uint32_t>(i);
      SetEntryText(trailer.entry.saveTime, u"2026-01-0" + std::u16string(1, static_cast<char16_t>(u'1' + i)) + u" 03:04:05");
      SetEntryText(trailer.entry.datPath, dat.u16string());
      WriteBytes(dat, WriteToBytes(GoldenHeader(), {}, dat, trailer));
      entries_.push_back(trailer.entry);
    }
  }
  void TearDown() override {
    bridge_.Stop();
    InstallUiBridge(nullptr);
  }
  static std::vector<uint8_t> Encoded(const ScanSaveIndexEntry& e) {
    std::vector<uint8_t> b(kScanSaveIndexEntrySize);
    EncodeScanSaveIndexEntry(e, b.data());
    return b;
  }
  // Loads the index and says what was shown about it.
  std::vector<std::u16string> LoadAndTell(std::vector<ScanSaveIndexEntry>& out) {
    const size_t seen = bridge_.ShownMessages().size();
    EXPECT_TRUE(LoadScanSaveIndex(out));
    TellScanSaveIndexRepair();
    std::vector<std::u16string> said;
    const auto shown = bridge_.ShownMessages();
    for (size_t i = seen; i < shown.size(); ++i) said.push_back(shown[i].text);
    return said;
  }

  TempDataFolder folder_;
  HeadlessUiBridge bridge_;
  std::vector<ScanSaveIndexEntry> entries_;
};

TEST_F(IndexEntryDamageTest, EntryFailingItsChecksumIsSetAsideRebuiltAndToldOnce) {
  const fs::path idx = folder_.ScanSave() / "ScanSave.idx";
  std::vector<uint8_t> damaged = EncodedIndex(entries_);
  const size_t entry1 = 8 + kScanSaveIndexRecordSize;
  for (size_t i = 2; i < 9; ++i) damaged[entry1 + i] = 0xEE;
  WriteBytes(idx, damaged);
  std::vector<ScanSaveIndexEntry> loaded;
  const std::vector<std::u16string> said = LoadAndTell(loaded);
  ASSERT_EQ(loaded.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Encoded(loaded[i]), Encoded(entries_[i])) << i;
  EXPECT_EQ(ReadBytes(folder_.ScanSave() / "ScanSave.idx.damaged"), damaged);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], FormatText(GetLangText(u"ScanSaveIndexRepaired"),
                                {FormatArg((folder_.ScanSave() / "ScanSave.idx.damaged").u16string()), FormatArg(3u)}));
  // The rebuilt index holds: loaded again, nothing more is said or set aside.
  EXPECT_EQ(ReadBytes(idx), EncodedIndex(entries_));
  EXPECT_TRUE(LoadAndTell(loaded).empty());
  EXPECT_FALSE(fs::exists(folder_.ScanSave() / "ScanSave.idx.damaged.1"));
}

TEST_F(IndexEntryDamageTest, EarlierFormIndexTakesEachEntryFromItsFile) {
  const fs::path idx = folder_.ScanSave() / "ScanSave.idx";
  std::vector<ScanSaveIndexEntry> listed = entries_;
  listed.push_back(SampleEntry(u"2026-01-04 03:04:05", (folder_.ScanSave() / "Save_gone.dat").u16string()));
  std::vector<uint8_t> bytes = EncodedFirstFormIndex(listed);
  for (size_t i = 2; i < 9; ++i) bytes[8 + kScanSaveIndexEntrySize + i] = 0xEE;
  WriteBytes(idx, bytes);
  std::vector<ScanSaveIndexEntry> loaded;
  EXPECT_TRUE(LoadAndTell(loaded).empty());
  ASSERT_EQ(loaded.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Encoded(loaded[i]), Encoded(entries_[i])) << i;
  // An entry whose file is gone has nothing to be checked against and stays as it is.
  EXPECT_EQ(Encoded(loaded[3]), Encoded(listed[3]));
  // The next change writes the present form.
  ASSERT_TRUE(AppendBuiltIndexEntry(SampleEntry(u"2026-01-05 03:04:05", u"e")));
  EXPECT_EQ(ReadBytes(idx).size(), 8 + 5 * kScanSaveIndexRecordSize);
}

TEST(ScanSaveIndex, EntriesMatchTheirDevice) {
  VolumeRecord disk;
  disk.diskSectors = 1000000;
  disk.startSector = 0;
  disk.sectorCount = 1000000;
  disk.diskModel = u"Vendor Model";
  disk.devicePath = u"/dev/sdb";
  ScanSaveIndexEntry e = SampleEntry(u"t", u"d");
  PlannedScanRange(disk, e.rangeStart, e.rangeLength);
  VolumeRecord renamed = disk;
  renamed.devicePath = u"/dev/sdc";
  VolumeRecord partition = disk;
  partition.startSector = 2048;
  partition.sectorCount = 500000;
  VolumeRecord larger = disk;
  larger.diskSectors = larger.sectorCount = 2000000;
  struct Row {
    const char* name;
    const VolumeRecord* device;
    uint32_t entryIdentity, deviceIdentity;
    bool match;
  } rows[] = {
      {"same identity, other node", &renamed, 0x11223344, 0x11223344, true},
      {"other identity, same node", &disk, 0x11223344, 0x55667788, false},
      {"entry with identity, device without", &disk, 0x11223344, 0, false},
      {"no identity: description and node", &disk, 0, 0, true},
      {"no identity: other node", &renamed, 0, 0, false},
      {"other range of the disk", &partition, 0x11223344, 0x11223344, false},
      {"other size", &larger, 0x11223344, 0x11223344, false},
  };
  for (const Row& row : rows) {
    ScanSaveIndexEntry entry = e;
    entry.identity = row.entryIdentity;
    EXPECT_EQ(EntryMatchesDevice(entry, *row.device, row.deviceIdentity), row.match) << row.name;
  }
  EXPECT_NE(IdentityWordOf("/tmp/a.img"), IdentityWordOf("/tmp/d.img"));
  EXPECT_EQ(IdentityWordOf(""), 0u);
}

TEST(ScanSaveIndex, ScannedShareCountsTheEndChunk) {
  const uint8_t map[] = {2, 0, 2, 2, 1};
  EXPECT_EQ(FormatScannedShare(map, 5, 0, 0), u"100%");            // one chunk, done
  EXPECT_EQ(FormatScannedShare(map, 5, 16384, 16384), u"0%");      // one chunk, not done
  EXPECT_EQ(FormatScannedShare(map, 5, 0, 4 * 16384), u"60%");     // 3 of 5
  EXPECT_EQ(FormatScannedShare(map, 5, 3 * 16384, 6 * 16384), u"25%");  // chunks past the map: not done
  EXPECT_EQ(FormatScannedShare(nullptr, 0, 0, 16384), u"100%");
}

TEST(ScanSaveIndex, DeleteRemovesOnlyOwnFiles) {
  TempDataFolder folder;
  ASSERT_TRUE(EnsureScanSaveFolder());
  const fs::path ss = folder.ScanSave();
  auto touch = [](const fs::path& p) { WriteBytes(p, {1, 2, 3}); };
  touch(ss / "Save_1.dat");
  touch(ss / "Save_2.dat");
  touch(ss / "Save_3.dat");
  touch(folder.path / "SAVE_1.dat");  // outside ScanSave
  touch(folder.path / "target.dat");
  fs::create_symlink(folder.path / "target.dat", ss / "Save_link.dat");
  const std::vector<ScanSaveIndexEntry> entries{
      SampleEntry(u"1", (ss / "Save_1.dat").u16string()),
      SampleEntry(u"2", (ss / "Save_2.dat").u16string()),
      SampleEntry(u"3", (ss / "Save_3.dat").u16string()),
      SampleEntry(u"4", (folder.path / "SAVE_1.dat").u16string()),
      SampleEntry(u"5", (ss / "Save_link.dat").u16string()),
      SampleEntry(u"6", (ss / "disk.img").u16string()),
      SampleEntry(u"7", (ss / "Save_gone.dat").u16string()),
  };
  ASSERT_TRUE(WriteScanSaveIndex(entries));
  const std::vector<uint8_t> before = ReadBytes(ss / "ScanSave.idx");
  for (size_t refused : {3, 4, 5}) {
    EXPECT_FALSE(DeleteScanSave(refused)) << refused;
    EXPECT_EQ(ReadBytes(ss / "ScanSave.idx"), before);
  }
  EXPECT_TRUE(fs::exists(folder.path / "SAVE_1.dat"));
  EXPECT_TRUE(fs::is_symlink(ss / "Save_link.dat"));
  EXPECT_TRUE(fs::exists(folder.path / "target.dat"));
  EXPECT_FALSE(DeleteScanSave(7));  // past the end

  // Entry 0 of the first three: the others move up in order.
  ASSERT_TRUE(DeleteScanSave(0));
  EXPECT_FALSE(fs::exists(ss / "Save_1.dat"));
  std::vector<ScanSaveIndexEntry> left;
  ASSERT_TRUE(LoadScanSaveIndex(left));
  ASSERT_EQ(left.size(), 6u);
  EXPECT_EQ(EntryText(left[0].saveTime), u"2");
  EXPECT_EQ(EntryText(left[1].saveTime), u"3");
  // An entry whose file is already gone is removed.
  EXPECT_TRUE(DeleteScanSave(5));
  ASSERT_TRUE(LoadScanSaveIndex(left));
  EXPECT_EQ(left.size(), 5u);
  EXPECT_TRUE(IsScanSaveDatPath(u"/x/save_1.DAT"));
  EXPECT_FALSE(IsScanSaveDatPath(u"/x/disk.img"));
  EXPECT_FALSE(IsScanSaveDatPath(u"SAVE_.d"));
}

}  // namespace
