// `unearth-probe deep --save / --resume / --offer` on real images and loop devices: a scan stopped
// and saved, then resumed, reads every chunk once and finds what an uninterrupted scan finds; a
// saved scan follows its disk to a new device node and is not offered for the disk that took the
// old one, and is not moved onto a loop device whose reads fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "ProbeRun.h"
#include "ScanSaveFixture.h"
#include "support/FailingImageMount.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

using namespace scansave_test;
namespace fs = std::filesystem;

namespace {

class ProbeScanSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("unearth-probe-scansave-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "none");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProbeScanSaveTest, StoppedSavedAndResumedScanReadsEveryChunkOnce) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "convert"}) {
    int code = -1;
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) GTEST_SKIP() << tool << " is missing";
  }
  int code = -1;
  RunShellCommand("set -e; cd '" + dir_.string() + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 300M disk.img; "
                  "printf 'label: dos\\nstart=2048, size=204800, type=c\\n' | sfdisk -q disk.img; "
                  "mkfs.fat -F 32 -s 1 --offset 2048 -n LOSTFAT disk.img 102400 >/dev/null 2>&1; "
                  "convert -size 300x200 plasma:fractal -seed 4 a.jpg; convert -size 64x64 xc:red b.png; "
                  "head -c 30000000 /dev/zero > z.bin; "
                  "for i in 1 2 3; do mcopy -i disk.img@@1M a.jpg ::/a$i.jpg; mcopy -i disk.img@@1M b.png ::/b$i.png; done; "
                  "mcopy -i disk.img@@1M z.bin ::/; for i in 4 5 6; do mcopy -i disk.img@@1M a.jpg ::/a$i.jpg; done",
                  &code);
  ASSERT_EQ(code, 0);
  const std::string image = "'" + (dir_ / "disk.img").string() + "'";
  const std::string data = "'" + (dir_ / "data").string() + "'";

  const std::string full = Probe("deep " + image + " --list-hits --offer '" + (dir_ / "none").string() + "'", dir_);
  const long long plan = Field(full, "chunks read");
  ASSERT_GT(plan, 10);

  // Saved with the image's whole path, resumed with paths relative to where the probe starts: the
  // same image.
  const std::string inDir = "cd '" + dir_.string() + "' && ";
  const std::string saved = Probe("deep " + image + " --save " + data + " --stop-after-chunks 5", dir_);
  // Five chunks were handled; a file still being carved at the stop takes the chunks from its
  // start on back to "not read".
  const long long done = Field(saved, "chunks");
  EXPECT_GE(done, 3);
  EXPECT_LE(done, 5);
  const std::string file = Text(saved, "saved");
  ASSERT_FALSE(file.empty()) << saved;
  const long long firstRun = Field(saved, "chunks read");
  EXPECT_GE(firstRun, 5);

  // The dump shows the saved states: the chunks done, the rest to be read.
  const std::string dump = Probe("scansave dump '" + file + "'", dir_, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(Field(dump, "state\t2"), done);
  EXPECT_EQ(Field(dump, "state\t0") + done, Field(dump, "map"));

  const std::string resumed = RunShellCommand(inDir + "'" + UNEARTH_PROBE + "' deep disk.img --list-hits --resume '" +
                                              fs::relative(file, dir_).string() + "' 2>stderr.txt");
  // Only the chunks not done are read; those taken but not handled at the stop are read again.
  EXPECT_EQ(Field(resumed, "chunks read"), plan - done);
  EXPECT_EQ(Findings(resumed), Findings(full));

  // Resumed onto another image, or from a file the index does not list: refused, and said why.
  RunShellCommand(inDir + "truncate -s 96M other.img && cp '" + file + "' unlisted_Save_1.dat");
  const std::string other = Probe("deep '" + (dir_ / "other.img").string() + "' --resume '" + file + "'", dir_);
  EXPECT_EQ(Field(other, "chunks read"), 12);  // all of its 96 MiB
  const std::string said = SlurpFile<std::string>(dir_ / "stderr.txt");
  EXPECT_NE(said.find("message: The device of this saved scan is not connected.\nThe saved scan could not be loaded."),
            std::string::npos)
      << said;
  Probe("deep " + image + " --resume '" + (dir_ / "unlisted_Save_1.dat").string() + "'", dir_);
  EXPECT_NE(SlurpFile<std::string>(dir_ / "stderr.txt").find("is not in the list of saved scans: " + (dir_ / "unlisted_Save_1.dat").string()),
            std::string::npos);

  // The index lists the save; deleting it removes the file.
  const std::string index = Probe("scansave index " + data, dir_, &code);
  EXPECT_NE(index.find(file), std::string::npos);
  EXPECT_EQ(Probe("scansave delete " + data + " 0", dir_, &code), "deleted\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProbeScanSaveTest, SaveWhileRunningWaitsForQuietPointAndScanGoesOn) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "convert"}) {
    int code = -1;
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) GTEST_SKIP() << tool << " is missing";
  }
  int code = -1;
  RunShellCommand("set -e; cd '" + dir_.string() + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 200M disk.img; "
                  "printf 'label: dos\\nstart=2048, size=204800, type=c\\n' | sfdisk -q disk.img; "
                  "mkfs.fat -F 32 -s 1 --offset 2048 -n LOSTFAT disk.img 102400 >/dev/null 2>&1; "
                  "convert -size 300x200 plasma:fractal -seed 7 a.jpg; head -c 40000000 /dev/zero > z.bin; "
                  "for i in 1 2 3; do mcopy -i disk.img@@1M a.jpg ::/a$i.jpg; done; "
                  "mcopy -i disk.img@@1M z.bin ::/; for i in 4 5 6; do mcopy -i disk.img@@1M a.jpg ::/a$i.jpg; done",
                  &code);
  ASSERT_EQ(code, 0);
  const std::string image = "'" + (dir_ / "disk.img").string() + "'";
  const std::string data = "'" + (dir_ / "data").string() + "'";
  const std::string full = Probe("deep " + image + " --list-hits --offer '" + (dir_ / "none").string() + "'", dir_);
  const long long plan = Field(full, "chunks read");
  ASSERT_GT(plan, 10);

  // Saved after the fourth block from another thread: the scan itself reads to its end and finds
  // everything, the file holds the blocks handled by then.
  const std::string running =
      Probe("deep " + image + " --list-hits --save " + data + " --save-running-after 4", dir_);
  EXPECT_EQ(Field(running, "chunks read"), plan);
  EXPECT_EQ(Findings(running), Findings(full));
  const std::string file = Text(running, "saved");
  ASSERT_FALSE(file.empty()) << running;
  const long long done = Field(running, "chunks");
  EXPECT_GE(done, 2);  // four blocks handled, less a file still being carved there
  EXPECT_LT(done, plan);

  const std::string resumed = Probe("deep " + image + " --list-hits --resume '" + file + "'", dir_);
  EXPECT_EQ(Field(resumed, "chunks read"), plan - done);
  EXPECT_EQ(Findings(resumed), Findings(full));

  // Asked for after the scan's last block: the scan has ended, nothing is saved.
  const std::string late = Probe("deep " + image + " --save '" + (dir_ / "none").string() +
                                     "' --save-running-after " + std::to_string(plan + 5), dir_);
  EXPECT_NE(late.find("save failed"), std::string::npos) << late;
}

