// Drawing one Windows metafile into RGBA pixels: WMF through libwmf's SVG device, EMF through
// libemf2svg (over libUEMF); librsvg draws the SVG with cairo over white. The drawer program
// (MetafileDrawMain.cpp) runs this under its limits.
#include "MetafileDraw/MetafileDraw.h"

#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/defs.h>
#include <libwmf/ipa.h>
#include <libwmf/macro.h>
#include <libwmf/svg.h>
#include <emf2svg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Recover/Imaging/MetafileWire.h"

namespace {

// The size a drawing of (w, h) pixels is drawn at: fitted into the box (0: its own size), never a
// side over maxSide, at least 1 x 1.
bool TargetSize(double w, double h, uint32_t box, uint32_t maxSide, uint32_t& outW, uint32_t& outH) {
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return false;
  double limit = box ? box : maxSide;
  if (limit > maxSide) limit = maxSide;
  double scale = 1.0;
  if (w > limit || h > limit) scale = w >= h ? limit / w : limit / h;
  outW = static_cast<uint32_t>(std::max(1.0, std::floor(w * scale)));
  outH = static_cast<uint32_t>(std::max(1.0, std::floor(h * scale)));
  return outW <= maxSide && outH <= maxSide;
}

// ---- Drawing SVG: librsvg with cairo, over white ----

// Pixels of a cairo RGB24 surface as RGBA.
std::vector<uint8_t> SurfacePixels(cairo_surface_t* surface, uint32_t width, uint32_t height) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  if (data == nullptr || stride < size_t{width} * 4) return {};
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t p = 0;
      std::memcpy(&p, data + y * stride + size_t{x} * 4, 4);  // xRGB in the machine's order
      uint8_t* out = &rgba[(size_t{y} * width + x) * 4];
      out[0] = static_cast<uint8_t>(p >> 16);
      out[1] = static_cast<uint8_t>(p >> 8);
      out[2] = static_cast<uint8_t>(p);
      out[3] = 255;
    }
  }
  return rgba;
}

int DrawSvg(const char* svg, size_t svgLength, uint32_t box, uint32_t maxSide, uint32_t& outWidth, uint32_t& outHeight,
            std::vector<uint8_t>& outRgba) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg), svgLength, &error);
  if (handle == nullptr) {
    g_clear_error(&error);
    return kMetafileExitUndrawable;
  }
  rsvg_handle_set_dpi(handle, 96);
  double naturalW = 0, naturalH = 0;
  uint32_t width = 0, height = 0;
  int result = kMetafileExitUndrawable;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &naturalW, &naturalH) &&
      TargetSize(naturalW, naturalH, box, maxSide, width, height)) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
      cairo_t* cr = cairo_create(surface);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
      if (rsvg_handle_render_document(handle, cr, &viewport, &error)) {
        outRgba = SurfacePixels(surface, width, height);
        if (!outRgba.empty()) {
          outWidth = width;
          outHeight = height;
          result = kMetafileExitDrawn;
        }
      }
      cairo_destroy(cr);
    }
    cairo_surface_destroy(surface);
  }
  g_clear_error(&error);
  g_object_unref(handle);
  return result;
}

int16_t ReadI16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
uint32_t ReadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// ---- WMF: libwmf's SVG device ----
// (Its gd device leaves ellipses, pies and chords unfilled; the SVG one draws them as GDI does.)
//
// The SVG device fills every shape at half opacity while the background mode is TRANSPARENT,
// which most metafiles set for their text. In GDI that mode touches only what a brush leaves
// between its hatch lines: solid and pattern brushes fill opaque whatever the mode. The device's
// fill calls go through ours, which give it an OPAQUE background for every brush but a hatch
// (whose half-strength fill stays the device's stand-in for lines over what lies below).

// The device's own fill calls, the same in every drawing.
struct SvgFillCalls {
  void (*pie)(wmfAPI*, wmfDrawArc_t*);
  void (*chord)(wmfAPI*, wmfDrawArc_t*);
  void (*ellipse)(wmfAPI*, wmfDrawArc_t*);
  void (*polygon)(wmfAPI*, wmfPolyLine_t*);
  void (*polypolygon)(wmfAPI*, wmfPolyPoly_t*);
  void (*rectangle)(wmfAPI*, wmfDrawRectangle_t*);
  void (*regionPaint)(wmfAPI*, wmfPolyRectangle_t*);
};
SvgFillCalls g_svgFill{};

