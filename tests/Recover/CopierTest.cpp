// The found-file copier and readers: whole recoveries of generated NTFS volumes through the probe
// (against the generator's files and icat), target names, copy modes over unreadable sectors,
// stops, a full target, memory reads, and where recovered files may go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "DiskAccess/SectorIo.h"
#include "Base/ConfigStore.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/StoreQueries.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "Recover/Copier.h"
#include "Recover/PreviewQueue.h"
#include "Recover/UnfinishedCopies.h"
#include "ScanSave/EngineSeams.h"
#include "support/NtfsFixtures.h"
#include "support/RecoverToPath.h"

namespace fs = std::filesystem;

namespace {

// A private folder removed on destruction.
struct CopyTempDir {
  std::string path;
  CopyTempDir() {
    char pattern[] = "/tmp/unearth-copy-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~CopyTempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::u16string U(const std::string& name) const { return Utf8ToUtf16(path + "/" + name); }
  // A target file named `name` in this folder, as the recovery jobs open one in their open folder.
  uint32_t Open(TargetFile& file, const std::string& name) const {
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::u16string made;
    const uint32_t opened = OpenUniqueTargetFileAt(file, folder, Utf8ToUtf16(name), made);
    if (folder >= 0) close(folder);
    return opened;
  }
};

// An image of `sectors` sectors whose sector i is filled with the byte (i * 7 + 1) & 0xFF.
std::string MakePatternImage(const CopyTempDir& dir, uint32_t sectors) {
  const std::string path = dir.path + "/pattern.img";
  std::string bytes(static_cast<size_t>(sectors) * 512, '\0');
  for (uint32_t i = 0; i < sectors; ++i) std::memset(&bytes[static_cast<size_t>(i) * 512], (i * 7 + 1) & 0xFF, 512);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string ExpectedPattern(uint64_t firstSector, uint64_t bytes) {
  std::string out(bytes, '\0');
  for (uint64_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(((firstSector + i / 512) * 7 + 1) & 0xFF);
  return out;
}

// Sectors [kBadFirst, kBadLast] of every device fail to read.
constexpr uint64_t kBadFirst = 9000;
constexpr uint64_t kBadLast = 9001;
std::atomic<uint32_t> PieceReads{0};
ssize_t FailingReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  PieceReads.fetch_add(1);
  const uint64_t first = offset / 512;
  const uint64_t last = (offset + bytes - 1) / 512;
  if (first <= kBadLast && last >= kBadFirst) return -1;
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

struct OpenImage {
  OwnedDiskHandle handle;
  explicit OpenImage(const std::string& path) { OpenImageFile(Utf8ToUtf16(path), handle.Get()); }
};

FileExtent Extent(uint64_t start, uint64_t count, bool sparse = false) {
  FileExtent e;
  e.startSector = start;
  e.sectorCount = count;
  e.sparse = sparse;
  return e;
}

// The NTFS volume at the start of an image, parsed in-process (its volume record made from its
// boot sector) and added to the store as the current volume.
void ParseNtfsImageIntoStore(const std::string& path, FoundFileStore& store) {
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
  VolumeRecord volume;
  {
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path), handle.Get()));
    uint8_t boot[512];
    ASSERT_TRUE(ReadSectors(handle.Get(), boot, 0, 1));
    NtfsRecordFromBoot(volume, boot, handle.Get(), 0);
  }
  volume.devicePath = Utf8ToUtf16(path);
  volume.deviceKind = kDeviceKindImageFile;
  SetCurrentVolume(volume);
  ASSERT_EQ(NtfsParseFileSys(nullptr, volume), 1u);
  RebuildFileStore(store, nullptr, false);
  ASSERT_EQ(AddVolumeToStore(volume, store, nullptr, false), 1u);
}

}  // namespace

// ---- Whole volumes through the probe ------------------------------------------------------------

#ifdef UNEARTH_PROBE
TEST(Recovery, GeneratedVolumesComeBackByteForByte) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!NtfsFixtures::HaveTool("icat")) GTEST_SKIP() << "no sleuthkit";
  for (const NtfsFixtures::Image* image : {&NtfsFixtures::Get().Windows(), &NtfsFixtures::Get().Linux()}) {
    SCOPED_TRACE(image->path);
    CopyTempDir out;
    std::string report;
    ASSERT_TRUE(NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' recover '" + image->path + "' '" + out.path +
                                      "/all'",
                                  report))
        << report;
    EXPECT_NE(report.find("failed 0"), std::string::npos) << report;
    // One folder per volume, named by its caption.
    std::vector<fs::path> volumes;
    for (const auto& e : fs::directory_iterator(out.path + "/all")) volumes.push_back(e.path());
    ASSERT_EQ(volumes.size(), 1u);
    const fs::path root = volumes[0];

    std::map<std::string, uint32_t> inodes;
    for (const auto& e : NtfsFixtures::Fls(image->path)) inodes[e.path] = e.inode;
    std::istringstream manifest(image->manifest);
    std::string kind, deleted, size, path;
    uint32_t files = 0;
    while (std::getline(manifest, kind, '\t') && std::getline(manifest, deleted, '\t') &&
           std::getline(manifest, size, '\t') && std::getline(manifest, path)) {
      if (kind != "f") continue;
      SCOPED_TRACE(path);
      const std::string recovered = NtfsFixtures::ReadFile((root / path.substr(1)).string());
      const std::string source = NtfsFixtures::ReadFile(image->dir + "/source" + path);
      ASSERT_EQ(recovered.size(), std::stoull(size));
      EXPECT_TRUE(recovered == source);
      std::string icat;
      ASSERT_TRUE(NtfsFixtures::Icat(image->path, inodes.at(path.substr(1)), icat));
      EXPECT_TRUE(recovered == icat);
      // Times come back as the volume keeps them (whole seconds); an empty file gets none.
      struct stat s {};
      ASSERT_EQ(stat((root / path.substr(1)).c_str(), &s), 0);
      if (size != "0") {
        EXPECT_EQ(s.st_mtime, 1657271412);
      }
      ++files;
    }
    EXPECT_GT(files, 12u);

    // --deleted-only writes the deleted files alone, in their folders.
    ASSERT_TRUE(NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' recover '" + image->path + "' --out '" +
                                      out.path + "/deleted' --deleted-only",
                                  report));
    EXPECT_NE(report.find("written 4\nfailed 0"), std::string::npos) << report;
    std::set<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(out.path + "/deleted")) {
      if (e.is_regular_file()) got.insert(fs::relative(e.path(), out.path + "/deleted").string());
    }
    const std::string caption = root.filename().string();
    EXPECT_EQ(got, (std::set<std::string>{caption + "/Docs/old.txt", caption + "/deleted.bin",
                                          caption + "/OldFolder/inner.dat", caption + "/OldFolder/Sub/deep.txt"}));
  }
}

