#include "ScanSave/ScanSaveFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "Base/CheckedHeap.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Base/Trace.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/SignatureMatch.h"
#include "Carve/Video/MtsFragmentItem.h"
#include "Carve/Video/VideoPayload.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "Platform/UiBridge.h"
#include "Recover/Copier.h"
#include "Recover/TargetLayers.h"
#include "Recover/TargetPlace.h"
#include "ScanSave/ScanSaveIndex.h"

namespace {

// Arrays of this many values or more are read past and dropped.
constexpr uint32_t kSampleArrayLoadLimit = 0x100000;
constexpr uint8_t kMagic[4] = {'Q', 'V', 'D', '2'};
constexpr uint16_t kTagLoadedSector = 223;
constexpr uint16_t kTagLoadedMftSummary = 225;
constexpr uint16_t kTagLoadedRunList = 226;
constexpr uint16_t kTagLoadedFatDir = 229;
constexpr uint16_t kTagLoadedExfatDir = 231;
// Progress is posted every so many hits.
constexpr uint32_t kProgressEvery = 1024;
// Temporary files of saves in progress; what a crash leaves of them goes at the next save.
constexpr char kTempPrefix[] = ".SaveTemp-";

std::mutex SaveLock;  // one save at a time: a save removes the leftovers of earlier ones

bool IsSectorCopyType(uint32_t type) {
  return type == kStructureMbr || type == kStructureEbr || type == kStructureNtfsBoot || type == kStructureFat16Boot ||
         type == kStructureFat32Boot || type == kStructureExfatBoot;
}

bool IsSampleListType(uint32_t type) { return type >= 203 && type <= 206; }

// ---- little helpers over the stream ----

uint32_t Put32(ScanSaveStream& s, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  return ScanFileWrite(s, b, 4);
}

uint32_t Put64(ScanSaveStream& s, uint64_t v) {
  uint8_t b[8];
  StoreLe64(b, v);
  return ScanFileWrite(s, b, 8);
}

uint32_t PutZeros(ScanSaveStream& s, size_t n) {
  static const uint8_t zeros[512] = {};
  while (n > 0) {
    const size_t piece = std::min(n, sizeof(zeros));
    if (!ScanFileWrite(s, zeros, piece)) return 0;
    n -= piece;
  }
  return 1;
}

// A payload block of a fixed size: the hit's block when it is at least that large, else zeros.
uint32_t PutBlock(ScanSaveStream& s, const void* extra, size_t size) {
  if (extra && CheckedBlockSize(extra) >= size) return ScanFileWrite(s, extra, size);
  return PutZeros(s, size);
}

uint32_t Get32(ScanSaveStream& s, uint32_t& v) {
  uint8_t b[4];
  if (!ScanFileRead(4, s, b)) return 0;
  v = LoadLe32(b);
  return 1;
}

uint32_t Get64(ScanSaveStream& s, uint64_t& v) {
  uint8_t b[8];
  if (!ScanFileRead(8, s, b)) return 0;
  v = LoadLe64(b);
  return 1;
}

void* ReadNewBlock(ScanSaveStream& s, size_t size, uint16_t tag) {
  if (!ScanFileHolds(s, size)) return nullptr;
  void* block = AllocMem(static_cast<uint32_t>(size), tag);
  if (!ScanFileRead(size, s, block)) {
    FreeMem(block);
    return nullptr;
  }
  return block;
}

// ---- MFT record summary (37 bytes) ----

uint32_t PutMftSummary(ScanSaveStream& s, const MftHitSummary* m) {
  uint8_t b[kMftSummaryFileSize] = {};
  const uint16_t nameLength = m && m->name ? m->nameLength : 0;
  const uint16_t runLength = m && m->runList ? m->runListLength : 0;
  if (m) {
    StoreLe32(b + 0, m->parent);
    StoreLe32(b + 4, m->recordNumber);
    // 8 and 12: the pointer slots stay zero.
    StoreLe16(b + 16, nameLength);
    StoreLe16(b + 18, runLength);
    StoreLe64(b + 20, m->dataSize);
    StoreLe64(b + 28, m->allocatedSize);
    b[36] = m->flags;
  }
  if (!ScanFileWrite(s, b, sizeof(b))) return 0;
  for (uint16_t i = 0; i < nameLength; ++i) {
    uint8_t unit[2];
    StoreLe16(unit, m->name[i]);
    if (!ScanFileWrite(s, unit, 2)) return 0;
  }
  return runLength == 0 || ScanFileWrite(s, m->runList, runLength);
}

MftHitSummary* GetMftSummary(ScanSaveStream& s) {
  uint8_t b[kMftSummaryFileSize];
  if (!ScanFileRead(sizeof(b), s, b)) return nullptr;
  const uint16_t nameLength = LoadLe16(b + 16);
  const uint16_t runLength = LoadLe16(b + 18);
  if (!ScanFileHolds(s, uint64_t{nameLength} * 2 + runLength)) return nullptr;
  auto* m = new (AllocMem(sizeof(MftHitSummary), kTagLoadedMftSummary)) MftHitSummary{};
  m->parent = LoadLe32(b + 0);
  m->recordNumber = LoadLe32(b + 4);
  m->dataSize = LoadLe64(b + 20);
  m->allocatedSize = LoadLe64(b + 28);
  m->flags = b[36];
  bool ok = true;
  if (nameLength != 0) {
    // Names are short: a buffer on the stack serves all but the longest.
    uint8_t rawSmall[512];
    char16_t unitsSmall[256];
    std::vector<uint8_t> rawLarge;
    std::vector<char16_t> unitsLarge;
    uint8_t* raw = rawSmall;
    char16_t* units = unitsSmall;
    if (nameLength > 256) {
      rawLarge.resize(size_t{nameLength} * 2);
      unitsLarge.resize(nameLength);
      raw = rawLarge.data();
      units = unitsLarge.data();
    }
    ok = ScanFileRead(size_t{nameLength} * 2, s, raw) != 0;
    for (size_t i = 0; ok && i < nameLength; ++i) units[i] = static_cast<char16_t>(LoadLe16(raw + 2 * i));
    // A name from the file is repaired as a name from the disk is: it may become part of a path.
    ok = ok && CopyNameSanitized(units, nameLength, m->name);
    if (ok) m->nameLength = nameLength;
  }
  if (ok && runLength != 0) {
    m->runList = static_cast<uint8_t*>(ReadNewBlock(s, runLength, kTagLoadedRunList));
    ok = m->runList != nullptr;
    if (ok) m->runListLength = runLength;
  }
  if (!ok) {
    FreeMftHitSummary(*m);
    FreeMem(m);
    return nullptr;
  }
  return m;
}

}  // namespace

LoadedScanSave::~LoadedScanSave() { FreeScanHits(hits); }

bool IsSavedHitType(uint32_t type) {
  return (type >= kFirstFileType && type <= kLastFileType) || (type >= kFirstVideoItem && type <= kLastVideoItem) ||
         (type >= kFirstStructureHitType && type <= kLastStructureHitType) || type == kHitTypeNone;
}

// ---- Writing ----

std::u16string ScanSaveDescription(std::u16string_view text) {
  return CutToCodePoints(text, kScanSaveMaxDescriptionBytes / 2);
}

uint32_t WriteScanSaveHeader(ScanSaveStream& s, const ScanSaveHeader& h) {
  const std::u16string description = ScanSaveDescription(h.description);
  if (!ScanFileWrite(s, kMagic, 4) || !ScanFileWriteText(s, description)) return 0;
  const uint32_t m = h.mapBytes;
  if (!Put32(s, m)) return 0;
  if (m <= kScanSaveMaxMapBytes) {
    if (h.map.size() != m || !ScanFileWrite(s, h.map.data(), m)) return 0;
  }
  return Put64(s, h.cursor) && Put64(s, h.rangeStart) && Put64(s, h.rangeEnd);
}

