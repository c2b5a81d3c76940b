// The after-scan organisation on a real disk image: an MBR with a FAT32 volume (mkfs.fat, mtools)
// and an NTFS volume (mkntfs and the libntfs-3g generator), both with live and deleted files, and
// real files laid into the free space. Through `unearth-probe deep` (result volumes, their files,
// copies) and in process (settings, duplicates, a stop during the organisation).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Platform/HeadlessUiBridge.h"
#include "support/NtfsFixtures.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

struct Laid {
  uint64_t sector = 0;
  std::string extension;
  std::string file;
};

// The disk images of tests/fixtures/make-afterscan-disk.sh, made once per test program.
class AfterScanDisk {
 public:
  static const AfterScanDisk& Get() {
    static AfterScanDisk disk;
    return disk;
  }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  const std::vector<Laid>& LaidFiles() const { return laid_; }
  ~AfterScanDisk() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

 private:
  AfterScanDisk() {
    const NtfsFixtures& ntfs = NtfsFixtures::Get();
    if (!ntfs.Error().empty()) {
      error_ = ntfs.Error();
      return;
    }
    dir_ = fs::temp_directory_path() / ("unearth-afterscan-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    int code = -1;
    const std::string log = RunShellCommand(std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-afterscan-disk.sh '" +
                                                dir_.string() + "' '" + ntfs.Windows().path + "' 2>&1",
                                            &code);
    if (code != 0) {
      error_ = "make-afterscan-disk.sh failed: " + log;
      return;
    }
    std::ifstream in(File("laid.txt"));
    Laid l;
    while (in >> l.sector >> l.extension >> l.file) laid_.push_back(l);
  }
  fs::path dir_;
  std::string error_;
  std::vector<Laid> laid_;
};

std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

std::string ReadAll(const std::string& path) {
  return SlurpFile<std::string>(path);
}

// The probe's output: volume lines in order, and the file lines with the caption left out.
struct DeepOutput {
  std::vector<std::string> volumeKinds;  // "<fsKind>/<splitKind>" in order
  std::set<std::string> files;           // "<d|f> TAB <deleted> TAB <size> TAB /<path below the caption>"
  std::set<std::string> carvedPaths;     // paths below the carved-file volume's caption
};

DeepOutput ParseDeep(const std::string& output) {
  DeepOutput out;
  std::string carvedCaption;
  std::istringstream in(output);
  std::string line;
  static const std::regex caption(R"(\t/([^/]*)(/.*)$)");
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    std::getline(fields, first, '\t');
    if (first == "volume") {
      std::string index, kind, split, start, count, name;
      std::getline(fields, index, '\t');
      std::getline(fields, kind, '\t');
      std::getline(fields, split, '\t');
      std::getline(fields, start, '\t');
      std::getline(fields, count, '\t');
      std::getline(fields, name);
      out.volumeKinds.push_back(kind + "/" + split);
      if (kind == "14") carvedCaption = name;
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, caption)) continue;
    if (m[1] == carvedCaption) out.carvedPaths.insert(m[2]);
    out.files.insert(line.substr(0, static_cast<size_t>(m.position(0))) + "\t" + m[2].str());
  }
  return out;
}

std::string Probe(const std::string& args, int& code) {
  return RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>/dev/null", &code);
}

class AfterScanImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AfterScanDisk::Get().Error().empty()) GTEST_SKIP() << AfterScanDisk::Get().Error();
  }
  const AfterScanDisk& disk_ = AfterScanDisk::Get();
};

