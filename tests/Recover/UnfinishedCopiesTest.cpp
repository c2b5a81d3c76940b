// The marks of unfinished copies (the attribute, or the folder's record where a file system takes
// no attribute), what proves a copy unfinished and what does not, the names a batch may give, and
// when a batch of whole copies is due.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Recover/Copier.h"
#include "Recover/UnfinishedCopies.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
  std::string path;
  int fd = -1;
  Folder() {
    char pattern[] = "/tmp/unearth-unfinished-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    if (fd >= 0) close(fd);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Makes the file `name` with `bytes`; its inode.
  ino_t Make(const std::string& name, const std::string& bytes = "x") const {
    std::ofstream(path + "/" + name) << bytes;
    struct stat st {};
    stat((path + "/" + name).c_str(), &st);
    return st.st_ino;
  }
  // Makes `name` as a copy does and marks it.
  UnfinishedMark MakeMarked(const std::string& name) const {
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const UnfinishedMark mark = MarkUnfinished(fd, file, name, DesktopOwner{});
    if (file >= 0) close(file);
    return mark;
  }
  bool Proven(const std::string& name) const {
    struct stat st {};
    return IsProvenUnfinished(fd, name, st);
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
  EXPECT_TRUE(folder.Proven("a.bin.unearth-part"));
  folder.Make("b.bin.unearth-part");
  EXPECT_FALSE(folder.Proven("b.bin.unearth-part")) << "a name alone";
  EXPECT_FALSE(folder.Proven("absent.unearth-part"));
  ASSERT_EQ(mkdir((folder.path + "/dir.unearth-part").c_str(), 0755), 0);
  EXPECT_FALSE(folder.Proven("dir.unearth-part"));
  if (mark == UnfinishedMark::kAttribute) {
    // Renamed by someone else, the attribute names a name the file no longer has.
    const std::string other = "a.bin.unearth-part";
    folder.Make("c.unearth-part");
    const std::string path = folder.path + "/c.unearth-part";
    ASSERT_EQ(setxattr(path.c_str(), kUnfinishedAttribute, other.data(), other.size(), 0), 0);
    EXPECT_FALSE(folder.Proven("c.unearth-part"));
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
  const Row rows[] = {
      {"ours", kHead + std::to_string(d) + "\td.unearth-part\n" + std::to_string(e) + "\te.unearth-part\n", true, true,
       false},
      {"another inode", kHead + std::to_string(e) + "\td.unearth-part\n", false, false, false},
      {"a line cut short", kHead + std::to_string(d) + "\td.unearth-part\n" + std::to_string(e) + "\te.unearth-part",
       true, false, false},
      {"not our head", "Unearth: something else\n" + std::to_string(d) + "\td.unearth-part\n", false, false, false},
      {"no number", kHead + "x\td.unearth-part\n\t\n" + std::to_string(e) + "\t\n", false, false, false},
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

// Only the unfinished copies of the name just given, proven the program's own and not held by the
// run, are taken away.
TEST(UnfinishedCopies, EarlierCopiesOfANameGo) {
  Folder folder;
  ASSERT_NE(folder.MakeMarked("p.txt.unearth-part"), UnfinishedMark::kNone);
  ASSERT_NE(folder.MakeMarked("p.txt (1).unearth-part"), UnfinishedMark::kNone);
  ASSERT_NE(folder.MakeMarked("p.txt (2).unearth-part"), UnfinishedMark::kNone);
  folder.Make("p.txt (3).unearth-part");             // not marked: a found file of that name
  ASSERT_NE(folder.MakeMarked("q.txt.unearth-part"), UnfinishedMark::kNone);  // another name's
  struct stat held {};
  ASSERT_EQ(stat((folder.path + "/p.txt (1).unearth-part").c_str(), &held), 0);
  EarlierUnfinishedCopies earlier;
  earlier.RemoveFor(folder.fd, u"p.txt", [&held](const struct stat& st) { return st.st_ino == held.st_ino; });
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path)) left.insert(entry.path().filename().string());
  left.erase(kUnfinishedRecordName);
  EXPECT_EQ(left, (std::set<std::string>{"p.txt (1).unearth-part", "p.txt (3).unearth-part", "q.txt.unearth-part"}));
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
