// The message box of the whole system: one button ("OK", always answering 0) or two (the first
// answers 1, the second, Esc and the close box 0). It sizes itself to its text.
#pragma once

#include <QRect>
#include <QString>

#include <string>

#include "Skin/SkinDialog.h"

class CSkinButton;

// Where the message box puts its parts for a text measured as one line of cx x cy pixels with
// `breaks` line breaks. The text gets cx / 570 + 2 + breaks lines of cy pixels, or more when its
// wrapped height (wrappedHeight) needs more.
struct MessageLayout {
  int width = 0;
  int height = 0;
  int lines = 0;
  QRect text;
  QRect first;   // two-button form
  QRect second;  // two-button form
  QRect single;  // the one button of the one-button form
};
MessageLayout LayoutMessage(int cx, int cy, int breaks, int wrappedHeight = 0);

// The width the message box's text is wrapped to for a dialog of that width.
inline int MessageTextWidth(int dialogWidth) { return dialogWidth - 30; }

class CMessageDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // An empty first-button text gives the one-button form.
  CMessageDlg(const QString& text, const QString& firstText, const QString& secondText);

  bool IsTwoButton() const { return !firstText_.isEmpty(); }
  const MessageLayout& Layout() const { return layout_; }
  CSkinButton* FirstButton() const { return button1_; }
  CSkinButton* SecondButton() const { return button2_; }
  // 1 when the dialog ended with the first button of the two-button form, else 0.
  int Answer() const { return answer_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void LayOut();
  void FitButtonsToLabels();

  QString text_;
  QString firstText_;
  QString secondText_;
  CSkinButton* button1_ = nullptr;  // child
  CSkinButton* button2_ = nullptr;  // child
  MessageLayout layout_;
  int answer_ = 0;
};

// Runs the message box modally on the calling (UI) thread: "\n" escapes in the text become line
// breaks. 1 only when it ended with the first of two buttons.
uint32_t RunMessageDialog(const std::u16string& text, const std::u16string& first, const std::u16string& second);
