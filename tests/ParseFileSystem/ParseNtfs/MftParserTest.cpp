// The MFT parser and the NTFS volume services on generated images (cross-checked with sleuthkit),
// on real images and $MFT samples made by Windows, and on hand-built and damaged records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/Md5.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Carve/Scan/ScanTypes.h"
#include "Carve/Scan/HitTable.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "support/FuzzLength.h"
#include "support/NtfsFixtures.h"
#include "support/SparseImage.h"

namespace {

// 2021-03-04 05:06:08 UTC and 2022-07-08 09:10:12 UTC: the times the generator gives its files.
constexpr int64_t kGeneratedCreated = 1614834368;
constexpr int64_t kGeneratedModified = 1657271412;

void EnableParse() {
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
}

// A volume record of an NTFS volume image whose boot sector is at sector 0, as the partition
// reader makes it.
bool VolumeOfImage(const std::string& image, VolumeRecord& volume) {
  OwnedDiskHandle handle;
  if (!OpenImageFile(Utf8ToUtf16(image), handle.Get())) return false;
  uint8_t boot[512];
  if (!ReadSectors(handle.Get(), boot, 0, 1)) return false;
  NtfsRecordFromBoot(volume, boot, handle.Get(), 0);
  volume.devicePath = Utf8ToUtf16(image);
  volume.deviceKind = kDeviceKindImageFile;
  return true;
}

// A parsed volume that frees its table.
struct ParsedVolume {
  VolumeRecord volume;
  bool ok = false;
  explicit ParsedVolume(const std::string& image) {
    EnableParse();
    if (!VolumeOfImage(image, volume)) return;
    SetCurrentVolume(volume);
    ok = NtfsParseFileSys(nullptr, volume) == 1;
  }
  ~ParsedVolume() { FreeVolumeRecords(volume); }
};

// The path of a record from the root ("Docs/readme.txt"); "?" when the chain does not reach the
// root within the volume's id count.
std::string PathOf(const VolumeRecord& volume, uint32_t id) {
  std::vector<std::string> parts;
  for (uint32_t steps = 0; steps <= volume.nextId; ++steps) {
    if (id == kRootFolderId) {
      std::string path;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
      return path;
    }
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) return "?";
    parts.push_back(Utf16ToUtf8(RecordName(*r)));
    id = r->parent;
  }
  return "?";
}

struct Listed {
  uint32_t id = 0;
  char kind = 'f';
  bool deleted = false;
  uint64_t size = 0;
};

std::map<std::string, Listed> ListVolume(const VolumeRecord& volume) {
  std::map<std::string, Listed> out;
  for (uint32_t id = 0; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r || id == kRootFolderId || id == kLostFolderId) continue;
    Listed l;
    l.id = id;
    l.kind = IsFolderRecord(*r) ? 'd' : 'f';
    l.deleted = !IsExistingRecord(*r);
    l.size = r->size;
    out[PathOf(volume, id)] = l;
  }
  return out;
}

uint64_t MftByteOffset(const VolumeRecord& volume) {
  return LoadLe64(volume.bootSector + 0x30) * NtfsSectorsPerCluster(volume.bootSector) * 512;
}

