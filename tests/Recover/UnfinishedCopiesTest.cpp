// The marks of unfinished copies (the attribute, or the folder's record where a file system takes
// no attribute), what proves a copy unfinished and what does not, the names a batch may give, and
// when a batch of whole copies is due.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

#include "Base/TextConvert.h"
#include "Recover/Copier.h"
#include "Recover/UnfinishedCopies.h"

namespace fs = std::filesystem;

namespace {

std::string RandomText(size_t n) {
  std::string text(n, '\0');
  uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return text;
}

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
  // Makes `name` as a copy does, marked as a copy of `of`, with `bytes`.
  UnfinishedMark MakeMarked(const std::string& name, const UnfinishedOf& of = {"a.bin", "disk", "run"},
                            const std::string& bytes = "") const {
    UnfinishedMark mark = UnfinishedMark::kNone;
    const int file = CreateMarkedUnfinished(fd, FolderAttributes{}, name, of, DesktopOwner{}, mark);
    if (file >= 0) {
      if (write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) mark = UnfinishedMark::kNone;
      close(file);
    }
    return mark;
  }
  // Whether `name` is proven an unfinished copy of `of` made by another run than "now" (`whole`: the
  // whole copy's name).
  bool Proven(const std::string& name, const UnfinishedOf& of = {"a.bin", "disk", "now"},
              const std::string& whole = "") const {
    struct stat st {};
    return ProvenUnfinished(fd, name, of, whole, st) == UnfinishedBy::kAnotherRun;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

const std::string kEarlierHead = "Unearth: unfinished copies in this folder\n";
const std::string kHead = "Unearth: unfinished copies in this folder, key 0123456789abcdef0123456789abcdef\n";

}  // namespace

// A copy is proven unfinished by its own mark only: neither its name nor a mark that names another
// name or another found file proves it, and the rename that gives it a real name ends the proof. On
// ext4 the attribute stays in the inode: marking a copy writes no block of its own.
TEST(UnfinishedCopies, ProvenOnlyByTheirOwnMark) {
  Folder folder;
  ASSERT_GE(folder.fd, 0);
  const UnfinishedOf of{"a.bin", "disk", "run"};
  const UnfinishedMark mark = folder.MakeMarked("a.bin.unearth-part", of);
  ASSERT_NE(mark, UnfinishedMark::kNone);
  struct stat st {};
  EXPECT_EQ(ProvenUnfinished(folder.fd, "a.bin.unearth-part", of, "", st), UnfinishedBy::kThisRun);
  EXPECT_TRUE(folder.Proven("a.bin.unearth-part", {"a.bin", "disk", "later"}));
  EXPECT_FALSE(folder.Proven("a.bin.unearth-part", {"b.bin", "disk", "later"})) << "another real name";
  EXPECT_FALSE(folder.Proven("a.bin.unearth-part", {"a.bin", "another disk", "later"})) << "another found file";
  folder.Make("b.bin.unearth-part");
  EXPECT_FALSE(folder.Proven("b.bin.unearth-part", {"b.bin", "disk", "later"})) << "a name alone";
  EXPECT_FALSE(folder.Proven("absent.unearth-part"));
  ASSERT_EQ(mkdir((folder.path + "/dir.unearth-part").c_str(), 0755), 0);
  EXPECT_FALSE(folder.Proven("dir.unearth-part", {"dir", "disk", "later"}));
  if (mark == UnfinishedMark::kAttribute) {
    const std::string path = folder.path + "/c.unearth-part";
    folder.Make("c.unearth-part");
    using namespace std::string_literals;
    char value[300];
    const ssize_t n = getxattr((folder.path + "/a.bin.unearth-part").c_str(), kUnfinishedAttribute, value, sizeof value);
    ASSERT_GT(n, 0);
    // Another file's mark carried over (a copy of the file by a tool that keeps attributes) names
    // another name. Of the earlier form: the name and the fields in full, which prove as they did
    // when whole and nothing when they name another name or say whose copy it is only in part.
    const std::string other(value, static_cast<size_t>(n));
    for (const std::string& notMine : {other, "a.bin.unearth-part\0c\0disk\0run"s, "c.unearth-part"s,
                                       "c.unearth-part\0c\0disk"s, "c.unearth-part\0c\0\0run"s}) {
      ASSERT_EQ(setxattr(path.c_str(), kUnfinishedAttribute, notMine.data(), notMine.size(), 0), 0);
      EXPECT_FALSE(folder.Proven("c.unearth-part", {"c", "disk", "now"})) << notMine.size();
    }
    const std::string earlier = "c.unearth-part\0c\0disk\0run"s;
    ASSERT_EQ(setxattr(path.c_str(), kUnfinishedAttribute, earlier.data(), earlier.size(), 0), 0);
    EXPECT_TRUE(folder.Proven("c.unearth-part", {"c", "disk", "now"}));
    // Small enough for the room an ext4 inode keeps for attributes.
    struct statfs fs {};
    struct stat marked {};
    if (fstatfs(folder.fd, &fs) == 0 && fs.f_type == 0xEF53) {
      ASSERT_EQ(stat((folder.path + "/a.bin.unearth-part").c_str(), &marked), 0);
      EXPECT_EQ(marked.st_blocks, 0) << "the mark took a block of its own";
    } else {
      std::printf("the mark's room in an ext4 inode not tried: the temporary folder is not on ext4\n");
    }
  }

  // Named by a batch as the real name "x.unearth-part": no longer unfinished (the attribute names
  // the name it was made under), and no line of a record is left of it.
  std::vector<UnnamedCopy> copies(1);
  copies[0].folder = ShareFolder(dup(folder.fd));
  copies[0].unfinished = u"a.bin.unearth-part";
  copies[0].finalName = u"x.unearth-part";
  copies[0].mark = mark;
  copies[0].of = of;
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies);
  ASSERT_EQ(named[0].failure, CopyFailure::kNone);
  EXPECT_EQ(named[0].placed, u"x.unearth-part");
  EXPECT_FALSE(folder.Proven("x.unearth-part", {"x.unearth-part", "disk", "now"}));
  EXPECT_FALSE(folder.Proven("x.unearth-part", of));
  EXPECT_FALSE(fs::exists(folder.path + "/" + kUnfinishedRecordName)) << "a record outlives its copies";
}

