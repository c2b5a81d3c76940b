// How long the UI thread's event loop went without turning: a 10 ms timer on that thread ticks
// while the object lives, and a stall of the loop shows as a gap between two ticks.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

class EventLoopGaps {
 public:
  // onTick, when given, also runs at every tick (to look at the window as it is then).
  explicit EventLoopGaps(std::function<void()> onTick = {}) {
    clock_.start();
    ticks_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks_, &QTimer::timeout, [this, onTick = std::move(onTick)] {
      largest_ = std::max(largest_, clock_.elapsed() - last_);
      last_ = clock_.elapsed();
      if (onTick) onTick();
    });
    ticks_.start(10);
  }
  EventLoopGaps(const EventLoopGaps&) = delete;
  EventLoopGaps& operator=(const EventLoopGaps&) = delete;
  // The largest gap in ms so far, the one still open included.
  qint64 Largest() const { return std::max(largest_, clock_.elapsed() - last_); }

 private:
  QElapsedTimer clock_;
  QTimer ticks_;
  qint64 last_ = 0, largest_ = 0;
};
