// Screenshots of the message box, the about box and the support dialog under a real X server
// (xvfb-run), compared with the goldens in tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "DialogsTestSupport.h"
#include "Dialogs/AboutDlg.h"
#include "Dialogs/MessageDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Skin/ScreenGoldens.h"

namespace {

class DialogsScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
  void Expect(QWidget* dialog, const char* name) {
    dialog->move(40, 40);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ExpectMatchesGoldenIn(GrabScreen(dialog), QString::fromLatin1(name), QStringLiteral("Dialogs"));
  }
};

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

}  // namespace
