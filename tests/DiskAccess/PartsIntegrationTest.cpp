// The partitions found on real disk images, compared with what mmls (The Sleuth Kit) lists after
// the system's rules are applied to its list: only DOS entries of types up to 0x1C (or 0xEE) in the
// primary table, logical partitions of any type, and GPT entries, each of at least 102,400
// sectors. Disk images come from tests/fixtures/make-disks.sh (made at test time) and from the
// shared test material (read in place, skipped when absent).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "support/DiskFixtures.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/VolumeRecord.h"
#include "support/SparseImage.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFloor = 102400;

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveTool(const std::string& tool) { return RunShell("command -v " + tool + " >/dev/null 2>&1").status == 0; }

std::string QuoteArg(const std::string& s) { return "'" + s + "'"; }

struct ProbeRow {
  uint64_t start = 0;
  uint64_t count = 0;
  std::string type;  // partition, region or found
  std::string fs;
  std::string label;
};

std::vector<ProbeRow> Probe(const std::string& image, bool scan = false) {
  const CommandResult r = RunShell(std::string(UNEARTH_PROBE) + " parts " + (scan ? "--scan " : "") + QuoteArg(image) +
                              " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << image;
  std::vector<ProbeRow> rows;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream fieldStream(line);
    std::string field;
    while (std::getline(fieldStream, field, '\t')) fields.push_back(field);
    if (fields.size() < 4) {
      ADD_FAILURE() << "bad probe line: " << line;
      continue;
    }
    fields.resize(5);
    rows.push_back({std::stoull(fields[0]), std::stoull(fields[1]), fields[2], fields[3], fields[4]});
  }
  return rows;
}

std::string Describe(const std::vector<ProbeRow>& rows) {
  std::string text;
  for (const ProbeRow& r : rows) {
    text += "\n  " + std::to_string(r.start) + " +" + std::to_string(r.count) + " " + r.type + " " + r.fs + " " +
            r.label;
  }
  return text;
}

struct MmlsEntry {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct MmlsView {
  bool gpt = false;
  std::vector<MmlsEntry> partitions;   // those the system's rules accept, in mmls order
  std::vector<MmlsEntry> small;        // under the floor: listed only with a recognised file system
  std::vector<MmlsEntry> unallocated;  // unallocated ranges longer than the floor
};

// mmls rows look like "002:  000:000   0000002048   0000124927   0000122880   Win95 FAT32 (0x0c)".
MmlsView ReadMmls(const std::string& image) {
  MmlsView view;
  const CommandResult r = RunShell("mmls " + QuoteArg(image) + " 2>/dev/null");
  if (r.status != 0) return view;  // no table mmls can read
  view.gpt = r.out.find("GUID Partition Table") != std::string::npos;
  const std::regex row(R"(^\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s*(.*)$)");
  const std::regex dosType(R"(\(0x([0-9a-fA-F]{2})\)\s*$)");
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string slot = m[1];
    const MmlsEntry entry{std::stoull(m[2]), std::stoull(m[4])};
    if (slot == "-------") {
      if (entry.length > kFloor) view.unallocated.push_back(entry);
      continue;
    }
    if (slot == "Meta") continue;
    if (view.gpt) {
      // last - first must reach the floor: at least 102,401 sectors.
      (entry.length > kFloor ? view.partitions : view.small).push_back(entry);
      continue;
    }
    const bool primary = slot.rfind("000:", 0) == 0;
    std::smatch t;
    const std::string description = m[5];
    const int type = std::regex_search(description, t, dosType) ? std::stoi(t[1], nullptr, 16) : -1;
    if (type == 0) continue;
    // Logical partitions of an EBR chain are taken whatever their type.
    if (primary && !(type >= 0 && (type <= 0x1C || type == 0xEE))) continue;
    (entry.length < kFloor ? view.small : view.partitions).push_back(entry);
  }
  return view;
}

bool Overlaps(uint64_t aStart, uint64_t aCount, uint64_t bStart, uint64_t bCount) {
  return aStart < bStart + bCount && bStart < aStart + aCount;
}