// A scan stopped after any number of blocks, saved and resumed lists what one scan lists, hit for
// hit: on an image of photos, pictures, documents and archives between random and empty gaps with
// a photo across every block boundary, so every stop falls inside a file that spans blocks.
TEST_F(ProbeScanSaveTest, ResumedScanListsWhatOneScanListsWhereverItStopped) {
  for (const char* tool : {"/usr/bin/convert", "gs", "zip"}) {
    int code = -1;
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) GTEST_SKIP() << tool << " is missing";
  }
  int code = -1;
  const std::string log = RunShellCommand("/usr/bin/python3 '" UNEARTH_SOURCE_DIR "/tests/fixtures/make-carving-image.py' '" +
                                              dir_.string() + "' 64 3 2>&1",
                                          &code);
  ASSERT_EQ(code, 0) << log;
  const std::string image = "'" + (dir_ / "carve.img").string() + "'";
  const std::string full = Probe("deep " + image + " --list-hits --offer '" + (dir_ / "none").string() + "'", dir_);
  const long long plan = Field(full, "chunks read");
  ASSERT_EQ(plan, 8);
  size_t files = 0;
  for (const std::string& line : Findings(full)) files += line.rfind("f\t", 0) == 0 ? 1 : 0;
  std::ifstream manifest(dir_ / "manifest.txt");
  const size_t laid = static_cast<size_t>(std::count(std::istreambuf_iterator<char>(manifest), {}, '\n'));
  EXPECT_EQ(files, laid);
  for (const int stop : {1, 2, 4, 6, 7}) {
    const fs::path data = dir_ / ("data" + std::to_string(stop));
    fs::create_directories(data);
    const std::string saved =
        Probe("deep " + image + " --save '" + data.string() + "' --stop-after-chunks " + std::to_string(stop), dir_);
    const std::string file = Text(saved, "saved");
    ASSERT_FALSE(file.empty()) << saved;
    const std::string resumed = Probe("deep " + image + " --list-hits --resume '" + file + "'", dir_);
    EXPECT_EQ(Field(resumed, "chunks read"), plan - Field(saved, "chunks")) << stop;
    EXPECT_EQ(Findings(resumed), Findings(full)) << "stopped after " << stop << " blocks";
  }
}

