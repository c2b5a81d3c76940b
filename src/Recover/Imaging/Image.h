// The imaging kit: decoding pictures held in memory, shrinking them and writing JPEG thumbnails.
//
// Every picture a found file claims to be is hostile input. The kit reads a picture's dimensions
// before anything else and refuses, before any pixel buffer exists, a picture over 100 megapixels,
// a side over 65535 pixels, or one whose decoding would need more than the memory bound. Decoders
// that can decode small (JPEG by its DCT scaling, JPEG 2000 by resolution levels, camera RAW by its
// embedded preview) do so, and every decoder streams its rows into one area-average resampler, so
// a thumbnail of a 24-megapixel photo never holds the full picture.
//
// Errors of the codec libraries stay inside the decode call: their messages are silenced, their
// handlers are per call or per handle (the preview worker and the windows decode at the same time),
// and a damaged picture is a result, never a crash or an exit.
//
// This kit links no Qt. The windows call DecodeImage and draw the RGBA pixels it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Format codes of the kit.
enum ImageFormat : uint32_t {
  kImageDetect = 0,
  kImageBmp = 1,
  kImageGif = 2,
  kImageJpeg = 3,
  kImagePng = 4,
  kImageIco = 5,  // ICO and animated cursors (ANI: the first icon)
  kImageTiff = 6,
  kImageMetafile = 10,  // WMF and EMF (EMF+ in dual files): drawn in a child process
  kImageJp2 = 11,       // JPEG 2000 file (JP2) or raw codestream (J2K)
  kImageJbig = 16,
  kImageMng = 17,
  kImageRaw = 19,       // camera RAW (DNG included)
  kImagePsd = 20,
};

// The kit's format code of a catalogue type id; 0 lets the kit detect the format.
uint32_t TypeToImageFormat(uint32_t typeId);

// What a picture is decoded for. A picture drawn by a program of its own (a metafile) may take the
// time of one thumbnail among hundreds, or several times that for the preview a person waits for.
enum class ImageUse : uint8_t { kThumbnail, kPreview };

// Bounds of one decode.
struct ImageLimits {
  uint64_t maxPixels = 100'000'000;
  uint32_t maxSide = 65535;
  // What the decoder's own buffers may take (the codec libraries' limits are set from it).
  uint64_t maxMemory = uint64_t{256} << 20;
  // 0: the picture at its own size. Otherwise the result fits fitBox x fitBox with the picture's
  // aspect ratio (FitThumbnailSize); a picture already inside the box keeps its size.
  uint32_t fitBox = 0;
  // Tested once per row; set means stop (the result is then kImageStopped).
  const std::atomic<bool>* stop = nullptr;
  ImageUse use = ImageUse::kThumbnail;
};

// A decoded picture: RGBA, 8 bits per channel, rows top-down without padding.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool grey = false;  // every pixel has R = G = B (decoded from a grey-scale source)
  std::vector<uint8_t> rgba;
  // The data ended early or was corrupt: the decoder drew what it could not read with a filler of
  // its own (libjpeg's grey).
  bool damaged = false;
};

enum ImageStatus : uint32_t {
  kImageDecoded = 0,
  kImageFailed = 1,  // not decodable: unknown, unsupported, damaged or over the bounds
  kImageStopped = 2,
  // Nothing found wrong with it, but drawing it outlived the time its use allows (a metafile
  // too complex to draw in time): the drawer was killed at its limit.
  kImageTooSlow = 3,
};

struct ImageResult {
  ImageStatus status = kImageFailed;
  // Why it failed, in a few plain words ("too large", "damaged", ...); "" when decoded.
  const char* why = "";
  static ImageResult Ok() { return {kImageDecoded, ""}; }
  static ImageResult Fail(const char* reason) { return {kImageFailed, reason}; }
  bool ok() const { return status == kImageDecoded; }
};

// Decodes a picture from memory (not copied, not kept). formatCode 0 detects the format from the
// leading bytes; a given code is tried first and detection follows when it fails.
ImageResult DecodeImage(const uint8_t* bytes, size_t length, uint32_t formatCode, const ImageLimits& limits,
                        DecodedImage& out);

// The format the leading bytes announce, 0 when none.
uint32_t DetectImageFormat(const uint8_t* bytes, size_t length);

// Whether decoding these bytes as the type (a catalogue type id) would start a program of its own
// (a metafile, by its type or by its leading bytes): seconds of waiting by nature, which no
// window's thread may do.
bool DecodesInChildProcess(uint32_t typeId, const uint8_t* bytes, size_t length);

// The size that fits a picture into box x box keeping its aspect ratio: with r = height / width,
// r > 1 gives (box / r, box), else (box, r x box), truncated but at least 1 pixel. A picture
// already inside the box keeps its size.
void FitThumbnailSize(uint32_t width, uint32_t height, uint32_t box, uint32_t& outWidth, uint32_t& outHeight);

// Area-average resampling of a whole picture to (width, height), each not larger than the
// source's. False for an empty source or a larger target.
bool ResampleToFit(const DecodedImage& source, uint32_t width, uint32_t height, DecodedImage& out);

// Whether every pixel is grey (R = G = B).
bool IsGreyImage(const DecodedImage& image);

// JPEG of the picture at the quality (75 for thumbnails): one grey channel for a grey picture,
// else 24-bit RGB (the colour depth raised from whatever was decoded; alpha is laid over white).
bool EncodeJpeg(const DecodedImage& image, int quality, std::vector<uint8_t>& out);
