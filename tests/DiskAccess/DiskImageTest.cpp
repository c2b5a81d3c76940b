// The disk image: a device copied into a raw image file through the deep-scan reader and the clone
// handler. Most cases drive unearth-probe over a real 40,000-sector file (three blocks, the last one
// cut at the end) and compare the image with the source byte for byte; the loop-device cases need
// root; stacked devices come from a fake sysfs tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "Recover/DiskImage.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "support/Shell.h"
#include "support/Waits.h"
#include "support/WholeFile.h"

namespace {

namespace fs = std::filesystem;

// 40,000 sectors are 20,480,000 bytes: two whole 16,384-sector blocks (32,768 sectors) and a third
// block cut to 7,232 sectors, which is why a full copy reports three blocks.
constexpr uint64_t kSourceSectors = 40000;
// One copy block of 16,384 sectors, 8,388,608 bytes; expected image and partial-file sizes are
// counted in these units.
constexpr uint64_t kBlockBytes = 16384 * 512;

// Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<char> ReadAll(const std::string& path) {
  return SlurpFile<std::vector<char>>(path);
}

// Truncates any earlier content; an empty vector leaves an empty file, which is how the empty
// mountinfo is made.
void WriteAll(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool IsRoot() { return geteuid() == 0; }

// Output is thrown away and only the exit status counts; rc starts at -1 so the line reads as
// failed unless RunShellCommand stores a status of 0.
bool Sh(const std::string& line) {
  int rc = -1;
  RunShellCommand(line + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

// A temporary folder with a random source of kSourceSectors sectors.
class ImageDir {
 public:
  // mkdtemp fills in the XXXXXX in place. The fixed seed 42 gives every run the same source bytes,
  // and 20,480,000 is a multiple of 8, so each 8-byte memcpy stays inside the buffer; the bytes
  // are kept in memory for byte-for-byte comparisons.
  ImageDir() {
    char pattern[] = "/tmp/unearth-image-XXXXXX";
    root_ = mkdtemp(pattern);
    source_ = root_ + "/src.img";
    std::vector<char> bytes(kSourceSectors * 512);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    WriteAll(source_, bytes);
    sourceBytes_ = std::move(bytes);
  }
  ~ImageDir() {
    // The error_code overload keeps cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& Root() const { return root_; }
  const std::string& Source() const { return source_; }
  const std::vector<char>& SourceBytes() const { return sourceBytes_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // Lists only the direct entries of the root or the given folder, so a test can prove that
  // nothing new appeared beside its targets.
  std::set<std::string> Names(const std::string& folder = {}) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.empty() ? root_ : folder)) names.insert(e.path().filename());
    return names;
  }

 private:
  std::string root_, source_;
  std::vector<char> sourceBytes_;
};

// exit stays -1 until the shell reports a status; out holds stdout and stderr merged.
struct ProbeRun {
  int exit = -1;
  std::string out;
  bool Has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// `unearth-probe image SRC DST ARGS`, the data folder inside the test folder; `prefix` runs before
// it in the same shell (a ulimit).
ProbeRun RunImage(const ImageDir& dir, const std::string& source, const std::string& target,
                  const std::string& args = {}, const std::string& prefix = {}) {
  // The parentheses make a subshell, so the prefix (a ulimit) limits only this probe and 2>&1
  // captures all its output; XDG_DATA_HOME puts the probe's data folder inside the test folder.
  // args is left unquoted so it splits into separate flags.
  ProbeRun run;
  const std::string command = "(" + prefix + " XDG_DATA_HOME=" + Quote(dir.Path("xdg")) + " " + Quote(UNEARTH_PROBE) +
                              " image " + Quote(source) + " " + Quote(target) + " " + args + ") 2>&1";
  run.out = RunShellCommand(command, &run.exit);
  return run;
}

// The save dialog's answer for in-process choices.
std::string g_pick;
// Stands in for the save dialog: it ignores both views, always accepts and returns g_pick, so
// ChooseCloneTarget can check a path without any user.
bool PickTarget(std::u16string_view, std::u16string_view, std::u16string& path) {
  path = Utf8ToUtf16(g_pick);
  return true;
}

// The English texts of the disk image as shipped.
void LoadCloneTexts() {
  // Only lines that begin with Clone, Yes: or No: go into the table; the tests that load them call
  // ClearLanguageTable afterwards so other tests see an empty table.
  std::ifstream lang(std::string(UNEARTH_SOURCE_DIR) + "/package/Lang/EN.txt");
  for (std::string line; std::getline(lang, line);) {
    if (line.rfind("Clone", 0) == 0 || line.rfind("Yes:", 0) == 0 || line.rfind("No:", 0) == 0) {
      AddLanguageLine(Utf8ToUtf16(line));
    }
  }
  SetLanguageLoaded(true);
}

}  // namespace

TEST(DiskImage, ImageMirrorsTheSourceFromLbaZeroToTheRangeEnd) {
  ImageDir dir;
  struct Row {
    const char* args;
    uint64_t firstWritten;  // sector: the chunk start of the range
    uint64_t end;           // sector after the range
    const char* total;
  };
  // With --start 16400 the range begins inside block 1 (sectors 16,384 to 32,767), so writing
  // starts at 16,384; the range ends at 16,400 + 20,000 = 36,400, inside block 2, giving two
  // blocks.
  const Row rows[] = {
      {"", 0, kSourceSectors, "blocks total 3"},
      // The first chunk starts before the range: its sectors are written as read.
      {"--start 16400 --count 20000", 16384, 36400, "blocks total 2"},
  };
  // Numbers the targets image0 and image1; image1 is the last one written, so it is the path the
  // data folder must remember.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const std::string target = dir.Path("image" + std::to_string(n++) + ".qvd");
    const ProbeRun run = RunImage(dir, dir.Source(), target, row.args);
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_TRUE(run.Has(row.total)) << run.out;
    EXPECT_TRUE(run.Has("Image complete!")) << run.out;
    const std::vector<char> image = ReadAll(target);
    // The full run must be 40,000 × 512 = 20,480,000 bytes long and the range run 36,400 × 512 =
    // 18,636,800 bytes long, with nothing beyond the range's end.
    ASSERT_EQ(image.size(), row.end * 512) << "the image ends at the range's last sector";
    const std::vector<char>& source = dir.SourceBytes();
    // From the first written chunk to the end the image must equal the source, and every byte
    // before that chunk must be zero.
    EXPECT_TRUE(std::equal(image.begin() + row.firstWritten * 512, image.end(), source.begin() + row.firstWritten * 512));
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + row.firstWritten * 512, [](char c) { return c == 0; }));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an image holds a whole disk";
  }
  // The last path is kept for the device page.
  std::u16string last;
  // The probe's data folder is XDG_DATA_HOME plus unearth; pointing this process at it reads the
  // path the probe saved, and the empty folder afterwards resets the global.
  SetDataFolder(Utf8ToUtf16(dir.Path("xdg/unearth")));
  EXPECT_EQ(LoadClonePath(last), 1u);
  EXPECT_EQ(last, Utf8ToUtf16(dir.Path("image1.qvd")));
  SetDataFolder(u"");
}

