// `unearth-probe deep` on a partitioned image: the real partitions' files are in the result, as
// `unearth-probe list` finds them, and can be copied out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

// "/01 LABEL   (2 files)/a.txt" -> "/a.txt": the caption differs between `list` and `deep`, which
// splits each volume into its existing and its deleted files. Volume lines are left out.
std::set<std::string> Lines(const std::string& output) {
  static const std::regex caption(R"(\t/[^/]*/)");
  std::set<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('\t') != std::string::npos && line.rfind("volume\t", 0) != 0) {
      lines.insert(std::regex_replace(line, caption, "\t/"));
    }
  }
  return lines;
}

class ProbeDeepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp"}) {
      int code = -1;
      RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
      if (code != 0) GTEST_SKIP() << tool << " is missing";
    }
    dir_ = fs::temp_directory_path() / ("unearth-probe-deep-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    int code = -1;
    RunShellCommand(
        "set -e; cd '" + d + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 300M disk.img; "
        "printf 'label: dos\\nstart=2048, size=204800, type=c\\nstart=206848, size=204800, type=7\\n' | sfdisk -q disk.img; "
        "mkfs.fat -F 32 -s 1 --offset 2048 -h 2048 -n LOSTFAT disk.img 102400 >/dev/null; "
        "echo hello > a.txt; head -c 300000 /dev/urandom > b.bin; mmd -i disk.img@@1M ::/DIR; "
        "mcopy -i disk.img@@1M a.txt ::/; mcopy -i disk.img@@1M b.bin ::/DIR/; "
        "truncate -s 100M n.img; mkntfs -F -f -q -L NTV n.img >/dev/null 2>&1; ntfscp n.img b.bin /nb.bin >/dev/null 2>&1; "
        "dd if=n.img of=disk.img bs=512 seek=206848 conv=notrunc status=none; rm n.img",
        &code);
    ready_ = code == 0;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the fixture could not be made";
  }

  // Runs the probe in the fixture's folder; standard output and error apart.
  static std::string Probe(const std::string& args, std::string& errors, int& code) {
    const std::string err = (dir_ / "stderr.txt").string();
    const std::string out =
        RunShellCommand("cd '" + dir_.string() + "' && '" + UNEARTH_PROBE + "' " + args + " 2>'" + err + "'", &code);
    std::ifstream in(err);
    errors.assign(std::istreambuf_iterator<char>(in), {});
    return out;
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
};

TEST_F(ProbeDeepTest, ListsTheRealPartitions) {
  const std::string image = (dir_ / "disk.img").string();
  std::string errors;
  int code = -1;
  const std::set<std::string> listed = Lines(Probe("list '" + image + "'", errors, code));
  ASSERT_EQ(code, 0) << errors;
  ASSERT_GT(listed.size(), 10u);
  const std::set<std::string> deep = Lines(Probe("deep '" + image + "'", errors, code));
  ASSERT_EQ(code, 0) << errors;
  for (const std::string& line : listed) EXPECT_TRUE(deep.count(line)) << "missing: " << line;
  EXPECT_NE(errors.find("state: 3"), std::string::npos) << errors;
  EXPECT_NE(errors.find("throughput: "), std::string::npos);

  // Only the NTFS partition's range: the FAT volume is not part of the scan.
  const std::set<std::string> ntfsOnly = Lines(Probe("deep '" + image + "' --start 206848 --count 204800", errors, code));
  ASSERT_EQ(code, 0) << errors;
  bool ntfs = false;
  for (const std::string& line : ntfsOnly) {
    EXPECT_EQ(line.find("a.txt"), std::string::npos) << line;
    ntfs |= line.find("nb.bin") != std::string::npos;
  }
  EXPECT_TRUE(ntfs);
}

TEST_F(ProbeDeepTest, CopiesWhatReachedTheStore) {
  const fs::path out = dir_ / "out";
  std::string errors;
  int code = -1;
  const std::string output = Probe("deep '" + (dir_ / "disk.img").string() + "' --out '" + out.string() + "'", errors, code);
  ASSERT_EQ(code, 0) << errors;
  EXPECT_NE(output.find("failed 0"), std::string::npos) << output;
  size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().filename() == "b.bin" || entry.path().filename() == "nb.bin") {
      ++copies;
      int same = -1;
      RunShellCommand("cmp -s '" + entry.path().string() + "' '" + (dir_ / "b.bin").string() + "'", &same);
      EXPECT_EQ(same, 0) << entry.path();
    }
  }
  EXPECT_EQ(copies, 2u);
}

