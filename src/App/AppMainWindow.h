// The splash keys of the application's message filter (the main window itself is the main
// dialog, CQuorvexDlg).
#pragma once

#include <QObject>

// Algorithm of the splash keys: while the splash exists, every key press of the application is
// eaten; Escape ends the splash at its next tick, Space pauses and resumes its countdown.
class SplashKeyFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
