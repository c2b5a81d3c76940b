// The progress displays: the lines of every kind in both tables, the dialog's layout, Stop and
// close, the pane's pause accounting on a fake clock, and the mailbox left alone while paused.
#include "Dialogs/ProgressDlg.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QApplication>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <thread>

#include "Carve/Scan/ScanPlan.h"
#include "DialogsTestSupport.h"
#include "Base/LanguageTable.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "support/Waits.h"

namespace {

ProgressBlock Block(uint32_t kind) {
  ProgressBlock b;
  b.kind = kind;
  return b;
}

std::atomic<uint64_t> fakeNow{1000};
uint64_t FakeClock() { return fakeNow.load(); }

class ProgressDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetScanClock(FakeClock);
    fakeNow = 1000;
    ScanStartTime = 1000;  // no time elapsed: no time text
    PausedSeconds = 0;
    ScanPaused = 0;
    ProgressBlock drained;
    TakeProgressBlock(drained);
  }
  void TearDown() override { SetScanClock(SteadyClockSeconds); }
};

TEST_F(ProgressDisplays, PercentagesAreSixtyFourBitAndClamped) {
  EXPECT_EQ(ProgressPercent(5, 0), std::nullopt);
  EXPECT_EQ(ProgressPercent(1, 3), 33);
  EXPECT_EQ(ProgressPercent(7, 3), 100);                                     // above the total: the total
  EXPECT_EQ(ProgressPercent(uint64_t{3} << 40, uint64_t{4} << 40), 75);      // beyond 32 bits
  EXPECT_EQ(ProgressPercent(UINT64_MAX / 2, UINT64_MAX), 49);                // x 100 would overflow
  EXPECT_EQ(SectorPercent(1000, 2048), std::nullopt);                        // small totals leave the bar
  EXPECT_EQ(SectorPercent(2048, 4096), 50);
  EXPECT_EQ(SectorPercent(9000, 4096), 100);
}

