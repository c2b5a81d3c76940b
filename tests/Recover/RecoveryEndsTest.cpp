// How a recovery that does not run to its end ends, driven through the probe (the window's job, in
// a process of its own so that signals are real): stopped, ended by SIGTERM, SIGINT or SIGKILL, a
// write that fails, a full target, folders that cannot be made, the target removed or unmounted
// during the copy, each in the copy modes where they differ (mode 2 differs from mode 1 only where
// reads fail; it is tried where the two might part). Afterwards no file under its real name
// is shorter than its source, what was kept of a cut copy bears the unfinished name and not the
// source's time, every selected file is counted once as recovered, failed or skipped, every failed
// file is in the list with its reason, and a job that counts a file as recovered leaves it there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "JobFixtures.h"
#include "Recover/Copier.h"
#include "Recover/UnfinishedCopies.h"
#include "support/NtfsFixtures.h"

namespace {

// The FAT fixture's files by path and their modification times as fls reads them.
std::map<std::string, long long> SourceTimes() {
  std::map<std::string, long long> times;
  std::istringstream body(RunShellCommand("TZ=UTC fls -r -m / " + Quote(FatFixture::Get().image)));
  for (std::string line; std::getline(body, line);) {
    std::vector<std::string> field;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) field.push_back(f);
    if (field.size() >= 9 && FatFixture::Get().files.count(field[1])) times[field[1]] = std::stoll(field[8]);
  }
  return times;
}

uint32_t Count(const ProbeRun& run, const std::string& word) {
  const std::string key = "\n" + word + " ";
  const size_t at = ("\n" + run.out).find(key);
  return at == std::string::npos ? UINT32_MAX : static_cast<uint32_t>(std::stoul(("\n" + run.out).substr(at + key.size())));
}

struct EndRow {
  const char* name;
  std::vector<uint32_t> modes;
  const char* options;  // added to the probe's
  const char* prefix;   // runs before the probe in its shell (a limit)
  // Run in the probe's shell once it printed "paused" ($pid, $target and $mnt are set); empty: no pause.
  const char* whenPaused;
  // A tmpfs mounted at $mnt (which is then the target) with these options; empty: a plain folder.
  const char* tmpfs;
  bool finished;       // the job ends as finished (a failed file does not fail the job)
  const char* reason;  // a text the list gives as the reason of a failed file
  bool keptInModes12;  // modes 1 and 2 keep what was copied of the cut file
  bool everyKind = false;  // run on each of kEndTargetKinds, not only the folder
  std::string kind = "folder";
};

// The kinds of target a row runs on besides the folder (the disk under /tmp): a tmpfs, an ext4 image
// through a loop device, and FAT through fusefat (which makes no unnamed files), all mounted at $mnt.
const char* const kEndTargetKinds[] = {"folder", "tmpfs", "ext4", "fat"};

bool MountFatTarget(const std::string& image, const std::string& target, const std::string& options);

// Mounts a target of `kind` at `mnt`, its image in `dir`; true for the folder, which needs none.
bool MountEndTarget(const std::string& kind, const std::string& dir, const std::string& mnt) {
  int rc = -1;
  if (kind == "tmpfs") {
    RunShellCommand("mount -t tmpfs -o size=256m tmpfs " + Quote(mnt), &rc);
  } else if (kind == "ext4") {
    const std::string image = Quote(dir + "/t.img");
    RunShellCommand("truncate -s 256M " + image + " && mkfs.ext4 -q -F " + image + " && mount -o loop " + image + " " +
                        Quote(mnt),
                    &rc);
  } else if (kind == "fat") {
    return MountFatTarget(dir + "/t.img", mnt, "");
  } else {
    return true;
  }
  return rc == 0;
}

}  // namespace

TEST(RecoveryEnds, NothingUnderItsRealNameIsShortAndEveryFileIsCountedOnce) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  const std::map<std::string, long long> times = SourceTimes();
  ASSERT_EQ(times.size(), fat.files.size());
  const bool root = geteuid() == 0;
  // big.bin (12 MiB) is copied last; 6,000,000 bytes in, the copy is inside it.
  const EndRow rows[] = {
      {"stop", {0, 1, 2}, "--stop-after-bytes 6000000", "", "", "", false, "stopped while it was copied", true, true},
      {"SIGTERM", {0, 1}, "--pause-after-bytes 6000000", "", "kill -TERM $pid", "", false, "stopped while it was copied", true, true},
      {"SIGINT", {1}, "--pause-after-bytes 6000000", "", "kill -INT $pid", "", false, "stopped while it was copied", true, true},
      {"SIGKILL", {1}, "--pause-after-bytes 6000000", "", "kill -KILL $pid", "", false, "", true, true},
      {"write error", {0, 1}, "", "ulimit -f 8192;", "", "", true, "does not take files this large", true, true},
      {"no space", {0, 1, 2}, "", "", "", "size=4m", true, "no room left", true},
      {"folder cannot be made", {1}, "", "", "", "nr_inodes=4,size=64m", true, "folder could not be made", false},
      {"target removed", {1}, "--pause-after-bytes 6000000", "", "rm -rf \"$target\"; kill -USR1 $pid", "", false,
       "target folder went away", false},
      {"target unmounted", {1}, "--pause-after-bytes 6000000", "", "umount -l \"$mnt\"; kill -USR1 $pid", "size=64m", false,
       "target folder went away", false},
      // The files land in the renamed folder: none is where the end report says.
      {"volume folder renamed", {1}, "--pause-after-bytes 6000000", "",
       "mv \"$target\"/UnearthRecovered/*/ \"$target\"/moved; kill -USR1 $pid", "", true, "target folder went away", false},
  };
  const bool fusefat = HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  if (!root || !fusefat) std::printf("the rows on a FAT target skipped: need root, fusefat and /dev/fuse\n");
  std::vector<EndRow> runs;
  for (const EndRow& row : rows) {
    for (const std::string kind : kEndTargetKinds) {
      if (kind != "folder" && (!row.everyKind || !root || (kind == "fat" && !fusefat))) continue;
      runs.push_back(row);
      runs.back().kind = kind;
    }
  }
  for (const EndRow& row : runs) {
    for (const uint32_t mode : row.modes) {
      const std::string& kind = row.kind;
      SCOPED_TRACE(std::string(row.name) + ", mode " + std::to_string(mode) + ", " + kind);
      if (*row.tmpfs && !root) continue;  // mounts need root
      TempDir dir;
      const std::string mnt = dir.path + "/mnt";
      const bool mounted = *row.tmpfs || kind != "folder";
      const std::string target = mounted ? mnt : dir.path + "/out";
      fs::create_directories(target);
      int rc = -1;
      if (*row.tmpfs) RunShellCommand("mount -t tmpfs -o " + std::string(row.tmpfs) + " tmpfs " + Quote(mnt), &rc);
      if (*row.tmpfs ? rc != 0 : !MountEndTarget(kind, dir.path, mnt)) {
        ADD_FAILURE() << "the target cannot be mounted";
        continue;
      }
      const std::string outFile = dir.path + "/probe.txt";
      std::string script = "pid=; target=" + Quote(target) + "; mnt=" + Quote(mnt) + "; (" + row.prefix + " TZ=UTC exec " +
                           Quote(UNEARTH_PROBE) + " recover " + Quote(fat.image) + " \"$target\" --job selection " +
                           Item("") + " --mode " + std::to_string(mode) + " " + row.options + ") >" + Quote(outFile) +
                           " 2>&1 & pid=$!; ";
      if (*row.whenPaused) {
        // Bounded only to catch a hang.
        script += "for i in $(seq 600); do grep -qx paused " + Quote(outFile) + " && break; sleep 0.1; done; " +
                  row.whenPaused + "; ";
      }
      script += "wait $pid; echo \"exit $?\" >>" + Quote(outFile);
      RunShellCommand(script);
      ProbeRun run;
      run.out = ReadAll(outFile);
      const bool killed = std::string(row.name) == "SIGKILL";

      // What lies in the target: whole files under their real names, cut ones under the
      // unfinished name without the source's time (and whole ones killed before they were named),
      // and the list.
      uint32_t wholeFiles = 0, keptFiles = 0;
      const fs::path saved = fs::path(target) / "UnearthRecovered";
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(saved, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error)) {
        if (!it->is_regular_file()) continue;
        const fs::path relative = fs::relative(it->path(), saved);
        if (relative.parent_path().empty()) {
          EXPECT_EQ(relative.string().rfind("NotRecovered", 0), 0u) << relative;
          continue;
        }
        // Below the volume's folder. Where files take no attributes (FAT) a record beside a kept copy
        // marks it.
        std::string path = relative.string().substr(relative.begin()->string().size());
        if (kind == "fat" && IsNameKeptForRecords(relative.filename().string())) continue;
        const std::string bytes = ReadAll(it->path().string());
        struct stat st {};
        ASSERT_EQ(stat(it->path().c_str(), &st), 0);
        const std::string suffix = ".unearth-part";
        if (path.size() > suffix.size() && path.ends_with(suffix)) {
          path.resize(path.size() - suffix.size());
          ASSERT_TRUE(fat.files.count(path)) << path;
          const std::string& source = fat.files.at(path);
          // A whole copy killed before its batch was flushed and named is whole here.
          if (!killed) {
            EXPECT_LT(bytes.size(), source.size()) << path;
          }
          EXPECT_TRUE(source.compare(0, bytes.size(), bytes) == 0) << path << ": what was kept is the source's beginning";
          // A cut copy does not pass for the source by its time. A whole one, killed while it waited
          // for its batch, may not have been given its times yet: a copy ended aside gets them as
          // the batch is named.
          if (bytes.size() < source.size()) {
            EXPECT_NE(static_cast<long long>(st.st_mtime), times.at(path)) << path;
          }
          ++keptFiles;
          continue;
        }
        ASSERT_TRUE(fat.files.count(path)) << path << "\n" << run.out;
        EXPECT_TRUE(bytes == fat.files.at(path)) << path << ": " << bytes.size() << " bytes under its real name";
        // fusefat gives a file the time of its rename.
        if (kind != "fat") {
          EXPECT_EQ(static_cast<long long>(st.st_mtime), times.at(path)) << path;
        }
        ++wholeFiles;
      }
      if (killed) {
        EXPECT_GE(keptFiles, 1u) << run.out;
      } else if (row.keptInModes12 && mode != 0) {
        EXPECT_EQ(keptFiles, 1u) << run.out;
      } else {
        EXPECT_EQ(keptFiles, 0u) << run.out;
      }
      if (mounted) RunShellCommand("fusermount -u " + Quote(mnt) + " 2>/dev/null || umount " + Quote(mnt) + " 2>/dev/null");
      if (killed) continue;  // a killed probe tells nothing more

      // The counts and the list, as the end dialog shows them.
      EXPECT_TRUE(run.Has(row.finished ? "state finished" : "state stopped")) << run.out;
      const uint32_t selected = Count(run, "selected"), written = Count(run, "written"), failed = Count(run, "failed"),
                     skipped = Count(run, "skipped");
      // A worker still ending when the probe's wait for it ran out (a busy machine) is told with the
      // counts it had reached: the end says they are not final, and they are no final counts to
      // compare. What it counted as recovered is there all the same.
      if (run.Has("counts not-final")) {
        EXPECT_EQ(run.Lines("summary").at(0).rfind("The recovery was still ending", 0), 0u) << run.out;
        if (std::string(row.reason) != "target folder went away") {
          EXPECT_LE(written, wholeFiles) << run.out;
        }
        continue;
      }
      EXPECT_TRUE(run.Has("counts final")) << run.out;
      EXPECT_EQ(selected, fat.files.size()) << run.out;
      EXPECT_EQ(uint64_t{written} + failed + skipped, selected) << run.out;
      EXPECT_EQ(written, wholeFiles) << "every file counted as recovered is there\n" << run.out;
      EXPECT_EQ(Count(run, "incomplete"), keptFiles) << run.out;
      uint32_t listedFailures = 0, listedNotReached = 0;
      bool reasonGiven = false;
      for (const std::string& line : run.Lines("list")) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string reason = line.substr(tab + 1);
        EXPECT_FALSE(reason.empty()) << line;
        if (reason.rfind("recovered;", 0) == 0) continue;
        if (reason.rfind("not reached", 0) == 0) {
          ++listedNotReached;
          continue;
        }
        ++listedFailures;
        if (reason.find(row.reason) != std::string::npos) reasonGiven = true;
      }
      EXPECT_EQ(listedFailures, failed) << run.out;
      EXPECT_EQ(listedNotReached, skipped) << "every file a stop did not reach is named\n" << run.out;
      EXPECT_TRUE(reasonGiven) << row.reason << "\n" << run.out;
      EXPECT_NE(run.Lines("summary").at(0).find(std::to_string(written) + (written == 1 ? " file " : " files ")), std::string::npos) << run.out;
    }
  }
}

