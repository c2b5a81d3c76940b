// Recovery jobs: whole commands through the probe on FAT volumes made by mtools (bytes against the
// source files and mtype, times against fls), name clashes and the file-exists choice, copy modes
// over unreadable sectors, a stop in a large file, deep trees and over-long names; in process, the
// counters, the save folder, refusals and a job while volumes are added.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/ScannedDevice.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/Copier.h"
#include "Recover/RecoverJobs.h"
#include "support/NtfsFixtures.h"
#include "support/Shell.h"
#include "support/Waits.h"
#include "JobFixtures.h"

// ---- Whole commands through the probe ----------------------------------------------------------

TEST(RecoverJobsProbe, SelectionComesBackWithBytesAndTimes) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  TempDir out;
  const ProbeRun run = Recover(fat.image, out.path, "--job selection " + Item(""));
  ASSERT_EQ(run.rc, 0) << run.out;
  EXPECT_TRUE(run.Has("failed 0")) << run.out;
  // The save folder holds one folder per volume.
  const fs::path saved = fs::path(out.path) / "UnearthRecovered";
  ASSERT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()), 1);
  const fs::path volume = fs::directory_iterator(saved)->path();
  for (const auto& [path, bytes] : fat.files) {
    EXPECT_TRUE(ReadAll((volume / path.substr(1)).string()) == bytes) << path;
  }
  // Modification times as fls reads them (body file: name at field 2, mtime at field 9).
  std::istringstream body(RunShellCommand("TZ=UTC fls -r -m / " + Quote(fat.image)));
  int compared = 0;
  for (std::string line; std::getline(body, line);) {
    std::vector<std::string> field;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) field.push_back(f);
    if (field.size() < 9 || !fat.files.count(field[1])) continue;
    struct stat st {};
    ASSERT_EQ(stat((volume / field[1].substr(1)).string().c_str(), &st), 0) << field[1];
    EXPECT_EQ(static_cast<long long>(st.st_mtime), std::stoll(field[8])) << field[1];
    ++compared;
  }
  EXPECT_EQ(compared, 4);
}

TEST(RecoverJobsProbe, NtfsSelectionMatchesTheSourcesAndIcat) {
  if (!NtfsFixtures::Get().Error().empty()) GTEST_SKIP() << NtfsFixtures::Get().Error();
  if (!HaveTools("icat")) GTEST_SKIP() << "no sleuthkit";
  const NtfsFixtures::Image& image = NtfsFixtures::Get().Linux();
  const std::string caption = RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image.path) + " | head -1 | cut -d/ -f2");
  TempDir out;
  const ProbeRun run = Recover(image.path, out.path, "--job selection --item " + Quote("/" + caption));
  ASSERT_EQ(run.rc, 0) << run.out;
  EXPECT_TRUE(run.Has("failed 0")) << run.out;
  const fs::path root = fs::directory_iterator(fs::path(out.path) / "UnearthRecovered")->path();
  std::map<std::string, uint32_t> inodes;
  for (const auto& e : NtfsFixtures::Fls(image.path)) inodes[e.path] = e.inode;
  std::istringstream manifest(image.manifest);
  std::string kind, deleted, size, path;
  uint32_t files = 0;
  while (std::getline(manifest, kind, '\t') && std::getline(manifest, deleted, '\t') &&
         std::getline(manifest, size, '\t') && std::getline(manifest, path)) {
    if (kind != "f") continue;
    SCOPED_TRACE(path);
    const std::string recovered = ReadAll((root / path.substr(1)).string());
    std::string icat;
    ASSERT_TRUE(NtfsFixtures::Icat(image.path, inodes.at(path.substr(1)), icat));
    EXPECT_TRUE(recovered == ReadAll(image.dir + "/source" + path));
    EXPECT_TRUE(recovered == icat);
    ++files;
  }
  EXPECT_GT(files, 12u);
  EXPECT_GE(run.Lines("made").size(), files);  // the system files come too
}

// The probe's own recover names a copy whose bytes may not be the file's own by the name the copy
// took: of a deleted file written over and a live file of the same name, the second copied takes
// "name (1).ext", and the line names the deleted one's copy whichever comes first.
TEST(RecoverJobsProbe, TheMarkedLineNamesTheFileWritten) {
  std::string error;
  const NtfsFixtures::Image* image = NtfsFixtures::Get().Variant("clashes", error);
  if (!image) GTEST_SKIP() << error;
  TempDir out;
  const ProbeRun run = Recover(image->path, out.path, "");
  ASSERT_EQ(run.rc, 0) << run.out;
  std::set<std::string> marked;
  std::istringstream lines(run.out);
  const std::string tag = "unearth-probe: marked: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) == 0) marked.insert(fs::path(line.substr(tag.size())).filename().string());
  }
  const fs::path reused = fs::directory_iterator(out.path)->path() / "Reused";
  // photo.jpg's deleted file comes first, picture.jpg's live one.
  EXPECT_EQ(marked, (std::set<std::string>{"photo.jpg", "picture (1).jpg"})) << run.out;
  for (const std::string& name : marked) EXPECT_EQ(fs::file_size(reused / name), 64u * 1024) << name;
  EXPECT_EQ(ReadAll((reused / "photo (1).jpg").string()), ReadAll(image->dir + "/source/Reused/photo.jpg"));
  EXPECT_EQ(ReadAll((reused / "picture.jpg").string()), ReadAll(image->dir + "/source/Reused/picture.jpg"));
}

