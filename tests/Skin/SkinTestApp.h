// The one application object of the skin tests, with the fonts, theme and skin pictures that the
// skinned windows need. Fixed DPI and style keep pixel tests and screenshots stable.
#pragma once

#include <QApplication>
#include <QImage>
#include <QStyleFactory>

#include <string>

#include "Base/ConfigStore.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

inline QApplication& SkinTestApp() {
  static QApplication* app = [] {
    qputenv("QT_FONT_DPI", "96");
    static int argc = 1;
    static char name[] = "test_Skin";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    InitSkinTheme();
    InitUiFonts();
    std::u16string error;
    InitSoftCfg(error);  // the build's Recovery.dat and Base.dat lie beside the test
    return a;
  }();
  return *app;
}

// A solid image of a 0x00BBGGRR colour.
inline QImage SolidImage(int w, int h, uint32_t ref) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(ColorFromRef(ref));
  return image;
}

inline uint32_t RefAt(const QImage& image, int x, int y) {
  const QRgb c = image.pixel(x, y);
  return static_cast<uint32_t>(qRed(c)) | static_cast<uint32_t>(qGreen(c)) << 8 | static_cast<uint32_t>(qBlue(c)) << 16;
}