TEST(DiskImage, RefusedTargetsAreLeftAsTheyWere) {
  // old.qvd, the folder, the symlink and the FIFO exist before the rows run, and the names are
  // taken afterwards so that any leftover file would show.
  ImageDir dir;
  const std::string old = dir.Path("old.qvd");
  WriteAll(old, {'o', 'l', 'd'});
  fs::create_directory(dir.Path("folder.qvd"));
  fs::create_symlink(old, dir.Path("link.qvd"));
  ASSERT_EQ(mkfifo(dir.Path("fifo.qvd").c_str(), 0600), 0);
  const std::set<std::string> before = dir.Names();
  // The headless bridge collects shown messages and returns a set answer; it is installed before
  // the texts and the picker are set, and everything is undone in reverse order at the end.
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  LoadCloneTexts();
  SetDataFolder(Utf8ToUtf16(dir.Path("xdg")));
  SetCloneTargetPicker(PickTarget);
  struct Row {
    std::string target;
    uint32_t answer;  // to the replace question
    int64_t margin;
    const char* message;
  };
  // answer 0 declines the replace question for old.qvd; margin 1 << 62 demands more free space
  // than any file system has; -1 leaves the space rule at its usual setting.
  const Row rows[] = {
      {dir.Source(), 1, -1, "device that is being copied"},
      {old, 0, -1, "already exists"},
      {dir.Path("folder.qvd"), 1, -1, "not a regular file"},
      {dir.Path("link.qvd"), 1, -1, "not a regular file"},
      {dir.Path("fifo.qvd"), 1, -1, "not a regular file"},
      {"/dev/full", 1, -1, "not a regular file"},
      {"relative.qvd", 1, -1, "not valid"},
      {dir.Path("missing/x.qvd"), 1, -1, "not valid"},
      {dir.Path("space.qvd"), 1, int64_t{1} << 62, "enough free space"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    g_pick = row.target;
    bridge.SetMessageAnswer(row.answer);
    SetCloneSpaceRuleForTest(true, row.margin);
    // Each row must be refused with 0, and the newest message the bridge holds must carry that
    // row's reason.
    EXPECT_EQ(ChooseCloneTarget(kSourceSectors * 512, u"DiskClone", Utf8ToUtf16(dir.Source())), 0u);
    const auto shown = bridge.ShownMessages();
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(Utf16ToUtf8(shown.back().text).find(row.message), std::string::npos) << Utf16ToUtf8(shown.back().text);
  }
  // The space rule, picker, data folder, texts and bridge are put back so later tests start from
  // defaults.
  SetCloneSpaceRuleForTest(true, -1);
  SetCloneTargetPicker(nullptr);
  SetDataFolder(u"");
  ClearLanguageTable();
  bridge.Stop();
  InstallUiBridge(nullptr);
  // Refusal must leave old.qvd, the source and the folder listing exactly as they were.
  EXPECT_EQ(ReadAll(old), std::vector<char>({'o', 'l', 'd'}));
  EXPECT_EQ(ReadAll(dir.Source()), dir.SourceBytes());
  EXPECT_EQ(dir.Names(), before) << "nothing was made beside the refused targets";
}

TEST(DiskImage, ExistingFileIsReplacedOnlyByACompleteImage) {
  ImageDir dir;
  const std::string old = dir.Path("old.qvd");
  WriteAll(old, {'o', 'l', 'd'});
  struct stat was {};
  ASSERT_EQ(stat(old.c_str(), &was), 0);

  // A failed copy keeps the old file and names where its bytes went.
  const ProbeRun failed = RunImage(dir, dir.Source(), old, "--answer yes --fail-write-at 2");
  EXPECT_NE(failed.exit, 0);
  EXPECT_FALSE(failed.Has("Image complete")) << failed.out;
  EXPECT_TRUE(failed.Has("Input/output error")) << failed.out;
  EXPECT_EQ(ReadAll(old), std::vector<char>({'o', 'l', 'd'}));
  std::string partial;
  for (const std::string& name : dir.Names()) {
    if (name == "old.qvd.unearth-part") partial = dir.Path(name);
  }
  ASSERT_FALSE(partial.empty()) << failed.out;
  EXPECT_TRUE(failed.Has("The copied part is in: " + partial)) << failed.out;
  EXPECT_EQ(ReadAll(partial).size(), kBlockBytes);

  // With no injected failure the copy replaces old.qvd; a different inode shows that a new file
  // was put in place under the name rather than the old file being rewritten.
  const ProbeRun replaced = RunImage(dir, dir.Source(), old, "--answer yes");
  EXPECT_EQ(replaced.exit, 0) << replaced.out;
  EXPECT_EQ(ReadAll(old), dir.SourceBytes());
  struct stat now {};
  ASSERT_EQ(stat(old.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino) << "a new file took the name";
}

TEST(DiskImage, WriteFailuresEndTheCopyAndAreReported) {
  ImageDir dir;
  struct Row {
    const char* args;
    const char* prefix;
    const char* error;
    uint32_t blocksInImage;  // blocks written before the failure
  };
  // ulimit -f counts 512-byte units, so 20,480 is 10,485,760 bytes: the first block ends at
  // 8,388,608 and fits, the second would end at 16,777,216 and fails with File too large.
  const Row rows[] = {
      {"--fail-write-at 1", "", "Input/output error", 0},
      {"--fail-write-at 3", "", "Input/output error", 2},
      {"", "ulimit -f 20480;", "File too large", 1},  // 10 MiB (512-byte units): the second block crosses it
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args + std::string(row.prefix));
    const std::string target = dir.Path("w" + std::to_string(n++) + ".qvd");
    const ProbeRun run = RunImage(dir, dir.Source(), target, row.args, row.prefix);
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_TRUE(run.Has("Image failed while writing the image file")) << run.out;
    EXPECT_TRUE(run.Has(row.error)) << run.out;
    EXPECT_FALSE(run.Has("Image complete")) << run.out;
    // What was written keeps the unfinished name; the rate never calls a failed image whole.
    EXPECT_TRUE(run.Has("The incomplete image is in: " + target + ".unearth-part")) << run.out;
    EXPECT_FALSE(fs::exists(target)) << run.out;
    EXPECT_FALSE(run.Has("Success rate: 100%")) << run.out;
    // The rate and the holding are of what reached the image, over the whole range.
    const uint64_t held = uint64_t{row.blocksInImage} * kBlockBytes;
    EXPECT_NE(run.out.find("Success rate: " + std::to_string(held * 100 / (kSourceSectors * 512)) + "%"), std::string::npos)
        << run.out;
    EXPECT_TRUE(run.Has("The image file holds " + Utf16ToUtf8(FormatByteSize(held)) + " of the " +
                        Utf16ToUtf8(FormatByteSize(kSourceSectors * 512)) + " to be imaged."))
        << run.out;
  }
}

TEST(DiskImage, FailedReadsAreWrittenAsReadAndStopKeepsWhatWasWritten) {
  ImageDir dir;
  const std::string target = dir.Path("bad.qvd");
  // Sectors 20,000 to 20,007 lie in block 1 (16,384 to 32,767): the block is read around them,
  // only they stay zero in the image, and the end of the run names them and counts them as failed.
  const ProbeRun bad = RunImage(dir, dir.Source(), target, "--fail-lba 20000-20007");
  EXPECT_EQ(bad.exit, 0) << bad.out;
  // The block holding the bad sectors still counts as ok because the rest of it was read around
  // them.
  EXPECT_TRUE(bad.Has("blocks ok 3\nblocks failed 0\n")) << bad.out;
  // Eight failed sectors are 4,096 bytes; 20,475,904 / 20,480,000 is just under 100 %, which shows
  // as 99%.
  EXPECT_TRUE(bad.Has("Failed: " + Utf16ToUtf8(FormatByteSize(8 * 512)) + "  Success rate: 99%")) << bad.out;
  EXPECT_TRUE(bad.Has("Unreadable sectors: 20000-20007.")) << bad.out;
  std::vector<char> expected = dir.SourceBytes();
  // Zeroes the half-open byte range for sectors 20,000 to 20,007, the only part the image may
  // lack.
  std::fill(expected.begin() + 20000 * 512, expected.begin() + 20008 * 512, 0);
  EXPECT_EQ(ReadAll(target), expected);

  const std::string stopped = dir.Path("stopped.qvd");
  // --stop-after 2 ends the run after two blocks with exit status 1.
  const ProbeRun stop = RunImage(dir, dir.Source(), stopped, "--stop-after 2");
  EXPECT_EQ(stop.exit, 1) << stop.out;
  EXPECT_TRUE(stop.Has("Image stopped!")) << stop.out;
  // Two of the three blocks: 16,777,216 of 20,480,000 bytes.
  EXPECT_NE(stop.out.find("Success rate: 81%"), std::string::npos) << stop.out;
  EXPECT_TRUE(stop.Has("The image file holds " + Utf16ToUtf8(FormatByteSize(2 * kBlockBytes)) + " of the " +
                       Utf16ToUtf8(FormatByteSize(kSourceSectors * 512)) + " to be imaged."))
      << stop.out;
  EXPECT_TRUE(stop.Has("blocks ok 2\nblocks failed 0\n")) << stop.out;
  // The reported length is 2 × 8,388,608 = 16,777,216 bytes, the size checked on the partial file
  // below.
  EXPECT_TRUE(stop.Has("image length " + std::to_string(2 * kBlockBytes))) << stop.out;
  EXPECT_FALSE(fs::exists(stopped)) << "a stopped image keeps its unfinished name";
  const std::vector<char> image = ReadAll(stopped + ".unearth-part");
  ASSERT_EQ(image.size(), 2 * kBlockBytes);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), dir.SourceBytes().begin()));
}

