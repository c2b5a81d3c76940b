// How tests wait. A test waits for the event itself (a flag, a file, a packet, a signal) and
// bounds the wait only to catch a hang: the tests run on busy and on two-core machines and under
// the sanitizers, where anything may take many times as long as on a quiet machine.
#pragma once

#include <chrono>
#include <thread>

inline constexpr std::chrono::seconds kHangBound{120};
inline constexpr int kHangBoundMs = 120000;

// Checks `done` about every millisecond until it holds or `bound` passes; whether it held.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds bound = kHangBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