namespace {

// One probe job into `target` in copy mode 1, replacing what exists; `whenPaused` runs in its
// shell once it printed "paused" ($pid is set). The probe's output.
std::string RunJobInto(const std::string& target, const std::string& options, const std::string& whenPaused) {
  TempDir scratch;
  const std::string outFile = scratch.path + "/probe.txt";
  std::string script = "pid=; (TZ=UTC exec " + Quote(UNEARTH_PROBE) + " recover " + Quote(FatFixture::Get().image) + " " +
                       Quote(target) + " --job selection " + Item("") + " --mode 1 --exists overwrite " + options +
                       ") >" + Quote(outFile) + " 2>&1 & pid=$!; ";
  if (!whenPaused.empty()) {
    // Bounded only to catch a hang.
    script += "for i in $(seq 600); do grep -qx paused " + Quote(outFile) + " && break; sleep 0.1; done; " + whenPaused +
              "; ";
  }
  script += "wait $pid";
  RunShellCommand(script);
  return ReadAll(outFile);
}

// The real name an unfinished copy stands for: "X.unearth-part" and "X (k).unearth-part" are X.
std::string RealNameOfPart(std::string name) {
  name.resize(name.size() - std::string(".unearth-part").size());
  if (name.ends_with(")")) {
    const size_t open = name.rfind(" (");
    if (open != std::string::npos) name.resize(open);
  }
  return name;
}

}  // namespace

// Two jobs into one folder: afterwards the folder tells of the last one only. No unfinished copy
// lies beside a whole file of that name, and NotRecovered.txt (when there is one) names exactly the
// files the last job did not recover, each with its reason, the files a stop did not reach included;
// a last job that recovered everything leaves none.
TEST(RecoveryEnds, ALaterJobIntoTheSameFolderLeavesOneStory) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  struct Run {
    const char* options;
    const char* whenPaused;
  };
  struct Row {
    const char* name;
    Run first, last;
  };
  const Run whole{"", ""};
  const Run stoppedLate{"--stop-after-bytes 6000000", ""};  // inside big.bin, the last file
  const Run stoppedEarly{"--stop-after-bytes 1", ""};        // within the first file: the rest is not reached
  const Run killed{"--pause-after-bytes 6000000", "kill -KILL $pid"};
  const Row rows[] = {
      {"stopped, then whole", stoppedLate, whole},
      {"stopped early, then whole", stoppedEarly, whole},
      {"killed, then whole", killed, whole},
      {"whole, then stopped", whole, stoppedLate},
      {"whole, then stopped early", whole, stoppedEarly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string target = dir.path + "/out";
    fs::create_directories(target);
    RunJobInto(target, row.first.options, row.first.whenPaused);
    ProbeRun last;
    last.out = RunJobInto(target, row.last.options, row.last.whenPaused);
    const fs::path saved = fs::path(target) / "UnearthRecovered";
    const fs::path volume = saved / fat.folder;
    ASSERT_TRUE(fs::is_directory(volume)) << volume;

    // Whole files under their real names, and the unfinished copies.
    std::set<std::string> wholeFiles, parts;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(volume, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const std::string path = "/" + fs::relative(it->path(), volume).string();
      if (path.ends_with(".unearth-part")) {
        parts.insert(RealNameOfPart(path));
      } else if (fat.files.count(path) && ReadAll(it->path().string()) == fat.files.at(path)) {
        wholeFiles.insert(path);
      }
    }
    for (const std::string& part : parts) EXPECT_FALSE(wholeFiles.count(part)) << part << " is whole, and a part of it lies beside it";

    // What the last job did not recover, by its own account, against the list's file.
    std::set<std::string> recovered;
    for (const char* word : {"made", "replaced"}) {
      for (const std::string& path : last.Lines(word)) recovered.insert(path.substr(path.find('/')));
    }
    std::set<std::string> notRecovered;
    for (const auto& [path, bytes] : fat.files) {
      if (!recovered.count(path)) notRecovered.insert(path);
    }
    const std::string listFile = (saved / "NotRecovered.txt").string();
    EXPECT_FALSE(fs::exists(saved / "NotRecovered (1).txt")) << "one list, the last job's";
    if (notRecovered.empty()) {
      EXPECT_FALSE(fs::exists(listFile)) << "everything was recovered: an earlier list would tell of whole files";
      continue;
    }
    ASSERT_TRUE(fs::exists(listFile)) << last.out;
    std::set<std::string> listed;
    std::istringstream lines(ReadAll(listFile));
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;  // the summary
      EXPECT_FALSE(line.substr(tab + 1).empty()) << line;
      const std::string path = line.substr(0, tab);
      EXPECT_TRUE(listed.insert(path.substr(path.find('/'))).second) << "listed twice: " << line;
    }
    EXPECT_EQ(listed, notRecovered) << ReadAll(listFile) << "\n" << last.out;
  }
}