// Calls the device with the brush's own opacity: an OPAQUE background for the call unless the
// brush is a hatch.
template <typename Draw, typename Call>
void FillAtBrushOpacity(wmfAPI* api, Draw* draw, Call call) {
  if (call == nullptr) return;
  wmfDC* dc = draw != nullptr ? draw->dc : nullptr;
  if (dc == nullptr || dc->brush == nullptr || WMF_BRUSH_STYLE(dc->brush) == BS_HATCHED) {
    call(api, draw);
    return;
  }
  const U16 mode = dc->bgmode;
  dc->bgmode = OPAQUE;
  call(api, draw);
  dc->bgmode = mode;
}

void FillPie(wmfAPI* api, wmfDrawArc_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.pie); }
void FillChord(wmfAPI* api, wmfDrawArc_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.chord); }
void FillEllipse(wmfAPI* api, wmfDrawArc_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.ellipse); }
void FillPolygon(wmfAPI* api, wmfPolyLine_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.polygon); }
void FillPolyPolygon(wmfAPI* api, wmfPolyPoly_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.polypolygon); }
void FillRectangle(wmfAPI* api, wmfDrawRectangle_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.rectangle); }
void PaintRegion(wmfAPI* api, wmfPolyRectangle_t* draw) { FillAtBrushOpacity(api, draw, g_svgFill.regionPaint); }

// Puts our fill calls in front of the device's.
void FillAtBrushOpacities(wmfAPI* api) {
  auto* calls = static_cast<wmfFunctionReference*>(api->function_reference);
  static std::once_flag kept;
  std::call_once(kept, [calls] {
    g_svgFill = {calls->draw_pie,        calls->draw_chord,     calls->draw_ellipse, calls->draw_polygon,
                 calls->draw_polypolygon, calls->draw_rectangle, calls->region_paint};
  });
  calls->draw_pie = FillPie;
  calls->draw_chord = FillChord;
  calls->draw_ellipse = FillEllipse;
  calls->draw_polygon = FillPolygon;
  calls->draw_polypolygon = FillPolyPolygon;
  calls->draw_rectangle = FillRectangle;
  calls->region_paint = PaintRegion;
}

int DrawWmfWith(wmfAPI* api, std::vector<uint8_t>& bytes, uint32_t box, uint32_t maxSide, uint32_t& outWidth,
                uint32_t& outHeight, std::vector<uint8_t>& outRgba) {
  if (wmf_mem_open(api, bytes.data(), static_cast<long>(bytes.size())) != wmf_E_None) return kMetafileExitUndrawable;
  wmfD_Rect bbox{};
  if (wmf_scan(api, 0, &bbox) != wmf_E_None) return kMetafileExitUndrawable;
  unsigned int naturalW = 0, naturalH = 0;
  if (wmf_display_size(api, &naturalW, &naturalH, 96, 96) != wmf_E_None) return kMetafileExitUndrawable;
  uint32_t width = 0, height = 0;
  if (!TargetSize(naturalW, naturalH, box, maxSide, width, height)) return kMetafileExitUndrawable;
  // A placeable metafile is drawn in its frame (the library's device units are points from the
  // frame's corner), not cut to what it draws; a plain one has no frame but what it draws.
  if (bytes[0] == 0xD7) {
    const int frameW = ReadI16(&bytes[10]) - ReadI16(&bytes[6]), frameH = ReadI16(&bytes[12]) - ReadI16(&bytes[8]);
    const unsigned inch = bytes[14] | bytes[15] << 8;
    if (frameW > 0 && frameH > 0 && inch > 0) {
      bbox.TL = {0, 0};
      bbox.BR = {static_cast<float>(frameW) * 72.0f / static_cast<float>(inch),
                 static_cast<float>(frameH) * 72.0f / static_cast<float>(inch)};
    }
  }
  wmf_svg_t* device = WMF_SVG_GetData(api);
  wmfStream* stream = wmf_stream_create(api, nullptr);
  if (stream == nullptr) return kMetafileExitUndrawable;
  device->out = stream;
  device->bbox = bbox;
  device->width = width;
  device->height = height;
  device->flags |= WMF_SVG_INLINE_IMAGES;
  if (wmf_play(api, 0, &bbox) != wmf_E_None) return kMetafileExitUndrawable;
  char* svg = nullptr;
  unsigned long svgLength = 0;
  wmf_stream_destroy(api, stream, &svg, &svgLength);
  if (svg == nullptr || svgLength == 0) return kMetafileExitUndrawable;
  return DrawSvg(svg, svgLength, box, maxSide, outWidth, outHeight, outRgba);
}