// A scan saved when it finished, or when it was stopped, then resumed: the resumed scan reads only
// the chunks the save did not hold as read, and lists what one scan lists. A TIFF waits for its
// end up to 56 MiB past its start: one that lies nearer the end of the disk is finished by the end
// of the range, and the finished scan is saved whole with it.
TEST_F(ProbeScanSaveTest, SavedThenResumedScanReadsNothingTwiceAndListsWhatOneScanLists) {
  for (const char* tool : {"/usr/bin/convert"}) {
    int code = -1;
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) GTEST_SKIP() << tool << " is missing";
  }
  int code = -1;
  RunShellCommand("set -e; cd '" + dir_.string() + "'; convert -size 300x200 plasma:fractal -seed 5 a.jpg; "
                  "convert -size 200x150 plasma:fractal -seed 6 a.tif; truncate -s 64M photo.img; truncate -s 96M tiff.img; "
                  "truncate -s 24M one.img; dd if=a.jpg of=photo.img bs=1M seek=1 conv=notrunc status=none; "
                  "dd if=a.jpg of=tiff.img bs=1M seek=1 conv=notrunc status=none; "
                  "dd if=a.tif of=tiff.img bs=1M seek=72 conv=notrunc status=none; "
                  "dd if=a.tif of=one.img bs=1M seek=1 conv=notrunc status=none",
                  &code);
  ASSERT_EQ(code, 0);
  struct Row {
    const char* name;
    const char* image;
    uint64_t stopAfter;  // 0: the scan runs to its end
  } rows[] = {
      {"finished, nothing pending", "photo.img", 0},
      {"finished, a TIFF pending within 56 MiB of the end", "tiff.img", 0},
      {"finished, the only file a TIFF", "one.img", 0},
      {"stopped", "tiff.img", 4},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = "'" + (dir_ / row.image).string() + "'";
    const fs::path data = dir_ / ("data" + std::to_string(++n));
    fs::create_directories(data);
    const std::string full = Probe("deep " + image + " --list-hits --offer '" + (dir_ / "none").string() + "'", dir_);
    const long long plan = Field(full, "chunks read");
    ASSERT_GT(plan, 0);
    ASSERT_FALSE(Findings(full).empty());
    const std::string stop = row.stopAfter ? " --stop-after-chunks " + std::to_string(row.stopAfter) : "";
    const std::string saved = Probe("deep " + image + " --save '" + data.string() + "'" + stop, dir_);
    const std::string file = Text(saved, "saved");
    ASSERT_FALSE(file.empty()) << saved;
    const long long done = Field(saved, "chunks");
    if (row.stopAfter == 0) {
      EXPECT_EQ(done, plan);
      EXPECT_NE(Probe("scansave index '" + data.string() + "'", dir_).find("scanned 100%"), std::string::npos);
    } else {
      EXPECT_LE(done, static_cast<long long>(row.stopAfter));
    }
    const std::string resumed = Probe("deep " + image + " --list-hits --resume '" + file + "'", dir_);
    EXPECT_EQ(Field(resumed, "chunks read"), plan - done);
    EXPECT_EQ(Findings(resumed), Findings(full));
  }
}

// Loop devices: the disk keeps its identity (its backing file) when it comes back on another
// node, while another disk takes its old node.
class LoopNodes {
 public:
  ~LoopNodes() {
    for (const std::string& node : nodes_) RunShellCommand("losetup -d " + node + " 2>/dev/null");
  }
  std::string Attach(const fs::path& file, bool readOnly = false) {
    int code = -1;
    const std::string node =
        RunShellLine(std::string("losetup -f --show ") + (readOnly ? "-r '" : "'") + file.string() + "' 2>/dev/null", &code);
    if (code != 0 || node.empty()) return {};
    nodes_.push_back(node);
    return node;
  }
  void Detach(const std::string& node) {
    RunShellCommand("losetup -d " + node + " 2>/dev/null");
    std::erase(nodes_, node);
  }

 private:
  std::vector<std::string> nodes_;
};

