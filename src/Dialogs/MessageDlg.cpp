#include "Dialogs/MessageDlg.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <memory>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/StringHelpers.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

MessageLayout LayoutMessage(int cx, int cy, int breaks, int wrappedHeight) {
  MessageLayout m;
  m.width = cx <= 270 ? 300 : cx <= 570 ? cx + 30 : 600;
  m.lines = cx / 570 + 2 + breaks;
  const int textHeight = std::max(m.lines * cy, wrappedHeight);
  m.text = QRect(15, 50, m.width - 30, textHeight);
  m.height = textHeight + 108;
  const int h = m.width / 2;
  const int top = 50 + textHeight + 15;
  m.first = QRect(h - 97, top, 82, 28);
  m.second = QRect(h + 15, top, 82, 28);
  m.single = QRect(h - 41, top, 82, 28);
  return m;
}

namespace {

QFont MessageFont() { return CreateUiFont(QStringLiteral("Desc")); }

// The text broken into lines of at most `width` pixels: at line breaks, between words, and
// inside a word that is wider than a line.
struct WrappedText {
  std::vector<std::unique_ptr<QTextLayout>> paragraphs;
  int height = 0;
};

WrappedText WrapText(const QString& text, const QFont& font, int width) {
  WrappedText out;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const QFontMetrics metrics(font);
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    auto layout = std::make_unique<QTextLayout>(paragraph, font);
    layout->setTextOption(option);
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
      line.setLineWidth(width);
      line.setPosition(QPointF(0, out.height));
      out.height += metrics.height();
    }
    layout->endLayout();
    out.paragraphs.push_back(std::move(layout));
  }
  return out;
}

}  // namespace

CMessageDlg::CMessageDlg(const QString& text, const QString& firstText, const QString& secondText)
    : CSkinDialogEx(FindDialogTemplate(kMessageTemplate)->dialog),
      text_(text),
      firstText_(firstText),
      secondText_(secondText) {
  NameDialogWindow(this, kMessageTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kMessageTemplate));
  button1_ = static_cast<CSkinButton*>(FindControl(this, 1));
  button2_ = static_cast<CSkinButton*>(FindControl(this, 2));
  connect(button1_, &QAbstractButton::clicked, this, [this] { OnOK(); });
  connect(button2_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
  LoadAppIcon();
  SetTitle(LangTextOr(QStringLiteral("Message"), QStringLiteral("Message")));
  LayOut();
}

void CMessageDlg::LayOut() {
  // Measured in the font the text is drawn with, so the box always holds its text.
  const QFont font = MessageFont();
  const QFontMetrics metrics(font);
  QString oneLine = text_;
  oneLine.remove(QLatin1Char('\n'));
  const int cx = metrics.horizontalAdvance(oneLine);
  const int cy = metrics.height();
  const int breaks = static_cast<int>(text_.count(QLatin1Char('\n')));
  const int width = LayoutMessage(cx, cy, breaks).width;
  layout_ = LayoutMessage(cx, cy, breaks, WrapText(text_, font, MessageTextWidth(width)).height);

  if (IsTwoButton()) {
    button1_->setText(firstText_);
    button2_->setText(secondText_);
    button1_->setGeometry(layout_.first);
    button2_->setGeometry(layout_.second);
    button1_->setFocus();
  } else {
    button1_->hide();
    button2_->setText(LangTextOr(QStringLiteral("OK"), QStringLiteral("OK")));
    button2_->setGeometry(layout_.single);
    button2_->setFocus();
  }
  for (CSkinButton* b : {button1_, button2_}) b->setFont(UiSharedMinFont());
  FitButtonsToLabels();
  resize(layout_.width, layout_.height);
}

void CMessageDlg::FitButtonsToLabels() {
  // A label longer than the standard button (a restart offered in a few words, a long translation)
  // widens its button, the buttons stay centred 30 px apart, and the box grows when they need it.
  const QFontMetrics metrics(UiSharedMinFont());
  auto widthFor = [&](const CSkinButton* b) { return std::max(b->width(), metrics.horizontalAdvance(b->text()) + 24); };
  const std::vector<CSkinButton*> shown =
      IsTwoButton() ? std::vector<CSkinButton*>{button1_, button2_} : std::vector<CSkinButton*>{button2_};
  bool wider = false;
  int total = 30 * (static_cast<int>(shown.size()) - 1);
  for (CSkinButton* b : shown) {
    wider = wider || widthFor(b) > b->width();
    total += widthFor(b);
  }
  if (!wider) return;
  layout_.width = std::max(layout_.width, total + 30);
  int x = (layout_.width - total) / 2;
  for (CSkinButton* b : shown) {
    const int w = widthFor(b);
    b->setGeometry(x, b->y(), w, b->height());
    x += w + 30;
  }
}

void CMessageDlg::OnDrawSkin(QPainter& painter) {
  const QFont font = MessageFont();
  QRect area = layout_.text;
  area.setHeight(std::max(0, height() - 2 - area.top()));
  const WrappedText wrapped = WrapText(text_, font, area.width());
  painter.save();
  painter.setClipRect(area);
  painter.setPen(ColorFromRef(0x303030));
  for (const auto& paragraph : wrapped.paragraphs) paragraph->draw(&painter, area.topLeft());
  painter.restore();
}

void CMessageDlg::OnOK() {
  // Enter in the one-button form is its OK: it answers 0 like every other way out.
  answer_ = IsTwoButton() ? 1 : 0;
  if (IsTwoButton())
    CSkinDialogEx::OnOK();
  else
    CSkinDialogEx::OnCancel();
}

void CMessageDlg::OnCancel() {
  answer_ = 0;
  CSkinDialogEx::OnCancel();
}

uint32_t RunMessageDialog(const std::u16string& text, const std::u16string& first, const std::u16string& second) {
  std::u16string shown = text;
  ReplaceAll(shown, u"\\n", u"\n", false);
  const QString message = QString::fromStdU16String(shown);
  if (ConfigLoaded.load() == 0) {
    // Before the configuration is loaded there are no skin pictures, fonts or language texts to
    // draw the skinned box with (a failed configuration is told then): the plain box of Qt.
    QMessageBox plain(QMessageBox::Warning, QCoreApplication::applicationName(), message);
    QAbstractButton* firstButton = nullptr;
    if (first.empty()) {
      plain.addButton(QMessageBox::Ok);
    } else {
      firstButton = plain.addButton(QString::fromStdU16String(first), QMessageBox::AcceptRole);
      plain.addButton(second.empty() ? QStringLiteral("Cancel") : QString::fromStdU16String(second), QMessageBox::RejectRole);
    }
    plain.exec();
    return firstButton != nullptr && plain.clickedButton() == firstButton ? 1 : 0;
  }
  CMessageDlg dialog(message, QString::fromStdU16String(first), QString::fromStdU16String(second));
  const int result = dialog.exec();
  return result == QDialog::Accepted && dialog.Answer() == 1 ? 1 : 0;
}
