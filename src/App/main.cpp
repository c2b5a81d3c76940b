// The program's entry: the crash guard while this is the only thread, the Qt application and its
// bridge, then the run of the application object.
#include <QApplication>

#include <cstring>

#include "App/AppObject.h"
#include "Base/CrashReport.h"
#include "Dialogs/MessageDlg.h"
#include "Platform/Qt/QtUiBridge.h"

int main(int argc, char** argv) {
  InstallCrashReport();

  AppRunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--nosplash") == 0) options.splashFromCommandLine = false;

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Unearth"));
  QtUiBridge bridge;
  bridge.SetMessageBoxRunner(RunMessageDialog);
  return RunApplication(app, bridge, options);
}
