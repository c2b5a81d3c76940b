// What a recovery run placed in its target: every file it made there (a whole copy under its real
// name, or what a copy it could not finish kept under its unfinished name), by its folder and the
// name it took, so that the run never replaces or removes a file of its own, and its end counts
// only what is still where it was put.
//
// A file met in a folder is the run's own when the run placed one there under a name that the
// folder's file system takes for the same name: byte for byte where the file system promises that,
// case-folded elsewhere (FAT and exFAT fold case; FUSE and network file systems may, and are taken
// to: a name that matches folded may be the same file, and is never replaced). Its number proves it
// too, but only where the file system keeps a file's number for as long as the file exists: FAT,
// exFAT and FUSE number a file afresh as it comes back into the kernel's cache (fusefat gives each
// name looked up a number of its own), so there the folder and the name are what tell.
//
// A folder is known by its path as the run names it (below the run's save folder, "" or ending in
// '/'), compared as the folder's names are: on FAT "DIR/" and "dir/" are one folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Recover/TargetPlace.h"

class PlacedFiles {
 public:
  PlacedFiles() = default;
  PlacedFiles(const PlacedFiles&) = delete;
  PlacedFiles& operator=(const PlacedFiles&) = delete;

  // What the run counted a placed file as: recovered (with its bytes, and whether they may not be
  // the found file's own), or not (what a copy it could not finish kept).
  struct Counted {
    bool recovered = false;
    uint64_t bytes = 0;
    bool unsure = false;
  };

  // The run opened the folder; `made`: it made it, so the folder held nothing of anyone else's.
  // Which folder the run made is known by its path byte for byte: a file system taken to fold case
  // may not, and then "dir/" beside the run's "Dir/" is a folder of the user's.
  void AddFolder(const std::u16string& folder, const FolderNaming& naming, bool made);
  // Whether the run made the folder: a name in it that the run did not place is free (while nobody
  // else writes there; where somebody does, a name found taken when a copy is named makes the copy
  // take the next free one, so nothing is lost).
  bool MadeByRun(const std::u16string& folder, const FolderNaming& naming) const;
  // The run placed a file under `name` in the folder; `st` says how it stands there once placed (its
  // device and number, size and modification time).
  void Add(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name,
           const struct stat& st, const Counted& counted);
  // Whether the run placed a file in the folder under a name its file system takes for `name`.
  bool HoldsName(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name) const;
  // Whether the file met under `name` in the folder (`st`, what fstatat says of it) is the run's own:
  // it placed a file there under a name the folder takes for `name`, or, where the folder's file
  // system keeps numbers, `st` is a file it placed.
  bool Holds(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name,
             const struct stat& st) const;

  // A copy of the run waits in the folder for its name and holds `name` meanwhile (its unfinished
  // name, or the name of the file it is to replace: then it holds that once named). Until the
  // waiting copies are named (Named), a file met under a name one of them holds is not yet told
  // apart from theirs.
  void Waits(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name);
  bool Waiting(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name) const;
  void Named();

  // The end's look at the files counted as recovered: whether each one's path below the open folder
  // baseFd still leads to it (its folder may have been renamed or moved meanwhile). By its number
  // where the file system keeps numbers (the folder is read once for all its files, as far as a
  // bound takes the reading; past it a file is looked up alone); elsewhere by what that file system
  // keeps: a regular file of the size placed, with the time it had once placed (FAT keeps times to 2
  // seconds). `gone` is told of each one that is not there (its path, as counted); it is forgotten.
  using Gone = std::function<void(const std::u16string& path, const Counted& counted)>;
  void Recheck(int baseFd, const Gone& gone);
  // Tells `gone` of every file counted as recovered and forgets them: what the run wrote can no
  // longer be found where it was saved.
  void ForgetRecovered(const Gone& gone);

 private:
  struct Folder {
    std::u16string path;
    std::unordered_set<std::u16string> names;    // by LookupKey
    std::unordered_set<std::u16string> waiting;  // by LookupKey
  };
  struct Recovered {
    std::u16string folderAsPlaced;   // its path as the run gave it, which the run's lists name
    std::u16string name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t modified = 0;
    Counted counted;
  };
  static std::u16string LookupKey(const FolderNaming& naming, const std::u16string& text);
  // Whether the set holds the name's key (no copy of a name compared byte for byte).
  static bool HasKey(const std::unordered_set<std::u16string>& keys, const FolderNaming& naming,
                     const std::u16string& name);
  Folder& FolderOf(const std::u16string& folder, const FolderNaming& naming);
  const Folder* FindFolder(const std::u16string& folder, const FolderNaming& naming) const;
  // Rechecks the files (indexes of recovered_) of one folder, open as folderFd (-1 when it could not
  // be opened); false for each one that is not there.
  void RecheckFolder(int folderFd, const std::vector<size_t>& files, std::vector<bool>& there) const;

  struct NumberHash {
    size_t operator()(const std::pair<dev_t, ino_t>& n) const {
      return std::hash<uint64_t>()(uint64_t{n.first} * 31 + n.second);
    }
  };
  std::unordered_map<std::u16string, Folder> folders_;  // by LookupKey of the folder's path
  std::unordered_set<std::u16string> madeFolders_;      // the folders the run made, by their paths as made
  // The folder asked for last, by its path as asked and how it was compared: a run asks of one folder
  // file after file.
  const std::u16string* lastPath_ = nullptr;
  bool lastFolded_ = false;
  Folder* last_ = nullptr;
  std::vector<Folder*> waitingIn_;  // the folders whose `waiting` holds names
  std::unordered_set<std::pair<dev_t, ino_t>, NumberHash> numbers_;  // of files on file systems that keep them
  std::vector<Recovered> recovered_;
};