// Where a file system takes no attribute, the folder's record proves a copy: only a record of ours,
// line by whole line, and a line only with the size and time it names, or, for a copy of a run
// killed before it said them, when the copy is no older than its line and holds the front of the
// whole copy. A user's file saved under a cut copy's name is not proven.
TEST(UnfinishedCopies, TheFoldersRecordProvesWhatItsLinesSay) {
  Folder folder;
  const std::string whole = RandomText(5000);
  folder.Make("d", whole);
  folder.Make("d.unearth-part", whole.substr(0, 3000));
  folder.Make("e.unearth-part", "the user's own bytes");
  folder.Make("f.unearth-part", "");
  struct stat d {}, e {};
  ASSERT_EQ(stat((folder.path + "/d.unearth-part").c_str(), &d), 0);
  ASSERT_EQ(stat((folder.path + "/e.unearth-part").c_str(), &e), 0);
  const std::string record = folder.path + "/" + kUnfinishedRecordName;
  const std::string now = std::to_string(time(nullptr));
  const std::string hourAgo = std::to_string(time(nullptr) - 3600);
  const auto planned = [](const std::string& name, const std::string& time, const std::string& run = "run") {
    return "P\t" + name + "\td\tdisk\t" + run + "\t" + time + "\n";
  };
  const auto left = [](const std::string& name, const struct stat& st) {
    return "E\t" + name + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(st.st_mtim.tv_sec) + "\t" +
           std::to_string(st.st_mtim.tv_nsec) + "\n";
  };
  struct stat eLater = e;
  eLater.st_mtim.tv_sec -= 60;  // the user's file was saved a minute after the copy was left
  struct Row {
    const char* name;
    std::string text;
    bool d, e, f;  // proven
  };
  const Row rows[] = {
      // Killed before the lines said how the copies were left: d holds the whole copy's front, e
      // does not, the empty f is as old as its line.
      {"killed", kHead + planned("d.unearth-part", now) + planned("e.unearth-part", now) + planned("f.unearth-part", now),
       true, false, true},
      // An empty copy bears the time it was made, just after its line; one with bytes may bear the
      // found file's (a whole copy not named yet).
      {"killed an hour before the files were made", kHead + planned("d.unearth-part", hourAgo) +
       planned("f.unearth-part", hourAgo), true, false, false},
      {"lines an hour after the files", kHead + planned("d.unearth-part", std::to_string(time(nullptr) + 3600)) +
       planned("f.unearth-part", std::to_string(time(nullptr) + 3600)), true, false, false},
      {"left, as they are", kHead + planned("d.unearth-part", now) + left("d.unearth-part", d) +
       planned("e.unearth-part", now) + left("e.unearth-part", e), true, true, false},
      {"left, then replaced by the user", kHead + planned("e.unearth-part", now) + left("e.unearth-part", eLater),
       false, false, false},
      {"a line cut short", kHead + planned("d.unearth-part", now) + "P\tf.unearth-part\td\tdisk\trun\t" + now, true,
       false, false},
      {"not our head", "Unearth: something else\n" + planned("d.unearth-part", now), false, false, false},
      {"a key that is none", "Unearth: unfinished copies in this folder, key 12\n" + planned("d.unearth-part", now),
       false, false, false},
      // The earlier form said neither size nor time, and numbered files FAT numbers afresh.
      {"earlier form", kEarlierHead + std::to_string(d.st_ino) + "\td.unearth-part\td\tdisk\trun\n", false, false,
       false},
      {"another found file", kHead + "P\td.unearth-part\td\tanother disk\trun\t" + now + "\n", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(record, std::ios::trunc) << row.text;
    EXPECT_EQ(folder.Proven("d.unearth-part", {"d", "disk", "now"}, "d"), row.d);
    EXPECT_EQ(folder.Proven("e.unearth-part", {"d", "disk", "now"}, "d"), row.e);
    EXPECT_EQ(folder.Proven("f.unearth-part", {"d", "disk", "now"}, "d"), row.f);
  }

  // A batch gives no real name the record claims (a line a crash left may name a file no longer
  // there), nor a name kept for the record, and forgets the lines of the copies it named (also past
  // what a rewrite cut by a crash left aside); the record goes with its last line.
  std::ofstream(record, std::ios::trunc) << kHead << planned("g.unearth-part", now) << planned("e.unearth-part", now);
  std::ofstream(record + ".new") << kHead << "P\tg.unearth-";
  folder.Make("h.unearth-part");
  std::vector<UnnamedCopy> copies(2);
  for (UnnamedCopy& copy : copies) {
    copy.folder = ShareFolder(dup(folder.fd));
    copy.mark = UnfinishedMark::kRecord;
  }
  copies[0].unfinished = u"e.unearth-part";
  copies[0].finalName = u"g.unearth-part";
  copies[1].unfinished = u"h.unearth-part";
  copies[1].finalName = u".unearth-unfinished";
  copies[1].mark = UnfinishedMark::kNone;
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies);
  ASSERT_EQ(named[0].failure, CopyFailure::kNone);
  EXPECT_EQ(named[0].placed, u"g (1).unearth-part");
  ASSERT_EQ(named[1].failure, CopyFailure::kNone);
  EXPECT_EQ(named[1].placed, u".unearth-unfinished (1)");
  EXPECT_EQ(folder.Read(kUnfinishedRecordName), kHead + planned("g.unearth-part", now));
  EXPECT_FALSE(fs::exists(record + ".new"));
  ForgetUnfinished(folder.fd, {"g.unearth-part"});
  EXPECT_FALSE(fs::exists(record));
  // A record that is not ours, or is of the earlier form, is neither changed nor removed.
  for (const std::string& notOurs : {std::string("mine\n"), kEarlierHead + "7\tmine\n"}) {
    std::ofstream(record, std::ios::trunc) << notOurs;
    ForgetUnfinished(folder.fd, {"mine"});
    EXPECT_EQ(folder.Read(kUnfinishedRecordName), notOurs);
  }
}

