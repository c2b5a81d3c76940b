#include "Skin/SkinStatic.h"

#include <gtest/gtest.h>

#include "Skin/SkinDialog.h"
#include "SkinTestApp.h"

namespace {

TEST(GroupBox, CaptionGapByAlignment) {
  const QRect frame(0, 0, 200, 100);
  struct Case {
    GroupAlign align;
    int x0, x1;
  };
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
  box->SetLineColours(0x0000FF, 0x0000FF);
  QImage shot = box->grab().toImage();
  EXPECT_EQ(RefAt(shot, 3, 0), 0x0000FFu);   // closed top line at the top edge
  EXPECT_NE(RefAt(shot, 1, 0), 0x0000FFu);   // corner cut
  EXPECT_EQ(RefAt(shot, 1, 50), 0x0000FFu);  // left line one pixel in
  EXPECT_EQ(RefAt(shot, 198, 50), 0x0000FFu);

  box = new CSxGroupBox(QStringLiteral("Target"), &dialog, 6);
  box->setGeometry(20, 50, 200, 100);
  box->SetLineColours(0x0000FF, 0x0000FF);
  EXPECT_EQ(box->CaptionText(), QStringLiteral(" Target "));
  shot = box->grab().toImage();
  const int lineY = QFontMetrics(box->font()).height() / 2 - 1;
  const int width = QFontMetrics(box->CaptionFont()).horizontalAdvance(box->CaptionText());
  EXPECT_EQ(RefAt(shot, 5, lineY), 0x0000FFu);
  EXPECT_NE(RefAt(shot, 9, lineY), 0x0000FFu);  // in the gap, before the caption's first glyph
  EXPECT_EQ(RefAt(shot, 8 + width + 2, lineY), 0x0000FFu);
}

TEST(SkinEdit, TopBorderJoinsTheActiveTab) {
  SkinTestApp();
  CSkinEdit edit(nullptr, 7);
  edit.resize(300, 24);
  struct Case {
    TabJoin join;
    int whiteFrom, whiteTo;
  };
  for (const Case c : {Case{TabJoin::kFirst, 16, 113}, Case{TabJoin::kSecond, 121, 218}}) {
    edit.SetTabJoin(c.join);
    const QImage shot = edit.grab().toImage();
    EXPECT_EQ(RefAt(shot, c.whiteFrom - 1, 0), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, c.whiteFrom, 0), 0xFFFFFFu);
    EXPECT_EQ(RefAt(shot, c.whiteTo, 0), 0xFFFFFFu);
    EXPECT_EQ(RefAt(shot, c.whiteTo + 1, 0), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, 0, 12), kEditBorderRef);
    EXPECT_EQ(RefAt(shot, 150, 23), kEditBorderRef);
  }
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
  EXPECT_EQ(shot.pixel(119, 19), dialog.GetSkinDC()->pixel(139, 79));
}

}  // namespace
