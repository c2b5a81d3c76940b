// The preview window and its pane: the hex dump, the layout and the loading animation, packets
// matched to the file on show (late and stale ones freed, the worker never held), the content
// kinds, and playback driven through a fake video window.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TimeStamp.h"
#include "CkCtrl/PanelTestSupport.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/PreviewDlg.h"
#include "DiskAccess/Devices.h"
#include "Dialogs/Templates.h"
#include "DialogsTestSupport.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/PicWnd.h"
#include "Player/PlaybackError.h"
#include "Player/PlayerKernel.h"
#include "Player/PlayerPlugin.h"
#include "Player/VideoWndUI.h"
#include "Recover/PreviewQueue.h"
#include "Recover/PreviewMakers.h"
#include "Skin/DrawnText.h"
#include "Skin/PicWnd.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "support/ScopedEnvironment.h"
#include "support/Waits.h"

namespace {

QString Lang(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

TEST(PreviewHex, ColumnsLinesAndLimits) {
  EXPECT_TRUE(BuildHexText(nullptr, 10).empty());
  const uint8_t one = 1;
  EXPECT_TRUE(BuildHexText(&one, 0).empty());

  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  data[0] = 0x41, data[1] = 0x7F, data[2] = 0x20, data[9] = 0xFF, data[39] = 0x7E;
  const std::vector<std::string> lines = SplitLines(BuildHexText(data.data(), 40));
  ASSERT_EQ(lines.size(), 4u);  // header and 16, 16, 8 bytes
  EXPECT_EQ(lines[0], std::string("Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F") + std::string(21, ' '));
  EXPECT_EQ(lines[1].size(), 76u);
  EXPECT_EQ(lines[3].size(), 76u);  // the last line ends after column 75, without CR LF
  struct Cell {
    int line;
    size_t column;
    const char* text;
  };
  const Cell cells[] = {
      {1, 0, "000000"}, {2, 0, "000010"}, {3, 0, "000020"},
      {1, 7, "41"},     {1, 10, "7F"},    {1, 13, "20"},   // bytes 0 to 2 of the first group
      {1, 35, "FF"},                                      // byte 9: one extra blank after byte 7
      {1, 60, "A. "},                                     // 0x41, 0x7F, 0x20 as characters
      {3, 7, "20"},     {3, 28, "7E"},                       // the last line's eight bytes
  };
  for (const Cell& c : cells) EXPECT_EQ(lines[c.line].substr(c.column, strlen(c.text)), c.text) << c.line << ":" << c.column;
  EXPECT_EQ(lines[3].substr(30, 30), std::string(30, ' '));
  EXPECT_EQ(lines[3].substr(60), std::string(" !\"#$%&~") + std::string(8, ' '));
  EXPECT_EQ(lines[1].substr(53, 2), "0F");  // byte 15 at column 8 + 45

  std::vector<uint8_t> big(20000, 'x');
  const std::string bigText = BuildHexText(big.data(), static_cast<uint32_t>(big.size()));
  const std::vector<std::string> bigLines = SplitLines(bigText);
  EXPECT_EQ(bigLines.size(), 1025u);  // the header and 16384 / 16 lines
  EXPECT_EQ(bigLines.back().substr(0, 6), "003FF0");
  EXPECT_EQ(bigText.size(), 78u * 1024 + 76u);
}

TEST(PreviewLayout, PaneAndWindowPlaces) {
  const PreviewPaneLayout l = LayoutPreviewPaneRects(600, 400);
  const struct {
    const char* name;
    QRect got, want;
  } rows[] = {
      {"hex tab", l.hexTab, QRect(15, 0, 100, 28)},
      {"second tab", l.secondTab, QRect(120, 0, 100, 28)},
      {"content", l.content, QRect(0, 28, 600, 332)},
      {"frame", l.contentFrame, QRect(QPoint(0, 28), QPoint(599, 359))},
      {"video", l.video, QRect(QPoint(3, 31), QPoint(596, 318))},
      {"play", l.play, QRect(3, 323, 24, 24)},
      {"slider", l.slider, QRect(25, 323, 572, 36)},
      {"hint", l.hint, QRect(3, 170, 594, 153)},
      {"reference", l.reference, QRect(5, 363, 269, 34)},
      {"open", l.open, QRect(294, 367, 82, 28)},
      {"recover", l.recover, QRect(396, 367, 82, 28)},
      {"close", l.close, QRect(498, 367, 82, 28)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// A fake video window: a plain widget and a scripted player.
class FakeVideo : public PreviewVideoWindow {
 public:
  explicit FakeVideo(QWidget* pane) : widget_(new QWidget(pane)) {}
  QWidget* Widget() override { return widget_; }
  bool OpenMedia(std::unique_ptr<PreviewMedia> media) override {
    opened = std::move(media);
    ++opens;
    hasPlayer = openSucceeds;
    return openSucceeds;
  }
  QString FailureText() const override { return failure; }
  bool HasPlayer() const override { return hasPlayer; }
  void Play() override { calls.push_back("play"); }
  void Pause() override { calls.push_back("pause"); }
  void Seek(double p) override {
    calls.push_back("seek " + std::to_string(static_cast<int>(p)));
    position = p;
  }
  bool GetPosition(double& p) override {
    if (!hasPlayer) return false;
    p = position;
    return true;
  }
  int Duration() const override { return duration; }
  void ReleasePlayer() override {
    hasPlayer = false;
    ++releases;
  }
  void MoveTo(int left, int top, int right, int bottom) override { widget_->setGeometry(left, top, right - left, bottom - top); }

  QWidget* widget_;  // child of the pane
  bool openSucceeds = true;
  QString failure;
  bool hasPlayer = false;
  std::unique_ptr<PreviewMedia> opened;
  int opens = 0, releases = 0;
  double position = 0;
  int duration = 2000;
  std::vector<std::string> calls;
};

class PreviewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    InitTypeNames();
    InstallUiBridge(&bridge_);
    TheViewHooks().showMessage = [this](const std::u16string& key, const std::u16string&) { messages.push_back(key); };
    SetPreviewVideoFactory([this](QWidget* pane, std::function<void(int, QString)> notify) {
      auto video = std::make_unique<FakeVideo>(pane);
      video_ = video.get();
      notify_ = std::move(notify);
      return video;
    });
    RebuildFileStore(store, nullptr, false);
    AddVolume();
    dialog = std::make_unique<CPreviewDlg>(store, service);
    dialog->SetMinimumLoadingTime(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    dialog.reset();
    SetPreviewVideoFactory(nullptr);
    ClearPreviewQueue(service);
    ClearFileStore(store);
    InstallUiBridge(nullptr);
    TheViewHooks() = savedViewHooks_;
    SetBaseCfgValue(u"Brand", u"Unearth");
  }

  void AddVolume() {
    TestVolume t;
    t.v.fsKind = kFsKindCarved;
    auto file = [&](const char16_t* name, uint64_t size, uint64_t location) {
      const uint32_t id = t.Add(kRootFolderId, name, kKindExistingFile, size, true, 0, location);
      t.At(id)->typeId = static_cast<uint8_t>(GetTypeIdByFileName(name));
      return id;
    };
    jpeg = file(u"photo.jpg", 5000, 1000);
    clip = file(u"clip.mp4", 300000, 2000);
    blob = file(u"blob.bin", 4000, 3000);
    empty = file(u"empty.txt", 0, 0);
    resident = file(u"tiny.mp3", 600, 4000);
    t.At(resident)->flags |= kFlagResident;
    packed = file(u"packed.mp4", 90000, 5000);
    t.At(packed)->flags |= kFlagCompressedData;
    sealed = file(u"sealed.mp4", 90000, 6000);
    t.At(sealed)->flags |= kFlagUndecodedData;
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
    a = store.volumeCount - 1;
  }

  // The request ShowFilePreview queued (as the worker takes it).
  PreviewRequest Show(uint32_t id) {
    EXPECT_EQ(dialog->ShowFilePreview(a, id), 1);
    PreviewRequest request;
    EXPECT_TRUE(TakeNewestPreviewRequest(service, request));
    return request;
  }
  // The worker's answer to a request, as PrepareFullPreview and MakeFullPreview would make it.
  void Answer(PreviewRequest request, PacketPtr packet) {
    EXPECT_EQ(SendUiMessage(dialog->Target(), WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(packet.release()),
                            reinterpret_cast<int64_t>(&request)),
              1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  static PacketPtr Packet(uint8_t kind, const std::string& data, std::u16string text = {}) {
    return MakePreviewPacketText(kind, data.data(), static_cast<uint32_t>(data.size()), text);
  }
  CPreviewChildDlg& Pane() { return *dialog->Pane(); }
  // The text as the pane drew it: whole, in a box that holds it, inside `room`.
  void ExpectDrawnWhole(const QString& text, const QRect& room) {
    SCOPED_TRACE(text.toStdString());
    Pane().grab();
    const std::vector<DrawnText> drawn = CollectDrawnTexts(&Pane());
    const auto it = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& t) { return t.text == text; });
    ASSERT_NE(it, drawn.end()) << "not drawn";
    EXPECT_EQ(it->shown.toStdString(), text.toStdString());
    EXPECT_TRUE(it->box.adjusted(-1, -1, 1, 1).contains(it->need))
        << "needs " << it->need.width() << " x " << it->need.height() << ", has " << it->box.width() << " x "
        << it->box.height();
    EXPECT_TRUE(room.adjusted(-1, -1, 1, 1).contains(it->box)) << "drawn outside what shows";
  }
  // The text view (control 1114): the text it shows, and the tab its top border opens into.
  QWidget* TextView() { return FindControl(&Pane(), 1114); }
  QString ShownText() { return TextView()->findChild<QPlainTextEdit*>()->toPlainText(); }
  static QString AsShown(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
  TabJoin JoinShown() {
    const QImage top = TextView()->grab().toImage();
    auto open = [&](int x) { return x < top.width() && top.pixel(x, 0) == qRgb(255, 255, 255); };
    if (open(60)) return TabJoin::kFirst;
    if (open(170)) return TabJoin::kSecond;
    return TabJoin::kNone;
  }
  // Opens the clip's preview and starts it playing.
  void ShowAndPlayClip() {
    PreviewRequest r = Show(clip);
    Answer(r, Packet(kPacketHex, std::string(64, 'v')));
    ASSERT_TRUE(Pane().PlayButton()->isVisibleTo(&Pane()));
    Pane().OnCommand(1132);
    ASSERT_EQ(Pane().PlayState(), 1);
  }

  const ViewHooks savedViewHooks_ = TheViewHooks();  // put back after the test
  QtUiBridge bridge_;
  FoundFileStore store;
  PreviewService service;
  uint32_t a = 0, jpeg = 0, clip = 0, blob = 0, empty = 0, resident = 0, packed = 0, sealed = 0;
  std::unique_ptr<CPreviewDlg> dialog;
  FakeVideo* video_ = nullptr;
  std::function<void(int, QString)> notify_;
  std::vector<std::u16string> messages;
};

TEST_F(PreviewWindowTest, OnlyThePacketOfTheFileOnShowIsShown) {
  const PreviewRequest first = Show(blob);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->IsLoadingAnimated());
  EXPECT_FALSE(Pane().isVisible());
  const PreviewRequest second = Show(jpeg);
  EXPECT_NE(first.serial, second.serial);

  // The newest-first worker answers the first file late: freed, the window keeps loading.
  Answer(first, Packet(kPacketHex, "first file's bytes"));
  EXPECT_FALSE(dialog->HasData());
  EXPECT_FALSE(dialog->HasPendingPacket());
  EXPECT_EQ(Pane().ContentKind(), 35);

  // A stale empty-file answer of the same item asked for earlier is dropped too.
  PreviewRequest stale = second;
  stale.serial = second.serial - 1;
  stale.size = 0;
  Answer(stale, Packet(kPacketText, "E\0", u"E"));
  EXPECT_FALSE(dialog->HasData());

  // No request at all: nothing to match it with.
  PacketPtr orphan = Packet(kPacketText, "x");
  EXPECT_EQ(SendUiMessage(dialog->Target(), WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(orphan.release()), 0), 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(dialog->HasData());

  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  Answer(second, Packet(static_cast<uint8_t>(second.type), bytes.toStdString()));
  EXPECT_TRUE(dialog->HasData());
  EXPECT_FALSE(dialog->IsLoadingAnimated());
  EXPECT_TRUE(Pane().isVisible());
  EXPECT_EQ(Pane().ContentKind(), static_cast<int>(second.type));
  EXPECT_TRUE(Pane().PictureView()->isVisible());
  EXPECT_FALSE(TextView()->isVisible());
  EXPECT_EQ(Pane().PictureView()->Picture().size(), QSize(8, 8));
  EXPECT_TRUE(Pane().PictureView()->MessageText().startsWith(Lang(u"ClickBelowRecoverButton") + QStringLiteral("\r\n")));
  EXPECT_EQ(static_cast<CSkinButton*>(FindControl(&Pane(), 1013))->text(), Lang(u"BrowseImg"));

  // A hidden window frees what arrives.
  const PreviewRequest third = Show(blob);
  dialog->close();
  EXPECT_FALSE(dialog->isVisible());
  Answer(third, Packet(kPacketHex, "late"));
  EXPECT_FALSE(dialog->HasPendingPacket());
  EXPECT_EQ(Pane().ContentKind(), static_cast<int>(second.type));
}

TEST_F(PreviewWindowTest, AnItemWithoutARecordOpensNothing) {
  EXPECT_EQ(dialog->minimumSize(), QSize(610, 400));
  EXPECT_EQ(dialog->size(), QSize(610, 460));
  EXPECT_EQ(dialog->ShowFilePreview(a, 999), 0);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(messages, std::vector<std::u16string>{u"RightClickToPreview"});
}

TEST_F(PreviewWindowTest, ContentKinds) {
  // An unknown type shown as hex (149): the notice only, the kind becomes a text, the packet's
  // text is not shown; the hex tab shows the bytes.
  PreviewRequest r = Show(blob);
  r.type = kPacketHex;
  std::string bytes(20000, '\x01');
  Answer(r, Packet(kPacketText, bytes, u"packet text"));
  EXPECT_EQ(Pane().ContentKind(), kPacketText);
  EXPECT_EQ(Pane().ViewText(), Pane().InfoPrefix() + Lang(u"MustClickRecoverButton") + QStringLiteral("\r\n"));
  EXPECT_TRUE(Pane().InfoPrefix().startsWith(Lang(u"FileBigName") + QStringLiteral(": blob.bin\r\n")));
  EXPECT_EQ(ShownText(), AsShown(Pane().ViewText()));
  EXPECT_EQ(static_cast<CSkinButton*>(FindControl(&Pane(), 1013))->text(), Lang(u"BrowseText"));
  Pane().OnCommand(1012);
  EXPECT_EQ(ShownText(), AsShown(Pane().HexText()));
  EXPECT_EQ(ShownText().count(QLatin1Char('\n')), 1024);
  EXPECT_EQ(JoinShown(), TabJoin::kFirst);
  Pane().OnCommand(1013);
  EXPECT_EQ(ShownText(), AsShown(Pane().ViewText()));
  EXPECT_EQ(JoinShown(), TabJoin::kSecond);

  // The same under the brand that shows no notice.
  SetBaseCfgValue(u"Brand", u"Dremlock");
  r = Show(blob);
  r.type = kPacketHex;
  Answer(r, Packet(kPacketText, "abc", u"packet text"));
  EXPECT_EQ(Pane().ViewText(), Pane().InfoPrefix() + QStringLiteral("\r\n"));
  SetBaseCfgValue(u"Brand", u"Unearth");

  // The empty file: its answer carries the request but is a text.
  r = Show(empty);
  const std::u16string emptyText = u"The file is empty.";
  Answer(r, MakePreviewPacketText(kPacketText, emptyText.data(), static_cast<uint32_t>(emptyText.size() * 2), emptyText));
  EXPECT_EQ(Pane().ContentKind(), kPacketText);
  EXPECT_EQ(Pane().ViewText(), Pane().InfoPrefix() + Lang(u"ClickBelowRecoverButton") + QStringLiteral("\r\n\r\n") +
                                   QString::fromStdU16String(emptyText));
  EXPECT_TRUE(Pane().HexText().contains(QStringLiteral("54 00 68 00")));  // "Th" in UTF-16
  EXPECT_TRUE(Pane().HexText().contains(QStringLiteral("T.h.e. .f.i.l.e.")));

  // A packet without data empties the hex text of the file before.
  r = Show(blob);
  Answer(r, Packet(kPacketText, "", u"text only"));
  EXPECT_TRUE(Pane().HexText().isEmpty());
}

// A picture shows whole below the name, times and size; no line of text lies over it.
TEST_F(PreviewWindowTest, TheFileFactsStandOutsideThePicture) {
  dialog->resize(700, 560);
  PreviewRequest r = Show(jpeg);
  QImage image(640, 480, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 95);
  Answer(r, Packet(static_cast<uint8_t>(r.type), bytes.toStdString()));
  CPicWnd* view = Pane().PictureView();
  ASSERT_TRUE(view->isVisible());
  const QImage shot = view->grab().toImage();
  const QRect band = view->MessageRect();
  const QRect drawn = view->DrawnRect();
  ASSERT_FALSE(band.isEmpty());
  ASSERT_FALSE(drawn.isEmpty());
  EXPECT_FALSE(band.intersects(drawn));
  EXPECT_TRUE(view->MessageText().contains(Lang(u"FileBigName") + QStringLiteral(": photo.jpg")));
  // The band holds ink and no red of the picture; the picture's middle is red, unmarked.
  bool inked = false, red = false;
  for (int y = band.top(); y <= band.bottom(); ++y)
    for (int x = band.left(); x <= band.right(); ++x) {
      const QRgb c = shot.pixel(x, y);
      inked = inked || qGray(c) < 100;
      red = red || (qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60);
    }
  EXPECT_TRUE(inked);
  EXPECT_FALSE(red);
  for (int y = drawn.top() + 4; y < drawn.bottom() - 4; y += 7) {
    const QRgb c = shot.pixel(drawn.center().x(), y);
    EXPECT_TRUE(qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60) << y;
  }
}

// Every message the pane can show stands whole, wrapped where it is long, at the window's own size,
// its smallest and filling a 1024 x 768 screen: the picture view's (too complex to draw in time,
// not decoded, each with the advice to recover and the file's facts) and the hint's (preparing,
// the player's refusals and errors, the end of playback).
TEST_F(PreviewWindowTest, EveryMessageOfThePaneStandsWhole) {
  std::vector<QString> hints = {Lang(u"PreparePreview"), Lang(u"PlayEnd"), Lang(u"PlayNoData"), Lang(u"PlayerUnavailable"),
                                Lang(u"PlayerLibraryMissing")};
  for (const uint32_t type : {kPlayErrorReadFailed, kPlayErrorCannotPlay, kPlayErrorNotMedia, uint32_t{3}, kPlayErrorDamaged})
    for (const bool scanning : {false, true})
      hints.push_back(QString::fromStdU16String(BuildPlaybackErrorText(type, 1, scanning)));
  dialog->show();
  for (const QSize size : {dialog->size(), dialog->minimumSize(), QSize(1024, 768)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    dialog->resize(size);
    QCoreApplication::processEvents();
    for (const ImageStatus status : {kImageTooSlow, kImageFailed}) {
      PreviewRequest r = Show(jpeg);
      PacketPtr packet = Packet(static_cast<uint8_t>(r.type), std::string(64, 'j'));
      auto picture = std::make_unique<DrawnPicture>();
      picture->status = status;
      picture->timeLimit = std::chrono::milliseconds(16000);
      packet->SetDrawnPicture(std::move(picture));
      Answer(r, std::move(packet));
      const CPicWnd* view = Pane().PictureView();
      ASSERT_TRUE(view->isVisible());
      const QString why = status == kImageTooSlow ? QString::fromStdU16String(FormatText(GetLangText(u"PictureTooComplex"), {16u}))
                                                  : Lang(u"PictureNotDecoded");
      for (const QString& line : {why, Lang(u"ClickBelowRecoverButton"), Lang(u"FileBigName") + QStringLiteral(": photo.jpg")})
        ExpectDrawnWhole(line, view->MessageRect());
    }
    for (const QString& hint : hints) {
      notify_(kPlayerNotifyError, hint);
      QCoreApplication::processEvents();
      ASSERT_TRUE(Pane().Hint()->isVisible());
      ExpectDrawnWhole(hint, Pane().Hint()->rect());
    }
    ExpectDrawnWhole(Lang(u"ClickRightRecoverButton"), FindControl(&Pane(), 1119)->rect());
  }
}

// A photo whose data ends early is drawn in part (libjpeg fills the rest grey) and says that it is
// damaged; a whole one does not. The file's facts stand whole beside it, its 255-character name
// broken across the band's lines, at the window's smallest size as at a larger one.
TEST_F(PreviewWindowTest, ADamagedPhotoSaysSoAndALongNameStandsWhole) {
  const PictureDecodeHook before = SetPictureDecodeHook(&DecodeKitPicture);  // as the program's start-up
  QImage image(640, 480, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 255 / 640, y * 255 / 480, 90));
  QByteArray whole;
  QBuffer buffer(&whole);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  const std::u16string name = u"Holiday at the sea " + std::u16string(232, u'w') + u".jpg";
  ASSERT_EQ(name.size(), 255u);
  TestVolume t;
  t.v.fsKind = kFsKindCarved;
  const uint32_t id = t.Add(kRootFolderId, name.c_str(), kKindExistingFile, static_cast<uint64_t>(whole.size()), true, 0, 7000);
  t.At(id)->typeId = static_cast<uint8_t>(GetTypeIdByFileName(u"a.jpg"));
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  a = store.volumeCount - 1;
  const QString nameLine = Lang(u"FileBigName") + QStringLiteral(": ") + QString::fromStdU16String(name);
  dialog->show();
  for (const QSize size : {QSize(610, 400), QSize(1024, 768)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    dialog->resize(size);
    QCoreApplication::processEvents();
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(cut ? "cut short" : "whole");
      PreviewRequest r = Show(id);
      Answer(r, Packet(static_cast<uint8_t>(r.type), whole.left(cut ? whole.size() * 6 / 10 : whole.size()).toStdString()));
      const CPicWnd* view = Pane().PictureView();
      ASSERT_TRUE(view->isVisible());
      ASSERT_FALSE(view->Picture().isNull());
      EXPECT_EQ(view->PictureDamaged(), cut);
      EXPECT_EQ(view->MessageText().contains(Lang(u"PictureDamaged")), cut);
      EXPECT_TRUE(view->rect().contains(view->MessageRect()));
      EXPECT_FALSE(view->MessageRect().intersects(view->DrawnRect()));
      for (const QString& line : {Lang(u"ClickBelowRecoverButton"), nameLine}) ExpectDrawnWhole(line, view->MessageRect());
      if (cut) ExpectDrawnWhole(Lang(u"PictureDamaged"), view->MessageRect());
    }
  }
  SetPictureDecodeHook(before);
}

// A video is not called unpreviewable while the player can still play it: the pane says so only
// when the player refused. Without a player, it is said at once.
TEST_F(PreviewWindowTest, AVideoIsNotCalledUnpreviewableBeforeThePlayerAnswers) {
  PreviewRequest r = Show(clip);
  Answer(r, Packet(kPacketHex, std::string(64, 'v')));
  EXPECT_FALSE(Pane().ViewText().contains(Lang(u"MustClickRecoverButton")));
  EXPECT_TRUE(Pane().ViewText().contains(Lang(u"ClickBelowRecoverButton")));
  EXPECT_FALSE(Pane().Hint()->isVisible());
  EXPECT_TRUE(Pane().PlayButton()->isVisibleTo(&Pane()));
  video_->openSucceeds = false;
  video_->failure = QStringLiteral("This video cannot be played.");
  Pane().OnCommand(1132);
  EXPECT_TRUE(Pane().Hint()->isVisible());
  EXPECT_EQ(Pane().Hint()->Text(), QStringLiteral("This video cannot be played."));

  dialog.reset();
  SetPreviewVideoFactory(nullptr);
  dialog = std::make_unique<CPreviewDlg>(store, service);
  dialog->SetMinimumLoadingTime(std::chrono::milliseconds(0));
  r = Show(clip);
  Answer(r, Packet(kPacketHex, std::string(64, 'v')));
  EXPECT_TRUE(Pane().ViewText().contains(Lang(u"MustClickRecoverButton")));
  EXPECT_FALSE(Pane().PlayButton()->isVisibleTo(&Pane()));
}

// The footer and the content name the Recover button alike, by the text the button shows.
TEST_F(PreviewWindowTest, TheRecoverButtonIsNamedOneWayEverywhere) {
  const QString recover = static_cast<CSkinButton*>(FindControl(&Pane(), 1117))->text();
  ASSERT_FALSE(recover.isEmpty());
  const QString named = QStringLiteral("\"%1\" at the bottom right").arg(recover);
  PreviewRequest r = Show(blob);
  r.type = kPacketHex;
  Answer(r, Packet(kPacketText, "abc"));
  const QString footer = static_cast<CTransparentStatic*>(FindControl(&Pane(), 1119))->Text();
  for (const QString& text : {footer, Pane().ViewText(), Lang(u"ClickBelowRecoverButton")})
    EXPECT_TRUE(text.contains(named)) << text.toStdString();
}

// Times a file does not have are left out, not shown as a date.
TEST_F(PreviewWindowTest, UnknownTimesAreLeftOut) {
  Show(blob);  // carved: no times
  const QString prefix = Pane().InfoPrefix();
  EXPECT_FALSE(prefix.contains(Lang(u"CreateBigTime")));
  EXPECT_FALSE(prefix.contains(Lang(u"FixBigTime")));
  EXPECT_FALSE(prefix.contains(QStringLiteral("1900")));
  EXPECT_TRUE(prefix.contains(Lang(u"FileBigSize")));
  for (int id : {1118, 1119}) EXPECT_TRUE(static_cast<CTransparentStatic*>(FindControl(dialog.get(), id))->Text().isEmpty()) << id;

  FileRecord known;
  known.created = PackTimestamp(2021, 3, 4, 5, 6, 8);
  known.modified = PackTimestamp(2022, 1, 2, 3, 4, 5);
  const auto lines = PreviewInfoLines(known, u"a.jpg");
  EXPECT_EQ(lines[1].value, QStringLiteral("2021-03-04  05:06:08"));
  EXPECT_EQ(lines[2].value, QStringLiteral("2022-01-02  03:04:05"));
  dialog->SetFileInfo(known, u"a.jpg");
  EXPECT_TRUE(Pane().InfoPrefix().contains(Lang(u"CreateBigTime") + QStringLiteral(": 2021-03-04  05:06:08\r\n")));
  EXPECT_EQ(static_cast<CTransparentStatic*>(FindControl(dialog.get(), 1119))->Text(),
            Lang(u"FixBigTime") + QStringLiteral(": 2022-01-02  03:04:05"));
}

TEST_F(PreviewWindowTest, TheWorkerNeverWaitsForTheLoadingView) {
  // A send that waited out the loading view would hold the worker (and, as a blocking wait, the
  // window) for an hour.
  dialog->SetMinimumLoadingTime(std::chrono::hours(1));
  PreviewRequest r = Show(blob);
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    PacketPtr packet = Packet(kPacketHex, "bytes");
    SendUiMessage(dialog->Target(), WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(packet.release()),
                  reinterpret_cast<int64_t>(&r));
    sent = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return sent.load(); }, kHangBoundMs));
  worker.join();
  EXPECT_FALSE(dialog->HasData()) << "the loading view still shows";

  // The kept answer shows once the loading view has had its whole minimum time (the show timer is
  // precise: it never fires early).
  dialog->SetMinimumLoadingTime(std::chrono::milliseconds(1000));
  QElapsedTimer shown;
  shown.start();
  Answer(Show(blob), Packet(kPacketHex, "bytes"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->HasData(); }, kHangBoundMs));
  EXPECT_GE(shown.elapsed(), 1000);
}

TEST_F(PreviewWindowTest, LoadingAnimationKeepsItsPlace) {
  // Narrower than the user may make it, to place the frame where the client is 500 wide.
  dialog->setMinimumSize(0, 0);
  dialog->show();
  QCoreApplication::processEvents();
  ThePreviewAnimation() = PreviewAnimation{};
  dialog->resize(500, 460);
  dialog->GetSkinDC();
  EXPECT_EQ(ThePreviewAnimation().x, 226);
  EXPECT_EQ(ThePreviewAnimation().counter, 1);
  dialog->resize(800, 500);
  ThePreviewAnimation().counter = 30;
  for (int frame : {31, 0, 1}) {  // one frame per composition; after 31 comes 0
    dialog->InvalidateSkin();
    dialog->GetSkinDC();
    EXPECT_EQ(ThePreviewAnimation().counter, frame);
  }
  EXPECT_EQ(ThePreviewAnimation().x, 226);
  // The pane fills the window but the margins, the labels follow the width.
  EXPECT_EQ(Pane().geometry(), QRect(5, 55, 790, 440));
  EXPECT_EQ(FindControl(dialog.get(), 1117)->geometry(), QRect(20, 214, 760, 20));
  EXPECT_TRUE(dialog->IsResizable());
  Pane().resize(600, 400);
  EXPECT_EQ(FindControl(&Pane(), 1116)->geometry(), QRect(498, 367, 82, 28));
  EXPECT_EQ(Pane().Slider()->geometry(), QRect(25, 323, 572, 36));
  EXPECT_EQ(Pane().Hint()->geometry(), QRect(3, 170, 594, 153));
}

TEST_F(PreviewWindowTest, PlayPauseResumeAndTheEnd) {
  ShowAndPlayClip();
  ASSERT_NE(video_->opened, nullptr);
  EXPECT_EQ(video_->opened->name, u"clip.mp4");
  EXPECT_EQ(video_->opened->size, 300000u);
  ASSERT_EQ(video_->opened->extents.size(), 1u);
  EXPECT_EQ(video_->opened->extents[0].startSector, 2000u);
  EXPECT_EQ(Pane().PlayButtonImage(), 411u);
  EXPECT_FALSE(TextView()->isVisible());
  EXPECT_TRUE(Pane().Slider()->isVisible());
  EXPECT_TRUE(video_->Widget()->isVisible());

  video_->position = 500;
  Pane().OnPositionTimer();
  EXPECT_EQ(Pane().Slider()->value(), 25);

  Pane().OnCommand(1132);  // pause
  EXPECT_EQ(Pane().PlayState(), 2);
  EXPECT_EQ(Pane().PlayButtonImage(), 410u);
  Pane().OnCommand(1132);  // resume where it stood
  EXPECT_EQ(Pane().PlayState(), 1);
  EXPECT_EQ(video_->calls, (std::vector<std::string>{"pause", "play"}));

  // The end: rewound, paused, the hint says so; play again starts over.
  video_->calls.clear();
  video_->position = 2000;
  Pane().OnPositionTimer();
  EXPECT_EQ(Pane().PlayState(), 2);
  EXPECT_EQ(Pane().Slider()->value(), 0);
  EXPECT_EQ(Pane().PlayButtonImage(), 410u);
  EXPECT_EQ(Pane().Hint()->Text(), Lang(u"PlayEnd"));
  EXPECT_EQ(video_->calls, (std::vector<std::string>{"seek 0", "pause"}));
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 1);

