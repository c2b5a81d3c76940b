// The depth analysis on real NTFS volumes: a fixture volume made by mkntfs and libntfs-3g, with a
// change journal behind a 5 GiB hole and a $LogFile written by the test, held against the peers
// (ntfsrecover for the log, fsntfsinfo for the journal) and listed through the probe; and the
// Windows sample volumes, where the analysis may only add deleted records.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "LogFixture.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "support/NtfsFixtures.h"
#include "support/ParsedVolume.h"

namespace {

constexpr uint64_t kJournalHole = 5ull << 30;

// Records the test's log and journal speak of (none of them exists in the fixture's MFT).
constexpr uint32_t kGhost = 100;
constexpr uint32_t kProjects = 101;
constexpr uint32_t kOrphan = 102;
constexpr uint32_t kUnknownFolder = 103;

std::string Probe(const std::string& args, int* exitCode = nullptr) {
#ifdef UNEARTH_PROBE
  return RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>/dev/null", exitCode);
#else
  (void)args;
  if (exitCode) *exitCode = -1;
  return {};
#endif
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Parses the image's only volume into `volume` (the analysis on or off).
bool ParseImage(const std::string& image, bool analysis, VolumeRecord& volume) {
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  SetBaseCfgValue(u"NoParseLsn", analysis ? u"" : u"1");
  OwnedDiskHandle handle;
  if (!OpenImageFile(Utf8ToUtf16(image), handle.Get())) return false;
  volume = VolumeRecord{};
  volume.deviceKind = kDeviceKindImageFile;
  volume.devicePath = volume.name = Utf8ToUtf16(image);
  volume.sectorCount = GetDeviceSize(handle.Get()) / kSectorSize;
  volume.fsKind = kFsKindNtfs;
  if (!ReadSectors(handle.Get(), volume.bootSector, 0, 1)) return false;
  SetCurrentVolume(volume);
  std::atomic<uint32_t> state{0};
  // Through the dispatch, as the scans call it (it installs the analysis).
  const bool ok = QuickParseFileSys(volume, &state) == 1;
  MakeTableOwner(volume);
  SetBaseCfgValue(u"NoParseLsn", u"");
  return ok;
}

// The raw offset of the MFT in the image (the fixture's MFT starts with its low records).
uint64_t MftByteOffset(const VolumeRecord& volume) {
  return LoadLe64(volume.bootSector + 0x30) * NtfsSectorsPerCluster(volume.bootSector) * kSectorSize;
}

// The run list a record's first $DATA carries in the table.
std::vector<uint8_t> RunsOf(const FileRecord& r) {
  return r.extra ? std::vector<uint8_t>(r.extra, r.extra + r.extraBytes) : std::vector<uint8_t>();
}

std::atomic<uint64_t> BytesRead{0};
ssize_t CountingReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  BytesRead += bytes;
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

// (LSN, redo, undo, MFT record) of ntfsrecover's full forward dump, for the records of the
// operations the analysis keeps.
using LogLine = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>;
std::set<LogLine> PeerLog(const std::string& image) {
  std::set<LogLine> out;
  const std::string text = RunShellCommand("ntfsrecover -f -n -v '" + image + "' 2>/dev/null");
  uint64_t lsn = 0;
  uint32_t redo = 0, undo = 0;
  bool open = false;
  const std::set<uint32_t> kept = {2, 3, 7, 8, 9, 11, 12, 13, 14, 15, 21, 22};
  // Made once: the dump has thousands of lines.
  const std::regex thisLsn(R"(^this_lsn\s+([0-9a-f]+))"), redoOp(R"(^redo_operation\s+([0-9a-f]+))"),
      undoOp(R"(^undo_operation\s+([0-9a-f]+))"), targetVcn(R"(^target_vcn\s+\S+ \(inode (\d+)\))");
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, thisLsn)) {
      lsn = std::stoull(m[1], nullptr, 16);
      open = true;
    } else if (std::regex_search(line, m, redoOp)) {
      redo = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    } else if (std::regex_search(line, m, undoOp)) {
      undo = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    } else if (open && std::regex_search(line, m, targetVcn)) {
      if (kept.count(redo)) out.insert({lsn, redo, undo, static_cast<uint32_t>(std::stoul(m[1]))});
      open = false;
    }
  }
  return out;
}

class NtfsLogVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    skip_ = "the NTFS fixture generator was not built";
#else
    if (!NtfsFixtures::HaveTool("ntfscp")) {
      skip_ = "ntfscp (ntfs-3g) is not installed";
      return;
    }
    char pattern[] = "/tmp/unearth-ntfslog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/log.img";
    // The journal: three deletes, padded to two pages.
    std::vector<uint8_t> journal;
    for (const auto& r : {LogFixture::UsnRecord(kGhost, kProjects, kJournalHole + 0, 0x100, u"ghost.txt"),
                          LogFixture::UsnRecord(kGhost, kProjects, kJournalHole + 96, 0x80000200, u"ghost.txt"),
                          LogFixture::UsnRecord(kProjects, 5, kJournalHole + 192, 0x80000200, u"Projects")}) {
      journal.insert(journal.end(), r.begin(), r.end());
    }
    journal.resize(8192, 0);
    {
      std::ofstream out(dir_ + "/j.bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(journal.data()), static_cast<std::streamsize>(journal.size()));
    }
    std::string output;
    ASSERT_TRUE(NtfsFixtures::Run("truncate -s 64M '" + image_ + "' && mkntfs -F -f -q -L Fixture -c 4096 -H 255 -S 63 '" +
                                      image_ + "' > /dev/null 2>&1 && ASAN_OPTIONS=detect_leaks=0 '" UNEARTH_NTFS_FIXTURE_GEN
                                      "' '" + image_ + "' '" + dir_ + "/out' --usn '" + dir_ + "/j.bin' " +
                                      std::to_string(kJournalHole) + " 2>&1",
                                  output))
        << output;

    // What the MFT says before the log goes in.
    VolumeRecord volume;
    ASSERT_TRUE(ParseImage(image_, false, volume));
    const FileRecord* deleted = FindByPath(volume, u"deleted.bin");
    const FileRecord* report = FindByPath(volume, u"Docs/report.pdf");
    ASSERT_TRUE(deleted && report);
    deletedId_ = deleted->id;
    const std::vector<uint8_t> deletedRuns = RunsOf(*deleted);
    const std::vector<uint8_t> reportRuns = RunsOf(*report);
    const uint64_t mft = MftByteOffset(volume);
    FreeVolumeRecords(volume);

    // Windows leaves some deleted records with a data size of 0: zero the sizes of deleted.bin.
    uint8_t record[1024];
    ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image_, mft, deletedId_, record));
    uint32_t at = LoadLe16(record + 0x14);
    while (at + 0x40 < 1024 && LoadLe32(record + at) != 0x80) at += LoadLe32(record + at + 4);
    ASSERT_EQ(LoadLe32(record + at), 0x80u);
    ASSERT_EQ(record[at + 8], 1);
    ASSERT_TRUE(at + 0x40 <= 510 || at + 0x28 > 511);
    std::memset(record + at + 0x28, 0, 0x18);
    ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image_, mft, deletedId_, record));

    // The log.
    LogFixture log;
    std::vector<uint8_t> sizes(24, 0);
    LogFixture::Put64(sizes, 0, 0x8000);
    LogFixture::Put64(sizes, 8, 30000);
    LogFixture::Put64(sizes, 16, 30000);
    uint64_t lsn = log.Add(LogFixture::OnMftRecord(kLogOpSetNewAttributeSizes, kLogOpSetNewAttributeSizes, deletedId_,
                                                   sizes, std::vector<uint8_t>(24, 0)));
    LogFixture::Record runs = LogFixture::OnMftRecord(kLogOpUpdateMappingPairs, kLogOpUpdateMappingPairs, deletedId_,
                                                      deletedRuns);
    runs.previousLsn = lsn;
    lsn = log.Add(runs);
    // Its index entry in the root removed (the undo data names it).
    log.Add(LogFixture::OnMftRecord(kLogOpDeleteIndexEntryRoot, kLogOpAddIndexEntryRoot, 5, {},
                                    LogFixture::IndexEntry(deletedId_, 5, u"deleted.bin", 30000, false)));
    // The folder Projects under the root, then ghost.txt in it, its index entry beginning near
    // the end of a page so that it crosses into the next one.
    log.Add(LogFixture::OnMftRecord(kLogOpAddIndexEntryRoot, kLogOpDeleteIndexEntryRoot, 5,
                                    LogFixture::IndexEntry(kProjects, 5, u"Projects", 0, true)));
    log.Add(LogFixture::OnMftRecord(kLogOpAddIndexEntryAllocation, kLogOpDeleteIndexEntryAllocation, kProjects,
                                    LogFixture::IndexEntry(kGhost, kProjects, u"ghost.txt", 5000, false)),
            LogFixture::kPage - 104);
    log.Add(LogFixture::OnMftRecord(kLogOpUpdateMappingPairs, kLogOpUpdateMappingPairs, kGhost, reportRuns));
    // Both deleted afterwards.
    log.Add(LogFixture::OnMftRecord(kLogOpDeleteIndexEntryAllocation, kLogOpAddIndexEntryAllocation, kProjects, {},
                                    LogFixture::IndexEntry(kGhost, kProjects, u"ghost.txt", 5000, false)));
    log.Add(LogFixture::OnMftRecord(kLogOpDeleteIndexEntryRoot, kLogOpAddIndexEntryRoot, 5, {},
                                    LogFixture::IndexEntry(kProjects, 5, u"Projects", 0, true)));
    // orphan.txt under a folder nobody remembers.
    log.Add(LogFixture::OnMftRecord(kLogOpAddIndexEntryRoot, kLogOpDeleteIndexEntryRoot, kUnknownFolder,
                                    LogFixture::IndexEntry(kOrphan, kUnknownFolder, u"orphan.txt", 100, false)));
    log.Add(LogFixture::OnMftRecord(kLogOpUpdateMappingPairs, kLogOpUpdateMappingPairs, kOrphan, reportRuns));
    const std::vector<uint8_t> bytes = log.Finish();
    {
      std::ofstream out(dir_ + "/log.bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(NtfsFixtures::Run("ntfscp -f -i '" + image_ + "' '" + dir_ + "/log.bin' 2 2>&1", output)) << output;
#endif
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline std::string dir_;
  static inline std::string image_;
  static inline uint32_t deletedId_ = 0;
};

}  // namespace

