#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/PickTestSupport.h"
#include "Recover/Copier.h"
#include "Recover/RecycleBin.h"
#include "support/SparseImage.h"
#include "support/WholeFile.h"

namespace {

using Bytes = std::vector<std::byte>;

void PutLe(Bytes& b, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::byte>(value >> (8 * i));
}

// A version 1 index file: fixed fields and a 260-unit path field, 544 bytes.
Bytes IndexV1(uint64_t size, uint64_t time, std::u16string_view path) {
  Bytes b(544);
  PutLe(b, 0, 1, 8);
  PutLe(b, 8, size, 8);
  PutLe(b, 16, time, 8);
  for (size_t i = 0; i < path.size() && i < 259; ++i) PutLe(b, 24 + 2 * i, path[i], 2);
  return b;
}

// A version 2 index file: fixed fields, the path length in units (NUL included, unless a length
// is forced), the path and its NUL.
Bytes IndexV2(uint64_t size, uint64_t time, std::u16string_view path, int64_t forcedLength = -1) {
  Bytes b(28 + 2 * (path.size() + 1));
  PutLe(b, 0, 2, 8);
  PutLe(b, 8, size, 8);
  PutLe(b, 16, time, 8);
  PutLe(b, 24, forcedLength >= 0 ? static_cast<uint64_t>(forcedLength) : path.size() + 1, 4);
  for (size_t i = 0; i < path.size(); ++i) PutLe(b, 28 + 2 * i, path[i], 2);
  return b;
}

Bytes Text(std::string_view s) {
  Bytes b;
  for (char c : s) b.push_back(static_cast<std::byte>(c));
  return b;
}

Bytes ReadWhole(const std::filesystem::path& file) {
  return SlurpFile<Bytes>(file);
}

// 2015-04-04 17:19:52 UTC and the like, from a FILETIME.
std::string UtcText(FileTime t) {
  const time_t seconds = static_cast<time_t>(t / kFileTimeTicksPerSecond) -
                         static_cast<time_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The listings write code units that are not valid text as "<\uXXXX>".
std::u16string FromListing(const std::string& text) {
  std::u16string out;
  std::string run;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "<\\u") == 0 && i + 8 <= text.size() && text[i + 7] == '>') {
      out += Utf8ToUtf16(run);
      run.clear();
      out.push_back(static_cast<char16_t>(std::stoul(text.substr(i + 3, 4), nullptr, 16)));
      i += 8;
    } else {
      run.push_back(text[i++]);
    }
  }
  return out + Utf8ToUtf16(run);
}

class RecycleBinTest : public PickTestBase {
 protected:
  void TearDown() override {
    CurrentVolume.devicePath.clear();
    CurrentVolume.startSector = 0;
    CurrentVolume.sectorCount = 0;
    PickTestBase::TearDown();
  }
};

// --- The index file -----------------------------------------------------------------------------