TEST_F(ProgressDisplays, DialogLinesOfEveryKind) {
  ProgressBlock parse = Block(kProgressParse);
  parse.parse = {12, 3, 4, 1};
  ProgressView v = ProgressLines(parse, ProgressTable::kDialog);
  EXPECT_EQ(v.caption, QStringLiteral("Parsing the file system..."));
  EXPECT_EQ(v.lines[0], QStringLiteral("Files found:  12     Folders found:  3"));
  EXPECT_EQ(v.lines[1], QStringLiteral("Deleted files:  4     Deleted folders:  1"));
  EXPECT_FALSE(v.lines[2]);
  EXPECT_FALSE(v.bar);

  ProgressBlock scan = Block(kProgressDeepScan);
  scan.deepScan.totalSectors = 2048 * 100;
  scan.deepScan.scannedSectors = 2048 * 250;  // more than the total: shown as the total
  scan.deepScan.filesFound = 7;
  scan.deepScan.ebrFound = 1;
  scan.deepScan.ntfsRecordsFound = 9;
  v = ProgressLines(scan, ProgressTable::kDialog);
  EXPECT_EQ(v.lines[0], QStringLiteral("Scanned: 100(MB)/100(MB)     Files found: 7     "));
  EXPECT_FALSE(v.lines[1]);  // no time has passed
  EXPECT_EQ(v.lines[2], QStringLiteral("Ebr: 1     Fat dbr: 0     Ntfs dbr: 0     Exfat dbr: 0 "));
  EXPECT_EQ(v.lines[3], QStringLiteral("File record: 9     Fat dir: 0     Ntfs dir: 0     Exfat dir: 0 "));
  EXPECT_EQ(v.bar, 100);
  scan.deepScan.totalSectors = 2048;
  EXPECT_FALSE(ProgressLines(scan, ProgressTable::kDialog).bar);

  ProgressBlock recover = Block(kProgressRecover);
  recover.recover.filesToCopy = 4;
  recover.recover.filesCopied = 1;
  recover.recover.bytesToCopy = uint64_t{6} << 40;  // 6 TiB: the 32-bit percentage overflowed here
  recover.recover.bytesCopied = uint64_t{3} << 40;
  recover.recover.currentFileSize = 5 << 20;
  recover.recover.currentFileCopied = 2 << 20;
  // A name that fills its field without a NUL is read to the field's end only.
  std::fill(std::begin(recover.recover.currentName), std::end(recover.recover.currentName), u'n');
  v = ProgressLines(recover, ProgressTable::kDialog);
  EXPECT_EQ(v.lines[0]->size(), 260);
  EXPECT_EQ(v.bar, 50);
  EXPECT_EQ(v.lines[1], QStringLiteral("Copied(MB):  3145728 / 6291456"));
  EXPECT_EQ(v.lines[2], QStringLiteral("Files:  1 / 4"));
  EXPECT_EQ(v.lines[3], QStringLiteral("Current file(MB):  2 / 5"));

  ProgressBlock parts = Block(kProgressPartitions);
  parts.partitions.volumesFound = 2;
  SetProgressText(parts.partitions.shortName, u"/media/usb");
  SetProgressText(parts.partitions.sizeText, u"FAT32");
  SetProgressText(parts.partitions.label, u"STICK");
  v = ProgressLines(parts, ProgressTable::kDialog);
  EXPECT_EQ(v.lines[0], QStringLiteral("Volumes found:  2"));
  EXPECT_EQ(v.lines[1], QStringLiteral("Current volume:  /media/usb"));
  EXPECT_EQ(v.lines[2], QStringLiteral("File system:  FAT32"));
  EXPECT_EQ(v.lines[3], QStringLiteral("Label:  STICK"));

  ProgressBlock units = Block(kProgressSaveScanData);
  units.units = {3, 12};
  v = ProgressLines(units, ProgressTable::kDialog);
  EXPECT_EQ(v.bar, 25);
  EXPECT_FALSE(v.lines[0]);
  EXPECT_EQ(v.lines[1], QStringLiteral("Sector information: 3 / 12"));
  units.units = {3, 0};
  EXPECT_FALSE(ProgressLines(units, ProgressTable::kDialog).bar);

  ProgressBlock texts = Block(kProgressTexts);
  SetProgressText(texts.texts.text1, u"Stage");
  SetProgressText(texts.texts.text2, u"two");
  SetProgressText(texts.texts.text3, u"three");
  v = ProgressLines(texts, ProgressTable::kDialog);
  EXPECT_FALSE(v.caption);
  EXPECT_EQ(v.title, QStringLiteral("Stage"));
  EXPECT_FALSE(v.lines[0]);
  EXPECT_EQ(v.lines[1], QStringLiteral("two"));
  EXPECT_EQ(v.lines[2], QStringLiteral("three"));

  for (uint32_t kind : {kProgressSortViews, kProgressVideoRegroup, kProgressMtsScan, kProgressDiskImage}) {
    v = ProgressLines(Block(kind), ProgressTable::kDialog);
    EXPECT_FALSE(v.caption || v.title || v.lines[0] || v.lines[1] || v.lines[2] || v.lines[3] || v.bar) << kind;
  }
}