TEST(DiskImage, LoopDevicesAreCopiedAndNeverWrittenThrough) {
  // command -v fails when any of the four tools is missing, which skips the test instead of
  // failing it.
  if (!IsRoot() || !Sh("command -v losetup mkfs.ext4 mount umount")) GTEST_SKIP() << "needs root and loop devices";
  ImageDir dir;
  const std::string loop = RunShellLine("losetup -f --show " + Quote(dir.Source()) + " 2>/dev/null");
  if (loop.empty()) GTEST_SKIP() << "no loop device";
  {
    const ProbeRun copy = RunImage(dir, loop, dir.Path("loop.qvd"));
    EXPECT_EQ(copy.exit, 0) << copy.out;
    EXPECT_EQ(ReadAll(dir.Path("loop.qvd")), dir.SourceBytes());
    // The loop device's backing file is the source too.
    const ProbeRun backing = RunImage(dir, loop, dir.Source(), "--answer yes");
    EXPECT_TRUE(backing.Has("refused")) << backing.out;
    EXPECT_EQ(ReadAll(dir.Source()), dir.SourceBytes());
  }
  Sh("losetup -d " + loop);

  const std::string ext = dir.Path("e.img");
  const std::string mnt = dir.Path("mnt");
  fs::create_directory(mnt);
  if (!Sh("truncate -s 64M " + Quote(ext) + " && mkfs.ext4 -q " + Quote(ext))) GTEST_SKIP() << "mkfs.ext4 failed";
  // Two loop devices share one ext4 file; whichever one is mounted, the probe reads from first, so
  // a target inside the mount sits on the same backing file.
  const std::string first = RunShellLine("losetup -f --show " + Quote(ext) + " 2>/dev/null");
  const std::string second = RunShellLine("losetup -f --show " + Quote(ext) + " 2>/dev/null");
  ASSERT_FALSE(first.empty());
  bool mounted = false;
  for (const std::string& mountedLoop : {first, second}) {
    if (mountedLoop.empty() || !Sh("mount " + mountedLoop + " " + Quote(mnt))) continue;
    mounted = true;
    SCOPED_TRACE("mounted " + mountedLoop);
    const ProbeRun run = RunImage(dir, first, mnt + "/x.qvd");
    EXPECT_TRUE(run.Has("refused")) << run.out;
    EXPECT_TRUE(run.Has("device that is being copied")) << run.out;
    // A fresh ext4 holds only lost+found, so any other name would mean the refused copy made a
    // file on the source.
    EXPECT_EQ(dir.Names(mnt), std::set<std::string>({"lost+found"})) << "nothing made on the source";
    Sh("umount " + Quote(mnt));
  }
  Sh("losetup -d " + first);
  if (!second.empty()) Sh("losetup -d " + second);
  if (!mounted) GTEST_SKIP() << "ext4 cannot be mounted here";

  // A full volume: the write fails with ENOSPC and the copy says so.
  const std::string tmpfs = dir.Path("t");
  fs::create_directory(tmpfs);
  if (Sh("mount -t tmpfs -o size=8m tmpfs " + Quote(tmpfs))) {
    // The 8 MiB tmpfs is smaller than the 20,480,000-byte image; --no-space-check skips the
    // up-front check so the write itself must hit ENOSPC.
    const ProbeRun full = RunImage(dir, dir.Source(), tmpfs + "/x.qvd", "--no-space-check");
    EXPECT_EQ(full.exit, 1) << full.out;
    EXPECT_TRUE(full.Has("No space left on device")) << full.out;
    EXPECT_FALSE(full.Has("Image complete")) << full.out;
    Sh("umount " + Quote(tmpfs));
  }
}

