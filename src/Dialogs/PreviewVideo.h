// What the preview pane needs of the video window that plays a found file, and the factory that
// makes one. The pane works through this interface only, so it can run with any player behind it
// (tests install a fake one).
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "Player/MediaSource.h"
#include "Player/PlayerKernel.h"

class QWidget;

// A found file as the player reads it: its runs on the device (holes kept), its size (reads never
// go past it) and a copy of the volume whose device holds the runs. The player owns it.
using PreviewMedia = MediaSource;

// WM_PLAYER_NOTIFY and its codes (kPlayerNotifyError: the window's text travels with it as an
// owned copy) are the player's.

class PreviewVideoWindow {
 public:
  virtual ~PreviewVideoWindow() = default;
  // The window itself (a child of the pane).
  virtual QWidget* Widget() = 0;
  // Opens the media for playing (a player from before is released first). False when nothing
  // was opened; FailureText then says why.
  virtual bool OpenMedia(std::unique_ptr<PreviewMedia> media) = 0;
  virtual QString FailureText() const = 0;
  virtual bool HasPlayer() const = 0;
  virtual void Play() = 0;
  virtual void Pause() = 0;
  // Positions and the duration in milliseconds.
  virtual void Seek(double position) = 0;
  virtual bool GetPosition(double& position) = 0;
  // -1 until the player reported it.
  virtual int Duration() const = 0;
  virtual void ReleasePlayer() = 0;
  virtual void MoveTo(int left, int top, int right, int bottom) = 0;
};

// Makes the video window over the pane; `notify` receives the window's WM_PLAYER_NOTIFY (code,
// text) on the UI thread, queued. Null: this system plays nothing.
using PreviewVideoFactory =
    std::function<std::unique_ptr<PreviewVideoWindow>(QWidget* pane, std::function<void(int, QString)> notify)>;
void SetPreviewVideoFactory(PreviewVideoFactory factory);
const PreviewVideoFactory& GetPreviewVideoFactory();

// The system's video window: the libmpv player drawing into a CVideoWndUI over the pane (one
// player plug-in and factory for the window's life). Where this process has no OpenGL the window
// is a plain one and OpenMedia fails with "PlayerUnavailable".
std::unique_ptr<PreviewVideoWindow> MakePlayerPreviewVideo(QWidget* pane, std::function<void(int, QString)> notify);
