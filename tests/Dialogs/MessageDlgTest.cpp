// The message box: its layout from the measured text, its answers for every way out, its run
// from a worker through the Qt bridge, and a closed bridge.
#include "Dialogs/MessageDlg.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QTest>
#include <QTextLayout>

#include <atomic>
#include <thread>

#include "DialogsTestSupport.h"
#include "Dialogs/Templates.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/UiFonts.h"
#include "support/Waits.h"

namespace {

TEST(MessageLayout, WidthLinesAndButtonsFollowTheMeasuredText) {
  struct Case {
    int cx, breaks, width, lines;
  };
  // The cases follow width = cx + 30 held within 300..600 and lines = 2 + cx / 570 + breaks with
  // integer division; for example cx 1200 with one break gives 2 + 2 + 1 = 5 lines at width 600.
  const Case cases[] = {
      {0, 0, 300, 2},   {270, 0, 300, 2}, {271, 0, 301, 2}, {570, 0, 600, 3},
      {571, 0, 600, 3}, {600, 2, 600, 5}, {1200, 1, 600, 5},
  };
  const int cy = 19;
  for (const Case& c : cases) {
    const MessageLayout m = LayoutMessage(c.cx, cy, c.breaks);
    EXPECT_EQ(m.width, c.width) << c.cx;
    EXPECT_EQ(m.lines, c.lines) << c.cx;
    // Height is the text lines plus 108 px, and the text rectangle starts at (15, 50) with a 15 px
    // margin on each side.
    EXPECT_EQ(m.height, c.lines * cy + 108) << c.cx;
    EXPECT_EQ(m.text, QRect(15, 50, c.width - 30, c.lines * cy)) << c.cx;
    // Buttons are 82x28 and sit 15 px below the text. For width 300 (h 150), the first starts at x
    // 53 and ends 15 px left of the centre, the second starts at 165, and the single one is
    // centred at 109.
    const int h = c.width / 2, top = m.text.bottom() + 1 + 15;
    EXPECT_EQ(m.first, QRect(h - 97, top, 82, 28));
    EXPECT_EQ(m.second, QRect(h + 15, top, 82, 28));
    EXPECT_EQ(m.single, QRect(h - 41, top, 82, 28));
  }
  // A wrapped text taller than the counted lines makes the box taller; a shorter one changes nothing.
  EXPECT_EQ(LayoutMessage(600, 19, 2, 200).height, 308);
  EXPECT_EQ(LayoutMessage(600, 19, 2, 200).text.height(), 200);
  EXPECT_EQ(LayoutMessage(600, 19, 2, 40).height, 5 * 19 + 108);
}

// Height of the text wrapped as the box draws it: same font, same width, same wrap rule.
int WrappedHeight(const QString& text, int width) {
  const QFont font = CreateUiFont(QStringLiteral("Desc"));
  const QFontMetrics metrics(font);
  QTextOption option;
  // Breaking anywhere lets a word wider than a line, and text with no blanks, still wrap.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  int height = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // Ending each line at the width makes the next createLine continue the paragraph on a new
      // line, so the loop counts wrapped lines.
      line.setLineWidth(width);
      height += metrics.height();
    }
    layout.endLayout();
  }
  return height;
}

TEST(MessageDialog, TextsOfAnyLengthFitTheirRectangleAboveTheButtons) {
  SkinTestApp();
  const QString word = QStringLiteral("recover ");
  const QString texts[] = {
      QStringLiteral("x"),
      QStringLiteral("The selected files were saved."),
      word.repeated(25),                            // 200 characters of words
      word.repeated(75),                            // 600 characters
      QString(600, QLatin1Char('W')),               // one word wider than many lines
      QStringLiteral("First line\nSecond line\n\nAfter an empty line ") + word.repeated(40),
      QString::fromUtf8("扫描完成。").repeated(60),  // no blanks at all
  };
  for (const QString& text : texts) {
    CMessageDlg dialog(text, QString(), QString());
    const MessageLayout& m = dialog.Layout();
    // The laid-out text rectangle must hold the text as it wraps at the width MessageTextWidth
    // gives for the box.
    EXPECT_GE(m.text.height(), WrappedHeight(text, MessageTextWidth(m.width))) << text.size();
    EXPECT_EQ(dialog.size(), QSize(m.width, m.height));
    // For every text, the second button lies below the text and inside the box.
    EXPECT_GT(dialog.SecondButton()->geometry().top(), m.text.bottom());
    EXPECT_LE(dialog.SecondButton()->geometry().bottom(), dialog.height());
  }
}