TEST_F(AfterScanImageTest, DeepListsThePartitionsAndTheCarvedFilesAndCopiesThem) {
  int code = -1;
  const DeepOutput listed = ParseDeep(Probe("list '" + disk_.File("disk.img") + "'", code));
  ASSERT_EQ(code, 0);
  size_t deleted = 0;
  for (const std::string& line : listed.files) deleted += line.rfind("f\t1\t", 0) == 0;
  ASSERT_GE(deleted, 2u) << "the fixture has deleted files on both volumes";

  const fs::path out = fs::path(disk_.File("out"));
  const std::string output = Probe("deep '" + disk_.File("disk.img") + "' --out '" + out.string() + "'", code);
  ASSERT_EQ(code, 0) << output;
  const DeepOutput deep = ParseDeep(output);
  // FAT32 existing and deleted, NTFS existing and deleted, then the carved-file volume.
  EXPECT_EQ(deep.volumeKinds, (std::vector<std::string>{"11/1", "11/2", "12/1", "12/2", "14/0"}));
  for (const std::string& line : listed.files) EXPECT_TRUE(deep.files.count(line)) << "missing: " << line;

  // A carved file at every laid file's start, in its type's folder, copied with the file's bytes.
  for (const Laid& laid : disk_.LaidFiles()) {
    const std::string tail = "/" + laid.extension + "/" + Hex(laid.sector) + "." + laid.extension;
    std::string found;
    for (const std::string& path : deep.carvedPaths) {
      if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) found = path;
    }
    ASSERT_FALSE(found.empty()) << "no carved file " << tail;
    std::string copy;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.path().filename() == Hex(laid.sector) + "." + laid.extension) copy = ReadAll(entry.path().string());
    }
    const std::string original = ReadAll(disk_.File(laid.file));
    ASSERT_GE(copy.size(), original.size()) << tail;
    EXPECT_EQ(copy.substr(0, original.size()), original) << tail;
  }
  EXPECT_NE(output.find("failed 0"), std::string::npos);
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

TEST_F(AfterScanImageTest, PartitionsAreFoundFromBootSectorsWithoutTheTable) {
  int code = -1;
  const DeepOutput listed = ParseDeep(Probe("list '" + disk_.File("disk.img") + "'", code));
  ASSERT_EQ(code, 0);
  // zeroed.img: the partition table is gone; wiped.img: the NTFS volume's first boot sector too, so
  // it is found from its backup at the volume's end.
  for (const char* image : {"zeroed.img", "wiped.img"}) {
    const DeepOutput deep = ParseDeep(Probe("deep '" + disk_.File(image) + "'", code));
    ASSERT_EQ(code, 0) << image;
    EXPECT_EQ(deep.volumeKinds, (std::vector<std::string>{"11/1", "11/2", "12/1", "12/2", "14/0"})) << image;
    for (const std::string& line : listed.files) EXPECT_TRUE(deep.files.count(line)) << image << " missing: " << line;
  }
}

// ---- In process ----

uint32_t g_parses = 0;
uint32_t g_stopAtParse = 0;

// The real parsers, with a stop requested on the chosen parse.
uint32_t StoppingParser(VolumeRecord& record, std::atomic<uint32_t>* state) {
  if (++g_parses == g_stopAtParse && state) state->store(kScanStopRequested);
  switch (record.fsKind) {
    case kFsKindNtfs:
      return NtfsParseFileSys(state, record);
    case kFsKindFat16:
    case kFsKindFat32:
      return FatParseFileSys(record, state);
    default:
      return 0;
  }
}

// A finished deep scan of an image, after which the organisation is run again by the tests with
// other settings. The hit table and the scanned device stay as the scan left them.
class AfterScanInProcessTest : public AfterScanImageTest {
 protected:
  void SetUp() override {
    AfterScanImageTest::SetUp();
    if (IsSkipped()) return;
    InitTypeNames();
    SetConfigLoaded(true);
    MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
    MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
    ResetScanSettingsForTest();
    bridge_.SetMessageAnswer(0);
    InstallUiBridge(&bridge_);
  }
  void TearDown() override {
    SetQuickParserForTest(nullptr);
    bridge_.Stop();
    InstallUiBridge(nullptr);
    ClearHitTable();
    ResetScanSettingsForTest();
    BuildFileTypeCatalogue();
    ClearMftGroups();
    ClearVisitedLbaList();
    ClearExfatDirLbaList();
    ClearPartitionStartList();
  }