namespace {

// A FAT32 volume made by mtools with these files, copied in this order (folders made as needed),
// and its caption in the probe's listing; `error` says why it could not be made, `toolsMissing`
// whether that is for want of the tools.
struct SmallFat {
  TempDir dir;
  std::string image, caption, error;
  bool toolsMissing = false;
  explicit SmallFat(const std::vector<std::pair<std::string, std::string>>& files) {
    if (!HaveTools("mkfs.fat mmd mcopy")) {
      error = "mtools or dosfstools missing";
      toolsMissing = true;
      return;
    }
    image = dir.path + "/v.img";
    const std::string i = " -i " + Quote(image) + " ";
    std::string command = "export MTOOLS_SKIP_CHECK=1; truncate -s 64M " + Quote(image) +
                          " && mkfs.fat -F 32 -s 1 -n SMALL " + Quote(image) + " >/dev/null";
    std::set<std::string> folders;
    for (size_t k = 0; k < files.size(); ++k) {
      const std::string& path = files[k].first;
      for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (folders.insert(folder).second) command += " && mmd" + i + Quote("::" + folder);
      }
      const std::string source = dir.path + "/f" + std::to_string(k);
      WriteAll(source, files[k].second);
      command += " && mcopy -m" + i + Quote(source) + " " + Quote("::" + path);
    }
    int rc = -1;
    RunShellCommand(command, &rc);
    if (rc != 0) {
      error = "the volume could not be made";
      return;
    }
    caption = RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image) + " | head -1 | cut -d/ -f2");
    if (caption.empty()) error = "the probe lists nothing";
  }
};

// A probe run of `args` in a shell of its own; `whenPaused[k]` runs once it printed "paused" for the
// k-th time ($pid and $out are set). Its output, and its exit code on the line "exit N".
std::string RunProbeWithPauses(const std::string& args, const std::vector<std::string>& whenPaused,
                               const std::string& prefix = "") {
  TempDir scratch;
  const std::string outFile = scratch.path + "/probe.txt";
  std::string script = "out=" + Quote(outFile) + "; (" + prefix + " TZ=UTC exec " + Quote(UNEARTH_PROBE) + " " + args +
                       ") >\"$out\" 2>&1 & pid=$!; ";
  for (size_t k = 0; k < whenPaused.size(); ++k) {
    // Bounded only to catch a hang.
    script += "for i in $(seq 600); do [ $(grep -cx paused \"$out\") -gt " + std::to_string(k) +
              " ] && break; sleep 0.1; done; " + whenPaused[k] + "; ";
  }
  script += "wait $pid; echo \"exit $?\" >>\"$out\"";
  RunShellCommand(script);
  return ReadAll(outFile);
}

// A FAT32 target of 64 MiB made in `image` (mkfs.fat `options` added) and mounted at `target`
// through fusefat, which numbers its files afresh as they come back into the cache.
bool MountFatTarget(const std::string& image, const std::string& target, const std::string& options = "") {
  int rc = -1;
  RunShellCommand("truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 " + options + " -n TARGET " + Quote(image) +
                      " >/dev/null && fusefat -o rw+ " + Quote(image) + " " + Quote(target) + " >/dev/null 2>&1",
                  &rc);
  return rc == 0;
}

// The folder "out" made in `dir` for a row's target, on a FAT volume mounted there through fusefat
// when `onFat` (clusters of 8 KiB: a folder's long names outgrow a cluster of 512 bytes, which
// fusefat does not always extend). Empty when it could not be mounted.
std::string TargetFolder(const TempDir& dir, bool onFat) {
  const std::string target = dir.path + "/out";
  fs::create_directories(target);
  return !onFat || MountFatTarget(dir.path + "/t.img", target, "-s 16") ? target : "";
}

// The regular files below `root` by path, with their bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = ReadAll(it->path().string());
  }
  return files;
}

}  // namespace

// A found file whose own name ends in ".unearth-part" is a file like any other: a later run that
// recovers the file of that name without the ending into the same folder keeps it. What a run left
// unfinished (killed, or cut short and kept) is still taken away by the run that recovers the file
// whole, on a target that keeps marks on files and on one that does not (FAT through FUSE), by the
// job and by the probe's own recover.
TEST(RecoveryEnds, OnlyUnfinishedCopiesTheProgramProvesItsOwnAreRemoved) {
  const std::string big = RandomBytes(8 << 20, 7);
  const std::string own = "a file of its own, named like an unfinished copy\n";
  SmallFat fat({{"/x.bin", big}, {"/x.bin.unearth-part", own}});
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  const std::string image = Quote(fat.image);
  const auto job = [&](const std::string& item) {
    return "recover " + image + " \"$target\" --job current --item " + Quote("/" + fat.caption + item) + " --mode 1";
  };
  // The found files x.bin, y.bin and x.bin.unearth-part, in this order, all in one job; y.bin is
  // too large to be copied without a name, so its copy too is made under its unfinished name.
  SmallFat three({{"/x.bin", big}, {"/y.bin", RandomBytes(kUnnamedCopyMaxBytes + 4096, 8)}, {"/x.bin.unearth-part", own}});
  ASSERT_TRUE(three.error.empty()) << three.error;
  const std::string all = "recover " + Quote(three.image) + " \"$target\" --job selection --item " +
                          Quote("/" + three.caption) + " --mode 1";
  struct Run {
    std::string args;
    std::vector<std::string> whenPaused;
    std::string prefix;
    uint32_t ownCopies;  // whole copies of the found x.bin.unearth-part it makes
    bool leavesPart;     // it leaves what it copied of x.bin
  };
  struct Row {
    const char* name;
    Run first, second;
  };
  const Row rows[] = {
      {"job: the found x.bin.unearth-part, then x.bin",
       {job("/x.bin.unearth-part"), {}, "", 1, false},
       {job("/x.bin"), {}, "", 0, false}},
      {"job killed in x.bin, then x.bin",
       {job("/x.bin") + " --pause-after-bytes 6000000", {"kill -KILL $pid"}, "", 0, true},
       {job("/x.bin"), {}, "", 0, false}},
      // The probe's own recover copies both files, x.bin first; the first run is killed in x.bin by
      // a file size limit (SIGXFSZ, 4 MiB).
      // Killed as y.bin's copy is made: x.bin's whole copy waits for its name as x.bin.unearth-part.
      // The next job meets that name held by the program's own copy, not by a file of the user's: it
      // neither skips nor asks, and once x.bin is whole the name is free for the found file.
      {"job of all killed after x.bin's copy, then skip",
       {all + " --kill-at made 2", {}, "", 0, false},
       {all + " --exists skip", {}, "", 1, false}},
      {"job of all killed after x.bin's copy, then ask and no",
       {all + " --kill-at made 2", {}, "", 0, false},
       {all + " --exists ask --answer no", {}, "", 1, false}},
      {"recover killed in x.bin, then whole",
       {"recover " + image + " \"$target\" --mode 1", {}, "ulimit -f 4096;", 0, true},
       {"recover " + image + " \"$target\" --mode 1", {}, "", 1, false}},
  };
  const bool fuse = geteuid() == 0 && HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  for (const bool onFat : {false, true}) {
    if (onFat && !fuse) {
      std::printf("FAT target through FUSE skipped: needs root, fusefat and /dev/fuse\n");
      continue;
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (onFat ? ", FAT target" : ", folder target"));
      TempDir dir;
      std::string target = dir.path + "/out";
      fs::create_directories(target);
      if (onFat) {
        ASSERT_TRUE(MountFatTarget(dir.path + "/t.img", target)) << "fusefat";
      }
      // What was copied of x.bin short of its end.
      const auto partsOfBig = [&big, &own](const std::map<std::string, std::string>& files) {
        uint32_t parts = 0;
        for (const auto& [path, bytes] : files) {
          parts += bytes.size() < big.size() && bytes.size() > own.size() && big.compare(0, bytes.size(), bytes) == 0;
        }
        return parts;
      };
      std::string outs;
      for (const Run* run : {&row.first, &row.second}) {
        outs += RunProbeWithPauses(run->args, run->whenPaused, run->prefix + " target=" + Quote(target) + ";") + "\n";
        // The first run of a killed pair leaves its part, which the second takes away.
        if (run->leavesPart) {
          EXPECT_EQ(partsOfBig(FilesBelow(target)), 1u) << outs;
        }
        if (run->args.find("--kill-at") != std::string::npos) {
          EXPECT_NE(outs.find("exit 137"), std::string::npos) << "not killed where asked\n" << outs;
          const std::map<std::string, std::string> left = FilesBelow(target);
          EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&big](const auto& f) {
            return fs::path(f.first).filename() == "x.bin.unearth-part" && f.second == big;
          })) << "no whole copy of x.bin waits under the found file's name\n" << outs;
        } else if (run->args.find("--kill-at") == std::string::npos && run->args.find(" --job selection ") != std::string::npos) {
          // Both found files are whole under their own names, and nothing was skipped.
          const std::map<std::string, std::string> now = FilesBelow(target);
          const auto named = [&now](const std::string& name, const std::string& bytes) {
            return std::any_of(now.begin(), now.end(), [&](const auto& f) {
              return fs::path(f.first).filename() == name && f.second == bytes;
            });
          };
          EXPECT_TRUE(named("x.bin", big) && named("x.bin.unearth-part", own)) << outs;
          EXPECT_TRUE(ProbeRun{outs}.Has("skipped 0")) << outs;
        }
      }
      std::map<std::string, std::string> files = FilesBelow(target);
      if (onFat) RunShellCommand("fusermount -u " + Quote(target));
      // A file skipped for a file of its name is there at the end.
      for (const std::string& line : ProbeRun{outs}.Lines("skipped")) {
        EXPECT_TRUE(files.count("UnearthRecovered/" + line)) << line << " was skipped, and is gone\n" << outs;
      }
      EXPECT_EQ(partsOfBig(files), 0u) << "what an earlier run copied of x.bin stays beside the whole file\n" << outs;
      uint32_t ownCopies = 0, wholeBig = 0;
      for (const auto& [path, bytes] : files) {
        const std::string name = fs::path(path).filename().string();
        if (name == "NotRecovered.txt") continue;
        if (bytes == own) ++ownCopies;
        if (bytes == big) ++wholeBig;
        EXPECT_NE(name.rfind(".unearth", 0), 0u) << path << ": a record of unfinished copies outlives them\n" << outs;
      }
      EXPECT_EQ(ownCopies, row.first.ownCopies + row.second.ownCopies)
          << "a found file of that name was removed\n" << outs;
      EXPECT_EQ(wholeBig, 1u) << outs;
    }
  }
  // In one job, x.bin's copy waits for its name as x.bin.unearth-part when the found file of that
  // name comes: no file of the target holds that name, so nothing is skipped or replaced.
  TempDir dir;
  ProbeRun run;
  run.out = RunProbeWithPauses("recover " + image + " " + Quote(dir.path) + " --job selection --item " +
                                   Quote("/" + fat.caption) + " --exists skip",
                               {});
  EXPECT_EQ(run.Lines("made").size(), 2u) << run.out;
  EXPECT_TRUE(run.Has("skipped 0")) << run.out;
  const fs::path volume = fs::directory_iterator(fs::path(dir.path) / "UnearthRecovered")->path();
  EXPECT_EQ(ReadAll((volume / "x.bin.unearth-part").string()), own);
  EXPECT_TRUE(ReadAll((volume / "x.bin").string()) == big);
}

