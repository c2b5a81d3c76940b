// The program's own unfinished copies ("<name>.unearth-part"): each is marked when it is made,
// before a byte is written to it, so that a later run takes away only what it can prove this
// program left unfinished, and never a file by its name alone: a found file may itself be named
// "x.unearth-part".
//
// The mark is the extended attribute kUnfinishedAttribute, where the target's file system takes
// attributes of the user namespace: the name the copy was made under, the real name it was to take,
// the found file it is of and the run that made it, apart by NUL bytes. Where it does not (FAT and
// exFAT, through FUSE or not; tmpfs before Linux 6.6) the folder keeps a record of its unfinished
// copies instead, the file kUnfinishedRecordName, one line a copy (inode, name, real name, found
// file, run, apart by tabs), written before the copy starts. A copy is proven unfinished while its
// mark names it as it is named now: the rename that gives a whole copy its real name (which may end
// in ".unearth-part" too) ends the proof, and then the attribute is taken off or the record's line
// dropped. A real name the record still claims is never given (an entry kept by a crash before the
// record was rewritten can so point only at an unfinished copy or at nothing), and a record's entry
// must match the file's inode where the file system keeps inode numbers (FAT, exFAT and FUSE number
// files afresh as they come back into the cache: there the record's name alone proves it). A mark
// that does not say which found file the copy is of proves nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Recover/TargetPlace.h"

enum class UnfinishedMark : uint8_t {
  kNone,       // no mark could be written: the copy can never be proven unfinished (it is kept)
  kAttribute,  // the extended attribute
  kRecord,     // a line of the folder's record
};
inline constexpr char kUnfinishedAttribute[] = "user.unearth.unfinished";
inline constexpr char kUnfinishedRecordName[] = ".unearth-unfinished";

// What a mark says an unfinished copy is: the copy of which found file, made by which run. An
// unfinished name keeps only the front of a long real name, and another disk's file may bear the
// same name: the name alone does not tell whose copy it is. None of them is empty or holds a tab, a
// line end or a NUL byte.
struct UnfinishedOf {
  std::string finalName;  // the real name the copy was to take
  std::string source;     // the found file: its disk, place, size and time
  std::string run;        // the run that made it (CopySession::RunMark)
  bool operator==(const UnfinishedOf&) const = default;
};

// Marks the copy just made in the folder as `name`, open as fd, as unfinished, a copy of `of`: the
// attribute, else a line of the folder's record (made for `owner` when missing).
UnfinishedMark MarkUnfinished(int folderFd, int fd, const std::string& name, const UnfinishedOf& of,
                              const DesktopOwner& owner);

// What `name` in the folder is a copy of, when it is a regular file this program made and has not
// finished, by its mark; `st` gets what the file is.
std::optional<UnfinishedOf> ProvenUnfinished(int folderFd, const std::string& name, struct stat& st);

// The names the folder's record claims for unfinished copies (empty when it keeps no record).
std::set<std::string> RecordedUnfinished(int folderFd);
// The record forgets these names (removed when it is left empty); nothing when it keeps none of them.
void ForgetUnfinished(int folderFd, const std::vector<std::string>& names);
// A whole copy marked by the attribute took the real name `placed`: the attribute goes (where it
// cannot, it names a name the file no longer has, which proves nothing).
void ClearAttributeMark(int folderFd, const std::string& placed);
// Removes an unfinished copy that this program made and does not keep, and its record's line. True
// when it was removed.
bool RemoveOwnUnfinished(int folderFd, const std::string& name);

// The unfinished copies that earlier runs left in the folders a run names whole copies in (those of
// a folder are listed when the run first names a file there): once a found file is whole under its
// real name, the unfinished copies of that very file say no more than it does, and go, when they
// are proven the program's own, of that file (its real name and its source, by their mark), of
// another run, and `keep` does not hold them (the run's own copies: one being written, one it could
// not finish; known by their run's mark also where the file system numbers its files afresh).
class EarlierUnfinishedCopies {
 public:
  using Keep = std::function<bool(const struct stat& st)>;
  // `placed`: the copy just named whole, as it was marked.
  void RemoveFor(int folderFd, const UnfinishedOf& placed, const Keep& keep);

 private:
  // By the folder's device and inode: its unfinished copies by name, nullopt when it could not be read.
  std::map<std::pair<dev_t, ino_t>, std::optional<std::set<std::string>>> folders_;
};
