// The readability check of the screenshot suites: every text that the skinned controls of a
// window drew (their DrawnText records) must stand whole in its rectangle and in the visible part
// of its control, and its pixels on the screen must contrast at least 4.5:1 with the pixels around
// it. The contrast is measured on the shot itself: the text's colour is the glyph pixel that
// stands out most from the pixels around the glyphs, and the background is every pixel of a ring
// two to four pixels outside the glyphs. Texts of disabled controls are left out (their grey is
// how they say they are disabled), and so is the cutting of data that may be cut (file names in
// narrow columns). The English interface's texts must hold no Chinese character.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Skin/DrawnText.h"

constexpr double kMinTextContrast = 4.5;
// Share of the ring's pixels that may fall below the contrast: the edge of a neighbouring icon,
// check box or frame that the ring touches. A text over the wrong background fails on far more.
constexpr double kContrastOutlierShare = 0.15;

inline double RelativeLuminance(QRgb c) {
  auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

inline double ContrastRatio(QRgb a, QRgb b) {
  const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline bool HasChineseCharacter(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x3000 && u <= 0x303F) ||
        (u >= 0xFF00 && u <= 0xFFEF))
      return true;
  }
  return false;
}

// The part of `surface` that its ancestors up to `window` leave visible, in global coordinates.
inline QRect VisibleGlobalRect(const QWidget* surface, const QWidget* window) {
  QRect r(surface->mapToGlobal(QPoint(0, 0)), surface->size());
  for (const QWidget* w = surface->parentWidget(); w != nullptr; w = w->parentWidget()) {
    r &= QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    if (w == window) break;
  }
  return r;
}

struct TextVerdict {
  QString problem;  // empty when the text is readable
};

// Whether another control lies over the middle of the text, so that the text is not on view.
inline bool CoveredByAnotherControl(const QWidget* surface, const QWidget* window, QPoint globalPoint) {
  if (surface->testAttribute(Qt::WA_TransparentForMouseEvents)) return false;
  const QWidget* top = window->childAt(window->mapFromGlobal(globalPoint));
  if (top == nullptr) top = window;
  return top != surface && !surface->isAncestorOf(top) && !top->isAncestorOf(surface);
}