TEST_F(RecycleBinTest, IndexFilesOfBothVersionsGiveTheFormerPath) {
  const std::u16string report = u"C:\\Users\\Bob\\Docs\\report.txt";
  const std::u16string longName(260, u'n');
  struct Row {
    const char* what;
    Bytes bytes;
    bool ok;
    std::u16string name;
    std::u16string path;
  };
  Bytes trailing = IndexV1(5, 0, u"C:\\a\\name.txt");
  const std::u16string junk = u"\\zz";
  for (size_t i = 0; i < junk.size(); ++i) PutLe(trailing, 24 + 2 * (20 + i), junk[i], 2);
  const Row rows[] = {
      {"version 1", IndexV1(18, 1, report), true, u"report.txt", u"\\Users\\Bob\\Docs\\report.txt"},
      {"version 2", IndexV2(18, 1, report), true, u"report.txt", u"\\Users\\Bob\\Docs\\report.txt"},
      {"drive root", IndexV2(1, 1, u"D:\\x.bin"), true, u"x.bin", u"\\x.bin"},
      {"name of 260", IndexV2(1, 1, u"C:\\" + longName), true, longName, u"\\" + longName},
      {"name of 261", IndexV2(1, 1, u"C:\\" + longName + u"n"), false, u"", u""},
      {"empty name", IndexV2(1, 1, u"C:\\dir\\"), false, u"", u""},
      {"network path", IndexV2(1, 1, u"\\\\server\\share\\a.txt"), false, u"", u""},
      // The path field ends at its declared length.
      {"short declared length", IndexV2(1, 1, u"C:\\a\\b.txt", 6), true, u"b", u"\\a\\b"},
      // A length past the end is not trusted; the path is then looked for in the whole file.
      {"length past the end", IndexV2(1, 1, u"C:\\a\\b.txt", 0xFFFFFFFF), true, u"b.txt", u"\\a\\b.txt"},
      // What follows the path's NUL is not part of it.
      {"bytes after the NUL", trailing, true, u"name.txt", u"\\a\\name.txt"},
      {"0 bytes", Bytes{}, false, u"", u""},
      {"1 byte", Text(":"), false, u"", u""},
      {"3 bytes", Text(":\\a"), false, u"", u""},
      {"no path", Text(std::string(100, 'x')), false, u"", u""},
  };
  for (const Row& row : rows) {
    std::u16string name = u"unchanged";
    std::u16string path;
    EXPECT_EQ(ParseRecycleIndex(row.bytes, name, path), row.ok) << row.what;
    if (!row.ok) continue;
    EXPECT_EQ(name, row.name) << row.what;
    EXPECT_EQ(path, row.path) << row.what;
  }

  RecycleIndexHeader header;
  ASSERT_TRUE(DecodeRecycleIndexHeader(IndexV2(123456789012, 130726415929400000, report), header));
  EXPECT_EQ(header.version, 2u);
  EXPECT_EQ(header.originalSize, 123456789012u);
  EXPECT_EQ(UtcText(header.deletedTime), "2015-04-04 17:19:52");
  EXPECT_EQ(header.pathUnits, report.size() + 1);
  EXPECT_FALSE(DecodeRecycleIndexHeader(IndexV2(1, 1, report, 0xFFFFFFFF), header));
  EXPECT_FALSE(DecodeRecycleIndexHeader(IndexV2(1, 1, report, report.size() + 2), header));
  EXPECT_FALSE(DecodeRecycleIndexHeader(Bytes(27), header));
  Bytes v3 = IndexV2(1, 1, report);
  PutLe(v3, 0, 3, 8);
  EXPECT_FALSE(DecodeRecycleIndexHeader(v3, header));
}

// Real index files of both versions, checked against the listings made from them.
TEST_F(RecycleBinTest, RealIndexFilesMatchTheirListings) {
  const std::filesystem::path samples = std::string(UNEARTH_TESTDATA_DIR) + "/rifiuti2/test/samples";
  if (!std::filesystem::exists(samples)) GTEST_SKIP() << "rifiuti2 samples absent: " << samples;
  int checked = 0;
  int withPath = 0;
  for (const char* dir : {"dir-sample1", "dir-win10-01", "dir-2019-uncpath", "dir-bad-uni"}) {
    std::ifstream listing(samples / (std::string(dir) + ".txt"));
    ASSERT_TRUE(listing) << dir;
    std::string line;
    bool rows = false;
    while (std::getline(listing, line)) {
      if (line.rfind("Index\t", 0) == 0) {
        rows = true;
        continue;
      }
      if (!rows || line.empty()) continue;
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      ASSERT_EQ(f.size(), 5u) << line;
      const Bytes bytes = ReadWhole(samples / dir / f[0]);
      SCOPED_TRACE(std::string(dir) + "/" + f[0]);
      RecycleIndexHeader header;
      ASSERT_TRUE(DecodeRecycleIndexHeader(bytes, header));
      std::u16string name;
      std::u16string path;
      const bool parsed = ParseRecycleIndex(bytes, name, path);
      ++checked;
      if (f[3] == "???") {
        // These files are one byte short and everything after the version is shifted by a
        // byte: the path does not lie on whole code units, and the file is left alone.
        EXPECT_EQ(bytes.size(), 543u);
        EXPECT_FALSE(parsed);
        continue;
      }
      EXPECT_EQ(UtcText(header.deletedTime), f[1]);
      EXPECT_EQ(std::to_string(header.originalSize), f[3]);
      const std::u16string expected = FromListing(f[4]);
      if (expected.size() > 2 && expected[1] == u':') {
        ASSERT_TRUE(parsed);
        EXPECT_EQ(path, expected.substr(2));
        EXPECT_EQ(name, expected.substr(expected.rfind(u'\\') + 1));
        ++withPath;
      } else {
        EXPECT_FALSE(parsed) << "a network path names no drive";
      }
    }
  }
  EXPECT_EQ(checked, 29);
  EXPECT_EQ(withPath, 24);
}