  // A playback error: stopped, released, the text in the hint.
  notify_(kPlayerNotifyError, QStringLiteral("The file is not a standard media file."));
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_EQ(video_->releases, 1);
  EXPECT_FALSE(video_->Widget()->isVisible());
  EXPECT_TRUE(Pane().Hint()->isVisible());
  EXPECT_EQ(Pane().Hint()->Text(), QStringLiteral("The file is not a standard media file."));
  notify_(514, QString());  // a click: ignored
  EXPECT_TRUE(Pane().Hint()->isVisible());

  // Closing stops and resets.
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 1);
  Pane().OnCommand(1116);
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(video_->releases, 2);
}

TEST_F(PreviewWindowTest, PlayRefusals) {
  // Nothing opened: back to stopped with the reason, the content stays.
  PreviewRequest r = Show(clip);
  Answer(r, Packet(kPacketHex, std::string(64, 'v')));
  video_->openSucceeds = false;
  video_->failure = Lang(u"PlayerUnavailable");
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_EQ(Pane().Hint()->Text(), Lang(u"PlayerUnavailable"));
  EXPECT_TRUE(Pane().Hint()->isVisible());
  EXPECT_TRUE(TextView()->isVisible());
  EXPECT_FALSE(Pane().Slider()->isVisible());
  video_->openSucceeds = true;

  // A rescan since the preview: the same id is another file now.
  const uint32_t opensBefore = video_->opens;
  store.generation.fetch_add(1);
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_EQ(Pane().Hint()->Text(), Lang(u"PlayNoData"));
  EXPECT_EQ(video_->opens, static_cast<int>(opensBefore));

  // Data inside the record or stored encrypted is not the file's bytes in its runs.
  for (const uint32_t id : {resident, sealed}) {
    SCOPED_TRACE(id);
    r = Show(id);
    Answer(r, Packet(kPacketHex, std::string(64, 'a')));
    Pane().OnCommand(1132);
    EXPECT_EQ(Pane().PlayState(), 0);
    EXPECT_EQ(Pane().Hint()->Text(), Lang(u"PlayNoData"));
    EXPECT_EQ(video_->opens, static_cast<int>(opensBefore));
  }
  // Data stored compressed plays: the player's stream decodes it.
  r = Show(packed);
  Answer(r, Packet(kPacketHex, std::string(64, 'p')));
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 1);
  ASSERT_NE(video_->opened, nullptr);
  EXPECT_TRUE(video_->opened->compressed);
}

