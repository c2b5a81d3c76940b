// unearth-probe deep IMAGE_OR_DEVICE [--start S --count N] [--out DIR] [--list-hits] [--rebuild]
//                   [--places] [--threads N] [--save DIR [--stop-after-chunks N | --save-running-after N]] [--resume FILE] [--offer DIR]
//                   [--then-recover IMAGE OUTDIR]
//
// Runs the deep scan headless over the image or device (or sectors S to S + N - 1 of it), with the
// organisation at its end, and prints the result volumes in their order, then their files and
// folders in the `list` format (see ProbeDeepResults.h). Every question of the scan gets a fixed
// answer: no saved scan, no save, no retry after a lost device. With --out everything found is
// copied as `recover` does, carved files included. The messages the scan showed go to stderr as
// "message: TEXT", then the scan's throughput as "throughput: X MB/s", the threads that classified
// its sectors as "classify threads: N", and its end state as
// "state: N". With --list-hits every hit of the scanned range follows, in start order, as
// "hit TAB type TAB sub-code TAB start sector TAB size", the size as the hit is carved (file hits
// without a size by the gap rule), then the MTS runs as "mts" lines (ProbeMts.cpp). With --rebuild
// the file systems rebuilt from loose structure hits are printed before the listing
// (ProbeRebuild.h); with --places, where each file reads its bytes (ProbeDeepResults.h). The
// saved-scan options are those of ProbeScanSave.cpp. --threads N classifies each block's sectors on
// N threads (1: the one-thread walk; 0, the default: as many as the machine gives the scan).
// --then-recover runs `recover IMAGE OUTDIR --deleted-only` in the same process once the scan has
// ended, while its hits are still there (what a quick scan after a deep scan finds).
// Ctrl-C or SIGTERM stop the scan in order, as the window's Stop does: the results found so far and
// the end report ("state: 2") are printed, and the exit status is that of a finished run. A second
// Ctrl-C ends the program at once. The exit status is 3 when a file could not be copied or an
// output asked for (the --out folder, a --save) could not be written.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarvedRecords.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "Carve/Scan/SectorClassify.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "Probe.h"
#include "ProbeDeepResults.h"
#include "ProbeRebuild.h"
#include "ProbeScanSave.h"
#include "ProbeStore.h"

namespace {

// Ctrl-C (and a plain kill) stop the scan the way the window's Stop does, and the end report is
// printed as after any stop; a second Ctrl-C ends the program at once. The handler only writes
// lock-free atomics: the scan threads see the stop within their bounded waits.
std::atomic<ScanState*> g_interruptTarget{nullptr};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<ScanState*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              ScanState::is_always_lock_free);

void OnInterrupt(int) {
  g_interrupted.store(true);
  if (ScanState* state = g_interruptTarget.load()) state->store(kScanStopRequested);
}

class InterruptStopsScan {
 public:
  InterruptStopsScan() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction current {};
      // A signal the caller ignores (a background job of a shell) stays ignored.
      installed_[i] = sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                      sigaction(kSignals[i], &action, &previous_[i]) == 0;
    }
  }
  ~InterruptStopsScan() { Release(); }
  InterruptStopsScan(const InterruptStopsScan&) = delete;
  InterruptStopsScan& operator=(const InterruptStopsScan&) = delete;

  // From now on a signal stops this scan; one that came already stops it at once.
  void Watch(ScanState& state) {
    g_interruptTarget.store(&state);
    if (g_interrupted.load()) state.store(kScanStopRequested);
  }
  // Once the scan has ended the signals do what they did before.
  void Release() {
    g_interruptTarget.store(nullptr);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction previous_[2] {};
  bool installed_[2] = {};
};

struct DeepOptions {
  std::string image;
  std::string outDir;
  uint64_t start = 0;
  uint64_t count = 0;  // 0: to the end
  bool listHits = false;
  bool rebuild = false;
  bool places = false;
  std::string thenImage;
  std::string thenOutDir;
  DeepSaveOptions save;
};

