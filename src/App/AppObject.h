// The application object: what the program keeps for its whole run, its start-up in the order
// the services need one another, and its orderly shutdown.
//
// Start-up (RunApplication, on the GUI thread): the quit signals' reader (main() caught them
// first), the bridge to the windows, every seam (InstallApplicationSeams), the data folder, the
// machine identity, the OS text, the report sender, the configuration, the UI fonts, the settings
// folder, the report endpoints, the
// single-instance lock, the consent and channel code, the store's hooks, the start-up worker
// (online notice, start-up report), the preview worker, the skin theme, the type names and filter
// defaults, then the main window.
//
// Shutdown (ShutdownApp, after the main window closed): every worker is told to stop first (scan
// state 2, running jobs stopped, the preview worker woken with its stop word, the notice fetch
// woken, the workers of jobs whose dialog the quit closed taken over), then all are joined within a
// bound while the event loop keeps answering the messages they send, and a notice says that the
// quit waits once it has waited a moment; only then is the bridge closed and the shared objects (hit table, store, thumbnail
// cache) cleared. A worker that does not end within the bound keeps everything shared alive: the
// process then ends at once after the journal's end entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FoundFiles/FoundFileStore.h"

class QApplication;
class QWidget;
class UiBridge;
class CQuorvexDlg;

// A worker the shutdown stops and joins after the scan and recovery workers (the preview worker;
// tests add stand-ins).
struct ShutdownWorker {
  std::function<void()> stop;  // tells it to end; must not block
  std::function<void()> join;  // waits for it; runs on a helper thread while the GUI answers
};

struct UnearthApp {
  // The found-file store, for the whole run; views keep pointers to it.
  FoundFileStore store;
  // The main window's scan state word until the main dialog owns one: 2 while no scan runs.
  std::atomic<uint32_t> scanState{2};
  // The preview window (CPreviewDlg), made hidden before the main window, destroyed after it.
  QWidget* previewWindow = nullptr;
  std::u16string osVersionText;

  std::thread startThread;        // AppStartThread
  std::mutex workersLock;
  std::vector<ShutdownWorker> extraWorkers;
};

UnearthApp& TheApp();

// How long the shutdown waits for the workers.
constexpr std::chrono::milliseconds kShutdownJoinBound{5000};

struct AppRunOptions {
  // The command line's splash flag (false with --nosplash).
  bool splashFromCommandLine = true;
  // The name the run that restarted this one with administrator rights waits on (--restart-signal);
  // told once the main window is shown.
  std::string restartSignal;
  // Called once the main window is shown (tests drive it from here).
  std::function<void(CQuorvexDlg&)> onMainWindow;
  std::chrono::milliseconds joinBound = kShutdownJoinBound;
};

// Every seam of the program (Base/Seams.h): the engine's (InstallEngineSeams) and the
// application's windows and run journal. RunApplication installs them before anything else;
// RemoveApplicationSeams takes the windows' back out when the main window has gone (the journal's
// stays, for a fatal stop at the very end).
void InstallApplicationSeams();
void RemoveApplicationSeams();

// The whole run after QApplication and the crash guard exist: start-up, the main window's event
// loop, the shutdown. Returns the exit code: 0 after an orderly end and when another copy runs.
// A configuration that cannot be loaded ends the process with exit code 1.
int RunApplication(QApplication& app, UiBridge& bridge, const AppRunOptions& options = {});

// Environment and configuration: data folder, machine identity, OS text, report sender, the
// configuration, the UI fonts, the settings folder and the report endpoints. Does not return when
// the configuration cannot be loaded (the fixed message, then exit code 1).
void InitAppEnvironment();
// The fixed message of a failed configuration (no language table exists then): Chinese when the
// messages locale (LC_ALL, LC_MESSAGES, then LANG) is zh_CN or zh_TW, else English.
std::u16string ConfigFailureText();
// Report endpoints and port from the optional installation settings "ReportServer",
// "ReportServerCorvane" and "ReportPort" (127.0.0.1 and 7000 when absent or not valid).
void ApplyReportSettings();

// The start-up worker: the online notice, then the start-up report.
uint32_t AppStartThread();
// The run ID and the start-up event report (event 0, queued).
void LogStartupLine();

// The save dialog of a disk image (installed with SetCloneTargetPicker): a file dialog that takes
// new names, starting at defaultName.suffix; ChooseCloneTarget asks itself before replacing a file.
bool PickCloneTargetWithDialog(std::u16string_view defaultName, std::u16string_view suffix, std::u16string& path);

// Adds a worker for the shutdown to stop and join.
void AddShutdownWorker(ShutdownWorker worker);
// Stops every worker, joins them within `bound` while events are processed (the GUI thread
// calls it), closes the bridge, waits for device enumeration, then clears the shared objects and
// releases the single-instance lock. When a worker outlives the bound nothing shared is freed and
// the process ends at once (exit code 0) after the journal's end entry.
void ShutdownApp(UnearthApp& app, UiBridge& bridge, std::chrono::milliseconds bound = kShutdownJoinBound);
