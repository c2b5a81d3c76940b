// Pictures found on disk volumes, previewed through the preview window and the preview worker as
// the program builds them (its start-up's seams, CreatePreviewDialog, StartPreviewWorker): every
// picture type the README names is drawn at its own size (Windows metafiles by the drawer beside
// the program, their shapes in place), and a JPEG stored NTFS-compressed shows and gets its
// thumbnail. A metafile whose drawer takes its time never holds the window, and one too complex
// to draw in time says so.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/AppObject.h"
#include "AppTestSupport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Dialogs/PreviewDlg.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/PreviewQueue.h"
#include "Skin/PicWnd.h"
#include "support/EventLoopGaps.h"
#include "support/FatImageStore.h"
#include "support/MetafileFixtures.h"
#include "support/PreviewMedia.h"
#include "support/ScratchFolder.h"
#include "support/Waits.h"

namespace {

QString Lang(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }

class PreviewPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTestQApp();
    ResetConfigStore();
    SetConfigFolder(u"");
    std::u16string error;
    ASSERT_TRUE(InitSoftCfg(error));
    InitTypeNames();
    InstallUiBridge(&bridge_);
    InstallApplicationSeams();
    RebuildFileStore(store_, nullptr, false);
    saved_ = CurrentVolume;
  }
  void TearDown() override {
    if (dialog_ != nullptr) DestroyPreviewDialog(dialog_);
    StopPreviewWorker(service_);
    ClearFileStore(store_);
    RemoveApplicationSeams();
    InstallUiBridge(nullptr);
    SetCurrentVolume(saved_);
  }

  // The window and the worker over the store, as the application's start makes them.
  void Start() {
    StartPreviewWorker(service_, store_);
    dialog_ = CreatePreviewDialog(store_, service_);
    dialog_->SetMinimumLoadingTime(std::chrono::milliseconds(0));
  }
  // Shows (a, id) and waits for its content; the picture view.
  CPicWnd& Show(uint32_t a, uint32_t id) {
    EXPECT_EQ(dialog_->ShowFilePreview(a, id), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_->HasData(); }, kHangBoundMs));
    return *dialog_->Pane()->PictureView();
  }

  RecordingBridge bridge_;
  FoundFileStore store_;
  PreviewService service_;
  CPreviewDlg* dialog_ = nullptr;
  VolumeRecord saved_;
};

std::string Media(const std::string& name) { return PreviewMediaSet().dir + "/" + name; }

// The pixel at (x, y) of the picture every fixture was made from.
QRgb BasePixel(int x, int y) {
  static const QImage base(QString::fromStdString(Media("base.png")));
  return base.pixel(x, y);
}

}  // namespace

TEST_F(PreviewPictures, EveryTypeIsDrawnAtItsSize) {
  REQUIRE_PREVIEW_MEDIA();
  struct Case {
    const char* file;
    QSize size;
    std::optional<int> slack;   // how far the centre may be from the source's (none: not compared)
  };
  const Case cases[] = {
      {"base.tif", {400, 300}, 0},    {"base.psd", {400, 300}, 0}, {"base.png", {400, 300}, 0},
      {"base.jpg", {400, 300}, 12},   {"base.jp2", {400, 300}, 12}, {"base.mng", {400, 300}, 0},
      {"base.jbg", {400, 300}, {}},   {"lzw.tif", {400, 300}, 0},
      // The sensor of 256 x 192 developed at half size (the file has no embedded preview).
      {"fixture.dng", {128, 96}, {}},
      // The metafiles' 200 x 100 drawing: checked below by its shapes.
      {"drawing.wmf", {200, 100}, {}},  {"drawing.emf", {200, 100}, {}},
  };
  std::string error;
  const uint32_t a = AddVolumeImageToStore(Media("pictures.img"), store_, error);
  ASSERT_NE(a, 0u) << error;
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const uint32_t id = FileIdByName(store_, a, Utf8ToUtf16(c.file));
    ASSERT_NE(id, 0u);
    const CPicWnd& view = Show(a, id);
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.Picture().size(), c.size);
    EXPECT_FALSE(view.MessageText().contains(Lang(u"PictureNotDecoded")));
    if (std::string(c.file).rfind("drawing.", 0) == 0) {
      // The red rectangle's middle, the blue ellipse's middle and the white between them.
      EXPECT_EQ(view.Picture().pixelColor(50, 35).name(), QStringLiteral("#ff0000"));
      EXPECT_EQ(view.Picture().pixelColor(150, 35).name(), QStringLiteral("#0000ff"));
      EXPECT_EQ(view.Picture().pixelColor(100, 35).name(), QStringLiteral("#ffffff"));
      continue;
    }
    if (!c.slack) continue;
    const QRgb shown = view.Picture().pixel(200, 150), source = BasePixel(200, 150);
    for (int channel : {qRed(shown) - qRed(source), qGreen(shown) - qGreen(source), qBlue(shown) - qBlue(source)})
      EXPECT_LE(std::abs(channel), *c.slack);
  }
}

