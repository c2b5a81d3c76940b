/*
 * Checks the skinned buttons: LayoutSkinButton's arithmetic on its own, then live CSkinButton,
 * CBmpButton, CTabButton and CSkinCRButton widgets. The widget tests start the shared app with
 * SkinTestApp, show the owning dialog and wait for it to be exposed before grabbing, because the
 * pixel checks read what was actually rendered. Colours are compared as 0x00BBGGRR refs read back
 * by RefAt, so 0x0000FF is red.
 */
#include "Skin/SkinButtons.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include "Base/SkinPictures.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinDialog.h"
#include "SkinTestApp.h"
#include "support/Waits.h"

namespace {

// The expected numbers fit icon x = max(5, (width - icon - textWidth - 2) / 2 - 2), icon y =
// (imageHeight - icon) / 2 + 1 and text x = icon x + icon + 2. For example, (120 - 16 - 60 - 2) /
// 2 - 2 = 19 and 19 + 16 + 2 = 37. A 200 px text drives the formula negative, so the 5 px floor
// applies. Without an icon the text is centred: (120 - 60) / 2 = 30.
TEST(SkinButtonLayout, IconAndTextPlaces) {
  struct Case {
    int width, imageHeight, icon, textWidth;
    bool pushed;
    int iconX, iconY, textX;
  };
  const Case cases[] = {
      {120, 30, 16, 60, false, 19, 8, 37},
      {120, 30, 16, 60, true, 20, 9, 37},  // pushed: the icon moves, the text stays
      {120, 30, 16, 200, false, 5, 8, 23}, // long text: the icon keeps 5 px from the left
      {120, 30, 0, 60, false, 0, 0, 30},   // no icon: text centred
  };
  for (const Case& c : cases) {
    const SkinButtonLayout l = LayoutSkinButton(c.width, c.imageHeight, c.icon, c.textWidth, c.pushed);
    // With no icon the icon coordinates are not checked; only the text place matters.
    if (c.icon > 0) {
      // The streamed textWidth and pushed flag identify which case failed.
      EXPECT_EQ(l.iconX, c.iconX) << c.textWidth << c.pushed;
      EXPECT_EQ(l.iconY, c.iconY) << c.textWidth << c.pushed;
    }
    EXPECT_EQ(l.textX, c.textX) << c.textWidth << c.pushed;
  }
}

// A 16 x 16 icon of one colour, so any of its pixels can be recognised in a grab.
QPixmap SolidIcon(uint32_t ref) {
  QPixmap pixmap(16, 16);
  pixmap.fill(ColorFromRef(ref));
  return pixmap;
}

TEST(SkinButton, StretchedImagesIconAndShape) {
  SkinTestApp();
  CSkinDialogEx dialog({1, QSize(300, 200), 0, {}});
  auto* button = new CSkinButton(QString(), &dialog, 1001);
  button->setGeometry(40, 60, 120, 30);
  button->setIcon(SolidIcon(0x0000FF));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangBoundMs));
  QImage shot = button->grab().toImage();
  // Empty text: icon x = max(5, (120 - 16 - 2) / 2 - 2) = 49, y = (30 - 16) / 2 + 1 = 8.
  EXPECT_EQ(RefAt(shot, 49, 8), 0x0000FFu);
  // (64, 23) is the icon's last pixel: 49 + 15 and 8 + 15.
  EXPECT_EQ(RefAt(shot, 64, 23), 0x0000FFu);
  // The pixel just left of the icon is not its colour, so the icon starts exactly at x 49.
  EXPECT_NE(RefAt(shot, 48, 8), 0x0000FFu);
  // Held down, the icon moves one pixel right and down to (50, 9), leaving (49, 8) uncovered.
  button->setDown(true);
  shot = button->grab().toImage();
  EXPECT_EQ(RefAt(shot, 50, 9), 0x0000FFu);
  EXPECT_NE(RefAt(shot, 49, 8), 0x0000FFu);
  button->setDown(false);
  // The rounded corners of the stretched normal picture are cut out of the button.
  EXPECT_FALSE(button->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(button->mask().contains(QPoint(119, 29)));
  EXPECT_TRUE(button->mask().contains(QPoint(60, 15)));
  // Only the corners are cut: the left edge at mid height stays inside the mask.
  EXPECT_TRUE(button->mask().contains(QPoint(0, 15)));

  // The picture index is 4 while focused and 0 otherwise; selection gives 2, and disabling gives 3
  // even while still selected.
  EXPECT_EQ(button->CurrentImage(), button->hasFocus() ? 4 : 0);
  button->SetSelected(true);
  EXPECT_EQ(button->CurrentImage(), 2);
  button->setEnabled(false);
  EXPECT_EQ(button->CurrentImage(), 3);
}