TEST(RecoverJobsProbe, FileExistsChoicesAndWhatIsNeverReplaced) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  const std::string b = fat.files.at("/b.txt");
  struct Row {
    const char* options;
    const char* existing;  // "file", "folder", "link"
    const char* outcome;   // the probe's word for b.txt
    const char* madeName;  // where the found file went ("" when nowhere)
    bool oldBytesKept;     // the existing file (or the link's file) still holds its bytes
  };
  const Row rows[] = {
      {"--exists overwrite", "file", "replaced", "b.txt", false},
      {"--exists skip", "file", "skipped", "", true},
      {"--exists ask --answer yes", "file", "replaced", "b.txt", false},
      {"--exists ask --answer no", "file", "skipped", "", true},
      {"--exists overwrite", "folder", "made", "b (1).txt", true},
      {"--exists skip", "folder", "made", "b (1).txt", true},
      {"--exists overwrite", "link", "made", "b (1).txt", true},
      // A replacement that cannot be read completely leaves the old file as it was.
      {"--exists overwrite --mode 1 --fail-lba FAIL", "file", "failed", "", true},
  };
  const std::string fail = std::to_string(fat.FirstSectorOf("/b.txt"));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.options) + " over a " + row.existing);
    TempDir out;
    const std::string saved = out.path + "/UnearthRecovered";
    fs::create_directories(saved);
    WriteAll(out.path + "/outside.txt", "outside");
    if (std::string(row.existing) == "file") WriteAll(saved + "/b.txt", "old bytes");
    if (std::string(row.existing) == "folder") fs::create_directories(saved + "/b.txt");
    if (std::string(row.existing) == "link") fs::create_symlink(out.path + "/outside.txt", saved + "/b.txt");
    std::string options = row.options;
    if (const size_t at = options.find("FAIL"); at != std::string::npos) options.replace(at, 4, fail + "-" + fail);
    const ProbeRun run = Recover(fat.image, saved, "--job current " + Item("/b.txt") + " " + options);
    ASSERT_EQ(run.Lines(row.outcome).size(), 1u) << run.out;
    if (*row.madeName) {
      EXPECT_EQ(ReadAll(saved + "/" + row.madeName), b);
    }
    if (std::string(row.existing) == "file") {
      EXPECT_EQ(ReadAll(saved + "/b.txt"), row.oldBytesKept ? "old bytes" : b);
    }
    if (std::string(row.existing) == "link") {
      EXPECT_TRUE(fs::is_symlink(saved + "/b.txt"));
      EXPECT_EQ(ReadAll(out.path + "/outside.txt"), "outside");
    }
    if (std::string(row.existing) == "folder") {
      EXPECT_TRUE(fs::is_directory(saved + "/b.txt"));
    }
    // No temporary copy is left behind.
    for (const auto& e : fs::directory_iterator(saved)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    if (std::string(row.options).find("ask") != std::string::npos) {
      ASSERT_FALSE(run.Lines("message").empty());
      EXPECT_NE(run.Lines("message")[0].find("b.txt"), std::string::npos) << run.out;
    }
    // A skip is counted and said, not passed over.
    if (std::string(row.outcome) == "skipped") {
      EXPECT_TRUE(run.Has("skipped 1")) << run.out;
      EXPECT_NE(run.Lines("summary").at(0).find("1 file was skipped"), std::string::npos) << run.out;
    }
  }
}

TEST(RecoverJobsProbe, ReadFailuresByCopyMode) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  const std::string a = fat.files.at("/DIR1/a.bin");
  const uint64_t bad = fat.FirstSectorOf("/DIR1/a.bin") + 10;
  const std::string failLba = "--fail-lba " + std::to_string(bad) + "-" + std::to_string(bad);
  for (uint32_t mode = 0; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir out;
    const std::string saved = out.path + "/UnearthRecovered";
    fs::create_directories(saved);
    const ProbeRun run =
        Recover(fat.image, saved, "--job current " + Item("/DIR1") + " --mode " + std::to_string(mode) + " " + failLba);
    ASSERT_EQ(run.rc, 0) << run.out;  // per-file failures do not fail the job
    EXPECT_EQ(ReadAll(saved + "/DIR1/Sub Dir/b.txt"), "hello\n");
    const std::string got = ReadAll(saved + "/DIR1/a.bin");
    if (mode == 2) {
      EXPECT_TRUE(run.Has("written 2") && run.Has("failed 0")) << run.out;
      ASSERT_EQ(got.size(), a.size());
      // The unreadable sector is zeros; every other sector is the source's or, where its whole read
      // failed, zeros too.
      EXPECT_TRUE(got.substr(5120, 512) == std::string(512, '\0'));
      for (size_t at = 0; at < a.size(); at += 512) {
        const std::string piece = got.substr(at, 512);
        EXPECT_TRUE(piece == a.substr(at, 512) || piece == std::string(piece.size(), '\0')) << at;
      }
      EXPECT_NE(run.Lines("summary").at(0).find("2 files"), std::string::npos) << run.out;
    } else {
      EXPECT_TRUE(run.Has("written 1") && run.Has("failed 1")) << run.out;
      EXPECT_EQ(run.Lines("failed").size(), 1u);
      EXPECT_NE(run.Lines("summary").at(0).find("1 file "), std::string::npos) << run.out;
      if (mode == 0) {
        EXPECT_TRUE(got.empty());
      }
      if (mode == 1) {
        EXPECT_TRUE(got.size() < a.size() && a.substr(0, got.size()) == got) << "only what was read before the bad piece";
      }
    }
    // The list says what became of a.bin: zeros in it, or why it is not there.
    const std::vector<std::string> list = run.Lines("list");
    ASSERT_EQ(list.size(), 1u) << run.out;
    EXPECT_EQ(list[0].rfind("DIR1/a.bin\t", 0), 0u) << run.out;
    EXPECT_NE(list[0].find(mode == 2 ? "written as zeros" : "could not be read from the disk"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(saved + "/NotRecovered.txt"));
    // The read errors are told before the summary.
    ASSERT_FALSE(run.Lines("message").empty()) << run.out;
    EXPECT_NE(run.Lines("message")[0].find("reads of the source disk failed"), std::string::npos) << run.out;
  }
}

