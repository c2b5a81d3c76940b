// Pictures held in memory made drawable: BMP bytes of the skin, skin pictures premultiplied for
// blending, pictures drawn at a point, and the picture list's thumbnails decoded.
#pragma once

#include <QImage>

#include <cstdint>
#include <string_view>

class QPainter;

// A BMP file in memory to an opaque image. False, with `target` unchanged, when there are fewer
// than 15 bytes or they do not begin with "BM". Otherwise `target` is replaced and true is
// returned, also when the pixels could not be read (the target then holds a null image).
bool LoadBitmapFromBmpBytes(QImage& target, const void* data, uint32_t length);

// A skin picture (BMP or PNG) by name, with its colours premultiplied by alpha, ready for
// blending. False when the picture is missing or cannot be decoded.
bool LoadGdiplusImageFromStore(std::u16string_view name, QImage& image);

// Draws a picture held in memory (any format the decoder reads) at (x, y) at its own size.
// Nothing is drawn when the bytes are missing or cannot be decoded.
void DrawPic(const void* data, uint32_t length, QPainter& painter, int x, int y);

// The thumbnail decoder of the picture list: JPEG bytes in memory to an image.
bool DecodeThumbnailJpeg(const uint8_t* data, uint32_t length, QImage& image);
