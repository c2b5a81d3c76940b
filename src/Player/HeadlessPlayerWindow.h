// A video window without a screen, for players driven from a plain thread (the probe, tests): it
// draws nothing, keeps every notification, and DrainEvents is called by whoever waits on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Player/PlayerKernel.h"

class HeadlessPlayerWindow final : public PlayerVideoWindow {
 public:
  struct Event {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
  };

  void PostPlayerWakeup() override;
  void OnPlayerEvent(uint32_t message, uint64_t wParam, int64_t lParam) override;
  bool DrawsVideo() const override { return false; }

  // Drains the player's events until one with one of the messages has arrived (counting those
  // already kept from index `from` on) or maxMs pass. The index of the event, or -1.
  int WaitForAny(PlayerKernel& player, const std::vector<uint32_t>& messages, uint32_t maxMs, size_t from = 0);
  const std::vector<Event>& Events() const { return events_; }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wakeup_ = false;
  std::vector<Event> events_;  // only touched on the waiting thread
};
