// SIGTERM, SIGINT and SIGHUP (a logout, a kill, Ctrl+C) end the program in order, like closing the
// main window: the handler only writes the signal's number into a pipe, and the GUI thread reads
// it through a socket notifier and runs the quit callback there.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

class QuitSignalWatcher : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers (one watcher per process); the callback runs on the GUI thread with the
  // signal's number, once per signal received.
  explicit QuitSignalWatcher(std::function<void(int)> onQuit, QObject* parent = nullptr);
  // Restores the previous handlers.
  ~QuitSignalWatcher() override;
  bool IsInstalled() const { return notifier_ != nullptr; }

 private:
  void ReadSignals();

  std::function<void(int)> onQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