// A fake sysfs tree where the test folder's file system is a partition of the source disk, an LVM
// volume over that partition, a RAID over the disk, or another disk; the source is a device node
// made for the test.
TEST(DiskImage, TargetOnAStackedDeviceOfTheSourceIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a device node";
  ImageDir dir;
  struct stat folder {};
  ASSERT_EQ(stat(dir.Root().c_str(), &folder), 0);
  // The major:minor text of the file system holding the test folder, which the fake tree hands to
  // one device per row.
  const std::string here = std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));
  const std::string node = dir.Path("sdx");
  // Block node 240:16 matches the fake sdx entry, so the source resolves to that disk.
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 16)) != 0) GTEST_SKIP() << "no device nodes here";
  const std::string mountinfo = dir.Path("mountinfo");
  WriteAll(mountinfo, {});
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  SetDataFolder(Utf8ToUtf16(dir.Path("xdg")));
  // Called with false here; at the end it is set back to true, -1, as the other tests leave it.
  SetCloneSpaceRuleForTest(false, -1);
  const std::string target = dir.Path("x.qvd");
  g_pick = target;
  SetCloneTargetPicker(PickTarget);
  struct Row {
    const char* holder;  // which fake device carries the test folder's numbers
    bool refused;
  };
  const Row rows[] = {{"sdx1", true}, {"dm-0", true}, {"md0", true}, {"sdy", false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    const fs::path sys = dir.Path("sys" + std::to_string(n++));
    // Each device gets a folder under devices holding its dev number; a path containing a slash is
    // a partition and gets a partition file; each slave gets a folder under slaves; a class/block
    // link carries the last path part as its name.
    const auto device = [&](const std::string& path, const std::string& number, std::vector<std::string> slaves = {}) {
      const fs::path d = sys / "devices" / path;
      fs::create_directories(d);
      WriteAll((d / "dev").string(), std::vector<char>(number.begin(), number.end()));
      if (path.find('/') != std::string::npos) WriteAll((d / "partition").string(), {'1'});
      for (const std::string& s : slaves) {
        fs::create_directories(d / "slaves" / s);
      }
      fs::create_directories(sys / "class" / "block");
      fs::create_directory_symlink(d, sys / "class" / "block" / d.filename());
    };
    // The row's holder takes the test folder's numbers, so the folder appears to live on it; the
    // other devices keep their own numbers.
    const auto numberOf = [&](const std::string& name, const std::string& own) {
      return name == row.holder ? here : own;
    };
    // sdx1 is a partition of sdx, dm-0 stands over sdx1 and md0 over sdx, so each of these reaches
    // the source disk; sdy is unrelated and is the only row accepted.
    device("sdx", "240:16");
    device("sdx/sdx1", numberOf("sdx1", "240:17"));
    device("dm-0", numberOf("dm-0", "252:0"), {"sdx1"});
    device("md0", numberOf("md0", "9:0"), {"sdx"});
    device("sdy", numberOf("sdy", "240:32"));
    SetDeviceSources({Utf8ToUtf16(sys.string()), Utf8ToUtf16(mountinfo), u"/dev"});
    // 0 means refused and 1 means accepted; the fake target path is only chosen, never written.
    const uint32_t chosen = ChooseCloneTarget(kSourceSectors * 512, u"DiskClone", Utf8ToUtf16(node));
    EXPECT_EQ(chosen, row.refused ? 0u : 1u);
    EXPECT_EQ(fs::exists(target), false) << "choosing makes no image";
  }
  const auto shown = bridge.ShownMessages();
  // The three refused rows each leave one message and the accepted sdy row leaves none.
  EXPECT_EQ(shown.size(), 3u);
  SetDeviceSources({});
  SetCloneTargetPicker(nullptr);
  SetCloneSpaceRuleForTest(true, -1);
  SetDataFolder(u"");
  bridge.Stop();
  InstallUiBridge(nullptr);
}

