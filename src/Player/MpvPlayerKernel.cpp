#include "Player/MpvPlayerKernel.h"

#include <charconv>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Player/MpvLibrary.h"

struct MpvCoreState {
  mpv_handle* core = nullptr;
  const MpvLibrary* mpv = nullptr;  // set with core
  FoundFileStreamShared streams;
};

namespace {

// Ends released cores one after the other on a thread of its own. Never destroyed: a core that
// is stuck at exit keeps a detached reaper thread, which must still find its queue.
class PlayerReaper {
 public:
  void Add(std::shared_ptr<MpvCoreState> state) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(state));
    ++pending_;
    if (!running_) {
      running_ = true;
      stopping_ = false;
      thread_ = std::thread([this] { Run(); });
      if (!atExitSet_) {
        atExitSet_ = true;
        std::atexit([] { ShutdownPlayerReaper(2000); });
      }
    }
    changed_.notify_all();
  }

  bool Shutdown(uint32_t maxMs) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return pending_ == 0; });
    if (!running_) return done;
    stopping_ = true;
    running_ = false;
    changed_.notify_all();
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (done) {
      thread.join();
    } else {
      thread.detach();
    }
    return done;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::shared_ptr<MpvCoreState> state = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      state->mpv->mpv_terminate_destroy(state->core);
      state.reset();
      lock.lock();
      --pending_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<MpvCoreState>> queue_;
  uint32_t pending_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool atExitSet_ = false;
  std::thread thread_;
};

PlayerReaper& Reaper() {
  static PlayerReaper* reaper = new PlayerReaper;
  return *reaper;
}

// Seconds for libmpv's commands, in the C locale whatever the process's locale is.
std::string SecondsText(double ms) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, ms / 1000.0, std::chars_format::fixed, 3);
  return std::string(text, result.ptr);
}

// The error type of a load that libmpv ended with an error. libmpv calls every file its
// demuxers cannot open an "unrecognized file format"; when FFmpeg's demuxer had recognised the
// format and then failed on the file, the file is damaged or incomplete, not foreign.
uint32_t ErrorTypeOf(int mpvError, bool readFailed, bool demuxerFailed) {
  if (readFailed) return kPlayErrorReadFailed;
  if (demuxerFailed) return kPlayErrorDamaged;
  if (mpvError == MPV_ERROR_UNKNOWN_FORMAT) return kPlayErrorNotMedia;
  return kPlayErrorCannotPlay;
}

// Whether a libmpv log line says that FFmpeg's demuxer recognised the file and failed on it:
// errors of mpv's lavf layer ("avformat_open_input() failed", which it says only once FFmpeg
// found a format) and of FFmpeg's demuxers ("moov atom not found", "error reading header",
// "partial file"). A file of no known format logs no error, only libmpv's end of the load. Said
// after the load, the demuxer could not find a sample where the file's index puts it.
bool IsDemuxerFailure(const mpv_event_log_message& message) {
  if (message.prefix == nullptr || message.level == nullptr) return false;
  if (message.log_level > MPV_LOG_LEVEL_ERROR) return false;
  return std::strcmp(message.prefix, "lavf") == 0 || std::strncmp(message.prefix, "ffmpeg/demuxer", 14) == 0;
}

}  // namespace

bool ShutdownPlayerReaper(uint32_t maxMs) { return Reaper().Shutdown(maxMs); }

MpvPlayerKernel::MpvPlayerKernel() : state_(std::make_shared<MpvCoreState>()) {}

MpvPlayerKernel::~MpvPlayerKernel() = default;

void MpvPlayerKernel::SetVideoWindow(PlayerVideoWindow* window) { window_.store(window); }

void MpvPlayerKernel::AddOption(std::string name, std::string value) {
  options_.emplace_back(std::move(name), std::move(value));
}

void MpvPlayerKernel::SetReadObserver(std::function<void(uint64_t, const void*, uint64_t)> observer) {
  state_->streams.onRead = std::move(observer);
}

void MpvPlayerKernel::Wakeup(void* ctx) {
  auto* self = static_cast<MpvPlayerKernel*>(ctx);
  if (PlayerVideoWindow* window = self->window_.load()) window->PostPlayerWakeup();
}

