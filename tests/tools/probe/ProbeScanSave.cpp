// Saved scans from the command line.
//
// unearth-probe scansave dump FILE          header, whether a checksum sealed it ("checksum TAB ok"
//                                           or "none"), chunk state counts and every hit of a file
// unearth-probe scansave index DIR          the entries of the index in the data folder DIR (a
//                                           damaged index is repaired first, and that is said)
// unearth-probe scansave delete DIR N       deletes entry N and its file
// unearth-probe scansave rebind DIR N DEV   re-binds entry N to the image or device DEV
//
// And the options of `deep` that save and resume (DeepSaveOptions): --save DIR saves the scan
// into the data folder DIR when the block loop ends (whatever its length), --stop-after-chunks N
// stops the scan once N blocks were handled, --save-running-after N saves instead while the scan
// runs, from another thread as the user interface would, once N blocks were handled (the scan then
// goes on to its end), --resume FILE resumes from FILE (checked against the
// device through its index entry), --offer DIR takes the saved scan the data folder DIR offers.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "Probe.h"
#include "ProbeScanSave.h"
#include "ScanSave/ScanSaveFile.h"
#include "ScanSave/ScanSaveIndex.h"

namespace {

ScanState* g_deepState = nullptr;  // not owned: the running deep scan's word
std::atomic<uint64_t> g_blocksHandled{0};
uint64_t g_stopAfterBlocks = 0;
std::atomic<int> g_saveResult{-1};

void StopAfterBlocks(const ScanBlock&) {
  // The block that passes the limit is not handled: its chunk is read again when resumed.
  if (g_blocksHandled.fetch_add(1) + 1 > g_stopAfterBlocks && g_deepState) SetScanState(*g_deepState, kScanStopRequested);
}

void SaveAtLoopEnd() { g_saveResult.store(StartSaveDiskScanData() ? 1 : 0); }

// The save of the running scan: the handler's observer only wakes the saver, which must not be a
// scan thread (it waits for the handler to become idle).
uint64_t g_saveRunningAfter = 0;
std::mutex g_saverLock;
std::condition_variable g_saverWake;
bool g_saverGo = false;
std::thread g_saver;

void WakeSaverAfterBlocks(const ScanBlock&) {
  if (g_blocksHandled.fetch_add(1) + 1 != g_saveRunningAfter) return;
  std::lock_guard lock(g_saverLock);
  g_saverGo = true;
  g_saverWake.notify_one();
}

void RunSaver(ScanState* state) {
  {
    std::unique_lock lock(g_saverLock);
    g_saverWake.wait(lock, [] { return g_saverGo; });
  }
  g_saveResult.store(SaveRunningScan(state) ? 1 : 0);
}

void StopSaver() {
  if (!g_saver.joinable()) return;
  {
    std::lock_guard lock(g_saverLock);
    g_saverGo = true;  // a scan shorter than N blocks: the saver finds it ended
    g_saverWake.notify_one();
  }
  g_saver.join();
}

std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string(u".") : path.substr(0, slash);
}

std::string Text(const char16_t* field, size_t n) {
  size_t len = 0;
  while (len < n && field[len]) ++len;
  return Utf16ToUtf8(std::u16string_view(field, len));
}

void PrintEntry(size_t i, const ScanSaveIndexEntry& e) {
  std::printf("%zu\t%s\t%s\t%s\t%s\tmode %u\tkind %u\tidentity %08x\trange %llu+%llu\tsectors %llu\tread %s\tscanned %s\t%s\n", i,
              Text(e.saveTime, 20).c_str(), Text(e.deviceName, 128).c_str(), Text(e.description, 128).c_str(),
              Text(e.devicePath, 128).c_str(), e.scanMode, e.deviceKind, e.identity,
              static_cast<unsigned long long>(e.rangeStart), static_cast<unsigned long long>(e.rangeLength),
              static_cast<unsigned long long>(e.deviceSectors), Text(e.readSuccess, 10).c_str(),
              Text(e.scannedShare, 10).c_str(), Text(e.datPath, 260).c_str());
}

int Dump(const std::string& file) {
  ScanSaveSummary summary;
  if (!SummariseScanSaveFile(Utf8ToUtf16(file), summary)) {
    std::fprintf(stderr, "unearth-probe: %s is not a readable scan-save file\n", file.c_str());
    return 1;
  }
  const ScanSaveHeader& h = summary.header;
  std::printf("description\t%s\nmap\t%u\ncursor\t%llu\nrange\t%llu\t%llu\nchecksum\t%s\n",
              Utf16ToUtf8(h.description).c_str(), h.mapBytes, static_cast<unsigned long long>(h.cursor),
              static_cast<unsigned long long>(h.rangeStart), static_cast<unsigned long long>(h.rangeEnd),
              summary.sealed ? "ok" : "none");
  for (int s = 0; s < 256; ++s) {
    if (summary.stateCounts[s]) std::printf("state\t%d\t%u\n", s, summary.stateCounts[s]);
  }
  std::printf("hits\t%zu\n", summary.hits.size());
  for (const ScanHit& hit : summary.hits) {
    std::printf("hit\t%u\t%u\t%llu\t%llu\n", hit.type, hit.subCode, static_cast<unsigned long long>(hit.start),
                static_cast<unsigned long long>(hit.size));
  }
  return 0;
}

}  // namespace

uint32_t ProbeAnswerBridge::ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                                               const std::u16string& second) {
  const uint32_t answer = HeadlessUiBridge::ShowMessageBoxOnUi(text, first, second);
  return takeOffer_ && text == GetLangText(u"UseSaveData") ? 1 : answer;
}

