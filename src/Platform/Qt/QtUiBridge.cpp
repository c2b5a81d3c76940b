#include "Platform/Qt/QtUiBridge.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {
QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

bool QtUiBridge::IsUiThread() const {
  return QCoreApplication::instance() &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

void QtUiBridge::Enqueue(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void QtUiBridge::ServeUntil(const std::function<bool()>& stop) {
  if (stop()) return;
  if (QCoreApplication::instance() == nullptr) return UiBridge::ServeUntil(stop);
  // The events of the GUI thread go on (the workers' queued calls, timers, painting) while the
  // caller waits; clicks and keys wait for the caller, which is in the middle of a handler.
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (stop()) loop.quit();
  });
  poll.start();
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // An application told to end (a quit signal, the window's end) ends every event loop and starts
  // none, so the loop above may return at once; the thread waited for may still need this one on
  // its way out (a message box, a sent message), so the events go on being served by hand, the
  // poll's timer waking the wait.
  while (!stop()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  }
}

uint32_t QtUiBridge::ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                                        const std::u16string& second) {
  if (runner_ != nullptr) return runner_(text, first, second);
  std::fprintf(stderr, "%s\n", ToQString(text).toLocal8Bit().constData());
  return 0;
}
