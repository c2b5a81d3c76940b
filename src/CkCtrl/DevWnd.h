// The device panel's window: hosts the element tree (DevPanel.h), paints it into one buffer per
// paint and feeds it the mouse. A start request of the tree arrives as a queued signal, so the
// scan starts after the mouse event that caused it has been handled.
#pragma once

#include <QWidget>

#include <cstdint>

#include "CkCtrl/DevPanel.h"
#include "Skin/DrawnText.h"

class CDevWnd : public QWidget, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CDevWnd(QWidget* parent = nullptr);

  CCtrlDev& Root() { return root_; }
  // Lays the tree out in the client area once it is at least 400 x 300.
  void Layout();
  // The texts of the tree, logged as its elements draw them.
  TextLog& PanelTexts() { return textLog_; }

 signals:
  // WM_DEVPANEL_START: wParam 1146 (start with confirmation) or 1148 (a location was chosen),
  // lParam the selected id. Connected queued to the window's own handler.
  void DevPanelStart(uint32_t wParam, uint32_t lParam);
  // The device page's scan: confirm 1 asks the user first, 0 starts at once.
  void ScanDevRequested(int confirm);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnDevPanelStart(uint32_t wParam, uint32_t lParam);

  CCtrlDev root_;
};
