// Screenshots of skinned windows under a real X server (xvfb-run), compared with golden pictures:
// window shapes, buttons in each state, check and radio buttons, group box, label, edit, report
// list and splash. Outside an X server the tests skip. UNEARTH_UPDATE_GOLDENS=1 rewrites the
// goldens (scripts/update-goldens).
#include <gtest/gtest.h>

#include <functional>

#include <QButtonGroup>
#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include "Skin/SkinButtons.h"
#include "Skin/SkinDialog.h"
#include "Skin/SkinList.h"
#include "Skin/SkinStatic.h"
#include "Skin/SplashWnd.h"
#include "ScreenGoldens.h"
#include "SkinTestApp.h"
#include "support/Waits.h"

namespace {

// Counts the paint events a widget gets while `when` holds.
class PaintCounter : public QObject {
 public:
  // Installs itself as a filter on `widget`, so it must be built after the widget and before the
  // paints that should be counted.
  PaintCounter(QWidget* widget, std::function<bool()> when) : when_(std::move(when)) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  // Calls `when_` at each paint event and counts only the paints it allows. Returning false lets
  // every event reach the widget, so painting itself is unchanged.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && when_()) ++count;
    return false;
  }

 private:
  std::function<bool()> when_;
};

// Compares with the golden of that name in tests/Skin/golden.
void ExpectScreen(QWidget* window, const QString& name) { ExpectScreenIn(window, name, QStringLiteral("Skin")); }

class SkinScreens : public ::testing::Test {
 protected:
  // The application must exist before platformName() can be read. The real pointer goes to the
  // screen's bottom-right corner so that it hovers over none of the windows shown and changes none
  // of their looks.
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
};

// Sends a synthetic enter at (3, 3) straight to the widget, so it takes its hover look without the
// real cursor moving.
void Hover(QWidget* w) {
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  QCoreApplication::sendEvent(w, &enter);
}

// Sets the geometry and turns off focus for the widget, so the pictures never depend on which
// widget holds keyboard focus. It returns the same pointer so the call can wrap a `new`.
template <typename T>
T* Place(T* w, int x, int y, int width, int height) {
  w->setGeometry(x, y, width, height);
  w->setFocusPolicy(Qt::NoFocus);
  return w;
}

