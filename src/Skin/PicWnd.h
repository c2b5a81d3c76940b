// The picture view of the preview pane: a found file's picture decoded from memory and drawn
// fitted and centred on white, or a message text.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "Skin/DrawnText.h"

// Where a w x h picture is drawn in a W x H client: unscaled and centred when it fits, else
// scaled to the limiting side and centred on the other. Empty when either size is not positive.
QRect FitPicture(QSize client, QSize picture);

// Pictures above this many pixels are refused before decoding: found files are untrusted.
constexpr qint64 kMaxPicturePixels = 100'000'000;

// Decodes a picture from memory with the desktop's decoders, reading its size first and refusing
// oversized or damaged pictures (a null image).
QImage DecodeUntrustedPicture(const uint8_t* data, uint32_t size);

// The decoder of the imaging kit for the types it owns (gif 45, psd 47, photos): fills `image`
// and returns true when it decoded the bytes.
using PictureDecodeHook = bool (*)(const uint8_t* data, uint32_t size, uint8_t typeId, QImage& image);
void SetPictureDecodeHook(PictureDecodeHook hook);  // null: the desktop's decoders serve them too

class CPicWnd : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CPicWnd(QWidget* parent = nullptr);

  // Nothing for no data; otherwise the held picture is replaced by the decoded one (or none).
  void LoadPicture(const uint8_t* data, uint32_t size, uint8_t typeId);
  void SetMessageText(const QString& text);
  QString MessageText() const { return message_; }
  const QImage& Picture() const { return picture_; }
  QRect DrawnRect() const { return drawnRect_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString message_;
  QImage picture_;
  QRect drawnRect_;
};