namespace {

// The sectors of the image that hold `bytes` (the first 64 of them are looked for), as --fail-lba
// takes them; empty when they are not found.
std::string SectorsHolding(const std::string& image, const std::string& bytes, size_t from, size_t count) {
  const size_t at = ReadAll(image).find(bytes.substr(from, 64));
  if (at == std::string::npos || at % 512 != 0) return "";
  return std::to_string(at / 512) + "-" + std::to_string(at / 512 + count / 512 - 1);
}

}  // namespace

// What an unfinished copy's name shares with another found file's proves nothing: a copy kept cut
// short (a read that failed, mode 1) stays when another found file comes whole into its folder under
// a name of the same unfinished name: a long name whose front is that of another (the unfinished
// name keeps the front of a long one), another card's file of the same name in a later run, and in
// one run on a FAT target whose numbers for its files change as they leave the cache.
TEST(RecoveryEnds, AnotherFilesUnfinishedCopyOfTheSameNameStays) {
  const std::string front(240, 'a');
  const std::string one = front + " Part 1.docx", two = front + " Part 2.docx";
  // The file whose copy is cut short: its first piece is copied, the read of its last mebibyte fails.
  const std::string cut = RandomBytes(6 << 20, 11);
  const std::string other = "the other file\n";
  const std::string between = RandomBytes(8 << 20, 12);
  SmallFat longNames({{"/" + one, cut}, {"/" + two, other}});
  SmallFat cardA({{"/IMG_0001.JPG", cut}});
  SmallFat cardB({{"/IMG_0001.JPG", other}});
  // Copied between the two, by name as in the folder.
  SmallFat oneRun({{"/" + one, cut}, {"/" + front + " Part 1b.bin", between}, {"/" + two, other}});
  for (const SmallFat* fat : {&longNames, &cardA, &cardB, &oneRun}) {
    if (fat->toolsMissing) GTEST_SKIP() << fat->error;
    ASSERT_TRUE(fat->error.empty()) << fat->error;
  }
  const auto job = [&cut](const SmallFat& fat, const std::string& item, const std::string& options = "") {
    const std::string fail = SectorsHolding(fat.image, cut, 5 << 20, 1 << 20);
    return "recover " + Quote(fat.image) + " \"$target\" --job " + (item.empty() ? "selection" : "current") +
           " --item " + Quote("/" + fat.caption + item) + " --mode 1" + (fail.empty() ? "" : " --fail-lba " + fail) +
           " " + options;
  };
  struct Row {
    const char* name;
    std::vector<std::string> runs;
    std::vector<std::string> whenPaused;  // of the last run
    bool fatTarget;
  };
  const Row rows[] = {
      {"long names, two runs", {job(longNames, "/" + one), job(longNames, "/" + two)}, {}, false},
      {"two cards, two runs", {job(cardA, "/IMG_0001.JPG"), job(cardB, "/IMG_0001.JPG")}, {}, false},
      // Paused in the file between, after the cut copy was kept: the target forgets its numbers.
      {"long names, one run, FAT target",
       {job(oneRun, "", "--pause-after-bytes 9000000")},
       {"sync; echo 2 >/proc/sys/vm/drop_caches; kill -USR1 $pid"},
       true},
  };
  const bool fuse = geteuid() == 0 && HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fatTarget && !fuse) {
      std::printf("%s skipped: needs root, fusefat and /dev/fuse\n", row.name);
      continue;
    }
    TempDir dir;
    const std::string target = TargetFolder(dir, row.fatTarget);
    ASSERT_FALSE(target.empty()) << "fusefat";
    std::string outs;
    for (size_t k = 0; k < row.runs.size(); ++k) {
      const bool last = k + 1 == row.runs.size();
      outs += RunProbeWithPauses(row.runs[k], last ? row.whenPaused : std::vector<std::string>{},
                                 "target=" + Quote(target) + ";") +
              "\n";
    }
    const std::map<std::string, std::string> files = FilesBelow(target);
    if (row.fatTarget) RunShellCommand("fusermount -u " + Quote(target));
    uint32_t keptCut = 0, wholeOther = 0;
    for (const auto& [path, bytes] : files) {
      keptCut += !bytes.empty() && bytes.size() < cut.size() && cut.compare(0, bytes.size(), bytes) == 0;
      wholeOther += bytes == other;
    }
    EXPECT_NE(outs.find("incomplete 1"), std::string::npos) << outs;
    EXPECT_EQ(wholeOther, 1u) << outs;
    EXPECT_EQ(keptCut, 1u) << "the copy kept cut short was removed\n" << outs;
  }
}

