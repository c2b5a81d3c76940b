#include "Recover/PlacedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"

namespace {

constexpr int kFolderBelowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder is read for the end's look as far as this many entries besides twice the files looked
// for in it; a folder of the user's that holds far more than the run put there is not read through.
constexpr size_t kMoreEntriesRead = 4096;

// Opens the folder `path` ("" or "a/b/") below baseFd one component at a time, links not followed,
// so that a path longer than the system takes whole is followed too. -1 when it cannot be opened.
int OpenBelow(int baseFd, const std::u16string& path) {
  int fd = fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
  for (size_t start = 0; fd >= 0 && start < path.size();) {
    const size_t end = std::min(path.find(u'/', start), path.size());
    const int next = openat(fd, Utf16NameToUtf8(path.substr(start, end - start)).c_str(), kFolderBelowFlags);
    close(fd);
    fd = next;
    start = end + 1;
  }
  return fd;
}

}  // namespace

std::u16string PlacedFiles::LookupKey(const FolderNaming& naming, const std::u16string& text) {
  return naming.folded ? UpperCasedPath(text) : text;
}

bool PlacedFiles::HasKey(const std::unordered_set<std::u16string>& keys, const FolderNaming& naming,
                         const std::u16string& name) {
  if (keys.empty()) return false;
  return naming.folded ? keys.count(UpperCasedPath(name)) != 0 : keys.count(name) != 0;
}

PlacedFiles::Folder& PlacedFiles::FolderOf(const std::u16string& folder, const FolderNaming& naming) {
  if (last_ && lastFolded_ == naming.folded && *lastPath_ == folder) return *last_;
  Folder& known = folders_[LookupKey(naming, folder)];
  if (known.path.empty()) known.path = folder;
  // The path asked for is kept by the folder only when it is the one it was first asked by.
  if (known.path == folder) {
    last_ = &known;
    lastPath_ = &known.path;
    lastFolded_ = naming.folded;
  }
  return known;
}

const PlacedFiles::Folder* PlacedFiles::FindFolder(const std::u16string& folder, const FolderNaming& naming) const {
  if (last_ && lastFolded_ == naming.folded && *lastPath_ == folder) return last_;
  const auto known = folders_.find(LookupKey(naming, folder));
  return known == folders_.end() ? nullptr : &known->second;
}

void PlacedFiles::AddFolder(const std::u16string& folder, const FolderNaming& naming, bool made) {
  FolderOf(folder, naming);
  // A folder the run made stays made by it when it is opened again.
  if (made) madeFolders_.insert(folder);
}

bool PlacedFiles::MadeByRun(const std::u16string& folder, const FolderNaming&) const {
  return madeFolders_.count(folder) != 0;
}

void PlacedFiles::Add(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name,
                      const struct stat& st, const Counted& counted) {
  Folder& known = FolderOf(folder, naming);
  known.names.insert(LookupKey(naming, name));
  if (naming.keepsNumbers) numbers_.insert({st.st_dev, st.st_ino});
  if (counted.recovered) {
    recovered_.push_back({folder, name, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, counted});
  }
}

bool PlacedFiles::HoldsName(const std::u16string& folder, const FolderNaming& naming,
                            const std::u16string& name) const {
  const Folder* known = FindFolder(folder, naming);
  return known && HasKey(known->names, naming, name);
}

bool PlacedFiles::Holds(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name,
                        const struct stat& st) const {
  return (naming.keepsNumbers && numbers_.count({st.st_dev, st.st_ino}) != 0) || HoldsName(folder, naming, name);
}

void PlacedFiles::Waits(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name) {
  Folder& known = FolderOf(folder, naming);
  if (known.waiting.empty()) waitingIn_.push_back(&known);
  known.waiting.insert(LookupKey(naming, name));
}

bool PlacedFiles::Waiting(const std::u16string& folder, const FolderNaming& naming, const std::u16string& name) const {
  if (waitingIn_.empty()) return false;
  const Folder* known = FindFolder(folder, naming);
  return known && HasKey(known->waiting, naming, name);
}

void PlacedFiles::Named() {
  for (Folder* folder : waitingIn_) folder->waiting.clear();
  waitingIn_.clear();
}

