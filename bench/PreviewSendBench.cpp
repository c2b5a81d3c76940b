// The preview window answering the preview worker, offscreen: each round shows one file, then a
// second one at once; a worker thread sends the late answer to the first (freed unshown) and the
// answer to the second (a 64 KiB hex packet), and the window shows it once the loading view has
// been up its full second. Measured: how long each send keeps the worker waiting, and the largest
// time between two ticks of a 10 ms timer on the UI thread from the first show to the packet on
// screen.
//
//   bench_PreviewSendBench [--rounds N]      (default 10; about 1 s a round)
//
// Targets: every send returns within 50 ms; no gap of the 10 ms timer over 100 ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/PreviewDlg.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/PreviewQueue.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"
#include "ScanSave/EngineSeams.h"

namespace {

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

uint32_t AddFile(VolumeRecord& volume, const char16_t* name, uint64_t size, uint64_t location) {
  FileRecord r;
  InitFileRecord(r, kRootFolderId, name, kKindExistingFile);
  r.size = size;
  r.location = location;
  r.typeId = static_cast<uint8_t>(GetTypeIdByFileName(name));
  const uint32_t id = AddRecord(volume, r, true);
  if (!id) FreeFileRecord(&r);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitSkinTheme();
  InitUiFonts();
  SetConfigLoaded(true);
  SetLanguageLoaded(true);
  InitTypeNames();
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  TheViewHooks().showMessage = [](const std::u16string&, const std::u16string&) {};

  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  VolumeRecord volume;
  volume.fsKind = kFsKindCarved;
  AddRootAndLostFolders(volume);
  RebuildChildLists(volume, false);
  const uint32_t first = AddFile(volume, u"first.bin", 65536, 1000);
  const uint32_t second = AddFile(volume, u"second.bin", 65536, 2000);
  if (!first || !second || AddVolumeToStore(volume, store, nullptr, false) != 1) {
    std::fprintf(stderr, "cannot build the store\n");
    return 1;
  }
  FreeVolumeRecords(volume);
  const uint32_t a = store.volumeCount - 1;

  PreviewService service;
  std::vector<double> sends, gaps, shown;
  {
    CPreviewDlg dialog(store, service);
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    std::printf("round   late send   send   largest gap   shown after\n");
    for (int round = 0; round < rounds; ++round) {
      QElapsedTimer clock;
      clock.start();
      PreviewRequest late, current;
      if (dialog.ShowFilePreview(a, first) != 1 || !TakeNewestPreviewRequest(service, late) ||
          dialog.ShowFilePreview(a, second) != 1 || !TakeNewestPreviewRequest(service, current)) {
        std::fprintf(stderr, "round %d: no request\n", round);
        return 1;
      }
      current.type = kPacketHex;
      std::atomic<double> lateMs{-1}, sendMs{-1};
      std::thread worker([&] {
        auto send = [&](const PreviewRequest& request, std::atomic<double>& ms) {
          PacketPtr packet = MakePreviewPacketText(kPacketHex, bytes.data(), static_cast<uint32_t>(bytes.size()), u"");
          QElapsedTimer t;
          t.start();
          SendUiMessage(dialog.Target(), WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(packet.release()),
                        reinterpret_cast<int64_t>(&request));
          ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        };
        send(late, lateMs);
        send(current, sendMs);
      });
      qint64 last = clock.elapsed(), worst = 0;
      QTimer tick;
      QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        last = now;
      });
      tick.start(10);
      qint64 dataAt = -1;
      while (clock.elapsed() < 3000) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        if (dialog.HasData()) {
          dataAt = clock.elapsed();
          break;
        }
      }
      tick.stop();
      worker.join();
      if (dataAt < 0) {
        std::fprintf(stderr, "round %d: the packet was not shown\n", round);
        return 1;
      }
      sends.push_back(lateMs.load());
      sends.push_back(sendMs.load());
      gaps.push_back(static_cast<double>(worst));
      shown.push_back(static_cast<double>(dataAt));
      std::printf("%5d %9.2f ms %6.2f ms %8lld ms %10lld ms\n", round, lateMs.load(), sendMs.load(),
                  static_cast<long long>(worst), static_cast<long long>(dataAt));
    }
  }
  ClearPreviewQueue(service);
  ClearFileStore(store);
  InstallUiBridge(nullptr);

  const double worstSend = Percentile(sends, 1.0), worstGap = Percentile(gaps, 1.0);
  std::printf("sends: median %.2f ms, largest %.2f ms (target < 50 ms: %s)\n", Percentile(sends, 0.5), worstSend,
              worstSend < 50 ? "met" : "MISSED");
  std::printf("10 ms timer: median of the rounds' largest gaps %.0f ms, largest %.0f ms (target <= 100 ms: %s)\n",
              Percentile(gaps, 0.5), worstGap, worstGap <= 100 ? "met" : "MISSED");
  std::printf("packet shown after: smallest %.0f ms, largest %.0f ms (the loading view's minimum is 1000 ms)\n",
              Percentile(shown, 0.0), Percentile(shown, 1.0));
  return 0;
}