// The probe lists every partition mmls lists under the system's rules, in the system's order;
// whatever else it lists is an area of the disk that no such partition overlaps.
void ExpectMatchesMmls(const std::string& image) {
  SCOPED_TRACE(image);
  const MmlsView mmls = ReadMmls(image);
  const std::vector<ProbeRow> rows = Probe(image);
  SCOPED_TRACE("probe:" + Describe(rows));
  std::vector<const ProbeRow*> matched;
  for (const MmlsEntry& e : mmls.partitions) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const ProbeRow& r) { return r.start == e.start; });
    ASSERT_NE(it, rows.end()) << "partition at " << e.start << " not listed";
    // The table's length, even where the file system is a little smaller (NTFS keeps its last
    // sector for the backup boot sector).
    EXPECT_EQ(it->count, e.length) << e.start;
    matched.push_back(&*it);
  }
  for (const ProbeRow& r : rows) {
    if (std::find(matched.begin(), matched.end(), &r) != matched.end()) continue;
    // A partition under the floor stands where its table entry puts it, with a file system.
    const auto small = std::find_if(mmls.small.begin(), mmls.small.end(),
                                    [&](const MmlsEntry& e) { return e.start == r.start && e.length == r.count; });
    if (small != mmls.small.end()) {
      EXPECT_EQ(r.type, "partition") << "area at " << r.start;
      EXPECT_NE(r.fs, "none") << "area at " << r.start;
      continue;
    }
    EXPECT_GT(r.count, kFloor) << "area at " << r.start;
    for (const MmlsEntry& e : mmls.partitions) {
      EXPECT_FALSE(Overlaps(r.start, r.count, e.start, e.length)) << "area at " << r.start << " overlaps " << e.start;
    }
  }
  for (const MmlsEntry& u : mmls.unallocated) {
    bool insideAccepted = false;
    for (const MmlsEntry& e : mmls.partitions) insideAccepted |= Overlaps(u.start, u.length, e.start, e.length);
    if (insideAccepted) continue;
    const bool covered = std::any_of(rows.begin(), rows.end(), [&](const ProbeRow& r) {
      return r.type == "region" && r.start <= u.start && u.start + u.length <= r.start + r.count;
    });
    EXPECT_TRUE(covered) << "free space at " << u.start << " +" << u.length << " has no region";
  }
  if (mmls.gpt) {
    // Table order (mmls lists GPT entries in slot order), then the regions.
    for (size_t i = 0; i < matched.size(); ++i) {
      ASSERT_LT(i, rows.size());
      EXPECT_EQ(&rows[i], matched[i]) << "GPT entry " << i << " out of table order";
    }
    for (size_t i = matched.size(); i < rows.size(); ++i) EXPECT_EQ(rows[i].type, "region");
  } else {
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].start, rows[i].start) << "not sorted by start";
  }
}

class FixtureDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mmls")) GTEST_SKIP() << "mmls (sleuthkit) is not installed";
    const DiskFixtures& fixtures = DiskFixtures::Get();
    ASSERT_FALSE(fixtures.Dir().empty()) << fixtures.Error();
  }
  static std::string File(const std::string& name) { return DiskFixtures::Get().File(name); }
  static std::vector<DiskFixtures::Volume> VolumesOf(const std::string& image) {
    return DiskFixtures::Get().VolumesOf(image);
  }
};

const ProbeRow* RowAt(const std::vector<ProbeRow>& rows, uint64_t start) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ProbeRow& r) { return r.start == start; });
  return it == rows.end() ? nullptr : &*it;
}

uint32_t FsKindOf(const std::string& fs) {
  if (fs == "FAT16") return kFsKindFat16;
  if (fs == "FAT32") return kFsKindFat32;
  if (fs == "NTFS") return kFsKindNtfs;
  if (fs == "exFAT") return kFsKindExfat;
  return kFsKindNone;
}