void PlacedFiles::RecheckFolder(int folderFd, const std::vector<size_t>& files, std::vector<bool>& there) const {
  if (folderFd < 0) return;
  const FolderNaming naming = NamingOf(folderFd);
  // A look at one file: a regular file of the number placed where numbers are kept, elsewhere of
  // the size placed, with the time it had then.
  const auto byWhatItKeeps = [&](size_t i) {
    const Recovered& file = recovered_[i];
    struct stat now {};
    if (fstatat(folderFd, Utf16NameToUtf8(file.name).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode) || now.st_dev != file.device) {
      return false;
    }
    if (naming.keepsNumbers) return now.st_ino == file.inode;
    const time_t apart = now.st_mtim.tv_sec > file.modified ? now.st_mtim.tv_sec - file.modified
                                                            : file.modified - now.st_mtim.tv_sec;
    return now.st_size == file.size && apart <= 2;
  };
  std::vector<bool> settled(files.size(), false);
  struct stat folder {};
  if (naming.keepsNumbers && fstat(folderFd, &folder) == 0) {
    // One read of the folder: the entry of each name says its number and (mostly) its kind.
    std::unordered_multimap<std::string, size_t> wanted;
    for (size_t k = 0; k < files.size(); ++k) {
      if (recovered_[files[k]].device == folder.st_dev) wanted.emplace(Utf16NameToUtf8(recovered_[files[k]].name), k);
    }
    const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir && listFd >= 0) close(listFd);
    // Whether the reading went through the folder: a name it did not meet is not there.
    bool through = false;
    const size_t bound = 2 * files.size() + kMoreEntriesRead;
    for (size_t read = 0; dir && !wanted.empty() && read < bound; ++read) {
      errno = 0;
      const dirent* entry = readdir(dir);
      if (!entry) {
        through = errno == 0;
        break;
      }
      const auto [first, last] = wanted.equal_range(entry->d_name);
      for (auto it = first; it != last; ++it) {
        const size_t k = it->second;
        settled[k] = true;
        there[k] = entry->d_ino == recovered_[files[k]].inode &&
                   (entry->d_type == DT_REG || (entry->d_type == DT_UNKNOWN && byWhatItKeeps(files[k])));
      }
      wanted.erase(first, last);
    }
    if (dir) closedir(dir);
    if (through) {
      for (const auto& [name, k] : wanted) settled[k] = true;
    }
  }
  for (size_t k = 0; k < files.size(); ++k) {
    if (!settled[k]) there[k] = byWhatItKeeps(files[k]);
  }
}

void PlacedFiles::Recheck(int baseFd, const Gone& gone) {
  // The files of each folder together, in the order the folders were first placed in. A folder is
  // the path each file was placed under, byte for byte: two paths that a file system taken to fold
  // case keeps apart lead to two folders (and, where it does fold, to one, opened twice).
  std::unordered_map<std::u16string_view, size_t> folderIndex;
  std::vector<std::vector<size_t>> byFolder;
  for (size_t i = 0; i < recovered_.size(); ++i) {
    const auto [it, added] = folderIndex.try_emplace(recovered_[i].folderAsPlaced, byFolder.size());
    if (added) byFolder.emplace_back();
    byFolder[it->second].push_back(i);
  }
  std::vector<bool> keep(recovered_.size(), false);
  for (const std::vector<size_t>& files : byFolder) {
    const int folderFd = OpenBelow(baseFd, recovered_[files.front()].folderAsPlaced);
    std::vector<bool> there(files.size(), false);
    RecheckFolder(folderFd, files, there);
    if (folderFd >= 0) close(folderFd);
    for (size_t k = 0; k < files.size(); ++k) keep[files[k]] = there[k];
  }
  std::vector<Recovered> still;
  still.reserve(recovered_.size());
  for (size_t i = 0; i < recovered_.size(); ++i) {
    Recovered& file = recovered_[i];
    if (keep[i]) {
      still.push_back(std::move(file));
      continue;
    }
    const std::u16string path = file.folderAsPlaced + file.name;
    Trace(u"A recovered file is no longer where it was saved: " + path);
    gone(path, file.counted);
  }
  recovered_ = std::move(still);
}

void PlacedFiles::ForgetRecovered(const Gone& gone) {
  for (const Recovered& file : recovered_) gone(file.folderAsPlaced + file.name, file.counted);
  recovered_.clear();
}