TEST(DiskImage, LastImagePathFile) {
  ImageDir dir;
  SetDataFolder(Utf8ToUtf16(dir.Path("data")));
  const std::u16string mixed = u"/Mnt/Sicherung Ä/映像 Files/DiskClone.QVD";
  ASSERT_TRUE(SaveClonePath(mixed));
  std::u16string out;
  ASSERT_EQ(LoadClonePath(out), 1u);
  EXPECT_EQ(out, mixed) << "paths keep their case";
  const std::vector<char> stored = ReadAll(dir.Path("data/ClonePath.txt"));
  // The path is stored as UTF-16 code units alone, so its byte length is twice the number of
  // units.
  EXPECT_EQ(stored.size(), mixed.size() * 2) << "no byte-order mark, no NUL";

  struct Row {
    const char* name;
    std::vector<char> bytes;
  };
  // Bytes are little-endian UTF-16; each row holds content LoadClonePath must reject, returning 0
  // and leaving the output string untouched.
  const Row rows[] = {
      {"two bytes", {'/', 0}},
      {"odd length", {'/', 0, 'a', 0, 'b'}},
      {"relative", {'a', 0, '/', 0, 'b', 0}},
      {"NUL inside", {'/', 0, 0, 0, 'b', 0}},
      {"too long", std::vector<char>(8192, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(dir.Path("data/ClonePath.txt"), row.bytes);
    out = u"unchanged";
    EXPECT_EQ(LoadClonePath(out), 0u);
    EXPECT_EQ(out, u"unchanged");
  }
  SetDataFolder(u"");
}

TEST(DiskImage, StatisticsCountBlocksCappedAtTheRange) {
  LoadCloneTexts();
  ProgressBlock block;
  block.kind = kProgressDiskImage;
  // With these values the statistics must show the 20,480,000-byte range total rather than 3 ×
  // 8,388,608, two blocks' worth as good, and 66 %, which matches two of three blocks.
  block.diskImage = {2, 1, 3, kSourceSectors * 512};
  std::u16string stats, time;
  uint32_t percent = 0;
  EXPECT_EQ(FormatCloneStatistics(stats, time, block, percent), 1u);
  EXPECT_EQ(percent, 100u);
  // 40,000 sectors: 20,480,000 bytes in total, not three whole blocks.
  const std::u16string total = FormatByteSize(kSourceSectors * 512);
  const std::u16string good = FormatByteSize(2 * kBlockBytes);
  EXPECT_NE(stats.find(total), std::u16string::npos) << Utf16ToUtf8(stats);
  EXPECT_NE(stats.find(good), std::u16string::npos) << Utf16ToUtf8(stats);
  EXPECT_NE(stats.find(u"66%"), std::u16string::npos) << Utf16ToUtf8(stats);
  // Sectors that blocks read well could not read count as failed bytes, and one lost sector
  // leaves the rate below 100 %.
  block.diskImage = {3, 0, 3, kSourceSectors * 512};
  // The extra 512 reports failed bytes: imaged becomes 20,479,488, and 20,479,488 / 20,480,000
  // shows as 99%.
  EXPECT_EQ(FormatCloneStatistics(stats, time, block, percent, 512), 1u);
  EXPECT_NE(stats.find(u"Imaged: " + FormatByteSize(kSourceSectors * 512 - 512) + u"  Failed: " + FormatByteSize(512) +
                       u"  Success rate: 99%"),
            std::u16string::npos)
      << Utf16ToUtf8(stats);
  // With all zeros the progress is 0, but the rate has no failures to count and reads 100%.
  block.diskImage = {0, 0, 0, 0};
  EXPECT_EQ(FormatCloneStatistics(stats, time, block, percent), 1u);
  EXPECT_EQ(percent, 0u);
  EXPECT_NE(stats.find(u"100%"), std::u16string::npos) << "nothing done yet reads as no failure";
  ClearLanguageTable();
}

// A pause that comes when the last block reaches the image leaves the state word at 1 (the reader
// may or may not have set 3 before it): the copy must still end at once and count as complete.
namespace {
// Atomics because the hook runs on the copy thread while the test thread sets and reads them.
std::atomic<ScanState*> g_pauseState{nullptr};
std::atomic<bool> g_paused{false};
// Stands in for the image writer: any write at offset kBlockBytes or beyond is the second and last
// block of the two-block source, so the state is set to paused first and the bytes are then
// written as usual.
ssize_t PauseAtLastBlock(int fd, const void* buffer, size_t bytes, off_t offset) {
  ScanState* state = g_pauseState.load();
  if (state && static_cast<uint64_t>(offset) >= kBlockBytes) {
    SetScanState(*state, kScanPaused);
    g_paused.store(true);
  }
  return pwrite(fd, buffer, bytes, offset);
}
}  // namespace

// A scan's start costs most of a run; under ThreadSanitizer fewer runs keep the test short.
#if defined(__SANITIZE_THREAD__)
constexpr int kPauseRuns = 10;
#else
// The pause races the reader, so many runs are needed to hit both orders.
constexpr int kPauseRuns = 100;
#endif

TEST(DiskImage, PauseAtTheLastBlockStillEndsComplete) {
  ImageDir dir;
  const std::string source = dir.Path("two.img");
  // Cuts the source to 16,392 sectors, one whole block plus 8 sectors, so the last block is the
  // 4,096 bytes at offset kBlockBytes.
  ASSERT_EQ(truncate(dir.Source().c_str(), (16384 + 8) * 512), 0);
  fs::rename(dir.Source(), source);
  // A memory-backed /dev/shm keeps the repeated writes fast; the test folder is used when it is
  // absent.
  const std::string folder = fs::exists("/dev/shm") ? "/dev/shm" : dir.Root();
  SetBaseCfgValue(u"Version", u"DiskClone");
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  VolumeRecord device;
  device.deviceKind = kDeviceKindDisk;
  device.devicePath = Utf8ToUtf16(source);
  device.name = device.devicePath;
  device.diskSectors = device.sectorCount = 16384 + 8;
  device.recoveryMode = 1;
  SetCloneWriterForTest(PauseAtLastBlock);
  for (int run = 0; run < kPauseRuns; ++run) {
    const std::string target = folder + "/unearth-pause-" + std::to_string(getpid()) + ".qvd";
    SetClonePath(Utf8ToUtf16(target), false);
    // A fresh running state each run; the hook reads it through g_pauseState until the run ends.
    ScanState state{kScanRunning};
    g_pauseState.store(&state);
    SetScanDevice(device);
    ShowDeepScanSettings();
    // Cleared before the threads start so each run proves that its own pause happened.
    g_paused.store(false);
    StartDeepScanThreads(&state);
    // A copy that waited for the pause to end would never end: nothing resumes it.
    auto joined = std::async(std::launch::async, [] { JoinDeepScan(); });
    // If the join outlasts kHangBound, a stop request lets it return so the test fails instead of
    // hanging.
    const bool ended = joined.wait_for(kHangBound) == std::future_status::ready;
    if (!ended) SetScanState(state, kScanStopRequested);
    joined.wait();
    g_pauseState.store(nullptr);
    const CloneResult result = LastCloneResult();
    EXPECT_TRUE(ended) << "run " << run;
    EXPECT_TRUE(g_paused.load()) << "run " << run << " was never paused";
    EXPECT_TRUE(result.complete) << "run " << run;
    EXPECT_EQ(state.load(), kScanFinished);
    struct stat st {};
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (16384 + 8) * 512u);
    unlink(target.c_str());
    // The first failing run ends the loop so one fault does not repeat in every later run.
    if (!ended || !result.complete) break;
  }
  SetCloneWriterForTest(nullptr);
  bridge.Stop();
  InstallUiBridge(nullptr);
  SetBaseCfgValue(u"Version", u"");
}
