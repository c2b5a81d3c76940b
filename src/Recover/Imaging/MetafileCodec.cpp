// WMF and EMF: drawn by the metafile drawer in a child process (MetafileDrawer.h).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/Imaging/MetafileWire.h"

// The parent's environment is passed unchanged to the drawer.
extern char** environ;

namespace {

// Guards g_drawerPath and g_wallBound, which the setters and readers below share across threads.
std::mutex g_drawerMutex;
std::string g_drawerPath;
std::chrono::milliseconds g_wallBound{0};  // 0: none installed, kMetafileWallBound

// Closes what it holds when it leaves.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  // Close resets fd to -1, so a second call, or the destructor after an explicit Close, closes
  // nothing.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// SIGPIPE blocked on this thread while it writes to the child: a child that ended early gives
// EPIPE, and the signal raised by that write is taken back before the mask is restored.
class NoSigpipe {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so that the destructor consumes
  // only a SIGPIPE raised while this object lived.
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        // With a zero timeout, sigtimedwait takes the pending signal without waiting. It is
        // retried only when interrupted.
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    // The old mask is restored only after the consume, since unblocking with SIGPIPE still pending
    // would deliver it to the process.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// The child gets childIn as stdin, childOut as stdout and /dev/null as stderr, with an empty
// signal mask and every signal at its default action. Its arguments are the path, box, maxSide and
// CPU seconds as decimal text.
bool Spawn(const std::string& path, uint32_t box, uint32_t maxSide, unsigned cpuSeconds, int childIn, int childOut,
           pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  bool ok = posix_spawn_file_actions_adddup2(&actions, childIn, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, childOut, 1) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  const std::string boxText = std::to_string(box), sideText = std::to_string(maxSide),
                    cpuText = std::to_string(cpuSeconds);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(boxText.c_str()),
                  const_cast<char*>(sideText.c_str()), const_cast<char*>(cpuText.c_str()), nullptr};
  // posix_spawn is not called if any setup step failed, and both attribute objects are destroyed
  // on either path.
  ok = ok && posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace

// Puts the new path in place and returns the previous one to the caller.
std::string SetMetafileDrawerPath(std::string path) {
  std::lock_guard lock(g_drawerMutex);
  std::swap(g_drawerPath, path);
  return path;
}

std::string MetafileDrawerPath() {
  std::lock_guard lock(g_drawerMutex);
  return g_drawerPath;
}

std::string StandardMetafileDrawerPath() {
  const std::u16string folder = GetAppFolder();
  if (folder.empty()) return {};
  return Utf16ToUtf8(folder) + kMetafileDrawerName;
}

// Returns the previous bound. A bound of 0 makes MetafileTimeLimit fall back to
// kMetafileWallBound.
std::chrono::milliseconds SetMetafileWallBound(std::chrono::milliseconds bound) {
  std::lock_guard lock(g_drawerMutex);
  std::swap(g_wallBound, bound);
  return bound;
}

std::chrono::milliseconds MetafileTimeLimit(ImageUse use) {
  std::chrono::milliseconds bound;
  {
    std::lock_guard lock(g_drawerMutex);
    bound = g_wallBound.count() > 0 ? g_wallBound : kMetafileWallBound;
  }
  return use == ImageUse::kPreview ? bound * kMetafilePreviewTimeFactor : bound;
}

unsigned MetafileCpuSeconds(std::chrono::milliseconds timeLimit) {
  // Four fifths of the wall-clock time, whole seconds, at least one: a drawing that keeps a core
  // busy ends by its CPU limit; one that waits, by the wall clock.
  const int64_t seconds = timeLimit.count() * 4 / 5000;
  return static_cast<unsigned>(std::clamp<int64_t>(seconds, 1, static_cast<int64_t>(kMetafileMaxCpuSeconds)));
}

MetafileDrawing DrawMetafileInChild(const uint8_t* bytes, size_t length, uint32_t box, uint32_t maxSide, ImageUse use,
                                    const std::atomic<bool>* stop) {
  MetafileDrawing result;
  maxSide = std::min(maxSide, kMetafileMaxSide);
  // Null or empty input, input over kMetafileMaxInput, or a zero side after the cap returns result
  // as first constructed, without a child being started.
  if (bytes == nullptr || length == 0 || length > kMetafileMaxInput || maxSide == 0) return result;
  const std::chrono::milliseconds wallBound = MetafileTimeLimit(use);
  const std::string path = MetafileDrawerPath();
  if (path.empty() || access(path.c_str(), X_OK) != 0) return result;

  Fd inRead, inWrite, outRead, outWrite;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  inRead.fd = in[0];
  inWrite.fd = in[1];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  outRead.fd = out[0];
  outWrite.fd = out[1];
  pid_t pid = -1;
  // The box the child receives is never larger than maxSide.
  if (!Spawn(path, std::min(box, maxSide), maxSide, MetafileCpuSeconds(wallBound), inRead.fd, outWrite.fd, pid))
    return result;
  // The parent closes the child's ends of both pipes. This way the child sees the end of its input
  // once inWrite closes, and outRead reports the end once the child's stdout closes.
  inRead.Close();
  outWrite.Close();
  // Both parent ends are made non-blocking, so a full input pipe or an empty output pipe cannot
  // hold the loop past the deadline.
  fcntl(inWrite.fd, F_SETFL, fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);
  fcntl(outRead.fd, F_SETFL, fcntl(outRead.fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + wallBound;
  uint8_t header[kMetafileHeaderBytes];
  size_t written = 0, headerRead = 0, pixelsRead = 0, expected = 0;
  bool answerEnded = false, badAnswer = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // Starts as timed out, so leaving the loop because the deadline passed needs no further change.
  result.outcome = MetafileOutcome::kTimedOut;
  {
    NoSigpipe noSigpipe;
    while (!answerEnded && !badAnswer) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        result.outcome = MetafileOutcome::kStopped;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
      // Once inWrite is closed, only the output pipe is polled.
      const nfds_t count = inWrite.fd >= 0 ? 2 : 1;
      // Each wait lasts at most 50 ms, so the stop flag and the deadline are checked at least that
      // often.
      const int ready = poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = write(inWrite.fd, bytes + written, std::min<size_t>(length - written, 65536));
        if (n > 0) written += static_cast<size_t>(n);
        // All of it handed over, or the child stopped reading: it sees the end of its input.
        if (written == length || (n < 0 && errno != EAGAIN && errno != EINTR)) inWrite.Close();
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        // Keeps reading until the pipe would block, ends, fails, or the answer turns out bad.
        for (;;) {
          ssize_t n;
          if (headerRead < sizeof header) {
            n = read(outRead.fd, header + headerRead, sizeof header - headerRead);
          } else {
            uint8_t spare[1];
            // Past the pixels only the end may come; one byte more is a bad answer.
            n = pixelsRead < expected ? read(outRead.fd, pixels.data() + pixelsRead, expected - pixelsRead)
                                      : read(outRead.fd, spare, 1);
          }
          if (n == 0) {
            answerEnded = true;
            break;
          }
          if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) answerEnded = true;
            break;
          }
          if (headerRead < sizeof header) {
            headerRead += static_cast<size_t>(n);
            if (headerRead == sizeof header) {
              if (!DecodeMetafileHeader(header, maxSide, width, height)) {
                badAnswer = true;
                break;
              }
              // The pixel buffer is sized from the header just checked: for example, 200 x 100
              // needs 80000 bytes.
              expected = size_t{width} * height * 4;
              pixels.resize(expected);
            }
          } else if (pixelsRead < expected) {
            pixelsRead += static_cast<size_t>(n);
          } else {
            badAnswer = true;
            break;
          }
        }
      }
    }
    // The child's input is closed however the loop ended, while SIGPIPE is still held back.
    inWrite.Close();
  }
  outRead.Close();

