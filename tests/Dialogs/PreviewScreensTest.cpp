// Screenshots of the preview window under a real X server: the loading view, a hex dump, a text
// with a byte-order mark, a picture, a TIFF and a docx found on a volume, and a clip played by the
// application's player, compared with
// the goldens in tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCursor>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QGuiApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QTest>

#include <fstream>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TimeStamp.h"
#include "DialogsTestSupport.h"
#include "Dialogs/PreviewDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordTestSupport.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Player/Core/MediaTestSupport.h"
#include "Player/MpvPlayerKernel.h"
#include "Player/PlayerPlugin.h"
#include "Player/VideoWndUI.h"
#include "Recover/PreviewMakers.h"
#include "Recover/PreviewQueue.h"
#include "Skin/PicWnd.h"
#include "Skin/SkinButtons.h"
#include "Skin/ScreenGoldens.h"
#include "support/Waits.h"
#include "support/DocumentFixtures.h"
#include "support/FatImageStore.h"

namespace {

// Fixture for the preview screenshots: a carved volume holding three files, a preview dialog on
// that store, and the UI bridge and preview service the dialog talks through.
class DialogsScreensPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    // Parks the pointer in the screen's far corner so that it does not rest over the dialog, which
    // sits at (40, 40), when a screenshot is taken.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    InitTypeNames();
    InstallUiBridge(&bridge_);
    RebuildFileStore(store_, nullptr, false);
    TestVolume t;
    t.v.fsKind = kFsKindCarved;
    // Fixed timestamps keep the file facts in the goldens the same on every run.
    const PackedTimestamp created = PackTimestamp(2026, 3, 14, 9, 26, 53);
    const PackedTimestamp modified = PackTimestamp(2026, 11, 2, 18, 5, 0);
    // Adds a file under the root folder at the given location, sets its modified time, and derives
    // its type id from the name's extension.
    auto file = [&](const char16_t* name, uint64_t size, uint64_t location) {
      const uint32_t id = t.Add(kRootFolderId, name, kKindExistingFile, size, true, 0, location, created);
      t.At(id)->modified = modified;
      t.At(id)->typeId = static_cast<uint8_t>(GetTypeIdByFileName(name));
      return id;
    };
    blob_ = file(u"firmware-dump.bin", 4096, 1000);
    notes_ = file(u"Reisenotizen.txt", 120, 2000);
    picture_ = file(u"beach.png", 30000, 3000);
    // Exactly one volume must be added; its index is the last one in the store.
    ASSERT_EQ(AddVolumeToStore(t.v, store_, nullptr, false), 1u);
    a_ = store_.volumeCount - 1;
    dialog_ = std::make_unique<CPreviewDlg>(store_, service_);
    // With no minimum loading time, an answer replaces the loading view at once instead of after a
    // delay.
    dialog_->SetMinimumLoadingTime(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // The dialog goes first, while the factory, queue, store and bridge it may use still exist.
    dialog_.reset();
    SetPreviewVideoFactory(nullptr);
    ClearPreviewQueue(service_);
    ClearFileStore(store_);
    InstallUiBridge(nullptr);
  }

  // Shows the file's loading view with the animation held at one frame.
  PreviewRequest Show(uint32_t id) {
    EXPECT_EQ(dialog_->ShowFilePreview(a_, id), 1);
    // Stopping the loading timer and pinning the animation counter freezes the loading view on one
    // frame, so its screenshot matches the golden.
    dialog_->findChild<QTimer*>(QStringLiteral("loadingTimer"))->stop();
    ThePreviewAnimation().counter = 7;
    dialog_->InvalidateSkin();
    PreviewRequest request;
    // The newest queued request is the one this show posted; the caller answers it with a packet.
    EXPECT_TRUE(TakeNewestPreviewRequest(service_, request));
    dialog_->move(40, 40);
    return request;
  }
  void Answer(PreviewRequest request, PacketPtr packet) {
    // The packet's ownership passes through the message's first word. The second word is the
    // address of this call's own copy of the request, which is valid only while this call runs.
    SendUiMessage(dialog_->Target(), WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(packet.release()),
                  reinterpret_cast<int64_t>(&request));
    // Gives the dialog time to handle the data and repaint before any screenshot.
    QTest::qWait(50);
  }
  void Expect(const char* name) {
    // The window must be exposed within the hang bound, otherwise the comparison would grab an
    // unpainted window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get(), kHangBoundMs));
    ExpectScreenIn(dialog_.get(), QString::fromLatin1(name), QStringLiteral("Dialogs"));
  }