// Attaching with `losetup -f` takes whatever node is free, also one that another test has just
// freed to attach its own image there again: this test runs only when asked for
// (UNEARTH_LOOP_TESTS=1), on a machine where no other test moves loop devices meanwhile.
TEST_F(ProbeScanSaveTest, SavedScanFollowsItsDiskToANewNode) {
  if (!std::getenv("UNEARTH_LOOP_TESTS")) GTEST_SKIP() << "set UNEARTH_LOOP_TESTS=1 to move loop devices";
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  int code = -1;
  RunShellCommand("cd '" + dir_.string() + "' && truncate -s 256M a.img d.img && printf 'decoy' | dd of=d.img conv=notrunc status=none", &code);
  ASSERT_EQ(code, 0);
  LoopNodes loops;
  const std::string first = loops.Attach(dir_ / "a.img");
  if (first.empty()) GTEST_SKIP() << "no loop device could be attached";
  const std::string data = "'" + (dir_ / "data").string() + "'";
  const std::string saved = Probe("deep " + first + " --save " + data + " --stop-after-chunks 5", dir_);
  const std::string file = Text(saved, "saved");
  ASSERT_FALSE(file.empty()) << saved;
  loops.Detach(first);
  const std::string decoy = loops.Attach(dir_ / "d.img");  // usually takes the freed node
  const std::string moved = loops.Attach(dir_ / "a.img");
  ASSERT_FALSE(decoy.empty());
  ASSERT_FALSE(moved.empty());

  // 256 MiB: 32 chunks, 5 of them done.
  EXPECT_EQ(Field(Probe("deep " + moved + " --offer " + data, dir_), "chunks read"), 32 - 5);
  EXPECT_EQ(Field(Probe("deep " + decoy + " --offer " + data, dir_), "chunks read"), 32);
  EXPECT_EQ(Field(Probe("deep " + decoy + " --resume '" + file + "'", dir_), "chunks read"), 32);
  std::ifstream errors(dir_ / "stderr.txt");
  const std::string shown((std::istreambuf_iterator<char>(errors)), {});
  EXPECT_NE(shown.find("message: "), std::string::npos) << "the refused file is reported";
}

// The move of a saved scan onto a loop device whose reads fail part-way (its file served through
// FUSE, sectors 32000-32300 failing, where the content digest samples one): refused, with the
// reason and a non-zero exit code; the index and the saved scan stay as they were, and the scan is
// still resumed from it on its own disk.
TEST_F(ProbeScanSaveTest, RebindOntoALoopDeviceWhoseReadsFailIsRefused) {
  if (geteuid() != 0 || !CanServeFailingImage()) GTEST_SKIP() << "needs root, FUSE and python3-fusepy";
  int code = -1;
  RunShellCommand("cd '" + dir_.string() + "' && truncate -s 32M a.img && printf 'own disk' | dd of=a.img conv=notrunc status=none",
                  &code);
  ASSERT_EQ(code, 0);
  const std::string image = "'" + (dir_ / "a.img").string() + "'", data = "'" + (dir_ / "data").string() + "'";
  const std::string saved = Probe("deep " + image + " --save " + data + " --stop-after-chunks 1", dir_);
  const std::string file = Text(saved, "saved");
  ASSERT_FALSE(file.empty()) << saved;
  const long long done = Field(saved, "chunks");
  const std::string index = Probe("scansave index " + data, dir_);
  ASSERT_NE(index.find(file), std::string::npos) << index;

  FailingImageMount failing(dir_ / "a.img", dir_ / "mnt", "32000-32300", dir_ / "fuse.log");
  if (!failing.Mounted())
    GTEST_SKIP() << "the failing disk could not be served: " << SlurpFile<std::string>(dir_ / "fuse.log");
  LoopNodes loops;  // detached before the file under it is unmounted
  const std::string node = loops.Attach(failing.Disk(), true);
  if (node.empty()) GTEST_SKIP() << "no loop device could be attached";
  LoadEnglishTexts();
  const std::u16string node16 = Utf8ToUtf16(node);
  const std::u16string eio = Utf8ToUtf16(std::strerror(EIO));
  const std::string why = Utf16ToUtf8(
      FormatText(GetLangText(u"RebindDeviceUnreadable"), {FormatArg(node16), FormatArg(node16), FormatArg(eio)}));
  EXPECT_EQ(Probe("scansave rebind " + data + " 0 " + node, dir_, &code), "not rebound: " + why + "\n");
  EXPECT_NE(code, 0);
  loops.Detach(node);
  EXPECT_EQ(Probe("scansave index " + data, dir_), index);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "data" / "ScanSave")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{file, (dir_ / "data" / "ScanSave" / "ScanSave.idx").string()}));
  EXPECT_EQ(Field(Probe("deep " + image + " --offer " + data, dir_), "chunks read"), 4 - done);
}

}  // namespace
