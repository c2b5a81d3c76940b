// The exFAT quick parse on volumes made by mkfs.exfat and written by the fixture writer, and on
// real images: listings against fls, file bytes through the extents, deleted sets and folders, the
// 800-file root, the label and bitmap against dump.exfat, and damaged volumes.
#include <gtest/gtest.h>

#include <cstring>

#include "Base/ConfigStore.h"
#include "Base/TimeStamp.h"
#include "ExfatTestSupport.h"

using namespace exfat_test;

namespace {

// Builds the path-keyed fls listing and our own listing of the volume, and requires that the two
// hold exactly the same paths; the kind and, for files only, the size must also match.
void CompareWithFls(const std::string& image, const VolumeRecord& volume) {
  const auto fls = FlsListing(image);
  ASSERT_FALSE(fls.empty()) << "fls gave nothing (sleuthkit missing?)";
  const auto ours = ListVolume(volume, false);
  // Each fls entry must appear in our listing: a missing path stops the comparison at once, while
  // a wrong kind or size is only recorded.
  for (const auto& [path, e] : fls) {
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end()) << "missing " << Utf16ToUtf8(path);
    // The expected kind packs two bits: 2 for a directory and 1 for a live entry. A live file
    // gives 1, a deleted file 0, a live folder 3 and a deleted folder 2.
    EXPECT_EQ(it->second.kind, (e.directory ? 2u : 0u) | (e.deleted ? 0u : 1u)) << Utf16ToUtf8(path);
    if (!e.directory) {
      EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
    }
  }
  // The reverse pass flags paths that we list but fls does not, so together the two loops make the
  // path sets equal.
  for (const auto& [path, rec] : ours) EXPECT_TRUE(fls.count(path)) << "extra " << Utf16ToUtf8(path);
}

// Parses the fixture written by the fixture writer, then checks the listing against fls, reads
// every written file back, and checks extents, flags, kinds, times and the volume summary.
TEST(ExfatParse, FixtureVolumeMatchesFlsAndReadsBack) {
  REQUIRE_EXFAT_FIXTURES();
  const ExfatFixtures& fx = ExfatFixtures::Get();
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(fx.File("exfat.img"), v));
  ParseOpened(v);
  CompareWithFls(fx.File("exfat.img"), v.volume);

  // Every file written, live or deleted, reads back: contiguous, FAT-chained and fragmented (a
  // deleted fragmented file keeps its FAT chain, which the walk follows).
  for (const auto& [path, bytes] : fx.Files()) {
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(path);
    EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *r), bytes) << Utf16ToUtf8(path);
  }
  // frag.bin is written in two pieces, so both the exFAT extent walk and the generic dispatch by
  // record id must return two extents that start at the same sector.
  const FileRecord* frag = FindByPath(v.volume, u"frag.bin");
  FileExtentList extents;
  ASSERT_TRUE(GetExfatFileExtents(extents, v.volume, *frag));
  EXPECT_EQ(extents.size(), 2u);
  FileExtentList dispatched;
  ASSERT_TRUE(GetFileExtents(dispatched, v.volume, frag->id));
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[1].startSector, extents[1].startSector);
  // The fragmented flag is set on the split file and clear on the contiguous one.
  EXPECT_NE(frag->flags & kFlagFragmentedVideo, 0);
  EXPECT_EQ(FindByPath(v.volume, u"contig.bin")->flags & kFlagFragmentedVideo, 0);

  // Kinds, the 255-unit name, the deleted folder walked like a live one.
  EXPECT_EQ(GetRecordKind(*FindByPath(v.volume, u"deleted.txt")), kKindDeletedFile);
  EXPECT_EQ(GetRecordKind(*FindByPath(v.volume, u"OldDir")), kKindDeletedFolder);
  EXPECT_EQ(GetRecordKind(*FindByPath(v.volume, u"OldDir/old.txt")), kKindDeletedFile);
  EXPECT_EQ(GetRecordKind(*FindByPath(v.volume, u"Docs/Sub")), kKindExistingFolder);
  EXPECT_NE(FindByPath(v.volume, Name255()), nullptr);

  // Times, locations, the volume summary.
  const FileRecord* contig = FindByPath(v.volume, u"contig.bin");
  // The fixture stamps contig.bin with one creation time, and the modification time must come out
  // equal to it.
  EXPECT_EQ(contig->created, PackTimestamp(2021, 3, 4, 5, 6, 8));
  EXPECT_EQ(contig->modified, contig->created);
  ExfatGeometry g;
  ASSERT_TRUE(GetExfatGeometry(v.volume, g));
  // Here extraBytes serves as the file's first cluster. The location is that cluster's absolute
  // sector minus the volume's start sector, so it is relative to the volume.
  EXPECT_EQ(contig->location, ExfatClusterSector(g, contig->extraBytes) - v.volume.startSector);
  // Both the earliest and the latest volume times equal contig.bin's creation time.
  EXPECT_EQ(v.volume.earliestTime, contig->created);
  EXPECT_EQ(v.volume.latestTime, contig->created);
  // The summary must cover the volume through its last sector.
  EXPECT_EQ(v.volume.summaryEnd, v.volume.sectorCount);
}