// The partitions of an image's table, the whole image being the one known range.
bool TablePartitionsOf(const std::string& image, VolumeList& partitions) {
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = Utf8ToUtf16(image);
  disk.name = disk.devicePath;
  disk.sectorCount = disk.diskSectors = fs::file_size(image) / 512;
  VolumeList known;
  VolumeRecord whole = disk;
  whole.deviceKind = kDeviceKindRegion;
  known.push_back(std::move(whole));
  return GetDiskPartitions(disk, partitions, known);
}

}  // namespace

TEST_F(FixtureDisks, PartitionsMatchMmls) {
  for (const char* image : {"mbr.img", "gpt.img", "mbr-ebrloop.img", "gpt-deleted.img"}) ExpectMatchesMmls(File(image));
}

TEST_F(FixtureDisks, FileSystemsAndLabelsOfTablePartitions) {
  // gpt.img's NTFS volume has the geometry fields 0 (Linux-made): it is believed because a table
  // names it and its MFT is where the boot sector says.
  for (const char* image : {"mbr.img", "gpt.img"}) {
    SCOPED_TRACE(image);
    const std::vector<ProbeRow> rows = Probe(File(image));
    SCOPED_TRACE("probe:" + Describe(rows));
    // Every volume, the one under the floor included: its table names it and its file system is
    // recognised.
    for (const DiskFixtures::Volume& v : VolumesOf(image)) {
      const ProbeRow* row = RowAt(rows, v.start);
      ASSERT_NE(row, nullptr) << v.label;
      EXPECT_EQ(row->type, "partition") << v.label;
      EXPECT_EQ(row->fs, v.fs) << v.label;
      EXPECT_EQ(row->label, v.label);
    }
  }
  // gpt.img's fourth partition, under the floor, holds no file system: it is not listed.
  EXPECT_EQ(RowAt(Probe(File("gpt.img")), 499712), nullptr);
}

TEST_F(FixtureDisks, EbrSelfLoopEndsWithTheSamePartitions) {
  const std::vector<ProbeRow> normal = Probe(File("mbr.img"));
  const std::vector<ProbeRow> looped = Probe(File("mbr-ebrloop.img"));
  EXPECT_EQ(Describe(looped), Describe(normal));
  // Five volumes (one of them under the floor) and the free space at the end.
  EXPECT_EQ(normal.size(), 6u) << Describe(normal);
}

TEST_F(FixtureDisks, DamagedPrimaryGptGivesWayToTheBackup) {
  const std::vector<ProbeRow> intact = Probe(File("gpt.img"));
  ASSERT_GE(intact.size(), 3u);
  for (const char* image : {"gpt-noprimary.img", "gpt-badentries.img"}) {
    EXPECT_EQ(Describe(Probe(File(image))), Describe(intact)) << image;
    // The switch to the backup is traced; an intact table is read without a word.
    for (const char* read : {image, "gpt.img"}) {
      const std::string trace = File("gpt-trace.txt");
      fs::remove(trace);
      RunShell("UNEARTH_TRACE=" + QuoteArg(trace) + " " + std::string(UNEARTH_PROBE) + " parts " + QuoteArg(File(read)) +
               " >/dev/null 2>&1");
      std::ifstream in(trace);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find("read from the backup") != std::string::npos, std::string(read) == image) << read;
    }
  }
}

TEST_F(FixtureDisks, TablePartitionsNameTheirFileSystem) {
  for (const char* image : {"mbr.img", "gpt.img"}) {
    SCOPED_TRACE(image);
    VolumeList partitions;
    ASSERT_TRUE(TablePartitionsOf(File(image), partitions));
    uint32_t named = 0;
    for (const VolumeRecord& p : partitions) {
      if (p.fsKind == kFsKindNone) continue;
      EXPECT_EQ(p.fsName, FileSystemNameOfKind(p.fsKind)) << p.startSector;
      named += p.fsName.empty() ? 0 : 1;
    }
    EXPECT_GE(named, 3u);
  }
}