  QtUiBridge bridge_;
  FoundFileStore store_;
  PreviewService service_;
  std::unique_ptr<CPreviewDlg> dialog_;
  // a_ is a volume index in the store; the other three are file ids on that volume.
  uint32_t a_ = 0, blob_ = 0, notes_ = 0, picture_ = 0;
};

TEST_F(DialogsScreensPreview, LoadingHexTextAndPicture) {
  // Resets the shared animation state so that an earlier test cannot change the loading frame.
  ThePreviewAnimation() = PreviewAnimation{};
  PreviewRequest r = Show(blob_);
  Expect("preview-loading");

  std::string bytes;
  // A fixed byte pattern, for example i = 1 gives 37 and i = 7 gives (259 + 1) & 0xFF = 4, so the
  // hex dump is the same on every run.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 37 + i / 7) & 0xFF));
  // The request is retyped to hex so that the answer matches what the packet carries.
  r.type = kPacketHex;
  Answer(r, MakePreviewPacketText(kPacketHex, bytes.data(), static_cast<uint32_t>(bytes.size()), u""));
  dialog_->Pane()->OnCommand(1012);
  Expect("preview-hex");

  r = Show(notes_);
  // The first three bytes are the byte-order mark that the golden name refers to; CRLF line ends
  // are included.
  const std::string text = "\xEF\xBB\xBF" "Reisenotizen\r\nM\xC3\xBCnchen \xE2\x86\x92 Z\xC3\xBCrich, 14:26\r\n\xC2\xBD Tag am See";
  const auto* raw = reinterpret_cast<const uint8_t*>(text.data());
  // The packet carries both the raw bytes and the text that DecodeTextBytes makes of them.
  Answer(r, MakePreviewPacketText(kPacketText, raw, static_cast<uint32_t>(text.size()), DecodeTextBytes(raw, text.size())));
  Expect("preview-bom-text");

  r = Show(picture_);
  QImage image(320, 200, QImage::Format_RGB32);
  {
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0x87, 0xCE, 0xEB));
    p.fillRect(QRect(0, 130, 320, 70), QColor(0xF4, 0xD0, 0x3F));
    p.setBrush(QColor(0xFF, 0x8C, 0x00));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(240, 60), 30, 30);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // The PNG is encoded in memory and sent under the request's own type, which comes from the .png
  // name.
  Answer(r, MakePreviewPacket(static_cast<uint8_t>(r.type), png.constData(), static_cast<uint32_t>(png.size()), nullptr, 0));
  Expect("preview-png");
}

// A picture whose drawing ran out of its time: the band says so whole, wrapped, above the advice
// to recover and the file's facts.
TEST_F(DialogsScreensPreview, APictureTooComplexToDrawInTimeSaysSoWhole) {
  const PreviewRequest r = Show(picture_);
  // The one-byte payload is not what gets shown; the drawn-picture result attached below decides
  // the view.
  PacketPtr packet = MakePreviewPacket(static_cast<uint8_t>(r.type), "x", 1, nullptr, 0);
  auto drawn = std::make_unique<DrawnPicture>();
  drawn->status = kImageTooSlow;
  // A limit of 16000 ms appears as 16 in the message checked below.
  drawn->timeLimit = std::chrono::milliseconds(16000);
  packet->SetDrawnPicture(std::move(drawn));
  Answer(r, std::move(packet));
  // Only the start is compared, because the band goes on with the advice to recover and the file's
  // facts.
  ASSERT_TRUE(dialog_->Pane()->PictureView()->MessageText().startsWith(
      QString::fromStdU16String(FormatText(GetLangText(u"PictureTooComplex"), {16u}))));
  Expect("preview-too-complex");
}

// Runs the event loop until done() holds or maxMs pass.
template <class Done>
bool WaitUntil(Done done, int maxMs) {
  // WaitUntil checks done() before the clock, so a condition that already holds returns true
  // without waiting, and it polls every 10 ms.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > maxMs) return false;
    QTest::qWait(10);
  }
  return true;
}