// The 800-file root needs more than one cluster's worth of directory entries, so a parse that
// stopped early would miss files.
TEST(ExfatParse, RootOf800FilesListsThemAll) {
  REQUIRE_EXFAT_FIXTURES();
  const std::string image = ExfatFixtures::Get().File("exfat800.img");
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ParseOpened(v);
  // The root spans more than 64 KiB of clusters: its whole chain is read.
  uint32_t files = 0;
  // Only live files are counted; the comparison result adds 0 or 1 to the total.
  for (const auto& [path, rec] : ListVolume(v.volume, false)) files += rec.kind == kKindExistingFile;
  EXPECT_EQ(files, 800u);
  CompareWithFls(image, v.volume);
  const FileRecord* last = FindByPath(v.volume, u"file799.txt");
  ASSERT_NE(last, nullptr);
  // The last file lies at the end of the root's chain, and its bytes must match the fixture's
  // generated content of 100 bytes.
  EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *last), Content("file799.txt", 100));
}

TEST(ExfatParse, RootStartingWithA255CharacterNameIsAVolume) {
  REQUIRE_EXFAT_FIXTURES();
  const std::string image = ExfatFixtures::Get().File("exfat-long.img");
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  // The partition finder's test: the root's first set (19 entries) runs past its first sector.
  EXPECT_EQ(IsExfatVolumeAt(0, v.volume.bootSector, v.device.Get()), 1u);
  ParseOpened(v);
  CompareWithFls(image, v.volume);
  for (const auto& [path, bytes] : ExfatFixtures::Get().LongRootFiles()) {
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(path);
    EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *r), bytes) << Utf16ToUtf8(path);
  }
}

TEST(ExfatParse, BadEntrySetsAreSkippedAndTheRestIsRead) {
  REQUIRE_EXFAT_FIXTURES();
  const std::string image = ExfatFixtures::Get().File("exfat-badset.img");
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ParseOpened(v);
  // Every file whose set is whole, at least what fls lists of them.
  const auto fls = FlsListing(image, true, "-f exfat");
  for (const auto& [path, bytes] : ExfatFixtures::Get().BadSetIntactFiles()) {
    EXPECT_TRUE(fls.count(FoldAscii(path))) << "fls: " << Utf16ToUtf8(path);
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(path);
    EXPECT_EQ(ReadRecordBytes(v.volume, v.device.Get(), *r), bytes) << Utf16ToUtf8(path);
  }
  // Nothing we list may be absent from fls, so the damaged sets must not produce extra records.
  for (const auto& [path, rec] : ListVolume(v.volume, false)) EXPECT_TRUE(fls.count(FoldAscii(path))) << Utf16ToUtf8(path);
}

