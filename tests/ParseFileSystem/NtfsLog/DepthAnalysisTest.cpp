// The depth analysis over a volume table built in memory: sizes restored from the log, files only
// the log knows, the folders made for them, parent chains that close on themselves, and where a
// log-only file's data is taken to lie.
#include <gtest/gtest.h>

#include <string>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/NtfsDepthAnalysis.h"

namespace {

// An NTFS volume of 4096-byte clusters (8 sectors) at `start`, holding the root (5).
struct TestVolume {
  VolumeRecord volume;
  explicit TestVolume(uint64_t start = 2048) {
    volume.fsKind = kFsKindNtfs;
    volume.startSector = start;
    volume.sectorCount = 1 << 20;
    volume.bootSector[0x0B] = 0x00;
    volume.bootSector[0x0C] = 0x02;
    volume.bootSector[0x0D] = 8;
    Add(kRootFolderId, kRootFolderId, u".", kKindExistingFolder);
  }
  ~TestVolume() { FreeVolumeRecords(volume); }

  FileRecord* Add(uint32_t id, uint32_t parent, const char16_t* name, uint32_t kind, uint64_t size = 0,
                  uint64_t location = 0) {
    FileRecord r;
    InitFileRecord(r, parent, name, kind);
    r.id = id;
    r.size = size;
    r.location = location;
    AddRecord(volume, r, false);
    return FindFileRecord(volume, id);
  }

  std::string PathOf(uint32_t id) {
    std::string path;
    for (int guard = 0; guard < 64 && id != kRootFolderId; ++guard) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!r) return path + "<absent " + std::to_string(id) + ">";
      path = "/" + Utf16ToUtf8(std::u16string(RecordName(*r))) + path;
      id = r->parent;
    }
    return path;
  }

  // The id of the record named `name` added past `from`, or 0.
  uint32_t Find(const char16_t* name, uint32_t from = 0) {
    for (uint32_t id = from; id < volume.nextId; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (r && RecordName(*r) == name) return id;
    }
    return 0;
  }
};

LogDerivedRecord Entry(uint32_t kind, uint32_t record, uint64_t lsn, uint32_t parent = 0,
                       const char16_t* name = nullptr, uint32_t fileKind = kKindDeletedFile) {
  LogDerivedRecord d;
  d.kind = kind;
  d.recordNumber = d.file.id = record;
  d.parent = d.file.parent = parent;
  d.lsn = lsn;
  if (name) d.file.name = CopyNameToHeap(name, 1);
  SetRecordKind(d.file, fileKind);
  d.nameSpace = 1;
  return d;
}

LogDerivedRecord Runs(uint32_t record, uint64_t lsn, std::initializer_list<uint8_t> bytes) {
  LogDerivedRecord d = Entry(kLogKindMappingPairs, record, lsn);
  d.file.extraBytes = static_cast<uint32_t>(bytes.size());
  d.file.extra = static_cast<uint8_t*>(AllocMem(d.file.extraBytes, 1));
  std::copy(bytes.begin(), bytes.end(), d.file.extra);
  return d;
}

LogDerivedRecord Sizes(uint32_t record, uint64_t lsn, uint64_t size) {
  LogDerivedRecord d = Entry(kLogKindSizes, record, lsn);
  d.file.size = size;
  return d;
}

}  // namespace

TEST(DepthAnalysis, DeletedFileOfSizeZeroRegainsItsSizeAndRuns) {
  for (bool laterZero : {false, true}) {
    SCOPED_TRACE(laterZero);
    TestVolume v;
    v.Add(40, kRootFolderId, u"film.mp4", kKindDeletedFile, 0);
    LogDerivedList list;
    list.push_back(Entry(kLogKindIndexDelete, 40, 9, kRootFolderId, u"film.mp4"));
    list.push_back(Sizes(40, 10, 0x5000));
    list.push_back(Runs(40, 11, {0x11, 0x05, 0x40}));
    if (laterZero) list.push_back(Sizes(40, 12, 0));
    ApplyLogFileAnalysis(list, v.volume);
    FreeLogDerivedRecords(list);
    const FileRecord* r = FindFileRecord(v.volume, 40);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, laterZero ? 0u : 0x5000u);
    if (!laterZero) {
      FileExtentList extents;
      ASSERT_TRUE(GetFileExtents(extents, v.volume, 40));
      ASSERT_EQ(extents.size(), 1u);
      EXPECT_EQ(extents[0].startSector, 2048u + 0x40 * 8);
      EXPECT_EQ(extents[0].sectorCount, 5u * 8);
    }
  }
}

TEST(DepthAnalysis, LogOnlyFilesGoUnderTheirRecreatedFolderOrTheLostFiles) {
  TestVolume v;
  LogDerivedList list;
  // Folder 60 "Projects" under the root, known only from its index entries (made, later removed).
  list.push_back(Entry(kLogKindIndexAdd, 60, 5, kRootFolderId, u"Projects", kKindDeletedFolder));
  list.push_back(Entry(kLogKindIndexDelete, 60, 40, kRootFolderId, u"Projects", kKindDeletedFolder));
  // File 50 under it: an index entry and its run list.
  LogDerivedRecord file = Entry(kLogKindIndexAdd, 50, 20, 60, u"plan.xlsx");
  file.file.size = 9000;
  list.push_back(file);
  list.push_back(Runs(50, 21, {0x11, 0x03, 0x20}));
  // File 51 under folder 70, of which the log knows nothing.
  LogDerivedRecord orphan = Entry(kLogKindIndexAdd, 51, 30, 70, u"orphan.txt");
  orphan.file.size = 100;
  list.push_back(orphan);
  list.push_back(Runs(51, 31, {0x11, 0x01, 0x30}));
  ApplyLogFileAnalysis(list, v.volume);
  FreeLogDerivedRecords(list);

  const uint32_t plan = v.Find(u"plan.xlsx", 6);
  ASSERT_NE(plan, 0u);
  EXPECT_EQ(v.PathOf(plan), "/Projects/plan.xlsx");
  const FileRecord* r = FindFileRecord(v.volume, plan);
  EXPECT_EQ(GetRecordKind(*r), kKindDeletedFile);
  EXPECT_EQ(r->size, 9000u);
  EXPECT_EQ(r->location, 2048u + 0x20 * 8);
  const FileRecord* folder = FindFileRecord(v.volume, r->parent);
  EXPECT_EQ(GetRecordKind(*folder), kKindDeletedFolder);
  const uint32_t lost = v.Find(u"orphan.txt", 6);
  ASSERT_NE(lost, 0u);
  EXPECT_EQ(FindFileRecord(v.volume, lost)->parent, kLostFolderId);
}

