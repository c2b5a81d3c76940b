#include "ParseFileSystem/ParseFat/FatDetect.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseFat/FatParse.h"

std::atomic<uint32_t> FatDirScanEnabled{0};

namespace {

constexpr uint32_t kEntry = kFatDirEntrySize;
constexpr uint16_t kTagFatTableCheck = 173;
constexpr uint64_t kMaxTableDistance = 0x23000;
constexpr uint32_t kMatchCount = 32;

bool IsReservedNameByte(uint8_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
         c == '|';
}

// Name bytes [from, to): a byte of 0x80 or above takes the next byte with it (a double-byte
// character); control bytes and the reserved characters fail.
bool AreNameBytesPlausible(const uint8_t* e, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t c = e[i];
    if (c >= 0x80) {
      ++i;
      continue;
    }
    if (c <= 0x19 || IsReservedNameByte(c)) return false;
  }
  return true;
}

bool IsPlausibleFatDate(uint16_t date) {
  if (date == 0) return true;
  const uint32_t month = (date >> 5) & 0x0F;
  return month >= 1 && month <= 12 && (date & 0x1F) != 0;
}

uint32_t FullStartCluster(const uint8_t* e) {
  return (static_cast<uint32_t>(LoadLe16(e + 20)) << 16) | LoadLe16(e + 26);
}

bool AllZero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

uint32_t Fat32Entry(const FatTableCandidate& c, uint32_t k) { return LoadLe32(c.entries + 4 * static_cast<size_t>(k)); }

bool IsEndOfChain32(uint32_t v) { return (v & 0x0FFFFFFF) >= 0x0FFFFFF8; }

}  // namespace

// ---- FAT tables ----

bool IsFat32FirstSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if ((LoadLe32(s) & 0x0FFFFFFF) != 0x0FFFFFF8) return false;
  if ((LoadLe32(s + 4) & 0x0FFFFFFF) != 0x0FFFFFFF) return false;
  for (uint32_t k = 2; k < 128; ++k) {
    const uint32_t v = LoadLe32(s + 4 * k);
    if (v == 0) continue;
    if (v == 1 || v > 0x0FFFFFFF) return false;
    if (v >= 0x0FFFFFF0) continue;
    // Two entries that point to one cluster would cross-link two chains.
    for (uint32_t j = 2; j < k; ++j) {
      if (LoadLe32(s + 4 * j) == v) return false;
    }
  }
  return true;
}

// ---- Directory sectors ----

bool IsPlausibleFatTime(uint16_t time) {
  if (time == 0) return true;
  return time < 0xC000 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30;
}

bool AreFatEntryDatesPlausible(const uint8_t* e) {
  return IsPlausibleFatDate(LoadLe16(e + 16)) && IsPlausibleFatDate(LoadLe16(e + 18)) &&
         IsPlausibleFatDate(LoadLe16(e + 24)) && IsPlausibleFatTime(LoadLe16(e + 14)) &&
         IsPlausibleFatTime(LoadLe16(e + 22));
}

bool IsFatFileEntryShape(const uint8_t* e) {
  const uint8_t attr = e[11];
  if (attr == kFatAttrLongName) return false;
  const bool deleted = e[0] == kFatDeletedMark;
  const bool folder = (attr & kFatAttrDirectory) != 0;
  const uint32_t size = LoadLe32(e + 28);
  if (!deleted && !folder && size != 0 && (FullStartCluster(e) & 0x0FFFFFFF) == 0) return false;
  if (!deleted && folder && size != 0) return false;
  if (attr & 0x40) return false;
  if (!IsValidShortExtension(std::span<const std::byte, 3>(reinterpret_cast<const std::byte*>(e + 8), 3)))
    return false;
  if (e[0] == 0x20) return false;
  // A first byte of 0x05 stands for 0xE5, the lead byte of some double-byte code pages: it takes
  // the byte after it along.
  if (!AreNameBytesPlausible(e, e[0] == 0x05 ? 2 : deleted ? 1 : 0, 8)) return false;
  // A sector filled with one byte value is not a directory.
  if (e[0] == attr && e[0] == e[13]) {
    bool filled = true;
    for (uint32_t i = 1; i < 16 && filled; ++i) filled = e[i] == e[0];
    if (filled) return false;
  }
  return true;
}

