/*
 * Keeps a log of the text drawn on widgets, so the drawn text can be collected again later.
 * BeginPaint clears out the records for an area that is about to be repainted. DrawSkinText draws
 * a text, cutting it with an ellipsis if asked, and logs what was shown together with its bounds.
 * CollectDrawnTexts gathers the logged texts of a window and its visible descendants that
 * implement CDrawnTextSource.
 */
#include "Skin/DrawnText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>

#include <algorithm>

void TextLog::BeginPaint(const QWidget* surface, const QRect& area) {
  texts_.erase(std::remove_if(texts_.begin(), texts_.end(),
                              [&](const DrawnText& t) {
                                // Records on this surface that overlap the area are dropped
                                // because the paint will record them again. Empty boxes never
                                // intersect anything, so they are matched separately. Records
                                // whose surface has been destroyed are dropped as well.
                                return t.surface.isNull() || (t.surface == surface && t.box.intersects(area)) ||
                                       (t.surface == surface && t.box.isEmpty());
                              }),
               texts_.end());
}

QString DrawSkinText(QPainter& painter, TextLog& log, QWidget* surface, const QRect& box, int flags, const QString& text,
                     TextCut cut) {
  const QFontMetrics fm = painter.fontMetrics();
  QString shown = text;
  // When word wrap is on, the layout wraps lines instead of cutting them, so no ellipsis is added.
  if (cut != TextCut::kNone && (flags & Qt::TextWordWrap) == 0) {
    // Each line that is wider than the box ends with an ellipsis.
    QStringList lines = (flags & Qt::TextSingleLine) != 0 ? QStringList{text} : text.split(QLatin1Char('\n'));
    for (QString& line : lines)
      if (fm.horizontalAdvance(line) > box.width()) line = fm.elidedText(line, Qt::ElideRight, std::max(0, box.width()));
    shown = lines.join(QLatin1Char('\n'));
  }
  painter.drawText(box, flags, shown);

  DrawnText record;
  record.surface = surface;
  record.text = text;
  record.shown = shown;
  record.box = box;
  // need is measured on the full uncut text with clipping allowed, so it gives the size the text
  // would take to show in full.
  record.need = fm.boundingRect(box, flags & ~Qt::TextDontClip, text);
  record.ink = record.need;
  // For one line, ink narrows to the glyphs actually drawn. tightBoundingRect is measured from the
  // baseline, so it is shifted down by the ascent. A wrapped text that spans more than one line
  // keeps need.
  if ((flags & Qt::TextSingleLine) != 0 || !text.contains(QLatin1Char('\n'))) {
    // One line: its glyphs, from the baseline the layout gives the line.
    const QRect glyphs = fm.tightBoundingRect(text);
    if ((flags & Qt::TextWordWrap) == 0 || record.need.height() <= fm.height())
      record.ink = glyphs.translated(record.need.left(), record.need.top() + fm.ascent());
  }
  record.colour = painter.pen().color();
  record.cut = cut;
  log.Add(std::move(record));
  return shown;
}

std::vector<DrawnText> CollectDrawnTexts(const QWidget* window) {
  std::vector<DrawnText> all;
  if (window == nullptr) return all;
  QList<const QWidget*> widgets{window};
  // findChildren returns every descendant, not only direct children, and the window itself is
  // checked first.
  for (const QWidget* child : window->findChildren<QWidget*>()) widgets.push_back(child);
  for (const QWidget* w : widgets) {
    const auto* source = dynamic_cast<const CDrawnTextSource*>(w);
    if (source == nullptr || !w->isVisible()) continue;
    for (const DrawnText& t : source->DrawnTexts())
      if (!t.surface.isNull() && t.surface->isVisible()) all.push_back(t);
  }
  return all;
}
