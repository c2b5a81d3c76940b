// The exFAT boot-sector test, the volume test behind it, the records built from it, and the
// validators of 16-entry directory windows.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "support/BootSectors.h"
#include "support/ParsedVolume.h"
#include "support/ProbeListing.h"
#include "support/SparseImage.h"
#include "ExfatWriter.h"

namespace {

// 16 entries of 32 bytes, built entry by entry.
struct Window {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);
  uint32_t next = 0;
  Window& Entry(uint8_t type, uint8_t second = 0) {
    bytes[next * 32] = type;
    bytes[next * 32 + 1] = second;
    ++next;
    return *this;
  }
  Window& Label(const std::u16string& text) {
    bytes[next * 32] = 0x83;
    bytes[next * 32 + 1] = static_cast<uint8_t>(text.size());
    for (size_t i = 0; i < text.size(); ++i) PutLe16(bytes, next * 32 + 2 + 2 * i, text[i]);
    ++next;
    return *this;
  }
  // A file entry set: File (names + 1 secondaries), Stream, names File Name entries.
  Window& Set(uint8_t names, bool deleted = false) {
    const uint8_t bit = deleted ? 0x00 : 0x80;
    Entry(0x05 | bit, static_cast<uint8_t>(names + 1));
    Entry(0x40 | bit);
    for (uint8_t i = 0; i < names; ++i) Entry(0x41 | bit);
    return *this;
  }
  const uint8_t* data() const { return bytes.data(); }
};

}  // namespace

TEST(ExfatBootSector, BootSectorTest) {
  EXPECT_EQ(IsExfatBootSector(ExfatBootSector().data()), 1u);
  std::vector<uint8_t> s = ExfatBootSector();
  s[108] = 8;  // 256-byte sectors
  EXPECT_EQ(IsExfatBootSector(s.data()), 0u);
  s[108] = 13;
  EXPECT_EQ(IsExfatBootSector(s.data()), 0u);
  s = ExfatBootSector();
  s[109] = 16;
  EXPECT_EQ(IsExfatBootSector(s.data()), 1u);
  s[109] = 17;
  EXPECT_EQ(IsExfatBootSector(s.data()), 0u);
  s = ExfatBootSector();
  s[3] = 'N';
  EXPECT_EQ(IsExfatBootSector(s.data()), 0u);
}

// Volumes of 4096-byte sectors (4Kn devices): every count and offset is taken in 512-byte
// sectors, the unit of every LBA, and clusters stay within 2^16 of them.
TEST(ExfatBootSector, FourKibSectorsScaleToFiveHundredTwelve) {
  std::vector<uint8_t> s = ExfatBootSector();
  s[108] = 12;
  ASSERT_EQ(IsExfatBootSector(s.data()), 1u);
  const ExfatBootValues v = DecodeExfatBoot(s.data());
  EXPECT_EQ(v.volumeLength, 300000u * 8);
  EXPECT_EQ(v.fatOffset, kTestExfatFatOffset * 8);
  EXPECT_EQ(v.fatLength, 64u * 8);
  EXPECT_EQ(v.clusterHeapOffset, kTestExfatHeapOffset * 8);
  EXPECT_EQ(v.sectorsPerClusterShift, kTestExfatClusterShift + 3);
  EXPECT_EQ(v.clusterCount, 37000u);
  uint64_t sector = 0;
  ASSERT_TRUE(ExfatClusterSector(v, 3, sector));
  EXPECT_EQ(sector, kTestExfatHeapOffset * 8 + (1u << (kTestExfatClusterShift + 3)));
  s[109] = 13;  // 32 MiB clusters: the largest
  EXPECT_EQ(IsExfatBootSector(s.data()), 1u);
  s[109] = 14;
  EXPECT_EQ(IsExfatBootSector(s.data()), 0u);
  // An offset that no longer fits 32 bits once scaled reads as 0.
  s = ExfatBootSector();
  s[108] = 12;
  PutLe32(s, 88, 0x40000000);
  EXPECT_EQ(DecodeExfatBoot(s.data()).clusterHeapOffset, 0u);
}