bool IsPlausibleShortEntry(const uint8_t* e) { return IsFatFileEntryShape(e) && AreFatEntryDatesPlausible(e); }

bool IsPlausibleLabelEntry(const uint8_t* e) {
  if (e[11] != 0x08 && e[11] != 0x28) return false;
  for (uint32_t i = 0; i < 11; ++i) {
    if (e[i] == 0) return false;
  }
  if (e[0] == ' ') return false;
  return AreNameBytesPlausible(e, 0, 11);
}

namespace {

// An entry after the end mark: zeros (nothing), or an old entry kept as it was or with its first
// byte zeroed, which is judged as a deleted entry is (its first byte is lost).
void WeighStaleEntry(const uint8_t* e, FatDirWeight& w) {
  if (AllZero(e, kEntry)) return;
  const uint8_t attr = e[11];
  bool plausible = false;
  if (attr == kFatAttrLongName) {
    // A long-name entry keeps its type byte and first-cluster word at zero.
    plausible = e[12] == 0 && LoadLe16(e + 26) == 0;
  } else {
    uint8_t copy[kEntry];
    std::memcpy(copy, e, kEntry);
    if (attr == 0x08 || attr == 0x28) {
      if (copy[0] == 0x00) copy[0] = 'A';
      plausible = IsPlausibleLabelEntry(copy);
    } else {
      if (copy[0] == 0x00) copy[0] = kFatDeletedMark;
      plausible = IsPlausibleShortEntry(copy);
    }
  }
  ++(plausible ? w.stalePlausible : w.staleImplausible);
}

// The weights of the entries, up to the first entry that brings the implausible ones (stale ones
// counted when countStale) above mostImplausible: the caller's verdict is then settled.
FatDirWeight WeighEntriesUpTo(const void* bytes, uint32_t count, uint32_t mostImplausible, bool countStale) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  FatDirWeight w;
  auto settled = [&] {
    return w.implausible + (countStale ? w.staleImplausible : 0) > mostImplausible;
  };
  enum class Mode { Entries, LiveLongName, DeletedLongName, Ended } mode = Mode::Entries;
  uint8_t checksum = 0;
  uint32_t expected = 0;
  uint32_t off = 0;
  while (count - off >= kEntry && !settled()) {
    const uint8_t* e = p + off;
    const uint8_t attr = e[11];
    switch (mode) {
      case Mode::Ended:
        if (!countStale) return w;
        WeighStaleEntry(e, w);
        off += kEntry;
        break;
      case Mode::Entries:
        if (e[0] == 0x00) {
          mode = Mode::Ended;
          off += kEntry;
        } else if (attr == 0x08 || attr == 0x28) {
          ++(IsPlausibleLabelEntry(e) ? w.plausible : w.implausible);
          off += kEntry;
        } else if (attr == kFatAttrLongName) {
          checksum = e[13];
          if (e[0] == kFatDeletedMark) {
            mode = Mode::DeletedLongName;
            ++w.plausible;
          } else if (const uint32_t d = FatLfnSequence(e[0]); d != 0) {
            // A sector may begin inside a name: the first part seen sets the count.
            ++w.plausible;
            expected = d;
            mode = Mode::LiveLongName;
            if (d == 1) {
              mode = Mode::Entries;
              off += kEntry;
              if (count - off < kEntry) break;
              ++(IsPlausibleShortEntry(p + off) ? w.plausible : w.implausible);
            }
          } else {
            ++w.implausible;
          }
          off += kEntry;
        } else {
          ++(IsPlausibleShortEntry(e) ? w.plausible : w.implausible);
          off += kEntry;
        }
        break;
      case Mode::LiveLongName: {
        if (attr == kFatAttrLongName && e[0] == kFatDeletedMark) {
          // The rest of the name was deleted: the deleted run takes the entry.
          mode = Mode::DeletedLongName;
          break;
        }
        if (attr != kFatAttrLongName) {
          // The name ends before its first part: the run is broken, the entry is taken anew.
          ++w.implausible;
          mode = Mode::Entries;
          break;
        }
        off += kEntry;
        const uint32_t d = FatLfnSequence(e[0]);
        // Parts count down to 1 without a gap and share one checksum.
        if (e[13] != checksum || d == 0 || expected != d + 1) {
          ++w.implausible;
          mode = Mode::Entries;
          break;
        }
        ++w.plausible;
        expected = d;
        if (d == 1) {
          mode = Mode::Entries;
          if (count - off < kEntry) break;
          ++(IsPlausibleShortEntry(p + off) ? w.plausible : w.implausible);
          off += kEntry;
        }
        break;
      }
      case Mode::DeletedLongName:
        if (e[0] != kFatDeletedMark) {
          ++w.implausible;
          mode = Mode::Entries;
          break;
        }
        off += kEntry;
        if (attr != kFatAttrLongName) {
          // The deleted short entry the run belongs to.
          ++(IsPlausibleShortEntry(e) ? w.plausible : w.implausible);
          mode = Mode::Entries;
        } else if (e[13] != checksum) {
          ++w.implausible;
          mode = Mode::Entries;
        } else {
          ++w.plausible;
        }
        break;
    }
  }
  return w;
}

}  // namespace