TEST_F(ProgressDisplays, PaneLinesOfEveryKind) {
  ProgressBlock sort = Block(kProgressSortViews);
  sort.units = {5, 10};
  ProgressView v = ProgressLines(sort, ProgressTable::kPane);
  EXPECT_EQ(v.lines[0], QStringLiteral("Sorting the found files..."));
  EXPECT_EQ(v.lines[1], QStringLiteral("Sorted: 5    Total files: 10"));

  ProgressBlock regroup = Block(kProgressVideoRegroup);
  regroup.units = {1, 4};
  v = ProgressLines(regroup, ProgressTable::kPane);
  EXPECT_EQ(v.bar, 25);
  EXPECT_EQ(v.lines[1], QStringLiteral("Videos rebuilt: 1  Total: 4"));

  ProgressBlock texts = Block(kProgressTexts);
  SetProgressText(texts.texts.text1, u"Stage");
  SetProgressText(texts.texts.text2, u"two");
  v = ProgressLines(texts, ProgressTable::kPane);
  EXPECT_EQ(v.lines[0], QStringLiteral("Stage"));
  EXPECT_EQ(v.lines[1], QStringLiteral("two"));

  ProgressBlock image = Block(kProgressDiskImage);
  image.diskImage.blocksTotal = 10;
  v = ProgressLines(image, ProgressTable::kPane);
  EXPECT_TRUE(v.lines[0]->endsWith(QStringLiteral("Success rate: 100%"))) << v.lines[0]->toStdString();
  EXPECT_EQ(v.bar, 0);
  image.diskImage.blocksGood = 3;
  image.diskImage.blocksFailed = 1;
  v = ProgressLines(image, ProgressTable::kPane);
  EXPECT_TRUE(v.lines[0]->endsWith(QStringLiteral("Success rate: 75%")));
  EXPECT_EQ(v.bar, 40);

  // With time passed the scan line gets the time text and is cut at 259 units, never inside a
  // surrogate pair.
  fakeNow = 1000 + 7200;
  ProgressBlock scan = Block(kProgressDeepScan);
  scan.deepScan.totalSectors = uint64_t{2048} << 20;
  scan.deepScan.scannedSectors = uint64_t{2048} << 19;
  v = ProgressLines(scan, ProgressTable::kPane);
  EXPECT_TRUE(v.lines[1]->startsWith(QStringLiteral("Scanned: 524288(MB)/1048576(MB)")));
  EXPECT_GT(v.lines[1]->size(), 60);
  EXPECT_LE(v.lines[1]->size(), kPaneLineUnits);
  EXPECT_EQ(v.bar, 50);
  EXPECT_EQ(v.lines[0], QStringLiteral("Files found so far can be recovered now."));

  const QString pair = QString::fromUtf16(u"\U0001F600");
  EXPECT_EQ(CutPaneLine(QString(258, u'a') + pair).size(), 258);
  EXPECT_EQ(CutPaneLine(QString(257, u'a') + pair + u'b').size(), 259);
  EXPECT_EQ(CutPaneLine(QString(10, u'a')).size(), 10);
}

QWidget* Control(QWidget* w, int id) { return FindControl(w, id); }

TEST_F(ProgressDisplays, DialogLayoutFollowsTheKindAndAChangeEmptiesTheLines) {
  auto job = MakeJobState();
  CProgressDlg dialog(job, 7, nullptr);
  EXPECT_EQ(dialog.objectName(), QStringLiteral("d133"));
  EXPECT_FALSE(Control(&dialog, 1)->isVisibleTo(&dialog));  // only the caption until the first block
  EXPECT_FALSE(Control(&dialog, 1017)->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.Title(), QStringLiteral("Please wait"));

  ProgressBlock parse = Block(kProgressParse);
  parse.parse = {1, 2, 3, 4};
  {
    ProgressJobScope scope(7);
    PostProgressBlock(parse);
  }
  dialog.Tick();
  EXPECT_EQ(dialog.LayoutKind(), kProgressParse);
  EXPECT_FALSE(Control(&dialog, 1017)->isVisibleTo(&dialog));
  EXPECT_EQ(Control(&dialog, 1001)->geometry(), QRect(17, 45, 411, 20));
  EXPECT_TRUE(Control(&dialog, 1)->isVisibleTo(&dialog));
  EXPECT_EQ(Control(&dialog, 1)->geometry(), QRect(360, 150, 70, 25));
  EXPECT_FALSE(static_cast<CTransparentStatic*>(Control(&dialog, 1001))->Text().isEmpty());

  // A kind the dialog does not show: lines emptied, bar shown at its last place.
  ProgressBlock units = Block(kProgressSaveScanData);
  units.units = {1, 2};
  {
    ProgressJobScope scope(7);
    PostProgressBlock(units);
  }
  dialog.Tick();
  auto* bar = static_cast<QProgressBar*>(Control(&dialog, 1017));
  EXPECT_EQ(bar->value(), 50);
  ProgressBlock sort = Block(kProgressSortViews);
  {
    ProgressJobScope scope(7);
    PostProgressBlock(sort);
  }
  dialog.Tick();
  EXPECT_TRUE(bar->isVisibleTo(&dialog));
  EXPECT_EQ(bar->value(), 50);
  EXPECT_EQ(Control(&dialog, 1001)->geometry(), QRect(17, 70, 411, 20));
  for (int id = 1001; id <= 1004; ++id) EXPECT_TRUE(static_cast<CTransparentStatic*>(Control(&dialog, id))->Text().isEmpty());

  // Another job's block (the scan's) is dropped, not shown.
  PostProgressBlock(parse);
  dialog.Tick();
  EXPECT_EQ(dialog.LayoutKind(), kProgressSortViews);
  ProgressBlock left;
  EXPECT_FALSE(TakeProgressBlock(left));
}