// Volumes of 512-byte and 1 KiB clusters and of 4096-byte sectors, alone and as the partition of
// an MBR and a GPT disk: every file the generator made comes back byte for byte.
TEST(Recovery, SmallClusterAnd4096ByteSectorVolumesAloneAndInTables) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!NtfsFixtures::HaveTool("sfdisk")) GTEST_SKIP() << "no sfdisk";
  for (const char* variant : {"c512", "c1024", "s4096"}) {
    std::string error;
    const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant(variant, error);
    ASSERT_NE(image, nullptr) << error;
    for (const char* label : {"", "dos", "gpt"}) {
      SCOPED_TRACE(std::string(variant) + " " + label);
      CopyTempDir out;
      std::string disk = image->path;
      if (*label) {
        disk = out.path + "/disk.img";
        const std::string type = std::string(label) == "gpt" ? "EBD0A0A2-B9E5-4433-87C0-68B99BC0BBC0" : "7";
        std::string ignored;
        ASSERT_TRUE(NtfsFixtures::Run("truncate -s 100M '" + disk + "' && printf 'label: " + label +
                                          "\\nstart=2048, size=131072, type=" + type + "\\n' | sfdisk -q '" + disk +
                                          "' && dd if='" + image->path + "' of='" + disk +
                                          "' bs=512 seek=2048 conv=notrunc,sparse status=none",
                                      ignored));
      }
      std::string report;
      ASSERT_TRUE(NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' recover '" + disk + "' '" + out.path + "/all'",
                                    report))
          << report;
      std::vector<fs::path> volumes;
      for (const auto& e : fs::directory_iterator(out.path + "/all")) volumes.push_back(e.path());
      ASSERT_EQ(volumes.size(), 1u);
      uint32_t files = 0;
      for (const auto& e : NtfsFixtures::Manifest(*image)) {
        if (e.kind != 'f') continue;
        EXPECT_TRUE(NtfsFixtures::ReadFile((volumes[0] / e.path.substr(1)).string()) ==
                    NtfsFixtures::ReadFile(image->dir + "/source" + e.path))
            << e.path;
        ++files;
      }
      EXPECT_GT(files, 12u);
    }
  }
}

// An image cut inside a file: that file and those past the cut fail with their reason and leave
// nothing behind; every file before the cut comes back exact.
TEST(Recovery, TruncatedImageFailsTheCutFiles) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!NtfsFixtures::HaveTool("istat")) GTEST_SKIP() << "no sleuthkit";
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Linux();
  std::map<std::string, uint32_t> inodes;
  for (const auto& e : NtfsFixtures::Fls(image.path)) inodes[e.path] = e.inode;
  // big.bin's first cluster, from the peer's view of its record.
  std::string istat;
  ASSERT_TRUE(NtfsFixtures::Run("istat '" + image.path + "' " + std::to_string(inodes.at("big.bin")) +
                                    " | grep -A1 '^Type: .DATA' | tail -1",
                                istat));
  const uint64_t firstCluster = std::strtoull(istat.c_str(), nullptr, 10);
  ASSERT_GT(firstCluster, 100u);
  CopyTempDir out;
  const std::string cut = out.path + "/cut.img";
  std::string report;
  ASSERT_TRUE(NtfsFixtures::Run("cp --sparse=always '" + image.path + "' '" + cut + "' && truncate -s " +
                                    std::to_string((firstCluster + 100) * 4096) + " '" + cut + "'",
                                report));
  NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' recover '" + cut + "' '" + out.path + "/all' 2>&1", report);
  EXPECT_NE(report.find("big.bin: a piece of the data lies past the end of the device"), std::string::npos) << report;
  std::vector<fs::path> volumes;
  for (const auto& e : fs::directory_iterator(out.path + "/all")) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);
  uint32_t exact = 0;
  uint32_t failed = 0;
  for (const auto& e : NtfsFixtures::Manifest(image)) {
    if (e.kind != 'f' || e.size == 0) continue;
    SCOPED_TRACE(e.path);
    const fs::path recovered = volumes[0] / e.path.substr(1);
    if (fs::exists(recovered)) {
      EXPECT_TRUE(NtfsFixtures::ReadFile(recovered.string()) == NtfsFixtures::ReadFile(image.dir + "/source" + e.path));
      ++exact;
    } else {
      EXPECT_NE(report.find(e.path.substr(1) + ": "), std::string::npos) << report;
      ++failed;
    }
  }
  EXPECT_FALSE(fs::exists(volumes[0] / "big.bin"));
  EXPECT_GT(exact, 5u);
  EXPECT_GT(failed, 1u);
}

namespace {

// `unearth-probe list TARGET OPTIONS` against fls's entries: every file with its deleted flag and
// size, every folder that holds files.
void ExpectProbeListLikeFls(const std::string& target, const std::string& options,
                            const std::vector<NtfsFixtures::FlsEntry>& fls) {
  ASSERT_FALSE(fls.empty());
  std::string listing;
  ASSERT_TRUE(NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' list '" + target + "' " + options, listing));
  std::set<std::string> ours;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // Drop the caption: "<kind>\t<deleted>\t<size>\t/<caption>/<path>".
    const size_t pathAt = line.find("\t/", line.find('\t', line.find('\t') + 1) + 1);
    const size_t captionEnd = line.find('/', pathAt + 2);
    ASSERT_NE(captionEnd, std::string::npos) << line;
    ours.insert(line.substr(0, pathAt + 1) + line.substr(captionEnd + 1));
  }
  std::set<std::string> theirs;
  std::set<std::string> foldersWithFiles;
  for (const auto& e : fls) {
    if (e.stream || e.kind == 'd') continue;
    theirs.insert(std::string("f\t") + (e.deleted ? "1" : "0") + "\t" + std::to_string(e.size) + "\t" + e.path);
    for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      foldersWithFiles.insert(e.path.substr(0, slash));
  }
  for (const std::string& f : theirs) EXPECT_TRUE(ours.count(f)) << f;
  for (const auto& e : fls) {
    if (e.kind != 'd' || !foldersWithFiles.count(e.path)) continue;
    EXPECT_TRUE(ours.count(std::string("d\t") + (e.deleted ? "1" : "0") + "\t0\t" + e.path)) << e.path;
  }
}

}  // namespace

TEST(Recovery, ProbeListingMatchesFls) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!NtfsFixtures::HaveTool("fls")) GTEST_SKIP() << "no sleuthkit";
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Linux();
  ExpectProbeListLikeFls(image.path, "", NtfsFixtures::Fls(image.path));
}

