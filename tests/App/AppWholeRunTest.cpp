// The whole program in-process on a fake machine with a USB stick, its pages in the main window:
// the quit in the situations where workers run (a slowed deep scan, the vanished-device question
// open, a recovery), and a disk image scanned, checked and recovered end to end.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "App/AppObject.h"
#include "AppTestSupport.h"
#include "RecoverThroughThePage.h"
#include "Dialogs/ImageTilePick.h"
#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/OnlineNotice.h"
#include "Base/SizeText.h"
#include "Base/Threads.h"
#include "Carve/Scan/ScanThreads.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/MessageDlg.h"
#include "Dialogs/QuorvexDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Recover/RecoverJobs.h"
#include "support/FakeMachine.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Message boxes: the quit question answered from a script (Cancel when it runs out), the
// vanished-device question shown by the real message dialog (it stays open until something ends
// it), every other box recorded and answered with its first button.
class WholeRunBridge : public QtUiBridge {
 public:
  WholeRunBridge() { SetMessageBoxRunner(RunMessageDialog); }
  std::deque<uint32_t> sureQuitAnswers;
  std::function<void()> onRetryQuestion;  // runs when the vanished-device question opens
  // A message that holds `realBoxNeedle` is shown by the real message dialog; onRealBox runs with
  // it open.
  std::u16string realBoxNeedle;
  std::function<void(QWidget*)> onRealBox;
  std::vector<std::u16string> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(text);
    }
    if (text == GetLangText(u"SureQuit")) {
      if (sureQuitAnswers.empty()) return 0;
      const uint32_t answer = sureQuitAnswers.front();
      sureQuitAnswers.pop_front();
      return answer;
    }
    if (text.find(GetLangText(u"UsbNeedRetry")) != std::u16string::npos) {
      if (onRetryQuestion) onRetryQuestion();
      return QtUiBridge::ShowMessageBoxOnUi(text, first, second);
    }
    if (!realBoxNeedle.empty() && text.find(realBoxNeedle) != std::u16string::npos) {
      if (onRealBox) WhenModalOpens(onRealBox);
      return QtUiBridge::ShowMessageBoxOnUi(text, first, second);
    }
    return 1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> shown_;
};