bool IsPlausibleDirSector(const void* bytes, uint32_t count) {
  // The deep scan asks this of nearly every sector: it stops once a quarter of the entries failed.
  const FatDirWeight w = WeighEntriesUpTo(bytes, count, count / kEntry / 4, true);
  const uint64_t plausible = uint64_t{w.plausible} + w.stalePlausible;
  const uint64_t implausible = uint64_t{w.implausible} + w.staleImplausible;
  return plausible >= 3 * implausible;
}

bool MayBeFatDirSector(const uint8_t* sector) {
  // An entry counted plausible by the weighing is one of these, and each is counted once; an entry
  // that is not one and not all zeros is counted implausible at least once when the weighing
  // reaches it, except the end mark. A weighing that stops early has five implausible ones and
  // then needs fifteen plausible: the others are at most four whenever the sector can pass.
  // An entry with the reserved attribute bit is neither, and not all zeros. Counted first without
  // a branch: most data has more than four such entries, and a test per entry would cost a
  // mispredicted branch each.
  uint32_t reserved = 0;
  for (uint32_t i = 0; i < kSectorSize / kEntry; ++i) reserved += (sector[i * kEntry + 11] >> 6) & 1;
  if (reserved > 4) return false;
  const auto nameByte = [](uint8_t c) { return c > 0x19 && c != 0xFF; };
  uint32_t shaped = 0;
  uint32_t misshapen = 0;
  for (uint32_t i = 0; i < kSectorSize / kEntry; ++i) {
    const uint8_t* e = sector + i * kEntry;
    const uint8_t attr = e[11];
    if ((attr & 0x40) == 0 && (attr == kFatAttrLongName || attr == 0x08 || attr == 0x28 ||
                               (nameByte(e[8]) && nameByte(e[9]) && nameByte(e[10])))) {
      ++shaped;
    } else if (!AllZero(e, kEntry)) {
      ++misshapen;
    }
  }
  return shaped != 0 && (shaped >= 15 || shaped + 3 >= 3 * misshapen);
}

