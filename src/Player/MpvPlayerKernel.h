// The player over libmpv: one libmpv core per player, found files read through FoundFileStream.
//
// Core options: video to the window's render context (vo=libmpv) when the window draws video,
// else to nothing (vo=null); sound falls back to no output when there is no sound device; the
// media stays open at its end (keep-open); no hardware decoding, no scripts (the built-in ones
// included), on-screen controller, subtitles or key bindings, no configuration files. The media
// is loaded paused.
//
// Ending a core (mpv_terminate_destroy) waits for its streams; a read stuck on a failing device
// can take seconds. Release therefore only cuts the core loose (no more wakeups, streams
// cancelled) and hands it to the reaper thread; ShutdownPlayerReaper joins that thread at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Player/FoundFileStream.h"
#include "Player/PlayerKernel.h"

struct MpvCoreState;

class MpvPlayerKernel final : public PlayerKernel {
 public:
  MpvPlayerKernel();
  MpvPlayerKernel(const MpvPlayerKernel&) = delete;
  MpvPlayerKernel& operator=(const MpvPlayerKernel&) = delete;

  bool Initialize() override;
  void Release() override;
  void SetVideoWindow(PlayerVideoWindow* window) override;
  bool Open(MediaSource source) override;
  void Play() override;
  void Stop() override;
  void Pause() override;
  void Seek(double positionMs) override;
  bool GetPosition(double* positionMs) override;
  void DrainEvents() override;
  mpv_handle* RenderCore() override;

  // Before Initialize: an extra core option (the probe's untimed, silent playing).
  void AddOption(std::string name, std::string value);
  // Before Open: sees every read the streams hand to libmpv.
  void SetReadObserver(std::function<void(uint64_t offset, const void* bytes, uint64_t count)> observer);
  // The media's duration in ms from the last load (-1 when not known).
  double DurationMs() const { return durationMs_; }
  // Whether the end of the media was reached since the last Open (or seek).
  bool Ended() const { return ended_; }

 private:
  ~MpvPlayerKernel() override;
  // libmpv's wakeup callback (any thread); ctx is the player.
  static void Wakeup(void* ctx);
  void EndNow();
  void Deliver(uint32_t message, uint64_t wParam, int64_t lParam);
  void DeliverPendingError();
  void DeliverDamageWhilePlaying();
  void DeliverPendingEnd();

  std::shared_ptr<MpvCoreState> state_;
  std::atomic<PlayerVideoWindow*> window_{nullptr};
  std::vector<std::pair<std::string, std::string>> options_;
  double durationMs_ = -1;
  double positionMs_ = -1;
  bool ended_ = false;
  // The media's end was reached; it is told once the events and log lines before it are read.
  bool endPending_ = false;
  // The media being played has loaded (libmpv's file-loaded since its start).
  bool loaded_ = false;
  bool errorReported_ = false;
  // The demuxer recognised the file being loaded but failed on it (it said so in libmpv's log).
  bool demuxerFailed_ = false;
  // A load that ended with an error, told once the log lines before its end are in.
  struct PendingError {
    int mpvError = 0;
    bool readFailed = false;
  };
  std::optional<PendingError> pendingError_;
  bool draining_ = false;
  bool releaseWhenDrained_ = false;
};

// The libmpv client API major version this player is written for.
constexpr unsigned long kPlayerClientApiMajor = 2;

// Waits at most maxMs for the cores handed to the reaper to end, then stops the reaper thread
// (left running, detached, when a core is still stuck). Later releases start it again.
// True when every core ended.
bool ShutdownPlayerReaper(uint32_t maxMs);
