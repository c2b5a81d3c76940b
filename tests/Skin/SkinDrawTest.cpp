/*
 * Checks the drawing helpers: BGR colour refs, BMP decoding from bytes, CStretchDC stretching a
 * picture around fixed margins, CBitmapDC resource loading, regions built from a key colour,
 * parent-background drawing, JPEG thumbnails and premultiplied skin pictures. DistinctPicture
 * gives every source pixel its own colour and DistinctRef computes that same colour, so each
 * output pixel of a stretch can be traced back to the source pixel it came from. BmpBytes turns a
 * test picture into the BMP bytes the loaders read.
 */
#include "Skin/SkinDraw.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QWidget>

#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/SkinPictures.h"
#include "FoundFiles/VolumeRecord.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinBase.h"
#include "SkinTestApp.h"

namespace {

// A BMP file of the image's pixels (24-bit, as the skin pictures are).
QByteArray BmpBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.convertToFormat(QImage::Format_RGB888).save(&buffer, "BMP");
  return bytes;
}

// An n x n picture whose every pixel has its own colour 0x00BBGGRR = (y * n + x + 1) * 0x10.
QImage DistinctPicture(int n) {
  QImage image(n, n, QImage::Format_RGB32);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) image.setPixel(x, y, RgbFromRef(static_cast<uint32_t>((y * n + x + 1) * 0x10)));
  return image;
}

// Uses the same formula as DistinctPicture, giving the ref a pixel copied from source (x, y) must
// carry.
uint32_t DistinctRef(int n, int x, int y) { return static_cast<uint32_t>((y * n + x + 1) * 0x10); }

TEST(SkinColour, RefsAreBlueGreenRed) {
  // A ref's low byte is red and its high byte is blue: 0xCCEFFF gives red 0xFF, green 0xEF and
  // blue 0xCC.
  EXPECT_EQ(ColorFromRef(0xCCEFFF), QColor(0xFF, 0xEF, 0xCC));
  EXPECT_EQ(ColorFromRef(0xE69D00), QColor(0x00, 0x9D, 0xE6));  // a blue
}

TEST(BmpBytes, ShortOrForeignBytesLeaveTheTargetAlone) {
  SkinTestApp();
  const QImage before = SolidImage(2, 2, 0x123456);
  const QByteArray good = BmpBytes(DistinctPicture(3));
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  // 14 bytes is only the BMP file header, and "BA" replaces the "BM" signature.
  const Case cases[] = {
      {"14 bytes", good.left(14)},
      {"BA magic", QByteArray("BA") + good.mid(2)},
  };
  for (const Case& c : cases) {
    QImage target = before;
    EXPECT_FALSE(LoadBitmapFromBmpBytes(target, c.bytes.constData(), static_cast<uint32_t>(c.bytes.size()))) << c.name;
    // A failed load leaves the target exactly as it was.
    EXPECT_EQ(target, before) << c.name;
  }
  QImage target = before;
  ASSERT_TRUE(LoadBitmapFromBmpBytes(target, good.constData(), static_cast<uint32_t>(good.size())));
  ASSERT_EQ(target.size(), QSize(3, 3));
  // Decoded pixel (2, 1) carries its source colour, 0x60.
  EXPECT_EQ(RefAt(target, 2, 1), DistinctRef(3, 2, 1));
  // A BMP whose pixels are cut off still replaces the target (with nothing).
  const QByteArray cut = good.left(40);
  EXPECT_TRUE(LoadBitmapFromBmpBytes(target, cut.constData(), static_cast<uint32_t>(cut.size())));
  EXPECT_TRUE(target.isNull());
}

// bytes_ and skin_ are members so the BMP buffer, and the SkinPicture pointing into it, stay alive
// after Load returns until the next Load replaces them.
class StretchTest : public ::testing::Test {
 protected:
  // Loads the picture through the skin-picture path, as the dialogs do.
  bool Load(CStretchDC& dc, const QImage& picture) {
    bytes_ = BmpBytes(picture);
    skin_ = {bytes_.constData(), static_cast<uint32_t>(bytes_.size())};
    return dc.LoadFromMemory(&skin_);
  }
  void SetUp() override { SkinTestApp(); }
  QByteArray bytes_;
  SkinPicture skin_;
};