// Only the unfinished copies of the very file just named whole (its real name and its source), made
// by an earlier run, proven the program's own and not held by the run, are taken away: not those
// of another file whose unfinished name is the same, nor those the run holds, nor the run's own
// that it does not hold (its mark names its run): also on a FAT target through FUSE, whose files
// are numbered afresh once they leave the cache.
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
    struct stat own {}, now {};
    ASSERT_EQ(stat((f.path + "/p.txt (6).unearth-part").c_str(), &own), 0);
    if (onFat) {
      // The numbers the run knew its copies by are given afresh.
      ASSERT_EQ(std::system("sync; echo 2 >/proc/sys/vm/drop_caches"), 0);
      ASSERT_EQ(stat((f.path + "/p.txt (6).unearth-part").c_str(), &now), 0);
      std::printf("the run's own copy: number %llu, %llu once the cache was dropped\n",
                  static_cast<unsigned long long>(own.st_ino), static_cast<unsigned long long>(now.st_ino));
    }
    EarlierUnfinishedCopies earlier;
    f.Make("p.txt");
    struct stat folderStat {};
    ASSERT_EQ(fstat(f.fd, &folderStat), 0);
    // The run holds its own copies by folder and name, which FAT keeps when numbers change.
    earlier.RemoveFor(f.fd, folderStat, placed, "p.txt", [&](const std::string& name, const struct stat&) {
      return name == "p.txt (1).unearth-part";
    });
    earlier.ForgetRemoved();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.path)) left.insert(entry.path().filename().string());
    left.erase(kUnfinishedRecordName);
    left.erase("p.txt");
    const std::set<std::string> expected{"p.txt (1).unearth-part", "p.txt (3).unearth-part", "p.txt (4).unearth-part",
                                         "p.txt (5).unearth-part", "p.txt (6).unearth-part", "q.txt.unearth-part"};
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