TEST_F(ProgressDisplays, StopEscapeAndCloseStopTheJobAndTheDialogEndsAfterTheDelay) {
  struct Case {
    const char* name;
    std::function<void(CProgressDlg*)> act;
  };
  const Case cases[] = {
      {"Stop", [](CProgressDlg* d) { QTest::mouseClick(FindControl(d, 1), Qt::LeftButton); }},
      {"Escape", [](CProgressDlg* d) { QTest::keyClick(d, Qt::Key_Escape); }},
      {"close", [](CProgressDlg* d) { d->close(); }},
  };
  for (const Case& c : cases) {
    auto job = MakeJobState();
    CProgressDlg dialog(job, 3, nullptr);
    ProgressBlock units = Block(kProgressReadScanData);
    {
      ProgressJobScope scope(3);
      PostProgressBlock(units);
    }
    dialog.Tick();  // the Stop button shows with the first block
    QElapsedTimer clock;
    int64_t stoppedAt = -1;
    QTimer::singleShot(50, &dialog, [&] {
      c.act(&dialog);
      stoppedAt = clock.elapsed();
      EXPECT_EQ(job->load(), kJobStopped) << c.name;
      EXPECT_FALSE(FindControl(&dialog, 1)->isEnabled()) << c.name;
      EXPECT_FALSE(FindControl(&dialog, 246)->isEnabled()) << c.name;
      EXPECT_TRUE(dialog.isVisible()) << c.name;  // still open: the job's end closes it
    });
    QTimer::singleShot(kHangBoundMs, &dialog, [&] { dialog.done(-1); });  // never hang
    clock.start();
    const int result = dialog.exec();
    const int64_t took = clock.elapsed() - stoppedAt;
    EXPECT_EQ(result, QDialog::Accepted) << c.name;
    // Never before the delay (a single shot this short is a precise timer).
    EXPECT_GE(took, kProgressCloseDelayMs) << c.name;
  }
}

// A job whose worker heeds Stop late (a slow disk holds its last read): the dialog stays, saying
// that the job stops, its button disabled and taking the keys, until the worker has ended; then
// it closes and the job answers false. The window is never left waiting with nothing shown.
TEST_F(ProgressDisplays, AStoppedJobsDialogSaysItStopsUntilTheWorkerEnds) {
  SetProgressDialogMaker(MakeSkinProgressDialog);  // as the application's start-up does
  std::atomic<bool> sawStop{false}, release{false};
  QPointer<CProgressDlg> shown;
  int phase = 0;
  bool stoppingShown = false, stayedModal = false, buttonDisabled = false, keptAfterEscape = false;
  QString stoppingLine;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* modal = qobject_cast<CProgressDlg*>(QApplication::activeModalWidget());
    if (phase == 0 && modal != nullptr && FindControl(modal, 1)->isVisible()) {
      shown = modal;
      QTest::mouseClick(FindControl(modal, 1), Qt::LeftButton);
      phase = 1;
    } else if (phase == 1 && shown.isNull()) {
      release = true;  // closed while its worker still ran
      phase = 2;
    } else if (phase == 1 && sawStop && shown->WaitPolls() > 2 * (kProgressCloseDelayMs / kProgressPollMs + 1)) {
      // Well past the close delay: still there, saying why.
      stoppingShown = shown->isVisible();
      stoppingLine = static_cast<CTransparentStatic*>(FindControl(shown, 1001))->Text();
      stayedModal = QApplication::activeModalWidget() == shown;
      buttonDisabled = !FindControl(shown, 1)->isEnabled();
      QTest::keyClick(shown, Qt::Key_Escape);
      keptAfterEscape = shown->isVisible();
      release = true;
      phase = 2;
    }
  });
  driver.start(10);
  const bool finished = RunProgressJob(MakeJobState(), nullptr, [&](JobState& job) {
    SetProgressTexts(u"Working", u"Reading the disk...", {});
    WaitUntil([&] { return job.load() == kJobStopped; });
    sawStop = true;
    WaitUntil([&] { return release.load(); });
    job.store(kJobStopped);
  });
  driver.stop();
  SetProgressDialogMaker(nullptr);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(stoppingShown);
  EXPECT_EQ(stoppingLine.toStdU16String(), GetLangText(u"ProgressStopping"));
  EXPECT_TRUE(stayedModal);
  EXPECT_TRUE(buttonDisabled);
  EXPECT_TRUE(keptAfterEscape);
  // Gone once the worker ended.
  EXPECT_TRUE(shown.isNull());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Waiting for a worker past the bound says that the work has not ended yet, below "Stopping..." for