TEST_F(FixtureDisks, WipedBootSectorsLeaveBareAreasInTheTable) {
  for (const char* image : {"mbr-wiped.img", "gpt-wiped.img"}) {
    const std::string base = std::string(image).substr(0, std::string(image).find('-')) + ".img";
    const std::vector<ProbeRow> rows = Probe(File(image));
    SCOPED_TRACE(std::string(image) + Describe(rows));
    for (const DiskFixtures::Volume& v : VolumesOf(base)) {
      if (v.sectors < kFloor) continue;
      const ProbeRow* row = RowAt(rows, v.start);
      ASSERT_NE(row, nullptr) << v.label;
      EXPECT_EQ(row->type, "region") << v.label;
      EXPECT_EQ(row->fs, "none") << v.label;
      EXPECT_EQ(row->count, v.sectors) << v.label;  // the table entry's extent
    }
  }
}

TEST_F(FixtureDisks, ScanFindsVolumesFromBackupBootSectors) {
  struct Expect {
    const char* image;
    uint64_t start;
    const char* fs;
    const char* label;
  };
  // FAT16 keeps no backup boot sector: it is not found once its first sector is gone. The
  // Linux-made NTFS volume's backup (geometry fields 0) is found like the Windows-made one's.
  const Expect expected[] = {
      {"mbr-wiped.img", 2048, "FAT32", "MBRFAT32"},  {"mbr-wiped.img", 129024, "NTFS", "NTFSWIN"},
      {"mbr-wiped.img", 378880, "exFAT", "MBREXFAT"}, {"gpt-wiped.img", 2048, "NTFS", "NTFSLNX"},
      {"gpt-wiped.img", 126976, "exFAT", "GPTEXFAT"}, {"gpt-wiped.img", 374784, "FAT32", "GPTFAT32"},
  };
  for (const char* image : {"mbr-wiped.img", "gpt-wiped.img"}) {
    const std::vector<ProbeRow> rows = Probe(File(image), true);
    SCOPED_TRACE(std::string(image) + Describe(rows));
    size_t count = 0;
    for (const Expect& e : expected) {
      if (std::string(e.image) != image) continue;
      ++count;
      const ProbeRow* row = RowAt(rows, e.start);
      ASSERT_NE(row, nullptr) << e.label;
      EXPECT_EQ(row->fs, e.fs);
      EXPECT_EQ(row->label, e.label);
    }
    EXPECT_EQ(rows.size(), count);
  }
}

TEST_F(FixtureDisks, ScanListsEachVolumeOnceDespiteItsBackups) {
  const std::vector<ProbeRow> rows = Probe(File("mbr.img"), true);
  SCOPED_TRACE(Describe(rows));
  for (const DiskFixtures::Volume& v : VolumesOf("mbr.img")) {
    const ProbeRow* row = RowAt(rows, v.start);
    ASSERT_NE(row, nullptr) << v.label;
    EXPECT_EQ(row->fs, v.fs);
  }
  // The four volumes above the floor and the small FAT16 one: no second record at a backup copy.
  EXPECT_EQ(rows.size(), VolumesOf("mbr.img").size());
}

TEST_F(FixtureDisks, PartitionFromBackupBootSectorsAtTheirVolumeStart) {
  OwnedDiskHandle disk;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(File("mbr.img")), disk.Get()));
  struct Case {
    uint64_t hitLba;
    uint64_t volumeStart;
    uint32_t kind;
  };
  const Case cases[] = {
      {2048, 2048, kFsKindFat32},          {2048 + 6, 2048, kFsKindFat32},
      {129024, 129024, kFsKindNtfs},       {129024 + 122879, 129024, kFsKindNtfs},
      {378880, 378880, kFsKindExfat},      {378880 + 12, 378880, kFsKindExfat},
  };
  for (const Case& c : cases) {
    uint8_t sector[512];
    ASSERT_TRUE(ReadSectors(disk.Get(), sector, c.hitLba, 1));
    StructureCode code = kStructureNone;
    EXPECT_TRUE(MatchFsStructureSector(sector, c.hitLba, code)) << c.hitLba;
    VolumeRecord record;
    ASSERT_TRUE(MakePartitionFromBootSector(disk.Get(), sector, c.hitLba, record)) << c.hitLba;
    EXPECT_EQ(record.startSector, c.volumeStart) << c.hitLba;
    EXPECT_EQ(record.fsKind, c.kind) << c.hitLba;
  }
}

