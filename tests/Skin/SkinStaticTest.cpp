/*
 * Checks the skinned static controls by their pixels and flags. It tests where a group box leaves
 * the gap for its caption, the group box frame's cut corners and lines, the gap a skinned edit's
 * top border leaves for the active tab, and the text flags a transparent label takes from its
 * style. Colours are compared as 0x00BBGGRR values through RefAt. Except for the gap arithmetic
 * test, each test calls SkinTestApp() first, so the application, fonts and skin exist before any
 * widget.
 */
#include "Skin/SkinStatic.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "Skin/SkinDialog.h"
#include "SkinTestApp.h"

namespace {

TEST(GroupBox, CaptionGapByAlignment) {
  const QRect frame(0, 0, 200, 100);
  struct Case {
    GroupAlign align;
    int x0, x1;
  };
  // Worked spans for a 200-pixel frame, an inset of 8 and a caption 30 wide: left gives 8 to 38;
  // right gives 200 - 8 - 30 = 162 to 192; centre gives (200 - 30) / 2 = 85 to 115.
  const Case cases[] = {
      {GroupAlign::kLeft, 8, 38},
      {GroupAlign::kRight, 162, 192},
      {GroupAlign::kCentre, 85, 115},
  };
  for (const Case& c : cases) {
    const GroupCaptionSpan span = GroupBoxCaptionSpan(frame, c.align, 8, 30);
    EXPECT_EQ(span.x0, c.x0);
    EXPECT_EQ(span.x1, c.x1);
  }
}

TEST(GroupBox, FrameHasCutCornersAndAGapForItsCaption) {
  SkinTestApp();
  CSkinDialogEx dialog({1, QSize(300, 200), 0, {}});
  auto* box = new CSxGroupBox(QString(), &dialog, 5);
  box->setGeometry(20, 50, 200, 100);
  // The lines are drawn in the shadow colour, enabled or not.
  const QColor shadow = box->palette().color(QPalette::Dark);
  // Packs the shadow colour the same way RefAt does, so pixels compare directly with `line`.
  const uint32_t line = static_cast<uint32_t>(shadow.red()) | static_cast<uint32_t>(shadow.green()) << 8 |
                        static_cast<uint32_t>(shadow.blue()) << 16;
  QImage shot = box->grab().toImage();
  // If the background matched the line colour, the checks below would prove nothing, so the test
  // stops here.
  ASSERT_NE(RefAt(shot, 100, 50), line);  // the background inside differs from the lines
  EXPECT_EQ(RefAt(shot, 3, 0), line);     // closed top line at the top edge
  // Pixel (3, 0) is on the line and (1, 0) is not, so the frame's corner is cut.
  EXPECT_NE(RefAt(shot, 1, 0), line);     // corner cut
  EXPECT_EQ(RefAt(shot, 1, 50), line);    // left line one pixel in
  EXPECT_EQ(RefAt(shot, 198, 50), line);
  box->setEnabled(false);
  EXPECT_EQ(RefAt(box->grab().toImage(), 1, 50), line);

  box = new CSxGroupBox(QStringLiteral("Target"), &dialog, 6);
  box->setGeometry(20, 50, 200, 100);
  EXPECT_EQ(box->CaptionText(), QStringLiteral(" Target "));
  shot = box->grab().toImage();
  // The top line sits at half the font height less one, for example y 7 for a 16-pixel font. The
  // caption's gap opens from x 8 and is drawn closed again at 8 + width + 2.
  const int lineY = QFontMetrics(box->font()).height() / 2 - 1;
  const int width = QFontMetrics(box->CaptionFont()).horizontalAdvance(box->CaptionText());
  EXPECT_EQ(RefAt(shot, 5, lineY), line);
  EXPECT_NE(RefAt(shot, 9, lineY), line);  // in the gap, before the caption's first glyph
  EXPECT_EQ(RefAt(shot, 8 + width + 2, lineY), line);
}

TEST(SkinEdit, TopBorderJoinsTheActiveTab) {
  SkinTestApp();
  struct Case {
    TabJoin join;
    int whiteFrom, whiteTo;
  };
  // Each white run is 98 pixels long, for example 113 - 16 + 1. The pixels just outside it must be
  // the border colour. The left edge and the bottom row are also checked.
  for (const Case c : {Case{TabJoin::kFirst, 16, 113}, Case{TabJoin::kSecond, 121, 218}}) {
    QImage shot(300, 24, QImage::Format_RGB32);
    // Starting from black means any pixel the border painter leaves untouched cannot match either
    // expected colour.
    shot.fill(Qt::black);
    QPainter painter(&shot);
    PaintSkinEditBorder(painter, shot.rect(), c.join);
    painter.end();
    EXPECT_EQ(RefAt(shot, c.whiteFrom - 1, 0), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, c.whiteFrom, 0), 0xFFFFFFu);
    EXPECT_EQ(RefAt(shot, c.whiteTo, 0), 0xFFFFFFu);
    EXPECT_EQ(RefAt(shot, c.whiteTo + 1, 0), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, 0, 12), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, 150, 23), kEditBorderRef);
  }
  // A plain edit joins no tab: its top border is closed.
  CSkinEdit edit(nullptr, 7);
  edit.resize(300, 24);
  const QImage plain = edit.grab().toImage();
  EXPECT_EQ(RefAt(plain, 20, 0), kEditBorderRef);
  EXPECT_EQ(RefAt(plain, 150, 0), kEditBorderRef);
}

TEST(TransparentStatic, StyleDecidesTheLayout) {
  SkinTestApp();
  CTransparentStatic label(QStringLiteral("Two\nlines"));
  EXPECT_EQ(label.TextFlags() & (Qt::AlignLeft | Qt::TextWordWrap), Qt::AlignLeft | Qt::TextWordWrap);
  label.SetStaticStyle(SS_CENTER);
  EXPECT_EQ(label.TextFlags() & (Qt::AlignHCenter | Qt::TextWordWrap), Qt::AlignHCenter | Qt::TextWordWrap);
  label.SetStaticStyle(SS_CENTERIMAGE);
  EXPECT_EQ(label.TextFlags() & (Qt::TextSingleLine | Qt::AlignVCenter | Qt::TextWordWrap), Qt::TextSingleLine | Qt::AlignVCenter);
  label.SetStaticStyle(SS_RIGHT);
  label.SetVerticalCentre(true);
  EXPECT_EQ(label.TextFlags() & (Qt::AlignRight | Qt::TextSingleLine | Qt::AlignVCenter), Qt::AlignRight | Qt::TextSingleLine | Qt::AlignVCenter);

  // The label repaints over its parent's current background with the new text.
  CSkinDialogEx dialog({1, QSize(300, 200), 0, {}});
  auto* text = new CTransparentStatic(QStringLiteral("Old"), &dialog, 9);
  text->setGeometry(20, 60, 120, 20);
  text->SetText(QStringLiteral("New"));
  EXPECT_EQ(text->Text(), QStringLiteral("New"));
  const QImage shot = text->grab().toImage();
  // The label's bottom-right pixel (119, 19) lies at (20 + 119, 60 + 19) = (139, 79) on the
  // dialog, so it must equal the skin picture's pixel there.
  EXPECT_EQ(shot.pixel(119, 19), dialog.GetSkinDC()->pixel(139, 79));
}

}  // namespace