uint32_t SaveSampleArrays(const SampleArrayList* list, ScanSaveStream& s, bool wide) {
  // The video code's file form: arrays that cannot stand in the file are left out and not counted.
  std::vector<uint8_t> bytes;
  bytes.reserve(SampleArraysFileSize(list, wide));
  AppendSampleArraysBytes(list, bytes, wide);
  return ScanFileWrite(s, bytes.data(), bytes.size());
}

uint32_t WriteScanHit(ScanSaveStream& s, const ScanHit& hit) {
  const uint32_t type = hit.type;
  if (type == kHitMtsStart || type == kHitMtsFragment) {
    // The item's second form, told by the sub-code byte.
    ScanHit written = hit;
    written.subCode = kMtsItemSecondFormSubCode;
    const ScanHitShortBytes form = WriteScanHitShortBytes(written);
    const auto* item = static_cast<const MtsFragmentItem*>(hit.extra);
    const MtsFragmentItemBytes bytes = WriteMtsFragmentItemBytes(item ? *item : MtsFragmentItem{});
    return ScanFileWrite(s, form.data(), form.size()) && ScanFileWrite(s, bytes.data(), bytes.size());
  }
  const bool sizeKnown = hit.subCode == kHitSizeKnown;
  const auto* moov = type == kHitMoov && sizeKnown ? static_cast<const MoovRecord*>(hit.extra) : nullptr;
  // A moov of a file beyond 4 GiB: its arrays in the wide form, told by the sub-code byte.
  const bool wide = moov && SampleArraysNeedWideForm(moov->samples.get());
  ScanHit written = hit;
  if (wide) written.subCode = kMoovWideFormSubCode;
  if (type < kFileTypeLimit && sizeKnown && hit.cut) written.subCode = kCutFileSubCode;
  const ScanHitShortBytes form = WriteScanHitShortBytes(written);
  if (!ScanFileWrite(s, form.data(), form.size())) return 0;
  if (type < kFileTypeLimit) {
    const bool info = hit.extra && CheckedBlockSize(hit.extra) == sizeof(CarvedFileInfo);
    const uint8_t flag = info ? 1 : 0;
    if (!ScanFileWrite(s, &flag, 1)) return 0;
    if (!info) return 1;
    const CarvedFileInfoBytes bytes = WriteCarvedFileInfo(*static_cast<const CarvedFileInfo*>(hit.extra));
    return ScanFileWrite(s, bytes.data(), bytes.size());
  }
  if (type == 200) return Put64(s, hit.size);
  if (type == 201) {
    if (!sizeKnown) return 1;
    std::vector<uint8_t> bytes;
    const MoovRecord empty;
    AppendMoovRecordBytes(moov ? *moov : empty, bytes);
    return ScanFileWrite(s, bytes.data(), bytes.size()) &&
           SaveSampleArrays(moov ? moov->samples.get() : nullptr, s, wide);
  }
  if (type == 202) {
    if (!sizeKnown) return 1;
    const auto* mdat = static_cast<const MdatRecord*>(hit.extra);
    std::vector<uint8_t> bytes;
    AppendMdatRecordBytes(mdat ? *mdat : MdatRecord{}, bytes);
    return ScanFileWrite(s, bytes.data(), bytes.size());
  }
  if (IsSampleListType(type))
    return sizeKnown ? SaveSampleArrays(static_cast<const SampleArrayList*>(hit.extra), s, false) : 1;
  if (IsSectorCopyType(type)) return PutBlock(s, hit.extra, kSectorCopyFileSize);
  if (type == kStructureFileRecord) return PutMftSummary(s, static_cast<const MftHitSummary*>(hit.extra));
  if (type == kStructureIndx) return Put32(s, static_cast<uint32_t>(hit.size));
  if (type == kStructureFatDir) {
    const auto* fat = static_cast<const FatDirSummary*>(hit.extra);
    const FatDirSummaryBytes bytes = WriteFatDirSummary(fat ? *fat : FatDirSummary{});
    return ScanFileWrite(s, bytes.data(), bytes.size());
  }
  if (type == kStructureExfatDir) return PutBlock(s, hit.extra, kExfatDirSummaryFileSize);
  return 1;
}