// --- The repair on a volume read from an image --------------------------------------------------

// A rebuilt exFAT volume (its files lie contiguously from their location) on an image file that
// is its device.
struct ImageVolume {
  SparseImage image{4096};
  TestVolume t;
  uint64_t nextSector = 16;

  ImageVolume() {
    t.v.fsKind = kFsKindRebuiltExfat;
    t.v.devicePath = image.Path();
    t.v.sectorCount = 4096;
    CurrentVolume.devicePath = image.Path();
    CurrentVolume.startSector = 0;
    CurrentVolume.sectorCount = 4096;
  }
  // A file whose content is written to the image.
  uint32_t File(uint32_t parent, std::u16string_view name, const Bytes& content) {
    const uint64_t at = nextSector;
    image.WriteBytes(at * 512, content.data(), content.size());
    nextSector += content.size() / 512 + 2;
    return t.Add(parent, name, kKindExistingFile, content.size(), true, 0, at);
  }
  Bytes Read(uint32_t id) {
    const FileRecord* r = t.At(id);
    if (!r) return {};
    FileExtentList extents;
    EXPECT_TRUE(GetFileExtents(extents, t.v, id));
    OwnedDiskHandle device;
    EXPECT_TRUE(OpenVolumeDevice(t.v, device.Get()));
    Bytes out(r->size);
    void* block = AllocMem(static_cast<uint32_t>(r->size), 1);
    const uint64_t n = ReadFoundFileBytes(block, *r, device.Get(), extents, 0, r->size);
    std::memcpy(out.data(), block, r->size);
    FreeMem(block);
    EXPECT_EQ(n, r->size);
    return out;
  }
  // The id at a path of names from the root, or 0.
  uint32_t At(const std::vector<std::u16string>& names) {
    uint32_t id = kRootFolderId;
    for (const std::u16string& n : names) {
      const FileRecord* r = t.At(id);
      uint32_t found = 0;
      for (uint32_t i = 0; r && i < r->childCount && !found; ++i)
        if (const FileRecord* c = t.At(r->children[i]); c && RecordName(*c) == n) found = r->children[i];
      if (!found) return 0;
      id = found;
    }
    return id;
  }
};

const Bytes kReport = Text("quarterly numbers\n");

// root: Photos/, $Recycle.Bin/ ($RTOP.txt, $ITOP.txt, S-1-5-21-1001/ (...)), $RECYCLE.BIN1/u/.
struct HandBuiltBin {
  ImageVolume iv;
  uint32_t bin = 0;
  uint32_t sid = 0;
  uint32_t report = 0;
  uint32_t self = 0;

  HandBuiltBin() {
    TestVolume& t = iv.t;
    t.Folder(kRootFolderId, u"Photos");
    bin = t.Folder(kRootFolderId, u"$Recycle.Bin");
    uint32_t notBin = t.Folder(kRootFolderId, u"$RECYCLE.BIN1");
    t.Folder(notBin, u"u");
    iv.File(bin, u"$RTOP.txt", Text("top"));
    iv.File(bin, u"$ITOP.txt", IndexV2(3, 1, u"C:\\top.txt"));
    sid = t.Folder(bin, u"S-1-5-21-1001");
    report = iv.File(sid, u"$RABC123.txt", kReport);
    iv.File(sid, u"$IABC123.txt", IndexV2(kReport.size(), 1, u"C:\\Users\\Bob\\Docs\\report.txt"));
    uint32_t old = t.Add(sid, u"$RDEF456", kKindExistingFolder, 0, true, 0, 3000);
    iv.File(old, u"inner.txt", Text("inner"));
    iv.File(sid, u"$IDEF456", IndexV1(5, 1, u"D:\\Users\\Bob\\Old"));
    iv.File(sid, u"$RPHO.jpg", Text("jpeg"));
    iv.File(sid, u"$IPHO.jpg", IndexV2(4, 1, u"C:\\Photos"));
    iv.File(sid, u"$REVIL.txt", Text("evil"));
    iv.File(sid, u"$IEVIL.txt", IndexV2(4, 1, u"C:\\..\\..\\etc\\passwd"));
    iv.File(sid, u"$RBAD.txt", Text("bad"));
    iv.File(sid, u"$IBAD.txt", Text(":\\a"));
    self = t.Add(sid, u"$RSELF", kKindExistingFolder, 0, true, 0, 3100);
    iv.File(self, u"s.txt", Text("s"));
    iv.File(sid, u"$ISELF", IndexV2(1, 1, u"C:\\S-1-5-21-1001\\$RSELF\\x"));
    iv.File(sid, u"desktop.ini", Text("[.ShellClassInfo]"));
  }
};

