// JBIG bi-level pictures through JBIG-KIT. The 20-byte header gives the size, which is checked
// before the decoder (which keeps whole bit planes) is given the data.
extern "C" {
#include <jbig.h>
}

#include <memory>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"

namespace imaging {
namespace {

// Binds jbg_dec_init and jbg_dec_free to one object's lifetime, so the decoder's buffers are freed
// on every return path of DecodeJbig, the early failures included.
struct JbigState {
  jbg_dec_state state;
  JbigState() { jbg_dec_init(&state); }
  ~JbigState() { jbg_dec_free(&state); }
};

}  // namespace

ImageResult DecodeJbig(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // Bytes 0 and 3 of the 20-byte header must be zero, and byte 2, which is read as the plane
  // count, must not be.
  if (length < 20 || bytes[0] != 0 || bytes[3] != 0 || bytes[2] == 0) return ImageResult::Fail("not JBIG");
  const uint32_t planes = bytes[2];
  const uint64_t width = Be32(bytes + 4), height = Be32(bytes + 8);
  const ImageResult sized = CheckPictureSize(width, height, limits);
  if (!sized.ok()) return sized;
  // The decoder keeps each plane packed at one bit per pixel, with rows rounded up to whole bytes,
  // and the bound doubles that; for example, 1000 x 1000 with one plane gives 125 * 1000 * 1 * 2 =
  // 250000 bytes, compared against maxMemory.
  if ((width + 7) / 8 * height * planes * 2 > limits.maxMemory) return ImageResult::Fail("too large");
  auto* jbig = new JbigState();
  std::unique_ptr<JbigState> owner(jbig);
  jbg_dec_maxsize(&jbig->state, static_cast<unsigned long>(width), static_cast<unsigned long>(height));
  size_t used = 0;
  const int status = jbg_dec_in(&jbig->state, const_cast<unsigned char*>(bytes), length, &used);
  if (status != JBG_EOK && status != JBG_EOK_INTR) return ImageResult::Fail("damaged");
  const unsigned long w = jbg_dec_getwidth(&jbig->state), h = jbg_dec_getheight(&jbig->state);
  const unsigned char* plane = jbg_dec_getimage(&jbig->state, 0);
  // The decoded size must lie within the header size already checked, so the plane reads below
  // stay inside what was allowed.
  if (!plane || w == 0 || h == 0 || w > width || h > height) return ImageResult::Fail("damaged");
  RowSink sink;
  if (!sink.BeginFit(w, h, w, h, limits)) return ImageResult::Fail("too large");
  const size_t stride = (w + 7) / 8;
  std::vector<uint8_t> row(size_t{w} * 4);
  for (uint32_t y = 0; y < h; ++y) {
    if (StopRequested(limits)) return {kImageStopped, "stopped"};
    const unsigned char* bits = plane + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      // Rows are stride bytes long with the leftmost pixel in the high bit: for x = 10, the mask
      // 0x80 >> 2 is tested on byte 1.
      const uint8_t v = (bits[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;  // a set bit is black
      uint8_t* q = row.data() + size_t{x} * 4;
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
    sink.PutRow(y, row.data());
  }
  sink.Finish(out, true);
  return ImageResult::Ok();
}

}  // namespace imaging