namespace {

// A fixture volume copied into an image of its own, whose first sector may be wiped; opened, it is
// a handle on the volume itself.
struct VolumeCopy {
  explicit VolumeCopy(const std::string& source)
      : sectors(fs::file_size(source) / 512), image(sectors) {
    image.WriteFileAt(0, source);
  }
  void WipeFirstSector() { image.WriteSector(0, std::vector<uint8_t>(512, 0)); }
  // DetectPartitionFileSystem on the copy; sector gets the copy's sector at lba (the last one
  // when lba is kLastSector) for comparing with the boot-sector copy.
  static constexpr uint64_t kLastSector = UINT64_MAX;
  bool Detect(VolumeRecord& record, uint32_t& kind, uint64_t lba, uint8_t* sector) {
    OwnedDiskHandle volume;
    EXPECT_TRUE(OpenImageFile(image.Path(), volume.Get()));
    record.sectorCount = sectors;
    const bool found = DetectPartitionFileSystem(volume.Get(), record, kind);
    ReadSectors(volume.Get(), sector, lba == kLastSector ? sectors - 1 : lba, 1);
    return found;
  }
  uint64_t sectors;
  SparseImage image;
};

}  // namespace

TEST_F(FixtureDisks, DetectFileSystemOfVolumesFromBackups) {
  struct Case {
    const char* volume;
    uint32_t kind;
    uint64_t backupLba;
  };
  const Case cases[] = {{"fat32.img", kFsKindFat32, 6},
                        {"ntfs-win.img", kFsKindNtfs, VolumeCopy::kLastSector},
                        {"ntfs-linux.img", kFsKindNtfs, VolumeCopy::kLastSector},
                        {"exfat.img", kFsKindExfat, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    VolumeCopy copy(File(std::string("volumes/") + c.volume));
    for (bool wiped : {false, true}) {
      if (wiped) copy.WipeFirstSector();
      VolumeRecord record;
      uint32_t kind = 0;
      uint8_t deciding[512];
      ASSERT_TRUE(copy.Detect(record, kind, wiped ? c.backupLba : 0, deciding)) << wiped;
      EXPECT_EQ(kind, c.kind) << wiped;
      EXPECT_EQ(std::memcmp(record.bootSector, deciding, 512), 0) << wiped;
    }
  }
  // FAT16 has no backup: a wiped one is not recognised and the record stays as it was.
  VolumeCopy copy(File("volumes/fat16.img"));
  copy.WipeFirstSector();
  VolumeRecord record;
  record.bootSector[0] = 0x77;
  uint32_t kind = 99;
  uint8_t ignored[512];
  EXPECT_FALSE(copy.Detect(record, kind, 0, ignored));
  EXPECT_EQ(kind, kFsKindNone);
  EXPECT_EQ(record.bootSector[0], 0x77);
}

// Volumes of 4096-byte sectors keep their backup boot sector 6 (FAT32) or 12 (exFAT) of their own
// sectors in: units 48 and 96. Found from the backup with the first sector wiped, and from a hit on
// the backup during a scan.
TEST(FourKibSectorVolumes, FoundFromTheirBackupBootSectors) {
  const fs::path dir = fs::temp_directory_path() / ("unearth-4kn-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    std::string name;
    uint32_t kind;
    uint64_t backupUnit;
    bool hasFiles;  // a volume is taken from a boot-sector hit only when its root holds a file
  };
  std::vector<Case> cases;
  if (RunShell("mkfs.fat -F 32 -S 4096 -s 1 -C " + QuoteArg((dir / "fat32.img").string()) + " 300000 >/dev/null 2>&1")
          .status == 0) {
    cases.push_back({"fat32.img", kFsKindFat32, 48, true});
  }
  // exFAT takes its sector size from the device: a loop device of 4096-byte sectors (root only),
  // and a file put in through FUSE.
  const std::string exfat = (dir / "exfat.img").string();
  const CommandResult loop = RunShell("truncate -s 128M " + QuoteArg(exfat) + " && losetup -f --show -b 4096 " +
                                      QuoteArg(exfat) + " 2>/dev/null");
  std::string node = loop.out.substr(0, loop.out.find('\n'));
  if (loop.status == 0 && !node.empty()) {
    const std::string mnt = (dir / "mnt").string();
    const bool made = RunShell("mkfs.exfat " + QuoteArg(node) + " >/dev/null 2>&1").status == 0;
    const bool filled = made && RunShell("mkdir -p " + QuoteArg(mnt) + " && mount.exfat-fuse " + QuoteArg(node) + " " +
                                         QuoteArg(mnt) + " >/dev/null 2>&1 && echo hello > " + QuoteArg(mnt + "/a.txt") +
                                         "; umount " + QuoteArg(mnt) + " 2>/dev/null")
                                    .status == 0;
    RunShell("losetup -d " + QuoteArg(node));
    if (made) cases.push_back({"exfat.img", kFsKindExfat, 96, filled});
  }
  if (cases.empty()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no 4096-byte-sector volume could be made";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeCopy copy((dir / c.name).string());
    uint8_t backup[512];
    {
      OwnedDiskHandle volume;
      ASSERT_TRUE(OpenImageFile(copy.image.Path(), volume.Get()));
      ASSERT_TRUE(ReadSectors(volume.Get(), backup, c.backupUnit, 1));
      // The hit on the backup gives the volume at its start.
      VolumeRecord record;
      if (c.hasFiles) {
        ASSERT_TRUE(MakePartitionFromBootSector(volume.Get(), backup, c.backupUnit, record));
        EXPECT_EQ(record.startSector, 0u);
        EXPECT_EQ(record.fsKind, c.kind);
      }
    }
    copy.WipeFirstSector();
    VolumeRecord record;
    uint32_t kind = 0;
    uint8_t deciding[512];
    ASSERT_TRUE(copy.Detect(record, kind, c.backupUnit, deciding));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(std::memcmp(record.bootSector, deciding, 512), 0);
  }
  fs::remove_all(dir);
}

TEST_F(FixtureDisks, LabelsAndSerialsByKind) {
  OwnedDiskHandle disk;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(File("mbr.img")), disk.Get()));
  for (const DiskFixtures::Volume& v : VolumesOf("mbr.img")) {
    VolumeRecord record;
    record.startSector = v.start;
    record.sectorCount = v.sectors;
    record.fsKind = FsKindOf(v.fs);
    ASSERT_TRUE(ReadSectors(disk.Get(), record.bootSector, v.start, 1));
    ReadVolumeLabelByKind(record, disk.Get());
    EXPECT_EQ(Utf16ToUtf8(record.label), v.label);
    SetVolumeSerialByKind(record);
    if (v.label == "MBRFAT32") {
      EXPECT_EQ(record.serial, 0x1234ABCDu);
    } else if (v.label == "MBRFAT16") {
      EXPECT_EQ(record.serial, 0x5678CDEFu);
    }
    EXPECT_TRUE(HasBootInfo(record)) << v.label;
  }
}