TEST(RecoverJobsProbe, StopInALargeFileLeavesNothingInMode0) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  TempDir out;
  const std::string saved = out.path + "/UnearthRecovered";
  fs::create_directories(saved);
  const ProbeRun run = Recover(fat.image, saved, "--job current " + Item("/big.bin") + " --mode 0 --stop-after-bytes 6000000");
  EXPECT_EQ(run.rc, 3) << run.out;
  EXPECT_TRUE(run.Has("state stopped")) << run.out;
  EXPECT_TRUE(run.Has("heading\tThe recovery was stopped.")) << run.out;
  EXPECT_FALSE(fs::exists(saved + "/big.bin"));
  EXPECT_FALSE(fs::exists(saved + "/big.bin.unearth-part"));
}

TEST(RecoverJobsProbe, DeepTreeAndOverlongNameComeBack) {
  if (!HaveTools("mkfs.fat mmd mcopy mtype")) GTEST_SKIP() << "mtools missing";
  TempDir dir;
  const std::string image = dir.path + "/deep.img";
  WriteAll(dir.path + "/file.txt", "deep down\n");
  // 84 CJK characters and ".txt": 256 bytes in UTF-8, one more than a Linux name takes.
  std::string longName;
  for (int i = 0; i < 84; ++i) longName += "\xE5\xAD\x97";
  longName += ".txt";
  const std::string img = " -i " + Quote(image) + " ";
  std::string command = "export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; truncate -s 300M " + Quote(image) +
                        " && mkfs.fat -F 32 -s 8 -n DEEP " + Quote(image) + " >/dev/null";
  // 24 nested folders of 193 units each: a 4,277-byte path to file.txt at level 22.
  std::string folder = "::";
  std::string deepFile;
  for (int level = 1; level <= 24; ++level) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02d_", level);
    folder += "/" + std::string(prefix) + std::string(190, 'D');
    command += " && mmd" + img + Quote(folder);
    if (level == 22) {
      deepFile = folder + "/file.txt";
      command += " && mcopy" + img + Quote(dir.path + "/file.txt") + " " + Quote(deepFile);
    }
  }
  command += " && mcopy" + img + Quote(dir.path + "/file.txt") + " " + Quote("::/" + longName);
  // 70 short levels, deeper than the walk keeps descriptors open, then a file in level 3 that the
  // walk reaches after them: its folder is opened again from an ancestor.
  WriteAll(dir.path + "/g.txt", "level 70\n");
  WriteAll(dir.path + "/h.txt", "level 3, afterwards\n");
  std::string shortPath = "::";
  for (int level = 1; level <= 70; ++level) {
    shortPath += "/S" + std::to_string(level);
    command += " && mmd" + img + Quote(shortPath);
  }
  command += " && mcopy" + img + Quote(dir.path + "/g.txt") + " " + Quote(shortPath + "/g.txt");
  command += " && mcopy" + img + Quote(dir.path + "/h.txt") + " " + Quote("::/S1/S2/S3/h.txt");
  int rc = -1;
  RunShellCommand(command, &rc);
  ASSERT_EQ(rc, 0);
  const std::string caption = RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image) + " | head -1 | cut -d/ -f2");
  fs::create_directories(dir.path + "/out");
  const ProbeRun run = Recover(image, dir.path + "/out", "--job selection --item " + Quote("/" + caption));
  ASSERT_EQ(run.rc, 0) << run.out.substr(0, 2000);
  EXPECT_TRUE(run.Has("written 4") && run.Has("failed 0")) << run.out.substr(0, 2000);
  const fs::path volume = fs::directory_iterator(fs::path(dir.path) / "out" / "UnearthRecovered")->path();
  std::string deepest = "S1";
  for (int level = 2; level <= 70; ++level) deepest += "/S" + std::to_string(level);
  EXPECT_EQ(ReadAll((volume / deepest / "g.txt").string()), "level 70\n");
  EXPECT_EQ(ReadAll((volume / "S1/S2/S3/h.txt").string()), "level 3, afterwards\n");
  const std::string found = RunShellLine("cd " + Quote(dir.path + "/out") + " && find . -name file.txt -execdir sha256sum {} + | cut -c1-64");
  const std::string peer =
      RunShellLine("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " " + Quote(deepFile) + " | sha256sum | cut -c1-64");
  EXPECT_EQ(found, peer);
  EXPECT_EQ(found, RunShellLine("sha256sum " + Quote(dir.path + "/file.txt") + " | cut -c1-64"));
  // Below the save folder and the volume folder, in the 22nd folder.
  const std::string depth = RunShellLine("cd " + Quote(dir.path + "/out") + " && find . -name file.txt -printf '%d'");
  EXPECT_EQ(depth, "25");
  // The over-long name is cut at a character boundary, with room for a " (1023)", and keeps ".txt".
  const std::vector<std::string> made = run.Lines("made");
  const auto shortened = std::find_if(made.begin(), made.end(), [](const std::string& p) { return p.find("\xE5\xAD\x97") != std::string::npos; });
  ASSERT_NE(shortened, made.end()) << run.out.substr(0, 2000);
  const std::string name = shortened->substr(shortened->rfind('/') + 1);
  EXPECT_EQ(name, longName.substr(0, 81 * 3) + ".txt");
}

