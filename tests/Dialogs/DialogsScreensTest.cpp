// Screenshots of the message box, the about box and the support dialog under a real X server
// (xvfb-run), compared with the goldens in tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QTest>

#include "DialogsScreensFixture.h"
#include "Dialogs/AboutDlg.h"
#include "Dialogs/MessageDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Carve/Scan/ScanPlan.h"
#include "Skin/ScreenGoldens.h"

namespace {

class DialogsScreens : public DialogsScreensFixture {};

TEST_F(DialogsScreens, MessageBoxes) {
  CMessageDlg one(QStringLiteral("All selected files were recovered."), QString(), QString());
  Expect(&one, "message-one-button");
  one.hide();
  CMessageDlg two(QStringLiteral("The scan is not finished. Stop it and go back?"), QStringLiteral("Yes"),
                  QStringLiteral("No"));
  Expect(&two, "message-two-buttons");
  two.hide();
  CMessageDlg wrapped(QStringLiteral("The target folder lies on the disk that is being recovered. Files copied there could "
                                     "overwrite the very data you want back.\nPlease choose a folder on another disk, "
                                     "for example a USB drive, and try again.\n/media/user/Backup/Recovered/2026-12-13"),
                      QStringLiteral("Choose"), QStringLiteral("Cancel"));
  Expect(&wrapped, "message-wrapped");
}

TEST_F(DialogsScreens, About) {
  CAboutDlg about;
  Expect(&about, "about");
}

TEST_F(DialogsScreens, SupportBothModes) {
  EditionValues values;
  values.Set(u"SupporterTelePhone", u"030 1234 5678").Set(u"SupporterMobilePhone", u"0170 9876 5432");
  values.Set(u"SupporterQQ", u"5550 1234 5678 9012 3456");
  values.Set(u"QQ", u"https://chat.unearth.example/support");
  CSupporterDlg support;
  support.SetMode(0);
  Expect(&support, "support-0");
  support.hide();
  CSupporterDlg expert;
  expert.SetMode(1);
  Expect(&expert, "support-1");
}

uint64_t FixedClock() { return 1000; }

ProgressBlock ShownBlock(uint32_t kind) {
  ProgressBlock b;
  b.kind = kind;
  switch (kind) {
    case kProgressDeepScan:
      b.deepScan.totalSectors = uint64_t{2048} * 4000;
      b.deepScan.scannedSectors = uint64_t{2048} * 1500;
      b.deepScan.filesFound = 1234;
      b.deepScan.ebrFound = 1;
      b.deepScan.fatBootFound = 2;
      b.deepScan.ntfsRecordsFound = 5678;
      break;
    case kProgressRecover:
      b.recover = {10, 4, uint64_t{800} << 20, uint64_t{300} << 20, uint64_t{40} << 20, uint64_t{10} << 20, {}};
      SetProgressText(b.recover.currentName, u"/media/user/Backup/Recovered/Holiday 2026/IMG_0042.JPG");
      break;
    case kProgressPartitions:
      b.partitions.volumesFound = 3;
      SetProgressText(b.partitions.shortName, u"/media/user/STICK");
      SetProgressText(b.partitions.sizeText, u"14.9 GB FAT32");
      SetProgressText(b.partitions.label, u"STICK");
      break;
    case kProgressTexts:
      SetProgressText(b.texts.text1, u"Opening the file");
      SetProgressText(b.texts.text2, u"Copying IMG_0042.JPG to a private folder");
      SetProgressText(b.texts.text3, u"2.4 MB of 3.1 MB");
      break;
    case kProgressSortViews:
    case kProgressVideoRegroup:
      b.units = {120, 480};
      break;
    case kProgressDiskImage:
      b.diskImage = {300, 2, 1000, 0};
      break;
  }
  return b;
}

// The progress dialog and the scan pane showing fixed blocks of the kinds they draw most.
TEST_F(DialogsScreens, ProgressDialogAndPane) {
  SetScanClock(FixedClock);
  ScanStartTime = 1000;
  // A block an earlier test left in the mailbox would turn this test's posts away.
  ProgressBlock stale;
  TakeProgressBlock(stale);
  for (uint32_t kind : {kProgressDeepScan, kProgressRecover, kProgressPartitions, kProgressTexts}) {
    CProgressDlg dialog(MakeJobState(), 5, nullptr);
    {
      ProgressJobScope scope(5);
      PostProgressBlock(ShownBlock(kind));
    }
    dialog.Tick();
    Expect(&dialog, QStringLiteral("progress-%1").arg(kind).toLatin1().constData());
    dialog.hide();
  }
  for (uint32_t kind : {kProgressDeepScan, kProgressSortViews, kProgressVideoRegroup, kProgressDiskImage}) {
    // The pane as the results page holds it, over its page's background.
    CSkinDialogEx page({1, QSize(1124, 110), 0, QString()});
    auto* pane = new CScanProgressDlg(&page);
    // Its animation moves on with every tick of its timer: the shot shows a frame that does not
    // depend on how many ticks the machine managed before it.
    pane->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly)->stop();
    pane->setGeometry(15, 40, 1094, 60);
    pane->ResetDisplay();
    PostProgressBlock(ShownBlock(kind));
    pane->Tick();
    Expect(&page, QStringLiteral("pane-%1").arg(kind).toLatin1().constData());
    page.hide();
  }
  SetScanClock(SteadyClockSeconds);
}

}  // namespace
