// What the device page (CDevSelDlg) and the results page (CFdrexDlg) ask of the window that hosts
// them. The main dialog implements it; tests implement it with a small host. The pages keep a
// pointer to it (not owned) and call it only on the UI thread.
//
// The host in turn drives the pages through their public operations:
//   CDevSelDlg: SetRecoveryMode, ApplyPageOptions, RefreshDevices, SetRefreshPending /
//     RefreshPending, SetShown / IsShown, RebuildPanel, OnSkinSize.
//   CFdrexDlg: SetPageState, SetViewMode, BeginScanDisplay, SetHintText, OnFirstResults,
//     OnScanOrganizing, OnScanFinished, ScanStateWord.
#pragma once

class MainDialogOps {
 public:
  virtual ~MainDialogOps() = default;

  // Back from the device page to the recovery-mode menu (the device page's Back button): the
  // menu is shown, the device page hidden, its shown flag cleared and its panel emptied.
  virtual void ShowModeMenu() = 0;

  // A scan was started from the device page: the results page is prepared in this order,
  // SetPageState(1), SetViewMode(-2), BeginScanDisplay() (which shows it), then the device page
  // is hidden and its shown flag cleared.
  virtual void ShowResultsPage() = 0;

  // Back from the results page: the device page is shown (its shown flag set); a pending refresh
  // is cleared and RefreshDevices runs, otherwise its panel is rebuilt from the list it holds;
  // the device page is laid out for its client size; the results page's hint text becomes the
  // key "SelAndSave" and the results page is hidden.
  virtual void BackToDevicePage() = 0;

  // The user chose to start again with the rights that raw disks need (the device page's rights
  // message): the run ends in order, then the program starts again through pkexec.
  virtual void RestartWithDiskRights() = 0;
};
