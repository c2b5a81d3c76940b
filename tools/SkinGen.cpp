// Draws the placeholder skin pictures of the configuration package in a clean flat style: one
// picture for every path of the application's skin list, and one banner per edition.
//
//   unearth_skingen OUTFOLDER BRAND EDITION...
//   unearth_skingen --resources OUTFOLDER
//
// The second form draws the program's own bitmap and icon resources (buttons, check images,
// header, sort icons, menu glyphs) as OUTFOLDER/<id>.bmp and OUTFOLDER/<id>.png, which the build
// compiles into the user interface library.
//
// writes OUTFOLDER/BRAND/<path> and OUTFOLDER/BRAND/Banner/<EDITION>.bmp (OUTFOLDER/BRAND is
// emptied first). BMP pictures are 24-bit, PNG pictures 8-bit RGBA; the output depends only on
// the arguments and the icon theme.
//
// The pictures carry no text: the controls draw their labels in the active language over them.
// Their icons come from the freedesktop icon theme the build names (UNEARTH_ICON_THEME_DIR,
// Debian's Adwaita): the PNG sizes the theme ships, symbolic icons tinted to the picture's ink.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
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
constexpr Rgba kAccent{0x24, 0x71, 0xA3, 0xFF};     // buttons: white labels on it contrast 5.3:1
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
  // Lays `icon` over the canvas at (x0, y0) by its alpha; with a tint, only the icon's alpha
  // counts and it is painted in the tint (symbolic icons).
  void Stamp(const Canvas& icon, int x0, int y0, const Rgba* tint = nullptr) {
    for (int y = 0; y < icon.H(); ++y)
      for (int x = 0; x < icon.W(); ++x) {
        const int tx = x0 + x, ty = y0 + y;
        if (tx < 0 || ty < 0 || tx >= w_ || ty >= h_) continue;
        const Rgba src = tint != nullptr ? Rgba{tint->r, tint->g, tint->b, icon.At(x, y).a} : icon.At(x, y);
        Rgba& dst = px_[static_cast<size_t>(ty) * w_ + tx];
        // Porter-Duff "over" in 8-bit steps.
        const int a = src.a, below = dst.a * (255 - a) / 255, out = a + below;
        if (out == 0) continue;
        auto mix = [&](uint8_t s0, uint8_t d0) { return static_cast<uint8_t>((s0 * a + d0 * below + out / 2) / out); };
        dst = {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), static_cast<uint8_t>(out)};
      }
  }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

// ---- Icons of the theme -------------------------------------------------------------------------

#ifndef UNEARTH_ICON_THEME_DIR
#define UNEARTH_ICON_THEME_DIR "/usr/share/icons/Adwaita"
#endif

Canvas ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("cannot read " + path.string());
  image.format = PNG_FORMAT_RGBA;
  Canvas c(static_cast<int>(image.width), static_cast<int>(image.height), kClear);
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path.string());
  }
  for (int y = 0; y < c.H(); ++y)
    for (int x = 0; x < c.W(); ++x) {
      const uint8_t* p = &bytes[(static_cast<size_t>(y) * c.W() + x) * 4];
      c.Fill(x, y, x + 1, y + 1, Rgba{p[0], p[1], p[2], p[3]});
    }
  return c;
}

// The theme's picture of an icon at a size it ships: "<size>x<size>/<context>/<name>.png", the
// symbolic form "<name>-symbolic.symbolic.png" when `symbolic`.
Canvas ThemeIcon(const std::string& name, int size, bool symbolic) {
  const fs::path theme = UNEARTH_ICON_THEME_DIR;
  const std::string file = symbolic ? name + "-symbolic.symbolic.png" : name + ".png";
  const std::string sizeDir = std::to_string(size) + "x" + std::to_string(size);
  for (const char* context : {"actions", "devices", "places", "status", "apps", "legacy", "ui", "emblems", "mimetypes"}) {
    const fs::path path = theme / sizeDir / context / file;
    if (fs::exists(path)) return ReadPng(path);
  }
  throw std::runtime_error("the icon theme " + theme.string() + " has no " + sizeDir + " " + file +
                           " (scripts/install-deps installs adwaita-icon-theme)");
}