// ---- Shared test material ----

namespace {

class TestMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mmls")) GTEST_SKIP() << "mmls (sleuthkit) is not installed";
    char pattern[] = "/tmp/unearth-material-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }
  static std::string Material(const std::string& relative) {
    return std::string(UNEARTH_TESTDATA_DIR) + "/" + relative;
  }
  std::string work_;
};

}  // namespace

TEST_F(TestMaterial, NestedExtendedPartitionsOfSmallFat16Volumes) {
  const std::string zip = Material("dftt/1-extend-part.zip");
  if (!fs::exists(zip)) GTEST_SKIP() << zip << " is not there";
  if (!HaveTool("unzip")) GTEST_SKIP() << "unzip is not installed";
  const std::string image = work_ + "/ext-part-test-2.dd";
  ASSERT_EQ(RunShell("unzip -p " + QuoteArg(zip) + " 1-extend-part/ext-part-test-2.dd > " + QuoteArg(image)).status, 0);
  ExpectMatchesMmls(image);

  // The six FAT16 volumes of its index.html (start, length): every one is under the 102,400-sector
  // floor, and every one is listed, as its table names it and its file system is recognised. The
  // extended partition (155,232 sectors) passes the table rule, and its chain of three tables is
  // walked.
  const MmlsEntry listed[] = {{63, 52353},      {52416, 52416},  {104832, 52416},
                              {157311, 52353},  {209727, 52353}, {262143, 50337}};
  const std::vector<ProbeRow> rows = Probe(image);
  for (const MmlsEntry& v : listed) {
    EXPECT_LT(v.length, kFloor);
    const ProbeRow* row = RowAt(rows, v.start);
    ASSERT_NE(row, nullptr) << v.start << Describe(rows);
    EXPECT_EQ(row->fs, "FAT16");
    EXPECT_EQ(row->count, v.length);
  }
  // Their boot sectors are still FAT16 boot sectors that a scan finds.
  const std::vector<ProbeRow> found = Probe(image, true);
  for (const MmlsEntry& v : listed) {
    const ProbeRow* row = RowAt(found, v.start);
    ASSERT_NE(row, nullptr) << v.start << Describe(found);
    EXPECT_EQ(row->fs, "FAT16");
  }
}

