// unearth-probe ntfslog IMAGE_OR_DEVICE|--raw FILE [--usn] [--part N] [--cluster BYTES]
//
// Dumps what the NTFS depth analysis reads, one record a line, so it can be held against
// ntfsrecover and fsntfsinfo:
//   log:     <LSN hex> TAB <redo op> TAB <undo op> TAB <MFT record> TAB <offset in $LogFile hex>
//            (the records of the twelve operations the analysis keeps, in LSN order)
//   --usn:   <USN> TAB <record number> TAB <parent> TAB <reason hex> TAB <major version> TAB <name>
//            (every journal record, in stream order)
// The volume is quick-parsed first to find $LogFile and $UsnJrnl; --raw reads FILE as the log
// (or, with --usn, as the $J stream) itself. --cluster gives the cluster size for --raw logs
// (default 4096).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"
#include "Probe.h"
#include "ProbeStore.h"

namespace {

struct Options {
  std::string input;
  bool raw = false;
  bool usn = false;
  int part = 1;
  uint32_t clusterBytes = 4096;
};

int NtfsLogUsage() {
  std::fprintf(stderr, "usage: unearth-probe ntfslog IMAGE_OR_DEVICE|--raw FILE [--usn] [--part N] [--cluster BYTES]\n");
  return 2;
}

void PrintLog(uint8_t* buffer, uint64_t size, uint32_t clusterBytes) {
  if (size >= kLogFileMinBytes) ApplyLogPageFixups(buffer, size);
  LogItemList items;
  ExtractLogRecords(buffer, size, items);
  SortLogItemsByLsn(items);
  for (const LogItem& item : items) {
    const uint8_t* r = item.bytes;
    const uint64_t vcn = LoadLe32(r + 72);
    const uint64_t record = vcn * clusterBytes / kMftRecordBytes + LoadLe16(r + 68) / 2;
    std::printf("%016llx\t%u\t%u\t%llu\t%x\n", static_cast<unsigned long long>(item.lsn), LoadLe16(r + 48),
                LoadLe16(r + 50), static_cast<unsigned long long>(record), item.offset);
  }
  FreeLogItems(items);
}

void PrintUsn(const UsnRecordView& v) {
  std::u16string name;
  for (uint32_t i = 0; i < v.nameUnits; ++i) name.push_back(static_cast<char16_t>(LoadLe16(v.name + 2 * i)));
  std::printf("%llu\t%u\t%u\t%08x\t%u\t%s\n", static_cast<unsigned long long>(v.usn),
              static_cast<uint32_t>(v.fileReference), static_cast<uint32_t>(v.parentReference), v.reason,
              v.majorVersion, Utf16ToUtf8(name).c_str());
}

int DumpRaw(const Options& o) {
  std::ifstream in(o.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "unearth-probe: cannot open %s\n", o.input.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (o.usn) {
    WalkUsnJournalChunk(bytes.data(), bytes.size(), 0, PrintUsn);
  } else {
    PrintLog(bytes.data(), bytes.size(), o.clusterBytes);
  }
  return 0;
}

}  // namespace

int ProbeNtfsLog(const ProbeArgs& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--raw") {
      o.raw = true;
    } else if (a == "--usn") {
      o.usn = true;
    } else if (a == "--part" && i + 1 < args.size()) {
      o.part = std::atoi(args[++i].c_str());
    } else if (a == "--cluster" && i + 1 < args.size()) {
      o.clusterBytes = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      return NtfsLogUsage();
    }
  }
  if (o.input.empty() || o.part < 1 || o.clusterBytes < 512) return NtfsLogUsage();
  if (o.raw) return DumpRaw(o);

  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  // The dump shows the log as it stands; the analysis itself does not run.
  SetBaseCfgValue(u"NoParseLsn", u"1");
  VolumeList volumes;
  if (!FindVolumes(o.input, volumes)) return 1;
  uint32_t seen = 0;
  for (VolumeRecord& candidate : volumes) {
    if (candidate.fsKind != kFsKindNtfs || ++seen != static_cast<uint32_t>(o.part)) continue;
    VolumeRecord volume = candidate;
    SetCurrentVolume(volume);
    std::atomic<uint32_t> state{0};
    const uint32_t ok = NtfsParseFileSys(&state, volume);
    MakeTableOwner(volume);
    int result = 0;
    if (!ok) {
      std::fprintf(stderr, "unearth-probe: the NTFS volume could not be parsed\n");
      result = 1;
    } else if (o.usn) {
      if (!ReadUsnJournalRecords(volume, PrintUsn)) {
        std::fprintf(stderr, "unearth-probe: the volume has no readable change journal\n");
        result = 1;
      }
    } else {
      uint64_t size = 0;
      uint8_t* buffer = nullptr;
      if (ReadLogFileData(volume, size, buffer)) {
        PrintLog(buffer, size, static_cast<uint32_t>(NtfsSectorsPerCluster(volume.bootSector) * 512));
        FreeMem(buffer);
      } else {
        std::fprintf(stderr, "unearth-probe: the volume has no readable $LogFile\n");
        result = 1;
      }
    }
    FreeVolumeRecords(volume);
    return result;
  }
  std::fprintf(stderr, "unearth-probe: there is no NTFS volume %d\n", o.part);
  return 1;
}