TEST(ExfatBootSector, LabelEntryRules) {
  EXPECT_EQ(IsExfatLabelEntry(Window().Label(u"DATA").data()), 1u);
  EXPECT_EQ(IsExfatLabelEntry(Window().Label(std::u16string(15, u'A')).data()), 1u);  // beyond the standard's 11
  Window sixteen;
  sixteen.Entry(0x83, 16);
  EXPECT_EQ(IsExfatLabelEntry(sixteen.data()), 0u);
  Window trailing = Window().Label(u"DATA");
  trailing.bytes[30] = 1;
  EXPECT_EQ(IsExfatLabelEntry(trailing.data()), 0u);
  Window hole = Window().Label(u"DA");
  hole.bytes[1] = 3;  // claims a third character, which is 0
  EXPECT_EQ(IsExfatLabelEntry(hole.data()), 0u);
  Window deleted = Window().Label(u"OLD");
  deleted.bytes[0] = 0x03;
  EXPECT_EQ(IsExfatLabelEntry(deleted.data()), 1u);
}

TEST(ExfatBootSector, EntrySetWindows) {
  struct Case {
    const char* name;
    Window window;
    uint32_t start;
    uint32_t expected;
  };
  Window tailThenSet;  // the end of a long name from the sector before, then a whole set
  tailThenSet.Entry(0xC1).Entry(0xC1).Set(2).Set(1, true);
  Window cutSet;  // name entries of a set before, then a set cut by the end of the window
  cutSet.Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1)
      .Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0xC1).Entry(0x85, 5).Entry(0xC0).Entry(0xC1);
  Window oneLongSet;  // one set filling the whole window: File, Stream and 14 names of 17
  oneLongSet.Entry(0x85, 18).Entry(0xC0);
  for (int i = 0; i < 14; ++i) oneLongSet.Entry(0xC1);
  Window cutAfterLabel;  // a label and a set cut by the end: the window is not one set
  cutAfterLabel.Label(u"X").Entry(0x85, 20).Entry(0xC0);
  for (int i = 0; i < 13; ++i) cutAfterLabel.Entry(0xC1);
  Window vendor;
  vendor.Set(1).Entry(0xE0);
  Window root;
  root.Label(u"ROOT").Entry(0x81).Entry(0x82).Set(1);
  Window emptyRoot;
  emptyRoot.Label(u"ROOT").Entry(0x81).Entry(0x82);
  // The first set of a root with a 255-character name (17 name entries) runs past the window.
  Window rootLongFirst;
  rootLongFirst.Label(u"ROOT").Entry(0x81).Entry(0x82).Entry(0x85, 18).Entry(0xC0);
  for (int i = 0; i < 11; ++i) rootLongFirst.Entry(0xC1);
  Window rootCutThenMore = rootLongFirst;  // ... and is not followed by a second File in the window
  rootCutThenMore.bytes[15 * 32] = 0x85;
  Window missingStream;
  missingStream.Entry(0x85, 2).Entry(0xC1).Entry(0xC1);
  const Case cases[] = {
      {"name tail, then whole sets", tailThenSet, 0, 1},
      {"names, then a set cut by the end", cutSet, 0, 1},
      {"one set filling the window", oneLongSet, 0, 1},
      {"label, then a set cut off", cutAfterLabel, 0, 0},
      {"vendor entry", vendor, 0, 0},
      {"root from entry 3", root, 3, 1},
      {"root from entry 0 (bitmap at 1, up-case at 2)", root, 0, 1},
      {"empty root", emptyRoot, 3, 0},
      {"root whose first set is cut off", rootLongFirst, 3, 1},
      {"root: a cut set, then a File entry", rootCutThenMore, 3, 0},
      {"File without Stream", missingStream, 0, 0},
      {"start past the window", root, 16, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExfatEntrySet(c.start, c.window.data()), c.expected) << c.name;
  EXPECT_EQ(IsExfatRootEntrySet(root.data()), 1u);
  EXPECT_EQ(IsExfatRootEntrySet(emptyRoot.data()), 0u);
  EXPECT_EQ(IsExfatRootEntrySet(rootLongFirst.data()), 1u);
}