// A symbolic icon of the theme, tinted and laid on the canvas centred in the box (x, y, size).
void StampSymbolic(Canvas& c, const std::string& name, int size, int x, int y, Rgba tint) {
  c.Stamp(ThemeIcon(name, size, true), x, y, &tint);
}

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

// Hover and pressed faces are darker than the normal one, so that white labels keep their contrast.
Rgba StateColour(Rgba base, int state) { return state == 1 ? Shade(base, 85) : state == 2 ? Shade(base, 72) : base; }

constexpr Rgba kSecondary{0x3A, 0x47, 0x55, 0xFF};  // the dark faces of Back, Refresh, Help: white labels 9.6:1

// Picture buttons are drawn keyed: their rounded corners take the key colour, so whatever lies
// under the button shows there.
Canvas DrawButton(int w, int h, int state, Rgba base) {
  Canvas c(w, h, Rgba{0xFF, 0x00, 0xFF, 0xFF});
  c.Rounded(0, 0, w, h, std::min(6, h / 4), StateColour(base, state));
  return c;
}

// A wide button with its icon in the square of its height at the left (the label stands beside
// it): 20-px icons on 36-px faces.
Canvas DrawIconButton(int w, int h, int state, Rgba base, const std::string& icon) {
  Canvas c = DrawButton(w, h, state, base);
  const int size = h >= 44 ? 24 : h >= 30 ? 16 : 16;
  StampSymbolic(c, icon, size, (h - size) / 2 + 2, (h - size) / 2, kWhite);
  return c;
}

// The icon of each picture that has one (the theme's names).
std::string PictureIcon(const std::string& base) {
  static const std::pair<const char*, const char*> icons[] = {
      {"Back", "go-previous"},           {"Refresh", "view-refresh"},   {"LoadImg", "media-optical"},
      {"Help", "help-browser"},          {"Scan", "system-search"},     {"PauseScan", "media-playback-pause"},
      {"SaveScan", "document-save-as"},  {"Recovery", "document-save"},
  };
  for (const auto& [name, icon] : icons)
    if (base == name) return icon;
  return {};
}

// The recovery modes' icons, by the words of their picture names.
std::string ModeIcon(const std::string& stem) {
  static const std::pair<const char*, const char*> icons[] = {
      {"AllRecovery", "drive-harddisk"}, {"DelRecovery", "user-trash"},    {"DelFile", "user-trash"},
      {"FormatRecovery", "drive-harddisk-system"}, {"PartFile", "drive-harddisk-system"},
      {"UsbRecovery", "media-removable"}, {"RecycleRecovery", "user-trash-full"}, {"DiskRecovery", "drive-multidisk"},
      {"DiskFile", "drive-multidisk"},  {"AndroidRecovery", "phone"},     {"NewAndroid", "phone"},
      {"IphoneRecovery", "phone-apple-iphone"}, {"NewApple", "phone-apple-iphone"}, {"Help", "help-browser"},
  };
  for (const auto& [word, icon] : icons)
    if (stem.find(word) != std::string::npos) return icon;
  return "drive-harddisk";
}