// The NTFS volume of 4096-byte sectors as the first partition of a disk of 4096-byte sectors (GPT
// and MBR, whose LBAs count those sectors), read as an image file and through a loop device of
// that sector size: listed as fls lists it, every file recovered as icat gives it.
TEST(Recovery, DisksOf4096ByteSectors) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!NtfsFixtures::HaveTool("fls") || !NtfsFixtures::HaveTool("sfdisk")) GTEST_SKIP() << "no sleuthkit or sfdisk";
  std::string error;
  const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant("s4096", error);
  ASSERT_NE(image, nullptr) << error;
  const std::vector<NtfsFixtures::FlsEntry> fls = NtfsFixtures::Fls(image->path);
  for (const char* label : {"gpt", "dos"}) {
    CopyTempDir out;
    const std::string disk = out.path + "/disk.img";
    const std::string type = std::string(label) == "gpt" ? "EBD0A0A2-B9E5-4433-87C0-68B99BC0BBC0" : "7";
    std::string loop;
    // The table is written through a loop device of 4096-byte sectors, as on such a disk.
    if (!NtfsFixtures::Run("truncate -s 100M '" + disk + "' && losetup -f --show --sector-size 4096 '" + disk +
                               "' 2>/dev/null",
                           loop)) {
      GTEST_SKIP() << "no loop devices of 4096-byte sectors (needs root)";
    }
    loop.erase(loop.find_last_not_of('\n') + 1);
    std::string ignored;
    const bool made = NtfsFixtures::Run("printf 'label: " + std::string(label) + "\nstart=256, size=16384, type=" + type +
                                            "\n' | sfdisk -q '" + loop + "' 2>&1",
                                        ignored);
    NtfsFixtures::Run("losetup -d '" + loop + "'", ignored);
    ASSERT_TRUE(made) << label;
    ASSERT_TRUE(NtfsFixtures::Run("dd if='" + image->path + "' of='" + disk +
                                      "' bs=4096 seek=256 conv=notrunc,sparse status=none",
                                  ignored));
    ASSERT_TRUE(NtfsFixtures::Run("losetup -f --show -r --sector-size 4096 '" + disk + "'", loop));
    loop.erase(loop.find_last_not_of('\n') + 1);
    for (const std::string& target : {disk, loop}) {
      SCOPED_TRACE(std::string(label) + " " + target);
      ExpectProbeListLikeFls(target, "--part 1", fls);
      const std::string recovered = out.path + "/from-" + std::to_string(target == loop);
      std::string report;
      EXPECT_TRUE(NtfsFixtures::Run(std::string("'") + UNEARTH_PROBE + "' recover '" + target + "' '" + recovered +
                                        "' --part 1",
                                    report))
          << report;
      std::vector<fs::path> volumes;
      for (const auto& e : fs::directory_iterator(recovered)) volumes.push_back(e.path());
      ASSERT_EQ(volumes.size(), 1u);
      uint32_t files = 0;
      for (const auto& e : fls) {
        if (e.kind != 'f' || e.stream || e.path.rfind("$", 0) == 0) continue;
        std::string peer;
        ASSERT_TRUE(NtfsFixtures::Run("icat -b 4096 -o 256 '" + disk + "' " + std::to_string(e.inode), peer));
        EXPECT_TRUE(NtfsFixtures::ReadFile((volumes[0] / e.path).string()) == peer) << e.path;
        ++files;
      }
      EXPECT_GT(files, 12u);
    }
    NtfsFixtures::Run("losetup -d '" + loop + "'", ignored);
  }
}

#endif

// The deleted files of a Windows-made volume (1 KiB clusters, its records given as one cluster),
// saved in-process through the store. The volume record is made from its boot sector directly.
TEST(Recovery, DfttDeletedFilesThroughTheStore) {
  const std::string zip = std::string(UNEARTH_TESTDATA_DIR) + "/dftt/7-undel-ntfs.zip";
  if (!fs::exists(zip)) GTEST_SKIP() << "dftt test data absent";
  CopyTempDir dir;
  std::string report;
  ASSERT_TRUE(NtfsFixtures::Run("unzip -p '" + zip + "' 7-undel-ntfs/7-ntfs-undel.dd > '" + dir.path + "/7.dd'", report));
  FoundFileStore store;
  ASSERT_NO_FATAL_FAILURE(ParseNtfsImageIntoStore(dir.path + "/7.dd", store));
  const uint32_t index = store.volumeCount - 1;
  const std::pair<uint32_t, const char*> expected[] = {
      {37, "9036637712b491904cd0bfbdbe648453"}, {31, "59b20779f69ff9f0ac5fcd2c38835a79"},
      {32, "ffd27bd782bdce67750b6b9ee069d2ef"}, {29, "7a3bc5b763bef201202108f4ba128149"},
      {30, "0e80ab84ef0087e60dfc67b88a1cf13e"}, {36, "59cf0e9cd107bc1e75afb7374f6e05bb"},
      {35, "21121699487f3fbbdb9a4b3391b6d3e0"}, {38, "c229626f6a71b167ad7e50c4f2fccdb1"}};
  ProgressBlock progress;
  for (const auto& [id, md5] : expected) {
    const std::string name = "file" + std::to_string(id);
    ASSERT_EQ(RecoverToPath(store, dir.path + "/" + name, progress, index, id, kCopyModeEmptyOnFailure), 1u) << id;
    std::string sum;
    ASSERT_TRUE(NtfsFixtures::Run("md5sum '" + dir.path + "/" + name + "'", sum));
    EXPECT_EQ(sum.substr(0, 32), md5) << id;
    // Created on 29 February 2004 (a leap day) and written back with that day.
    struct stat s {};
    ASSERT_EQ(stat((dir.path + "/" + name).c_str(), &s), 0);
    EXPECT_GT(s.st_mtime, 1077926400 - 86400);  // 2004-02-28
    EXPECT_LT(s.st_mtime, 1078099200 + 86400);  // 2004-03-02
  }
  // A folder is not saved as a file.
  EXPECT_EQ(RecoverToPath(store, dir.path + "/folder", progress, index, 33, 0), 0u);
  // The first bytes of a file for a preview (the worker's read of a request), and a whole file
  // for the storage readers.
  void* head = AllocMem(64, 1);
  PreviewRequest request;
  ASSERT_TRUE(FillPreviewRequest(store, index, 31, kRequestFullPreview, request));
  EXPECT_EQ(ReadPreviewRequestBytes(request, head, 64), 64u);
  FreeMem(head);
  {
    StoreReadLock lock(store.StoreLock);
    const VolumeRecord* v = StoreVolume(store, index);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenVolumeDevice(*v, handle.Get()));
    void* whole = AllocMem(4096, 1);
    for (const auto& [id, offset, bytes] : {std::tuple<uint32_t, uint64_t, uint64_t>{32, 0, 4096}, {37, 1, 100}}) {
      FileExtentList extents;
      ASSERT_TRUE(GetFileExtents(extents, *v, id));
      EXPECT_EQ(ReadFoundFileBytes(whole, *FindFileRecord(*v, id), handle.Get(), extents, offset, 4096), bytes) << id;
    }
    FreeMem(whole);
  }
  ClearFileStore(store);
}

