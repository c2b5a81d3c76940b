// The program's entry: the quit signals and the crash guard while this is the only thread, the Qt
// application and its bridge, then the run of the application object.
#include <QApplication>

#include <cstring>

#include "App/AppObject.h"
#include "App/QuitSignals.h"
#include "Base/CrashReport.h"
#include "Dialogs/MessageDlg.h"
#include "Platform/Qt/QtUiBridge.h"

int main(int argc, char** argv) {
  // Before anything that takes time: a quit signal from here on ends the run in order.
  CatchQuitSignals();
  InstallCrashReport();
  StartupPoint("crash-guard");

  AppRunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--nosplash") == 0) options.splashFromCommandLine = false;

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Unearth"));
  StartupPoint("qt");
  QtUiBridge bridge;
  bridge.SetMessageBoxRunner(RunMessageDialog);
  return RunApplication(app, bridge, options);
}
