// The program's entry: the quit signals and the crash guard while this is the only thread, the Qt
// application and its bridge, then the run of the application object.
#include <QApplication>

#include <cstdlib>
#include <cstring>

#include "App/AppObject.h"
#include "App/QuitSignals.h"
#include "Base/ElevatedRestart.h"
#include "Base/CrashReport.h"
#include "Dialogs/MessageDlg.h"
#include "Platform/Qt/QtUiBridge.h"

int main(int argc, char** argv) {
  // Started again through pkexec, which passes no environment on: the display to open came as
  // options. Set while this is the only thread, before Qt opens the display.
  const RestartOptions restart = ParseRestartOptions(argc, argv);
  for (const auto& [name, value] : restart.environment) setenv(name.c_str(), value.c_str(), 1);
  // Before anything that takes time: a quit signal from here on ends the run in order.
  CatchQuitSignals();
  InstallCrashReport();
  StartupPoint("crash-guard");

  AppRunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--nosplash") == 0) options.splashFromCommandLine = false;
  options.restartSignal = restart.startedSignal;

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Unearth"));
  StartupPoint("qt");
  QtUiBridge bridge;
  bridge.SetMessageBoxRunner(RunMessageDialog);
  return RunApplication(app, bridge, options);
}
