// Drawing one Windows metafile into RGBA pixels: WMF through libwmf's SVG device, EMF through
// libemf2svg (over libUEMF); librsvg draws the SVG with cairo over white. The drawer program
// (MetafileDrawMain.cpp) runs this under its limits.
#include "MetafileDraw/MetafileDraw.h"

#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/color.h>
#include <libwmf/defs.h>
#include <libwmf/ipa.h>
#include <libwmf/macro.h>
#include <libwmf/svg.h>
#include <emf2svg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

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
// The device's drawing calls go through ours, which mend two things it does differently from GDI.
//
// Opacity: the device fills every shape at half opacity while the background mode is
// TRANSPARENT, which most metafiles set for their text. In GDI that mode touches only what a
// brush leaves between its hatch lines: solid and pattern brushes fill opaque whatever the mode.
// Our fill calls give the device an OPAQUE background for every brush but a hatch (whose
// half-strength fill stays the device's stand-in for lines over what lies below).
//
// Colours: the device writes each colour as the nearest SVG colour name, so (0,160,0) comes out
// "green" (0,128,0) and (240,130,30) "chocolate". During each call it sees, in place of the
// brush's, the pen's, the text's, the background's and the call's own colour, one stand-in each
// whose name is exactly its colour; the true colours are then written over the stand-ins' names
// in what the call wrote.

// What the device writes, held by the stream it writes to. Out of memory, the text is broken
// and not drawn.
struct SvgOutput {
  std::string text;
  bool broken = false;
};

int PutSvg(char* text, void* context) {
  auto* out = static_cast<SvgOutput*>(context);
  if (out->broken) return EOF;
  try {
    out->text.append(text);
  } catch (const std::bad_alloc&) {
    out->broken = true;
    return EOF;
  }
  return 0;
}
int ResetSvg(void* context) {
  static_cast<SvgOutput*>(context)->text.clear();
  return 0;
}

std::string* SvgOf(wmfAPI* api) {
  wmf_svg_t* device = WMF_SVG_GetData(api);
  return device != nullptr && device->out != nullptr ? &static_cast<SvgOutput*>(device->out->context)->text : nullptr;
}

// The colours of one call: where each lies, the stand-in the device sees there, and its name.
enum ColourRole { kBrushColour, kPenColour, kTextColour, kBackgroundColour, kCallColour, kColourRoles };
struct StandIn {
  const wmfRGB* rgb;  // the library's own value of the named colour
  std::string_view name;
};
const StandIn kStandIns[kColourRoles] = {{&wmf_honeydew, "honeydew"},
                                         {&wmf_lavenderblush, "lavenderblush"},
                                         {&wmf_mintcream, "mintcream"},
                                         {&wmf_seashell, "seashell"},
                                         {&wmf_oldlace, "oldlace"}};

// A colour property's name in a style ("fill:", "stroke:") with the stand-in named after it gets
// the true colour, in what the device wrote from `from` on; text between tags is not touched.
void WriteTrueColours(std::string& svg, size_t from, const wmfRGB (&truth)[kColourRoles],
                      const bool (&present)[kColourRoles]) {
  bool inTag = false;
  for (size_t at = from; at < svg.size(); ++at) {
    const char c = svg[at];
    if (c == '<' || c == '>') {
      inTag = c == '<';
      continue;
    }
    if (!inTag || c != ':') continue;
    for (int role = 0; role < kColourRoles; ++role) {
      const std::string_view name = kStandIns[role].name;
      if (!present[role] || svg.compare(at + 1, name.size(), name) != 0) continue;
      const size_t end = at + 1 + name.size();
      if (end < svg.size() && std::isalnum(static_cast<unsigned char>(svg[end]))) continue;
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%02x%02x%02x", truth[role].r, truth[role].g, truth[role].b);
      svg.replace(at + 1, name.size(), hex);
      break;
    }
  }
}

// Hands the device the stand-ins for one call and puts back the dc's own colours after it.
class TrueColours {
 public:
  TrueColours(wmfAPI* api, wmfDC* dc, wmfRGB* callColour) : svg_(SvgOf(api)) {
    if (svg_ == nullptr) return;
    from_ = svg_->size();
    Swap(kBrushColour, dc != nullptr && dc->brush != nullptr ? &dc->brush->lbColor : nullptr);
    Swap(kPenColour, dc != nullptr && dc->pen != nullptr ? &dc->pen->lopnColor : nullptr);
    Swap(kTextColour, dc != nullptr ? &dc->textcolor : nullptr);
    Swap(kBackgroundColour, dc != nullptr ? &dc->bgcolor : nullptr);
    Swap(kCallColour, callColour);
  }
  ~TrueColours() {
    if (svg_ == nullptr) return;
    for (int role = 0; role < kColourRoles; ++role)
      if (where_[role] != nullptr) *where_[role] = truth_[role];
    WriteTrueColours(*svg_, from_, truth_, present_);
  }
  TrueColours(const TrueColours&) = delete;
  TrueColours& operator=(const TrueColours&) = delete;

