// FAT12, FAT16 and FAT32 volumes whose two FATs differ (make-fat-copies.sh: the first zeroed, the
// second zeroed, both damaged in different places, one file's chain whole in neither copy; and
// copies that both read like a FAT but disagree: one older, two sectors swapped, a stale table,
// two files' tails crossed in a whole or a stale table, one file's tail written elsewhere in the
// other copy beside a cluster no file reads, each copy stale in another block of a folder's chain,
// one copy linking a full folder cluster to the first cluster of the folder inside it):
// the free space of the partition record, counted in the table the volume is read by; a hostile
// card whose copies differ everywhere under thousands of entries of one chain; and end to end
// through unearth-probe: the quick scan's copies and the deep scan's files are every live file's
// own bytes, unmarked, read from the entries that hold, or marked where the named copy is the
// damaged one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/ScanState.h"
#include "DiskAccess/LeBytes.h"
#include "FatTestSupport.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatCopies.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ProbeListing.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/Waits.h"
#include "support/WholeFile.h"

namespace probe_fat_copies_test {

namespace fs = std::filesystem;

SharedFixture CopiesFixture() {
  return ScriptFixtureSet("fat-copies", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-copies.sh",
                          {"dpkg-query -W dosfstools mtools faketime sleuthkit"});
}

// The free sectors of the partition record of an image, as the device lists show them.
uint64_t PartitionFreeSectors(const std::string& image) {
  OwnedDiskHandle handle;
  uint8_t boot[512];
  if (!OpenImageFile(Utf8ToUtf16(image), handle.Get()) || !ReadSectors(handle.Get(), boot, 0, 1)) return UINT64_MAX;
  VolumeRecord disk, partition;
  MakeFatPartitionRecord(partition, boot, disk, handle.Get(), 0, std::filesystem::file_size(image) / 512);
  return partition.freeSectors;
}

// Whichever copy is damaged, the free space is the intact volume's, as fsck.fat counts it there
// (one sector per cluster); a volume already read counts it in the table it holds, reading nothing.
TEST(FatCopiesFreeSpace, CountedInTheTableTheVolumeIsReadBy) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  for (const std::string kind : {"fat12", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    const std::string intact = (fs::path(copies.dir) / (kind + ".img")).string();
    // fsck.fat -n -v ends with "<files> files, <used>/<all> clusters".
    const std::string report = RunShellCommand("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n -v '" + intact + "' 2>&1");
    std::smatch clusters;
    ASSERT_TRUE(std::regex_search(report, clusters, std::regex(R"((\d+)/(\d+) clusters)"))) << report;
    const uint64_t freeSectors = std::stoull(clusters[2]) - std::stoull(clusters[1]);
    EXPECT_EQ(PartitionFreeSectors(intact), freeSectors);
    for (const char* damage : {"-fat1zero", "-fat2zero", "-split"}) {
      const std::string image = (fs::path(copies.dir) / (kind + damage + ".img")).string();
      EXPECT_EQ(PartitionFreeSectors(image), freeSectors) << damage;
      OpenedFatVolume v;
      ASSERT_TRUE(OpenFatImage(image, v));
      LoadVolumeFat(nullptr, v.volume, v.device.Get());
      v.volume.devicePath = u"/nonexistent/unearth-gone.img";
      v.volume.freeSectors = 0;
      EXPECT_EQ(ComputeFatFreeSectors(v.volume), 1u) << damage;
      EXPECT_EQ(v.volume.freeSectors, freeSectors) << damage;
    }
  }
}

// A FAT32 card of 512-byte clusters (mkfs.fat) whose FATs the test rewrites: in the first, the
// root over 512 clusters and one chain of most of the volume; in the second, every entry another
// link (c -> c + 2), so that every cluster forks. The root's 8,192 files claim, two by two, to
// start on that chain and to be longer than it: no search can make any of them whole.
struct HostileCopiesImage {
  std::string path;
  std::vector<uint8_t> fat1, fat2;  // as written
};

bool MakeHostileCopiesImage(const fs::path& dir, HostileCopiesImage& out, std::string& error) {
  out.path = (dir / "hostile.img").string();
  int code = -1;
  error = RunShellCommand("export PATH=\"$PATH:/usr/sbin:/sbin\"; truncate -s 64M " + ShellQuote(out.path) +
                              " && mkfs.fat -F 32 -s 1 " + ShellQuote(out.path) + " 2>&1 >/dev/null",
                          &code);
  if (code != 0) return false;
  OpenedFatVolume v;
  FatGeometry g;
  if (!OpenFatImage(out.path, v) || !GetFatGeometry(v.volume, g) || g.entryBits != 32 || g.rootCluster != 2) {
    error = "not the FAT32 volume mkfs.fat makes";
    return false;
  }
  constexpr uint32_t kFiles = 8192;
  constexpr uint32_t kRootClusters = kFiles * kFatDirEntrySize / kSectorSize;
  const uint32_t last = g.clusterCount + 1;
  const uint32_t chainFirst = 2 + kRootClusters + 100;
  const uint32_t chainLast = last - 100;
  const size_t tableBytes = static_cast<size_t>(g.fatSectors) * kSectorSize;
  out.fat1.assign(tableBytes, 0);
  WriteFatTableEntry(out.fat1.data(), tableBytes, 32, 0, 0x0FFFFFF8);
  WriteFatTableEntry(out.fat1.data(), tableBytes, 32, 1, 0x0FFFFFFF);
  out.fat2 = out.fat1;
  for (uint32_t c = 2; c <= last; ++c) {
    const bool inRoot = c < 2 + kRootClusters, onChain = c >= chainFirst && c <= chainLast;
    if (inRoot || onChain) {
      const bool end = c == 1 + kRootClusters || c == chainLast;
      WriteFatTableEntry(out.fat1.data(), tableBytes, 32, c, end ? 0x0FFFFFFF : c + 1);
    }
    WriteFatTableEntry(out.fat2.data(), tableBytes, 32, c, c + 2 <= last ? c + 2 : 0x0FFFFFFF);
  }
  std::vector<uint8_t> root(size_t{kRootClusters} * kSectorSize, 0);
  const uint64_t size = uint64_t{chainLast - chainFirst + 1000} * kSectorSize;
  for (uint32_t i = 0; i < kFiles; ++i) {
    uint8_t* e = root.data() + size_t{i} * kFatDirEntrySize;
    char name[12];
    std::snprintf(name, sizeof name, "F%07uBIN", i);
    std::memcpy(e, name, 11);
    e[11] = 0x20;
    const uint32_t first = chainFirst + i / 2;
    StoreLe16(e + 20, static_cast<uint16_t>(first >> 16));
    StoreLe16(e + 26, static_cast<uint16_t>(first));
    StoreLe32(e + 28, static_cast<uint32_t>(size));
  }
  std::fstream image(out.path, std::ios::in | std::ios::out | std::ios::binary);
  const auto put = [&](uint64_t sector, const std::vector<uint8_t>& bytes) {
    image.seekp(static_cast<std::streamoff>(sector * kSectorSize));
    image.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  put(g.fat1, out.fat1);
  put(g.fat1 + g.fatSectors, out.fat2);
  put(FatClusterSector(g, 2), root);
  image.close();
  if (!image) error = "could not write " + out.path;
  return static_cast<bool>(image);
}

// The load of the hostile volume's FAT on a thread of its own, so that a hang fails the test
// instead of holding the run: the thread owns what it reads and is left to the process's end
// when the load does not finish.
struct HostileLoad {
  OpenedFatVolume v;
  std::atomic<uint32_t> stop{0};
  std::atomic<bool> done{false};
};

std::shared_ptr<HostileLoad> StartHostileLoad(const std::string& image) {
  auto load = std::make_shared<HostileLoad>();
  if (!OpenFatImage(image, load->v)) return nullptr;
  std::thread([load] {
    LoadVolumeFat(&load->stop, load->v.volume, load->v.device.Get());
    load->done = true;
  }).detach();
  return load;
}

// However many entries claim one long chain where the copies differ everywhere, the load ends,
// the table keeps the blocks the copy comparison chose, and a stop word set from another thread
// ends it.
TEST(FatCopiesHostile, ManyEntriesOfOneLongForkingChainEndTheLoadAndHeedStop) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  HostileCopiesImage image;
  std::string error;
  ASSERT_TRUE(MakeHostileCopiesImage(scratch.Path(), image, error)) << error;

  const std::shared_ptr<HostileLoad> whole = StartHostileLoad(image.path);
  ASSERT_TRUE(whole);
  if (!WaitUntil([&] { return whole->done.load(); })) {
    whole->stop = kScanStopRequested;
    FAIL() << "the load did not end";
  }
  const VolumeRecord& volume = whole->v.volume;
  ASSERT_NE(volume.fatCopy, nullptr);
  ASSERT_LE(volume.fatCopyBytes, image.fat1.size());
  // The blocks chosen as the comparison alone chooses them, with no chain searched.
  std::vector<uint8_t> chosen(image.fat1.begin(), image.fat1.begin() + volume.fatCopyBytes);
  FatCopyDifferences other;
  other.blockBytes = FatCopyBlockBytes(32);
  for (uint32_t b = 0; uint64_t{b} * other.blockBytes < volume.fatCopyBytes; ++b) {
    const size_t at = size_t{b} * other.blockBytes;
    if (std::memcmp(chosen.data() + at, image.fat2.data() + at, other.blockBytes) == 0) continue;
    other.blocks.push_back(b);
    other.bytes.insert(other.bytes.end(), image.fat2.begin() + at, image.fat2.begin() + at + other.blockBytes);
  }
  ASSERT_FALSE(other.Empty());
  FatGeometry g;
  ASSERT_TRUE(GetFatGeometry(volume, g));
  ChooseFatBlocks(g, volume.bootSector[kFatMediaOffset], chosen.data(), chosen.size(), other);
  EXPECT_TRUE(std::equal(chosen.begin(), chosen.end(), volume.fatCopy)) << "the table is not the blocks chosen";

  const std::shared_ptr<HostileLoad> stopped = StartHostileLoad(image.path);
  ASSERT_TRUE(stopped);
  stopped->stop = kScanStopRequested;
  EXPECT_TRUE(WaitUntil([&] { return stopped->done.load(); })) << "the stop word was not heeded";
}

#ifdef UNEARTH_PROBE

// "PATH" -> bytes of the files a list of the fixture names for one kind of volume (MANIFEST: every
// live file, below src/KIND; DELETED: the deleted files no later file took, below src/KIND/deleted).
std::map<std::string, std::string> FixtureFiles(const fs::path& dir, const std::string& list, const std::string& kind) {
  std::map<std::string, std::string> files;
  const fs::path below = list == "DELETED" ? fs::path("src") / kind / "deleted" : fs::path("src") / kind;
  std::istringstream manifest(SlurpFile<std::string>((dir / list).string()));
  for (std::string line; std::getline(manifest, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(0, tab) != kind) continue;
    const std::string path = line.substr(tab + 1);
    files[path] = SlurpFile<std::string>((dir / below / path).string());
  }
  return files;
}

std::map<std::string, std::string> LiveFiles(const fs::path& dir, const std::string& kind) {
  return FixtureFiles(dir, "MANIFEST", kind);
}

// The path below the volume's folder of a file copied to out (the first folder is the volume's).
std::string BelowVolume(const fs::path& out, const fs::path& file) {
  const std::string rel = fs::relative(file, out).string();
  const size_t slash = rel.find('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// What the quick scan's copies of every found file of an image hold, by path below the volume's
// folder, and the paths of the copies it says may not be the file's own bytes.
struct QuickCopies {
  std::map<std::string, std::string> copied;
  std::set<std::string> marked;
};

::testing::AssertionResult CopyEverything(const fs::path& image, QuickCopies& out) {
  TempFolder scratch("unearth-fatcopies");
  const fs::path dir = fs::path(scratch.Path()) / "quick";
  std::string output;
  if (!RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image.string()) + " " + ShellQuote(dir.string()), output)) {
    return ::testing::AssertionFailure() << output.substr(0, 3000);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.copied[BelowVolume(dir, entry.path())] = SlurpFile<std::string>(entry.path().string());
  }
  std::istringstream lines(output);
  const std::string marked = "unearth-probe: marked: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(marked, 0) == 0) out.marked.insert(BelowVolume(dir, line.substr(marked.size())));
  }
  return ::testing::AssertionSuccess();
}

