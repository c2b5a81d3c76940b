// The picture view of the preview pane: a found file's picture decoded from memory and drawn
// fitted and centred on white, under a band that holds the message's lines whole (the texts never
// lie over the picture).
#pragma once

#include <QImage>
#include <QRect>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "Skin/DrawnText.h"

// Where a w x h picture is drawn in a W x H client: unscaled and centred when it fits, else
// scaled to the limiting side and centred on the other. Empty when either size is not positive.
QRect FitPicture(QSize client, QSize picture);

// Pictures above this many pixels are refused before decoding: found files are untrusted.
constexpr qint64 kMaxPicturePixels = 100'000'000;

// Decodes a picture from memory with the desktop's decoders, reading its size first and refusing
// oversized or damaged pictures (a null image).
QImage DecodeUntrustedPicture(const uint8_t* data, uint32_t size);

// The decoder of the imaging kit (the engine's, which this library does not link): fills `image`
// and returns true when it decoded the bytes; `damaged` says that the data ended early or was
// corrupt and the decoder drew what it could not read with a filler. A seam of the program's
// table, installed by the application's start-up. Returns the decoder installed before.
using PictureDecodeHook = bool (*)(const uint8_t* data, uint32_t size, uint8_t typeId, QImage& image, bool& damaged);
PictureDecodeHook SetPictureDecodeHook(PictureDecodeHook hook);

class CPicWnd : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CPicWnd(QWidget* parent = nullptr);

  // Nothing for no data; otherwise the held picture is replaced by the decoded one (or none).
  // The imaging kit decodes gif, psd and photos first, the desktop's decoders everything else;
  // what one cannot decode, the other is given.
  void LoadPicture(const uint8_t* data, uint32_t size, uint8_t typeId);
  // A picture decoded elsewhere (the preview worker's) in place of the one held; null for none.
  void SetPicture(const QImage& picture, bool damaged = false);
  // Whether the held picture was drawn from damaged data (parts of it are the decoder's filler).
  bool PictureDamaged() const { return damaged_; }
  // Lines separated by CR LF (or LF), each drawn from a line of its own of the band, wrapped at
  // the band's width (a line with a word wider than the band, a long file name, broken anywhere).
  void SetMessageText(const QString& text);
  QString MessageText() const { return message_; }
  const QImage& Picture() const { return picture_; }
  QRect DrawnRect() const { return drawnRect_; }
  // The band of the message's lines at the top (empty without a message; as high as its lines,
  // up to the whole view) and the area below it where the picture is fitted.
  QRect MessageRect() const;
  QRect PictureArea() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // One line of the message as the band lays it out: on one line, wrapped at words, or (a word
  // wider than the band) broken anywhere; its drawing flags and its height in the band.
  struct MessageLine {
    QString text;
    int flags = 0;
    int height = 0;
  };
  std::vector<MessageLine> LaidOutMessage(int bandWidth) const;
  QFont MessageFont() const;

  QString message_;
  QImage picture_;
  bool damaged_ = false;
  QRect drawnRect_;
};