// Builds two skinned dialogs, puts every widget kind on them in fixed states and compares each
// window with its golden picture. The resizable gallery has the thick frame and minimise and
// maximise boxes; the fixed dialog has none of them.
TEST_F(SkinScreens, Gallery) {
  CSkinDialogEx gallery({1, QSize(720, 520), WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, QString()});
  gallery.SetTitle(QStringLiteral("Skin gallery"));
  gallery.LoadAppIcon();
  gallery.move(20, 20);

  // Index i picks both the caption and the state. For example, i = 4 is "Selected" with id 1104 at
  // x = 20 + 4 * 130 = 540, which ends at 660 inside the 720-pixel dialog.
  const char* states[] = {"Normal", "Hover", "Pressed", "Disabled", "Selected"};
  for (int i = 0; i < 5; ++i) {
    auto* b = Place(new CSkinButton(QString::fromLatin1(states[i]), &gallery, 1100 + i), 20 + i * 130, 50, 120, 30);
    if (i == 1) Hover(b);
    if (i == 2) b->setDown(true);
    if (i == 3) b->setEnabled(false);
    if (i == 4) b->SetSelected(true);
  }
  auto* withIcon = Place(new CSkinButton(QStringLiteral("Recover"), &gallery, 1110), 20, 90, 140, 34);
  withIcon->setIcon(QIcon(QStringLiteral(":/res/128.png")));

  QButtonGroup radios;
  auto* check = Place(new CSkinCRButton(CSkinCRButton::kCheckBox, QStringLiteral("Check box"), &gallery, 1201), 40, 160, 130, 20);
  auto* checked = Place(new CSkinCRButton(CSkinCRButton::kCheckBox, QStringLiteral("Checked"), &gallery, 1202), 40, 185, 130, 20);
  checked->setChecked(true);
  auto* radio = Place(new CSkinCRButton(CSkinCRButton::kRadio, QStringLiteral("Radio"), &gallery, 1203), 200, 160, 130, 20);
  auto* chosen = Place(new CSkinCRButton(CSkinCRButton::kRadio, QStringLiteral("Chosen"), &gallery, 1204), 200, 185, 130, 20);
  // Both radios join one group, so checking "Chosen" leaves "Radio" unchecked.
  radio->SetRadioGroup(&radios);
  chosen->SetRadioGroup(&radios);
  chosen->setChecked(true);
  Q_UNUSED(check);
  // The box spans y 135 to 215 around the check boxes and radios at y 160 and 185. lower() keeps
  // it under them, so its frame does not cover them.
  auto* group = Place(new CSxGroupBox(QStringLiteral("Options"), &gallery, 1205), 20, 135, 340, 80);
  group->lower();

  auto* label = Place(new CTransparentStatic(QStringLiteral("A label drawn over the skin"), &gallery, 1206), 380, 140, 300, 20);
  label->SetTextColour(0x37342F);
  auto* link = Place(new CHyperlinkButton(QStringLiteral("A link"), &gallery, 1207), 380, 165, 100, 20);
  Q_UNUSED(link);
  auto* edit = Place(new CSkinEdit(&gallery, 1208), 380, 200, 300, 26);
  edit->setText(QStringLiteral("A skinned edit"));

  auto* list = Place(new CSkinListCtrl(&gallery), 20, 240, 680, 260);
  list->InsertColumn(0, QStringLiteral("Name"), 260);
  list->InsertColumn(1, QStringLiteral("Size"), 120);
  list->InsertColumn(2, QStringLiteral("Modified"), 200);
  list->Header()->SetSortColumn(0, true);
  list->Header()->SetSeparatorIcon(QIcon(QStringLiteral(":/res/171.png")));
  list->SetCheckBoxes(true);
  list->InitSkin(true);
  list->LoadCheckImages({172, 173, 237, 172, 173});
  // Each row's size is (i + 1) * 173 KB, so row 0 shows "173 KB" and row 5 "1038 KB". Both %1 in
  // the time text take the same number. Only the rows with an even index are checked.
  for (int i = 0; i < 6; ++i) {
    const int row = list->InsertItem(i, QStringLiteral("Holiday %1.jpg").arg(i + 1));
    list->SetItemText(row, 1, QStringLiteral("%1 KB").arg((i + 1) * 173));
    list->SetItemText(row, 2, QStringLiteral("2026-12-0%1  10:2%1:00").arg(i + 1));
    list->SetCheck(row, i % 2 == 0);
  }
  // Keeps the selected row drawn as selected even though the list has no focus.
  list->SetShowSelectionAlways(true);
  list->SelectItem(1);

  CSkinDialogEx fixed({2, QSize(300, 180), 0, QString()});
  fixed.SetTitle(QStringLiteral("Fixed dialog"));
  fixed.move(760, 20);
  Place(new CSkinButton(QStringLiteral("OK"), &fixed, 1), 110, 120, 80, 30);

  gallery.show();
  fixed.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery, kHangBoundMs));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixed, kHangBoundMs));
  // This synthetic move goes to the list's viewport after both windows are exposed, so its hover
  // look is in the screenshot without the real cursor moving.
  QMouseEvent move(QEvent::MouseMove, QPointF(400, 3 * 30 + 10), QPointF(400, 3 * 30 + 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(list->viewport(), &move);

  ExpectScreen(&gallery, QStringLiteral("gallery"));
  ExpectScreen(&fixed, QStringLiteral("fixed-dialog"));
}

TEST_F(SkinScreens, SplashAtThree) {
  // Both globals are set before the splash is shown. They are cleared again at the end so later
  // tests start with the splash off.
  SplashEnabled = 1;
  SplashPaused = 1;  // the countdown stays at "3"
  ShowSplashWindow(nullptr, {});
  ASSERT_NE(SplashWindow, nullptr);
  SplashWindow->move(40, 40);
  // The first tick puts the splash on top, which shows its window anew: the shot comes once the
  // window has been painted after it. Its exposed state alone may still be the one from before
  // the new window was mapped.
  PaintCounter paintsOnTop(SplashWindow, [] { return SplashWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint); });
  // Waits, up to the hang bound, for a paint that comes while the stays-on-top flag is set.
  ASSERT_TRUE(QTest::qWaitFor([&] { return paintsOnTop.count > 0; }, kHangBoundMs));
  ExpectScreen(SplashWindow, QStringLiteral("splash"));
  delete SplashWindow;
  SplashPaused = 0;
  SplashEnabled = 0;
}

}  // namespace
