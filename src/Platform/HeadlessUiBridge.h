// A bridge without windows: handlers run on a pump thread of its own, message boxes are recorded
// and answered with a preset value. Used by tests and command-line tools.
#pragma once

#include <chrono>
#include <deque>
#include <thread>

#include "Platform/UiBridge.h"

class HeadlessUiBridge : public UiBridge {
 public:
  HeadlessUiBridge();
  ~HeadlessUiBridge() override;

  bool IsUiThread() const override;

  struct ShownMessage {
    std::u16string text, first, second;
  };
  std::vector<ShownMessage> ShownMessages() const;
  void SetMessageAnswer(uint32_t answer);

  // Closes the bridge and joins the pump thread; queued work that has not run is dropped.
  void Stop();

 protected:
  void Enqueue(std::function<void()> fn) override;
  void ServeUntil(const std::function<bool()>& stop) override;
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override;

 private:
  void Pump();
  // Takes the next queued call, waiting up to maxWait for one; empty when none came or the bridge
  // stops.
  std::function<void()> TakeQueued(std::chrono::milliseconds maxWait);

  mutable std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<ShownMessage> shown_;
  uint32_t answer_ = 1;
  std::thread pump_;
};
