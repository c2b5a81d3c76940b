// The device page and the results page as the main window drives them. This is the one place
// that knows which dialogs stand behind them (CDevSelDlg and CFdrexDlg): the main window only
// calls these operations, and tests put pages of their own in.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "Carve/Scan/ScanTypes.h"

class QWidget;
class MainDialogOps;
struct FoundFileStore;

class MainDevicePage {
 public:
  virtual ~MainDevicePage() = default;
  virtual QWidget* Widget() = 0;
  // The scan state word the page starts its scans with (the results page's; not owned).
  virtual void SetScanStateWord(ScanState* word) = 0;
  // A recovery mode was chosen: the page's mode and options, its panel attached and laid out.
  virtual void Prepare(int mode) = 0;
  // Enumerates the devices again and rebuilds the panel.
  virtual void RefreshDevices() = 0;
  // Rebuilds the panel from the list the page holds.
  virtual void RebuildPanel() = 0;
  // Empties the panel's element tree.
  virtual void ClearPanel() = 0;
  // Repaints the panel window.
  virtual void RepaintPanel() = 0;
  // Lays the page out at its client size.
  virtual void LayOut() = 0;
  // Shown by the main window (the page is the one the user sees).
  virtual bool IsShown() const = 0;
  virtual void SetShown(bool shown) = 0;
  // The device list changed while the page was not shown: refresh at its next showing.
  virtual bool RefreshPending() const = 0;
  virtual void SetRefreshPending(bool pending) = 0;
};

class MainResultsPage {
 public:
  virtual ~MainResultsPage() = default;
  virtual QWidget* Widget() = 0;
  // The scan-state word the scan threads get (0 running, 1 paused, 2 stop requested, 3 finished).
  virtual ScanState& ScanStateWord() = 0;
  // A scan starts: scanning state, folder view, the scan display begun; the page shows itself.
  virtual void BeginScan() = 0;
  virtual void SetHint(const QString& text) = 0;
  virtual void OnScanOrganizing() = 0;
  virtual void OnScanFinished() = 0;
  // The scan could not start (its device was refused or could not be opened; the user was told
  // why): the page shows no running scan any more and goes back to the device page.
  virtual void OnScanNotStarted() = 0;
  // The first results of a running scan: the views show while the scan goes on.
  virtual void OnFirstResults() = 0;
  // The page's Back: with a running scan it asks first; otherwise the scan is told to stop and the
  // main window goes back to the device page.
  virtual void OnBack() = 0;
  // A paused scan runs again (the Pause button reads "Pause" again).
  virtual void OnScanResumed() = 0;
};

// Where the main window's pages come from: each is made as a child of the main window `parent`
// and calls `ops` (the main window) for its page changes.
struct MainWindowPageMakers {
  std::function<std::unique_ptr<MainDevicePage>(QWidget* parent, MainDialogOps& ops)> device;
  std::function<std::unique_ptr<MainResultsPage>(QWidget* parent, MainDialogOps& ops)> results;
};

// The real pages: the device page and the results page over the application's store (not owned).
MainWindowPageMakers RealMainWindowPages(FoundFileStore& store);
