// The program's entry: the quit signals and the crash guard while this is the only thread, the Qt
// application and its bridge, then the run of the application object.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "App/AppObject.h"
#include "App/QuitSignals.h"
#include "Base/ElevatedRestart.h"
#include "Base/CrashReport.h"
#include "Dialogs/MessageDlg.h"
#include "Platform/Qt/QtUiBridge.h"

namespace {

// What Qt said while the application object was being made: when no window system can be reached it
// warns ("could not connect to display"), then ends with a fatal message and an abort, which the crash
// guard would keep as a crash. The messages are held until the application object stands: on success
// they are shown as they were; on the fatal end the user gets one line, whose cause is the first
// warning.
QList<QByteArray> StartMessages;
QByteArray FirstStartWarning;

void StartMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const QByteArray line = text.toLocal8Bit();
  if (type != QtFatalMsg) {
    if (FirstStartWarning.isEmpty() && type != QtDebugMsg && type != QtInfoMsg) FirstStartWarning = line;
    StartMessages.append(line);
    return;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const QByteArray cause = FirstStartWarning.isEmpty() ? line.left(line.indexOf('\n')) : FirstStartWarning;
  std::fprintf(stderr, "unearth: the window cannot be shown (DISPLAY=%s, WAYLAND_DISPLAY=%s): %s\n",
               display ? display : "", wayland ? wayland : "", cause.constData());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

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

  qInstallMessageHandler(StartMessageHandler);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  for (const QByteArray& line : StartMessages) std::fprintf(stderr, "%s\n", line.constData());
  StartMessages.clear();
  QCoreApplication::setApplicationName(QStringLiteral("Unearth"));
  StartupPoint("qt");
  QtUiBridge bridge;
  bridge.SetMessageBoxRunner(RunMessageDialog);
  return RunApplication(app, bridge, options);
}