TEST_F(PreviewWindowTest, PlayReadsTheDeviceThePreviewWasAskedOn) {
  const VolumeRecord saved = CurrentVolume;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.devicePath = u"/tmp/scanned.img";
  PreviewRequest r = Show(clip);
  Answer(r, Packet(kPacketHex, std::string(64, 'v')));
  // A scan that parses the partitions it found makes each one current in turn.
  CurrentVolume.devicePath = u"/tmp/partition.img";
  Pane().OnCommand(1132);
  CurrentVolume = saved;
  ASSERT_EQ(Pane().PlayState(), 1);
  ASSERT_NE(video_->opened, nullptr);
  EXPECT_EQ(video_->opened->device.devicePath, u"/tmp/scanned.img");
}

TEST_F(PreviewWindowTest, PictureTabIsInertOverTheVideoAndANewPreviewStopsPlayback) {
  ShowAndPlayClip();
  // A picture content while the video window shows: tab 1013 does nothing.
  PreviewRequest r = Show(jpeg);
  EXPECT_EQ(Pane().PlayState(), 0);  // the new preview stopped the one playing
  EXPECT_EQ(video_->releases, 1);
  video_->Widget()->show();
  Answer(r, Packet(static_cast<uint8_t>(r.type), "not decodable"));
  video_->Widget()->show();
  Pane().PictureView()->hide();
  Pane().OnCommand(1013);
  EXPECT_FALSE(Pane().PictureView()->isVisible());
  video_->Widget()->hide();
  Pane().OnCommand(1013);
  EXPECT_TRUE(Pane().PictureView()->isVisible());
}