// ---- Target names ------------------------------------------------------------------------------

TEST(TargetNames, ClashesGetNumbersAndNothingIsOverwritten) {
  CopyTempDir dir;
  struct Step {
    const char* asked;
    const char* made;
  };
  for (const Step& s : {Step{"Photo.JPG", "Photo.JPG"}, Step{"Photo.JPG", "Photo (1).jpg"},
                        Step{"Photo.JPG", "Photo (2).jpg"}, Step{"README", "README"}, Step{"README", "README (1)"},
                        Step{".profile", ".profile"}, Step{".profile", ".profile (1)"}}) {
    TargetFile file;
    ASSERT_EQ(dir.Open(file, s.asked), 1u) << s.asked;
    EXPECT_EQ(file.Path(), Utf8ToUtf16(s.made));
    EXPECT_TRUE(file.Write("x", 1));
    EXPECT_TRUE(file.Close());
  }
  // When every name is taken the file fails; the existing one keeps its bytes.
  std::ofstream(dir.path + "/full.txt") << "keep me";
  for (uint32_t i = 1; i <= kMaxNameCandidates; ++i)
    std::ofstream(dir.path + "/full (" + std::to_string(i) + ").txt") << "keep";
  TargetFile file;
  EXPECT_EQ(dir.Open(file, "full.txt"), 0u);
  EXPECT_EQ(NtfsFixtures::ReadFile(dir.path + "/full.txt"), "keep me");
  // A link in the target's place is not followed.
  ASSERT_EQ(symlink((dir.path + "/elsewhere").c_str(), (dir.path + "/link.bin").c_str()), 0);
  TargetFile linked;
  ASSERT_EQ(dir.Open(linked, "link.bin"), 1u);
  EXPECT_EQ(linked.Path(), u"link (1).bin");
  EXPECT_FALSE(fs::exists(dir.path + "/elsewhere"));
}

// ---- Copies ------------------------------------------------------------------------------------

namespace {
// One copy with a session and an outcome of its own, as a job's first file has them.
uint32_t CopyWithOwnSession(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                            ProgressBlock& progress, const FileExtentList& extents, uint64_t size, uint32_t copyMode) {
  CopySession session;
  CopyOutcome outcome;
  return CopyExtentsToFile(file, device, state, progress, extents, size, copyMode, session, outcome);
}
}  // namespace

TEST(CopyExtents, SizesPiecesHolesAndModes) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 30000);
  OpenImage device(image);
  ASSERT_TRUE(device.handle.Get().IsOpen());
  ProgressBlock progress;
  progress.kind = kProgressRecover;

  // 20000 sectors in one extent, size not a multiple of 512; the surplus sectors are not written.
  {
    TargetFile file;
    ASSERT_EQ(dir.Open(file, "long.bin"), 1u);
    const uint64_t size = 20000ull * 512 - 100;
    ASSERT_EQ(CopyWithOwnSession(file, device.handle.Get(), nullptr, progress, {Extent(100, 20001)}, size, 0), 1u);
    ASSERT_TRUE(file.Close());
    EXPECT_TRUE(NtfsFixtures::ReadFile(dir.path + "/long.bin") == ExpectedPattern(100, size));
    EXPECT_EQ(progress.recover.bytesCopied, size);
  }
  // Three extents with a hole; the last extent is longer than the file needs and one more follows.
  {
    TargetFile file;
    ASSERT_EQ(dir.Open(file, "holes.bin"), 1u);
    const FileExtentList extents{Extent(10, 2), Extent(0, 3, true), Extent(500, 10), Extent(600, 10)};
    ASSERT_EQ(CopyWithOwnSession(file, device.handle.Get(), nullptr, progress, extents, 6 * 512 + 1, 0), 1u);
    ASSERT_TRUE(file.Close());
    const std::string expected =
        ExpectedPattern(10, 1024) + std::string(1536, '\0') + ExpectedPattern(500, 513);
    EXPECT_TRUE(NtfsFixtures::ReadFile(dir.path + "/holes.bin") == expected);
  }
  // Extents that end before the file does: no success.
  {
    TargetFile file;
    ASSERT_EQ(dir.Open(file, "short.bin"), 1u);
    EXPECT_EQ(CopyWithOwnSession(file, device.handle.Get(), nullptr, progress, {Extent(10, 2)}, 5000, 1), 0u);
  }

  // A bad sector in the second piece of a 20000-sector file, in each copy mode.
  constexpr uint64_t kStart = 100;
  SetPieceReaderForTest(FailingReader);
  struct Mode {
    uint32_t mode;
    uint32_t result;
    uint64_t length;
  };
  const uint64_t size = 20000ull * 512;
  for (const Mode m : {Mode{0, 0, 0}, Mode{1, 0, 8192ull * 512}, Mode{2, 1, size}}) {
    SCOPED_TRACE(m.mode);
    const std::string name = "mode" + std::to_string(m.mode) + ".bin";
    TargetFile file;
    ASSERT_EQ(dir.Open(file, name), 1u);
    CopySession buffer;
    CopyOutcome outcome;
    EXPECT_EQ(CopyExtentsToFile(file, device.handle.Get(), nullptr, progress, {Extent(kStart, 20000)}, size, m.mode,
                                buffer, outcome),
              m.result);
    // Modes 0 and 1 fail with the reason; mode 2 succeeds and reports the zero-filled piece.
    EXPECT_EQ(outcome.failure, m.mode == 2 ? CopyFailure::kNone : CopyFailure::kUnreadable);
    EXPECT_EQ(outcome.unreadablePieces, m.mode == 2 ? 1u : 0u);
    ASSERT_TRUE(file.Close());
    const std::string got = NtfsFixtures::ReadFile(dir.path + "/" + name);
    ASSERT_EQ(got.size(), m.length);
    if (m.mode == 2) {
      // The piece with the bad sectors is written as far as it could be read and zeros after;
      // the pieces before and after it come back whole.
      const std::string expected = ExpectedPattern(kStart, size);
      const std::string zeros(512, '\0');
      for (uint64_t i = 0; i < 20000; ++i) {
        const std::string sector = got.substr(i * 512, 512);
        const uint64_t lba = kStart + i;
        if (lba >= kBadFirst && lba <= kBadLast) {
          EXPECT_EQ(sector, zeros) << lba;
        } else if (lba < kStart + 8192 || lba >= kStart + 2 * 8192) {
          EXPECT_TRUE(sector == expected.substr(i * 512, 512)) << lba;
        } else {
          EXPECT_TRUE(sector == expected.substr(i * 512, 512) || sector == zeros) << lba;
        }
      }
    }
  }
  SetPieceReaderForTest(nullptr);

  // Sectors past the end of the image (a truncated image) are not zeros of the file: modes 0 and 1
  // fail with the reason, mode 2 writes zeros and reports them.
  for (const uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    TargetFile file;
    ASSERT_EQ(dir.Open(file, "cut" + std::to_string(mode) + ".bin"), 1u);
    CopySession buffer;
    CopyOutcome outcome;
    EXPECT_EQ(CopyExtentsToFile(file, device.handle.Get(), nullptr, progress, {Extent(29990, 20)}, 20 * 512, mode,
                                buffer, outcome),
              mode == 2 ? 1u : 0u);
    EXPECT_EQ(outcome.failure, mode == 2 ? CopyFailure::kNone : CopyFailure::kPastDeviceEnd);
    EXPECT_EQ(outcome.unreadableBytes, mode == 2 ? 20u * 512 : 0u);
    ASSERT_TRUE(file.Close());
  }

  // A stop before the first piece: mode 0 leaves an empty target.
  {
    std::atomic<uint32_t> stop{2};
    TargetFile file;
    ASSERT_EQ(dir.Open(file, "stopped.bin"), 1u);
    EXPECT_EQ(CopyWithOwnSession(file, device.handle.Get(), &stop, progress, {Extent(0, 100)}, 51200, 0), 0u);
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(fs::file_size(dir.path + "/stopped.bin"), 0u);
  }
}

