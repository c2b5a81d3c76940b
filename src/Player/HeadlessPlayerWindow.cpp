/*
 * Lets a plain thread wait for player notifications. PostPlayerWakeup, run from the core's wakeup
 * callback on any thread, sets a flag under the mutex. WaitForAny drains the kernel, whose events
 * come back through OnPlayerEvent into events_, then scans them, and otherwise sleeps until the
 * next wakeup or the deadline.
 */
#include "Player/HeadlessPlayerWindow.h"

#include <algorithm>
#include <chrono>

void HeadlessPlayerWindow::PostPlayerWakeup() {
  std::lock_guard lock(mutex_);
  wakeup_ = true;
  woken_.notify_all();
}

void HeadlessPlayerWindow::OnPlayerEvent(uint32_t message, uint64_t wParam, int64_t lParam) {
  events_.push_back({message, wParam, lParam});
}

int HeadlessPlayerWindow::WaitForAny(PlayerKernel& player, const std::vector<uint32_t>& messages, uint32_t maxMs,
                                     size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    player.DrainEvents();
    for (size_t i = from; i < events_.size(); ++i) {
      if (std::find(messages.begin(), messages.end(), events_[i].message) != messages.end()) {
        return static_cast<int>(i);
      }
    }
    std::unique_lock lock(mutex_);
    // The flag stays set, so a wakeup that comes between the drain and this wait is not lost. At
    // the deadline the answer is -1, without a last drain.
    if (!woken_.wait_until(lock, deadline, [this] { return wakeup_; })) return -1;
    wakeup_ = false;
  }
}
