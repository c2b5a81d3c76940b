/*
 * Turns decoded pixels into an RGBA image, either at the source size or box-averaged down to a
 * smaller output size, and checks picture sizes against limits. Begin, or BeginFit, which picks
 * the output size from the limits' fit box, must run first to size the buffers. PutSpan and
 * PutChannelRow then feed pixels, and Finish hands the result to a DecodedImage. At equal sizes
 * pixels are written straight into an 8-bit RGBA buffer. Otherwise each source pixel is added into
 * 64-bit per-channel sums of the output cell it maps to, and Finish divides each sum by the number
 * of source pixels that fed that cell.
 */
#include "Recover/Imaging/ImageCodecs.h"

#include <algorithm>

namespace imaging {

ImageResult CheckPictureSize(uint64_t width, uint64_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0) return ImageResult::Fail("empty picture");
  if (width > limits.maxSide || height > limits.maxSide) return ImageResult::Fail("too large");
  // The area is compared only after both sides have passed maxSide.
  if (width * height > limits.maxPixels) return ImageResult::Fail("too large");
  return ImageResult::Ok();
}

bool RowSink::Begin(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t outWidth, uint32_t outHeight,
                    uint64_t maxMemory) {
  if (!sourceWidth || !sourceHeight || !outWidth || !outHeight) return false;
  // The sink only shrinks. Output never larger than the source is what lets every output cell
  // receive at least one source pixel.
  if (outWidth > sourceWidth || outHeight > sourceHeight) return false;
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  outWidth_ = outWidth;
  outHeight_ = outHeight;
  direct_ = outWidth == sourceWidth && outHeight == sourceHeight;
  const uint64_t cells = uint64_t{outWidth} * outHeight;
  if (direct_) {
    // Direct mode needs 4 bytes per pixel and nothing else.
    if (cells * 4 > maxMemory) return false;
    pixels_.assign(cells * 4, 0);
    return true;
  }
  // Four 64-bit sums per output cell, plus 8 bytes per source column and row for the mapping
  // tables. Example: 400x200 shrunk to 100x50 gives 5000 x 32 + 600 x 8 = 164800 bytes.
  const uint64_t need = cells * 4 * sizeof(uint64_t) + (uint64_t{sourceWidth} + sourceHeight) * 8;
  if (need > maxMemory) return false;
  sums_.assign(cells * 4, 0);
  columnOut_.resize(sourceWidth);
  rowOut_.resize(sourceHeight);
  columnCount_.assign(outWidth, 0);
  rowCount_.assign(outHeight, 0);
  for (uint32_t x = 0; x < sourceWidth; ++x) {
    // Source column x goes to floor(x x outWidth / sourceWidth). Example: 5 columns onto 2 maps x
    // = 0..4 to 0,0,0,1,1, so the counts are 3 and 2. The step is at most 1 per column, so no
    // count stays zero.
    columnOut_[x] = static_cast<uint32_t>(uint64_t{x} * outWidth / sourceWidth);
    ++columnCount_[columnOut_[x]];
  }
  for (uint32_t y = 0; y < sourceHeight; ++y) {
    rowOut_[y] = static_cast<uint32_t>(uint64_t{y} * outHeight / sourceHeight);
    ++rowCount_[rowOut_[y]];
  }
  return true;
}

bool RowSink::BeginFit(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t decodedWidth,
                       uint32_t decodedHeight, const ImageLimits& limits) {
  uint32_t w = decodedWidth, h = decodedHeight;
  if (limits.fitBox) {
    FitThumbnailSize(pictureWidth, pictureHeight, limits.fitBox, w, h);
    // The fit is computed from the picture's size but clamped to the decoded size, so Begin's rule
    // that the output is no larger than the source holds.
    w = std::min(w, decodedWidth);
    h = std::min(h, decodedHeight);
  }
  return Begin(decodedWidth, decodedHeight, w, h, limits.maxMemory);
}

void RowSink::PutSpan(uint32_t y, uint32_t x0, uint32_t count, const uint8_t* rgba) {
  // Rows or starts out of range are ignored, and a span running past the row end is cut at it.
  if (y >= sourceHeight_ || x0 >= sourceWidth_) return;
  count = std::min(count, sourceWidth_ - x0);
  if (direct_) {
    std::copy(rgba, rgba + size_t{count} * 4, pixels_.begin() + (size_t{y} * sourceWidth_ + x0) * 4);
    return;
  }
  uint64_t* row = sums_.data() + size_t{rowOut_[y]} * outWidth_ * 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t* cell = row + size_t{columnOut_[x0 + i]} * 4;
    const uint8_t* p = rgba + size_t{i} * 4;
    cell[0] += p[0];
    cell[1] += p[1];
    cell[2] += p[2];
    cell[3] += p[3];
  }
}

// Sets one channel across a whole source row, reading every `step`-th byte of values. A channel
// above 3 is ignored.
void RowSink::PutChannelRow(uint32_t y, uint32_t channel, const uint8_t* values, uint32_t step) {
  if (y >= sourceHeight_ || channel > 3) return;
  if (direct_) {
    uint8_t* row = pixels_.data() + size_t{y} * sourceWidth_ * 4 + channel;
    for (uint32_t x = 0; x < sourceWidth_; ++x) row[size_t{x} * 4] = values[size_t{x} * step];
    return;
  }
  uint64_t* row = sums_.data() + size_t{rowOut_[y]} * outWidth_ * 4 + channel;
  for (uint32_t x = 0; x < sourceWidth_; ++x) row[size_t{columnOut_[x]} * 4] += values[size_t{x} * step];
}

void RowSink::Finish(DecodedImage& out, bool grey) {
  out.width = outWidth_;
  out.height = outHeight_;
  out.grey = grey;
  if (direct_) {
    // The pixel buffer is moved out, so the sink must be started again with Begin before it is
    // reused.
    out.rgba = std::move(pixels_);
    return;
  }
  out.rgba.assign(size_t{outWidth_} * outHeight_ * 4, 0);
  for (uint32_t y = 0; y < outHeight_; ++y) {
    for (uint32_t x = 0; x < outWidth_; ++x) {
      const uint64_t count = uint64_t{rowCount_[y]} * columnCount_[x];
      const size_t at = (size_t{y} * outWidth_ + x) * 4;
      // Rounded average. Example: a cell fed by 3 rows x 2 columns with a red sum of 1000 gives
      // (1000 + 3) / 6 = 167.
      for (int c = 0; c < 4; ++c) out.rgba[at + c] = static_cast<uint8_t>((sums_[at + c] + count / 2) / count);
    }
  }
  sums_.clear();
  sums_.shrink_to_fit();
}

}  // namespace imaging
