// What a run placed: how a folder's file system compares names and numbers its files (asked of real
// file systems), when a file met in a folder is the run's own, and the end's look at what was counted
// as recovered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Recover/PlacedFiles.h"
#include "Recover/TargetPlace.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  std::string path;
  int fd = -1;
  explicit Scratch(const char* under = "/tmp") {
    std::string pattern = std::string(under) + "/unearth-placed-XXXXXX";
    path = mkdtemp(pattern.data()) ? pattern : "";
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Scratch() {
    if (fd >= 0) close(fd);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  struct stat Make(const std::string& name, const std::string& bytes = "x") const {
    std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    struct stat st {};
    stat((path + "/" + name).c_str(), &st);
    return st;
  }
};

bool RunsAsRootWithFuse() {
  return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
         std::system("command -v fusefat >/dev/null && command -v fusermount >/dev/null") == 0;
}

}  // namespace

// Names compare byte for byte and numbers prove a file only where the file system promises it: ext4
// and tmpfs do; FAT through FUSE folds case and numbers its files afresh.
TEST(PlacedFiles, EachFileSystemIsTakenAtWhatItPromises) {
  struct Row {
    const char* under;  // a folder of that file system; empty: a FAT image mounted through fusefat
    decltype(statfs::f_type) type;  // what statfs must say of it for the row to be tried (0: FUSE)
    bool folded;
    bool keepsNumbers;
  };
  const Row rows[] = {
      {"/tmp", 0xEF53, false, true},          // ext4
      {"/dev/shm", 0x01021994, false, true},  // tmpfs
      {"", 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(*row.under ? row.under : "FAT through fusefat");
    Scratch scratch(*row.under ? row.under : "/tmp");
    struct statfs fs {};
    if (*row.under && (fstatfs(scratch.fd, &fs) != 0 || fs.f_type != row.type)) {
      std::printf("%s skipped: not the file system of the row here\n", row.under);
      continue;
    }
    if (!*row.under && !RunsAsRootWithFuse()) {
      std::printf("FAT through fusefat skipped: needs root, fusefat and /dev/fuse\n");
      continue;
    }
    const std::string image = scratch.path + "/t.img", mount = scratch.path + "/m";
    const std::string mountFat = "truncate -s 32M " + image + " && mkfs.fat -F 32 " + image + " >/dev/null && mkdir " +
                                 mount + " && fusefat -o rw+ " + image + " " + mount + " >/dev/null 2>&1";
    if (!*row.under) {
      ASSERT_EQ(std::system(mountFat.c_str()), 0);
    }
    const int fd = open((*row.under ? scratch.path : mount).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const FolderNaming naming = NamingOf(fd);
    close(fd);
    if (!*row.under) std::system(("fusermount -u " + mount).c_str());
    EXPECT_EQ(naming.folded, row.folded);
    EXPECT_EQ(naming.keepsNumbers, row.keepsNumbers);
  }
}

// A file met in a folder is the run's own by the name it placed there, compared as the folder's file
// system compares names, and by its number only where the file system keeps numbers; folders are
// told apart the same way.
TEST(PlacedFiles, WhatIsTheRunsOwn) {
  const FolderNaming exact{false, true}, folded{true, false}, foldedKeeping{true, true};
  PlacedFiles placed;
  struct stat a {};
  a.st_dev = 5;
  a.st_ino = 100;
  for (const FolderNaming& naming : {exact, folded}) placed.Add(u"Dir/", naming, u"Photo.JPG", a, {});
  struct stat other {};
  other.st_dev = 5;
  other.st_ino = 200;
  struct Row {
    const char* what;
    FolderNaming naming;
    std::u16string folder, name;
    const struct stat& st;
    bool ours;
  };
  const Row rows[] = {
      {"the name as placed", exact, u"Dir/", u"Photo.JPG", other, true},
      {"another case, byte for byte", exact, u"Dir/", u"photo.jpg", other, false},
      {"another case, folded", folded, u"Dir/", u"photo.jpg", other, true},
      {"another case of the folder, folded", folded, u"DIR/", u"PHOTO.jpg", other, true},
      {"another folder", folded, u"Dir/Sub/", u"Photo.JPG", other, false},
      {"its number under another name, where numbers are kept", exact, u"Dir/", u"renamed.jpg", a, true},
      {"its number under another name, where they are not", folded, u"Dir/", u"renamed.jpg", a, false},
      {"a number kept, but not one placed", foldedKeeping, u"Dir/", u"renamed.jpg", other, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(placed.Holds(row.folder, row.naming, row.name, row.st), row.ours);
  }
  // A folder the run made holds nothing else; one it opened that was there already may. Which one it
  // made is known by the path it made: "MADE/" may be another folder, of the user's, where case is
  // only taken to fold.
  placed.AddFolder(u"Made/", folded, true);
  placed.AddFolder(u"made/", folded, false);
  placed.AddFolder(u"Found/", folded, false);
  EXPECT_TRUE(placed.MadeByRun(u"Made/", folded));
  EXPECT_FALSE(placed.MadeByRun(u"MADE/", folded));
  EXPECT_FALSE(placed.MadeByRun(u"Found/", folded));
  EXPECT_FALSE(placed.MadeByRun(u"Elsewhere/", folded));
  // The names waiting copies hold count until they are named.
  placed.Waits(u"Made/", folded, u"x.bin.unearth-part");
  EXPECT_TRUE(placed.Waiting(u"made/", folded, u"X.BIN.unearth-part"));
  placed.Named();
  EXPECT_FALSE(placed.Waiting(u"Made/", folded, u"x.bin.unearth-part"));
}

// The end's look: a file counted as recovered is still there while its path leads to the file placed
// (by its number on a disk file system); renamed away, or replaced by another file of its name, it is
// gone. A folder far larger than what the run put in it is not read through: its files are looked up
// one by one.
TEST(PlacedFiles, TheEndCountsWhatIsStillWherePlaced) {
  Scratch scratch;
  if (!NamingOf(scratch.fd).keepsNumbers) GTEST_SKIP() << "/tmp is not a local disk file system here";
  fs::create_directories(scratch.path + "/Many");
  for (int k = 0; k < 5000; ++k) std::ofstream(scratch.path + "/Many/other" + std::to_string(k));
  const FolderNaming naming = NamingOf(scratch.fd);
  PlacedFiles placed;
  const auto add = [&](const std::string& folder, const std::string& name, uint64_t bytes) {
    const struct stat st = scratch.Make(folder + name, std::string(bytes, 'b'));
    placed.Add(std::u16string(folder.begin(), folder.end()), naming, std::u16string(name.begin(), name.end()), st,
               {true, bytes, false});
  };
  add("", "stays.txt", 3);
  add("", "renamed.txt", 4);
  add("", "replaced.txt", 5);
  add("Many/", "mine.txt", 6);
  add("Many/", "gone.txt", 7);
  fs::rename(scratch.path + "/renamed.txt", scratch.path + "/elsewhere.txt");
  scratch.Make("replacing.txt", "other");
  fs::rename(scratch.path + "/replacing.txt", scratch.path + "/replaced.txt");
  fs::remove(scratch.path + "/Many/gone.txt");
  // Two folders whose names differ only in case, placed in as on a target taken to fold case that
  // keeps them apart: each one's files are looked for in it.
  fs::create_directories(scratch.path + "/Dir");
  fs::create_directories(scratch.path + "/dir");
  FolderNaming takenToFold = naming;
  takenToFold.folded = true;
  for (const char* folder : {"Dir/", "dir/"}) {
    const std::string own = std::string(folder) + (folder[0] == 'D' ? "upper.txt" : "lower.txt");
    const struct stat st = scratch.Make(own, "own");
    placed.Add(std::u16string(folder, folder + 4), takenToFold, std::u16string(own.begin() + 4, own.end()), st,
               {true, 3, false});
  }
  std::set<std::u16string> gone;
  uint64_t goneBytes = 0;
  placed.Recheck(scratch.fd, [&](const std::u16string& path, const PlacedFiles::Counted& counted) {
    gone.insert(path);
    goneBytes += counted.bytes;
  });
  EXPECT_EQ(gone, (std::set<std::u16string>{u"renamed.txt", u"replaced.txt", u"Many/gone.txt"}));
  EXPECT_EQ(goneBytes, 4u + 5u + 7u);
  // What was gone is forgotten; what stays is told once the target is taken for gone.
  std::set<std::u16string> left;
  placed.ForgetRecovered([&](const std::u16string& path, const PlacedFiles::Counted&) { left.insert(path); });
  EXPECT_EQ(left, (std::set<std::u16string>{u"stays.txt", u"Many/mine.txt", u"Dir/upper.txt", u"dir/lower.txt"}));
}