bool ParseDeepSaveOption(const ProbeArgs& args, size_t& i, DeepSaveOptions& out) {
  const std::string& a = args[i];
  if (i + 1 >= args.size()) return false;
  if (a == "--save") {
    out.saveDir = AbsolutePath(args[++i]);
  } else if (a == "--save-running-after") {
    out.saveRunningAfter = std::strtoull(args[++i].c_str(), nullptr, 10);
  } else if (a == "--stop-after-chunks") {
    out.stopAfterChunks = std::strtoull(args[++i].c_str(), nullptr, 10);
  } else if (a == "--resume") {
    out.resumeFile = AbsolutePath(args[++i]);
  } else if (a == "--offer") {
    out.offerDir = AbsolutePath(args[++i]);
  } else {
    return false;
  }
  return true;
}

void PrepareDeepSave(const DeepSaveOptions& o, VolumeRecord& device, ProbeAnswerBridge& bridge, ScanState& state) {
  g_deepState = &state;
  if (!o.saveDir.empty() && o.saveRunningAfter != 0) {
    SetDataFolder(Utf8ToUtf16(o.saveDir));
    SetSaveOfferAnswerForTest([] {});  // saved while running: no offer at the end
    g_saveRunningAfter = o.saveRunningAfter;
    g_saverGo = false;
    SetBlockObserverForTest(WakeSaverAfterBlocks);
    g_saver = std::thread(RunSaver, &state);
  } else if (!o.saveDir.empty()) {
    SetDataFolder(Utf8ToUtf16(o.saveDir));
    SetSaveOfferAnswerForTest(SaveAtLoopEnd);
  }
  if (o.stopAfterChunks != 0) {
    g_stopAfterBlocks = o.stopAfterChunks;
    SetBlockObserverForTest(StopAfterBlocks);
  }
  if (!o.resumeFile.empty()) {
    // The file's data folder holds the index that names its device.
    const std::u16string file = Utf8ToUtf16(o.resumeFile);
    SetDataFolder(FolderOf(FolderOf(file)));
    device.scanSavePath = file;
  }
  if (!o.offerDir.empty()) {
    SetDataFolder(Utf8ToUtf16(o.offerDir));
    bridge.TakeOffer(true);
  }
}

bool ReportDeepSave(const DeepSaveOptions& o) {
  StopSaver();
  SetBlockObserverForTest(nullptr);
  SetSaveOfferAnswerForTest(nullptr);
  g_deepState = nullptr;
  if (o.saveDir.empty() && o.resumeFile.empty() && o.offerDir.empty()) return true;
  std::printf("chunks read\t%u\n", BlockReadCount.load());
  if (o.saveDir.empty()) return true;
  std::vector<ScanSaveIndexEntry> entries;
  if (g_saveResult.load() != 1 || !LoadScanSaveIndex(entries) || entries.empty()) {
    // What the window's message says: where the file was to go, and why it could not.
    std::string why = Utf16ToUtf8(ScanSaveFailureText(u"SaveScanErr"));
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::printf("save failed\t%s\n", why.c_str());
    return false;
  }
  const std::u16string path = EntryText(entries.back().datPath);
  ScanSaveSummary summary;
  SummariseScanSaveFile(path, summary);
  std::printf("saved\t%s\nchunks\t%u\nhits\t%zu\n", Utf16ToUtf8(path).c_str(), summary.stateCounts[kChunkDone],
              summary.hits.size());
  return true;
}

int ProbeScanSave(const ProbeArgs& args) {
  const auto usage = [] {
    std::fprintf(stderr, "usage: unearth-probe scansave dump FILE | index DIR | delete DIR N | rebind DIR N DEVICE\n");
    return 2;
  };
  if (args.size() < 2) return usage();
  std::u16string configError;
  InitSoftCfg(configError);  // the language texts of what is said, when the package lies beside the probe
  const std::string& verb = args[0];
  if (verb == "dump") return Dump(args[1]);
  SetDataFolder(Utf8ToUtf16(args[1]));
  if (verb == "index") {
    std::vector<ScanSaveIndexEntry> entries;
    uint32_t loaded = 0;
    {
      std::lock_guard lock(ScanSaveIndexLock);
      loaded = LoadScanSaveIndex(entries);
    }
    TellScanSaveIndexRepair();  // no bridge here: the message goes to stderr
    if (!loaded) {
      std::fprintf(stderr, "unearth-probe: no valid index in %s\n", args[1].c_str());
      return 1;
    }
    for (size_t i = 0; i < entries.size(); ++i) PrintEntry(i, entries[i]);
    return 0;
  }
  if (args.size() < 3) return usage();
  const size_t index = std::strtoull(args[2].c_str(), nullptr, 10);
  if (verb == "delete") {
    const uint32_t ok = DeleteScanSave(index);
    std::printf("%s\n", ok ? "deleted" : "not deleted");
    return ok ? 0 : 1;
  }
  if (verb == "rebind" && args.size() >= 4) {
    VolumeRecord device;
    if (const int code = MakeProbeScanDevice(args[3], 0, 0, device)) return code;
    std::u16string why;
    const uint32_t ok = RebindScanSave(index, device, ReadDeviceIdentityWord(device), nullptr, &why);
    if (ok) std::printf("rebound\n");
    else std::printf("not rebound: %s\n", Utf16ToUtf8(why).c_str());
    return ok ? 0 : 1;
  }
  return usage();
}