TEST_F(RecycleBinTest, RecycledFilesReturnUnderTheirFormerNamesAndFolders) {
  HandBuiltBin h;
  ImageVolume& iv = h.iv;
  const Lines before = Tree(iv.t.v);
  // Relinking a volume with orphan adoption repairs its recycle bin.
  RebuildChildLists(iv.t.v, true);

  const FileRecord* bin = iv.t.At(h.bin);
  EXPECT_EQ(NameOf(bin), u"Recycle Bin");
  EXPECT_EQ(GetRecordKind(*bin), kKindDeletedFolder);

  Lines expected;
  for (const std::string& line : before) {
    const bool inBin = line.rfind("$Recycle.Bin/", 0) == 0;
    expected.push_back(line == "$Recycle.Bin/" ? "~Recycle Bin/"
                                                : inBin ? "~Recycle Bin/" + line.substr(13) : line);
  }
  for (const char* prefix : {"~Recycle Bin/", ""}) {
    const std::string p = prefix;
    for (const char* restored : {"~top.txt", "~Users/", "~Users/~Bob/", "~Users/~Bob/~Docs/",
                                 "~Users/~Bob/~Docs/~report.txt", "~Users/~Bob/~Old/",
                                 "~Users/~Bob/~Old/~inner.txt", "~__/", "~__/~__/", "~__/~__/~etc/",
                                 "~__/~__/~etc/~passwd"})
      expected.push_back(p + restored);
  }
  // A file whose former name is an existing folder's is not copied there (the root has a
  // folder Photos; the recycle bin has none).
  expected.push_back("~Recycle Bin/~Photos");
  // The recycled folder's path leads through itself inside the recycle bin: refused there;
  // below the root its folders are made.
  for (const char* restored : {"~S-1-5-21-1001/", "~S-1-5-21-1001/~$RSELF/", "~S-1-5-21-1001/~$RSELF/~x/",
                               "~S-1-5-21-1001/~$RSELF/~x/~s.txt"})
    expected.push_back(restored);
  EXPECT_EQ(Tree(iv.t.v), Sorted(expected));
  EXPECT_SOUND(iv.t.v);

  // The restored file is the "$R" file's data.
  const uint32_t copy = iv.At({u"Users", u"Bob", u"Docs", u"report.txt"});
  ASSERT_NE(copy, 0u);
  EXPECT_NE(copy, h.report);
  EXPECT_EQ(iv.Read(copy), kReport);
  EXPECT_EQ(iv.Read(iv.At({u"Recycle Bin", u"Users", u"Bob", u"Docs", u"report.txt"})), kReport);
  EXPECT_EQ(iv.Read(iv.At({u"Users", u"Bob", u"Old", u"inner.txt"})), Text("inner"));
}

TEST_F(RecycleBinTest, NoFixRecycleKeepsTheFolderAndASecondRepairAddsNothing) {
  SetBaseCfgValue(u"NoFixRecycle", u"1");
  HandBuiltBin h;
  FixRecycleBin(h.iv.t.v);
  const FileRecord* bin = h.iv.t.At(h.bin);
  EXPECT_EQ(NameOf(bin), u"$Recycle.Bin");
  EXPECT_EQ(GetRecordKind(*bin), kKindExistingFolder);
  EXPECT_NE(h.iv.At({u"Users", u"Bob", u"Docs", u"report.txt"}), 0u);
  EXPECT_NE(h.iv.At({u"$Recycle.Bin", u"Users", u"Bob", u"Old", u"inner.txt"}), 0u);
  const Lines once = Tree(h.iv.t.v);
  FixRecycleBin(h.iv.t.v);
  EXPECT_EQ(Tree(h.iv.t.v), once);
  EXPECT_SOUND(h.iv.t.v);
}

