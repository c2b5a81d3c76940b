// Metafiles drawn in the drawer process against the same drawing in this process, and the
// thumbnail grid on a folder of 500 metafiles while the preview worker draws them.
//
//   bench_MetafileGridBench [rounds]   (default 40)
//
// 1. The cost: milliseconds per drawing (median of the rounds) of a WMF and an EMF, as a 118-pixel
//    thumbnail and at their own size, in a child (what the program does) and in process (the same
//    drawing code linked here, which the program never does).
// 2. The grid: a FAT volume (mkfs.fat + mcopy) holding 250 WMF and 250 EMF files, shown in the
//    thumbnail list with the preview worker running; the list is scrolled a page at a time, each
//    page left until its thumbnails are made. A 10 ms timer records the largest gap of the window,
//    first while the list is scrolled without the worker (the machine's own gaps), then while the
//    worker draws. Target: no gap over 100 ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "CkCtrl/PicListCtrl.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/StoreQueries.h"
#include "MetafileDraw/MetafileDraw.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/Imaging/MetafileWire.h"
#include "Recover/PreviewQueue.h"
#include "ScanSave/EngineSeams.h"
#include "UiGapMeter.h"
#include "support/FatImageStore.h"
#include "support/MetafileFixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

void Cost(const char* name, const std::vector<uint8_t>& bytes, uint32_t box, int rounds) {
  std::vector<double> child, inProcess;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const MetafileDrawing drawing = DrawMetafileInChild(bytes.data(), bytes.size(), box, kMetafileMaxSide);
    child.push_back(Ms(start));
    if (drawing.outcome != MetafileOutcome::kDrawn) std::printf("  the child did not draw %s\n", name);
    std::vector<uint8_t> copy = bytes, rgba;
    uint32_t w = 0, h = 0;
    start = Clock::now();
    if (DrawMetafile(copy, box, kMetafileMaxSide, w, h, rgba) != kMetafileExitDrawn) std::printf("  %s not drawn\n", name);
    inProcess.push_back(Ms(start));
  }
  std::printf("%-4s %-10s child %7.1f ms   in process %7.1f ms   (medians of %d)\n", name,
              box ? "thumbnail" : "own size", Median(child), Median(inProcess), rounds);
}


}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  namespace mf = metafile_fixtures;
  const std::vector<uint8_t> wmf = mf::Wmf(), emf = mf::Emf(mf::EmfPlus::kDual);
  std::printf("drawer: %s\n", MetafileDrawerPath().c_str());
  for (uint32_t box : {kThumbnailBox, 0u}) {
    Cost("WMF", wmf, box, rounds);
    Cost("EMF", emf, box, rounds);
  }

  // The volume of 500 metafiles.
  const fs::path dir = fs::temp_directory_path() / "unearth-metafile-grid-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "files");
  std::string names;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d.%s", i, i % 2 ? "emf" : "wmf");
    // Each file differs (a byte of its text), so each gets its own thumbnail.
    std::vector<uint8_t> bytes = i % 2 ? emf : wmf;
    bytes.push_back(static_cast<uint8_t>(i));
    std::ofstream(dir / "files" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    names += " '" + (dir / "files" / name).string() + "'";
  }
  const std::string image = (dir / "grid.img").string();
  const std::string make = "PATH=$PATH:/usr/sbin:/sbin; mkfs.fat -C -F 32 '" + image + "' 65536 >/dev/null && " +
                           "MTOOLS_SKIP_CHECK=1 mcopy -i '" + image + "'" + names + " ::/";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "the volume could not be made (mkfs.fat, mcopy)\n");
    return 1;
  }

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  for (const char16_t* line : {u"FileLost:Lost Files", u"FindFile:Found Files", u"Files:files"}) AddLanguageLine(line);
  SetLanguageLoaded(true);
  InitTypeNames();
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  std::string error;
  const uint32_t a = AddVolumeImageToStore(image, store, error);
  if (a == 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  PreviewService service;
  service.store = &store;

  GapMeter gaps;
  CPicListCtrl list;
  list.InitImageList(&store);
  list.SetPreviewService(&service);
  list.resize(1000, 700);
  list.show();
  list.ShowFolder(a, kRootFolderId);
  list.viewport()->repaint();
  RunFor(50);
  QScrollBar* bar = list.verticalScrollBar();
  // The machine's own gaps: the same scrolling before the worker runs (nothing is drawn).
  gaps.Reset();
  for (int step = 0; step < 50; ++step) {
    bar->setValue(step % 2 ? bar->maximum() : 0);
    RunFor(100);
  }
  std::printf("scrolling without the worker: largest gap %lld ms\n", static_cast<long long>(gaps.Max()));
  bar->setValue(0);
  StartPreviewWorker(service, store);
  gaps.Reset();
  const auto start = Clock::now();
  auto made = [&] {
    size_t count = 0;
    for (uint32_t id : list.Ids()) {
      StoreReadLock lock(store.StoreLock);
      const FileRecord* r = ResolveNode(store, a, id);
      if (r && GetPreviewStatus(*r) != kPreviewQueued && GetPreviewStatus(*r) != 0) ++count;
    }
    return count;
  };
  size_t total = list.Ids().size();
  for (int page = 0;; ++page) {
    // This page until what it shows is made (or a minute), then the next.
    const auto pageStart = Clock::now();
    size_t before = made();
    while (Ms(pageStart) < 60000) {
      RunFor(100);
      const size_t now = made();
      if (now == before && now > 0) break;
      before = now;
    }
    if (bar->value() >= bar->maximum()) break;
    bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
  }
  while (made() < total && Ms(start) < 600000) RunFor(100);
  std::printf("grid of %zu metafiles: %zu with an answer after %.1f s, largest gap %lld ms\n", total, made(),
              Ms(start) / 1000.0, static_cast<long long>(gaps.Max()));

  StopPreviewWorker(service);
  InstallUiBridge(nullptr);
  bridge.Close();
  ClearFileStore(store);
  fs::remove_all(dir);
  return 0;
}