bool MpvPlayerKernel::Initialize() {
  if (state_->core) return true;
  const MpvLibrary* mpv = LoadMpvLibrary();
  if (!mpv) return false;
  // libmpv refuses to start under a locale whose numbers are not written the C way (Qt sets the
  // user's locale when the application starts).
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (!numeric || std::strcmp(numeric, "C") != 0) std::setlocale(LC_NUMERIC, "C");
  mpv_handle* core = mpv->mpv_create();
  if (!core) return false;
  PlayerVideoWindow* window = window_.load();
  const bool drawn = window && window->DrawsVideo();
  const std::pair<const char*, const char*> kOptions[] = {
      {"vo", drawn ? "libmpv" : "null"},
      {"audio-fallback-to-null", "yes"},
      {"keep-open", "yes"},
      {"idle", "yes"},
      {"pause", "yes"},
      {"hwdec", "no"},
      {"gpu-hwdec-interop", "no"},
      {"config", "no"},
      {"load-scripts", "no"},
      {"load-stats-overlay", "no"},
      {"load-osd-console", "no"},
      {"load-auto-profiles", "no"},
      {"osc", "no"},
      // Nothing is written over the picture: no font set-up (fontconfig takes a while).
      {"sub-font-provider", "none"},
      {"sid", "no"},
      {"ytdl", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      {"terminal", "no"},
      {"osd-level", "0"},
      {"sub-auto", "no"},
      {"audio-file-auto", "no"},
      {"resume-playback", "no"},
  };
  // An option this libmpv does not know is left out; the core still plays.
  for (const auto& [name, value] : kOptions) mpv->mpv_set_option_string(core, name, value);
  for (const auto& [name, value] : options_) mpv->mpv_set_option_string(core, name.c_str(), value.c_str());
  if (mpv->mpv_initialize(core) < 0 || !FoundFileStream::RegisterProtocol(core, &state_->streams)) {
    mpv->mpv_terminate_destroy(core);
    return false;
  }
  mpv->mpv_observe_property(core, 0, "time-pos", MPV_FORMAT_DOUBLE);
  mpv->mpv_observe_property(core, 0, "eof-reached", MPV_FORMAT_FLAG);
  // The demuxers' errors tell a damaged media file from a foreign one.
  mpv->mpv_request_log_messages(core, "error");
  state_->core = core;
  state_->mpv = mpv;
  mpv->mpv_set_wakeup_callback(core, &MpvPlayerKernel::Wakeup, this);
  return true;
}

bool MpvPlayerKernel::Open(MediaSource source) {
  mpv_handle* core = state_->core;
  if (!core) return false;
  {
    std::lock_guard lock(state_->streams.sourceMutex);
    state_->streams.source = std::make_shared<const MediaSource>(std::move(source));
  }
  state_->streams.readFailed.store(false);
  durationMs_ = -1;
  positionMs_ = -1;
  ended_ = false;
  endPending_ = false;
  loaded_ = false;
  errorReported_ = false;
  pendingError_.reset();
  demuxerFailed_ = false;
  const char* pause[] = {"set", "pause", "yes", nullptr};
  state_->mpv->mpv_command_async(core, 0, pause);
  const char* load[] = {"loadfile", FoundFileStream::kUri, "replace", nullptr};
  return state_->mpv->mpv_command_async(core, 0, load) >= 0;
}

void MpvPlayerKernel::Play() {
  if (!state_->core) return;
  const char* args[] = {"set", "pause", "no", nullptr};
  state_->mpv->mpv_command_async(state_->core, 0, args);
}

void MpvPlayerKernel::Pause() {
  if (!state_->core) return;
  const char* args[] = {"set", "pause", "yes", nullptr};
  state_->mpv->mpv_command_async(state_->core, 0, args);
}

void MpvPlayerKernel::Stop() {
  if (!state_->core) return;
  const char* args[] = {"stop", nullptr};
  state_->mpv->mpv_command_async(state_->core, 0, args);
}

void MpvPlayerKernel::Seek(double positionMs) {
  if (!state_->core) return;
  const std::string seconds = SecondsText(positionMs < 0 ? 0 : positionMs);
  const char* args[] = {"seek", seconds.c_str(), "absolute+exact", nullptr};
  state_->mpv->mpv_command_async(state_->core, 0, args);
}

bool MpvPlayerKernel::GetPosition(double* positionMs) {
  double at = positionMs_;
  // At the end the position is the duration, so the pane sees that the media ended even when the
  // last frame starts before it.
  if (ended_ && durationMs_ > 0) at = durationMs_;
  if (at < 0) return false;
  if (positionMs) *positionMs = at;
  return true;
}

mpv_handle* MpvPlayerKernel::RenderCore() { return state_->core; }

void MpvPlayerKernel::Deliver(uint32_t message, uint64_t wParam, int64_t lParam) {
  if (PlayerVideoWindow* window = window_.load()) window->OnPlayerEvent(message, wParam, lParam);
}

void MpvPlayerKernel::DrainEvents() {
  mpv_handle* core = state_->core;
  if (!core || draining_) return;
  draining_ = true;
  while (!releaseWhenDrained_) {
    mpv_event* event = state_->mpv->mpv_wait_event(core, 0);
    if (event->event_id == MPV_EVENT_NONE) {
      // Every event and log line of the ended load is in: its error type is known now.
      DeliverPendingError();
      DeliverPendingEnd();
      break;
    }
    switch (event->event_id) {
      case MPV_EVENT_FILE_LOADED: {
        loaded_ = true;
        double seconds = 0;
        if (state_->mpv->mpv_get_property(core, "duration", MPV_FORMAT_DOUBLE, &seconds) >= 0 && seconds > 0) {
          durationMs_ = seconds * 1000.0;
          Deliver(kPlayerEventLoaded, static_cast<uint64_t>(durationMs_ + 0.5), 0);
        } else {
          Deliver(kPlayerEventReady, 0, 0);
        }
        // The demuxer reads ahead as soon as the file is open: its error may have come first.
        if (demuxerFailed_) DeliverDamageWhilePlaying();
        break;
      }
      case MPV_EVENT_START_FILE:
        DeliverPendingError();
        demuxerFailed_ = false;
        loaded_ = false;
        break;
      case MPV_EVENT_LOG_MESSAGE:
        if (IsDemuxerFailure(*static_cast<const mpv_event_log_message*>(event->data))) {
          demuxerFailed_ = true;
          if (loaded_) DeliverDamageWhilePlaying();
        }
        break;
      case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<const mpv_event_end_file*>(event->data);
        const bool readFailed = state_->streams.readFailed.load();
        if ((end->reason == MPV_END_FILE_REASON_ERROR || readFailed) && !errorReported_) {
          // libmpv hands out its log lines only once no event is queued: the demuxer's error,
          // logged before the load ended, may still come after this. The type is decided once
          // the queue is empty.
          errorReported_ = true;
          pendingError_ = PendingError{end->error, readFailed};
        }
        break;
      }
      case MPV_EVENT_PLAYBACK_RESTART: {
        // The position of the restart, before the window hears of it.
        double seconds = 0;
        if (state_->mpv->mpv_get_property(core, "time-pos", MPV_FORMAT_DOUBLE, &seconds) >= 0) positionMs_ = seconds * 1000.0;
        Deliver(kPlayerEventSeeked, 0, 0);
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* property = static_cast<const mpv_event_property*>(event->data);
        if (std::strcmp(property->name, "time-pos") == 0) {
          positionMs_ = property->format == MPV_FORMAT_DOUBLE ? *static_cast<double*>(property->data) * 1000.0 : -1;
        } else if (std::strcmp(property->name, "eof-reached") == 0) {
          const bool eof = property->format == MPV_FORMAT_FLAG && *static_cast<int*>(property->data) != 0;
          if (!eof) {
            ended_ = false;
            endPending_ = false;
          } else if (state_->streams.readFailed.load()) {
            // A read failure looks like the end of the data to libmpv.
            if (!errorReported_) {
              errorReported_ = true;
              Deliver(kPlayerEventError, kPlayErrorReadFailed, 1);
            }
          } else {
            // The end is told once the queue is empty: a demuxer error logged before it may still
            // be behind it, and then the media did not play whole.
            endPending_ = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  draining_ = false;
  if (releaseWhenDrained_) EndNow();
}

void MpvPlayerKernel::DeliverPendingError() {
  if (!pendingError_) return;
  const PendingError error = *pendingError_;
  pendingError_.reset();
  Deliver(kPlayerEventError, ErrorTypeOf(error.mpvError, error.readFailed, demuxerFailed_), 1);
}

void MpvPlayerKernel::DeliverDamageWhilePlaying() {
  // Once the media has loaded, a demuxer error means that samples the file's index names are not
  // where it puts them (chunk offsets past the file's end): libmpv would play on without them, a
  // black picture under the sound to the end, and call that the end. A failed read of the device
  // makes the demuxer fail too: it is told as what it is.
  if (errorReported_) return;
  errorReported_ = true;
  Deliver(kPlayerEventError, ErrorTypeOf(0, state_->streams.readFailed.load(), true), 1);
}

void MpvPlayerKernel::DeliverPendingEnd() {
  if (!endPending_) return;
  endPending_ = false;
  if (ended_) return;
  ended_ = true;
  // A media said to be damaged or unreadable did not play to its end.
  if (!errorReported_) Deliver(kPlayerEventEnded, 0, 0);
}

void MpvPlayerKernel::Release() {
  if (draining_) {
    // Called from a notification: ends after the drain loop let go of the core.
    releaseWhenDrained_ = true;
    return;
  }
  EndNow();
}

void MpvPlayerKernel::EndNow() {
  if (mpv_handle* core = state_->core) {
    // After this no wakeup reaches the window, which may be gone before the core has ended.
    state_->mpv->mpv_set_wakeup_callback(core, nullptr, nullptr);
    state_->streams.released.store(true);
    Reaper().Add(std::move(state_));
  }
  delete this;
}