  void Scan(const std::string& image) {
    VolumeRecord device;
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image), handle.Get()));
    device.deviceKind = kDeviceKindDisk;
    device.name = device.devicePath = device.diskModel = Utf8ToUtf16(image);
    device.diskSectors = device.sectorCount = GetDeviceSize(handle.Get()) / kSectorSize;
    device.recoveryMode = 1;
    SetScanDevice(device);
    ShowDeepScanSettings();
    std::atomic<uint32_t> state{kScanRunning};
    StartDeepScanThreads(&state);
    JoinDeepScan();
    ASSERT_EQ(state.load(), kScanFinished);
  }

  // The organisation once more, as at the end of a scan.
  bool Organise(VolumeList& out, ScanState* state = nullptr) {
    ClearPartitionStartList();
    ScanState running{kScanRunning};
    return HandFoundInfo(state ? state : &running, out) != 0;
  }

  static void EditSettings(void (*edit)(ScanSettings&)) {
    ScanSettings s = GetScanSettings();
    edit(s);
    SetScanSettings(s);
  }

  // (location, type) of the files of the carved-file volume, and of the named files of the others.
  static std::set<std::pair<uint64_t, uint32_t>> Files(const VolumeList& volumes, bool carved) {
    std::set<std::pair<uint64_t, uint32_t>> out;
    for (const VolumeRecord& v : volumes) {
      if ((v.fsKind == kFsKindCarved) != carved) continue;
      for (uint32_t id = 1; id < v.nextId; ++id) {
        const FileRecord* r = FindFileRecord(v, id);
        if (r && !IsFolderRecord(*r) && r->location != 0) out.emplace(r->location, r->typeId);
      }
    }
    return out;
  }

  HeadlessUiBridge bridge_;
};

TEST_F(AfterScanInProcessTest, DuplicatesAndTypeSettings) {
  Scan(disk_.File("disk.img"));
  VolumeList plain;
  ASSERT_TRUE(Organise(plain));
  const auto found = Files(plain, false);
  const auto carved = Files(plain, true);
  // live.jpg on the FAT volume is carved as well while duplicates are kept.
  std::vector<std::pair<uint64_t, uint32_t>> shared;
  for (const auto& f : found) {
    if (carved.count(f)) shared.push_back(f);
  }
  ASSERT_FALSE(shared.empty());
  FreeResultVolumes(plain);

  EditSettings([](ScanSettings& s) { s.RemoveDuplicates = 1; });
  VolumeList noDuplicates;
  ASSERT_TRUE(Organise(noDuplicates));
  const auto carvedOnce = Files(noDuplicates, true);
  for (const auto& f : shared) EXPECT_FALSE(carvedOnce.count(f)) << f.first;
  for (const Laid& laid : disk_.LaidFiles()) {
    EXPECT_TRUE(carvedOnce.count({laid.sector, GetTypeIdByFileName(Utf8ToUtf16("x." + laid.extension))})) << laid.file;
  }
  FreeResultVolumes(noDuplicates);

  // JPEG switched off in the type tree: no carved JPEG; the found file systems keep theirs.
  std::vector<FileCategoryRecord> categories;
  std::vector<FileTypeRecord> types;
  GetFileCategories(categories, 1);
  GetFileTypes(types, 1);
  const uint32_t jpg = GetTypeIdByFileName(u"x.jpg");
  types[jpg].selected = 0;
  ASSERT_NE(SetFileTypeChoices(categories, types), 0u);
  VolumeList noJpeg;
  ASSERT_TRUE(Organise(noJpeg));
  for (const auto& f : Files(noJpeg, true)) EXPECT_NE(f.second, jpg) << f.first;
  EXPECT_EQ(Files(noJpeg, false), found);
  FreeResultVolumes(noJpeg);
}

