// The marks of unfinished copies (the attribute, or the folder's record where a file system takes
// no attribute), what proves a copy unfinished and what does not, the names a batch may give, and
// when a batch of whole copies is due.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Recover/Copier.h"
#include "Recover/UnfinishedCopies.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
  std::string path;
  int fd = -1;
  bool made = true;  // removed at the end
  Folder() {
    char pattern[] = "/tmp/unearth-unfinished-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The folder `at` as it is (a mount): left as it is.
  explicit Folder(const std::string& at) : path(at), fd(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), made(false) {}
  ~Folder() { Leave(); }
  void Leave() {
    if (fd >= 0) close(fd);
    fd = -1;
    std::error_code ignored;
    if (made) fs::remove_all(path, ignored);
  }
  // Makes the file `name` with `bytes`; its inode.
  ino_t Make(const std::string& name, const std::string& bytes = "x") const {
    std::ofstream(path + "/" + name) << bytes;
    struct stat st {};
    stat((path + "/" + name).c_str(), &st);
    return st.st_ino;
  }
  // Makes `name` as a copy does and marks it as a copy of `of`.
  UnfinishedMark MakeMarked(const std::string& name, const UnfinishedOf& of = {"a.bin", "disk", "run"}) const {
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const UnfinishedMark mark = MarkUnfinished(fd, file, name, of, DesktopOwner{});
    if (file >= 0) close(file);
    return mark;
  }
  bool Proven(const std::string& name) const {
    struct stat st {};
    return ProvenUnfinished(fd, name, st).has_value();
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

const std::string kHead = "Unearth: unfinished copies in this folder\n";

}  // namespace

// A copy is proven unfinished by its own mark only: neither its name nor a mark that names another
// name proves it, and the rename that gives it a real name ends the proof.
TEST(UnfinishedCopies, ProvenOnlyByTheirOwnMark) {
  Folder folder;
  ASSERT_GE(folder.fd, 0);
  const UnfinishedMark mark = folder.MakeMarked("a.bin.unearth-part");
  ASSERT_NE(mark, UnfinishedMark::kNone);
  struct stat st {};
  EXPECT_EQ(ProvenUnfinished(folder.fd, "a.bin.unearth-part", st), (UnfinishedOf{"a.bin", "disk", "run"}));
  folder.Make("b.bin.unearth-part");
  EXPECT_FALSE(folder.Proven("b.bin.unearth-part")) << "a name alone";
  EXPECT_FALSE(folder.Proven("absent.unearth-part"));
  ASSERT_EQ(mkdir((folder.path + "/dir.unearth-part").c_str(), 0755), 0);
  EXPECT_FALSE(folder.Proven("dir.unearth-part"));
  if (mark == UnfinishedMark::kAttribute) {
    // Renamed by someone else, the attribute names a name the file no longer has; an attribute that
    // does not say whose copy it is (its earlier form: the name alone), or says it in part, proves
    // nothing.
    const std::string path = folder.path + "/c.unearth-part";
    folder.Make("c.unearth-part");
    using namespace std::string_literals;
    for (const std::string& value : {"a.bin.unearth-part\0c\0disk\0run"s, "c.unearth-part"s,
                                     "c.unearth-part\0c\0disk"s, "c.unearth-part\0c\0\0run"s}) {
      ASSERT_EQ(setxattr(path.c_str(), kUnfinishedAttribute, value.data(), value.size(), 0), 0);
      EXPECT_FALSE(folder.Proven("c.unearth-part")) << value.size();
    }
    const std::string whole = "c.unearth-part\0c\0disk\0run"s;
    ASSERT_EQ(setxattr(path.c_str(), kUnfinishedAttribute, whole.data(), whole.size(), 0), 0);
    EXPECT_TRUE(folder.Proven("c.unearth-part"));
  }

  // Named by a batch as the real name "x.unearth-part": no longer unfinished, and nothing of the
  // mark is left on it.
  std::vector<UnnamedCopy> copies(1);
  copies[0].folder = ShareFolder(dup(folder.fd));
  copies[0].unfinished = u"a.bin.unearth-part";
  copies[0].finalName = u"x.unearth-part";
  copies[0].mark = mark;
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies);
  ASSERT_EQ(named[0].failure, CopyFailure::kNone);
  EXPECT_EQ(named[0].placed, u"x.unearth-part");
  EXPECT_FALSE(folder.Proven("x.unearth-part"));
  char value[300];
  EXPECT_LT(getxattr((folder.path + "/x.unearth-part").c_str(), kUnfinishedAttribute, value, sizeof value), 0);
  EXPECT_FALSE(fs::exists(folder.path + "/" + kUnfinishedRecordName)) << "a record outlives its copies";
}