namespace {

constexpr uint8_t kTrailerMagic[4] = {'Q', 'V', 'D', 'T'};
// The trailer forms: where each keeps its fields (0: it has none). All begin with the magic and the
// length.
struct TrailerForm {
  size_t size;
  uint32_t version;
  size_t offVersion, offDigest, offNotRead, offEntry, offBodyLength, offCrc;
};
constexpr TrailerForm kTrailerForm{kScanSaveTrailerSize, kScanSaveTrailerVersion, 8, 12, 0, 28, 2208, 2216};
constexpr TrailerForm kNotReadTrailerForm{kScanSaveNotReadTrailerSize, kScanSaveNotReadTrailerVersion, 8, 12, 28, 36,
                                          2216, 2224};
constexpr TrailerForm kFirstTrailerForm{kScanSaveFirstTrailerSize, 1, 0, 8, 0, 24, 2204, 2212};
constexpr const TrailerForm* kTrailerForms[] = {&kTrailerForm, &kNotReadTrailerForm, &kFirstTrailerForm};
constexpr size_t kLongestTrailerForm = kScanSaveNotReadTrailerSize;
static_assert(kTrailerForm.offEntry + kScanSaveIndexEntrySize == kTrailerForm.offBodyLength);
static_assert(kTrailerForm.offBodyLength + 8 == kTrailerForm.offCrc && kTrailerForm.offCrc + 4 == kScanSaveTrailerSize);
static_assert(kNotReadTrailerForm.offNotRead == kNotReadTrailerForm.offDigest + 16 &&
              kNotReadTrailerForm.offNotRead + 8 == kNotReadTrailerForm.offEntry);
static_assert(kNotReadTrailerForm.offEntry + kScanSaveIndexEntrySize == kNotReadTrailerForm.offBodyLength);
static_assert(kNotReadTrailerForm.offBodyLength + 8 == kNotReadTrailerForm.offCrc &&
              kNotReadTrailerForm.offCrc + 4 == kScanSaveNotReadTrailerSize);
static_assert(kFirstTrailerForm.offEntry + kScanSaveIndexEntrySize == kFirstTrailerForm.offBodyLength);
static_assert(kFirstTrailerForm.offCrc + 4 == kScanSaveFirstTrailerSize);
static_assert(kScanSaveNotReadTrailerSize >= kScanSaveTrailerSize && kScanSaveNotReadTrailerSize >= kScanSaveFirstTrailerSize);

// The form a trailer is written in: that of its version (a copy of a save sealed by the first form
// keeps that form: its digest is of that form's kind), and the one that names the reads that failed
// whenever a read of its digest did.
const TrailerForm& FormOf(const ScanSaveTrailer& t) {
  if (t.version == kFirstTrailerForm.version) return kFirstTrailerForm;
  return t.notRead != 0 || t.version == kNotReadTrailerForm.version ? kNotReadTrailerForm : kTrailerForm;
}

const TrailerForm* FormOfSize(size_t size) {
  for (const TrailerForm* form : kTrailerForms) {
    if (form->size == size) return form;
  }
  return nullptr;
}
// A trailer longer than this is no trailer of any version.
constexpr uint32_t kMostTrailerBytes = 0x10000;

// The hit table's hits in bucket order, read in place (the table does not change while a save
// runs: the scan threads are idle or waiting), but those starting in [dropFirst, dropEnd).
template <typename Sink>
bool WalkTableHits(uint64_t dropFirst, uint64_t dropEnd, Sink sink) {
  for (const auto& bucket : ScanHitTable.buckets) {
    if (!bucket) continue;
    for (const ScanHit& hit : *bucket) {
      if (hit.start >= dropFirst && hit.start < dropEnd) continue;
      if (!IsSavedHitType(hit.type)) continue;
      if (!sink(hit)) return false;
    }
  }
  return true;
}

uint32_t WriteTableHits(ScanSaveStream& s, const std::atomic<uint32_t>* job, uint64_t dropFirst, uint64_t dropEnd) {
  uint32_t count = 0;
  WalkTableHits(dropFirst, dropEnd, [&](const ScanHit&) {
    ++count;
    return true;
  });
  ProgressBlock progress;
  progress.kind = kProgressSaveScanData;
  progress.units.total = count;
  PostProgressBlock(progress);
  if (!Put32(s, count)) return 0;
  uint32_t written = 0;
  const bool ok = WalkTableHits(dropFirst, dropEnd, [&](const ScanHit& hit) {
    if (job && job->load(std::memory_order_relaxed) == kJobStopped) return false;
    if (!WriteScanHit(s, hit)) return false;
    if (++written % kProgressEvery == 0) {
      progress.units.done = written;
      PostProgressBlock(progress);
    }
    return true;
  });
  progress.units.done = written;
  PostProgressBlock(progress);
  return ok ? 1 : 0;
}

// The trailer's bytes before its checksum, in its form (FormOf).
std::vector<uint8_t> TrailerBytes(const ScanSaveTrailer& t, uint64_t bodyLength) {
  const TrailerForm& form = FormOf(t);
  std::vector<uint8_t> b(form.offCrc);
  std::memcpy(b.data(), kTrailerMagic, 4);
  StoreLe32(&b[4], static_cast<uint32_t>(form.size));
  if (form.offVersion) StoreLe32(&b[form.offVersion], form.version);
  std::memcpy(&b[form.offDigest], t.digest.bytes, sizeof(t.digest.bytes));
  if (form.offNotRead) StoreLe64(&b[form.offNotRead], t.notRead);
  EncodeScanSaveIndexEntry(t.entry, &b[form.offEntry]);
  StoreLe64(&b[form.offBodyLength], bodyLength);
  return b;
}

// The fields of a whole trailer of `size` bytes whose magic and length are right (its checksum is
// not looked at): kOtherVersion for a form or version this one does not read, kDamaged when the
// bytes are no trailer.
SavedScanFault DecodeTrailer(const uint8_t* b, size_t size, ScanSaveTrailer& out, uint64_t& bodyLength) {
  if (size < 8 || std::memcmp(b, kTrailerMagic, 4) != 0 || LoadLe32(b + 4) != size) return SavedScanFault::kDamaged;
  const TrailerForm* form = FormOfSize(size);
  if (!form) return SavedScanFault::kOtherVersion;
  out.version = form->offVersion ? LoadLe32(b + form->offVersion) : form->version;
  if (out.version != form->version) return SavedScanFault::kOtherVersion;
  std::memcpy(out.digest.bytes, b + form->offDigest, sizeof(out.digest.bytes));
  out.notRead = form->offNotRead ? LoadLe64(b + form->offNotRead) : 0;
  DecodeScanSaveIndexEntry(b + form->offEntry, out.entry);
  bodyLength = LoadLe64(b + form->offBodyLength);
  return SavedScanFault::kNone;
}

// The trailer standing at the end of a file of `size` bytes, read through readAt (offset, count,
// destination): a trailer of a form this version reads, naming the length before it.
template <typename ReadAt>
bool TrailerAtEnd(uint64_t size, ReadAt readAt, ScanSaveTrailer& out) {
  for (const TrailerForm* form : kTrailerForms) {
    uint8_t bytes[kLongestTrailerForm];
    uint64_t bodyLength = 0;
    if (size >= form->size && readAt(size - form->size, form->size, bytes) &&
        DecodeTrailer(bytes, form->size, out, bodyLength) == SavedScanFault::kNone && bodyLength == size - form->size) {
      return true;
    }
  }
  return false;
}

// Whether a trailer stands at the end of what the read stream reads: its length is then whole.
bool StreamEndsWithTrailer(const ScanSaveStream& s) {
  ScanSaveTrailer unused;
  return TrailerAtEnd(
      s.fileSize,
      [&](uint64_t at, size_t n, uint8_t* to) {
        return s.fd >= 0 && pread(s.fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      },
      unused);
}

// Whether the checksum at the end of a file with a trailer at its end holds over every byte before
// it, read apart from the stream (whose parse stopped somewhere before).
bool TrailerChecksumHolds(const ScanSaveStream& s) {
  ScanSaveTrailer unused;
  const auto readAt = [&](uint64_t at, size_t n, uint8_t* to) {
    return s.fd >= 0 && pread(s.fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  if (s.fileSize < 4 || !TrailerAtEnd(s.fileSize, readAt, unused)) return false;
  std::vector<uint8_t> piece(kScanStreamFlushBytes);
  uLong crc = crc32_z(0, nullptr, 0);
  for (uint64_t at = 0; at < s.fileSize - 4;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), s.fileSize - 4 - at));
    if (!readAt(at, n, piece.data())) return false;
    crc = crc32_z(crc, piece.data(), n);
    at += n;
  }
  uint8_t stored[4];
  return readAt(s.fileSize - 4, 4, stored) && LoadLe32(stored) == static_cast<uint32_t>(crc);
}

}  // namespace

uint32_t WriteScanSaveTrailer(ScanSaveStream& s, const ScanSaveTrailer& trailer) {
  // What was written so far is the body.
  const std::vector<uint8_t> bytes = TrailerBytes(trailer, ScanFileConsumed(s));
  if (!ScanFileWrite(s, bytes.data(), bytes.size())) return 0;
  return Put32(s, ScanFileChecksum(s));
}

uint32_t WriteScanSaveStream(ScanSaveStream& s, const ScanSaveHeader& header, const ScanSaveTrailer& trailer,
                             const std::atomic<uint32_t>* job, uint64_t dropFirst, uint64_t dropEnd) {
  return WriteScanSaveHeader(s, header) && WriteTableHits(s, job, dropFirst, dropEnd) &&
         WriteScanSaveTrailer(s, trailer);
}

// ---- Reading ----

uint32_t ReadScanSaveHeader(ScanSaveStream& s, ScanSaveHeader& out) {
  out = ScanSaveHeader{};
  uint8_t magic[4];
  if (!ScanFileRead(4, s, magic) || std::memcmp(magic, kMagic, 3) != 0) return 0;
  uint32_t n = 0;
  if (!Get32(s, n) || n > kScanSaveMaxDescriptionBytes || n % 2 != 0) return 0;
  uint8_t text[kScanSaveMaxDescriptionBytes];
  if (!ScanFileRead(n, s, text)) return 0;
  out.description.resize(n / 2);
  for (uint32_t i = 0; i < n / 2; ++i) out.description[i] = static_cast<char16_t>(LoadLe16(text + 2 * i));
  if (!Get32(s, out.mapBytes)) return 0;
  if (out.mapBytes <= kScanSaveMaxMapBytes) {
    if (!ScanFileHolds(s, out.mapBytes)) return 0;
    out.map.resize(out.mapBytes);
    if (!ScanFileRead(out.mapBytes, s, out.map.data())) return 0;
  }
  return Get64(s, out.cursor) && Get64(s, out.rangeStart) && Get64(s, out.rangeEnd);
}

bool LoadSampleArrays(ScanSaveStream& s, std::unique_ptr<SampleArrayList>& out, bool wide) {
  out.reset();
  const uint64_t width = wide ? 8 : 4;
  uint32_t count = 0;
  if (!Get32(s, count) || !ScanFileHolds(s, uint64_t{count} * 9)) return false;
  auto list = std::make_unique<SampleArrayList>();
  list->arrays.reserve(count);
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = 0;
    if (!Get32(s, k)) return false;
    const uint64_t body = uint64_t{k} * width + 5;
    // The writer never writes a block of 8 MiB or more.
    if (body + 4 >= kMaxArrayFileBlock || !ScanFileHolds(s, body)) return false;
    if (k >= kSampleArrayLoadLimit) {
      if (!ScanFileSkip(s, body)) return false;
      continue;
    }
    bytes.resize(static_cast<size_t>(body));
    if (!ScanFileRead(bytes.size(), s, bytes.data())) return false;
    auto array = std::make_unique<CountedArray>();
    array->values.resize(k);
    for (uint32_t v = 0; v < k; ++v)
      array->values[v] = wide ? LoadLe64(&bytes[8 * size_t{v}]) : LoadLe32(&bytes[4 * size_t{v}]);
    std::memcpy(array->spare.data(), &bytes[static_cast<size_t>(width) * k], array->spare.size());
    list->arrays.push_back(std::move(array));
  }
  out = std::move(list);
  return true;
}

