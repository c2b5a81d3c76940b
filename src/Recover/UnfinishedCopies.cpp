#include "Recover/UnfinishedCopies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Recover/Copier.h"

namespace {

// The first line of a record: a file of that name without it is not ours, and is neither read nor
// changed.
constexpr std::string_view kRecordHeader = "Unearth: unfinished copies in this folder\n";
// A record is a line a copy that waits for its name or was left unfinished: a larger one is not ours.
constexpr off_t kMaxRecordBytes = 64 << 20;
constexpr char kRecordTemp[] = ".unearth-unfinished.new";
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// File systems that number their files afresh on each mount and as they come back into the cache
// (the numbers are made up as files are looked up): FAT, exFAT and anything through FUSE.
constexpr decltype(statfs::f_type) kMsdosMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011BAB0;
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

bool InodesKept(int folderFd) {
  struct statfs fs {};
  return fstatfs(folderFd, &fs) == 0 && fs.f_type != kMsdosMagic && fs.f_type != kExfatMagic && fs.f_type != kFuseMagic;
}

bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The fields of a mark past the copy's name: the real name, the found file, the run.
constexpr size_t kOfFields = 3;

bool FitsAMark(const std::string& field) {
  return !field.empty() && field.find_first_of(std::string_view("\t\n\0", 3)) == std::string::npos;
}

// The mark's fields past the name, apart by `separator`; nullopt when they are not all there (a
// mark of another form proves nothing).
std::optional<UnfinishedOf> ParseOf(std::string_view text, char separator) {
  std::string fields[kOfFields];
  for (size_t k = 0; k < kOfFields; ++k) {
    const size_t end = k + 1 < kOfFields ? text.find(separator) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    fields[k] = std::string(text.substr(0, end));
    if (!FitsAMark(fields[k])) return std::nullopt;
    text.remove_prefix(k + 1 < kOfFields ? end + 1 : end);
  }
  return UnfinishedOf{fields[0], fields[1], fields[2]};
}

std::string JoinOf(const UnfinishedOf& of, char separator) {
  return of.finalName + separator + of.source + separator + of.run;
}

// A record's line: the copy's inode and what follows its name (empty in a line of another form,
// which only claims the name).
struct RecordLine {
  uint64_t inode = 0;
  std::string of;
};
// A record's lines by the copy's name, later lines over earlier ones.
using RecordLines = std::map<std::string, RecordLine>;

std::string RecordLineText(const std::string& name, const RecordLine& line) {
  return std::to_string(line.inode) + "\t" + name + (line.of.empty() ? "" : "\t" + line.of) + "\n";
}

// Reads the open record; nullopt when it is not ours (not a regular file, too large, another head).
std::optional<RecordLines> ReadRecord(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  RecordLines lines;
  for (size_t at = kRecordHeader.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    // A line cut by a crash while it was written proves nothing.
    if (end == std::string::npos) break;
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) continue;
    const std::string_view rest = line.substr(tab + 1);
    const size_t nameEnd = std::min(rest.find('\t'), rest.size());
    if (nameEnd == 0) continue;
    uint64_t inode = 0;
    bool number = true;
    for (const char c : line.substr(0, tab)) {
      if (c < '0' || c > '9' || inode > (UINT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      inode = inode * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number) {
      lines[std::string(rest.substr(0, nameEnd))] =
          RecordLine{inode, std::string(rest.substr(std::min(nameEnd + 1, rest.size())))};
    }
  }
  return lines;
}

std::optional<RecordLines> ReadRecordOf(int folderFd) {
  const FdCloser fd(openat(folderFd, kUnfinishedRecordName, kFileOpenFlags));
  struct stat st {};
  if (fd.fd < 0) return std::nullopt;
  return ReadRecord(fd.fd, st);
}

// The unfinished copies in the folder, by name; nullopt when the folder cannot be read.
std::optional<std::set<std::string>> UnfinishedNamesIn(int folderFd) {
  const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return std::nullopt;
  }
  const std::string suffix = Utf16NameToUtf8(std::u16string(kUnfinishedSuffix));
  std::set<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.emplace(name);
  }
  closedir(dir);
  return names;
}

}  // namespace

