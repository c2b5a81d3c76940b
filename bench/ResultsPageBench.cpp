// The results page while a deep scan fills the store, offscreen: the page (in the host that stands
// in for the main window) shows a folder of 1,000,000 carved files while a worker adds 200
// volumes and 100,000 more carved files in batches, as the deep scan does. Meanwhile the bench
// scrolls the list, switches views and the list style, checks the whole folder and searches.
// A 10 ms timer records the largest gap of the UI thread's event loop in each step.
// Usage: bench_ResultsPageBench [files]
// Targets: no gap over 100 ms in any step; the selection text right within 100 ms of a check.
#include <QAbstractButton>
#include <QScrollBar>

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "Base/TextConvert.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/FdrDlg.h"
#include "Dialogs/PagesTestHost.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "Skin/SkinStatic.h"
#include "UiBenchApp.h"
#include "UiGapMeter.h"
#include "ScanSave/EngineSeams.h"

namespace {

constexpr uint32_t kJpegType = 46;
constexpr uint32_t kWorkerVolumes = 200;
constexpr uint32_t kWorkerCarvedFiles = 100000;
constexpr qint64 kGapTarget = 100;

FileRecord CarvedJpeg(uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%08u.jpg", number);
  FileRecord r;
  InitFileRecord(r, kJpegType, U16(name), kKindExistingFile);
  r.typeId = kJpegType;
  r.size = 100000 + (number % 7919) * 1024;
  r.location = uint64_t{number} * 64;
  r.created = ((2004 + number % 20 - 1980) << 26) | ((1 + number % 12) << 22) | ((1 + number % 28) << 17);
  r.modified = r.created;
  return r;
}

// A small volume as a file-system parse gives it: two folders of 25 files each.
void AddParsedVolume(FoundFileStore& store, uint32_t k) {
  TestVolume t;
  for (int f = 0; f < 2; ++f) {
    const uint32_t folder = t.Folder(kRootFolderId, u"Folder" + std::u16string(1, u'A' + f));
    for (int i = 0; i < 25; ++i) t.File(folder, U16(("v" + std::to_string(k) + "_" + std::to_string(i) + ".doc").c_str()), 4096);
  }
  AddVolumeToStore(t.v, store, nullptr, true);
}

qint64 worst = 0;
void Step(const char* name, double ms, qint64 gap, const char* note = "") {
  worst = std::max(worst, gap);
  Report(name, ms, gap, note);
}

double Ms(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const UiBenchApp app;
  ClassifyGate.store(1);

  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  QElapsedTimer clock;
  clock.start();
  EditCarvedVolume(
      store,
      [&](VolumeRecord& carved) {
        EnsureTypeFolder(carved, kJpegType);
        for (uint32_t i = 0; i < files; ++i) {
          FileRecord r = CarvedJpeg(static_cast<uint32_t>((uint64_t{i} * 7919) % files));
          if (!AddRecord(carved, r, true)) FreeFileRecord(&r);
        }
      },
      CarvedNotice::kWhenGrown);
  std::printf("store of %u files in one folder built in %.0f ms\n", files, static_cast<double>(clock.elapsed()));

  auto host = std::make_unique<PagesTestHost>(store, QSize(1130, 780));
  host->show();
  host->ShowResultsPage();
  CFdrexDlg& page = *host->results;
  page.show();
  page.OnFirstResults();  // page state 2: the scan pane above the views
  page.ShowDetailView();
  GapMeter gaps;
  gaps.Settle();

  // The folder of 1,000,000 files shown.
  gaps.Reset();
  clock.restart();
  SelectDirectoryNotify(store, kCarvedVolumeIndex, kJpegType);
  CExplorerListCtrl* list = page.View(-2)->List();
  list->viewport()->repaint();
  const double loadMs = Ms(clock);
  gaps.Settle();
  Step("folder of 1,000,000 shown", loadMs, gaps.Max(), list->RowIds().size() == files ? "" : "(rows missing)");

  // The scan's worker: volumes and batches of carved files, each announced to every view.
  std::atomic<bool> workerDone{false};
  QElapsedTimer workerClock;
  workerClock.start();
  std::thread worker([&] {
    uint32_t carved = files;
    const uint32_t batch = kWorkerCarvedFiles / kWorkerVolumes / 5;
    for (uint32_t v = 0; v < kWorkerVolumes; ++v) {
      AddParsedVolume(store, v);
      for (int b = 0; b < 5; ++b) {
        EditCarvedVolume(
            store,
            [&](VolumeRecord& volume) {
              for (uint32_t i = 0; i < batch; ++i) {
                FileRecord r = CarvedJpeg(carved++);
                if (!AddRecord(volume, r, true)) FreeFileRecord(&r);
              }
            },
            CarvedNotice::kAlways);
      }
    }
    workerDone = true;
  });

  char note[96];
  // Scrolling along the list.
  gaps.Reset();
  clock.restart();
  QScrollBar* bar = list->verticalScrollBar();
  for (int i = 0; i < 20; ++i) {
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * i / 19));
    gaps.Settle(30);
  }
  Step("20 scrollbar jumps while the worker adds", Ms(clock), gaps.Max());

  // The view buttons: type, the two date views, back to folders.
  gaps.Reset();
  clock.restart();
  qint64 switchGap = 0;
  for (const auto& [id, name] : {std::pair{1107, "  by type"}, std::pair{1110, "  by creation date"},
                                 std::pair{1108, "  by modification date"}, std::pair{1106, "  back to folders"}}) {
    QElapsedTimer one;
    one.start();
    gaps.Reset();
    if (auto* button = qobject_cast<QAbstractButton*>(FindControl(&page, id))) button->click();
    const double clickMs = Ms(one);
    gaps.Settle(60);
    const qint64 gap = gaps.Max();
    switchGap = std::max(switchGap, gap);
    std::snprintf(note, sizeof note, "(the click itself %.1f ms)", clickMs);
    Report(name, Ms(one), gap, note);
  }
  Step("view switches (4 buttons)", Ms(clock), switchGap);

  // The list styles: thumbnails, then details.
  gaps.Reset();
  clock.restart();
  page.ShowThumbnailView();
  gaps.Settle(100);
  page.ShowDetailView();
  gaps.Settle(100);
  Step("thumbnails and back to details", Ms(clock), gaps.Max());

  // A check of the whole folder: the selection text follows.
  // The page's selection line (control 1050) as it shows.
  auto hintText = [&page] { return qobject_cast<CTransparentStatic*>(FindControl(&page, 1050))->Text(); };
  const QString before = hintText();
  gaps.Reset();
  clock.restart();
  SetCheckStateAndPropagate(store, 0, kCarvedVolumeIndex, kJpegType);
  while (hintText() == before && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double textMs = Ms(clock);
  uint32_t count = 0;
  uint64_t bytes = 0;
  {
    StoreReadLock lock(store.StoreLock);
    SumCheckedAllVolumes(store, count, bytes);
  }
  gaps.Settle();
  std::snprintf(note, sizeof note, "(selection text after %.1f ms: %s, %u files)", textMs,
                page.SelectedCount() == count ? "right" : "WRONG", page.SelectedCount());
  Step("check of the folder", textMs, gaps.Max(), note);
  const bool textInTime = textMs <= static_cast<double>(kGapTarget) && page.SelectedCount() == count;

  // A search over every volume.
  TheResultsPageHooks().filterDialog = [](QWidget*, FileFilter& filter) {
    filter.pattern = u"v1_3.doc";  // the search covers the volumes of file systems
    return true;
  };
  gaps.Reset();
  clock.restart();
  page.OnSearch();
  const double searchMs = Ms(clock);
  gaps.Settle();
  std::snprintf(note, sizeof note, "(view %d)", page.ViewMode());
  Step("search", searchMs, gaps.Max(), note);
  FileFilter reset;
  SetFileFilter(reset);

  // The rest of the worker's adds with the search results shown.
  gaps.Reset();
  clock.restart();
  while (!workerDone) gaps.Settle(20);
  worker.join();
  gaps.Settle();
  std::snprintf(note, sizeof note, "(worker ran %.0f ms in all)", Ms(workerClock));
  Step("until the worker ended", Ms(clock), gaps.Max(), note);

  std::printf("largest gap %lld ms (target <= %lld): %s; selection text %s\n", static_cast<long long>(worst),
              static_cast<long long>(kGapTarget), worst <= kGapTarget ? "met" : "MISSED",
              textInTime ? "in time" : "LATE or wrong");
  host.reset();
  ResetResultsPageHooks();
  ClearFileStore(store);
  return 0;
}
