// The texts a skinned control drew at its last paint: what it drew, where, how much room the
// whole text needs and in which colour. Every skinned control draws its texts through
// DrawSkinText, so a window can tell, from its controls alone, which texts it shows and where
// (the screenshot suites check each one for contrast and fit; the no-Chinese check of the English
// interface reads the same records).
#pragma once

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

class QPainter;

// How a text that is wider than its box is drawn: whole (it runs over: a layout fault), cut with
// an ellipsis as a label (also a layout fault, shown tidily), or cut as data that may be cut (a
// file name in a narrow column).
enum class TextCut { kNone, kLabel, kData };

struct DrawnText {
  QPointer<QWidget> surface;  // the widget whose coordinates the rectangles are in
  QString text;               // the whole text
  QString shown;              // what was drawn (the text, or its cut form)
  QRect box;                  // the rectangle the text was laid out in
  QRect need;                 // where the whole text's lines lie when laid out in the box
  QRect ink;                  // where the whole text's glyphs lie (single lines; else `need`)
  QColor colour;
  TextCut cut = TextCut::kNone;
};

// The record of one control. Texts are dropped when a paint covers their box again, so a
// control that repaints only some rows keeps the records of the others.
class TextLog {
 public:
  // A paint of `area` (in `surface` coordinates) begins.
  void BeginPaint(const QWidget* surface, const QRect& area);
  void Add(DrawnText text) { texts_.push_back(std::move(text)); }
  void Clear() { texts_.clear(); }
  const std::vector<DrawnText>& Texts() const { return texts_; }

 private:
  std::vector<DrawnText> texts_;
};

// The controls that keep a TextLog; a window's texts are those of its visible controls.
class CDrawnTextSource {
 public:
  virtual ~CDrawnTextSource() = default;
  const std::vector<DrawnText>& DrawnTexts() const { return textLog_.Texts(); }

 protected:
  mutable TextLog textLog_;
};

// Draws `text` into `box` of `surface` with the painter's font and pen (flags as QPainter's) and
// records it in `log`. A single-line text wider than the box is cut with an ellipsis unless `cut`
// is kNone. Returns the text as drawn.
QString DrawSkinText(QPainter& painter, TextLog& log, QWidget* surface, const QRect& box, int flags, const QString& text,
                     TextCut cut = TextCut::kNone);

// Every text that the visible skinned controls of `window` (itself included) drew.
std::vector<DrawnText> CollectDrawnTexts(const QWidget* window);
