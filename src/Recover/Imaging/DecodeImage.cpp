/*
 * Maps catalogue type ids and leading bytes to the kit's format codes and runs the matching
 * decoder. When a given format fails, the decoder that the bytes announce is tried; when libtiff
 * cannot draw a TIFF, the RAW decoder is tried. DecodeImage then shrinks any result still larger
 * than fitBox through the same area-average row sink that the decoders stream into.
 */
#include <cstring>

#include "FoundFiles/FileTypeIds.h"
#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MetafileWire.h"

// Catalogue types without a decoder of their own give kImageDetect, so the leading bytes decide.
uint32_t TypeToImageFormat(uint32_t typeId) {
  switch (typeId) {
    case kTypeBmp: return kImageBmp;
    case kTypeGif: return kImageGif;
    case kTypeJpeg: return kImageJpeg;
    case kTypePng: return kImagePng;
    case kTypeIco: return kImageIco;
    case kTypeTiff: return kImageTiff;
    case kTypeWmf: case kTypeEmf: return kImageMetafile;
    // Every camera RAW type shares the one RAW decoder.
    case kTypeCr2: case kTypeRaw: case kTypeDng: case kTypeNef: case kTypePef: case kTypeCrw: case kTypeX3f:
    case kTypeSr2: case kTypeMef: case kTypeArw: case kTypeOrf: case kTypeRaf:
      return kImageRaw;
    case kTypePsd: return kImagePsd;
    case kTypeJp2: return kImageJp2;
    case kTypeMng: return kImageMng;
    case kTypeJbig: return kImageJbig;
    default: return kImageDetect;
  }
}

uint32_t DetectImageFormat(const uint8_t* b, size_t n) {
  if (!b) return kImageDetect;
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(b, magic, len) == 0; };
  // A JPEG starts with its start-of-image marker followed by the first byte of another marker.
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return kImageJpeg;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return kImagePng;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return kImageGif;
  // BM is taken only with 26 bytes, the least that DecodeBmp accepts.
  if (starts("BM", 2) && n >= 26) return kImageBmp;
  if (starts("8BPS", 4)) return kImagePsd;
  if (starts("\x8aMNG\r\n\x1a\n", 8)) return kImageMng;
  // Either the JP2 signature box or the start of a raw codestream.
  if (starts("\x00\x00\x00\x0cjP  \r\n\x87\n", 12) || starts("\xff\x4f\xff\x51", 4)) return kImageJp2;
  if (n >= 12 && starts("RIFF", 4) && std::memcmp(b + 8, "ACON", 4) == 0) return kImageIco;
  // Icon bytes: reserved 0, type 1 or 2 with a zero high byte, and a count that is not zero.
  if (n >= 6 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0 && (b[4] | b[5]) != 0) return kImageIco;
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return kImageTiff;
  if (starts("FUJIFILM", 8) || (n >= 12 && std::memcmp(b + 4, "ftypcrx ", 8) == 0) || starts("IIRO", 4) ||
      starts("IIU\0", 4) || starts("\0MRM", 4)) {
    return kImageRaw;
  }
  // Metafiles are tested last, after every fixed signature.
  if (MetafileKindOf(b, n) != MetafileKind::kNone) return kImageMetafile;
  return kImageDetect;
}

bool DecodesInChildProcess(uint32_t typeId, const uint8_t* bytes, size_t length) {
  return TypeToImageFormat(typeId) == kImageMetafile || DetectImageFormat(bytes, length) == kImageMetafile;
}