std::unique_ptr<MoovRecord> LoadMoovRecord(ScanSaveStream& s, bool wide) {
  uint8_t bytes[kMoovRecordFileSize];
  if (!ScanFileRead(sizeof(bytes), s, bytes)) return nullptr;
  auto moov = std::make_unique<MoovRecord>();
  ReadMoovRecordBytes(bytes, sizeof(bytes), *moov);
  if (!LoadSampleArrays(s, moov->samples, wide)) return nullptr;
  return moov;
}

std::unique_ptr<MdatRecord> LoadMdatRecord(ScanSaveStream& s) {
  uint8_t bytes[kMdatRecordFileSize];
  if (!ScanFileRead(sizeof(bytes), s, bytes)) return nullptr;
  auto mdat = std::make_unique<MdatRecord>();
  ReadMdatRecordBytes(bytes, sizeof(bytes), *mdat);
  return mdat;
}

uint32_t ReadScanHit(ScanSaveStream& s, ScanHit& out) {
  uint8_t form[kScanHitShortFileSize];
  if (!ScanFileRead(sizeof(form), s, form)) return 0;
  ScanHit hit;
  ReadScanHitShortBytes(form, sizeof(form), hit);
  const uint32_t type = hit.type;
  if (!IsSavedHitType(type)) return 0;
  // A moov written with its arrays in the wide form is a parsed one all the same.
  const bool wide = type == kHitMoov && hit.subCode == kMoovWideFormSubCode;
  if (wide) hit.subCode = kHitSizeKnown;
  if (type < kFileTypeLimit && hit.subCode == kCutFileSubCode) {
    hit.subCode = kHitSizeKnown;
    hit.cut = true;
  }
  const bool sizeKnown = hit.subCode == kHitSizeKnown;
  bool ok = true;
  if (type < kFileTypeLimit) {
    uint8_t flag = 0;
    ok = ScanFileRead(1, s, &flag) && flag <= 1;
    if (ok && flag == 1) {
      uint8_t bytes[kCarvedFileInfoFileSize];
      ok = ScanFileRead(sizeof(bytes), s, bytes) != 0;
      if (ok) hit.extra = ReadCarvedFileInfo(bytes, sizeof(bytes));
    }
  } else if (type == 200) {
    // The size again: the two must agree.
    uint64_t again = 0;
    ok = Get64(s, again) && again == hit.size;
  } else if (type == 201) {
    if (sizeKnown) ok = (hit.extra = LoadMoovRecord(s, wide).release()) != nullptr;
  } else if (type == 202) {
    if (sizeKnown) ok = (hit.extra = LoadMdatRecord(s).release()) != nullptr;
  } else if (IsSampleListType(type)) {
    std::unique_ptr<SampleArrayList> list;
    if (sizeKnown) ok = LoadSampleArrays(s, list, false);
    hit.extra = list.release();
  } else if (type == kHitMtsStart || type == kHitMtsFragment) {
    // Earlier versions wrote the first form, with the sub-code the hit has in memory.
    const size_t size =
        hit.subCode == kMtsItemSecondFormSubCode ? kMtsFragmentItemSecondFormSize : kMtsFragmentItemFileSize;
    hit.subCode = kCarveFailed;
    uint8_t bytes[kMtsFragmentItemSecondFormSize];
    ok = ScanFileRead(size, s, bytes) != 0;
    if (ok) {
      MtsFragmentItem* item = NewMtsFragmentItem();
      ReadMtsFragmentItemBytes(bytes, size, *item);
      hit.extra = item;
    }
  } else if (IsSectorCopyType(type)) {
    ok = (hit.extra = ReadNewBlock(s, kSectorCopyFileSize, kTagLoadedSector)) != nullptr;
  } else if (type == kStructureFileRecord) {
    ok = (hit.extra = GetMftSummary(s)) != nullptr;
  } else if (type == kStructureIndx) {
    uint32_t owner = 0;
    ok = Get32(s, owner) != 0;
    hit.size = owner;
  } else if (type == kStructureFatDir) {
    uint8_t bytes[kFatDirSummaryFileSize];
    FatDirSummary summary;
    ok = ScanFileRead(sizeof(bytes), s, bytes) && ReadFatDirSummary(bytes, sizeof(bytes), summary);
    if (ok) hit.extra = new (AllocMem(sizeof(FatDirSummary), kTagLoadedFatDir)) FatDirSummary(summary);
  } else if (type == kStructureExfatDir) {
    ok = (hit.extra = ReadNewBlock(s, kExfatDirSummaryFileSize, kTagLoadedExfatDir)) != nullptr;
  }
  if (!ok) {
    FreeScanHitExtra(hit);
    return 0;
  }
  out = hit;
  return 1;
}

uint32_t ReadScanHits(ScanSaveStream& s, const std::atomic<uint32_t>* state, std::vector<ScanHit>& out) {
  uint32_t count = 0;
  // Every hit takes at least its 18 bytes: a count the file cannot hold is damage.
  if (!Get32(s, count) || !ScanFileHolds(s, uint64_t{count} * kScanHitShortFileSize)) return 0;
  out.reserve(out.size() + count);
  ProgressBlock progress;
  progress.kind = kProgressReadScanData;
  progress.units.total = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (state && state->load(std::memory_order_relaxed) == kScanStopRequested) return 0;
    ScanHit hit;
    if (!ReadScanHit(s, hit)) return 0;
    out.push_back(hit);
    if ((i + 1) % kProgressEvery == 0) {
      progress.units.done = i + 1;
      PostProgressBlock(progress);
    }
  }
  progress.units.done = count;
  PostProgressBlock(progress);
  return 1;
}

SavedScanFault ReadScanSaveTrailer(ScanSaveStream& s, ScanSaveTrailer& out) {
  const uint64_t bodyLength = ScanFileConsumed(s);
  const uint64_t rest = ScanFileRemaining(s);
  uint8_t head[8] = {};
  const size_t seen = static_cast<size_t>(std::min<uint64_t>(rest, sizeof(head)));
  if (!ScanFileRead(seen, s, head) || std::memcmp(head, kTrailerMagic, std::min<size_t>(seen, 4)) != 0) {
    return SavedScanFault::kDamaged;
  }
  if (seen < sizeof(head)) return SavedScanFault::kCutShort;
  const uint32_t stated = LoadLe32(head + 4);
  if (stated > rest) {
    return FormOfSize(stated) ? SavedScanFault::kCutShort : SavedScanFault::kDamaged;
  }
  if (stated < rest || stated < 12 || stated > kMostTrailerBytes) return SavedScanFault::kDamaged;
  // Every form ends with the checksum of all before it: a trailer of another form whose checksum
  // holds was written by another version, one whose checksum fails is damaged.
  std::vector<uint8_t> bytes(stated);
  std::memcpy(bytes.data(), head, sizeof(head));
  if (!ScanFileRead(stated - 12, s, bytes.data() + sizeof(head))) return SavedScanFault::kDamaged;
  const uint32_t crc = ScanFileChecksum(s);
  uint32_t stored = 0;
  if (!Get32(s, stored) || stored != crc) return SavedScanFault::kDamaged;
  StoreLe32(&bytes[stated - 4], stored);
  uint64_t statedLength = 0;
  const SavedScanFault fault = DecodeTrailer(bytes.data(), stated, out, statedLength);
  if (fault != SavedScanFault::kNone) return fault;
  return statedLength == bodyLength ? SavedScanFault::kNone : SavedScanFault::kDamaged;
}

