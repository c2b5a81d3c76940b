// NTFS volumes made by Windows (testdata/ntfs_samples, see its ReadMe.md), run through the quick-scan
// road: each image is unpacked (sparse) into a private temporary folder, its partition table read,
// the volume parsed and put in the found-file store, and every live file saved with the copier.
// The listing is compared with a peer tool's (sleuthkit's fls; ntfs-3g's ntfsls where sleuthkit
// cannot read the volume) and every copy with the peer's copy of the same record (icat, ntfscat)
// by SHA-256. The facts of the ReadMe that the engine keeps are pinned too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Recover/Copier.h"
#include "Recover/PreviewQueue.h"
#include "support/NtfsFixtures.h"
#include "support/RecoverToPath.h"
#include "support/ParsedVolume.h"

namespace fs = std::filesystem;

namespace {

// Files above this size are listed and compared by size but not copied: the 64 GiB image holds a
// 64 MiB $LogFile and a 640 MiB shadow-copy store.
constexpr uint64_t kCopyLimit = 16 << 20;

// A file whose copy differs from the peer's by design, and why. A refused copy fails and leaves
// no file behind; any other copy must be the clusters of its first run as they lie on the volume,
// then zeros.
struct ByDesign {
  const char* path;
  const char* why;
  bool refused;
};

struct Sample {
  const char* name;     // test name
  const char* archive;  // in ntfs_samples
  const char* image;    // the image inside it
  uint64_t clusterBytes;
  // sleuthkit reads the volume; it cannot read one of 2 MiB clusters (byte 0xF4: 4096 sectors),
  // whose peer is ntfs-3g.
  bool sleuthkit;
  std::vector<ByDesign> byDesign;
  // A file whose times are pinned: the $STANDARD_INFORMATION creation and modification times, UTC.
  const char* timedFile;
  int64_t created;
  int64_t modified;
};

const Sample kSamples[] = {
    // ntfs-3g's ntfscat serves $MFT and $MFTMirr from its own copy, with the update sequences
    // applied; the volume holds them (and the engine copies them) with the sequence numbers.
    {"LargeClusters",
     "ntfs-2m.raw.gz",
     "ntfs-2m.raw",
     2 << 20,
     false,
     {{"$MFT", "ntfscat applies the update sequences", false},
      {"$MFTMirr", "ntfscat applies the update sequences", false}},
     nullptr,
     0,
     0},
    {"Pattern", "ntfs-ptrn.raw.gz", "ntfs-ptrn.raw", 4096, true, {}, nullptr, 0, 0},
    // 1.txt is compressed (the volume was made with compression on): its run list is one cluster
    // of LZNT1 data and a hole, decoded as the peer decodes it.
    {"RamSlack", "ntfs-ramslack.raw.gz", "ntfs-ramslack.raw", 4096, true, {}, nullptr, 0, 0},
    // /test/1.txt: $STANDARD_INFORMATION created 12:35:06, modified 12:35:17, accessed 12:37:55;
    // its $FILE_NAME and the folder's index entry hold other times. The engine keeps the creation
    // and modification times of $STANDARD_INFORMATION and no access time at all.
    {"LastAccess", "ntfs-lastaccess.raw.gz", "ntfs-lastaccess.raw", 4096, true, {}, "test/1.txt",
     1551616506 /* 2019-03-03 12:35:06 */, 1551616517 /* 2019-03-03 12:35:17 */},
    // /test/test.txt: $STANDARD_INFORMATION says 2015-11-03, its $FILE_NAME 2014-12-12 and the
    // folder's index entry 2016-09-24. The engine takes $STANDARD_INFORMATION's.
    {"SiVersusFn", "ntfs-si-vs-fn.raw.gz", "ntfs-si-vs-fn.raw", 4096, true, {}, "test/test.txt",
     1446554039 /* 2015-11-03 12:33:59 */, 1446554039},
    // A 64 GiB volume (a sparse tar member, unpacked in well under a second) with shadow copies.
    // The shadow-copy files in System Volume Information have an initialized size of 0: Windows
    // and icat read them as zeros, while their clusters hold the shadow copies' data. The engine
    // reads no initialized size and copies the clusters.
    {"ShadowCopies",
     "ntfs.tgz",
     "ntfs.raw",
     4096,
     true,
     {{"System Volume Information/{3808876b-c176-4e48-b7ae-04046e6cc752}", "initialized size 0", false},
      {"System Volume Information/{779439b4-ce6a-11ea-8bd1-525400123456}{3808876b-c176-4e48-b7ae-04046e6cc752}",
       "initialized size 0", false}},
     "test_dir_2/file_2_1.txt",
     1595680534 /* 2020-07-25 12:35:34 */,
     1595680548 /* 2020-07-25 12:35:48 */},
};

// A private folder removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/unearth-ntfs-sample-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// The SHA-256 of a command's standard output.
std::string Sha256Of(const std::string& command) {
  return RunShellCommand(command + " | sha256sum").substr(0, 64);
}

// ntfsls -R of a volume image (the volume at byte 0), in the shape of FlsListing. ntfsls shows
// live entries only, without named streams.
std::map<std::u16string, FlsEntry> NtfsLsListing(const std::string& image) {
  std::map<std::u16string, FlsEntry> out;
  std::istringstream lines(RunShellCommand("ntfsls -R -a -s -l -i -F '" + image + "' 2>/dev/null"));
  std::string line;
  std::string folder;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '/' && line.back() == ':') {
      // "/$Extend/$RmMetadata/:" opens the listing of that folder.
      folder = line.substr(1, line.size() - 2);
      if (!folder.empty() && folder.back() == '/') folder.pop_back();
      continue;
    }
    // "<inode> <size> <month> <day> <hh:mm> <year> <name>", folders with a trailing '/'.
    std::istringstream fields(line);
    std::string inode, size, month, day, time, year;
    if (!(fields >> inode >> size >> month >> day >> time >> year)) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name == "./" || name == "../" || name.empty()) continue;
    FlsEntry e;
    e.directory = name.back() == '/';
    if (e.directory) name.pop_back();
    e.size = std::stoull(size);
    e.inode = inode;
    out[Utf8ToUtf16(folder.empty() ? name : folder + "/" + name)] = e;
  }
  return out;
}

