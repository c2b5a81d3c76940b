/*
 * While the splash window exists, every key press is swallowed: Escape zeroes the splash countdown
 * and Space toggles its pause, and all other events go on to QObject's filter.
 */
#include "App/AppMainWindow.h"

#include <QEvent>
#include <QKeyEvent>

#include "Skin/SplashWnd.h"

bool SplashKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (SplashWindow != nullptr && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Escape) {
      SplashCountdown = 0;
    } else if (key == Qt::Key_Space) {
      SplashPaused = SplashPaused ? 0 : 1;
    }
    return true;
  }
  return QObject::eventFilter(watched, event);
}
