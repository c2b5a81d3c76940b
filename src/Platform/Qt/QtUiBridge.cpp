#include "Platform/Qt/QtUiBridge.h"

#include <QApplication>
#include <QThread>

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

uint32_t QtUiBridge::ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                                        const std::u16string& second) {
  if (runner_ != nullptr) return runner_(text, first, second);
  std::fprintf(stderr, "%s\n", ToQString(text).toLocal8Bit().constData());
  return 0;
}
