// A cached deep scan started from the device page the way a user starts it (the disk-image tile,
// the image's path typed into the file dialog), timed until the results page shows the organised
// results and the scan's threads have ended, next to `unearth-probe deep` over the same image. The
// two alternate; the medians are printed with the page's speed as a share of the probe's, and the
// largest gap of the UI thread's event loop during each page scan.
// Usage: bench_DeepScanPageBench [IMAGE] [--size-mib N] [--runs N] [--probe PATH]
// Without IMAGE a file of N MiB (default 2048) of random bytes is made in $TMPDIR and removed at
// the end; either is read once into the page cache first.
// Target: the scan from the page at >= 90 % of the probe's speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base/Threads.h"
#include "Carve/Scan/ScanThreads.h"
#include "Dialogs/ImageTilePick.h"
#include "Dialogs/PagesTestHost.h"
#include "Dialogs/ProgressDlg.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "BenchImage.h"
#include "UiBenchApp.h"
#include "UiGapMeter.h"
#include "ScanSave/EngineSeams.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figure of the probe's "throughput: X MB/s" line in its log (its scan without its start and
// end), 0 without one.
double ReportedThroughput(const std::string& log) {
  std::FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) std::sscanf(line, "throughput: %lf", &rate);
  std::fclose(f);
  return rate;
}

// One placeholder disk, so the device page builds its panel with the scan locations.
uint32_t OnePlaceholderDisk(VolumeList& out, uint32_t, QWidget*) {
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = u"/dev/null";
  disk.diskSectors = 2048;
  disk.sectorCount = 2048;
  disk.name = u"Placeholder";
  out.push_back(disk);
  return 1;
}

// Seconds from the image chosen in the file dialog to the organised results on the page with
// every scan thread ended; -1 when the scan did not start or end.
double PageScanSeconds(PagesTestHost& host, const std::string& image, GapMeter& gaps, qint64& gap) {
  host.SelectRecoveryMode(1);
  gaps.Settle(100);
  gaps.Reset();
  if (!PickImageOnPanel(host.devices->Panel()->Root(), image)) return -1;
  const auto begin = std::chrono::steady_clock::now();
  bool started = false;
  while (SecondsSince(begin) < 1800) {
    started = started || host.results->isVisible();
    if (started && host.results->PageState() == 3 && LiveThreadCount.load() == 0) break;
    gaps.Settle(10);
  }
  const double seconds = SecondsSince(begin);
  gap = gaps.Max();
  const bool ended = host.results->PageState() == 3;
  host.BackToDevicePage();
  JoinDeepScan();
  return ended ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
#ifdef UNEARTH_PROBE
  std::string probe = UNEARTH_PROBE;
#else
  std::string probe = "unearth-probe";
#endif
  std::string given;
  uint64_t mib = 2048;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--probe" && i + 1 < argc) {
      probe = argv[++i];
    } else {
      given = a;
    }
  }
  const BenchImage image(given, "page-deepscan-bench", mib);
  if (!image.Ok()) return 1;
  const UiBenchApp app;
  ResetDevicePageHooks();
  ResetResultsPageHooks();
  TheDevicePageHooks().refreshDeviceList = OnePlaceholderDisk;
  SetSaveOfferAnswerForTest([] {});  // the user declines to save the scan
  SetProgressDialogMaker(MakeSkinProgressDialog);
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  auto host = std::make_unique<PagesTestHost>(store);
  host->show();
  GapMeter gaps;

  const std::string log = image.Path() + ".probe.log";
  const std::string command =
      ShellQuote(probe) + " deep " + ShellQuote(image.Path()) + " > /dev/null 2> " + ShellQuote(log);
  std::vector<double> probeRuns, probeRates, pageRuns;
  qint64 worstGap = 0;
  for (int run = 0; run < runs; ++run) {
    const auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "%s failed\n", command.c_str());
      return 1;
    }
    probeRuns.push_back(SecondsSince(begin));
    probeRates.push_back(ReportedThroughput(log));
    qint64 gap = 0;
    const double page = PageScanSeconds(*host, image.Path(), gaps, gap);
    if (page < 0) {
      std::fprintf(stderr, "the scan from the page did not run to its end\n");
      return 1;
    }
    pageRuns.push_back(page);
    worstGap = std::max(worstGap, gap);
    const double readMb = static_cast<double>(BlockReadCount.load()) * kRingBlockDataBytes / 1e6;
    std::printf("run %d: probe %.3f s (its scan %.0f MB/s), page %.3f s (%.0f MB read, largest gap %lld ms)\n",
                run + 1, probeRuns.back(), probeRates.back(), page, readMb, static_cast<long long>(gap));
    std::fflush(stdout);
  }
  const double mb = static_cast<double>(std::filesystem::file_size(image.Path())) / 1e6;
  const double probeMedian = Median(probeRuns);
  const double pageMedian = Median(pageRuns);
  std::printf("image                 %s (%.0f MB)\n", image.Path().c_str(), mb);
  std::printf("unearth-probe deep    %.3f s  %.0f MB/s (median of %d; the probe's own throughput line %.0f MB/s)\n",
              probeMedian, mb / probeMedian, runs, Median(probeRates));
  std::printf("scan from the page    %.3f s  %.0f MB/s (median of %d, largest gap %lld ms)\n", pageMedian,
              mb / pageMedian, runs, static_cast<long long>(worstGap));
  std::printf("page speed / probe speed %.1f %% (target >= 90 %%): %s; against the probe's own throughput line %.1f %%\n",
              100 * probeMedian / pageMedian, probeMedian / pageMedian >= 0.9 ? "met" : "MISSED",
              100 * mb / pageMedian / Median(probeRates));
  unlink(log.c_str());
  host.reset();
  SetProgressDialogMaker(nullptr);
  SetSaveOfferAnswerForTest(nullptr);
  ResetDevicePageHooks();
  ResetResultsPageHooks();
  ClearFileStore(store);
  return 0;
}