TEST(ExfatParse, LabelAndBitmapEqualDumpExfat) {
  REQUIRE_EXFAT_FIXTURES();
  const std::string image = ExfatFixtures::Get().File("exfat.img");
  // The sbin directories are appended to PATH so dump.exfat can be found, and stderr is discarded
  // so only its report is parsed.
  const std::string dump = RunCommand("PATH=$PATH:/usr/sbin:/sbin dump.exfat '" + image + "' 2>/dev/null");
  // Returns the rest of the line after key, skipping leading spaces and tabs. It returns an empty
  // string when the key does not occur.
  auto field = [&dump](const std::string& key) {
    const size_t at = dump.find(key);
    if (at == std::string::npos) return std::string();
    const size_t from = dump.find_first_not_of(" \t", at + key.size());
    return dump.substr(from, dump.find('\n', from) - from);
  };
  // An empty label field means dump.exfat gave no usable output, so the comparisons below would
  // mean nothing.
  ASSERT_FALSE(field("Volume label:").empty()) << dump;
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ParseOpened(v);
  EXPECT_EQ(Utf16ToUtf8(v.volume.label), field("Volume label:"));
  // The bitmap copy's byte count is compared with dump.exfat's decimal text.
  EXPECT_EQ(std::to_string(v.volume.bitmapCopyBytes), field("Bitmap size:"));
  ASSERT_NE(v.volume.fatCopy, nullptr);
  // The FAT copy is held in whole 512-byte sectors.
  EXPECT_EQ(v.volume.fatCopyBytes % 512, 0u);
}

TEST(ExfatParse, SecondParseInOneRunFindsTheFilesAgain) {
  REQUIRE_EXFAT_FIXTURES();
  size_t first = 0;
  // Each pass opens and parses a fresh volume. The second pass must list as many records as the
  // first, and both must list more than ten.
  for (int pass = 0; pass < 2; ++pass) {
    OpenedExfatVolume v;
    ASSERT_TRUE(OpenExfatImage(ExfatFixtures::Get().File("exfat.img"), v));
    ParseOpened(v);
    const size_t count = ListVolume(v.volume, false).size();
    if (pass == 0) first = count;
    EXPECT_GT(count, 10u);
    EXPECT_EQ(count, first);
  }
  // Without clearing, the walked list says the root was walked: the parse adds nothing.
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(ExfatFixtures::Get().File("exfat.img"), v));
  AddRootAndLostFolders(v.volume);
  ParseExfatVolume(nullptr, v.volume, v.device.Get());
  // nextId stays at 6, the first id that Names treats as a parsed entry, so no file record was
  // added.
  EXPECT_EQ(v.volume.nextId, 6u);
}

TEST(ExfatParse, QuickParseNeedsTheSwitch) {
  REQUIRE_EXFAT_FIXTURES();
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(ExfatFixtures::Get().File("exfat.img"), v));
  // With the configuration flag cleared, the entry point returns 0 and creates no records at all,
  // not even the root folders, so nextId stays 0.
  ConfigLoaded.store(0);
  EXPECT_EQ(ExfatParseFileSys(nullptr, v.volume), 0u);
  EXPECT_EQ(v.volume.nextId, 0u);
  // With the stop value preset to 2, the volume parse returns 0 and adds nothing after the root
  // and lost folders.
  std::atomic<uint32_t> stop{2};
  AddRootAndLostFolders(v.volume);
  EXPECT_EQ(ParseExfatVolume(&stop, v.volume, v.device.Get()), 0u);
  EXPECT_EQ(v.volume.nextId, 6u);
}

// ---- Damaged volumes ----