// The offset of the first attribute of `type` in a raw record; 0 when there is none.
uint32_t RawAttribute(const uint8_t* record, uint32_t type) {
  uint32_t off = LoadLe16(record + 0x14);
  while (off + 8 <= 1024 && LoadLe32(record + off) != 0xFFFFFFFF) {
    if (LoadLe32(record + off) == type) return off;
    const uint32_t length = LoadLe32(record + off + 4);
    if (length == 0) return 0;
    off += length;
  }
  return 0;
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A hand-built FILE record (fix-ups already applied) with attributes appended in order.
class RecordBuilder {
 public:
  explicit RecordBuilder(uint32_t number, uint16_t flags = 1) : bytes_(1024, 0) {
    std::memcpy(bytes_.data(), "FILE", 4);
    Put16(&bytes_[0x04], 0x30);
    Put16(&bytes_[0x06], 3);
    Put16(&bytes_[0x14], 0x38);
    Put16(&bytes_[0x16], flags);
    Put32(&bytes_[0x2C], number);
    end_ = 0x38;
    Put32(&bytes_[end_], 0xFFFFFFFF);
  }
  RecordBuilder& StandardInformation(uint64_t created, uint64_t modified) {
    std::vector<uint8_t> v(48, 0);
    Put64(&v[0], created);
    Put64(&v[8], modified);
    return Resident(0x10, v);
  }
  RecordBuilder& FileName(uint32_t parent, uint8_t space, const std::u16string& name) {
    std::vector<uint8_t> v(0x42 + 2 * name.size(), 0);
    Put32(&v[0], parent);
    v[0x40] = static_cast<uint8_t>(name.size());
    v[0x41] = space;
    for (size_t i = 0; i < name.size(); ++i) Put16(&v[0x42 + 2 * i], name[i]);
    return Resident(0x30, v);
  }
  RecordBuilder& Resident(uint32_t type, const std::vector<uint8_t>& value) {
    const uint32_t length = (0x18 + static_cast<uint32_t>(value.size()) + 7) / 8 * 8;
    uint8_t* a = &bytes_[end_];
    Put32(a, type);
    Put32(a + 4, length);
    Put32(a + 0x10, static_cast<uint32_t>(value.size()));
    Put16(a + 0x14, 0x18);
    std::memcpy(a + 0x18, value.data(), value.size());
    end_ += length;
    Put32(&bytes_[end_], 0xFFFFFFFF);
    return *this;
  }
  RecordBuilder& NonResident(uint32_t type, uint64_t size, const std::vector<uint8_t>& runs) {
    const uint32_t length = (0x40 + static_cast<uint32_t>(runs.size()) + 7) / 8 * 8;
    uint8_t* a = &bytes_[end_];
    Put32(a, type);
    Put32(a + 4, length);
    a[8] = 1;
    Put16(a + 0x20, 0x40);
    Put64(a + 0x28, (size + 4095) / 4096 * 4096);
    Put64(a + 0x30, size);
    std::memcpy(a + 0x40, runs.data(), runs.size());
    end_ += length;
    Put32(&bytes_[end_], 0xFFFFFFFF);
    return *this;
  }
  uint32_t End() const { return end_; }
  uint8_t* Data() { return bytes_.data(); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t end_ = 0;
};

VolumeRecord GeometryVolume(uint64_t start, uint8_t spc) {
  VolumeRecord v;
  v.startSector = start;
  v.sectorCount = 1000000;
  Put16(v.bootSector + 0x0B, 512);
  v.bootSector[0x0D] = spc;
  return v;
}

#define REQUIRE_FIXTURES()                                              \
  do {                                                                  \
    if (!NtfsFixtures::Get().Error().empty())                           \
      GTEST_SKIP() << NtfsFixtures::Get().Error();                      \
    if (!NtfsFixtures::HaveTool("fls")) GTEST_SKIP() << "no sleuthkit"; \
  } while (0)

}  // namespace

// ---- Generated volumes, cross-checked with fls -------------------------------------------------

namespace {

// Our listing of a parsed image against fls: every entry fls shows (kind, deleted flag, size of
// files, record number) and nothing more, apart from files fls names only by their streams.
void ExpectListingLikeFls(const VolumeRecord& volume, const std::string& image) {
  const std::map<std::string, Listed> ours = ListVolume(volume);
  const std::vector<NtfsFixtures::FlsEntry> theirs = NtfsFixtures::Fls(image);
  ASSERT_GT(theirs.size(), 30u);
  std::set<std::string> flsPaths;
  for (const auto& e : theirs) {
    flsPaths.insert(e.path);
    if (e.stream) continue;
    auto it = ours.find(e.path);
    ASSERT_NE(it, ours.end()) << "missing " << e.path;
    EXPECT_EQ(it->second.kind, e.kind) << e.path;
    EXPECT_EQ(it->second.deleted, e.deleted) << e.path;
    if (e.kind == 'f') {
      EXPECT_EQ(it->second.size, e.size) << e.path;
    }
    // $MFT and $AttrDef make way for the lost-files folder: they get fresh ids.
    if (e.path != "$MFT" && e.path != "$AttrDef") {
      EXPECT_EQ(it->second.id, e.inode) << e.path;
    }
  }
  for (const auto& [path, l] : ours) {
    if (path.rfind(".", 0) == 0 || flsPaths.count(path)) continue;
    // fls names files that hold only named streams by their streams ("$Secure:$SDS").
    const auto stream = flsPaths.lower_bound(path + ":");
    EXPECT_TRUE(stream != flsPaths.end() && stream->rfind(path + ":", 0) == 0) << "extra " << path;
  }
}

// Reads the file at `path` of the parsed volume through ReadNtfsFileData and compares it with the
// generator's copy.
void ExpectFileReadsAsSource(const VolumeRecord& volume, const NtfsFixtures::Image& image,
                             const std::map<std::string, Listed>& listing, const std::string& path) {
  SCOPED_TRACE(path + " in " + image.path);
  ASSERT_TRUE(listing.count(path));
  const FileRecord* r = FindFileRecord(volume, listing.at(path).id);
  ASSERT_NE(r, nullptr);
  const std::string expected = NtfsFixtures::ReadFile(image.dir + "/source/" + path);
  void* block = AllocMem(static_cast<uint32_t>(expected.size()), 1);
  uint64_t read = 0;
  EXPECT_TRUE(ReadNtfsFileData(block, *r, nullptr, volume, UINT64_MAX, &read));
  EXPECT_EQ(read, expected.size());
  EXPECT_TRUE(read == expected.size() && std::memcmp(block, expected.data(), expected.size()) == 0);
  FreeMem(block);
}

}  // namespace

TEST(MftParse, GeneratedVolumesListLikeFls) {
  REQUIRE_FIXTURES();
  for (const NtfsFixtures::Image* image : {&NtfsFixtures::Get().Windows(), &NtfsFixtures::Get().Linux()}) {
    SCOPED_TRACE(image->path);
    ParsedVolume parsed(image->path);
    ASSERT_TRUE(parsed.ok);
    ExpectListingLikeFls(parsed.volume, image->path);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    // Everything the generator made is there, deleted entries included.
    std::istringstream manifest(image->manifest);
    std::string kind, deleted, size, path;
    uint32_t lines = 0;
    while (std::getline(manifest, kind, '\t') && std::getline(manifest, deleted, '\t') &&
           std::getline(manifest, size, '\t') && std::getline(manifest, path)) {
      ++lines;
      auto it = ours.find(path.substr(1));
      ASSERT_NE(it, ours.end()) << path;
      EXPECT_EQ(it->second.deleted, deleted == "1") << path;
      if (kind == "f") {
        EXPECT_EQ(it->second.size, std::stoull(size)) << path;
      }
    }
    EXPECT_GT(lines, 15u);
  }
}

// Free space cut into one-cluster holes: a 1,200-fragment file and a folder of 1,500 long names
// overflow their base records into extension records listed by an $ATTRIBUTE_LIST.
TEST(MftParse, AttributeListsAreFollowed) {
  REQUIRE_FIXTURES();
  std::string error;
  const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant("holes", error);
  ASSERT_NE(image, nullptr) << error;
  uint32_t fragNumber = 0;
  FileExtentList mftExtents;
  {
    ParsedVolume parsed(image->path);
    ASSERT_TRUE(parsed.ok);
    EXPECT_GE(LastWalkAttributeListCount(), 2u);
    EXPECT_EQ(LastWalkUnfollowedListCount(), 0u);
    ExpectListingLikeFls(parsed.volume, image->path);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    uint32_t children = 0;
    for (const auto& [path, l] : ours) children += path.rfind("BigFolder/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(children, 1500u);

    fragNumber = ours.at("frag1200.bin").id;
    FileExtentList extents;
    ASSERT_TRUE(GetFileExtents(extents, parsed.volume, fragNumber));
    EXPECT_GT(extents.size(), 600u);
    std::string icat;
    ASSERT_TRUE(NtfsFixtures::Icat(image->path, fragNumber, icat));
    EXPECT_TRUE(icat == NtfsFixtures::ReadFile(image->dir + "/source/frag1200.bin"));
    ExpectFileReadsAsSource(parsed.volume, *image, ours, "frag1200.bin");
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image->path), handle.Get()));
    ASSERT_TRUE(GetMftExtents(handle.Get(), parsed.volume, mftExtents));
  }

  // An extension record taken over by another file: the list cannot be followed, and the file is
  // kept as one whose data cannot be located, not as an empty file. Nothing else is lost.
  const std::string damaged = image->path + ".foreign-extension";
  ASSERT_TRUE(NtfsFixtures::Run("cp --sparse=always '" + image->path + "' '" + damaged + "'", error));
  uint64_t baseLba = 0;
  ASSERT_TRUE(MftRecordLbaInExtents(mftExtents, fragNumber, baseLba));
  uint8_t base[1024];
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(damaged, baseLba * 512, 0, base));
  ASSERT_TRUE(ApplyMftFixups(base));
  const uint32_t list = RawAttribute(base, 0x20);
  ASSERT_NE(list, 0u);
  // The first list entry that names another record.
  std::vector<uint8_t> value;
  if (base[list + 8] == 0) {
    value.assign(base + list + LoadLe16(base + list + 0x14), base + list + LoadLe16(base + list + 0x14) + LoadLe32(base + list + 0x10));
  } else {
    std::string bytes;
    ASSERT_TRUE(NtfsFixtures::Run("icat '" + image->path + "' " + std::to_string(fragNumber) + "-32", bytes));
    value.assign(bytes.begin(), bytes.end());
  }
  // An extension record that holds a piece of $DATA but not the name.
  std::set<uint32_t> named;
  std::vector<uint32_t> dataRecords;
  for (size_t off = 0; off + 0x1A <= value.size() && LoadLe16(value.data() + off + 4) != 0; off += LoadLe16(value.data() + off + 4)) {
    const uint32_t number = LoadLe32(value.data() + off + 0x10);
    if (LoadLe32(value.data() + off) == 0x30) named.insert(number);
    if (LoadLe32(value.data() + off) == 0x80 && number != fragNumber) dataRecords.push_back(number);
  }
  uint32_t extension = 0;
  for (uint32_t number : dataRecords) {
    if (!named.count(number)) extension = number;
  }
  ASSERT_NE(extension, 0u);
  uint64_t lba = 0;
  ASSERT_TRUE(MftRecordLbaInExtents(mftExtents, extension, lba));
  uint8_t ext[1024];
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(damaged, lba * 512, 0, ext));
  ASSERT_EQ(LoadLe32(ext + 0x20), fragNumber);
  Put32(ext + 0x20, fragNumber + 1);  // now names another base record
  ASSERT_TRUE(NtfsFixtures::WriteRawRecord(damaged, lba * 512, 0, ext));
  ParsedVolume parsed(damaged);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(LastWalkUnfollowedListCount(), 1u);
  const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
  ASSERT_TRUE(ours.count("frag1200.bin"));
  const FileRecord* frag = FindFileRecord(parsed.volume, ours.at("frag1200.bin").id);
  EXPECT_TRUE(frag->flags & kFlagDataUnlocated);
  FileExtentList extents;
  EXPECT_FALSE(GetFileExtents(extents, parsed.volume, frag->id));
  EXPECT_EQ(ours.count("BigFolder/" + std::string("0_") + std::string(198, 'a')), 1u);
  std::remove(damaged.c_str());
}

// Volumes of 512-byte and 1 KiB clusters give their 1 KiB records as 2 and 1 clusters, volumes of
// 4096-byte sectors keep 4 KiB records: they are recognised as named volumes, listed like fls and
// read back byte for byte.
TEST(MftParse, SmallClusterAnd4096ByteSectorVolumes) {
  REQUIRE_FIXTURES();
  for (const char* variant : {"c512", "c1024", "s4096"}) {
    SCOPED_TRACE(variant);
    std::string error;
    const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant(variant, error);
    ASSERT_NE(image, nullptr) << error;
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image->path), handle.Get()));
    uint8_t boot[512];
    ASSERT_TRUE(ReadSectors(handle.Get(), boot, 0, 1));
    EXPECT_TRUE(IsNtfsBootSector(boot));
    ParsedVolume parsed(image->path);
    ASSERT_TRUE(parsed.ok);
    ExpectListingLikeFls(parsed.volume, image->path);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    for (const char* name : {"Docs/readme.txt", "frag.bin", "sparse.bin", "big.bin", "deleted.bin"})
      ExpectFileReadsAsSource(parsed.volume, *image, ours, name);
    // 4 KiB records hold values of more than 768 bytes: this one of 3,000 bytes is resident there.
    if (std::string(variant) == "s4096") {
      const FileRecord* shortText = FindFileRecord(parsed.volume, ours.at("Packed/short.txt").id);
      ASSERT_NE(shortText, nullptr);
      EXPECT_TRUE(shortText->flags & kFlagResident);
      ExpectFileReadsAsSource(parsed.volume, *image, ours, "Packed/short.txt");
    }
  }
}

