// The preview window: one found file shown before it is recovered. CPreviewDlg is the one
// modeless window of the process (made hidden at start-up, shown by ShowFilePreview); its pane,
// CPreviewChildDlg, shows the preview worker's packet as a picture, a text or a hex dump, and
// plays audio and video files through a PreviewVideoWindow when the system has a player.
//
// Packets: the window stamps a serial on each request it queues. The worker serves the newest
// request first, so a late answer to an earlier file can arrive after the next file was asked
// for; only the packet of the (item, serial) on show is shown, every other one is freed unshown.
// The handler of WM_PREVIEW_DATA only keeps the packet and returns at once (the worker and the
// thumbnails never wait for the window); a single-shot timer shows it once the loading view has
// been up for the minimum loading time.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Dialogs/PreviewVideo.h"
#include "Platform/UiBridge.h"
#include "Recover/PreviewMakers.h"
#include "Skin/SkinDialog.h"
#include "Skin/SkinDraw.h"
#include "Skin/SkinStatic.h"

class CPicWnd;
class CSkinButton;
class CTransparentStatic;
class QPlainTextEdit;
class QSlider;
struct FoundFileStore;
struct PreviewService;

// To the preview pane from its video window comes WM_PLAYER_NOTIFY (Player/PlayerKernel.h): a
// click, or kPlayerNotifyError with a text.

// The hex dump of at most the first 16384 bytes: a header line, then one 78-character line per 16
// bytes (offset, two groups of eight hex pairs, the printable characters), lines ended by CR LF
// except the last. Empty for no data.
std::string BuildHexText(const uint8_t* data, uint32_t length);
constexpr uint32_t kHexTextMaxBytes = 0x4000;

// This system always has what the newer layouts of the pane expect.
inline bool IsWin7OrLater() { return true; }

// Where LayoutPreviewPane puts the pane's parts in a client of W x H.
struct PreviewPaneLayout {
  QRect hexTab, secondTab, content, contentFrame, video, play, slider, hint, reference, open, recover, close;
};
PreviewPaneLayout LayoutPreviewPaneRects(int W, int H);

// The file's facts the window shows, in order: name, creation time, modification time, size (each
// a language key and its value; a time that is not known has an empty value and is left out).
struct PreviewInfoLine {
  const char16_t* key;
  QString value;
};
std::array<PreviewInfoLine, 4> PreviewInfoLines(const FileRecord& record, std::u16string_view name);

// The loading animation's frame counter (0..31) and x (-1 until the first frame is drawn, then
// kept for the rest of the process).
struct PreviewAnimation {
  int counter = 0;
  int x = -1;
};
PreviewAnimation& ThePreviewAnimation();
constexpr int kAnimationFrameSize = 48;
constexpr int kAnimationFrames = 32;
constexpr int kAnimationY = 100;

class CPreviewTextView;

class CPreviewChildDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  // The pane reads the store (not owned) when it plays a file or recovers and opens it.
  CPreviewChildDlg(FoundFileStore* store, QWidget* parent);
  ~CPreviewChildDlg() override;

  void SetShownItem(uint32_t itemIndex, uint32_t itemId);
  // Takes the packet (freed once copied). The request (null for a packet without one) is copied.
  void SetPreviewData(const PreviewRequest* request, PacketPtr packet);
  void ShowPreviewContent();
  void BuildInfoPrefix(const FileRecord& record, std::u16string_view name);
  void SetPaneTexts();
  void LayoutPreviewPane();
  void StopPlayback();
  void StopVideoAndReset();
  // The commands of the pane's buttons (1012, 1013, 1116, 1117, 1118, 1132).
  void OnCommand(int id);
  // WM_PLAYER_NOTIFY from the video window.
  void OnPlayerNotify(int code, const QString& text);
  // Timer 111: the position poll of a playing file.
  void OnPositionTimer();

  int ContentKind() const { return contentKind_; }
  int PlayState() const { return playState_; }
  const QString& HexText() const { return hexText_; }
  const QString& ViewText() const { return viewText_; }
  const QString& InfoPrefix() const { return infoPrefix_; }
  uint32_t ShownIndex() const { return shownIndex_; }
  uint32_t ShownId() const { return shownId_; }
  const PreviewRequest& RequestCopy() const { return requestCopy_; }
  PreviewVideoWindow* Video() const { return video_.get(); }
  CPicWnd* PictureView() const { return picture_; }
  QSlider* Slider() const { return slider_; }
  CSkinButton* PlayButton() const { return playButton_; }
  CTransparentStatic* Hint() const { return hint_; }
  unsigned PlayButtonImage() const { return playImage_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;

 private:
  void SetPlayImage(unsigned id);
  bool IsPictureKind() const;
  bool IsPlayableContent() const;
  // The file on show as the player should read it, re-read from the store; null with the reason.
  std::unique_ptr<PreviewMedia> ResolveMedia(QString& reason) const;
  void RefusePlay(const QString& reason);
  void SetTextViewText(const QString& text, TabJoin join);
  void RepaintTabsAndViews();

  FoundFileStore* store_;  // not owned
  std::unique_ptr<PreviewVideoWindow> video_;
  QSlider* slider_ = nullptr;            // child
  PreviewRequest requestCopy_;
  CSkinButton* hexTab_ = nullptr;        // children from here on
  CSkinButton* secondTab_ = nullptr;
  CPreviewTextView* textView_ = nullptr;
  CPicWnd* picture_ = nullptr;
  CSkinButton* openButton_ = nullptr;
  CSkinButton* recoverButton_ = nullptr;
  CSkinButton* closeButton_ = nullptr;
  CSkinButton* playButton_ = nullptr;
  CTransparentStatic* reference_ = nullptr;
  CTransparentStatic* hint_ = nullptr;
  std::vector<uint8_t> data_;
  std::u16string text_;  // the packet's text, without its two zero bytes
  // The picture the worker drew for the packet (a metafile), which the pane shows as it is.
  bool drawnByWorker_ = false;
  ImageStatus drawnStatus_ = kImageFailed;
  bool drawnDamaged_ = false;
  QImage drawnPicture_;
  std::chrono::milliseconds drawnTimeLimit_{0};
  uint32_t shownIndex_ = 0;
  uint32_t shownId_ = 0;
  int contentKind_ = 35;
  QString hexText_;
  QString viewText_;
  QString infoPrefix_;
  bool laidOut_ = false;
  double lastPosition_ = -1.0;
  int playState_ = 0;
  unsigned playImage_ = 410;
  QTimer positionTimer_;
};

class CPreviewDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // Registers the window with the bridge (which must be installed) as the preview service's
  // receiver. The store and the service are not owned.
  CPreviewDlg(FoundFileStore& store, PreviewService& service);
  ~CPreviewDlg() override;

  // 1 when the preview of (a, n) was started, 0 when the item has no record.
  int ShowFilePreview(uint32_t itemIndex, uint32_t itemId);
  void SetFileInfo(const FileRecord& record, std::u16string_view name);
  void LayoutPreviewDlg();
  // The WM_PREVIEW_DATA handler: always takes the packet (answers 1).
  int64_t OnPreviewData(uint64_t wParam, int64_t lParam);

  // How long the loading view stays up at least (1000 ms; tests use 0).
  void SetMinimumLoadingTime(std::chrono::milliseconds time) { minimumLoading_ = time; }
  CPreviewChildDlg* Pane() const { return pane_; }
  bool HasData() const { return hasData_; }
  bool IsLoadingAnimated() const { return loadingTimer_.isActive(); }
  bool HasPendingPacket() const { return pendingPacket_ != nullptr; }
  uint32_t Serial() const { return serial_; }
  UiTargetId Target() const { return target_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;
  void closeEvent(QCloseEvent* event) override;
  // Esc and Enter hide the window the way its close box does.
  void OnOK() override { OnCancel(); }
  void OnCancel() override;

 private:
  void ShowPendingPacket();
  void DropPendingPacket();

  FoundFileStore& store_;
  PreviewService& service_;
  CBitmapDC strip_;
  CPreviewChildDlg* pane_ = nullptr;  // child
  QFont labelFont_;
  CTransparentStatic* labels_[5] = {};  // 1115 to 1119, children
  bool laidOut_ = false;
  bool hasData_ = false;
  QTimer loadingTimer_;  // timer 1 (named "loadingTimer")
  QTimer showTimer_;     // shows the kept packet
  QElapsedTimer sinceShown_;
  std::chrono::milliseconds minimumLoading_{1000};
  uint32_t serial_ = 0;
  PacketPtr pendingPacket_;
  PreviewRequest pendingRequest_;
  UiTargetId target_ = 0;
};

// The imaging kit's decoder for the picture view (the seam SetPictureDecodeHook that the
// application's start-up installs): the picture at its own size, within the kit's bounds. It
// draws no picture that decodes in a program of its own (a metafile): the preview worker does,
// off the window's thread.
bool DecodeKitPicture(const uint8_t* data, uint32_t size, uint8_t typeId, QImage& image, bool& damaged);

// The application's preview window: made hidden and registered as the service's receiver and as
// the views' preview hook; destroyed (hook and receiver withdrawn first) at shutdown.
CPreviewDlg* CreatePreviewDialog(FoundFileStore& store, PreviewService& service);
void DestroyPreviewDialog(CPreviewDlg* dialog);