// Where a file system takes no attribute, the folder's record proves a copy: by name and inode on a
// file system that keeps inode numbers, and only a record of ours, line by whole line.
TEST(UnfinishedCopies, TheFoldersRecordProvesByNameAndInode) {
  Folder folder;
  const ino_t d = folder.Make("d.unearth-part");
  const ino_t e = folder.Make("e.unearth-part");
  folder.Make("f.unearth-part");
  const std::string record = folder.path + "/" + kUnfinishedRecordName;
  struct Row {
    const char* name;
    std::string text;
    bool d, e, f;  // proven
  };
  const std::string of = "\td\tdisk\trun\n";
  const Row rows[] = {
      {"ours", kHead + std::to_string(d) + "\td.unearth-part" + of + std::to_string(e) + "\te.unearth-part" + of, true,
       true, false},
      {"another inode", kHead + std::to_string(e) + "\td.unearth-part" + of, false, false, false},
      {"a line cut short",
       kHead + std::to_string(d) + "\td.unearth-part" + of + std::to_string(e) + "\te.unearth-part\td\tdisk\tru", true,
       false, false},
      {"not our head", "Unearth: something else\n" + std::to_string(d) + "\td.unearth-part" + of, false, false, false},
      {"no number", kHead + "x\td.unearth-part" + of + "\t\n" + std::to_string(e) + "\t\n", false, false, false},
      // Lines that do not say whose copy it is: of the earlier form, or with a field left out.
      {"not whose copy",
       kHead + std::to_string(d) + "\td.unearth-part\n" + std::to_string(e) + "\te.unearth-part\td\t\trun\n", false,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(record, std::ios::trunc) << row.text;
    EXPECT_EQ(folder.Proven("d.unearth-part"), row.d);
    EXPECT_EQ(folder.Proven("e.unearth-part"), row.e);
    EXPECT_EQ(folder.Proven("f.unearth-part"), row.f);
  }

  // A batch gives no real name the record claims (an entry a crash left may name a file no longer
  // there), and forgets the lines of the copies it named (also past what a rewrite cut by a crash
  // left aside); the record goes with its last line.
  std::ofstream(record, std::ios::trunc) << kHead << "7\tg.unearth-part\n" << e << "\te.unearth-part\n";
  std::ofstream(record + ".new") << kHead << "7\tg.unearth-";
  std::vector<UnnamedCopy> copies(1);
  copies[0].folder = ShareFolder(dup(folder.fd));
  copies[0].unfinished = u"e.unearth-part";
  copies[0].finalName = u"g.unearth-part";
  copies[0].mark = UnfinishedMark::kRecord;
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies);
  ASSERT_EQ(named[0].failure, CopyFailure::kNone);
  EXPECT_EQ(named[0].placed, u"g (1).unearth-part");
  EXPECT_EQ(folder.Read(kUnfinishedRecordName), kHead + "7\tg.unearth-part\n");
  EXPECT_FALSE(fs::exists(record + ".new"));
  ForgetUnfinished(folder.fd, {"g.unearth-part"});
  EXPECT_FALSE(fs::exists(record));
  // A record that is not ours is neither changed nor removed.
  std::ofstream(record) << "mine\n";
  ForgetUnfinished(folder.fd, {"mine"});
  EXPECT_EQ(folder.Read(kUnfinishedRecordName), "mine\n");
}