TEST(MftParse, NamesTimesAndSystemRecords) {
  REQUIRE_FIXTURES();
  ParsedVolume parsed(NtfsFixtures::Get().Windows().path);
  ASSERT_TRUE(parsed.ok);
  const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
  // The Win32 name of a Win32+DOS pair wins; the DOS name is never listed.
  ASSERT_TRUE(ours.count("Docs/Long Name Document.docx"));
  for (const auto& [path, l] : ours) EXPECT_EQ(path.find("LONGNA~1"), std::string::npos);
  EXPECT_TRUE(ours.count("Docs/Ünïcødé файл.txt"));
  const FileRecord* r = FindFileRecord(parsed.volume, ours.at("Docs/report.pdf").id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->created, TimeToTimestamp(kGeneratedCreated));
  EXPECT_EQ(r->modified, TimeToTimestamp(kGeneratedModified));
  EXPECT_NE(r->typeId, 0);
  EXPECT_FALSE(r->flags & kFlagResident);
  // A resident file's location is its own MFT record; a non-resident one's its first cluster.
  const FileRecord* readme = FindFileRecord(parsed.volume, ours.at("Docs/readme.txt").id);
  ASSERT_NE(readme, nullptr);
  EXPECT_TRUE(readme->flags & kFlagResident);
  uint64_t lba = 0;
  ASSERT_TRUE(NtfsMftRecordLba(parsed.volume, false, readme->id, lba));
  EXPECT_EQ(readme->location, lba);
  // The lost-files folder keeps id 4; $MFT and $AttrDef were stored under later ids.
  const FileRecord* lost = FindFileRecord(parsed.volume, kLostFolderId);
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(IsFolderRecord(*lost));
  EXPECT_GT(ours.at("$MFT").id, ours.at("Docs/readme.txt").id);
  EXPECT_GT(ours.at("$AttrDef").id, ours.at("Docs/readme.txt").id);
  // The $MFT's extents are now live for the deep scan.
  FileExtentList mft;
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(parsed.volume, handle.Get()));
  ASSERT_TRUE(GetMftExtents(handle.Get(), parsed.volume, mft));
  uint64_t start = 0, count = 0;
  EXPECT_TRUE(FindMftExtentOfSector(mft[0].startSector + 3, start, count));
  EXPECT_EQ(start, mft[0].startSector);
  ClearMftGroups();
  EXPECT_FALSE(FindMftExtentOfSector(mft[0].startSector + 3, start, count));
}

// A deep scan's FILE-record hits that lie in the $MFT of a volume it then parses are that table's
// own records: they leave the hit table (and so the saved scan); other hits stay.
TEST(MftParse, FileRecordHitsInAParsedTableLeaveTheHitTable) {
  REQUIRE_FIXTURES();
  VolumeRecord volume;
  ASSERT_TRUE(VolumeOfImage(NtfsFixtures::Get().Windows().path, volume));
  FileExtentList mft;
  MftUse use;
  {
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenVolumeDevice(volume, handle.Get()));
    ASSERT_TRUE(GetMftExtents(handle.Get(), volume, mft));
    use = GetMftUse(handle.Get(), volume, mft);
  }
  const uint64_t first = mft[0].startSector;
  const uint64_t past = first + mft[0].sectorCount;
  // The records the table uses are the volume's; those past them are left for the rebuild.
  const uint64_t recordSectors = VolumeMftRecordBytes(volume) / kSectorSize;
  const uint64_t usedEnd = std::min(past, first + std::min<uint64_t>(use.records, mft[0].sectorCount / recordSectors) * recordSectors);
  ASSERT_GT(usedEnd, first + 4);
  ClearMftGroups();
  ASSERT_TRUE(AllocHitTable(past + 4 * kChunkSectors));
  auto hit = [](uint8_t type, uint64_t start) {
    ScanHit h;
    h.type = type;
    h.start = start;
    return h;
  };
  // One chunk at a time, as the scan hands them over.
  std::map<uint64_t, ScanHitList> byChunk;
  for (const ScanHit& h : {hit(224, first), hit(224, first + 2), hit(224, usedEnd - recordSectors), hit(224, past + 64),
                           hit(223, first + 4)}) {
    byChunk[h.start / kChunkSectors * kChunkSectors].push_back(h);
  }
  for (auto& [chunk, hits] : byChunk) ASSERT_TRUE(InsertBlockHits(chunk, hits));

  ParsedVolume parsed(NtfsFixtures::Get().Windows().path);
  ASSERT_TRUE(parsed.ok);
  std::vector<ScanHit> left;
  CollectHits(left, false, false);
  std::vector<std::pair<uint32_t, uint64_t>> kept;
  for (const ScanHit& h : left) kept.emplace_back(h.type, h.start);
  EXPECT_EQ(kept, (std::vector<std::pair<uint32_t, uint64_t>>{{223, first + 4}, {224, past + 64}}));
  ClearHitTable();
  ClearMftGroups();
}

TEST(MftParse, StopRequestLeavesNoHalfBuiltTable) {
  REQUIRE_FIXTURES();
  EnableParse();
  VolumeRecord volume;
  ASSERT_TRUE(VolumeOfImage(NtfsFixtures::Get().Windows().path, volume));
  std::atomic<uint32_t> stop{2};
  EXPECT_EQ(NtfsParseFileSys(&stop, volume), 0u);
  EXPECT_EQ(volume.nextId, 0u);
  for (void* bucket : volume.buckets) EXPECT_EQ(bucket, nullptr);
  // Without the edition switch nothing is parsed at all.
  MatchCfgLine(u"Default-ParseFileSys:0", u"Standard", u"ParseFileSys:");
  EXPECT_EQ(NtfsParseFileSys(nullptr, volume), 0u);
  EnableParse();
}

TEST(MftParse, HiddenMateFilesAreLeftOutOfTheListingOnly) {
  REQUIRE_FIXTURES();
  SetBaseCfgValue(u"NoNtfsMateFile", u"1");
  {
    ParsedVolume parsed(NtfsFixtures::Get().Windows().path);
    ASSERT_TRUE(parsed.ok);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    EXPECT_FALSE(ours.count("$Bitmap"));
    EXPECT_FALSE(ours.count("$MFT"));
    EXPECT_TRUE(ours.count("Docs/readme.txt"));
    // The readers of the system files still see them.
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenVolumeDevice(parsed.volume, handle.Get()));
    VolumeRecord copy = parsed.volume;
    EXPECT_TRUE(NtfsPartitionSpace(handle.Get(), copy));
  }
  SetBaseCfgValue(u"NoNtfsMateFile", u"");
}

TEST(MftParse, FileDataReadsBackAsWritten) {
  REQUIRE_FIXTURES();
  for (const NtfsFixtures::Image* image : {&NtfsFixtures::Get().Windows(), &NtfsFixtures::Get().Linux()}) {
    ParsedVolume parsed(image->path);
    ASSERT_TRUE(parsed.ok);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    for (const char* name : {"Docs/readme.txt", "Docs/report.pdf", "frag.bin", "sparse.bin", "big.bin",
                             "deleted.bin", "OldFolder/inner.dat", "OldFolder/Sub/deep.txt", "Docs/old.txt"})
      ExpectFileReadsAsSource(parsed.volume, *image, ours, name);
    // A limit cuts the read; a stop request ends it early and reports it.
    const FileRecord* big = FindFileRecord(parsed.volume, ours.at("big.bin").id);
    void* block = AllocMem(100000, 1);
    uint64_t read = 0;
    EXPECT_TRUE(ReadNtfsFileData(block, *big, nullptr, parsed.volume, 5000, &read));
    EXPECT_EQ(read, 5000u);
    // Only the bytes asked for land in the block, though whole sectors are read.
    const std::string source = NtfsFixtures::ReadFile(image->dir + "/source/big.bin");
    const auto* bytes = static_cast<const uint8_t*>(block);
    EXPECT_EQ(std::memcmp(bytes, source.data(), 5000), 0);
    EXPECT_TRUE(std::all_of(bytes + 5000, bytes + 100000, [](uint8_t b) { return b == 0; }));
    std::atomic<uint32_t> stop{2};
    EXPECT_FALSE(ReadNtfsFileData(block, *big, &stop, parsed.volume, 100000, &read));
    FreeMem(block);
  }
}