bool PeekScanSaveTrailer(const std::u16string& path, ScanSaveTrailer& out) {
  uint64_t size = 0;
  const int fd = OpenNamedFileForReading(ScanSaveOsPath(path), size);
  if (fd < 0) return false;
  const bool ok = TrailerAtEnd(
      size,
      [&](uint64_t at, size_t n, uint8_t* to) {
        return pread(fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      },
      out);
  close(fd);
  return ok;
}

SavedScanFault ReadSavedScan(ScanSaveStream& s, const std::atomic<uint32_t>* state, LoadedScanSave& out) {
  FreeScanHits(out.hits);
  out.sealed = false;
  SavedScanFault fault = SavedScanFault::kNone;
  if (!ReadScanSaveHeader(s, out.header) || !ReadScanHits(s, state, out.hits)) {
    if (state && state->load() == kScanStopRequested) {
      fault = SavedScanFault::kStopped;
    } else if (s.ranOut && !StreamEndsWithTrailer(s)) {
      // Running out is a file cut short, unless its trailer stands at its end: then its length is
      // whole and a count in it was damaged.
      fault = SavedScanFault::kCutShort;
    } else if (StreamEndsWithTrailer(s) && !TrailerChecksumHolds(s)) {
      fault = SavedScanFault::kDamaged;
    } else {
      // Written so (its checksum vouches for the bytes, or an earlier version wrote it without
      // one): it holds values no scan could have saved.
      fault = SavedScanFault::kImpossible;
    }
  } else if (ScanFileRemaining(s) != 0) {
    // A file saved without a trailer ends with the last hit; anything else after it must be a
    // trailer whose checksum holds.
    fault = ReadScanSaveTrailer(s, out.trailer);
    out.sealed = fault == SavedScanFault::kNone;
  }
  if (fault != SavedScanFault::kNone) FreeScanHits(out.hits);
  return fault;
}

uint32_t ParseScanSave(ScanSaveStream& s, const std::atomic<uint32_t>* state, LoadedScanSave& out) {
  return ReadSavedScan(s, state, out) == SavedScanFault::kNone ? 1 : 0;
}

namespace {

// Offsets in boot sectors that tell their kind apart (the detectors that made such hits check the
// same bytes).
constexpr size_t kOemNameOffset = 3, kFat16TypeText = 54, kFat32TypeText = 82;

bool HasSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Whether a sector copy is of the kind of sector its hit type names.
bool SectorCopyFits(uint32_t type, const uint8_t* sector) {
  if (!HasSignature(sector)) return false;
  switch (type) {
    case kStructureMbr:
    case kStructureEbr: return IsValidMbr(sector);
    case kStructureNtfsBoot: return std::memcmp(sector + kOemNameOffset, "NTFS    ", 8) == 0;
    case kStructureExfatBoot: return std::memcmp(sector + kOemNameOffset, "EXFAT   ", 8) == 0;
    case kStructureFat16Boot: return std::memcmp(sector + kFat16TypeText, "FAT16", 5) == 0;
    case kStructureFat32Boot: return std::memcmp(sector + kFat32TypeText, "FAT32", 5) == 0;
    default: return false;
  }
}

}  // namespace

bool LoadedHitHolds(const ScanHit& hit, const std::vector<FileTypeRecord>& types) {
  const uint32_t type = hit.type;
  if (IsFileHitType(type)) return type >= kFirstFileType && type < types.size() && types[type].typeId == type;
  if (!IsSavedHitType(type)) return false;
  const bool sizeKnown = hit.subCode == kHitSizeKnown;
  // A video item's payload names the sector it was found at.
  if (type == kHitMoov && sizeKnown) {
    const auto* moov = static_cast<const MoovRecord*>(hit.extra);
    return moov && moov->position / kSectorSize == hit.start;
  }
  if (type == kHitMdat && sizeKnown) {
    const auto* mdat = static_cast<const MdatRecord*>(hit.extra);
    return mdat && mdat->position / kSectorSize == hit.start;
  }
  if (type == kHitMtsStart || type == kHitMtsFragment) {
    const auto* item = static_cast<const MtsFragmentItem*>(hit.extra);
    return item && item->startSector == hit.start;
  }
  if (IsSectorCopyType(type)) return hit.extra && SectorCopyFits(type, static_cast<const uint8_t*>(hit.extra));
  if (type == kStructureFileRecord) {
    // Only the record's two flag bits and the summary's two are ever set; NTFS names are at most
    // 255 units.
    const auto* m = static_cast<const MftHitSummary*>(hit.extra);
    return m && (m->flags & 0xF0) == 0 && m->nameLength <= 255;
  }
  return true;
}

bool HitLiesOnDisk(const ScanHit& hit, uint64_t diskSectors) {
  if (hit.start >= diskSectors) return false;
  // An INDX hit's size is the record number of its folder, not bytes.
  if (hit.type == kStructureIndx) return true;
  const uint64_t sectorsLeft = diskSectors - hit.start;
  return sectorsLeft > UINT64_MAX / kSectorSize || hit.size <= sectorsLeft * kSectorSize;
}

ScanSaveFit FitLoadedScanToDisk(LoadedScanSave& scan, uint64_t diskSectors) {
  ScanSaveFit fit;
  const uint64_t chunks = std::min<uint64_t>((diskSectors + kChunkSectors - 1) / kChunkSectors, UINT32_MAX);
  // The chunks of the disk the save was made of: its map has one byte for each.
  const uint64_t savedChunks = scan.header.mapBytes;
  const uint64_t savedSectors = savedChunks * kChunkSectors;
  std::vector<uint8_t>& map = scan.header.map;
  map.resize(static_cast<size_t>(chunks), kChunkNotRead);
  for (uint8_t& state : map) {
    if (state != kChunkDone) state = kChunkNotRead;
  }
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  std::vector<ScanHit> kept;
  kept.reserve(scan.hits.size());
  for (ScanHit& hit : scan.hits) {
    const bool holds = LoadedHitHolds(hit, types);
    if (!holds || !HitLiesOnDisk(hit, diskSectors)) {
      ++fit.dropped;
      // Past the end of a smaller disk the save was re-bound to is no damage of the file.
      if (!holds || savedChunks <= chunks || !HitLiesOnDisk(hit, savedSectors)) ++fit.damaged;
      FreeScanHitExtra(hit);
      continue;
    }
    const uint64_t chunk = ChunkIndexOf(hit.start);
    if (chunk < map.size() && map[chunk] == kChunkDone) {
      kept.push_back(hit);
    } else {
      FreeScanHitExtra(hit);  // found again when its chunk is read again
    }
  }
  const auto byStart = [](const ScanHit& a, const ScanHit& b) { return a.start < b.start; };
  if (!std::is_sorted(kept.begin(), kept.end(), byStart)) std::stable_sort(kept.begin(), kept.end(), byStart);
  scan.hits.swap(kept);
  return fit;
}

namespace {
std::unique_ptr<LoadedScanSave> TakeCheckedScan(const std::u16string& path);
}  // namespace

bool LoadScanSaveFile(ScanState* state, const std::u16string& path) {
  InitTypeNames();  // the catalogue the hits' types are checked against
  std::unique_ptr<LoadedScanSave> checked = TakeCheckedScan(path);
  if (!checked) {
    checked = std::make_unique<LoadedScanSave>();
    ScanSaveStream stream;
    if (!ScanFileOpen(stream, path, true)) return false;
    if (!ParseScanSave(stream, state, *checked)) {
      Trace(u"Saved scan refused (unreadable, cut short or failing its checksum): " + path);
      return false;
    }
  }
  LoadedScanSave& loaded = *checked;
  const ScanSaveFit fit = FitLoadedScanToDisk(loaded, ScanSaveDiskSectors(ScannedDevice()));
  if (fit.damaged > kMostDamagedHits) {
    Trace(FormatText(u"Saved scan refused (%u damaged hits): %s", {FormatArg(fit.damaged), FormatArg(path)}));
    return false;
  }
  if (state && state->load() == kScanStopRequested) return false;
  const ScanSaveHeader& h = loaded.header;
  RestoreChunkStateMap(h.map.data(), static_cast<uint32_t>(h.map.size()), h.cursor, h.rangeStart, h.rangeEnd);
  // The hits are sorted and lie inside the table: nothing is refused on the way in.
  LoadHitsIntoTable(loaded.hits, nullptr);
  if (fit.dropped != 0) ShowMessage(FormatText(GetLangCountText(u"SaveDataHitsDropped", fit.dropped), {FormatArg(fit.dropped)}));
  return true;
}

uint32_t SummariseScanSaveFile(const std::u16string& path, ScanSaveSummary& out) {
  ScanSaveStream stream;
  if (!ScanFileOpen(stream, path, true)) return 0;
  LoadedScanSave loaded;
  if (!ParseScanSave(stream, nullptr, loaded)) return 0;
  out.header = loaded.header;
  out.sealed = loaded.sealed;
  std::fill(std::begin(out.stateCounts), std::end(out.stateCounts), 0);
  for (uint8_t b : out.header.map) ++out.stateCounts[b];
  out.hits.clear();
  for (const ScanHit& hit : loaded.hits) {
    ScanHit copy = hit;
    copy.extra = nullptr;
    out.hits.push_back(copy);
  }
  return 1;
}

// ---- Saving ----

namespace {

std::u16string SaveName(const std::tm& t, uint32_t clash) {
  std::u16string name = FormatText(
      u"Save_%04u%02u%02u_%02u%02u%02u",
      {FormatArg(static_cast<uint32_t>(t.tm_year + 1900)), FormatArg(static_cast<uint32_t>(t.tm_mon + 1)),
       FormatArg(static_cast<uint32_t>(t.tm_mday)), FormatArg(static_cast<uint32_t>(t.tm_hour)),
       FormatArg(static_cast<uint32_t>(t.tm_min)), FormatArg(static_cast<uint32_t>(t.tm_sec))});
  if (clash != 0) name += FormatText(u"_%u", {FormatArg(clash)});
  return name + u".dat";
}

// "<path without .dat>_N.dat".
std::u16string ClashName(const std::u16string& path, uint32_t n) {
  const std::u16string stem = path.size() > 4 && path.substr(path.size() - 4) == u".dat" ? path.substr(0, path.size() - 4) : path;
  return stem + FormatText(u"_%u", {FormatArg(n)}) + u".dat";
}

std::u16string BaseName(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string(u".") : path.substr(0, slash);
}

// Removes what crashed saves left in the folder.
void RemoveSaveLeftovers(int folder) {
  const int listing = dup(folder);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, kTempPrefix, sizeof(kTempPrefix) - 1) == 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(folder, name.c_str(), 0);
    }
  }
}