Canvas DrawPicture(const std::string& path) {
  const std::string folder = path.substr(0, path.find('/'));
  const std::string file = path.substr(path.find('/') + 1);
  const std::string stem = file.substr(0, file.rfind('.'));
  const int state = ButtonState(stem);

  if (folder == "Dlg") {
    if (stem == "MainDlg" || stem == "ChildDlg") {
      // Odd sizes: the nine-grid's default margins then leave a one-pixel centre, and the
      // rounded corners, the frame and the 35-px title band lie inside the corner margins.
      const int w = stem == "MainDlg" ? 901 : 561, h = stem == "MainDlg" ? 601 : 381;
      Canvas c(w, h, kKeyGreen);
      c.Rounded(0, 0, w, h, 7, Shade(kInk, 160));
      c.Rounded(1, 1, w - 1, h - 1, 6, kPaper);
      c.Rounded(1, 1, w - 1, 40, 6, kInk);
      c.Fill(1, 35, w - 1, 41, kPaper);
      c.Fill(1, 34, w - 1, 35, Shade(kInk, 130));
      return c;
    }
    if (stem == "DlgCorner") {
      // The right end of the pages' bottom strip, where their buttons stand; the pages carry its
      // left column on to their left edge, so the strip spans the page.
      Canvas c(536, 100, kInk);
      c.Fill(0, 0, 536, 1, Shade(kInk, 130));
      return c;
    }
    // Caption buttons: 28 x 24 on the title bar colour, the theme's window icons in white.
    const Rgba hover = stem.rfind("Close", 0) == 0 ? Rgba{0xC0, 0x39, 0x2B, 0xFF} : Shade(kInk, 130);
    Canvas c(28, 24, state == 0 ? kInk : state == 1 ? hover : Shade(hover, 80));
    const char* icon = stem.rfind("Close", 0) == 0 ? "window-close"
                       : stem.rfind("Max", 0) == 0 ? "window-maximize"
                       : stem.rfind("Min", 0) == 0 ? "window-minimize"
                                                   : "open-menu";
    StampSymbolic(c, icon, 16, 6, 4, kWhite);
    return c;
  }
  if (folder == "OldMianBtn") {
    // The classic menu's big buttons (139 x 184): the mode's icon above, the label below it.
    Canvas c = DrawButton(139, 184, state, stem.find("Help") != std::string::npos ? kSecondary : kAccent);
    StampSymbolic(c, ModeIcon(stem), 48, (139 - 48) / 2, 26, kWhite);
    return c;
  }
  if (folder == "NewMainBtn") {
    // The picture menu's tabs (200 x 68): dark faces, the selected one (D) darker with an accent
    // bar; the mode's icon at the left, the label from x = 67 on.
    Canvas c(200, 68, Rgba{0xFF, 0x00, 0xFF, 0xFF});
    const bool selected = EndsWith(stem, "D");
    c.Rounded(0, 0, 200, 67, 4, selected ? Shade(kInk, 75) : kInk);
    if (selected) c.Fill(0, 4, 5, 63, kAccent);
    StampSymbolic(c, ModeIcon(stem), 32, 20, 18, selected ? Rgba{0x00, 0x9D, 0xE6, 0xFF} : Rgba{0xB0, 0xB8, 0xC0, 0xFF});
    return c;
  }
  if (folder == "Dev") {
    if (EndsWith(file, ".png")) {
      // The tiles' icons: the theme's full-colour 48-px pictures; unallocated space faded.
      static const std::pair<const char*, const char*> icons[] = {
          {"PartIco", "drive-harddisk"},        {"PartSpace", "drive-harddisk"},   {"DiskIco", "drive-harddisk"},
          {"LoadScanSaveIco", "document-open"}, {"LoadImgIco", "media-optical"},   {"SetScanLocalIco", "folder"},
          {"SetScanDesktopIco", "user-desktop"}, {"SetScanRecycleIco", "user-trash"},
      };
      std::string name = "drive-harddisk";
      for (const auto& [picture, icon] : icons)
        if (stem == picture) name = icon;
      Canvas icon = ThemeIcon(name, 48, false);
      if (stem == "PartSpace")
        for (int y = 0; y < 48; ++y)
          for (int x = 0; x < 48; ++x) {
            Rgba p = icon.At(x, y);
            p.a = static_cast<uint8_t>(p.a / 2);
            icon.Fill(x, y, x + 1, y + 1, p);
          }
      return icon;
    }
    // Tile backgrounds at the tile's own size (253 x 60), copied unscaled.
    if (stem == "DevNormal") return Canvas(253, 60, kWhite);
    if (stem == "DevOver" || stem == "DevSel") {
      Canvas c(253, 60, kWhite);
      c.Rounded(1, 1, 252, 59, 4, stem == "DevOver" ? Shade(kAccent, 150) : kAccent);
      c.Rounded(2, 2, 251, 58, 3, stem == "DevOver" ? Shade(kAccent, 190) : Shade(kAccent, 170));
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
    if (stem == "ShowDev") {
      // Four 10 x 10 arrows: expanded, expanded and hovered, collapsed, collapsed and hovered.
      Canvas c(40, 10, kWhite);
      for (int k = 0; k < 4; ++k) {
        const Rgba ink = k % 2 ? kAccent : kInk;
        for (int i = 0; i < 4; ++i) {
          if (k < 2) c.Fill(k * 10 + 1 + i, 3 + i, k * 10 + 9 - i, 4 + i, ink);  // pointing down
          else c.Fill(k * 10 + 3 + i, 1 + i, k * 10 + 4 + i, 9 - i, ink);       // pointing right
        }
      }
      return c;
    }
    // The hovered header's ends: 91 x 27 on the left, 31 x 27 on the right.
    const bool left = stem == "ShowDevBtnLeft";
    Canvas c(left ? 91 : 31, 27, kWhite);
    c.Fill(0, 1, left ? 91 : 31, 27, Shade(kAccent, 190));
    c.Fill(0, 0, left ? 91 : 31, 1, kLine);
    c.Fill(0, 26, left ? 91 : 31, 27, kLine);
    if (left) c.Fill(0, 0, 1, 27, kLine);
    else c.Fill(30, 0, 31, 27, kLine);
    return c;
  }
  // Other/
  if (stem == "Splash") {
    // The splash window reads clicks in the close box (91, 364)-(345, 433) and the help box
    // (373, 364)-(626, 433), and draws its countdown into (210, 458)-(227, 486).
    Canvas c(660, 500, kPaper);
    c.Fill(0, 0, 660, 300, kInk);
    c.Fill(0, 300, 660, 306, kAccent);
    c.Rounded(60, 70, 150, 160, 14, kAccent);
    StampSymbolic(c, "drive-harddisk", 64, 73, 83, kWhite);
    c.Rounded(91, 364, 345, 433, 8, kAccent);
    StampSymbolic(c, "window-close", 32, 202, 382, kWhite);
    c.Rounded(373, 364, 626, 433, 8, kSecondary);
    StampSymbolic(c, "help-browser", 32, 483, 382, kWhite);
    c.Rounded(196, 452, 242, 492, 6, kInk);
    c.Frame(0, 0, 660, 500, kLine);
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
    // The mode menu's description panel: its texts are drawn in white over the whole clip box.
    Canvas c(660, 479, kInk);
    c.Fill(0, 0, 660, 4, kAccent);
    return c;
  }
  if (stem == "FileDlgBg") {
    // A pane background stretched as a nine-grid: odd sizes keep the frame in the margins.
    Canvas c(601, 401, kPaper);
    c.Frame(0, 0, 601, 401, kLine);
    return c;
  }
  const std::string base = stem.substr(0, stem.size() - 1);  // without the N / U / D ending
  if (base == "HelpVideoLink") {
    Canvas c(90, 20, kInk);
    c.Fill(0, 17, 90, 19, StateColour(Shade(kAccent, 150), state));
    return c;
  }
  if (base == "QQ") return DrawButton(100, 32, state, kAccent);
  // The mode menu's big buttons (160 x 48): the label alone.
  if (base == "BeginRecovery" || base == "HelpVideoBtn" || base == "Expert")
    return DrawButton(160, 48, state, base == "BeginRecovery" ? kAccent : kSecondary);
  // The pages' buttons (110 x 36): the actions that move on in the accent colour, the others dark.
  const std::string icon = PictureIcon(base);
  const bool primary = base == "Scan" || base == "Recovery" || base == "SaveScan" || base == "PauseScan";
  if (!icon.empty()) return DrawIconButton(110, 36, state, primary ? kAccent : kSecondary, icon);
  return DrawButton(110, 36, state, kAccent);
}

// The product's logo: a drive of the theme on the accent colour.
void DrawLogo(Canvas& c, int x, int y, int size) {
  c.Rounded(x, y, x + size, y + size, size / 5, kAccent);
  const int icon = size >= 44 ? 32 : size >= 30 ? 24 : 16;
  StampSymbolic(c, "drive-harddisk", icon, x + (size - icon) / 2, y + (size - icon) / 2, kWhite);
}

Canvas DrawBanner(const std::string& edition) {
  uint32_t hash = 2166136261u;
  for (char ch : edition) hash = (hash ^ static_cast<uint8_t>(ch)) * 16777619u;
  // The main window draws the banner at its own size: wide enough for a maximised window. The
  // product's name is drawn by the window beside the logo, from x = 75.
  constexpr int kWidth = 1920;
  Canvas c(kWidth, 80, kInk);
  const Rgba stripe{static_cast<uint8_t>(0x20 + hash % 0x60), static_cast<uint8_t>(0x70 + (hash >> 8) % 0x40),
                    static_cast<uint8_t>(0xA0 + (hash >> 16) % 0x40), 0xFF};
  c.Fill(0, 74, kWidth, 80, stripe);
  DrawLogo(c, 24, 18, 44);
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


// ---- Program resources ------------------------------------------------------------------------

constexpr Rgba kMagenta{0xFF, 0x00, 0xFF, 0xFF};  // key colour of the push-button pictures
constexpr Rgba kBlack{0x00, 0x00, 0x00, 0xFF};    // key colour of the check images
constexpr Rgba kBox{0x8A, 0x94, 0x9E, 0xFF};      // check-box frames

// A push-button picture: a rounded face on the key colour, so the window region drops the
// corners; the radius stays inside the nine-grid corner margins.
Canvas DrawPushButton(int w, int h, Rgba face, Rgba rim) {
  Canvas c(w, h, kMagenta);
  c.Rounded(0, 0, w, h, 4, rim);
  c.Rounded(1, 1, w - 1, h - 1, 3, face);
  return c;
}

// A tab drawn as a button, open at the bottom: the pressed one (joined) takes the page's colour
// and no bottom line, so it merges with the page under it.
Canvas DrawTab(Rgba face, bool joined) {
  constexpr Rgba rim{0xCA, 0xCC, 0xCF, 0xFF};  // the page frame's colour
  Canvas c(24, 24, kMagenta);
  c.Rounded(0, 0, 24, 10, 3, rim);
  c.Fill(0, 4, 24, 24, rim);
  c.Rounded(1, 1, 23, 10, 2, face);
  c.Fill(1, 4, 23, joined ? 24 : 23, face);
  return c;
}

// A 16 x 16 check image on black (transparent): a framed white box, optionally a tick or a bar.
Canvas DrawCheckImage(int mark, Rgba background) {
  Canvas c(16, 16, background);
  c.Fill(1, 1, 14, 14, kBox);
  c.Fill(2, 2, 13, 13, kWhite);
  if (mark == 1) {
    for (int i = 0; i < 3; ++i) c.Fill(4 + i, 7 + i, 6 + i, 9 + i, kAccent);
    for (int i = 0; i < 5; ++i) c.Fill(7 + i, 9 - i, 9 + i, 11 - i, kAccent);
  }
  if (mark == 2) c.Fill(4, 7, 11, 9, kAccent);
  return c;
}

Canvas DrawRadioImage(bool checked) {
  Canvas c(12, 12, kBlack);
  c.Disc(5, 5, 5, kBox);
  c.Disc(5, 5, 4, kWhite);
  if (checked) c.Disc(5, 5, 2, kAccent);
  return c;
}

Canvas DrawTriangle(bool up) {
  Canvas c(16, 16, kClear);
  for (int row = 0; row < 5; ++row) {
    const int y = up ? 5 + row : 10 - row;
    c.Fill(8 - row - 1, y, 8 + row + 1, y + 1, Shade(kInk, 150));
  }
  return c;
}

Canvas DrawPage(int size) {
  Canvas c(size, size, kClear);
  const int m = size / 6;
  c.Fill(m + 2, 1, size - m - 2, size - 1, kBox);
  c.Fill(m + 3, 2, size - m - 3, size - 2, kWhite);
  for (int y = size / 3; y < size - 4; y += 3) c.Fill(m + 5, y, size - m - 5, y + 1, kLine);
  return c;
}

// Menu glyphs: 16 x 16 on white, the theme's icons in the accent colour.
Canvas DrawMenuGlyph(int id) {
  Canvas c(16, 16, kWhite);
  const char* icon = "document-open";
  Rgba tint = kAccent;
  switch (id) {
    case 350: case 388: icon = "document-open"; break;   // open
    case 351: icon = "document-save"; break;             // recover
    case 352: icon = "view-list"; break;                 // detail list
    case 353: icon = "view-grid"; break;                 // thumbnails
    case 354: icon = "window-close"; tint = {0xC0, 0x39, 0x2B, 0xFF}; break;
    default: icon = "document-edit"; break;              // rename
  }
  StampSymbolic(c, icon, 16, 0, 0, tint);
  return c;
}

// The main window's own pictures: the bottom-row buttons (356 normal, 361 hover and pressed) with
// their globe and info icons (357, 358), the caption's menu button (401 normal, 400 hover) with its
// lines icon (404), and the about and website entries of the caption menu (393, 394).
void WriteMainWindowResources(const fs::path& out) {
  auto bmp = [&](int id, const Canvas& c) { WriteBytes(out / (std::to_string(id) + ".bmp"), EncodeBmp(c)); };
  auto png = [&](int id, const Canvas& c) { WriteBytes(out / (std::to_string(id) + ".png"), EncodePng(c)); };
  bmp(356, DrawPushButton(86, 25, kSecondary, Shade(kSecondary, 80)));
  bmp(361, DrawPushButton(86, 25, kAccent, Shade(kAccent, 80)));
  bmp(401, DrawPushButton(56, 21, Shade(kInk, 120), Shade(kInk, 150)));
  bmp(400, DrawPushButton(56, 21, kAccent, Shade(kAccent, 130)));
  auto symbolic = [](const char* name, int size, Rgba background, Rgba tint) {
    Canvas c(size, size, background);
    StampSymbolic(c, name, size, 0, 0, tint);
    return c;
  };
  png(357, symbolic("web-browser", 16, kClear, kWhite));
  png(358, symbolic("help-about", 16, kClear, kWhite));
  png(404, symbolic("open-menu", 16, kClear, kWhite));
  bmp(393, symbolic("help-about", 16, kWhite, kAccent));
  bmp(394, symbolic("web-browser", 16, kWhite, kAccent));
}

// The preview window's loading animation: 32 frames of 48 x 48 side by side, twelve dots on a
// ring with the bright one a step further round in each frame.
Canvas DrawLoadingStrip() {
  constexpr int kFrames = 32, kSize = 48, kDots = 12;
  Canvas c(kFrames * kSize, kSize, kWhite);
  for (int f = 0; f < kFrames; ++f) {
    const double head = 2 * 3.14159265358979 * f / kFrames;
    for (int d = 0; d < kDots; ++d) {
      const double angle = head - 2 * 3.14159265358979 * d / kDots;
      const int cx = f * kSize + 24 + static_cast<int>(std::lround(16 * std::sin(angle)));
      const int cy = 24 - static_cast<int>(std::lround(16 * std::cos(angle)));
      c.Disc(cx, cy, d == 0 ? 4 : 3, Shade(kAccent, 100 + d * 7));
    }
  }
  return c;
}

// The preview pane's play (410) and pause (411) buttons, 24 x 24 on the key colour.
Canvas DrawPlayButton(bool pause) {
  Canvas c = DrawPushButton(24, 24, kAccent, Shade(kAccent, 70));
  StampSymbolic(c, pause ? "media-playback-pause" : "media-playback-start", 16, 4, 4, kWhite);
  return c;
}

void WriteProgramResources(const fs::path& out) {
  fs::create_directories(out);
  auto bmp = [&](int id, const Canvas& c) { WriteBytes(out / (std::to_string(id) + ".bmp"), EncodeBmp(c)); };
  auto png = [&](int id, const Canvas& c) { WriteBytes(out / (std::to_string(id) + ".png"), EncodePng(c)); };

  // Four 16 x 16 state images on white: unused, unchecked, checked, partly checked.
  Canvas states(64, 16, kWhite);
  for (int i = 1; i < 4; ++i) {
    const Canvas one = DrawCheckImage(i == 2 ? 1 : i == 3 ? 2 : 0, kWhite);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) states.Fill(i * 16 + x, y, i * 16 + x + 1, y + 1, one.At(x, y));
  }
  bmp(129, states);

  bmp(157, DrawPushButton(72, 26, kAccent, Shade(kAccent, 70)));              // normal
  bmp(158, DrawPushButton(72, 26, Shade(kAccent, 85), Shade(kAccent, 65)));   // hover
  bmp(155, DrawPushButton(72, 26, Shade(kAccent, 72), Shade(kAccent, 55)));   // pressed
  bmp(154, DrawPushButton(24, 24, Rgba{0xB8, 0xC0, 0xC8, 0xFF}, Rgba{0x9A, 0xA3, 0xAD, 0xFF}));  // disabled
  {
    Canvas focus = DrawPushButton(72, 26, kAccent, Shade(kInk, 100));         // focus: dark rim
    focus.Frame(2, 2, 70, 24, Shade(kAccent, 140));
    bmp(156, focus);
  }

  {
    Canvas header(100, 23, Rgba{0xF7, 0xF8, 0xFA, 0xFF});
    header.Fill(0, 11, 100, 22, Rgba{0xEE, 0xF1, 0xF4, 0xFF});
    header.Fill(0, 22, 100, 23, kLine);
    bmp(170, header);
  }
  bmp(249, DrawTab(kPaper, true));                         // pressed
  bmp(250, DrawTab(Rgba{0xE4, 0xE8, 0xEC, 0xFF}, false));  // normal
  bmp(251, DrawTab(Rgba{0xEE, 0xF1, 0xF4, 0xFF}, false));  // hover
  bmp(172, DrawCheckImage(0, kBlack));
  bmp(173, DrawCheckImage(1, kBlack));
  bmp(237, DrawCheckImage(2, kBlack));
  bmp(176, DrawRadioImage(false));
  bmp(177, DrawRadioImage(true));
  for (int id = 350; id <= 355; ++id) bmp(id, DrawMenuGlyph(id));
  bmp(388, DrawMenuGlyph(388));

  // The results page: the view-style buttons
  // (326 / 324 thumbnails, 327 / 325 detail list, on the key colour) and the device page's
  // settings switch (391, 392).
  auto styleButton = [&](bool thumbnails, bool first) {
    Canvas c(24, 24, kMagenta);
    c.Rounded(0, 0, 24, 24, 3, first ? kAccent : Shade(kAccent, 170));
    StampSymbolic(c, thumbnails ? "view-grid" : "view-list", 16, 4, 4, first ? kWhite : kInk);
    return c;
  };
  bmp(326, styleButton(true, true));
  bmp(324, styleButton(true, false));
  bmp(327, styleButton(false, true));
  bmp(325, styleButton(false, false));
  bmp(391, DrawCheckImage(0, kBlack));
  bmp(392, DrawCheckImage(1, kBlack));

  {
    Canvas app(32, 32, kClear);
    DrawLogo(app, 0, 0, 32);
    png(128, app);
  }
  {
    Canvas separator(12, 16, kClear);
    separator.Fill(5, 2, 6, 14, kLine);
    separator.Fill(6, 2, 7, 14, kWhite);
    png(171, separator);
  }
  WriteMainWindowResources(out);
  png(182, DrawPage(32));

  bmp(279, DrawLoadingStrip());
  bmp(410, DrawPlayButton(false));
  bmp(411, DrawPlayButton(true));
  png(236, DrawTriangle(true));
  png(243, DrawTriangle(false));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--resources") {
      WriteProgramResources(argv[2]);
      return 0;
    }
    if (argc < 4) {
      std::cerr << "usage: unearth_skingen OUTFOLDER BRAND EDITION... | --resources OUTFOLDER\n";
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
