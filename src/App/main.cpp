// The application's main run. For now it opens a plain window that says the application is
// starting; the main dialog takes its place when it exists.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Qt/QtUiBridge.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Unearth"));

  QtUiBridge bridge;
  InstallUiBridge(&bridge);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Unearth"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Unearth is starting…"), &window));
  window.resize(420, 160);
  window.show();

  int code = app.exec();
  bridge.Close();
  InstallUiBridge(nullptr);
  return code;
}
