/*
 * Paints three skinned controls over their parent's background: labels, cut-corner group boxes and
 * bordered line edits. The setters store a value and schedule a repaint. Layout flags, the caption
 * gap and the borders are worked out again on each paint from the stored state. Labels and group
 * boxes clear their drawn-text log and refill it through DrawSkinText on each paint, so the log
 * holds only the latest paint's text.
 */
#include "Skin/SkinStatic.h"

#include <QPainter>
#include <QPainterPath>

#include "Skin/SkinButtons.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

// ---- CTransparentStatic -------------------------------------------------------------------------

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent, int id, uint32_t style)
    : QWidget(parent), text_(text), style_(style) {
  SetControlId(this, id);
  setWindowTitle(text);
}

void CTransparentStatic::SetText(const QString& text) {
  text_ = text;
  setWindowTitle(text);
  update();
}

void CTransparentStatic::SetTextOnly(const QString& text) {
  text_ = text;
  update();
}

void CTransparentStatic::SetTextColour(uint32_t ref) {
  textColour_ = ref;
  update();
}

void CTransparentStatic::SetLabelFont(const QFont& font) {
  font_ = font;
  update();
}

void CTransparentStatic::SetEndEllipsis(bool on) {
  endEllipsis_ = on;
  update();
}

void CTransparentStatic::SetVerticalCentre(bool on) {
  verticalCentre_ = on;
  update();
}

void CTransparentStatic::SetStaticStyle(uint32_t style) {
  style_ = style;
  update();
}

int CTransparentStatic::TextFlags() const {
  int flags = Qt::TextWordWrap | Qt::AlignTop;
  // Centre wins over right, and left is the default.
  if ((style_ & SS_CENTER) != 0)
    flags |= Qt::AlignHCenter;
  else if ((style_ & SS_RIGHT) != 0)
    flags |= Qt::AlignRight;
  else
    flags |= Qt::AlignLeft;
  // SS_CENTERIMAGE gives one vertically centred line only for left-aligned styles: SS_CENTER |
  // SS_CENTERIMAGE still wraps from the top, centred.
  if ((style_ & (SS_CENTER | SS_RIGHT)) == 0 && (style_ & SS_CENTERIMAGE) != 0)
    flags = (flags & ~(Qt::TextWordWrap | Qt::AlignTop)) | Qt::TextSingleLine | Qt::AlignVCenter;
  // SetVerticalCentre forces the same single centred line whatever the style.
  if (verticalCentre_) flags = (flags & ~(Qt::TextWordWrap | Qt::AlignTop)) | Qt::TextSingleLine | Qt::AlignVCenter;
  return flags;
}

void CTransparentStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawParentBackground(this, &p);
  textLog_.Clear();
  // An empty text is refilled from the window title. So after SetTextOnly with an empty string,
  // the label shows the title last set by the constructor or SetText.
  if (text_.isEmpty()) text_ = windowTitle();
  if (text_.isEmpty()) return;
  // With no font from SetLabelFont, the widget's own font is used.
  p.setFont(font_.value_or(font()));
  p.setPen(ColorFromRef(textColour_));
  DrawSkinText(p, textLog_, this, rect(), TextFlags(), text_, endEllipsis_ ? TextCut::kLabel : TextCut::kNone);
}

// ---- CSxGroupBox --------------------------------------------------------------------------------

GroupCaptionSpan GroupBoxCaptionSpan(const QRect& frame, GroupAlign align, int offset, int captionWidth) {
  // Edges as the frame's left, top, right (exclusive) and bottom (exclusive) coordinates.
  const int left = frame.left(), right = frame.left() + frame.width();
  // Example, frame from x 0 to 200, a 60-px caption and offset 8: left gives 8..68, right gives
  // 132..192, and centre gives 70..130 with the offset unused.
  switch (align) {
    case GroupAlign::kRight: return {right - offset - captionWidth, right - offset};
    case GroupAlign::kCentre: {
      const int x0 = (right - left - captionWidth) / 2;
      return {x0, x0 + captionWidth};
    }
    case GroupAlign::kLeft:
    default: return {left + offset, left + offset + captionWidth};
  }
}