TEST(ExfatBootSector, VolumeBehindTheBootSectorAndItsRecords) {
  AddLanguageLine(u"LocalDisk:Local Disk");
  SetLanguageLoaded(true);
  const uint64_t start = 2048;
  SparseImage image(400000);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  const std::vector<uint8_t> boot = ExfatBootSector();
  const uint64_t root = start + kTestExfatHeapOffset + (uint64_t{kTestExfatRootCluster - 2} << kTestExfatClusterShift);
  Window dir;
  dir.Label(u"CAMERA").Entry(0x81).Entry(0x82).Set(1);
  image.WriteSector(root, dir.bytes);
  EXPECT_EQ(IsExfatVolumeAt(start, boot.data(), handle.Get()), 0u);  // no FAT yet
  std::vector<uint8_t> fat(512, 0);
  PutLe32(fat, 0, 0xFFFFFFF8);
  PutLe32(fat, 4, 0xFFFFFFFF);
  image.WriteSector(start + kTestExfatFatOffset, fat);
  EXPECT_EQ(IsExfatVolumeAt(start, boot.data(), handle.Get()), 1u);
  EXPECT_EQ(IsExfatVolumeAt(start + 12, boot.data(), handle.Get()), 0u);

  VolumeRecord volume;
  EXPECT_EQ(MakeExfatVolumeRecord(volume, boot.data(), handle.Get(), start), 1u);
  EXPECT_EQ(volume.fsKind, kFsKindExfat);
  EXPECT_EQ(volume.sectorCount, 300000u);
  EXPECT_EQ(volume.label, u"CAMERA");

  VolumeRecord disk;
  disk.name = u"Disk model";
  VolumeRecord partition;
  EXPECT_EQ(MakeExfatPartitionRecord(partition, boot.data(), disk, handle.Get(), start, 250000), 1u);
  EXPECT_EQ(partition.sectorCount, 250000u);
  EXPECT_EQ(partition.deviceKind, kDeviceKindPartition);
  EXPECT_EQ(partition.devicePath, image.Path());
  EXPECT_EQ(partition.name, u"CAMERA");
  EXPECT_EQ(partition.freeSectors, 0u);

  // A root cluster number below 2 names no cluster: nothing is read.
  std::vector<uint8_t> wild = boot;
  PutLe32(wild, 96, 1);
  EXPECT_EQ(IsExfatVolumeAt(start, wild.data(), handle.Get()), 0u);
  VolumeRecord noLabel;
  EXPECT_EQ(MakeExfatPartitionRecord(noLabel, wild.data(), disk, handle.Get(), start, 400000), 1u);
  EXPECT_EQ(noLabel.name, u"Local Disk");
  ClearLanguageTable();
}

