// Screenshots of the main window with each design of the recovery-mode menu, and of its caption
// menu, under a real X server (xvfb-run), compared with the goldens in tests/Dialogs/golden.
#include <QMenu>

#include "DialogsScreensFixture.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/QuorvexDlg.h"
#include "FoundFiles/FoundFileStore.h"

namespace {

class DialogsScreensMainWindow : public DialogsScreensFixture {};

TEST_F(DialogsScreensMainWindow, BothModeMenus) {
  for (const bool newMenu : {true, false}) {
    EditionValues values;
    values.Set(u"ShowDev", u"0").Set(u"NewMenu", newMenu ? u"1" : u"0");
    FoundFileStore store;
    CQuorvexDlg window(RealMainWindowPages(store), nullptr, DeviceEventWatcher::Source::kFake);
    window.StartupTimer().stop();
    window.resize(1130, 780);
    Expect(&window, newMenu ? "mainwindow-picture-menu" : "mainwindow-classic-menu");
  }
}

TEST_F(DialogsScreensMainWindow, CaptionMenu) {
  QMenu menu;
  AddMenuRows(menu, CaptionMenuRows());
  menu.popup(QPoint(40, 40));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  ExpectScreenIn(&menu, QStringLiteral("mainwindow-caption-menu"), QStringLiteral("Dialogs"));
  menu.close();
}

}  // namespace