// A copy of the fixture with bytes changed at offsets found by a function of the clean parse.
class DamagedCopy {
 public:
  // Each instance copies the clean fixture to its own scratch name, so the damage never touches
  // the shared image.
  explicit DamagedCopy(const std::string& name) {
    path_ = ExfatFixtures::Get().Scratch("damaged-" + name);
    EXPECT_TRUE(CopyFixtureFile(ExfatFixtures::Get().File("exfat.img"), path_)) << path_;
  }
  // The scratch image is deleted when the copy goes out of scope.
  ~DamagedCopy() { std::filesystem::remove(path_); }
  void Write(uint64_t offset, const void* bytes, size_t n) {
    // Opening with in as well as out keeps the existing bytes; out alone would truncate the file.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The byte offset of the stream entry of the set whose name is `name` in the directory at
// `sector` (the set's file entry found by scanning the first cluster).
uint64_t StreamEntryOffset(const std::string& image, uint64_t sector, const std::u16string& name) {
  // Reads 4096 bytes, taken as the directory's first cluster, starting at sector × 512.
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> cluster(4096);
  in.seekg(static_cast<std::streamoff>(sector * 512));
  in.read(reinterpret_cast<char*>(cluster.data()), 4096);
  // The loop stops where a file entry, its stream entry and its first name entry (96 bytes) no
  // longer fit in the buffer.
  for (size_t off = 0; off + 96 <= cluster.size(); off += 32) {
    // Masking bit 7 matches both a live file entry (0x85) and a deleted one (0x05).
    if ((cluster[off] & 0x7F) != 0x05) continue;
    std::u16string n;
    for (int i = 0; i < 15 && i < static_cast<int>(name.size()); ++i)
      n.push_back(static_cast<char16_t>(cluster[off + 66 + 2 * i] | (cluster[off + 67 + 2 * i] << 8)));
    // Only the first 15 units are compared. The result is the byte offset of the following 32-byte
    // entry, the stream entry.
    if (n == name.substr(0, 15)) return sector * 512 + off + 32;
  }
  // Returns 0 when no set matches, which the caller rejects with an assertion.
  return 0;
}

TEST(ExfatParseDamaged, HugeValidDataLengthsAndLoops) {
  REQUIRE_EXFAT_FIXTURES();
  OpenedExfatVolume clean;
  ASSERT_TRUE(OpenExfatImage(ExfatFixtures::Get().File("exfat.img"), clean));
  ParseOpened(clean);
  ExfatGeometry g;
  ASSERT_TRUE(GetExfatGeometry(clean.volume, g));
  // Absolute sector of the root directory's first cluster, where StreamEntryOffset looks for the
  // sets.
  const uint64_t rootSector = ExfatClusterSector(g, g.rootCluster);
  const uint64_t huge = uint64_t{1} << 60;

  DamagedCopy copy("huge.img");
  // A folder and a contiguous and a chained file that claim 2^60 bytes.
  for (const char16_t* name : {u"Docs", u"contig.bin", u"frag.bin"}) {
    const uint64_t stream = StreamEntryOffset(copy.Path(), rootSector, name);
    ASSERT_NE(stream, 0u) << Utf16ToUtf8(name);
    // Offset 8 of the stream entry holds the data length; the builder below writes the size at the
    // same place.
    copy.Write(stream + 8, &huge, 8);
  }
  // The root's FAT entry points back to itself.
  const uint32_t root = g.rootCluster;
  // Each FAT entry takes 4 bytes, so the root's entry lies at fatStart × 512 + 4 × cluster.
  // Writing the root's own number there makes its chain loop.
  copy.Write(g.fatStart * 512 + 4 * uint64_t{root}, &root, 4);

  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(copy.Path(), v));
  ParseOpened(v);
  const FileRecord* docs = FindByPath(v.volume, u"Docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_NE(FindByPath(v.volume, u"Docs/Report 2021.txt"), nullptr);
  // Extents never leave the heap, whatever the size says.
  const uint64_t heapEnd = ExfatClusterSector(g, g.clusterCount + 1) + g.sectorsPerCluster;
  for (const char16_t* name : {u"contig.bin", u"frag.bin", u"Docs"}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const FileRecord* r = FindByPath(v.volume, name);
    ASSERT_NE(r, nullptr);
    // A folder's size becomes the total of its files when the records are linked.
    if (!IsFolderRecord(*r)) {
      // A file keeps the damaged size as read, while its extents below stay bounded.
      EXPECT_EQ(r->size, huge);
    }
    FileExtentList extents;
    ASSERT_TRUE(GetExfatFileExtents(extents, v.volume, *r));
    for (const FileExtent& e : extents) EXPECT_LE(e.startSector + e.sectorCount, heapEnd) << Utf16ToUtf8(name);
    std::vector<uint32_t> clusters;
    CollectExfatFileClusters(clusters, r->extraBytes, v.volume, *r, r->size);
    // A cluster walk asked for 2^60 bytes must still stop at no more clusters than the volume has.
    EXPECT_LE(clusters.size(), g.clusterCount) << Utf16ToUtf8(name);
  }
}

TEST(ExfatParseDamaged, BootSectorFaultsAndTruncation) {
  REQUIRE_EXFAT_FIXTURES();
  struct Case {
    const char* name;
    void (*patch)(uint8_t* boot);
  };
  const Case cases[] = {
      {"cluster count far beyond the volume", [](uint8_t* b) { std::memcpy(b + 92, "\xFF\xFF\xFF\xFF", 4); }},
      {"FAT length 0", [](uint8_t* b) { std::memset(b + 84, 0, 4); }},
      {"FAT length above the limit", [](uint8_t* b) { std::memcpy(b + 84, "\x01\x00\x10\x00", 4); }},
      {"root cluster out of range", [](uint8_t* b) { std::memcpy(b + 96, "\xFF\xFF\xFF\x7F", 4); }},
      {"sectors per cluster shift 25", [](uint8_t* b) { b[109] = 25; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedExfatVolume v;
    ASSERT_TRUE(OpenExfatImage(ExfatFixtures::Get().File("exfat.img"), v));
    // The patch changes the in-memory boot sector of the opened volume, not the image file, before
    // the parse.
    c.patch(v.volume.bootSector);
    ParseOpened(v);
    // Whatever the patched fields claim, the FAT copy stays within 0x100000 sectors, and the
    // bitmap copy within one bit per sector plus one sector.
    EXPECT_LE(v.volume.fatCopyBytes, 0x100000u * 512);
    EXPECT_LE(v.volume.bitmapCopyBytes, v.volume.sectorCount / 8 + 512);
  }
  // A volume cut after its first megabytes lists what it holds.
  DamagedCopy copy("cut.img");
  // The copy is cut to 4 MiB (4 << 20 bytes).
  std::filesystem::resize_file(copy.Path(), 4 << 20);
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(copy.Path(), v));
  ParseOpened(v);
  // The cut volume must still open and parse without failing, with at least the first six ids in
  // use.
  EXPECT_GE(v.volume.nextId, 6u);
}

// ---- Entry sets built byte by byte ----

struct SetBuilder {
  std::vector<uint8_t> bytes;
  void Set(uint8_t type, uint16_t attributes, const std::u16string& name, uint32_t cluster, uint64_t size,
           uint8_t flags = 3, int extraNames = 0) {
    // One name entry holds 15 UTF-16 units, so names = ceil(length / 15) + extra. A 255-unit name
    // needs 17 entries and "last.txt" needs 1.
    const uint32_t names = static_cast<uint32_t>((name.size() + 14) / 15) + extraNames;
    // Each set is a file entry, a stream entry and the name entries, 32 bytes apiece.
    std::vector<uint8_t> set(32 * (2 + names), 0);
    set[0] = type;
    // The secondary count covers the stream entry and every name entry.
    set[1] = static_cast<uint8_t>(1 + names);
    set[4] = static_cast<uint8_t>(attributes);
    // A live file entry (0x85) gets live secondaries (0xC0, 0xC1); any other type gets the same
    // types with bit 7 cleared.
    set[32] = static_cast<uint8_t>(type == 0x85 ? 0xC0 : 0x40);
    set[33] = flags;
    // The data length goes 8 bytes into the stream entry and the first cluster 20 bytes in.
    std::memcpy(&set[32 + 8], &size, 8);
    std::memcpy(&set[32 + 20], &cluster, 4);
    for (uint32_t k = 0; k < names; ++k) {
      set[64 + 32 * k] = static_cast<uint8_t>(type == 0x85 ? 0xC1 : 0x41);
      for (uint32_t i = 0; i < 15; ++i) {
        const size_t at = k * 15 + i;
        // Units past the name are zero, except in the extra entries, which are filled with 'x'.
        const char16_t u = at < name.size() ? name[at] : (k >= names - extraNames ? u'x' : 0);
        std::memcpy(&set[64 + 32 * k + 2 + 2 * i], &u, 2);
      }
    }
    bytes.insert(bytes.end(), set.begin(), set.end());
  }
  std::vector<uint8_t> Padded() const {
    std::vector<uint8_t> out = bytes;
    // Rounds up to whole 512-byte sectors, with at least one sector: 600 bytes become 1024.
    out.resize(std::max<size_t>(512, (out.size() + 511) / 512 * 512), 0);
    return out;
  }
};

struct EntryVolume {
  VolumeRecord volume;
  OwnedDiskHandle device;
  // The fixture volume's geometry and device, an empty table.
  EntryVolume() {
    OpenImageFile(Utf8ToUtf16(ExfatFixtures::Get().File("exfat.img")), device.Get());
    uint8_t boot[512] = {};
    ReadSectors(device.Get(), boot, 0, 1);
    MakeExfatVolumeRecord(volume, boot, device.Get(), 0);
    AddRootAndLostFolders(volume);
  }
  // Frees the records the test created on this volume.
  ~EntryVolume() { FreeVolumeRecords(volume); }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> out;
    // Lists record names in id order from id 6, skipping ids that have no record.
    for (uint32_t id = 6; id < volume.nextId; ++id) {
      if (const FileRecord* r = FindFileRecord(volume, id)) out.emplace_back(RecordName(*r));
    }
    return out;
  }
};

TEST(ExfatEntries, NamesUpToTheLimitAndSetsThatEndEarly) {
  REQUIRE_EXFAT_FIXTURES();
  const std::u16string name255 = Name255();
  SetBuilder b;
  b.Set(0x85, 0x20, name255, 0, 0);                   // 17 full name entries: kept whole
  b.Set(0x85, 0x20, name255, 0, 0, 3, 1);             // an 18th entry: the first 17 pieces only
  b.Set(0x05, 0x20, u"..", 0, 0);                     // a deleted set named ".."
  // A file entry that claims one secondary, padded to 32 bytes, then a lone stream entry (0xC0).
  // The set has no name entry.
  b.bytes.insert(b.bytes.end(), {0x85, 1, 0, 0});     // a set with no name entry: nothing
  b.bytes.resize(b.bytes.size() + 28, 0);
  b.bytes.insert(b.bytes.end(), 32, 0);
  b.bytes[b.bytes.size() - 32] = 0xC0;
  b.Set(0x85, 0x20, u"last.txt", 0, 0);
  const std::vector<uint8_t> bytes = b.Padded();
  EntryVolume v;
  // The call returns 1 for this buffer of good and malformed sets.
  EXPECT_EQ(ParseExfatDirEntries(nullptr, v.device.Get(), v.volume, bytes.data(), bytes.size(), kRootFolderId, false), 1u);
  // The nameless set yields no record, and the deleted ".." set is stored as "__". The 18-entry
  // set keeps only the 255 units of its first 17 entries.
  EXPECT_EQ(v.Names(), (std::vector<std::u16string>{name255, name255, u"__", u"last.txt"}));
  // Deleted set: kind 0.
  EXPECT_EQ(GetRecordKind(*FindFileRecord(v.volume, 8)), kKindDeletedFile);
}

TEST(ExfatEntries, LinkedParsesValidateTheirBytesFirst) {
  REQUIRE_EXFAT_FIXTURES();
  EntryVolume v;
  std::vector<uint8_t> noise(512, 0x41);
  // With the last argument true, a sector of 0x41 bytes is rejected: the call returns 0 and adds
  // no record.
  EXPECT_EQ(ParseExfatDirEntries(nullptr, v.device.Get(), v.volume, noise.data(), noise.size(), kRootFolderId, true), 0u);
  EXPECT_EQ(v.volume.nextId, 6u);
  SetBuilder b;
  b.Set(0x85, 0x20, u"one.txt", 0, 0);
  const std::vector<uint8_t> bytes = b.Padded();
  EXPECT_EQ(ParseExfatDirEntries(nullptr, v.device.Get(), v.volume, bytes.data(), bytes.size(), kRootFolderId, true), 1u);
  ASSERT_EQ(v.Names(), (std::vector<std::u16string>{u"one.txt"}));
  // Linked at once.
  const FileRecord* root = FindFileRecord(v.volume, kRootFolderId);
  ASSERT_NE(root, nullptr);
  // The new record already counts as the root's child, without a separate linking pass.
  EXPECT_EQ(root->childCount, 1u);
}

// ---- Real material ----

std::string ExtractTarXz(const std::string& archive) {
  // mkdtemp fills in the XXXXXX in place. An empty result means either the directory or the
  // extraction failed.
  char pattern[] = "/tmp/unearth-exfat-real-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  const std::string dir = pattern;
  if (std::system(("tar -xJf '" + archive + "' -C '" + dir + "'").c_str()) != 0) return {};
  return dir;
}

TEST(ExfatParseRealImages, RawtoolsSampleMatchesFlsAndIcat) {
  const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/exfat_rawtools/exfat.tar.xz";
  // The sample archive is optional, so the test is skipped when it is missing.
  if (!std::filesystem::exists(archive)) GTEST_SKIP() << "test material not present: " << archive;
  const std::string dir = ExtractTarXz(archive);
  ASSERT_FALSE(dir.empty());
  const std::string image = dir + "/exfat.img";
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ParseOpened(v);
  CompareWithFls(image, v.volume);
  // The files of the sample (contiguous and FAT-chained, the deleted one too) read as icat reads
  // them.
  for (const auto& [path, e] : FlsListing(image)) {
    if (e.directory) continue;
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr);
    // icat extracts the file by the inode fls reported, and its output is compared byte for byte
    // with our extent read.
    const std::string expected = RunCommand("icat -f exfat '" + image + "' " + e.inode);
    const std::vector<uint8_t> ours = ReadRecordBytes(v.volume, v.device.Get(), *r);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), expected) << Utf16ToUtf8(path);
  }
  std::filesystem::remove_all(dir);
}

