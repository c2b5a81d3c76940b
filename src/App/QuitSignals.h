// SIGTERM, SIGINT and SIGHUP (a logout, a kill, Ctrl+C) end the program in order, like closing the
// main window, from the first instant of the run: main() catches them before anything else starts,
// the handler only writes the signal's number into a pipe, and the GUI thread reads it through a
// socket notifier once its event loop runs. A signal that comes during the start-up waits in the
// pipe until then.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

// Installs the handlers and their pipe; once per process, later calls change nothing. The handlers
// stay for the rest of the process, so a signal during the shutdown cannot cut it short.
void CatchQuitSignals();
// Whether a quit signal has come since CatchQuitSignals, read or not.
bool QuitSignalCaught();
// Whether a quit signal waits in the pipe that no watcher has read yet.
bool QuitSignalWaiting();

// A named point of the start-up. With UNEARTH_STARTUP_PAUSE=<name> in the environment the start-up
// stops there until a quit signal comes (at most a minute), after writing "start-up paused at
// <name>" to the standard error: how a signal is sent at a known point of the start-up.
void StartupPoint(const char* name);

class QuitSignalWatcher : public QObject {
  Q_OBJECT
 public:
  // Catches the signals (CatchQuitSignals) and reads them; the callback runs on the GUI thread
  // with the signal's number, once per signal received. One watcher at a time.
  explicit QuitSignalWatcher(std::function<void(int)> onQuit, QObject* parent = nullptr);
  ~QuitSignalWatcher() override;
  bool IsInstalled() const { return notifier_ != nullptr; }

 private:
  void ReadSignals();

  std::function<void(int)> onQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