// Puts the temporary file in place under target, or "<target>_N.dat" when target exists; never
// replaces a file. False when no name was free or the folder refuses the link.
bool PlaceWithoutReplacing(int folder, const std::string& temp, const std::u16string& target, std::u16string& placed) {
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::u16string candidate = n == 0 ? target : ClashName(target, n);
    if (candidate.size() > kScanSaveMaxPathUnits) return false;
    const std::string name = ScanSaveOsPath(BaseName(candidate));
    int r = renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link fails on an existing name too.
      r = linkat(folder, temp.c_str(), folder, name.c_str(), 0);
      if (r == 0) unlinkat(folder, temp.c_str(), 0);
    }
    if (r == 0) {
      placed = candidate;
      fsync(folder);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A new temporary file in the folder; fd -1 when it cannot be made.
int MakeTempFile(int folder, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    static std::atomic<uint32_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%d-%08lx-%u", static_cast<int>(getpid()), static_cast<unsigned long>(now.tv_nsec),
                  counter.fetch_add(1));
    name = std::string(kTempPrefix) + suffix;
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the file through a temporary one and puts it in place. `fill` writes the content.
template <typename Fill>
uint32_t WriteBesideAndPlace(const std::u16string& target, std::u16string& placed, Fill fill) {
  const int folder = open(ScanSaveOsPath(FolderOf(target)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  RemoveSaveLeftovers(folder);
  std::string temp;
  const int fd = MakeTempFile(folder, temp);
  uint32_t ok = 0;
  if (fd >= 0) {
    // In the desktop user's own folders a saved scan is theirs.
    if (FolderBelongsToDesktopUser(folder)) GiveToDesktopUser(fd);
    ScanSaveStream stream;
    ScanFileOpenDescriptor(stream, fd);
    ok = fill(stream);
    ok = ScanFileClose(stream) && ok;
    if (ok) ok = PlaceWithoutReplacing(folder, temp, target, placed) ? 1 : 0;
    if (!ok) unlinkat(folder, temp.c_str(), 0);
  }
  close(folder);
  return ok;
}

// Tells the message of a failed save where and why; 0, the failed save's result.
uint32_t NoteFailure(const std::u16string& where, const char16_t* reasonKey) {
  NoteScanSaveFailure(where, GetLangText(reasonKey));
  return 0;
}
uint32_t NoteFailure(const std::u16string& where, int error) {
  char buffer[128];
  NoteScanSaveFailure(where, Utf8ToUtf16(strerror_r(error, buffer, sizeof buffer)));
  return 0;
}

}  // namespace

uint32_t MakeScanSavePath(std::u16string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  out = ScanSaveFolderPath() + u"/" + SaveName(t, 0);
  return 1;
}

uint32_t WriteScanSaveFile(const std::u16string& path, const std::atomic<uint32_t>* job, std::u16string& written,
                           ScanSaveIndexEntry* entryOut) {
  std::lock_guard lock(SaveLock);
  written.clear();
  const VolumeRecord v = ScannedDevice();
  ScanSaveHeader header;
  // Without a map there is no scan to save: nothing is written, and the save fails.
  uint64_t dropFirst = 0, dropEnd = 0;
  if (!CopyChunkStateMapToSave(header.map, dropFirst, dropEnd)) return NoteFailure(path, u"SaveScanNothingRead");
  if (path.size() > kScanSaveMaxPathUnits || v.locationPath.size() > kScanSaveMaxPathUnits)
    return NoteFailure(path, u"SaveScanPathTooLong");
  // Writing onto the scanned disk could overwrite what the scan is looking for: checked on the
  // nearest folder that exists before any folder is made. A refusal is told apart from a failure.
  errno = 0;
  if (!MakeFoldersOffScannedDevice(FolderOf(path), v.devicePath, 0700) || !EnsureScanSaveFolder()) {
    const int error = errno != 0 ? errno : EIO;
    if (IsTargetOnScannedDevice(FolderOf(path), v.devicePath)) {
      const std::u16string note = OnScannedDeviceNote(FolderOf(path), v.devicePath);
      NoteScanSaveFailure(FolderOf(path), GetLangText(u"SaveScanOnScannedDisk") + (note.empty() ? u"" : u"\n" + note));
      return 0;
    }
    return NoteFailure(FolderOf(path), error);
  }
  header.description = v.diskModel;
  header.mapBytes = static_cast<uint32_t>(header.map.size());
  if (header.mapBytes > kScanSaveMaxMapBytes) header.map.clear();
  header.cursor = ScanCursor();
  header.rangeStart = ScanRangeStart();
  header.rangeEnd = ScanRangeEnd();
  // The file names its own entry and what the disk held, for the index's repair and the offer.
  ScanSaveTrailer trailer;
  const ScanSourceFacts facts = ScanStartFacts(v);
  trailer.digest = facts.digest;
  // The places that did not read are named, so the disk is known again once it reads whole.
  trailer.notRead = facts.notRead;
  BuildScanSaveIndexEntry(path, trailer.entry);
  errno = 0;
  const uint32_t ok = WriteBesideAndPlace(path, written, [&](ScanSaveStream& stream) -> uint32_t {
    return WriteScanSaveStream(stream, header, trailer, job, dropFirst, dropEnd);
  });
  // A save the user stopped is no failure to explain.
  if (!ok && !(job && job->load() == kJobStopped)) NoteFailure(path, errno != 0 ? errno : EIO);
  if (ok && entryOut) {
    *entryOut = trailer.entry;
    SetEntryText(entryOut->datPath, written);
  }
  return ok;
}

uint32_t SaveDiskScanDataThread(JobState& job) {
  ThreadBegin(u"SaveDiskScanDataThread");
  std::u16string path, written;
  MakeScanSavePath(path);
  ScanSaveIndexEntry entry;
  uint32_t ok = WriteScanSaveFile(path, &job, written, &entry);
  if (ok && !AppendScanSaveIndexEntry(entry)) {
    NoteFailure(ScanSaveIdxPath(), errno != 0 ? errno : EIO);
    // A file without its entry would never be offered or listed.
    unlink(ScanSaveOsPath(written).c_str());
    ok = 0;
  }
  TellScanSaveIndexRepair();
  uint32_t expected = kJobRunning;
  if (!ok || !job.compare_exchange_strong(expected, kJobFinished)) job.store(kJobStopped);
  ThreadEnd(u"SaveDiskScanDataThread");
  return 0;
}

bool StartSaveDiskScanData() {
  // Stop closes the dialog; the writer sees the word and ends soon after. The program's quit may
  // return from here while the writer still runs: it is handed to the shutdown, which joins it
  // before the hit table is cleared, and the chunk map it saves is a copy taken under its lock.
  return RunProgressJob(MakeJobState(), nullptr, [](JobState& job) { SaveDiskScanDataThread(job); });
}

// ---- Offering a saved scan ----

namespace {

// The facts of the device whose scan started last, read when it started.
std::mutex StartFactsLock;
std::u16string StartFactsPath;  // empty: none
ScanSourceFacts StartFacts;

void RememberStartFacts(const VolumeRecord& device, const ScanSourceFacts& facts) {
  std::lock_guard lock(StartFactsLock);
  StartFactsPath = device.devicePath;
  StartFacts = facts;
}

// The saved scan the offer checked and the user took, read whole: the load installs what was
// checked, not what the file holds by then. Never destroyed: a scan still kept at exit would
// release its hits into a heap that may be gone.
struct CheckedScanSlot {
  std::mutex lock;
  std::u16string path;
  std::unique_ptr<LoadedScanSave> scan;
};
CheckedScanSlot& CheckedScan() {
  static CheckedScanSlot* slot = new CheckedScanSlot;
  return *slot;
}

void KeepCheckedScan(const std::u16string& path, std::unique_ptr<LoadedScanSave> scan) {
  CheckedScanSlot& slot = CheckedScan();
  std::unique_ptr<LoadedScanSave> old;
  std::lock_guard lock(slot.lock);
  slot.path = path;
  old = std::exchange(slot.scan, std::move(scan));
}

// The kept scan when it is of path (null otherwise); the slot is emptied either way.
std::unique_ptr<LoadedScanSave> TakeCheckedScan(const std::u16string& path) {
  CheckedScanSlot& slot = CheckedScan();
  std::lock_guard lock(slot.lock);
  std::unique_ptr<LoadedScanSave> scan = std::move(slot.scan);
  const bool same = slot.path == path;
  slot.path.clear();
  return same ? std::move(scan) : nullptr;
}

std::u16string RefusalOf(SavedScanVerdict verdict, const VolumeRecord& device) {
  const char16_t* key = u"SaveDataUnchecked";
  switch (verdict) {
    case SavedScanVerdict::kCutShort: key = u"SaveDataCutShort"; break;
    case SavedScanVerdict::kDamaged: key = u"SaveDataDamaged"; break;
    case SavedScanVerdict::kImpossible: key = u"SaveDataImpossible"; break;
    case SavedScanVerdict::kOtherVersion: key = u"SaveDataOtherVersion"; break;
    case SavedScanVerdict::kOtherContent: key = u"SaveDataOtherContent"; break;
    default: break;
  }
  return FormatText(GetLangText(key), {FormatArg(device.devicePath)});
}

SavedScanVerdict VerdictOf(SavedScanFault fault) {
  switch (fault) {
    case SavedScanFault::kNone: return SavedScanVerdict::kUsable;
    case SavedScanFault::kCutShort: return SavedScanVerdict::kCutShort;
    case SavedScanFault::kImpossible: return SavedScanVerdict::kImpossible;
    case SavedScanFault::kOtherVersion: return SavedScanVerdict::kOtherVersion;
    case SavedScanFault::kStopped: return SavedScanVerdict::kStopped;
    default: return SavedScanVerdict::kDamaged;
  }
}

// Checks the file named by a device's entry and keeps it read for the load when it is usable.
SavedScanVerdict CheckAndKeep(const std::u16string& dat, const VolumeRecord& location, const ScanSourceFacts& facts) {
  auto scan = std::make_unique<LoadedScanSave>();
  const SavedScanVerdict verdict = CheckSavedScan(dat, location, facts, *scan);
  if (verdict == SavedScanVerdict::kUsable) KeepCheckedScan(dat, std::move(scan));
  return verdict;
}

uint32_t AskUseScanSaveWith(const VolumeRecord& location, const ScanSourceFacts& facts, std::u16string& path) {
  std::vector<ScanSaveIndexEntry> entries;
  {
    std::lock_guard lock(ScanSaveIndexLock);
    if (!LoadScanSaveIndex(entries)) entries.clear();
  }
  TellScanSaveIndexRepair();
  if (!location.scanSavePath.empty()) {
    // A file named directly is loaded only onto the device its entry names, holding what it held;
    // when it is not, the user is told why, as the saved-scan list tells it.
    const std::u16string& dat = location.scanSavePath;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const ScanSaveIndexEntry& e) { return EntryText(e.datPath) == dat; });
    std::u16string why;
    if (entry == entries.end()) {
      why = GetLangText(PathExists(dat) ? u"LoadSSFNotListed" : u"LoadSSFNoSave") + u" " + dat;
    } else if (!EntryMatchesDevice(*entry, location, facts.identity)) {
      why = CheckSavedScanSource(*entry, {location}, [&](const VolumeRecord&) { return facts.identity; });
      if (why.empty()) why = GetLangText(u"LoadSSFNoDev");
    } else {
      const SavedScanVerdict verdict = CheckAndKeep(dat, location, facts);
      if (verdict == SavedScanVerdict::kUsable) {
        path = dat;
        return 1;
      }
      if (verdict != SavedScanVerdict::kMissing) {
        ShowMessage(RefusalOf(verdict, location));
        return 0;
      }
      // Not there, or not a file that opens as one (a pipe, a link): nothing more is known.
      if (!PathExists(dat)) why = GetLangText(u"LoadSSFNoSave") + u" " + dat;
    }
    ShowMessage(why.empty() ? GetLangText(u"LoadSaveDataFailed") : why + u"\n" + GetLangText(u"LoadSaveDataFailed"));
    return 0;
  }
  SortIndexNewestFirst(entries);
  bool refused = false;
  SavedScanVerdict firstRefusal = SavedScanVerdict::kUsable;
  for (const ScanSaveIndexEntry& e : entries) {
    if (!EntryMatchesDevice(e, location, facts.identity)) continue;
    const std::u16string dat = EntryText(e.datPath);
    const SavedScanVerdict verdict = CheckAndKeep(dat, location, facts);
    if (verdict == SavedScanVerdict::kUsable) {
      if (ShowMessage(GetLangText(u"UseSaveData"), GetLangText(u"Yes"), GetLangText(u"No")) != 1) {
        TakeCheckedScan(dat);
        return 0;
      }
      path = dat;
      return 1;
    }
    if (verdict != SavedScanVerdict::kMissing && !refused) {
      refused = true;
      firstRefusal = verdict;
    }
  }
  // Not offered: said once, with the reason of the newest save of the device.
  if (refused) ShowMessage(RefusalOf(firstRefusal, location));
  return 0;
}

}  // namespace

