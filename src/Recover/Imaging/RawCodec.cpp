// Camera RAW (DNG included) through LibRaw's thread-safe library: the embedded preview when the
// file has one (a JPEG or a bitmap), else the sensor data developed at half size. LibRaw's own
// memory cap is lowered to our bound, its messages are silenced, and its progress callback
// carries the stop request.
#include <libraw/libraw.h>

#include <vector>

#include "Recover/Imaging/ImageCodecs.h"

namespace imaging {
namespace {

// These handlers swallow LibRaw's data and memory messages.
void RawQuietData(void*, const char*, const int) {}
void RawQuietMemory(void*, const char*, const char*) {}
// A nonzero return asks LibRaw to cancel, which happens once the stop request is set.
int RawProgress(void* data, enum LibRaw_progress, int, int) {
  const auto* limits = static_cast<const ImageLimits*>(data);
  return StopRequested(*limits) ? 1 : 0;
}

// The handle is closed when the scope ends, on every return path.
struct RawHandle {
  libraw_data_t* raw = libraw_init(0);
  ~RawHandle() {
    if (raw) libraw_close(raw);
  }
};
// The image is freed with LibRaw's own release call.
struct RawImage {
  libraw_processed_image_t* image = nullptr;
  ~RawImage() {
    if (image) libraw_dcraw_clear_mem(image);
  }
};

// This turns a 1- or 3-colour, 8- or 16-bit bitmap into opaque RGBA rows, repeating the single
// grey value across R, G and B. For example, w=100, colors=3, bits=16 gives a stride of 600 bytes.
ImageResult BitmapToImage(const libraw_processed_image_t& image, const ImageLimits& limits, DecodedImage& out) {
  const uint32_t w = image.width, h = image.height, colors = image.colors, bits = image.bits;
  const ImageResult sized = CheckPictureSize(w, h, limits);
  if (!sized.ok()) return sized;
  if ((colors != 1 && colors != 3) || (bits != 8 && bits != 16)) return ImageResult::Fail("unsupported");
  const uint64_t stride = uint64_t{w} * colors * (bits / 8);
  // This check makes sure every row lies inside the buffer LibRaw returned.
  if (image.data_size < stride * h) return ImageResult::Fail("damaged");
  RowSink sink;
  if (!sink.BeginFit(w, h, w, h, limits)) return ImageResult::Fail("too large");
  std::vector<uint8_t> row(size_t{w} * 4);
  for (uint32_t y = 0; y < h; ++y) {
    if (StopRequested(limits)) return {kImageStopped, "stopped"};
    const uint8_t* p = image.data + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = row.data() + size_t{x} * 4;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t k = colors == 1 ? 0 : c;
        // 16-bit samples are in the machine's order; their high byte is enough here.
        q[c] = bits == 8 ? p[size_t{x} * colors + k]
                         : static_cast<uint8_t>(reinterpret_cast<const uint16_t*>(p)[size_t{x} * colors + k] >> 8);
      }
      q[3] = 255;
    }
    sink.PutRow(y, row.data());
  }
  sink.Finish(out, colors == 1);
  return ImageResult::Ok();
}

}  // namespace

ImageResult DecodeRaw(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  RawHandle handle;
  libraw_data_t* raw = handle.raw;
  if (!raw) return ImageResult::Fail("out of memory");
  libraw_set_dataerror_handler(raw, RawQuietData, nullptr);
  libraw_set_memerror_handler(raw, RawQuietMemory, nullptr);
  libraw_set_progress_handler(raw, RawProgress, const_cast<ImageLimits*>(&limits));
  // LibRaw's cap is in MiB and is at least 1; for example, a maxMemory of 256 MiB gives 256.
  raw->params.max_raw_memory_mb = static_cast<unsigned>(std::max<uint64_t>(limits.maxMemory >> 20, 1));
  if (libraw_open_buffer(raw, const_cast<uint8_t*>(bytes), length) != LIBRAW_SUCCESS) {
    return ImageResult::Fail("not a camera RAW");
  }
  // The sensor size is checked before anything is unpacked.
  const ImageResult sized = CheckPictureSize(raw->sizes.raw_width, raw->sizes.raw_height, limits);
  if (!sized.ok()) return sized;
  if (StopRequested(limits)) return {kImageStopped, "stopped"};

  // The embedded preview is tried first. If it fails for any reason other than a stop request, the
  // output is reset and the sensor data is developed instead.
  if (libraw_unpack_thumb(raw) == LIBRAW_SUCCESS) {
    int error = 0;
    RawImage thumb{libraw_dcraw_make_mem_thumb(raw, &error)};
    if (thumb.image) {
      ImageResult r = ImageResult::Fail("damaged preview");
      if (thumb.image->type == LIBRAW_IMAGE_JPEG) r = DecodeJpeg(thumb.image->data, thumb.image->data_size, limits, out);
      else if (thumb.image->type == LIBRAW_IMAGE_BITMAP) r = BitmapToImage(*thumb.image, limits, out);
      if (r.ok() || r.status == kImageStopped) return r;
      out = DecodedImage();
    }
  }
  // Developing at half size with 8-bit output is enough for a picture and costs less.
  raw->params.half_size = 1;
  raw->params.output_bps = 8;
  // Cancelling through the progress callback makes the call fail, so a stop request is reported as
  // stopped rather than damaged.
  if (libraw_unpack(raw) != LIBRAW_SUCCESS) {
    return StopRequested(limits) ? ImageResult{kImageStopped, "stopped"} : ImageResult::Fail("damaged");
  }
  if (libraw_dcraw_process(raw) != LIBRAW_SUCCESS) {
    return StopRequested(limits) ? ImageResult{kImageStopped, "stopped"} : ImageResult::Fail("damaged");
  }
  int error = 0;
  RawImage developed{libraw_dcraw_make_mem_image(raw, &error)};
  if (!developed.image || developed.image->type != LIBRAW_IMAGE_BITMAP) return ImageResult::Fail("damaged");
  return BitmapToImage(*developed.image, limits, out);
}

}  // namespace imaging
