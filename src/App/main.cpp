// The application's main run. For now it opens a plain window that says the application is
// starting; the main dialog takes its place when it exists.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/RunJournal.h"
#include "Platform/CrashGuard.h"
#include "Platform/Qt/QtUiBridge.h"

int main(int argc, char** argv) {
  // First, while this is the only thread: a crash from here on leaves a crash record in the data
  // folder, and the orderly fatal stop writes its journal entry.
  EnsureDataFolder();
  InstallCrashGuard();
  SetFatalStopJournalHook(AppendRunInfo);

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
