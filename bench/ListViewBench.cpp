// The found-file list and folder tree on a folder of 1,000,000 carved files (volume 3, one type
// folder), offscreen. A 10 ms timer records the largest gap of the UI thread's event loop in each
// step: the folder's load and first paint, 20 jumps along the scrollbar, sorts by name, size and
// date, 1,000 carved-file messages of one file each, a check toggle of the whole folder, and
// scrolling while a worker holds the store exclusively for 2 s, and the thumbnail grid's fill.
// Usage: bench_ListViewBench [files]
// Targets: no gap over 100 ms anywhere; load + paint under 100 ms; the 1,000 messages under 1 s
// in all; a name sort of 1,000,000 rows within 1 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"
#include "UiGapMeter.h"
#include "ScanSave/EngineSeams.h"

namespace {

constexpr uint32_t kJpegType = 46;

bool WaitForSort(CExplorerListCtrl* list) {
  QEventLoop loop;
  bool applied = false;
  auto connection = QObject::connect(list, &CExplorerListCtrl::SortFinished, [&](bool ok) {
    applied = ok;
    loop.quit();
  });
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(connection);
  return applied;
}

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

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_FONT_DPI", "96");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  InitSkinTheme();
  InitUiFonts();

  SetConfigLoaded(true);
  for (const char16_t* line : {u"FileLost:Lost Files", u"FindFile:Found Files", u"Files:files", u"Photo:Photos",
                               u"WaitSortMinute:Sorting %u minutes", u"SortOK:Sorted"})
    AddLanguageLine(line);
  SetLanguageLoaded(true);
  InitTypeNames();
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  TheViewHooks().showMessage = [](const std::u16string&, const std::u16string&) {};

  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  QElapsedTimer clock;
  clock.start();
  // Names in a scattered order, so no sort finds its work done.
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

  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* tree = new CExplorerTreeCtrl(&window);
  auto* list = new CExplorerListCtrl(&window);
  layout->addWidget(tree, 1);
  layout->addWidget(list, 3);
  tree->Init(&store);
  list->Init(&store);
  window.resize(1200, 800);
  window.show();
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kCarvedVolumeIndex, 0);
  GapMeter gaps;
  gaps.Settle();

  // Load and first paint.
  gaps.Reset();
  clock.restart();
  SelectDirectoryNotify(store, kCarvedVolumeIndex, kJpegType);
  list->viewport()->repaint();
  const double loadMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  gaps.Settle();
  Report("load + first paint", loadMs, gaps.Max(), list->RowIds().size() == files ? "" : "(rows missing)");

  // Jumps along the scrollbar.
  gaps.Reset();
  clock.restart();
  QScrollBar* bar = list->verticalScrollBar();
  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    QElapsedTimer jump;
    jump.start();
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * i / 19));
    list->viewport()->repaint();
    slowest = std::max(slowest, static_cast<double>(jump.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
  }
  char note[64];
  std::snprintf(note, sizeof note, "(slowest jump %.1f ms)", slowest);
  Report("20 scrollbar jumps", static_cast<double>(clock.nsecsElapsed()) / 1e6, gaps.Max(), note);

  // Sorts: on a worker; the time is until the sorted rows are shown.
  const struct {
    int column;
    const char* name;
  } sorts[] = {{0, "sort by name"}, {1, "sort by size"}, {2, "sort by creation date"}};
  for (const auto& sort : sorts) {
    gaps.Reset();
    clock.restart();
    list->SortByColumn(sort.column);
    const bool applied = WaitForSort(list);
    Report(sort.name, static_cast<double>(clock.nsecsElapsed()) / 1e6, gaps.Max(), applied ? "" : "(not applied)");
  }

  // 1,000 carved files, one message each, from a worker that waits for every send.
  gaps.Reset();
  clock.restart();
  std::atomic<bool> sent{false};
  std::thread carver([&] {
    for (uint32_t i = 0; i < 1000; ++i) {
      FileRecord r = CarvedJpeg(files + i);
      if (!AddRecordToRawVolume(store, r)) FreeFileRecord(&r);
    }
    sent = true;
  });
  while (!sent) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  carver.join();
  const double messagesMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  gaps.Settle(250);
  std::snprintf(note, sizeof note, "(%zu rows after the batch)", list->RowIds().size());
  Report("1,000 carved-file messages", messagesMs, gaps.Max(), note);

  // A check toggle of the whole folder (store work on the UI thread, then every view repaints).
  gaps.Reset();
  clock.restart();
  SetCheckStateAndPropagate(store, 0, kCarvedVolumeIndex, kJpegType);
  list->viewport()->repaint();
  const double toggleMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  gaps.Settle();
  Report("check toggle of the folder", toggleMs, gaps.Max());

  // Scrolling while a worker holds the store exclusively for 2 s.
  std::atomic<bool> locked{false}, released{false};
  std::thread holder([&] {
    {
      StoreWriteLock lock(store.StoreLock);
      locked = true;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    released = true;
  });
  while (!locked) std::this_thread::yield();
  gaps.Reset();
  clock.restart();
  for (int i = 0; i < 40; ++i) {
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * (i % 20) / 19));
    list->viewport()->repaint();
    gaps.Settle(40);
  }
  while (!released) gaps.Settle(20);
  holder.join();
  gaps.Settle();
  Report("scrolling while the store is held 2 s", static_cast<double>(clock.nsecsElapsed()) / 1e6, gaps.Max());

  // The thumbnail grid of the same folder, in a window of its own (cells only: the carved files
  // lie on no device, so their pictures are not made).
  {
    CPicListCtrl pictures;
    pictures.resize(1200, 800);
    pictures.show();
    gaps.Settle();
    gaps.Reset();
    clock.restart();
    pictures.InitImageList(&store);
    pictures.SetViewMode(kViewModeFolders);
    pictures.ShowFolder(kCarvedVolumeIndex, kJpegType);
    pictures.viewport()->repaint();
    const double fillMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    gaps.Settle();
    std::snprintf(note, sizeof note, "(%zu cells)", pictures.Ids().size());
    Report("thumbnail grid fill + first paint", fillMs, gaps.Max(), note);
  }
  window.close();
  delete tree;
  delete list;
  ClearFileStore(store);
  InstallUiBridge(nullptr);
  return 0;
}