// Small files side by side cost one read of the job's window between them, also when they
// alternate with files elsewhere; a file the window cannot hold is read as it is; a bad sector in
// the window fails only the file that holds it.
TEST(CopySession, SmallReadsShareOneWindow) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 10000);
  OpenImage device(image);
  ASSERT_TRUE(device.handle.Get().IsOpen());
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  CopySession session;
  SetPieceReaderForTest(FailingReader);
  auto copy = [&](const std::string& name, uint64_t lba, uint64_t bytes, CopyOutcome& outcome) {
    TargetFile file;
    EXPECT_EQ(dir.Open(file, name), 1u);
    const uint32_t result = CopyExtentsToFile(file, device.handle.Get(), nullptr, progress,
                                              {Extent(lba, (bytes + 511) / 512)}, bytes, 0, session, outcome);
    EXPECT_TRUE(file.Close());
    if (result) {
      EXPECT_TRUE(NtfsFixtures::ReadFile(dir.path + "/" + name) == ExpectedPattern(lba, bytes)) << name;
    }
    return result;
  };
  CopyOutcome outcome;
  PieceReads.store(0);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(copy("s" + std::to_string(i), 300 + 5 * i, 1000 + i, outcome), 1u);
  EXPECT_EQ(PieceReads.load(), 1u);
  // Files alternating between three areas (MFT records of resident files and the data of others
  // lie apart): each area is read once, and every file gets its own bytes.
  PieceReads.store(0);
  for (uint32_t i = 0; i < 30; ++i) {
    const uint64_t area = 2048 + (i % 3) * 2048;
    EXPECT_EQ(copy("a" + std::to_string(i), area + 7 * (i / 3), 700 + i, outcome), 1u);
  }
  EXPECT_EQ(PieceReads.load(), 3u);
  // Across the window's edge, and larger than the window: read as asked.
  PieceReads.store(0);
  EXPECT_EQ(copy("edge", 510, 2048, outcome), 1u);
  EXPECT_EQ(copy("large", 1000, 300 * 512, outcome), 1u);
  EXPECT_EQ(PieceReads.load(), 2u);
  // Sectors 9000 and 9001 fail: the window around them cannot be read, its neighbours can.
  EXPECT_EQ(copy("near-bad", 8980, 1024, outcome), 1u);
  EXPECT_EQ(copy("bad", 8999, 2048, outcome), 0u);
  EXPECT_EQ(outcome.failure, CopyFailure::kUnreadable);
  EXPECT_EQ(copy("after-bad", 9100, 1024, outcome), 1u);
  SetPieceReaderForTest(nullptr);
  // The last sectors of the image are read; beyond them the file fails with its reason.
  EXPECT_EQ(copy("last", 9996, 4 * 512, outcome), 1u);
  EXPECT_EQ(copy("past", 9998, 4 * 512, outcome), 0u);
  EXPECT_EQ(outcome.failure, CopyFailure::kPastDeviceEnd);
}

// A job keeps one open device: volumes of the same device share it, each read limited to its own
// volume; another device replaces it.
TEST(CopySession, OneOpenDeviceLimitedToEachVolume) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 1000);
  CopyTempDir otherDir;
  const std::string other = MakePatternImage(otherDir, 300);
  VolumeRecord first;
  first.devicePath = Utf8ToUtf16(image);
  first.startSector = 0;
  first.sectorCount = 100;
  VolumeRecord second = first;
  second.startSector = 500;
  second.sectorCount = 200;
  CopySession session;
  std::vector<uint8_t> sector(512);

  const DiskHandle* a = session.Device(first);
  ASSERT_NE(a, nullptr);
  const int fd = a->fd;
  EXPECT_EQ(a->lastLba, 99u);
  EXPECT_FALSE(ReadSectors(*a, sector.data(), 100, 1));
  const DiskHandle* b = session.Device(second);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->fd, fd);
  EXPECT_EQ(b->lastLba, 699u);
  EXPECT_TRUE(ReadSectors(*b, sector.data(), 699, 1));
  EXPECT_EQ(sector[0], (699 * 7 + 1) & 0xFF);
  EXPECT_FALSE(ReadSectors(*b, sector.data(), 700, 1));

  VolumeRecord elsewhere = first;
  elsewhere.devicePath = Utf8ToUtf16(other);
  elsewhere.sectorCount = 300;
  const DiskHandle* c = session.Device(elsewhere);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->path, elsewhere.devicePath);
  EXPECT_TRUE(ReadSectors(*c, sector.data(), 299, 1));
  EXPECT_FALSE(ReadSectors(*c, sector.data(), 300, 1));

  VolumeRecord empty = elsewhere;
  empty.sectorCount = 0;
  EXPECT_EQ(session.Device(empty), nullptr);
  VolumeRecord missing = first;
  missing.devicePath = Utf8ToUtf16(dir.path + "/gone.img");
  EXPECT_EQ(session.Device(missing), nullptr);
  // After a failed open the session opens the next device again.
  ASSERT_NE(session.Device(first), nullptr);
  EXPECT_TRUE(ReadSectors(*session.Device(first), sector.data(), 99, 1));
}