SavedScanVerdict FileHitsHoldSignatures(const VolumeRecord& device, const std::vector<ScanHit>& hits,
                                        bool mostMustHold, const std::chrono::steady_clock::time_point* deadline) {
  std::vector<size_t> files;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (IsFileHitType(hits[i].type)) files.push_back(i);
  }
  if (files.empty()) return SavedScanVerdict::kUsable;
  OwnedDiskHandle handle;
  if (!OpenImageFile(device.devicePath, handle.Get())) return SavedScanVerdict::kUnchecked;
  const uint64_t sectors = GetDeviceSize(handle.Get()) / kSectorSize;
  const size_t checked = std::min<size_t>(files.size(), kCheckedHitSectors);
  uint8_t sector[kSectorSize];
  size_t held = 0, lost = 0;
  for (size_t n = 0; n < checked; ++n) {
    if (deadline && std::chrono::steady_clock::now() > *deadline) break;
    // Evenly across the list, the first and, with more than enough, never the same one twice.
    const ScanHit& hit = hits[files[n * files.size() / checked]];
    if (hit.start >= sectors) return SavedScanVerdict::kOtherContent;
    // A sector that does not read now tells nothing of what it holds.
    if (!ReadSectors(handle.Get(), sector, hit.start, 1)) continue;
    if (SectorStartsFileHit(sector, hit.start)) {
      ++held;
    } else if (!mostMustHold) {
      return SavedScanVerdict::kOtherContent;
    } else {
      ++lost;
    }
  }
  return lost > held ? SavedScanVerdict::kOtherContent : SavedScanVerdict::kUsable;
}

