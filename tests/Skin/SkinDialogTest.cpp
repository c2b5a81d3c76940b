/*
 * Checks the skinned dialog: the resize hit-test on its own, then caption double-clicks, caption
 * buttons per window style, title placement, window shape, Enter and Esc handling, and pane
 * backgrounds. Dialogs come from Template, a 400 x 300 template with id 100 and the given style
 * bits. Tests that read the mask or geometry show the dialog and wait for exposure first. Panes
 * are CSkinChildDialog children whose GetSkinDC image matches the matching part of their dialog's
 * composed image.
 */
#include "Skin/SkinDialog.h"

#include <gtest/gtest.h>

#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "SkinTestApp.h"
#include "support/Waits.h"

namespace {

DialogTemplate Template(uint32_t style, QSize size = {400, 300}) { return {100, size, style, QString()}; }

// Cases are listed in HitResizeZone's check order. The corners (bottom-right, top-left, top-right,
// bottom-left, orders 1 to 4) are tested before the edges (right, bottom, left, top, orders 5 to
// 8), and 0 means no zone, so the point drags the window. Edge bands reach 4 px: 3 px inside hits
// and 5 px misses. A corner zone reaches farther in, since (193, 93) still counts as the corner.
TEST(ResizeZones, CornersFirstThenEdgesInOrder) {
  const QSize client(200, 100);
  struct Case {
    QPoint at;
    int order;
    Qt::Edges edges;
  };
  const Case cases[] = {
      {{199, 99}, 1, Qt::BottomEdge | Qt::RightEdge},   // also within 4 px of both edges: the corner wins
      {{193, 93}, 1, Qt::BottomEdge | Qt::RightEdge},
      {{2, 3}, 2, Qt::TopEdge | Qt::LeftEdge},
      {{195, 5}, 3, Qt::TopEdge | Qt::RightEdge},
      {{6, 97}, 4, Qt::BottomEdge | Qt::LeftEdge},
      {{197, 50}, 5, Qt::RightEdge},                     // 3 px inside the right edge
      {{100, 96}, 6, Qt::BottomEdge},
      {{4, 50}, 7, Qt::LeftEdge},
      {{100, 0}, 8, Qt::TopEdge},
      {{195, 50}, 0, {}},                                // 5 px inside: drag
      {{100, 50}, 0, {}},
  };
  for (const Case& c : cases) {
    const ResizeZone zone = HitResizeZone(c.at, client);
    EXPECT_EQ(zone.order, c.order) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(zone.edges, c.edges) << c.at.x() << "," << c.at.y();
  }
  // The diagonal cursors differ by corner: SizeFDiag for bottom-right and SizeBDiag for top-right,
  // while a side edge gets the horizontal cursor.
  EXPECT_EQ(HitResizeZone({199, 99}, client).cursor, Qt::SizeFDiagCursor);
  EXPECT_EQ(HitResizeZone({195, 5}, client).cursor, Qt::SizeBDiagCursor);
  EXPECT_EQ(HitResizeZone({197, 50}, client).cursor, Qt::SizeHorCursor);
}

TEST(SkinDialog, DoubleClickAboveTheCaptionLineMaximises) {
  SkinTestApp();
  CSkinDialogEx dialog(Template(WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangBoundMs));
  // y 70 is below the caption line, so nothing happens; y 69 is the lowest row that maximises.
  QTest::mouseDClick(&dialog, Qt::LeftButton, {}, QPoint(200, 70));
  EXPECT_FALSE(dialog.IsSkinMaximized());
  QTest::mouseDClick(&dialog, Qt::LeftButton, {}, QPoint(200, 69));
  EXPECT_TRUE(dialog.IsSkinMaximized());
  // Once maximised, the dialog fills the screen's available geometry.
  EXPECT_EQ(dialog.geometry(), dialog.screen()->availableGeometry());
  // A second double-click restores the template size.
  QTest::mouseDClick(&dialog, Qt::LeftButton, {}, QPoint(200, 20));
  EXPECT_FALSE(dialog.IsSkinMaximized());
  EXPECT_EQ(dialog.size(), QSize(400, 300));

  // With style 0, a caption double-click does not maximise.
  CSkinDialogEx fixed(Template(0));
  fixed.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixed, kHangBoundMs));
  QTest::mouseDClick(&fixed, Qt::LeftButton, {}, QPoint(200, 20));
  EXPECT_FALSE(fixed.IsSkinMaximized());
}

TEST(SkinDialog, CaptionButtonsFollowTheStyle) {
  SkinTestApp();
  CSkinDialogEx plain(Template(0));
  CBmpButton* close = plain.CaptionButton(kCaptionCloseId);
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(close->isVisibleTo(&plain));
  EXPECT_FALSE(plain.CaptionButton(kCaptionMaxId)->isVisibleTo(&plain));
  EXPECT_FALSE(plain.CaptionButton(kCaptionMinId)->isVisibleTo(&plain));
  EXPECT_FALSE(plain.CaptionButton(kCaptionMenuId)->isVisibleTo(&plain));
  // The close button is 28 x 24 and sits 1 px from the top and right edges: 400 - 28 - 1 = 371.
  EXPECT_EQ(close->size(), QSize(28, 24));
  EXPECT_EQ(close->pos(), QPoint(400 - 28 - 1, 1));

  CSkinDialogEx full(Template(WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX));
  EXPECT_TRUE(full.CaptionButton(kCaptionMaxId)->isVisibleTo(&full));
  // The maximise and minimise buttons line up leftwards from close, 28 px apart: 371 - 28 = 343
  // and 371 - 56 = 315.
  EXPECT_EQ(full.CaptionButton(kCaptionMaxId)->pos(), QPoint(371 - 28, 1));
  EXPECT_EQ(full.CaptionButton(kCaptionMinId)->pos(), QPoint(371 - 56, 1));
  // The menu button is shown by hand before the click; clicking it emits CaptionMenu exactly once.
  full.CaptionButton(kCaptionMenuId)->show();
  QSignalSpy menu(&full, &CSkinDialogEx::CaptionMenu);
  full.CaptionButton(kCaptionMenuId)->click();
  EXPECT_EQ(menu.count(), 1);
}

