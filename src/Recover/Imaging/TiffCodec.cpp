// TIFF through libtiff, opened on the bytes in memory with per-handle options: our own error and
// warning handlers (silent, never the process-wide ones: several threads decode at once) and a
// cap on each of libtiff's allocations. Strips or tiles are decoded to RGBA one at a time and
// go into the row sink.
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MemStream.h"

namespace imaging {
namespace {

// Reads from the in-memory stream and returns the bytes actually delivered; a non-positive count
// reads nothing.
tmsize_t TiffRead(thandle_t h, void* data, tmsize_t count) {
  if (count <= 0) return 0;
  uint64_t read = 0;
  static_cast<MemStream*>(h)->Read(data, static_cast<uint64_t>(count), &read);
  return static_cast<tmsize_t>(read);
}
// Writes always report 0 bytes, since the handle is opened for reading only.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<MemStream*>(h);
  SeekOrigin origin = SeekOrigin::kSet;
  // Only the three standard origins are accepted; any other whence returns the error offset.
  if (whence == SEEK_CUR) origin = SeekOrigin::kCurrent;
  else if (whence == SEEK_END) origin = SeekOrigin::kEnd;
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  // libtiff passes negative offsets as large unsigned values.
  uint64_t position = 0;
  // The cast to a signed value turns the large unsigned values back into negative offsets relative
  // to the current position or the end.
  if (s->Seek(static_cast<int64_t>(offset), origin, &position) != StreamResult::kOk) return static_cast<toff_t>(-1);
  return position;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<MemStream*>(h)->Size(); }
// Returning 0 from the map callback means no mapping is offered, so all data goes through
// TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}
// Swallows every error and warning message and reports it handled, so nothing is printed.
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the TIFF before freeing its open options on every return path, including the early ones.
struct TiffCloser {
  TIFF* tiff = nullptr;
  TIFFOpenOptions* options = nullptr;
  ~TiffCloser() {
    if (tiff) TIFFClose(tiff);
    if (options) TIFFOpenOptionsFree(options);
  }
};

struct RgbaImageEnd {
  TIFFRGBAImage* image;
  ~RgbaImageEnd() { TIFFRGBAImageEnd(image); }
};

}  // namespace

ImageResult DecodeTiff(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // Rejects inputs too short for a header or without either byte-order mark before libtiff is
  // involved.
  if (length < 8 || !((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M'))) {
    return ImageResult::Fail("not a TIFF");
  }
  MemStream source(bytes, length);
  TiffCloser closer;
  closer.options = TIFFOpenOptionsAlloc();
  if (!closer.options) return ImageResult::Fail("out of memory");
  // Caps each single allocation libtiff makes for this handle at the memory limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(closer.options, static_cast<tmsize_t>(limits.maxMemory));
  TIFFOpenOptionsSetErrorHandlerExtR(closer.options, TiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(closer.options, TiffQuiet, nullptr);
  // Mode "rm" opens for reading with memory mapping disabled.
  closer.tiff = TIFFClientOpenExt("memory", "rm", &source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                                  TiffMap, TiffUnmap, closer.options);
  TIFF* tiff = closer.tiff;
  if (!tiff) return ImageResult::Fail("damaged");
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height)) {
    return ImageResult::Fail("damaged");
  }
  // The size is checked before any buffer is sized from it.
  const ImageResult sized = CheckPictureSize(width, height, limits);
  if (!sized.ok()) return sized;
  char message[1024] = {};
  // Layouts the RGBA reading interface cannot convert are refused; the message text is not used.
  if (!TIFFRGBAImageOK(tiff, message)) return ImageResult::Fail("unsupported TIFF");
  uint16_t photometric = 0, samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  // Grey only for single-sample pictures whose photometric is min-is-black or min-is-white.
  const bool grey = samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);

  RowSink sink;
  // Picture and decoded sizes are the same here, so the output is only shrunk by the fit box.
  if (!sink.BeginFit(width, height, width, height, limits)) return ImageResult::Fail("too large");
  uint32_t rowsRead = 0;
  if (TIFFIsTiled(tiff)) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    // A zero tile side or a tile buffer above the memory limit fails before allocation.
    if (!tileWidth || !tileHeight || uint64_t{tileWidth} * tileHeight * 4 > limits.maxMemory) {
      return ImageResult::Fail("too large");
    }
    std::vector<uint32_t> raster(size_t{tileWidth} * tileHeight);
    for (uint32_t top = 0; top < height; top += tileHeight) {
      // The bottom row of tiles may be cut short by the picture's height.
      const uint32_t rows = std::min(tileHeight, height - top);
      for (uint32_t left = 0; left < width; left += tileWidth) {
        if (StopRequested(limits)) return {kImageStopped, "stopped"};
        // A damaged tile stays black; the rest of the picture is still worth showing.
        if (!TIFFReadRGBATile(tiff, left, top, raster.data())) continue;
        // The rightmost column of tiles may likewise hold fewer columns than tileWidth.
        const uint32_t columns = std::min(tileWidth, width - left);
        // Tile row i sits at raster row tileHeight - 1 - i (the raster's origin is bottom left).
        for (uint32_t i = 0; i < rows; ++i) {
          sink.PutSpan(top + i, left, columns,
                       reinterpret_cast<const uint8_t*>(raster.data() + size_t{tileHeight - 1 - i} * tileWidth));
        }
        // Records how far down any tile has been read; it stays 0 while every tile fails.
        rowsRead = std::max(rowsRead, top + rows);
      }
    }
  } else {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // Clamped to 1..height. Example: a value of 0 becomes 1, and a value larger than the picture
    // becomes height, so the whole picture is one strip.
    rowsPerStrip = std::min(std::max(rowsPerStrip, 1u), height);
    // One strip's raster must fit within the memory limit.
    if (uint64_t{width} * rowsPerStrip * 4 > limits.maxMemory) return ImageResult::Fail("too large");
    std::vector<uint32_t> raster(size_t{width} * rowsPerStrip);
    for (uint32_t top = 0; top < height; top += rowsPerStrip) {
      if (StopRequested(limits)) return {kImageStopped, "stopped"};
      const uint32_t rows = std::min(rowsPerStrip, height - top);
      // A strip that fails to read is skipped and its rows stay black.
      if (!TIFFReadRGBAStrip(tiff, top, raster.data())) continue;
      // Strip row i sits at raster row rows - 1 - i.
      for (uint32_t i = 0; i < rows; ++i) {
        sink.PutRow(top + i, reinterpret_cast<const uint8_t*>(raster.data() + size_t{rows - 1 - i} * width));
      }
      rowsRead = top + rows;
    }
  }
  // Damaged only when no strip or tile at all could be read; a partial picture is still returned.
  if (!rowsRead) return ImageResult::Fail("damaged");
  sink.Finish(out, grey);
  return ImageResult::Ok();
}

}  // namespace imaging