TEST(DepthAnalysis, FolderChainsThatCloseOnThemselvesEndAtTheLostFiles) {
  TestVolume v;
  LogDerivedList list;
  // Folders 60 and 61 name each other as parent; file 50 lies in 60.
  list.push_back(Entry(kLogKindIndexDelete, 60, 30, 61, u"A", kKindDeletedFolder));
  list.push_back(Entry(kLogKindIndexDelete, 61, 31, 60, u"B", kKindDeletedFolder));
  LogDerivedRecord file = Entry(kLogKindIndexAdd, 50, 20, 60, u"loop.txt");
  file.file.size = 10;
  list.push_back(file);
  list.push_back(Runs(50, 21, {0x11, 0x01, 0x30}));
  ApplyLogFileAnalysis(list, v.volume);
  FreeLogDerivedRecords(list);
  const uint32_t id = v.Find(u"loop.txt", 6);
  ASSERT_NE(id, 0u);
  // Walking up from the file reaches the lost-files folder (4) within the two folders.
  uint32_t at = FindFileRecord(v.volume, id)->parent;
  for (int step = 0; step < 3 && at != kLostFolderId; ++step) {
    const FileRecord* r = FindFileRecord(v.volume, at);
    ASSERT_NE(r, nullptr);
    at = r->parent;
  }
  EXPECT_EQ(at, kLostFolderId);
}

TEST(DepthAnalysis, NamesAndSecondParentsOfMergedEntries) {
  TestVolume v;
  // A Win32 name replaces a DOS name, not the other way round.
  for (bool dosFirst : {true, false}) {
    LogDerivedRecord dos = Entry(kLogKindIndexAdd, 80, 1, 5, u"LONGNA~1.DOC");
    dos.nameSpace = 2;
    LogDerivedRecord win = Entry(kLogKindIndexAdd, 80, 2, 5, u"Long name.doc");
    win.nameSpace = 1;
    LogDerivedRecord group[2] = {dosFirst ? dos : win, dosFirst ? win : dos};
    group[0].lsn = 1;
    group[1].lsn = 2;
    LogDerivedList merged;
    MergeLogRecordGroup(v.volume, group, 2, merged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(merged[0].file.name), "Long name.doc");
    FreeLogDerivedRecords(merged);
    FreeMem(dos.file.name);
    FreeMem(win.file.name);
  }
  // An entry named with a leading '$' after the first one: a second copy under its parent.
  LogDerivedRecord group[2] = {Entry(kLogKindIndexAdd, 81, 1, 5, u"$Tops"), Entry(kLogKindIndexAdd, 81, 2, 11, u"$Tops")};
  LogDerivedList merged;
  MergeLogRecordGroup(v.volume, group, 2, merged);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].file.parent, 5u);
  EXPECT_EQ(merged[1].file.parent, 11u);
  FreeLogDerivedRecords(merged);
  for (LogDerivedRecord& g : group) FreeMem(g.file.name);
}

TEST(DepthAnalysis, WhereALogOnlyFilesDataIsTakenToLie) {
  // A resident file's bytes were in its MFT record: it keeps no extents, also on a volume at
  // sector 0 (where a run at cluster 0 would deliver the boot sector).
  for (uint64_t start : {0u, 2048u}) {
    TestVolume v(start);
    FileRecord file{};
    file.id = 30;
    file.size = 300;
    file.flags = kFlagResident;
    FixLogFileLocation(v.volume, file);
    EXPECT_EQ(file.location, 0u);
    EXPECT_EQ(file.extra, nullptr);
    EXPECT_FALSE(file.flags & kFlagResident);
  }
  struct Case {
    uint64_t start;
    uint32_t neighbour;
    uint64_t location, size, fileSize;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 29, 1000, 5000, 100, 1016},              // after the record before it
      {0, 31, 4000, 100, 8192, 4000 - 16},         // ends where the next one begins
      {2048, 31, 2060, 100, 1 << 20, 2048 + 128},  // would start before the volume: no guess
      {0, 31, 8, 100, 1 << 20, 128},               // would start before sector 0: no guess
  };
  for (const Case& c : cases) {
    TestVolume v(c.start);
    FileRecord* n = v.Add(c.neighbour, kRootFolderId, u"n.bin", kKindExistingFile, c.size, c.location);
    ASSERT_NE(n, nullptr);
    FileRecord file{};
    file.id = 30;
    file.size = c.fileSize;
    EXPECT_TRUE(GuessLocationFromNeighbours(v.volume, file));
    EXPECT_EQ(file.location, c.expected) << c.neighbour << " " << c.location;
  }
  TestVolume v;
  FileRecord low{};
  low.id = 19;
  EXPECT_FALSE(GuessLocationFromNeighbours(v.volume, low));
}
