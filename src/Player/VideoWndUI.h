// The video window of the preview pane: the player draws into it (the mpv render API over the
// widget's OpenGL context) and reports to it; it opens a found file for the player and turns the
// player's notifications into WM_PLAYER_NOTIFY for the pane (the PlayerNotify signal, always
// delivered later from the event loop, never inside the call that caused it).
//
// One plug-in and one factory per window, for the window's life; a new player per OpenMedia.
// Without an OpenGL context (the offscreen platform, no GLX) nothing can be played: OpenMedia
// fails and OpenFailureText says why.
#pragma once

#include <QOpenGLWidget>
#include <QString>
#include <memory>
#include <optional>

#include "Player/MediaSource.h"
#include "Player/PlayerKernel.h"

struct mpv_render_context;
class PlayerFactory;
namespace framework {
class Plugin;
}

class CVideoWndUI : public QOpenGLWidget, private PlayerVideoWindow {
  Q_OBJECT

 public:
  // A child of parent at (left, top + 34) of the parent's client area, its width and its height
  // less 70.
  explicit CVideoWndUI(QWidget* parent);
  ~CVideoWndUI() override;

  // Show (true) or hide (false) the window; both the same.
  virtual void ShowVideo(bool show);
  virtual void ShowVideoWindow(bool show);
  // Moves and sizes the window to the rectangle (right and bottom exclusive).
  virtual void MoveTo(int left, int top, int right, int bottom);

  // Releases the player it has, makes a new one and opens the media with it (the player owns
  // the source from here on). False, with OpenFailureText set, when nothing was opened. A window
  // that has not been shown yet has no OpenGL context: the media then opens when it is first
  // shown.
  bool OpenMedia(MediaSource source);
  // 1 when a player was obtained and set up.
  int CreatePlayer();
  // Stops and releases the player (nothing without one).
  void ReleasePlayer();
  // The player, null when none. The pane drives Play, Pause, Seek and GetPosition through it.
  PlayerKernel* Player() const { return player_; }
  // Duration in ms as the player reported it, -1 until reported.
  int Duration() const { return duration_; }
  // Why the last OpenMedia failed ("PlayerUnavailable", or "PlayerLibraryMissing" when libmpv
  // cannot be loaded).
  QString OpenFailureText() const { return openFailure_; }

  // Whether this process can draw video (an OpenGL context can be made); asked once.
  static bool PlaybackAvailable();

 signals:
  // WM_PLAYER_NOTIFY: kPlayerNotifyError with the error text, or a click (514, 517) with none.
  void PlayerNotify(quint32 code, const QString& text);

 protected:
  void initializeGL() override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // PlayerVideoWindow
  void PostPlayerWakeup() override;
  void OnPlayerEvent(uint32_t message, uint64_t wParam, int64_t lParam) override;
  bool DrawsVideo() const override;

  void PostNotify(quint32 code, const QString& text);
  bool MakeRenderContext();
  void FreeRenderContext();
  void DrainPlayer();

  framework::Plugin* plugin_ = nullptr;     // owned (Release)
  PlayerFactory* factory_ = nullptr;        // owned
  PlayerKernel* player_ = nullptr;          // owned (Release)
  mpv_render_context* render_ = nullptr;    // of player_'s core
  // Media waiting for the render context (made when the window first gets its OpenGL context):
  // video output is chosen when the media loads.
  std::optional<MediaSource> pending_;
  QMetaObject::Connection contextGone_;  // the context's aboutToBeDestroyed
  QString openFailure_;
  bool pressed_ = false;
  int duration_ = -1;
  bool drawsVideo_ = false;
};