int DrawWmf(std::vector<uint8_t>& bytes, uint32_t box, uint32_t maxSide, uint32_t& outWidth, uint32_t& outHeight,
            std::vector<uint8_t>& outRgba) {
  wmfAPI_Options options{};
  options.function = wmf_svg_function;
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmfAPI* api = nullptr;
  if (wmf_api_create(&api, flags, &options) != wmf_E_None) {
    if (api != nullptr) wmf_api_destroy(api);
    return kMetafileExitUndrawable;
  }
  FillAtBrushOpacities(api);
  const int result = DrawWmfWith(api, bytes, box, maxSide, outWidth, outHeight, outRgba);
  wmf_api_destroy(api);
  return result;
}

// ---- EMF: libemf2svg ----

// Whether the EMF holds EMF+ records only (its EMF+ header does not say "dual"): the converter
// draws EMF records, so such a file would come out blank.
bool IsEmfPlusOnly(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  for (int records = 0; records < 100000 && bytes.size() - at >= 8; ++records) {
    const uint32_t type = ReadU32(&bytes[at]), size = ReadU32(&bytes[at + 4]);
    if (size < 8 || size % 4 != 0 || size > bytes.size() - at) return false;
    // EMR_COMMENT: cbData, "EMF+", then the first EMF+ record (type, flags, ...).
    if (type == 70 && size >= 24 && ReadU32(&bytes[at + 12]) == 0x2B464D45u) {
      const uint32_t plusType = bytes[at + 16] | bytes[at + 17] << 8;
      const uint32_t plusFlags = bytes[at + 18] | bytes[at + 19] << 8;
      return plusType == 0x4001 && (plusFlags & 1) == 0;
    }
    if (type == 14) return false;  // EMR_EOF
    at += size;
  }
  return false;
}

int DrawEmf(std::vector<uint8_t>& bytes, uint32_t box, uint32_t maxSide, uint32_t& outWidth, uint32_t& outHeight,
            std::vector<uint8_t>& outRgba) {
  if (IsEmfPlusOnly(bytes)) return kMetafileExitUndrawable;
  generatorOptions options{};
  char nameSpace[] = "";
  options.nameSpace = nameSpace;
  options.emfplus = true;
  options.svgDelimiter = true;
  char* svg = nullptr;
  size_t svgLength = 0;
  const bool converted =
      emf2svg(reinterpret_cast<char*>(bytes.data()), bytes.size(), &svg, &svgLength, &options) && svg != nullptr;
  const int result = converted && svgLength != 0 ? DrawSvg(svg, svgLength, box, maxSide, outWidth, outHeight, outRgba)
                                                 : kMetafileExitUndrawable;
  free(svg);
  return result;
}

}  // namespace

int DrawMetafile(std::vector<uint8_t>& bytes, uint32_t box, uint32_t maxSide, uint32_t& width, uint32_t& height,
                 std::vector<uint8_t>& rgba) {
  switch (MetafileKindOf(bytes.data(), bytes.size())) {
    case MetafileKind::kWmf: return DrawWmf(bytes, box, maxSide, width, height, rgba);
    case MetafileKind::kEmf: return DrawEmf(bytes, box, maxSide, width, height, rgba);
    default: return kMetafileExitUndrawable;
  }
}