bool ParseDeepOptions(const ProbeArgs& args, DeepOptions& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--start" && hasValue) {
      out.start = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--count" && hasValue) {
      out.count = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--list-hits") {
      out.listHits = true;
    } else if (a == "--rebuild") {
      out.rebuild = true;
    } else if (a == "--places") {
      out.places = true;
    } else if (a == "--threads" && hasValue) {
      SetScanClassifyThreads(static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10)));
    } else if (a == "--then-recover" && i + 2 < args.size()) {
      out.thenImage = args[++i];
      out.thenOutDir = args[++i];
    } else if (a == "--out" && hasValue) {
      out.outDir = args[++i];
    } else if (ParseDeepSaveOption(args, i, out.save)) {
      continue;
    } else if (out.image.empty()) {
      out.image = a;
    } else {
      out.image.clear();
      break;
    }
  }
  if (out.image.empty()) {
    std::fprintf(stderr, "usage: unearth-probe deep IMAGE_OR_DEVICE [--start S --count N] [--out DIR] [--list-hits] [--rebuild] [--places] [--threads N] "
                         "[--save DIR [--stop-after-chunks N | --save-running-after N]] [--resume FILE] [--offer DIR]\n");
    return false;
  }
  return true;
}

}  // namespace

int ProbeDeep(const ProbeArgs& args) {
  DeepOptions options;
  if (!ParseDeepOptions(args, options)) return 2;
  InterruptStopsScan interrupts;
  std::u16string configError;
  InitSoftCfg(configError);  // the language texts, when the package lies beside the probe
  PrepareProbeConfig();
  if (!ApplyProbeEdition()) return 2;
  InitTypeNames();  // carved files are named by their type, as at the application's start

  VolumeRecord device;
  if (const int failed = MakeProbeScanDevice(options.image, options.start, options.count, device)) return failed;

  ProbeAnswerBridge bridge;
  bridge.SetMessageAnswer(0);  // the second button: no save
  InstallUiBridge(&bridge);
  std::atomic<uint32_t> state{kScanRunning};
  FoundFileStore store;
  // The main window: a lost device is not retried.
  const UiTargetId mainWindow = bridge.RegisterTarget([&](uint32_t msg, uint64_t, int64_t) -> int64_t {
    if (msg == WM_USB_NEED_RETRY) SetScanState(state, kScanStopRequested);
    return 1;
  });
  SetStoreMainWindow(store, mainWindow);
  SetScanMainWindow(mainWindow);
  SetScanStore(&store);

  PrepareDeepSave(options.save, device, bridge, state);
  SetScanDevice(device);
  ShowDeepScanSettings();
  ResetRebuildNotes();
  const auto begin = std::chrono::steady_clock::now();
  interrupts.Watch(state);
  StartDeepScanThreads(&state);
  JoinDeepScan();
  interrupts.Release();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  bridge.Stop();
  InstallUiBridge(nullptr);
  SetScanStore(nullptr);
  SetScanMainWindow(0);

  // An output asked for and not written fails the run, as a file not copied does.
  const bool saved = ReportDeepSave(options.save);
  for (const auto& m : bridge.ShownMessages()) std::fprintf(stderr, "message: %s\n", Utf16ToUtf8(m.text).c_str());
  const double bytes = static_cast<double>(BlockReadCount.load()) * kRingBlockDataBytes;
  std::fprintf(stderr, "throughput: %.1f MB/s\n", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
  std::fprintf(stderr, "classify threads: %u\n", ScanClassifyThreads());
  std::fprintf(stderr, "state: %u\n", state.load());
  uint32_t written = 0, failed = saved ? 0 : 1;
  if (options.rebuild) PrintRebuildNotes();
  if (!PrintDeepResults(store, options.outDir, written, failed)) failed += 1;
  if (options.places) PrintFilePlaces(store);
  failed += ReportProbeVideos(store);
  if (options.listHits) {
    // The hit table stays after the scan until the next one starts.
    ScanHitList hits;
    CollectSizedHits(device, hits);
    for (const ScanHit& hit : hits) {
      std::printf("hit\t%u\t%u\t%llu\t%llu\n", hit.type, hit.subCode, static_cast<unsigned long long>(hit.start),
                  static_cast<unsigned long long>(hit.size));
    }
    PrintMtsHits();
  }
  if (!options.outDir.empty()) std::printf("written %u\nfailed %u\n", written, failed);
  ClearFileStore(store);
  if (!options.thenImage.empty()) {
    const int then = ProbeRecover({options.thenImage, options.thenOutDir, "--deleted-only"});
    if (then != 0) failed += 1;
  }
  ClearHitTable();  // as the application does at its end
  return failed == 0 ? 0 : 3;
}