TEST(MftParse, ResidentDataAtOffset) {
  REQUIRE_FIXTURES();
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Windows();
  ParsedVolume parsed(image.path);
  ASSERT_TRUE(parsed.ok);
  const FileRecord* readme = FindFileRecord(parsed.volume, ListVolume(parsed.volume).at("Docs/readme.txt").id);
  const std::string expected = NtfsFixtures::ReadFile(image.dir + "/source/Docs/readme.txt");
  ASSERT_EQ(expected.size(), 300u);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image.path), handle.Get()));
  std::vector<uint8_t> out(1000, 0);
  ASSERT_EQ(ReadResidentDataAt(out.data(), handle.Get(), readme->location, 100, 1000), 200u);
  EXPECT_EQ(std::memcmp(out.data(), expected.data() + 100, 200), 0);
  EXPECT_EQ(ReadResidentDataAt(out.data(), handle.Get(), readme->location, 300, 10), 0u);
  uint32_t length = 0;
  uint8_t value[kMftRecordMaxBytes];
  ASSERT_TRUE(ReadResidentFileData(length, *readme, value, parsed.volume));
  EXPECT_EQ(length, 300u);
}

TEST(NtfsVolumeFacts, LabelSerialClusterSizeAndFreeSpaceMatchPeerTools) {
  REQUIRE_FIXTURES();
  if (!NtfsFixtures::HaveTool("ntfslabel") || !NtfsFixtures::HaveTool("blkid")) GTEST_SKIP() << "no ntfs-3g tools";
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Windows();
  VolumeRecord volume;
  ASSERT_TRUE(VolumeOfImage(image.path, volume));
  std::string label;
  ASSERT_TRUE(NtfsFixtures::Run("ntfslabel '" + image.path + "' 2>/dev/null", label));
  EXPECT_EQ(Utf16ToUtf8(volume.label) + "\n", label);
  SetVolumeSerialByKind(volume);
  std::string uuid;
  ASSERT_TRUE(NtfsFixtures::Run("blkid -p -s UUID -o value '" + image.path + "'", uuid));
  EXPECT_EQ(volume.serial, static_cast<uint32_t>(std::stoull(uuid.substr(8, 8), nullptr, 16)));
  std::string info;
  ASSERT_TRUE(NtfsFixtures::Run("ntfsinfo -m '" + image.path + "' 2>/dev/null", info));
  EXPECT_NE(info.find("Cluster Size: " + std::to_string(NtfsSectorsPerCluster(volume.bootSector) * 512)),
            std::string::npos);

  // Free clusters: the clear bits of $Bitmap as icat reads it, over the volume's clusters.
  std::string bitmap;
  ASSERT_TRUE(NtfsFixtures::Icat(image.path, 6, bitmap));
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  const uint64_t clusters = LoadLe64(volume.bootSector + 0x28) / spc;
  uint64_t used = 0;
  for (uint64_t c = 0; c < clusters; ++c) used += (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(volume, handle.Get()));
  ASSERT_TRUE(NtfsPartitionSpace(handle.Get(), volume));
  EXPECT_EQ(volume.freeSectors, (clusters - used) * spc);

  // The allocation map of the deep scan holds the same $Bitmap.
  SetCurrentVolume(volume);
  ASSERT_TRUE(LoadNtfsBitmap(volume, nullptr));
  ASSERT_EQ(AllocationMapBytes, bitmap.size());
  EXPECT_EQ(std::memcmp(AllocationMapBuffer, bitmap.data(), bitmap.size()), 0);
  // The boot sector's cluster is in use, and the last third of the volume is free.
  EXPECT_FALSE(NtfsWindowHasFreeCluster(volume, AllocationMapBuffer, AllocationMapBytes, 0, spc - 1));
  EXPECT_TRUE(NtfsWindowHasFreeCluster(volume, AllocationMapBuffer, AllocationMapBytes, clusters * spc * 2 / 3,
                                       clusters * spc * 2 / 3 + 64));
  FreeAllocationMap();
}

TEST(MftParse, DeepScanSummaryOfAFileRecord) {
  REQUIRE_FIXTURES();
  ParsedVolume parsed(NtfsFixtures::Get().Windows().path);
  ASSERT_TRUE(parsed.ok);
  const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
  uint64_t lba = 0;
  ASSERT_TRUE(NtfsMftRecordLba(parsed.volume, false, ours.at("Docs/readme.txt").id, lba));
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(parsed.volume, handle.Get()));
  // A block of 16 sectors whose last sector is the record's first half: the second half is read
  // again from the device. The same record inside the block is read from the block.
  std::vector<uint8_t> block(16 * 512);
  ASSERT_TRUE(ReadSectors(handle.Get(), block.data(), lba - 15, 16));
  for (uint32_t index : {15u, 7u}) {
    if (index == 7u) {
      ASSERT_TRUE(ReadSectors(handle.Get(), block.data(), lba - 7, 16));
    }
    MftHitSummary summary;
    ASSERT_TRUE(ReadMftRecord(summary, block.data(), 16, index, lba, parsed.volume));
    EXPECT_EQ(std::u16string(summary.name), u"readme.txt");
    EXPECT_EQ(summary.nameLength, 10);
    EXPECT_EQ(summary.parent, ours.at("Docs").id);
    EXPECT_EQ(summary.recordNumber, ours.at("Docs/readme.txt").id);
    EXPECT_EQ(summary.dataSize, 300u);
    EXPECT_EQ(summary.flags, kHitFlagInUse | kHitFlagResident);
    FreeMftHitSummary(summary);
  }
  // A folder with an index allocation, and a non-resident file with its run list.
  ASSERT_TRUE(NtfsMftRecordLba(parsed.volume, false, 5, lba));
  uint8_t record[1024];
  ASSERT_TRUE(ReadOneMftRecord(handle.Get(), lba, record));
  MftHitSummary root;
  ASSERT_TRUE(FillMftHitSummary(root, record));
  EXPECT_EQ(root.flags, kHitFlagInUse | kHitFlagDirectory | kHitFlagIndexAllocation);
  FreeMftHitSummary(root);
  ASSERT_TRUE(NtfsMftRecordLba(parsed.volume, false, ours.at("deleted.bin").id, lba));
  ASSERT_TRUE(ReadOneMftRecord(handle.Get(), lba, record));
  MftHitSummary file;
  ASSERT_TRUE(FillMftHitSummary(file, record));
  EXPECT_EQ(file.flags, 0);
  EXPECT_EQ(file.dataSize, 30000u);
  EXPECT_EQ(file.allocatedSize, 32768u);
  ASSERT_GT(file.runListLength, 0);
  FileExtentList extents;
  EXPECT_TRUE(RunsToExtents(file.runListLength, extents, file.runList));
  FreeMftHitSummary(file);
}

TEST(MftParse, IndxOwnerFromAGeneratedFolder) {
  REQUIRE_FIXTURES();
  ParsedVolume parsed(NtfsFixtures::Get().Windows().path);
  ASSERT_TRUE(parsed.ok);
  // The root's index block: its entries name the root (5) as their parent.
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(parsed.volume, handle.Get()));
  // Every index block of the volume, as the deep scan meets them: each names its folder, and one
  // of them is the root's (5).
  constexpr uint32_t kPiece = 2048;
  std::vector<uint8_t> piece(kPiece * 512 + 4096);
  uint32_t blocks = 0;
  bool rootSeen = false;
  for (uint64_t at = 0; at < parsed.volume.sectorCount; at += kPiece) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kPiece + 8, parsed.volume.sectorCount - at));
    ReadSectors(handle.Get(), piece.data(), parsed.volume.startSector + at, count);
    for (uint32_t s = 0; s < kPiece && s + 8 <= count; ++s) {
      const uint8_t* block = piece.data() + size_t{s} * 512;
      if (std::memcmp(block, "INDX", 4) != 0) continue;
      ++blocks;
      uint32_t owner = 0;
      EXPECT_TRUE(GetIndxOwnerDir(block + 4096, block, owner)) << "sector " << at + s;
      rootSeen = rootSeen || owner == 5;
    }
  }
  EXPECT_GT(blocks, 0u);
  EXPECT_TRUE(rootSeen);
}

// ---- Damaged volumes ---------------------------------------------------------------------------

