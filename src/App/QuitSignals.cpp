/*
 * Routes SIGTERM, SIGINT and SIGHUP through a non-blocking self-pipe. The handler sets a flag and
 * writes one byte holding the signal number, and a QuitSignalWatcher on the GUI thread drains the
 * pipe through a socket notifier, calling its callback once per byte. CatchQuitSignals sets up the
 * pipe and handlers once. The watcher, QuitSignalWaiting and StartupPoint all read g_readFd, which
 * stays -1 if pipe2 failed.
 */
#include "App/QuitSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long a start-up pause waits for its signal.
constexpr std::chrono::seconds kStartupPauseBound{60};

std::once_flag g_catchOnce;
// Atomic because the signal handler reads it; g_readFd is written only inside call_once, before
// any handler is installed.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;
std::atomic<bool> g_caught{false};

void OnQuitSignal(int signal) {
  // write can change errno, and the handler may interrupt code that is about to read it.
  const int saved = errno;
  g_caught.store(true);
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a quit request; losing this one changes nothing.
    [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void CatchQuitSignals() {
  std::call_once(g_catchOnce, [] {
    int fds[2];
    // Non-blocking ends mean the handler never stalls on a full pipe, and ReadSignals stops at an
    // empty one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default action
    g_readFd = fds[0];
    g_writeFd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = &OnQuitSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by a quit signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kQuitSignals) sigaction(signal, &action, nullptr);
  });
}

bool QuitSignalCaught() { return g_caught.load(); }

bool QuitSignalWaiting() {
  if (g_readFd < 0) return false;
  pollfd readable{g_readFd, POLLIN, 0};
  // A zero timeout only peeks, so the bytes stay in the pipe for the watcher.
  return poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

void StartupPoint(const char* name) {
  const char* wanted = std::getenv("UNEARTH_STARTUP_PAUSE");
  if (wanted == nullptr || std::strcmp(wanted, name) != 0) return;
  std::fprintf(stderr, "start-up paused at %s\n", name);
  std::fflush(stderr);
  const auto until = std::chrono::steady_clock::now() + kStartupPauseBound;
  while (!QuitSignalCaught()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The signal's byte stays in the pipe for the watcher; poll only sees that it is there.
    pollfd readable{g_readFd, POLLIN, 0};
    // With g_readFd at -1 poll ignores the entry and just sleeps out the rest of the bound; the
    // flag is checked again on each pass.
    poll(&readable, 1, static_cast<int>(left.count()));
  }
}

QuitSignalWatcher::QuitSignalWatcher(std::function<void(int)> onQuit, QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)) {
  CatchQuitSignals();
  if (g_readFd < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_readFd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignalWatcher::ReadSignals);
}

QuitSignalWatcher::~QuitSignalWatcher() = default;

void QuitSignalWatcher::ReadSignals() {
  unsigned char bytes[16];
  for (;;) {
    // Reads until the pipe is empty, so several signals queued before the event loop started each
    // reach the callback.
    ssize_t got = read(g_readFd, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i)
      if (onQuit_) onQuit_(bytes[i]);
  }
}