TEST(CopyExtents, AFullTargetFailsTheFile) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 2000);
  OpenImage device(image);
  ProgressBlock progress;
  // A file-size limit stands for a full disk: writes past it fail.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  TargetFile file;
  uint32_t result = 1;
  if (dir.Open(file, "full.bin")) {
    result = CopyWithOwnSession(file, device.handle.Get(), nullptr, progress, {Extent(0, 1000)}, 512000, 1);
    file.Close();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(result, 0u);
  EXPECT_LT(progress.recover.bytesCopied, 512000u);
}

// ---- Memory reads ------------------------------------------------------------------------------

TEST(MemoryReads, RangesAcrossExtents) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 3000);
  OpenImage device(image);
  const FileExtentList extents{Extent(100, 4), Extent(0, 2, true), Extent(2000, 20000)};
  void* block = AllocMem(4096, 1);
  // Offset 1000, 100 bytes: inside two sectors of the first extent.
  EXPECT_EQ(ReadExtentsToMemory(device.handle.Get(), extents, 1000, block, 100), 100u);
  EXPECT_EQ(std::memcmp(block, ExpectedPattern(100, 2048).data() + 1000, 100), 0);
  // Across the hole into the third extent.
  EXPECT_EQ(ReadExtentsToMemory(device.handle.Get(), extents, 2000, block, 2100), 2100u);
  const std::string file = ExpectedPattern(100, 2048) + std::string(1024, '\0') + ExpectedPattern(2000, 2048);
  EXPECT_EQ(std::memcmp(block, file.data() + 2000, 2100), 0);
  // A failed read ends the read: what came before it is delivered.
  EXPECT_EQ(ReadExtentsToMemory(device.handle.Get(), {Extent(100, 2), Extent(5000, 4)}, 0, block, 2048), 1024u);
  // Never beyond the block.
  EXPECT_EQ(ReadExtentsToMemory(device.handle.Get(), extents, 0, block, 100000), 4096u);

  FileRecord record;
  record.size = 1ull << 30;
  PieceReads.store(0);
  SetPieceReaderForTest(FailingReader);
  EXPECT_EQ(ReadFoundFileBytes(block, record, device.handle.Get(), extents, 0, kMaxFoundFileRead + 1), 0u);
  EXPECT_EQ(ReadFoundFileBytes(nullptr, record, device.handle.Get(), extents, 0, 10), 0u);
  EXPECT_EQ(PieceReads.load(), 0u);
  SetPieceReaderForTest(nullptr);
  // Data stored in a form that is not decoded is not delivered: its clusters are not the content.
  FileRecord packed;
  packed.size = 4096;
  EXPECT_EQ(ReadFoundFileBytes(block, packed, device.handle.Get(), extents, 0, 100), 100u);
  packed.flags |= kFlagUndecodedData;
  EXPECT_EQ(ReadFoundFileBytes(block, packed, device.handle.Get(), extents, 0, 100), 0u);
  FreeMem(block);
}

// Compressed units read from memory from any offset: a unit stored as it is, one in LZNT1 (one
// cluster and a hole), one without clusters, and a damaged one, which ends the read.
TEST(MemoryReads, CompressedUnitsFromAnyOffset) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 1000);
  {
    // "abc" and a reference 3 back of 9 bytes; then a reference before the chunk's start.
    const uint8_t abcRepeat[] = {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20};
    const uint8_t damaged[] = {0x02, 0xB0, 0x01, 0x06, 0x20};
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    std::string zeros(4096, '\0');
    f.seekp(400 * 512);
    f.write(zeros.data(), 4096).seekp(400 * 512).write(reinterpret_cast<const char*>(abcRepeat), sizeof abcRepeat);
    f.seekp(500 * 512);
    f.write(zeros.data(), 4096).seekp(500 * 512).write(reinterpret_cast<const char*>(damaged), sizeof damaged);
  }
  OpenImage device(image);
  auto clusters = [](uint64_t start, uint64_t count, bool sparse = false) {
    FileExtent e = Extent(start, count * 8, sparse);
    e.clusterCount = count;
    return e;
  };
  const FileExtentList units{clusters(100, 16), clusters(400, 1), clusters(0, 15, true), clusters(0, 16, true),
                             clusters(500, 1), clusters(0, 15, true)};
  const std::string decoded = ExpectedPattern(100, 65536) + "abcabcabcabc" + std::string(65536 - 12, '\0') +
                              std::string(65536, '\0');
  void* block = AllocMem(4 * 65536, 1);
  struct Case {
    uint64_t offset, count, delivered;
  };
  const Case cases[] = {
      {0, 100, 100},               // inside the stored unit
      {65536 - 4, 20, 20},         // across into the decoded one
      {65536 + 5, 65536, 65536},   // across into the unit of zeros
      {0, 3 * 65536, 3 * 65536},   // the three good units
      {0, 4 * 65536, 3 * 65536},   // the damaged unit ends it
      {3 * 65536 + 10, 10, 0},
      {5 * 65536, 10, 0},          // past the runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::memset(block, 0x55, 4 * 65536);
    ASSERT_EQ(ReadCompressedToMemory(device.handle.Get(), units, c.offset, block, c.count), c.delivered);
    EXPECT_EQ(std::memcmp(block, decoded.data() + std::min<uint64_t>(c.offset, decoded.size()), c.delivered), 0);
  }
  // Through the found-file read; clusters above 4 KiB are not compressed units.
  FileRecord record;
  record.size = 3 * 65536;
  record.flags = kFlagCompressedData;
  EXPECT_EQ(ReadFoundFileBytes(block, record, device.handle.Get(), units, 65536, 12), 12u);
  EXPECT_EQ(std::memcmp(block, "abcabcabcabc", 12), 0);
  FileExtentList large = units;
  for (FileExtent& e : large) e.sectorCount *= 4;
  EXPECT_EQ(ReadFoundFileBytes(block, record, device.handle.Get(), large, 0, 12), 0u);
  FreeMem(block);
}