// The application's video window behind the pane: the plain window where nothing can draw video
// (the offscreen platform), and, under an X server with OpenGL, CVideoWndUI with a player library
// of the test's own. (A QOpenGLWidget in a window of the offscreen platform brings Qt down when
// the window is flushed: the application never makes one there.)
struct ScriptedPlayer final : PlayerKernel {
  static inline std::vector<std::string> calls;
  static inline ScriptedPlayer* last = nullptr;
  static inline int starts = 0;
  PlayerVideoWindow* window = nullptr;
  MediaSource media;
  double position = 0;

  bool Initialize() override { return true; }
  void Release() override {
    calls.push_back("release");
    if (last == this) last = nullptr;
    delete this;
  }
  void SetVideoWindow(PlayerVideoWindow* w) override { window = w; }
  bool Open(MediaSource source) override {
    media = std::move(source);
    calls.push_back("open");
    return true;
  }
  void Play() override { calls.push_back("play"); }
  void Stop() override {}
  void Pause() override { calls.push_back("pause"); }
  void Seek(double ms) override { calls.push_back("seek " + std::to_string(static_cast<int>(ms))); }
  bool GetPosition(double* ms) override {
    *ms = position;
    return true;
  }
  void DrainEvents() override {}
  mpv_handle* RenderCore() override { return nullptr; }
};