TEST(SkinDialog, TitleIsCentredInTheCaptionBand) {
  SkinTestApp();
  DetectUiFonts({QStringLiteral("Microsoft YaHei")});  // "GuideBtn" 19
  {
    CSkinDialogEx dialog(Template(0));
    // The detected font gives a 19 px title font.
    EXPECT_EQ(dialog.TitleFontHeight(), 19);
    dialog.SetTitle(QStringLiteral("Recover"));
    ASSERT_NE(dialog.GetSkinDC(), nullptr);
    // Title y = (35 - 19) / 2 = 8, which centres it in a 35 px caption band; x starts at 10.
    EXPECT_EQ(dialog.TitlePosition(), QPoint(10, 8));
    ASSERT_TRUE(dialog.LoadAppIcon());
    // GetSkinDC recomposes and places the title again, so after the icon loads x moves from 10 to
    // 28.
    dialog.GetSkinDC();
    EXPECT_EQ(dialog.TitlePosition(), QPoint(28, 8));
  }
  // Detection is reset once the inner scope has destroyed the first dialog; the fallback font then
  // gives y = (35 - 15) / 2 = 10.
  DetectUiFonts();
  CSkinDialogEx dialog(Template(0));
  dialog.SetTitle(QStringLiteral("Recover"));
  dialog.GetSkinDC();
  EXPECT_EQ(dialog.TitlePosition().y(), (35 - 15) / 2);
}

TEST(SkinDialog, WindowShapeDropsTheKeyCorners) {
  SkinTestApp();
  CSkinDialogEx dialog(Template(WS_THICKFRAME));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangBoundMs));
  const QRegion shape = dialog.mask();
  EXPECT_FALSE(shape.contains(QPoint(0, 0)));
  EXPECT_FALSE(shape.contains(QPoint(399, 299)));
  EXPECT_TRUE(shape.contains(QPoint(200, 150)));
  // The middle of the top edge stays in the mask; only the corners drop.
  EXPECT_TRUE(shape.contains(QPoint(200, 0)));
  dialog.resize(500, 350);
  // The shape follows a resize: the new bottom-right corner drops while (450, 300) is kept.
  EXPECT_FALSE(dialog.mask().contains(QPoint(499, 349)));
  EXPECT_TRUE(dialog.mask().contains(QPoint(450, 300)));
}

TEST(SkinDialog, EnterAndEscEndADialogButNotAPane) {
  SkinTestApp();
  struct Case {
    Qt::Key key;
    int result;
  };
  // Esc must reject the dialog and Return must accept it.
  for (const Case c : {Case{Qt::Key_Escape, QDialog::Rejected}, Case{Qt::Key_Return, QDialog::Accepted}}) {
    CSkinDialogEx dialog(Template(0));
    auto* pane = new CSkinChildDialog({200, QSize(200, 100), 0, {}}, &dialog);
    pane->move(20, 40);
    auto* edit = new CSkinEdit(pane, 300);
    edit->setGeometry(10, 10, 120, 24);
    // -1 is not a QDialog result, so an unchanged -1 shows the dialog was never ended.
    dialog.setResult(-1);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangBoundMs));
    edit->setFocus();
    // The key goes to an edit inside a pane, which keeps it, so the dialog stays open.
    QTest::keyClick(edit, c.key);
    EXPECT_TRUE(dialog.isVisible()) << "a pane keeps the key from its dialog";
    EXPECT_EQ(dialog.result(), -1);
    dialog.setFocus();
    // The same key sent to the dialog itself ends it with the case's result.
    QTest::keyClick(&dialog, c.key);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), c.result);
  }
}

TEST(SkinPane, ShowsTheBackgroundOfItsParentChain) {
  SkinTestApp();
  CSkinDialogEx dialog(Template(0));
  auto* outer = new CSkinChildDialog({201, QSize(300, 200), 0, {}}, &dialog);
  outer->move(30, 50);
  auto* inner = new CSkinChildDialog({202, QSize(100, 60), 0, {}}, outer);
  inner->move(10, 20);
  const QImage* top = dialog.GetSkinDC();
  ASSERT_NE(top, nullptr);
  const QImage* innerBackground = inner->GetSkinDC();
  ASSERT_NE(innerBackground, nullptr);
  // The inner pane sits at (10, 20) in the outer one, which sits at (30, 50) in the dialog, so the
  // pane's pixel p matches the dialog's p + (40, 70).
  for (QPoint p : {QPoint(0, 0), QPoint(99, 59), QPoint(50, 1)})
    EXPECT_EQ(innerBackground->pixel(p), top->pixel(p + QPoint(40, 70))) << p.x() << "," << p.y();
  // The dialog recomposes at a new size: the panes follow.
  dialog.resize(420, 320);
  const QImage* grown = dialog.GetSkinDC();
  // After the resize, (99, 59) still maps to (139, 129) in the recomposed image.
  EXPECT_EQ(inner->GetSkinDC()->pixel(QPoint(99, 59)), grown->pixel(QPoint(139, 129)));
}

}  // namespace
