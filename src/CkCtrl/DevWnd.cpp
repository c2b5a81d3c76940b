/*
 * Hosts the device panel's element tree in a widget. Each paint draws a framed white buffer and
 * the tree into it, then copies that buffer to the screen. Mouse moves, left-button presses,
 * releases and double clicks reach the tree in client coordinates. A queued start signal becomes a
 * scan request.
 */
#include "CkCtrl/DevWnd.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

CDevWnd::CDevWnd(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);  // hover needs moves without a button
  // The buffer covers every pixel, so Qt need not erase the background before each paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(this, &CDevWnd::DevPanelStart, this, &CDevWnd::OnDevPanelStart, Qt::QueuedConnection);
  root_.Attach(this);
}

void CDevWnd::Layout() {
  // A smaller client area keeps the tree's previous rectangle.
  if (width() >= kPanelMinWidth && height() >= kPanelMinHeight) root_.SetRect(0, 0, width(), height());
}

void CDevWnd::paintEvent(QPaintEvent*) {
  QImage buffer(size(), QImage::Format_RGB32);
  buffer.fill(Qt::white);
  // The log is refilled on every paint as the elements draw their texts.
  textLog_.Clear();
  {
    QPainter dc(&buffer);
    dc.setPen(ColorFromRef(kPanelFrameRef));
    dc.setBrush(Qt::NoBrush);
    // With a one-pixel pen, the frame covers the last column and row exactly.
    dc.drawRect(0, 0, width() - 1, height() - 1);
    root_.Draw(dc);
  }
  QPainter screen(this);
  screen.drawImage(0, 0, buffer);
}

namespace {
QPoint ClientPoint(const QMouseEvent* event) { return event->position().toPoint(); }
}  // namespace

void CDevWnd::mouseMoveEvent(QMouseEvent* event) {
  root_.OnMouse(kPanelMouseMove, ClientPoint(event).x(), ClientPoint(event).y());
  QWidget::mouseMoveEvent(event);
}

void CDevWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) root_.OnMouse(kPanelMouseDown, ClientPoint(event).x(), ClientPoint(event).y());
  QWidget::mousePressEvent(event);
}

void CDevWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) root_.OnMouse(kPanelMouseUp, ClientPoint(event).x(), ClientPoint(event).y());
  QWidget::mouseReleaseEvent(event);
}

void CDevWnd::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton)
    root_.OnMouse(kPanelMouseDoubleClick, ClientPoint(event).x(), ClientPoint(event).y());
  QWidget::mouseDoubleClickEvent(event);
}

void CDevWnd::leaveEvent(QEvent* event) {
  // The pointer left the panel: no tile stays hovered.
  root_.OnMouse(kPanelMouseMove, -1, -1);
  QWidget::leaveEvent(event);
}

void CDevWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

void CDevWnd::OnDevPanelStart(uint32_t wParam, uint32_t) {
  // Other wParam values are ignored, and lParam is unused.
  if (wParam == kStartWithConfirmation) emit ScanDevRequested(1);
  else if (wParam == kStartLocationChosen) emit ScanDevRequested(0);
}
