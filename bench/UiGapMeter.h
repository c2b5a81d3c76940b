// What the benchmarks of windows measure of the UI thread: the largest time between two ticks of
// a 10 ms timer (a stall of the event loop shows as a gap), and one line of report per step.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>

// The largest time between two ticks of a 10 ms timer on the UI thread.
class GapMeter {
 public:
  GapMeter() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
    clock_.start();
  }
  void Reset() {
    QCoreApplication::processEvents();
    last_ = clock_.elapsed();
    max_ = 0;
  }
  // Lets the event loop run, so a stall shows as a gap.
  void Settle(int ms = 150) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  qint64 Max() {
    Tick();
    return max_;
  }

 private:
  void Tick() {
    const qint64 now = clock_.elapsed();
    max_ = std::max(max_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 max_ = 0;
};

// Runs the UI thread's events for about ms milliseconds.
inline void RunFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline void Report(const char* step, double ms, qint64 gap, const char* note = "") {
  std::printf("%-44s %9.1f ms   largest gap %5lld ms%s%s\n", step, ms, static_cast<long long>(gap), *note ? "   " : "", note);
  std::fflush(stdout);
}
