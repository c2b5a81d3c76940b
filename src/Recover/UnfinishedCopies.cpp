#include "Recover/UnfinishedCopies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "Base/FdCloser.h"
#include "Base/Seams.h"
#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Recover/Copier.h"

namespace {

// The head of a record: this first line, then the key of the run that made it (kKeyChars small hex
// digits) and a line end. A file of that name without it is not ours, and is neither read as proof
// nor changed.
constexpr std::string_view kRecordHead = "Unearth: unfinished copies in this folder, key ";
constexpr size_t kKeyChars = 32;
// The head of a record of an earlier form, whose lines name a copy by its inode (which FAT and FUSE
// do not keep) and say neither its size nor its time: its names are only kept from being given.
constexpr std::string_view kEarlierRecordHead = "Unearth: unfinished copies in this folder\n";
// A record is a line or two a copy that waits for its name or was left unfinished: a larger one is
// not ours.
constexpr off_t kMaxRecordBytes = 64 << 20;
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// FAT keeps times to two seconds, and its copies are stamped by the clock of whatever wrote them.
constexpr int64_t kTimeSlackSeconds = 3;
// An empty copy of a run killed before it wrote a byte bears the time it was made, just after its line.
constexpr int64_t kEmptyCopyWindowSeconds = 30;
// The attribute's value: its form, the digest of the names and the found file, the digest of the run.
constexpr std::string_view kAttributeForm = "1:";
constexpr size_t kAttributeBytes = kAttributeForm.size() + 16 + 1 + 16;

Seam<UnfinishedStepHook> g_stepHook{"UnfinishedCopyStep", SeamSide::kEngine};

void NoStep(UnfinishedStep) {}

void TellStep(UnfinishedStep step) {
  if (const UnfinishedStepHook hook = g_stepHook.Get()) hook(step);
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

size_t ReadAllAt(int fd, char* into, size_t size, off_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, into + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// FNV-1a over the parts, each ended by a NUL byte, as 16 small hex digits.
std::string DigestOf(std::initializer_list<std::string_view> parts) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::string_view part : parts) {
    for (const char c : part) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 1099511628211ull;
    }
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string AttributeValue(const std::string& name, const UnfinishedOf& of) {
  return std::string(kAttributeForm) + DigestOf({name, of.finalName, of.source}) + ":" + DigestOf({of.run});
}

// The record's key for a run.
std::string RecordKey(const std::string& run) { return DigestOf({run}) + DigestOf({run, "key"}); }

bool FitsAMark(const std::string& field) {
  return !field.empty() && field.find_first_of(std::string_view("\t\n\0", 3)) == std::string::npos;
}

bool FitsMarks(const std::string& name, const UnfinishedOf& of) {
  return FitsAMark(name) && FitsAMark(of.finalName) && FitsAMark(of.source) && FitsAMark(of.run);
}

// The fields of an attribute of the earlier form past the name (the real name, the found file, the
// run, apart by NUL bytes); nullopt when they are not all there.
std::optional<UnfinishedOf> ParseEarlierAttribute(std::string_view text) {
  std::string fields[3];
  for (size_t k = 0; k < 3; ++k) {
    const size_t end = k + 1 < 3 ? text.find('\0') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    fields[k] = std::string(text.substr(0, end));
    if (!FitsAMark(fields[k])) return std::nullopt;
    text.remove_prefix(k + 1 < 3 ? end + 1 : end);
  }
  return UnfinishedOf{fields[0], fields[1], fields[2]};
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// What a record says of one copy: the line written before it was made ("P", name, real name, found
// file, run, the seconds it was written at), and, once it was cut short and kept, the line of how it
// was left ("E", name, size, seconds and nanoseconds of its modification time).
struct RecordEntry {
  UnfinishedOf of;
  int64_t lineTime = 0;
  bool left = false;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  uint64_t modifiedNanoseconds = 0;
  bool proves = true;  // false for a line of an earlier form, which only claims its name
};
struct Record {
  bool current = false;  // of this form: may be rewritten and removed
  std::string key;
  std::map<std::string, RecordEntry> entries;  // by the copy's name, later lines over earlier ones
};

std::string PlannedLine(const std::string& name, const RecordEntry& entry) {
  return "P\t" + name + "\t" + entry.of.finalName + "\t" + entry.of.source + "\t" + entry.of.run + "\t" +
         std::to_string(entry.lineTime) + "\n";
}

std::string LeftLine(const std::string& name, uint64_t size, int64_t seconds, uint64_t nanoseconds) {
  return "E\t" + name + "\t" + std::to_string(size) + "\t" + std::to_string(seconds) + "\t" +
         std::to_string(nanoseconds) + "\n";
}

bool IsKey(std::string_view text) {
  return text.size() == kKeyChars &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void ParseCurrentLine(std::string_view line, Record& record) {
  const std::vector<std::string_view> f = SplitTabs(line);
  uint64_t n1 = 0, n2 = 0, n3 = 0;
  if (f.size() == 6 && f[0] == "P" && ParseNumber(f[5], n1)) {
    RecordEntry entry;
    entry.of = UnfinishedOf{std::string(f[2]), std::string(f[3]), std::string(f[4])};
    entry.lineTime = static_cast<int64_t>(n1);
    if (f[1].empty() || !FitsAMark(entry.of.finalName) || !FitsAMark(entry.of.source) || !FitsAMark(entry.of.run)) {
      return;
    }
    record.entries[std::string(f[1])] = entry;
  } else if (f.size() == 5 && f[0] == "E" && ParseNumber(f[2], n1) && ParseNumber(f[3], n2) && ParseNumber(f[4], n3)) {
    const auto known = record.entries.find(std::string(f[1]));
    if (known == record.entries.end()) return;
    known->second.left = true;
    known->second.size = n1;
    known->second.modifiedSeconds = static_cast<int64_t>(n2);
    known->second.modifiedNanoseconds = n3;
  }
}

// Reads the open record; nullopt when it is not ours (not a regular file, too large, another head).
std::optional<Record> ReadRecord(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  text.resize(ReadAllAt(fd, text.data(), text.size(), 0));
  Record record;
  size_t at = 0;
  if (text.starts_with(kRecordHead)) {
    const size_t end = text.find('\n');
    if (end == std::string::npos || end < kRecordHead.size() ||
        !IsKey(std::string_view(text).substr(kRecordHead.size(), end - kRecordHead.size()))) {
      return std::nullopt;
    }
    record.current = true;
    record.key = text.substr(kRecordHead.size(), kKeyChars);
    at = end + 1;
  } else if (text.starts_with(kEarlierRecordHead)) {
    at = kEarlierRecordHead.size();
  } else {
    return std::nullopt;
  }
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A line cut by a crash while it was written proves nothing.
    if (end == std::string::npos) break;
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (record.current) {
      ParseCurrentLine(line, record);
      continue;
    }
    // An earlier line: inode, name, and what it was a copy of.
    const std::vector<std::string_view> f = SplitTabs(line);
    if (f.size() >= 2 && !f[1].empty()) record.entries[std::string(f[1])].proves = false;
  }
  return record;
}

// The names the folder's record may have: kUnfinishedRecordName, or, where a file that is not a
// record of this form holds it (the user's, or a record of the earlier form, which is never
// rewritten), the first of "<it>-2" to "<it>-<kRecordNames>" that is free.
constexpr uint32_t kRecordNames = 8;
std::string RecordFileName(uint32_t k) {
  return k == 0 ? std::string(kUnfinishedRecordName) : std::string(kUnfinishedRecordName) + "-" + std::to_string(k + 1);
}
// Where a rewrite of a record is written before it is renamed over it.
std::string RecordTempOf(const std::string& record) { return record + ".new"; }

// A record of ours and the name it has in the folder.
struct NamedRecord {
  std::string name;
  Record record;
};

// The folder's records of ours, in the order of their names (mostly one).
std::vector<NamedRecord> RecordsOf(int folderFd) {
  std::vector<NamedRecord> records;
  for (uint32_t k = 0; k < kRecordNames; ++k) {
    std::string name = RecordFileName(k);
    const FdCloser fd(openat(folderFd, name.c_str(), kFileOpenFlags));
    struct stat st {};
    if (fd.fd < 0) continue;
    if (std::optional<Record> record = ReadRecord(fd.fd, st)) records.push_back({std::move(name), std::move(*record)});
  }
  return records;
}

// Whether the open file begins with the head of a record of this form.
bool HasCurrentHead(int fd) {
  char head[kRecordHead.size() + kKeyChars + 1];
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAllAt(fd, head, sizeof head, 0) == sizeof head &&
         std::string_view(head, sizeof head).starts_with(kRecordHead) &&
         IsKey(std::string_view(head + kRecordHead.size(), kKeyChars)) && head[sizeof head - 1] == '\n';
}

// Appends `line` to the folder's first record of this form, or, when it keeps none and `owner` is
// given, to a new one (with the key of `run`, for `owner`) under the first record name that is free.
// False when there is none and none could be made, or the line could not be written whole.
bool AppendToRecord(int folderFd, const std::string& line, const std::string& run, const DesktopOwner* owner) {
  std::optional<std::string> freeName;
  for (uint32_t k = 0; k < kRecordNames; ++k) {
    const std::string name = RecordFileName(k);
    FdCloser record(openat(folderFd, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (record.fd < 0) {
      if (errno == ENOENT && !freeName) freeName = name;
      continue;
    }
    // One write of the whole line to a file opened for appending: lines do not interleave.
    if (HasCurrentHead(record.fd)) return WriteAllTo(record.fd, line);
  }
  if (!owner || !freeName) return false;
  FdCloser record(
      openat(folderFd, freeName->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (record.fd < 0) return false;
  GiveToOwner(record.fd, *owner);
  if (WriteAllTo(record.fd, std::string(kRecordHead) + RecordKey(run) + "\n" + line)) return true;
  // Not even the head fits: nothing of it is left to be taken for ours.
  close(record.fd);
  record.fd = -1;
  unlinkat(folderFd, freeName->c_str(), 0);
  return false;
}

// Rewrites the record `recordName` without the entries of `names` (removed when none is left):
// written aside and renamed over the record, since a record cut by a crash would lose lines that
// prove copies unfinished. What a rewrite that did not end left aside goes first, when it is ours;
// anything else of that name keeps the record as it is.
void RewriteRecordWithout(int folderFd, const std::string& recordName, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const FdCloser fd(openat(folderFd, recordName.c_str(), kFileOpenFlags));
  struct stat st {};
  if (fd.fd < 0) return;
  std::optional<Record> record = ReadRecord(fd.fd, st);
  if (!record || !record->current) return;
  size_t dropped = 0;
  for (const std::string& name : names) dropped += record->entries.erase(name);
  if (dropped == 0) return;
  if (record->entries.empty()) {
    unlinkat(folderFd, recordName.c_str(), 0);
    return;
  }
  std::string text = std::string(kRecordHead) + record->key + "\n";
  for (const auto& [name, entry] : record->entries) {
    text += PlannedLine(name, entry);
    if (entry.left) text += LeftLine(name, entry.size, entry.modifiedSeconds, entry.modifiedNanoseconds);
  }
  const std::string tempName = RecordTempOf(recordName);
  const auto createTemp = [folderFd, &tempName] {
    return openat(folderFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  };
  FdCloser temp(createTemp());
  if (temp.fd < 0 && errno == EEXIST) {
    const FdCloser left(openat(folderFd, tempName.c_str(), kFileOpenFlags));
    struct stat leftStat {};
    const std::optional<Record> leftRecord = left.fd >= 0 ? ReadRecord(left.fd, leftStat) : std::nullopt;
    if (leftRecord && leftRecord->current && leftRecord->key == record->key &&
        unlinkat(folderFd, tempName.c_str(), 0) == 0) {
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
  if (!written || !closed || renameat(folderFd, tempName.c_str(), folderFd, recordName.c_str()) != 0) {
    unlinkat(folderFd, tempName.c_str(), 0);
  }
}

// Each record of the folder forgets these names.
void RewriteRecordsWithout(int folderFd, const std::vector<std::string>& names) {
  if (names.empty()) return;
  for (const NamedRecord& record : RecordsOf(folderFd)) {
    if (!record.record.current) continue;
    std::vector<std::string> its;
    for (const std::string& name : names) {
      if (record.record.entries.count(name)) its.push_back(name);
    }
    RewriteRecordWithout(folderFd, record.name, its);
  }
}

// Whether the folder's file system takes attributes of the user namespace, asked of the folder
// without changing it.
bool TakesAttributes(int folderFd) {
  return fgetxattr(folderFd, kUnfinishedAttribute, nullptr, 0) >= 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
}

// Makes the file `name` in the folder with the attribute `value` in one step: made unnamed
// (O_TMPFILE), given the attribute, then linked under its name (which fails, EEXIST, where a file
// holds it), so that it is never seen without its mark. -1 with errno set when it was not made;
// `oneStep` is then false when the file system makes no file that way (the folder is fine, the way
// is not), true when the failure is the folder's or the name's.
int CreateWithAttribute(int folderFd, const std::string& name, const std::string& value, bool& oneStep) {
  oneStep = true;
  FdCloser fd(openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    // A folder that takes no file at all says so; a file system without unnamed files refuses them.
    oneStep = errno == ENOSPC || errno == EDQUOT || errno == EROFS || errno == EACCES || errno == ENOENT;
    return -1;
  }
  if (fsetxattr(fd.fd, kUnfinishedAttribute, value.data(), value.size(), 0) != 0) {
    oneStep = errno == ENOSPC || errno == EDQUOT;
    return -1;
  }
  // Through the open file itself, or, where the system allows that only to a privileged caller,
  // through its link in /proc.
  if (linkat(fd.fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno != ENOENT && errno != EPERM) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd.fd);
    if (linkat(AT_FDCWD, path.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // Not found while the folder is there: no link to the file was to be had this way.
      struct stat folder {};
      if (errno == ENOENT && fstat(folderFd, &folder) == 0 && folder.st_nlink != 0) oneStep = false;
      if (errno == EPERM || errno == EXDEV || errno == EOPNOTSUPP) oneStep = false;
      return -1;
    }
  }
  const int made = fd.fd;
  fd.fd = -1;
  return made;
}

// Whether the open file `name` (what `st` says) holds the first st.st_size bytes of the file `whole`
// in the folder.
bool IsFrontOf(int folderFd, const std::string& name, const struct stat& st, const std::string& whole) {
  const FdCloser part(openat(folderFd, name.c_str(), kFileOpenFlags));
  const FdCloser all(openat(folderFd, whole.c_str(), kFileOpenFlags));
  struct stat partStat {}, wholeStat {};
  if (part.fd < 0 || all.fd < 0 || fstat(part.fd, &partStat) != 0 || fstat(all.fd, &wholeStat) != 0 ||
      !S_ISREG(wholeStat.st_mode) || partStat.st_size != st.st_size || partStat.st_size > wholeStat.st_size) {
    return false;
  }
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> a(kChunk), b(kChunk);
  for (off_t at = 0; at < partStat.st_size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), partStat.st_size - at));
    if (ReadAllAt(part.fd, a.data(), want, at) != want || ReadAllAt(all.fd, b.data(), want, at) != want ||
        std::memcmp(a.data(), b.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

// Whether the record's entry proves the file `st`, made by another run.
bool EntryProves(int folderFd, const std::string& name, const RecordEntry& entry, const std::string& whole,
                 const struct stat& st) {
  if (entry.left) {
    const int64_t apart = static_cast<int64_t>(st.st_mtim.tv_sec) - entry.modifiedSeconds;
    return static_cast<uint64_t>(st.st_size) == entry.size && apart <= kTimeSlackSeconds && apart >= -kTimeSlackSeconds;
  }
  // A copy of a run killed before it could say how it was left: what it holds is the found file's
  // front (a whole copy killed before its name bears the found file's time), or, empty, it bears the
  // time it was made, just after its line.
  if (st.st_size == 0) {
    const int64_t made = static_cast<int64_t>(st.st_mtim.tv_sec);
    return made + kTimeSlackSeconds >= entry.lineTime && made <= entry.lineTime + kEmptyCopyWindowSeconds;
  }
  return !whole.empty() && IsFrontOf(folderFd, name, st, whole);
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

// The record's lines of other runs than `run` whose files are gone (removed, or never made by a run
// killed between its line and the create) are dropped: a file saved later under that name is not
// the copy the line was written for.
void DropDeadLines(int folderFd, const std::string& run) {
  for (const NamedRecord& record : RecordsOf(folderFd)) {
    if (!record.record.current) continue;
    std::vector<std::string> dead;
    for (const auto& [name, entry] : record.record.entries) {
      struct stat st {};
      if (entry.of.run != run && fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        dead.push_back(name);
      }
    }
    RewriteRecordWithout(folderFd, record.name, dead);
  }
}

}  // namespace

bool IsNameKeptForRecords(std::string_view name) {
  // Every name kept begins with the record's own.
  if (name.size() < sizeof kUnfinishedRecordName - 1 || name[0] != '.') return false;
  constexpr std::string_view kTemp = ".new";
  if (name.size() > kTemp.size() && SameAsciiNoCase(name.substr(name.size() - kTemp.size()), kTemp)) {
    name.remove_suffix(kTemp.size());
  }
  for (uint32_t k = 0; k < kRecordNames; ++k) {
    if (SameAsciiNoCase(name, RecordFileName(k))) return true;
  }
  return false;
}

UnfinishedStepHook SetUnfinishedStepHook(UnfinishedStepHook hook) { return g_stepHook.Set(hook); }

void InstallUnfinishedStepHook() { g_stepHook.Set(NoStep); }

bool FolderAttributes::Taken(int folderFd) const {
  int8_t known = known_.load(std::memory_order_relaxed);
  if (known < 0) {
    known = TakesAttributes(folderFd) ? 1 : 0;
    known_.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

int CreateMarkedUnfinished(int folderFd, const FolderAttributes& attributes, const std::string& name,
                           const UnfinishedOf& of, const DesktopOwner& owner, UnfinishedMark& mark) {
  mark = UnfinishedMark::kNone;
  // A name that would break the mark's fields is not marked (repaired names hold no control
  // characters): the copy is then kept.
  const bool fits = FitsMarks(name, of);
  if (fits && attributes.Taken(folderFd)) {
    bool oneStep = true;
    const int fd = CreateWithAttribute(folderFd, name, AttributeValue(name, of), oneStep);
    if (fd >= 0) {
      mark = UnfinishedMark::kAttribute;
      TellStep(UnfinishedStep::kCopyMade);
      return fd;
    }
    if (oneStep) return -1;
    attributes.NotInOneStep();
  }
  if (fits) {
    // The line names the copy before it is made; a name held by a file is never claimed.
    struct stat held {};
    if (fstatat(folderFd, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    RecordEntry entry;
    entry.of = of;
    entry.lineTime = static_cast<int64_t>(time(nullptr));
    if (AppendToRecord(folderFd, PlannedLine(name, entry), of.run, &owner)) {
      mark = UnfinishedMark::kRecord;
      TellStep(UnfinishedStep::kLineWritten);
    }
  }
  const int fd = openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    if (mark == UnfinishedMark::kRecord) RewriteRecordsWithout(folderFd, {name});
    mark = UnfinishedMark::kNone;
    errno = error;
    return -1;
  }
  TellStep(UnfinishedStep::kCopyMade);
  return fd;
}

void RecordCopyLeft(int folderFd, const std::string& name) {
  struct stat st {};
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  // In the record that holds the copy's line.
  for (const NamedRecord& record : RecordsOf(folderFd)) {
    if (!record.record.current || !record.record.entries.count(name)) continue;
    const FdCloser fd(openat(folderFd, record.name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd >= 0 && HasCurrentHead(fd.fd)) {
      WriteAllTo(fd.fd, LeftLine(name, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                                 static_cast<uint64_t>(st.st_mtim.tv_nsec)));
    }
    return;
  }
}

UnfinishedBy ProvenUnfinished(int folderFd, const std::string& name, const UnfinishedOf& of, const std::string& whole,
                              struct stat& st) {
  // Only a regular file is opened (a device of that name is not touched), and the one looked at.
  struct stat named {};
  if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return UnfinishedBy::kNotProven;
  }
  const FdCloser fd(openat(folderFd, name.c_str(), kFileOpenFlags));
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino) {
    return UnfinishedBy::kNotProven;
  }
  const auto by = [&of](const UnfinishedOf& marked) {
    if (marked.finalName != of.finalName || marked.source != of.source) return UnfinishedBy::kNotProven;
    return marked.run == of.run ? UnfinishedBy::kThisRun : UnfinishedBy::kAnotherRun;
  };
  // The attribute: of this form a digest of the name the copy was made under, or of the earlier
  // form that name and the fields in full; a value that long is no mark of ours.
  char value[2048];
  const ssize_t n = fgetxattr(fd.fd, kUnfinishedAttribute, value, sizeof value);
  if (n >= 0) {
    const std::string_view text(value, static_cast<size_t>(n));
    if (text.size() == kAttributeBytes && text.starts_with(kAttributeForm)) {
      const std::string mine = AttributeValue(name, of);
      if (text.substr(0, mine.size() - 16) != std::string_view(mine).substr(0, mine.size() - 16)) {
        return UnfinishedBy::kNotProven;
      }
      return text == mine ? UnfinishedBy::kThisRun : UnfinishedBy::kAnotherRun;
    }
    if (!text.starts_with(name) || text.size() == name.size() || text[name.size()] != '\0') {
      return UnfinishedBy::kNotProven;
    }
    const std::optional<UnfinishedOf> earlier = ParseEarlierAttribute(text.substr(name.size() + 1));
    return earlier ? by(*earlier) : UnfinishedBy::kNotProven;
  }
  for (const NamedRecord& named : RecordsOf(folderFd)) {
    if (!named.record.current) continue;
    const auto entry = named.record.entries.find(name);
    if (entry == named.record.entries.end() || !entry->second.proves) continue;
    const UnfinishedBy marked = by(entry->second.of);
    if (marked != UnfinishedBy::kAnotherRun) return marked;
    return EntryProves(folderFd, name, entry->second, whole, st) ? marked : UnfinishedBy::kNotProven;
  }
  return UnfinishedBy::kNotProven;
}

bool MarkedUnfinished(int folderFd, const std::string& name) {
  const FdCloser fd(openat(folderFd, name.c_str(), kFileOpenFlags));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char value[2048];
  const ssize_t n = fgetxattr(fd.fd, kUnfinishedAttribute, value, sizeof value);
  if (n >= 0) {
    const std::string_view text(value, static_cast<size_t>(n));
    if (text.size() == kAttributeBytes && text.starts_with(kAttributeForm)) {
      const std::string_view digests = text.substr(kAttributeForm.size());
      return digests[16] == ':' && std::all_of(digests.begin(), digests.end(), [](char c) {
               return c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
    }
    return text.starts_with(name) && text.size() > name.size() && text[name.size()] == '\0' &&
           ParseEarlierAttribute(text.substr(name.size() + 1)).has_value();
  }
  for (const NamedRecord& record : RecordsOf(folderFd)) {
    if (!record.record.current) continue;
    const auto entry = record.record.entries.find(name);
    if (entry != record.record.entries.end() && entry->second.proves) return true;
  }
  return false;
}

std::set<std::string> RecordedUnfinished(int folderFd) {
  std::set<std::string> names;
  for (const NamedRecord& record : RecordsOf(folderFd)) {
    for (const auto& [name, entry] : record.record.entries) names.insert(name);
  }
  return names;
}

void ForgetUnfinished(int folderFd, const std::vector<std::string>& names) { RewriteRecordsWithout(folderFd, names); }

bool RemoveOwnUnfinished(int folderFd, const std::string& name) {
  if (unlinkat(folderFd, name.c_str(), 0) != 0) return false;
  ForgetUnfinished(folderFd, {name});
  return true;
}

void EarlierUnfinishedCopies::RemoveFor(int folderFd, const struct stat& folder, const UnfinishedOf& placed,
                                        const std::string& placedName, const Keep& keep) {
  auto [known, first] = folders_.try_emplace({folder.st_dev, folder.st_ino});
  if (first) {
    known->second = UnfinishedNamesIn(folderFd);
    DropDeadLines(folderFd, placed.run);
  }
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
    if (ProvenUnfinished(folderFd, name, placed, placedName, st) != UnfinishedBy::kAnotherRun || keep(name, st)) {
      continue;
    }
    if (unlinkat(folderFd, name.c_str(), 0) == 0) {
      Trace(u"An earlier unfinished copy of a recovered file removed: " + Utf8ToUtf16(name));
      removed_[folderFd].push_back(name);
      if (earlier) earlier->erase(name);
    }
  }
}

void EarlierUnfinishedCopies::ForgetRemoved() {
  for (const auto& [folderFd, names] : removed_) ForgetUnfinished(folderFd, names);
  removed_.clear();
}