TEST_F(NtfsLogVolume, LogDumpEqualsNtfsrecover) {
  if (!NtfsFixtures::HaveTool("ntfsrecover")) GTEST_SKIP() << "ntfsrecover is not installed";
  int exitCode = -1;
  const std::string dump = Probe("ntfslog '" + image_ + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  std::set<LogLine> ours;
  for (const std::string& line : Lines(dump)) {
    std::istringstream in(line);
    std::string lsn;
    uint32_t redo = 0, undo = 0, record = 0;
    in >> lsn >> redo >> undo >> record;
    ours.insert({std::stoull(lsn, nullptr, 16), redo, undo, record});
  }
  EXPECT_EQ(ours.size(), 10u);
  EXPECT_EQ(ours, PeerLog(image_));
}

TEST_F(NtfsLogVolume, ListShowsWhatTheLogRestores) {
  int exitCode = -1;
  const std::vector<std::string> lines = Lines(Probe("list '" + image_ + "'", &exitCode));
  ASSERT_EQ(exitCode, 0);
  auto has = [&](const std::string& head, const std::string& tail) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(head, 0) == 0 && l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
  };
  EXPECT_TRUE(has("f\t1\t30000\t", "/deleted.bin"));  // its size came back from the log
  EXPECT_TRUE(has("d\t1\t0\t", "/Projects"));         // a folder only the log knows
  EXPECT_TRUE(has("f\t1\t5000\t", "/Projects/ghost.txt"));
  EXPECT_TRUE(has("f\t1\t100\t", "/" + Utf16ToUtf8(GetLangText(u"FileLost")) + "/orphan.txt"));

  // The log-only file reads its bytes through the runs the log gave it. (deleted.bin's clusters
  // went to the journal, written after the deletions.)
  VolumeRecord volume;
  ASSERT_TRUE(ParseImage(image_, true, volume));
  const FileRecord* ghost = FindByPath(volume, u"Projects/ghost.txt");
  ASSERT_NE(ghost, nullptr);
  const std::vector<uint8_t> expected = ReadFileBytes(dir_ + "/out/source/Docs/report.pdf");
  ASSERT_GE(expected.size(), 5000u);
  void* block = AllocMem(5000, 1);
  EXPECT_TRUE(ReadNtfsFileData(block, *ghost, nullptr, volume, 5000));
  EXPECT_EQ(std::memcmp(block, expected.data(), 5000), 0);
  FreeMem(block);
  FreeVolumeRecords(volume);
}

TEST_F(NtfsLogVolume, JournalBehindAHoleIsReadWithoutReadingTheHole) {
  VolumeRecord volume;
  ASSERT_TRUE(ParseImage(image_, false, volume));
  BytesRead = 0;
  SetPieceReaderForTest(CountingReader);
  UsnItemList items;
  const bool found = ReadUsnJournal(volume, items);
  SetPieceReaderForTest(nullptr);
  FreeVolumeRecords(volume);
  ASSERT_TRUE(found);
  // The MFT records looked at and the journal's allocated clusters, nothing of the 5 GiB hole.
  EXPECT_LT(BytesRead.load(), 64u * 1024);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].usn, kJournalHole + 96);
  EXPECT_EQ(Utf16ToUtf8(items[1].name), "Projects");
  FreeUsnItems(items);

  // The probe's dump against fsntfsinfo's.
  if (!NtfsFixtures::HaveTool("fsntfsinfo")) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
  const std::string peer = RunShellCommand("fsntfsinfo -U '" + image_ + "' 2>/dev/null");
  std::vector<std::string> theirs;
  std::smatch m;
  std::string usn, reason;
  for (const std::string& line : Lines(peer)) {
    if (std::regex_search(line, m, std::regex(R"(Update sequence number\s*:\s*(\d+))"))) usn = m[1];
    if (std::regex_search(line, m, std::regex(R"(Update reason flags\s*:\s*0x([0-9a-f]+))"))) reason = m[1];
    if (std::regex_search(line, m, std::regex(R"(^\s*Name\s*:\s*(.*)$)"))) theirs.push_back(usn + "\t" + reason + "\t" + std::string(m[1]));
  }
  std::vector<std::string> ours;
  for (const std::string& line : Lines(Probe("ntfslog --usn '" + image_ + "'"))) {
    std::istringstream in(line);
    std::string u, record, parent, why, major, name;
    std::getline(in, u, '\t');
    std::getline(in, record, '\t');
    std::getline(in, parent, '\t');
    std::getline(in, why, '\t');
    std::getline(in, major, '\t');
    std::getline(in, name);
    ours.push_back(u + "\t" + why + "\t" + name);
  }
  EXPECT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours, theirs);
}