TEST(MftParse, DamagedRecordsFinishSafely) {
  REQUIRE_FIXTURES();
  NtfsFixtures::Image image;
  std::string error;
  ASSERT_TRUE(NtfsFixtures::Get().Make("damaged", true, 0, image, error)) << error;
  VolumeRecord volume;
  ASSERT_TRUE(VolumeOfImage(image.path, volume));
  const uint64_t mft = MftByteOffset(volume);
  std::map<std::string, uint32_t> ids;
  for (const auto& e : NtfsFixtures::Fls(image.path)) ids[e.path] = e.inode;
  uint8_t r[1024];

  // Photos and Photos/2021 name each other as parent: a cycle.
  for (auto [child, parent] : {std::pair{ids.at("Photos"), ids.at("Photos/2021")},
                               std::pair{ids.at("Photos/2021"), ids.at("Photos")}}) {
    ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, child, r));
    const uint32_t fn = RawAttribute(r, 0x30);
    ASSERT_NE(fn, 0u);
    Put32(r + fn + LoadLe16(r + fn + 0x14), parent);
    ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image.path, mft, child, r));
  }
  // report.pdf is named "..", readme.txt "a/b" (the name length shrinks inside the same value).
  for (auto [path, name] : {std::pair{"Docs/report.pdf", u".."}, std::pair{"Docs/readme.txt", u"a/b"}}) {
    ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, ids.at(path), r));
    const uint32_t fn = RawAttribute(r, 0x30);
    uint8_t* value = r + fn + LoadLe16(r + fn + 0x14);
    const std::u16string n = name;
    value[0x40] = static_cast<uint8_t>(n.size());
    for (size_t i = 0; i < n.size(); ++i) Put16(value + 0x42 + 2 * i, n[i]);
    ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image.path, mft, ids.at(path), r));
  }
  // frag.bin's $DATA claims to run far past the record's end.
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, ids.at("frag.bin"), r));
  Put32(r + RawAttribute(r, 0x80) + 4, 0x3F0);
  ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image.path, mft, ids.at("frag.bin"), r));
  // $Volume's name claims 0xFFFF bytes; $Bitmap claims 2^40 bytes.
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, 3, r));
  Put32(r + RawAttribute(r, 0x60) + 0x10, 0xFFFF);
  ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image.path, mft, 3, r));
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, 6, r));
  const uint32_t bitmapData = RawAttribute(r, 0x80);
  Put64(r + bitmapData + 0x28, uint64_t{1} << 40);
  Put64(r + bitmapData + 0x30, uint64_t{1} << 40);
  Put64(r + bitmapData + 0x38, uint64_t{1} << 40);
  ASSERT_TRUE(NtfsFixtures::WriteRawRecord(image.path, mft, 6, r));

  VolumeRecord damaged;
  ASSERT_TRUE(VolumeOfImage(image.path, damaged));
  EXPECT_TRUE(damaged.label.empty());
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(damaged, handle.Get()));
  damaged.freeSectors = 7;
  EXPECT_FALSE(NtfsPartitionSpace(handle.Get(), damaged));
  EXPECT_EQ(damaged.freeSectors, 7u);
  SetCurrentVolume(damaged);
  EXPECT_FALSE(LoadNtfsBitmap(damaged, nullptr));
  EXPECT_EQ(AllocationMapBuffer, nullptr);

  ParsedVolume parsed(image.path);
  ASSERT_TRUE(parsed.ok);
  const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
  for (const auto& [path, l] : ours) {
    EXPECT_NE(path, "?") << "record " << l.id << " does not reach the root";
    const FileRecord* rec = FindFileRecord(parsed.volume, l.id);
    const std::u16string_view name = RecordName(*rec);
    EXPECT_EQ(name.find(u'/'), std::u16string_view::npos);
    EXPECT_NE(name, u"..");
    EXPECT_NE(name, u".");
  }
  EXPECT_TRUE(ours.count("Docs/__"));
  EXPECT_TRUE(ours.count("Docs/a_b"));
  // frag.bin's walk stopped at its damaged $DATA: the name is kept, without size or data.
  ASSERT_TRUE(ours.count("frag.bin"));
  EXPECT_EQ(ours.at("frag.bin").size, 0u);
  EXPECT_EQ(FindFileRecord(parsed.volume, ours.at("frag.bin").id)->extra, nullptr);
  // The cycle was cut: both folders and their files are still there.
  uint32_t photos = 0;
  for (const auto& [path, l] : ours) photos += path.find("a.jpg") != std::string::npos;
  EXPECT_EQ(photos, 1u);
}

// A record that says it is in use while the $MFT bitmap has it free is a leftover of an earlier
// MFT: it is not the volume's, and its sectors stay out of the live extents, so a deep scan rebuilds
// it. A deleted file's record (flag and bit both clear) stays the volume's.
TEST(MftParse, RecordsTheMftBitmapHasFreeButMarkedInUseAreNotTheVolumes) {
  REQUIRE_FIXTURES();
  NtfsFixtures::Image image;
  std::string error;
  ASSERT_TRUE(NtfsFixtures::Get().Make("leftover", true, 0, image, error)) << error;
  VolumeRecord volume;
  ASSERT_TRUE(VolumeOfImage(image.path, volume));
  const uint64_t mft = MftByteOffset(volume);
  std::map<std::string, uint32_t> ids;
  for (const auto& e : NtfsFixtures::Fls(image.path)) ids[e.path] = e.inode;
  const uint32_t readme = ids.at("Docs/readme.txt");
  const uint32_t deleted = ids.at("deleted.bin");
  uint8_t r[1024];
  ASSERT_TRUE(NtfsFixtures::ReadRawRecord(image.path, mft, 0, r));
  const uint32_t bitmap = RawAttribute(r, 0xB0);
  ASSERT_NE(bitmap, 0u);
  ASSERT_NE(r[bitmap + 8], 0) << "a resident $MFT bitmap";
  const std::vector<DecodedRun> runs = DecodeRunList(r + bitmap + LoadLe16(r + bitmap + 0x20), 16);
  ASSERT_FALSE(runs.empty());
  const uint64_t bitmapByte = static_cast<uint64_t>(runs[0].delta) * NtfsSectorsPerCluster(volume.bootSector) * 512;
  {
    std::fstream file(image.path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(bitmapByte + readme / 8));
    char byte = 0;
    file.get(byte);
    EXPECT_NE(byte & (1 << (readme % 8)), 0);
    byte = static_cast<char>(byte & ~(1 << (readme % 8)));
    file.seekp(static_cast<std::streamoff>(bitmapByte + readme / 8));
    file.put(byte);
    file.seekg(static_cast<std::streamoff>(bitmapByte + deleted / 8));
    file.get(byte);
    EXPECT_EQ(byte & (1 << (deleted % 8)), 0) << "a deleted record is free in the bitmap";
  }

  ClearMftGroups();
  ParsedVolume parsed(image.path);
  ASSERT_TRUE(parsed.ok);
  const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
  EXPECT_FALSE(ours.count("Docs/readme.txt"));
  ASSERT_TRUE(ours.count("deleted.bin"));
  EXPECT_TRUE(ours.at("deleted.bin").deleted);
  EXPECT_TRUE(ours.count("Docs/report.pdf"));
  uint64_t start = 0, count = 0;
  const uint64_t mftLba = volume.startSector + mft / 512;
  EXPECT_FALSE(FindMftExtentOfSector(mftLba + 2ull * readme, start, count));
  EXPECT_TRUE(FindMftExtentOfSector(mftLba + 2ull * deleted, start, count));
  EXPECT_TRUE(FindMftExtentOfSector(mftLba + 2ull * (readme + 1), start, count));
  ClearMftGroups();
}

// ---- Real material made by Windows -------------------------------------------------------------

