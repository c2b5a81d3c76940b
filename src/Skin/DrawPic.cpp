#include "Skin/DrawPic.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>

#include "Base/SkinPictures.h"

namespace {

// Decodes without copying the caller's bytes; the reader keeps within them.
QImage DecodeFromMemory(const void* data, uint32_t length, const char* format = nullptr) {
  if (data == nullptr || length == 0 || length > static_cast<uint32_t>(INT32_MAX)) return {};
  const QByteArray bytes = QByteArray::fromRawData(static_cast<const char*>(data), static_cast<qsizetype>(length));
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  return reader.read();
}

}  // namespace

bool LoadBitmapFromBmpBytes(QImage& target, const void* data, uint32_t length) {
  if (data == nullptr || length < 15) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes[0] != 'B' || bytes[1] != 'M') return false;
  // The reader takes the info header after the 14-byte file header and the bits at the file
  // header's offset, and refuses what does not fit the given length.
  const QImage image = DecodeFromMemory(data, length, "BMP");
  target = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB32);
  return true;
}

bool LoadGdiplusImageFromStore(std::u16string_view name, QImage& image) {
  const SkinPicture* picture = GetSkinPicture(name);
  if (picture == nullptr) return false;
  const QImage decoded = DecodeFromMemory(picture->data, picture->length);
  if (decoded.isNull()) return false;
  image = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return true;
}

void DrawPic(const void* data, uint32_t length, QPainter& painter, int x, int y) {
  const QImage image = DecodeFromMemory(data, length);
  if (image.isNull()) return;
  painter.drawImage(QPoint(x, y), image);
}

bool DecodeThumbnailJpeg(const uint8_t* data, uint32_t length, QImage& image) {
  // Until the imaging kit decodes thumbnails, Qt's own JPEG reader does.
  image = DecodeFromMemory(data, length, "JPEG");
  return !image.isNull();
}
