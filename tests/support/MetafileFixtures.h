// Windows metafiles written record by record: a placeable WMF (or the same without its placeable
// header), an EMF and an EMF+ one, each a 200 x 100 drawing on white of a filled red rectangle
// at the left, a filled blue ellipse at the right and a line of black text along the bottom (the
// EMF+ records draw the two shapes), and damaged copies (cut short, bytes flipped). The WMF sets
// its background mode before it draws, TRANSPARENT as most metafiles do for their text, or OPAQUE.
// The WMF and the EMF may be drawn in other colours, the shapes outlined with a pen.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Recover/Imaging/MetafileWire.h"

namespace metafile_fixtures {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void PutFloat(Bytes& b, float f) {
  uint32_t v = 0;
  std::memcpy(&v, &f, 4);
  Put32(b, v);
}

// Where the shapes lie, in the drawing's 200 x 100 units.
struct Shape {
  int left, top, right, bottom;
};
constexpr Shape kRedRect{10, 10, 90, 60};
constexpr Shape kBlueEllipse{110, 10, 190, 60};
constexpr Shape kTextBand{10, 70, 190, 95};
constexpr uint32_t kRed = 0x0000FF;   // COLORREF 0x00BBGGRR
constexpr uint32_t kBlue = 0xFF0000;
constexpr int kDrawingWidth = 200, kDrawingHeight = 100;

// The colours of the drawing, as COLORREFs; pen kNoPen: the shapes have no outline, else one of
// kPenWidth units.
constexpr uint32_t kNoPen = 0xFFFFFFFF;
constexpr uint16_t kPenWidth = 6;
struct Colours {
  uint32_t rectangle = kRed, ellipse = kBlue, text = 0, pen = kNoPen;
};
constexpr uint32_t ColorRef(uint8_t r, uint8_t g, uint8_t b) { return r | g << 8 | uint32_t{b} << 16; }

// ---- WMF ----

// One record: size in 16-bit words, function, parameters.
inline void WmfRecord(Bytes& b, uint16_t function, const std::vector<uint16_t>& params) {
  Put32(b, static_cast<uint32_t>(3 + params.size()));
  Put16(b, function);
  for (uint16_t p : params) Put16(b, p);
}

enum class Background { kTransparent, kOpaque };

inline Bytes Wmf(bool placeable = true, Background background = Background::kTransparent, const Colours& colours = {}) {
  Bytes records;
  auto rect = [](const Shape& s) {
    return std::vector<uint16_t>{static_cast<uint16_t>(s.bottom), static_cast<uint16_t>(s.right),
                                 static_cast<uint16_t>(s.top), static_cast<uint16_t>(s.left)};
  };
  WmfRecord(records, 0x020B, {0, 0});                    // SETWINDOWORG y, x
  WmfRecord(records, 0x020C, {kDrawingHeight, kDrawingWidth});  // SETWINDOWEXT y, x
  WmfRecord(records, 0x0102, {background == Background::kTransparent ? uint16_t{1} : uint16_t{2}});  // SETBKMODE
  auto low = [](uint32_t colour) { return static_cast<uint16_t>(colour & 0xFFFF); };
  auto high = [](uint32_t colour) { return static_cast<uint16_t>(colour >> 16); };
  if (colours.pen == kNoPen)
    WmfRecord(records, 0x02FA, {5, 0, 0, 0, 0});         // CREATEPENINDIRECT PS_NULL -> object 0
  else
    WmfRecord(records, 0x02FA, {0, kPenWidth, 0, low(colours.pen), high(colours.pen)});  // PS_SOLID
  WmfRecord(records, 0x012D, {0});                       // SELECTOBJECT 0
  WmfRecord(records, 0x02FC, {0, low(colours.rectangle), high(colours.rectangle), 0});  // CREATEBRUSHINDIRECT -> 1
  WmfRecord(records, 0x012D, {1});
  WmfRecord(records, 0x041B, rect(kRedRect));            // RECTANGLE
  WmfRecord(records, 0x01F0, {1});                       // DELETEOBJECT 1
  WmfRecord(records, 0x02FC, {0, low(colours.ellipse), high(colours.ellipse), 0});  // solid -> 1
  WmfRecord(records, 0x012D, {1});
  WmfRecord(records, 0x0418, rect(kBlueEllipse));        // ELLIPSE
  // CREATEFONTINDIRECT: height -20, weight 400, face "Arial" -> object 2.
  std::vector<uint16_t> font = {static_cast<uint16_t>(-20), 0, 0, 0, 400, 0, 0, 0, 0};
  const char face[32] = "Arial";
  for (int i = 0; i < 32; i += 2) font.push_back(static_cast<uint16_t>(uint8_t(face[i]) | uint8_t(face[i + 1]) << 8));
  WmfRecord(records, 0x02FB, font);
  WmfRecord(records, 0x012D, {2});
  WmfRecord(records, 0x0209, {low(colours.text), high(colours.text)});  // SETTEXTCOLOR
  WmfRecord(records, 0x0102, {1});                       // SETBKMODE transparent, for the text
  const std::string text = "Unearth WMF";
  std::vector<uint16_t> out = {static_cast<uint16_t>(text.size())};
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint16_t>(uint8_t(text[i]) | (i + 1 < text.size() ? uint8_t(text[i + 1]) << 8 : 0)));
  out.push_back(static_cast<uint16_t>(kTextBand.top));
  out.push_back(static_cast<uint16_t>(kTextBand.left));
  WmfRecord(records, 0x0521, out);                       // TEXTOUT
  WmfRecord(records, 0x0000, {});                        // EOF