// ---- In process ---------------------------------------------------------------------------------

TEST(RecoverJobs, CountersSaveFolderAndSummary) {
  NEED_FAT();
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  TempDir out;
  const uint32_t dir1 = fat.Child(u"DIR1");
  ASSERT_NE(dir1, 0u);
  const uint32_t filesBefore = RecoveredFilesTotal.load();
  std::shared_ptr<RecoverJob> job;
  ASSERT_TRUE(StartSaveCurrFile(fat.store, Utf8ToUtf16(out.path), kFirstRealVolumeIndex, dir1, kExistsOverwrite, 1,
                                nullptr, &job));
  EXPECT_EQ(job->filesWritten.load(), 2u);
  EXPECT_EQ(RecoveredFilesTotal.load(), filesBefore + 2);
  EXPECT_EQ(LastJobFiles.load(), 2u);
  EXPECT_EQ(LastJobBytes.load(), 100006u);
  EXPECT_EQ(GetLastRecoveryFolder(), Utf8ToUtf16(out.path + "/Saved"));
  EXPECT_TRUE(ReadAll(out.path + "/Saved/DIR1/a.bin") == FatFixture::Get().files.at("/DIR1/a.bin"));

  // A target that ends in the save folder's name is used as it is; a file named like the save
  // folder makes the folder take the next name.
  struct Row {
    std::string target;
    std::string expected;
  };
  WriteAll(out.path + "/plain", "");
  fs::create_directories(out.path + "/other");
  WriteAll(out.path + "/other/Saved", "a file");
  for (const Row& row : {Row{out.path + "/Saved", out.path + "/Saved"}, Row{out.path + "/other", out.path + "/other/Saved (1)"},
                         Row{out.path + "/other/", out.path + "/other/Saved (1)"}}) {
    ASSERT_TRUE(StartSaveCurrFile(fat.store, Utf8ToUtf16(row.target), kFirstRealVolumeIndex, dir1, kExistsOverwrite,
                                  1, nullptr, &job))
        << row.target;
    EXPECT_EQ(Utf16ToUtf8(GetLastRecoveryFolder()), row.expected) << row.target;
    EXPECT_TRUE(ReadAll(row.expected + "/DIR1/a.bin") == FatFixture::Get().files.at("/DIR1/a.bin")) << row.target;
  }

  ProgressBlock progress;
  progress.kind = kProgressRecover;
  progress.recover = {3, 2, 2048, 1024, 0, 0, {}};
  const std::u16string summary = FormatCopySummary(progress);
  EXPECT_NE(summary.find(u" copy data: 1.00(KB) / 2.00(KB)     File num: 2 / 3"), std::u16string::npos) << Utf16ToUtf8(summary);
}