SavedScanVerdict CheckSavedScan(const std::u16string& datPath, const VolumeRecord& device, const ScanSourceFacts& facts,
                                LoadedScanSave& out) {
  ScanSaveStream stream;
  if (!ScanFileOpen(stream, datPath, true)) return SavedScanVerdict::kMissing;
  const SavedScanFault fault = ReadSavedScan(stream, nullptr, out);
  if (fault != SavedScanFault::kNone) return VerdictOf(fault);
  if (!facts.knownByPath) {
    // A card reader or a bridge may report its own serial for every card behind it: another card
    // of the same size in the same reader would take the old hits. A failing disk must not hold
    // the scan's start up: each look is bounded in time, and what could not be read decides
    // nothing.
    if (out.sealed && out.trailer.version != 1 && out.trailer.notRead == 0 && out.trailer.digest.Read() &&
        facts.digest.Read() && !(out.trailer.digest == facts.digest)) {
      return SavedScanVerdict::kOtherContent;
    }
    RegisterFileCheckers();
    const auto deadline = std::chrono::steady_clock::now() + kSerialDiskCheckTime;
    return FileHitsHoldSignatures(device, out.hits, true, &deadline) == SavedScanVerdict::kOtherContent
               ? SavedScanVerdict::kOtherContent
               : SavedScanVerdict::kUsable;
  }
  // Saves without a trailer, or with the first form's digest of the ends alone, cannot be checked
  // against what an image holds now.
  if (!out.sealed || out.trailer.version == 1) return SavedScanVerdict::kOtherVersion;
  if (!out.trailer.digest.Read() || !facts.digest.Read()) return SavedScanVerdict::kUnchecked;
  // The same disk failing at the same places digests alike. A save made while some reads failed
  // holds them as not read: the device is digested again with the same reads taken as not read, so
  // both digests cover the places that read then, whether or not they read now.
  ScanSourceFacts now;
  const ScanSourceFacts* compared = &facts;
  if (!(out.trailer.digest == facts.digest) && out.trailer.notRead != 0) {
    now = ReadScanSourceFacts(device, out.trailer.notRead);
    compared = &now;
  }
  // Any other difference is "another disk" only when every read it was made of succeeded.
  if (!(out.trailer.digest == compared->digest))
    return compared->read == SourceRead::kRead ? SavedScanVerdict::kOtherContent : SavedScanVerdict::kUnchecked;
  RegisterFileCheckers();  // the matcher's rows, which the hits' sectors are tested against
  return FileHitsHoldSignatures(device, out.hits);
}

ScanSourceFacts ScanStartFacts(const VolumeRecord& device) {
  {
    std::lock_guard lock(StartFactsLock);
    if (!StartFactsPath.empty() && StartFactsPath == device.devicePath) return StartFacts;
  }
  return ReadScanSourceFacts(device);
}

uint32_t AskUseScanSave(const VolumeRecord& location, std::u16string& path) {
  // Read once as the scan starts: a save of this scan records what the device held then.
  const ScanSourceFacts facts = ReadScanSourceFacts(location);
  RememberStartFacts(location, facts);
  return AskUseScanSaveWith(location, facts, path);
}

// ---- Copy with a new description ----

uint32_t CopyScanSaveWithNewDesc(std::u16string_view description, const std::u16string& source,
                                 const std::u16string& target, std::u16string& written, const ScanSaveTrailer* trailer,
                                 const std::atomic<uint32_t>* job, ScanCopyFault* fault) {
  ScanCopyFault ignored;
  ScanCopyFault& why = fault ? *fault : ignored;
  why = ScanCopyFault{};
  const auto failed = [&why](ScanCopyFault::Kind kind, int error = 0) -> uint32_t {
    why.kind = kind;
    why.error = error;
    return 0;
  };
  written.clear();
  ScanSaveStream in;
  if (!ScanFileOpen(in, source, true)) return failed(ScanCopyFault::kSource);
  uint8_t head[8];
  if (!ScanFileRead(8, in, head) || std::memcmp(head, kMagic, 4) != 0) return failed(ScanCopyFault::kSource);
  const uint32_t n = LoadLe32(head + 4);
  if (n > kScanSaveMaxDescriptionBytes || n > ScanFileRemaining(in) || !ScanFileSkip(in, n))
    return failed(ScanCopyFault::kSource);
  // A sealed source is copied up to its trailer, whose checksum must hold once everything before
  // it was read; the copy gets a trailer of its own.
  ScanSaveTrailer own;
  const bool sealed = PeekScanSaveTrailer(source, own);
  const uint64_t tail = sealed ? FormOf(own).size : 0;
  if (ScanFileRemaining(in) < tail) return failed(ScanCopyFault::kSource);
  const ScanSaveTrailer* seal = trailer ? trailer : (sealed ? &own : nullptr);
  // Nothing is written onto the device of the last scan, whose found files are still to recover,
  // not even a folder: checked before any is made.
  errno = 0;
  if (target.size() > kScanSaveMaxPathUnits ||
      !MakeFoldersOffScannedDevice(FolderOf(target), ScannedDevice().devicePath, 0700) || !EnsureScanSaveFolder())
    return failed(ScanCopyFault::kTarget, errno);
  errno = 0;
  const uint32_t ok = WriteBesideAndPlace(target, written, [&](ScanSaveStream& out) -> uint32_t {
    if (!ScanFileWrite(out, kMagic, 4) || !ScanFileWriteText(out, ScanSaveDescription(description)))
      return failed(ScanCopyFault::kTarget, errno);
    std::vector<uint8_t> piece(kScanStreamBufferBytes);
    const uint64_t total = ScanFileRemaining(in) - tail;
    const auto tell = [&] {
      if (!job) return;
      const uint64_t done = total - (ScanFileRemaining(in) - tail);
      const auto share = static_cast<uint32_t>(total == 0 ? 100 : done * 100 / total);
      SetProgressTexts(GetLangText(u"SaveSectorInfo"), FormatText(u"%u%%", {FormatArg(share)}), {});
    };
    tell();
    while (ScanFileRemaining(in) > tail) {
      if (job && job->load(std::memory_order_relaxed) == kJobStopped) return failed(ScanCopyFault::kStopped);
      const size_t count = static_cast<size_t>(std::min<uint64_t>(ScanFileRemaining(in) - tail, piece.size()));
      if (!ScanFileRead(count, in, piece.data())) return failed(ScanCopyFault::kSource);
      if (!ScanFileWrite(out, piece.data(), count)) return failed(ScanCopyFault::kTarget, errno);
      tell();
    }
    ScanSaveTrailer check;
    if (sealed && ReadScanSaveTrailer(in, check) != SavedScanFault::kNone) return failed(ScanCopyFault::kSource);
    if (seal && !WriteScanSaveTrailer(out, *seal)) return failed(ScanCopyFault::kTarget, errno);
    return 1;
  });
  // The temporary file, its close or its placing failed.
  if (!ok && why.kind == ScanCopyFault::kNone) failed(ScanCopyFault::kTarget, errno);
  return ok;
}
