#include "Platform/Qt/QtUiBridge.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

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
  // The skinned message dialog replaces this plain box once the dialogs exist.
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Unearth"));
  box.setText(ToQString(text));
  QAbstractButton* firstButton;
  if (first.empty()) {
    firstButton = box.addButton(QMessageBox::Ok);
  } else {
    firstButton = box.addButton(ToQString(first), QMessageBox::AcceptRole);
    if (!second.empty()) box.addButton(ToQString(second), QMessageBox::RejectRole);
  }
  box.exec();
  return box.clickedButton() == firstButton ? 1 : 0;
}