TEST(MessageDialog, OneButtonFormShowsOkAndAnswersZero) {
  SkinTestApp();
  CMessageDlg dialog(QStringLiteral("Done"), QString(), QString());
  EXPECT_EQ(dialog.objectName(), QStringLiteral("d377"));
  // isVisibleTo checks visibility relative to the dialog, so it works without showing it.
  EXPECT_FALSE(dialog.FirstButton()->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.SecondButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(dialog.SecondButton()->geometry(), dialog.Layout().single);
  EXPECT_EQ(dialog.Title(), QStringLiteral("Message"));
  EXPECT_EQ(dialog.SecondButton()->font(), UiSharedMinFont());
}

TEST(MessageDialog, EveryWayOutGivesItsAnswer) {
  SkinTestApp();
  struct Case {
    const char* name;
    bool twoButtons;
    std::function<void(QWidget*)> act;
    uint32_t answer;
  };
  // These build actions that WhenModalOpens runs once the box opens; only the first button or
  // Enter on a two-button box answers 1.
  auto click = [](int id) {
    return [id](QWidget* w) { QTest::mouseClick(FindControl(w, id), Qt::LeftButton); };
  };
  auto key = [](Qt::Key k) { return [k](QWidget* w) { QTest::keyClick(w, k); }; };
  const Case cases[] = {
      {"one button, OK", false, click(2), 0},
      {"one button, Enter", false, key(Qt::Key_Return), 0},
      {"one button, Esc", false, key(Qt::Key_Escape), 0},
      {"two buttons, first", true, click(1), 1},
      {"two buttons, Enter", true, key(Qt::Key_Return), 1},
      {"two buttons, second", true, click(2), 0},
      {"two buttons, Esc", true, key(Qt::Key_Escape), 0},
      {"two buttons, close box", true, click(kCaptionCloseId), 0},
  };
  for (const Case& c : cases) {
    // The action is armed before the run, because RunMessageDialog blocks until the box closes.
    WhenModalOpens(c.act);
    const uint32_t answer = c.twoButtons ? RunMessageDialog(u"Save the scan?", u"Yes", u"No") : RunMessageDialog(u"Done", u"", u"");
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(MessageDialog, EscapedLineBreaksBecomeLines) {
  SkinTestApp();
  int lines = 0;
  WhenModalOpens([&](QWidget* w) {
    lines = static_cast<CMessageDlg*>(w)->Layout().lines;
    w->close();
  });
  // The text holds a backslash followed by n, not a newline; the two escaped breaks add two lines
  // to the base of 2.
  RunMessageDialog(u"one\\ntwo\\nthree", u"", u"");
  EXPECT_EQ(lines, 2 + 2);
}

TEST(MessageDialog, AWorkerGetsTheAnswerThroughTheBridgeAndAClosedBridgeAnswersZero) {
  QApplication& app = SkinTestApp();
  QtUiBridge bridge;
  // With this runner the bridge shows a CMessageDlg, which the action checks by its object name
  // d377.
  bridge.SetMessageBoxRunner(RunMessageDialog);
  InstallUiBridge(&bridge);
  std::atomic<uint32_t> answer{9};
  std::atomic<bool> shownOnGui{false};
  WhenModalOpens([&](QWidget* w) {
    shownOnGui = QThread::currentThread() == app.thread() && w->objectName() == QStringLiteral("d377");
    QTest::mouseClick(FindControl(w, 1), Qt::LeftButton);
  });
  // The worker blocks in ShowMessage while this thread, waiting in qWaitFor, handles the events
  // that show the box.
  std::thread worker([&] { answer = ShowMessage(u"Stop the scan?", u"Yes", u"No"); });
  // A hang is caught by the bound; the worker is joined either way.
  EXPECT_TRUE(QTest::qWaitFor([&] { return answer != 9u; }, kHangBoundMs));
  worker.join();
  EXPECT_EQ(answer, 1u);
  EXPECT_TRUE(shownOnGui);

  // Once closed, the bridge answers 0 without opening a box, so the join returns even though no
  // events are processed.
  bridge.Close();
  std::thread late([&] { answer = ShowMessage(u"Too late", u"Yes", u"No"); });
  late.join();
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Uninstalls the bridge so later tests never reach this local bridge.
  InstallUiBridge(nullptr);
}

}  // namespace