bool IsPlausibleDirCluster(const void* bytes, uint32_t count) {
  const FatDirWeight w = WeighEntriesUpTo(bytes, count, count / kEntry / 2, false);
  return w.plausible >= w.implausible;
}

void UpdateFatDirScanFlag(const VolumeRecord& v) {
  const bool enabled = v.fsKind == kFsKindFat32 || (!v.volumePath.empty() && v.sectorCount < 0x5000000) ||
                       v.diskSectors < 0x19000000;
  FatDirScanEnabled.store(enabled ? 1 : 0);
}

bool MatchFatDirStructure(const void* sector, uint8_t& code) {
  if (FatDirScanEnabled.load() == 0) return false;
  code = kStructureNone;
  const auto* s = static_cast<const uint8_t*>(sector);
  if (s[0] == 0x00) return false;
  if (!MayBeFatDirSector(s) || !IsPlausibleDirSector(s, kSectorSize)) return false;
  code = kStructureFatDir;
  return true;
}

// ---- Directory-sector summary ----

FatDirSummaryBytes WriteFatDirSummary(const FatDirSummary& s) {
  FatDirSummaryBytes out{};
  auto put32 = [&out](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, s.kind);
  put32(4, s.time);
  put32(8, s.ownCluster);
  put32(12, s.parentCluster);
  put32(16, s.lowestCluster);
  put32(20, s.highestCluster);
  out[24] = s.entryCount;
  out[25] = s.longNameCount;
  out[26] = s.dirCount;
  out[27] = 0;
  return out;
}
static_assert(sizeof(FatDirSummaryBytes) == 28, "the file form of a FAT directory summary is 28 bytes");

bool ReadFatDirSummary(const uint8_t* bytes, size_t size, FatDirSummary& s) {
  if (!bytes || size < kFatDirSummaryFileSize) return false;
  s.kind = LoadLe32(bytes);
  s.time = LoadLe32(bytes + 4);
  s.ownCluster = LoadLe32(bytes + 8);
  s.parentCluster = LoadLe32(bytes + 12);
  s.lowestCluster = LoadLe32(bytes + 16);
  s.highestCluster = LoadLe32(bytes + 20);
  s.entryCount = bytes[24];
  s.longNameCount = bytes[25];
  s.dirCount = bytes[26];
  return true;
}

bool IsFatDirectoryCluster(const void* sector, FatDirSummary& out) {
  const auto* s = static_cast<const uint8_t*>(sector);
  // Start clusters seen in this sector, one per slot of the cluster's low byte.
  uint32_t seen[256] = {};
  auto seenBefore = [&seen](uint32_t c) {
    if (c >= 0xFFFFFFF0) return false;
    uint32_t& slot = seen[c & 0xFF];
    if (slot == c) return true;
    slot = c;
    return false;
  };
  FatDirSummary summary;
  uint32_t labels = 0;
  uint32_t sound = 0;  // regular entries that are plausible
  bool anyCluster = false;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint8_t* e = s + i * kEntry;
    if (e[0] == 0x00) break;
    if (i == 0 && std::memcmp(e, ".   ", 4) == 0 && std::memcmp(e + kEntry, "..  ", 4) == 0) {
      summary.kind = kFatDirKindDotEntries;
      summary.ownCluster = FullStartCluster(e);
      summary.parentCluster = FullStartCluster(e + kEntry);
      for (uint32_t c : {summary.ownCluster, summary.parentCluster}) {
        if (c >= 2 && c <= 0xFFFFFFEF && seenBefore(c)) return false;
      }
      i = 1;  // go on with entry 2
      continue;
    }
    const uint8_t attr = e[11];
    if (attr == 0x08 || attr == 0x28) {
      if (i == 0) {
        summary.kind = kFatDirKindLabelFirst;
      } else if (labels > 0 || summary.kind == kFatDirKindDotEntries) {
        return false;
      }
      ++labels;
      continue;
    }
    if (attr == kFatAttrLongName) {
      ++summary.longNameCount;
      continue;
    }
    ++summary.entryCount;
    // A damaged entry fills its slot (the sector still counts as full) but says nothing of the
    // directory's clusters and times.
    if (!IsPlausibleShortEntry(e)) continue;
    ++sound;
    if (attr & kFatAttrDirectory) ++summary.dirCount;
    const uint16_t date = LoadLe16(e + 16);
    const uint16_t time = LoadLe16(e + 14);
    summary.time = PackTimestamp(date >> 9, (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                                 (time & 0x1F) * 2);
    if (e[0] == kFatDeletedMark || (!(attr & kFatAttrDirectory) && LoadLe32(e + 28) == 0)) continue;
    const uint32_t c = FullStartCluster(e);
    if (c < 2 || c > 0x0FFFFFFF) return false;
    if (c > 0x0FFFFFEF) continue;
    summary.highestCluster = std::max(summary.highestCluster, c);
    summary.lowestCluster = anyCluster ? std::min(summary.lowestCluster, c) : c;
    anyCluster = true;
    if (seenBefore(c)) return false;
  }
  if (sound == 0) return false;
  out = summary;
  return true;
}

