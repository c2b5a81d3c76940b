// The player object behind the preview pane's video window, and the window side it reports to.
//
// A PlayerKernel plays one MediaSource at a time. It never calls its window from a thread of its
// own: when something happened it asks the window (PostPlayerWakeup, from any thread) to call
// DrainEvents on the window's thread, and DrainEvents hands the notifications to the window there
// (OnPlayerEvent). Positions, durations and seeks are in milliseconds throughout.
#pragma once

#include <cstdint>

#include "Player/MediaSource.h"

struct mpv_handle;

// Notifications of a player to its video window (WM_PLAYER_EVENT, 1524 to 1534).
constexpr uint32_t kPlayerEventFirst = 1524;
constexpr uint32_t kPlayerEventLoaded = 1524;    // wParam: duration in ms (0 when not known)
constexpr uint32_t kPlayerEventReady = 1528;     // the media can be played
constexpr uint32_t kPlayerEventSeeked = 1529;    // playback went on after a seek
constexpr uint32_t kPlayerEventEnded = 1530;     // the end of the media was reached
constexpr uint32_t kPlayerEventError = 1531;     // wParam: error type, lParam: 1 (with the type text)
constexpr uint32_t kPlayerEventLast = 1534;

// What the video window posts to its parent (the preview pane).
constexpr uint32_t WM_PLAYER_NOTIFY = 0x8D28;
constexpr uint32_t kPlayerNotifyError = 1535;        // with the error text
constexpr uint32_t kPlayerNotifyLeftClick = 514;     // a left button went down and up in the window
constexpr uint32_t kPlayerNotifyRightClick = 517;

// Error types of kPlayerEventError.
constexpr uint32_t kPlayErrorReadFailed = 0;  // the file's device could not be opened or read
constexpr uint32_t kPlayErrorCannotPlay = 1;  // any other failure of the player
constexpr uint32_t kPlayErrorNotMedia = 2;    // the bytes are no format the player knows
// The bytes begin as a format the player knows, but it could not read them as one: a cut end, a
// damaged index (an MP4 without its sample tables). kPlayErrorNotMedia names the files it cannot
// tell.
constexpr uint32_t kPlayErrorDamaged = 4;

// The window a player reports to and draws into.
class PlayerVideoWindow {
 public:
  // Any thread: asks the window's thread to call DrainEvents on the player soon.
  virtual void PostPlayerWakeup() = 0;
  // The window's thread, from DrainEvents: one notification.
  virtual void OnPlayerEvent(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
  // Whether video is drawn (through the player's RenderCore); else pictures are decoded to nothing.
  virtual bool DrawsVideo() const = 0;

 protected:
  ~PlayerVideoWindow() = default;
};

// Obtained from the "PlayerFactory" service (PlayerPlugin.h). All calls on the window's thread.
class PlayerKernel {
 public:
  // Sets up the player for the window given before; false when it cannot play at all.
  virtual bool Initialize() = 0;
  // Ends the player and deletes it. Returns at once, also while a read of the device is stuck:
  // the player's core ends on a thread of its own.
  virtual void Release() = 0;
  // The window the player reports to (not owned; it outlives the player). Before Initialize.
  virtual void SetVideoWindow(PlayerVideoWindow* window) = 0;
  // Starts loading the media, paused; kPlayerEventLoaded (or an error) follows. False when the
  // player is not initialised.
  virtual bool Open(MediaSource source) = 0;
  virtual void Play() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Seek(double positionMs) = 0;
  // True when a position is known (written to *positionMs).
  virtual bool GetPosition(double* positionMs) = 0;
  // Handles what the player reported since the last call (asked for by PostPlayerWakeup).
  virtual void DrainEvents() = 0;
  // The libmpv core that video is drawn from (the mpv render API); null for a player that draws
  // nothing.
  virtual mpv_handle* RenderCore() = 0;

 protected:
  virtual ~PlayerKernel() = default;
};