CSxGroupBox::CSxGroupBox(const QString& caption, QWidget* parent, int id, GroupAlign align)
    : QWidget(parent), caption_(caption), align_(align) {
  SetControlId(this, id);
  const QColor shadow = palette().color(QPalette::Dark);
  // Packs the palette's dark colour with red in the lowest byte, then green, then blue.
  lineColour_ = static_cast<uint32_t>(shadow.red()) | static_cast<uint32_t>(shadow.green()) << 8 |
                static_cast<uint32_t>(shadow.blue()) << 16;
  // The caption font: 10-px cells in the sans face that stands for "MS Sans Serif".
  captionFont_ = FontWithCellHeight(DefaultSansFace(), 10);
  // Clicks pass through the box to the controls under and inside it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  lower();  // the controls inside the group are drawn above it
}

QString CSxGroupBox::CaptionText() const { return caption_.isEmpty() ? QString() : QStringLiteral(" %1 ").arg(caption_); }

void CSxGroupBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawParentBackground(this, &p);
  const QString text = CaptionText();
  // The top line sits at half the widget font's line height, less one, though the caption is
  // measured in captionFont_. With no caption the line runs along the control's top edge.
  const int lineHeightBefore = QFontMetrics(font()).height();
  const QFontMetrics fm(captionFont_);
  const int captionWidth = fm.horizontalAdvance(text);
  QRect frame = rect();
  const int y = text.isEmpty() ? frame.top() : frame.top() + lineHeightBefore / 2 - 1;
  const GroupCaptionSpan span = GroupBoxCaptionSpan(frame, align_, captionOffset_, captionWidth);
  // Inner edges: one pixel inside the control, every corner cut by two pixels.
  const int left = frame.left() + 1, top = y, right = frame.left() + frame.width() - 2, bottom = frame.top() + frame.height() - 2;
  QPen pen(ColorFromRef(lineColour_), lineWidth_, Qt::SolidLine, Qt::SquareCap);
  p.setPen(pen);
  // The line runs left from the gap, down, across the bottom, up the right side and back to
  // span.x1, leaving span.x0..span.x1 open. With no caption the span is empty and the outline
  // closes.
  const QPoint points[] = {
      {span.x0, top},      {left + 2, top},      {left, top + 2},  {left, bottom - 2}, {left + 2, bottom},
      {right - 2, bottom}, {right, bottom - 2}, {right, top + 2}, {right - 2, top},   {span.x1, top},
  };
  p.drawPolyline(points, 10);
  textLog_.Clear();
  if (text.isEmpty()) return;
  p.setFont(captionFont_);
  // The caption box is centred on the top line, raised by captionRise_.
  const QRect captionRect(span.x0, y - fm.height() / 2 - captionRise_, captionWidth, fm.height());
  if (isEnabled()) {
    p.setPen(ColorFromRef(captionColour_));
    DrawSkinText(p, textLog_, this, captionRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
  } else {
    // Embossed: a light copy one pixel down-right under the shadow-coloured text.
    p.setPen(palette().color(QPalette::Light));
    p.drawText(captionRect.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
    p.setPen(palette().color(QPalette::Dark));
    DrawSkinText(p, textLog_, this, captionRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
  }
}

// ---- CSkinEdit ----------------------------------------------------------------------------------

void PaintSkinEditBorder(QPainter& painter, const QRect& rect, TabJoin join) {
  painter.save();
  painter.setPen(ColorFromRef(kEditBorderRef));
  painter.setBrush(Qt::NoBrush);
  // Shrinking by one keeps a one-pixel pen's right and bottom edges inside the rect.
  painter.drawRect(rect.adjusted(0, 0, -1, -1));
  painter.setPen(Qt::white);
  const int top = rect.top();
  // The join ends one pixel before its end point, as a line drawn "to" a point does.
  if (join == TabJoin::kFirst) painter.drawLine(rect.left() + 16, top, rect.left() + 113, top);
  if (join == TabJoin::kSecond) painter.drawLine(rect.left() + 121, top, rect.left() + 218, top);
  painter.restore();
}

CSkinEdit::CSkinEdit(QWidget* parent, int id) : QLineEdit(parent) {
  SetControlId(this, id);
  // The built-in frame is off, since PaintSkinEditBorder draws the border; the one-pixel contents
  // margins keep the text clear of it.
  setFrame(false);
  setTextMargins(3, 1, 3, 1);
  setContentsMargins(1, 1, 1, 1);
}

void CSkinEdit::paintEvent(QPaintEvent* event) {
  // The border is painted after the base paint so it lies on top of the edit's own drawing.
  QLineEdit::paintEvent(event);
  QPainter p(this);
  PaintSkinEditBorder(p, rect(), TabJoin::kNone);
}