const PlayerLibraryEntries kScriptedLibrary = {
    [](framework::PluginHost*) { return ++ScriptedPlayer::starts; },
    []() -> PlayerKernel* { return ScriptedPlayer::last = new ScriptedPlayer; },
    [] {},
    []() -> void* { return nullptr; },
};

class PreviewPlayerTest : public PreviewWindowTest {
 protected:
  void SetUp() override {
    PreviewWindowTest::SetUp();
    libraryBefore_ = SetPlayerLibraryLoader(+[] { return &kScriptedLibrary; });
    ScriptedPlayer::calls.clear();
    ScriptedPlayer::starts = 0;
  }
  void TearDown() override {
    PreviewWindowTest::TearDown();
    SetPlayerLibraryLoader(libraryBefore_);
  }
  // A window made the way the application makes it.
  void UseApplicationVideo() {
    dialog.reset();
    SetPreviewVideoFactory(MakePlayerPreviewVideo);
    dialog = std::make_unique<CPreviewDlg>(store, service);
    dialog->SetMinimumLoadingTime(std::chrono::milliseconds(0));
  }
  PlayerLibraryLoader libraryBefore_ = nullptr;
  void ShowClip() {
    PreviewRequest r = Show(clip);
    Answer(r, Packet(kPacketHex, std::string(64, 'v')));
    ASSERT_TRUE(Pane().PlayButton()->isVisibleTo(&Pane()));
  }
};

