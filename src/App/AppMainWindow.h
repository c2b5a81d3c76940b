// The main window of the run until the main dialog takes its place: a plain window with the
// 500 ms timer of the main dialog. Its first tick writes the run journal's start entry and looks
// for earlier runs that failed; its tenth shows the pending online notice. Closing it is the
// orderly end of the run.
#pragma once

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>

class AppMainWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTimerMs = 500;
  static constexpr uint32_t kNoticeTick = 10;

  explicit AppMainWindow(QWidget* parent = nullptr);
  // One tick of timer 1 (the timer calls it; tests call it by hand).
  void OnTimerTick();
  uint32_t Ticks() const { return ticks_; }
  QTimer& Timer() { return timer_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowPendingNotice();

  QTimer timer_;
  uint32_t ticks_ = 0;
  bool ended_ = false;
};

// Algorithm of the splash keys: while the splash exists, every key press of the application is
// eaten; Escape ends the splash at its next tick, Space pauses and resumes its countdown.
class SplashKeyFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