// Recovered files whose place on the disk was guessed, or whose clusters are now another file's,
// are counted apart in the end dialog and named in its list.
// The end's counts may be read while the worker still counts (a window that stops waiting for it):
// each reason of a skip is a count of its own, never had by taking one count from another, so no
// moment's reading shows a count that wrapped around, and each is told with its own reason.
TEST(RecoverJobs, SkipsAreCountedByTheirReasons) {
  LoadEnglish();
  struct Row {
    uint32_t chosen, keptSource, notReached;
    std::vector<std::string> said, notSaid;
  };
  const Row rows[] = {
      // The worker has counted the files it did not reach, and no skip as chosen.
      {0, 0, 5, {"5 files were not reached"}, {"already", "4294967"}},
      {2, 1, 0, {"2 files were skipped: a file of that name was in the target folder already",
                 "1 file was skipped: the file of that name in the target folder holds the disk or image"}, {"not reached"}},
  };
  for (const Row& row : rows) {
    auto job = std::make_shared<RecoverJob>();
    job->filesSkipped = row.chosen;
    job->filesKeptSource = row.keptSource;
    job->filesNotReached = row.notReached;
    const RecoverEndReport report = MakeRecoverReport(*job);
    const std::string summary = Utf16ToUtf8(report.summary);
    EXPECT_EQ(report.skipped, row.chosen + row.keptSource + row.notReached);
    for (const std::string& text : row.said) EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
    for (const std::string& text : row.notSaid) EXPECT_EQ(summary.find(text), std::string::npos) << text << "\n" << summary;
  }
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

TEST(RecoverJobs, MarkedFilesAreCountedAndListed) {
  NEED_FAT();
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const uint32_t guessed = fat.Child(u"b.txt"), overwritten = fat.Child(u"big.bin");
  {
    StoreWriteLock lock(fat.store.StoreLock);
    ResolveNode(fat.store, kFirstRealVolumeIndex, guessed)->flags |= kFlagPlaceGuessed;
    ResolveNode(fat.store, kFirstRealVolumeIndex, overwritten)->flags |= kFlagOverwritten;
  }
  AddLanguageLine(u"RecoverMarkedInfo:%u marked");
  AddLanguageLine(u"RecoverListMarked:recovered; marked");
  SetLanguageLoaded(true);
  TempDir out;
  SetCheckStateAndPropagate(fat.store, 0, kFirstRealVolumeIndex, kRootFolderId);
  std::shared_ptr<RecoverJob> job;
  ASSERT_TRUE(StartSaveAll(fat.store, Utf8ToUtf16(out.path), kExistsOverwrite, 1, &job));
  EXPECT_EQ(job->filesWritten.load(), 4u);
  EXPECT_EQ(job->filesMarked.load(), 2u);
  const RecoverEndReport report = MakeRecoverReport(*job);
  EXPECT_EQ(report.marked, 2u);
  EXPECT_NE(report.summary.find(u"2 marked"), std::u16string::npos) << Utf16ToUtf8(report.summary);
  ASSERT_EQ(report.listLines.size(), 2u);
  for (const std::u16string& line : report.listLines) {
    EXPECT_TRUE(line.ends_with(u"b.txt\trecovered; marked") || line.ends_with(u"big.bin\trecovered; marked")) << Utf16ToUtf8(line);
  }
  // Marks alone write no list into the recovery folder.
  EXPECT_TRUE(report.listFile.empty());
}

// A scan range bounds where carved files begin, not where they end: a carved file that runs on past
// the scanned range is copied whole from the disk. One that runs past the disk's end is not whole:
// what could be copied is kept, and it is counted so. A carved file marked as cut is counted as
// one that may not be whole.
TEST(RecoverJobs, CarvedFilesAreReadPastTheScannedRangeUpToTheDisksEnd) {
  Bridge ui;
  LoadEnglish();
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
  TempDir in;
  const std::string image = in.path + "/card.img";
  constexpr uint64_t kDiskSectors = 10000;
  std::string disk(kDiskSectors * 512, '\0');
  std::mt19937 random(3);
  for (char& c : disk) c = static_cast<char>(random());
  std::ofstream(image, std::ios::binary).write(disk.data(), static_cast<std::streamsize>(disk.size()));
  const VolumeRecord saved = ScannedDevice();
  VolumeRecord scanned;
  scanned.devicePath = Utf8ToUtf16(image);
  scanned.deviceKind = kDeviceKindImageFile;
  scanned.startSector = 0;
  scanned.sectorCount = 1000;  // the scanned range
  scanned.diskSectors = kDiskSectors;
  SetCurrentVolume(scanned);
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  struct File {
    const char16_t* name;
    uint64_t start, size;
    uint16_t flags;
  };
  const File files[] = {
      {u"past-the-range.bin", 990, 40 * 512 + 100, 0},
      {u"cut.jpg", 1200, 10 * 512, kFlagPlaceGuessed},
      {u"past-the-disk.bin", 1500, (8192 + 600) * 512, 0},  // its first 4 MiB piece can be read
  };
  EditCarvedVolume(
      store,
      [&](VolumeRecord& v) {
        for (const File& f : files) {
          FileRecord r;
          InitFileRecord(r, kRootFolderId, f.name, kKindExistingFile);
          r.typeId = 46;
          r.location = f.start;
          r.size = f.size;
          r.flags = static_cast<uint16_t>(r.flags | f.flags);
          if (!AddRecord(v, r, true)) FreeFileRecord(&r);
        }
      },
      CarvedNotice::kWhenGrown);
  SetCheckStateAndPropagate(store, 0, kCarvedVolumeIndex, kRootFolderId);
  TempDir out;
  std::shared_ptr<RecoverJob> job;
  StartSaveAll(store, Utf8ToUtf16(out.path), kExistsOverwrite, 1, &job);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->filesWritten.load(), 2u);
  EXPECT_EQ(job->filesMarked.load(), 1u);
  EXPECT_EQ(job->filesFailed.load(), 1u);
  EXPECT_EQ(job->filesIncomplete.load(), 1u);
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(out.path)) {
    if (e.is_regular_file()) copies[e.path().filename().string()] = NtfsFixtures::ReadFile(e.path().string());
  }
  EXPECT_TRUE(copies["past-the-range.bin"] == disk.substr(990 * 512, 40 * 512 + 100));
  EXPECT_TRUE(copies["cut.jpg"] == disk.substr(1200 * 512, 10 * 512));
  EXPECT_EQ(copies.count("past-the-disk.bin"), 0u);
  EXPECT_TRUE(copies["past-the-disk.bin.unearth-part"] == disk.substr(1500 * 512, 8192 * 512));
  const RecoverEndReport report = MakeRecoverReport(*job);
  EXPECT_NE(report.summary.find(u"1 of the recovered files carries a mark, so it may not be whole"), std::u16string::npos)
      << Utf16ToUtf8(report.summary);
  EXPECT_NE(report.summary.find(u"1 file could not be recovered"), std::u16string::npos) << Utf16ToUtf8(report.summary);
  JoinRecoverWorker(kHangBoundMs);
  ClearFileStore(store);
  SetCurrentVolume(saved);
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