// A nearly empty card shows nearly all of itself free: the partition record counts the clusters
// that the allocation bitmap leaves clear, as dump.exfat counts them, files written and deleted
// since mkfs.exfat included.
TEST(ExfatBootSector, PartitionFreeSpaceComesFromTheAllocationBitmap) {
  SparseImage image(16384);
  const std::string path = Utf16ToUtf8(image.Path());
  int code = -1;
  RunShellCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -L CARD " + ShellQuote(path) + " >/dev/null 2>&1", &code);
  ASSERT_EQ(code, 0) << "mkfs.exfat (exfatprogs) is needed";
  ExfatWriter writer;
  ASSERT_TRUE(writer.Load(path));
  writer.AddFile(writer.Root(), u"kept.jpg", std::vector<uint8_t>(300000, 'x'));
  writer.AddFile(writer.Root(), u"chained.jpg", std::vector<uint8_t>(50000, 'y'), ExfatWriter::Layout::kFatChain);
  writer.Delete(writer.AddFile(writer.Root(), u"gone.jpg", std::vector<uint8_t>(70000, 'z')));
  ASSERT_TRUE(writer.Save());
  const std::string dump = RunShellCommand("PATH=$PATH:/usr/sbin:/sbin dump.exfat " + ShellQuote(path) + " 2>/dev/null");
  const size_t at = dump.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos) << dump;
  const uint64_t freeClusters = std::stoull(dump.substr(dump.find_first_of("0123456789", at)));

  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(ReadSectors(handle.Get(), boot.data(), 0, 1));
  VolumeRecord disk;
  VolumeRecord partition;
  EXPECT_EQ(MakeExfatPartitionRecord(partition, boot.data(), disk, handle.Get(), 0, 16384), 1u);
  const uint64_t sectorsPerCluster = uint64_t{1} << boot[109];
  EXPECT_EQ(partition.freeSectors, freeClusters * sectorsPerCluster);
  // The files take under a tenth of the heap: the rest is free.
  EXPECT_GT(partition.freeSectors, uint64_t{LoadLe32(boot.data() + 92)} * sectorsPerCluster * 9 / 10);

  // A bitmap shorter than the heap says nothing: no free space rather than a guess.
  std::vector<uint8_t> shortBitmap = boot;
  PutLe32(shortBitmap, 92, LoadLe32(boot.data() + 92) * 64);  // more clusters than the bitmap has bits
  VolumeRecord damaged;
  EXPECT_EQ(MakeExfatPartitionRecord(damaged, shortBitmap.data(), disk, handle.Get(), 0, 16384), 1u);
  EXPECT_EQ(damaged.freeSectors, 0u);
}

#ifdef UNEARTH_PROBE
// A volume that mkfs.exfat made on a 4096-byte-sector loop device (4Kn): found, listed and
// copied through the probe. Needs loop devices (root); skipped without them.
TEST(ExfatBootSector, FourKnVolumeThroughTheProbe) {
  char pattern[] = "/tmp/unearth-exfat4k-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string image = dir + "/4kn.img";
  int exitCode = -1;
  RunShellCommand("truncate -s 80M " + ShellQuote(image) + " && LOOP=$(losetup -f --show --sector-size 4096 " +
                      ShellQuote(image) + ") && { PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -L FOURK $LOOP > /dev/null; R=$?; "
                      "losetup -d $LOOP; exit $R; }",
                  &exitCode);
  if (exitCode != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no 4096-byte-sector loop device here";
  }
  ExfatWriter writer;
  ASSERT_TRUE(writer.Load(image));
  std::vector<uint8_t> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const ExfatWriter::DirId sub = writer.AddDir(writer.Root(), u"Sub");
  writer.AddFile(sub, u"data.bin", bytes, ExfatWriter::Layout::kFatChain);
  writer.AddFile(writer.Root(), u"small.txt", std::vector<uint8_t>(100, 'x'), ExfatWriter::Layout::kContiguous);
  ASSERT_TRUE(writer.Save());

  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, "", listed, output)) << output;
  ASSERT_EQ(listed.count(u"SUB/DATA.BIN"), 1u) << output;
  EXPECT_EQ(listed.at(u"SUB/DATA.BIN").size, bytes.size());
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(dir + "/out"), output)) << output;
  std::vector<std::filesystem::path> volumes;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/out")) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(ReadFileBytes((volumes[0] / "Sub/data.bin").string()), bytes);
  EXPECT_EQ(ReadFileBytes((volumes[0] / "small.txt").string()), std::vector<uint8_t>(100, 'x'));
  std::filesystem::remove_all(dir);
}
#endif
