/*
 * Checks the skin's picture and font helpers against inputs built in the test: the UI face and
 * element heights picked from a given font list, the fitting of a picture into a client area, the
 * picture view's loading through the desktop decoders and a swappable decode hook, the file-icon
 * cache and the splash countdown. The splash tests share a fixture that installs hooks, shows the
 * splash with its timer stopped and drives it by calling Tick by hand. Global state that a test
 * changes (font detection, decode hook, splash flags) is put back before it ends.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFontMetrics>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

#include "Skin/PicWnd.h"
#include "Skin/SplashWnd.h"
#include "Skin/SysIcon.h"
#include "Skin/UiFonts.h"
#include "SkinTestApp.h"

namespace {

// The Chinese texts of the interface are drawn with real glyphs: two different words in the UI
// font give two different pictures with ink (without a font that has them, both are the same
// boxes).
TEST(UiFonts, ChineseTextsShowGlyphsNotBoxes) {
  SkinTestApp();
  auto draw = [](const QString& text) {
    QImage image(64, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(CreateUiFont(QStringLiteral("MenuNom")));
    p.setPen(Qt::black);
    p.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
  };
  // Counts pixels darker than mid-grey; two glyphs drawn on the 64x40 white picture must give more
  // than 20.
  auto inked = [](const QImage& image) {
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    return dark;
  };
  const QImage recover = draw(QStringLiteral("恢复")), file = draw(QStringLiteral("文件"));
  EXPECT_GT(inked(recover), 20);
  EXPECT_GT(inked(file), 20);
  // A missing glyph falls back to the same box for both words, so the two pictures would be equal.
  EXPECT_NE(recover, file);
}

TEST(UiFonts, FacesAndHeightsByInstalledFonts) {
  SkinTestApp();
  struct Case {
    QStringList installed;
    QString face;
    int menuBtn;
  };
  // The chosen face sets MenuBtn's height: 21 with the face in the second and third cases, 19
  // otherwise; an unknown element stays at 19 whatever the face.
  const Case cases[] = {
      {{QStringLiteral("Times New Roman"), QStringLiteral("DejaVu Sans")}, QStringLiteral("Times New Roman"), 19},
      {{QStringLiteral("Microsoft YaHei"), QStringLiteral("Times New Roman")}, QStringLiteral("Microsoft YaHei"), 21},
      {{QString::fromUtf8("微软雅黑")}, QString::fromUtf8("微软雅黑"), 21},
      {{QStringLiteral("microsoft yahei")}, DefaultSansFace(), 19},  // names compare exactly
      {{}, DefaultSansFace(), 19},
  };
  for (const Case& c : cases) {
    DetectUiFonts(c.installed);
    EXPECT_EQ(GetUiFontFace(), c.face);
    EXPECT_EQ(GetUiFontSize(QStringLiteral("MenuBtn")), c.menuBtn);
    EXPECT_EQ(GetUiFontSize(QStringLiteral("NoSuchElement")), 19);
  }
  // With no list the system's own fonts are detected, so later tests see the real face.
  DetectUiFonts();
  EXPECT_FALSE(DefaultSansFace().isEmpty());
  EXPECT_EQ(GetUiFontSize(QStringLiteral("Banner")), 36);
  // A font's height in the system's measure is its line height.
  for (int cell : {15, 19, 36}) {
    // The line height must lie within two pixels below the cell and never above it: for 19, from
    // 17 to 19.
    const QFont font = FontWithCellHeight(DefaultSansFace(), cell);
    EXPECT_LE(QFontMetrics(font).height(), cell);
    EXPECT_GE(QFontMetrics(font).height(), cell - 2);
  }
}

// Pictures are only scaled down: 800x600 into 400x400 becomes 400x300 at y (400-300)/2 = 50; a
// 100x50 picture stays unscaled at ((400-100)/2, (400-50)/2) = (150, 175). An empty client or
// picture gives a null rectangle.
TEST(PictureFit, FittedAndCentred) {
  struct Case {
    QSize client, picture;
    QRect drawn;
  };
  const Case cases[] = {
      {{400, 400}, {800, 600}, QRect(QPoint(0, 50), QPoint(399, 349))},  // the width limits
      {{400, 400}, {600, 800}, QRect(QPoint(50, 0), QPoint(349, 399))},  // the height limits
      {{400, 400}, {100, 50}, QRect(150, 175, 100, 50)},                 // fits: unscaled
      {{400, 400}, {400, 400}, QRect(0, 0, 400, 400)},
      {{0, 400}, {100, 50}, QRect()},                                    // nothing to draw into
      {{400, 0}, {800, 600}, QRect()},
      {{400, 400}, {0, 0}, QRect()},
  };
  for (const Case& c : cases) EXPECT_EQ(FitPicture(c.client, c.picture), c.drawn) << c.picture.width() << "x" << c.picture.height();
}

QByteArray Encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A BMP header that claims a picture of w x h pixels, followed by a little pixel data.
QByteArray ClaimedBmp(int32_t w, int32_t h) {
  // The 14-byte file header and the 40-byte info header make 54, followed by only 64 bytes of
  // pixels, far fewer than the claimed size needs. put32 writes little-endian.
  QByteArray b(54 + 64, '\0');
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  // The cast keeps the two's-complement bits, so -5 reaches the header as a negative width.
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  return b;
}

TEST(PicWnd, LoadsDrawsAndRefusesHostilePictures) {
  SkinTestApp();
  CPicWnd view;
  view.resize(400, 400);
  QImage picture(800, 600, QImage::Format_RGB32);
  picture.fill(Qt::red);
  const QByteArray png = Encoded(picture, "PNG");
  view.LoadPicture(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<uint32_t>(png.size()), 0);
  ASSERT_EQ(view.Picture().size(), QSize(800, 600));
  QImage shot = view.grab().toImage();
  // The same fit as in FitPicture: 800x600 in 400x400 drawn from y 50 to 349.
  EXPECT_EQ(view.DrawnRect(), QRect(QPoint(0, 50), QPoint(399, 349)));
  // RefAt gives red as 0x0000FF, with red in the low byte; y 40 lies above the picture and stays
  // white.
  EXPECT_EQ(RefAt(shot, 200, 40), 0xFFFFFFu);
  EXPECT_EQ(RefAt(shot, 200, 200), 0x0000FFu);
  EXPECT_EQ(RefAt(shot, 0, 200), kEditBorderRef);  // the frame
  EXPECT_EQ(RefAt(shot, 150, 0), 0xFFFFFFu);       // open under the second tab
  EXPECT_EQ(RefAt(shot, 100, 0), kEditBorderRef);

  // No data keeps the picture; a picture claiming 400 megapixels is refused before decoding.
  view.LoadPicture(nullptr, 10, 0);
  EXPECT_FALSE(view.Picture().isNull());
  // 20000 x 20000 claims 400 million pixels from a header alone.
  const QByteArray huge = ClaimedBmp(20000, 20000);
  view.LoadPicture(reinterpret_cast<const uint8_t*>(huge.constData()), static_cast<uint32_t>(huge.size()), 0);
  EXPECT_TRUE(view.Picture().isNull());
  const QByteArray negative = ClaimedBmp(-5, 3);
  view.LoadPicture(reinterpret_cast<const uint8_t*>(negative.constData()), static_cast<uint32_t>(negative.size()), 0);
  EXPECT_TRUE(view.Picture().isNull());
  // With no picture the message is drawn; the row at y 20 between x 10 and 199 must hold a pixel
  // that isn't white.
  view.SetMessageText(QStringLiteral("This file cannot be shown."));
  shot = view.grab().toImage();
  bool inked = false;
  for (int x = 10; x < 200; ++x) inked = inked || RefAt(shot, x, 20) != 0xFFFFFFu;
  EXPECT_TRUE(inked);

  // A hook stands in for the imaging kit's types.
  SetPictureDecodeHook([](const uint8_t*, uint32_t, uint8_t typeId, QImage& image, bool&) {
    // The width is the type id, so the picture's size tells which type the hook was called with.
    image = QImage(typeId, 10, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return true;
  });
  view.LoadPicture(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<uint32_t>(png.size()), 45);
  // With a nonzero type and a hook that succeeds, even a PNG the desktop could read is decoded by
  // the hook.
  EXPECT_EQ(view.Picture().size(), QSize(45, 10));
  // What the desktop's decoders cannot read goes to the kit, whatever its type.
  const QByteArray unknown("a picture only the kit reads");
  view.LoadPicture(reinterpret_cast<const uint8_t*>(unknown.constData()), static_cast<uint32_t>(unknown.size()), 150);
  EXPECT_EQ(view.Picture().size(), QSize(150, 10));
  // And what the kit cannot read, to the desktop's decoders.
  SetPictureDecodeHook([](const uint8_t*, uint32_t, uint8_t, QImage&, bool&) { return false; });
  view.LoadPicture(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<uint32_t>(png.size()), 45);
  // The hook failing on a nonzero type lets the desktop decoders read the PNG.
  EXPECT_EQ(view.Picture().size(), QSize(800, 600));
  // Cleared so that later tests decode without the hook.
  SetPictureDecodeHook(nullptr);
}

TEST(PicWnd, DamagedPicturesNeverCrash) {
  SkinTestApp();
  QImage source(37, 23, QImage::Format_RGB32);
  for (int y = 0; y < source.height(); ++y)
    for (int x = 0; x < source.width(); ++x) source.setPixel(x, y, qRgb(x * 7, y * 11, (x ^ y) * 5));
  CPicWnd view;
  view.resize(120, 80);
  // A fixed seed makes every run damage the bytes in the same way.
  QRandomGenerator random(29);
  for (const char* format : {"PNG", "BMP", "JPEG", "GIF"}) {
    const QByteArray clean = Encoded(source, format);
    for (int round = 0; round < 150; ++round) {
      QByteArray bytes = clean;
      // Every third round cuts the data to a random length below its size.
      if (round % 3 == 0) bytes.truncate(static_cast<qsizetype>(random.bounded(static_cast<quint32>(bytes.size()))));
      const int flips = 1 + static_cast<int>(random.bounded(8u));
      // Overwrites 1 to 8 random bytes; the loop stops if the cut left nothing.
      for (int i = 0; i < flips && !bytes.isEmpty(); ++i)
        bytes[static_cast<qsizetype>(random.bounded(static_cast<quint32>(bytes.size())))] = static_cast<char>(random.bounded(256u));
      view.LoadPicture(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<uint32_t>(bytes.size()), 0);
      // Grabbing forces a paint, so whatever the damaged data left behind is drawn as well.
      view.grab();
    }
  }
  // The test passes just by reaching here without a crash.
  SUCCEED();
}

TEST(SysIcon, OneLookupPerExtension) {
  SkinTestApp();
  CSysIcon icons;
  QImage canvas(100, 100, QImage::Format_ARGB32);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  icons.DrawFileIcon(QRect(0, 0, 100, 100), p, QStringLiteral("a.TXT"));
  icons.DrawFileIcon(QRect(0, 0, 100, 100), p, QStringLiteral("b.txt"));
  // Extensions are matched without case, so a.TXT and b.txt cost one lookup.
  EXPECT_EQ(icons.LookupCount(), 1);
  icons.DrawFileIcon(QRect(0, 0, 100, 100), p, QStringLiteral("README"));
  icons.DrawFileIcon(QRect(0, 0, 100, 100), p, QString());
  // A name without an extension and an empty name trigger no lookup.
  EXPECT_EQ(icons.LookupCount(), 1);
  icons.DrawFileIcon(QRect(0, 0, 100, 100), p, QStringLiteral("photo.jpg"));
  EXPECT_EQ(icons.LookupCount(), 2);
  p.end();
  // A 48-pixel icon centred in 100 spans (100-48)/2 = 26 to 73.
  EXPECT_GT(qAlpha(canvas.pixel(50, 50)), 0);  // drawn centred (48 px icon: 26..73)
  EXPECT_EQ(qAlpha(canvas.pixel(10, 10)), 0);
}

class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    placed = 0;
    helpOpened = 0;
    // Counts how often the main window is placed once the splash has gone.
    SetPlaceMainWindowHook([] { ++placed; });
    SplashEnabled = 1;
    SplashPaused = 0;
    ShowSplashWindow(nullptr, [] { ++helpOpened; });
    ASSERT_NE(SplashWindow, nullptr);
    // The tests tick by hand: the window's own 100-ms timer would add ticks whenever events run.
    for (QTimer* timer : SplashWindow->findChildren<QTimer*>()) timer->stop();
  }
  void TearDown() override {
    // SplashWindow is already null when a test has closed it, and deleting null does nothing.
    delete SplashWindow;
    SplashEnabled = 0;
    SplashPaused = 0;
    SetPlaceMainWindowHook(nullptr);
  }
  static void Ticks(int n) {
    // Stops as soon as the splash has destroyed itself.
    for (int i = 0; i < n && SplashWindow != nullptr; ++i) SplashWindow->Tick();
  }
  static void Settle() {
    // Runs pending deferred deletions, up to five passes, so a splash that scheduled its own
    // deletion is destroyed and SplashWindow reads null.
    for (int i = 0; i < 5 && SplashWindow != nullptr; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Static so that the captureless hook lambdas can count into them.
  static inline int placed = 0;
  static inline int helpOpened = 0;
};

TEST_F(SplashTest, ThirtyTicksThenClosed) {
  EXPECT_GE(SplashWindow->width(), 640);
  EXPECT_GE(SplashWindow->height(), 500);
  EXPECT_EQ(SplashCountdown, 30u);
  // A second call while a splash is shown does not restart it: 29 ticks later the count reads 1,
  // not 30 minus 29 from a fresh start.
  ShowSplashWindow(nullptr, {});  // only one splash at a time
  Ticks(29);
  EXPECT_EQ(SplashCountdown, 1u);
  Ticks(1);
  EXPECT_EQ(SplashCountdown, 0u);
  // At zero the splash still shows; only the next tick closes it and places the main window, once.
  EXPECT_TRUE(SplashWindow->isVisible());
  EXPECT_EQ(placed, 0);
  Ticks(1);
  Settle();
  EXPECT_EQ(SplashWindow, nullptr);
  EXPECT_EQ(placed, 1);
}

TEST_F(SplashTest, PauseHoldsAndTheCloseBoxEndsItAtTheNextTick) {
  Ticks(5);
  SplashPaused = 1;
  Ticks(10);
  // Five ticks take 30 to 25; paused ticks leave it there.
  EXPECT_EQ(SplashCountdown, 25u);
  // The help box opens the help and leaves the countdown as it was.
  QTest::mouseClick(SplashWindow, Qt::LeftButton, {}, CSplashWnd::kHelpBox.center());
  EXPECT_EQ(helpOpened, 1);
  EXPECT_EQ(SplashCountdown, 25u);
  // A click outside the help box sets the countdown to 0 without opening the help; the window
  // closes at the next tick.
  QTest::mouseClick(SplashWindow, Qt::LeftButton, {}, QPoint(100, 400));
  EXPECT_EQ(helpOpened, 1);
  EXPECT_EQ(SplashCountdown, 0u);
  Ticks(1);
  Settle();
  EXPECT_EQ(SplashWindow, nullptr);
  EXPECT_EQ(placed, 1);
}

TEST(Splash, NothingWhenDisabled) {
  SkinTestApp();
  // With the splash disabled no window is made, so no hook or fixture is needed.
  SplashEnabled = 0;
  ShowSplashWindow(nullptr, {});
  EXPECT_EQ(SplashWindow, nullptr);
}

}  // namespace