std::atomic<int> g_readDelayMs{0};
std::atomic<bool> g_deviceGone{false};
// Sectors [first, last] of the scanned image that fail with EIO (none when first > last).
std::atomic<uint64_t> g_badFirst{1}, g_badLast{0};
// The scanned image as a slow disk that can vanish and may have bad sectors: every piece waits,
// once gone every read fails as an unplugged disk's does, and a read that touches a bad sector
// fails as a disk's does.
ssize_t TestDiskRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_readDelayMs.load()));
  if (g_deviceGone.load()) {
    errno = ENODEV;
    return -1;
  }
  if (bytes != 0 && offset / 512 <= g_badLast.load() && g_badFirst.load() <= (offset + bytes - 1) / 512) {
    errno = EIO;
    return -1;
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

void SendQuitSignal() { kill(getpid(), SIGTERM); }

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTestQApp();
    char pattern[] = "/tmp/unearth-whole-XXXXXX";
    images_ = mkdtemp(pattern);
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-e2e-images.sh";
    if (std::system(("sh " + script + " " + images_.string() + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "the fixture tools (ImageMagick, zip) are missing";
    BeginWholeRunSettings(machine_.Sources(), sink_.Port());
    g_readDelayMs.store(0);
    g_deviceGone.store(false);
    g_badFirst.store(1);
    g_badLast.store(0);
    SetPieceReaderForTest(TestDiskRead);
  }
  void TearDown() override {
    SetPieceReaderForTest(nullptr);
    EndWholeRunSettings();
    std::error_code ignored;
    fs::remove_all(images_, ignored);
  }

  // The program's run; `drive` runs on the GUI thread once the main window is shown. The last
  // shutdown worker notes what the store held when every other worker had been joined.
  int Run(std::function<void(CQuorvexDlg&)> drive) {
    AppRunOptions options;
    options.joinBound = kHangBound;  // a join past it would end the process at once, unchecked
    options.onMainWindow = [this, drive](CQuorvexDlg& window) {
      AddShutdownWorker({[] {}, [this] {
                           StoreReadLock lock(TheApp().store.StoreLock);
                           volumesAtLastJoin_.store(TheApp().store.volumeCount);
                           liveThreadsAtLastJoin_.store(LiveThreadCount.load());
                         }});
      DriveWhenNoProgressDialog(&window, [&window, drive] { drive(window); });
    };
    return RunApplication(AppTestQApp(), bridge_, options);
  }

  static CDevSelDlg* DevicePageOf(CQuorvexDlg& window) { return qobject_cast<CDevSelDlg*>(window.DevicePage().Widget()); }
  static CFdrexDlg* ResultsPageOf(CQuorvexDlg& window) { return qobject_cast<CFdrexDlg*>(window.ResultsPage().Widget()); }

  // The picture menu's "Recovery all file", then the image tile of the device page, the image
  // chosen in the file dialog by typing its path. The scan starts and the results page shows.
  bool ScanImage(CQuorvexDlg& window, const fs::path& image) {
    if (window.DevicePage().IsShown()) window.ShowModeMenu();  // the start page may be the device page
    emit window.PictureMenu()->ModeChosen(1);
    CDevSelDlg* page = DevicePageOf(window);
    if (page == nullptr || !page->isVisible()) return false;
    if (!PickImageOnPanel(page->Panel()->Root(), image.string())) return false;
    return QTest::qWaitFor([&] { return ResultsPageOf(window)->isVisible(); }, kHangBoundMs);
  }

  // What every orderly quit leaves: exit code 0 after the request, the journal's end entry,
  // event 1 at the sink, and the store cleared only after every worker was joined.
  // storeFilledAtJoin: the run ends with results in the store (a stopped deep scan empties the
  // store itself as it ends).
  void ExpectOrderlyEnd(int code, bool storeFilledAtJoin) {
    EXPECT_EQ(code, 0);
    ASSERT_NE(quitAt_, Clock::time_point{});
    const auto journal = FileLines(data_.Path() / "RunInfo.txt");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().back(), '1');
    EXPECT_TRUE(WaitUntil([&] {
      for (const ReceivedReport& report : sink_.Packets())
        if (report.isEvent && report.event.code == 1) return true;
      return false;
    })) << "no end report";
    if (storeFilledAtJoin) {
      EXPECT_GT(volumesAtLastJoin_.load(), 0u) << "the store was cleared before the joins";
    }
    EXPECT_EQ(liveThreadsAtLastJoin_.load(), 0u) << "a scan thread outlived the joins";
    EXPECT_EQ(TheApp().store.volumeCount, 0u);
    EXPECT_EQ(LiveThreadCount.load(), 0u);
  }

  fake_sysfs::FakeMachine machine_{"usb-stick"};
  ScopedDataFolder data_;
  ReportSink sink_;
  WholeRunBridge bridge_;
  fs::path images_;
  Clock::time_point quitAt_{};
  std::atomic<uint32_t> volumesAtLastJoin_{0};
  std::atomic<uint32_t> liveThreadsAtLastJoin_{99};
};

TEST_F(WholeRun, QuitCancelledThenExitDuringASlowedDeepScan) {
  g_readDelayMs.store(40);
  bool scanning = false, stayedAfterCancel = false;
  const int code = Run([&](CQuorvexDlg& window) {
    scanning = ScanImage(window, images_ / "raw.img") && QTest::qWaitFor([&] {
      return window.ScanStateWord().load() == kScanRunning && LiveThreadCount.load() != 0;
    }, kHangBoundMs);
    bridge_.sureQuitAnswers = {0, 1};  // Cancel, then Exit
    window.RequestQuit(true);
    QTest::qWait(100);
    stayedAfterCancel = !window.IsQuitting() && window.isVisible() && window.ScanStateWord().load() == kScanRunning;
    quitAt_ = Clock::now();
    window.RequestQuit(true);
  });
  EXPECT_TRUE(scanning);
  EXPECT_TRUE(stayedAfterCancel);
  ExpectOrderlyEnd(code, false);
}

TEST_F(WholeRun, QuitSignalWhileTheVanishedDeviceQuestionIsOpen) {
  g_readDelayMs.store(40);
  bool asked = false;
  bridge_.onRetryQuestion = [&] {
    asked = true;
    QTimer::singleShot(200, qApp, [&] {
      quitAt_ = Clock::now();
      SendQuitSignal();
    });
  };
  bool scanning = false;
  const int code = Run([&](CQuorvexDlg& window) {
    scanning = ScanImage(window, images_ / "raw.img");
    g_deviceGone.store(true);
    // The question opens inside this wait; the signal ends it and the run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.IsQuitting(); }, kHangBoundMs));
    window.RequestQuit(false);  // the run ends even when the question never came
  });
  EXPECT_TRUE(scanning);
  EXPECT_TRUE(asked);
  ExpectOrderlyEnd(code, false);
}

TEST_F(WholeRun, QuitSignalDuringARecovery) {
  bool recovering = false;
  const fs::path target = images_ / "out";
  fs::create_directories(target);
  const int code = Run([&](CQuorvexDlg& window) {
    // A step that fails ends the run, so the test fails instead of waiting.
    if (!ScanImage(window, images_ / "raw.img")) return window.RequestQuit(false);
    if (!QTest::qWaitFor([&] { return ResultsPageOf(window)->PageState() == 3 && LiveThreadCount.load() == 0; }, kHangBoundMs))
      return window.RequestQuit(false);
    g_readDelayMs.store(300);
    if (!SetCheckStateAndPropagate(TheApp().store, 0, kCarvedVolumeIndex, kRootFolderId)) return window.RequestQuit(false);
    recovering = true;
    QTimer::singleShot(400, qApp, [&] {
      quitAt_ = Clock::now();
      SendQuitSignal();
    });
    StartSaveAll(TheApp().store, Utf8ToUtf16(target.string()), 0, 0);
  });
  EXPECT_TRUE(recovering);
  ExpectOrderlyEnd(code, true);
}

// The end-to-end flow through the main window.
class EndToEnd : public WholeRun {
 protected:
  // The four files of raw.img's manifest, and only they, are under `target`, byte for byte.
  void ExpectManifestRecoveredIn(const fs::path& target) {
    const std::set<QByteArray> expected = ManifestHashes(images_ / "manifest.txt");
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(HashesOfFilesBelow(target), expected);
  }
};

TEST_F(EndToEnd, MainWindowScansAnImageRecoversItsFilesThenTheCloseBoxExits) {
  const fs::path target = images_ / "out";
  fs::create_directories(target);
  bool scanned = false, finished = false, closed = false;
  const int code = Run([&](CQuorvexDlg& window) {
    scanned = ScanImage(window, images_ / "raw.img");
    if (!scanned) return window.RequestQuit(false);
    CFdrexDlg* results = ResultsPageOf(window);
    finished = QTest::qWaitFor([&] { return results->PageState() == 3 && LiveThreadCount.load() == 0; }, 120000);
    if (!finished) return window.RequestQuit(false);
    EXPECT_EQ(results->ScanStateWord().load(), kScanFinished);
    RecoverEveryCarvedFile(results, target);
    // The close box asks; Exit ends the run.
    bridge_.sureQuitAnswers = {1};
    quitAt_ = Clock::now();
    closed = window.close() || window.IsQuitting();
  });
  EXPECT_TRUE(scanned);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(closed);
  ExpectManifestRecoveredIn(target);
  ExpectOrderlyEnd(code, true);
}

// A photo the end of the device cuts (an 8 MiB image, then the first 60 sectors of raw.img's first
// photo): the results page lists it with the mark of bytes that may not be all of it or its own,
// and the end of its recovery counts it so, as the probe marks it.
TEST_F(EndToEnd, APhotoCutByTheDevicesEndIsListedMarkedAndCountedAsMaybeNotWhole) {
  constexpr uint64_t kAt = 16384;
  const fs::path image = images_ / "cut.img";
  {
    std::ifstream raw(images_ / "raw.img", std::ios::binary);
    std::string head(60 * 512, '\0');
    raw.seekg(2048 * 512);
    raw.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream out(image, std::ios::binary);
    out.seekp(kAt * 512);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const fs::path target = images_ / "out";
  fs::create_directories(target);
  bool finished = false;
  std::u16string caption;
  RecoverEndReport report;
  const int code = Run([&](CQuorvexDlg& window) {
    if (!ScanImage(window, image)) return window.RequestQuit(false);
    CFdrexDlg* results = ResultsPageOf(window);
    finished = QTest::qWaitFor([&] { return results->PageState() == 3 && LiveThreadCount.load() == 0; }, 120000);
    if (!finished) return window.RequestQuit(false);
    {
      FoundFileStore& store = TheApp().store;
      StoreReadLock lock(store.StoreLock);
      const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex);
      for (uint32_t id = 1; carved && id < carved->nextId && caption.empty(); ++id) {
        const FileRecord* r = FindFileRecord(*carved, id);
        if (r && !IsFolderRecord(*r) && r->location == kAt) FormatNodeCaption(store, kCarvedVolumeIndex, id, caption);
      }
    }
    RecoverEveryCarvedFile(results, target);
    report = LastRecoverReport();
    bridge_.sureQuitAnswers = {1};
    quitAt_ = Clock::now();
    if (!window.close() && !window.IsQuitting()) window.RequestQuit(false);
  });
  EXPECT_TRUE(finished);
  EXPECT_NE(caption.find(u"(" + GetLangText(u"PlaceGuessed") + u")"), std::u16string::npos) << Utf16ToUtf8(caption);
  EXPECT_EQ(report.recovered, 1u);
  EXPECT_EQ(report.marked, 1u);
  EXPECT_NE(report.summary.find(u"may not be whole"), std::u16string::npos) << Utf16ToUtf8(report.summary);
  ExpectOrderlyEnd(code, true);
}

// A disk with a few bad sectors between the files: the scan reads around them, every file comes
// back whole, and at the end the window's message box says how many sectors could not be read and
// which.
TEST_F(EndToEnd, AfterAScanTheWindowNamesTheSectorsThatCouldNotBeRead) {
  g_badFirst.store(10000);
  g_badLast.store(10003);
  bridge_.realBoxNeedle = u"10000-10003";
  bool boxOpen = false;
  bridge_.onRealBox = [&](QWidget* box) {
    boxOpen = qobject_cast<CMessageDlg*>(box) != nullptr && box->isVisible();
    box->close();
  };
  const fs::path target = images_ / "out";
  fs::create_directories(target);
  bool finished = false;
  const int code = Run([&](CQuorvexDlg& window) {
    if (!ScanImage(window, images_ / "raw.img")) return window.RequestQuit(false);
    CFdrexDlg* results = ResultsPageOf(window);
    finished = QTest::qWaitFor([&] { return results->PageState() == 3 && LiveThreadCount.load() == 0; }, 120000);
    if (finished && SetCheckStateAndPropagate(TheApp().store, 0, kCarvedVolumeIndex, kRootFolderId)) {
      StartSaveAll(TheApp().store, Utf8ToUtf16(target.string()), 0, 0);
      EXPECT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, 60000));
    }
    quitAt_ = Clock::now();
    window.RequestQuit(false);
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(code, 0);

  const std::u16string expected =
      FormatText(GetLangText(u"ScanUnreadableSectors"), {FormatArg(uint64_t{4}), FormatArg(FormatByteSize(4 * 512)),
                                                         FormatArg(std::u16string(u"10000-10003"))});
  std::vector<std::u16string> told;
  for (const std::u16string& text : bridge_.Shown()) {
    if (text.find(u"10000-10003") != std::u16string::npos) told.push_back(text);
  }
  // Once, after the scan (an image file this small counts as a card: the loose-connection hint may follow).
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].substr(0, expected.size()), expected);
  EXPECT_TRUE(boxOpen);
  ExpectManifestRecoveredIn(target);
}

}  // namespace