namespace {

std::string TestData(const std::string& relative) {
  const std::string path = std::string(UNEARTH_TESTDATA_DIR) + "/" + relative;
  return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace

TEST(MftParse, DfttUndeleteImage) {
  const std::string zip = TestData("dftt/7-undel-ntfs.zip");
  if (zip.empty()) GTEST_SKIP() << "dftt test data absent";
  char pattern[] = "/tmp/unearth-dftt-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::string out;
  ASSERT_TRUE(NtfsFixtures::Run("unzip -p '" + zip + "' 7-undel-ntfs/7-ntfs-undel.dd > '" + dir + "/7.dd'", out));
  {
    ParsedVolume parsed(dir + "/7.dd");
    ASSERT_TRUE(parsed.ok);
    const std::map<std::string, Listed> ours = ListVolume(parsed.volume);
    // index.html: record, path, size, MD5 (the alternate stream is not the file's content). The
    // folder of sing2.dat lost its record to res1.dat; the volume's log still knows it, so it is
    // made again as a deleted folder.
    struct Expected {
      uint32_t record;
      const char* path;
      uint64_t size;
      const char* md5;
    };
    const Expected expected[] = {
        {37, "res1.dat", 101, "9036637712b491904cd0bfbdbe648453"},
        {31, "sing1.dat", 780, "59b20779f69ff9f0ac5fcd2c38835a79"},
        {32, "mult1.dat", 3801, "ffd27bd782bdce67750b6b9ee069d2ef"},
        {29, "frag1.dat", 1584, "7a3bc5b763bef201202108f4ba128149"},
        {30, "frag2.dat", 3873, "0e80ab84ef0087e60dfc67b88a1cf13e"},
        {36, "dir1/mult2.dat", 1715, "59cf0e9cd107bc1e75afb7374f6e05bb"},
        {35, "dir1/dir2/frag3.dat", 2027, "21121699487f3fbbdb9a4b3391b6d3e0"},
        {38, "dir3/sing2.dat", 1005, "c229626f6a71b167ad7e50c4f2fccdb1"},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.record);
      const FileRecord* r = FindFileRecord(parsed.volume, e.record);
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(IsExistingRecord(*r));
      EXPECT_EQ(r->size, e.size);
      EXPECT_EQ(PathOf(parsed.volume, e.record), e.path);
      void* block = AllocMem(static_cast<uint32_t>(e.size), 1);
      EXPECT_TRUE(ReadNtfsFileData(block, *r, nullptr, parsed.volume, e.size));
      std::u16string md5;
      ASSERT_TRUE(Md5OfBuffer(block, static_cast<uint32_t>(e.size), md5));
      FreeMem(block);
      std::string lower = Utf16ToUtf8(md5);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_EQ(lower, e.md5);
    }
    EXPECT_TRUE(ours.count("dir1") && ours.at("dir1").kind == 'd' && ours.at("dir1").deleted);
    EXPECT_TRUE(ours.count("dir1/dir2") && ours.at("dir1/dir2").deleted);
    EXPECT_TRUE(ours.count("dir3") && ours.at("dir3").kind == 'd' && ours.at("dir3").deleted);
  }
  std::filesystem::remove_all(dir);
}

// $MFT extracts of Windows volumes, record by record, against sleuthkit's listing of the same
// volumes: names, deleted flags and sizes.
TEST(MftParse, WindowsMftSamplesMatchTheirListings) {
  for (const char* sample : {"orphan", "unicode"}) {
    const std::string mft = TestData(std::string("dfir_ntfs/test_data/") + sample + ".mft");
    const std::string fls = TestData(std::string("dfir_ntfs/test_data/") + sample + ".fls");
    if (mft.empty() || fls.empty()) GTEST_SKIP() << "dfir_ntfs test data absent";
    SCOPED_TRACE(sample);
    std::string bytes = NtfsFixtures::ReadFile(mft);
    const VolumeRecord geometry = GeometryVolume(0, 8);
    std::istringstream lines(NtfsFixtures::ReadFile(fls));
    std::string line;
    uint32_t checked = 0;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::string field;
      std::istringstream parts(line);
      while (std::getline(parts, field, '\t')) f.push_back(field);
      if (f.size() < 7 || f[1].find(':') != std::string::npos || f[1].rfind("$OrphanFiles", 0) == 0) continue;
      const uint32_t inode = static_cast<uint32_t>(std::stoul(f[0].substr(f[0].rfind(' ') + 1)));
      if (uint64_t{inode + 1} * 1024 > bytes.size()) continue;
      std::vector<uint8_t> record(bytes.begin() + inode * 1024, bytes.begin() + (inode + 1) * 1024);
      ASSERT_TRUE(ApplyMftFixups(record.data()));
      FileRecord parsed;
      ASSERT_TRUE(ParseMftRecord(record.data(), 1024, parsed)) << f[1];
      const std::string name = f[1].substr(f[1].rfind('/') + 1);
      EXPECT_EQ(Utf16ToUtf8(RecordName(parsed)), name);
      EXPECT_EQ(IsExistingRecord(parsed), f[0].find('*') == std::string::npos) << f[1];
      EXPECT_EQ(IsFolderRecord(parsed), f[0][2] == 'd') << f[1];
      if (f[0][2] == 'r' && name != "$MFT") {
        EXPECT_EQ(parsed.size, std::stoull(f[6])) << f[1];
      }
      FreeFileRecord(&parsed);
      ++checked;
    }
    EXPECT_GT(checked, 20u);
  }
  ClearMftGroups();
}

// ---- Hand-built records ------------------------------------------------------------------------

TEST(MftRecord, NameChoice) {
  const VolumeRecord v = GeometryVolume(0, 8);
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, std::u16string>> names;  // namespace, name (parents 100, 101, ...)
    bool ok;
    std::u16string name;
    uint32_t parent;
  };
  const Case cases[] = {
      {"DOS only", {{kNameDos, u"A~1.TXT"}}, false, u"", 0},
      {"POSIX then Win32", {{kNamePosix, u"posix"}, {kNameWin32, u"win32"}}, true, u"win32", 101},
      {"Win32 then POSIX", {{kNameWin32, u"win32"}, {kNamePosix, u"posix"}}, true, u"win32", 100},
      {"DOS then Win32+DOS", {{kNameDos, u"LONGNA~1.DOC"}, {kNameWin32AndDos, u"Long.doc"}}, true, u"Long.doc", 101},
      {"two POSIX names", {{kNamePosix, u"first"}, {kNamePosix, u"second"}}, true, u"first", 100},
      {"separator and dots", {{kNameWin32, u"a/b\\c"}}, true, u"a_b_c", 100},
      {"dot-dot", {{kNameWin32, u".."}}, true, u"__", 100},
      {"empty name", {{kNameWin32, u""}}, true, u"_", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder b(70);
    b.StandardInformation(0, 0);
    uint32_t parent = 100;
    for (const auto& [space, name] : c.names) b.FileName(parent++, space, name);
    FileRecord r;
    EXPECT_EQ(ParseMftRecord(b.Data(), 1024, r), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::u16string(RecordName(r)), c.name);
      EXPECT_EQ(r.parent, c.parent);
      EXPECT_EQ(r.id, 70u);
      EXPECT_EQ(r.created, 0u);  // a FILETIME of 0 is unknown, not 1980
    } else {
      EXPECT_EQ(r.name, nullptr);
    }
    FreeFileRecord(&r);
  }
}

TEST(MftRecord, DataAttributesAndDamage) {
  const VolumeRecord v = GeometryVolume(2048, 8);
  {
    // Resident data, a named stream before the unnamed one is not the content.
    RecordBuilder b(71, 1);
    b.FileName(5, kNameWin32, u"r.txt");
    std::vector<uint8_t> ads(40, 1);
    b.Resident(0x80, std::vector<uint8_t>(300, 7));
    FileRecord r;
    ASSERT_TRUE(ParseMftRecord(b.Data(), 1024, r));
    EXPECT_TRUE(r.flags & kFlagResident);
    EXPECT_EQ(r.size, 300u);
    EXPECT_EQ(GetRecordKind(r), kKindExistingFile);
    FreeFileRecord(&r);
  }
  {
    // A deleted file with a run list: cluster 0x10 for 4 clusters.
    RecordBuilder b(72, 0);
    b.FileName(5, kNameWin32, u"n.bin");
    b.NonResident(0x80, 10000, {0x11, 0x04, 0x10, 0x00});
    FileRecord r;
    ASSERT_TRUE(ParseMftRecord(b.Data(), 1024, r));
    EXPECT_EQ(GetRecordKind(r), kKindDeletedFile);
    EXPECT_EQ(r.size, 10000u);
    ASSERT_GE(r.extraBytes, 4u);
    FileExtentList e;
    ASSERT_TRUE(RunsToExtents(r.extraBytes, e, r.extra));
    ExtentsToSectors(e, v);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].startSector, 2048u + 0x10 * 8);
    EXPECT_EQ(e[0].sectorCount, 32u);
    FreeFileRecord(&r);
  }
  {
    // $DATA before any name fails the record; so does a name that claims more than its value.
    RecordBuilder b(73);
    b.Resident(0x80, std::vector<uint8_t>(10, 1));
    b.FileName(5, kNameWin32, u"late.txt");
    FileRecord r;
    EXPECT_FALSE(ParseMftRecord(b.Data(), 1024, r));
    RecordBuilder c(74);
    c.FileName(5, kNameWin32, u"abc");
    c.Data()[0x38 + 0x18 + 0x40] = 200;
    EXPECT_FALSE(ParseMftRecord(c.Data(), 1024, r));
  }
  {
    // An attribute whose length runs past the valid bytes ends the walk: what came before stays.
    RecordBuilder b(75);
    b.FileName(5, kNameWin32, u"cut.txt");
    const uint32_t dataAt = b.End();
    b.Resident(0x80, std::vector<uint8_t>(100, 1));
    Put32(b.Data() + dataAt + 4, 0x3F8);
    FileRecord r;
    ASSERT_TRUE(ParseMftRecord(b.Data(), 1024, r));
    EXPECT_EQ(r.size, 0u);
    EXPECT_FALSE(r.flags & kFlagResident);
    FreeFileRecord(&r);
    // The same record seen through fewer valid bytes than its name needs.
    EXPECT_FALSE(ParseMftRecord(b.Data(), 0x60, r));
    // Lengths of 0 and below the header end the walk too.
    Put32(b.Data() + 0x38 + 4, 0);
    EXPECT_FALSE(ParseMftRecord(b.Data(), 1024, r));
    Put32(b.Data() + 0x38 + 4, 8);
    EXPECT_FALSE(ParseMftRecord(b.Data(), 1024, r));
  }
  {
    // Record 0 named $MFT gets the lost-files folder's id, to be renumbered by the walk; a record
    // number past the table is refused.
    RecordBuilder b(0);
    b.FileName(5, kNameWin32AndDos, u"$MFT");
    FileRecord r;
    ASSERT_TRUE(ParseMftRecord(b.Data(), 1024, r));
    EXPECT_EQ(r.id, kLostFolderId);
    FreeFileRecord(&r);
    Put32(b.Data() + 0x2C, kRecordIdLimit);
    EXPECT_FALSE(ParseMftRecord(b.Data(), 1024, r));
  }
}

