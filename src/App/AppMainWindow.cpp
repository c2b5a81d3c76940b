#include "App/AppMainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Base/AppFacts.h"
#include "Base/EventReport.h"
#include "Base/OnlineNotice.h"
#include "Base/Paths.h"
#include "Base/RunJournal.h"
#include "Platform/UiBridge.h"
#include "Skin/SplashWnd.h"

AppMainWindow::AppMainWindow(QWidget* parent) : QWidget(parent), timer_(this) {
  setWindowTitle(QStringLiteral("Unearth"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Unearth"), this));
  resize(420, 160);
  timer_.setInterval(kTimerMs);
  connect(&timer_, &QTimer::timeout, this, &AppMainWindow::OnTimerTick);
  timer_.start();
}

void AppMainWindow::OnTimerTick() {
  ++ticks_;
  if (ticks_ == 1) {
    AppendRunInfo(kRunStarted);
    CheckLastRunFailed();
  } else if (ticks_ == kNoticeTick) {
    ShowPendingNotice();
  }
}

void AppMainWindow::ShowPendingNotice() {
  const PendingNoticeValue notice = GetPendingNotice();
  if (notice.priority == 0 || notice.message.empty()) return;
  ShowMessage(notice.message);
  if (!notice.link.empty()) OpenWebPage(notice.link);
  if (notice.priority == kNoticeMustUpdate) ReportException(1, u"Must update!");
}

void AppMainWindow::closeEvent(QCloseEvent* event) {
  if (!ended_) {
    ended_ = true;
    timer_.stop();
    ReportFatalError(GetRunIdText());
  }
  event->accept();
  QCoreApplication::quit();
}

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
