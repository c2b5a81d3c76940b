/*
 * Supplies the preview pane's video window in two forms behind PreviewVideoWindow: one forwards
 * every call to a CVideoWndUI and its current player, the other is a black placeholder that
 * refuses every file. MakePlayerPreviewVideo picks between them once, by whether CVideoWndUI
 * reports playback as available. Both create their widget as a child of the pane and hold it
 * through a QPointer, so each method checks that the widget still exists before using it.
 */
#include "Dialogs/PreviewVideo.h"

#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <algorithm>

#include "Base/LanguageTable.h"
#include "Player/VideoWndUI.h"

namespace {

// Both forms give this language-table text as their failure text when no video window can do the
// work.
QString UnavailableText() { return QString::fromStdU16String(GetLangText(u"PlayerUnavailable")); }

// The pane's video window over CVideoWndUI: the window keeps its player plug-in and factory for
// its life and makes a new player for each file opened.
class PlayerPreviewVideo final : public PreviewVideoWindow {
 public:
  PlayerPreviewVideo(QWidget* pane, std::function<void(int, QString)> notify) : video_(new CVideoWndUI(pane)) {
    // The connection's context object is the video window itself, so Qt drops the connection when
    // that window is destroyed; the callback is moved into the lambda and may be empty, which is
    // checked on each signal.
    QObject::connect(video_, &CVideoWndUI::PlayerNotify, video_,
                     [notify = std::move(notify)](quint32 code, const QString& text) {
                       if (notify) notify(static_cast<int>(code), text);
                     });
  }
  // Each player call goes through Player(), so once the window is gone every control call becomes
  // a no-op.
  ~PlayerPreviewVideo() override {
    // The pane may already be taking its children down.
    if (video_) {
      // The player is released before the window that draws it is deleted. The QPointer is null
      // when the pane has already deleted this child, which skips both steps.
      video_->ReleasePlayer();
      delete video_.data();
    }
  }

  QWidget* Widget() override { return video_; }
  bool OpenMedia(std::unique_ptr<PreviewMedia> media) override {
    if (!video_ || media == nullptr) return false;
    // The media is moved out of the unique_ptr into the window; a null media, or a window already
    // gone, returns false without touching the current player.
    return video_->OpenMedia(std::move(*media));
  }
  QString FailureText() const override { return video_ ? video_->OpenFailureText() : UnavailableText(); }
  bool HasPlayer() const override { return Player() != nullptr; }
  void Play() override {
    if (PlayerKernel* player = Player()) player->Play();
  }
  void Pause() override {
    if (PlayerKernel* player = Player()) player->Pause();
  }
  void Seek(double position) override {
    if (PlayerKernel* player = Player()) player->Seek(position);
  }
  bool GetPosition(double& position) override {
    PlayerKernel* player = Player();
    // Without a player this returns false and leaves position untouched; otherwise the player's
    // own answer decides.
    return player != nullptr && player->GetPosition(&position);
  }
  // A vanished window reports -1, the same value as a duration the player has not reported yet.
  int Duration() const override { return video_ ? video_->Duration() : -1; }
  void ReleasePlayer() override {
    if (video_) video_->ReleasePlayer();
  }
  void MoveTo(int left, int top, int right, int bottom) override {
    if (video_) video_->MoveTo(left, top, right, bottom);
  }

 private:
  PlayerKernel* Player() const { return video_ ? video_->Player() : nullptr; }

  QPointer<CVideoWndUI> video_;  // child of the pane
};

// Where nothing can draw video: a black window in the video's place that opens nothing.
class UnavailablePreviewVideo final : public PreviewVideoWindow {
 public:
  explicit UnavailablePreviewVideo(QWidget* pane) : widget_(new QWidget(pane)) {
    QPalette palette = widget_->palette();
    palette.setColor(QPalette::Window, Qt::black);
    widget_->setPalette(palette);
    widget_->setAutoFillBackground(true);
  }
  ~UnavailablePreviewVideo() override { delete widget_.data(); }

  QWidget* Widget() override { return widget_; }
  bool OpenMedia(std::unique_ptr<PreviewMedia>) override { return false; }
  QString FailureText() const override { return UnavailableText(); }
  bool HasPlayer() const override { return false; }
  void Play() override {}
  void Pause() override {}
  void Seek(double) override {}
  bool GetPosition(double&) override { return false; }
  int Duration() const override { return -1; }
  void ReleasePlayer() override {}
  void MoveTo(int left, int top, int right, int bottom) override {
    // Sizes are clamped at zero, so an inverted rectangle gives an empty widget: left 100 and
    // right 80 give width 0, not -20.
    if (widget_) widget_->setGeometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
  }

 private:
  QPointer<QWidget> widget_;  // child of the pane
};

}  // namespace

std::unique_ptr<PreviewVideoWindow> MakePlayerPreviewVideo(QWidget* pane, std::function<void(int, QString)> notify) {
  // Where playback is unavailable the notify callback is not used and is dropped along with this
  // call.
  if (!CVideoWndUI::PlaybackAvailable()) return std::make_unique<UnavailablePreviewVideo>(pane);
  return std::make_unique<PlayerPreviewVideo>(pane, std::move(notify));
}