TEST(ExfatParseRealImages, RawtoolsCorruptionsFinishWithPartialResults) {
  const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/exfat_rawtools/error.tar.xz";
  if (!std::filesystem::exists(archive)) GTEST_SKIP() << "test material not present: " << archive;
  const std::string dir = ExtractTarXz(archive);
  ASSERT_FALSE(dir.empty());
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(dir + "/error.img", v));
  ParseOpened(v);
  // Files in the corrupted image's folders are still found, including the folder named for a loop.
  EXPECT_NE(FindByPath(v.volume, u"0_BITMAP/FILE1.TXT"), nullptr);
  EXPECT_NE(FindByPath(v.volume, u"2_LOOP"), nullptr);
  // Extents are requested for every record and the results are ignored. The check is that the walk
  // finishes on every corruption.
  for (uint32_t id = 6; id < v.volume.nextId; ++id) {
    if (const FileRecord* r = FindFileRecord(v.volume, id)) {
      FileExtentList extents;
      GetExfatFileExtents(extents, v.volume, *r);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ExfatParseRealImages, WindowsMadeVolumeMatchesFls) {
  const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/dfir_ntfs/test_data/exfat_win.raw.gz";
  if (!std::filesystem::exists(archive)) GTEST_SKIP() << "test material not present: " << archive;
  char pattern[] = "/tmp/unearth-exfat-win-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string image = std::string(pattern) + "/exfat_win.raw";
  // The gzip image is unpacked into a fresh temporary directory, and a nonzero shell status fails
  // the test.
  ASSERT_EQ(std::system(("gzip -dc '" + archive + "' > '" + image + "'").c_str()), 0);
  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ParseOpened(v);
  CompareWithFls(image, v.volume);
  std::filesystem::remove_all(pattern);
}

}  // namespace