// Only the unfinished copies of the very file just named whole (its real name and its source), made
// by an earlier run, proven the program's own and not held by the run, are taken away: not those
// of another file whose unfinished name is the same, nor the run's own where `keep` does not know
// them: on a FAT target through FUSE, whose files are numbered afresh once they leave the cache.
TEST(UnfinishedCopies, EarlierCopiesOfTheFileGo) {
  const UnfinishedOf placed{"p.txt", "disk", "now"};
  const bool fuse = geteuid() == 0 && std::system("command -v fusefat >/dev/null && command -v fusermount >/dev/null") == 0 &&
                    access("/dev/fuse", R_OK | W_OK) == 0;
  for (const bool onFat : {false, true}) {
    if (onFat && !fuse) {
      std::printf("FAT target through FUSE skipped: needs root, fusefat and /dev/fuse\n");
      continue;
    }
    SCOPED_TRACE(onFat ? "FAT target" : "folder");
    Folder folder;
    const std::string image = folder.path + "/t.img", mount = folder.path + "/m";
    // Unmounted before the folder goes, also when a check ends the test early.
    struct Unmount {
      std::string at;
      ~Unmount() {
        if (!at.empty()) std::system(("fusermount -u " + at + " 2>/dev/null").c_str());
      }
    } unmount{onFat ? mount : ""};
    std::optional<Folder> fat;
    if (onFat) {
      ASSERT_EQ(std::system(("truncate -s 64M " + image + " && mkfs.fat -F 32 -s 16 " + image + " >/dev/null && mkdir " +
                             mount + " && fusefat -o rw+ " + image + " " + mount + " >/dev/null 2>&1")
                                .c_str()),
                0);
      fat.emplace(mount);
    }
    const Folder& f = fat ? *fat : folder;
    const std::vector<std::pair<std::string, UnfinishedOf>> marked = {
        {"p.txt.unearth-part", {"p.txt", "disk", "earlier"}},
        {"p.txt (1).unearth-part", {"p.txt", "disk", "earlier"}},  // held by `keep`
        {"p.txt (2).unearth-part", {"p.txt", "disk", "earlier"}},
        {"p.txt (4).unearth-part", {"p.txt", "another disk", "earlier"}},
        {"p.txt (5).unearth-part", {"p.txt Part 2", "disk", "earlier"}},
        {"p.txt (6).unearth-part", placed},  // the run's own
        {"q.txt.unearth-part", {"q.txt", "disk", "earlier"}},
    };
    for (const auto& [name, of] : marked) ASSERT_NE(f.MakeMarked(name, of), UnfinishedMark::kNone) << name;
    f.Make("p.txt (3).unearth-part");  // not marked: a found file of that name
    struct stat held {}, own {}, now {};
    ASSERT_EQ(stat((f.path + "/p.txt (1).unearth-part").c_str(), &held), 0);
    ASSERT_EQ(stat((f.path + "/p.txt (6).unearth-part").c_str(), &own), 0);
    if (onFat) {
      // The numbers the run knew its copies by are given afresh.
      ASSERT_EQ(std::system("sync; echo 2 >/proc/sys/vm/drop_caches"), 0);
      ASSERT_EQ(stat((f.path + "/p.txt (6).unearth-part").c_str(), &now), 0);
      std::printf("the run's own copy: number %llu, %llu once the cache was dropped\n",
                  static_cast<unsigned long long>(own.st_ino), static_cast<unsigned long long>(now.st_ino));
    }
    EarlierUnfinishedCopies earlier;
    earlier.RemoveFor(f.fd, placed, [&](const struct stat& st) {
      return !onFat && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
    });
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.path)) left.insert(entry.path().filename().string());
    left.erase(kUnfinishedRecordName);
    std::set<std::string> expected{"p.txt (3).unearth-part", "p.txt (4).unearth-part", "p.txt (5).unearth-part",
                                   "p.txt (6).unearth-part", "q.txt.unearth-part"};
    if (!onFat) expected.insert("p.txt (1).unearth-part");
    EXPECT_EQ(left, expected);
    if (fat) fat->Leave();
  }
}

// A batch is due at its time, bytes or folders, and before a copy that would keep it waiting past
// its time at the pace of the copies so far.
TEST(CopyBatch, DueAtItsLimitsAndBeforeALongCopy) {
  using std::chrono::milliseconds;
  const SharedFolder one = ShareFolder(-1);
  CopyBatchLimits limits;
  EXPECT_FALSE(limits.DueBefore(UINT64_MAX)) << "nothing waits";
  // No byte timed yet: more than one piece is taken to be long.
  limits.Add(one, 0, milliseconds(1));
  EXPECT_FALSE(limits.Due());
  EXPECT_FALSE(limits.DueBefore(uint64_t{kCopyPieceSectors} * 512));
  EXPECT_TRUE(limits.DueBefore(uint64_t{kCopyPieceSectors} * 512 + 1));
  // A pace of 1 MiB a millisecond: 64 MiB take well within the time, 64 GiB do not.
  limits.Add(one, 1 << 20, milliseconds(1));
  EXPECT_FALSE(limits.DueBefore(64ull << 20));
  EXPECT_TRUE(limits.DueBefore(64ull << 30));
  // Flushed: nothing waits, and the pace is kept.
  limits.Clear();
  EXPECT_FALSE(limits.DueBefore(64ull << 30));
  limits.Add(one, 0, milliseconds(0));
  EXPECT_TRUE(limits.DueBefore(64ull << 30));
  EXPECT_FALSE(limits.DueBefore(1 << 20));
  // Bytes and folders.
  limits.Clear();
  limits.Add(one, kCopyBatchBytes, milliseconds(1));
  EXPECT_TRUE(limits.Due());
  limits.Clear();
  std::vector<SharedFolder> folders;
  for (size_t i = 0; i < kCopyBatchFolders; ++i) {
    EXPECT_FALSE(limits.Due()) << i;
    folders.push_back(ShareFolder(-1));
    limits.Add(folders.back(), 1, milliseconds(0));
  }
  EXPECT_TRUE(limits.Due());
}