// Run where widgets get no OpenGL surface (the offscreen platform of the suites).
TEST_F(PreviewPlayerTest, WithoutOpenGlPlayIsRefusedAndTheContentStays) {
  if (CVideoWndUI::PlaybackAvailable()) GTEST_SKIP() << "this display has OpenGL";
  UseApplicationVideo();
  ASSERT_NE(Pane().Video(), nullptr);
  EXPECT_EQ(qobject_cast<CVideoWndUI*>(Pane().Video()->Widget()), nullptr);
  ShowClip();
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_EQ(Pane().Hint()->Text(), Lang(u"PlayerUnavailable"));
  EXPECT_TRUE(Pane().Hint()->isVisible());
  EXPECT_TRUE(TextView()->isVisible());
  EXPECT_FALSE(Pane().Slider()->isVisible());
  EXPECT_FALSE(Pane().Video()->Widget()->isVisible());
  EXPECT_EQ(ScriptedPlayer::starts, 0);
}

class DialogsScreensPreviewPlayer : public PreviewPlayerTest {
 protected:
  void SetUp() override {
    PreviewPlayerTest::SetUp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    if (!CVideoWndUI::PlaybackAvailable()) GTEST_SKIP() << "no OpenGL on this display";
  }
};

TEST_F(DialogsScreensPreviewPlayer, ThePaneDrivesThePlayerOfItsVideoWindow) {
  UseApplicationVideo();
  auto* video = qobject_cast<CVideoWndUI*>(Pane().Video()->Widget());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->geometry(), LayoutPreviewPaneRects(Pane().width(), Pane().height()).video);
  ShowClip();
  Pane().OnCommand(1132);
  ASSERT_EQ(Pane().PlayState(), 1);
  ASSERT_NE(ScriptedPlayer::last, nullptr);
  EXPECT_TRUE(video->isVisible());
  EXPECT_FALSE(TextView()->isVisible());
  EXPECT_EQ(ScriptedPlayer::last->media.name, u"clip.mp4");
  EXPECT_EQ(ScriptedPlayer::last->media.size, 300000u);
  ASSERT_EQ(ScriptedPlayer::last->media.extents.size(), 1u);
  EXPECT_EQ(ScriptedPlayer::last->media.extents[0].startSector, 2000u);
  EXPECT_EQ(Pane().Video()->Duration(), -1);

  // Loaded: the window keeps the duration and starts playing; the position poll moves the slider.
  ScriptedPlayer::last->window->OnPlayerEvent(kPlayerEventLoaded, 2000, 0);
  EXPECT_EQ(Pane().Video()->Duration(), 2000);
  ScriptedPlayer::last->position = 1000;
  Pane().OnPositionTimer();
  EXPECT_EQ(Pane().Slider()->value(), 50);

  // Pause, then the slider seeks in milliseconds of the file.
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 2);
  Pane().Slider()->setSliderPosition(25);
  EXPECT_EQ(ScriptedPlayer::calls,
            (std::vector<std::string>{"open", "play", "pause", "seek 500"}));

  // An error of the player reaches the pane later with its own text: stopped, released.
  ScriptedPlayer::last->window->OnPlayerEvent(kPlayerEventError, 2, 1);
  EXPECT_EQ(Pane().PlayState(), 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(Pane().PlayState(), 0);
  EXPECT_EQ(ScriptedPlayer::last, nullptr);
  EXPECT_FALSE(Pane().Video()->HasPlayer());
  EXPECT_FALSE(video->isVisible());
  EXPECT_TRUE(Pane().Hint()->Text().startsWith(Lang(u"PlayErrFormat")));

  // Playing again makes a new player from the same factory: the library started once per window.
  Pane().OnCommand(1132);
  EXPECT_EQ(Pane().PlayState(), 1);
  EXPECT_TRUE(Pane().Video()->HasPlayer());
  EXPECT_EQ(ScriptedPlayer::starts, 1);
  ScriptedPlayer::calls.clear();
  Pane().OnCommand(1116);
  EXPECT_EQ(ScriptedPlayer::calls, std::vector<std::string>{"release"});
  UseApplicationVideo();
  ShowClip();
  Pane().OnCommand(1132);
  EXPECT_EQ(ScriptedPlayer::starts, 2);
}

// Open as root without a user session: one message, naming the file and saying why (the quick
// open's own reason), not its reason followed by a second "could not be opened".
TEST_F(PreviewWindowTest, OpenThatCannotBeDoneIsOneMessageNamingTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the case of root without a user session";
  ScopedEnvironment environment;
  environment.Set("SUDO_UID", nullptr).Set("PKEXEC_UID", nullptr).Set("XDG_RUNTIME_DIR", nullptr);
  RecordingQtBridge boxes;  // boxes shown past the views' message
  std::vector<std::u16string> told;
  TheViewHooks().showMessage = [&](const std::u16string& key, const std::u16string& text) {
    told.push_back(key + u": " + text);
  };
  Show(jpeg);
  Pane().OnCommand(1118);  // Open
  EXPECT_TRUE(boxes.shown.empty());
  const std::u16string text =
      FormatText(GetLangText(u"OpenFoundFileFailed"), {FormatArg(u"photo.jpg"), FormatArg(GetLangText(u"QuickOpenAsRoot"))});
  EXPECT_EQ(told, std::vector<std::u16string>{u"OpenFileFailed: " + text});
}

}  // namespace