// The quick scan's copies of every file of a damaged volume. Where the copy the volume names (the
// first, or the active one where mirroring is off) is intact, or where one copy is zeroed, or both
// are damaged in different places, every live file is its own bytes, unmarked, and every deleted
// file whose clusters no later file took is its own bytes too. Where both copies read like a FAT
// and disagree (one older, two of its sectors swapped, a stale table in which a new file's first
// cluster starts an old file's chain as long as the new file's, two files' tails crossed) and the
// named one is the damaged one, or where each copy is stale in another block of a folder's chain,
// every live and deleted file is still listed, and its copy is its own bytes or marked. Where the
// only change keeps a copy a whole FAT in agreement with the tree (two files' tails crossed in the
// whole table), neither copy can be shown the intact one: the two files are read by the named
// copy's chains and marked, every other file is exact. So too where the other copy holds a file's
// tail written again elsewhere and a cluster in use that no file reads: that cluster does not show
// which copy is the older, and the file is marked. The fixture's files hold lines that name
// them, so a copy that is its own bytes holds no other file's cluster: no two live files that share
// a cluster go unmarked.
enum class Expect {
  kExact,          // every file its own bytes, unmarked
  kExactOrMarked,  // every file its own bytes or marked
  kTailsDoubtful,  // AAAA.BIN and BBBB.BIN marked (their own bytes where the named copy is whole)
  kMovedDoubtful,  // AAAA.BIN marked (the named copy's chain holds its old tail), every other file exact
};

