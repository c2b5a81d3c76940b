// JPEG 2000 (JP2 files and raw J2K codestreams) through OpenJPEG, decoded at the lowest
// resolution level that still covers the thumbnail. Messages go to handlers of this codec only.
#include <openjpeg.h>

#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MemStream.h"

namespace imaging {
namespace {

// MemStream::Read copies at most what is left, so a read at or past the end gives 0 bytes, which
// is passed to OpenJPEG as its end marker.
OPJ_SIZE_T Jp2Read(void* buffer, OPJ_SIZE_T count, void* user) {
  uint64_t read = 0;
  static_cast<MemStream*>(user)->Read(buffer, count, &read);
  return read ? static_cast<OPJ_SIZE_T>(read) : static_cast<OPJ_SIZE_T>(-1);  // -1: the end
}
// A backward skip is handed straight to Seek, which refuses to go below 0 and so yields -1. For a
// forward skip with size 100, position 90 and count 30, only 10 bytes are skipped and 10 is
// returned.
OPJ_OFF_T Jp2Skip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<MemStream*>(user);
  // Forward skips stop at the end, as a file's would.
  if (count > 0) count = static_cast<OPJ_OFF_T>(std::min<uint64_t>(static_cast<uint64_t>(count), s->Size() - std::min(s->Position(), s->Size())));
  return s->Seek(count, SeekOrigin::kCurrent, nullptr) == StreamResult::kOk ? count : -1;
}
// An absolute seek past Size() is refused here, even though MemStream::Seek itself would allow it.
OPJ_BOOL Jp2Seek(OPJ_OFF_T offset, void* user) {
  auto* s = static_cast<MemStream*>(user);
  if (offset < 0 || static_cast<uint64_t>(offset) > s->Size()) return OPJ_FALSE;
  return s->Seek(offset, SeekOrigin::kSet, nullptr) == StreamResult::kOk ? OPJ_TRUE : OPJ_FALSE;
}
void Jp2Quiet(const char*, void*) {}

// Frees whatever was created, in the reverse order of creation, on every return from DecodeJp2.
struct Jp2Handles {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~Jp2Handles() {
    if (image) opj_image_destroy(image);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
  }
};

// Signed samples are moved up by half their range, then scaled to 8 bits. With prec 12, 2048 >> 4
// gives 128. With prec 4, 15 << 4 gives 240. With signed prec 8, -128 becomes 0.
uint8_t Sample(const opj_image_comp_t& c, uint32_t x, uint32_t y) {
  const int32_t v = c.data[size_t{y} * c.w + x] + (c.sgnd ? (1 << (c.prec - 1)) : 0);
  if (c.prec > 8) return static_cast<uint8_t>(std::clamp(v >> (c.prec - 8), 0, 255));
  if (c.prec < 8) return static_cast<uint8_t>(std::clamp(v << (8 - c.prec), 0, 255));
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

ImageResult DecodeJp2(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // The leading bytes decide between a bare codestream and the file format, and that choice
  // selects the OpenJPEG codec made below.
  const bool codestream = length >= 4 && std::memcmp(bytes, "\xff\x4f\xff\x51", 4) == 0;
  const bool file = length >= 12 && std::memcmp(bytes, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12) == 0;
  if (!codestream && !file) return ImageResult::Fail("not JPEG 2000");
  MemStream source(bytes, length);
  Jp2Handles h;
  h.codec = opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (!h.codec) return ImageResult::Fail("damaged");
  opj_set_error_handler(h.codec, Jp2Quiet, nullptr);
  opj_set_warning_handler(h.codec, Jp2Quiet, nullptr);
  opj_set_info_handler(h.codec, Jp2Quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(h.codec, &parameters)) return ImageResult::Fail("damaged");
  h.stream = opj_stream_create(1 << 16, OPJ_TRUE);
  if (!h.stream) return ImageResult::Fail("damaged");
  opj_stream_set_user_data(h.stream, &source, nullptr);
  opj_stream_set_user_data_length(h.stream, length);
  opj_stream_set_read_function(h.stream, Jp2Read);
  opj_stream_set_skip_function(h.stream, Jp2Skip);
  opj_stream_set_seek_function(h.stream, Jp2Seek);
  if (!opj_read_header(h.stream, h.codec, &h.image) || !h.image) return ImageResult::Fail("damaged");
  // An empty area or a picture with no components is refused before any size arithmetic is done on
  // them.
  if (h.image->x1 <= h.image->x0 || h.image->y1 <= h.image->y0 || h.image->numcomps == 0) {
    return ImageResult::Fail("damaged");
  }
  const uint32_t width = h.image->x1 - h.image->x0, height = h.image->y1 - h.image->y0;
  const ImageResult sized = CheckPictureSize(width, height, limits);
  if (!sized.ok()) return sized;
  // At most four components are turned into pixels, and more than 16 are refused outright.
  const uint32_t components = std::min<uint32_t>(h.image->numcomps, 4);
  if (h.image->numcomps > 16) return ImageResult::Fail("unsupported");

  // Halve while both sides stay at least the box and the codestream has the levels.
  opj_codestream_info_v2_t* info = opj_get_cstr_info(h.codec);
  // The number of levels comes from the first tile component of the default tile. Without that
  // information it is 1, which allows no reduction.
  uint32_t levels = info ? info->m_default_tile_info.tccp_info ? info->m_default_tile_info.tccp_info[0].numresolutions : 1 : 1;
  if (info) opj_destroy_cstr_info(&info);
  uint32_t reduce = 0;
  // Worked case: 4000 x 3000 with fitBox 256 and 6 levels. The halvings give 2000 x 1500, then
  // 1000 x 750, then 500 x 375. The next step, 250 x 188, falls below 256, so reduce stays at 3.
  while (limits.fitBox && reduce + 1 < levels && reduce < 16 &&
         ((width + (2u << reduce) - 1) >> (reduce + 1)) >= limits.fitBox &&
         ((height + (2u << reduce) - 1) >> (reduce + 1)) >= limits.fitBox) {
    ++reduce;
  }
  // Each side is rounded up at the chosen reduction, matching the loop: 4000 x 3000 at reduce 3
  // gives 500 * 375 = 187500 pixels.
  const uint64_t reducedPixels = uint64_t{(width + (1u << reduce) - 1) >> reduce} * ((height + (1u << reduce) - 1) >> reduce);
  // OpenJPEG keeps every component as 32-bit samples, and about as much again while decoding.
  if (reducedPixels * h.image->numcomps * 4 * 2 > limits.maxMemory) return ImageResult::Fail("too large");
  if (reduce && !opj_set_decoded_resolution_factor(h.codec, reduce)) return ImageResult::Fail("damaged");
  if (StopRequested(limits)) return {kImageStopped, "stopped"};
  if (!opj_decode(h.codec, h.stream, h.image)) return ImageResult::Fail("damaged");
  opj_end_decompress(h.codec, h.stream);

  const opj_image_comp_t& first = h.image->comps[0];
  // The decoded grid is taken from the first component. Precision must be between 1 and 31 so that
  // the shifts in Sample stay defined.
  if (!first.data || !first.w || !first.h || first.prec == 0 || first.prec > 31) return ImageResult::Fail("damaged");
  for (uint32_t c = 0; c < components; ++c) {
    const opj_image_comp_t& k = h.image->comps[c];
    if (!k.data || !k.w || !k.h || k.prec == 0 || k.prec > 31) return ImageResult::Fail("damaged");
  }
  const uint32_t w = first.w, hgt = first.h;
  RowSink sink;
  // The full picture size is passed alongside the reduced grid, so the output is fitted to the
  // whole picture rather than to the reduced one.
  if (!sink.BeginFit(width, height, w, hgt, limits)) return ImageResult::Fail("too large");
  std::vector<uint8_t> row(size_t{w} * 4);
  // One or two components give grey; with two, the second becomes alpha.
  const bool grey = components < 3;
  for (uint32_t y = 0; y < hgt; ++y) {
    if (StopRequested(limits)) return {kImageStopped, "stopped"};
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = row.data() + size_t{x} * 4;
      // Sub-sampled components are read at the matching place of their own grid.
      auto at = [&](uint32_t c) {
        const opj_image_comp_t& k = h.image->comps[c];
        // Scales x onto the component's own grid and clamps it to the last column: with w = 500
        // and k.w = 250, x = 499 reads column 249.
        const uint32_t kx = std::min<uint64_t>(uint64_t{x} * k.w / w, k.w - 1);
        const uint32_t ky = std::min<uint64_t>(uint64_t{y} * k.h / hgt, k.h - 1);
        return Sample(k, kx, ky);
      };
      if (grey) {
        q[0] = q[1] = q[2] = at(0);
        q[3] = components == 2 ? at(1) : 255;
      } else {
        q[0] = at(0), q[1] = at(1), q[2] = at(2);
        q[3] = components == 4 ? at(3) : 255;
      }
    }
    sink.PutRow(y, row.data());
  }
  sink.Finish(out, grey);
  return ImageResult::Ok();
}

}  // namespace imaging