TEST(RecoverJobs, FilesOfOneJobNeverReplaceEachOther) {
  NEED_FAT();
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  // Overwrite is chosen, yet the second file of that name takes the next name: both survive. With
  // an older b.txt there, the first copy replaces it and waits in the batch for its name; the
  // second still does not take its place.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older b.txt there" : "a new folder");
    TempDir out;
    if (older) WriteAll(out.path + "/b.txt", "older\n");
    auto job = MakeRecoverJob(fat.store, Utf8ToUtf16(out.path), kFirstRealVolumeIndex, fat.Child(u"b.txt"),
                              kExistsOverwrite, 1);
    const int fd = open(out.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ProgressBlock progress;
    EXPECT_EQ(SaveItemTree(*job, progress, fd, kFirstRealVolumeIndex, job->itemId, false), 1u);
    EXPECT_EQ(SaveItemTree(*job, progress, fd, kFirstRealVolumeIndex, job->itemId, false), 1u);
    close(fd);
    EXPECT_EQ(job->filesWritten.load(), 2u);
    EXPECT_EQ(ReadAll(out.path + "/b.txt"), "top b\n");
    EXPECT_EQ(ReadAll(out.path + "/b (1).txt"), "top b\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path), fs::directory_iterator()), 2);
    EXPECT_EQ(progress.recover.filesCopied, 2u);
  }
}

// A job reads the device it was asked on: a scan set up on another device while it runs (or before
// its worker starts) changes nothing for it.
TEST(RecoverJobs, AJobReadsTheDeviceItWasAskedOn) {
  NEED_FAT();
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  TempDir out;
  auto job = MakeRecoverJob(fat.store, Utf8ToUtf16(out.path), kFirstRealVolumeIndex, fat.Child(u"b.txt"),
                            kExistsOverwrite, 1);
  const VolumeRecord asked = ScannedDevice();
  VolumeRecord other;
  other.deviceKind = kDeviceKindImageFile;
  other.devicePath = Utf8ToUtf16(out.path + "/no-such-image");
  other.sectorCount = other.diskSectors = asked.sectorCount;
  SetCurrentVolume(other);
  const int fd = open(out.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ProgressBlock progress;
  EXPECT_EQ(SaveItemTree(*job, progress, fd, kFirstRealVolumeIndex, job->itemId, false), 1u);
  close(fd);
  SetCurrentVolume(asked);
  EXPECT_EQ(job->device.devicePath, asked.devicePath);
  EXPECT_EQ(job->filesFailed.load(), 0u);
  EXPECT_EQ(ReadAll(out.path + "/b.txt"), "top b\n");
}

TEST(RecoverJobs, RefusalsBeforeAnyJob) {
  NEED_FAT();
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  AddLanguageLine(u"MustScanEndToHand:Wait for the scan before you %s.");
  SetLanguageLoaded(true);
  // Nothing checked.
  EXPECT_EQ(RecoverSelectedFiles(fat.store, 0, 0), 0u);
  // A scan is running and the edition wants it ended first.
  std::atomic<uint32_t> scanState{0};
  SetMainScanStateWord(&scanState);
  MatchCfgLine(u"Default-MustScanEnd:1", u"Standard", u"MustScanEnd:");
  EXPECT_EQ(MustScanEndCheck(fat.store, kFirstRealVolumeIndex, kRootFolderId, u"recover"), 0u);
  EXPECT_EQ(SaveCurrFile(fat.store, kFirstRealVolumeIndex, kRootFolderId, nullptr), 0u);
  scanState = 2;  // stopping: no longer a running scan
  EXPECT_EQ(MustScanEndCheck(fat.store, kFirstRealVolumeIndex, kRootFolderId, u"recover"), 1u);
  SetMainScanStateWord(nullptr);
  MatchCfgLine(u"Default-MustScanEnd:0", u"Standard", u"MustScanEnd:");
  // Without a save dialog nothing is chosen and nothing starts.
  EXPECT_EQ(SaveCurrFile(fat.store, kFirstRealVolumeIndex, kRootFolderId, nullptr), 0u);
  const auto shown = ui.bridge.ShownMessages();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_NE(Utf16ToUtf8(shown[1].text).find("recover"), std::string::npos);
  // The save dialog's target check, against the scanned device as the dialog makes it.
  TempDir out;
  const std::u16string scanned = ScannedDevice().devicePath;
  EXPECT_EQ(CheckTarget(u"", 0, scanned), u"NeedSaveDir");
  EXPECT_EQ(CheckTarget(Utf8ToUtf16(out.path + "/missing"), 0, scanned), u"SaveDirErr");
  EXPECT_EQ(CheckTarget(Utf8ToUtf16(out.path), 0, scanned), u"");
  EXPECT_EQ(CheckTarget(Utf8ToUtf16(out.path), UINT64_MAX / 2, scanned), u"SavePartSmall");
}

TEST(RecoverJobs, SelectionWhileVolumesAreAdded) {
  NEED_FAT();
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  SetCheckStateAndPropagate(fat.store, 0, kFirstRealVolumeIndex, kRootFolderId);
  uint32_t checked = 0;
  uint64_t bytes = 0;
  {
    StoreReadLock lock(fat.store.StoreLock);
    SumCheckedAllVolumes(fat.store, checked, bytes);
  }
  TempDir out;
  // A scan that keeps adding volumes while the job walks the store (parsed before: the parser
  // works on CurrentVolume, which the job reads).
  std::vector<VolumeRecord> scanned(4);
  for (VolumeRecord& v : scanned) ASSERT_TRUE(ParseFatVolume(v));
  std::thread adder([&] {
    for (VolumeRecord& v : scanned) AddVolumeToStore(v, fat.store, nullptr, false);
  });
  std::shared_ptr<RecoverJob> job;
  const bool finished = StartSaveAll(fat.store, Utf8ToUtf16(out.path), kExistsOverwrite, 1, &job);
  adder.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(job->filesFailed.load(), 0u);
  // The volumes added meanwhile are not checked: exactly the files checked before are written.
  EXPECT_EQ(job->filesWritten.load(), checked);
  EXPECT_EQ(checked, 4u);
}

TEST(RecoverJobs, StoppedJobOutlivesItsCommandAndIsJoined) {
  NEED_FAT();
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  TempDir out;
  std::thread stopper([] {
    // Stop as soon as the dialog exists; the worker notices before its next piece.
    WaitUntil([] { return PressProgressStop(); });
  });
  std::shared_ptr<RecoverJob> job;
  const bool finished = StartSaveCurrFile(fat.store, Utf8ToUtf16(out.path), kFirstRealVolumeIndex, fat.Child(u"big.bin"),
                                          kExistsOverwrite, 0, nullptr, &job);
  stopper.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(job->state.load(), kJobStopped);
  EXPECT_TRUE(JoinRecoverWorker(kHangBoundMs));
  EXPECT_EQ(job.use_count(), 1) << "the worker let the job go";
}

// A worker that was stopped as it met a name clash asks the user once more on its way out, after
// the job's dialog has gone. The UI thread that waits for it after the dialog answers the question
// meanwhile: the worker has ended when the job's run returns there.
namespace {
std::atomic<bool> g_askedAndEnded{false};
uint32_t AskAfterTheDialog(RecoverJob& job) {
  const uint32_t jobDialog = ActiveProgressJobStamp();
  WaitUntil([&] { return job.state.load() == kJobStopped && ActiveProgressJobStamp() != jobDialog; });
  ShowMessage(FormatText(GetLangText(u"FileExistsAsk"), {u"/target/a.jpg"}), GetLangText(u"Yes"), GetLangText(u"No"));
  g_askedAndEnded = true;
  return 0;
}
}  // namespace

TEST(RecoverJobs, TheUiThreadAnswersAStoppedWorkerThatStillAsks) {
  Bridge ui;
  FoundFileStore store;
  std::thread stopper([] { WaitUntil([] { return PressProgressStop(); }); });
  bool endedBeforeReturn = false;
  ui.bridge.RunOnUiThread([&] {
    RunRecoverJob(MakeRecoverJob(store, u"/target", kFirstRealVolumeIndex, kRootFolderId, 0, 0), AskAfterTheDialog, nullptr);
    endedBeforeReturn = g_askedAndEnded.load();
  });
  stopper.join();
  EXPECT_TRUE(endedBeforeReturn);
  EXPECT_EQ(ui.bridge.ShownMessages().size(), 1u);
  EXPECT_TRUE(JoinRecoverWorker(kHangBoundMs));
}

// The end of a job is told once its worker has ended, also when that takes longer than any bound a
// wait could have (its last batch held): the window waits behind a dialog of its own, and the
// counts equal what is on disk. A Stop once every file was copied is a finished job; one inside the
// last file stops it. Stop pressed again in the wait's dialog ends the wait: the counts are then
// said not to be final, and the worker ends on its own afterwards.
namespace {
std::atomic<int> g_endHeld{0};  // 1 while the job's end is held, 2 once it is let go
void HoldTheEnd() {
  g_endHeld = 1;
  WaitUntil([] { return g_endHeld.load() == 2; });
}
std::atomic<uint64_t> g_readBytes{0};
ssize_t StopInBigBin(int fd, void* buffer, size_t bytes, uint64_t offset) {
  // big.bin (12 MiB) is copied last; 6,000,000 bytes in, the copy is inside it.
  if (g_readBytes.fetch_add(bytes) + bytes >= 6000000) PressProgressStop();
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}
}  // namespace

TEST(RecoverJobs, TheEndIsToldOnceTheWorkerEndedOrSaysItsCountsAreNotFinal) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  Bridge ui;
  StoreWithFat store;
  ASSERT_TRUE(store.ok);
  struct Row {
    const char* name;
    bool stopInBigBin;  // else Stop once the end is held: every file was copied
    bool stopAgain;     // Stop in the wait's dialog too
    bool finished;
    uint32_t recovered;  // by the report (at most, when it is not final)
  };
  const Row rows[] = {
      {"stop after the last copy", false, false, true, 4},
      {"stop inside the last file", true, false, false, 3},
      {"stop, then stop waiting", false, true, false, 3},
  };
  SetRecoverEndHold(HoldTheEnd);
  SetCheckStateAndPropagate(store.store, 0, kFirstRealVolumeIndex, kRootFolderId);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir out;
    g_endHeld = 0;
    g_readBytes = 0;
    if (row.stopInBigBin) SetPieceReaderForTest(StopInBigBin);
    std::atomic<bool> returned{false};
    std::atomic<bool> sawWaitDialog{false};
    std::thread driver([&] {
      WaitUntil([] { return g_endHeld.load() == 1; });
      const uint32_t jobDialog = ActiveProgressJobStamp();
      PressProgressStop();
      const auto waitDialog = [jobDialog] {
        const uint32_t now = ActiveProgressJobStamp();
        return now != 0 && now != jobDialog;
      };
      // The job's run may give up and return: then there is no dialog to wait behind.
      WaitUntil([&] { return waitDialog() || returned.load(); });
      sawWaitDialog = waitDialog();
      if (row.stopAgain && sawWaitDialog) {
        PressProgressStop();
        WaitUntil([&] { return returned.load(); });
      }
      g_endHeld = 2;
    });
    std::shared_ptr<RecoverJob> job;
    StartSaveAll(store.store, Utf8ToUtf16(out.path), kExistsOverwrite, 1, &job);
    const RecoverEndReport report = MakeRecoverReport(*job);
    returned = true;
    driver.join();
    ASSERT_TRUE(JoinRecoverWorker(kHangBoundMs));
    SetPieceReaderForTest(nullptr);
    EXPECT_TRUE(sawWaitDialog) << "the window waited behind a dialog";

    // Whole files under their real names, below the volume's folder in the save folder.
    uint32_t whole = 0;
    for (auto it = fs::recursive_directory_iterator(out.path); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      for (const auto& [source, bytes] : fat.files) whole += path.ends_with(source) && ReadAll(path) == bytes;
    }
    EXPECT_EQ(report.finished, row.finished);
    EXPECT_EQ(report.countsFinal, !row.stopAgain);
    if (!row.stopAgain) {
      EXPECT_EQ(report.recovered, row.recovered);
      EXPECT_EQ(report.recovered, whole) << "the end's count is what is on disk";
      EXPECT_EQ(uint64_t{report.recovered} + report.failed + report.skipped, fat.files.size());
      EXPECT_EQ(report.listLines.size(), fat.files.size() - whole);
      EXPECT_EQ(report.listFile.empty(), whole == fat.files.size());
    } else {
      // The copies named so far: those of the held batch are not among them.
      EXPECT_LE(report.recovered, row.recovered);
      EXPECT_TRUE(report.listLines.empty()) << "the list is not known yet";
      // The worker went on to its end: what it recovered is there, and its own count says so.
      EXPECT_EQ(job->filesWritten.load(), whole);
      EXPECT_EQ(whole, fat.files.size());
    }
  }
  SetRecoverEndHold(nullptr);
}