// Whole copies wait for their flush in batches, and a batch is named once its time is up also while
// one long copy runs: 60 small files, then a big one, paused inside it twice. The first pause lasts
// longer than a batch may wait; at the second every small file has its real name.
TEST(RecoveryEnds, WaitingCopiesAreNamedInTimeWhileABigFileIsCopied) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 60; ++k) {
    files.push_back({"/D/s" + std::to_string(k) + ".txt", "small file " + std::to_string(k) + "\n"});
  }
  const std::string big = RandomBytes(32 << 20, 9);
  files.push_back({"/D/big.bin", big});
  SmallFat fat(files);
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  TempDir dir;
  const std::string target = dir.path + "/out";
  fs::create_directories(target);
  const std::string listing = dir.path + "/listing";
  // The small files are read within the first mebibyte; 10 and 20 million bytes lie in big.bin's
  // third and fifth pieces of 4 MiB.
  const std::string hold = std::to_string(kCopyBatchMs / 1000.0 + 0.3);
  const std::string out = RunProbeWithPauses(
      "recover " + Quote(fat.image) + " " + Quote(target) + " --job selection --item " + Quote("/" + fat.caption) +
          " --pause-after-bytes 10000000 --pause-after-bytes 20000000",
      {"sleep " + hold + "; kill -USR1 $pid",
       "ls -1 " + Quote(target) + "/UnearthRecovered/*/D >" + Quote(listing) + "; kill -USR1 $pid"});
  ASSERT_NE(out.find("state finished"), std::string::npos) << out;
  std::set<std::string> named;
  std::istringstream lines(ReadAll(listing));
  for (std::string line; std::getline(lines, line);) named.insert(line);
  for (int k = 0; k < 60; ++k) {
    EXPECT_TRUE(named.count("s" + std::to_string(k) + ".txt")) << "s" << k << ".txt\n" << ReadAll(listing);
  }
  EXPECT_TRUE(named.count("big.bin.unearth-part") && !named.count("big.bin")) << ReadAll(listing);
  // Below the volume's folder, the only one in the save folder.
  const std::map<std::string, std::string> saved =
      FilesBelow(fs::directory_iterator(fs::path(target) / "UnearthRecovered")->path());
  for (const auto& [path, bytes] : files) {
    const auto it = saved.find(path.substr(1));
    EXPECT_TRUE(it != saved.end() && it->second == bytes) << path;
  }
}

// A whole copy that cannot take its name (every name of it taken: a folder holds the name, files
// "name (1)" to "name (1023)") is counted and worded apart from a copy cut short, in the list, the
// summary and NotRecovered.txt, each saying where its file is.
TEST(RecoveryEnds, WholeCopiesNotNamedAreCountedApartFromCutOnes) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  for (const bool stopInBig : {false, true}) {
    SCOPED_TRACE(stopInBig ? "and big.bin cut short" : "alone");
    TempDir dir;
    const std::string target = dir.path + "/out";
    const fs::path volume = fs::path(target) / "UnearthRecovered" / fat.folder;
    fs::create_directories(volume / "b.txt");
    for (int k = 1; k <= 1023; ++k) WriteAll((volume / ("b (" + std::to_string(k) + ").txt")).string(), "");
    ProbeRun run;
    run.out = RunProbeWithPauses("recover " + Quote(fat.image) + " " + Quote(target) + " --job selection " + Item("") +
                                     " --mode 1" + (stopInBig ? " --stop-after-bytes 6000000" : ""),
                                 {});
    EXPECT_EQ(Count(run, "not-named"), 1u) << run.out;
    EXPECT_EQ(Count(run, "incomplete"), stopInBig ? 1u : 0u) << run.out;
    EXPECT_EQ(ReadAll((volume / "b.txt.unearth-part").string()), fat.files.at("/b.txt"));
    // The English texts of the counts and of the list's line.
    const std::string notNamed = "1 of the files not recovered was copied whole but could not take its name";
    const std::string cut = "1 of the files not recovered was cut short";
    const std::string summary = run.Lines("summary").at(0);
    EXPECT_NE(summary.find(notNamed), std::string::npos) << summary;
    EXPECT_EQ(summary.find(cut) != std::string::npos, stopInBig) << summary;
    const std::string whole = "The whole copy is in " + fat.folder + "/b.txt.unearth-part.";
    bool listed = false;
    for (const std::string& line : run.Lines("list")) {
      if (line.rfind(fat.folder + "/b.txt\t", 0) == 0) listed = line.find(whole) != std::string::npos;
    }
    EXPECT_TRUE(listed) << whole << "\n" << run.out;
    const std::string list = ReadAll(target + "/UnearthRecovered/NotRecovered.txt");
    EXPECT_NE(list.find(notNamed), std::string::npos) << list;
    EXPECT_EQ(list.find(cut) != std::string::npos, stopInBig) << list;
  }
}

namespace {

// A target mounted through FUSE at `target`, unmounted (and its loop device detached) when the
// object goes; `error` says why it could not be mounted.
struct FuseTarget {
  std::string target, loop, error;
  FuseTarget(const std::string& kind, const std::string& scratch, const std::string& mountPoint) : target(mountPoint) {
    fs::create_directories(target);
    const std::string image = Quote(scratch + "/t.img");
    int rc = -1;
    if (kind == "fusefat") {
      if (!MountFatTarget(scratch + "/t.img", target)) error = "fusefat";
      return;
    }
    if (kind == "exfat-fuse") {
      loop = RunShellLine("truncate -s 64M " + image + " && mkfs.exfat " + image + " >/dev/null && losetup -f --show " +
                          image);
      RunShellCommand("mount.exfat-fuse " + Quote(loop) + " " + Quote(target) + " >/dev/null 2>&1", &rc);
      if (loop.empty() || rc != 0) error = "exfat-fuse on a loop device";
      return;
    }
    // The pass-through serves a folder of its own; bounded only to catch a mount that never comes.
    fs::create_directories(scratch + "/served");
    RunShellCommand("/usr/bin/python3 " + Quote(UNEARTH_SOURCE_DIR "/tests/fixtures/passthrough_fs.py") + " " +
                        Quote(scratch + "/served") + " " + Quote(target) + " >" + Quote(scratch + "/fs.log") +
                        " 2>&1 & for i in $(seq 300); do mountpoint -q " + Quote(target) +
                        " && exit 0; sleep 0.1; done; exit 1",
                    &rc);
    if (rc != 0) error = "the pass-through fixture";
  }
  ~FuseTarget() {
    RunShellCommand("fusermount -u " + Quote(target) + " 2>/dev/null || umount -l " + Quote(target) + " 2>/dev/null" +
                    (loop.empty() ? "" : "; losetup -d " + Quote(loop)) + "; true");
  }
  FuseTarget(const FuseTarget&) = delete;
  FuseTarget& operator=(const FuseTarget&) = delete;
};

// The kinds of FuseTarget, what each needs, and whether it folds case.
struct FuseKind {
  const char* kind;
  const char* tools;
  bool foldsCase;
};
constexpr FuseKind kFuseKinds[] = {
    {"pass-through", "python3 fusermount", false},
    {"fusefat", "fusefat fusermount", true},
    {"exfat-fuse", "mount.exfat-fuse mkfs.exfat losetup fusermount", true},
};

// Whether the machine has what a FuseTarget of that kind needs; says so when it has not.
bool CanMount(const FuseKind& kind) {
  if (HaveTools(kind.tools) && (std::string(kind.kind) != "pass-through" ||
                                RunShellLine("/usr/bin/python3 -c 'import fusepy' 2>/dev/null && echo ok") == "ok")) {
    return true;
  }
  std::printf("%s skipped: %s or python3-fusepy missing\n", kind.kind, kind.tools);
  return false;
}

// A selection job of `item` (/CAPTION/PATH) of `image` into `target`, paused twice: once `nameAt`
// bytes were read it waits out a batch's time, so the copies made before are named at the next
// piece; once `forgetAt` were, the kernel lets go of the files (and their numbers).
ProbeRun JobThatForgets(const std::string& image, const std::string& item, const std::string& target, uint64_t nameAt,
                        uint64_t forgetAt) {
  ProbeRun run;
  run.out = RunProbeWithPauses(
      "recover " + Quote(image) + " " + Quote(target) + " --job selection --item " + Quote(item) +
          " --pause-after-bytes " + std::to_string(nameAt) + " --pause-after-bytes " + std::to_string(forgetAt),
      {"sleep " + std::to_string(kCopyBatchMs / 1000.0 + 0.3) + "; kill -USR1 $pid",
       "sync -f " + Quote(target) + "; echo 2 >/proc/sys/vm/drop_caches; kill -USR1 $pid"});
  return run;
}

// A file that must be there, byte for byte, after a row's last run: at `path` below the save folder,
// or, where `path` is empty, anywhere below it.
struct MustStay {
  std::string path;
  std::string bytes;
};

// Runs of the probe into one save folder ($target; $image is the row's volume), with what happens
// between them, and the files that must stay as they were.
struct NeverTouchedRow {
  const char* name;
  bool fatTarget;  // the save folder lies on a FAT target through FUSE (no attributes, new numbers)
  std::vector<std::pair<std::string, std::string>> before;  // files below the save folder before the first run
  struct Run {
    std::string args;
    std::string whenPaused;  // run once it printed "paused" ($pid is set); empty: no pause
    std::string after;       // run once it ended: what the user does next
  };
  std::vector<Run> runs;
  std::vector<MustStay> stays;
};

}  // namespace