// Every record of the parsed volume but the root and the lost-files folder, by path (the system
// files of records 0 to 3 included).
std::map<std::u16string, ListedRecord> ListParsed(const VolumeRecord& volume) {
  std::map<std::u16string, ListedRecord> out;
  for (uint32_t id = 0; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (r && id != kRootFolderId && id != kLostFolderId)
      out[RecordPath(volume, id)] = {id, GetRecordKind(*r), r->size};
  }
  return out;
}

// The volume the quick-scan road gives for the image's first NTFS partition.
bool FindNtfsVolume(const std::string& image, VolumeRecord& volume) {
  OwnedDiskHandle handle;
  if (!OpenImageFile(Utf8ToUtf16(image), handle.Get())) return false;
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = Utf8ToUtf16(image);
  disk.name = disk.devicePath;
  disk.sectorCount = GetDeviceSize(handle.Get()) / kSectorSize;
  disk.diskSectors = disk.sectorCount;
  VolumeList known;
  VolumeRecord whole = disk;
  whole.deviceKind = kDeviceKindRegion;
  known.push_back(whole);
  VolumeList partitions;
  EXPECT_TRUE(GetDiskPartitions(disk, partitions, known));
  for (const VolumeRecord& p : partitions) {
    if (p.fsKind == kFsKindNtfs) {
      volume = p;
      return true;
    }
  }
  return false;
}

class NtfsSamples : public ::testing::TestWithParam<Sample> {};

}  // namespace

