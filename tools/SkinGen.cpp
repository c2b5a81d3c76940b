// Draws the placeholder skin pictures of the configuration package in a clean flat style: one
// picture for every path of the application's skin list, and one banner per edition.
//
//   unearth_skingen OUTFOLDER BRAND EDITION...
//
// writes OUTFOLDER/BRAND/<path> and OUTFOLDER/BRAND/Banner/<EDITION>.bmp (OUTFOLDER/BRAND is
// emptied first). BMP pictures are 24-bit, PNG pictures 8-bit RGBA; the output depends only on
// the arguments.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/SkinPictureList.h"

namespace fs = std::filesystem;

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kInk{0x1F, 0x2A, 0x37, 0xFF};        // title bars, glyphs
constexpr Rgba kPaper{0xF4, 0xF6, 0xF8, 0xFF};      // window bodies
constexpr Rgba kLine{0xD5, 0xDB, 0xE1, 0xFF};       // borders
constexpr Rgba kAccent{0x2E, 0x86, 0xC1, 0xFF};     // buttons
constexpr Rgba kWhite{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Rgba kClear{0x00, 0x00, 0x00, 0x00};
constexpr Rgba kKeyGreen{0x00, 0xFF, 0x00, 0xFF};   // transparent colour of the usage fill

class Canvas {
 public:
  Canvas(int w, int h, Rgba fill) : w_(w), h_(h), px_(static_cast<size_t>(w) * h, fill) {}
  int W() const { return w_; }
  int H() const { return h_; }
  void Fill(int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) px_[static_cast<size_t>(y) * w_ + x] = c;
  }
  void Frame(int x0, int y0, int x1, int y1, Rgba c) {
    Fill(x0, y0, x1, y0 + 1, c);
    Fill(x0, y1 - 1, x1, y1, c);
    Fill(x0, y0, x0 + 1, y1, c);
    Fill(x1 - 1, y0, x1, y1, c);
  }
  // A rounded rectangle (corner radius r) filled with c, outside left as it is.
  void Rounded(int x0, int y0, int x1, int y1, int r, Rgba c) {
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) {
        const int dx = x < x0 + r ? x0 + r - x : (x >= x1 - r ? x - (x1 - r - 1) : 0);
        const int dy = y < y0 + r ? y0 + r - y : (y >= y1 - r ? y - (y1 - r - 1) : 0);
        if (dx * dx + dy * dy <= r * r) px_[static_cast<size_t>(y) * w_ + x] = c;
      }
  }
  void Disc(int cx, int cy, int r, Rgba c) {
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if (x >= 0 && y >= 0 && x < w_ && y < h_ && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
          px_[static_cast<size_t>(y) * w_ + x] = c;
  }
  void Diagonals(int x0, int y0, int size, int thick, Rgba c) {
    for (int i = 0; i < size; ++i) {
      Fill(x0 + i, y0 + i, x0 + i + thick, y0 + i + thick, c);
      Fill(x0 + size - 1 - i, y0 + i, x0 + size - 1 - i + thick, y0 + i + thick, c);
    }
  }
  const Rgba& At(int x, int y) const { return px_[static_cast<size_t>(y) * w_ + x]; }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

Rgba Shade(Rgba c, int percent) {  // > 100 lightens towards white, < 100 darkens
  auto ch = [&](uint8_t v) {
    int out = percent >= 100 ? v + (255 - v) * (percent - 100) / 100 : v * percent / 100;
    return static_cast<uint8_t>(std::clamp(out, 0, 255));
  };
  return {ch(c.r), ch(c.g), ch(c.b), c.a};
}

void Put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put32Be(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> EncodeBmp(const Canvas& c) {
  const uint32_t stride = (static_cast<uint32_t>(c.W()) * 3 + 3) & ~3u;
  const uint32_t imageSize = stride * c.H();
  std::vector<uint8_t> o;
  o.push_back('B');
  o.push_back('M');
  Put32(o, 54 + imageSize);
  Put32(o, 0);
  Put32(o, 54);
  Put32(o, 40);
  Put32(o, static_cast<uint32_t>(c.W()));
  Put32(o, static_cast<uint32_t>(c.H()));
  Put16(o, 1);
  Put16(o, 24);
  Put32(o, 0);
  Put32(o, imageSize);
  Put32(o, 2835);
  Put32(o, 2835);
  Put32(o, 0);
  Put32(o, 0);
  for (int y = c.H() - 1; y >= 0; --y) {  // bottom-up rows
    size_t row = o.size();
    for (int x = 0; x < c.W(); ++x) {
      const Rgba& p = c.At(x, y);
      o.push_back(p.b);
      o.push_back(p.g);
      o.push_back(p.r);
    }
    while (o.size() - row < stride) o.push_back(0);
  }
  return o;
}

void PngChunk(std::vector<uint8_t>& o, const char* type, const std::vector<uint8_t>& data) {
  Put32Be(o, static_cast<uint32_t>(data.size()));
  const size_t start = o.size();
  o.insert(o.end(), type, type + 4);
  o.insert(o.end(), data.begin(), data.end());
  const uLong crc = crc32(0, o.data() + start, static_cast<uInt>(o.size() - start));
  Put32Be(o, static_cast<uint32_t>(crc));
}

std::vector<uint8_t> EncodePng(const Canvas& c) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < c.H(); ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < c.W(); ++x) {
      const Rgba& p = c.At(x, y);
      raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  packed.resize(packedSize);

  std::vector<uint8_t> o = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32Be(ihdr, static_cast<uint32_t>(c.W()));
  Put32Be(ihdr, static_cast<uint32_t>(c.H()));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter set, no interlace
  PngChunk(o, "IHDR", ihdr);
  PngChunk(o, "IDAT", packed);
  PngChunk(o, "IEND", {});
  return o;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Button state from the picture's name: 0 normal, 1 hover, 2 pressed.
int ButtonState(const std::string& stem) {
  for (const char* t : {"Move", "Over", "Up", "U"})
    if (EndsWith(stem, t)) return 1;
  for (const char* t : {"Down", "Sel", "D"})
    if (EndsWith(stem, t)) return 2;
  return 0;
}

Rgba StateColour(Rgba base, int state) { return state == 1 ? Shade(base, 125) : state == 2 ? Shade(base, 80) : base; }

Canvas DrawButton(int w, int h, int state, Rgba base) {
  Canvas c(w, h, kPaper);
  c.Rounded(0, 0, w, h, std::min(6, h / 4), StateColour(base, state));
  return c;
}

Canvas DrawPicture(const std::string& path) {
  const std::string folder = path.substr(0, path.find('/'));
  const std::string file = path.substr(path.find('/') + 1);
  const std::string stem = file.substr(0, file.rfind('.'));
  const int state = ButtonState(stem);

  if (folder == "Dlg") {
    if (stem == "MainDlg" || stem == "ChildDlg") {
      const int w = stem == "MainDlg" ? 900 : 560, h = stem == "MainDlg" ? 600 : 380;
      Canvas c(w, h, kPaper);
      c.Fill(0, 0, w, 32, kInk);
      c.Frame(0, 0, w, h, kLine);
      return c;
    }
    if (stem == "DlgCorner") {
      Canvas c(536, 100, kPaper);
      c.Fill(0, 98, 536, 100, kLine);
      return c;
    }
    // Caption buttons: 28 x 24 on the title bar colour, a glyph per button.
    const Rgba hover = stem.rfind("Close", 0) == 0 ? Rgba{0xC0, 0x39, 0x2B, 0xFF} : Shade(kInk, 130);
    Canvas c(28, 24, state == 0 ? kInk : state == 1 ? hover : Shade(hover, 80));
    if (stem.rfind("Close", 0) == 0) c.Diagonals(9, 7, 10, 2, kWhite);
    if (stem.rfind("Max", 0) == 0) c.Frame(9, 7, 19, 17, kWhite);
    if (stem.rfind("Min", 0) == 0) c.Fill(9, 15, 19, 17, kWhite);
    return c;
  }
  if (folder == "OldMianBtn") return DrawButton(180, 120, state, kAccent);
  if (folder == "NewMainBtn") {
    Canvas c = DrawButton(180, 110, state, stem.find("Help") != std::string::npos ? kInk : kAccent);
    c.Disc(90, 45, 22, Shade(kWhite, 100));
    return c;
  }
  if (folder == "Dev") {
    if (EndsWith(file, ".png")) {
      Canvas c(48, 48, kClear);
      const Rgba body = stem == "DiskIco" ? kInk : stem == "PartSpace" ? Shade(kAccent, 150) : kAccent;
      c.Rounded(4, 8, 44, 40, 6, body);
      c.Disc(36, 32, 3, kWhite);
      return c;
    }
    if (stem == "DevNormal" || stem == "DevOver" || stem == "DevSel") {
      Canvas c(250, 70, stem == "DevNormal" ? kWhite : stem == "DevOver" ? Shade(kAccent, 185) : Shade(kAccent, 160));
      c.Frame(0, 0, 250, 70, kLine);
      return c;
    }
    if (stem == "PartSize") {
      Canvas c(189, 15, kWhite);
      c.Frame(0, 0, 189, 15, kLine);
      return c;
    }
    if (stem == "PartUse") {
      Canvas c(185, 11, kAccent);
      c.Fill(184, 0, 185, 11, kKeyGreen);
      return c;
    }
    if (stem == "ShowDev") return DrawButton(120, 30, 0, kInk);
    return DrawButton(24, 30, 0, kInk);  // ShowDevBtnLeft / ShowDevBtnRight
  }
  // Other/
  if (stem == "Splash") {
    Canvas c(480, 300, kPaper);
    c.Fill(0, 0, 480, 120, kInk);
    c.Fill(0, 120, 480, 126, kAccent);
    return c;
  }
  if (stem == "gongzhonghao") {
    Canvas c(120, 120, kWhite);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x)
        if (((x * 7 + y * 3) ^ (x * y)) % 3 == 0) c.Fill(x * 10, y * 10, x * 10 + 10, y * 10 + 10, kInk);
    return c;
  }
  if (stem == "DescBg") {
    Canvas c(400, 120, Shade(kAccent, 190));
    c.Frame(0, 0, 400, 120, kLine);
    return c;
  }
  if (stem == "FileDlgBg") {
    Canvas c(600, 400, kPaper);
    c.Frame(0, 0, 600, 400, kLine);
    return c;
  }
  const std::string base = stem.substr(0, stem.size() - 1);  // without the N / U / D ending
  if (base == "Back" || base == "Refresh" || base == "LoadImg") {
    Canvas c = DrawButton(50, 65, state, kInk);
    c.Disc(25, 26, 12, kWhite);
    return c;
  }
  if (base == "HelpVideoLink") {
    Canvas c(90, 20, kPaper);
    c.Fill(0, 17, 90, 19, StateColour(kAccent, state));
    return c;
  }
  if (base == "QQ") return DrawButton(90, 28, state, kAccent);
  if (base == "Help") return DrawButton(36, 36, state, kInk);
  return DrawButton(110, 36, state, kAccent);  // Scan, Recovery, Expert, ... : the wide buttons
}

Canvas DrawBanner(const std::string& edition) {
  uint32_t hash = 2166136261u;
  for (char ch : edition) hash = (hash ^ static_cast<uint8_t>(ch)) * 16777619u;
  Canvas c(900, 80, kInk);
  const Rgba stripe{static_cast<uint8_t>(0x20 + hash % 0x60), static_cast<uint8_t>(0x70 + (hash >> 8) % 0x40),
                    static_cast<uint8_t>(0xA0 + (hash >> 16) % 0x40), 0xFF};
  c.Fill(0, 74, 900, 80, stripe);
  c.Rounded(24, 18, 68, 62, 10, stripe);
  return c;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Ascii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c > 0x7F) throw std::runtime_error("skin paths are ASCII");
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) {
      std::cerr << "usage: unearth_skingen OUTFOLDER BRAND EDITION...\n";
      return 2;
    }
    const fs::path root = fs::path(argv[1]) / argv[2];
    fs::remove_all(root);
    for (const auto path16 : kSkinPicturePaths) {
      const std::string path = Ascii(path16);
      const Canvas c = DrawPicture(path);
      WriteBytes(root / path, EndsWith(path, ".png") ? EncodePng(c) : EncodeBmp(c));
    }
    for (int i = 3; i < argc; ++i)
      WriteBytes(root / "Banner" / (std::string(argv[i]) + ".bmp"), EncodeBmp(DrawBanner(argv[i])));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "unearth_skingen: " << e.what() << "\n";
    return 1;
  }
}