// A file that lies whole on its target is counted as recovered, also where the target numbers its
// files afresh: a FUSE pass-through without numbers of its own that refuses the no-replace rename
// (the hard link that names each copy is a node, and a number, of its own), and FAT and exFAT
// through FUSE, whose numbers change once the kernel lets go of the files. The caches are dropped
// while the job copies its last file, after the small files before it were named.
TEST(RecoveryEnds, FilesOnTargetsThatNumberThemAfreshAreCountedAsRecovered) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 60; ++k) files.push_back({"/D/s" + std::to_string(k) + ".txt", "small file " + std::to_string(k) + "\n"});
  files.push_back({"/E/big.bin", RandomBytes(12 << 20, 13)});
  SmallFat fat(files);
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts and dropping caches need root";
  for (const FuseKind& kind : kFuseKinds) {
    SCOPED_TRACE(kind.kind);
    if (!CanMount(kind)) continue;
    TempDir dir;
    FuseTarget target(kind.kind, dir.path, dir.path + "/out");
    ASSERT_TRUE(target.error.empty()) << target.error;
    // The small files are read within the first mebibyte; 5 and 9 million bytes lie in big.bin's
    // second and third pieces.
    const ProbeRun run = JobThatForgets(fat.image, "/" + fat.caption, target.target, 5000000, 9000000);
    const fs::path saved = fs::path(target.target) / "UnearthRecovered";
    std::error_code error;
    fs::directory_iterator folders(saved, error);
    ASSERT_TRUE(!error && folders != fs::directory_iterator()) << run.out;
    // Below the volume's folder, the only one in the save folder.
    const std::map<std::string, std::string> onDisk = FilesBelow(folders->path());
    uint32_t whole = 0;
    for (const auto& [path, bytes] : files) {
      const auto it = onDisk.find(path.substr(1));
      if (it != onDisk.end() && it->second == bytes) ++whole;
    }
    EXPECT_EQ(whole, files.size()) << run.out;
    EXPECT_EQ(Count(run, "written"), whole) << run.out;
    EXPECT_EQ(Count(run, "failed"), 0u) << run.out;
    EXPECT_TRUE(run.Has("state finished")) << run.out;
    EXPECT_FALSE(fs::exists(saved / "NotRecovered.txt")) << ReadAll((saved / "NotRecovered.txt").string());
  }
}

// The files a job must never replace or remove: a file is the program's own only when it proves it
// wrote it (its list by its head, its record by its head, a record's line by the size and time of
// the copy or its bytes), and a recovered file never takes a name the program keeps for itself.
TEST(RecoveryEnds, FilesAJobMustNeverReplaceOrRemove) {
  const std::string big = RandomBytes(8 << 20, 21);
  // Records of unfinished copies found on a disk that was once a target and crashed: of the earlier
  // form, and of this one.
  const std::string earlierRecord = "Unearth: unfinished copies in this folder\n7\tx.bin.unearth-part\tx.bin\tdisk\trun\n";
  const std::string record = "Unearth: unfinished copies in this folder, key 0123456789abcdef0123456789abcdef\n"
                             "P\tx.bin.unearth-part\tx.bin\tdisk\trun\t1700000000\n";
  SmallFat fat({{"/.unearth-unfinished", earlierRecord}, {"/.unearth-unfinished.new", record}, {"/x.bin", big}});
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  const std::string cutX = " --fail-lba " + SectorsHolding(fat.image, big, 5 << 20, 1 << 20);
  ASSERT_NE(cutX, " --fail-lba ");
  const auto job = [&fat](const std::string& items, const std::string& options = "") {
    return "recover \"$image\" \"$target\" --job " + std::string(items.find(' ') == std::string::npos ? "current" : "selection") +
           " --item " + Quote("/" + fat.caption + items.substr(0, items.find(' '))) +
           (items.find(' ') == std::string::npos ? "" : " --item " + Quote("/" + fat.caption + items.substr(items.find(' ') + 1))) +
           " --mode 1" + options;
  };
  const std::string notes = "my own notes\n";
  const std::string mine = "a file of my own\n";
  const NeverTouchedRow rows[] = {
      {"a user's NotRecovered.txt, everything recovered", false, {{"NotRecovered.txt", notes}},
       {{job("/x.bin"), "", ""}}, {{"NotRecovered.txt", notes}, {"x.bin", big}}},
      {"a user's NotRecovered.txt, a file not recovered", false, {{"NotRecovered.txt", notes}},
       {{job("/x.bin", cutX), "", ""}}, {{"NotRecovered.txt", notes}}},
      {"recovered files named like the record, FAT target", true, {},
       {{job("/.unearth-unfinished /.unearth-unfinished.new"), "", ""}, {job("/x.bin", cutX), "", ""},
        {job("/x.bin"), "", ""}},
       {{"", earlierRecord}, {"", record}, {"x.bin", big}}},
      {"a user's file under the line of a killed run's copy, FAT target", true, {},
       {{job("/x.bin", " --pause-after-bytes 6000000"), "kill -KILL $pid",
         "rm \"$target\"/x.bin.unearth-part && printf 'a file of my own\\n' >\"$target\"/x.bin.unearth-part"},
        {job("/x.bin"), "", ""}},
       {{"x.bin.unearth-part", mine}, {"x.bin", big}}},
      {"a recovered file of the record's name where a file of that name stands, overwrite", false,
       {{".unearth-unfinished", mine}},
       {{job("/.unearth-unfinished", " --exists overwrite"), "", ""}},
       {{".unearth-unfinished", mine}, {"", earlierRecord}}},
  };
  const bool fuse = geteuid() == 0 && HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  for (const NeverTouchedRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fatTarget && !fuse) {
      std::printf("%s skipped: needs root, fusefat and /dev/fuse\n", row.name);
      continue;
    }
    TempDir dir;
    const std::string mount = dir.path + "/out";
    fs::create_directories(mount);
    if (row.fatTarget) {
      ASSERT_TRUE(MountFatTarget(dir.path + "/t.img", mount, "-s 16")) << "fusefat";
    }
    const std::string target = mount + "/UnearthRecovered";
    fs::create_directories(target);
    for (const auto& [path, bytes] : row.before) WriteAll(target + "/" + path, bytes);
    std::string outs;
    for (const NeverTouchedRow::Run& run : row.runs) {
      outs += RunProbeWithPauses(run.args, run.whenPaused.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{run.whenPaused},
                                 "image=" + Quote(fat.image) + "; target=" + Quote(target) + ";") +
              "\n";
      if (!run.after.empty()) RunShellCommand("target=" + Quote(target) + "; " + run.after);
    }
    const std::map<std::string, std::string> files = FilesBelow(target);
    if (row.fatTarget) RunShellCommand("fusermount -u " + Quote(mount));
    // Nothing was replaced, and no run says it replaced a file: a kept name is never offered.
    EXPECT_EQ(("\n" + outs).find("\nreplaced\t"), std::string::npos) << outs;
    for (const MustStay& stay : row.stays) {
      if (stay.path.empty()) {
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&stay](const auto& f) { return f.second == stay.bytes; }))
            << "no file holds " << stay.bytes.substr(0, 60) << "\n" << outs;
      } else {
        const auto it = files.find(stay.path);
        EXPECT_TRUE(it != files.end() && it->second == stay.bytes) << stay.path << " was replaced or removed\n" << outs;
      }
    }
  }
}

