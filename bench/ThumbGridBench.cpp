// The thumbnail grid on one folder of 1,000,000 pictures (offscreen): how long the window stops
// answering. A 10 ms timer records the largest gap between its ticks during: showing the folder
// (children, sort by name, first paint), 20 jumps along the scroll bar, 1,000 thumbnail-ready
// notices, and scrolling while a worker holds the store's lock for 2 s.
// Usage: bench_ThumbGridBench [files]   (target: no gap over 100 ms but the load of the folder)
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "CkCtrl/PicListCtrl.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/StoreQueries.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/PreviewQueue.h"
#include "UiGapMeter.h"
#include "ScanSave/EngineSeams.h"

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  // This is set before QApplication is built, which is when Qt chooses the platform; a platform
  // already named in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  SetConfigLoaded(true);
  for (const char16_t* line : {u"FileLost:Lost Files", u"FindFile:Found Files", u"Files:files"}) AddLanguageLine(line);
  SetLanguageLoaded(true);
  InitTypeNames();

  FoundFileStore store;
  PreviewService service;
  service.store = &store;
  RebuildFileStore(store, nullptr, false);
  {
    VolumeRecord volume;
    volume.fsKind = kFsKindNtfs;
    AddRootAndLostFolders(volume);
    for (uint32_t i = 0; i < files; ++i) {
      char name[32];
      // Names are spread by (i * 7919) % files, so insertion order is not name order and the sort
      // by name has real work to do: i = 1 gives IMG_0007919.JPG.
      std::snprintf(name, sizeof name, "IMG_%07u.JPG", (i * 7919u) % files);
      FileRecord r;
      InitFileRecord(r, kRootFolderId, U16(name), kKindExistingFile);
      r.size = 100000 + (i % 7919) * 1024;
      r.location = uint64_t{i} * 64;
      r.typeId = 46;
      if (!AddRecord(volume, r, true)) FreeFileRecord(&r);
    }
    if (!AddVolumeToStore(volume, store, nullptr, false)) {
      std::fprintf(stderr, "the volume was not added\n");
      return 1;
    }
  }
  // The index of the volume just added, the last one in the store.
  const uint32_t a = store.volumeCount - 1;

  {
    // The parts of the load: the children, and the sort by name.
    std::vector<uint32_t> ids;
    QElapsedTimer part;
    part.start();
    // The read lock covers both parts, and each part is timed on its own through restart().
    StoreReadLock lock(store.StoreLock);
    GetRecordChildren(store, a, kRootFolderId, ids, false);
    const qint64 childrenMs = part.restart();
    SortFileList(ids, store, a, kSortByName, true);
    std::printf("children %lld ms, sort by name %lld ms\n", static_cast<long long>(childrenMs),
                static_cast<long long>(part.elapsed()));
  }

  GapMeter gaps;
  CPicListCtrl list;
  list.InitImageList(&store);
  list.SetPreviewService(&service);
  list.resize(1000, 700);
  list.show();
  // Gaps from the set-up before this point are not counted.
  gaps.Reset();
  QElapsedTimer t;
  t.start();
  list.ShowFolder(a, kRootFolderId);
  // repaint() paints at once, so the first paint falls inside loadMs.
  list.viewport()->repaint();
  const qint64 loadMs = t.elapsed();
  std::printf("%zu items: load of the folder and first paint %lld ms (largest gap %lld ms)\n", list.Ids().size(),
              static_cast<long long>(loadMs), static_cast<long long>(gaps.Max()));

  gaps.Reset();
  QScrollBar* bar = list.verticalScrollBar();
  for (int k = 1; k <= 20; ++k) {
    // The value is widened to 64 bits before the multiply, so maximum * k cannot overflow int; the
    // 20th jump lands on the maximum.
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * k / 20));
    RunFor(30);
  }
  std::printf("20 jumps along the scroll bar: largest gap %lld ms\n", static_cast<long long>(gaps.Max()));

  gaps.Reset();
  const uint32_t generation = store.generation.load();
  // Each notice carries the store's generation in the high 32 bits and an item id in the low 32
  // bits; k * 997 modulo the list size spreads the ids over the list.
  for (int k = 0; k < 1000; ++k)
    PostUiMessage(list.Target(), WM_STORE_PREVIEW_READY, a,
                  static_cast<int64_t>(static_cast<uint64_t>(generation) << 32 | list.Ids()[static_cast<size_t>(k) * 997 % list.Ids().size()]));
  t.restart();
  // Posting only queues the notices; they are handled while the loop runs here.
  RunFor(200);
  std::printf("1,000 thumbnail-ready notices: largest gap %lld ms\n", static_cast<long long>(gaps.Max()));

  std::atomic<bool> held{false};
  // The worker sets held only once it has the write lock, and the wait that follows keeps the
  // scrolling from starting before then.
  std::thread worker([&] {
    StoreWriteLock lock(store.StoreLock);
    held = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  while (!held) std::this_thread::yield();
  gaps.Reset();
  t.restart();
  while (t.elapsed() < 2000) {
    // Each pass steps back by 997 and jumps to the middle once the value is 1000 or less, so the
    // value changes on every pass for the whole 2 s.
    bar->setValue(bar->value() > 1000 ? bar->value() - 997 : bar->maximum() / 2);
    RunFor(20);
  }
  worker.join();
  std::printf("scrolling while a worker holds the store 2 s: largest gap %lld ms\n", static_cast<long long>(gaps.Max()));

  // The bridge is uninstalled before it is closed, and the store is cleared last.
  InstallUiBridge(nullptr);
  bridge.Close();
  ClearFileStore(store);
  return 0;
}