// The compressed files of a generated volume (libntfs-3g's LZNT1: units stored, compressed and
// without clusters) read for previews as they were written, whole and from offsets inside units.
TEST(MemoryReads, CompressedNtfsFilesAsThePreviewReadsThem) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Windows();
  FoundFileStore store;
  ASSERT_NO_FATAL_FAILURE(ParseNtfsImageIntoStore(image.path, store));
  const uint32_t index = store.volumeCount - 1;
  uint32_t files = 0;
  for (const char* name : {"text.txt", "random.bin", "mixed.bin", "short.txt"}) {
    SCOPED_TRACE(name);
    const std::string source = NtfsFixtures::ReadFile(image.dir + "/source/Packed/" + name);
    ASSERT_FALSE(source.empty());
    uint32_t id = 0;
    {
      StoreReadLock lock(store.StoreLock);
      const VolumeRecord& v = *StoreVolume(store, index);
      for (uint32_t i = 6; i < v.nextId && id == 0; ++i) {
        const FileRecord* r = FindFileRecord(v, i);
        if (r && RecordName(*r) == Utf8ToUtf16(name)) id = i;
      }
    }
    ASSERT_NE(id, 0u);
    PreviewRequest request;
    ASSERT_TRUE(FillPreviewRequest(store, index, id, kRequestFullPreview, request));
    EXPECT_NE(request.record.flags & kFlagCompressedData, 0);
    void* block = AllocMem(static_cast<uint32_t>(source.size()), 1);
    ASSERT_EQ(ReadPreviewRequestBytes(request, block, source.size()), source.size());
    EXPECT_EQ(std::memcmp(block, source.data(), source.size()), 0);
    // From inside a unit, as the player's stream reads after a seek.
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenVolumeDevice(request.device, handle.Get()));
    const uint64_t offset = std::min<uint64_t>(70000, source.size() / 2);
    const uint64_t count = std::min<uint64_t>(3000, source.size() - offset);
    ASSERT_EQ(ReadFoundFileBytes(block, request.record, handle.Get(), request.extents, offset, count), count);
    EXPECT_EQ(std::memcmp(block, source.data() + offset, count), 0);
    FreeMem(block);
    ++files;
  }
  EXPECT_EQ(files, 4u);
  ClearFileStore(store);
}

// A rebuilt MTS video whose first run begins 64 or 128 bytes into its first sector is copied and
// read from that byte on: its size counts from there, so nothing foreign comes first and nothing of
// its end is lost.
TEST(MtsVideoCopies, BeginAtThePacketOffset) {
  CopyTempDir dir;
  const std::string image = MakePatternImage(dir, 3000);
  OpenImage device(image);
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  const FileExtentList extents{Extent(10, 2), Extent(500, 3)};
  const std::string joined = ExpectedPattern(10, 1024) + ExpectedPattern(500, 1536);
  for (const uint32_t offset : {0u, 64u, 128u}) {
    SCOPED_TRACE(offset);
    FileRecord record;
    record.typeId = kMtsVideoTypeId;
    record.flags = kFlagFragmentedVideo;
    record.filesBelow = offset;
    record.size = 5 * 512 - offset;
    EXPECT_EQ(FileHeadSkip(record), offset);
    TargetFile file;
    const std::string name = "v" + std::to_string(offset) + ".mts";
    ASSERT_EQ(dir.Open(file, name), 1u);
    CopySession session;
    CopyOutcome outcome;
    ASSERT_EQ(CopyExtentsToFile(file, device.handle.Get(), nullptr, progress, extents, record.size, 0, session,
                                outcome, FileHeadSkip(record)),
              1u);
    ASSERT_TRUE(file.Close());
    EXPECT_TRUE(NtfsFixtures::ReadFile(dir.path + "/" + name) == joined.substr(offset));
    void* block = AllocMem(4096, 1);
    EXPECT_EQ(ReadFoundFileBytes(block, record, device.handle.Get(), extents, 1000, 300), 300u);
    EXPECT_EQ(std::memcmp(block, joined.data() + offset + 1000, 300), 0);
    FreeMem(block);
  }
  // Only a rebuilt MTS video file skips; the field counts files in folders and is 0 elsewhere.
  FileRecord other;
  other.typeId = 67;
  other.flags = kFlagFragmentedVideo;
  other.filesBelow = 64;
  EXPECT_EQ(FileHeadSkip(other), 0u);
  other.typeId = kMtsVideoTypeId;
  other.flags = 0;
  EXPECT_EQ(FileHeadSkip(other), 0u);
  other.flags = kFlagFragmentedVideo;
  other.filesBelow = 512;
  EXPECT_EQ(FileHeadSkip(other), 0u);
}

// ---- Where recovered files may go --------------------------------------------------------------

// A scanned image file never refuses a target.
TEST(RecoveryTarget, AScannedImageFileRefusesNoTarget) {
  CopyTempDir dir;
  EXPECT_FALSE(IsTargetOnScannedDevice(Utf8ToUtf16(dir.path), Utf8ToUtf16(MakePatternImage(dir, 10))));
}

// On a machine where /tmp lies on a block device of its own, that device refuses /tmp.
TEST(RecoveryTarget, RealBlockDeviceOfTheTarget) {
  struct stat s {};
  ASSERT_EQ(stat("/tmp", &s), 0);
  std::vector<MountEntry> mounts;
  ReadMountInfo(u"/proc/self/mountinfo", mounts);
  std::string source;
  for (const MountEntry& m : mounts) {
    struct stat d {};
    if (m.source.rfind("/dev/", 0) == 0 && stat(m.source.c_str(), &d) == 0 && S_ISBLK(d.st_mode) &&
        d.st_rdev == s.st_dev) {
      source = m.source;
    }
  }
  if (source.empty()) GTEST_SKIP() << "/tmp is not on a block device here";
  EXPECT_TRUE(IsTargetOnScannedDevice(u"/tmp", Utf8ToUtf16(source)));
}

// ---- Small copies made without a name ----------------------------------------------------------

