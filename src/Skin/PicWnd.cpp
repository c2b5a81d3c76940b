/*
 * Decodes a found file's picture from memory, keeps it, and paints it on white below a band of
 * message lines. Two decoders can be used: the hook installed through SetPictureDecodeHook, and
 * QImageReader, which reads the declared size first and refuses pictures over kMaxPicturePixels.
 * LoadPicture tries one and falls back to the other. MessageRect builds the band from
 * LaidOutMessage, and PictureArea is what lies below it. paintEvent clears the TextLog, fills the
 * view, fits the picture into PictureArea, draws each laid-out line through DrawSkinText and then
 * draws the frame. MessageRect and paintEvent lay out the message the same way, so the band's
 * height and the drawn lines agree.
 */
#include "Skin/PicWnd.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Base/Seams.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

namespace {

// When no hook is installed, Get yields null and DecodeWithKit returns a null image.
Seam<PictureDecodeHook> g_decodeHook{"PictureDecoder", SeamSide::kApplication};

QImage DecodeWithKit(const uint8_t* data, uint32_t size, uint8_t typeId, bool& damaged) {
  const PictureDecodeHook hook = g_decodeHook.Get();
  QImage decoded;
  damaged = false;
  if (hook == nullptr || !hook(data, size, typeId, decoded, damaged)) {
    // Cleared again so that a failed or missing decoder never leaves `damaged` set, even if the
    // hook wrote it before failing.
    damaged = false;
    return {};
  }
  return decoded;
}

// Room around the message's lines.
constexpr int kMessageMargin = 8;
constexpr int kOneLineFlags = Qt::AlignLeft | Qt::AlignVCenter;
constexpr int kWrappedLineFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
// A line with a word wider than the band (a long file name) is broken anywhere: a name has no
// better place to break.
constexpr int kBrokenLineFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;

}  // namespace

PictureDecodeHook SetPictureDecodeHook(PictureDecodeHook hook) { return g_decodeHook.Set(hook); }

QRect FitPicture(QSize client, QSize picture) {
  const int W = client.width(), H = client.height(), w = picture.width(), h = picture.height();
  if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return {};
  // A picture that fits is centred at its own size: 100x50 in 400x300 gives (150, 125, 100, 50).
  if (w <= W && h <= H) return QRect((W - w) / 2, (H - h) / 2, w, h);
  const float rW = static_cast<float>(w) / static_cast<float>(W);
  const float rH = static_cast<float>(h) / static_cast<float>(H);
  int x0, y0, x1, y1;
  // The side with the larger ratio limits the scale, and a tie scales to the width. For 800x400 in
  // 400x300, rW = 2 and rH = 1.33, so x runs 0..400, y0 = trunc(300 - 200) / 2 = 50 and y1 = 250,
  // giving (0, 50, 400, 200).
  if (rH <= rW) {
    x0 = 0;
    x1 = W;
    y0 = static_cast<int>(std::trunc(static_cast<float>(H) - static_cast<float>(h) / rW)) / 2;
    y1 = static_cast<int>(std::trunc(static_cast<float>(h) / rW + static_cast<float>(y0)));
  } else {
    y0 = 0;
    y1 = H;
    x0 = static_cast<int>(std::trunc(static_cast<float>(W) - static_cast<float>(w) / rH)) / 2;
    x1 = static_cast<int>(std::trunc(static_cast<float>(w) / rH + static_cast<float>(x0)));
  }
  return QRect(x0, y0, x1 - x0, y1 - y0);
}

QImage DecodeUntrustedPicture(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return {};
  QBuffer buffer;
  // fromRawData does not copy, so `data` must stay valid until the reader is done.
  buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  // size() reads only the header, so an oversized picture is refused before any pixels are
  // decoded.
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty()) return {};
  // The product is taken in 64 bits so that large sides cannot overflow int: 20000 x 20000 =
  // 400,000,000 is refused.
  if (static_cast<qint64>(declared.width()) * declared.height() > kMaxPicturePixels) return {};
  // Four bytes per pixel of the largest picture accepted.
  reader.setAllocationLimit(static_cast<int>(kMaxPicturePixels * 4 / (1024 * 1024)) + 1);
  QImage image = reader.read();
  // The decoded size is checked again because it can differ from the size the header declared.
  if (image.isNull() || static_cast<qint64>(image.width()) * image.height() > kMaxPicturePixels) return {};
  return image;
}

CPicWnd::CPicWnd(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
}

void CPicWnd::LoadPicture(const uint8_t* data, uint32_t size, uint8_t typeId) {
  if (data == nullptr || size == 0) return;
  const bool kitFirst = typeId == kTypeGif || typeId == kTypePsd || IsPhotoType(typeId) != 0;
  damaged_ = false;
  // damaged_ is changed only by DecodeWithKit, so a picture from the desktop decoders is never
  // marked damaged.
  picture_ = kitFirst ? DecodeWithKit(data, size, typeId, damaged_) : DecodeUntrustedPicture(data, size);
  // The second decoder runs only when the first returned null. If both fail, picture_ is null and
  // damaged_ is false.
  if (picture_.isNull()) picture_ = kitFirst ? DecodeUntrustedPicture(data, size) : DecodeWithKit(data, size, typeId, damaged_);
  update();
}