TEST_F(StretchTest, OddSourceStretchesItsOneMiddlePixel) {
  CStretchDC dc;
  ASSERT_TRUE(Load(dc, DistinctPicture(3)));
  // A 3 x 3 source gives 1 px to each of the twelve margins, leaving one middle pixel.
  for (int m = 0; m < 12; ++m) EXPECT_EQ(dc.MarginAt(static_cast<CStretchDC::Margin>(m)), 1);
  ASSERT_TRUE(dc.Render(100, 50));
  const QImage& out = dc.Image();
  ASSERT_EQ(out.size(), QSize(100, 50));
  struct Probe {
    int x, y, sx, sy;
  };
  // Each probe names the source pixel (sx, sy) expected at target (x, y). Corners copy the source
  // corners, edge pixels repeat the source's middle edge pixel, and every centre pixel is source
  // (1, 1).
  const Probe probes[] = {
      {0, 0, 0, 0}, {99, 0, 2, 0}, {0, 49, 0, 2}, {99, 49, 2, 2},      // corners, copied
      {1, 0, 1, 0}, {50, 0, 1, 0}, {98, 0, 1, 0},                      // top edge
      {50, 49, 1, 2}, {0, 25, 0, 1}, {99, 1, 2, 1}, {99, 48, 2, 1},    // other edges
      {1, 1, 1, 1}, {50, 25, 1, 1}, {98, 48, 1, 1},                    // centre
  };
  for (const Probe& p : probes)
    EXPECT_EQ(RefAt(out, p.x, p.y), DistinctRef(3, p.sx, p.sy)) << p.x << "," << p.y;
}

TEST_F(StretchTest, EvenSourceHasATwoPixelCentre) {
  CStretchDC dc;
  ASSERT_TRUE(Load(dc, DistinctPicture(4)));
  // A 4 x 4 source still has 1 px margins, so its centre is 2 x 2.
  EXPECT_EQ(dc.MarginAt(CStretchDC::kTopLeftWidth), 1);
  ASSERT_TRUE(dc.Render(40, 40));
  const QImage& out = dc.Image();
  EXPECT_EQ(RefAt(out, 0, 0), DistinctRef(4, 0, 0));
  EXPECT_EQ(RefAt(out, 39, 39), DistinctRef(4, 3, 3));
  // The centre spreads the two middle columns: the left half of the target centre comes from
  // column 1, the right half from column 2 (smoothly blended between).
  EXPECT_EQ(RefAt(out, 39, 1), DistinctRef(4, 3, 1));
  // Near the left of the stretched top edge the colour comes from column 1, and near the right
  // from column 2; at x 20 the blend differs from pure column 1.
  EXPECT_EQ(RefAt(out, 2, 0), DistinctRef(4, 1, 0));
  EXPECT_EQ(RefAt(out, 37, 0), DistinctRef(4, 2, 0));
  EXPECT_NE(RefAt(out, 20, 0), DistinctRef(4, 1, 0));
}

TEST_F(StretchTest, RenderFailsWithoutSizeOrSource) {
  CStretchDC dc;
  EXPECT_FALSE(dc.Render(10, 10));  // nothing loaded
  EXPECT_TRUE(dc.IsEmpty());
  ASSERT_TRUE(Load(dc, DistinctPicture(3)));
  ASSERT_TRUE(dc.Render(10, 10));
  // A zero size fails and empties the DC even right after a good render.
  EXPECT_FALSE(dc.Render(0, 0));
  EXPECT_TRUE(dc.IsEmpty());
  // A target smaller than the margins keeps the corners, the top ones last.
  ASSERT_TRUE(Load(dc, DistinctPicture(5)));
  // The 3 px target is narrower than the 5 x 5 source's two corners together, so they overlap; (2,
  // 0) ends up holding the source's top-right pixel (4, 0).
  ASSERT_TRUE(dc.Render(3, 3));
  EXPECT_EQ(RefAt(dc.Image(), 0, 0), DistinctRef(5, 0, 0));
  EXPECT_EQ(RefAt(dc.Image(), 2, 0), DistinctRef(5, 4, 0));
}