namespace {

// An unnamed whole copy of `bytes` in the open folder, for its real name `name`.
UnnamedCopy UnnamedCopyOf(const SharedFolder& folder, const std::string& name, const std::string& bytes) {
  UnnamedCopy copy;
  copy.folder = folder;
  copy.fd = HeldFd(openat(folder->Fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  struct stat st {};
  if (copy.fd.Get() >= 0 && write(copy.fd.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      fstat(copy.fd.Get(), &st) == 0) {
    copy.device = st.st_dev;
    copy.inode = st.st_ino;
  }
  copy.finalName = Utf8ToUtf16(name);
  copy.keepOnFailure = true;
  copy.of = UnfinishedOf{name, "source of " + name, "run"};
  return copy;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A batch of three unnamed copies in `dir`, named by FlushAndNameCopies: "a.txt" is free; "b.txt" is
// taken by a file of the user's after the copy was made; every name of "c.txt" is taken (a folder of
// that name, "c (1).txt" to "c (1023).txt"). What went wrong, or "" when the batch was named as it
// must be: a.txt and "b (1).txt" linked whole, the user's b.txt as it was, c.txt's whole copy kept
// under its unfinished name with its mark, and nothing else in the folder.
std::string NameABatchIn(const std::string& dir) {
  const SharedFolder folder = ShareFolder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<UnnamedCopy> copies;
  copies.push_back(UnnamedCopyOf(folder, "a.txt", "copy a\n"));
  copies.push_back(UnnamedCopyOf(folder, "b.txt", std::string(70000, 'b')));
  copies.push_back(UnnamedCopyOf(folder, "c.txt", "copy c\n"));
  for (const UnnamedCopy& copy : copies) {
    if (copy.fd.Get() < 0) return "no unnamed file was made";
  }
  std::ofstream(dir + "/b.txt") << "the user's b";
  fs::create_directory(dir + "/c.txt");
  for (int k = 1; k <= 1023; ++k) std::ofstream(dir + "/c (" + std::to_string(k) + ").txt");
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies);
  std::string wrong;
  if (named[0].failure != CopyFailure::kNone || named[0].placed != u"a.txt") wrong += "a.txt not named; ";
  if (named[1].failure != CopyFailure::kNone || named[1].placed != u"b (1).txt") wrong += "b.txt not numbered; ";
  if (named[2].failure != CopyFailure::kNotNamed || named[2].kept != u"c.txt.unearth-part") wrong += "c.txt not kept; ";
  if (FileText(dir + "/a.txt") != "copy a\n") wrong += "a.txt not whole; ";
  if (FileText(dir + "/b (1).txt") != std::string(70000, 'b')) wrong += "b (1).txt not whole; ";
  if (FileText(dir + "/b.txt") != "the user's b") wrong += "the user's b.txt touched; ";
  if (FileText(dir + "/c.txt.unearth-part") != "copy c\n") wrong += "c.txt's copy not kept whole; ";
  struct stat st {};
  if (stat((dir + "/a.txt").c_str(), &st) != 0 || st.st_ino != copies[0].inode) wrong += "a.txt is not the copy's file; ";
  const bool attributes = getxattr((dir + "/c.txt.unearth-part").c_str(), kUnfinishedAttribute, nullptr, 0) > 0;
  if (!attributes && !fs::exists(dir + "/" + kUnfinishedRecordName)) wrong += "c.txt's copy is not marked; ";
  for (const UnnamedCopy& copy : copies) {
    if (copy.fd.Get() >= 0) wrong += "a descriptor is still held; ";
  }
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
  // a.txt, b.txt, b (1).txt, c.txt, its 1023 numbered names, its part (and the record where there
  // are no attributes).
  if (entries != 1028u + (attributes ? 0 : 1)) wrong += std::to_string(entries) + " entries; ";
  return wrong;
}

}  // namespace

// Unnamed copies are linked under their real names once flushed, by the clash rule of that moment; a
// copy no name is left for is kept under its unfinished name, marked, as a copy made under it is. As
// root (who may link an open file itself) and as a user (who links it through /proc).
TEST(UnnamedCopies, LinkedByTheClashRuleOfTheMomentByRootAndByAUser) {
  {
    CopyTempDir dir;
    EXPECT_EQ(NameABatchIn(dir.path), "") << "as " << geteuid();
  }
  if (geteuid() != 0) GTEST_SKIP() << "a user's run needs root to become one";
  CopyTempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    std::string wrong = setgid(65534) == 0 && setuid(65534) == 0 ? NameABatchIn(dir.path) : "cannot become nobody";
    if (wrong.empty()) wrong = "ok";
    if (write(pipeFds[1], wrong.data(), wrong.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(said, "ok") << "as a user";
}

// A copy whose flush failed leaves nothing in copy mode 0, and in the modes that keep what was
// written is kept under its unfinished name, marked; neither takes its real name. A descriptor whose
// flush fails (a pipe's, EINVAL, which holds no bytes) stands in for a disk that refuses it.
TEST(UnnamedCopies, AFailedFlushKeepsWhatTheModeKeeps) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "modes 1 and 2" : "mode 0");
    CopyTempDir dir;
    const SharedFolder folder = ShareFolder(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<UnnamedCopy> copies;
    copies.push_back(UnnamedCopyOf(folder, "a.txt", ""));
    copies[0].keepOnFailure = keep;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[1]);
    copies[0].fd = HeldFd(pipeFds[0]);
    const std::vector<NamedCopy> named = FlushAndNameCopies(copies, true);
    EXPECT_EQ(named[0].failure, CopyFailure::kTargetWrite);
    EXPECT_EQ(named[0].error, EINVAL);
    EXPECT_TRUE(named[0].placed.empty());
    EXPECT_FALSE(fs::exists(dir.path + "/a.txt"));
    EXPECT_EQ(copies[0].fd.Get(), -1);
    EXPECT_EQ(named[0].kept, keep ? u"a.txt.unearth-part" : u"");
    EXPECT_EQ(fs::exists(dir.path + "/a.txt.unearth-part"), keep);
    if (keep) {
      const bool marked = getxattr((dir.path + "/a.txt.unearth-part").c_str(), kUnfinishedAttribute, nullptr, 0) > 0 ||
                          fs::exists(dir.path + "/" + kUnfinishedRecordName);
      EXPECT_TRUE(marked);
    }
  }
}

// The batch holds no more unnamed copies than the descriptors the process may hold, less a margin.
TEST(CopyBatch, DueAtTheDescriptorsItMayHold) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 600) GTEST_SKIP() << "the hard limit is below 600";
  rlimit low = before;
  low.rlim_cur = 600;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t bound = UnnamedCopyBound();
  EXPECT_GE(bound, 1u);
  EXPECT_LE(bound, 600u - kDescriptorMargin);
  const SharedFolder one = ShareFolder(-1);
  CopyBatchLimits limits;
  for (size_t k = 1; k < bound; ++k) limits.Add(one, 1, std::chrono::microseconds(1), true);
  EXPECT_FALSE(limits.Due());
  // Copies made under their unfinished names hold none.
  for (size_t k = 0; k < 1000; ++k) limits.Add(one, 1, std::chrono::microseconds(1), false);
  EXPECT_FALSE(limits.Due());
  limits.Add(one, 1, std::chrono::microseconds(1), true);
  EXPECT_TRUE(limits.Due());
  limits.Clear();
  EXPECT_FALSE(limits.Due());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The programs' start-up (InstallEngineSeams, which the window's program and the probe run) raises
// the soft limit of open descriptors to the hard one.
TEST(StartUp, RaisesTheDescriptorLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "the hard limit is 64 or less";
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  InstallEngineSeams();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}
