#include "Skin/DrawPic.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>

#include "Base/CheckedHeap.h"
#include "Base/SkinPictures.h"
#include "FoundFiles/VolumeRecord.h"

namespace {

constexpr uint8_t kThumbnailJpegKind = 46;
constexpr uint32_t kPacketHeaderSize = 9;  // u8 kind, u32 data length, u32 text length + 2

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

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

bool DrawCxImageInRect(QPainter& painter, const QRect& rect, const FileRecord* record) {
  if (record == nullptr || record->thumbnail == nullptr) return false;
  const auto* packet = static_cast<const uint8_t*>(record->thumbnail);
  const uint32_t blockSize = CheckedBlockSize(packet);
  if (blockSize < kPacketHeaderSize || packet[0] != kThumbnailJpegKind) return false;
  const uint32_t dataLength = ReadLe32(packet + 1);
  if (dataLength == 0 || dataLength > blockSize - kPacketHeaderSize) return false;
  QImage image;
  if (!DecodeThumbnailJpeg(packet + kPacketHeaderSize, dataLength, image)) return false;
  painter.drawImage(QPoint(rect.left() + (rect.width() - image.width()) / 2, rect.top() + (rect.height() - image.height()) / 2),
                    image);
  return true;
}