// a stopped job and in place of the last lines for a finished one; the worker's end closes it.
TEST_F(ProgressDisplays, AWaitForTheWorkerPastItsBoundSaysTheWorkHasNotEnded) {
  const QString stopping = QString::fromStdU16String(GetLangText(u"ProgressStopping"));
  const QString notice = QString::fromStdU16String(GetLangText(u"ProgressNotEndedYet"));
  for (const uint32_t word : {kJobStopped, kJobFinished}) {
    auto job = MakeJobState();
    bool ended = false;
    CProgressDlg dialog(job, 5, nullptr);
    dialog.WatchWorker([&ended] { return ended; });
    ProgressBlock units = Block(kProgressReadScanData);
    units.units = {1, 4};
    {
      ProgressJobScope scope(5);
      PostProgressBlock(units);
    }
    dialog.Tick();
    auto line = [&dialog](int id) { return static_cast<CTransparentStatic*>(FindControl(&dialog, id))->Text(); };
    const QString lastLine = line(1002);
    ASSERT_FALSE(lastLine.isEmpty());
    job->store(word);
    dialog.Tick();
    EXPECT_FALSE(dialog.IsClosing()) << word;
    if (word == kJobStopped) {
      EXPECT_EQ(line(1001), stopping);
      EXPECT_FALSE(FindControl(&dialog, 1)->isEnabled());
      EXPECT_FALSE(FindControl(&dialog, 1017)->isVisibleTo(&dialog));
    } else {
      EXPECT_EQ(line(1002), lastLine);
    }
    // A late post of the worker is dropped, not shown.
    {
      ProgressJobScope scope(5);
      PostProgressBlock(units);
    }
    for (uint32_t i = 1; i < kProgressStopNoticePolls; ++i) dialog.Tick();
    const int noticeId = word == kJobStopped ? 1002 : 1001;
    EXPECT_NE(line(noticeId), notice) << word;
    dialog.Tick();
    EXPECT_EQ(line(noticeId), notice) << word;
    if (word == kJobStopped) {
      EXPECT_EQ(line(1001), stopping);
    }
    EXPECT_FALSE(dialog.IsClosing()) << word;
    ended = true;
    dialog.Tick();
    EXPECT_TRUE(dialog.IsClosing()) << word;
    dialog.Tick();
    EXPECT_EQ(line(noticeId), notice) << word;  // what it said stays until it closes
  }
}

TEST_F(ProgressDisplays, AFinishedJobKeepsItsResultWhenStopComesLate) {
  auto job = MakeJobState();
  job->store(kJobFinished);
  CProgressDlg dialog(job, 3, nullptr);
  dialog.Stop();
  EXPECT_EQ(job->load(), kJobFinished);
}

