// GIF through giflib: the first frame, its rows streamed into the row sink (interlaced rows go to
// their places as they arrive, so no frame buffer is needed).
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MemStream.h"

namespace imaging {
namespace {

int GifRead(GifFileType* gif, GifByteType* data, int count) {
  auto* stream = static_cast<MemStream*>(gif->UserData);
  if (count <= 0) return 0;
  uint64_t read = 0;
  stream->Read(data, static_cast<uint64_t>(count), &read);
  return static_cast<int>(read);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

// Extension blocks are walked to their end; the first graphic control block gives the
// transparent colour of the frame that follows.
bool SkipExtension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
  for (int guard = 0; block; ++guard) {
    if (guard > 1'000'000 || DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

}  // namespace

ImageResult DecodeGif(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (length < 13 || std::memcmp(bytes, "GIF8", 4) != 0) return ImageResult::Fail("not a GIF");
  MemStream source(bytes, length);
  int error = 0;
  GifCloser closer{DGifOpen(&source, GifRead, &error)};
  GifFileType* gif = closer.gif;
  if (!gif) return ImageResult::Fail("damaged");
  int transparent = -1;
  for (int records = 0; records < 100'000; ++records) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return ImageResult::Fail("damaged");
    if (type == EXTENSION_RECORD_TYPE) {
      if (!SkipExtension(gif, transparent)) return ImageResult::Fail("damaged");
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return ImageResult::Fail("no frame");
    if (DGifGetImageDesc(gif) != GIF_OK) return ImageResult::Fail("damaged");
    const uint32_t width = gif->Image.Width > 0 ? static_cast<uint32_t>(gif->Image.Width) : 0;
    const uint32_t height = gif->Image.Height > 0 ? static_cast<uint32_t>(gif->Image.Height) : 0;
    const ImageResult sized = CheckPictureSize(width, height, limits);
    if (!sized.ok()) return sized;
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return ImageResult::Fail("damaged");
    RowSink sink;
    if (!sink.BeginFit(width, height, width, height, limits)) return ImageResult::Fail("too large");
    std::vector<GifPixelType> line(width);
    std::vector<uint8_t> rgba(size_t{width} * 4);
    bool grey = true;
    uint32_t rowsRead = 0;
    auto putLine = [&](uint32_t y) {
      for (uint32_t x = 0; x < width; ++x) {
        const int index = line[x];
        uint8_t* q = rgba.data() + size_t{x} * 4;
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          q[0] = c.Red, q[1] = c.Green, q[2] = c.Blue;
          grey = grey && c.Red == c.Green && c.Green == c.Blue;
        } else {
          q[0] = q[1] = q[2] = 0;
        }
        q[3] = index == transparent ? 0 : 255;
      }
      sink.PutRow(y, rgba.data());
    };
    // Interlaced frames deliver rows in four passes: every 8th from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1.
    static const uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = gif->Image.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const uint32_t start = passes == 1 ? 0 : kStart[pass], step = passes == 1 ? 1 : kStep[pass];
      for (uint32_t y = start; y < height; y += step) {
        if (StopRequested(limits)) return {kImageStopped, "stopped"};
        // A frame cut short keeps the rows it has.
        if (DGifGetLine(gif, line.data(), static_cast<int>(width)) != GIF_OK) {
          if (!rowsRead) return ImageResult::Fail("damaged");
          sink.Finish(out, grey);
          return ImageResult::Ok();
        }
        putLine(y);
        ++rowsRead;
      }
    }
    sink.Finish(out, grey);
    return ImageResult::Ok();
  }
  return ImageResult::Fail("no frame");
}

}  // namespace imaging