 private:
  void Swap(int role, wmfRGB* where) {
    if (where == nullptr) return;
    where_[role] = where;
    truth_[role] = *where;
    present_[role] = true;
    *where = *kStandIns[role].rgb;
  }

  std::string* svg_;  // not owned
  size_t from_ = 0;
  wmfRGB* where_[kColourRoles] = {};
  wmfRGB truth_[kColourRoles] = {};
  bool present_[kColourRoles] = {};
};

// The colour a call carries itself (a pixel's, a flood's), if any.
template <typename Draw>
wmfRGB* CallColour(Draw* draw) {
  if constexpr (requires { draw->color; }) {
    return &draw->color;
  } else {
    return nullptr;
  }
}

// The device's own calls, the same in every drawing.
wmfFunctionReference g_svgCalls{};

// Our call in front of the device's `Slot`; `fills`: one that fills with the brush.
template <auto Slot, bool fills, typename Draw>
void DrawAsGdi(wmfAPI* api, Draw* draw) {
  auto call = g_svgCalls.*Slot;
  if (call == nullptr || draw == nullptr) return;
  wmfDC* dc = draw->dc;
  TrueColours colours(api, dc, CallColour(draw));
  if (!fills || dc == nullptr || dc->brush == nullptr || WMF_BRUSH_STYLE(dc->brush) == BS_HATCHED) {
    call(api, draw);
    return;
  }
  const U16 mode = dc->bgmode;
  dc->bgmode = OPAQUE;
  call(api, draw);
  dc->bgmode = mode;
}

// Puts our calls in front of the device's.
void DrawAsGdiCalls(wmfAPI* api) {
  auto* calls = static_cast<wmfFunctionReference*>(api->function_reference);
  static std::once_flag kept;
  std::call_once(kept, [calls] { g_svgCalls = *calls; });
  using F = wmfFunctionReference;
  calls->flood_interior = DrawAsGdi<&F::flood_interior, false>;
  calls->flood_exterior = DrawAsGdi<&F::flood_exterior, false>;
  calls->draw_pixel = DrawAsGdi<&F::draw_pixel, false>;
  calls->draw_pie = DrawAsGdi<&F::draw_pie, true>;
  calls->draw_chord = DrawAsGdi<&F::draw_chord, true>;
  calls->draw_arc = DrawAsGdi<&F::draw_arc, false>;
  calls->draw_ellipse = DrawAsGdi<&F::draw_ellipse, true>;
  calls->draw_line = DrawAsGdi<&F::draw_line, false>;
  calls->poly_line = DrawAsGdi<&F::poly_line, false>;
  calls->draw_polygon = DrawAsGdi<&F::draw_polygon, true>;
  calls->draw_polypolygon = DrawAsGdi<&F::draw_polypolygon, true>;
  calls->draw_rectangle = DrawAsGdi<&F::draw_rectangle, true>;
  calls->rop_draw = DrawAsGdi<&F::rop_draw, false>;
  calls->bmp_draw = DrawAsGdi<&F::bmp_draw, false>;
  calls->draw_text = DrawAsGdi<&F::draw_text, false>;
  calls->region_frame = DrawAsGdi<&F::region_frame, false>;
  calls->region_paint = DrawAsGdi<&F::region_paint, true>;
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
  SvgOutput svg;
  wmfStream stream{&svg, PutSvg, ResetSvg};
  device->out = &stream;
  device->bbox = bbox;
  device->width = width;
  device->height = height;
  device->flags |= WMF_SVG_INLINE_IMAGES;
  const bool played = wmf_play(api, 0, &bbox) == wmf_E_None;
  device->out = nullptr;
  if (!played || svg.broken || svg.text.empty()) return kMetafileExitUndrawable;
  return DrawSvg(svg.text.data(), svg.text.size(), box, maxSide, outWidth, outHeight, outRgba);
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
  DrawAsGdiCalls(api);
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