  // Reap the child whatever happened: one that has not ended by the deadline (or by now, when
  // the answer went wrong or the caller stopped) is killed first.
  int status = 0;
  bool ended = false;
  // The child is given until the deadline to end only after a complete, well-formed answer. In
  // every other case the loop checks once and then kills it.
  const bool waitForEnd = answerEnded && !badAnswer && result.outcome != MetafileOutcome::kStopped;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (!waitForEnd || std::chrono::steady_clock::now() >= deadline) break;
    usleep(500);
  }
  if (!ended) {
    // A child still running is killed and then reaped with a blocking wait, so it is not left
    // unreaped.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A wrong answer is one whatever ended the child after it (closing its pipe may have).
  if (result.outcome == MetafileOutcome::kStopped) return result;
  // Order matters here: a malformed stream outranks the exit status, and a CPU-limit signal counts
  // as too slow rather than as a crash.
  if (badAnswer) {
    result.outcome = MetafileOutcome::kBadAnswer;
  } else if (!ended) {
    result.outcome = MetafileOutcome::kTimedOut;
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
    result.outcome = MetafileOutcome::kTimedOut;
    result.signal = SIGXCPU;
  } else if (WIFSIGNALED(status)) {
    result.outcome = MetafileOutcome::kCrashed;
    result.signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kMetafileExitSetup) {
    result.outcome = MetafileOutcome::kNotConfined;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kMetafileExitDrawn) {
    result.outcome = MetafileOutcome::kRefused;
  } else if (!answerEnded || headerRead != sizeof header || pixelsRead != expected) {
    result.outcome = MetafileOutcome::kBadAnswer;
  } else if (box != 0 && (width > box || height > box)) {
    result.outcome = MetafileOutcome::kBadAnswer;
  } else {
    result.outcome = MetafileOutcome::kDrawn;
    result.image.width = width;
    result.image.height = height;
    result.image.rgba = std::move(pixels);
  }
  return result;
}

namespace imaging {

// The input is checked for a known metafile kind and for size before any child is started, and the
// side limit is capped at kMetafileMaxSide.
ImageResult DecodeMetafile(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (MetafileKindOf(bytes, length) == MetafileKind::kNone) return ImageResult::Fail("not a metafile");
  if (length > kMetafileMaxInput) return ImageResult::Fail("too large");
  const uint32_t maxSide = std::min<uint32_t>(limits.maxSide, kMetafileMaxSide);
  MetafileDrawing drawing = DrawMetafileInChild(bytes, length, limits.fitBox, maxSide, limits.use, limits.stop);
  // Outcomes not named here, such as kCrashed, kRefused and kBadAnswer, are reported as damaged.
  switch (drawing.outcome) {
    case MetafileOutcome::kDrawn: break;
    case MetafileOutcome::kStopped: return {kImageStopped, "stopped"};
    case MetafileOutcome::kNotStarted: return ImageResult::Fail("the metafile drawer could not be started");
    case MetafileOutcome::kNotConfined: return ImageResult::Fail("the metafile drawer could not confine itself");
    case MetafileOutcome::kTimedOut: return {kImageTooSlow, "too complex to draw in time"};
    default: return ImageResult::Fail("damaged");
  }
  // The picture's size is known only after drawing, so the common size checks run here, on the
  // child's answer.
  const ImageResult size = CheckPictureSize(drawing.image.width, drawing.image.height, limits);
  if (!size.ok()) return size;
  out = std::move(drawing.image);
  return ImageResult::Ok();
}

}  // namespace imaging