TEST(MftRecord, CompressedOrEncryptedDataIsMarked) {
  // Only a non-resident unnamed $DATA whose attribute flags hold the compressed bit (0x0001) or
  // the encrypted bit (0x4000) marks the file: LZNT1 in units of 16 clusters is decoded by the
  // copier; EFS ciphertext and other unit sizes are not.
  const VolumeRecord v = GeometryVolume(0, 8);
  struct Case {
    const char* what;
    bool resident;
    uint16_t attrFlags;
    bool namedCompressedFirst;  // a compressed named stream before the unnamed $DATA
    bool undecoded;
    bool compressed;
    uint8_t unitShift = 4;
  };
  const Case cases[] = {
      {"compressed", false, 0x0001, false, false, true},
      {"compressed and sparse", false, 0x8001, false, false, true},
      {"compressed in units of 2^5 clusters", false, 0x0001, false, true, false, 5},
      {"sparse only", false, 0x8000, false, false, false},
      {"encrypted", false, 0x4000, false, true, false},
      {"compressed and encrypted", false, 0x4001, false, true, false},
      {"plain", false, 0x0000, false, false, false},
      {"resident with the bit", true, 0x0001, false, false, false},
      {"compressed named stream only", false, 0x0000, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder b(76);
    b.FileName(5, kNameWin32, u"c.txt");
    if (c.namedCompressedFirst) {
      const uint32_t at = b.End();
      b.NonResident(0x80, 100, {0x11, 0x01, 0x20, 0x00});
      b.Data()[at + 9] = 3;  // name length; the name itself is not read
      Put16(b.Data() + at + 0x0C, 0x0001);
    }
    const uint32_t at = b.End();
    if (c.resident) {
      b.Resident(0x80, std::vector<uint8_t>(50, 'x'));
    } else {
      b.NonResident(0x80, 5000, {0x11, 0x10, 0x10, 0x00});
    }
    Put16(b.Data() + at + 0x0C, c.attrFlags);
    if (!c.resident) b.Data()[at + 0x22] = c.unitShift;
    FileRecord r;
    ASSERT_TRUE(ParseMftRecord(b.Data(), 1024, r));
    EXPECT_EQ((r.flags & kFlagUndecodedData) != 0, c.undecoded);
    EXPECT_EQ((r.flags & kFlagCompressedData) != 0, c.compressed);
    EXPECT_EQ(r.size, c.resident ? 50u : 5000u);  // the rest of the record is read as before
    EXPECT_EQ(GetRecordKind(r), kKindExistingFile);
    FreeFileRecord(&r);
  }
}

// Writes the update sequence as NTFS does before a record goes to disk: sequence number `usn`,
// each sector's last word saved in the array and replaced by the number.
void ProtectRecord(uint8_t* r, uint16_t usn) {
  Put16(r + 0x30, usn);
  for (uint32_t i = 0; i < 2; ++i) {
    Put16(r + 0x32 + 2 * i, LoadLe16(r + (i + 1) * 512 - 2));
    Put16(r + (i + 1) * 512 - 2, usn);
  }
}

TEST(MftRecord, FixupsCompareEachSectorWithTheSequenceNumber) {
  struct Case {
    const char* name;
    int tornSector;  // -1: none
    uint32_t intact;
  };
  const Case cases[] = {{"whole", -1, 1024}, {"second sector torn", 1, 512}, {"first sector torn", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder b(80);
    b.FileName(5, kNameWin32, u"x");
    uint8_t* r = b.Data();
    Put16(r + 510, 0xAABB);
    Put16(r + 1022, 0xCCDD);
    ProtectRecord(r, 0x0009);
    // A sector of an earlier write carries that write's number.
    if (c.tornSector >= 0) Put16(r + (c.tornSector + 1) * 512 - 2, 0x0008);
    EXPECT_EQ(ApplyMftFixups(r), c.intact);
    EXPECT_EQ(MftRecordIntactBytes(r), c.intact);
    // Whole sectors get their saved words back; a torn one is left as read.
    const uint16_t firstEnd = c.tornSector == 0 ? 0x0008 : 0xAABB;
    const uint16_t secondEnd = c.tornSector == 1 ? 0x0008 : 0xCCDD;
    EXPECT_EQ(LoadLe16(r + 510), firstEnd);
    if (c.tornSector != 0) {
      EXPECT_EQ(LoadLe16(r + 1022), secondEnd);
    }
  }
  RecordBuilder b(80);
  b.FileName(5, kNameWin32, u"x");
  ProtectRecord(b.Data(), 3);
  b.Data()[0] = 'B';
  EXPECT_EQ(ApplyMftFixups(b.Data()), 0u);
}

// A torn record keeps what its whole sectors hold and says it is damaged; data runs in its torn
// sector are never taken.
TEST(MftRecord, TornRecordsKeepTheirWholeSectorsOnly) {
  struct Case {
    const char* name;
    bool dataInSecondSector;
    bool torn;
    bool runsKept;
  };
  const Case cases[] = {{"runs in the torn sector", true, true, false},
                        {"runs in the whole sector", false, true, true},
                        {"whole record", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder b(300);
    b.FileName(5, kNameWin32, u"ledger.xlsx");
    // An object id padded out to push the data attribute into the second sector.
    if (c.dataInSecondSector) b.Resident(0x40, std::vector<uint8_t>(440, 0x11));
    b.NonResident(0x80, 40000, {0x21, 0x0A, 0x34, 0x12, 0x00});
    ASSERT_EQ(c.dataInSecondSector, b.End() > 512);
    uint8_t* r = b.Data();
    ProtectRecord(r, 0x0102);
    if (c.torn) Put16(r + 1022, 0x0101);
    ApplyMftFixups(r);

    VolumeRecord volume = GeometryVolume(0, 8);
    volume.fsKind = kFsKindNtfs;
    DiskHandle none;
    const FileExtentList noExtents;
    MftRecordSink sink{volume, none, noExtents, false, {}};
    uint16_t flags = 0;
    ASSERT_TRUE(TakeMftRecord(sink, r, 1000, flags));
    const FileRecord* f = FindFileRecord(volume, 300);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(RecordName(*f), u"ledger.xlsx");
    EXPECT_EQ((f->flags & kFlagTornRecord) != 0, c.torn);
    EXPECT_EQ(f->extra != nullptr, c.runsKept);
    EXPECT_EQ(f->size, c.runsKept ? 40000u : 0u);
    EXPECT_EQ((f->flags & kFlagDataUnlocated) != 0, !c.runsKept);
    FileExtentList extents;
    EXPECT_EQ(GetFileExtents(extents, volume, 300), c.runsKept);
    FreeVolumeRecords(volume);
  }
}

TEST(RunList, Decoding) {
  const VolumeRecord v = GeometryVolume(100, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> runs;
    std::vector<std::pair<uint64_t, uint64_t>> sectors;  // start, count; start 0 = hole
  };
  const Case cases[] = {
      {"empty header", {0x00, 0x11, 0x01, 0x01}, {}},
      {"one run", {0x21, 0x04, 0x00, 0x01, 0x00}, {{100 + 0x100 * 8, 32}}},
      {"negative delta moves back", {0x11, 0x02, 0x40, 0x11, 0x01, 0xF0}, {{100 + 0x40 * 8, 16}, {100 + 0x30 * 8, 8}}},
      {"hole keeps the position", {0x11, 0x01, 0x20, 0x01, 0x05, 0x11, 0x01, 0x02}, {{100 + 0x20 * 8, 8}, {0, 40}, {100 + 0x22 * 8, 8}}},
      {"truncated run", {0x21, 0x04, 0x00}, {}},
      {"length nibble above 8", {0x19, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, {}},
      {"before cluster 0", {0x11, 0x01, 0x01, 0x11, 0x01, 0xF0}, {{100 + 8, 8}}},
      {"zero count skipped", {0x11, 0x00, 0x05, 0x11, 0x01, 0x01}, {{100 + 6 * 8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileExtentList e;
    EXPECT_EQ(RunsToExtents(static_cast<uint32_t>(c.runs.size()), e, c.runs.data()), !c.sectors.empty());
    ExtentsToSectors(e, v);
    ASSERT_EQ(e.size(), c.sectors.size());
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].sparse, c.sectors[i].first == 0);
      if (!e[i].sparse) {
        EXPECT_EQ(e[i].startSector, c.sectors[i].first);
      }
      EXPECT_EQ(e[i].sectorCount, c.sectors[i].second);
    }
  }
  // 4096-byte sectors with 2 sectors per cluster: 16 sectors of 512 bytes per cluster.
  VolumeRecord big = GeometryVolume(0, 2);
  Put16(big.bootSector + 0x0B, 4096);
  EXPECT_EQ(NtfsSectorsPerCluster(big.bootSector), 16u);
  big.bootSector[0x0D] = 0xF4;  // 2^12 sectors of 4096 bytes: 16 MiB clusters are not NTFS
  EXPECT_EQ(NtfsSectorsPerCluster(big.bootSector), 0u);
}

TEST(SingleRun, Encoding) {
  uint8_t out[16];
  uint32_t length = 0;
  ASSERT_TRUE(BuildSingleRun(8, 1000, 1000 + 0x80 * 8, 4096, out, length));
  EXPECT_EQ(length, 8u);
  const uint8_t expected[8] = {0x21, 0x01, 0x80, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
  // Cluster 0 is written with one byte, so it does not read as a hole.
  ASSERT_TRUE(BuildSingleRun(8, 1000, 1000, 4097, out, length));
  const uint8_t zero[8] = {0x11, 0x02, 0x00, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, zero, 8), 0);
  FileExtentList e;
  ASSERT_TRUE(RunsToExtents(length, e, out));
  EXPECT_FALSE(e[0].sparse);
  // Long runs take 16 bytes; refusals.
  ASSERT_TRUE(BuildSingleRun(1, 0, 0x123456789AULL, uint64_t{1} << 40, out, length));
  EXPECT_EQ(length, 16u);
  EXPECT_FALSE(BuildSingleRun(8, 1000, 999, 10, out, length));
  EXPECT_FALSE(BuildSingleRun(8, 1000, 1001, 10, out, length));
  EXPECT_FALSE(BuildSingleRun(8, 1000, 1000, 0, out, length));

  VolumeRecord v = GeometryVolume(1000, 8);
  FileRecord r;
  r.location = 1000 + 16;
  r.size = 5000;
  ASSERT_TRUE(SetSingleRunData(v, r));
  EXPECT_EQ(r.extraBytes, 8u);
  ASSERT_TRUE(RunsToExtents(r.extraBytes, e, r.extra));
  ExtentsToSectors(e, v);
  EXPECT_EQ(e[0].startSector, r.location);
  EXPECT_EQ(e[0].sectorCount, 16u);
  FreeFileRecord(&r);
}

TEST(AllocationMap, WindowTest) {
  const VolumeRecord v = GeometryVolume(1000, 8);
  std::vector<uint8_t> bitmap(16, 0xFF);
  bitmap[0] = 0xFE;  // cluster 0 free
  // No map: everything may be free. Outside the volume: nothing.
  EXPECT_TRUE(NtfsWindowHasFreeCluster(v, nullptr, 0, 0, 10));
  EXPECT_FALSE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 0, 999));
  // A window that begins 100 sectors before the volume is tested from cluster 0.
  EXPECT_TRUE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 900, 1003));
  EXPECT_FALSE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 1008, 1100));
  // Cluster 9 is free; a window whose first sector lies inside cluster 9 still sees it.
  bitmap[1] = 0xFD;
  EXPECT_TRUE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 1000 + 9 * 8 + 5, 1000 + 12 * 8));
  EXPECT_TRUE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 1000 + 8 * 8, 1000 + 9 * 8 + 2));
  // Bits past the map count as in use.
  EXPECT_FALSE(NtfsWindowHasFreeCluster(v, bitmap.data(), bitmap.size(), 1000 + 200 * 8, 1000 + 300 * 8));
}

