// JPEG through libjpeg-turbo: decoding at the smallest DCT scale that still covers the thumbnail,
// and encoding thumbnails into memory.
//
// libjpeg reports errors by calling error_exit, which must not return: ours jumps back with
// longjmp. The jump lands in a function that holds only plain pointers; everything the jump may
// cross lives in a job struct in memory, and no object with a destructor is created between the
// setjmp and the jump.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "Recover/Imaging/ImageCodecs.h"

namespace imaging {
namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  // libjpeg met the end of the data or corrupt data and drew the rest of the picture (or of a
  // segment) with its own filler.
  bool filled = false;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  longjmp(manager->jump, 1);
}
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages; a negative level is a warning of damaged data
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  switch (manager->pub.msg_code) {
    case JWRN_JPEG_EOF:     // the file ended before its last rows
    case JWRN_HIT_MARKER:   // a data segment ended before its blocks
    case JWRN_MUST_RESYNC:  // rows lost between restart markers
      manager->filled = true;
      break;
    default:
      break;
  }
}
void JpegOutputMessage(j_common_ptr) {}

void InstallErrorManager(JpegErrorManager& manager) {
  jpeg_std_error(&manager.pub);
  manager.pub.error_exit = JpegErrorExit;
  manager.pub.emit_message = JpegEmitMessage;
  manager.pub.output_message = JpegOutputMessage;
}

struct JpegDecodeJob {
  jpeg_decompress_struct cinfo;
  JpegErrorManager error;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  const ImageLimits* limits = nullptr;
  RowSink* sink = nullptr;
  uint8_t* raw = nullptr;   // malloc: one decoded row
  uint8_t* rgba = nullptr;  // malloc: the row as RGBA
  bool created = false;
  bool grey = false;
  bool damaged = false;  // rows drawn with libjpeg's filler, or never read
  ImageResult result = ImageResult::Fail("damaged");
};

// The scale 1/denominator: the largest of 8, 4, 2 that keeps both sides at least `box`.
unsigned ScaleDenominator(uint32_t width, uint32_t height, uint32_t box) {
  if (!box) return 1;
  for (unsigned d = 8; d > 1; d /= 2) {
    if ((width + d - 1) / d >= box && (height + d - 1) / d >= box) return d;
  }
  return 1;
}

void RowToRgba(const JpegDecodeJob& job, uint32_t width) {
  const J_COLOR_SPACE space = job.cinfo.out_color_space;
  if (space == JCS_EXT_RGBA) return;
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t* q = job.rgba + size_t{x} * 4;
    if (space == JCS_GRAYSCALE) {
      q[0] = q[1] = q[2] = job.raw[x];
    } else {  // JCS_CMYK
      const uint8_t* p = job.raw + size_t{x} * 4;
      CmykToRgb(p[0], p[1], p[2], p[3], job.cinfo.saw_Adobe_marker, q);
    }
    q[3] = 255;
  }
}

void RunJpegDecode(JpegDecodeJob* job) {
  job->cinfo.err = &job->error.pub;
  InstallErrorManager(job->error);
  if (setjmp(job->error.jump)) {
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    job->created = false;
    return;
  }
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  job->cinfo.mem->max_memory_to_use = static_cast<long>(job->limits->maxMemory);
  jpeg_mem_src(&job->cinfo, job->bytes, static_cast<unsigned long>(job->length));
  if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK) return;
  const uint32_t width = job->cinfo.image_width, height = job->cinfo.image_height;
  job->result = CheckPictureSize(width, height, *job->limits);
  if (!job->result.ok()) return;
  job->result = ImageResult::Fail("damaged");

  switch (job->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      job->cinfo.out_color_space = JCS_GRAYSCALE;
      job->grey = true;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      job->cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      job->cinfo.out_color_space = JCS_EXT_RGBA;
  }
  job->cinfo.scale_num = 1;
  job->cinfo.scale_denom = ScaleDenominator(width, height, job->limits->fitBox);
  job->cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&job->cinfo);
  const uint32_t outWidth = job->cinfo.output_width, outHeight = job->cinfo.output_height;
  if (!job->sink->BeginFit(width, height, outWidth, outHeight, *job->limits)) {
    job->result = ImageResult::Fail("too large");
    jpeg_destroy_decompress(&job->cinfo);
    job->created = false;
    return;
  }
  job->raw = static_cast<uint8_t*>(std::malloc(size_t{outWidth} * 4));
  job->rgba = job->cinfo.out_color_space == JCS_EXT_RGBA ? job->raw
                                                         : static_cast<uint8_t*>(std::malloc(size_t{outWidth} * 4));
  if (!job->raw || !job->rgba) return;
  while (job->cinfo.output_scanline < outHeight) {
    if (StopRequested(*job->limits)) {
      job->result = {kImageStopped, "stopped"};
      jpeg_destroy_decompress(&job->cinfo);
      job->created = false;
      return;
    }
    const uint32_t y = job->cinfo.output_scanline;
    JSAMPROW row = job->raw;
    if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1) {
      job->damaged = true;
      break;
    }
    RowToRgba(*job, outWidth);
    job->sink->PutRow(y, job->rgba);
  }
  // A truncated file ends with grey rows from libjpeg's own filler: a picture worth showing, said
  // to be damaged.
  if (job->error.filled) job->damaged = true;
  jpeg_destroy_decompress(&job->cinfo);
  job->created = false;
  job->result = ImageResult::Ok();
}