// ---- Allocation-map windows ----

bool FatWindowHasFreeCluster(const VolumeRecord& volume, const uint8_t* fat, uint32_t length, uint64_t w0,
                             uint64_t w1) {
  if (volume.sectorCount == 0) return false;
  const uint64_t last = volume.startSector + volume.sectorCount - 1;
  if (w1 < volume.startSector || w0 > last) return false;
  FatGeometry g;
  GetFatGeometry(volume, g);
  if (g.sectorsPerCluster == 0 || w0 <= g.dataStart || w1 >= last) return true;
  if (volume.fsKind != kFsKindFat16 && volume.fsKind != kFsKindFat32 && volume.fsKind != kFsKindRebuiltFat)
    return false;
  // A rebuilt volume answers from its own table copy; without any table nothing is known to be
  // used.
  if ((!fat || length == 0) && volume.fsKind == kFsKindRebuiltFat) {
    fat = volume.fatCopy;
    length = volume.fatCopyBytes;
  }
  if (!fat || length == 0) return true;
  const uint64_t first = (w0 - g.dataStart) / g.sectorsPerCluster + 2;
  const uint64_t lastCluster = (w1 - g.dataStart) / g.sectorsPerCluster + 2;
  for (uint64_t i = first; i <= lastCluster && i <= UINT32_MAX; ++i) {
    uint32_t value = 0;
    if (!ReadFatTableEntry(fat, length, g.entryBits, static_cast<uint32_t>(i), value)) break;
    if (value == 0) return true;
  }
  return false;
}

// ---- Carved FAT32 tables against directory hits ----

