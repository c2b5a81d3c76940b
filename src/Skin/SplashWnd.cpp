/*
 * Shows a splash picture with a countdown driven by a 100-ms timer, which decrements the
 * process-wide SplashCountdown and closes the window at zero. The constructor registers the window
 * in SplashWindow and resets the count to 30; the destructor clears that registration.
 * ShowSplashWindow relies on the registration to refuse a second splash. Clicks and outside code
 * steer the countdown only through the shared globals.
 */
#include "Skin/SplashWnd.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <utility>

#include "Base/SkinPictures.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinDraw.h"
#include "Skin/UiFonts.h"

uint32_t SplashEnabled = 0;
CSplashWnd* SplashWindow = nullptr;
uint32_t SplashCountdown = 0;
uint32_t SplashPaused = 0;

namespace {
PlaceMainWindowHook PlaceMainWindow = nullptr;
}

void SetPlaceMainWindowHook(PlaceMainWindowHook hook) { PlaceMainWindow = hook; }

void ShowSplashWindow(QWidget* parent, std::function<void()> openHelp) {
  if (SplashEnabled == 0 || SplashWindow != nullptr) return;
  auto* splash = new CSplashWnd(parent, std::move(openHelp));
  // Deleting also clears SplashWindow, which the constructor already set.
  if (!splash->CreateSplash()) {
    delete splash;
    return;
  }
  splash->show();
}

CSplashWnd::CSplashWnd(QWidget* parent, std::function<void()> openHelp)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint), timer_(this), openHelp_(std::move(openHelp)) {
  // The close() at the end of the countdown therefore deletes the window, and its destructor
  // clears SplashWindow.
  setAttribute(Qt::WA_DeleteOnClose);
  SplashCountdown = 30;
  SplashWindow = this;
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, &CSplashWnd::Tick);
}

CSplashWnd::~CSplashWnd() {
  if (SplashWindow == this) SplashWindow = nullptr;
}

bool CSplashWnd::CreateSplash() {
  const SkinPicture* picture = GetSkinPicture(u"Other/Splash.bmp");
  if (picture == nullptr) return false;
  QImage image;
  if (!LoadBitmapFromBmpBytes(image, picture->data, picture->length) || image.isNull()) return false;
  picture_ = image;
  resize(picture_.size());
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
    move(screen->availableGeometry().center() - rect().center());
  timer_.start();
  return true;
}

void CSplashWnd::Tick() {
  if (!topmostDone_) {
    topmostDone_ = true;
    // Changing a window flag hides a visible widget, so it is shown again.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (isHidden()) show();
  }
  // Checked before the pause, so a click on the close box ends the splash even while it is paused.
  if (SplashCountdown == 0) {
    timer_.stop();
    close();
    if (PlaceMainWindow != nullptr) PlaceMainWindow();
    return;
  }
  if (SplashPaused != 0) return;
  --SplashCountdown;
  // Only the countdown box is repainted, and only when the count reaches a multiple of ten.
  if (SplashCountdown % 10 == 0) update(kCountdownRect.adjusted(-14, -6, 14, 6));
}

void CSplashWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(QPoint(0, 0), picture_);
  p.setFont(FontWithCellHeight(GetUiFontFace(), 36));
  p.setPen(ColorFromRef(0x3DF8FF));
  textLog_.Clear();
  // The digit stands centred on the countdown box of the picture around the countdown rectangle.
  const QRect box = kCountdownRect.adjusted(-14, -6, 14, 6);
  DrawSkinText(p, textLog_, this, box, Qt::AlignCenter | Qt::TextSingleLine, QString::number(SplashCountdown / 10));
}

void CSplashWnd::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (kCloseBox.contains(at)) {
    SplashCountdown = 0;  // the next tick closes the splash
  } else if (kHelpBox.contains(at)) {
    // Dropping the on-top flag lets the help page come in front; show() undoes the hide that the
    // flag change causes.
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    show();
    if (openHelp_) openHelp_();
  }
  QWidget::mousePressEvent(event);
}
