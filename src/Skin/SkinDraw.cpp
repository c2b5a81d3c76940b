/*
 * Implements the skin drawing primitives: picture holders that load BMP pictures as opaque 32-bit
 * images, and a nine-grid renderer that stretches a source picture to any size. It also turns a
 * composed picture into a window region or a transparent image by key colour, and copies a
 * parent's composed background under a child control. CStretchDC keeps the loaded picture and each
 * rendering in separate CBitmapDC holders, so every Render starts from the untouched source.
 * InitSkinTheme fills the shared theme that the dialog bases read in ApplySkin.
 */
#include "Skin/SkinDraw.h"

#include <QPainter>
#include <QWidget>

#include "Base/SkinPictures.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinBase.h"

SkinTheme TheSkinTheme;

// Until this runs, every theme field is zero.
void InitSkinTheme() {
  SkinTheme& t = TheSkinTheme;
  t.captionButtonRightOffset = 0;
  t.captionButtonTopOffset = 0;
  t.titleColour = 0xFFFFFF;
  t.windowKeyColour = 0x00FF00;
  t.oddRowBackground = 0xFAFAFA;
  t.evenRowBackground = 0xFFFFFF;
  t.focusedSelectionBackground = 0xCCEFFF;
  t.hoverBackground = 0xEFEFEF;
  t.unfocusedSelectionBackground = 0xF9E4CF;
  t.rowTextColour = 0x37342F;
  t.selectedTextColour = 0x000000;
  t.listBorderColour = 0xCFCCCA;
  t.headerTextColour = 0x37342F;
  t.rowHeight = 30;
}

// ---- CBitmapDC ----------------------------------------------------------------------------------

void CBitmapDC::Clear() {
  image_ = QImage();
  empty_ = true;
}

bool CBitmapDC::Take(QImage image) {
  if (image.isNull()) return false;
  // Any source depth or alpha is flattened to opaque RGB32; a null conversion leaves the holder
  // empty.
  image_ = image.convertToFormat(QImage::Format_RGB32);
  empty_ = image_.isNull();
  return !empty_;
}

bool CBitmapDC::LoadFromResource(unsigned id) {
  if (id == 0) return false;
  Clear();
  return Take(QImage(QStringLiteral(":/res/%1.bmp").arg(id)));
}

bool CBitmapDC::LoadFromMemory(const SkinPicture* picture) {
  if (picture == nullptr) return false;
  // Clearing first means a failed decode leaves the holder empty.
  Clear();
  QImage image;
  if (!LoadBitmapFromBmpBytes(image, picture->data, picture->length)) return false;
  return Take(std::move(image));
}

bool CBitmapDC::CreateDib(int cx, int cy) {
  // The holder is cleared even when the size is rejected.
  Clear();
  if (cx <= 0 || cy <= 0) return false;
  QImage image(cx, cy, QImage::Format_RGB32);
  if (image.isNull()) return false;
  image.fill(Qt::black);
  image_ = std::move(image);
  empty_ = false;
  return true;
}

// ---- CStretchDC ---------------------------------------------------------------------------------

void CStretchDC::Clear() { target_.Clear(); }

void CStretchDC::SetDefaultMargins() {
  // Every width margin is (width - 1) / 2 and every height margin is (height - 1) / 2, which
  // leaves a centre at least one pixel wide to stretch. Example: a 21x11 source gives widths of 10
  // and heights of 5, so its middle column and middle row are the stretched part.
  const int w = (source_.Width() - 1) / 2, h = (source_.Height() - 1) / 2;
  for (Margin m : {kTopLeftWidth, kTopRightWidth, kBottomLeftWidth, kBottomRightWidth, kLeftEdgeWidth, kRightEdgeWidth})
    margins_[m] = w;
  for (Margin m : {kTopLeftHeight, kBottomLeftHeight, kTopRightHeight, kBottomRightHeight, kTopEdgeHeight, kBottomEdgeHeight})
    margins_[m] = h;
}