TEST_P(NtfsSamples, ListAndCopiesMatchThePeer) {
  const Sample& sample = GetParam();
  const std::string archive = std::string(UNEARTH_TESTDATA_DIR) + "/ntfs_samples/" + sample.archive;
  if (!fs::exists(archive)) GTEST_SKIP() << "ntfs_samples test data absent";
  const bool sleuthkit = sample.sleuthkit;
  for (const char* tool : sleuthkit ? std::vector<const char*>{"fls", "icat"}
                                    : std::vector<const char*>{"ntfsls", "ntfscat"}) {
    if (!NtfsFixtures::HaveTool(tool)) GTEST_SKIP() << "no " << tool;
  }

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string image = dir.path + "/" + sample.image;
  const std::string unpack = fs::path(archive).extension() == ".tgz"
                                 ? "tar -xzf '" + archive + "' -C '" + dir.path + "' " + sample.image
                                 : "gzip -dc '" + archive + "' | cp --sparse=always /dev/stdin '" + image + "'";
  int exitCode = -1;
  RunShellCommand(unpack + " 2>&1", &exitCode);
  ASSERT_EQ(exitCode, 0) << unpack;

  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
  // The MFT walk against the peer's listing: the log analysis, which adds what only the log
  // remembers, has tests of its own.
  SetBaseCfgValue(u"NoParseLsn", u"1");
  VolumeRecord volume;
  ASSERT_TRUE(FindNtfsVolume(image, volume)) << "no NTFS partition found";
  EXPECT_EQ(NtfsSectorsPerCluster(volume.bootSector) * kSectorSize, sample.clusterBytes);
  SetCurrentVolume(volume);
  std::atomic<uint32_t> state{0};
  ASSERT_EQ(QuickParseFileSys(volume, &state), 1u);
  SetBaseCfgValue(u"NoParseLsn", u"");
  MakeTableOwner(volume);
  // No record of these volumes has an attribute list (whose other records would not be read).
  EXPECT_EQ(LastWalkAttributeListCount(), 0u);

  // ---- The listing against the peer's ----
  const std::string start = std::to_string(volume.startSector);
  std::string partition;  // the volume alone, for ntfs-3g's tools, which take no offset
  std::map<std::u16string, FlsEntry> peer;
  if (sleuthkit) {
    peer = FlsListing(image, false, "-o " + start);
  } else {
    partition = dir.path + "/volume.raw";
    RunShellCommand("dd if='" + image + "' of='" + partition + "' bs=1M iflag=skip_bytes skip=" +
                        std::to_string(volume.startSector * kSectorSize) + " conv=sparse status=none",
                    &exitCode);
    ASSERT_EQ(exitCode, 0);
    peer = NtfsLsListing(partition);
  }
  ASSERT_GT(peer.size(), 20u) << "the peer could not read the volume";
  const std::map<std::u16string, ListedRecord> ours = ListParsed(volume);
  // The recycle-bin repair gives "$RECYCLE.BIN" the language text "RecycleBin" as its name and
  // the deleted state.
  const std::u16string recycle = GetLangText(u"RecycleBin");
  std::set<std::u16string> matched;                           // our paths the peer lists
  std::vector<std::pair<std::u16string, uint32_t>> liveFiles;  // peer path, id
  for (const auto& [peerPath, e] : peer) {
    // Named streams are not a file's content: only the unnamed $DATA is listed. sleuthkit names a
    // file that holds only named streams by its streams ("$Secure:$SDS").
    const size_t colon = peerPath.find(u':');
    std::u16string path = peerPath.substr(0, colon);
    if (path.rfind(u"$RECYCLE.BIN", 0) == 0) path.replace(0, 12, recycle);
    matched.insert(path);
    if (colon != std::u16string::npos) continue;
    const std::string shown = Utf16ToUtf8(peerPath);
    const auto it = ours.find(path);
    EXPECT_NE(it, ours.end()) << "missing " << shown;
    if (it == ours.end()) continue;
    const bool deleted = e.deleted || peerPath == u"$RECYCLE.BIN";
    const uint32_t kind = e.directory ? (deleted ? kKindDeletedFolder : kKindExistingFolder)
                                      : (deleted ? kKindDeletedFile : kKindExistingFile);
    EXPECT_EQ(it->second.kind, kind) << shown;
    // $MFT and $AttrDef make way for the lost-files folder (id 4): they get fresh ids.
    if (peerPath != u"$MFT" && peerPath != u"$AttrDef") {
      EXPECT_EQ(it->second.id, std::stoul(e.inode)) << shown;
    }
    if (!e.directory) {
      EXPECT_EQ(it->second.size, e.size) << shown;
      if (!e.deleted) liveFiles.emplace_back(peerPath, it->second.id);
    }
  }
  for (const auto& [path, o] : ours) EXPECT_TRUE(matched.count(path)) << "extra " << Utf16ToUtf8(path);

  // ---- Facts of the ReadMe ----
  if (sample.timedFile) {
    const auto it = ours.find(Utf8ToUtf16(sample.timedFile));
    ASSERT_NE(it, ours.end()) << sample.timedFile;
    const FileRecord* r = FindFileRecord(volume, it->second.id);
    EXPECT_EQ(r->created, TimeToTimestamp(sample.created));
    EXPECT_EQ(r->modified, TimeToTimestamp(sample.modified));
  }

  // ---- Every live file through the copier, against the peer's copy ----
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  ASSERT_EQ(AddVolumeToStore(volume, store, nullptr, false), 1u);
  const uint32_t index = store.volumeCount - 1;
  {
    StoreReadLock lock(store.StoreLock);
    SetCurrentVolume(*StoreVolume(store, index));
  }
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  uint32_t copied = 0;
  uint32_t compressed = 0;
  size_t differing = 0;
  for (const auto& [peerPath, id] : liveFiles) {
    const std::string shown = Utf16ToUtf8(peerPath);
    SCOPED_TRACE(shown);
    const FlsEntry& e = peer.at(peerPath);
    if (e.size > kCopyLimit) continue;
    const std::string target = dir.path + "/copy" + std::to_string(id);
    const ByDesign* asIs = nullptr;
    for (const ByDesign& s : sample.byDesign) {
      if (shown == s.path) asIs = &s;
    }
    if (asIs && asIs->refused) {
      // The copy fails; nothing is made, and a file already at the target is left as it was.
      ++differing;
      EXPECT_EQ(RecoverToPath(store, target, progress, index, id, kCopyModeEmptyOnFailure), 0u)
          << asIs->why;
      EXPECT_FALSE(fs::exists(target)) << asIs->why;
      std::ofstream(target, std::ios::binary) << "kept";
      const auto entries = std::distance(fs::directory_iterator(dir.path), fs::directory_iterator());
      EXPECT_EQ(RecoverToPath(store, target, progress, index, id, kCopyModeZeroFill), 0u);
      EXPECT_EQ(NtfsFixtures::ReadFile(target), "kept");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), entries);
      // The memory read of previews and thumbnails delivers nothing either.
      void* block = AllocMem(4096, 1);
      PreviewRequest request;
      ASSERT_TRUE(FillPreviewRequest(store, index, id, kRequestThumbnail, request));
      EXPECT_EQ(ReadPreviewRequestBytes(request, block, 64), 0u);
      FreeMem(block);
      continue;
    }
    ASSERT_EQ(RecoverToPath(store, target, progress, index, id, kCopyModeEmptyOnFailure), 1u);
    ++copied;
    if (sample.timedFile && shown == sample.timedFile) {
      // Both times of the copy are the modification time: no access time is kept. (Read before
      // the copy is read back, which may move its access time.)
      struct stat s {};
      ASSERT_EQ(stat(target.c_str(), &s), 0);
      EXPECT_EQ(s.st_mtime, sample.modified);
      EXPECT_EQ(s.st_atime, sample.modified);
    }
    const std::string copy = NtfsFixtures::ReadFile(target);
    ASSERT_EQ(copy.size(), e.size);
    // An empty file has no content to compare (ntfscat gives a file without unnamed data its
    // first named stream).
    if (e.size == 0) continue;
    const std::string peerSum = Sha256Of(sleuthkit ? "icat -o " + start + " '" + image + "' " + e.inode
                                                   : "ntfscat -i " + e.inode + " '" + partition + "'");
    if (!asIs) {
      EXPECT_EQ(Sha256Of("cat '" + target + "'"), peerSum);
      // Previews and thumbnails read a compressed file (1.txt of RamSlack) decoded, as the copy is.
      PreviewRequest request;
      ASSERT_TRUE(FillPreviewRequest(store, index, id, kRequestFullPreview, request));
      if (request.record.flags & kFlagCompressedData) {
        ++compressed;
        void* block = AllocMem(static_cast<uint32_t>(copy.size()), 1);
        EXPECT_EQ(ReadPreviewRequestBytes(request, block, copy.size()), copy.size());
        EXPECT_EQ(std::memcmp(block, copy.data(), copy.size()), 0);
        FreeMem(block);
      }
      continue;
    }
    ++differing;
    EXPECT_NE(Sha256Of("cat '" + target + "'"), peerSum) << asIs->why;
    StoreReadLock lock(store.StoreLock);
    const FileRecord* r = FindFileRecord(*StoreVolume(store, index), id);
    FileExtentList extents;
    ASSERT_TRUE(r && RunsToExtents(r->extraBytes, extents, r->extra));
    ExtentsToSectors(extents, *StoreVolume(store, index));
    const size_t stored = std::min<uint64_t>(copy.size(), extents[0].sectorCount * kSectorSize);
    std::string raw(stored, '\0');
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, raw.data(), stored, static_cast<off_t>(extents[0].startSector * kSectorSize)),
              static_cast<ssize_t>(stored));
    close(fd);
    EXPECT_TRUE(copy.compare(0, stored, raw) == 0) << asIs->why;
    EXPECT_EQ(copy.find_first_not_of('\0', stored), std::string::npos) << asIs->why;
  }
  EXPECT_GT(copied, 8u);
  if (std::string(sample.name) == "RamSlack") {
    EXPECT_GT(compressed, 0u);
  }
  EXPECT_EQ(differing, sample.byDesign.size());
  ClearFileStore(store);
  ClearMftGroups();
}

INSTANTIATE_TEST_SUITE_P(Windows, NtfsSamples, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });
