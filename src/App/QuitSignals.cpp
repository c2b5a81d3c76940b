#include "App/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;
struct sigaction g_previous[3];

void OnQuitSignal(int signal) {
  const int saved = errno;
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a quit request; losing this one changes nothing.
    [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignalWatcher::QuitSignalWatcher(std::function<void(int)> onQuit, QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)) {
  if (g_writeFd.load() >= 0) return;  // one watcher per process
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_readFd = fds[0];
  g_writeFd.store(fds[1]);
  notifier_ = std::make_unique<QSocketNotifier>(g_readFd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignalWatcher::ReadSignals);
  struct sigaction action {};
  action.sa_handler = &OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &action, &g_previous[i]);
}

QuitSignalWatcher::~QuitSignalWatcher() {
  if (!notifier_) return;
  for (size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  notifier_.reset();
  const int writeFd = g_writeFd.exchange(-1);
  close(writeFd);
  close(g_readFd);
  g_readFd = -1;
}

void QuitSignalWatcher::ReadSignals() {
  unsigned char bytes[16];
  for (;;) {
    ssize_t got = read(g_readFd, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i)
      if (onQuit_) onQuit_(bytes[i]);
  }
}
