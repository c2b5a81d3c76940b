// How long a fuzz loop of the tests runs. In the test suite (and so in CI) each loop runs its brief
// count of rounds from its fixed seed: short, and the same every run. UNEARTH_FUZZ_SECONDS=N, set
// by hand, runs every loop its full count of rounds and then on until N seconds have passed
// (UNEARTH_FUZZ_SECONDS=0: the full counts only); loops that draw their seed at random then do so.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

class FuzzLength {
 public:
  FuzzLength(uint64_t briefRounds, uint64_t fullRounds) {
    const char* seconds = std::getenv("UNEARTH_FUZZ_SECONDS");
    byHand_ = seconds != nullptr;
    rounds_ = byHand_ ? fullRounds : briefRounds;
    until_ = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(byHand_ ? std::atof(seconds) : 0.0));
  }

  // Whether the loop was asked by hand to run long.
  bool ByHand() const { return byHand_; }
  // Whether the loop runs its round `round` (counted from 0).
  bool More(uint64_t round) const { return round < rounds_ || (byHand_ && std::chrono::steady_clock::now() < until_); }

 private:
  bool byHand_ = false;
  uint64_t rounds_ = 0;
  std::chrono::steady_clock::time_point until_;
};