// The readability of one drawn text on `shot`, the screen's pixels of the global logical
// rectangle that starts at `shotOrigin` (device pixels: `scale` per logical pixel). `otherInk`:
// where the window's other texts lie on the shot, left out of the pixels around this one.
inline TextVerdict JudgeDrawnText(const DrawnText& t, const QWidget* window, const QImage& shot, QPoint shotOrigin, double scale,
                                  const std::vector<QRect>& otherInk = {}) {
  TextVerdict v;
  const QWidget* surface = t.surface.data();
  if (surface == nullptr || t.text.trimmed().isEmpty()) return v;
  if (!surface->isEnabled()) return v;
  if (CoveredByAnotherControl(surface, window, surface->mapToGlobal(t.ink.center()))) return v;
  const QPoint origin = surface->mapToGlobal(QPoint(0, 0));
  const QRect visible = VisibleGlobalRect(surface, window);
  const QRect ink = t.ink.translated(origin);
  const QRect need = t.need.translated(origin);
  const QRect box = t.box.translated(origin);
  QStringList faults;
  if (t.cut != TextCut::kData) {
    if (t.shown != t.text) faults << QStringLiteral("cut to \"%1\"").arg(t.shown);
    if (need.left() < box.left() - 1 || need.right() > box.right() + 1)
      faults << QStringLiteral("needs %1 px, has %2").arg(need.width()).arg(box.width());
    else if (need.height() > box.height() + 1 && (need.top() < box.top() - 1 || need.bottom() > box.bottom() + 1))
      faults << QStringLiteral("needs %1 px high, has %2").arg(need.height()).arg(box.height());
    if (!visible.adjusted(-1, -1, 1, 1).contains(ink)) faults << QStringLiteral("runs out of its control");
  }

  // Device-pixel rectangles on the shot.
  auto toShot = [&](const QRect& global) {
    const QRectF f(QPointF(global.topLeft() - shotOrigin) * scale, QSizeF(global.size()) * scale);
    return f.toAlignedRect() & shot.rect();
  };
  const QRect glyphs = toShot(ink & visible);
  const QRect visibleShot = toShot(visible);
  if (!glyphs.isEmpty()) {
    std::vector<QRgb> ring;
    const QRect outer = glyphs.adjusted(-4, -4, 4, 4) & visibleShot;
    const QRect inner = glyphs.adjusted(-2, -2, 2, 2);
    for (int y = outer.top(); y <= outer.bottom(); ++y)
      for (int x = outer.left(); x <= outer.right(); ++x)
        if (!inner.contains(x, y) &&
            std::none_of(otherInk.begin(), otherInk.end(), [&](const QRect& r) { return r.contains(x, y); }))
          ring.push_back(shot.pixel(x, y));
    if (!ring.empty()) {
      std::vector<QRgb> sorted = ring;
      std::sort(sorted.begin(), sorted.end(), [](QRgb a, QRgb b) { return RelativeLuminance(a) < RelativeLuminance(b); });
      const QRgb median = sorted[sorted.size() / 2];
      QRgb textColour = median;
      double best = 1.0;
      for (int y = glyphs.top(); y <= glyphs.bottom(); ++y)
        for (int x = glyphs.left(); x <= glyphs.right(); ++x) {
          const double c = ContrastRatio(shot.pixel(x, y), median);
          if (c > best) {
            best = c;
            textColour = shot.pixel(x, y);
          }
        }
      size_t low = 0;
      double worst = 1e9;
      for (QRgb p : ring) {
        const double c = ContrastRatio(textColour, p);
        worst = std::min(worst, c);
        if (c < kMinTextContrast) ++low;
      }
      if (static_cast<double>(low) > kContrastOutlierShare * static_cast<double>(ring.size()))
        faults << QStringLiteral("contrast %1:1 (text #%2 on #%3, worst %4:1 over %5 % of the pixels around it)")
                      .arg(ContrastRatio(textColour, median), 0, 'f', 2)
                      .arg(textColour & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                      .arg(median & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                      .arg(worst, 0, 'f', 2)
                      .arg(100.0 * static_cast<double>(low) / static_cast<double>(ring.size()), 0, 'f', 0);
    }
  }
  if (!faults.isEmpty()) v.problem = faults.join(QStringLiteral("; "));
  return v;
}

// Checks every text of `window` on its shot, which shows the global logical rectangle starting at
// `shotOrigin`. `englishOnly`: no text may hold a Chinese character.
inline void ExpectReadableTexts(const QWidget* window, const QImage& shot, QPoint shotOrigin, const QString& name,
                                bool englishOnly = true) {
  const double scale = shot.devicePixelRatio() > 0 ? shot.devicePixelRatio() : 1.0;
  QStringList problems;
  const std::vector<DrawnText> texts = CollectDrawnTexts(window);
  std::vector<QRect> inks;
  for (const DrawnText& t : texts) {
    const QRect global = t.ink.translated(t.surface->mapToGlobal(QPoint(0, 0)));
    inks.push_back(QRectF(QPointF(global.topLeft() - shotOrigin) * scale, QSizeF(global.size()) * scale).toAlignedRect().adjusted(-1, -1, 1, 1));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const DrawnText& t = texts[i];
    std::vector<QRect> others = inks;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    const TextVerdict v = JudgeDrawnText(t, window, shot, shotOrigin, scale, others);
    const QString where = t.surface ? t.surface->metaObject()->className() + QStringLiteral(" ") + t.surface->objectName() : QString();
    if (!v.problem.isEmpty()) problems << QStringLiteral("  \"%1\" (%2): %3").arg(t.text, where, v.problem);
    if (englishOnly && HasChineseCharacter(t.text)) problems << QStringLiteral("  \"%1\" (%2): Chinese text").arg(t.text, where);
  }
  if (!problems.isEmpty())
    ADD_FAILURE() << name.toStdString() << " at scale " << scale << ": " << problems.size() << " texts nobody can read\n"
                  << problems.join(QLatin1Char('\n')).toStdString();
}