TEST(BitmapDC, ResourcesLoadAndIdZeroKeepsWhatWasHeld) {
  SkinTestApp();
  CBitmapDC dc;
  ASSERT_TRUE(dc.LoadFromResource(157));
  EXPECT_EQ(dc.Size(), QSize(72, 26));
  // Id 0 fails but keeps the picture already held, while an unknown id fails and empties the DC.
  EXPECT_FALSE(dc.LoadFromResource(0));
  EXPECT_EQ(dc.Size(), QSize(72, 26));
  EXPECT_FALSE(dc.IsEmpty());
  EXPECT_FALSE(dc.LoadFromResource(9999));
  EXPECT_TRUE(dc.IsEmpty());
  // A null SkinPicture also fails.
  EXPECT_FALSE(dc.LoadFromMemory(nullptr));
  // The program's resources at their sizes, with their key colours where the shape needs one.
  struct Res {
    unsigned id;
    QSize size;
    uint32_t cornerRef;
  };
  // Each entry gives an id, its expected size and its ref at (0, 0), where 0 means black.
  const Res resources[] = {
      {129, {64, 16}, 0xFFFFFF}, {154, {24, 24}, 0xFF00FF}, {155, {72, 26}, 0xFF00FF}, {156, {72, 26}, 0xFF00FF},
      {158, {72, 26}, 0xFF00FF}, {170, {100, 23}, 0xFAF8F7}, {172, {16, 16}, 0}, {173, {16, 16}, 0},
      {176, {12, 12}, 0},        {177, {12, 12}, 0},        {237, {16, 16}, 0},
  };
  for (const Res& r : resources) {
    ASSERT_TRUE(dc.LoadFromResource(r.id)) << r.id;
    EXPECT_EQ(dc.Size(), r.size) << r.id;
    EXPECT_EQ(RefAt(dc.Image(), 0, 0), r.cornerRef) << r.id;
  }
  // These ids are only checked to exist as PNG resources under :/res.
  for (int id : {128, 171, 182, 236, 243}) EXPECT_FALSE(QImage(QStringLiteral(":/res/%1.png").arg(id)).isNull()) << id;
}

// RegionRectsFromBitmap gives one 1 px tall rect per run of non-key pixels, rows top to bottom and
// runs left to right; runs are never merged across rows.
TEST(Region, RunsOfNonKeyPixelsRowByRow) {
  const uint32_t key = 0x00FF00;
  // An all-key image or a null image yields no rects and an empty region.
  EXPECT_TRUE(RegionRectsFromBitmap(SolidImage(5, 3, key), key).empty());
  EXPECT_TRUE(CreateRegionFromBitmap(SolidImage(5, 3, key), key).isEmpty());
  EXPECT_TRUE(RegionRectsFromBitmap(QImage(), key).empty());

  const std::vector<QRect> full = RegionRectsFromBitmap(SolidImage(5, 3, 0x123456), key);
  EXPECT_EQ(full, (std::vector<QRect>{QRect(0, 0, 5, 1), QRect(0, 1, 5, 1), QRect(0, 2, 5, 1)}));

  // Row 0: key at the row's end; row 1: key at both ends and in the middle; row 2: all key.
  QImage image = SolidImage(5, 3, 0x112233);
  image.setPixel(4, 0, RgbFromRef(key));
  for (int x : {0, 2, 4}) image.setPixel(x, 1, RgbFromRef(key));
  for (int x = 0; x < 5; ++x) image.setPixel(x, 2, RgbFromRef(key));
  // Row 0 keeps x 0 to 3, row 1 keeps the single pixels at x 1 and 3, and row 2 adds nothing.
  EXPECT_EQ(RegionRectsFromBitmap(image, key),
            (std::vector<QRect>{QRect(0, 0, 4, 1), QRect(1, 1, 1, 1), QRect(3, 1, 1, 1)}));
  const QRegion region = CreateRegionFromBitmap(image, key);
  EXPECT_TRUE(region.contains(QPoint(3, 0)));
  EXPECT_FALSE(region.contains(QPoint(4, 0)));
  EXPECT_FALSE(region.contains(QPoint(2, 1)));
}