TEST_F(TestMaterial, MbrAndGptSamples) {
  const std::string dir = Material("dfir_ntfs/test_data");
  if (!fs::exists(dir)) GTEST_SKIP() << dir << " is not there";
  const char* plain[] = {"mbr-512-p0.bin", "mbr-512-p1.bin", "mbr-512-p4.bin"};
  const char* gzipped[] = {"mbr-512-p1e2.bin.gz", "mbr-512-p1e2_2.bin.gz", "mbr-4096-p1e0.bin.gz",
                           "mbr-4096-p1e1.bin.gz", "gpt-512-0p.raw.gz", "gpt-512-3p.raw.gz"};
  for (const char* name : plain) ExpectMatchesMmls(dir + "/" + name);
  for (const char* name : gzipped) {
    std::string out = work_ + "/" + name;
    out.resize(out.size() - 3);
    ASSERT_EQ(RunShell("gzip -dc " + QuoteArg(dir + "/" + name) + " > " + QuoteArg(out)).status, 0) << name;
    ExpectMatchesMmls(out);
  }
  // A 256 MiB disk partitioned by Windows: only its last logical partition reaches the floor; its
  // area holds no file system.
  ASSERT_EQ(RunShell("tar -xf " + QuoteArg(dir + "/mbr-win-512.raw.tgz") + " -C " + QuoteArg(work_)).status, 0);
  const std::string win = work_ + "/mbr-win-512.raw";
  ExpectMatchesMmls(win);
  const std::vector<ProbeRow> rows = Probe(win);
  ASSERT_EQ(rows.size(), 1u) << Describe(rows);
  EXPECT_EQ(rows[0].start, 98944u);
  EXPECT_EQ(rows[0].count, 417792u);
  EXPECT_EQ(rows[0].fs, "none");
}

TEST_F(FixtureDisks, QuickParseReachesTheParserOfEachKind) {
  ResetConfigStore();
  SetBaseCfgValue(u"Version", u"Standard");
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  SetConfigLoaded(true);
  VolumeList partitions;
  ASSERT_TRUE(TablePartitionsOf(File("mbr.img"), partitions));
  std::vector<uint32_t> parsedKinds;
  for (VolumeRecord& p : partitions) {
    if (p.fsKind == kFsKindNone) continue;
    VolumeRecord volume = p;
    CurrentVolume = volume;
    if (QuickParseFileSys(volume, nullptr) != 0) parsedKinds.push_back(volume.fsKind);
    MakeTableOwner(volume);
    FreeVolumeRecords(volume);
  }
  // Two FAT16 volumes: one of them under the floor.
  std::sort(parsedKinds.begin(), parsedKinds.end());
  EXPECT_EQ(parsedKinds, (std::vector<uint32_t>{kFsKindExfat, kFsKindFat16, kFsKindFat16, kFsKindFat32, kFsKindNtfs}));
  ResetConfigStore();
}