void CPicWnd::SetPicture(const QImage& picture, bool damaged) {
  picture_ = picture;
  // A null picture is never reported as damaged.
  damaged_ = damaged && !picture.isNull();
  update();
}

void CPicWnd::SetMessageText(const QString& text) {
  message_ = text;
  update();
}

std::vector<CPicWnd::MessageLine> CPicWnd::LaidOutMessage(int bandWidth) const {
  QString text = message_;
  // CR LF is turned into LF before splitting, so both separators give the same lines.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  const QFontMetrics fm(MessageFont());
  std::vector<MessageLine> laidOut;
  for (const QString& line : lines) {
    MessageLine l{line, kOneLineFlags, fm.lineSpacing()};
    // With a band width of 0 nothing wraps. A line that fits keeps kOneLineFlags and one line
    // spacing of height.
    if (bandWidth > 0 && fm.horizontalAdvance(line) > bandWidth) {
      l.flags = kWrappedLineFlags;
      // The measuring box is very tall so that the height of the wrapped text is never limited by
      // the box.
      QRect wrapped = fm.boundingRect(QRect(0, 0, bandWidth, 1 << 20), l.flags, line);
      // The word-wrapped text is still wider than the band when one word exceeds it, so that line
      // is measured again, broken anywhere.
      if (wrapped.width() > bandWidth) {
        l.flags = kBrokenLineFlags;
        wrapped = fm.boundingRect(QRect(0, 0, bandWidth, 1 << 20), l.flags, line);
      }
      l.height = std::max(wrapped.height(), fm.lineSpacing());
    }
    laidOut.push_back(std::move(l));
  }
  return laidOut;
}

QFont CPicWnd::MessageFont() const { return FontWithCellHeight(GetUiFontFace(), 18); }

QRect CPicWnd::MessageRect() const {
  // For example, a width of 300 gives a band width of 284.
  const int bandWidth = std::max(0, width() - 2 * kMessageMargin);
  const std::vector<MessageLine> lines = LaidOutMessage(bandWidth);
  if (lines.empty()) return {};
  // The two margins plus every line's height: two single lines with a spacing of 22 need 16 + 44 =
  // 60.
  int needed = 2 * kMessageMargin;
  for (const MessageLine& line : lines) needed += line.height;
  // The message is read whole (the file's facts, a warning), also over a picture, which is fitted
  // in what the band leaves: a long message at a small size leaves it little.
  const int height = std::min(needed, this->height());
  // The band starts at y 1 and its bottom falls at `height` - 1. For a height of 60 it spans y
  // 1..59, and PictureArea then starts at 60.
  return QRect(kMessageMargin, 1, bandWidth, std::max(0, height - 1));
}

QRect CPicWnd::PictureArea() const {
  const QRect band = MessageRect();
  if (band.isEmpty()) return rect();
  // With no message, the picture gets the whole view.
  return QRect(0, band.bottom() + 1, width(), std::max(0, height() - band.bottom() - 1));
}

void CPicWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Every text is drawn again below, so the old records are dropped first.
  textLog_.Clear();
  // The view is opaque-painted, so the whole rectangle must be filled here.
  p.fillRect(rect(), Qt::white);
  // Stays empty when no picture is drawn.
  drawnRect_ = QRect();
  if (!picture_.isNull()) {
    const QRect area = PictureArea();
    // FitPicture works relative to the area, so its result is moved to the area's top-left corner.
    const QRect fitted = FitPicture(area.size(), picture_.size()).translated(area.topLeft());
    if (!fitted.isEmpty()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(fitted, picture_);
      drawnRect_ = fitted;
    }
  }
  const QRect band = MessageRect();
  if (!band.isEmpty()) {
    p.setFont(MessageFont());
    p.setPen(Qt::black);
    // When the band is capped at the view's height, lines beyond it are cut at the band's edge.
    p.setClipRect(band);
    // The band width matches the one MessageRect used, so each line's height here equals the one
    // the band was sized by.
    int y = band.top() + kMessageMargin;
    // Every line stands whole, wrapped where it is longer than the band.
    for (const MessageLine& line : LaidOutMessage(band.width())) {
      DrawSkinText(p, textLog_, this, QRect(band.left(), y, band.width(), line.height), line.flags, line.text);
      y += line.height;
    }
    p.setClipping(false);
  }
  // The frame, its top edge open under the preview pane's second tab.
  p.setPen(ColorFromRef(kEditBorderRef));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setPen(Qt::white);
  // Skipped when the view is 121 wide or less. The end is kept at `width` - 2 so that the right
  // border stays intact.
  if (width() > 121) p.drawLine(121, 0, std::min(218, width() - 2), 0);
}

void CPicWnd::mousePressEvent(QMouseEvent* event) {
  // Gives the view focus on a click, matching the ClickFocus policy set in the constructor.
  setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}
