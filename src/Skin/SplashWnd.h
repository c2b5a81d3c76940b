// The start-up splash: the skin picture "Other/Splash.bmp" with a three-second countdown, a
// close box that ends it and a help box that opens the help page.
#pragma once

#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "Skin/DrawnText.h"

class CSplashWnd;

// Process-wide splash state (set by the application's start-up and its key filter).
extern uint32_t SplashEnabled;     // the installation shows a splash
extern CSplashWnd* SplashWindow;   // the one splash while it exists
extern uint32_t SplashCountdown;   // remaining 100-ms ticks; 0 closes the splash at the next tick
extern uint32_t SplashPaused;      // the countdown stands still while set

// Called with the main window's full size when the splash ends (the main dialog places itself).
using PlaceMainWindowHook = void (*)();
void SetPlaceMainWindowHook(PlaceMainWindowHook hook);

// Shows the splash when it is enabled and none exists; nothing when its picture is missing.
// openHelp runs when the help box is clicked (the windows' help entry: it opens the help page
// or says why it cannot).
void ShowSplashWindow(QWidget* parent, std::function<void()> openHelp);

class CSplashWnd : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  static constexpr QRect kCountdownRect{QPoint(210, 458), QPoint(226, 485)};
  static constexpr QRect kCloseBox{QPoint(91, 364), QPoint(344, 432)};
  static constexpr QRect kHelpBox{QPoint(373, 364), QPoint(625, 432)};

  explicit CSplashWnd(QWidget* parent = nullptr, std::function<void()> openHelp = {});
  ~CSplashWnd() override;
  // Loads the picture and sizes the window to it; false when the picture is missing or bad.
  bool CreateSplash();
  // One 100-ms step of the countdown (the timer calls it).
  void Tick();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
  QTimer timer_;
  std::function<void()> openHelp_;
  bool topmostDone_ = false;
};