// report.docx found on a FAT volume, previewed through the preview worker and the document
// readers the start-up installs: the window shows the document's words.
TEST_F(DialogsScreensPreview, DocumentFoundOnAFatVolumeShowsItsText) {
  // These tests need the built disk images; if building them failed, the test skips and reports
  // why.
  if (!DocumentFixtures::Get().Error().empty()) GTEST_SKIP() << DocumentFixtures::Get().Error();
  std::string error;
  // The current volume is saved here and restored at the end, so later tests see it unchanged.
  const VolumeRecord saved = CurrentVolume;
  const uint32_t a = AddFatImageToStore(DocumentFixtures::Get().Image(), store_, error);
  ASSERT_NE(a, 0u) << error;
  const uint32_t report = FileIdByName(store_, a, u"report.docx");
  ASSERT_NE(report, 0u);
  // Here a real worker serves the request, unlike the Show and Answer path, which answers by hand.
  StartPreviewWorker(service_, store_);
  ASSERT_EQ(dialog_->ShowFilePreview(a, report), 1);
  dialog_->findChild<QTimer*>(QStringLiteral("loadingTimer"))->stop();
  dialog_->move(40, 40);
  // Reading the document can be slow, so the wait is up to 30 s.
  EXPECT_TRUE(WaitUntil([&] { return dialog_->HasData(); }, 30000));
  // The document's text is read from the plain-text editor inside the pane's control 1114.
  const QString shown = FindControl(dialog_->Pane(), 1114)->findChild<QPlainTextEdit*>()->toPlainText();
  EXPECT_NE(shown.indexOf(QString::fromLatin1(DocumentFixtures::kDocxWords)), -1) << shown.toStdString();
  Expect("preview-docx");
  EXPECT_TRUE(StopPreviewWorker(service_));
  SetCurrentVolume(saved);
}

// beach.tif found on a FAT volume, previewed through the preview worker and the imaging kit's
// decoder the start-up installs (the desktop's decoders read no TIFF): the picture, not a white pane.
TEST_F(DialogsScreensPreview, TiffFoundOnAFatVolumeShowsThePicture) {
  if (!DocumentFixtures::Get().Error().empty()) GTEST_SKIP() << DocumentFixtures::Get().Error();
  std::string error;
  const VolumeRecord saved = CurrentVolume;
  const uint32_t a = AddFatImageToStore(DocumentFixtures::Get().TiffAndDocxImage(), store_, error);
  ASSERT_NE(a, 0u) << error;
  const uint32_t beach = FileIdByName(store_, a, u"beach.tif");
  ASSERT_NE(beach, 0u);
  // The previous decode hook is kept so that it can be put back after the test.
  const PictureDecodeHook before = SetPictureDecodeHook(&DecodeKitPicture);
  StartPreviewWorker(service_, store_);
  ASSERT_EQ(dialog_->ShowFilePreview(a, beach), 1);
  dialog_->findChild<QTimer*>(QStringLiteral("loadingTimer"))->stop();
  dialog_->move(40, 40);
  EXPECT_TRUE(WaitUntil([&] { return dialog_->HasData(); }, 30000));
  // A 400 by 300 size shows that the TIFF was decoded rather than left as a blank pane.
  EXPECT_EQ(dialog_->Pane()->PictureView()->Picture().size(), QSize(400, 300));
  Expect("preview-tiff");
  EXPECT_TRUE(StopPreviewWorker(service_));
  SetPictureDecodeHook(before);
  SetCurrentVolume(saved);
}