UnfinishedMark MarkUnfinished(int folderFd, int fd, const std::string& name, const UnfinishedOf& of,
                              const DesktopOwner& owner) {
  // A name that would break the mark's fields is not marked (repaired names hold no control
  // characters): the copy is then kept.
  if (!FitsAMark(name) || !FitsAMark(of.finalName) || !FitsAMark(of.source) || !FitsAMark(of.run)) {
    return UnfinishedMark::kNone;
  }
  const std::string value = name + '\0' + JoinOf(of, '\0');
  if (fsetxattr(fd, kUnfinishedAttribute, value.data(), value.size(), 0) == 0) return UnfinishedMark::kAttribute;
  struct stat copy {};
  if (fstat(fd, &copy) != 0) return UnfinishedMark::kNone;
  const std::string line = RecordLineText(name, RecordLine{copy.st_ino, JoinOf(of, '\t')});
  FdCloser record(
      openat(folderFd, kUnfinishedRecordName, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (record.fd >= 0) {
    GiveToOwner(record.fd, owner);
    if (WriteAllTo(record.fd, std::string(kRecordHeader) + line)) return UnfinishedMark::kRecord;
    // Not even the head fits: nothing of it is left to be taken for ours.
    close(record.fd);
    record.fd = -1;
    unlinkat(folderFd, kUnfinishedRecordName, 0);
    return UnfinishedMark::kNone;
  }
  if (errno != EEXIST) return UnfinishedMark::kNone;
  record.fd = openat(folderFd, kUnfinishedRecordName, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  char head[kRecordHeader.size()];
  struct stat st {};
  if (record.fd < 0 || fstat(record.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      pread(record.fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::string_view(head, sizeof head) != kRecordHeader) {
    return UnfinishedMark::kNone;
  }
  // One write of the whole line to a file opened for appending: lines do not interleave.
  return WriteAllTo(record.fd, line) ? UnfinishedMark::kRecord : UnfinishedMark::kNone;
}

std::optional<UnfinishedOf> ProvenUnfinished(int folderFd, const std::string& name, struct stat& st) {
  // Only a regular file is opened (a device of that name is not touched), and the one looked at.
  struct stat named {};
  if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return std::nullopt;
  }
  const FdCloser fd(openat(folderFd, name.c_str(), kFileOpenFlags));
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino) {
    return std::nullopt;
  }
  // The attribute begins with the name the copy was made under; a value that long is no mark of ours.
  char value[2048];
  const ssize_t n = fgetxattr(fd.fd, kUnfinishedAttribute, value, sizeof value);
  if (n >= 0) {
    const std::string_view text(value, static_cast<size_t>(n));
    if (!text.starts_with(name) || text.size() == name.size() || text[name.size()] != '\0') return std::nullopt;
    return ParseOf(text.substr(name.size() + 1), '\0');
  }
  const std::optional<RecordLines> record = ReadRecordOf(folderFd);
  if (!record) return std::nullopt;
  const auto entry = record->find(name);
  if (entry == record->end() || (entry->second.inode != st.st_ino && InodesKept(folderFd))) return std::nullopt;
  return ParseOf(entry->second.of, '\t');
}

std::set<std::string> RecordedUnfinished(int folderFd) {
  std::set<std::string> names;
  if (const std::optional<RecordLines> record = ReadRecordOf(folderFd)) {
    for (const auto& [name, line] : *record) names.insert(name);
  }
  return names;
}

void ForgetUnfinished(int folderFd, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const FdCloser fd(openat(folderFd, kUnfinishedRecordName, kFileOpenFlags));
  struct stat st {};
  if (fd.fd < 0) return;
  std::optional<RecordLines> record = ReadRecord(fd.fd, st);
  if (!record) return;
  size_t dropped = 0;
  for (const std::string& name : names) dropped += record->erase(name);
  if (dropped == 0) return;
  if (record->empty()) {
    unlinkat(folderFd, kUnfinishedRecordName, 0);
    return;
  }
  // Written aside and renamed over the record: a record cut by a crash would lose lines that
  // prove copies unfinished. What a rewrite that did not end left aside goes first, when it is
  // ours; anything else of that name keeps the record as it is.
  std::string text(kRecordHeader);
  for (const auto& [name, line] : *record) text += RecordLineText(name, line);
  const auto createTemp = [folderFd] {
    return openat(folderFd, kRecordTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  };
  FdCloser temp(createTemp());
  if (temp.fd < 0 && errno == EEXIST) {
    const FdCloser left(openat(folderFd, kRecordTemp, kFileOpenFlags));
    struct stat leftStat {};
    if (left.fd >= 0 && ReadRecord(left.fd, leftStat) && unlinkat(folderFd, kRecordTemp, 0) == 0) {
      temp.fd = createTemp();
    }
  }
  if (temp.fd < 0) return;
  if (geteuid() == 0 && fchown(temp.fd, st.st_uid, st.st_gid) != 0) {
    // A file system without owners (FAT): the record is nobody's, as the copies beside it.
  }
  const bool written = WriteAllTo(temp.fd, text);
  const bool closed = close(temp.fd) == 0;
  temp.fd = -1;
  if (!written || !closed || renameat(folderFd, kRecordTemp, folderFd, kUnfinishedRecordName) != 0) {
    unlinkat(folderFd, kRecordTemp, 0);
  }
}

void ClearAttributeMark(int folderFd, const std::string& placed) {
  const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + placed;
  lremovexattr(path.c_str(), kUnfinishedAttribute);
}

bool RemoveOwnUnfinished(int folderFd, const std::string& name) {
  if (unlinkat(folderFd, name.c_str(), 0) != 0) return false;
  ForgetUnfinished(folderFd, {name});
  return true;
}

void EarlierUnfinishedCopies::RemoveFor(int folderFd, const UnfinishedOf& placed, const Keep& keep) {
  struct stat folder {};
  if (fstat(folderFd, &folder) != 0) return;
  auto [known, first] = folders_.try_emplace({folder.st_dev, folder.st_ino});
  if (first) known->second = UnfinishedNamesIn(folderFd);
  std::set<std::string>* earlier = known->second ? &*known->second : nullptr;
  if (earlier && earlier->empty()) return;
  // Unfinished names of one file are numbered on a clash; a gap left by copies named since ends
  // the look only past the first few.
  constexpr uint32_t kAlwaysLooked = 8;
  const std::u16string finalName = Utf8ToUtf16(placed.finalName);
  for (uint32_t clash = 0; clash <= kMaxNameCandidates; ++clash) {
    const std::string name = Utf16NameToUtf8(UnfinishedNameOf(finalName, clash));
    struct stat st {};
    if ((earlier && !earlier->count(name)) || fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (clash >= kAlwaysLooked) break;
      continue;
    }
    // Only a copy of the very file placed: an unfinished name is shared by the long names of one
    // front and by the files of one name of other disks. A copy of this run is its own.
    const std::optional<UnfinishedOf> of = ProvenUnfinished(folderFd, name, st);
    if (!of || of->finalName != placed.finalName || of->source != placed.source || of->run == placed.run ||
        keep(st)) {
      continue;
    }
    if (RemoveOwnUnfinished(folderFd, name)) {
      Trace(u"An earlier unfinished copy of a recovered file removed: " + Utf8ToUtf16(name));
      if (earlier) earlier->erase(name);
    }
  }
}