// A photo in a compressed folder of an NTFS volume: the preview shows it at its size, and its
// thumbnail is made, both from the decoded units.
TEST_F(PreviewPictures, AJpegStoredNtfsCompressedShowsAndGetsItsThumbnail) {
  REQUIRE_PREVIEW_MEDIA();
  std::string error;
  const uint32_t a = AddVolumeImageToStore(Media("packed.img"), store_, error);
  ASSERT_NE(a, 0u) << error;
  const uint32_t id = FileIdByName(store_, a, u"photo.jpg");
  ASSERT_NE(id, 0u);
  PreviewRequest request;
  ASSERT_TRUE(FillPreviewRequest(store_, a, id, kRequestThumbnail, request));
  ASSERT_NE(request.record.flags & kFlagCompressedData, 0);
  // At least one unit is held in fewer clusters than it stands for.
  EXPECT_TRUE(std::any_of(request.extents.begin(), request.extents.end(), [](const FileExtent& e) { return e.sparse; }));
  Start();
  EXPECT_EQ(Show(a, id).Picture().size(), QSize(400, 300));

  SharedPacket thumbnail;
  EXPECT_TRUE(QTest::qWaitFor([&] { return RequestThumbnail(service_, store_, a, id, thumbnail) == 1; }, kHangBoundMs));
  ASSERT_NE(thumbnail, nullptr);
  ASSERT_EQ(thumbnail->Kind(), kPacketThumbnail);
  const QImage small = QImage::fromData(thumbnail->Data(), static_cast<int>(thumbnail->DataLength()), "JPEG");
  EXPECT_EQ(small.size(), QSize(118, 88));
}

namespace {

// The largest time between two ticks of a 10 ms timer on the UI thread while it waits for `done`
// (a stall of the event loop shows as a gap); -1 when done never held.
qint64 LargestGapUntil(const std::function<bool()>& done) {
  const EventLoopGaps gaps;
  if (!QTest::qWaitFor(done, kHangBoundMs)) return -1;
  return gaps.Largest();
}

}  // namespace

// The metafile's drawer takes its time (a script in its place sleeps, then answers a 4 x 4
// picture, or sleeps past a preview's time): the window's event loop never stalls meanwhile (no
// gap of 200 ms), the drawn picture shows, and a drawing that ran out of time is called too
// complex to draw in time, naming the time it was given. A machine too busy to keep its own gaps
// short gets three tries; a window that waits for the drawer stalls in every one.
TEST_F(PreviewPictures, AMetafileWhoseDrawerTakesItsTimeNeverHoldsTheWindow) {
  REQUIRE_PREVIEW_MEDIA();
  std::string error;
  const uint32_t a = AddVolumeImageToStore(Media("pictures.img"), store_, error);
  ASSERT_NE(a, 0u) << error;
  const uint32_t drawing = FileIdByName(store_, a, u"drawing.wmf");
  ASSERT_NE(drawing, 0u);
  ScratchFolder folder;
  const std::string slow = (folder.Path() / "slow").string(), endless = (folder.Path() / "endless").string();
  metafile_fixtures::WriteScriptDrawer(
      slow, "cat >/dev/null; sleep 0.8; printf '" + metafile_fixtures::PrintfHeader(4, 4) + "'; head -c 64 /dev/zero");
  metafile_fixtures::WriteScriptDrawer(endless, "cat >/dev/null; exec sleep 600");
  // A thumbnail's time, 0.4 s, is less than the slow drawer takes; a preview's, 1.6 s, more.
  const auto bound = SetMetafileWallBound(std::chrono::milliseconds(400));
  const std::string real = SetMetafileDrawerPath(slow);
  Start();
  struct Case {
    std::string drawer;
    bool drawn;
  };
  for (const Case& c : {Case{slow, true}, Case{endless, false}}) {
    SCOPED_TRACE(c.drawer);
    SetMetafileDrawerPath(c.drawer);
    qint64 gap = -1;
    for (int attempt = 0; attempt < 3 && (gap < 0 || gap >= 200); ++attempt) {
      ASSERT_EQ(dialog_->ShowFilePreview(a, drawing), 1);
      gap = LargestGapUntil([&] { return dialog_->HasData(); });
      ASSERT_GE(gap, 0) << "the preview never came";
    }
    EXPECT_LT(gap, 200);
    const CPicWnd& view = *dialog_->Pane()->PictureView();
    EXPECT_TRUE(view.isVisible());
    if (c.drawn) {
      EXPECT_EQ(view.Picture().size(), QSize(4, 4));
      EXPECT_FALSE(view.MessageText().contains(Lang(u"PictureNotDecoded")));
    } else {
      EXPECT_TRUE(view.Picture().isNull());
      const QString tooComplex = QString::fromStdU16String(FormatText(GetLangText(u"PictureTooComplex"), {2u}));
      EXPECT_TRUE(tooComplex.contains(QStringLiteral("time limit of 2 s"))) << tooComplex.toStdString();
      EXPECT_TRUE(view.MessageText().startsWith(tooComplex)) << view.MessageText().toStdString();
    }
  }
  SetMetafileDrawerPath(real);
  SetMetafileWallBound(bound);
}
