// Labels drawn over the parent's skin (CTransparentStatic), cut-corner group boxes (CSxGroupBox)
// and flat-bordered edits that can join a tab above them (CSkinEdit).
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

#include "Skin/DrawnText.h"

// Template static styles that decide a label's alignment.
constexpr uint32_t SS_CENTER = 0x1;
constexpr uint32_t SS_RIGHT = 0x2;
constexpr uint32_t SS_CENTERIMAGE = 0x200;

class CTransparentStatic : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CTransparentStatic(const QString& text = {}, QWidget* parent = nullptr, int id = 0, uint32_t style = 0);
  void SetText(const QString& text);
  // The same, for labels changed on every timer tick (the window title text stays).
  void SetTextOnly(const QString& text);
  QString Text() const { return text_; }
  void SetTextColour(uint32_t ref);
  void SetLabelFont(const QFont& font);
  void SetEndEllipsis(bool on);
  void SetVerticalCentre(bool on);
  void SetStaticStyle(uint32_t style);
  // The text layout flags of the style and flags above.
  int TextFlags() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  std::optional<QFont> font_;
  uint32_t textColour_ = 0;
  bool endEllipsis_ = false;
  bool verticalCentre_ = false;
  uint32_t style_ = 0;
};

// The caption span of a group box: where its top line leaves the gap for the caption.
struct GroupCaptionSpan {
  int x0 = 0;
  int x1 = 0;
};
enum class GroupAlign { kLeft = 256, kRight = 512, kCentre = 768 };
GroupCaptionSpan GroupBoxCaptionSpan(const QRect& frame, GroupAlign align, int offset, int captionWidth);

class CSxGroupBox : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CSxGroupBox(const QString& caption = {}, QWidget* parent = nullptr, int id = 0,
                       GroupAlign align = GroupAlign::kLeft);
  QString Caption() const { return caption_; }
  void SetCaptionColour(uint32_t ref) { captionColour_ = ref; update(); }
  // The caption text with a blank on each side, as it stands in the gap.
  QString CaptionText() const;
  QFont CaptionFont() const { return captionFont_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  uint32_t lineColour_;
  int lineWidth_ = 1;
  uint32_t captionColour_ = 0;
  QFont captionFont_;
  QString caption_;
  GroupAlign align_;
  int captionOffset_ = 8;
  int captionRise_ = 0;
};

// How an edit's top border joins a tab above it: none, the first tab, the second tab.
enum class TabJoin { kNone = 0, kFirst = 1, kSecond = 2 };

// The one-pixel border of the skinned edits and the white gap under the active tab.
void PaintSkinEditBorder(QPainter& painter, const QRect& rect, TabJoin join);

class CSkinEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CSkinEdit(QWidget* parent = nullptr, int id = 0);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