  Bytes b;
  if (placeable) {
    Put32(b, 0x9AC6CDD7);
    Put16(b, 0);
    for (int v : {0, 0, kDrawingWidth, kDrawingHeight}) Put16(b, static_cast<uint16_t>(v));
    Put16(b, 96);  // units an inch: one unit a pixel at 96 dpi
    Put32(b, 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(b[i] | b[i + 1] << 8);
    Put16(b, sum);
  }
  Put16(b, 1);       // in memory
  Put16(b, 9);       // header words
  Put16(b, 0x0300);  // version
  Put32(b, static_cast<uint32_t>(9 + records.size() / 2));
  Put16(b, 3);       // objects
  Put32(b, 32);      // largest record, in words
  Put16(b, 0);
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

// ---- EMF ----

inline void EmfRecord(Bytes& b, uint32_t type, const Bytes& body) {
  Put32(b, type);
  Put32(b, static_cast<uint32_t>(8 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
}
inline Bytes Ints(const std::vector<int32_t>& values) {
  Bytes b;
  for (int32_t v : values) Put32(b, static_cast<uint32_t>(v));
  return b;
}
inline Bytes Box(const Shape& s) { return Ints({s.left, s.top, s.right, s.bottom}); }

// The EMF+ records of the drawing in a comment record: header, a red rectangle, a blue ellipse and
// the end, each filled with a colour given in the record. dual: the EMF records after it draw the
// same (the header says so).
inline Bytes EmfPlusComment(bool dual) {
  Bytes plus;
  auto record = [&](uint16_t type, uint16_t flags, const Bytes& data) {
    Put16(plus, type);
    Put16(plus, flags);
    Put32(plus, static_cast<uint32_t>(12 + data.size()));
    Put32(plus, static_cast<uint32_t>(data.size()));
    plus.insert(plus.end(), data.begin(), data.end());
  };
  auto rectF = [](Bytes& b, const Shape& s) {
    PutFloat(b, static_cast<float>(s.left));
    PutFloat(b, static_cast<float>(s.top));
    PutFloat(b, static_cast<float>(s.right - s.left));
    PutFloat(b, static_cast<float>(s.bottom - s.top));
  };
  record(0x4001, dual ? 1 : 0, Ints({static_cast<int32_t>(0xDBC01002), 0, 96, 96}));  // header
  Bytes rects;
  Put32(rects, 0xFFFF0000);  // ARGB red
  Put32(rects, 1);
  rectF(rects, kRedRect);
  record(0x400A, 0x8000, rects);  // FillRects, colour given
  Bytes ellipse;
  Put32(ellipse, 0xFF0000FF);  // ARGB blue
  rectF(ellipse, kBlueEllipse);
  record(0x400E, 0x8000, ellipse);  // FillEllipse, colour given
  record(0x4002, 0, {});            // end of file
  Bytes body;
  Put32(body, static_cast<uint32_t>(4 + plus.size()));
  Put32(body, 0x2B464D45);  // "EMF+"
  body.insert(body.end(), plus.begin(), plus.end());
  return body;
}

enum class EmfPlus { kNone, kDual, kOnly };

// kDual: the EMF+ records first, then the same drawing in EMF records; kOnly: EMF+ records only.
inline Bytes Emf(EmfPlus plus = EmfPlus::kNone, const Colours& colours = {}) {
  Bytes records;
  if (plus != EmfPlus::kNone) EmfRecord(records, 70, EmfPlusComment(plus == EmfPlus::kDual));  // EMR_COMMENT
  if (plus != EmfPlus::kOnly) {
    if (colours.pen == kNoPen) {
      EmfRecord(records, 37, Ints({static_cast<int32_t>(0x80000008)}));  // SELECTOBJECT NULL_PEN
    } else {
      EmfRecord(records, 38, Ints({4, 0, kPenWidth, 0, static_cast<int32_t>(colours.pen)}));  // CREATEPEN 4
      EmfRecord(records, 37, Ints({4}));
    }
    EmfRecord(records, 39, Ints({1, 0, static_cast<int32_t>(colours.rectangle), 0}));  // CREATEBRUSHINDIRECT 1
    EmfRecord(records, 37, Ints({1}));
    EmfRecord(records, 43, Box(kRedRect));  // RECTANGLE
    EmfRecord(records, 39, Ints({2, 0, static_cast<int32_t>(colours.ellipse), 0}));
    EmfRecord(records, 37, Ints({2}));
    EmfRecord(records, 42, Box(kBlueEllipse));  // ELLIPSE
    // EXTCREATEFONTINDIRECTW 3: height -20, weight 400, face "Arial".
    Bytes font = Ints({3, -20, 0, 0, 0, 400});
    for (int i = 0; i < 8; ++i) font.push_back(0);
    const std::u16string face = u"Arial";
    for (int i = 0; i < 32; ++i) Put16(font, i < static_cast<int>(face.size()) ? face[static_cast<size_t>(i)] : 0);
    EmfRecord(records, 82, font);
    EmfRecord(records, 37, Ints({3}));
    EmfRecord(records, 24, Ints({static_cast<int32_t>(colours.text)}));  // SETTEXTCOLOR
    EmfRecord(records, 18, Ints({1}));  // SETBKMODE transparent
    const std::u16string text = u"Unearth EMF";
    const uint32_t chars = static_cast<uint32_t>(text.size());
    const uint32_t offString = 8 + 16 + 12 + 40;
    const uint32_t stringBytes = (chars * 2 + 3) & ~3u;
    Bytes out = Box(kTextBand);
    Put32(out, 1);  // GM_COMPATIBLE
    PutFloat(out, 0);
    PutFloat(out, 0);
    for (int32_t v : {kTextBand.left, kTextBand.top}) Put32(out, static_cast<uint32_t>(v));
    Put32(out, chars);
    Put32(out, offString);
    Put32(out, 0);  // options
    for (int v : {0, 0, -1, -1}) Put32(out, static_cast<uint32_t>(v));
    Put32(out, offString + stringBytes);  // offDx
    for (char16_t c : text) Put16(out, c);
    while (out.size() + 8 < offString + stringBytes) out.push_back(0);
    for (uint32_t i = 0; i < chars; ++i) Put32(out, 12);
    EmfRecord(records, 84, out);  // EXTTEXTOUTW
  }
  EmfRecord(records, 14, Ints({0, 16, 20}));  // EOF

  // The header: bounds in pixels, frame in 0.01 mm of a 96-dpi device (200 px = 5292 units).
  Bytes header = Ints({0, 0, kDrawingWidth, kDrawingHeight, 0, 0, 5292, 2646});
  Put32(header, 0x464D4520);  // " EMF"
  Put32(header, 0x10000);
  const size_t headerSize = 8 + header.size() + 4 + 4 + 2 + 2 + 4 + 4 + 4 + 8 + 8 + 4 + 4 + 4 + 8;
  Put32(header, static_cast<uint32_t>(headerSize + records.size()));  // bytes
  uint32_t count = 1;  // the header, then the records (the end among them)
  for (size_t at = 0; at + 8 <= records.size(); ++count)
    at += records[at + 4] | records[at + 5] << 8 | records[at + 6] << 16 | uint32_t(records[at + 7]) << 24;
  Put32(header, count);
  Put16(header, 5);           // handles
  Put16(header, 0);
  Put32(header, 0);  // description
  Put32(header, 0);
  Put32(header, 0);  // palette entries
  for (int32_t v : {1920, 1080, 508, 286}) Put32(header, static_cast<uint32_t>(v));  // 96 dpi
  Put32(header, 0);  // pixel format
  Put32(header, 0);
  Put32(header, 0);  // no OpenGL
  for (int32_t v : {508000, 285750}) Put32(header, static_cast<uint32_t>(v));
  Bytes b;
  EmfRecord(b, 1, header);
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

// ---- Drawers standing in for the real one ----

// The drawer's header for a width x height picture, as octal escapes for a script's printf.
inline std::string PrintfHeader(uint32_t width, uint32_t height) {
  uint8_t header[kMetafileHeaderBytes];
  EncodeMetafileHeader(width, height, header);
  std::string escaped;
  for (uint8_t b : header) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", b);
    escaped += octal;
  }
  return escaped;
}

// An executable shell script at path that runs body.
inline void WriteScriptDrawer(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::remove(path);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A damaged copy: cut to `keep` of its bytes, then every `stride`-th byte from `from` inverted.
inline Bytes Damaged(Bytes b, size_t keep, size_t from, size_t stride) {
  if (keep < b.size()) b.resize(keep);
  for (size_t i = from; i < b.size(); i += stride) b[i] = static_cast<uint8_t>(~b[i]);
  return b;
}

}  // namespace metafile_fixtures
