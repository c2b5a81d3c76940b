// Pictures found on disk volumes, previewed through the preview window and the preview worker as
// the program builds them (its start-up's seams, CreatePreviewDialog, StartPreviewWorker): every
// picture type the README names is drawn at its own size (Windows metafiles by the drawer beside
// the program, their shapes in place), and a JPEG stored NTFS-compressed shows and gets its
// thumbnail.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "App/AppObject.h"
#include "AppTestSupport.h"
#include "Base/LanguageTable.h"
#include "Dialogs/PreviewDlg.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Recover/PreviewQueue.h"
#include "Skin/PicWnd.h"
#include "support/FatImageStore.h"
#include "support/PreviewMedia.h"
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
