// The application's main window (template 102): the banner, the recovery-mode menu in one of its
// two designs, the device page and the results page under it, the bottom row (website, about,
// version), the caption's menu button, the banner's link and service buttons, and the caption and
// context menus. It receives the scan threads' messages, the device change events and the user's
// request to quit.
//
// Start-up ticks of its 500 ms timer: 1 the journal's start entry (and the support dialog of the
// own brands after unclean ends), 10 the pending online notice, 60 the advert, 120 the last.
//
// Quitting: the close box, Alt+F4 and Esc ask "SureQuit"; the quit signals do not ask. Then the
// run is marked as ending, every stop word is set, the open boxes end with their second button and
// progress dialogs with Stop, the journal's end entry is written and event 1 sent, and the window
// ends; the application joins the workers from its outermost event loop.
#pragma once

#include <QPoint>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "Dialogs/MainDialogOps.h"
#include "Dialogs/MainWindowPages.h"
#include "Dialogs/MainWindowParts.h"
#include "Platform/Qt/DeviceEventWatcher.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinDialog.h"

class CBitMenuDlg;
class ElevatedRestart;
class QMenu;
class CMainMenuDlg;
class CSkinButton;
class CBmpButton;
class CTransparentStatic;

// Shows a popup menu of the rows at a screen point and answers the chosen command, 0 for none. The
// application's start-up installs RunWithQMenu; without a runner no menu opens. Returns the runner
// installed before.
using MenuRunner = int (*)(QWidget* owner, const std::vector<MenuRow>& rows, QPoint at);
MenuRunner SetMenuRunner(MenuRunner runner);
int RunWithQMenu(QWidget* owner, const std::vector<MenuRow>& rows, QPoint at);
// The rows as actions of a menu: text, the command as the action's data, the row's picture.
void AddMenuRows(QMenu& menu, const std::vector<MenuRow>& rows);
int RunMenuRows(QWidget* owner, const std::vector<MenuRow>& rows, QPoint at);

class CQuorvexDlg : public CSkinDialogEx, public MainDialogOps {
  Q_OBJECT
 public:
  static constexpr int kStartupTimerMs = 500;
  static constexpr int kRefreshDelayMs = 1000;

  // pages: RealMainWindowPages(store) for the application.
  explicit CQuorvexDlg(const MainWindowPageMakers& pages, QWidget* parent = nullptr,
                       DeviceEventWatcher::Source deviceSource = DeviceEventWatcher::Source::kKernel);
  ~CQuorvexDlg() override;

  // ---- What the pages call ----
  void SelectRecoveryMode(int mode);
  void ShowModeMenu() override;
  void ShowResultsPage() override;
  void BackToDevicePage() override;
  // Starts this program again with administrator rights through pkexec and keeps this run until
  // the new one has opened its window, then ends it in order (no question). When pkexec ends
  // without it (the password dialog closed, the rights refused), this run goes on and says why.
  void RestartWithDiskRights() override;
  bool IsRestartWaiting() const { return restart_ != nullptr; }
  // Sizes, centres, shows and raises the window (full), or keeps it hidden until the splash ends.
  void PlaceMainWindow(bool full);

  // ---- Events ----
  // The start-up act of timer 1's n-th tick (the timer counts; tests call it directly).
  void OnStartupTick(uint32_t n);
  uint32_t StartupTicks() const { return startupTicks_; }
  QTimer& StartupTimer() { return startupTimer_; }
  // A counted device change: (re)starts the one-shot refresh timer 1036 or 1037.
  void OnDeviceChanged(int timerId);
  // A refresh timer ran out: refresh the shown device page, or mark it for its next showing. With
  // a modal dialog open (a pick of the panel, a question) it waits until that has closed.
  void OnRefreshTimer(int timerId);
  bool IsRefreshDeferred() const { return deferredRefresh_ != 0; }
  // WM_USB_NEED_RETRY: pauses the scan, asks Retry or Cancel; answers 0.
  int64_t OnUsbNeedRetry();
  // The request to quit (ask: the confirmation first). Does nothing once the quit has begun.
  void RequestQuit(bool ask);
  bool IsQuitting() const { return quitting_; }
  void OnCommand(int id);
  void ShowCaptionMenu(QPoint at);
  void ShowContextMenu(QPoint at);

  // The bridge target that the scan threads and the store send to (0 without a bridge).
  UiTargetId Target() const { return target_; }
  ScanState& ScanStateWord() { return results_->ScanStateWord(); }
  DeviceEventWatcher* DeviceEvents() const { return deviceEvents_.get(); }

  // ---- For tests and the pages ----
  CBitMenuDlg* PictureMenu() const { return pictureMenu_; }
  CMainMenuDlg* ClassicMenu() const { return classicMenu_; }
  MainDevicePage& DevicePage() const { return *device_; }
  MainResultsPage& ResultsPage() const { return *results_; }
  QString LinkAddress() const { return linkAddress_; }
  QTimer& RefreshTimer(int timerId) { return timerId == kDeviceRemovalTimer ? removalTimer_ : arrivalTimer_; }

 signals:
  // The window ended (after the quit sequence).
  void Ended();

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;
  void OnOK() override {}
  void OnCancel() override { RequestQuit(true); }
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int64_t OnBridgeMessage(uint32_t msg, uint64_t wParam, int64_t lParam);
  void ShowPendingNotice();
  void ShowAdvert();
  void RunRefresh();
  void OnRestartPoll();
  void EndOpenDialogs();
  QWidget* ActiveMenu() const;

  std::unique_ptr<MainResultsPage> results_;
  CMainMenuDlg* classicMenu_ = nullptr;  // child
  CBitMenuDlg* pictureMenu_ = nullptr;   // child
  std::unique_ptr<MainDevicePage> device_;
  CSkinButton* website_ = nullptr;  // child
  CSkinButton* about_ = nullptr;    // child
  CSkinButton* menu_ = nullptr;     // child
  CTransparentStatic* version_ = nullptr;  // child
  CBmpButton* link_ = nullptr;      // child
  CBmpButton* service_ = nullptr;   // child
  QString linkAddress_;
  bool newMenu_ = false;
  bool pagesMade_ = false;

  QTimer startupTimer_;
  uint32_t startupTicks_ = 0;
  QTimer arrivalTimer_;
  QTimer removalTimer_;
  int deferredRefresh_ = 0;  // timer ids (bits 1, 2) that ran out under a modal dialog
  std::unique_ptr<DeviceEventWatcher> deviceEvents_;
  UiTargetId target_ = 0;
  bool quitting_ = false;
  std::unique_ptr<ElevatedRestart> restart_;  // the attempt that runs
  QTimer restartPoll_;
  std::unique_ptr<QObject> quitFilter_;
};