TEST_F(RecycleBinTest, OnlyRepairedKindsAndBinsWithUserFoldersAreRestored) {
  {
    // FAT16 volumes are not repaired.
    HandBuiltBin h;
    h.iv.t.v.fsKind = kFsKindFat16;
    const Lines before = Tree(h.iv.t.v);
    FixRecycleBin(h.iv.t.v);
    EXPECT_EQ(Tree(h.iv.t.v), before);
  }
  {
    // A recycle bin without user folders is renamed, and nothing is restored.
    ImageVolume iv;
    uint32_t bin = iv.t.Folder(kRootFolderId, u"$RECYCLE.BIN");
    iv.File(bin, u"$RTOP.txt", Text("top"));
    iv.File(bin, u"$ITOP.txt", IndexV2(3, 1, u"C:\\top.txt"));
    FixRecycleBin(iv.t.v);
    EXPECT_EQ(Tree(iv.t.v), Sorted({"~Lost Files/", "~Recycle Bin/", "~Recycle Bin/$ITOP.txt",
                                     "~Recycle Bin/$RTOP.txt"}));
  }
  {
    // Without a readable device nothing is paired.
    HandBuiltBin h;
    h.iv.t.v.devicePath = u"/nonexistent/unearth-device";
    FixRecycleBin(h.iv.t.v);
    EXPECT_EQ(h.iv.At({u"Users"}), 0u);
    EXPECT_NE(h.iv.At({u"Recycle Bin"}), 0u);
  }
}

// The real recycle bins of a Windows 10 and a Vista machine (index versions 2 and 1) with the
// data files that survived beside their index files.
TEST_F(RecycleBinTest, RealRecycleBinsAreRestored) {
  const std::filesystem::path samples = std::string(UNEARTH_TESTDATA_DIR) + "/rifiuti2/test/samples";
  if (!std::filesystem::exists(samples)) GTEST_SKIP() << "rifiuti2 samples absent: " << samples;
  ImageVolume iv;
  uint32_t bin = iv.t.Folder(kRootFolderId, u"$RECYCLE.BIN");
  for (const char* dir : {"dir-win10-01", "dir-sample1"}) {
    uint32_t user = iv.t.Folder(bin, U16(std::string("S-1-5-21-") + dir));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(samples / dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) iv.File(user, Utf8ToUtf16(file.filename().string()), ReadWhole(file));
  }
  FixRecycleBin(iv.t.v);

  struct Restored {
    std::vector<std::u16string> path;
    const char* dataFile;
  };
  const std::u16string digits = [] {
    std::u16string s;
    for (int i = 0; i < 23; ++i) s += u"1234567890";  // 230 digits
    return s;
  }();
  const Restored restored[] = {
      {{u"Users", u"tester", u"Pictures", u"web-canvas.png"}, "dir-win10-01/$RQ7LAXT.png"},
      {{u"Temp", u"foobat.txt.txt"}, "dir-win10-01/$R7R52EG.txt"},
      {{u"Users", u"tester", digits}, "dir-win10-01/$RKEGS1G"},
      {{u"Users", u"student", u"Desktop", u"New Rich Text Document.rtf"}, "dir-sample1/$RUVFB0M.rtf"},
      {{u"Users", u"student", u"Desktop", u"New Text Document blah.txt"}, "dir-sample1/$R1IS2OK.txt"},
  };
  for (const Restored& r : restored) {
    const uint32_t id = iv.At(r.path);
    ASSERT_NE(id, 0u) << r.dataFile;
    EXPECT_EQ(GetRecordKind(*iv.t.At(id)), kKindDeletedFile);
    const Bytes data = ReadWhole(samples / r.dataFile);
    EXPECT_EQ(iv.t.At(id)->size, data.size()) << r.dataFile;
    if (!data.empty()) {
      EXPECT_EQ(iv.Read(id), data) << r.dataFile;
    }
  }
  // Index files whose data file is gone restore nothing.
  const uint32_t temp = iv.At({u"Temp"});
  ASSERT_NE(temp, 0u);
  EXPECT_EQ(iv.t.At(temp)->childCount, 1u);
  EXPECT_EQ(iv.At({u"Temp", u"FAU"}), 0u);
  EXPECT_SOUND(iv.t.v);
}

}  // namespace
