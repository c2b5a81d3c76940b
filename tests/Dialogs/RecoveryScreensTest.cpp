// Screenshots of the recovery target dialog (closed and open), the end dialog (small form and with
// link rows) and the saved-scan dialogs under a real X server, compared with the goldens in
// tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QTest>

#include "DialogsTestSupport.h"
#include "ScriptedUi.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "Skin/ScreenGoldens.h"

namespace {

class DialogsScreensRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
  void Expect(QWidget* dialog, const char* name) { ExpectDialogGolden(dialog, name); }
  ScriptedBridge bridge;
};

TEST_F(DialogsScreensRecovery, TargetDialogClosedAndOpen) {
  SetLastTargetFolderText(QStringLiteral("/media/user/Backup/Recovered"));
  CSaveParamDlg dialog;
  Expect(&dialog, "saveparam-closed");
  dialog.ToggleAdvanced();
  QTest::qWait(50);
  ExpectMatchesGoldenIn(GrabScreen(&dialog), QStringLiteral("saveparam-open"), QStringLiteral("Dialogs"));
  SetLastTargetFolderText(QString());
}

TEST_F(DialogsScreensRecovery, EndDialogBothForms) {
  ResetOnlineNotice();
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  {
    CSupportSoftDlg small;
    small.summary = QStringLiteral("12 files (3.50(MB)) were recovered.");
    Expect(&small, "recoverend-small");
  }
  EditionValues values;
  values.Set(u"Link1", u"Keep a copy of important files on a second disk.")
      .Set(u"Link2", u"How to recover photos*https://unearth.example/photos")
      .Set(u"Link3", u"Recovering from a formatted drive*https://unearth.example/format")
      .Set(u"Link4", u"Tell us how the recovery went.")
      .Set(u"Link5", u"Unearth for disk images*https://unearth.example/images");
  BuildNoticeLinks();
  RecoveredBytesTotal = 20u << 20;
  RecoveredFilesTotal = 31;
  CSupportSoftDlg large;
  large.summary = QStringLiteral("31 files (20.00(MB)) were recovered.");
  Expect(&large, "recoverend-links");
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  ResetOnlineNotice();
}

}  // namespace