// The folders of a batch are named side by side, yet in each folder the copies take their names in
// the batch's order, whichever folder comes first and also where one folder is open twice: the
// first copy of a name takes it, the next ones "name (1).ext", "name (2).ext". The same when every
// copy is flushed by its own fsync (after a flush started ahead failed).
TEST(CopyBatch, EachFoldersCopiesAreNamedInTheBatchsOrder) {
  for (const bool flushEach : {false, true}) {
    Folder root;
    ASSERT_GE(root.fd, 0);
    constexpr int kFolders = 12;
    constexpr int kRounds = 3;
    std::vector<SharedFolder> folders;
    for (int f = 0; f < kFolders; ++f) {
      const std::string path = root.path + "/d" + std::to_string(f);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      folders.push_back(ShareFolder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
      ASSERT_GE(folders.back()->Fd(), 0);
    }
    const SharedFolder again = ShareFolder(open((root.path + "/d0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<UnnamedCopy> copies;
    std::vector<std::string> expected;  // each copy's path once named
    for (int round = 0; round < kRounds; ++round) {
      for (int f = kFolders - 1; f >= 0; --f) {
        UnnamedCopy copy;
        copy.folder = f == 0 && round == 1 ? again : folders[f];
        const std::string unfinished = "c" + std::to_string(round) + ".unearth-part";
        std::ofstream(root.path + "/d" + std::to_string(f) + "/" + unfinished) << f << ":" << round;
        copy.unfinished = Utf8ToUtf16(unfinished);
        copy.finalName = u"same.txt";
        copies.push_back(std::move(copy));
        expected.push_back("d" + std::to_string(f) + "/" +
                           (round == 0 ? std::string("same.txt") : "same (" + std::to_string(round) + ").txt"));
      }
    }
    const std::vector<NamedCopy> named = FlushAndNameCopies(copies, flushEach);
    ASSERT_EQ(named.size(), copies.size());
    for (size_t i = 0; i < named.size(); ++i) {
      EXPECT_EQ(named[i].failure, CopyFailure::kNone) << i;
      EXPECT_EQ(Utf16ToUtf8(named[i].placed), expected[i].substr(expected[i].find('/') + 1)) << i;
      std::ifstream in(root.path + "/" + expected[i]);
      std::stringstream text;
      text << in.rdbuf();
      const std::string folder = expected[i].substr(1, expected[i].find('/') - 1);
      EXPECT_EQ(text.str(), folder + ":" + std::to_string(i / kFolders)) << expected[i] << " flushEach " << flushEach;
    }
    for (int f = 0; f < kFolders; ++f) {
      for (const auto& entry : fs::directory_iterator(root.path + "/d" + std::to_string(f))) {
        EXPECT_EQ(entry.path().string().find(".unearth-part"), std::string::npos) << entry.path();
      }
    }
  }
}

// Whole copies ended aside (their times set, then closed, on the session's own thread) are all
// ended once the session says so, however many wait and whether or not enough wait to wake the
// thread: a batch is flushed only then.
TEST(CopyBatch, CopiesEndedAsideAreEndedWhenWaitedFor) {
  Folder folder;
  ASSERT_GE(folder.fd, 0);
  const auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int64_t when = 1657271412;
  const PackedTimestamp stamp = TimeToTimestamp(when);
  CopySession session;
  const size_t before = openFds();
  // Fewer than wake the thread, then more than may wait at once.
  for (const int count : {3, 700}) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(count) + "-" + std::to_string(i));
      const int fd = openat(folder.fd, names.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "x", 1), 1);
      session.EndCopyAside(fd, i % 2 == 0, stamp);
    }
    session.WaitForEndedCopies();
    EXPECT_EQ(openFds(), before) << count << " copies: some are still open";
    for (int i = 0; i < count; ++i) {
      struct stat st {};
      ASSERT_EQ(fstatat(folder.fd, names[i].c_str(), &st, 0), 0);
      if (i % 2 == 0) {
        EXPECT_EQ(st.st_mtime, when) << names[i];
      } else {
        EXPECT_NE(st.st_mtime, when) << names[i];
      }
    }
  }
}