struct CopiesRow {
  const char* image;
  Expect expect;
  bool namedChanged;  // the copy the volume names is the one changed
};

void PrintTo(const CopiesRow& row, std::ostream* out) { *out << row.image; }

class ProbeFatCopies : public ::testing::TestWithParam<CopiesRow> {};

TEST_P(ProbeFatCopies, QuickScanCopiesEveryFileExactOrMarked) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  const std::string image = GetParam().image;
  const Expect expect = GetParam().expect;
  const bool namedChanged = GetParam().namedChanged;
  std::string kind = image.substr(0, image.find('-'));
  if (kind == "fat32m") kind = "fat32";
  const std::map<std::string, std::string> live = LiveFiles(copies.dir, kind);
  const std::map<std::string, std::string> deleted = FixtureFiles(copies.dir, "DELETED", kind);
  ASSERT_GE(live.size(), 30u);
  ASSERT_EQ(deleted.size(), 3u);
  QuickCopies quick;
  ASSERT_TRUE(CopyEverything(fs::path(copies.dir) / image, quick));
  for (const auto& [path, bytes] : live) {
    SCOPED_TRACE(path);
    const auto it = quick.copied.find(path);
    ASSERT_NE(it, quick.copied.end()) << "not copied";
    const bool marked = quick.marked.count(path) != 0;
    const bool crossed = expect == Expect::kTailsDoubtful && (path == "AAAA.BIN" || path == "BBBB.BIN");
    if (crossed) {
      EXPECT_TRUE(marked);
      EXPECT_TRUE(it->second == bytes || namedChanged) << "not the named copy's chain";
    } else if (expect == Expect::kMovedDoubtful && path == "AAAA.BIN") {
      EXPECT_TRUE(marked);
    } else {
      if (expect != Expect::kExactOrMarked) {
        EXPECT_FALSE(marked);
      }
      EXPECT_TRUE(it->second == bytes || (expect == Expect::kExactOrMarked && marked)) << "other bytes";
    }
  }
  for (const auto& [name, bytes] : deleted) {
    SCOPED_TRACE(name);
    // A deleted entry has lost its name's first byte.
    const auto it = quick.copied.find("!" + name.substr(1));
    ASSERT_NE(it, quick.copied.end()) << "not copied";
    EXPECT_TRUE(it->second == bytes || (expect == Expect::kExactOrMarked && quick.marked.count(it->first) != 0))
        << "other bytes";
  }
}