namespace {

using Decoder = ImageResult (*)(const uint8_t*, size_t, const ImageLimits&, DecodedImage&);

Decoder DecoderFor(uint32_t format) {
  switch (format) {
    case kImageBmp: return imaging::DecodeBmp;
    case kImageGif: return imaging::DecodeGif;
    case kImageJpeg: return imaging::DecodeJpeg;
    case kImagePng: return imaging::DecodePng;
    case kImageIco: return imaging::DecodeIco;
    case kImageTiff: return imaging::DecodeTiff;
    case kImageJp2: return imaging::DecodeJp2;
    case kImageJbig: return imaging::DecodeJbig;
    case kImageMng: return imaging::DecodeMng;
    case kImageRaw: return imaging::DecodeRaw;
    case kImagePsd: return imaging::DecodePsd;
    case kImageMetafile: return imaging::DecodeMetafile;
    default: return nullptr;
  }
}

// out is reset so that a failed decoder's partial picture never reaches the next decoder.
ImageResult Run(uint32_t format, const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  const Decoder decoder = DecoderFor(format);
  if (!decoder) return ImageResult::Fail("unknown format");
  out = DecodedImage();
  ImageResult r = decoder(bytes, length, limits, out);
  // A TIFF that libtiff cannot draw (a DNG's sensor data) may still be a camera RAW.
  if (!r.ok() && r.status != kImageStopped && format == kImageTiff && std::strcmp(r.why, "unsupported TIFF") == 0) {
    out = DecodedImage();
    r = imaging::DecodeRaw(bytes, length, limits, out);
  }
  return r;
}

}  // namespace

ImageResult DecodeImage(const uint8_t* bytes, size_t length, uint32_t formatCode, const ImageLimits& limits,
                        DecodedImage& out) {
  // out is left empty on every failure path below.
  out = DecodedImage();
  if (!bytes || length == 0) return ImageResult::Fail("empty");
  const uint32_t detected = DetectImageFormat(bytes, length);
  ImageResult r = ImageResult::Fail("unknown format");
  if (formatCode != kImageDetect) r = Run(formatCode, bytes, length, limits, out);
  // The leading bytes get their say when the given format failed (a file of a wrong type).
  if (!r.ok() && r.status != kImageStopped && detected != kImageDetect && detected != formatCode) {
    r = Run(detected, bytes, length, limits, out);
  }
  if (!r.ok()) {
    out = DecodedImage();
    return r;
  }
  // Decoders that cannot shrink on the way (an embedded bitmap preview) are shrunk here.
  if (limits.fitBox && (out.width > limits.fitBox || out.height > limits.fitBox)) {
    uint32_t w = 0, h = 0;
    FitThumbnailSize(out.width, out.height, limits.fitBox, w, h);
    DecodedImage small;
    if (!ResampleToFit(out, w, h, small)) return ImageResult::Fail("too large");
    // The damaged flag is carried over to the shrunk picture.
    small.damaged = out.damaged;
    out = std::move(small);
  }
  return r;
}

void FitThumbnailSize(uint32_t width, uint32_t height, uint32_t box, uint32_t& outWidth, uint32_t& outHeight) {
  outWidth = width;
  outHeight = height;
  if (!width || !height || (width <= box && height <= box)) return;
  // With r = height / width, 400x100 in a box of 100 gives r = 0.25 and 100x25, and 100x400 gives
  // r = 4 and 25x100.
  const float r = static_cast<float>(height) / static_cast<float>(width);
  if (r > 1) {
    outHeight = box;
    outWidth = static_cast<uint32_t>(static_cast<float>(box) / r);
  } else {
    outWidth = box;
    outHeight = static_cast<uint32_t>(r * static_cast<float>(box));
  }
  // A picture thinner than 1:box still gets a row (or column) of pixels.
  if (outWidth == 0) outWidth = 1;
  if (outHeight == 0) outHeight = 1;
}

bool ResampleToFit(const DecodedImage& source, uint32_t width, uint32_t height, DecodedImage& out) {
  // The pixel buffer must hold exactly width x height x 4 bytes.
  if (!source.width || !source.height || source.rgba.size() != size_t{source.width} * source.height * 4) return false;
  imaging::RowSink sink;
  // The memory bound is fixed at 256 MiB, not taken from any limits.
  if (!sink.Begin(source.width, source.height, width, height, uint64_t{256} << 20)) return false;
  for (uint32_t y = 0; y < source.height; ++y) sink.PutRow(y, source.rgba.data() + size_t{y} * source.width * 4);
  sink.Finish(out, source.grey);
  return true;
}

bool IsGreyImage(const DecodedImage& image) {
  if (image.grey) return true;
  // The grey flag is a shortcut; otherwise every pixel is checked, and an empty picture counts as
  // not grey.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    if (image.rgba[i] != image.rgba[i + 1] || image.rgba[i + 1] != image.rgba[i + 2]) return false;
  }
  return !image.rgba.empty();
}