// The names the program keeps for its own files in a folder, in either case of their letters (a file
// system that folds case takes them for the same), and the name a found file of such a name takes.
TEST(UnfinishedCopies, NamesKeptForTheProgram) {
  struct Row {
    const char* name;
    bool kept;
    const char16_t* takes;  // NameNotKept, the job's list kept too
  };
  const Row rows[] = {
      {".unearth-unfinished", true, u".unearth-unfinished (1)"},
      {".UNEARTH-Unfinished", true, u".UNEARTH-Unfinished (1)"},
      {".unearth-unfinished.new", true, u".unearth-unfinished (1).new"},
      {".unearth-unfinished-2", true, u".unearth-unfinished-2 (1)"},
      {".unearth-unfinished-8.NEW", true, u".unearth-unfinished-8 (1).new"},
      {".unearth-unfinished-9", false, u".unearth-unfinished-9"},
      {".unearth-unfinished (1)", false, u".unearth-unfinished (1)"},
      {"x.unearth-part", false, u"x.unearth-part"},
      {"notrecovered.TXT", true, u"notrecovered (1).txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsNameKeptForTheProgram(row.name, "NotRecovered.txt"), row.kept);
    EXPECT_EQ(NameNotKept(Utf8ToUtf16(row.name), "NotRecovered.txt"), row.takes);
  }
  // The list's name is kept only where the job keeps its list.
  EXPECT_EQ(NameNotKept(u"NotRecovered.txt", ""), u"NotRecovered.txt");
}