namespace {

// The directory clusters of one candidate check: which were read (loops in damaged trees end
// there) and how many entries agreed so far.
struct TableCheck {
  const DiskHandle& handle;
  const std::set<uint64_t>& hitStarts;
  const FatTableCandidate& candidate;
  uint32_t sectorsPerCluster;
  uint64_t firstHit;
  uint32_t entryCount;
  uint32_t count = 0;
  std::set<uint64_t> checked;
};

enum class CheckResult { kContradicts, kMatched, kGoOn };

// Entries of one directory cluster against the candidate's chains; subdirectories found go to
// subdirs.
CheckResult CountFatConsistentEntries(TableCheck& t, const uint8_t* buffer, uint32_t bytes,
                                      std::vector<uint64_t>& subdirs) {
  const uint32_t clusterBytes = t.sectorsPerCluster * kSectorSize;
  for (uint32_t sector = 0; sector + kSectorSize <= bytes; sector += kSectorSize) {
    if (!IsPlausibleDirSector(buffer + sector, kSectorSize)) break;
    for (uint32_t off = 0; off < kSectorSize; off += kEntry) {
      const uint8_t* e = buffer + sector + off;
      if (e[0] == 0x00) return CheckResult::kGoOn;
      const uint8_t attr = e[11];
      if ((attr & 0x3F) == kFatAttrLongName || (attr & kFatAttrVolumeLabel) || e[0] == kFatDeletedMark) continue;
      if (!IsPlausibleShortEntry(e)) continue;
      const bool folder = (attr & kFatAttrDirectory) != 0;
      if (folder && e[0] == '.' && sector == 0 && off < 2 * kEntry) continue;
      const uint32_t k = FullStartCluster(e) & 0x0FFFFFFF;
      if (k < 2 || k >= t.entryCount) continue;
      if (Fat32Entry(t.candidate, k - 1) == k) return CheckResult::kContradicts;
      const uint32_t next = Fat32Entry(t.candidate, k);
      const uint32_t size = LoadLe32(e + 28);
      if (folder) {
        if (next == 0) return CheckResult::kContradicts;
        subdirs.push_back(t.firstHit + static_cast<uint64_t>(k - 2) * t.sectorsPerCluster);
      } else if (size == 0) {
        continue;
      } else if (size <= clusterBytes) {
        if (!IsEndOfChain32(next)) return CheckResult::kContradicts;
      } else if (next == 0 || IsEndOfChain32(next)) {
        return CheckResult::kContradicts;
      }
      if (++t.count >= kMatchCount) return CheckResult::kMatched;
    }
  }
  return CheckResult::kGoOn;
}

// The directory at lba and the directories below it, depth-first; a directory without a hit at
// its sector is not checked.
CheckResult CheckFatTableAgainstDir(TableCheck& t, uint64_t lba) {
  std::vector<uint64_t> pending{lba};
  const uint32_t bytes = t.sectorsPerCluster * kSectorSize;
  HeapBytes buffer = AllocHeapBytes(bytes, kTagFatTableCheck);
  while (!pending.empty()) {
    const uint64_t at = pending.back();
    pending.pop_back();
    if (!t.hitStarts.count(at) || !t.checked.insert(at).second) continue;
    ReadSectors(t.handle, buffer.get(), at, t.sectorsPerCluster);
    std::vector<uint64_t> subdirs;
    const CheckResult r = CountFatConsistentEntries(t, buffer.get(), bytes, subdirs);
    if (r != CheckResult::kGoOn) return r;
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
  return CheckResult::kGoOn;
}

}  // namespace

bool MatchFatTable(const DiskHandle& handle, const std::vector<uint64_t>& dirHitStarts,
                   uint32_t sectorsPerCluster, const std::vector<FatTableCandidate>& candidates,
                   uint32_t& index) {
  if (dirHitStarts.empty() || candidates.empty() || sectorsPerCluster == 0 || sectorsPerCluster > 128)
    return false;
  const uint64_t firstHit = dirHitStarts.front();
  const std::set<uint64_t> hitStarts(dirHitStarts.begin(), dirHitStarts.end());
  for (uint32_t i = index; i < candidates.size(); ++i) {
    const FatTableCandidate& c = candidates[i];
    if (!c.entries || c.firstSector >= firstHit || firstHit - c.firstSector >= kMaxTableDistance) continue;
    const uint32_t entryCount = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c.sectorCount} * 128, UINT32_MAX));
    TableCheck t{handle, hitStarts, c, sectorsPerCluster, firstHit, entryCount, 0, {}};
    const CheckResult r = CheckFatTableAgainstDir(t, firstHit);
    if (r == CheckResult::kContradicts) return false;
    if (r == CheckResult::kMatched) {
      Trace(U16("MatchFatTable MatchNum: " + std::to_string(t.count) + "  FatTableLba: " +
                std::to_string(c.firstSector) + "  FatTableSize: " + std::to_string(uint64_t{c.sectorCount} * 512)));
      index = i;
      return true;
    }
  }
  return false;
}