// A copy is never seen unmarked, also when the run is killed as it makes it. Where the target takes no
// attributes (FAT through FUSE), the copy's record line is written before the copy is made: a run
// killed between the line and the create leaves a line without a file, one killed once the copy is
// made leaves a marked copy. Where it takes attributes (the disk under /tmp), the copy is linked
// under its name only once it bears its mark: one killed there leaves a copy with its attribute. There
// the small files (a.bin, b.txt) are made without a name and linked under their names once their batch
// is flushed: a run killed as it links them leaves the ones linked before whole, and nothing of the
// others. The next complete run leaves no unfinished copy and no record.
TEST(RecoveryEnds, KillsAroundTheCreateLeaveNoUnmarkedCopy) {
  const bool fuse = geteuid() == 0 && HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  const std::map<std::string, std::string> sources = {
      {"D/a.bin", RandomBytes(100000, 31)}, {"D/b.txt", "b\n"}, {"D/c.bin", RandomBytes(3 << 20, 32)}};
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [path, bytes] : sources) files.push_back({"/" + path, bytes});
  SmallFat fat(files);
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  const std::string whole = "recover " + Quote(fat.image) + " \"$target\" --job selection --item " +
                            Quote("/" + fat.caption) + " --mode 1";
  struct Row {
    bool fatTarget;
    const char* step;
    std::vector<int> nths;
  };
  // On the folder only c.bin is made under its unfinished name.
  const Row rows[] = {{true, "line", {1, 2, 3}}, {true, "made", {1, 2, 3}}, {false, "made", {1}}, {false, "link", {1, 2}}};
  for (const Row& row : rows) {
    if (row.fatTarget && !fuse) {
      std::printf("FAT target through FUSE skipped: needs root, fusefat and /dev/fuse\n");
      continue;
    }
    for (const int nth : row.nths) {
      SCOPED_TRACE(std::string(row.fatTarget ? "FAT target, " : "folder target, ") + row.step + " " + std::to_string(nth));
      TempDir dir;
      const std::string target = TargetFolder(dir, row.fatTarget);
      ASSERT_FALSE(target.empty()) << "fusefat";
      std::string outs = RunProbeWithPauses(whole + " --kill-at " + row.step + " " + std::to_string(nth), {},
                                            "target=" + Quote(target) + ";");
      ASSERT_NE(outs.find("exit 137"), std::string::npos) << "not killed at the step\n" << outs;
      // Killed where it was asked: the record names a copy not made yet, or a copy made, empty and
      // marked.
      const fs::path saved = fs::path(target) / "UnearthRecovered";
      const fs::path volume = fs::directory_iterator(saved)->path();
      const std::map<std::string, std::string> left = FilesBelow(volume);
      uint32_t emptyParts = 0;
      for (const auto& [path, bytes] : left) {
        if (!path.ends_with(".unearth-part") || !bytes.empty()) continue;
        ++emptyParts;
        if (!row.fatTarget) {
          EXPECT_GT(getxattr((volume / path).c_str(), kUnfinishedAttribute, nullptr, 0), 0) << path << " unmarked";
        }
      }
      EXPECT_EQ(emptyParts, std::string(row.step) == "made" ? 1u : 0u) << outs;
      // What bears a real name is whole; of the copies made without a name, those linked before.
      uint32_t linked = 0;
      for (const auto& [path, bytes] : left) {
        if (path.ends_with(".unearth-part") || fs::path(path).filename().string().starts_with(".unearth")) continue;
        const auto source = sources.find(path);
        ASSERT_TRUE(source != sources.end()) << path << "\n" << outs;
        EXPECT_EQ(bytes, source->second) << path << " is not whole under its name\n" << outs;
        if (path != "D/c.bin") ++linked;
      }
      if (std::string(row.step) == "link") {
        EXPECT_EQ(linked, static_cast<uint32_t>(nth - 1)) << outs;
      }
      if (row.fatTarget) {
        const std::string recordText = ReadAll((volume / "D" / ".unearth-unfinished").string());
        EXPECT_NE(recordText.find("unearth-part"), std::string::npos) << recordText;
      }
      outs += RunProbeWithPauses(whole, {}, "target=" + Quote(target) + ";");
      const std::map<std::string, std::string> after = FilesBelow(volume);
      if (row.fatTarget) RunShellCommand("fusermount -u " + Quote(target));
      for (const auto& [path, bytes] : after) {
        EXPECT_FALSE(path.ends_with(".unearth-part")) << path << " stays beside the whole file\n" << outs;
        EXPECT_FALSE(fs::path(path).filename().string().starts_with(".unearth")) << path << "\n" << outs;
      }
      for (const auto& [path, bytes] : sources) {
        const auto it = after.find(path);
        EXPECT_TRUE(it != after.end() && it->second == bytes) << path << "\n" << outs;
      }
    }
  }
}

namespace {

// The files of the "clashes" volume below `folder` (as "/Clash/..."), each with the bytes a copy of it
// must hold: a live file's, or a deleted one's.
std::vector<std::pair<std::string, std::string>> ClashFiles(const NtfsFixtures::Image& image,
                                                             const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::istringstream manifest(image.manifest);
  std::string kind, deleted, size, path;
  while (std::getline(manifest, kind, '\t') && std::getline(manifest, deleted, '\t') &&
         std::getline(manifest, size, '\t') && std::getline(manifest, path)) {
    if (kind != "f" || path.rfind(folder + "/", 0) != 0) continue;
    files.push_back({path, ReadAll(image.dir + "/source" + path + (deleted == "1" ? "#deleted" : ""))});
  }
  return files;
}

}  // namespace

// A job knows what it placed by folder and name, compared as the target compares names. On FAT and
// exFAT through FUSE, which fold case and number a file afresh as it comes back into the cache
// (dropped here while the job runs, once the first files are named): two found files whose names
// differ only in case, and a deleted and a live file of one name, all come back whole; none replaces
// another, and none is counted as gone.
TEST(RecoveryEnds, FilesOfOneNameAllStayOnTargetsThatFoldCase) {
  std::string error;
  const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant("clashes", error);
  if (!image) GTEST_SKIP() << error;
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts and dropping caches need root";
  const std::vector<std::pair<std::string, std::string>> files = ClashFiles(*image, "/Clash");
  // 20 "DUPnn.bin" and "dupnn.bin", 20 "sameNNN.bin" deleted and live, and the file between them.
  ASSERT_EQ(files.size(), 81u) << image->manifest;
  const std::string caption =
      RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image->path) + " | head -1 | cut -d/ -f2");
  for (const FuseKind& kind : kFuseKinds) {
    if (!kind.foldsCase) continue;
    SCOPED_TRACE(kind.kind);
    if (!CanMount(kind)) continue;
    TempDir dir;
    FuseTarget target(kind.kind, dir.path, dir.path + "/out");
    ASSERT_TRUE(target.error.empty()) << target.error;
    // The first found files of each name are read within the first mebibyte, then "between.bin"
    // (5 MiB): they are named and forgotten in it, before the second files of their names come.
    const ProbeRun run = JobThatForgets(image->path, "/" + caption + "/Clash", target.target, 2000000, 4700000);
    const fs::path saved = fs::path(target.target) / "UnearthRecovered";
    std::error_code ec;
    fs::directory_iterator volume(saved, ec);
    ASSERT_TRUE(!ec && volume != fs::directory_iterator()) << run.out;
    std::multiset<std::string> onDisk;
    for (const auto& [path, bytes] : FilesBelow(volume->path() / "Clash")) onDisk.insert(bytes);
    for (const auto& [path, bytes] : files) EXPECT_EQ(onDisk.count(bytes), 1u) << path << "\n" << run.out;
    EXPECT_EQ(onDisk.size(), files.size()) << run.out;
    EXPECT_TRUE(run.Lines("replaced").empty()) << run.out;
    EXPECT_EQ(Count(run, "written"), files.size()) << run.out;
    EXPECT_EQ(Count(run, "failed"), 0u) << run.out;
    EXPECT_TRUE(run.Lines("list").empty()) << run.out;
    EXPECT_TRUE(run.Has("state finished")) << run.out;
  }
}

