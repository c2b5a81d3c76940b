// PNG through libpng. Its limits are set before the header is read (sides, chunk sizes), rows of
// a non-interlaced picture go straight into the row sink, and an interlaced picture is decoded
// whole only when it fits the memory bound. Errors come back by longjmp, as in the JPEG codec.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MemStream.h"

namespace imaging {
namespace {

struct PngDecodeJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemStream stream{nullptr, 0};
  const ImageLimits* limits = nullptr;
  RowSink* sink = nullptr;
  uint8_t* pixels = nullptr;     // malloc: one row, or the whole interlaced picture
  png_bytep* rowPointers = nullptr;  // malloc: interlaced only
  bool grey = false;
  uint32_t rowsRead = 0;  // non-interlaced rows that reached the sink
  ImageResult result = ImageResult::Fail("damaged");
};

void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t count) {
  auto* job = static_cast<PngDecodeJob*>(png_get_io_ptr(png));
  uint64_t read = 0;
  job->stream.Read(data, count, &read);
  if (read != count) png_error(png, "truncated");
}

void RunPngDecode(PngDecodeJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!job->png) return;
  job->info = png_create_info_struct(job->png);
  if (!job->info) return;
  if (setjmp(png_jmpbuf(job->png))) return;
  png_set_user_limits(job->png, job->limits->maxSide, job->limits->maxSide);
  png_set_chunk_malloc_max(job->png, 8u << 20);
  png_set_chunk_cache_max(job->png, 1000);
  png_set_read_fn(job->png, job, PngRead);
  png_read_info(job->png, job->info);
  const uint32_t width = png_get_image_width(job->png, job->info);
  const uint32_t height = png_get_image_height(job->png, job->info);
  job->result = CheckPictureSize(width, height, *job->limits);
  if (!job->result.ok()) return;
  job->result = ImageResult::Fail("damaged");

  const int colorType = png_get_color_type(job->png, job->info);
  job->grey = (colorType & PNG_COLOR_MASK_COLOR) == 0 && !png_get_valid(job->png, job->info, PNG_INFO_PLTE);
  png_set_expand(job->png);
  png_set_strip_16(job->png);
  png_set_gray_to_rgb(job->png);
  png_set_add_alpha(job->png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  if (png_get_rowbytes(job->png, job->info) != size_t{width} * 4) return;

  if (!job->sink->BeginFit(width, height, width, height, *job->limits)) {
    job->result = ImageResult::Fail("too large");
    return;
  }
  if (passes == 1) {
    job->pixels = static_cast<uint8_t*>(std::malloc(size_t{width} * 4));
    if (!job->pixels) return;
    for (uint32_t y = 0; y < height; ++y) {
      if (StopRequested(*job->limits)) {
        job->result = {kImageStopped, "stopped"};
        return;
      }
      png_read_row(job->png, job->pixels, nullptr);
      job->sink->PutRow(y, job->pixels);
      ++job->rowsRead;
    }
  } else {
    const uint64_t whole = uint64_t{width} * height * 4;
    if (whole > job->limits->maxMemory) {
      job->result = ImageResult::Fail("too large");
      return;
    }
    job->pixels = static_cast<uint8_t*>(std::malloc(whole));
    job->rowPointers = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!job->pixels || !job->rowPointers) return;
    for (uint32_t y = 0; y < height; ++y) job->rowPointers[y] = job->pixels + size_t{y} * width * 4;
    for (int pass = 0; pass < passes; ++pass) {
      if (StopRequested(*job->limits)) {
        job->result = {kImageStopped, "stopped"};
        return;
      }
      png_read_rows(job->png, job->rowPointers, nullptr, height);
    }
    for (uint32_t y = 0; y < height; ++y) job->sink->PutRow(y, job->rowPointers[y]);
  }
  job->result = ImageResult::Ok();
}

}  // namespace

ImageResult DecodePng(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return ImageResult::Fail("not a PNG");
  // The header's size, checked before libpng sees the picture.
  if (length >= 24 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
    const ImageResult sized = CheckPictureSize(Be32(bytes + 16), Be32(bytes + 20), limits);
    if (!sized.ok()) return sized;
  }
  RowSink sink;
  auto* job = new PngDecodeJob();
  job->stream = MemStream(bytes, length);
  job->limits = &limits;
  job->sink = &sink;
  RunPngDecode(job);
  png_destroy_read_struct(job->png ? &job->png : nullptr, job->info ? &job->info : nullptr, nullptr);
  std::free(job->pixels);
  std::free(job->rowPointers);
  ImageResult result = job->result;
  // A file cut short (or damaged) after some rows still shows them; the rest stays black.
  if (!result.ok() && result.status != kImageStopped && job->rowsRead > 0) result = ImageResult::Ok();
  const bool grey = job->grey;
  delete job;
  if (result.ok()) sink.Finish(out, grey);
  return result;
}

}  // namespace imaging