// A job asked for while the last one's worker still ends (its wait stopped, its counts told as not
// final) waits for it behind a dialog of its own and then runs; the earlier job's final counts are
// told once its worker has ended, before the new job starts.
namespace {
std::atomic<bool> g_holdOnce{false};
void HoldTheFirstEnd() {
  if (g_holdOnce.exchange(false)) HoldTheEnd();
}
}  // namespace

TEST(RecoverJobs, AJobAskedForWhileTheLastOneEndsWaitsForItThenRuns) {
  NEED_FAT();
  const FatFixture& fat = FatFixture::Get();
  Bridge ui;
  StoreWithFat store;
  ASSERT_TRUE(store.ok);
  SetCheckStateAndPropagate(store.store, 0, kFirstRealVolumeIndex, kRootFolderId);
  SetRecoverEndHold(HoldTheFirstEnd);
  g_holdOnce = true;
  g_endHeld = 0;
  TempDir first, second;
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> secondStartedBeforeItEnded{false};
  std::thread driver([&] {
    // Stop the job, then the wait for its worker.
    WaitUntil([] { return g_endHeld.load() == 1; });
    const uint32_t jobDialog = ActiveProgressJobStamp();
    PressProgressStop();
    WaitUntil([&] { return ActiveProgressJobStamp() != 0 && ActiveProgressJobStamp() != jobDialog; });
    PressProgressStop();
    WaitUntil([&] { return firstReturned.load(); });
    // The next job's wait for the worker: it has made no folder yet.
    WaitUntil([] { return ActiveProgressJobStamp() != 0; });
    secondStartedBeforeItEnded = fs::exists(fs::path(second.path) / "Saved");
    g_endHeld = 2;
  });
  std::shared_ptr<RecoverJob> job1, job2;
  StartSaveAll(store.store, Utf8ToUtf16(first.path), kExistsOverwrite, 1, &job1);
  EXPECT_TRUE(job1->endNotWaited.load());
  TellFinalCountsWhenEnded(job1);
  firstReturned = true;
  const bool finished = StartSaveAll(store.store, Utf8ToUtf16(second.path), kExistsOverwrite, 1, &job2);
  driver.join();
  ASSERT_TRUE(JoinRecoverWorker(kHangBoundMs));
  SetRecoverEndHold(nullptr);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(secondStartedBeforeItEnded);
  EXPECT_EQ(job2->filesWritten.load(), fat.files.size());
  // The final counts, told once (no end dialog here: as a message) and kept as the last report.
  EXPECT_EQ(ui.bridge.ShownMessages().size(), 1u);
  const RecoverEndReport told = LastRecoverReport();
  EXPECT_TRUE(told.countsFinal);
  EXPECT_EQ(told.recovered, job1->filesWritten.load());
  EXPECT_EQ(job1->filesWritten.load(), fat.files.size()) << "the worker went on to its end";
}