// A widget that is also a CSkinBase, whose skin image is a 100 x 60 red picture.
struct SkinnedParent : QWidget, CSkinBase {
  QImage background = SolidImage(100, 60, 0x0000FF);
  const QImage* GetSkinDC() override { return &background; }
};

TEST(ParentBackground, OnlyASkinnedParentPaints) {
  SkinTestApp();
  SkinnedParent skinned;
  // Marks the parent pixel under the child's top-left corner green.
  skinned.background.setPixel(30, 20, RgbFromRef(0x00AA00));
  QWidget child(&skinned);
  child.setGeometry(30, 20, 10, 5);
  QImage out = SolidImage(10, 5, 0xFFFFFF);
  {
    QPainter p(&out);
    // DrawParentBackground copies the parent's skin image under the child: out (0, 0) takes parent
    // (30, 20), and out (9, 4) is plain red.
    EXPECT_TRUE(DrawParentBackground(&child, &p));
  }
  EXPECT_EQ(RefAt(out, 0, 0), 0x00AA00u);
  EXPECT_EQ(RefAt(out, 9, 4), 0x0000FFu);

  QWidget plain;
  QWidget plainChild(&plain);
  QImage untouched = SolidImage(10, 5, 0xFFFFFF);
  QPainter p(&untouched);
  // A parent that is not a CSkinBase, a null widget or a null painter each give false and draw
  // nothing.
  EXPECT_FALSE(DrawParentBackground(&plainChild, &p));
  EXPECT_FALSE(DrawParentBackground(nullptr, &p));
  EXPECT_FALSE(DrawParentBackground(&child, nullptr));
  // The painter is ended before the image is read.
  p.end();
  EXPECT_EQ(RefAt(untouched, 0, 0), 0xFFFFFFu);
}

}  // namespace

namespace {

// The picture list's thumbnails: a JPEG decoded whole, or not at all.
TEST(Thumbnail, JpegDecodedOnlyWhenWhole) {
  SkinTestApp();
  QByteArray jpeg;
  {
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    SolidImage(20, 10, 0x0000FF).save(&buffer, "JPEG", 95);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(jpeg.constData());
  const uint32_t length = static_cast<uint32_t>(jpeg.size());
  QImage image;
  ASSERT_TRUE(DecodeThumbnailJpeg(bytes, length, image));
  EXPECT_EQ(image.size(), QSize(20, 10));
  // JPEG is lossy, so the centre is only checked to be not white rather than exactly red.
  EXPECT_NE(image.pixel(10, 5) & 0xFFFFFF, 0xFFFFFFu);
  // A third of the bytes, or none at all, makes decoding fail.
  EXPECT_FALSE(DecodeThumbnailJpeg(bytes, length / 3, image));
  EXPECT_FALSE(DecodeThumbnailJpeg(bytes, 0, image));
}

TEST(SkinPictureImage, PremultipliedForBlending) {
  SkinTestApp();
  QImage image;
  ASSERT_TRUE(LoadGdiplusImageFromStore(u"Dev/DiskIco.png", image));
  // Store pictures come back as premultiplied ARGB, and the corner of this one is fully
  // transparent.
  EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_FALSE(LoadGdiplusImageFromStore(u"Dev/NoSuchPicture.png", image));
  // Drawing an undecodable block draws nothing.
  QImage canvas = SolidImage(4, 4, 0xFFFFFF);
  QPainter p(&canvas);
  // Starts with "BM" but is not a decodable BMP.
  const char junk[] = "BMjunkjunkjunkjunk";
  DrawPic(junk, sizeof junk, p, 0, 0);
  DrawPic(nullptr, 10, p, 0, 0);
  p.end();
  EXPECT_EQ(RefAt(canvas, 1, 1), 0xFFFFFFu);
}

}  // namespace