TEST(IndxBlock, OwnerDirectory) {
  std::vector<uint8_t> block(4096, 0);
  std::memcpy(block.data(), "INDX", 4);
  Put32(&block[0x18], 0x28);  // entries from 0x40
  auto entry = [&](size_t at, uint16_t length, uint16_t flags, uint32_t parent, uint8_t nameLength, uint8_t space) {
    Put16(&block[at + 8], length);
    Put16(&block[at + 12], flags);
    Put32(&block[at + 16], parent);
    block[at + 0x50] = nameLength;
    block[at + 0x51] = space;
  };
  entry(0x40, 0x60, 0, 77, 0, 1);    // no name: passed over
  entry(0xA0, 0x68, 1, 1234, 5, 3);  // the first named entry gives the owner
  uint32_t owner = 0;
  ASSERT_TRUE(GetIndxOwnerDir(block.data() + block.size(), block.data(), owner));
  EXPECT_EQ(owner, 1234u);
  // A last-entry flag ends the walk; a zero length ends it; an end before the name fields too.
  Put16(&block[0x40 + 12], 2);
  EXPECT_FALSE(GetIndxOwnerDir(block.data() + block.size(), block.data(), owner));
  Put16(&block[0x40 + 12], 0);
  Put16(&block[0x40 + 8], 0);
  EXPECT_FALSE(GetIndxOwnerDir(block.data() + block.size(), block.data(), owner));
  Put16(&block[0x40 + 8], 0x60);
  EXPECT_FALSE(GetIndxOwnerDir(block.data() + 0xA0 + 0x40, block.data(), owner));
  // An entries offset far past the block.
  Put32(&block[0x18], 0xFFFFFFF0);
  EXPECT_FALSE(GetIndxOwnerDir(block.data() + block.size(), block.data(), owner));
}

// A short run of each parser entry point over mutated input; the sanitizer build makes any read
// out of bounds fatal. UNEARTH_FUZZ_SECONDS (and UNEARTH_FUZZ_SEED) make a longer run.
TEST(ParserFuzz, ShortRun) {
  const FuzzLength length(20000, 20000);
  const char* seed = std::getenv("UNEARTH_FUZZ_SEED");
  std::mt19937 random(seed ? static_cast<uint32_t>(std::atol(seed)) : 12345u);
  RecordBuilder b(90);
  b.StandardInformation(132593079680000000ULL, 133017450120000000ULL);
  b.FileName(5, kNamePosix, u"posix.txt");
  b.FileName(5, kNameWin32, u"win32 name.txt");
  b.NonResident(0x80, 100000, {0x21, 0x10, 0x00, 0x02, 0x01, 0x05, 0x11, 0x04, 0xF0, 0x00});
  b.NonResident(0xA0, 4096, {0x11, 0x01, 0x30, 0x00});
  const VolumeRecord v = GeometryVolume(0, 8);
  for (uint64_t i = 0; length.More(i); ++i) {
    std::vector<uint8_t> r = b.Bytes();
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < flips; ++k) r[random() % 1024] = static_cast<uint8_t>(random());
    FileRecord parsed;
    if (ParseMftRecord(r.data(), 1024, parsed)) {
      FileExtentList e;
      if (parsed.extra && RunsToExtents(parsed.extraBytes, e, parsed.extra)) ExtentsToSectors(e, v);
    }
    FreeFileRecord(&parsed);
    MftHitSummary summary;
    FillMftHitSummary(summary, r.data());
    FreeMftHitSummary(summary);
    // Run lists and INDX blocks of random bytes and lengths, in buffers of exactly that length.
    std::vector<uint8_t> runs(random() % 64);
    for (uint8_t& x : runs) x = static_cast<uint8_t>(random());
    DecodeRunList(runs.data(), static_cast<uint32_t>(runs.size()));
    std::vector<uint8_t> indx(random() % 600);
    for (uint8_t& x : indx) x = static_cast<uint8_t>(random() % 4 == 0 ? random() : 0);
    if (indx.size() > 0x1C) Put32(&indx[0x18], static_cast<uint32_t>(random() % 0x200));
    uint32_t owner = 0;
    GetIndxOwnerDir(indx.data() + indx.size(), indx.data(), owner);
  }
  ClearMftGroups();
}