std::vector<CopiesRow> CopiesRows() {
  std::vector<CopiesRow> rows;
  // Image names outlive the rows: the test names are made of them.
  static std::vector<std::string> names;
  for (const std::string volume : {"fat12", "fat16", "fat32", "fat32m"}) {
    if (volume != "fat32m") {
      for (const char* damage : {"fat1zero", "fat2zero", "split"}) names.push_back(volume + "-" + damage + ".img");
    }
    for (const char* damage : {"older", "swap", "stale", "tails", "staletails"}) {
      for (const int copy : {1, 2}) names.push_back(volume + "-" + damage + std::to_string(copy) + ".img");
    }
    if (volume != "fat32m") names.push_back(volume + "-moved2.img");
  }
  names.push_back("fat32-mixed1.img");
  names.push_back("fat32-mixed2.img");
  for (const std::string& name : names) {
    // The volume names its second copy where mirroring is off.
    const char named = name.rfind("fat32m", 0) == 0 ? '2' : '1';
    const char changed = name[name.size() - 5];
    Expect expect = Expect::kExact;
    if (name.find("-tails") != std::string::npos) {
      expect = Expect::kTailsDoubtful;
    } else if (name.find("-moved") != std::string::npos) {
      expect = Expect::kMovedDoubtful;
    } else if (name.find("mixed") != std::string::npos || changed == named) {
      expect = Expect::kExactOrMarked;
    }
    rows.push_back({name.c_str(), expect, changed == named});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Damaged, ProbeFatCopies, ::testing::ValuesIn(CopiesRows()),
                         [](const ::testing::TestParamInfo<CopiesRow>& info) {
                           std::string name = info.param.image;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// A folder whose one cluster is full, where one copy (the named or the other) links that cluster
// on to the first cluster of the folder inside it, that folder's own entry there free or the end
// mark: the inner folder begins with its "." entry, so the outer one does not go on into it. Every
// file is copied in its own folder, with its own bytes and unmarked, and nowhere else.
TEST(ProbeFatCopiesFolders, FolderDoesNotGoOnIntoTheFolderInside) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  const std::map<std::string, std::string> live = LiveFiles(copies.dir, "fat16sub");
  ASSERT_EQ(live.size(), 14u);
  ASSERT_EQ(live.count("P/S/SFILE.TXT"), 1u);
  for (const char* image : {"fat16sub-linked1.img", "fat16sub-linked2.img", "fat16sub-ended1.img",
                            "fat16sub-ended2.img"}) {
    SCOPED_TRACE(image);
    QuickCopies quick;
    ASSERT_TRUE(CopyEverything(fs::path(copies.dir) / image, quick));
    EXPECT_EQ(quick.marked, std::set<std::string>{});
    for (const auto& [path, bytes] : quick.copied) {
      const auto it = live.find(path);
      EXPECT_TRUE(it != live.end() && it->second == bytes) << path << ": not that file's bytes";
    }
    EXPECT_EQ(quick.copied.size(), live.size());
  }
}

// The deep scan lists the live volume by the same walk: each live file once in its volume, with its
// own bytes and no mark where both copies are damaged, its own bytes or marked where the named copy
// crosses two files' tails or each copy is stale in another block of a folder's chain.
TEST(ProbeFatCopiesDeep, EveryLiveFileListedOnceInItsVolume) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  struct Row {
    std::string kind, image;
    bool exact;
  };
  const Row rows[] = {{"fat12", "fat12-split.img", true},
                      {"fat16", "fat16-split.img", true},
                      {"fat32", "fat32-split.img", true},
                      {"fat12", "fat12-tails1.img", false},
                      {"fat32", "fat32-mixed1.img", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const std::map<std::string, std::string> live = LiveFiles(copies.dir, row.kind);
    TempFolder scratch("unearth-fatcopies-deep");
    const fs::path out = fs::path(scratch.Path()) / "out";
    std::string output;
    ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote((fs::path(copies.dir) / row.image).string()) +
                                            " --places --out " + ShellQuote(out.string()),
                         output))
        << output.substr(0, 3000);
    const uint32_t fsKind = row.kind == "fat32" ? kFsKindFat32 : kFsKindFat16;
    std::set<std::string> seen;
    for (const FilePlace& p : ParseFilePlaces(output)) {
      if (p.fsKind != fsKind) continue;
      const std::string rel = p.path.substr(1);
      const std::string path = rel.substr(rel.find('/') + 1);
      const auto it = live.find(path);
      if (it == live.end()) continue;
      SCOPED_TRACE(path);
      EXPECT_TRUE(seen.insert(path).second) << "listed twice";
      const bool marked = p.guessed || p.overwritten;
      if (row.exact) {
        EXPECT_FALSE(marked);
      }
      EXPECT_TRUE(SlurpFile<std::string>((out / rel).string()) == it->second || (!row.exact && marked))
          << "other bytes";
    }
    EXPECT_EQ(seen.size(), live.size());
  }
}

#endif  // UNEARTH_PROBE

}  // namespace probe_fat_copies_test
