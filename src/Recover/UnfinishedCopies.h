// The program's own unfinished copies ("<name>.unearth-part"): each is marked when it is made,
// before a byte is written to it, so that a later run takes away only what it can prove this
// program left unfinished, and never a file by its name alone: a found file may itself be named
// "x.unearth-part".
//
// The mark is the extended attribute kUnfinishedAttribute, where the target's file system takes
// attributes of the user namespace (given to the copy while it is still unnamed, before it is linked
// under its name): a short value (a digest of the name the copy was made under, the
// real name it was to take and the found file it is of, and the front of the run's mark) that fits
// the room an ext4 inode keeps for attributes, so that marking a copy writes no block of its own.
// Where the file system takes none (FAT and exFAT, through FUSE or not; tmpfs before Linux 6.6) the
// folder keeps a record of its unfinished copies instead, the file kUnfinishedRecordName: a head
// with the key of the run that made it, then a line for each copy, written before the copy is
// created (naming the copy to be made: a run killed in between leaves a line and no file), and,
// when a copy is cut short and kept, a line with the size and time it was left with. These file
// systems give a file a new number as it comes back into the cache, and a user may remove a cut copy
// and save a file of their own under its name: a line proves a file only with the size and time it
// names, or, for a copy of a run killed before it could say them, when the file is no older than the
// line and its bytes are the front of the whole copy a later run made of the same found file. A
// line whose file is gone is dropped. A copy is proven unfinished while its mark names it as it is
// named now: the rename that gives a whole copy its real name (which may end in ".unearth-part"
// too) ends the proof, and then the record's line is dropped (the attribute is left: it names the
// name the file no longer has, which proves nothing, and taking it off would cost each file a
// change of its inode). A real
// name the record still claims is never given, nor a name the program keeps for its own files (the
// record and what a rewrite of it puts aside). Marks and records of an earlier form are read as far
// as they are safe: an attribute (bound to its file) proves as it did, an earlier record's lines
// only keep their names from being given, and such a record is never rewritten or removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Recover/TargetPlace.h"

enum class UnfinishedMark : uint8_t {
  kNone,       // no mark could be written: the copy can never be proven unfinished (it is kept)
  kAttribute,  // the extended attribute
  kRecord,     // lines of the folder's record
};
inline constexpr char kUnfinishedAttribute[] = "user.unearth.unfinished";
// The record's name. Where a file that is not a record of this form holds it (the user's, or a
// record of the earlier form), the record takes the first free of kUnfinishedRecordName + "-2" to
// "-8", so that copies there are marked too.
inline constexpr char kUnfinishedRecordName[] = ".unearth-unfinished";
// Where a rewrite of the record is written before it is renamed over it (the record's name +
// ".new").
inline constexpr char kUnfinishedRecordTemp[] = ".unearth-unfinished.new";

// Whether `name` is one the program keeps for its own files in a folder (the record's names and
// those of their rewrites), in either case of its letters: a recovered file never takes it.
bool IsNameKeptForRecords(std::string_view name);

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

// The steps of making an unfinished copy, which a test may end the process at (UnfinishedStepSeam).
enum class UnfinishedStep : uint8_t {
  kLineWritten,  // the record's line is written, the copy is not yet made
  kCopyMade,     // the copy is made and marked, nothing is written to it
};
using UnfinishedStepHook = void (*)(UnfinishedStep step);
// Installs the hook told of each step; returns the one before. Start-up installs one that does
// nothing (InstallUnfinishedStepHook).
UnfinishedStepHook SetUnfinishedStepHook(UnfinishedStepHook hook);
void InstallUnfinishedStepHook();