struct JpegEncodeJob {
  jpeg_compress_struct cinfo;
  JpegErrorManager error;
  const DecodedImage* image = nullptr;
  int quality = 75;
  unsigned char* memory = nullptr;  // malloc, by jpeg_mem_dest
  unsigned long memorySize = 0;
  uint8_t* row = nullptr;           // malloc
  bool created = false;
  bool done = false;
};

void RunJpegEncode(JpegEncodeJob* job) {
  job->cinfo.err = &job->error.pub;
  InstallErrorManager(job->error);
  if (setjmp(job->error.jump)) {
    if (job->created) jpeg_destroy_compress(&job->cinfo);
    job->created = false;
    return;
  }
  jpeg_create_compress(&job->cinfo);
  job->created = true;
  jpeg_mem_dest(&job->cinfo, &job->memory, &job->memorySize);
  const DecodedImage& image = *job->image;
  const bool grey = image.grey || IsGreyImage(image);
  job->cinfo.image_width = image.width;
  job->cinfo.image_height = image.height;
  job->cinfo.input_components = grey ? 1 : 3;
  job->cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, job->quality, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  job->row = static_cast<uint8_t*>(std::malloc(size_t{image.width} * 3));
  if (!job->row) return;
  while (job->cinfo.next_scanline < image.height) {
    const uint8_t* p = image.rgba.data() + size_t{job->cinfo.next_scanline} * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x, p += 4) {
      const uint32_t a = p[3];
      // Transparent parts are laid over white.
      auto over = [a](uint32_t c) { return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255); };
      if (grey) {
        job->row[x] = over(p[0]);
      } else {
        job->row[size_t{x} * 3] = over(p[0]);
        job->row[size_t{x} * 3 + 1] = over(p[1]);
        job->row[size_t{x} * 3 + 2] = over(p[2]);
      }
    }
    JSAMPROW row = job->row;
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  job->created = false;
  job->done = true;
}

}  // namespace

ImageResult DecodeJpeg(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (length < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return ImageResult::Fail("not a JPEG");
  RowSink sink;
  auto* job = new JpegDecodeJob();
  job->bytes = bytes;
  job->length = length;
  job->limits = &limits;
  job->sink = &sink;
  RunJpegDecode(job);
  // Every way out of the run (early returns and the error jump) ends here.
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  const ImageResult result = job->result;
  const bool grey = job->grey;
  const bool damaged = job->damaged;
  if (job->rgba != job->raw) std::free(job->rgba);
  std::free(job->raw);
  delete job;
  if (result.ok()) {
    sink.Finish(out, grey);
    out.damaged = damaged;
  }
  return result;
}

}  // namespace imaging

bool EncodeJpeg(const DecodedImage& image, int quality, std::vector<uint8_t>& out) {
  out.clear();
  if (!image.width || !image.height || image.rgba.size() != size_t{image.width} * image.height * 4) return false;
  auto* job = new imaging::JpegEncodeJob();
  job->image = &image;
  job->quality = quality;
  imaging::RunJpegEncode(job);
  if (job->created) jpeg_destroy_compress(&job->cinfo);
  const bool done = job->done && job->memory && job->memorySize;
  if (done) out.assign(job->memory, job->memory + job->memorySize);
  std::free(job->memory);
  std::free(job->row);
  delete job;
  return done;
}