// clip.mp4 found in frag.img (one run) and played from the pane: play, pause, the slider seeks.
TEST_F(DialogsScreensPreview, ClipPlayedThroughThePaneShowsRedThenBlue) {
  if (!CVideoWndUI::PlaybackAvailable()) GTEST_SKIP() << "no OpenGL on this display";
  // Restores the previous loader in its destructor, so an early return from a failed ASSERT still
  // puts it back.
  struct MpvLibrary {  // the player library the application's start-up installs
    PlayerLibraryLoader before = SetPlayerLibraryLoader(&LoadMpvPlayerLibrary);
    ~MpvLibrary() { SetPlayerLibraryLoader(before); }
  } mpv;
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  const std::string image = f.Path("frag.img");
  const FileExtentList runs = IstatRuns(image, FatInode(image, "clip.mp4"));
  // The volume record gives a single start sector, so the clip must lie in one run for reading
  // from there to yield the whole file.
  ASSERT_EQ(runs.size(), 1u);
  TestVolume t;
  t.v.fsKind = kFsKindCarved;
  const uint32_t clip = t.Add(kRootFolderId, u"clip.mp4", kKindExistingFile, FileSize(f.Path("clip.mp4")), true, 0,
                              runs[0].startSector, PackTimestamp(2026, 3, 14, 9, 26, 53));
  t.At(clip)->modified = PackTimestamp(2026, 11, 2, 18, 5, 0);
  t.At(clip)->typeId = static_cast<uint8_t>(GetTypeIdByFileName(u"clip.mp4"));
  ASSERT_EQ(AddVolumeToStore(t.v, store_, nullptr, false), 1u);
  a_ = store_.volumeCount - 1;
  const VolumeRecord saved = CurrentVolume;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.devicePath = std::u16string(image.begin(), image.end());
  // The image file acts as the device; its sector count is its byte size divided by 512.
  CurrentVolume.sectorCount = FileSize(image) / 512;
  // The dialog is rebuilt after the player video factory is set, so the new dialog is built with
  // it in place.
  dialog_.reset();
  SetPreviewVideoFactory(MakePlayerPreviewVideo);
  dialog_ = std::make_unique<CPreviewDlg>(store_, service_);
  dialog_->SetMinimumLoadingTime(std::chrono::milliseconds(0));

  PreviewRequest r = Show(clip);
  // The volume only needed to be current while Show posted its request.
  CurrentVolume = saved;
  std::ifstream in(f.Path("clip.mp4"), std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  r.type = kPacketHex;
  // A hex answer of the clip's first 4096 bytes is enough to bring up the play button.
  Answer(r, MakePreviewPacketText(kPacketHex, head.data(), static_cast<uint32_t>(head.size()), u""));
  CPreviewChildDlg& pane = *dialog_->Pane();
  ASSERT_TRUE(pane.PlayButton()->isVisible());
  QTest::mouseClick(pane.PlayButton(), Qt::LeftButton);
  // The first click starts playback (state 1) and the second pauses it (state 2).
  ASSERT_EQ(pane.PlayState(), 1);
  PreviewVideoWindow* video = pane.Video();
  ASSERT_TRUE(WaitUntil([&] { return video->Duration() > 0; }, kHangBoundMs));
  // A duration of at least 1990 ms matches the slider mapping below, where 25 gives 500 ms and 75
  // gives 1500 ms.
  EXPECT_GE(video->Duration(), 1990);
  QTest::mouseClick(pane.PlayButton(), Qt::LeftButton);
  ASSERT_EQ(pane.PlayState(), 2);
  auto* window = qobject_cast<QOpenGLWidget*>(video->Widget());
  ASSERT_NE(window, nullptr);

  struct Frame {
    int slider;
    double ms;
    int r, g, b;
  };
  bool first = true;
  // The seeks go red, then blue, then red again, so a seek backwards is tested as well as one
  // forwards.
  for (const Frame& frame : {Frame{25, 500, 254, 0, 0}, Frame{75, 1500, 0, 0, 255}, Frame{25, 500, 254, 0, 0}}) {
    SCOPED_TRACE(frame.ms);
    pane.Slider()->setSliderPosition(frame.slider);
    double at = -1;
    // The reported position must land in the window [ms, ms + 100).
    ASSERT_TRUE(WaitUntil([&] { return video->GetPosition(at) && at >= frame.ms && at < frame.ms + 100; }, kHangBoundMs))
        << "position " << at;
    // The frame of the seek reaches the window after the position does.
    auto near = [&](QRgb pixel) {
      // Sum of the per-channel differences; for example 240, 5, 3 against 254, 0, 0 gives 14 + 5 +
      // 3 = 22, which passes.
      return std::abs(qRed(pixel) - frame.r) + std::abs(qGreen(pixel) - frame.g) + std::abs(qBlue(pixel) - frame.b) <= 24;
    };
    QImage picture;
    // The result of this wait is ignored; the pixel checks below report any mismatch.
    WaitUntil([&] {
      picture = window->grabFramebuffer();
      return !picture.isNull() && near(picture.pixel(picture.width() / 2, picture.height() / 2));
    }, kHangBoundMs);
    ASSERT_FALSE(picture.isNull());
    // Checks the centre and a point 5 px from the top, so that the whole frame, not only its
    // middle, has the colour.
    for (const QPoint p : {QPoint(picture.width() / 2, picture.height() / 2), QPoint(picture.width() / 2, 5)}) {
      const QRgb pixel = picture.pixel(p);
      EXPECT_LE(std::abs(qRed(pixel) - frame.r) + std::abs(qGreen(pixel) - frame.g) + std::abs(qBlue(pixel) - frame.b), 24)
          << p.x() << "," << p.y() << ": " << qRed(pixel) << " " << qGreen(pixel) << " " << qBlue(pixel);
    }
    // Only the first seek is compared with the golden; the later ones check pixels only.
    if (first) Expect("preview-video");
    first = false;
  }
  EXPECT_EQ(pane.PlayState(), 2);
  pane.OnCommand(1116);
  EXPECT_FALSE(video->HasPlayer());
  // The player must be gone and its reaper shut down within the hang bound.
  EXPECT_TRUE(ShutdownPlayerReaper(kHangBoundMs));
}

}  // namespace