// What is neither a regular file nor a disk, or holds nothing, is refused with the engine's own
// words before anything is sized from it (a folder's size by seeking was once 2^63 bytes); the
// quick scan and the partition listing say the same.
TEST_F(ProbeDeepTest, RefusesFoldersPipesAndEmptyFiles) {
  const fs::path empty = dir_ / "empty.img";
  std::ofstream(empty).close();
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir_, " is a folder. Choose a disk or a disk image file to scan."},
      {pipe, " is neither a disk nor a disk image file, so it cannot be scanned."},
      {empty, " is empty: there is nothing to scan."},
      {dir_ / "missing.img", " could not be opened for reading (No such file or directory)."},
  };
  for (const char* command : {"deep", "list", "parts"}) {
    for (const auto& [path, text] : cases) {
      std::string errors;
      int code = -1;
      Probe(std::string(command) + " '" + path.string() + "'", errors, code);
      EXPECT_EQ(code, 1) << command << " " << path;
      EXPECT_EQ(errors, "unearth-probe: " + path.string() + text + "\n") << command << " " << path;
    }
  }
}

// The outputs are made where they are asked for, a relative folder too (made as `recover` makes
// its own), and an output that cannot be written ends the run with a failure: a card with two
// pictures, one of them deleted.
TEST_F(ProbeDeepTest, WritesItsOutputsOrFails) {
  const std::string card = (dir_ / "card.img").string();
  int made = -1;
  RunShellCommand("set -e; cd '" + dir_.string() + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 16M card.img; "
                  "mkfs.fat -F 16 card.img >/dev/null; head -c 20000 /dev/urandom > p1.jpg; cp p1.jpg p2.jpg; "
                  "mcopy -i card.img p1.jpg p2.jpg ::/; mdel -i card.img ::/p2.jpg; : > blocker",
                  &made);
  ASSERT_EQ(made, 0);
  struct Row {
    std::string options;
    int code;
    const char* said;  // on standard output or error
    const char* made;  // the folder the copies are in, empty for none
  };
  const Row rows[] = {
      {"--out o", 0, "written 2\nfailed 0", "o"},
      {"--out ./o/deeper", 0, "written 2\nfailed 0", "o/deeper"},
      {"--out blocker/o", 3, "unearth-probe: cannot make blocker/o: Not a directory", ""},
      // Where the save was to go, and why it could not.
      {"--save blocker/data", 3, "save failed\tThe scan could not be saved to ", ""},
      {"--save blocker/data", 3, "blocker/data/ScanSave (Not a directory)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    std::string errors;
    int code = -1;
    fs::remove_all(dir_ / "o");
    const std::string output = Probe("deep card.img " + row.options, errors, code);
    EXPECT_EQ(code, row.code) << output << errors;
    EXPECT_NE((output + errors).find(row.said), std::string::npos) << output << errors;
    if (*row.made) {
      size_t files = 0;
      for (const auto& entry : fs::recursive_directory_iterator(dir_ / row.made)) files += entry.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, 2u) << "the two pictures";
    }
  }
}

// Ctrl-C stops the scan in order, as the window's Stop does: the threads end and the end report is
// printed, instead of the process dying at once.
TEST_F(ProbeDeepTest, CtrlCStopsTheScanInOrder) {
  const fs::path big = dir_ / "big.img";
  std::ofstream(big).close();
  ASSERT_EQ(truncate(big.c_str(), 64LL << 30), 0);  // sparse, and long to scan
  const fs::path err = dir_ / "interrupted.txt";
  int code = -1;
  // A shell starts background jobs with Ctrl-C ignored (which the probe respects): this one gets
  // it back, as from a terminal. The signal goes once the scan has the image open.
  const std::string rc = RunShellLine(
      "env --default-signal=INT '" UNEARTH_PROBE "' deep '" + big.string() + "' >/dev/null 2>'" + err.string() + "' & pid=$!; "
      "for i in $(seq 1200); do ls -l /proc/$pid/fd 2>/dev/null | grep -q big.img && break; sleep 0.05; done; "
      "kill -INT $pid; wait $pid; echo $?",
      &code);
  fs::remove(big);
  EXPECT_EQ(rc, "0");
  std::ifstream in(err);
  const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(errors.find("throughput: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("state: 2\n"), std::string::npos) << errors;
}

}  // namespace