TEST_F(NtfsLogVolume, VolumesWithoutAUsableLogAreUnchanged) {
  // The plain fixture (an empty log), and the same volume with its log overwritten by noise.
  const NtfsFixtures& fixtures = NtfsFixtures::Get();
  if (!fixtures.Error().empty()) GTEST_SKIP() << fixtures.Error();
  const std::string noisy = dir_ + "/noisy.img";
  std::filesystem::copy_file(fixtures.Windows().path, noisy);
  std::vector<uint8_t> noise(2u << 20);
  uint32_t x = 99;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  {
    std::ofstream out(dir_ + "/noise.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(noise.size()));
  }
  std::string output;
  ASSERT_TRUE(NtfsFixtures::Run("ntfscp -f -i '" + noisy + "' '" + dir_ + "/noise.bin' 2 2>&1", output)) << output;
  for (const std::string& image : {fixtures.Windows().path, noisy}) {
    SCOPED_TRACE(image);
    VolumeRecord with, without;
    ASSERT_TRUE(ParseImage(image, true, with));
    ASSERT_TRUE(ParseImage(image, false, without));
    const auto a = ListVolume(with, false);
    const auto b = ListVolume(without, false);
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [path, r] : b) {
      const auto it = a.find(path);
      ASSERT_NE(it, a.end()) << Utf16ToUtf8(path);
      EXPECT_EQ(it->second.size, r.size) << Utf16ToUtf8(path);
      EXPECT_EQ(it->second.kind, r.kind) << Utf16ToUtf8(path);
    }
    FreeVolumeRecords(with);
    FreeVolumeRecords(without);
  }
}

TEST(NtfsLogSamples, WindowsVolumesOnlyGainDeletedRecords) {
  // Volumes formatted and used by Windows 10, with real logs: the analysis leaves every live
  // record as the MFT gave it and adds only deleted files and folders.
  for (const char* sample : {"ntfs-ptrn.raw.gz", "ntfs-lastaccess.raw.gz"}) {
    SCOPED_TRACE(sample);
    const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/ntfs_samples/" + sample;
    if (!std::filesystem::exists(archive)) GTEST_SKIP() << "ntfs_samples absent";
    char pattern[] = "/tmp/unearth-ntfslog-sample-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string image = dir + "/volume.raw";
    // The volume starts at sector 128 of the sample disk.
    int exitCode = -1;
    RunShellCommand("gzip -dc '" + archive + "' | dd of='" + image +
                        "' bs=64K iflag=skip_bytes,fullblock skip=65536 conv=sparse status=none",
                    &exitCode);
    ASSERT_EQ(exitCode, 0);
    VolumeRecord with, without;
    ASSERT_TRUE(ParseImage(image, false, without));
    ASSERT_TRUE(ParseImage(image, true, with));
    const auto before = ListVolume(without, false);
    const auto after = ListVolume(with, false);
    EXPECT_GT(after.size(), before.size());
    for (const auto& [path, r] : before) {
      if (r.kind == kKindDeletedFile || r.kind == kKindDeletedFolder) continue;
      const auto it = after.find(path);
      ASSERT_NE(it, after.end()) << Utf16ToUtf8(path);
      EXPECT_EQ(it->second.id, r.id) << Utf16ToUtf8(path);
      EXPECT_EQ(it->second.size, r.size) << Utf16ToUtf8(path);
      EXPECT_EQ(it->second.kind, r.kind) << Utf16ToUtf8(path);
    }
    for (const auto& [path, r] : after) {
      if (!before.count(path)) {
        EXPECT_TRUE(r.kind == kKindDeletedFile || r.kind == kKindDeletedFolder) << Utf16ToUtf8(path);
      }
    }
    FreeVolumeRecords(with);
    FreeVolumeRecords(without);
    std::filesystem::remove_all(dir);
  }
}