// Creates the unfinished copy `name` in the folder (exclusively, -1 with errno set when it could not,
// EEXIST when a file holds the name) marked as a copy of `of`, so that no copy of the program's is
// ever seen unmarked, also after a kill: where the folder's file system takes attributes, the copy is
// made unnamed (O_TMPFILE), given its attribute and only then linked under its name; elsewhere, and
// where a file system does not make a copy that way, the record's line is written first (the record
// made for `owner` when missing) and dropped again when the copy cannot be made. `mark` gets how it
// was marked. `attributes` is the folder's answer to how its copies are marked, asked of the folder
// the first time and kept for the folder's other copies.
class FolderAttributes {
 public:
  // Whether the folder's copies are marked by the attribute.
  bool Taken(int folderFd) const;
  // Its file system took attributes but made no copy with its mark in one step: the folder's copies
  // are marked by the record from now on.
  void NotInOneStep() const { known_.store(0, std::memory_order_relaxed); }

 private:
  mutable std::atomic<int8_t> known_{-1};  // -1 not asked yet, 0 no, 1 yes
};
int CreateMarkedUnfinished(int folderFd, const FolderAttributes& attributes, const std::string& name,
                           const UnfinishedOf& of, const DesktopOwner& owner, UnfinishedMark& mark);
// The unfinished copy `name`, marked by the record, was cut short and is kept: the record says its
// size and time as it is left.
void RecordCopyLeft(int folderFd, const std::string& name);

// Whether `name` in the folder is a regular file this program made as an unfinished copy of the found
// file `of` names (its real name and source), and by which run: this one (of.run) or another. `whole`
// is the name of the whole copy of it in the folder, which the copy of a run killed before its
// record's line said its size and time must be the front of (empty: such a copy is not proven).
// `st` gets what the file is.
enum class UnfinishedBy : uint8_t { kNotProven, kThisRun, kAnotherRun };
UnfinishedBy ProvenUnfinished(int folderFd, const std::string& name, const UnfinishedOf& of, const std::string& whole,
                              struct stat& st);

// Whether `name` in the folder is a regular file that bears the mark of an unfinished copy of this
// program's, of whichever found file and run: its attribute, or a line of the folder's record that
// names it. Less than a proof that the copy is of a given found file (ProvenUnfinished): enough to
// tell that the name is held by the program's own copy and not by a file of the user's.
bool MarkedUnfinished(int folderFd, const std::string& name);

// The names the folder's record claims for unfinished copies (empty when it keeps no record).
std::set<std::string> RecordedUnfinished(int folderFd);
// The record forgets these names (removed when it is left empty); nothing when it keeps none of
// them, or is of an earlier form.
void ForgetUnfinished(int folderFd, const std::vector<std::string>& names);
// Removes an unfinished copy that this program made and does not keep, and its record's line. True
// when it was removed.
bool RemoveOwnUnfinished(int folderFd, const std::string& name);

// The unfinished copies that earlier runs left in the folders a run names whole copies in (those of
// a folder are listed when the run first names a file there, and the record's lines of other runs
// whose files are gone are dropped then): once a found file is whole under its real name, the
// unfinished copies of that very file say no more than it does, and go, when they are proven the
// program's own, of that file (its real name and its source, by their mark), of another run, and
// `keep` does not hold them (the run's own copies: one being written, one it could not finish;
// known by their run's mark also where the file system numbers its files afresh).
class EarlierUnfinishedCopies {
 public:
  // Whether the file `st` under `name` in the folder is one the run keeps.
  using Keep = std::function<bool(const std::string& name, const struct stat& st)>;
  // `placed`: the copy just named whole, as it was marked; `placedName` the name it took; `folder`
  // what fstat says of the folder.
  // The folder's record forgets the copies removed later (ForgetRemoved), once for all of them.
  void RemoveFor(int folderFd, const struct stat& folder, const UnfinishedOf& placed, const std::string& placedName,
                 const Keep& keep);
  // Each folder's record forgets the copies removed since the last call, in one rewrite (the folders'
  // descriptors given to RemoveFor must still be open). A line left by a crash before this names a
  // file that is gone, and is dropped when a later run first looks at the folder.
  void ForgetRemoved();

 private:
  // By the folder's device and inode: its unfinished copies by name, nullopt when it could not be read.
  std::map<std::pair<dev_t, ino_t>, std::optional<std::set<std::string>>> folders_;
  // The copies removed since the last ForgetRemoved, by folder descriptor.
  std::map<int, std::vector<std::string>> removed_;
};