TEST(SkinButton, HoverIsToldOnceEachWay) {
  SkinTestApp();
  QWidget parent;
  auto* bmp = new CBmpButton(&parent, 1040);
  // SetBitmaps succeeds with both pictures and sizes the button to the picture, 110 x 36.
  ASSERT_TRUE(bmp->SetBitmaps(GetSkinPicture(u"Other/ScanN.bmp"), GetSkinPicture(u"Other/ScanU.bmp")));
  EXPECT_EQ(bmp->size(), QSize(110, 36));
  auto* push = new CSkinButton(QStringLiteral("Go"), &parent, 1041);
  for (QAbstractButton* button : {static_cast<QAbstractButton*>(bmp), static_cast<QAbstractButton*>(push)}) {
    // The spy records each ButtonHover(id, kind) emission.
    QSignalSpy spy(button, SIGNAL(ButtonHover(int, int)));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    // Each event is sent twice so repeats are caught: two enters and two leaves must give exactly
    // one signal each.
    QCoreApplication::sendEvent(button, &enter);
    QCoreApplication::sendEvent(button, &enter);
    QCoreApplication::sendEvent(button, &leave);
    QCoreApplication::sendEvent(button, &leave);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0], (QList<QVariant>{ControlIdOf(button), kButtonHoverEnter}));
    EXPECT_EQ(spy[1], (QList<QVariant>{ControlIdOf(button), kButtonHoverLeave}));
  }
  // ControlIdOf gives back the id passed to the constructor.
  EXPECT_EQ(ControlIdOf(bmp), 1040);
}

TEST(SkinButton, SelectedTabShowsItsPressedPicture) {
  SkinTestApp();
  QWidget parent;
  auto* tab = new CTabButton(&parent, 1050);
  const SkinPicture* normal = GetSkinPicture(u"Other/ScanN.bmp");
  const SkinPicture* pressed = GetSkinPicture(u"Other/ScanD.bmp");
  // Leaving out the second picture makes SetBitmaps fail.
  EXPECT_FALSE(tab->SetBitmaps(normal, nullptr, pressed));
  ASSERT_TRUE(tab->SetBitmaps(normal, GetSkinPicture(u"Other/ScanU.bmp"), pressed));
  QImage pressedImage;
  // The pressed and normal pictures are decoded from their BMP bytes, so grabbed pixels can be
  // compared with the source.
  ASSERT_TRUE(LoadBitmapFromBmpBytes(pressedImage, pressed->data, pressed->length));
  QImage normalImage;
  ASSERT_TRUE(LoadBitmapFromBmpBytes(normalImage, normal->data, normal->length));
  // (55, 18) is the middle of the 110 x 36 picture.
  const QPoint centre(55, 18);
  EXPECT_EQ(tab->grab().toImage().pixel(centre), normalImage.pixel(centre));
  // Selecting switches to picture 2, and the pressed BMP is the one drawn.
  tab->SetSelected(true);
  EXPECT_EQ(tab->CurrentImage(), 2);
  EXPECT_EQ(tab->grab().toImage().pixel(centre), pressedImage.pixel(centre));
}

TEST(CheckAndRadio, GroupsAndToggles) {
  SkinTestApp();
  CSkinDialogEx dialog({2, QSize(300, 200), 0, {}});
  QButtonGroup first, second;
  auto* a = new CSkinCRButton(CSkinCRButton::kRadio, QStringLiteral("A"), &dialog, 1);
  auto* b = new CSkinCRButton(CSkinCRButton::kRadio, QStringLiteral("B"), &dialog, 2);
  auto* c = new CSkinCRButton(CSkinCRButton::kRadio, QStringLiteral("C"), &dialog, 3);
  auto* box = new CSkinCRButton(CSkinCRButton::kCheckBox, QStringLiteral("Box"), &dialog, 4);
  EXPECT_EQ(a->ButtonKind(), CSkinCRButton::kRadio);
  EXPECT_EQ(box->ButtonKind(), CSkinCRButton::kCheckBox);
  // a and b share one group while c is alone in another, so choosing a must not clear c.
  a->SetRadioGroup(&first);
  b->SetRadioGroup(&first);
  c->SetRadioGroup(&second);
  int y = 40;
  // Each button is 120 x 20, stacked 30 px apart from y 40.
  for (QWidget* w : {static_cast<QWidget*>(a), static_cast<QWidget*>(b), static_cast<QWidget*>(c), static_cast<QWidget*>(box)}) {
    w->setGeometry(20, y, 120, 20);
    y += 30;
  }
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangBoundMs));

  QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(5, 10));
  QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_TRUE(a->isChecked());
  EXPECT_TRUE(c->isChecked()) << "another group keeps its choice";
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_TRUE(b->isChecked());
  EXPECT_FALSE(a->isChecked());
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_TRUE(b->isChecked()) << "a radio button is not unchecked by a click";

  box->setFocus();
  // Space on a focused check box toggles it the same way a click does.
  QTest::keyClick(box, Qt::Key_Space);
  EXPECT_TRUE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_FALSE(box->isChecked());
  QTest::mousePress(box, Qt::LeftButton, {}, QPoint(5, 10));
  // The release is at x 200, outside the 120 px wide box, so no click is counted.
  QTest::mouseRelease(box, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_FALSE(box->isChecked()) << "a release outside does not toggle";

  // Disabled text is grey whatever the text colour.
  box->SetTextColour(0x0000FF);
  // The text colour is set first and then the box is disabled; the scan from x 17 covers the text
  // beside the indicator and must find the disabled grey and no red.
  box->setEnabled(false);
  const QImage shot = box->grab().toImage();
  bool grey = false, red = false;
  for (int x = 17; x < 60; ++x)
    for (int yy = 0; yy < 20; ++yy) {
      grey = grey || RefAt(shot, x, yy) == kDisabledTextRef;
      red = red || RefAt(shot, x, yy) == 0x0000FFu;
    }
  EXPECT_TRUE(grey);
  EXPECT_FALSE(red);
}

}  // namespace