TEST_F(ProgressDisplays, ThePaneCountsPausesOnTheScanClockAndLeavesTheMailboxWhilePaused) {
  CScanProgressDlg pane;
  EXPECT_EQ(pane.State(), kScanStopRequested);
  pane.ResetDisplay();
  EXPECT_EQ(pane.State(), kScanRunning);
  EXPECT_EQ(pane.PauseButton()->text(), QStringLiteral("Pause"));

  fakeNow = 1100;
  pane.PauseOrContinue();
  EXPECT_EQ(pane.State(), kScanPaused);
  EXPECT_EQ(ScanPaused.load(), 1u);
  EXPECT_EQ(pane.PauseButton()->text(), QStringLiteral("Continue"));
  EXPECT_FALSE(pane.BeginPause());  // already paused: nothing

  // While paused the pane takes nothing.
  ProgressBlock sort = Block(kProgressSortViews);
  sort.units = {1, 2};
  PostProgressBlock(sort);
  pane.Tick();
  ProgressBlock left;
  ASSERT_TRUE(TakeProgressBlock(left));
  EXPECT_EQ(left.kind, kProgressSortViews);
  EXPECT_TRUE(qobject_cast<CTransparentStatic*>(FindControl(&pane, 1001))->Text().isEmpty());
  PostProgressBlock(sort);

  fakeNow = 1130;
  pane.PauseOrContinue();
  EXPECT_EQ(pane.State(), kScanRunning);
  EXPECT_EQ(PausedSeconds.load(), 30u);
  EXPECT_EQ(ScanPaused.load(), 0u);
  pane.Tick();
  EXPECT_EQ(qobject_cast<CTransparentStatic*>(FindControl(&pane, 1001))->Text(), QStringLiteral("Sorting the found files..."));

  // BeginPause and EndPause (a recovery during the scan) count the same way.
  ASSERT_TRUE(pane.BeginPause());
  fakeNow = 1140;
  pane.EndPause();
  EXPECT_EQ(PausedSeconds.load(), 40u);

  // A pause still open when the scan finishes is closed and counted; Continue then does nothing.
  pane.PauseOrContinue();
  fakeNow = 1150;
  pane.OnScanFinished();
  EXPECT_EQ(pane.State(), kScanFinished);
  EXPECT_EQ(PausedSeconds.load(), 50u);
  pane.PauseOrContinue();
  EXPECT_EQ(pane.State(), kScanFinished);

  // Organising: Pause and Save are off.
  pane.ResetDisplay();
  pane.OnScanOrganizing();
  EXPECT_FALSE(pane.PauseButton()->isEnabled());
  EXPECT_FALSE(pane.SaveButton()->isEnabled());
}

TEST_F(ProgressDisplays, PaneLayoutFollowsItsSize) {
  CScanProgressDlg pane;
  pane.show();
  pane.resize(1094, 60);
  QCoreApplication::processEvents();
  const int m = 30;
  EXPECT_EQ(FindControl(&pane, 1104)->geometry(), QRect(70, m - 3, 1094 - 310, 6));
  EXPECT_EQ(FindControl(&pane, 1001)->geometry(), QRect(QPoint(70, m - 22), QPoint(1094 - 241, m - 10)));
  EXPECT_EQ(FindControl(&pane, 1002)->geometry(), QRect(QPoint(70, m + 9), QPoint(1094 - 241, m + 21)));
  // Save at its picture's full width, its right edge 15 px inside the pane; Pause 12 px left of it.
  const QRect save = FindControl(&pane, 1106)->geometry();
  EXPECT_EQ(save.size(), QSize(FindControl(&pane, 1106)->sizeHint().width(), 36));
  EXPECT_GE(save.width(), 102);
  EXPECT_EQ(save.right(), 1094 - 16);
  EXPECT_EQ(save.top(), m - 18);
  EXPECT_EQ(FindControl(&pane, 1105)->geometry(), QRect(save.left() - 12 - 90, m - 18, 90, 36));
  EXPECT_LT(FindControl(&pane, 1001)->geometry().right(), save.left() - 12 - 90);
}

TEST_F(ProgressDisplays, ThePaneAnimatesOneFramePerTickOfARunningScanNotPerRepaint) {
  CScanProgressDlg pane;
  pane.show();
  pane.resize(1094, 60);
  pane.ResetDisplay();
  const int first = pane.AnimationFrame();
  for (int i = 0; i < 3; ++i) {
    pane.repaint();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(pane.AnimationFrame(), first);
  pane.Tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(pane.AnimationFrame(), first + 1);
  pane.PauseOrContinue();  // paused: the frame stands
  pane.Tick();
  EXPECT_EQ(pane.AnimationFrame(), first + 1);
}

}  // namespace