TEST_F(AfterScanInProcessTest, FileSystemSettingsDropPartitionsFoundFromHits) {
  Scan(disk_.File("zeroed.img"));
  EditSettings([](ScanSettings& s) { s.ScanFat = 0; });
  VolumeList out;
  ASSERT_TRUE(Organise(out));
  std::vector<uint32_t> kinds;
  for (const VolumeRecord& v : out) kinds.push_back(v.fsKind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{kFsKindNtfs, kFsKindNtfs, kFsKindCarved}));
  FreeResultVolumes(out);
}

TEST_F(AfterScanInProcessTest, AFolderLocationGetsNoPartitionsFromHits) {
  Scan(disk_.File("zeroed.img"));
  const VolumeRecord scanned = CurrentVolume;
  VolumeRecord folder = scanned;
  folder.deviceKind = kDeviceKindFolder;
  folder.locationPath = u"/media/photos";
  SetCurrentVolume(folder);
  VolumeList out;
  ASSERT_TRUE(Organise(out));
  SetCurrentVolume(scanned);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fsKind, kFsKindCarved);
  EXPECT_FALSE(Files(out, true).empty());
  FreeResultVolumes(out);
}

TEST_F(AfterScanInProcessTest, StopDuringTheOrganisationLeavesNothing) {
  // disk.img: the two real partitions are parsed; zeroed.img: the partitions from boot sectors.
  for (const char* image : {"disk.img", "zeroed.img"}) {
    Scan(disk_.File(image));
    for (uint32_t stopAt : {1u, 2u}) {
      SetQuickParserForTest(StoppingParser);
      g_parses = 0;
      g_stopAtParse = stopAt;
      ClearMftGroups();
      ClearVisitedLbaList();
      ClearExfatDirLbaList();
      const uint64_t before = HeapTotalBytes();
      ScanState state{kScanRunning};
      VolumeList out;
      EXPECT_FALSE(Organise(out, &state)) << image << " stop at parse " << stopAt;
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(out.capacity(), 0u);
      ClearMftGroups();
      ClearVisitedLbaList();
      ClearExfatDirLbaList();
      EXPECT_EQ(HeapTotalBytes(), before) << image << " stop at parse " << stopAt;
      SetQuickParserForTest(nullptr);
    }
    ClearHitTable();
  }
}

TEST_F(AfterScanInProcessTest, AScanStoppedWhileOrganisingGivesBackItsMemory) {
  // The two real partitions are parsed before the scan (shown while scanning); the third parse is
  // the organisation's own, and the stop comes there.
  FoundFileStore store;
  SetScanStore(&store);
  ClearHitTable();
  const uint64_t before = HeapTotalBytes();
  SetQuickParserForTest(StoppingParser);
  g_parses = 0;
  g_stopAtParse = 3;
  VolumeRecord device;
  {
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(disk_.File("disk.img")), handle.Get()));
    device.deviceKind = kDeviceKindDisk;
    device.name = device.devicePath = device.diskModel = Utf8ToUtf16(disk_.File("disk.img"));
    device.diskSectors = device.sectorCount = GetDeviceSize(handle.Get()) / kSectorSize;
    device.recoveryMode = 1;
  }
  SetScanDevice(device);
  ShowDeepScanSettings();
  std::atomic<uint32_t> state{kScanRunning};
  StartDeepScanThreads(&state);
  JoinDeepScan();
  SetScanStore(nullptr);
  EXPECT_EQ(g_parses, 3u);
  EXPECT_EQ(state.load(), kScanStopRequested);
  {
    StoreReadLock lock(store.StoreLock);
    EXPECT_EQ(store.volumeCount, 0u) << "the store was rebuilt from a stopped organisation";
  }
  ClearFileStore(store);
  ClearHitTable();
  ClearMftGroups();
  ClearVisitedLbaList();
  ClearExfatDirLbaList();
  EXPECT_EQ(HeapTotalBytes(), before);
}

}  // namespace