// The names the program keeps for its record of unfinished copies. A found file of the record's name
// takes "<name> (1)" in every job, and a later job's file-exists choice is about that name: it is
// skipped or replaced as chosen, not copied once more as "(2)". Where a file of the user's holds the
// record's name (FAT through FUSE, which takes no attributes), the record takes another name, so a
// copy cut there by a kill is marked, and the next job that recovers the file whole takes it away;
// the user's file stays.
TEST(RecoveryEnds, TheRecordsNamesAndTheFilesNamedLikeThem) {
  const std::string named = "a found file named like the record\n";
  const std::string big = RandomBytes(8 << 20, 41);
  SmallFat fat({{"/.unearth-unfinished", named}, {"/x.bin", big}});
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  const bool fuse = geteuid() == 0 && HaveTools("fusefat fusermount") && access("/dev/fuse", R_OK | W_OK) == 0;
  const auto job = [&fat](const std::string& item, const std::string& options) {
    return "recover " + Quote(fat.image) + " \"$target\" --job current --item " + Quote("/" + fat.caption + item) +
           " --mode 1 " + options;
  };
  struct Row {
    const char* exists;
    bool fatTarget;
    const char* second;  // the second job's word for the file
  };
  const Row rows[] = {{"skip", false, "skipped"}, {"overwrite", false, "replaced"}, {"skip", true, "skipped"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.exists) + (row.fatTarget ? ", FAT target" : ", folder target"));
    if (row.fatTarget && !fuse) {
      std::printf("FAT target through FUSE skipped: needs root, fusefat and /dev/fuse\n");
      continue;
    }
    TempDir dir;
    const std::string target = TargetFolder(dir, row.fatTarget);
    ASSERT_FALSE(target.empty()) << "fusefat";
    std::string outs;
    for (int k = 0; k < 2; ++k) {
      outs += RunProbeWithPauses(job("/.unearth-unfinished", std::string("--exists ") + row.exists), {},
                                 "target=" + Quote(target) + ";");
    }
    const std::map<std::string, std::string> files = FilesBelow(target + "/UnearthRecovered");
    if (row.fatTarget) RunShellCommand("fusermount -u " + Quote(target));
    const auto it = files.find(".unearth-unfinished (1)");
    EXPECT_TRUE(it != files.end() && it->second == named) << outs;
    EXPECT_EQ(files.size(), 1u) << outs;
    EXPECT_NE(outs.find(std::string(row.second) + "\t.unearth-unfinished (1)"), std::string::npos) << outs;
  }
  if (!fuse) return;
  SCOPED_TRACE("a file of the user's named like the record");
  TempDir dir;
  const std::string target = TargetFolder(dir, true);
  ASSERT_FALSE(target.empty()) << "fusefat";
  const std::string saved = target + "/UnearthRecovered";
  fs::create_directories(saved);
  const std::string mine = "my own notes\n";
  WriteAll(saved + "/.unearth-unfinished", mine);
  std::string outs = RunProbeWithPauses(job("/x.bin", "--pause-after-bytes 6000000"), {"kill -KILL $pid"},
                                        "target=" + Quote(target) + ";");
  std::map<std::string, std::string> files = FilesBelow(saved);
  const auto part = files.find("x.bin.unearth-part");
  EXPECT_TRUE(part != files.end() && !part->second.empty() && big.compare(0, part->second.size(), part->second) == 0)
      << outs;
  EXPECT_NE(files[".unearth-unfinished-2"].find("x.bin.unearth-part"), std::string::npos) << "no record marks the copy";
  outs += RunProbeWithPauses(job("/x.bin", ""), {}, "target=" + Quote(target) + ";");
  files = FilesBelow(saved);
  RunShellCommand("fusermount -u " + Quote(target));
  EXPECT_EQ(files, (std::map<std::string, std::string>{{".unearth-unfinished", mine}, {"x.bin", big}})) << outs;
}

// A target whose FUSE server ends during the job stops answering. The files copied whole into it
// before may well be on its disk: the end counts them apart, as copied with a fate it cannot tell,
// neither recovered nor failed, and does not say they are gone; once the disk is mounted again they
// are there whole.
TEST(RecoveryEnds, ATargetThatStopsAnsweringIsToldWithWhatWasCopiedBefore) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !HaveTools("fusefat fusermount mkfs.fat mountpoint")) {
    GTEST_SKIP() << "needs root, /dev/fuse, fusefat and dosfstools";
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 40; ++k) files.push_back({"/D/s" + std::to_string(k) + ".txt", "small file " + std::to_string(k) + "\n"});
  files.push_back({"/E/big.bin", RandomBytes(12 << 20, 17)});
  SmallFat fat(files);
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  TempDir dir;
  const std::string image = dir.path + "/t.img", target = dir.path + "/out", pidFile = dir.path + "/server.pid";
  fs::create_directories(target);
  // The server in the foreground of a shell of its own, so that its number is known.
  int rc = -1;
  RunShellCommand("truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 -n TARGET " + Quote(image) +
                      " >/dev/null && { fusefat -f -o rw+ " + Quote(image) + " " + Quote(target) +
                      " >/dev/null 2>&1 & echo $! >" + Quote(pidFile) + "; }; for i in $(seq 300); do mountpoint -q " +
                      Quote(target) + " && exit 0; sleep 0.1; done; exit 1",
                  &rc);
  const std::string server = ReadAll(pidFile);
  ASSERT_TRUE(rc == 0 && !server.empty()) << "fusefat";
  // The small files are named once a batch's time passed in big.bin; the server ends inside it.
  ProbeRun run;
  run.out = RunProbeWithPauses(
      "recover " + Quote(fat.image) + " " + Quote(target) + " --job selection --item " + Quote("/" + fat.caption) +
          " --pause-after-bytes 5000000 --pause-after-bytes 9000000",
      {"sleep " + std::to_string(kCopyBatchMs / 1000.0 + 0.3) + "; kill -USR1 $pid",
       "kill -KILL " + server.substr(0, server.find('\n')) + "; kill -USR1 $pid"});
  RunShellCommand("fusermount -u " + Quote(target) + " 2>/dev/null || umount -l " + Quote(target) + " 2>/dev/null; true");

  const uint32_t copied = Count(run, "copied-unknown");
  EXPECT_GT(copied, 0u) << run.out;
  EXPECT_EQ(copied, run.Lines("made").size()) << run.out;
  EXPECT_EQ(Count(run, "written"), 0u) << run.out;
  EXPECT_EQ(uint64_t{copied} + Count(run, "failed") + Count(run, "skipped"), Count(run, "selected")) << run.out;
  EXPECT_TRUE(run.Has("state stopped")) << run.out;
  const std::string summary = run.Lines("summary").at(0);
  EXPECT_NE(summary.find("The target stopped answering"), std::string::npos) << summary;
  EXPECT_NE(summary.find(std::to_string(copied) + " files ("), std::string::npos) << summary;
  EXPECT_NE(summary.find("whether they are kept there cannot be told"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("were recovered"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("not where they were saved"), std::string::npos) << summary;
  for (const std::string& line : run.Lines("list")) {
    EXPECT_EQ(line.find("recovered;"), std::string::npos) << line;
  }

  // Mounted again, the files copied before are there whole.
  ASSERT_TRUE(fs::is_empty(target)) << "the dead mount is still there";
  RunShellCommand("fusefat -o rw+ " + Quote(image) + " " + Quote(target) + " >/dev/null 2>&1", &rc);
  ASSERT_EQ(rc, 0) << "fusefat";
  const fs::path saved = fs::path(target) / "UnearthRecovered";
  std::error_code error;
  fs::directory_iterator volume(saved, error);
  const std::map<std::string, std::string> onDisk =
      !error && volume != fs::directory_iterator() ? FilesBelow(volume->path()) : std::map<std::string, std::string>{};
  // fusefat may still be busy with the files just read.
  RunShellCommand("fusermount -u " + Quote(target) + " 2>/dev/null || umount -l " + Quote(target));
  const std::map<std::string, std::string> sources(files.begin(), files.end());
  uint32_t whole = 0;
  for (const std::string& made : run.Lines("made")) {
    const std::string path = made.substr(made.find('/'));
    const auto it = onDisk.find(path.substr(1));
    whole += it != onDisk.end() && it->second == sources.at(path);
  }
  EXPECT_EQ(whole, copied) << run.out;
}

// A small copy made without a name that is cut short (a write the file size limit refuses after its
// first 512 KiB) keeps what the copy mode keeps of it as a copy made under its unfinished name
// does: in modes 1 and 2 the bytes written, under that name and marked, counted as cut short; in mode
// 0 nothing. The files beside it come whole.
TEST(RecoveryEnds, ASmallCopyCutShortKeepsWhatItsModeKeeps) {
  const std::string cut = RandomBytes(700000, 41);
  SmallFat fat({{"/D/s.bin", cut}, {"/D/t.txt", "t\n"}});
  if (fat.toolsMissing) GTEST_SKIP() << fat.error;
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  for (const uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    const std::string target = TargetFolder(dir, false);
    ProbeRun run;
    run.out = RunProbeWithPauses("recover " + Quote(fat.image) + " \"$target\" --job selection --item " +
                                     Quote("/" + fat.caption) + " --mode " + std::to_string(mode),
                                 {}, "target=" + Quote(target) + "; ulimit -f 1024;");
    ASSERT_TRUE(run.Has("state finished")) << run.out;
    // The volume's folder, beside NotRecovered.txt.
    fs::path volume;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(target) / "UnearthRecovered")) {
      if (entry.is_directory()) volume = entry.path();
    }
    std::map<std::string, std::string> left = FilesBelow(volume);
    EXPECT_EQ(left["D/t.txt"], "t\n");
    EXPECT_FALSE(left.count("D/s.bin")) << run.out;
    EXPECT_TRUE(run.Has("written 1") && run.Has("failed 1")) << run.out;
    if (mode == 0) {
      EXPECT_EQ(left.size(), 1u) << run.out;
      EXPECT_TRUE(run.Has("incomplete 0")) << run.out;
      continue;
    }
    const std::string kept = left["D/s.bin.unearth-part"];
    EXPECT_TRUE(kept == cut.substr(0, 512 << 10)) << kept.size() << " bytes kept\n" << run.out;
    EXPECT_GT(getxattr((volume / "D/s.bin.unearth-part").c_str(), kUnfinishedAttribute, nullptr, 0), 0) << "unmarked";
    EXPECT_TRUE(run.Has("incomplete 1")) << run.out;
  }
}
