#include "Skin/PicWnd.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>

#include <cmath>

#include "FoundFiles/FileTypeCatalogue.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

namespace {

PictureDecodeHook DecodeHook = nullptr;

constexpr uint8_t kTypeGif = 45;
constexpr uint8_t kTypePsd = 47;

}  // namespace

void SetPictureDecodeHook(PictureDecodeHook hook) { DecodeHook = hook; }

QRect FitPicture(QSize client, QSize picture) {
  const int W = client.width(), H = client.height(), w = picture.width(), h = picture.height();
  if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return {};
  if (w <= W && h <= H) return QRect((W - w) / 2, (H - h) / 2, w, h);
  const float rW = static_cast<float>(w) / static_cast<float>(W);
  const float rH = static_cast<float>(h) / static_cast<float>(H);
  int x0, y0, x1, y1;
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
  buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty()) return {};
  if (static_cast<qint64>(declared.width()) * declared.height() > kMaxPicturePixels) return {};
  // Four bytes per pixel of the largest picture accepted.
  reader.setAllocationLimit(static_cast<int>(kMaxPicturePixels * 4 / (1024 * 1024)) + 1);
  QImage image = reader.read();
  if (image.isNull() || static_cast<qint64>(image.width()) * image.height() > kMaxPicturePixels) return {};
  return image;
}

CPicWnd::CPicWnd(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
}

void CPicWnd::LoadPicture(const uint8_t* data, uint32_t size, uint8_t typeId) {
  if (data == nullptr || size == 0) return;
  picture_ = QImage();
  const bool kitType = typeId == kTypeGif || typeId == kTypePsd || IsPhotoType(typeId) != 0;
  if (kitType && DecodeHook != nullptr) {
    QImage decoded;
    if (DecodeHook(data, size, typeId, decoded) && !decoded.isNull()) picture_ = decoded;
  } else {
    picture_ = DecodeUntrustedPicture(data, size);
  }
  update();
}

void CPicWnd::SetMessageText(const QString& text) {
  message_ = text;
  update();
}

void CPicWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  textLog_.Clear();
  p.fillRect(rect(), Qt::white);
  if (!picture_.isNull()) {
    const QRect fitted = FitPicture(size(), picture_.size());
    if (!fitted.isEmpty()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(fitted, picture_);
      drawnRect_ = fitted;
    }
  }
  if (!message_.isEmpty()) {
    QFont font = FontWithCellHeight(GetUiFontFace(), 18);
    p.setFont(font);
    p.setPen(Qt::black);
    // As high as the message's lines need (at least the 90 px of one short message).
    const int lines = static_cast<int>(message_.count(QLatin1Char('\n'))) + 1;
    const QRect box(10, 10, width() - 20, std::max(90, lines * p.fontMetrics().lineSpacing() + 2));
    DrawSkinText(p, textLog_, this, box, Qt::AlignLeft | Qt::AlignTop, message_, TextCut::kLabel);
  }
  // The frame, its top edge open under the preview pane's second tab.
  p.setPen(ColorFromRef(kEditBorderRef));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setPen(Qt::white);
  if (width() > 121) p.drawLine(121, 0, std::min(218, width() - 2), 0);
}

void CPicWnd::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}