bool CStretchDC::LoadFromResource(unsigned id) {
  // Clearing the target first means an old rendering never outlives a new load.
  Clear();
  if (!source_.LoadFromResource(id)) return false;
  SetDefaultMargins();
  return true;
}

bool CStretchDC::LoadFromMemory(const SkinPicture* picture) {
  if (picture == nullptr) return false;
  Clear();
  if (!source_.LoadFromMemory(picture)) return false;
  SetDefaultMargins();
  return true;
}

bool CStretchDC::CreateTarget(int cx, int cy) { return target_.CreateDib(cx, cy); }

namespace {

// A source piece stretched onto a target rectangle. Pieces with no area on either side are
// skipped (a target smaller than the margins leaves nothing to stretch).
void StretchPiece(QPainter& p, const QImage& src, QRect from, QRect to) {
  // Source rectangles are clipped to the picture, so margins larger than it shrink the piece
  // instead of reading outside it.
  from = from.intersected(src.rect());
  if (from.isEmpty() || to.width() <= 0 || to.height() <= 0) return;
  const QImage piece = src.copy(from);
  // Equal sizes are drawn as they are, with no scaling.
  if (piece.size() == to.size())
    p.drawImage(to.topLeft(), piece);
  else
    p.drawImage(to.topLeft(), piece.scaled(to.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void CopyPiece(QPainter& p, const QImage& src, QPoint from, QPoint to, int w, int h) {
  if (w <= 0 || h <= 0) return;
  p.drawImage(to, src, QRect(from, QSize(w, h)));
}

}  // namespace

bool CStretchDC::Render(int cx, int cy) {
  Clear();
  // Fails at 0 x 0; a size with only one side zero, or any negative side, fails in CreateTarget.
  if ((cx == 0 && cy == 0) || source_.IsEmpty()) return false;
  if (!CreateTarget(cx, cy)) return false;
  const QImage& s = source_.Image();
  const int W = s.width(), H = s.height();
  const auto& m = margins_;
  // Example: a 21x11 source with margins 10 and 5 rendered at 200x100 stretches its 1x1 centre at
  // (10, 5) over (10, 5, 180, 90) and its left strip (0, 5, 10, 1) over (0, 5, 10, 90). It copies
  // the 10x5 corners unscaled to (0, 0), (190, 0), (0, 95) and (190, 95).
  QPainter p(&target_.Image());
  // The order matters: later pieces overwrite earlier ones, so the corners win, the top last.
  StretchPiece(p, s, QRect(m[kLeftEdgeWidth], m[kTopEdgeHeight], W - m[kLeftEdgeWidth] - m[kRightEdgeWidth], H - m[kTopEdgeHeight] - m[kBottomEdgeHeight]),
               QRect(m[kLeftEdgeWidth], m[kTopEdgeHeight], cx - m[kLeftEdgeWidth] - m[kRightEdgeWidth], cy - m[kTopEdgeHeight] - m[kBottomEdgeHeight]));
  StretchPiece(p, s, QRect(0, m[kTopLeftHeight], m[kLeftEdgeWidth], H - m[kTopLeftHeight] - m[kBottomLeftHeight]),
               QRect(0, m[kTopLeftHeight], m[kLeftEdgeWidth], cy - m[kTopLeftHeight] - m[kBottomLeftHeight]));
  StretchPiece(p, s, QRect(W - m[kRightEdgeWidth], m[kTopRightHeight], m[kRightEdgeWidth], H - m[kTopRightHeight] - m[kBottomRightHeight]),
               QRect(cx - m[kRightEdgeWidth], m[kTopRightHeight], m[kRightEdgeWidth], cy - m[kTopRightHeight] - m[kBottomRightHeight]));
  StretchPiece(p, s, QRect(m[kBottomLeftWidth], H - m[kBottomEdgeHeight], W - m[kBottomLeftWidth] - m[kBottomRightWidth], m[kBottomEdgeHeight]),
               QRect(m[kBottomLeftWidth], cy - m[kBottomEdgeHeight], cx - m[kBottomLeftWidth] - m[kBottomRightWidth], m[kBottomEdgeHeight]));
  // Corners are copied at their source size and never scaled.
  CopyPiece(p, s, QPoint(0, H - m[kBottomLeftHeight]), QPoint(0, cy - m[kBottomLeftHeight]), m[kBottomLeftWidth], m[kBottomLeftHeight]);
  CopyPiece(p, s, QPoint(W - m[kBottomRightWidth], H - m[kBottomRightHeight]), QPoint(cx - m[kBottomRightWidth], cy - m[kBottomRightHeight]),
            m[kBottomRightWidth], m[kBottomRightHeight]);
  StretchPiece(p, s, QRect(m[kTopLeftWidth], 0, W - m[kTopLeftWidth] - m[kTopRightWidth], m[kTopEdgeHeight]),
               QRect(m[kTopLeftWidth], 0, cx - m[kTopLeftWidth] - m[kTopRightWidth], m[kTopEdgeHeight]));
  CopyPiece(p, s, QPoint(0, 0), QPoint(0, 0), m[kTopLeftWidth], m[kTopLeftHeight]);
  CopyPiece(p, s, QPoint(W - m[kTopRightWidth], 0), QPoint(cx - m[kTopRightWidth], 0), m[kTopRightWidth], m[kTopRightHeight]);
  return true;
}

// ---- Regions and backgrounds --------------------------------------------------------------------

std::vector<QRect> RegionRectsFromBitmap(const QImage& image, uint32_t keyRef) {
  std::vector<QRect> rects;
  if (image.isNull()) return rects;
  const QImage img = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
  // Only the low 24 bits are compared, because the opaque alpha is masked off both the key and
  // each pixel. Example: ref 0x0000FF, with red in the low byte, becomes key 0xFF0000 in QRgb
  // order.
  const QRgb key = RgbFromRef(keyRef) & 0xFFFFFF;
  const int w = img.width();
  rects.reserve(static_cast<size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    int start = -1;
    for (int x = 0; x < w; ++x) {
      // Example: in a 10-pixel row whose pixels 0 to 2 are the key and the rest are not, a run
      // opens at 3. It is closed at the row end as (3, y, 7, 1).
      const bool differs = (row[x] & 0xFFFFFF) != key;
      if (differs && start < 0) start = x;
      if (!differs && start >= 0) {
        rects.emplace_back(start, y, x - start, 1);
        start = -1;
      }
    }
    if (start >= 0) rects.emplace_back(start, y, w - start, 1);
  }
  return rects;
}

QRegion CreateRegionFromBitmap(const QImage& image, uint32_t keyRef) {
  const std::vector<QRect> rects = RegionRectsFromBitmap(image, keyRef);
  QRegion region;
  // With no runs the region stays default-constructed, which is the empty region that callers test
  // for.
  if (!rects.empty()) region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

bool DrawParentBackground(QWidget* control, QPainter* painter) {
  if (control == nullptr || painter == nullptr) return false;
  auto* skinned = dynamic_cast<CSkinBase*>(control->parentWidget());
  if (skinned == nullptr) return false;
  const QImage* background = skinned->GetSkinDC();
  if (background == nullptr || background->isNull()) return false;
  // The control's geometry is in parent coordinates, so it selects the part of the parent's
  // picture that lies under the control.
  painter->drawImage(QPoint(0, 0), *background, control->geometry());
  return true;
}

QImage KeyedImage(const QImage& image, uint32_t keyRef) {
  // Key pixels become 0, which is fully transparent; every other pixel keeps the alpha from the
  // conversion.
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = RgbFromRef(keyRef) & 0xFFFFFF;
  for (int y = 0; y < out.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
  }
  return out;
}
