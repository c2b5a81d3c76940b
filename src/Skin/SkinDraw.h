// Skin drawing primitives: the picture holders every skinned window paints from, the nine-grid
// stretcher, the key-colour window shape, the parent-background copy of transparent-looking
// controls, and the process-wide theme of colours and offsets.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QRegion>

#include <array>
#include <cstdint>
#include <vector>

class QPainter;
class QWidget;
struct SkinPicture;

// The system keeps its colours as 0x00BBGGRR values (red in the low byte).
inline QColor ColorFromRef(uint32_t ref) {
  return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF), static_cast<int>((ref >> 16) & 0xFF));
}
inline QRgb RgbFromRef(uint32_t ref) { return ColorFromRef(ref).rgb(); }

// One picture held ready for drawing. Empty after construction, Clear and every failed load.
// Loaded pictures are opaque 32-bit images (QImage::Format_RGB32), whatever their source depth.
class CBitmapDC {
 public:
  void Clear();
  // The program resource ":/res/<id>.bmp". Id 0 fails at once and keeps what was held.
  bool LoadFromResource(unsigned id);
  // A skin picture's BMP bytes; a null picture fails.
  bool LoadFromMemory(const SkinPicture* picture);
  // A fresh cx x cy surface (black); fails for a size that is not positive.
  bool CreateDib(int cx, int cy);

  bool IsEmpty() const { return empty_; }
  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }
  QSize Size() const { return image_.size(); }
  const QImage& Image() const { return image_; }
  QImage& Image() { return image_; }

 private:
  bool Take(QImage image);
  QImage image_;
  bool empty_ = true;
};

// A picture rendered to any size as a nine-grid: corners copied, edges and centre stretched
// (smoothly). The twelve margins are measured on the source and reused on the target.
class CStretchDC {
 public:
  enum Margin {
    kTopLeftWidth, kTopRightWidth, kBottomLeftWidth, kBottomRightWidth,
    kTopLeftHeight, kBottomLeftHeight, kTopRightHeight, kBottomRightHeight,
    kTopEdgeHeight, kBottomEdgeHeight, kLeftEdgeWidth, kRightEdgeWidth,
  };

  void Clear();  // the target only
  bool LoadFromResource(unsigned id);
  bool LoadFromMemory(const SkinPicture* picture);
  bool CreateTarget(int cx, int cy);
  // Renders the source at cx x cy into a fresh target. Fails (target empty) at 0 x 0, before
  // any load, or for a negative size.
  bool Render(int cx, int cy);

  const CBitmapDC& Source() const { return source_; }
  int MarginAt(Margin m) const { return margins_[m]; }
  bool IsEmpty() const { return target_.IsEmpty(); }
  const QImage& Image() const { return target_.Image(); }
  QImage& Image() { return target_.Image(); }
  QSize Size() const { return target_.Size(); }

 private:
  void SetDefaultMargins();
  CBitmapDC source_;
  CBitmapDC target_;
  std::array<int, 12> margins_{};
};

// The runs of pixels that differ from the key colour, row by row from the top: one rectangle
// (one pixel high) per run, in the order they are found.
std::vector<QRect> RegionRectsFromBitmap(const QImage& image, uint32_t keyRef);
// The window shape of a composed picture: every pixel whose colour is not the key. An empty
// region for a null image or one that is all key colour.
QRegion CreateRegionFromBitmap(const QImage& image, uint32_t keyRef);

// Paints the part of the parent's composed background that lies under `control` at (0, 0) of
// the painter. False (nothing drawn) when either is null, the parent is not a skinned window
// (CSkinBase) or it has no composed background.
bool DrawParentBackground(QWidget* control, QPainter* painter);

// An image with every pixel of the key colour made transparent (the look of a keyed blit).
QImage KeyedImage(const QImage& image, uint32_t keyRef);

// Colours (0x00BBGGRR) and offsets shared by the dialog bases and the report lists.
struct SkinTheme {
  int captionButtonRightOffset = 0;
  int captionButtonTopOffset = 0;
  uint32_t titleColour = 0;
  uint32_t windowKeyColour = 0;
  uint32_t oddRowBackground = 0;
  uint32_t evenRowBackground = 0;
  uint32_t focusedSelectionBackground = 0;
  uint32_t hoverBackground = 0;
  uint32_t unfocusedSelectionBackground = 0;
  uint32_t rowTextColour = 0;
  uint32_t selectedTextColour = 0;
  uint32_t listBorderColour = 0;
  uint32_t headerTextColour = 0;
  int rowHeight = 0;
};

// The one theme record; valid once InitSkinTheme has run (before the first skinned window).
extern SkinTheme TheSkinTheme;
void InitSkinTheme();

// The skinned widgets' own fixed colours.
constexpr uint32_t kDisabledTextRef = 0x99A8AC;
// Hints and links (dark blue) and warnings (dark red): both contrast at least 4.5:1 with the
// windows' light grey and with white.
constexpr uint32_t kLinkTextRef = 0xA86F1A;
constexpr uint32_t kHintTextRef = 0xA86F1A;
constexpr uint32_t kAlertTextRef = 0x2B39C0;
constexpr uint32_t kDisabledListRef = 0xD8E9EC;
constexpr uint32_t kEditBorderRef = 0xCFCCCA;
